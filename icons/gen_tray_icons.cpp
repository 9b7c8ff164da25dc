// Draws the ten tray icons and writes them as a C++ source file that carries
// each PNG's bytes, so the images are compiled into the program; and, asked
// with --app-icons, the application folder's icons.
//
//   gen_tray_icons OUTPUT.cpp [PNG_FOLDER]
//   gen_tray_icons --app-icons FOLDER
//
// The application icons are the running tray image on a dark rounded tile:
// "32x32.png", "128x128.png", "128x128@2x.png" (256 pixels) and "icon.ico"
// (the 32, 128 and 256 pixel images as PNG entries).
//
// Each image is 44 x 44 pixels, 8-bit RGBA, not interlaced, and holds only the
// IHDR, IDAT and IEND chunks. The glyph is a clip frame with a play mark, black
// on the plain images (a light menu bar) and light grey on the "-paper" ones (a
// dark menu bar); a round status mark sits in the lower right corner, cut free
// of the glyph by a transparent ring. With PNG_FOLDER the images are also
// written there as files, for looking at them.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 44;
constexpr int kSamples = 4;  // per axis: 16 samples per pixel for smooth edges

struct Colour {
  double r, g, b;
};

constexpr Colour kBlack{0, 0, 0};
constexpr Colour kLightGrey{224, 224, 224};
constexpr Colour kGreen{48, 196, 84};
constexpr Colour kRedOrange{240, 84, 42};
constexpr Colour kAmber{245, 170, 20};
constexpr Colour kGreyBrown{140, 124, 108};
constexpr Colour kTile{25, 24, 22};

// Premultiplied RGBA in 0..1, composited layer by layer.
struct Pixel {
  double r = 0, g = 0, b = 0, a = 0;
};

// The drawing is made in a 44 x 44 space; a canvas of another size samples it scaled.
struct Canvas {
  explicit Canvas(int n = kSize) : size(n), pixels(static_cast<std::size_t>(n) * n) {}
  int size;
  std::vector<Pixel> pixels;
  Pixel& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * size + x]; }
  const Pixel& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * size + x]; }
};

// The share of a pixel's samples for which the shape holds.
template <typename Shape>
double coverage(int px, int py, const Shape& inside, int size = kSize) {
  int hits = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      double x = px + (sx + 0.5) / kSamples;
      double y = py + (sy + 0.5) / kSamples;
      if (size != kSize) {
        x = x * kSize / size;
        y = y * kSize / size;
      }
      if (inside(x, y)) ++hits;
    }
  }
  return static_cast<double>(hits) / (kSamples * kSamples);
}

template <typename Shape>
void paint(Canvas& canvas, Colour colour, const Shape& inside) {
  for (int y = 0; y < canvas.size; ++y) {
    for (int x = 0; x < canvas.size; ++x) {
      const double k = coverage(x, y, inside, canvas.size);
      if (k == 0) continue;
      Pixel& p = canvas.at(x, y);
      p.r = colour.r / 255 * k + p.r * (1 - k);
      p.g = colour.g / 255 * k + p.g * (1 - k);
      p.b = colour.b / 255 * k + p.b * (1 - k);
      p.a = k + p.a * (1 - k);
    }
  }
}

template <typename Shape>
void clear(Canvas& canvas, const Shape& inside) {
  for (int y = 0; y < canvas.size; ++y) {
    for (int x = 0; x < canvas.size; ++x) {
      const double k = coverage(x, y, inside, canvas.size);
      Pixel& p = canvas.at(x, y);
      p.r *= 1 - k;
      p.g *= 1 - k;
      p.b *= 1 - k;
      p.a *= 1 - k;
    }
  }
}

bool in_rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double cx = std::clamp(x, x0 + radius, x1 - radius);
  const double cy = std::clamp(y, y0 + radius, y1 - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

auto circle(double cx, double cy, double radius) {
  return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; };
}

// Inside the triangle a, b, c (either winding).
auto triangle(double ax, double ay, double bx, double by, double cx, double cy) {
  return [=](double x, double y) {
    const auto side = [&](double x0, double y0, double x1, double y1) {
      return (x1 - x0) * (y - y0) - (y1 - y0) * (x - x0);
    };
    const double d1 = side(ax, ay, bx, by), d2 = side(bx, by, cx, cy), d3 = side(cx, cy, ax, ay);
    return (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
  };
}

struct Mark {
  double cx, cy;
  Colour colour;
};

constexpr double kMarkRadius = 5.75;
constexpr double kRingRadius = 8.0;  // the transparent ring that frees the mark from the glyph

Canvas draw(Colour glyph, const std::vector<Mark>& marks, int size = kSize, bool tile = false) {
  Canvas canvas(size);
  if (tile) paint(canvas, kTile, [](double x, double y) { return in_rounded_rect(x, y, 0, 0, 44, 44, 9); });
  // The clip: a rounded frame with a play mark inside.
  paint(canvas, glyph, [](double x, double y) {
    return in_rounded_rect(x, y, 2, 4, 35, 31, 6.5) && !in_rounded_rect(x, y, 5.5, 7.5, 31.5, 27.5, 3.5);
  });
  paint(canvas, glyph, triangle(14, 11, 14, 24, 25, 17.5));
  for (const Mark& m : marks) {
    // The ring that frees the mark from the glyph is the tile where there is one.
    if (tile) {
      paint(canvas, kTile, circle(m.cx, m.cy, kRingRadius));
    } else {
      clear(canvas, circle(m.cx, m.cy, kRingRadius));
    }
  }
  for (const Mark& m : marks) paint(canvas, m.colour, circle(m.cx, m.cy, kMarkRadius));
  return canvas;
}

// ---- PNG writing -----------------------------------------------------------

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t channel(double premultiplied, double alpha) {
  if (alpha <= 0) return 0;
  return static_cast<std::uint8_t>(std::lround(std::clamp(premultiplied / alpha, 0.0, 1.0) * 255));
}

bool encode_png(const Canvas& canvas, std::vector<std::uint8_t>& png) {
  // Every scanline starts with filter type 0 (none).
  std::vector<std::uint8_t> raw;
  const int n = canvas.size;
  raw.reserve(static_cast<std::size_t>(n) * (1 + n * 4));
  for (int y = 0; y < n; ++y) {
    raw.push_back(0);
    for (int x = 0; x < n; ++x) {
      const Pixel& p = canvas.at(x, y);
      const auto alpha = static_cast<std::uint8_t>(std::lround(std::clamp(p.a, 0.0, 1.0) * 255));
      if (alpha == 0) {
        raw.insert(raw.end(), {0, 0, 0, 0});
      } else {
        raw.insert(raw.end(), {channel(p.r, p.a), channel(p.g, p.a), channel(p.b, p.a), alpha});
      }
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);

  png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, static_cast<std::uint32_t>(n));
  put_u32(header, static_cast<std::uint32_t>(n));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, adaptive filters, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return true;
}

struct Icon {
  std::string name;
  std::vector<std::uint8_t> png;
};

std::string cpp_source(const std::vector<Icon>& icons) {
  std::string out =
      "// Generated at build time by icons/gen_tray_icons.cpp; do not edit.\n"
      "#include \"interface/tray_icon_data.hpp\"\n\n"
      "namespace tovlane::tray_icon_data {\n\nnamespace {\n\n";
  char hex[8];
  for (std::size_t i = 0; i < icons.size(); ++i) {
    out += "// " + icons[i].name + "\nconst unsigned char kPng" + std::to_string(i) + "[] = {";
    for (std::size_t j = 0; j < icons[i].png.size(); ++j) {
      if (j % 16 == 0) out += "\n   ";
      std::snprintf(hex, sizeof hex, " 0x%02x,", icons[i].png[j]);
      out += hex;
    }
    out += "\n};\n\n";
  }
  out += "}  // namespace\n\nconst Image kImages[kImageCount] = {\n";
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const std::string var = "kPng" + std::to_string(i);
    out += "    {\"" + icons[i].name + "\", " + var + ", sizeof " + var + "},\n";
  }
  out += "};\n\n}  // namespace tovlane::tray_icon_data\n";
  return out;
}

bool write_file(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

// An ICO file whose entries are PNG images (sizes up to 256).
std::string ico_file(const std::vector<std::pair<int, std::vector<std::uint8_t>>>& images) {
  std::string out;
  const auto u16 = [&](unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto u32 = [&](std::size_t v) {
    u16(static_cast<unsigned>(v & 0xFFFF));
    u16(static_cast<unsigned>((v >> 16) & 0xFFFF));
  };
  u16(0);
  u16(1);  // an icon
  u16(static_cast<unsigned>(images.size()));
  std::size_t offset = 6 + 16 * images.size();
  for (const auto& [size, png] : images) {
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += '\0';  // no palette
    out += '\0';
    u16(1);   // planes
    u16(32);  // bits a pixel
    u32(png.size());
    u32(offset);
    offset += png.size();
  }
  for (const auto& image : images) out.append(image.second.begin(), image.second.end());
  return out;
}

int app_icons(const std::string& folder) {
  const std::vector<Mark> running = {{37.0, 37.0, kGreen}};
  std::vector<std::pair<int, std::vector<std::uint8_t>>> images;
  for (const int size : {32, 128, 256}) {
    std::vector<std::uint8_t> png;
    if (!encode_png(draw(kLightGrey, running, size, true), png)) return 1;
    images.emplace_back(size, std::move(png));
  }
  const std::pair<const char*, std::size_t> files[] = {{"32x32.png", 0}, {"128x128.png", 1}, {"128x128@2x.png", 2}};
  for (const auto& [name, index] : files) {
    const auto& png = images[index].second;
    if (!write_file(folder + "/" + name, std::string(png.begin(), png.end()))) return 1;
  }
  return write_file(folder + "/icon.ico", ico_file(images)) ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--app-icons") {
    if (app_icons(argv[2]) != 0) {
      std::cerr << "gen_tray_icons: could not write the application icons into " << argv[2] << "\n";
      return 1;
    }
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: gen_tray_icons OUTPUT.cpp [PNG_FOLDER]\n";
    return 2;
  }
  constexpr double kMarkX = 37.0, kMarkY = 37.0, kBesideX = 23.5;
  struct Kind {
    const char* name;
    std::vector<Mark> marks;
  };
  const std::vector<Kind> kinds = {
      {"tray-running", {{kMarkX, kMarkY, kGreen}}},
      {"tray-update", {{kBesideX, kMarkY, kAmber}, {kMarkX, kMarkY, kGreen}}},
      {"tray-offline", {{kMarkX, kMarkY, kGreyBrown}}},
      {"tray-stopped", {{kMarkX, kMarkY, kRedOrange}}},
      {"tray-disabled", {{kMarkX, kMarkY, kAmber}}},
  };

  std::vector<Icon> icons;
  for (const bool paper : {false, true}) {
    for (const Kind& kind : kinds) {
      Icon icon{std::string(kind.name) + (paper ? "-paper" : ""), {}};
      if (!encode_png(draw(paper ? kLightGrey : kBlack, kind.marks), icon.png)) {
        std::cerr << "gen_tray_icons: could not compress " << icon.name << "\n";
        return 1;
      }
      icons.push_back(std::move(icon));
    }
  }

  if (!write_file(argv[1], cpp_source(icons))) {
    std::cerr << "gen_tray_icons: could not write " << argv[1] << "\n";
    return 1;
  }
  if (argc == 3) {
    for (const Icon& icon : icons) {
      const std::string path = std::string(argv[2]) + "/" + icon.name + ".png";
      if (!write_file(path, std::string(icon.png.begin(), icon.png.end()))) {
        std::cerr << "gen_tray_icons: could not write " << path << "\n";
        return 1;
      }
    }
  }
  return 0;
}
