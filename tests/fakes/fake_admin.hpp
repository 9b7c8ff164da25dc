// The stand-in server's administration with a memory, for tests: accounts and
// their Discord links, upload tokens, bound Discord servers and the job counts
// live in "fake-admin-state.json" beside the executable, so that calls build
// on each other (an account created is listed next; a minted token is listed
// and can be revoked). The fake answers an admin command line from here when
// its scenario names no behaviour for it; a scenario entry still overrides
// (to fail, hang, print nothing or garbage).
//
// What it prints, one line each unless said:
//   users                        "ID NAME CLIPS CREATED DISCORD", then
//                                "<id> <name> clips=<n> created=<date> discord=<id or ->"
//   users create <name>          "created account <name>" (the password from stdin;
//                                only its length and digest are kept)
//   users link <a> <id>          "linked <a> to <id>"
//   users unlink <a>             "<a> unlinked from <id>" or "<a>: no Discord link"
//   bot bind <g> <a> ...         "guild <g> bound to <a>" ("rebound" the second time)
//   tokens list <a>              "<id> up_<4 chars> name=\"<name>\" scopes=<s> created=<date> [last_used=<date>]"
//   tokens revoke <a> <id>       "revoked <id>"
//   tokens mint <a> --sxcu       a ShareX uploader document (JSON, several lines)
//   tokens mint <a> --scopes autofetch   PUBLIC_BASE_URL + "/in/auto/" + a secret
//   jobs                         "totals: queued=<q> running=<r>"
// Refusals go to stderr with a non-zero code: an unknown account (3), an
// unknown token (4), an account that exists or a missing password (1, 2).
//
// State file: {"accounts": [{"id", "name", "clips", "created", "discord" (null
// or text), "password_bytes", "password_digest"}], "tokens": [{"id",
// "account", "secret", "name", "scopes", "created", "last_used" (null or
// text)}], "guilds": {"<guild>": {"account", "person"}}, "jobs": {"queued",
// "running"}, "next_id"}; every member is optional.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_admin {

inline constexpr const char* STATE_FILE = "fake-admin-state.json";

// FNV-1a (64 bits) of the bytes as 16 hexadecimal digits: how the fake keeps
// what came on standard input without keeping the text.
std::string digest(std::string_view bytes);

// Answers an admin command line (the words after "admin") from the state file
// in `dir`, printing its answer; the exit code, or none for a command line it
// keeps no state for.
std::optional<int> answer(const std::string& dir, const std::vector<std::string>& words, std::string_view input,
                          const std::map<std::string, std::string>& env);

}  // namespace fake_admin
