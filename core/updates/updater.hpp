// The updater: what the update server publishes and how a published build
// becomes the running one.
//
// The server publishes one release manifest per endpoint, tried in order
// ("latest-<target>.json", then "latest.json"):
//   {"version": "0.9.20", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz",
//                                   "size": 123456, "signature": "<.minisig text>"}}}
// `check` reads it (a 204 answer, or the running version, means nothing new);
// `download` fetches the archive into an anonymous file, within the
// announced size, and verifies its minisign signature against the build's
// key, the trusted comment naming "Tovlane <version> <target>"; `install`
// unpacks it beside the application folder, checks that the unpacked
// executable runs and names the version, and swaps the folders. Restarting
// is the caller's (`restart_self`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "updates/minisign.hpp"

namespace tovlane {

// "linux-" and the architecture this build was made for.
std::string update_target();

// The largest installer the updater downloads.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 1ull << 30;
// A download slower than 1 KiB a second for a minute is given up.
inline constexpr std::uint64_t DOWNLOAD_LOW_SPEED_BYTES = 1024;
inline constexpr std::chrono::seconds DOWNLOAD_LOW_SPEED_WINDOW{60};

struct Release {
  std::string version;
  std::string notes;
  std::string url;
  std::uint64_t size = 0;
  std::string signature;  // the minisign signature file's text
  bool operator==(const Release&) const = default;
};

// Reads one manifest for a target. A manifest without the target fails with
// a text holding "fallback platforms" and "were found".
std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view target);

// A downloaded, verified installer: the archive in an anonymous file.
struct Installer {
  std::string version;
  std::string notes;
  UniqueFd file;
  std::uint64_t size = 0;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // "{{target}}" is replaced by the target
  std::string pubkey;                  // Base64 of the minisign public-key document
  std::string target = update_target();
  std::string running_version;
  std::string ca_file;                 // empty: the system's certificate store
  // The check's time-out: one deadline for all its endpoints together.
  std::optional<std::chrono::seconds> timeout;
  std::string app_dir;                 // the application folder
  std::string exe_name = "Tovlane";    // the executable inside it
  std::string temp_dir;                // where the download's anonymous file lives
  // A transfer slower than this many bytes a second for the window is given up.
  std::uint64_t low_speed_bytes = DOWNLOAD_LOW_SPEED_BYTES;
  std::chrono::seconds low_speed_window = DOWNLOAD_LOW_SPEED_WINDOW;
};

class Updater {
 public:
  // Fails when the public key cannot be read.
  static std::expected<Updater, std::string> build(UpdaterSettings settings);

  // The published release when it is another version than the running one.
  // A stop request ends it at once (within a second), as a failure.
  std::expected<std::optional<Release>, std::string> check(std::stop_token stop = {}) const;
  // The release's archive, verified; a stop request ends it the same way.
  std::expected<Installer, std::string> download(const Release& release, std::stop_token stop = {}) const;
  // Unpacks, checks and swaps in the installer's build. The old folder's
  // contents are removed after the swap; any failure before the swap leaves
  // the application folder untouched.
  std::expected<void, std::string> install(const Installer& installer) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, minisign::PublicKey key) : settings_(std::move(settings)), key_(key) {}
  UpdaterSettings settings_;
  minisign::PublicKey key_;
};

// Whether the unpacked program runs and says it is "Tovlane <version>"
// ("--version"); the sentence says why not. A program still held open for
// writing by a process being started elsewhere is tried again for a while.
std::expected<void, std::string> check_new_build(const std::string& exe, const std::string& version);

// Replaces this process with the executable (the restart after an install);
// returns only when it could not, with the reason.
std::string restart_self(const std::string& executable);

// The argument the restarted build is given: it starts by ending what the
// build before it left running (end_inherited_children).
inline constexpr const char* AFTER_UPDATE_ARG = "--after-update";

// What the update steps ask of the updater. Any thread, several at a time.
// A stop request (the application quitting) ends a check or a download under
// way at once, so that a quit never waits on the network.
class UpdatePlugin {
 public:
  virtual ~UpdatePlugin() = default;
  // Builds an updater (with a time-out for the whole check, or none) and checks.
  virtual std::expected<std::optional<Release>, std::string> check(std::optional<std::chrono::seconds> timeout,
                                                                    std::stop_token stop) = 0;
  virtual std::expected<Installer, std::string> download(const Release& release, std::stop_token stop) = 0;
  virtual std::expected<void, std::string> install(const Installer& installer) = 0;
  // Starts the installed build in this process's place; returns only on failure.
  virtual std::string restart() = 0;
};

// The real one: an Updater built from these settings for every call (its
// time-out aside), restarting into the application folder's executable.
class BuiltUpdatePlugin final : public UpdatePlugin {
 public:
  explicit BuiltUpdatePlugin(UpdaterSettings settings) : settings_(std::move(settings)) {}
  std::expected<std::optional<Release>, std::string> check(std::optional<std::chrono::seconds> timeout,
                                                            std::stop_token stop) override;
  std::expected<Installer, std::string> download(const Release& release, std::stop_token stop) override;
  std::expected<void, std::string> install(const Installer& installer) override;
  std::string restart() override;

 private:
  UpdaterSettings settings_;
};

}  // namespace tovlane
