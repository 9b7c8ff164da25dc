/*
 * Plays a server's admin commands (doctor, storage migrate, stats, restore) against plain folders,
 * with a JSON scenario choosing delays, verdicts and failures. run_admin picks the handler, which
 * prints its report and ends the process, so the caller gets control back only when no command
 * matched. A store, bucket or folder, is a directory tree found from the environment and the
 * scenario, and its objects are the files in it. Migrate fills a Pass, checks the destination,
 * then copies one object at a time while watching a stop file. The run counter and the pid marker
 * are files under fake_dir, so they outlive a process.
 */
#include "fakes/fake_storage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

namespace fake_storage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Flushed per line because a piped stdout is block buffered: a reader sees progress as it
  // happens, even if the process then hangs.
  std::fflush(stdout);
}
[[noreturn]] void fail(const std::string& line, int code) {
  std::fputs((line + "\n").c_str(), stderr);
  std::exit(code);
}
[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Unset and empty look the same here; a caller that must tell them apart uses env.count, as
// migrate does.
std::string value_of(const Env& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// One store: a real folder, or a bucket (a folder under the buckets folder).
struct Store {
  bool bucket = false;
  std::string name;  // the bucket's name or the folder
  fs::path root;
  // The name is left out: two stores are equal when kind and path agree. Paths compare as text,
  // without touching the disk.
  bool operator==(const Store& o) const { return bucket == o.bucket && root == o.root; }
};

Store folder_store(const std::string& dir) { return {false, dir, fs::path(dir)}; }
// With no buckets_dir, fake_dir "/t" and bucket "b" give the root /t/buckets/b. Nothing is created
// here, since an absent folder stands for a missing bucket.
Store bucket_store(const json& scenario, const std::string& fake_dir, const std::string& bucket) {
  const std::string base = scenario.value("buckets_dir", fake_dir + "/buckets");
  return {true, bucket, fs::path(base) / bucket};
}

// The store the server itself runs on.
Store live_store(const Env& env, const json& scenario, const std::string& fake_dir) {
  // Any value but exactly "fs", unset included, selects the bucket.
  if (value_of(env, "STORAGE_BACKEND") == "fs") return folder_store(value_of(env, "STORAGE_DIR"));
  return bucket_store(scenario, fake_dir, value_of(env, "S3_BUCKET"));
}

const json& store_script(const json& scenario, const Store& store) {
  // Static because the function returns a reference; a local object would be gone by the time the
  // caller reads it.
  static const json none = json::object();
  const auto& stores = scenario.contains("stores") ? scenario["stores"] : none;
  return stores.contains(store.name) ? stores[store.name] : none;
}

// Tries a real create and remove instead of reading permission bits. A missing folder is created
// first, and if that fails the open fails too, so its error needs no check.
bool folder_writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto probe = dir / ".doctor-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

// ---- admin doctor ------------------------------------------------------------

[[noreturn]] void doctor(const Env& env, const json& scenario, const std::string& fake_dir) {
  const Store store = live_store(env, scenario, fake_dir);
  const json& script = store_script(scenario, store);
  if (script.contains("doctor_ms")) sleep_ms(script["doctor_ms"].get<long>());
  out("config ok DATA_DIR=" + value_of(env, "DATA_DIR"));
  // A list replaces the verdict altogether: its lines are printed as they stand after the config
  // line.
  if (script.contains("doctor") && script["doctor"].is_array()) {
    for (const auto& line : script["doctor"]) out(line.get<std::string>());
    std::exit(0);
  }
  std::string verdict = script.value("doctor", "");
  // Without a scripted verdict the answer comes from the disk: a bucket must exist already, a
  // folder must accept the probe file.
  if (verdict.empty()) {
    verdict = store.bucket ? (fs::is_directory(store.root) ? "ok" : "bucket missing")
                           : (folder_writable(store.root) ? "ok" : "not writable");
  }
  if (verdict == "nothing") std::exit(0);
  if (!store.bucket) {
    const std::string where = "STORAGE_DIR=" + store.name;
    if (verdict == "ok") out("store ok " + where + " writable (probe file created and removed)");
    else if (verdict == "not writable") out("store FAIL " + where + " is not writable by this process");
    else out("store " + verdict + " " + where + " could not be checked");
    std::exit(0);
  }
  const std::string where = "s3://" + store.name;
  if (verdict == "ok") out("bucket ok " + where + " is reachable and writable");
  else if (verdict == "warn") out("bucket warn " + where + " answered slowly");
  else if (verdict == "skip") out("bucket skip no bucket is configured");
  else if (verdict == "not writable") out("bucket FAIL " + where + " is reachable but NOT writable");
  else out("bucket FAIL s3: " + verdict + ": the store said " + verdict);
  std::exit(0);
}

// ---- admin storage migrate ---------------------------------------------------

struct Object {
  std::string key;
  std::uint64_t size = 0;
};

// The clip an object belongs to: the identifier after its last "clips/".
std::optional<std::string> clip_of(const std::string& key) {
  // For "clips/ab12/v.mp4", at is 0 and slash is 10, so the result is the 4 characters from 6,
  // "ab12". "myclips/ab/x" is refused because "clips/" must start a path segment.
  const auto at = key.rfind("clips/");
  if (at == std::string::npos || (at != 0 && key[at - 1] != '/')) return std::nullopt;
  const auto slash = key.find('/', at + 6);
  // Refuses a key with no slash after the identifier, an empty identifier ("clips//x") and nothing
  // after the slash ("clips/ab/").
  if (slash == std::string::npos || slash == at + 6 || slash + 1 >= key.size()) return std::nullopt;
  return key.substr(at + 6, slash - at - 6);
}

std::vector<Object> objects_of(const Store& store) {
  std::vector<Object> objects;
  std::error_code ec;
  if (!fs::is_directory(store.root, ec)) return objects;
  for (auto it = fs::recursive_directory_iterator(store.root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Names with a leading dot are not objects, which keeps the doctor's probe file out of plans
    // and totals.
    if (!it->is_regular_file() || it->path().filename().string().starts_with(".")) continue;
    objects.push_back({fs::relative(it->path(), store.root).string(), static_cast<std::uint64_t>(it->file_size())});
  }
  // Directory order is arbitrary; sorting makes the report order, and what "after N objects" means
  // in arrivals, repeatable.
  std::ranges::sort(objects, {}, &Object::key);
  return objects;
}

// Counts the copy passes in a file beside the executable.
std::uint64_t next_run_number(const std::string& fake_dir) {
  const std::string path = fake_dir + "/fake-migrate-runs";
  std::uint64_t n = 0;
  // A missing file leaves n at 0, so the first pass gets number 1. The reading stream closes at
  // the end of this statement, before the next one truncates the file.
  std::ifstream(path) >> n;
  std::ofstream(path, std::ios::trunc) << ++n;
  return n;
}

struct Pass {
  json rules;
  Store from;
  Store to;
  std::string manifest;
  std::string stop_file;
  std::uint64_t run_number = 0;  // this copy pass's number (non-dry runs, from 1)

  bool stop_asked() const { return ::access(stop_file.c_str(), F_OK) == 0; }

  // Opened and closed per object, so the lines for finished objects are already in the file if the
  // pass stops early. Failed objects get no line.
  void append_manifest(const Object& o, const char* how) const {
    std::ofstream(manifest, std::ios::app) << o.key << '\t' << o.size << '\t' << how << '\n';
  }

  // Near misses of real report lines: words or negatives where counts belong, absent fields, bytes
  // that are not UTF-8 and a 20000 character key. They come before the real plan, in dry runs too.
  void malformed_lines() const {
    if (!rules.value("malformed", false)) return;
    out("migrate: plan clips=many objects=12 bytes=-1");
    out("migrate: progress clips/ZZ/a.mp4 5 of 9");
    out("migrate: copied");
    out("migrate: FAILED");
    out("migrate: done");
    out("migrate: stray \xff\xfe bytes \xc3");
    out("migrate: skip " + std::string(20000, 'k') + " size=1");
    out("not a report line at all");
  }

  // Waits the object's time, looking at the stop file; false when asked to stop.
  bool object_time(const Object& o) const {
    const long ms = rules.value("object_ms", 0L);
    for (long waited = 0; waited < ms; waited += 10) {
      if (stop_asked()) return false;
      // True for one 10 ms step only, the one holding the halfway point: with ms 100 that is
      // waited 50, since 40 + 10 is not above 50. With object_ms 0 the loop never runs and no
      // progress is printed.
      if (rules.value("progress", false) && waited <= ms / 2 && waited + 10 > ms / 2)
        out("migrate: progress " + o.key + " " + std::to_string(o.size / 2) + "/" + std::to_string(o.size));
      sleep_ms(10);
    }
    // Catches a stop file that appeared during the last sleep, or when there was no wait at all.
    return !stop_asked();
  }

  bool copy(const Object& o) const {
    const auto target = to.root / o.key;
    // The copy grows under a ".part" name and is renamed when complete, so the final name never
    // shows a half-written object to the size check in run. A leftover ".part" is overwritten.
    const auto tmp = target.string() + ".part";
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(from.root / o.key, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::rename(tmp, target, ec);
    return !ec;
  }

  // Adds files to the source while a pass runs. That pass has already listed its objects, so only
  // a later one sees them. done counts handled objects from 1, skipped and failed ones included.
  void arrivals(std::size_t done) const {
    for (const auto& a : rules.value("arrive", json::array())) {
      if (a.value("after", 0UL) != done) continue;
      // An entry without "run" applies to every copy pass.
      if (a.contains("run") && a["run"].get<std::uint64_t>() != run_number) continue;
      std::string key = a["key"].get<std::string>();
      // In pass 2, "clips/n{run}/a.mp4" becomes "clips/n2/a.mp4", giving each pass its own clip.
      // Only the first "{run}" is replaced.
      if (const auto at = key.find("{run}"); at != std::string::npos) key.replace(at, 5, std::to_string(run_number));
      const auto path = from.root / key;
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      std::ofstream(path, std::ios::binary) << std::string(a.value("bytes", 1UL), 'n');
    }
  }

  // A pass over that many made-up objects, four to a clip, all copied; nothing
  // is read or written (for measuring how the app takes a long report in).
  [[noreturn]] void synthetic(std::uint64_t n) const {
    // Rounds up: 10 objects make (10 + 3) / 4 = 3 clips, and the last holds min(4, 10 - 8) = 2.
    const std::uint64_t clips = (n + 3) / 4;
    out("migrate: plan clips=" + std::to_string(clips) + " objects=" + std::to_string(n) +
        " bytes=" + std::to_string(n * 1000));
    for (std::uint64_t c = 0; c < clips; ++c) {
      const auto objects = std::min<std::uint64_t>(4, n - c * 4);
      out("migrate: plan c" + std::to_string(c) + " objects=" + std::to_string(objects) +
          " bytes=" + std::to_string(objects * 1000));
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      out("migrate: copied clips/c" + std::to_string(i / 4) + "/o" + std::to_string(i % 4) + ".mp4 size=1000");
    }
    out("migrate: done copied=" + std::to_string(n) + " skipped=0 failed=0");
    std::exit(0);
  }

  [[noreturn]] void run(bool dry_run) const {
    if (rules.value("hang", "") == "before_plan") hang();
    // A dry run ignores this rule and plans from the real files.
    if (!dry_run && rules.contains("synthetic_objects")) synthetic(rules["synthetic_objects"].get<std::uint64_t>());
    const auto objects = objects_of(from);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> clips;
    std::uint64_t bytes = 0;
    for (const auto& o : objects) {
      bytes += o.size;
      // Objects outside a clip count in the totals but get no plan line, so the clip lines may add
      // up to less.
      if (const auto clip = clip_of(o.key)) {
        ++clips[*clip].first;
        clips[*clip].second += o.size;
      }
    }
    malformed_lines();
    out("migrate: plan clips=" + std::to_string(clips.size()) + " objects=" + std::to_string(objects.size()) +
        " bytes=" + std::to_string(bytes));
    for (const auto& [clip, plan] : clips)
      out("migrate: plan " + clip + " objects=" + std::to_string(plan.first) + " bytes=" + std::to_string(plan.second));
    if (dry_run) {
      out("migrate: --dry-run: nothing was copied");
      std::exit(rules.value("exit_code", 0));
    }
    if (rules.value("hang", "") == "after_plan") hang();
    std::uint64_t copied = 0, skipped = 0, failed = 0;
    const auto fails = rules.value("fail", std::vector<std::string>{});
    const std::string reason = rules.value("fail_reason", "the destination said no");
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const auto& o = objects[i];
      std::error_code ec;
      if (stop_asked() || !object_time(o)) {
        // The current object has not been copied, so it counts as remaining: stopping at i = 2 of
        // 5 reports 3.
        out("migrate: stopped remaining=" + std::to_string(objects.size() - i) + " reason=asked");
        std::exit(rules.value("exit_code", 3));
      }
      // Same key and same size counts as already copied; contents are not compared. A missing file
      // sets ec instead of throwing. This comes before the "fail" rules, so an object already
      // there is skipped even if a rule names it.
      if (fs::file_size(to.root / o.key, ec) == o.size && !ec) {
        out("migrate: skip " + o.key + " size=" + std::to_string(o.size) + " (already at the destination)");
        append_manifest(o, "skipped");
        ++skipped;
      } else if (std::ranges::any_of(fails, [&](const std::string& part) { return o.key.find(part) != std::string::npos; }) ||
                 !copy(o)) {
        out("migrate: FAILED " + o.key + ": " + reason);
        ++failed;
      } else {
        out("migrate: copied " + o.key + " size=" + std::to_string(o.size));
        append_manifest(o, "copied");
        ++copied;
      }
      arrivals(i + 1);
    }
    out("migrate: done copied=" + std::to_string(copied) + " skipped=" + std::to_string(skipped) +
        " failed=" + std::to_string(failed));
    std::exit(rules.value("exit_code", failed == 0 ? 0 : 1));
  }
};

// The text with each "${NAME}" replaced by that variable of the environment
// ("" when unset): a refusal that quotes what it was given.
std::string with_env(std::string text, const Env& env) {
  for (auto at = text.find("${"); at != std::string::npos; at = text.find("${", at)) {
    const auto end = text.find('}', at);
    if (end == std::string::npos) break;
    const std::string value = value_of(env, text.substr(at + 2, end - at - 2));
    text.replace(at, end + 1 - at, value);
    // Steps past the inserted value, so a "${" inside it is not expanded again and the loop ends.
    // With A=xy, "no ${A}!" has at 3, becomes "no xy!" and resumes at 5.
    at += value.size();
  }
  return text;
}

[[noreturn]] void migrate(const std::vector<std::string>& words, const Env& env, const json& scenario,
                          const std::string& fake_dir) {
  Pass pass;
  pass.rules = scenario.value("migrate", json::object());
  // Refused before the counter is touched, so a refused run uses up no number.
  if (pass.rules.contains("refuse")) {
    fail(with_env(pass.rules["refuse"].get<std::string>(), env), pass.rules.value("exit_code", 1));
  }
  bool dry_run = false;
  std::string to;
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i] == "--dry-run") dry_run = true;
    else if (words[i] == "--to") to = words[++i];
    else if (words[i] == "--manifest") pass.manifest = words[++i];
    else if (words[i] == "--stop-file") pass.stop_file = words[++i];
  }
  const bool live_fs = value_of(env, "STORAGE_BACKEND") == "fs";
  pass.from = live_store(env, scenario, fake_dir);
  if (to == "fs") {
    pass.to = live_fs ? pass.from : folder_store(value_of(env, "STORAGE_DIR"));
  } else if (env.count("MIGRATE_S3_BUCKET")) {
    pass.to = bucket_store(scenario, fake_dir, value_of(env, "MIGRATE_S3_BUCKET"));
  } else {
    // A live bucket with no separate target falls back to itself, which the equality check below
    // turns into exit code 2.
    pass.to = live_fs ? bucket_store(scenario, fake_dir, value_of(env, "S3_BUCKET")) : pass.from;
  }
  if (pass.to == pass.from) fail("migrate: the destination is the store this instance already uses", 2);
  // Numbered before the destination is opened, so a pass that fails there still uses up a number.
  // Dry runs do not count.
  if (!dry_run) pass.run_number = next_run_number(fake_dir);
  if (pass.to.bucket) {
    if (!fs::is_directory(pass.to.root)) fail("migrate: opening the destination (s3): bucket missing", 1);
  } else {
    std::error_code ec;
    // A destination folder is made on demand, even for a dry run, while a bucket has to exist
    // beforehand.
    fs::create_directories(pass.to.root, ec);
    if (ec || !folder_writable(pass.to.root))
      fail("migrate: opening the destination (fs): " + pass.to.root.string() + ": permission denied", 1);
  }
  pass.run(dry_run);
}

// ---- admin stats and admin restore -----------------------------------------

struct Held {
  std::size_t clips = 0;
  std::uint64_t bytes = 0;
};
Held held_by(const Store& store) {
  Held held;
  // A set, because a clip usually spans several objects and must count once. Bytes include objects
  // outside any clip.
  std::set<std::string> clips;
  for (const auto& o : objects_of(store)) {
    held.bytes += o.size;
    if (const auto clip = clip_of(o.key)) clips.insert(*clip);
  }
  held.clips = clips.size();
  return held;
}

[[noreturn]] void stats(const Env& env, const json& scenario, const std::string& fake_dir) {
  const Held held = held_by(live_store(env, scenario, fake_dir));
  out("clips: " + std::to_string(held.clips));
  out("storage: used=" + std::to_string(held.bytes) + " budget=0");
  std::exit(0);
}

bool serving(const std::string& fake_dir) {
  long pid = 0;
  std::ifstream(serving_marker(fake_dir)) >> pid;
  // Signal 0 only asks whether the process exists; EPERM means it does but belongs to another
  // user. The pid > 0 test covers a missing marker and keeps kill from addressing a process group.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

[[noreturn]] void restore(const Env& env, const json& scenario, const std::string& fake_dir) {
  if (serving(fake_dir)) fail("restore: the server is running; stop it first", 1);
  // Changes no files: the number reported is the clips the live store holds now.
  out("restored: " + std::to_string(held_by(live_store(env, scenario, fake_dir)).clips) + " clips");
  std::exit(0);
}

}  // namespace

std::string serving_marker(const std::string& fake_dir) { return fake_dir + "/fake-serving.pid"; }

// "doctor" must stand alone, while the other commands accept further words. Anything unmatched
// returns with nothing printed.
void run_admin(const std::vector<std::string>& admin_words, const Env& env, const json& scenario,
               const std::string& fake_dir) {
  if (admin_words.size() == 1 && admin_words[0] == "doctor") doctor(env, scenario, fake_dir);
  if (admin_words.size() >= 2 && admin_words[0] == "storage" && admin_words[1] == "migrate")
    migrate(admin_words, env, scenario, fake_dir);
  if (!admin_words.empty() && admin_words[0] == "stats") stats(env, scenario, fake_dir);
  if (!admin_words.empty() && admin_words[0] == "restore") restore(env, scenario, fake_dir);
}

}  // namespace fake_storage
