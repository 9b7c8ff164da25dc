/*
 * Checks the text side of a storage move without running a server: the arguments a pass is given,
 * the report built from its output lines, the verdict on its exit, and the manifest of what was
 * copied. Output lines are fed one by one into a single MigrateReport, so later lines build on the
 * state that earlier ones left. The tests flatten that report into one string and compare it
 * whole, which also catches a field that changed when it should not have. Most tests are tables
 * with one rule in each row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/migrate.hpp"

using namespace tovlane;

namespace {

// The whole report in one comparable line.
std::string summary(const MigrateReport& r) {
  // Clips and reasons come out in sorted order, not in the order they arrived, so an expected
  // string does not depend on the order of the input lines. Only the first failure tells which
  // reason came first.
  std::ostringstream o;
  // "unseen:" tells a report that never read the overall plan line from one whose plan holds
  // zeros.
  o << "plan=" << (r.plan_seen ? "" : "unseen:") << r.plan_clips << "/" << r.plan_objects << "/" << r.plan_bytes;
  o << " clips{";
  for (const auto& [c, p] : r.clip_plans) o << c << ":" << p.first << "/" << p.second << " ";
  o << "} counts{";
  for (const auto& [c, n] : r.clip_counts) o << c << ":" << n << " ";
  o << "} done=" << r.finished_bytes << " progress{";
  for (const auto& [k, n] : r.progress) o << k << ":" << n << " ";
  o << "} copied{";
  for (const auto& c : r.copied_clips) o << c << " ";
  o << "} already{";
  for (const auto& [c, n] : r.already) o << c << ":" << n << " ";
  o << "} failed{";
  for (const auto& c : r.failed_clips) o << c << " ";
  o << "} reasons{";
  for (const auto& why : r.failure_reasons) o << why << "|";
  o << "} first=" << r.first_failure.value_or("-") << " outcome=";
  // No outcome prints as "-". The last branch is what remains once done and stopped are ruled out.
  if (!r.outcome) {
    o << "-";
  } else if (const auto* d = std::get_if<MigrateDone>(&*r.outcome)) {
    o << "done(" << d->copied << "," << d->skipped << "," << d->failed << ")";
  } else if (const auto* s = std::get_if<MigrateStopped>(&*r.outcome)) {
    o << "stopped(" << s->reason << "," << s->remaining << ")";
  } else {
    o << "dry-run";
  }
  return o.str();
}

MigrateReport fed(const std::vector<std::string>& lines) {
  MigrateReport r;
  for (const auto& line : lines) parse_migrate_line(r, line);
  return r;
}

// Makes 9Q2 a planned clip. Progress lines count only for a planned clip, so the progress cases
// start with this line.
const std::string PLANNED = "migrate: plan 9Q2 objects=4 bytes=100";

}  // namespace

TEST(MigrateArgs, ExactOrderWithAndWithoutDryRun) {
  EXPECT_EQ(migrate_args("/st", "fs", false),
            (std::vector<std::string>{"admin", "storage", "migrate", "--to", "fs", "--manifest", "/st/move.manifest",
                                      "--stop-file", "/st/move.stop"}));
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The space needs no
  // quoting because the folder is part of a single argument, and --dry-run comes last.
  EXPECT_EQ(migrate_args("/a b/\xff", "s3", true),
            (std::vector<std::string>{"admin", "storage", "migrate", "--to", "s3", "--manifest",
                                      "/a b/\xEF\xBF\xBD/move.manifest", "--stop-file", "/a b/\xEF\xBF\xBD/move.stop",
                                      "--dry-run"}));
}

// Real-looking output of a pass, with malformed, overlong and non-UTF-8 lines among it.
TEST(MigrateReportParse, FixtureOfARealPass) {
  // Read as binary so that carriage returns and broken UTF-8 reach the parser unchanged.
  std::ifstream in(std::string(TOVLANE_FIXTURES) + "/migrate-report.txt", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  // With its prefix this line is longer than the cap and must be ignored whole. If it were read,
  // 9Q2 would count one object more and done would be 3013 instead of 3008.
  text += "migrate: copied clips/9Q2/huge.mp4 size=5 " + std::string(MIGRATE_LINE_MAX, 'x') + "\n";
  MigrateReport r;
  std::size_t start = 0;
  // Each line is passed without its newline.
  for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
    parse_migrate_line(r, std::string_view(text).substr(start, nl - start));

  EXPECT_EQ(summary(r),
            "plan=3/7/7000 clips{9Q2:3/3000 AB12:2/2000 x7:2/2000 } counts{9Q2:3 QQ1:1 x7:4 } done=3008 "
            "progress{clips/AB12/master.mp4:300 } copied{9Q2 QQ1 x7 } already{9Q2:1 x7:1 } failed{AB12 } "
            "reasons{access denied|timeout after 30 s|} first=timeout after 30 s outcome=done(4,2,2)");
  // 3008 bytes of finished objects plus the 300 of the one still in progress.
  EXPECT_EQ(copied_bytes(r), 3308u);
}

TEST(MigrateReportParse, OneRuleAtATime) {
  // What a report looks like when no line changed it; lines that must be ignored are compared with
  // this.
  const std::string empty = "plan=unseen:0/0/0 clips{} counts{} done=0 progress{} copied{} already{} failed{} "
                            "reasons{} first=- outcome=-";
  // The lines of a case go into one fresh report, so a case of several lines shows how they act on
  // each other.
  struct Case {
    std::vector<std::string> lines;
    std::string expected;
  };
  // A number that cannot be read leaves its field at zero and the others stand; the first of two
  // bytes= values counts. A second plan for a clip replaces the first, so 4/100 becomes 1/0.
  // Progress is capped at the object's size, 50/40 counting as 40, and is dropped when the object
  // is copied, so its bytes do not count twice. A skip raises the already count only when the
  // object was at the destination. Done needs at least one readable count, and a dry-run line
  // replaces it.
  const Case cases[] = {
      {{"migrate: plan clips=3 objects=12 bytes=4096"},
       "plan=3/12/4096 clips{} counts{} done=0 progress{} copied{} already{} failed{} reasons{} first=- outcome=-"},
      {{"migrate: plan clips=x objects=12"},
       "plan=0/12/0 clips{} counts{} done=0 progress{} copied{} already{} failed{} reasons{} first=- outcome=-"},
      {{"migrate: plan clips=1 objects=+2 bytes=18446744073709551615 bytes=7"},
       "plan=1/2/18446744073709551615 clips{} counts{} done=0 progress{} copied{} already{} failed{} reasons{} "
       "first=- outcome=-"},
      {{PLANNED, "migrate: plan 9Q2 objects=1"},
       "plan=unseen:0/0/0 clips{9Q2:1/0 } counts{} done=0 progress{} copied{} already{} failed{} reasons{} first=- "
       "outcome=-"},
      {{"migrate: plan      "}, empty},
      {{PLANNED, "migrate: progress clips/9Q2/a.mp4 50/40"},
       "plan=unseen:0/0/0 clips{9Q2:4/100 } counts{} done=0 progress{clips/9Q2/a.mp4:40 } copied{} already{} "
       "failed{} reasons{} first=- outcome=-"},
      {{"migrate: progress clips/9Q2/a.mp4 50/40"}, empty},
      {{PLANNED, "migrate: progress clips/9Q2/a.mp4 5/x"},
       "plan=unseen:0/0/0 clips{9Q2:4/100 } counts{} done=0 progress{} copied{} already{} failed{} reasons{} first=- "
       "outcome=-"},
      {{PLANNED, "migrate: progress clips/9Q2/a.mp4 5/9", "migrate: copied clips/9Q2/a.mp4 size=100"},
       "plan=unseen:0/0/0 clips{9Q2:4/100 } counts{9Q2:1 } done=100 progress{} copied{9Q2 } already{} failed{} "
       "reasons{} first=- outcome=-"},
      {{"migrate: skip clips/9Q2/b.mp4 size=7 (already at the destination\u2026)"},
       "plan=unseen:0/0/0 clips{} counts{9Q2:1 } done=7 progress{} copied{} already{9Q2:1 } failed{} reasons{} "
       "first=- outcome=-"},
      {{"migrate: skip clips/9Q2/b.mp4 size=7 (newer at the destination)"},
       "plan=unseen:0/0/0 clips{} counts{9Q2:1 } done=7 progress{} copied{} already{} failed{} reasons{} first=- "
       "outcome=-"},
      {{"migrate: FAILED clips/9Q2/c.mp4: timeout", "migrate: FAILED clips/9Q2/d.mp4: denied",
        "migrate: FAILED clips/X1/e.mp4"},
       "plan=unseen:0/0/0 clips{} counts{} done=0 progress{} copied{} already{} failed{9Q2 X1 } "
       "reasons{denied|timeout|} first=timeout outcome=-"},
      {{"migrate: FAILED clips/9Q2/c.mp4:    "},
       "plan=unseen:0/0/0 clips{} counts{} done=0 progress{} copied{} already{} failed{9Q2 } reasons{} first=- "
       "outcome=-"},
      {{"migrate: stopped remaining=5 reason=asked"},
       "plan=unseen:0/0/0 clips{} counts{} done=0 progress{} copied{} already{} failed{} reasons{} first=- "
       "outcome=stopped(asked,5)"},
      {{"migrate: done copied=1 skipped=x", "migrate: --dry-run: nothing was copied"},
       "plan=unseen:0/0/0 clips{} counts{} done=0 progress{} copied{} already{} failed{} reasons{} first=- "
       "outcome=dry-run"},
      {{"migrate: done copied=1 skipped=x"},
       "plan=unseen:0/0/0 clips{} counts{} done=0 progress{} copied{} already{} failed{} reasons{} first=- "
       "outcome=done(1,0,0)"},
      {{"migrate: done"}, empty},
      {{"\t migrate: done   failed=3  \r"},
       "plan=unseen:0/0/0 clips{} counts{} done=0 progress{} copied{} already{} failed{} reasons{} first=- "
       "outcome=done(0,0,3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(fed(c.lines)), c.expected) << c.lines.back();
}

TEST(MigrateReportParse, ClipOfKey) {
  // Plans AB, A and A-B/x. The last would not pass as the identifier of an unplanned clip.
  const auto r = fed({"migrate: plan AB objects=1", "migrate: plan A objects=1", "migrate: plan A-B/x objects=1"});
  struct Case {
    std::string key;
    std::optional<std::string> clip;
  };
  // For an unplanned clip, "clips/" must open the key or follow a slash, the identifier may hold
  // no dash, and something must follow its slash. So "xclips/AB12/f" and "clips/AB12/" have no
  // clip, while "x/clips/AB12/f" has AB12.
  const Case cases[] = {
      {"x/clips/AB12/f", "AB12"},
      {"xclips/AB12/f", std::nullopt},
      {"clips/AB12/", std::nullopt},
      {"clips/A-B/f", std::nullopt},
      {"clips/AB/f", "AB"},                   // planned
      {"pre/clips/AB/clips/A/f", "A"},        // the smallest planned clip the key holds
      {"zclips/AB/f", "AB"},                  // a planned clip needs no slash before "clips/"
      {"clips/A-B/x/f", "A-B/x"},             // a planned clip may hold what an unplanned one may not
      {"clips/AB12/clips//f", std::nullopt},  // the last "clips/" decides, and its identifier is empty
  };
  for (const auto& c : cases) EXPECT_EQ(clip_of_key(r, c.key), c.clip) << c.key;

  // With many clips planned, the answer is the same.
  MigrateReport many = r;
  // Adds C0 to C49. C4 is planned as well as C42, so the last check also shows that a clip must
  // match up to its slash, not just as a prefix.
  for (int i = 0; i < 50; ++i) parse_migrate_line(many, "migrate: plan C" + std::to_string(i) + " objects=1");
  for (const auto& c : cases) EXPECT_EQ(clip_of_key(many, c.key), c.clip) << c.key;
  EXPECT_EQ(clip_of_key(many, "clips/C42/f"), "C42");
}

TEST(MigrateFailureKind, ByExitCodeAndStderr) {
  using K = MigrateFailure::Kind;
  struct Case {
    int code;
    std::string err;
    MigrateFailure expected;
  };
  // Exit codes 0 and 3 are no failure, whatever the error text says. An unknown flag or a
  // destination that is already in use means the move is unsupported, and the known kinds carry no
  // text. Anything else is Other with its first line that is not blank, trimmed: "\n  \r\n  disk
  // full \r\nlater\n" gives "disk full".
  const Case cases[] = {
      {0, "flag provided but not defined: -x", {K::NotFailed, ""}},
      {3, "anything", {K::NotFailed, ""}},
      {2, "flag provided but not defined: -stop-file\nusage", {K::Unsupported, ""}},
      {1, "migrate: s3://a is the store this instance already uses", {K::Unsupported, ""}},
      {1, "migrate: opening the destination (fs): permission denied", {K::DestinationRefused, ""}},
      {1, "migrate: opening the destination (s3): bucket missing", {K::Other, "migrate: opening the destination (s3): bucket missing"}},
      {2, "", {K::Other, ""}},
      {-1, "\n  \r\n  disk full \r\nlater\n", {K::Other, "disk full"}},
  };
  for (const auto& c : cases) EXPECT_EQ(migrate_failure_kind(c.code, c.err), c.expected) << c.err;
}

TEST(MoveManifest, UsableLinesOnly) {
  // A usable line has exactly three fields parted by tabs: a key, a size and a word. A plus sign
  // and a carriage return are tolerated. An empty key, a negative size, two or four fields, and a
  // size one above the 64-bit maximum each drop the line without harming its neighbours.
  const std::string text =
      "clips/A/a.mp4\t100\tcopied\n"
      "clips/A/b.mp4\t+20\tskipped\r\n"
      "\t5\tx\n"
      "clips/A/c.mp4\t-1\tx\n"
      "clips/A/d.mp4\t1\n"
      "clips/A/e.mp4\t1\tx\ty\n"
      "clips/A/f.mp4\t18446744073709551616\tx\n"
      "\n"
      "clips/A/a.mp4\t50\tcopied";  // a later line of the same key, without a newline
  // The reader keeps both entries of a.mp4 in their order; it does not merge them.
  EXPECT_EQ(read_move_manifest(text), (std::vector<ManifestEntry>{
                                          {"clips/A/a.mp4", 100}, {"clips/A/b.mp4", 20}, {"clips/A/a.mp4", 50}}));
  // The last size of a key counts: 50 for a.mp4, not 100, plus 20 for b.mp4.
  EXPECT_EQ(manifest_bytes(text), 70u);

  // Fed a byte at a time the sum is the same; a line past the cap is skipped whole.
  ManifestTally tally;
  // The added newline ends the last line of the text. The overlong line's 9 bytes must not count,
  // and z adds 1, so 70 becomes 71.
  for (const char c : text + "\n" + std::string(MIGRATE_LINE_MAX, 'k') + "\t9\tx\nz\t1\tx") tally.feed({&c, 1});
  // The z line has no newline, so it is counted only when the tally is told that the input has
  // ended.
  tally.finish();
  EXPECT_EQ(tally.total(), 71u);
}

TEST(MoveManifest, ReadFromTheStateFolder) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("manifest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(manifest_bytes_in(dir.string()), 0u);  // missing counts as empty
  // k1 is listed twice and its later size counts: 12 + 5 = 17.
  std::ofstream(dir / "move.manifest") << "k1\t10\tc\nk2\t5\tc\nk1\t12\tc\n";
  EXPECT_EQ(manifest_bytes_in(dir.string()), 17u);
  std::filesystem::remove_all(dir);
}
