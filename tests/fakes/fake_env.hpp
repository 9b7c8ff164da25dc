// A temporary executable folder for tests: copies of the stand-in sidecar
// under the names "tovlane-server" and "tovlane-pass-edge", an empty
// "cloudflared", the scenario they follow and the calls they recorded.
// The fake's own path comes from TOVLANE_FAKE_SIDECAR (set by tests/fakes).
// With install_app it becomes a whole application folder as a release lays
// it out: the program, its icons and licence file from the build's staged
// folder (TOVLANE_APP_FOLDER), and all five sidecar places filled.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovlane::fake {

class FakeSidecars {
 public:
  FakeSidecars() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "tovlane-fake-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* name : {"tovlane-server", "tovlane-pass-edge"}) {
      fs::copy_file(TOVLANE_FAKE_SIDECAR, fs::path(dir_) / name);
      fs::permissions(fs::path(dir_) / name, fs::perms::owner_all);
    }
    std::ofstream(fs::path(dir_) / "cloudflared").close();
  }
  // The stand-in server installed into a folder someone else owns (and removes).
  explicit FakeSidecars(std::string dir) : dir_(std::move(dir)), owned_(false) {
    namespace fs = std::filesystem;
    fs::copy_file(TOVLANE_FAKE_SIDECAR, fs::path(dir_) / "tovlane-server", fs::copy_options::overwrite_existing);
    fs::permissions(fs::path(dir_) / "tovlane-server", fs::perms::owner_all);
  }
  ~FakeSidecars() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(dir_, ec);
  }
  FakeSidecars(const FakeSidecars&) = delete;
  FakeSidecars& operator=(const FakeSidecars&) = delete;

#ifdef TOVLANE_APP_FOLDER
  // Copies the application folder `from` (the build's staged one by default)
  // in, and fills the ffmpeg and ffprobe places with scripts that succeed.
  // The program is then path("Tovlane").
  void install_app(const std::string& from = TOVLANE_APP_FOLDER) const {
    namespace fs = std::filesystem;
    fs::copy(from, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      std::ofstream(path(tool)) << "#!/bin/sh\nexit 0\n";
      fs::permissions(path(tool), fs::perms::owner_all);
    }
  }
#endif

  // The executable folder (AppPaths::exe_dir).
  const std::string& dir() const { return dir_; }
  std::string server() const { return dir_ + "/tovlane-server"; }
  std::string pass_edge() const { return dir_ + "/tovlane-pass-edge"; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the scenario in one step (a running fake never sees half a file).
  void set_scenario(const nlohmann::json& scenario) const {
    const auto tmp = path("fake-scenario.json.tmp");
    std::ofstream(tmp) << scenario.dump(2);
    std::filesystem::rename(tmp, path("fake-scenario.json"));
  }

  // Every call recorded so far, oldest first. A line a stand-in is still
  // writing (no newline yet) is left for the next look.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path("fake-calls.jsonl"));
    for (std::string line; std::getline(in, line) && !in.eof();)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  void clear_calls() const {
    std::error_code ec;
    std::filesystem::remove(path("fake-calls.jsonl"), ec);
  }

 private:
  std::string dir_;
  bool owned_ = true;
};

}  // namespace tovlane::fake
