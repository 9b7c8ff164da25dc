/*
 * Compares the asset table built into the program with the files it was made from: the ui folder,
 * the fonts' npm packages and the capability file. The tests look entries up with find_asset and
 * compare them byte for byte with what slurp reads from disk. Fonts may be absent from a build, so
 * fonts_embedded() decides whether they are counted and whether their own test runs. The remaining
 * tests read the embedded pages as text, looking for inline code and for the background colours
 * the shell repeats.
 */
#include "interface/assets.hpp"
#include "interface/shell_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using namespace tovlane;
namespace fs = std::filesystem;

namespace {
const fs::path UI_DIR = fs::path(TOVLANE_FIXTURES) / ".." / ".." / "ui";
const fs::path FONT_PACKAGES = fs::path(TOVLANE_NODE_MODULES) / "@fontsource-variable";
constexpr const char* FONT_KEYS[] = {"/fonts/OFL.txt", "/fonts/spline-sans-mono.woff2", "/fonts/spline-sans.woff2"};

// Binary mode keeps line ends and font bytes unchanged. A file that cannot be opened gives an
// empty string, which then differs from any asset that has content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The length is passed explicitly because fonts contain zero bytes, at which a plain C string
// would end.
std::string bytes_of(const Asset& a) { return {reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()}; }

// One font's key stands for all of FONT_KEYS: they are taken to be embedded together or not at
// all.
bool fonts_embedded() { return find_asset(asset_table(), "/fonts/spline-sans.woff2") != nullptr; }
}  // namespace

TEST(Assets, EveryFileUnderUiIsEmbeddedByteForByteUnderItsKey) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(UI_DIR)) {
    if (!entry.is_regular_file()) continue;
    // generic_string() writes forward slashes on every platform, so ui/app.css becomes "/app.css"
    // everywhere.
    const std::string key = "/" + fs::relative(entry.path(), UI_DIR).generic_string();
    // Leaves out hidden files and whatever lies in hidden folders; "/.x" and "/a/.b/c" both
    // contain "/.".
    if (key.find("/.") != std::string::npos) continue;
    on_disk.insert(key);
    const Asset* asset = find_asset(asset_table(), key);
    ASSERT_NE(asset, nullptr) << key;
    const std::string bytes(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    EXPECT_EQ(bytes, slurp(entry.path())) << key;
  }
  // The loop above finds files missing from the table; the equal count finds the reverse, an entry
  // without a file.
  EXPECT_EQ(asset_table().size(), on_disk.size() + (fonts_embedded() ? std::size(FONT_KEYS) : 0));
  for (const char* page : {"/index.html", "/app.js", "/app.css", "/update.html", "/update.js", "/update.css"})
    EXPECT_TRUE(on_disk.contains(page)) << page;
}

// The two fonts are the npm packages' files, served with both families'
// copyright lines and their shared licence; with the pages that makes nine.
TEST(Assets, FontsAreThePackagesFilesWithTheirLicence) {
  // GTEST_SKIP returns from the test, so a build without the packages is reported as skipped and
  // not as failed.
  if (!fonts_embedded()) GTEST_SKIP() << "the fonts' npm packages are not installed (scripts/setup.sh)";
  const std::pair<const char*, fs::path> fonts[] = {
      {"/fonts/spline-sans.woff2", FONT_PACKAGES / "spline-sans" / "files" / "spline-sans-latin-wght-normal.woff2"},
      {"/fonts/spline-sans-mono.woff2",
       FONT_PACKAGES / "spline-sans-mono" / "files" / "spline-sans-mono-latin-wght-normal.woff2"}};
  for (const auto& [key, path] : fonts) {
    const Asset* a = find_asset(asset_table(), key);
    ASSERT_NE(a, nullptr) << key;
    EXPECT_EQ(a->mime, "font/woff2");
    EXPECT_EQ(bytes_of(*a), slurp(path)) << key;
  }
  const Asset* licence = find_asset(asset_table(), "/fonts/OFL.txt");
  ASSERT_NE(licence, nullptr);
  const std::string text = bytes_of(*licence);
  EXPECT_TRUE(text.starts_with("Copyright 2021 The Spline Sans Project Authors")) << text.substr(0, 200);
  EXPECT_NE(text.find("\nCopyright 2022 The Spline Sans Mono Project Authors"), std::string::npos);
  EXPECT_NE(text.find("SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007"), std::string::npos);
  EXPECT_NE(text.find("THE FONT SOFTWARE IS PROVIDED \"AS IS\""), std::string::npos);

  std::set<std::string> keys;
  for (const Asset& a : asset_table()) keys.insert(std::string(a.key));
  EXPECT_EQ(keys, (std::set<std::string>{"/app.css", "/app.js", "/fonts/OFL.txt", "/fonts/spline-sans-mono.woff2",
                                         "/fonts/spline-sans.woff2", "/index.html", "/update.css", "/update.html",
                                         "/update.js"}));
}

TEST(Assets, MediaTypesFollowTheExtensionAndKeysAreExact) {
  for (const auto& [key, mime] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/index.html", "text/html"}, {"/app.js", "text/javascript"}, {"/app.css", "text/css"}}) {
    const Asset* a = find_asset(asset_table(), key);
    ASSERT_NE(a, nullptr) << key;
    EXPECT_EQ(a->mime, mime);
  }
  // Lookup does no tidying: a missing slash, another case or a bare "/" finds nothing, so "/" is
  // not a short form of the index page.
  EXPECT_EQ(find_asset(asset_table(), "index.html"), nullptr);
  EXPECT_EQ(find_asset(asset_table(), "/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_asset(asset_table(), "/"), nullptr);
}

TEST(Assets, PagesCarryNoInlineScriptOrStyle) {
  // The policy refuses inline code; a page relying on it would silently break.
  for (const char* page : {"/index.html", "/update.html"}) {
    const Asset* a = find_asset(asset_table(), page);
    ASSERT_NE(a, nullptr);
    const std::string html(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size());
    EXPECT_EQ(html.find("style="), std::string::npos) << page;
    EXPECT_EQ(html.find("<style"), std::string::npos) << page;
    // The blank required before "on" keeps names that merely contain those letters from matching,
    // while [^>]* also crosses line ends inside a tag.
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase)))
        << page << " has an inline event handler";
    size_t at = 0;
    while ((at = html.find("<script", at)) != std::string::npos) {
      // Without a closing ">" end is npos: substr then takes the rest of the page, and the next
      // find ends the loop.
      const size_t end = html.find('>', at);
      EXPECT_NE(html.substr(at, end - at).find(" src="), std::string::npos) << page << " has an inline script";
      at = end;
    }
  }
}

TEST(Assets, CapabilityFileIsEmbedded) {
  EXPECT_EQ(default_capability_text(), slurp(UI_DIR / ".." / "capabilities" / "default.json"));
}

// What the shell shows behind the settings page until it paints is the page's
// own background in each palette, so the two cannot drift apart.
TEST(Assets, TheSettingsWindowsGroundIsThePagesBackgroundInEachPalette) {
  const Asset* css = find_asset(asset_table(), "/app.css");
  ASSERT_NE(css, nullptr);
  const std::string text(reinterpret_cast<const char*>(css->bytes.data()), css->bytes.size());
  const auto dark_block = text.find("@media (prefers-color-scheme: dark)");
  ASSERT_NE(dark_block, std::string::npos);
  const std::regex bg("--bg:\\s*#([0-9A-Fa-f]{6});");
  std::smatch light, dark;
  // The halves need names of their own because the smatch objects keep iterators into them, read
  // again in the last lines.
  const std::string before = text.substr(0, dark_block), after = text.substr(dark_block);
  ASSERT_TRUE(std::regex_search(before, light, bg));
  ASSERT_TRUE(std::regex_search(after, dark, bg));
  const WindowConfig wc;
  // Both sides are compared as numbers, so the case of the hex digits does not matter: "1a2B3c"
  // reads as 0x1A2B3C.
  EXPECT_EQ(wc.background_light, std::stoul(light[1].str(), nullptr, 16));
  EXPECT_EQ(wc.background_dark, std::stoul(dark[1].str(), nullptr, 16));
}
