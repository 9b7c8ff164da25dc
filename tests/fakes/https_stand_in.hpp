// An HTTPS stand-in server for tests (https_stand_in.py, run by Debian's
// python3): a throw-away CA and a certificate for 127.0.0.1 made with the
// openssl command, scripted answers (status, body, headers, delay, hang,
// redirect, oversized, slow, stalled or cut-short bodies) and every request
// recorded (an Authorization value only as its SHA-256). One server a
// object; it ends with the object, and with this process however it ends:
// the server watches a pipe whose other end only this process holds.
// TOVLANE_FAKES_DIR names tests/fakes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "posix/spawn.hpp"
#include "supervision/run_once.hpp"

namespace tovlane::fake {

class HttpsStandIn {
 public:
  // `dir`: where the certificates, script and records go (a fresh temporary
  // folder when empty; removed at the end only when it was made here).
  // `port`: 0 for one the system picks. `program`: the server script in
  // tests/fakes (a stateful stand-in built on https_stand_in.py).
  explicit HttpsStandIn(std::string dir = "", int port = 0, std::string program = "https_stand_in.py") {
    namespace fs = std::filesystem;
    if (!fs::exists(PYTHON) || !fs::exists("/usr/bin/openssl")) {
      why_not_ = "python3 or openssl is not installed";
      return;
    }
    if (dir.empty()) {
      std::string pattern = (fs::temp_directory_path() / "tovlane-https-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) {
        why_not_ = "no temporary folder";
        return;
      }
      dir_ = pattern;
      owned_ = true;
    } else {
      dir_ = dir;
      fs::create_directories(dir_);
      std::error_code ec;
      for (const char* f : {"port", "failed", "requests.jsonl", "script.json"}) fs::remove(dir_ + "/" + f, ec);
    }
    if (auto made = make_test_ca(dir_); !made.empty()) {
      why_not_ = "the test certificates could not be made: " + made;
      return;
    }
    script({});
    std::vector<std::string> args{std::string(TOVLANE_FAKES_DIR) + "/" + program, "--while-stdin", dir_};
    if (port) args.push_back(std::to_string(port));
    auto p = spawn_process(PYTHON, args, {},
                           SpawnOptions{.own_group = true, .pipe_stdin = true, .pipe_output = false});
    if (!p) {
      why_not_ = p.error();
      return;
    }
    pid_ = p->pid;
    lifeline_ = std::move(p->in);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ + "/port");
      if (in >> port_) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream failed(dir_ + "/failed");
        std::stringstream reason;
        reason << failed.rdbuf();
        why_not_ = "the HTTPS stand-in did not start: " +
                   (reason.str().empty() ? "it exited with " + std::to_string(WEXITSTATUS(status)) : reason.str());
        port_taken_ = reason.str().find(" is in use by ") != std::string::npos;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_not_ = "the HTTPS stand-in did not start within 15 seconds";
  }

  // Makes a CA and a server certificate in `dir` (make_test_ca.sh); empty
  // when done, else why not. A second CA is what a client that must refuse
  // the stand-in's certificate is given.
  static std::string make_test_ca(const std::string& dir) {
    auto made = run_once("/bin/bash", {std::string(TOVLANE_FAKES_DIR) + "/make_test_ca.sh", dir}, {},
                         RunLimit{std::chrono::seconds(30)});
    if (!made) return made.error();
    if (made->code != 0) return made->stderr_text.empty() ? "make_test_ca.sh failed" : made->stderr_text;
    return "";
  }

  ~HttpsStandIn() {
    lifeline_.reset();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (owned_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  // Empty when the server runs; otherwise why it could not (tests skip).
  const std::string& why_not() const { return why_not_; }
  bool running() const { return why_not_.empty(); }
  // The asked port is held by another program (why_not() names it).
  bool port_taken() const { return port_taken_; }

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  const std::string& dir() const { return dir_; }

  // Replaces the answers in one step (see https_stand_in.py for the form).
  void script(const nlohmann::json& s) const {
    const auto tmp = dir_ + "/script.json.tmp";
    std::ofstream(tmp) << s.dump();
    std::filesystem::rename(tmp, dir_ + "/script.json");
  }
  // One route's answer(s), every other path 404.
  void answer(const std::string& route, const nlohmann::json& a) const { script({{"routes", {{route, a}}}}); }

  // Every request so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  static constexpr const char* PYTHON = "/usr/bin/python3";
  std::string dir_;
  std::string why_not_;
  bool owned_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
  bool port_taken_ = false;
  UniqueFd lifeline_;  // the server ends when this closes
};

}  // namespace tovlane::fake
