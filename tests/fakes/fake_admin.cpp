/*
 * Answers admin command lines from a JSON state file, so that one call's changes are seen by the
 * next. answer() checks the words against the known shapes, then opens a State, which locks and
 * loads the file, and hands over to a helper or handles the command in place. Handlers edit
 * State::data directly and set State::dirty. The destructor then writes the document back and
 * releases the lock, so a handler has to return its exit code instead of ending the process.
 * Answers go to stdout and refusals to stderr.
 */
#include "fakes/fake_admin.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "base/build_settings.hpp"

namespace fake_admin {
namespace {

using json = nlohmann::json;

void out(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }
// Hands the code back so that a handler can print its refusal and return in one statement.
int refuse(int code, const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  return code;
}

std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The date takes ten characters and a terminating null.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string random_word(std::size_t n) {
  static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string word;
  // The size of ALPHABET counts its terminating null, so one is taken off and the index stays
  // within 0 to 61.
  for (std::size_t i = 0; i < n; ++i) word += ALPHABET[rd() % (sizeof ALPHABET - 1)];
  return word;
}

// The state file, held under an exclusive lock from reading to writing back.
class State {
 public:
  // Creates a missing file, readable and writable by its owner only. If opening fails, data stays
  // null and none of the lists exist, so usable() must be asked before anything else.
  explicit State(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_EX);
    std::string text;
    char buf[8192];
    for (;;) {
      // The offset is the number of bytes gathered so far, so an interrupted read is retried at
      // the same place.
      const auto n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    // Parsing does not throw here: an empty file, broken JSON or a document that is not an object
    // all start as an empty state. The lists are then filled in, because the handlers walk them
    // without checking that they exist.
    data = text.empty() ? json::object() : json::parse(text, nullptr, false);
    if (!data.is_object()) data = json::object();
    for (const char* list : {"accounts", "tokens"})
      if (!data.contains(list)) data[list] = json::array();
    if (!data.contains("guilds")) data["guilds"] = json::object();
  }
  // Writes only when a handler set dirty, so listings and refusals leave the file as it was. The
  // file is emptied first, since a shorter document would otherwise keep the tail of the old one,
  // and the lock is held until the writing is over.
  ~State() {
    if (fd_ < 0) return;
    if (dirty) {
      const auto text = data.dump(2);
      (void)::ftruncate(fd_, 0);
      (void)::pwrite(fd_, text.data(), text.size(), 0);
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool usable() const { return fd_ >= 0; }
  // The pointer leads into the accounts array, so adding an account can invalidate it.
  json* account(const std::string& name) {
    for (auto& a : data["accounts"])
      if (a.value("name", "") == name) return &a;
    return nullptr;
  }
  // Accounts and tokens share this counter: in a new state the first account gets 1 and a token
  // minted next is "t2". The caller must set dirty, or the same number is given out again by the
  // next process.
  std::uint64_t next_id() {
    std::uint64_t id = data.value("next_id", std::uint64_t{1});
    data["next_id"] = id + 1;
    return id;
  }
  // Leaves dirty to the caller. The reference returned is to the last array element and holds only
  // until the tokens array changes.
  json& mint(const std::string& account, const std::string& name, const std::string& scopes) {
    json token = {{"id", "t" + std::to_string(next_id())},
                  {"account", account},
                  {"secret", std::string(tovlane::UPLOAD_TOKEN_PREFIX) + random_word(32)},
                  {"name", name},
                  {"scopes", scopes},
                  {"created", today()},
                  {"last_used", nullptr}};
    data["tokens"].push_back(std::move(token));
    return data["tokens"].back();
  }

  json data;
  bool dirty = false;

 private:
  int fd_;
};

// An unlinked account stores null, which value() with a text default would reject with an
// exception, so the type is tested first.
std::string text_or(const json& value, const std::string& fallback) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

int users(State& s) {
  out("ID NAME CLIPS CREATED DISCORD");
  for (const auto& a : s.data["accounts"]) {
    out(std::to_string(a.value("id", 0)) + " " + a.value("name", "") + " clips=" + std::to_string(a.value("clips", 0)) +
        " created=" + a.value("created", "") + " discord=" + text_or(a.value("discord", json()), "-"));
  }
  return 0;
}

int create(State& s, const std::string& name, std::string_view password) {
  if (password.empty()) return refuse(2, "error: a password is needed on standard input");
  if (s.account(name)) return refuse(1, "error: account " + name + " already exists");
  s.data["accounts"].push_back({{"id", s.next_id()},
                                {"name", name},
                                {"clips", 0},
                                {"created", today()},
                                {"discord", nullptr},
                                {"password_bytes", password.size()},
                                {"password_digest", digest(password)}});
  s.dirty = true;
  out("created account " + name);
  return 0;
}

int tokens_list(State& s, const std::string& account) {
  for (const auto& t : s.data["tokens"]) {
    if (t.value("account", "") != account) continue;
    // A listing shows just the first seven characters of the secret; the whole of it is printed
    // when the token is minted.
    std::string line = t.value("id", "") + " " + t.value("secret", "").substr(0, 7) + " name=\"" + t.value("name", "") +
                       "\" scopes=" + t.value("scopes", "") + " created=" + t.value("created", "");
    if (t.contains("last_used") && t["last_used"].is_string()) line += " last_used=" + t["last_used"].get<std::string>();
    out(line);
  }
  return 0;
}

int mint_sxcu(State& s, const std::string& account, const std::map<std::string, std::string>& env) {
  const auto& token = s.mint(account, "ShareX", "upload");
  s.dirty = true;
  const auto base = env.count("PUBLIC_BASE_URL") ? env.at("PUBLIC_BASE_URL") : std::string("http://127.0.0.1:8470");
  // The ordered type keeps the members in the sequence written here, where plain json would sort
  // them by name.
  nlohmann::ordered_json doc = {{"Version", "16.1.0"},
                                {"Name", "Tovlane"},
                                {"DestinationType", "FileUploader"},
                                {"RequestMethod", "POST"},
                                {"RequestURL", base + "/api/upload"},
                                {"Headers", {{"Authorization", "Bearer " + token["secret"].get<std::string>()}}},
                                {"Body", "MultipartFormData"},
                                {"FileFormName", "file"},
                                {"URL", "{json:url}"}};
  out(doc.dump(2));
  return 0;
}

}  // namespace

std::string digest(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  // Bytes are taken as unsigned, so one above 0x7f is not sign-extended into the upper bits of h.
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::optional<int> answer(const std::string& dir, const std::vector<std::string>& w, std::string_view input,
                          const std::map<std::string, std::string>& env) {
  // The whole line must have one of the application's shapes ("*" any word).
  const auto is = [&](std::initializer_list<const char*> words) {
    // Equal lengths are required first, which keeps w[i] in range and lets the handlers index w
    // without further checks.
    if (w.size() != words.size()) return false;
    std::size_t i = 0;
    for (const char* word : words) {
      if (std::string_view(word) != "*" && w[i] != word) return false;
      ++i;
    }
    return true;
  };
  const bool bind = is({"bot", "bind", "*", "*", "--no-register"}) || is({"bot", "bind", "*", "*", "--person", "--no-register"});
  const bool known = is({"users"}) || is({"jobs"}) || is({"users", "create", "*"}) || is({"users", "link", "*", "*"}) ||
                     is({"users", "unlink", "*"}) || bind || is({"tokens", "list", "*"}) ||
                     is({"tokens", "revoke", "*", "*"}) || is({"tokens", "mint", "*", "--sxcu"}) ||
                     is({"tokens", "mint", "*", "--scopes", "autofetch"});
  // Decided before State is constructed, because opening creates the file: an unknown command line
  // leaves no trace and the caller goes on with its own behaviour.
  if (!known) return std::nullopt;
  State s(dir + "/" + STATE_FILE);
  if (!s.usable()) return refuse(74, "error: the fake's state file cannot be opened");

  if (is({"users"})) return users(s);
  if (is({"jobs"})) {
    // No command here changes these counts; they are read from the state file and are zero when
    // absent.
    const auto jobs = s.data.value("jobs", json::object());
    out("totals: queued=" + std::to_string(jobs.value("queued", 0)) + " running=" + std::to_string(jobs.value("running", 0)));
    return 0;
  }
  if (is({"users", "create", "*"})) return create(s, w[2], input);

  // Everything else names an account first.
  const std::string& name = bind ? w[3] : w[2];
  // For "bot bind 42 ann --no-register" the name is w[3], for "users unlink ann" it is w[2]. The
  // pointer stays good below, as no later branch adds an account.
  json* account = s.account(name);
  if (!account) return refuse(3, "error: no such account: " + name);
  if (is({"users", "link", "*", "*"})) {
    (*account)["discord"] = w[3];
    s.dirty = true;
    out("linked " + name + " to " + w[3]);
    return 0;
  }
  if (is({"users", "unlink", "*"})) {
    // This is a copy, so the old id can still be printed after the member is set to null.
    const auto was = account->value("discord", json());
    if (!was.is_string()) {
      out(name + ": no Discord link");
      return 0;
    }
    (*account)["discord"] = nullptr;
    s.dirty = true;
    out(name + " unlinked from " + was.get<std::string>());
    return 0;
  }
  if (bind) {
    // Must be asked before the assignment below, which creates the entry and would make every
    // binding look like a repeat.
    const bool again = s.data["guilds"].contains(w[2]);
    s.data["guilds"][w[2]] = {{"account", name}, {"person", std::ranges::count(w, "--person") > 0}};
    s.dirty = true;
    out("guild " + w[2] + (again ? " rebound" : " bound") + " to " + name);
    return 0;
  }
  if (is({"tokens", "list", "*"})) return tokens_list(s, name);
  if (is({"tokens", "revoke", "*", "*"})) {
    auto& tokens = s.data["tokens"];
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
      // Both must match, so another account's token id is refused as unknown. Erasing invalidates
      // the iterator, hence the return straight after it.
      if ((*it).value("account", "") == name && (*it).value("id", "") == w[3]) {
        tokens.erase(it);
        s.dirty = true;
        out("revoked " + w[3]);
        return 0;
      }
    }
    return refuse(4, "error: no such token: " + w[3]);
  }
  if (is({"tokens", "mint", "*", "--sxcu"})) return mint_sxcu(s, name, env);
  if (is({"tokens", "mint", "*", "--scopes", "autofetch"})) {
    const auto& token = s.mint(name, "Auto URL", "autofetch");
    s.dirty = true;
    // Without PUBLIC_BASE_URL the answer is the bare path, unlike mint_sxcu(), which falls back to
    // a loopback address.
    const auto base = env.count("PUBLIC_BASE_URL") ? env.at("PUBLIC_BASE_URL") : std::string();
    out(base + "/in/auto/" + token["secret"].get<std::string>());
    return 0;
  }
  return std::nullopt;
}

}  // namespace fake_admin
