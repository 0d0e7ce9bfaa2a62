// kel_read_image (every PNG libpng reads) and kel_read_svg (drawings at their physical size).
// PNG fixtures are written here with libpng, SVG drawings as text.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

std::vector<std::vector<uint32_t>> raster(const kel_vars &v) {
  std::vector<std::vector<uint32_t>> r;
  for (uint32_t i = 0; i < v.ny; ++i) r.emplace_back(v.array[i], v.array[i] + v.nx);
  return r;
}

kel_vars read_image(const std::string &name, int over_white = 0, float dpi = 0, std::string *out = nullptr) {
  kel_vars v = init_vars();
  std::string text = capture([&] { kel_read_image(&v, name.c_str(), dpi, over_white); });
  if (out) *out = text;
  return v;
}

kel_vars read_svg(const std::string &name, float dpi, int over_white = 0, std::string *out = nullptr) {
  kel_vars v = init_vars();
  std::string text = capture([&] { kel_read_svg(&v, name.c_str(), dpi, over_white); });
  if (out) *out = text;
  return v;
}

// 9 x 3 pixels of the four levels every grey and palette depth from 2 bits holds.
const std::vector<std::vector<uint32_t>> four_levels = {
    {0, 85, 170, 255, 255, 170, 85, 0, 85},
    {255, 255, 0, 0, 85, 85, 170, 170, 0},
    {170, 0, 255, 85, 0, 255, 170, 85, 255},
};

TEST(ReadImage, OnePictureInEveryTypeGivesOneRaster) {
  std::string dir = scratch();
  const int grey = PNG_COLOR_TYPE_GRAY, palette = PNG_COLOR_TYPE_PALETTE;
  struct form {
    int type, depth;
    bool interlaced;
  } forms[] = {
      {grey, 2, false},
      {grey, 4, false},
      {grey, 8, false},
      {grey, 4, true},
      {grey, 16, false},
      {palette, 2, false},
      {palette, 4, false},
      {palette, 8, false},
      {palette, 4, true},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16, true},
      {PNG_COLOR_TYPE_RGB, 8, false},
      {PNG_COLOR_TYPE_RGB, 16, false},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
  };
  for (const form &f : forms) {
    SCOPED_TRACE("type " + std::to_string(f.type) + ", depth " + std::to_string(f.depth) +
                 (f.interlaced ? ", interlaced" : ""));
    png_fixture p = encode(four_levels, f.type, f.depth);
    p.interlaced = f.interlaced;
    std::string name = dir + "/picture.png";
    ASSERT_TRUE(write_fixture(name, p));
    for (int white : {0, 1}) {
      kel_vars v = read_image(name, white);
      // Grey at 16 bits keeps its 16-bit levels; everything else is 8-bit.
      bool sixteen = f.depth == 16 && !(f.type & PNG_COLOR_MASK_COLOR);
      EXPECT_EQ(v.bit_depth, sixteen ? 16u : 8u);
      std::vector<std::vector<uint32_t>> expected = four_levels;
      if (sixteen)
        for (auto &row : expected)
          for (uint32_t &l : row) l *= 257;
      EXPECT_EQ(raster(v), expected);
    }
  }
  // One bit, grey or palette, holds black and white.
  const std::vector<std::vector<uint32_t>> two_levels = {{0, 255, 255, 0, 255, 0, 0, 0, 255, 255},
                                                         {255, 0, 0, 0, 0, 255, 255, 0, 0, 255}};
  for (int type : {grey, palette}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(write_fixture(dir + "/bits.png", encode(two_levels, type, 1)));
    kel_vars v = read_image(dir + "/bits.png");
    EXPECT_EQ(v.bit_depth, 8u);
    EXPECT_EQ(raster(v), two_levels);
  }
}

// Colour is the mean of red, green and blue, truncated, whatever the colour is stored as.
TEST(ReadImage, ColourIsTheMeanOfItsChannels) {
  std::string dir = scratch();
  png_fixture rgb;
  rgb.type = PNG_COLOR_TYPE_RGB;
  rgb.samples = {{10, 20, 31, 255, 255, 254, 200, 52, 52}};
  png_fixture wide = rgb;
  wide.depth = 16;
  for (uint32_t &s : wide.samples[0]) s = s * 256 + 255;  // the low byte is cut off
  png_fixture indexed;
  indexed.type = PNG_COLOR_TYPE_PALETTE;
  indexed.palette = {{10, 20, 31}, {255, 255, 254}, {200, 52, 52}};
  indexed.samples = {{0, 1, 2}};
  for (const png_fixture *p : {&rgb, &wide, &indexed}) {
    ASSERT_TRUE(write_fixture(dir + "/colour.png", *p));
    EXPECT_EQ(raster(read_image(dir + "/colour.png")), (std::vector<std::vector<uint32_t>>{{20, 254, 101}}));
  }
}

// Alpha, and the tRNS chunk of each kind, composite over black or over white: a transparent
// pixel is the background either way.
TEST(ReadImage, TransparencyIsTheBackground) {
  std::string dir = scratch();
  png_fixture ga;
  ga.type = PNG_COLOR_TYPE_GRAY_ALPHA;
  ga.samples = {{200, 0, 200, 255, 200, 128, 0, 0}};
  png_fixture ga16 = ga;
  ga16.depth = 16;
  ga16.samples = {{51400, 0, 51400, 65535, 51400, 32896, 0, 0}};
  png_fixture rgba;
  rgba.type = PNG_COLOR_TYPE_RGB_ALPHA;
  rgba.samples = {{200, 200, 200, 0, 200, 200, 200, 255, 200, 200, 200, 128, 255, 255, 255, 0}};
  struct {
    const char *what;
    png_fixture p;
    std::vector<uint32_t> over_black, over_white;
  } cases[] = {
      // 200 at half opacity (128 of 255): 200 x 128 / 255 = 100.4 over black, 227.4 over white.
      {"grey and alpha", ga, {0, 200, 100, 0}, {255, 200, 227, 255}},
      {"grey and alpha, 16 bits", ga16, {0, 51400, 25801, 0}, {65535, 51400, 58440, 65535}},
      {"colour and alpha", rgba, {0, 200, 100, 0}, {255, 200, 227, 255}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_fixture(dir + "/alpha.png", c.p));
    EXPECT_EQ(raster(read_image(dir + "/alpha.png", 0))[0], c.over_black);
    EXPECT_EQ(raster(read_image(dir + "/alpha.png", 1))[0], c.over_white);
  }

  // tRNS: palette entries with alpha, a grey key at 1 bit and a colour key at 16.
  png_fixture palette;
  palette.type = PNG_COLOR_TYPE_PALETTE;
  palette.depth = 2;
  palette.palette = {{0, 0, 0}, {255, 255, 255}, {90, 90, 90}};
  palette.palette_alpha = {255, 0};
  palette.samples = {{0, 1, 2, 1}};
  png_fixture bit;
  bit.depth = 1;
  bit.key = true;
  bit.key_colour.gray = 1;
  bit.samples = {{0, 1, 0, 1}};
  png_fixture key16;
  key16.type = PNG_COLOR_TYPE_RGB;
  key16.depth = 16;
  key16.key = true;
  key16.key_colour.red = key16.key_colour.green = key16.key_colour.blue = 65535;
  key16.samples = {{0, 0, 0, 65535, 65535, 65535, 30000, 30000, 30000, 65535, 65535, 65535}};
  for (const png_fixture *p : {&palette, &bit, &key16}) {
    ASSERT_TRUE(write_fixture(dir + "/key.png", *p));
    std::vector<uint32_t> black = raster(read_image(dir + "/key.png", 0))[0];
    std::vector<uint32_t> white = raster(read_image(dir + "/key.png", 1))[0];
    EXPECT_EQ(black[0], 0u);
    EXPECT_EQ(white[0], 0u);  // opaque black stays black over white
    EXPECT_EQ(black[1], 0u);  // the transparent white pixels become the background
    EXPECT_EQ(white[1], 255u);
    EXPECT_EQ(black[3], 0u);
    EXPECT_EQ(white[3], 255u);
  }
}

// dpi above 0 overrides the file; a pHYs in metres is taken as it is; no chunk, or a chunk of
// an aspect ratio only, is no resolution: 1000 dpi with a notice.
TEST(ReadImage, ResolutionAndReport) {
  std::string dir = scratch();
  png_fixture p = encode({std::vector<uint32_t>(50, 0), std::vector<uint32_t>(50, 255)}, PNG_COLOR_TYPE_GRAY, 8);
  p.res = 500;
  ASSERT_TRUE(write_fixture(dir + "/metres.png", p));
  std::string out;
  kel_vars v = read_image(dir + "/metres.png", 0, 0, &out);
  EXPECT_DOUBLE_EQ(v.dx, 100.0);
  EXPECT_DOUBLE_EQ(v.dy, 4.0);
  EXPECT_EQ(out, "read " + dir +
                     "/metres.png\n"
                     "   PNG: grey of 8 bits\n"
                     "   bit depth: 8\n"
                     "   x pixels: 50, y pixels: 2\n"
                     "   resolution: 12.7 dpi\n"
                     "   dx: 100.000000 mm, dy: 4.000000 mm\n");
  v = read_image(dir + "/metres.png", 0, 254, &out);
  EXPECT_DOUBLE_EQ(v.dx, 5.0);
  EXPECT_TRUE(has(out, "   resolution: 254 dpi\n   dx: 5.000000 mm, dy: 0.200000 mm\n")) << out;

  const std::string notice = "kel: " + dir + "/other.png has no resolution in pixels per metre, assuming 1000 dpi\n";
  p.unit = PNG_RESOLUTION_UNKNOWN;
  p.res = 1;  // an aspect ratio of 1: read as pixels per metre, 50 pixels would be 50 m
  ASSERT_TRUE(write_fixture(dir + "/other.png", p));
  v = read_image(dir + "/other.png", 0, 0, &out);
  EXPECT_EQ(out.substr(0, notice.size()), notice);
  EXPECT_DOUBLE_EQ(v.dx, 1.27);
  p.phys = false;
  p.interlaced = true;
  p.key = true;
  ASSERT_TRUE(write_fixture(dir + "/other.png", p));
  v = read_image(dir + "/other.png", 0, 0, &out);
  EXPECT_EQ(out.substr(0, notice.size()), notice);
  EXPECT_TRUE(has(out, "   PNG: grey of 8 bits, transparency, interlaced\n")) << out;
  EXPECT_DOUBLE_EQ(v.dy, 0.0508);
  // No notice when the caller gives the resolution.
  read_image(dir + "/other.png", 0, 500, &out);
  EXPECT_FALSE(has(out, "kel: ")) << out;
}

// A file libpng refuses, a missing one and one beyond the memory limit leave the record as it was.
TEST(ReadImage, RefusalsLeaveTheRecord) {
  std::string dir = scratch();
  ASSERT_TRUE(write_fixture(dir + "/good.png", encode(four_levels, PNG_COLOR_TYPE_GRAY, 8)));
  std::string png = read_file(dir + "/good.png");
  write_file(dir + "/short.png", png.substr(0, png.size() - 30));
  write_file(dir + "/text.png", "not a picture\n");
  kel_vars v = read_image(dir + "/good.png");
  const std::string tail = " needs 1 MiB, more than the memory limit of 0 MiB\n";
  struct {
    std::string name, line;
    double limit;
  } cases[] = {
      {dir + "/text.png", "kel: oops -- PNG error in " + dir + "/text.png: Not a PNG file\n", 0},
      {dir + "/short.png", "kel: oops -- PNG error in " + dir + "/short.png: ", 0},
      {dir + "/none.png", "kel: oops -- can't open " + dir + "/none.png\n", 0},
      {dir + "/good.png", "kel: oops -- " + dir + "/good.png: an image of 9 x 3 pixels" + tail, 64},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    kel_memory_limit(c.limit);
    std::string out = fails([&] { kel_read_image(&v, c.name.c_str(), 0, 0); });
    kel_memory_limit(0);
    EXPECT_EQ(out.substr(0, c.line.size()), c.line);
    EXPECT_EQ(v.nx, 9u);
    EXPECT_EQ(raster(v), four_levels);
  }
}

// An SVG in the form a PCB tool writes it: width and height with units, a viewBox in others.
std::string drawing(const std::string &size, const std::string &body, const std::string &box = "0 0 10000 10000") {
  return "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" " +
         size + (box.empty() ? "" : " viewBox=\"" + box + "\"") + ">\n" + body + "</svg>\n";
}

TEST(ReadSvg, TheRasterHasTheDeclaredSize) {
  std::string dir = scratch();
  struct {
    std::string size, box;
    double w, h;  // mm
    float dpi;
  } cases[] = {
      {"width=\"20mm\" height=\"10mm\"", "0 0 20000 10000", 20, 10, 1000},
      {"width=\"2.5cm\" height=\"1.2cm\"", "0 0 25 12", 25, 12, 600},
      {"width=\"1in\" height=\"0.5in\"", "0 0 1000 500", 25.4, 12.7, 150},
      {"width=\"72pt\" height=\"36pt\"", "0 0 72 36", 25.4, 12.7, 300},
      // Only the width: the height follows the viewBox's aspect.
      {"width=\"30mm\"", "0 0 300 100", 30, 10, 2400},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    write_file(dir + "/size.svg", drawing(c.size, "<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\"/>\n", c.box));
    std::string out;
    kel_vars v = read_svg(dir + "/size.svg", c.dpi, 0, &out);
    const double pixel = 25.4 / c.dpi;
    EXPECT_EQ(v.nx, uint32_t(c.w / pixel + 0.5));
    EXPECT_EQ(v.ny, uint32_t(c.h / pixel + 0.5));
    EXPECT_NEAR(v.dx, c.w, pixel / 2);
    EXPECT_NEAR(v.dy, c.h, pixel / 2);
    EXPECT_DOUBLE_EQ(v.dx / v.nx, pixel);
    EXPECT_EQ(v.bit_depth, 8u);
    EXPECT_FALSE(has(out, "kel: ")) << out;
    char line[64];
    snprintf(line, sizeof line, "   drawing: %g x %g mm\n", c.w, c.h);
    EXPECT_TRUE(has(out, line)) << out;
  }
  // The default resolution is 1000 dpi.
  write_file(dir + "/size.svg", drawing("width=\"10mm\" height=\"10mm\"", ""));
  std::string out;
  EXPECT_EQ(read_svg(dir + "/size.svg", 0, 0, &out).nx, 394u);
  EXPECT_TRUE(has(out, "   resolution: 1000 dpi\n")) << out;
}

// 10 x 10 mm at 254 dpi: 0.1 mm pixels. A circle of radius 1 mm at (3, 3) mm, and a stroke 1 mm
// wide from (6, 7) to (9, 7) mm whose round cap reaches 9.5 mm.
const std::string shapes =
    "<circle cx=\"3000\" cy=\"3000\" r=\"1000\" style=\"fill:%s\"/>\n"
    "<path d=\"M 6000 7000 L 9000 7000\" style=\"fill:none; stroke:%s; stroke-width:1000; "
    "stroke-linecap:round\"/>\n";

std::string coloured(const std::string &colour, const std::string &background) {
  std::string body = background.empty() ? "" : "<rect width=\"10000\" height=\"10000\" fill=\"" + background + "\"/>\n";
  std::string s = shapes;
  for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, colour);
  return drawing("width=\"10mm\" height=\"10mm\"", body + s);
}

TEST(ReadSvg, CopperAndBackgroundInEveryForm) {
  std::string dir = scratch();
  struct {
    const char *what;
    std::string svg;
    uint32_t copper[2], board[2];  // over black, over white
  } cases[] = {
      {"black on white", coloured("#000000", "#ffffff"), {0, 0}, {255, 255}},
      {"black on transparent", coloured("#000000", ""), {0, 0}, {0, 255}},
      {"white on black", coloured("#ffffff", "#000000"), {255, 255}, {0, 0}},
      // KiCad's copper red: (200 + 52 + 52) / 3.
      {"coloured on transparent", coloured("#c83434", ""), {101, 101}, {0, 255}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir + "/board.svg", c.svg);
    for (int white : {0, 1}) {
      kel_vars v = read_svg(dir + "/board.svg", 254, white);
      ASSERT_EQ(v.nx, 100u);
      ASSERT_EQ(v.ny, 100u);
      EXPECT_EQ(v.array[30][30], c.copper[white]);  // the circle's centre
      EXPECT_EQ(v.array[70][75], c.copper[white]);  // the stroke
      EXPECT_EQ(v.array[70][93], c.copper[white]);  // its round cap beyond the end
      EXPECT_EQ(v.array[70][97], c.board[white]);
      EXPECT_EQ(v.array[5][95], c.board[white]);
      // The circle covers pi square mm: about 314 pixels, the edge pixels half each.
      double disc = 0;
      for (uint32_t i = 15; i < 45; ++i)
        for (uint32_t j = 15; j < 45; ++j)
          disc +=
              std::fabs(double(v.array[i][j]) - c.board[white]) / std::fabs(double(c.copper[white]) - c.board[white]);
      if (c.copper[white] != c.board[white]) {
        EXPECT_NEAR(disc, std::acos(-1.0) * 100, 4);
      }
    }
  }
}

TEST(ReadSvg, SizesWithoutUnits) {
  std::string dir = scratch();
  // Pixels, or a viewBox alone: 96 pixels per inch, said in a notice.
  for (const std::string &size : {std::string("width=\"192\" height=\"96px\""), std::string("")}) {
    SCOPED_TRACE(size);
    write_file(dir + "/px.svg", drawing(size, "", size.empty() ? "0 0 192 96" : ""));
    std::string out;
    kel_vars v = read_svg(dir + "/px.svg", 100, 0, &out);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "kel: " + dir + "/px.svg gives its size in pixels, taking 96 pixels per inch (50.8 x 25.4 mm)\n");
    EXPECT_EQ(v.nx, 200u);
    EXPECT_EQ(v.ny, 100u);
  }
  // A size in percent (or none) without a viewBox has no size at all; a broken file is
  // librsvg's to judge. Both leave the record as it was.
  kel_vars v = init_vars();
  write_file(dir + "/percent.svg", drawing("width=\"100%\" height=\"50%\"", "", ""));
  write_file(dir + "/broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1mm\"><rect</svg>");
  EXPECT_EQ(fails([&] { kel_read_svg(&v, (dir + "/percent.svg").c_str(), 0, 0); }),
            "kel: oops -- " + dir +
                "/percent.svg gives no size: its width and height need units (mm, cm, in) or a viewBox\n");
  std::string broken = fails([&] { kel_read_svg(&v, (dir + "/broken.svg").c_str(), 0, 0); });
  const std::string error = "kel: oops -- SVG error in " + dir + "/broken.svg: ";
  EXPECT_EQ(broken.substr(0, error.size()), error);
  EXPECT_EQ(fails([&] { kel_read_svg(&v, (dir + "/none.svg").c_str(), 0, 0); }),
            "kel: oops -- can't open " + dir + "/none.svg\n");
  kel_memory_limit(1024 * 1024);
  write_file(dir + "/big.svg", drawing("width=\"100mm\" height=\"100mm\"", ""));
  EXPECT_EQ(fails([&] { kel_read_svg(&v, (dir + "/big.svg").c_str(), 1000, 0); }),
            "kel: oops -- " + dir +
                "/big.svg: an image of 3937 x 3937 pixels needs 76 MiB, more than the memory limit of 1 MiB\n");
  kel_memory_limit(0);
  EXPECT_EQ(fails([&] { kel_read_svg(&v, (dir + "/big.svg").c_str(), 1e9, 0); }),
            "kel: oops -- " + dir +
                "/big.svg at 1e+09 dpi is 3937007874 x 3937007874 pixels, beyond 2147483647 pixels a side\n");
  EXPECT_EQ(v.nx, 0u);
  EXPECT_EQ(v.array, nullptr);
}

}  // namespace
