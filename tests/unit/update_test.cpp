// The update record's rules: version texts, the step's decisions, a check's
// and a download's outcome, the arrival marker and the brake, and the update
// window's phases.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "updates/splash.hpp"
#include "updates/update.hpp"

using namespace tovlane;
namespace fs = std::filesystem;

namespace {

using Kind = UpdateDecision::Kind;

// The three functions differ in strictness: is_version accepts nothing beyond digits and single
// dots, parse_version forgives some decoration, and is_newer_version orders two texts by their
// numeric groups.
TEST(UpdateVersions, TextRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The limit of 32 characters is on the length, not on the value. Thirty-two ones pass although
  // that number is far too large for 64 bits, so a text can satisfy is_version and still hold a
  // group that parse_version has no room for.
  for (const auto& [text, valid] : {Case{"0.9.19", true}, Case{"7", true}, Case{"v0.9.19", false}, Case{"0..9", false},
                                    Case{".0.9", false}, Case{"0.9.", false}, Case{"", false}, Case{"+1.2", false},
                                    Case{std::string(32, '1'), true}, Case{std::string(33, '1'), false},
                                    Case{"1.2 ", false}}) {
    EXPECT_EQ(is_version(text), valid) << text;
  }
  using V = std::vector<std::uint64_t>;
  struct Parse {
    std::string text;
    std::optional<V> groups;
  };
  // A lowercase v, outer blanks and a plus before a group are dropped, but a capital V is not. The
  // last two rows sit on the edge of a 64-bit group: 2^64 - 1 is read, and one more gives no value
  // instead of wrapping to 0.
  for (const auto& [text, groups] :
       {Parse{" v1.2 ", V{1, 2}}, Parse{"V1.2", std::nullopt}, Parse{"1.+2", V{1, 2}}, Parse{"1.x", std::nullopt},
        Parse{"1.+", std::nullopt}, Parse{"1..2", std::nullopt}, Parse{"", std::nullopt}, Parse{"v", std::nullopt},
        Parse{"18446744073709551615", V{18446744073709551615ull}}, Parse{"18446744073709551616", std::nullopt}}) {
    EXPECT_EQ(parse_version(text), groups) << text;
  }
  struct Newer {
    std::string current, candidate;
    bool newer;
  };
  // A missing group counts as 0, so 0.9 and 0.9.0 are equal, and 0.10 stands above 0.9.99 because
  // 10 is greater than 9. A higher number is not enough by itself: 0.9.19 to 2026.1.0 is turned
  // down, while 1000.1 to 2026.1 is accepted.
  for (const auto& [current, candidate, newer] :
       {Newer{"0.9.19", "0.9.20", true}, Newer{"0.9.19", "0.9.19", false}, Newer{"0.9", "0.9.0", false},
        Newer{"0.9", "0.9.1", true}, Newer{"0.9.19", "2026.1.0", false}, Newer{"1000.1", "2026.1", true},
        Newer{"0.9.20", "0.9.19", false}, Newer{"0.9.19", "x", false}, Newer{"0.10", "0.9.99", false}}) {
    EXPECT_EQ(is_newer_version(current, candidate), newer) << current << " -> " << candidate;
  }
}

// A record that found 0.9.20 and holds its installer, as a check left it at 0.
UpdateState ready_in_hand() {
  UpdateState s;
  s.running_version = "0.9.19";
  s.stage = UpdateStage::Ready;
  s.stage_text = "0.9.20";
  s.installer_in_hand = true;
  // The next check lies a full period ahead, so calls at small times such as 5 or 10 are not
  // answered with Check and the tests see the download and install rules alone.
  s.next_check_at = CHECK_PERIOD_MS;
  return s;
}

TEST(UpdateStep, ChecksOnTheFirstTurnAndThenDaily) {
  UpdateState s;
  s.running_version = "0.9.19";
  // After the record come the time in milliseconds, whether updates are on, whether installing
  // without asking is on, and the verdict on how busy the program is, empty when none was taken.
  EXPECT_EQ(decide_update(s, 0, true, true, std::nullopt).kind, Kind::Check);
  // Handing out the check already moves the next one on by a period, before any outcome is known.
  // One millisecond before that time gives Nothing, the exact time gives Check.
  EXPECT_EQ(s.next_check_at, CHECK_PERIOD_MS);
  EXPECT_EQ(decide_update(s, CHECK_PERIOD_MS - 1, true, true, std::nullopt).kind, Kind::Nothing);
  EXPECT_EQ(decide_update(s, CHECK_PERIOD_MS, true, true, std::nullopt).kind, Kind::Check);

  // Updates off: no check ever, and an asked check is forgotten.
  UpdateState off;
  off.checking = true;
  EXPECT_EQ(decide_update(off, 0, false, true, std::nullopt).kind, Kind::Nothing);
  EXPECT_FALSE(off.checking);
  // Turned off while something was ready: back to quiet, nothing in hand.
  auto ready = ready_in_hand();
  ready.note = "waiting for you to install it";
  ready.install_asked = true;
  EXPECT_EQ(decide_update(ready, 5, false, true, std::nullopt).kind, Kind::Nothing);
  EXPECT_EQ(ready.stage, UpdateStage::Quiet);
  EXPECT_FALSE(ready.installer_in_hand || ready.install_asked || ready.note);
  // Back at 0, the next check is due on the first turn after updates are turned on again.
  EXPECT_EQ(ready.next_check_at, 0u);
}

TEST(UpdateStep, TurningUpdatesOffDoesNotUndoAnInstallUnderWay) {
  auto s = ready_in_hand();
  s.stage = UpdateStage::Applying;
  s.checking = true;
  // Applying is exempt from the reset that the Ready record above goes through: stage, version and
  // installer stay as they are, and just the wish for a check is dropped.
  EXPECT_EQ(decide_update(s, 5, false, true, std::nullopt).kind, Kind::Nothing);
  EXPECT_EQ(s.stage, UpdateStage::Applying);
  EXPECT_EQ(s.stage_text, "0.9.20");
  EXPECT_TRUE(s.installer_in_hand);
  EXPECT_FALSE(s.checking);
}

TEST(UpdateStep, DownloadsWhatIsReadyAndRetriesTenMinutesAfterAFailure) {
  auto s = ready_in_hand();
  s.installer_in_hand = false;
  // Without an installer in hand the step asks for the download first and takes the version from
  // stage_text.
  EXPECT_EQ(decide_update(s, 100, true, true, std::nullopt), (UpdateDecision{Kind::Download, "0.9.20"}));
  EXPECT_EQ(s.note, "Downloading…");
  // One failure yields two texts: the returned log line carries the "update: " prefix, and the
  // note keeps the same words without it.
  EXPECT_EQ(apply_download(s, 200, std::unexpected(std::string("the transfer stalled"))),
            "update: the download did not work: the transfer stalled");
  EXPECT_EQ(s.note, "the download did not work: the transfer stalled");
  EXPECT_EQ(decide_update(s, 200 + UPDATE_RETRY_MS - 1, true, true, std::nullopt).kind, Kind::Nothing);
  EXPECT_EQ(decide_update(s, 200 + UPDATE_RETRY_MS, true, true, std::nullopt).kind, Kind::Download);

  EXPECT_EQ(apply_download(s, 700'000, std::string("0.9.20")),
            "update: 0.9.20 was downloaded and its signature checks out");
  EXPECT_TRUE(s.installer_in_hand);
  EXPECT_FALSE(s.note);
  // The earliest install time is the moment the download ended. That bound is inclusive, so an
  // automatic install can be considered in the same millisecond.
  EXPECT_EQ(s.install_not_before, 700'000u);
}

TEST(UpdateStep, InstallsAutomaticallyOnlyAtAQuietMomentAndNeverABrakedVersion) {
  // A busy verdict carries its reason with it: clips(1) becomes the words "one clip is still being
  // made" in the note below.
  const Busy busy = Busy::clips(1);
  const Busy quiet = Busy::quiet();

  auto s = ready_in_hand();
  ASSERT_TRUE(should_auto_install(s, 10, true, true));
  ASSERT_TRUE(wants_probe(s, 10, true, true));
  // Without a verdict nothing is decided while an automatic install could go.
  EXPECT_EQ(decide_update(s, 10, true, true, std::nullopt).kind, Kind::Nothing);
  EXPECT_EQ(decide_update(s, 10, true, true, busy).kind, Kind::Nothing);
  EXPECT_EQ(s.note, "waiting for a quiet moment (one clip is still being made)");
  // A busy verdict at 10 costs a whole retry period: should_auto_install is already false at 11
  // and the install goes through at 10 + UPDATE_RETRY_MS. The verdict itself stays in the record
  // as probe.
  EXPECT_EQ(s.install_not_before, 10 + UPDATE_RETRY_MS);
  EXPECT_EQ(s.probe, busy);
  EXPECT_FALSE(should_auto_install(s, 11, true, true));
  EXPECT_EQ(decide_update(s, 10 + UPDATE_RETRY_MS, true, true, quiet), (UpdateDecision{Kind::Install, "0.9.20"}));
  // This flag tells an install the program started by itself from one that was asked for. The
  // braked record further down ends with it false.
  EXPECT_TRUE(s.auto_install);
  EXPECT_FALSE(s.note);

  // Off without asking: it waits for the owner.
  auto manual = ready_in_hand();
  EXPECT_FALSE(should_auto_install(manual, 10, true, false));
  // Even a quiet verdict does not start the install here, since installing without asking is off.
  EXPECT_EQ(decide_update(manual, 10, true, false, quiet).kind, Kind::Nothing);
  EXPECT_EQ(manual.note, "waiting for you to install it");

  // A braked version never installs by itself, but does when asked.
  auto braked = ready_in_hand();
  braked.brake = "0.9.20";
  EXPECT_FALSE(should_auto_install(braked, 10, true, true));
  EXPECT_EQ(decide_update(braked, 10, true, true, quiet).kind, Kind::Nothing);
  braked.install_asked = true;
  // An asked install needs no verdict and passes the brake. The decision uses the request up, so
  // install_asked is false afterwards.
  EXPECT_EQ(decide_update(braked, 11, true, true, std::nullopt), (UpdateDecision{Kind::Install, "0.9.20"}));
  EXPECT_FALSE(braked.auto_install);
  EXPECT_FALSE(braked.install_asked);

  // The stored verdict is renewed only once it is older than 179999 ms.
  auto waiting = ready_in_hand();
  waiting.brake = "0.9.20";
  waiting.probe = busy;
  waiting.probe_at = 1000;
  // The brake rules out an automatic install, so a verdict is wanted here just to keep the stored
  // one fresh. Taken at 1000, it is 179999 ms old at 180999 and still good; at 181000 it is 180000
  // ms old and due for renewal.
  EXPECT_FALSE(wants_probe(waiting, 1000 + 179'999, true, true));
  EXPECT_TRUE(wants_probe(waiting, 1000 + 180'000, true, true));
  (void)decide_update(waiting, 1000 + 180'000, true, true, quiet);
  EXPECT_EQ(waiting.probe, quiet);
  EXPECT_EQ(waiting.probe_at, 181'000u);
}

TEST(UpdateStep, ACheckOutcomeMovesTheStage) {
  // The record replaces this long message with a short text of its own. Updater::check produces
  // the same opening words, as the updater's tests show, so a change of wording there has to be
  // made here too.
  const auto failed = std::unexpected(std::string("None of the fallback platforms [linux-x86_64] were found"));
  UpdateState s;
  s.running_version = "0.9.19";
  EXPECT_EQ(apply_check(s, 1000, failed), std::vector<std::string>{"update: the check failed: nothing for this computer yet"});
  EXPECT_EQ(s.stage, UpdateStage::Failed);
  EXPECT_EQ(s.stage_text, "nothing for this computer yet");
  EXPECT_EQ(s.next_check_at, 1000 + CHECK_FAILED_RETRY_MS);

  // Naming the running version counts as a failure, not as "up to date": the answer did carry a
  // version, but not one to install.
  EXPECT_EQ(apply_check(s, 2000, CheckAnswer{std::string("0.9.19")}),
            std::vector<std::string>{"update: 0.9.19 refused; nothing was installed"});
  EXPECT_EQ(s.stage, UpdateStage::Failed);
  EXPECT_EQ(s.stage_text, "0.9.19 refused; nothing was installed");

  // An empty answer is a successful check. It clears the Failed stage left by the calls before and
  // sets the next check a full period away, where the error above set it CHECK_FAILED_RETRY_MS
  // away.
  EXPECT_EQ(apply_check(s, 3000, CheckAnswer{}), std::vector<std::string>{"update: this is the newest Tovlane"});
  EXPECT_EQ(s.stage, UpdateStage::Quiet);
  EXPECT_TRUE(s.nothing_found);
  EXPECT_EQ(s.last_checked, 3000u);
  EXPECT_EQ(s.check_text, "up to date");
  EXPECT_EQ(s.next_check_at, 3000 + CHECK_PERIOD_MS);

  EXPECT_EQ(apply_check(s, 4000, CheckAnswer{std::string("0.9.20")}),
            std::vector<std::string>{"update: downloading 0.9.20"});
  EXPECT_EQ(s.stage, UpdateStage::Ready);
  // The retry time is the present, so the download of a newly found version can start on the next
  // turn without a delay.
  EXPECT_EQ(s.download_retry_at, 4000u);
  // The installer in hand stays for the same version, not for another.
  s.installer_in_hand = true;
  (void)apply_check(s, 5000, CheckAnswer{std::string("0.9.20")});
  EXPECT_TRUE(s.installer_in_hand);
  (void)apply_check(s, 6000, CheckAnswer{std::string("0.9.21")});
  // If the installer stayed in hand, the record would claim to hold 0.9.21 while the bytes are
  // those of 0.9.20.
  EXPECT_FALSE(s.installer_in_hand);
  // A failed check keeps what is ready.
  (void)apply_check(s, 7000, std::unexpected(std::string("could not connect")));
  EXPECT_EQ(s.stage, UpdateStage::Ready);
  EXPECT_EQ(s.stage_text, "0.9.21");
}

TEST(UpdateStep, AFailedInstallReturnsToReadyWithANote) {
  auto s = ready_in_hand();
  s.stage = UpdateStage::Applying;
  // What record_failure does depends on the stage. From Applying there is a version to return to,
  // so the reason becomes a note and the next automatic attempt waits one retry period.
  s.record_failure(100, "the marker was not written");
  EXPECT_EQ(s.stage, UpdateStage::Ready);
  EXPECT_EQ(s.note, "the last attempt did not work: the marker was not written");
  EXPECT_EQ(s.install_not_before, 100 + UPDATE_RETRY_MS);
  // This record has no version found, so there is no Ready to go back to and the bare reason
  // becomes the text of the Failed stage.
  UpdateState quiet;
  quiet.record_failure(100, "boom");
  EXPECT_EQ(quiet.stage, UpdateStage::Failed);
  EXPECT_EQ(quiet.stage_text, "boom");
}

// Each test gets a temporary root of its own. The state folder below it is named but not created,
// so a test that starts with write_marker also shows that the call makes the folder itself.
class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovlane-update-XXXXXX").string();
    // mkdtemp writes the final name over the six X in the buffer it is given, so pattern must be
    // modifiable and is read after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    dir = root + "/state";
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string& name) { return fs::exists(dir + "/" + name); }
  std::string root, dir;
};

// A marker padded with blanks to exactly n bytes.
std::string marker_of_size(const std::string& json, std::size_t n) {
  std::string out = json;
  // The blanks go in right behind the opening brace, where JSON allows them, so the text still
  // parses and differs in size alone. The text must not be longer than n, because the subtraction
  // is unsigned and would wrap.
  out.insert(1, n - json.size(), ' ');
  return out;
}

TEST_F(StateFolder, TheMarkerIsJudgedAndAlwaysRemoved) {
  using M = MarkerOutcome;
  const std::string good = R"({"auto":true,"from":"1.2.0","to":"1.3.0"})";
  struct Case {
    std::string what;
    std::optional<std::string> bytes;  // none: no file
    std::string running;
    MarkerOutcome outcome;
  };
  // The running version decides between the outcomes: equal to "to" means arrived, equal to "from"
  // means not installed, and neither means another build. The order of the two versions is judged
  // as well, so a marker leading from 1.3.0 to 1.2.0 is no update even when 1.2.0 is running. Size
  // counts in raw bytes: 256 are read, 257 are not, though both hold the same good JSON.
  const Case cases[] = {
      {"no file", std::nullopt, "1.3.0", {M::None{}}},
      {"arrived", good, "1.3.0", {M::Arrived{"1.2.0", "1.3.0"}}},
      {"not installed", good, "1.2.0", {M::NotInstalled{"1.2.0", "1.3.0", true}}},
      {"another build", good, "1.4.0", {M::Text{"names another build"}}},
      {"256 bytes", marker_of_size(good, 256), "1.3.0", {M::Arrived{"1.2.0", "1.3.0"}}},
      {"257 bytes", marker_of_size(good, 257), "1.3.0", {M::Text{"too large"}}},
      {"auto as text", R"({"auto":"true","from":"1.2.0","to":"1.3.0"})", "1.3.0", {M::Text{"not a marker"}}},
      {"no from", R"({"auto":false,"to":"1.3.0"})", "1.3.0", {M::Text{"not a marker"}}},
      {"an array", "[1,2]", "1.3.0", {M::Text{"not a marker"}}},
      {"not JSON", "\xff\xfe", "1.3.0", {M::Text{"not a marker"}}},
      {"older to", R"({"auto":false,"from":"1.3.0","to":"1.2.0"})", "1.2.0", {M::Text{"not an update"}}},
      {"not a version", R"({"auto":false,"from":"v1.2.0","to":"1.3.0"})", "1.3.0", {M::Text{"not an update"}}},
      {"other keys ignored", R"({"x":1,"auto":false,"from":"1.2.0","to":"1.3.0"})", "1.2.0",
       {M::NotInstalled{"1.2.0", "1.3.0", false}}},
  };
  for (const auto& c : cases) {
    // Starting without the folder keeps one row's marker from serving the next, and lets the "no
    // file" row run with no state folder at all.
    fs::remove_all(dir);
    if (c.bytes) put(std::string(MARKER_FILE), *c.bytes);
    EXPECT_EQ(take_marker(dir, c.running), c.outcome) << c.what;
    EXPECT_FALSE(has(std::string(MARKER_FILE))) << c.what;
  }
  // A pipe in its place cannot hold up the start.
  const std::string marker = dir + "/" + std::string(MARKER_FILE);
  // The last row left the folder in place with its marker taken, so the name is free for the pipe.
  // A plain open for reading would wait until somebody opened the pipe for writing.
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  EXPECT_EQ(take_marker(dir, "1.3.0"), (M{M::Text{marker + " is not a regular file"}}));
  EXPECT_FALSE(has(std::string(MARKER_FILE)));

  EXPECT_EQ(marker_log_lines({M::Arrived{"1.2.0", "1.3.0"}}), std::vector<std::string>{"update: 1.3.0 replaced 1.2.0"});
  // NotInstalled gives two lines, where the other outcomes tried here give one.
  EXPECT_EQ(marker_log_lines({M::NotInstalled{"1.2.0", "1.3.0", false}}),
            (std::vector<std::string>{"update: 1.3.0 was not installed; this is still 1.2.0",
                                      "update: no automatic retry for 1.3.0"}));
  EXPECT_EQ(marker_log_lines({M::Text{"too large"}}),
            std::vector<std::string>{"update: a leftover marker was removed: too large"});
}

TEST_F(StateFolder, TheMarkerIsWrittenCompactWithSortedKeys) {
  ASSERT_TRUE(write_marker(dir, true, "0.9.19", "0.9.20").has_value());
  // The exact bytes matter because writer and reader are different builds: after a successful
  // install, the version named in "to" reads what the version named in "from" wrote.
  EXPECT_EQ(get(std::string(MARKER_FILE)), R"({"auto":true,"from":"0.9.19","to":"0.9.20"})");
  EXPECT_EQ(take_marker(dir, "0.9.20"), (MarkerOutcome{MarkerOutcome::Arrived{"0.9.19", "0.9.20"}}));
  EXPECT_EQ(write_marker(dir, false, "0.9.20", "0.9.19").error(), "not an update");
  // The take_marker call above removed the first marker, so this shows that the refused call wrote
  // none of its own.
  EXPECT_FALSE(has(std::string(MARKER_FILE)));
}

TEST_F(StateFolder, TheBrakeCountsOnlyWhenItNamesANewerVersion) {
  struct Case {
    std::string what;
    std::string bytes;
    std::optional<std::string> brake;
  };
  // The limit counts the file before trimming: 58 blanks and the 6 characters of 0.9.20 make 64
  // bytes and are read, one blank more makes 65 and the brake no longer counts.
  const Case cases[] = {
      {"newer", "0.9.20", "0.9.20"},
      {"trimmed", " 0.9.20\n", "0.9.20"},
      {"64 bytes", std::string(58, ' ') + "0.9.20", "0.9.20"},
      {"65 bytes", std::string(59, ' ') + "0.9.20", std::nullopt},
      {"the running version", "0.9.19", std::nullopt},
      {"older", "0.9.18", std::nullopt},
      {"no version", "soon", std::nullopt},
  };
  for (const auto& c : cases) {
    put(std::string(BRAKE_FILE), c.bytes);
    EXPECT_EQ(read_brake(dir, "0.9.19"), c.brake) << c.what;
    // Reading also tidies up: the file survives exactly when its version was returned, so a brake
    // that has been reached or passed disappears.
    EXPECT_EQ(has(std::string(BRAKE_FILE)), c.brake.has_value()) << c.what;
  }
  fs::remove_all(dir);
  EXPECT_EQ(read_brake(dir, "0.9.19"), std::nullopt);

  UpdateState record;
  ASSERT_TRUE(write_brake(dir, "0.9.20", record).has_value());
  EXPECT_EQ(record.brake, "0.9.20");
  EXPECT_EQ(get(std::string(BRAKE_FILE)), "0.9.20");
  // No half-written neighbour under the .tmp name may remain once the write has succeeded.
  EXPECT_FALSE(has(std::string(BRAKE_FILE) + ".tmp"));
  // Not a version: kept in memory, nothing written.
  EXPECT_EQ(write_brake(dir, "soon", record).error(), "not a version");
  EXPECT_EQ(record.brake, "soon");
  EXPECT_EQ(get(std::string(BRAKE_FILE)), "0.9.20");
  // A state folder that cannot be made.
  fs::remove_all(dir);
  // A plain file where the folder should be stops its creation for every user, root included,
  // which taking away write permission would not.
  std::ofstream(dir) << "a file";
  EXPECT_FALSE(write_brake(dir, "0.9.21", record).has_value());
  // The record takes the brake although the write failed, so it holds for as long as this record
  // lives.
  EXPECT_EQ(record.brake, "0.9.21");
}

TEST(UpdateWindow, TheFragmentEncodesTheLine) {
  // Blanks become %20 and not a plus. The middle dot is two bytes in UTF-8, C2 and B7, and each
  // byte is encoded separately.
  EXPECT_EQ(Splash::installing("0.9.20", 0).fragment(), "s=installing&l=Updating%20to%200.9.20%20%C2%B7%20restarting");
  EXPECT_EQ(Splash::failed("0.9.19", "0.9.20", 0).fragment(),
            "s=failed&l=0.9.20%20not%20installed%20%C2%B7%20still%200.9.19");
  EXPECT_EQ(Splash::starting("1.0", 0).line(), "Starting 1.0");
  EXPECT_EQ(percent_encode("a-b._~<&>é"), "a-b._~%3C%26%3E%C3%A9");
}

TEST(UpdateWindow, EachPhaseAdvancesOrClosesOnItsTime) {
  const std::uint64_t t = 1'000'000;
  // splash_step changes the window it is given: it can move it to the next phase, note that it was
  // closed, or empty the optional. The second argument says whether the window was closed.
  std::optional<Splash> s = Splash::starting("0.9.20", t);
  // Starting holds while the Pass is wanted and not up, for 30 s at most.
  EXPECT_EQ(splash_step(s, false, StatusCode::Offline, UpdateStage::Quiet, t + 29'999), SplashAction::Nothing);
  EXPECT_EQ(splash_step(s, false, StatusCode::Offline, UpdateStage::Quiet, t + 30'000), SplashAction::Show);
  // Done counts from its own start at t + 30000 and not from t. It lasts 2000 ms, so it is still
  // up at t + 31999 and closes at t + 32000.
  EXPECT_EQ(s, (Splash{Splash::Phase::Done, "0.9.20", "", t + 30'000, false}));
  EXPECT_EQ(splash_step(s, false, StatusCode::Online, UpdateStage::Quiet, t + 31'999), SplashAction::Nothing);
  EXPECT_EQ(splash_step(s, false, StatusCode::Online, UpdateStage::Quiet, t + 32'000), SplashAction::Close);
  EXPECT_FALSE(s);

  // Any other status ends Starting at once; a closed window is not shown again.
  s = Splash::starting("0.9.20", t);
  // The phase moves on to Done as usual, but the answer is Nothing where an open window would have
  // got Show.
  EXPECT_EQ(splash_step(s, true, StatusCode::Online, UpdateStage::Quiet, t + 1), SplashAction::Nothing);
  EXPECT_EQ(s->phase, Splash::Phase::Done);
  EXPECT_TRUE(s->dismissed);

  s = Splash::failed("0.9.19", "0.9.20", t);
  EXPECT_EQ(splash_step(s, false, StatusCode::Online, UpdateStage::Quiet, t + 7'999), SplashAction::Nothing);
  EXPECT_EQ(splash_step(s, false, StatusCode::Online, UpdateStage::Quiet, t + 8'000), SplashAction::Close);

  // Installing lasts while the stage is Applying; a clock that went back counts 0.
  s = Splash::installing("0.9.20", t);
  // The time lies 5000 ms before the start of the phase. Times are unsigned, so a plain
  // subtraction would wrap to an enormous age.
  EXPECT_EQ(splash_step(s, false, StatusCode::Updating, UpdateStage::Applying, t - 5000), SplashAction::Nothing);
  // No time has passed here, so it is the stage leaving Applying that closes the window.
  EXPECT_EQ(splash_step(s, false, StatusCode::Updating, UpdateStage::Ready, t), SplashAction::Close);
}

}  // namespace
