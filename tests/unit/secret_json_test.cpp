// The strict JSON reader and the page's command message: what is read, what
// is refused, and that no copy of a read text's strings is freed unwiped.
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/secret_json.hpp"
#include "interface/bridge_message.hpp"

using namespace tovlane;
using nlohmann::json;

// The replaced operators below pair malloc with free, as the library's own do.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// --- freed memory that still holds a marker -----------------------------------
//
// Every block this program frees through operator delete is searched for the
// marker while a test has armed the watch; inert otherwise.

namespace {
// Replaces the program's global new and delete so that blocks handed to delete can be searched for
// a marker, and uses this to test that secrets are wiped before their memory is given back.
// leaks_of sets the marker and clears the count, raises the flag, runs a body, then lowers the
// flag and returns the count. The other tests are mostly tables: each row's text goes through
// read_strict_json or read_bridge_message, and the value or error text is compared with the row.
std::atomic<bool> g_watching{false};
std::atomic<int> g_leaks{0};
// A view that owns nothing: the marker's bytes must outlive the watch. It is not atomic, so it is
// set while the flag is down.
std::string_view g_marker;

// Runs inside operator delete, so it must neither allocate nor throw. A block that holds the
// marker twice still adds only one to the count.
void check_freed(void* p) noexcept {
  if (p == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  // The allocator is asked for the size because the plain delete gets none. The usable size can
  // exceed what was requested, so the slack at the end is searched too.
  const std::size_t size = ::malloc_usable_size(p);
  if (::memmem(p, size, g_marker.data(), g_marker.size()) != nullptr) g_leaks.fetch_add(1);
}
}  // namespace

// Allocation stays malloc's, as in the standard library's own operators.
void* operator new(std::size_t n) {
  // malloc(0) may return null, which here would pass for a failed allocation, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// The search comes before free, since the block's bytes may not be read afterwards. The array
// forms are not replaced and by default forward to these operators.
void operator delete(void* p) noexcept {
  check_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  check_freed(p);
  std::free(p);
}

namespace {

// Counts the freed blocks holding `marker` while `body` runs.
template <class F>
int leaks_of(std::string_view marker, F&& body) {
  // The marker and the count must be in place before the flag goes up, because the first free
  // after that reads both.
  g_marker = marker;
  g_leaks = 0;
  g_watching = true;
  // Locals of the body are destroyed before it returns, so their frees still fall under the watch.
  body();
  g_watching = false;
  return g_leaks.load();
}

// The string is 30 characters long, too long to be kept inside the string object, so exactly one
// heap block is freed with the marker in it. If this gave 0, a count of 0 in the later tests would
// prove nothing.
TEST(SecretJson, FreedMemoryWatchSeesAnUnwipedString) {
  // The watch itself: an ordinary string freed with the marker in it is seen.
  EXPECT_EQ(leaks_of("watch-marker-7Hq", [] { std::string s = "prefix watch-marker-7Hq suffix"; }), 1);
}

TEST(SecretJson, ReadsEveryKindOfValue) {
  struct Case {
    std::string text;
    json expected;
  };
  // The integer rows sit at the edges of 64 bits: the largest unsigned and the smallest signed
  // value. The latter is written as -9223372036854775807 - 1 because 9223372036854775808 does not
  // fit a signed literal. The escape row also joins a surrogate pair into one character.
  const Case cases[] = {
      {R"( {"a":[1,-2,3.5,true,false,null,"x"],"b":{}} )",
       json{{"a", {1, -2, 3.5, true, false, nullptr, "x"}}, {"b", json::object()}}},
      {R"("\u00e9\ud83d\ude00\n\t\"\\\/")", "\u00e9\U0001F600\n\t\"\\/"},
      {"\"h\xC3\xA9\"", "h\u00e9"},
      {R"({"a":{"a":1}})", json{{"a", {{"a", 1}}}}},  // the same key in two objects
      {"[]", json::array()},
      {"18446744073709551615", json(18446744073709551615ull)},
      {"-9223372036854775808", json(std::int64_t{-9223372036854775807 - 1})},
      {"-0.5e+1", json(-5.0)},
      {R"("\u0000")", json(std::string(1, '\0'))},
  };
  for (const auto& c : cases) {
    auto read = read_strict_json(c.text, JsonLimits{});
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
    // The library's == finds 1 and 1.0 equal, so the type is compared as well to tell whole,
    // unsigned and floating numbers apart.
    EXPECT_EQ(read->type(), c.expected.type()) << c.text;
  }
}

TEST(SecretJson, RefusesMalformedRepeatedAndOversizedTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Byte positions count from 0 and name the offending character after skipped blanks: in {"a" 1}
  // the missing colon is noticed at the 1, byte 5.
  const Case cases[] = {
      {R"({"cmd":"ui_state","cmd":"quit"})", "a key appears twice in one object"},
      {R"({"a":[{"b":1,"c":2,"b":3}]})", "a key appears twice in one object"},
      {"[1,]", "not valid JSON: an unexpected character at byte 3"},
      {R"({"a" 1})", "not valid JSON: a missing colon at byte 5"},
      {R"({"a":1 "b":2})", "not valid JSON: a missing comma or bracket at byte 7"},
      {R"({1:2})", "not valid JSON: a missing key at byte 1"},
      {R"("\ud800")", "not valid JSON: a lone surrogate"},
      {R"("\udc00x")", "not valid JSON: a lone surrogate"},
      {"\"a\x01\"", "not valid JSON: a control character in a string at byte 2"},
      {"\"\xFF\"", "not valid JSON: invalid UTF-8 in a string"},
      {R"("\x")", "not valid JSON: an unknown escape at byte 1"},
      {R"("\u12G4")", "not valid JSON: a malformed \\u escape"},
      {"01", "not valid JSON: text after the value at byte 1"},
      {"[1] x", "not valid JSON: text after the value at byte 4"},
      {"1e400", "not valid JSON: a number out of range at byte 0"},
      {"-", "not valid JSON: a malformed number"},
      {"1.", "not valid JSON: a malformed number"},
      {"", "not valid JSON: an unexpected end at byte 0"},
      {"[", "not valid JSON: an unexpected end at byte 1"},
      {R"("abc)", "not valid JSON: an unterminated string at byte 0"},
      {"tru", "not valid JSON: an unexpected character at byte 0"},
  };
  for (const auto& c : cases) {
    auto read = read_strict_json(c.text, JsonLimits{});
    ASSERT_FALSE(read.has_value()) << c.text;
    // Only the start is compared, so a row may leave out the position, as the surrogate rows do.
    // An error shorter than the row's text still fails.
    EXPECT_EQ(read.error().substr(0, c.error.size()), c.error) << c.text << " gave: " << read.error();
  }

  // "[[[1]]]" sits exactly at the depth limit. "[[[[1]]]]" has 9 bytes, under the size limit, so
  // depth alone can refuse it; the quoted digits make 12 bytes with their quotes.
  const JsonLimits small{.max_bytes = 10, .max_depth = 3};
  EXPECT_TRUE(read_strict_json("[[[1]]]", small).has_value());
  EXPECT_EQ(read_strict_json("[[[[1]]]]", small).error(), "the value is nested deeper than 3 levels");
  EXPECT_EQ(read_strict_json("\"0123456789\"", small).error(), "the text is larger than 10 bytes");
  // Very deep nesting is refused, never followed down the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The byte limit is raised to the text's own size, so the depth limit is what answers.
  EXPECT_EQ(read_strict_json(deep, JsonLimits{.max_bytes = deep.size(), .max_depth = 64}).error(),
            "the value is nested deeper than 64 levels");
}

TEST(SecretJson, WipesNestedStringsInPlace) {
  json tree = json::parse(R"({"a":["one",{"b":"two"}],"c":3})");
  std::string& inner = tree["a"][1]["b"].get_ref<std::string&>();
  // Taken before the wipe, to look at the old characters afterwards. Emptying a string only needs
  // a NUL in the first byte; the second one shows that the "w" of "two" was overwritten too.
  const char* bytes = inner.data();
  wipe_strings(tree);
  EXPECT_EQ(tree, json::parse(R"({"a":["",{"b":""}],"c":3})"));
  EXPECT_EQ(bytes[0], '\0');
  EXPECT_EQ(bytes[1], '\0');
}

TEST(BridgeMessage, TakesTheCommandAndItsArguments) {
  struct Case {
    std::string text;
    std::string cmd;
    json args;
    std::optional<std::uint64_t> holds = std::nullopt;
  };
  // Absent args and an explicit null both give a JSON null, and unknown keys such as "extra" are
  // ignored.
  const Case cases[] = {
      {R"({"cmd":"ui_state"})", "ui_state", nullptr},
      {R"({"args":{"gb":5,"hard":true},"cmd":"save_cap","extra":"x"})", "save_cap", json{{"gb", 5}, {"hard", true}}},
      {R"({"cmd":"shaped","args":["a",["b"]]})", "shaped", json{"a", {"b"}}},
      {R"({"cmd":"ui_state","args":null,"holds":7})", "ui_state", nullptr, 7},
      {R"({"cmd":"ui_state","holds":18446744073709551615})", "ui_state", nullptr, UINT64_MAX},
      // Anything but a whole number that is not negative holds nothing.
      {R"({"cmd":"ui_state","holds":-1})", "ui_state", nullptr},
      {R"({"cmd":"ui_state","holds":1.5})", "ui_state", nullptr},
      {R"({"cmd":"ui_state","holds":"7"})", "ui_state", nullptr},
      {R"({"cmd":"ui_state","holds":null})", "ui_state", nullptr},
  };
  for (const auto& c : cases) {
    auto m = read_bridge_message(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error();
    EXPECT_EQ(m->cmd, c.cmd);
    EXPECT_EQ(m->args, c.args);
    EXPECT_EQ(m->holds, c.holds) << c.text;
  }
}

TEST(BridgeMessage, RefusesWhatIsNotOneClearCommand) {
  struct Case {
    std::string text;
    std::string error;
  };
  // These errors are compared whole. The nested row stays below 1048576 bytes so that depth
  // refuses it, while the last row's argument alone has that many and its wrapping takes it over.
  const Case cases[] = {
      {R"({"cmd":"ui_state","cmd":"quit"})", "malformed call: a key appears twice in one object"},
      {R"({"cmd":"save_token","args":{"token":"a","token":"b"}})", "malformed call: a key appears twice in one object"},
      {R"({"cmd":5})", "malformed call"},
      {R"({"args":{}})", "malformed call"},
      {R"(["cmd","quit"])", "malformed call"},
      {"not json", "malformed call: not valid JSON: an unexpected character at byte 0"},
      {R"({"cmd":"x","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "malformed call: the value is nested deeper than 32 levels"},
      {R"({"cmd":"x","args":")" + std::string(1 << 20, 'a') + "\"}", "malformed call: the text is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto m = read_bridge_message(c.text);
    ASSERT_FALSE(m.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(m.error(), c.error) << c.text.substr(0, 60);
  }
}

TEST(BridgeMessage, LeavesNoUnwipedCopyOfAnArgumentBehind) {
  const std::string secret = "tvp_SECRET-7f3a9c1e5b2d8f4a6c0e";  // long: kept outside the string object
  const std::string shorter = "pw-Q8z";                         // short: kept inside it
  // The secret occurs three times: as a plain argument, after an escape that has to be decoded,
  // and under a key the message does not use. This text and the markers are freed outside the
  // watch, so they do not count.
  const std::string text = R"({"cmd":"save_token","args":{"token":")" + secret + R"(","password":")" + shorter +
                           R"(","note":"\u0041)" + secret + R"("},"other":")" + secret + R"("})";
  for (const std::string& marker : {secret, shorter}) {
    EXPECT_EQ(leaks_of(marker,
                       [&] {
                         auto m = read_bridge_message(text);
                         ASSERT_TRUE(m.has_value()) << m.error();
                         // get_ref reads the string inside the tree. Taking it by value would make
                         // a heap copy, whose free would be counted as a leak.
                         EXPECT_TRUE(m->args["token"].get_ref<const std::string&>() == secret);
                         // The arguments belong to the caller once read, so the caller wipes them;
                         // here that must happen before m is destroyed at the end of the body.
                         wipe_strings(m->args);
                       }),
              0)
        << marker;
  }
  // A refused message is wiped as well, whatever was read before the fault.
  const std::string refused = R"({"args":{"token":")" + secret + R"("},"cmd":"a","cmd":"b"})";
  // No message reaches the caller here, so nothing outside the reader could wipe the token read
  // before the second "cmd".
  EXPECT_EQ(leaks_of(secret, [&] { EXPECT_FALSE(read_bridge_message(refused).has_value()); }), 0);
}

}  // namespace
