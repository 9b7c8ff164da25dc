// The stand-in server's storage commands: "admin doctor" against the store its
// environment names, "admin storage migrate" (with and without "--dry-run")
// from the store of its environment to the destination of "--to" and its
// environment, "admin stats --no-storage" (the clips and bytes its store really
// holds) and "admin restore --from-store --yes" (refused while a "serve" of
// the same folder runs). A folder store is a real folder; a bucket is a
// folder named after it under the scenario's "buckets_dir" (default:
// "buckets" beside the executable), so a copy really copies files.
//
// Scenario members it reads (all optional):
//   "buckets_dir"  where the buckets live
//   "stores"       {"<bucket name or folder>": {"doctor": D, "doctor_ms": N}}
//                  D is a verdict ("ok", "warn", "skip", "denied", "timeout",
//                  "unreachable", "bucket missing", "not writable", "nothing")
//                  or a list of stdout lines; doctor_ms delays the answer
//   "migrate"      {"refuse": a stderr line printed before any plan, then exit
//                   "exit_code" (default 1); "${NAME}" in it becomes the
//                   value of that variable of its environment;
//                   "exit_code": the exit code of a run that ends on its own;
//                   "fail": key parts whose objects fail, with "fail_reason";
//                   "object_ms": time each object takes (the stop file is
//                   looked at every 10 ms meanwhile and between objects);
//                   "progress": a progress line halfway through each object;
//                   "arrive": [{"after": n, "key": k, "bytes": b}] new objects
//                   written into the source after n objects ("{run}" in k
//                   becomes the number of this copy pass, counted from 1
//                   over every non-dry run, so each pass brings a new clip;
//                   with "run": r, only the copy pass number r brings it);
//                   "malformed": malformed, overlong and non-UTF-8 lines before
//                   the plan;
//                   "hang": "before_plan" or "after_plan", until killed;
//                   "synthetic_objects": n: a pass (not a dry run) that
//                   reports n made-up objects copied, touching no file}
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fake_storage {

using Env = std::map<std::string, std::string>;

// Runs "doctor" or "storage migrate ..." (the words after "admin") and exits;
// returns for any other command.
// The file a serving stand-in keeps its pid in, in the executable's folder.
std::string serving_marker(const std::string& fake_dir);

void run_admin(const std::vector<std::string>& admin_words, const Env& env, const nlohmann::json& scenario,
               const std::string& fake_dir);

}  // namespace fake_storage
