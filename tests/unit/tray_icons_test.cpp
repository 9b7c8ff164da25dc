// The tray images compiled into the program: well-formed PNGs of the agreed
// shape, and drawn in the colours their names promise.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interface/tray_model.hpp"

using namespace tovlane;

namespace {

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
  bool crc_ok = false;
};

// Reads big-endian, the byte order of PNG integers. The bytes are widened before shifting so that
// a high first byte can't land in the sign bit of an int. The caller must make sure four bytes are
// there.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The chunks after the signature; stops (with a failure) on a cut-off file.
std::vector<Chunk> chunks_of(const std::vector<std::uint8_t>& png) {
  std::vector<Chunk> out;
  std::size_t at = 8;
  while (at < png.size()) {
    // Twelve bytes is the smallest chunk: length, type and CRC at four each, with no data. The
    // loop condition keeps this subtraction from wrapping, and this check does the same for the
    // next one.
    if (png.size() - at < 12) {
      ADD_FAILURE() << "a chunk is cut off at byte " << at;
      break;
    }
    const std::uint32_t length = be32(&png[at]);
    if (png.size() - at - 12 < length) {
      ADD_FAILURE() << "a chunk runs past the end at byte " << at;
      break;
    }
    Chunk c;
    c.type.assign(png.begin() + at + 4, png.begin() + at + 8);
    c.data.assign(png.begin() + at + 8, png.begin() + at + 8 + length);
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers the type and the data but not the length field, so it starts four bytes in
    // and runs for length + 4.
    crc = crc32(crc, &png[at + 4], length + 4);
    c.crc_ok = crc == be32(&png[at + 8 + length]);
    out.push_back(std::move(c));
    at += 12 + length;
  }
  return out;
}

struct Rgba {
  std::uint8_t r, g, b, a;
};

// The PNG predictor: picks whichever of left, above and upper left is closest to a + b - c, with
// ties going to a, then b. For a=10, b=20, c=12 the estimate is 18, the distances are 8, 2 and 6,
// and the result is 20. It needs int, as the estimate can leave the range of a byte.
int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The pixels of a 44 x 44 RGBA image from its inflated IDAT stream.
std::vector<Rgba> pixels_of(const std::vector<std::uint8_t>& idat) {
  constexpr std::size_t kRow = 44 * 4;
  // Each row has one filter byte ahead of its 176 pixel bytes, so the stream must inflate to 44 *
  // 177 = 7788 bytes.
  std::vector<std::uint8_t> raw(44 * (kRow + 1));
  uLongf size = raw.size();
  // size goes in as the room available and comes back as the bytes written. A stream that is too
  // long fails the call, and one that is too short fails the comparison.
  if (uncompress(raw.data(), &size, idat.data(), idat.size()) != Z_OK || size != raw.size()) {
    ADD_FAILURE() << "IDAT does not inflate to 44 rows of 44 RGBA pixels";
    return {};
  }
  std::vector<std::uint8_t> img(44 * kRow);
  for (std::size_t y = 0; y < 44; ++y) {
    const std::uint8_t filter = raw[y * (kRow + 1)];
    EXPECT_LE(filter, 4) << "row " << y;
    for (std::size_t i = 0; i < kRow; ++i) {
      const int x = raw[y * (kRow + 1) + 1 + i];
      // The neighbours come from img, the bytes already rebuilt, and not from raw. Left means four
      // bytes back, the same channel of the previous pixel, and neighbours outside the image count
      // as 0.
      const int a = i >= 4 ? img[y * kRow + i - 4] : 0;
      const int b = y > 0 ? img[(y - 1) * kRow + i] : 0;
      const int c = (i >= 4 && y > 0) ? img[(y - 1) * kRow + i - 4] : 0;
      int v = x;
      if (filter == 1) v += a;
      if (filter == 2) v += b;
      if (filter == 3) v += (a + b) / 2;
      if (filter == 4) v += paeth(a, b, c);
      // The cast gives the modulo 256 sum that PNG filters rely on: 200 + 100 is stored as 44.
      img[y * kRow + i] = static_cast<std::uint8_t>(v);
    }
  }
  std::vector<Rgba> out;
  for (std::size_t i = 0; i < img.size(); i += 4) out.push_back({img[i], img[i + 1], img[i + 2], img[i + 3]});
  return out;
}

// What an opaque pixel shows, by colour.
std::string kind_of(const Rgba& p) {
  const int r = p.r, g = p.g, b = p.b;
  const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
  // Nearly equal channels are settled first, so the tests below see only tinted pixels. For
  // example, (120, 100, 80) has a spread of 40, fails the green, red-orange and amber tests, and
  // ends as "grey-brown".
  if (hi - lo <= 8) return hi <= 60 ? "dark glyph" : lo >= 170 ? "light glyph" : "grey";
  if (g >= r + 80 && g >= b + 60) return "green";
  if (r >= 200 && g <= 130 && b <= 90) return "red-orange";
  if (r >= 200 && g > 130 && g <= 200 && b <= 80) return "amber";
  if (r > g && g > b && r - b >= 15 && r - b <= 60 && r >= 100 && r <= 190) return "grey-brown";
  return "other";
}

}  // namespace

TEST(TrayIcons, EachImageIsA44PixelRgbaPngWithOnlyTheThreeChunks) {
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const auto name : tray_icon_names()) {
    SCOPED_TRACE(std::string(name));
    const auto& png = tray_icon_png(name);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8), signature);

    const auto chunks = chunks_of(png);
    std::vector<std::string> types;
    for (const auto& c : chunks) {
      types.push_back(c.type);
      EXPECT_TRUE(c.crc_ok) << c.type << " has a wrong CRC";
    }
    // This has to be an ASSERT, since the code below indexes chunks 0 to 2.
    ASSERT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

    const auto& ihdr = chunks[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(&ihdr[0]), 44u) << "width";
    EXPECT_EQ(be32(&ihdr[4]), 44u) << "height";
    EXPECT_EQ(ihdr[8], 8) << "bit depth";
    EXPECT_EQ(ihdr[9], 6) << "colour type (RGBA)";
    EXPECT_EQ(ihdr[10], 0) << "compression";
    EXPECT_EQ(ihdr[11], 0) << "filter method";
    EXPECT_EQ(ihdr[12], 0) << "interlace";
    EXPECT_TRUE(chunks[2].data.empty());
    // pixels_of returns an empty vector when inflating fails, so that case fails here too.
    EXPECT_EQ(pixels_of(chunks[1].data).size(), 44u * 44u);
  }
}

TEST(TrayIcons, GlyphAndStatusMarksHaveTheirColours) {
  const std::map<std::string, std::set<std::string>> marks = {
      {"tray-running", {"green"}},       {"tray-update", {"green", "amber"}}, {"tray-offline", {"grey-brown"}},
      {"tray-stopped", {"red-orange"}},  {"tray-disabled", {"amber"}},
  };
  for (const auto& [base, expected_marks] : marks) {
    for (const bool paper : {false, true}) {
      const std::string name = base + (paper ? "-paper" : "");
      SCOPED_TRACE(name);
      const auto chunks = chunks_of(tray_icon_png(name));
      ASSERT_EQ(chunks.size(), 3u);
      std::map<std::string, int> counts;
      int transparent = 0;
      for (const auto& p : pixels_of(chunks[1].data)) {
        if (p.a == 0) ++transparent;
        // Partly transparent pixels are counted in neither tally.
        if (p.a == 255) ++counts[kind_of(p)];
      }
      EXPECT_GT(transparent, 44 * 44 / 3) << "the background stays transparent";
      // Plain images draw the glyph black, "-paper" images light grey.
      EXPECT_GT(counts[paper ? "light glyph" : "dark glyph"], 100);
      EXPECT_EQ(counts[paper ? "dark glyph" : "light glyph"], 0);
      for (const std::string mark : {"green", "red-orange", "amber", "grey-brown"}) {
        if (expected_marks.contains(mark)) {
          EXPECT_GT(counts[mark], 30) << mark;
        } else {
          // A status colour that doesn't belong to the icon may not appear in even one opaque
          // pixel. Indexing counts with an absent key yields 0.
          EXPECT_EQ(counts[mark], 0) << mark;
        }
      }
      // Opaque pixels must all fall into a named kind; neutral "grey" ones are allowed and not
      // counted against the image.
      EXPECT_EQ(counts["other"], 0);
    }
  }
}
