// The desktop's folders as this process's desktop reads them, followed all
// the way to where the app puts its own folders, where the OBS profile
// records and where the dialogs open: each of the desktop's entries has a
// folder of its own, so that reading one entry for another shows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/capture.hpp"
#include "fakes/fake_admin.hpp"
#include "fakes/fake_env.hpp"
#include "posix/system_probe.hpp"
#include "shell/desktop_folders.hpp"
#include "support/command_rig.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using fakes::AppRig;
using fakes::CommandRig;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The desktop reads its settings once per process: they are read in a child
// given the environment, and sent back NUL-separated.
DesktopFolders read_in_child(const std::vector<std::pair<const char*, std::string>>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    const auto read = read_desktop_folders();
    std::string out;
    for (const auto* folder : {&read.data_home, &read.videos, &read.downloads}) out += *folder + '\0';
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) in.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> parts;
  for (std::size_t at = 0, end; (end = in.find('\0', at)) != std::string::npos; at = end + 1) {
    parts.push_back(in.substr(at, end - at));
  }
  if (parts.size() != 3) return {};
  return DesktopFolders{.data_home = parts[0], .videos = parts[1], .downloads = parts[2]};
}

}  // namespace

TEST(DesktopFolders, EachOfTheAppsFoldersComesFromItsOwnEntry) {
  fake::FakeSidecars server;
  fakes::TempDir tree("desktop-folders");
  const std::string home = tree.path + "/home";
  const std::string data_home = tree.path + "/data";
  fs::create_directories(home + "/.config");
  // Every entry its own folder; the ones the app has no use for are decoys.
  std::ofstream(home + "/.config/user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Ablage\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
         "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
         "XDG_PUBLICSHARE_DIR=\"$HOME/Oeffentlich\"\n"
         "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n"
         "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  const auto desktop = read_in_child({{"HOME", home}, {"XDG_DATA_HOME", data_home}});
  EXPECT_EQ(desktop.data_home, data_home);
  EXPECT_EQ(desktop.videos, home + "/Filme");
  EXPECT_EQ(desktop.downloads, home + "/Ablage");

  proctest::ScopedEnv home_env("HOME", home.c_str());
  const auto paths = AppPaths::from_home(desktop, own_executable_path());
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->root, data_home + "/Tovlane");
  EXPECT_EQ(paths->state, data_home + "/Tovlane/state");
  EXPECT_EQ(paths->capture, home + "/Filme/tovlane");
  EXPECT_EQ(paths->downloads, home + "/Ablage");

  Config config = fakes::ready_config();
  config.name = "box";
  auto options = AppRig::at_home(home, std::move(config));
  options.exe_dir = server.dir();
  options.desktop = desktop;
  CommandRig r(std::move(options));
  r.rig.store_token();
  const auto ok = [&](std::string_view name, json args = json::object()) {
    auto answer = r.run(name, std::move(args));
    EXPECT_TRUE(answer && *answer) << name << ": " << (answer ? answer->error() : "no answer");
  };

  // The OBS profile: asked for in the download folder, recording into the capture folder.
  const std::string chosen = tree.path + "/profiles";
  fs::create_directories(chosen);
  r.shell.picked = chosen;
  ok("capture_obs");
  ASSERT_FALSE(r.shell.picks.empty());
  EXPECT_EQ(r.shell.picks.back(), std::make_pair(std::string("Where should the profile go?"), home + "/Ablage"));
  std::ifstream ini(chosen + "/Tovlane/basic.ini");
  const std::string profile(std::istreambuf_iterator<char>(ini), {});
  EXPECT_NE(profile.find("\nFilePath=" + home + "/Filme/tovlane\n"), std::string::npos) << profile;

  // The ShareX file's save dialog opens in the download folder too.
  std::ofstream(server.path(fake_admin::STATE_FILE))
      << json({{"accounts", json::array({{{"id", 1}, {"name", "ann"}, {"clips", 0}, {"created", "2026-01-01"},
                                          {"discord", nullptr}}})},
               {"next_id", 2}})
             .dump();
  ok("set_capture_account", {{"account", "ann"}});
  ok("capture_sharex");
  ASSERT_FALSE(r.shell.saves.empty());
  EXPECT_EQ(r.shell.saves.back().at(1), home + "/Ablage");

  // With no folder picked or live, the folder dialog opens in the capture folder.
  Storage bucket;
  bucket.endpoint = "https://e.example";
  bucket.bucket = "b";
  r.rig.sup().config.storage = bucket;
  r.shell.picked.reset();
  ok("choose_folder");
  EXPECT_EQ(r.shell.picks.back(), std::make_pair(std::string("Folder"), home + "/Filme/tovlane"));
}
