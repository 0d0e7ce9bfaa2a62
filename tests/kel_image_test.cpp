// The kel command on the images users have: every PNG type, transparency, SVG drawings at
// their size, --dpi, and the notices on copper and pixel size. Notices are looked for in
// standard output and standard error together.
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

const std::string example_svg = std::string(KEL_SOURCE_DIR) + "/examples/board.svg";

long points_of(const kel_vars &v) {
  long n = 0;
  for (kel_segment_type *s = v.path ? v.path->first : nullptr; s; s = s->next)
    for (kel_point_type *p = s->first; p; p = p->next) ++n;
  return n;
}

// 120 x 80 pixels at 1000 dpi: copper (255) is a pad and a disc, the board 0.
std::vector<std::vector<uint32_t>> board_levels() {
  std::vector<std::vector<uint32_t>> rows(80, std::vector<uint32_t>(120, 0));
  for (int i = 0; i < 80; ++i)
    for (int j = 0; j < 120; ++j)
      if ((i >= 20 && i < 60 && j >= 20 && j < 50) || std::hypot(i - 40, j - 90) < 15) rows[i][j] = 255;
  return rows;
}

TEST(KelImages, OneBitGreyAndFourBitPaletteTraceAsTheirEightBitForm) {
  std::string dir = scratch();
  struct {
    const char *name;
    int type, depth;
    bool interlaced;
  } forms[] = {
      {"grey8.png", PNG_COLOR_TYPE_GRAY, 8, false},
      {"grey1.png", PNG_COLOR_TYPE_GRAY, 1, false},
      {"palette4.png", PNG_COLOR_TYPE_PALETTE, 4, false},
      {"palette4i.png", PNG_COLOR_TYPE_PALETTE, 4, true},
  };
  std::string first;
  for (auto &f : forms) {
    SCOPED_TRACE(f.name);
    png_fixture p = encode(board_levels(), f.type, f.depth);
    p.interlaced = f.interlaced;
    ASSERT_TRUE(write_fixture(dir + "/" + f.name, p));
    split r = run_kel({"trace", dir + "/" + f.name, dir + "/out.path", "--passes", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "   resolution: 1000 dpi\n")) << r.out;
    std::string path = read_file(dir + "/out.path");
    if (first.empty()) {
      first = path;
      EXPECT_GT(points_of(read_path(dir + "/out.path")), 50);
    }
    EXPECT_EQ(path, first);
  }
}

// Black copper on a transparent background whose pixels are white underneath: what is painted is
// copper, whatever its colour, so it traces as the same board drawn light on dark; with --invert
// the transparent part is the copper.
TEST(KelImages, PaintedPixelsOfATransparentBoardAreItsCopper) {
  std::string dir = scratch();
  std::vector<std::vector<uint32_t>> levels = board_levels();
  png_fixture clear;
  clear.type = PNG_COLOR_TYPE_RGB_ALPHA;
  for (const auto &row : levels) {
    clear.samples.emplace_back();
    for (uint32_t l : row) {
      bool copper = l == 255;
      for (uint32_t s : {copper ? 0u : 255u, copper ? 0u : 255u, copper ? 0u : 255u, copper ? 255u : 0u})
        clear.samples.back().push_back(s);
    }
  }
  ASSERT_TRUE(write_fixture(dir + "/clear.png", clear));
  ASSERT_TRUE(write_fixture(dir + "/light.png", encode(levels, PNG_COLOR_TYPE_GRAY, 8)));
  ASSERT_EQ(run_kel({"trace", dir + "/light.png", dir + "/light.path"}).status, 0);
  split r = run_kel({"trace", dir + "/clear.png", dir + "/clear.path"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "kel: ")) << r.out << r.err;
  EXPECT_EQ(read_file(dir + "/clear.path"), read_file(dir + "/light.path"));

  ASSERT_EQ(run_kel({"trace", dir + "/light.png", dir + "/dark.path", "--invert"}).status, 0);
  r = run_kel({"trace", dir + "/clear.png", dir + "/inverse.path", "--invert"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir + "/inverse.path"), read_file(dir + "/dark.path"));
}

// Dark copper on an opaque light board read without --invert: the board is taken for copper.
TEST(KelImages, CopperOverMostOfTheImageHintsAtInvert) {
  std::string dir = scratch();
  // 100 x 10 pixels, the first 17 columns dark: 83 % light.
  std::vector<std::vector<uint32_t>> rows(10, std::vector<uint32_t>(100, 255));
  for (auto &row : rows)
    for (int j = 0; j < 17; ++j) row[j] = 0;
  ASSERT_TRUE(write_fixture(dir + "/board.png", encode(rows, PNG_COLOR_TYPE_GRAY, 8)));
  split r = run_kel({"states", dir + "/board.png", dir + "/states.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      has(r.out + r.err, "kel: copper covers 83 % of " + dir + "/board.png: if the copper is dark, use --invert\n"))
      << r.out << r.err;
  r = run_kel({"trace", dir + "/board.png", dir + "/board.path", "--invert"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "copper covers")) << r.out << r.err;
  // A cut-out's image is the board's interior, light over most of it by nature.
  r = run_kel({"trace", dir + "/board.png", dir + "/board.path", "--depth", "1.7", "--step", "0.6"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "copper covers")) << r.out << r.err;

  // A frame of copper around a board mostly bare is the same mistake.
  std::vector<std::vector<uint32_t>> frame(40, std::vector<uint32_t>(40, 0));
  for (int k = 0; k < 40; ++k) frame[0][k] = frame[39][k] = frame[k][0] = frame[k][39] = 255;
  ASSERT_TRUE(write_fixture(dir + "/frame.png", encode(frame, PNG_COLOR_TYPE_GRAY, 8)));
  r = run_kel({"trace", dir + "/frame.png", dir + "/frame.path"});
  EXPECT_TRUE(
      has(r.out + r.err, "kel: copper covers 10 % of " + dir + "/frame.png: if the copper is dark, use --invert\n"))
      << r.out << r.err;
}

TEST(KelImages, SvgTracesAtItsDeclaredSize) {
  std::string dir = scratch();
  for (const char *dpi : {"1000", "500"}) {
    SCOPED_TRACE(dpi);
    // Black copper on a transparent page: what is painted is copper.
    split r = run_kel({"trace", example_svg, dir + "/board.path", "--dpi", dpi});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "   drawing: 30 x 20 mm\n")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("   resolution: ") + dpi + " dpi\n")) << r.out;
    kel_vars v = read_path(dir + "/board.path");
    const double pixel = 25.4 / std::stod(dpi);
    // The grid runs from the first pixel's centre to the last's.
    EXPECT_NEAR(v.xmin + v.dx + pixel / 2, 30, pixel);
    EXPECT_NEAR(v.ymin + v.dy + pixel / 2, 20, pixel);
    EXPECT_NEAR(v.xmin, pixel / 2, 1e-9);
    // The leftmost copper is the pads' edge at 4 - 0.9 mm; the first contour half the tool out.
    double left = HUGE_VAL;
    for (kel_segment_type *s = v.path->first; s; s = s->next)
      for (kel_point_type *p = s->first; p; p = p->next)
        left = std::fmin(left, v.xmin + p->first->value * v.dx / (v.nx - 1));
    EXPECT_NEAR(left, 4 - 0.9 - 0.2, 2 * pixel);
  }
  // From the drawing straight to the machine.
  split m = run_kel({"mill", example_svg, dir + "/board.rml", "--speed", "3"});
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  EXPECT_EQ(read_file(dir + "/board.rml").substr(0, 3), "PA;");
  EXPECT_TRUE(has(m.out, "   extent: x 2.")) << m.out;
  // Read by its content under another name, and the notice when --invert takes the page for copper.
  write_file(dir + "/board.xml", read_file(example_svg));
  split page = run_kel({"trace", dir + "/board.xml", dir + "/page.path", "--invert"});
  ASSERT_EQ(page.status, 0) << page.out << page.err;
  EXPECT_TRUE(has(page.out + page.err, "kel: copper covers 90 % of " + dir +
                                           "/board.xml: if the copper is what is painted, leave out --invert\n"))
      << page.out << page.err;
}

// --dpi overrides the file; a pHYs of an aspect ratio alone is no resolution.
TEST(KelImages, DpiAndResolutionNotices) {
  std::string dir = scratch();
  png_fixture p = encode(board_levels(), PNG_COLOR_TYPE_GRAY, 8);
  p.unit = PNG_RESOLUTION_UNKNOWN;
  p.res = 1;
  ASSERT_TRUE(write_fixture(dir + "/aspect.png", p));
  split r = run_kel({"trace", dir + "/aspect.png", dir + "/a.path"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      has(r.out + r.err, "kel: " + dir + "/aspect.png has no resolution in pixels per metre, assuming 1000 dpi\n"))
      << r.out << r.err;
  EXPECT_NEAR(read_path(dir + "/a.path").dx, 119 * 0.0254, 1e-9);  // from the first pixel's centre to the last's

  for (const char *command : {"trace", "states", "halftone"}) {
    SCOPED_TRACE(command);
    r = run_kel({command, dir + "/aspect.png", dir + "/out", "--dpi", "500"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "no resolution")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "   resolution: 500 dpi\n   dx: 6.096000 mm, dy: 4.064000 mm\n")) << r.out;
  }
  split mill = run_kel({"mill", dir + "/aspect.png", dir + "/a.rml", "--dpi", "500"});
  EXPECT_EQ(mill.status, 0) << mill.out << mill.err;
  EXPECT_TRUE(has(mill.out, "   resolution: 500 dpi\n")) << mill.out;

  for (const char *bad : {"0", "-3", "nan"}) {
    r = run_kel({"trace", dir + "/aspect.png", dir + "/bad.path", "--dpi", bad});
    EXPECT_EQ(r.status, 2);  // a usage error
    EXPECT_TRUE(
        has(r.err, std::string("kel: oops -- --dpi must be a finite resolution above 0 pixels per inch, not ") + bad))
        << r.out << r.err;
    EXPECT_FALSE(exists(dir + "/bad.path"));
  }
  write_file(dir + "/notes.dat", "copper\n");
  r = run_kel({"trace", dir + "/notes.dat", dir + "/bad.path"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.out + r.err, "kel: oops -- can't read " + dir + "/notes.dat: not a PNG image or an SVG drawing\n"))
      << r.out << r.err;
}

// At 150 dpi a pixel is 42 % of a 0.4 mm tool.
TEST(KelImages, PixelLargeAgainstTheTool) {
  std::string dir = scratch();
  png_fixture p = encode(board_levels(), PNG_COLOR_TYPE_GRAY, 8);
  p.res = 5906;  // 150 dpi
  ASSERT_TRUE(write_fixture(dir + "/coarse.png", p));
  split r = run_kel({"trace", dir + "/coarse.png", dir + "/coarse.path"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "kel: a pixel of " + dir +
                                     "/coarse.png is 0.169 mm, 42 % of the 0.4 mm tool: export the board at 700 dpi "
                                     "or more for a closer trace\n"))
      << r.out << r.err;
  r = run_kel({"trace", example_svg, dir + "/coarse.path", "--invert", "--dpi", "150", "--tool", "0.8"});
  EXPECT_TRUE(
      has(r.out + r.err, "kel: a pixel of " + example_svg +
                             " is 0.169 mm, 21 % of the 0.8 mm tool: give --dpi 400 or more for a closer trace\n"))
      << r.out << r.err;
  // At 1000 dpi the same tool gets no notice.
  r = run_kel({"trace", dir + "/coarse.png", dir + "/fine.path", "--dpi", "1000"});
  EXPECT_FALSE(has(r.out + r.err, "a pixel of")) << r.out << r.err;
}

}  // namespace
