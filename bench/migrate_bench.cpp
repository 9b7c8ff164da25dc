// The migrate report's reading speed over 1,000,000 lines of a realistic pass
// (the plan first, then progress, copied, skip and FAILED lines among the
// server's own chatter): through the parser alone, and through the whole path
// from a child's pipe (the reader threads of a spawned run) into a
// MigrateReport, drained as the move's tick does but every 10 ms. Prints
// lines per second for each, the resident size along the way and its peak.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "posix/spawn.hpp"
#include "process_memory.hpp"
#include "storage/migrate.hpp"

using namespace tovlane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t LINES = 1'000'000;

// A pass over clips of four objects each: the plan, then per object a few
// progress lines and its outcome, with a line of the server's own now and then.
std::vector<std::string> realistic_pass() {
  const std::size_t clips = 40'000;
  std::vector<std::string> lines;
  lines.reserve(LINES);
  const auto id = [](std::size_t i) { return "c" + std::to_string(100000 + i * 7919 % 900000); };
  lines.push_back("migrate: plan clips=" + std::to_string(clips) + " objects=" + std::to_string(clips * 4) +
                  " bytes=" + std::to_string(clips * 1'313'000'000ULL));
  for (std::size_t c = 0; c < clips; ++c) lines.push_back("migrate: plan " + id(c) + " objects=4 bytes=1313000000");
  const char* objects[] = {"master.mp4", "720p.mp4", "thumb.jpg", "meta.json"};
  const unsigned long long sizes[] = {1'000'000'000, 300'000'000, 12'000'000, 1'000'000};
  for (std::size_t c = 0; lines.size() < LINES; c = (c + 1) % clips) {
    for (int o = 0; o < 4 && lines.size() < LINES; ++o) {
      const std::string key = "clips/" + id(c) + "/" + objects[o];
      const auto size = std::to_string(sizes[o]);
      for (int p = 1; p <= (o == 0 ? 12 : o == 1 ? 4 : 0); ++p)
        lines.push_back("migrate: progress " + key + " " + std::to_string(sizes[o] / 13 * p) + "/" + size);
      if (c % 97 == 0 && o == 1) {
        lines.push_back("migrate: FAILED " + key + ": RequestTimeout: the destination did not answer in 30 s");
      } else if (c % 5 == 0) {
        lines.push_back("migrate: skip " + key + " size=" + size + " (already at the destination…)");
      } else {
        lines.push_back("migrate: copied " + key + " size=" + size);
      }
      if (o == 0) lines.push_back("2026/10/28 12:00:01 s3: PUT " + key + " 200 in 912ms");
    }
  }
  lines.resize(LINES);
  lines.push_back("migrate: done copied=120000 skipped=30000 failed=400");
  return lines;
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  auto lines = realistic_pass();
  std::printf("lines %zu, rss before %zu KiB\n", lines.size(), rss_kib());

  // The parser alone, five times over (the figures of a shared machine wander):
  // the median and the best, in wall time and in this thread's CPU time.
  {
    std::vector<double> wall, cpu;
    for (int round = 0; round < 5; ++round) {
      MigrateReport report;
      const double cpu_start = cpu_seconds();
      const auto start = Clock::now();
      for (const auto& line : lines) parse_migrate_line(report, line);
      wall.push_back(lines.size() / seconds_since(start));
      cpu.push_back(lines.size() / (cpu_seconds() - cpu_start));
      if (report.clip_counts.size() != 40'000) return 1;
    }
    std::ranges::sort(wall);
    std::ranges::sort(cpu);
    std::printf("parser_lines_per_s median %.0f best %.0f (per CPU second: median %.0f best %.0f)\n", wall[2],
                wall[4], cpu[2], cpu[4]);
  }

  // The whole path: a child writes the lines to its stdout; the run's reader
  // threads split them; the loop drains and parses them.
  char path[] = "/tmp/migrate-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    if (::write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) return 1;
    ::close(fd);
  }
  const std::size_t expected = lines.size();
  std::vector<std::string>().swap(lines);
  std::printf("  before the child: rss %zu KiB\n", rss_kib());
  PosixSpawner spawner;
  MigrateReport report;
  std::size_t fed = 0, next_mark = LINES / 4;
  const auto start = Clock::now();
  auto child = spawner.spawn("/bin/cat", {path}, EnvMap{});
  if (!child) {
    std::printf("could not start the child: %s\n", child.error().c_str());
    return 1;
  }
  for (bool ended = false; !ended;) {
    ended = (*child)->poll_exit().has_value();
    for (const auto& line : (*child)->out_lines()) {
      parse_migrate_line(report, line);
      if (++fed == next_mark) {
        std::printf("  after %zu lines: rss %zu KiB\n", fed, rss_kib());
        next_mark += LINES / 4;
      }
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double s = seconds_since(start);
  ::unlink(path);
  std::printf("pipe_lines_per_s %.0f (%.3f s; %zu lines read)\n", fed / s, s, fed);
  std::printf("peak_rss_kib %zu\n", peak_kib());
  return fed == expected ? 0 : 1;
}
