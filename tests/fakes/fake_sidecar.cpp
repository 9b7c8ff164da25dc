// A stand-in for the sidecars beside the application, for tests. Copied under
// the name "tovlane-server" it is the media server ("serve" and "admin ...");
// under "tovlane-pass-edge" it is the pass edge. Children start with a cleared
// environment, so it takes its orders from "fake-scenario.json" beside its
// executable (or in DATA_DIR), and appends every call as one JSON line to
// "fake-calls.jsonl" beside its executable.
//
// It checks its command line and environment as the application must build
// them; a mismatch is one "fake-sidecar: ..." line on stderr and exit 70.
//
// Storage commands ("doctor", "storage migrate") with no admin behaviour
// scripted act on real folders: see fake_storage.hpp.
// Other admin command lines that the scenario names no behaviour for are answered
// by the fake's stateful administration (fake_admin.hpp). The record keeps of
// standard input only its length and a digest.
//
// Scenario: {"check": true, "serve": B, "pass_edge": B, "pass_edge_by_token":
// {"<token>": B}, "admin": {"<args>": B}} where an admin key is the words after
// "admin" (the longest matching prefix wins, "*" matches anything), a pass
// edge given a token named in "pass_edge_by_token" follows that behaviour
// instead of "pass_edge" (so one token can be refused while the others
// attach), and B is a behaviour, or a list of behaviours taken one per call
// (the last one repeats). A behaviour's members, all optional:
//   "stdout", "stderr"  lists of lines printed first
//   "steps"             lines and actions in order: a string is a stdout line;
//                       an object may hold "until_serving" (true: waits until
//                       a stand-in server of this folder listens), "delay_ms",
//                       then one of "line" (with
//                       "stream": "err"), "event"/"outcome"/"ms" (a pass-edge
//                       event line), "raw" (bytes without a line end),
//                       "credential" (an object) or "credential_name" (written
//                       as "credential.json" into the --state folder)
//   "crlf"              end lines with "\r\n"
//   "flood_lines"       that many more stdout lines (until SIGTERM): each
//                       "flood_text" when given, else "line N"; padded to
//                       "flood_bytes" when given
//   "invalid_utf8"      one line with invalid UTF-8 on each stream
//   "big_output"        that many bytes on stdout, then as many on stderr
//   "grandchild"        fork a child into the same process group that sleeps
//                       (holding the pipes) for "grandchild_ms" (30000)
//   "ignore_term"       SIGTERM is ignored
//   "run"               "exit" (exit with "exit_code"), "wait" (until SIGTERM,
//                       then exit with "term_code"), "serve" (listen on
//                       TOVLANE_LISTEN until SIGTERM or "for_ms", then
//                       "exit_code"), "hang" (until a signal ends it);
//                       default: "exit" when "exit_code" is given, else
//                       "serve", "wait" and "exit" for serve, pass edge, admin
//   "max_ms"            the longest any wait lasts (600000), then exit 71
// A step may also hold "until_file": it waits until that file exists in the
// executable's folder (a test opens the gate by making it).
//
// An admin call's record also holds "alongside": the keys of the other admin
// calls still running when it began (each keeps a marker in "fake-running/").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_admin.hpp"
#include "fakes/fake_storage.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t TERMED = 0;
void on_term(int) { TERMED = 1; }

[[noreturn]] void die(int code, const std::string& text) {
  std::fprintf(stderr, "fake-sidecar: %s\n", text.c_str());
  std::exit(code);
}

std::string self_path() {
  char buf[4096];
  const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return path;
}

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string stdin_text() {
  if (::isatty(0)) return {};
  std::string text;
  char buf[8192];
  for (;;) {
    const auto n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool digits(std::string_view s, std::size_t min = 1, std::size_t max = 40) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool loopback_port(std::string_view s) { return s.starts_with("127.0.0.1:") && digits(s.substr(10), 1, 5); }

// ---- What the application must send ------------------------------------------

const std::set<std::string> COPIED = {"PATH", "HOME", "TMPDIR", "TZ"};

const std::set<std::string> SERVER_VARS = {
    "TOVLANE_LISTEN", "DATA_DIR", "SCRATCH_DIR", "STORAGE_BACKEND", "STORAGE_DIR", "S3_ENDPOINT", "S3_BUCKET",
    "S3_REGION", "S3_FORCE_PATH_STYLE", "S3_KEY_PREFIX", "S3_ACCESS_KEY", "S3_SECRET_KEY", "STORAGE_PRICING",
    "MEDIA_DELIVERY", "PUBLIC_BASE_URL", "SESSION_COOKIE_NAME", "TRUSTED_PROXIES", "DISCORD_APP_ID",
    "DISCORD_PUBLIC_KEY", "DISCORD_BOT_TOKEN", "DISCORD_UPLOAD_FORM", "DISCORD_ENRICH_UPLOAD", "FFMPEG_PATH",
    "FFPROBE_PATH", "JOBS_UNSTICK_AFTER", "TRANSCODE_THREADS", "TRANSCODE_HWACCEL", "DROP_FOLDER_OWNER",
    "STORAGE_BUDGET_BYTES", "STORAGE_BUDGET_HARD", "REGISTRATION", "MIGRATE_S3_ENDPOINT", "MIGRATE_S3_BUCKET",
    "MIGRATE_S3_REGION", "MIGRATE_S3_FORCE_PATH_STYLE", "MIGRATE_S3_KEY_PREFIX", "MIGRATE_S3_ACCESS_KEY",
    "MIGRATE_S3_SECRET_KEY"};

const std::map<std::string, std::set<std::string>> ALLOWED_VALUES = {
    {"STORAGE_BACKEND", {"fs", "s3"}},
    {"MEDIA_DELIVERY", {"proxy", "redirect"}},
    {"S3_FORCE_PATH_STYLE", {"true", "false"}},
    {"MIGRATE_S3_FORCE_PATH_STYLE", {"true", "false"}},
    {"STORAGE_PRICING", {"r2", "b2", "s3", "local"}},
    {"TRUSTED_PROXIES", {"127.0.0.1/32"}},
    {"JOBS_UNSTICK_AFTER", {"2m"}},
    {"SESSION_COOKIE_NAME", {"__Host-tovlane_session"}},
    {"DISCORD_BOT_TOKEN", {"managed"}},
    {"DISCORD_UPLOAD_FORM", {"off"}},
    {"DISCORD_ENRICH_UPLOAD", {"on"}},
    {"STORAGE_BUDGET_HARD", {"1"}},
};

// The first thing wrong with a server environment, or none.
std::optional<std::string> server_env_error(const Env& env, bool serve) {
  const auto has = [&](const char* name) { return env.count(name) != 0; };
  for (const auto& [name, value] : env) {
    if (COPIED.count(name)) continue;
    if (!SERVER_VARS.count(name)) return "unexpected variable " + name;
    if (value.empty()) return name + " is empty";
    if (const auto allowed = ALLOWED_VALUES.find(name); allowed != ALLOWED_VALUES.end() && !allowed->second.count(value))
      return name + " has the value " + value;
  }
  if (serve != has("TOVLANE_LISTEN"))
    return serve ? std::string("TOVLANE_LISTEN is missing") : std::string("TOVLANE_LISTEN is set for a one-shot run");
  if (serve && !loopback_port(env.at("TOVLANE_LISTEN"))) return "TOVLANE_LISTEN is " + env.at("TOVLANE_LISTEN");
  for (const char* name : {"DATA_DIR", "SCRATCH_DIR", "STORAGE_BACKEND", "MEDIA_DELIVERY", "PUBLIC_BASE_URL",
                           "TRUSTED_PROXIES", "FFMPEG_PATH", "FFPROBE_PATH", "JOBS_UNSTICK_AFTER", "TRANSCODE_THREADS"})
    if (!has(name)) return std::string(name) + " is missing";
  const bool fs = env.at("STORAGE_BACKEND") == "fs";
  if (env.at("MEDIA_DELIVERY") != (fs ? "proxy" : "redirect")) return "MEDIA_DELIVERY does not fit STORAGE_BACKEND";
  if (fs && !has("STORAGE_DIR")) return "STORAGE_DIR is missing";
  for (const std::string prefix : {"S3_", "MIGRATE_S3_"}) {
    const bool wanted = (prefix == "S3_" && !fs) || has((prefix + "ENDPOINT").c_str()) ||
                        has((prefix + "ACCESS_KEY").c_str());
    if (!wanted) continue;
    for (const char* part : {"ENDPOINT", "BUCKET", "REGION", "FORCE_PATH_STYLE", "ACCESS_KEY", "SECRET_KEY"})
      if (!has((prefix + part).c_str())) return prefix + part + " is missing";
  }
  if (!digits(env.at("TRANSCODE_THREADS")) || env.at("TRANSCODE_THREADS") == "0")
    return "TRANSCODE_THREADS is " + env.at("TRANSCODE_THREADS");
  const auto& base = env.at("PUBLIC_BASE_URL");
  if (!base.starts_with("https://") && !(base.starts_with("http://") && loopback_port(base.substr(7))))
    return "PUBLIC_BASE_URL is " + base;
  if (has("STORAGE_BUDGET_BYTES") && (!digits(env.at("STORAGE_BUDGET_BYTES")) || env.at("STORAGE_BUDGET_BYTES") == "0"))
    return "STORAGE_BUDGET_BYTES is " + env.at("STORAGE_BUDGET_BYTES");
  if (has("STORAGE_BUDGET_HARD") && !has("STORAGE_BUDGET_BYTES")) return "STORAGE_BUDGET_HARD without a budget";
  const int discord = has("DISCORD_APP_ID") + has("DISCORD_PUBLIC_KEY") + has("DISCORD_BOT_TOKEN");
  if (discord != 0 && discord != 3) return "the Discord variables come only together";
  if ((has("DISCORD_UPLOAD_FORM") || has("DISCORD_ENRICH_UPLOAD")) && discord == 0)
    return "a Discord upload switch without the Discord identity";
  if (discord == 3) {
    if (!digits(env.at("DISCORD_APP_ID"), 17, 20)) return "DISCORD_APP_ID is " + env.at("DISCORD_APP_ID");
    const auto& key = env.at("DISCORD_PUBLIC_KEY");
    if (key.size() != 64 || key.find_first_not_of("0123456789abcdef") != std::string::npos)
      return "DISCORD_PUBLIC_KEY is not 64 lower-case hexadecimal characters";
    if (!has("SESSION_COOKIE_NAME") || !base.starts_with("https://")) return "Discord without a Pass";
  }
  if (has("SESSION_COOKIE_NAME") != base.starts_with("https://")) return "SESSION_COOKIE_NAME does not fit PUBLIC_BASE_URL";
  if (has("REGISTRATION")) {
    const auto& r = env.at("REGISTRATION");
    if (r != "closed" && r != "open" && r != "members" && !(r.starts_with("role:") && digits(r.substr(5), 17, 20)))
      return "REGISTRATION is " + r;
  }
  return std::nullopt;
}

// Matches words against a pattern: "*" any one word, "[w]" an optional word.
bool matches(const std::vector<std::string>& words, std::size_t i, const std::vector<std::string>& pattern,
             std::size_t j) {
  if (j == pattern.size()) return i == words.size();
  const auto& p = pattern[j];
  if (p.starts_with('[')) {
    if (i < words.size() && words[i] == p.substr(1, p.size() - 2) && matches(words, i + 1, pattern, j + 1)) return true;
    return matches(words, i, pattern, j + 1);
  }
  if (i == words.size()) return false;
  if (p != "*" && p != words[i] && !(p == "fs|s3" && (words[i] == "fs" || words[i] == "s3"))) return false;
  return matches(words, i + 1, pattern, j + 1);
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto space = text.find(' ', start);
    const auto end = space == std::string_view::npos ? text.size() : space;
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Every admin command line the application runs (the words after "admin").
const char* ADMIN_LINES[] = {
    "users",
    "users create *",
    "users link * *",
    "users unlink *",
    "bot bind * * [--person] --no-register",
    "tokens list *",
    "tokens revoke * *",
    "tokens mint * --sxcu",
    "tokens mint * --scopes autofetch",
    "jobs",
    "stats --no-storage",
    "doctor",
    "storage migrate --to fs|s3 --manifest * --stop-file * [--dry-run]",
    "restore --from-store --yes",
};

std::optional<std::string> admin_args_error(const std::vector<std::string>& words) {
  for (const char* line : ADMIN_LINES)
    if (matches(words, 0, split(line), 0)) return std::nullopt;
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return "not an admin command line of the application: admin " + text;
}

std::optional<std::string> pass_edge_error(const std::vector<std::string>& args, const Env& env) {
  if (args.size() != 12) return "the pass edge takes 12 arguments, got " + std::to_string(args.size());
  const char* flags[] = {"--state", "--cloudflared", "--app", "--listen-verify", "--listen-proxy", "--log"};
  for (std::size_t i = 0; i < 6; ++i)
    if (args[2 * i] != flags[i]) return "argument " + std::to_string(2 * i + 1) + " is " + args[2 * i];
  if (!args[1].starts_with('/')) return "--state is not an absolute path: " + args[1];
  if (base_of(args[3]) != "cloudflared" || !exists(args[3])) return "--cloudflared does not name cloudflared: " + args[3];
  if (!args[5].starts_with("http://") || !loopback_port(args[5].substr(7))) return "--app is " + args[5];
  if (args[7] != "127.0.0.1:8081") return "--listen-verify is " + args[7];
  if (args[9] != "127.0.0.1:8082") return "--listen-proxy is " + args[9];
  if (args[11] != "json") return "--log is " + args[11];
  for (const auto& [name, value] : env)
    if (!COPIED.count(name) && name != "TOVLANE_PASS_TOKEN" && name != "TOVLANE_PASS_WATCH_PARENT")
      return "unexpected variable " + name;
  if (!env.count("TOVLANE_PASS_TOKEN") || env.at("TOVLANE_PASS_TOKEN").empty()) return "TOVLANE_PASS_TOKEN is missing";
  if (!env.count("TOVLANE_PASS_WATCH_PARENT") || env.at("TOVLANE_PASS_WATCH_PARENT") != "1")
    return "TOVLANE_PASS_WATCH_PARENT is not 1";
  return std::nullopt;
}

// ---- The call record ------------------------------------------------------

// This admin call's marker in "fake-running/", removed when it exits.
std::string RUNNING_MARKER;
void remove_running_marker() {
  if (!RUNNING_MARKER.empty()) ::unlink(RUNNING_MARKER.c_str());
}

// A process that has not ended (a zombie has).
bool alive(pid_t pid) {
  std::string stat;
  if (auto text = std::ifstream("/proc/" + std::to_string(pid) + "/stat"); text) std::getline(text, stat);
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The keys of the admin calls still running, then this call's own marker.
json admin_calls_alongside(const std::string& fake_dir, const std::string& key) {
  const std::string folder = fake_dir + "/fake-running";
  ::mkdir(folder.c_str(), 0755);
  json keys = json::array();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid <= 0 || pid == ::getpid() || !alive(pid)) continue;
    std::string other;
    std::getline(std::ifstream(entry.path()), other);
    keys.push_back(other);
  }
  RUNNING_MARKER = folder + "/" + std::to_string(::getpid());
  std::ofstream(RUNNING_MARKER) << key << "\n";
  std::atexit(remove_running_marker);
  return keys;
}

// Appends the call under a lock and answers how many calls with the same key came before it.
std::size_t record(const std::string& path, json call) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) die(70, "cannot open " + path + ": " + std::strerror(errno));
  ::flock(fd, LOCK_EX);
  // Under the record's lock, so two calls starting together each see the other.
  if (call.value("mode", "") == "admin") call["alongside"] = admin_calls_alongside(dir_of(path), call["key"].get<std::string>());
  std::size_t nth = 0;
  std::string all;
  char buf[8192];
  for (;;) {
    const auto n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(all.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const auto line = json::parse(all.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.value("key", "") == call["key"].get<std::string>()) ++nth;
    start = end + 1;
  }
  call["nth"] = nth;
  write_all(fd, call.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return nth;
}

// ---- Behaviours -----------------------------------------------------------

struct Runner {
  json b;
  std::string eol = "\n";
  std::string state_dir;
  std::string serving_marker;  // written with our pid while "serve" listens
  std::string fake_dir;        // the executable's folder
  bool watch_parent = false;
  pid_t parent = 0;
  Clock::time_point deadline;

  void line(int fd, std::string_view text) const { write_all(fd, std::string(text) + eol); }

  bool parent_gone() const { return watch_parent && ::getppid() != parent; }

  // Whether a stand-in server of this folder is listening (its marker names a live process).
  bool server_serving() const {
    const auto text = read_file(serving_marker);
    if (!text || !digits(*text, 1, 10)) return false;
    return ::kill(static_cast<pid_t>(std::stol(*text)), 0) == 0 || errno == EPERM;
  }

  // Waits until a stand-in server listens; false when SIGTERM or a gone parent cut it short.
  bool until_serving() const {
    while (!server_serving()) {
      if (!pause(20)) return false;
    }
    return true;
  }

  // Sleeps up to ms; false when SIGTERM (with a handler) or a gone parent cut it short.
  bool pause(long ms) const {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      if (TERMED || parent_gone()) return false;
      if (Clock::now() >= deadline) die(71, "gave up waiting");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(20, ms)));
    }
    return true;
  }

  void write_credential(const json& doc) const {
    if (state_dir.empty()) die(70, "no --state folder to write credential.json into");
    const auto tmp = state_dir + "/credential.json.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die(70, "cannot write " + tmp + ": " + std::strerror(errno));
    write_all(fd, doc.dump());
    ::close(fd);
    if (::rename(tmp.c_str(), (state_dir + "/credential.json").c_str()) != 0) die(70, "cannot rename credential.json");
  }

  // Runs one step; false when a SIGTERM ended the sequence.
  bool step(const json& s) const {
    if (s.is_string()) {
      line(1, s.get<std::string>());
      return true;
    }
    if (!s.is_object()) die(70, "a step is a string or an object");
    if (s.value("until_serving", false) && !until_serving()) return false;
    if (s.contains("delay_ms") && !pause(s["delay_ms"].get<long>())) return false;
    if (s.contains("until_file")) {
      const std::string gate = fake_dir + "/" + s["until_file"].get<std::string>();
      while (::access(gate.c_str(), F_OK) != 0)
        if (!pause(20)) return false;
    }
    const int fd = s.value("stream", "out") == "err" ? 2 : 1;
    if (s.contains("line")) line(fd, s["line"].get<std::string>());
    if (s.contains("raw")) write_all(fd, s["raw"].get<std::string>());
    if (s.contains("event")) {
      nlohmann::ordered_json event;
      event["event"] = s["event"];
      event["outcome"] = s.value("outcome", "ok");
      event["ms"] = s.value("ms", 12);
      line(fd, event.dump());
    }
    if (s.contains("credential")) write_credential(s["credential"]);
    if (s.contains("credential_name"))
      write_credential({{"response", {{"substrate", "edge"}, {"name", s["credential_name"]}, {"issued_at", 1700000000}}},
                        {"received_at", 1700000001}});
    return true;
  }

  [[noreturn]] void wait_then_exit() const {
    while (pause(1000)) {
    }
    std::exit(b.value("term_code", 0));
  }

  [[noreturn]] void serve(const std::string& listen) const {
    const auto colon = listen.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
    if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) die(70, "bad address " + listen);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 16) != 0) {
      std::fprintf(stderr, "listen %s: %s\n", listen.c_str(), std::strerror(errno));
      std::exit(1);
    }
    line(1, "listening on " + listen);
    // While it serves, "admin restore" refuses (see fake_storage.hpp).
    const std::string marker = serving_marker;
    if (!marker.empty()) {
      const std::string pid = std::to_string(::getpid());
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        write_all(fd, pid);
        ::close(fd);
      }
    }
    const auto stop_at = b.contains("for_ms") ? Clock::now() + std::chrono::milliseconds(b["for_ms"].get<long>())
                                              : Clock::time_point::max();
    while (!TERMED && !parent_gone() && Clock::now() < stop_at) {
      if (Clock::now() >= deadline) die(71, "gave up waiting");
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buf[4096];
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 1000) > 0) (void)::read(conn, buf, sizeof buf);
      write_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      ::close(conn);
    }
    ::close(sock);
    if (!marker.empty()) ::unlink(marker.c_str());
    std::exit(TERMED ? b.value("term_code", 0) : b.value("exit_code", 0));
  }

  [[noreturn]] void run(const std::string& mode, const Env& env) const {
    if (b.value("ignore_term", false)) {
      ::signal(SIGTERM, SIG_IGN);
    } else {
      struct sigaction sa {};
      sa.sa_handler = on_term;
      ::sigaction(SIGTERM, &sa, nullptr);
    }
    if (b.value("grandchild", false)) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);  // only the group's SIGKILL ends it early
        std::this_thread::sleep_for(std::chrono::milliseconds(b.value("grandchild_ms", 30000)));
        ::_exit(0);
      }
    }
    for (const auto& l : b.value("stdout", json::array())) line(1, l.get<std::string>());
    for (const auto& l : b.value("stderr", json::array())) line(2, l.get<std::string>());
    bool go_on = true;
    for (const auto& s : b.value("steps", json::array()))
      if (!(go_on = step(s))) break;
    const auto flood_bytes = b.value("flood_bytes", 0UL);
    for (long i = 0, n = b.value("flood_lines", 0L); i < n && !TERMED; ++i) {
      std::string text = b.contains("flood_text") ? b["flood_text"].get<std::string>() : "line " + std::to_string(i + 1);
      if (text.size() < flood_bytes) text.resize(flood_bytes, 'f');
      line(1, text);
    }
    if (b.value("invalid_utf8", false)) {
      line(1, "bad \xff\xfe bytes \xc3");
      line(2, "bad \xed\xa0\x80 bytes");
    }
    if (const long big = b.value("big_output", 0L); big > 0) {
      std::string block(static_cast<std::size_t>(big), 'x');
      for (std::size_t i = 63; i < block.size(); i += 64) block[i] = '\n';
      write_all(1, block);
      write_all(2, block);
    }
    if (!go_on) std::exit(b.value("term_code", 0));

    std::string how = b.value("run", "");
    if (how.empty()) how = b.contains("exit_code") ? "exit" : mode == "serve" ? "serve" : mode == "pass_edge" ? "wait" : "exit";
    if (how == "exit") std::exit(b.value("exit_code", 0));
    if (how == "wait") wait_then_exit();
    if (how == "serve") {
      if (!env.count("TOVLANE_LISTEN")) die(70, "nothing to listen on");
      serve(env.at("TOVLANE_LISTEN"));
    }
    if (how == "hang") {
      if (!b.value("ignore_term", false)) ::signal(SIGTERM, SIG_DFL);
      for (;;) {
        if (Clock::now() >= deadline) die(71, "gave up waiting");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    die(70, "unknown run: " + how);
  }
};

// The behaviour for this call: an admin key by longest prefix, and a list by call number.
json choose(const json& scenario, const std::string& mode, const std::vector<std::string>& admin_words,
            const std::string& token, const std::string& key, const std::string& calls_path, json call) {
  json found = json::object();
  const json by_token = mode == "pass_edge" ? scenario.value("pass_edge_by_token", json::object()) : json::object();
  if (!by_token.is_object()) die(70, "pass_edge_by_token is not an object");
  if (by_token.contains(token)) {
    found = by_token[token];
  } else if (mode == "admin") {
    const auto table = scenario.value("admin", json::object());
    bool hit = false;
    for (std::size_t n = admin_words.size(); n > 0 && !hit; --n) {
      std::string k;
      for (std::size_t i = 0; i < n; ++i) k += (i ? " " : "") + admin_words[i];
      if (table.contains(k)) found = table[k], hit = true;
    }
    if (!hit && table.contains("*")) found = table["*"];
  } else if (scenario.contains(mode)) {
    found = scenario[mode];
  }
  call["key"] = key;
  const auto nth = record(calls_path, std::move(call));
  if (found.is_array()) {
    if (found.empty()) return json::object();
    return found[std::min(nth, found.size() - 1)];
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const auto exe = self_path();
  const auto dir = dir_of(exe);
  const auto name = base_of(exe.empty() ? std::string(argv[0]) : exe);
  const std::vector<std::string> args(argv + 1, argv + argc);

  Env env;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  const auto input = stdin_text();

  std::string mode;
  std::vector<std::string> admin_words;
  std::optional<std::string> wrong;
  if (name == "tovlane-server") {
    if (!args.empty() && args[0] == "serve") {
      mode = "serve";
      if (args.size() != 1) wrong = "serve takes no further arguments";
      if (!wrong) wrong = server_env_error(env, true);
    } else if (!args.empty() && args[0] == "admin") {
      mode = "admin";
      admin_words.assign(args.begin() + 1, args.end());
      wrong = admin_args_error(admin_words);
      if (!wrong) wrong = server_env_error(env, false);
    } else {
      mode = "server";
      wrong = "the server is run with \"serve\" or \"admin\"";
    }
  } else if (name == "tovlane-pass-edge") {
    mode = "pass_edge";
    wrong = pass_edge_error(args, env);
  } else {
    die(70, "started under an unknown name: " + name);
  }

  json scenario = json::object();
  auto text = read_file(dir + "/fake-scenario.json");
  if (!text && env.count("DATA_DIR")) text = read_file(env["DATA_DIR"] + "/fake-scenario.json");
  if (text) {
    scenario = json::parse(*text, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) die(70, "fake-scenario.json does not parse");
  }
  if (!scenario.value("check", true)) wrong.reset();

  std::string key = mode;
  for (const auto& w : admin_words) key += " " + w;
  json call = {{"mode", mode},
               {"argv", std::vector<std::string>(argv, argv + argc)},
               {"env", env},
               {"stdin_bytes", input.size()},
               {"stdin_digest", fake_admin::digest(input)},
               {"pid", ::getpid()},
               {"ppid", ::getppid()},
               {"pgid", ::getpgrp()},
               {"cwd", nullptr},
               {"check", wrong ? json(*wrong) : json(nullptr)}};
  errno = 0;
  call["nice"] = ::getpriority(PRIO_PROCESS, 0);
  if (char cwd[4096]; ::getcwd(cwd, sizeof cwd)) call["cwd"] = cwd;

  json behaviour;
  try {
    const std::string token = mode == "pass_edge" && env.count("TOVLANE_PASS_TOKEN") ? env["TOVLANE_PASS_TOKEN"] : "";
    behaviour = choose(scenario, mode, admin_words, token, key, dir + "/fake-calls.jsonl", std::move(call));
  } catch (const json::exception& e) {
    die(70, std::string("the scenario is not usable: ") + e.what());
  }
  if (wrong) die(70, *wrong);
  // Storage commands with nothing scripted act on the stores themselves.
  if (mode == "admin" && behaviour.empty()) fake_storage::run_admin(admin_words, env, scenario, dir);
  // An admin line the scenario says nothing about is answered from the fake's memory.
  if (mode == "admin" && behaviour.is_object() && behaviour.empty()) {
    if (const auto code = fake_admin::answer(dir, admin_words, input, env)) {
      std::fflush(nullptr);
      std::exit(*code);
    }
  }

  Runner runner;
  runner.b = behaviour.is_object() ? behaviour : json::object();
  if (runner.b.value("crlf", false)) runner.eol = "\r\n";
  if (mode == "pass_edge") {
    runner.state_dir = args.size() > 1 ? args[1] : "";
    runner.watch_parent = env.count("TOVLANE_PASS_WATCH_PARENT") && env["TOVLANE_PASS_WATCH_PARENT"] == "1";
  }
  runner.serving_marker = fake_storage::serving_marker(dir);
  runner.fake_dir = dir;
  runner.parent = ::getppid();
  runner.deadline = Clock::now() + std::chrono::milliseconds(runner.b.value("max_ms", 600000L));
  try {
    runner.run(mode, env);
  } catch (const json::exception& e) {
    die(70, std::string("the scenario is not usable: ") + e.what());
  }
}
