/*
 * Checks how config.json is read and saved, using real files in temporary folders. The reading
 * cases are mostly edits of one text, MINIMAL: with, edit, plus and without make a variant,
 * load_config_file reads it, and the result is compared with minimal_config as changed by the row,
 * or the error's kind and text are checked. The saving tests go the other way, from a Config
 * through serialize_config or save_config_file to exact bytes. MINIMAL and minimal_config describe
 * the same configuration and must change together, as must golden_config and its fixture file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tovlane {
// Failing comparisons show the configuration as it would be saved.
void PrintTo(const Config& c, std::ostream* os) { *os << "\n" << serialize_config(c); }
}  // namespace tovlane

using namespace tovlane;
namespace fs = std::filesystem;

namespace {

// Owns one fresh folder and removes it with everything inside at the end of the scope. Copying is
// forbidden because two owners would remove the same folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tovlane-config-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in the string's own buffer, so the
    // pattern has to be a local, writable string. A constructor cannot use a fatal gtest
    // assertion, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code does not throw for a file system failure, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string at(std::string_view name) const { return join_path(path_, std::string(name)); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The stream is closed on return, so the file is complete before a test loads it. Bytes are
// written by length, so invalid UTF-8 and zero bytes go through unchanged.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file gives an empty string, not an error, so a test that depends on a fixture has to
// check for emptiness first.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Regular files in a folder whose name ends ".tmp".
std::vector<std::string> temp_files(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Looks at this one folder without going into subfolders, so a test has to pass the folder in
    // which the save worked.
    if (entry.is_regular_file() && entry.path().extension() == ".tmp") found.push_back(entry.path().string());
  }
  return found;
}

// Only the keys that must be present; every other key takes its default.
constexpr std::string_view MINIMAL = R"({
  "version": 1,
  "name": "clips",
  "storage": {"provider": "b2", "endpoint": "https://s3.eu-central-003.backblazeb2.com", "bucket": "tv", "region": "", "key_prefix": "p/", "force_path_style": false},
  "discord": {"guild_id": "42", "account": "ann"},
  "updates": {"enabled": true, "apply_automatically": false},
  "keep_awake": true,
  "drop_folder_owner": "ann",
  "port": 9000
})";

// Sets just the fields whose value in MINIMAL differs from the default. For instance
// updates.enabled is true in both and is left out, so a changed default in Config can make the
// comparisons fail here.
Config minimal_config() {
  Config c;
  c.name = "clips";
  c.storage.provider = "b2";
  c.storage.endpoint = "https://s3.eu-central-003.backblazeb2.com";
  c.storage.bucket = "tv";
  c.storage.key_prefix = "p/";
  c.discord.guild_id = "42";
  c.discord.account = "ann";
  c.updates.apply_automatically = false;
  c.keep_awake = true;
  c.drop_folder_owner = "ann";
  c.port = 9000;
  return c;
}

// The text with the first `from` replaced by `to`.
std::string with(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  if (at == std::string::npos) {
    // An edit that finds nothing would quietly test the unchanged file, so it is reported as a
    // failure. ADD_FAILURE is used because a function that returns a value cannot contain a fatal
    // assertion.
    ADD_FAILURE() << "no " << from << " in " << s;
    return s;
  }
  return s.replace(at, from.size(), to);
}

// MINIMAL with the first `from` replaced by `to`.
std::string edit(std::string_view from, std::string_view to) { return with(std::string(MINIMAL), from, to); }

// The file (MINIMAL unless given) with more top-level members after the last one.
std::string plus(std::string_view members, std::string base = std::string(MINIMAL)) {
  // Relies on the port being the last member and still 9000 in the base text. For example, adding
  // "copy": null turns the ending 9000, line break, brace into 9000, comma, a new line with the
  // member, and the brace.
  return with(std::move(base), "9000\n}", "9000,\n  " + std::string(members) + "\n}");
}

// MINIMAL without the line of one top-level key.
std::string without(std::string_view key) {
  std::string s(MINIMAL);
  // The line break and two blanks before the key tie the match to a top-level line, so a key of
  // the same name inside a record is not touched. The key must be one that MINIMAL has.
  const auto at = s.find("\n  \"" + std::string(key) + "\":");
  const auto end = s.find('\n', at + 1);
  s.erase(at, end - at);
  // Taking out the last line, the port, leaves the comma after "ann" directly before the closing
  // brace, which is not valid JSON. Only that comma is erased; for the other keys nothing is found
  // here.
  if (const auto dangling = s.find(",\n}"); dangling != std::string::npos) s.erase(dangling, 1);
  return s;
}

// The non-default configuration the golden file holds.
Config golden_config() {
  Config c;
  // The name needs each kind of care in JSON: a quote, a backslash, a two-byte letter that stays
  // as it is, a line break and a control character.
  c.name = "ann \"two\" \\ \xC3\xA9\n\x01";
  // The values are given by position: provider, endpoint, bucket, region, key prefix, path style,
  // folder. A field added in the middle of Storage would shift them.
  c.storage = Storage{"s3", "https://s3.eu-west-1.amazonaws.com", "clips", "eu-west-1", "tv/", true, ""};
  c.discord = Discord{"123456789012345678", "ann", false, true, true};
  c.updates = Updates{false, false};
  c.keep_awake = true;
  c.drop_folder_owner = "ann";
  c.drop_watch = true;
  c.open_hidden = false;
  c.port = 65535;
  // The largest 64-bit number; it would lose digits if it passed through a double on its way in or
  // out.
  c.cap = Cap{18446744073709551615u, true};
  c.registration = "role";
  c.registration_role = "987654321";
  c.last_move = LastMove{"2026-01-31 09:05", "r2", 42};
  c.accounts_seen = true;
  c.kept = Storage{"local", "", "", "", "", false, "/srv/clips\told"};
  return c;
}

// The exact text of a default save, including the order of the keys, two blanks of indent per
// level and no line break after the last brace.
constexpr std::string_view DEFAULT_BYTES = R"({
  "version": 1,
  "name": "",
  "storage": {
    "provider": "r2",
    "endpoint": "",
    "bucket": "",
    "region": "",
    "key_prefix": "",
    "force_path_style": false,
    "dir": ""
  },
  "discord": {
    "guild_id": "",
    "account": "",
    "upload_form": true,
    "enrich_upload": false,
    "just_me": false
  },
  "updates": {
    "enabled": true,
    "apply_automatically": true
  },
  "keep_awake": false,
  "drop_folder_owner": "",
  "drop_watch": false,
  "open_hidden": true,
  "port": 8470,
  "cap": {
    "bytes": 0,
    "hard": false
  },
  "registration": "closed",
  "last_move": {
    "at": "",
    "from": "",
    "clips": 0
  },
  "accounts_seen": false
})";

// Parse covers whatever makes the content unacceptable, from bad JSON to a missing key; Version is
// for a file that is well formed throughout but has another version number.
enum class Outcome { Accepted, Parse, Version };

struct ReadCase {
  std::string name;
  std::string file;
  Outcome outcome;
  std::string text;                          // Parse: part of the text; Version: the whole text
  // The empty default lets refusal rows leave this out. An Accepted row has to give a function,
  // even one that does nothing, because calling an empty std::function throws.
  std::function<void(Config&)> expect = {};  // Accepted: how it differs from the minimal file
};

}  // namespace

TEST(ConfigFile, ReaderAcceptsAndRefusesByTheRules) {
  using O = Outcome;
  // Unknown keys are refused at the top level but skipped inside records. The key copy is the
  // exception at the top: it is dropped whatever its type, though repeated keys and nesting past
  // 32 levels inside it are still refused. Keys added to MINIMAL by plus are optional, yet a
  // record such as cap must be complete once it is present.
  std::vector<ReadCase> cases = {
      // Accepted, with defaults for what is missing.
      {"minimal file", std::string(MINIMAL), O::Accepted, "", [](Config&) {}},
      {"white space around the object", "\n\t " + std::string(MINIMAL) + " \r\n", O::Accepted, "", [](Config&) {}},
      {"every optional key",
       plus(R"("drop_watch": true, "open_hidden": false, "cap": {"bytes": 18446744073709551615, "hard": true},
  "registration": "role", "registration_role": "7", "last_move": {"at": "2026-01-31 09:05", "from": "r2", "clips": 3},
  "accounts_seen": true,
  "kept": {"provider": "local", "endpoint": "", "bucket": "", "region": "", "key_prefix": "", "force_path_style": false, "dir": "/srv"})"),
       O::Accepted, "",
       [](Config& c) {
         c.drop_watch = true;
         c.open_hidden = false;
         c.cap = Cap{18446744073709551615u, true};
         c.registration = "role";
         c.registration_role = "7";
         c.last_move = LastMove{"2026-01-31 09:05", "r2", 3};
         c.accounts_seen = true;
         c.kept = Storage{"local", "", "", "", "", false, "/srv"};
       }},
      {"discord switches and storage dir",
       with(edit(R"("account": "ann"})", R"("account": "ann", "upload_form": false, "enrich_upload": true, "just_me": true})"),
            R"("force_path_style": false})", R"("force_path_style": true, "dir": "/d"})"),
       O::Accepted, "",
       [](Config& c) {
         c.discord.upload_form = false;
         c.discord.enrich_upload = true;
         c.discord.just_me = true;
         c.storage.force_path_style = true;
         c.storage.dir = "/d";
       }},
      {"kept null reads as absent", plus(R"("kept": null)"), O::Accepted, "", [](Config&) {}},
      {"unknown keys inside records are skipped with their values",
       plus(R"("cap": {"bytes": 5, "x": [], "hard": false},
  "last_move": {"at": "", "from": "", "clips": 0, "y": 1.5},
  "kept": {"provider": "r2", "endpoint": "e", "bucket": "b", "region": "", "key_prefix": "", "force_path_style": false, "z": null})",
            edit(R"("provider": "b2",)", R"("colour": {"a": [1, {"b": null}]}, "provider": "b2",)")),
       O::Accepted, "",
       [](Config& c) {
         // Just these two fields change: the skipped keys leave no trace, and last_move is given
         // with the same empty values it has by default.
         c.cap.bytes = 5;
         c.kept = Storage{"r2", "e", "b", "", "", false, ""};
       }},
      {"unknown keys inside discord and updates",
       with(edit(R"("guild_id": "42",)", R"("guild_id": "42", "colour": "red",)"), R"("enabled": true,)",
            R"("enabled": true, "later": {"k": true},)"),
       O::Accepted, "", [](Config&) {}},
      {"copy as an object is dropped", plus(R"("copy": {"deep": [[[{"x": 1}]]], "n": -1.5})"), O::Accepted, "",
       [](Config&) {}},
      {"copy as null is dropped", plus(R"("copy": null)"), O::Accepted, "", [](Config&) {}},
      {"copy as a number is dropped", plus(R"("copy": -12.5e3)"), O::Accepted, "", [](Config&) {}},
      {"port 65535", edit("9000", "65535"), O::Accepted, "", [](Config& c) { c.port = 65535; }},
      {"port 0", edit("9000", "0"), O::Accepted, "", [](Config& c) { c.port = 0; }},
      {"escaped and non-ASCII text", edit(R"("clips")", R"("a\"b\\c\u00e9\ud83d\ude00\n")"), O::Accepted, "",
       [](Config& c) { c.name = "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80\n"; }},

      // Not one JSON object.
      {"empty file", "", O::Parse, "unexpected end of input"},
      {"blank file", " \n ", O::Parse, "unexpected end of input"},
      {"trailing garbage", std::string(MINIMAL) + " x", O::Parse, "expected end of input"},
      {"two objects", std::string(MINIMAL) + "{}", O::Parse, "expected end of input"},
      {"cut short", std::string(MINIMAL).substr(0, MINIMAL.size() - 1), O::Parse, "unexpected end of input"},
      {"top-level array", "[]", O::Parse, "one JSON object"},
      {"top-level number", "1", O::Parse, "one JSON object"},
      {"invalid UTF-8 in text", edit(R"("clips")", "\"cl\xFFps\""), O::Parse, "ill-formed UTF-8"},
      {"unknown key with a line break", plus(R"("a\nb": 1)"), O::Parse, R"(unknown key "a\nb")"},
      {"comment", edit("{\n", "{ // x\n"), O::Parse, "parse error"},

      // Keys.
      {"unknown top-level key", plus(R"("colour": "red")"), O::Parse, "unknown key \"colour\""},
      {"repeated top-level key", plus(R"("name": "other")"), O::Parse, "the key \"name\" is given twice"},
      {"repeated key in storage", edit(R"("bucket": "tv",)", R"("bucket": "tv", "bucket": "tv",)"), O::Parse,
       "the key \"storage.bucket\" is given twice"},
      {"repeated key in a skipped value", edit(R"("provider": "b2",)", R"("x": {"a": 1, "a": 2}, "provider": "b2",)"),
       O::Parse, "the key \"a\" is given twice"},
      {"repeated key inside copy", plus(R"("copy": [{"k": 1, "k": 1}])"), O::Parse, "the key \"k\" is given twice"},
      {"repeated copy", plus(R"("copy": 1, "copy": 1)"), O::Parse, "the key \"copy\" is given twice"},
      {"copy nested past any real value", plus("\"copy\": " + std::string(100000, '[') + std::string(100000, ']')),
       O::Parse, "values nest deeper than 32 levels"},
      {"repeated skipped key", edit(R"("provider": "b2",)", R"("x": 1, "x": 1, "provider": "b2",)"), O::Parse,
       "the key \"storage.x\" is given twice"},
      {"storage.provider missing", edit(R"("provider": "b2", )", ""), O::Parse,
       "the key \"storage.provider\" is missing"},
      {"storage.region missing", edit(R"("region": "", )", ""), O::Parse, "the key \"storage.region\" is missing"},
      {"storage.key_prefix missing", edit(R"("key_prefix": "p/", )", ""), O::Parse,
       "the key \"storage.key_prefix\" is missing"},
      {"storage.force_path_style missing", edit(R"(, "force_path_style": false)", ""), O::Parse,
       "the key \"storage.force_path_style\" is missing"},
      {"discord.account missing", edit(R"(, "account": "ann")", ""), O::Parse, "the key \"discord.account\" is missing"},
      {"updates.enabled missing", edit(R"("enabled": true, )", ""), O::Parse, "the key \"updates.enabled\" is missing"},
      {"cap.hard missing", plus(R"("cap": {"bytes": 1})"), O::Parse, "the key \"cap.hard\" is missing"},
      {"last_move.clips missing", plus(R"("last_move": {"at": "", "from": ""})"), O::Parse,
       "the key \"last_move.clips\" is missing"},
      {"kept.bucket missing",
       plus(R"("kept": {"provider": "r2", "endpoint": "", "region": "", "key_prefix": "", "force_path_style": false})"),
       O::Parse, "the key \"kept.bucket\" is missing"},

      // Types.
      {"port 70000", edit("9000", "70000"), O::Parse, "\"port\" must be a whole number from 0 to 65535, not 70000"},
      {"port -1", edit("9000", "-1"), O::Parse, "\"port\" must be a whole number from 0 to 65535, not -1"},
      {"port 1.0", edit("9000", "1.0"), O::Parse, "\"port\" must be a whole number"},
      {"port as text", edit("9000", "\"9000\""), O::Parse, "\"port\" must be a whole number from 0 to 65535, not text"},
      {"version past 32 bits", edit("\"version\": 1", "\"version\": 4294967296"), O::Parse,
       "\"version\" must be a whole number from 0 to 4294967295"},
      {"cap.bytes past 64 bits", plus(R"("cap": {"bytes": 18446744073709551616, "hard": false})"), O::Parse,
       "\"cap.bytes\" must be a whole number"},
      {"last_move.clips negative", plus(R"("last_move": {"at": "", "from": "", "clips": -3})"), O::Parse,
       "\"last_move.clips\" must be a whole number"},
      {"name null", edit(R"("clips")", "null"), O::Parse, "\"name\" must be text, not null"},
      {"name a number", edit(R"("clips")", "5"), O::Parse, "\"name\" must be text, not a number"},
      {"registration_role null", plus(R"("registration_role": null)"), O::Parse, "\"registration_role\" must be text"},
      {"last_move null", plus(R"("last_move": null)"), O::Parse, "\"last_move\" must be an object, not null"},
      {"cap null", plus(R"("cap": null)"), O::Parse, "\"cap\" must be an object"},
      {"kept as text", plus(R"("kept": "local")"), O::Parse, "\"kept\" must be an object or null, not text"},
      {"kept.dir null",
       plus(R"("kept": {"provider": "r2", "endpoint": "", "bucket": "", "region": "", "key_prefix": "", "force_path_style": false, "dir": null})"),
       O::Parse, "\"kept.dir\" must be text, not null"},
      {"storage as an array of its values",
       edit(R"({"provider": "b2", "endpoint": "https://s3.eu-central-003.backblazeb2.com", "bucket": "tv", "region": "", "key_prefix": "p/", "force_path_style": false})",
            R"(["b2", "e", "tv", "", "", false])"),
       O::Parse, "\"storage\" must be an object, not an array"},
      {"keep_awake as text", edit("\"keep_awake\": true", "\"keep_awake\": \"true\""), O::Parse,
       "\"keep_awake\" must be true or false"},
      {"drop_watch null", plus(R"("drop_watch": null)"), O::Parse, "\"drop_watch\" must be true or false"},
      {"discord.upload_form as 1", edit(R"("account": "ann")", R"("account": "ann", "upload_form": 1)"), O::Parse,
       "\"discord.upload_form\" must be true or false"},
      {"provider in capitals", edit(R"("b2")", R"("B2")"), O::Parse,
       R"("storage.provider" must be one of "r2", "b2", "s3", "other", "local", not "B2")"},
      {"provider with blanks", edit(R"("b2")", R"(" b2")"), O::Parse, "\"storage.provider\" must be one of"},
      {"registration in capitals", plus(R"("registration": "Closed")"), O::Parse,
       R"("registration" must be one of "closed", "open", "members", "role", not "Closed")"},
      {"registration null", plus(R"("registration": null)"), O::Parse, "\"registration\" must be one of"},
      {"registration as a one-key object", plus(R"("registration": {"closed": null})"), O::Parse,
       "\"registration\" must be one of"},

      // The version is judged after the whole file.
      {"version 2", edit("\"version\": 1", "\"version\": 2"), O::Version,
       "config.json is version 2; this app understands 1"},
      {"version 0", edit("\"version\": 1", "\"version\": 0"), O::Version,
       "config.json is version 0; this app understands 1"},
      {"version 2 and an unknown key", plus(R"("colour": 1)", edit("\"version\": 1", "\"version\": 2")),
       O::Parse, "unknown key \"colour\""},
      {"version 2 and a missing key", edit("\"version\": 1,\n  \"name\": \"clips\",", "\"version\": 2,"), O::Parse,
       "the key \"name\" is missing"},
      {"version 2 and trailing garbage", edit("\"version\": 1", "\"version\": 2") + "]", O::Parse,
       "expected end of input"},
  };
  for (const char* key :
       {"version", "name", "storage", "discord", "updates", "keep_awake", "drop_folder_owner", "port"}) {
    // These eight keys have no default when reading, so removing any one of them is an error that
    // names it. A new required key belongs in this list and in MINIMAL.
    cases.push_back({std::string(key) + " missing", without(key), O::Parse,
                     "the key \"" + std::string(key) + "\" is missing"});
  }

  TempDir dir;
  const std::string path = dir.at("config.json");
  for (const auto& c : cases) {
    // Adds the row's name to failures inside the loop, which would otherwise all point at the same
    // lines.
    SCOPED_TRACE(c.name);
    write_file(path, c.file);
    const auto got = load_config_file(path);
    switch (c.outcome) {
      case Outcome::Accepted: {
        // A fatal assertion ends the whole test, so the rows after a failing one do not run. It
        // has to be fatal because the value is read right below.
        ASSERT_TRUE(got.has_value()) << got.error().text();
        Config expected = minimal_config();
        // The row states only its differences from the minimal configuration, so an unexpected
        // change in any other field fails the comparison as well.
        c.expect(expected);
        EXPECT_EQ(*got, expected);
        break;
      }
      case Outcome::Parse:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, ConfigError::Kind::Parse) << got.error().text();
        EXPECT_TRUE(got.error().text().starts_with("config.json could not be read: ")) << got.error().text();
        // Just a part of the text is compared here, because the message also carries a position
        // and, for bad syntax, the parser's wording. A Version error has neither and is compared
        // whole.
        EXPECT_NE(got.error().text().find(c.text), std::string::npos) << got.error().text();
        // One printable line, whatever bytes the file held.
        EXPECT_TRUE(is_valid_utf8(got.error().text()));
        // The row whose unknown key holds a line break is the one at stake: its message must show
        // the break as a backslash and n.
        EXPECT_EQ(got.error().text().find('\n'), std::string::npos);
        break;
      case Outcome::Version:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, ConfigError::Kind::Version);
        EXPECT_EQ(got.error().text(), c.text);
        break;
    }
  }
}

TEST(ConfigFile, RefusalsNameTheLineAndColumn) {
  TempDir dir;
  const std::string path = dir.at("config.json");
  write_file(path, plus(R"("colour": 1)"));
  auto got = load_config_file(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "config.json could not be read: unknown key \"colour\" at line 10, column 10");

  write_file(path, without("port"));
  got = load_config_file(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "config.json could not be read: the key \"port\" is missing at line 9, column 1");

  write_file(path, "");
  got = load_config_file(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "config.json could not be read: parse error at line 1, column 1: syntax error while parsing value - "
            "unexpected end of input; expected '[', '{', or a literal");
}

// An absent file is not an error but the state before the first save, and reading alone must not
// create anything in the folder.
TEST(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  const auto got = load_config_file(dir.at("config.json"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Config{});
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ConfigFile, UnreadableFileIsASystemError) {
  TempDir dir;
  // A folder in the file's place gives the system's own wording, unlike the FIFO and the device in
  // the next test, which are refused as not being regular files.
  fs::create_directory(dir.at("config.json"));
  const auto got = load_config_file(dir.at("config.json"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(got.error().text(), errno_text(EISDIR));
}

TEST(ConfigFile, OnlyARegularFileOfASaneSizeIsRead) {
  TempDir dir;
  const std::string valid = dir.at("valid.json");
  write_file(valid, MINIMAL);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    const char* refusal;  // after the path; none: the file loads
  };
  // The oversized file would be valid JSON, since white space may come before the object: the cap
  // less one byte in blanks plus MINIMAL is past the limit, so size alone decides. Links
  // themselves are allowed; what counts is the file they lead to.
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
      {"a link to an endless device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       " is not a regular file"},
      {"a file past the cap",
       [](const std::string& p) { write_file(p, std::string(MAX_CONFIG_BYTES - 1, ' ') + std::string(MINIMAL)); },
       " is larger than 1048576 bytes"},
      {"a link to a regular file", [&](const std::string& p) { fs::create_symlink(valid, p); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.at("config.json");
    // Removes the link itself and not its target, so valid.json survives. In the first round there
    // is nothing to remove, which is not an error.
    fs::remove(path);
    c.arrange(path);
    // Opening a FIFO for reading can block until a writer comes, and /dev/zero has no end, so the
    // read runs on another thread where a hang can be noticed.
    auto pending = std::async(std::launch::async, [&] { return load_config_file(path); });
    if (pending.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "the read blocked";
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked reader see the end
    }
    // This waits for the thread without a time limit. For the FIFO that is why a writer is opened
    // and closed above after a timeout; otherwise the whole test program would hang.
    const auto got = pending.get();
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, minimal_config());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ConfigError::Kind::Io);
    // For these refusals the message begins with the full path, whereas the Parse errors begin
    // with the plain name config.json.
    EXPECT_EQ(got.error().text(), path + c.refusal);
  }
}

TEST(ConfigFile, SaveNeverWritesThroughALinkBesideTheTarget) {
  TempDir dir;
  const std::string path = dir.at("config.json");
  const std::string victim = dir.at("victim");
  write_file(victim, "precious");
  // Links at the temporary names an earlier build used (and a few around them).
  for (int pid = ::getpid() - 2; pid <= ::getpid() + 2; ++pid) {
    fs::create_symlink(victim, path + "." + std::to_string(pid) + ".tmp");
  }
  ASSERT_TRUE(save_config_file(golden_config(), path).has_value());
  EXPECT_EQ(read_file(victim), "precious");
  // The save must also leave a real file at the path, not one of the links moved into place.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(path), serialize_config(golden_config()));

  // A config.json that is itself a link is read through it and, as before,
  // replaced by a regular file at the next save.
  fs::remove(path);
  fs::create_symlink(victim, path);
  write_file(victim, serialize_config(minimal_config()));
  const auto loaded = load_config_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, minimal_config());
  ASSERT_TRUE(save_config_file(golden_config(), path).has_value());
  EXPECT_FALSE(fs::is_symlink(path));
  // The second save replaced the link and left its former target alone, so the victim still holds
  // the minimal configuration that was loaded through it.
  EXPECT_EQ(read_file(victim), serialize_config(minimal_config()));
}

TEST(ConfigFile, DefaultSaveHasExactBytes) {
  // Defaults as the owner first sees them: r2 with nothing filled in, port 8470,
  // updates on and automatic, start hidden; no registration_role, no kept.
  const std::string bytes = serialize_config(Config{});
  // Comparing the whole text also fixes the order and the indent, which a comparison of parsed
  // values would miss.
  EXPECT_EQ(bytes, DEFAULT_BYTES);
  EXPECT_EQ(bytes.find("registration_role"), std::string::npos);
  EXPECT_EQ(bytes.find("kept"), std::string::npos);
  EXPECT_EQ(bytes.back(), '}');
}

TEST(ConfigFile, GoldenFileMatchesByteForByte) {
  const std::string golden = read_file(std::string(TOVLANE_FIXTURES) + "/config-golden.json");
  // Needed because read_file answers an empty string for a missing fixture.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(serialize_config(golden_config()), golden);

  TempDir dir;
  const std::string path = dir.at("config.json");
  ASSERT_TRUE(save_config_file(golden_config(), path).has_value());
  EXPECT_EQ(read_file(path), golden);

  // Loads the fixture itself and not the copy just saved, so the stored file must stay readable. A
  // change of format therefore means updating the fixture and golden_config together.
  const auto back = load_config_file(std::string(TOVLANE_FIXTURES) + "/config-golden.json");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, golden_config());
}

TEST(ConfigFile, RoundTripDropsWhatIsNotKept) {
  TempDir dir;
  const std::string path = dir.at("config.json");

  // A record's unknown key and copy vanish at the next save; a missing dir is written empty.
  write_file(path, plus(R"("copy": {"a": 1})", edit(R"("provider")", R"("colour": "red", "provider")")));
  auto loaded = load_config_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_TRUE(save_config_file(*loaded, path).has_value());
  const std::string saved = read_file(path);
  EXPECT_EQ(saved.find("colour"), std::string::npos);
  EXPECT_EQ(saved.find("copy"), std::string::npos);
  // The line break straight after the value, with no comma, shows that dir is written as the last
  // member of its record, even though the loaded file had no such key.
  EXPECT_NE(saved.find("    \"dir\": \"\"\n"), std::string::npos);

  // Each configuration is saved over the one before, so a shorter text following a longer one
  // would also show leftover bytes.
  for (const Config& c : {Config{}, minimal_config(), golden_config()}) {
    ASSERT_TRUE(save_config_file(c, path).has_value());
    const auto back = load_config_file(path);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c);
  }
  // After four successful saves in this folder, none may have left its temporary file behind.
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(ConfigFile, SaveMakesMissingFoldersAndAPlainFile) {
  TempDir dir;
  const std::string path = dir.at(".local/share/Tovlane/config.json");
  // The mask applies to the whole process, so it is set for the save alone and restored before the
  // first assertion, which could leave the test early.
  const mode_t old_mask = ::umask(022);
  const auto saved = save_config_file(Config{}, path);
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(read_file(path), DEFAULT_BYTES);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A new file with mode 0666 under the mask 022 ends up as 0644. A save that kept the 0600 of a
  // private temporary file would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ConfigFile, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string old_bytes = serialize_config(minimal_config());
  struct FailCase {
    std::string name;
    // Builds the obstacle in the fresh folder it is given and returns the path to save to; each
    // row gets its own folder, so obstacles do not mix.
    std::function<std::string(const TempDir&)> arrange;  // answers the path to save to
  };
  const std::vector<FailCase> cases = {
      {"a file where the folder should be",
       [&](const TempDir& d) {
         // Tovlane is a file here, so the folder for config.json cannot be made.
         write_file(d.at("Tovlane"), old_bytes);
         return d.at("Tovlane/config.json");
       }},
      {"a folder in the target's place",
       [&](const TempDir& d) {
         // The target is a folder with something in it, which a file cannot replace by renaming.
         fs::create_directories(d.at("config.json/inside"));
         return d.at("config.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.arrange(dir);
    const auto saved = save_config_file(golden_config(), path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, ConfigError::Kind::Io);
    EXPECT_FALSE(saved.error().text().empty());
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(read_file(path), old_bytes);
    }
    // Applies to the first row: the file standing in the way must come through with its bytes
    // unchanged.
    if (fs::is_regular_file(dir.at("Tovlane"))) {
      EXPECT_EQ(read_file(dir.at("Tovlane")), old_bytes);
    }
    // In the second row this is the folder of the target itself, where a temporary file from the
    // failed save would be found.
    EXPECT_TRUE(temp_files(dir.path()).empty());
  }
}

TEST(ConfigFile, WriteFailingMidwayKeepsTheOldFile) {
  // A file-size limit makes the write fail part-way, even for root.
  TempDir dir;
  const std::string path = dir.at("config.json");
  const std::string old_bytes = serialize_config(minimal_config());
  write_file(path, old_bytes);
  // The size limit and the ignored signal would affect every later test, so they are set in a
  // child process that ends right after its one save.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills a process that writes past its limit. When it is ignored the
    // write fails with an error instead, and that is the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit are 100 bytes, far less than the golden configuration
    // needs, so the write breaks off before the text is complete.
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports through its exit code: 0 for a save that went through, 3 for an Io error
    // and 4 for any other kind. Leaving by _exit skips the child's copy of the TempDir destructor,
    // which would delete the folder the parent still has to inspect.
    const auto saved = save_config_file(golden_config(), path);
    ::_exit(saved.has_value() ? 0 : saved.error().kind == ConfigError::Kind::Io ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal end from death by a signal, for which the exit code would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The old file must be whole after the failed write, which rules out a save that cuts
  // config.json first and then fills it.
  EXPECT_EQ(read_file(path), old_bytes);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}
