// kel board on a two-sided board: the bottom copper mirrored about the flip axis so that the
// board turned over lands on its holes, and the alignment pins symmetric about that axis, checked
// from the G-code as rs274 runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/canon.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

using move = kel_test::canon_move;

// The feed and rapid moves rs274 makes of a G-code file, which it must run to its end.
std::vector<move> moves_of(const std::string &file) { return kel_test::canonical_moves(file); }

// Each visit of the tool below the surface, by the centre and half size of its box and its depth.
struct visit {
  double centre[2], half[2], deepest;
};
std::vector<visit> visits_of(const std::vector<move> &moves) {
  std::vector<visit> out;
  bool up = true;
  for (const move &m : moves) {
    if (m.z >= 0 || !m.feed) {
      up = up || m.z >= 0;
      continue;
    }
    if (up) out.push_back({{m.x, m.y}, {m.x, m.y}, m.z});  // low and high corners for now
    up = false;
    visit &v = out.back();
    v.centre[0] = std::min(v.centre[0], m.x), v.half[0] = std::max(v.half[0], m.x);
    v.centre[1] = std::min(v.centre[1], m.y), v.half[1] = std::max(v.half[1], m.y);
    v.deepest = std::min(v.deepest, m.z);
  }
  for (visit &v : out)
    for (int a = 0; a < 2; ++a) {
      const double low = v.centre[a], high = v.half[a];
      v.centre[a] = (low + high) / 2, v.half[a] = (high - low) / 2;
    }
  return out;
}

std::string line_of(const std::string &text, const std::string &start) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

// A 20 x 14 mm board in mm of the design: three plated holes with pads on both sides, a pad on
// each side alone, so that a bottom job not mirrored, or mirrored about another line, misses.
const double holes[3][2] = {{5, 4}, {15, 4}, {8, 10}};
const double bottom_only[2] = {3, 11}, top_only[2] = {16, 11};
const double pad = 1.6, box[4] = {0, 0, 20, 14};  // left, bottom, right, top

std::string flashes(const std::vector<std::array<double, 2>> &at) {
  std::string text = "%FSLAX46Y46*%\n%MOMM*%\n%ADD11C,1.600000*%\nD11*\n";
  for (const auto &p : at)
    text += "X" + std::to_string(long(p[0] * 1e6)) + "Y" + std::to_string(long(p[1] * 1e6)) + "D03*\n";
  return text + "M02*\n";
}

std::string design_folder(bool bottom = true) {
  const std::string dir = scratch();
  std::vector<std::array<double, 2>> top, under;
  for (const auto &h : holes) top.push_back({h[0], h[1]}), under.push_back({h[0], h[1]});
  top.push_back({top_only[0], top_only[1]});
  under.push_back({bottom_only[0], bottom_only[1]});
  write_file(dir + "/t-F_Cu.gbr", flashes(top));
  if (bottom) write_file(dir + "/t-B_Cu.gbr", flashes(under));
  write_file(dir + "/t-Edge_Cuts.gbr",
             "%FSLAX46Y46*%\n%MOMM*%\n%ADD10C,0.100000*%\nD10*\nX0Y0D02*\nX20000000Y0D01*\nX20000000Y14000000D01*\n"
             "X0Y14000000D01*\nX0Y0D01*\nM02*\n");
  std::string drill = "M48\nMETRIC\nT1C0.8\n%\nT1\n";
  for (const auto &h : holes) drill += "X" + std::to_string(h[0]) + "Y" + std::to_string(h[1]) + "\n";
  write_file(dir + "/t-PTH.drl", drill + "M30\n");
  return dir;
}

// Both sides milled and turned over as the report says: at 1270 dpi (0.02 mm pixels, so the
// pads lie on pixel edges and render symmetric), the cut-out's 0.8 mm tool, pins drilled with a
// 1.2 mm bit so that their places are single plunges.
TEST(TwoSides, BottomMirroredOntoTheHolesAndPinsSymmetric) {
  if (interpreter().empty()) GTEST_SKIP() << "rs274 is not installed";
  const struct {
    std::vector<std::string> args;
    int flip;     // the axis mirrored: 0 x, 1 y
    double axis;  // in the jobs' coordinates; NAN: the middle of the board's box
    int pins;
    double pin_depth;
  } cases[] = {
      {{"--pins", "2"}, 0, NAN, 2, 2},
      {{"--flip", "y", "--flip-axis", "12.5", "--pins", "4", "--pin-depth", "1.5"}, 1, 12.5, 4, 1.5},
      {{"--flip-axis", "11"}, 0, 11, 0, 0},
  };
  const std::string dir = design_folder();
  const double tool = 0.4, cut_tool = 0.8, board_depth = 1.7, pixel = 0.02, pin = 1.2;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    const std::string out = scratch() + "/out";
    std::vector<std::string> args = {"board",   dir,          out,    "--machine", "grbl", "--drills",
                                     "0.8,1.2", "--dpi",      "1270", "--passes",  "1",    "--pin-diameter",
                                     "1.2",     "--two-sided"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const split r = run_kel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    double size[2], left, bottom, shift[2];
    char sign[2];
    ASSERT_EQ(sscanf(line_of(r.out, "   frame: ").c_str(),
                     "   frame: %lf x %lf mm from (%lf, %lf) at 1270 dpi: the design's (x, y) is the jobs' (x %c %lf, "
                     "y %c %lf) mm",
                     &size[0], &size[1], &left, &bottom, &sign[0], &shift[0], &sign[1], &shift[1]),
              8)
        << r.out;
    for (int k = 0; k < 2; ++k) shift[k] *= sign[k] == '-' ? -1 : 1;
    const int f = c.flip;
    const double axis = std::isnan(c.axis) ? (box[f] + box[f + 2]) / 2 + shift[f] : c.axis;
    char said[128];
    snprintf(said, sizeof said, "milled mirrored about %c = %.3f mm", f ? 'y' : 'x', axis);
    EXPECT_TRUE(has(line_of(r.out, "   bottom copper: "), said)) << r.out;
    EXPECT_TRUE(has(line_of(r.out, "wrote "), c.pins
                                                  ? "in the order to mill them: pins, traces, drills, bottom, cut-out"
                                                  : "in the order to mill them: traces, drills, bottom, cut-out"))
        << r.out;
    auto mirrored = [&](double x, double y) {
      std::array<double, 2> p = {x, y};
      p[f] = 2 * axis - p[f];
      return p;
    };

    // The bottom job, mirrored back, rings each bottom pad at the tool's radius; none rings the
    // pad of the top alone.
    const std::vector<visit> rings = visits_of(moves_of(out + "/bottom.nc"));
    ASSERT_EQ(rings.size(), 4u);
    auto ring_at = [&](double x, double y) {
      const std::array<double, 2> p = mirrored(x + shift[0], y + shift[1]);
      return std::find_if(rings.begin(), rings.end(),
                          [&](const visit &v) { return std::hypot(v.centre[0] - p[0], v.centre[1] - p[1]) <= 0.01; });
    };
    for (const auto &h : {holes[0], holes[1], holes[2], bottom_only}) {
      const auto ring = ring_at(h[0], h[1]);
      ASSERT_NE(ring, rings.end()) << h[0] << ", " << h[1];
      for (int a = 0; a < 2; ++a) EXPECT_NEAR(ring->half[a], pad / 2 + tool / 2, pixel);
    }
    EXPECT_EQ(ring_at(top_only[0], top_only[1]), rings.end());

    // The registration: every hole drilled, from the drill program, has a bottom ring whose
    // centre, mirrored back, lies on it.
    const std::vector<visit> drilled = visits_of(moves_of(out + "/drills.nc"));
    ASSERT_EQ(drilled.size(), 3u);
    for (const visit &d : drilled) {
      const auto found = std::find_if(rings.begin(), rings.end(), [&](const visit &v) {
        const std::array<double, 2> back = mirrored(v.centre[0], v.centre[1]);
        return std::hypot(back[0] - d.centre[0], back[1] - d.centre[1]) <= 0.01;
      });
      EXPECT_NE(found, rings.end()) << d.centre[0] << ", " << d.centre[1];
    }

    moves_of(out + "/traces.nc");
    moves_of(out + "/cutout.nc");
    if (!c.pins) {
      EXPECT_FALSE(exists(out + "/pins.nc"));
      continue;
    }
    // The pins: each turned over lands on a pin within 0.001 mm; outside the cut-out's path
    // round the outline; through the board and pin_depth into the spoilboard.
    const std::vector<visit> pins = visits_of(moves_of(out + "/pins.nc"));
    ASSERT_EQ(int(pins.size()), c.pins);
    for (const visit &p : pins) {
      const std::array<double, 2> q = mirrored(p.centre[0], p.centre[1]);
      EXPECT_TRUE(std::any_of(pins.begin(), pins.end(),
                              [&](const visit &o) {
                                return std::fabs(o.centre[0] - q[0]) <= 0.001 && std::fabs(o.centre[1] - q[1]) <= 0.001;
                              }))
          << p.centre[0] << ", " << p.centre[1];
      const double x = p.centre[0] - shift[0], y = p.centre[1] - shift[1];
      const double beyond = std::max({box[0] - x, x - box[2], box[1] - y, y - box[3]});
      EXPECT_GE(beyond, cut_tool + pin / 2) << x << ", " << y;
      EXPECT_NEAR(p.deepest, -(board_depth + c.pin_depth), 1e-9);
    }
  }
}

// The bottom of a board of images: a pad off the middle lands mirrored about the images' middle.
TEST(TwoSides, BottomImageMirrored) {
  if (interpreter().empty()) GTEST_SKIP() << "rs274 is not installed";
  const std::string dir = scratch();
  // 200 x 100 pixels at 1000 dpi; the bottom's pad a 40-pixel square from column 20, row 30, the
  // top's a 20-pixel one on the other side.
  std::vector<std::vector<uint32_t>> traces(100, std::vector<uint32_t>(200, 0)), interior = traces, bottom = traces;
  for (int i = 30; i < 70; ++i)
    for (int j = 20; j < 60; ++j) bottom[i][j] = 255;
  for (int i = 20; i < 80; ++i)
    for (int j = 20; j < 180; ++j) interior[i][j] = 255;
  for (int i = 40; i < 60; ++i)
    for (int j = 140; j < 160; ++j) traces[i][j] = 255;
  write_grey_png(dir + "/t.png", traces, 1000);
  write_grey_png(dir + "/i.png", interior, 1000);
  write_grey_png(dir + "/b.png", bottom, 1000);
  const split r = run_kel({"board", dir + "/t.png", dir + "/i.png", dir + "/out", "--machine", "grbl", "--bottom",
                           dir + "/b.png", "--passes", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const double pixel = 0.0254, width = 200 * pixel;
  const std::vector<visit> rings = visits_of(moves_of(dir + "/out/bottom.nc"));
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_NEAR(rings[0].centre[0], width - 40 * pixel, 0.01);
  EXPECT_NEAR(rings[0].centre[1], 50 * pixel, 0.01);
  EXPECT_TRUE(has(r.out, "turn the board over about x = 2.540 mm, then run " + dir + "/out/bottom.nc")) << r.out;
}

// Refused before anything is written, named by the options at fault.
TEST(TwoSides, Refusals) {
  const std::string dir = design_folder(), one = design_folder(false), out = scratch() + "/out";
  std::vector<std::vector<uint32_t>> small(50, std::vector<uint32_t>(80, 0)), large(60, std::vector<uint32_t>(80, 0));
  write_grey_png(dir + "/s.png", small, 1000);
  write_grey_png(dir + "/l.png", large, 1000);
  const std::vector<std::string> board = {"board", dir, out, "--machine", "grbl", "--drills", "0.8", "--two-sided"};
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of the message
  } cases[] = {
      {{"--pins", "3"}, 2, "kel: oops -- --pins must be 0, 2 or 4, not 3\n"},
      {{"--flip", "z"}, 2, "kel: oops -- --flip must be x or y, not z\n"},
      {{"--flip-axis", "300"},
       255,
       "kel: oops -- bottom: job leaves the work area of the GRBL router (300.0 x 180.0 mm): x 581.59 to"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = board;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const split r = run_kel(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(exists(out));
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } others[] = {
      {{"board", dir + "/s.png", dir + "/s.png", out, "--bottom", dir + "/l.png"},
       255,
       "kel: oops -- " + dir + "/s.png (80 x 50 px, 2.03 x 1.27 mm) and " + dir +
           "/l.png (80 x 60 px, 2.03 x 1.52 mm) differ: the bottom copper must have the traces' size and resolution\n"},
      {{"board", one, out, "--two-sided", "--drills", "0.8"},
       255,
       "kel: oops -- " + one +
           ": no bottom copper layer to mill (a Gerber with %TF.FileFunction,Copper,...,Bot or a name with B_Cu or "
           ".gbl)\n"},
      {{"board", dir, out, "--pins", "2"}, 2, "kel: oops -- --pins are for a two-sided board: give --two-sided\n"},
      {{"board", dir, out, "--flip-axis", "10"},
       2,
       "kel: oops -- --flip-axis is for a two-sided board: give --two-sided\n"},
  };
  for (const auto &c : others) {
    SCOPED_TRACE(c.args[1]);
    const split r = run_kel(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(out));
  }
}

}  // namespace
