// PostScript plots: the file byte for byte, grey levels of three-axis paths, degenerate grids,
// failed outputs, and a page Ghostscript renders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/block.h"
#include "tests/support/process.h"

using testing_support::capture;
using testing_support::exists;
using testing_support::fails;
using testing_support::grid;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::run;
using testing_support::scratch;

namespace {

void path(kel_vars *v, int dof, const testing_support::path_values &segments) {
  testing_support::build_path(v, dof, segments);
}

// These figures hold for 101 columns, 50.8 mm wide and 25.4 mm high: 50.8 mm is 2 inches, so the
// box runs from 36 to 36 + 2 * 72 = 180 across and from 36 to 36 + 72 = 108 up, and the scale is 2
// / (101 - 1) = 0.02. The number of grey levels has no part in it. The closing "0 g" makes black
// the grey in force before the first point.
const std::string prologue =
    "%! welmo output\n"
    "%%BoundingBox: 36.000000 36.000000 180.000000 108.000000\n"
    "/m {moveto} def\n"
    "/l {lineto} def\n"
    "/g {setgray} def\n"
    "72 72 scale\n"
    "0.500000 0.500000 translate\n"
    "0.005 setlinewidth\n"
    "0.020000 0.020000 scale\n"
    "0 g\n";

// Writes the plot and returns the file, checking the report.
std::string plot(kel_vars *v, const std::string &report) {
  std::string name = scratch() + "/plot.ps";
  EXPECT_EQ(capture([&] { kel_write_ps(v, name.c_str()); }), "write " + name + "\n" + report);
  return read_file(name);
}

}  // namespace

TEST(WritePs, TwoAxisPathByteForByte) {
  kel_vars v = grid(101, 100, 1, 50.8, 25.4);
  // The third value of a two-axis path's point never sets a grey level.
  path(&v, 2, {{{10, 20}, {30, 20, 7}, {30, 40}}, {{5, 5}}});
  // The reported points count drawn lines: the first point of a segment only moves, so three
  // points give 2 and the lone point gives 0. Rows are flipped to run upwards, 100 - 20 = 80.
  EXPECT_EQ(plot(&v, "   segments: 2, points: 2\n"),
            prologue + "10 80 m\n30 80 l\n30 60 l\nstroke\n5 95 m\nstroke\nshowpage\n");
  // Writing has to leave the path's cursors on its last segment and on that segment's last point.
  EXPECT_EQ(v.path->current, v.path->last);
  EXPECT_EQ(v.path->first->current, v.path->first->last);
}

TEST(WritePs, GreyLevelsCarryAcrossSegments) {
  kel_vars v = grid(101, 100, 256, 50.8, 25.4);
  // Grey is z / (256 - 1), so 128 gives 0.502, and it is written only when it differs from the one
  // in force. The second segment therefore starts without a grey line, as 128 still holds, and so
  // does the third after 0. Row -2 lies off the grid and is still written, as 100 + 2 = 102.
  path(&v, 3, {{{0, 0, 0}, {1, 0, 128}, {2, 0, 128}}, {{3, 1, 128}, {4, 1, 255}, {5, -2, 0}}, {{6, 0, 0}}});
  EXPECT_EQ(plot(&v, "   segments: 3, points: 4\n"), prologue +
                                                         "0 100 m\n0.502 g\n1 100 l\n2 100 l\nstroke\n"
                                                         "3 99 m\n1.000 g\n4 99 l\n0.000 g\n5 102 l\nstroke\n"
                                                         "6 100 m\nstroke\nshowpage\n");
}

TEST(WritePs, OneColumnAndOneLevelDivideByOne) {
  // One column and one level would both make the divisor 1 - 1 = 0. With 1 in its place the scale
  // is 1 inch / 1 and z = 3 comes out as grey 3.000, not clamped to 1.
  kel_vars v = grid(1, 10, 1, 25.4, 12.7);
  path(&v, 3, {{{0, 0, 0}, {0, 4, 3}, {0, 9, 0}}});
  std::string ps = plot(&v, "   segments: 1, points: 2\n");
  EXPECT_NE(ps.find("1.000000 1.000000 scale\n"), std::string::npos) << ps;
  EXPECT_NE(ps.find("0 10 m\n3.000 g\n0 6 l\n0.000 g\n0 1 l\nstroke\n"), std::string::npos) << ps;
  EXPECT_EQ(ps.find("inf"), std::string::npos);
  EXPECT_EQ(ps.find("nan"), std::string::npos);
}

TEST(WritePs, EmptyPathsGiveAnEmptyPage) {
  kel_vars v = grid(101, 100, 1, 50.8, 25.4);
  EXPECT_EQ(plot(&v, "   segments: 0, points: 0\n"), prologue + "showpage\n");  // no path at all
  kel_path_start(&v, 2);
  kel_path_segment(&v);  // a segment without points draws nothing
  EXPECT_EQ(plot(&v, "   segments: 0, points: 0\n"), prologue + "showpage\n");
}

TEST(WritePs, FailedOutputsLeaveNothingBehind) {
  kel_vars v = grid(101, 100, 1, 50.8, 25.4);
  path(&v, 2, {{{1, 1}, {2, 2}}});
  std::string dir = scratch();
  std::string missing = dir + "/no such folder/plot.ps";
  EXPECT_EQ(fails([&] { kel_write_ps(&v, missing.c_str()); }), "kel: oops -- can't open " + missing + "\n");
  // On Linux this device opens normally and refuses the data with "no space", which reaches the
  // write error rather than the open error.
  if (exists("/dev/full")) {
    EXPECT_EQ(fails([&] { kel_write_ps(&v, "/dev/full"); }),
              "kel: oops -- can't write /dev/full: No space left on device\n");
  }
  EXPECT_TRUE(list_dir(dir).empty());
}

TEST(WritePs, GhostscriptRendersThePage) {
  std::string gs;
  // getenv returns null when PATH is unset, and a string must not be built from null.
  std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (access((d + "/gs").c_str(), X_OK) == 0) {
      gs = d + "/gs";
      break;
    }
  if (gs.empty()) GTEST_SKIP() << "Ghostscript is not installed";
  kel_vars v = grid(101, 101, 256, 50.8, 50.8);
  // A stroke paints its whole segment in the last grey set. The first segment ends at 100 / 255,
  // dark enough for the threshold of 128 below, and covers about 80 * 1.44 + 60 * 1.44 = 200
  // pixels. The second ends at 255, white, and adds none.
  path(&v, 3, {{{10, 20, 0}, {90, 20, 0}, {90, 80, 100}}, {{10, 90, 200}, {50, 10, 255}}});
  std::string dir = scratch();
  std::string ps = dir + "/plot.ps", pgm = dir + "/page.pgm";
  capture([&] { kel_write_ps(&v, ps.c_str()); });
  auto r = run({gs, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw", "-r72", "-sOutputFile=" + pgm, ps});
  ASSERT_EQ(r.status, 0) << r.out;
  // A page of black lines on white paper, every line inside the bounding box (36 to 180 points
  // from the left and from the bottom; one pixel per point).
  std::istringstream page(read_file(pgm));
  std::string magic, comment;
  int width = 0, height = 0, maximum = 0;
  page >> magic >> std::ws;
  while (page.peek() == '#') std::getline(page, comment);
  page >> width >> height >> maximum;
  // Exactly one whitespace byte parts the header from the pixels. Skipping more could swallow
  // pixels whose values happen to be whitespace codes.
  page.get();
  ASSERT_EQ(magic, "P5");
  ASSERT_GT(width, 180);
  ASSERT_GT(height, 180);
  std::string pixels((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  ASSERT_EQ(pixels.size(), size_t(width) * size_t(height));
  size_t dark = 0, outside = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (static_cast<unsigned char>(pixels[size_t(y) * size_t(width) + size_t(x)]) < 128) {
        ++dark;
        // Image rows run from the top down while the bounding box is measured from the bottom, so
        // the row is turned round. The test after it allows one pixel of rounding on each side.
        int up = height - 1 - y;
        outside += x < 35 || x > 181 || up < 35 || up > 181;
      }
  EXPECT_GT(dark, 100u);
  EXPECT_EQ(outside, 0u);
}

// Drawing and grey lines of the longest kind ("-2147483648 -2147483547 m", "-2147483648.000 g"),
// written through blocks of every size from the default down to a few bytes: the same page, and
// the one the layout gives by hand. With one level the grey is z itself.
TEST(WritePs, LinesAcrossBlocks) {
  kel_vars v = grid(101, 100, 1, 50.8, 25.4);
  // The repeated value gives neighbouring points of equal grey, which must not produce a second
  // grey line.
  const int zs[] = {0, INT32_MIN, INT32_MIN, INT32_MAX, 1};
  testing_support::path_values segments;
  std::string expected = prologue;
  char line[64];
  // Starts at 0 to match the grey the prologue sets.
  int last_z = 0, lines = 0;
  for (int i = 0; i < 4000; ++i) {
    segments.emplace_back();
    for (int k = 0; k <= i % 3; ++k) {
      int x = i % 2 ? INT32_MIN : INT32_MAX - i, y = k % 2 ? INT32_MAX : -i, z = zs[(i + k) % 5];
      segments.back().push_back({x, y, z});
      if (z != last_z) {
        // Passing through float matters for INT32_MAX, which rounds to 2147483648.
        snprintf(line, sizeof line, "%.3f g\n", double(float(z)));
        expected += line;
        last_z = z;
      }
      expected += std::to_string(x) + " " + std::to_string(100 - int64_t(y)) + (k ? " l\n" : " m\n");
      lines += k > 0;
    }
    expected += "stroke\n";
  }
  expected += "showpage\n";
  path(&v, 3, segments);
  // Makes sure the data really holds the longest lines: with y = INT32_MAX the row is 100 -
  // 2147483647 = -2147483547.
  ASSERT_NE(expected.find("\n-2147483648 -2147483547 l\n"), std::string::npos);
  ASSERT_NE(expected.find("\n-2147483648.000 g\n"), std::string::npos);
  // The longest line takes 26 bytes with its newline, so blocks of 1 and 25 bytes are both too
  // short for it. Size 0 selects the default.
  for (size_t bytes : {size_t(0), size_t(1), size_t(25), size_t(64), size_t(4096)}) {
    kel::set_block_size(bytes);
    std::string page = plot(&v, "   segments: 4000, points: " + std::to_string(lines) + "\n");
    // The block size is global, so it goes back to the default before anything else runs.
    kel::set_block_size(0);
    EXPECT_TRUE(page == expected) << "block of " << bytes << " bytes";
  }
}
