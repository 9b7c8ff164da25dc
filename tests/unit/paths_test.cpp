// The application's folders as derived from HOME, the desktop's folders and
// the running executable, the folder maker start-up uses, and the folder's
// desktop entry kept in step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/desktop_entry.hpp"
#include "app/paths.hpp"
#include "base/files.hpp"
#include "posix/system_probe.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using namespace tovlane::proctest;
namespace fs = std::filesystem;

TEST(AppPathsFromHome, DerivesTheNineFoldersFromHomeTheDesktopsFoldersAndTheExecutable) {
  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  struct Case {
    const char* what;
    const char* home;
    DesktopFolders desktop;
    std::string root, capture, downloads;
  };
  const Case cases[] = {
      {"the desktop names none", "/home/ann", {}, "/home/ann/.local/share/Tovlane", "/home/ann/Videos/tovlane",
       "/home/ann/Downloads"},
      {"the desktop's own", "/home/ann", {"/data/ann/", "/home/ann/Filme", "/home/ann/Téléchargements"},
       "/data/ann/Tovlane", "/home/ann/Filme/tovlane", "/home/ann/Téléchargements"},
      {"relative ones count as unset", "/home/ann", {"share", "Filme", "./Downloads"},
       "/home/ann/.local/share/Tovlane", "/home/ann/Videos/tovlane", "/home/ann/Downloads"},
      // The videos and download folders reach the server as no path: theirs may be any bytes.
      {"a home that is not UTF-8 under a data folder that is", "/home/\xe9", {"/data/ann", "", ""},
       "/data/ann/Tovlane", "/home/\xe9/Videos/tovlane", "/home/\xe9/Downloads"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    auto p = AppPaths::from_home(c.desktop, own_executable_path());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->root, c.root) << c.what;
    EXPECT_EQ(p->data, c.root + "/data") << c.what;
    EXPECT_EQ(p->scratch, c.root + "/scratch") << c.what;
    EXPECT_EQ(p->state, c.root + "/state") << c.what;
    EXPECT_EQ(p->logs, c.root + "/logs") << c.what;
    EXPECT_EQ(p->config_file, c.root + "/config.json") << c.what;
    EXPECT_EQ(p->capture, c.capture) << c.what;
    EXPECT_EQ(p->downloads, c.downloads) << c.what;
    EXPECT_EQ(p->exe_dir, exe_dir) << c.what;
  }
}

// Folders the app could not hand the server as the very folders it made stop
// the start, before anything is made.
TEST(AppPathsFromHome, RefusesAHomeThatIsNotAbsoluteAndADataFolderThatIsNotUtf8) {
  constexpr std::string_view NOT_ABSOLUTE = "HOME is not an absolute path; this app needs a user home";
  const std::string not_utf8 =
      "the app's data folder /data/\xef\xbf\xbd/Tovlane is not a UTF-8 path, which the media server cannot be given; "
      "set XDG_DATA_HOME to a folder whose path is UTF-8";
  struct Case {
    const char* home;  // nullptr: unset
    DesktopFolders desktop;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, {}, "HOME is not set; this app needs a user home"},
      {"", {}, std::string(NOT_ABSOLUTE)},
      {"abc", {}, std::string(NOT_ABSOLUTE)},
      {"./home/ann", {"/data/ann", "", ""}, std::string(NOT_ABSOLUTE)},
      {"-3", {}, std::string(NOT_ABSOLUTE)},
      {"/home/ann", {"/data/\xff", "", ""}, not_utf8},
      {"/home/\xff", {}, "the app's data folder /home/\xef\xbf\xbd/.local/share/Tovlane is not a UTF-8 path, which "
                          "the media server cannot be given; set XDG_DATA_HOME to a folder whose path is UTF-8"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    auto p = AppPaths::from_home(c.desktop, own_executable_path());
    ASSERT_FALSE(p) << (c.home ? c.home : "unset");
    EXPECT_EQ(p.error(), c.error) << (c.home ? c.home : "unset");
  }
}

TEST(MakeDirs, MakesMissingParentsAndRefusesAFileInTheWay) {
  TempDir dir;
  const std::string nested = dir.path() + "/a/b c/d";
  ASSERT_TRUE(make_dirs(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(make_dirs(nested)) << "an existing folder is fine";

  std::ofstream(dir.path() + "/file") << "x";
  for (const std::string& path : {dir.path() + "/file", dir.path() + "/file/below"}) {
    auto made = make_dirs(path);
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error(), "Not a directory") << path;
  }
}

// A release is unpacked wherever the owner keeps it: the entry its install
// rules wrote names the folder it was built in, and start-up points it here.
TEST(DesktopEntryRefresh, PointsAMovedFoldersEntryAtItAndLeavesTheRestAlone) {
  char made[] = "/tmp/tovlane-entry-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path folder = fs::path(made) / "Apps & \"$HOME\" 100%";
  fs::create_directories(folder);
  const auto entry = folder / "tovlane.desktop";
  const auto read = [&] {
    std::ifstream in(entry);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  auto none = refresh_desktop_entry(folder.string());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(entry)) << "a folder without an entry gets none";

  std::ofstream(entry) << desktop_entry_text("/build/stage/Tovlane");
  auto moved = refresh_desktop_entry(folder.string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(*moved);
  const auto text = read();
  const std::string dir = folder.string();
  EXPECT_NE(text.find("\nExec=\"" + std::string(made) + "/Apps & \\\\\"\\\\$HOME\\\\\" 100%%/Tovlane\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nIcon=" + dir + "/icons/128x128@2x.png\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("/build/stage"), std::string::npos) << text;

  auto again = refresh_desktop_entry(folder.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again) << "an entry already in step is not written again";
  EXPECT_EQ(read(), text);
  fs::remove_all(made);
}

// An entry marked executable (as some desktops want before they launch it)
// stays so when it is rewritten; the entry of a folder whose path a launcher
// cannot read is left as it is, with the reason.
TEST(DesktopEntryRefresh, KeepsTheModeAndLeavesAFolderThatIsNotUtf8Alone) {
  char made[] = "/tmp/tovlane-entry-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string stale = desktop_entry_text("/build/stage/Tovlane");
  for (const std::string name : {"Apps", "Apps \xff\xfe"}) {
    const fs::path folder = fs::path(made) / name;
    fs::create_directories(folder);
    const auto entry = folder / "tovlane.desktop";
    std::ofstream(entry) << stale;
    fs::permissions(entry, fs::perms(0755));
    const auto refreshed = refresh_desktop_entry(folder.string());
    std::ifstream in(entry);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (name == "Apps") {
      ASSERT_TRUE(refreshed) << refreshed.error();
      EXPECT_TRUE(*refreshed);
      EXPECT_EQ(text, desktop_entry_text(folder.string()));
    } else {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error(), "the folder's path is not UTF-8, which no launcher reads; the entry was left as it is");
      EXPECT_EQ(text, stale);
    }
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0755)) << name;
  }
  fs::remove_all(made);
}
