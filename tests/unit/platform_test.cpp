// What differs between the operating systems this code speaks for: the words
// that name the platform, and the form in which paths are compared.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/path_forms.hpp"
#include "base/platform_words.hpp"

using namespace tovlane;

// Each row as its owners read it; the Mac's and Windows' are their builds'
// own words, this build's is Linux's.
TEST(PlatformWords, EachSystemHasItsOwnRowAndThisBuildSpeaksLinux) {
  const std::pair<Os, PlatformWords> rows[] = {
      {Os::Mac, {"macos", "this Mac", "the menubar", "the Keychain", "Credential Manager", "macOS"}},
      {Os::Windows, {"windows", "this PC", "the tray", "Windows Credential Manager", "Credential Manager", "Windows"}},
      {Os::Linux, {"linux", "this computer", "the tray", "the keyring", "the keyring", "the system"}},
  };
  const auto page = nlohmann::json::parse(platform_words_json());
  ASSERT_EQ(page.size(), std::size(rows));
  for (const auto& [os, words] : rows) {
    EXPECT_EQ(platform_words(os), words) << words.name;
    // The page is handed the same row under the platform's name.
    const std::string name(words.name);
    ASSERT_TRUE(page.contains(name)) << page.dump();
    EXPECT_EQ(page[name], (nlohmann::json{{"this_computer", words.this_computer},
                                          {"tray", words.tray},
                                          {"key_store", words.key_store},
                                          {"key_store_log", words.key_store_log},
                                          {"system", words.system}}))
        << name;
  }
  EXPECT_EQ(platform_words(), platform_words(Os::Linux));

  EXPECT_EQ(capitalized("this computer"), "This computer");
  EXPECT_EQ(capitalized("This Mac"), "This Mac");
  EXPECT_EQ(capitalized(""), "");
}

// The live-folder rule and the port holder's check compare these forms.
TEST(PathForms, LinuxComparesNamesExactlyTheOthersIgnoreCaseAndSlashDirection) {
  struct Row {
    Os os;
    std::string_view path;
    std::string folder;
    std::string program;
  };
  const Row rows[] = {
      {Os::Linux, "/home/ann/Videos/", "/home/ann/Videos", "/home/ann/Videos"},
      {Os::Linux, "/home/Ann/Vidéos\\x//", "/home/Ann/Vidéos\\x", "/home/Ann/Vidéos\\x"},
      {Os::Linux, "//", "/", "/"},
      {Os::Linux, "\\\\?\\C:\\x", "\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {Os::Mac, "/Volumes/Médias/Été/", "\\volumes\\médias\\été", "\\volumes\\médias\\été\\"},
      {Os::Windows, "\\\\?\\C:\\Program Files/Tovlane\\", "\\\\?\\c:\\program files\\tovlane",
       "c:\\program files\\tovlane\\"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(folder_form(r.path, r.os), r.folder) << r.path;
    EXPECT_EQ(normalize_path(r.path, r.os), r.program) << r.path;
  }
  EXPECT_EQ(folder_form("/home/ann/"), "/home/ann") << "this build compares as Linux does";
}
