// Reading this process's memory map, and giving a file's resident pages back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/mapped_files.hpp"
#include "base/unique_fd.hpp"
#include "support/fakes.hpp"

using namespace tovlane;

// The parser takes only ranges that belong to a file still on disk. Everything after the inode is
// the path, so the spaces in "/tmp/a folder/with spaces.so" stay, while the padding before a path
// and a newline at the end are dropped.
TEST(MappedFiles, ParsesTheKernelsLinesAndSkipsWhatIsNoFile) {
  struct Case {
    const char* line;
    std::optional<FileMapping> expected;
  };
  // The first three lines are accepted. The rest give nullopt: a bracketed name, no name at all, a
  // file marked deleted, an end at or below the start, a bad hex digit, no dash, a line cut short,
  // an end with more hex digits than 64 bits hold, and an empty line.
  const Case cases[] = {
      {"7f1c2a000000-7f1c2a021000 r--p 00000000 fd:01 1234                       /usr/lib/libc.so.6",
       FileMapping{0x7f1c2a000000, 0x7f1c2a021000, "/usr/lib/libc.so.6"}},
      {"00400000-00452000 r-xp 00000000 08:02 173521 /tmp/a folder/with spaces.so",
       FileMapping{0x400000, 0x452000, "/tmp/a folder/with spaces.so"}},
      {"1000-2000 r--p 00000000 fd:01 1 /x\n", FileMapping{0x1000, 0x2000, "/x"}},
      {"55d0c0a8e000-55d0c0aaf000 rw-p 00000000 00:00 0                          [heap]", std::nullopt},
      {"7f1c29e00000-7f1c29f00000 rw-p 00000000 00:00 0", std::nullopt},
      {"7f1c29e00000-7f1c29f00000 rw-p 00000000 00:00 0 ", std::nullopt},
      {"7f1c29e00000-7f1c29f00000 r--p 00000000 fd:01 9 /usr/lib/old.so (deleted)", std::nullopt},
      {"2000-1000 r--p 00000000 fd:01 1 /x", std::nullopt},
      {"2000-2000 r--p 00000000 fd:01 1 /x", std::nullopt},
      {"zz00-3000 r--p 00000000 fd:01 1 /x", std::nullopt},
      {"1000 r--p 00000000 fd:01 1 /x", std::nullopt},
      {"1000-2000 r--p 00000000", std::nullopt},
      {"1000-ffffffffffffffffff r--p 00000000 fd:01 1 /x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_maps_line(c.line), c.expected) << c.line;
}

// Resident KiB of this process's mappings of `path`.
long resident_kib_of(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  long kib = 0;
  while (std::getline(smaps, line)) {
    const std::string first = line.substr(0, line.find(' '));
    // Only a mapping's header begins with a word made of hex digits and a dash. Names such as
    // "Rss:" fail both tests.
    if (first.find('-') != std::string::npos && first.find_first_not_of("0123456789abcdef-") == std::string::npos) {
      const auto m = parse_maps_line(line);  // a mapping's first line
      // A mapping without a file gives nullopt and turns this off, so its Rss is not added to the
      // file before it.
      inside = m && m->path == path;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // One file may have several mappings, so their values are added up. atol skips the blanks
      // and stops at the unit.
      kib += std::atol(line.c_str() + 4);
    }
  }
  return kib;
}

TEST(MappedFiles, AFileNotKeptGivesItsResidentPagesBackAndAKeptOneKeepsThem) {
  // On disk, not in memory: pages of a file in /dev/shm could not go back
  // without swap.
  fakes::TempDir dir("mapped-files");
  ASSERT_FALSE(dir.path.empty());
  // 4 MiB is 4096 KiB, so the bound of 4000 below leaves 96 KiB of slack.
  constexpr std::size_t SIZE = 4u << 20;
  const std::string names[] = {dir.path + "/returned", dir.path + "/kept"};
  char* maps[2] = {};
  for (int i = 0; i < 2; ++i) {
    UniqueFd fd(::open(names[i].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // The file needs its full length first: reading a mapped page beyond the end of the file
    // raises SIGBUS.
    ASSERT_EQ(::ftruncate(fd.get(), SIZE), 0);
    void* p = ::mmap(nullptr, SIZE, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    ASSERT_NE(p, MAP_FAILED);
    maps[i] = static_cast<char*>(p);
    // Volatile keeps the reads from being optimised away; each one brings a page into memory.
    volatile char sum = 0;
    for (std::size_t off = 0; off < SIZE; off += 4096) sum = sum + maps[i][off];
  }
  const auto paths = mapped_file_paths();
  ASSERT_TRUE(paths.contains(names[0]));
  ASSERT_TRUE(paths.contains(names[1]));
  EXPECT_GE(resident_kib_of(names[0]), 4000);

  auto keep = paths;
  // Everything else this process maps, its libraries included, stays in the kept set.
  keep.erase(names[0]);
  const std::size_t advised = return_file_pages(keep);
#ifdef MADV_PAGEOUT
  EXPECT_GE(advised, SIZE);
  EXPECT_LT(resident_kib_of(names[0]), 400) << "the file's pages stayed resident";
#else
  (void)advised;
#endif
  EXPECT_GE(resident_kib_of(names[1]), 4000) << "a kept file lost its pages";
  for (char* p : maps) ::munmap(p, SIZE);
}
