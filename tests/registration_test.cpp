// Jobs of one board at two resolutions register: the traces at 1000 dpi and the cut-out at
// 500 dpi, milled by kel mill, put the same feature at the same place in their RML.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// A grey PNG of width x height pixels at dpi, white inside the rectangles of keep and black in
// those of cut (drawn after keep); each rectangle is {left, top, right, bottom} in pixels of
// the 1000 dpi drawing, ends exclusive, so one design draws at 1000 and at 500 dpi.
using box = std::vector<int>;
void draw(const std::string &name, int dpi, const std::vector<box> &keep, const std::vector<box> &cut) {
  const int scale = 1000 / dpi;
  const uint32_t nx = 800 / scale, ny = 600 / scale;
  std::vector<std::vector<uint32_t>> samples(ny, std::vector<uint32_t>(nx, 0));
  auto fill = [&](const box &b, uint32_t value) {
    for (int row = b[1] / scale; row < b[3] / scale; ++row)
      for (int column = b[0] / scale; column < b[2] / scale; ++column) samples[row][column] = value;
  };
  for (const box &b : keep) fill(b, 255);
  for (const box &b : cut) fill(b, 0);
  write_grey_png(name, samples, dpi);
}

using contour = rml_contour;

// The smallest contour: the one around the pad in the traces, around the hole in the cut-out.
contour smallest(const std::vector<contour> &all) {
  EXPECT_FALSE(all.empty());
  if (all.empty()) return contour{};
  return *std::min_element(all.begin(), all.end(),
                           [](const contour &a, const contour &b) { return a.size[0] < b.size[0]; });
}

// The design, 20.32 x 15.24 mm: a 3.05 mm square pad with a hole of the same size through the
// board under it, its centre 6.604 mm from the left and 6.096 mm from the front; the board
// 1.016 mm in from the image's edges.
const box pad = {200, 300, 320, 420}, board = {40, 40, 760, 560};
const double pad_centre[2] = {6.604, 6.096};

TEST(Registration, TracesAndCutOutAtTwoResolutionsLineUp) {
  const std::string dir = scratch();
  draw(dir + "/traces.png", 1000, {pad}, {});
  draw(dir + "/interior.png", 500, {board}, {pad});
  const std::vector<std::string> traces = {dir + "/traces.png", "--tool", "0.4"},
                                 cutout = {dir + "/interior.png", "--tool", "0.8"};
  auto mill = [&](std::vector<std::string> job, const std::string &out, const char *depth) {
    std::vector<std::string> args{"mill", job[0], out, "--zmin", depth};
    args.insert(args.end(), job.begin() + 1, job.end());
    split r = run_kel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return rml_contours(read_file(out));
  };
  const std::vector<contour> t = mill(traces, dir + "/traces.rml", "-0.1"),
                             c = mill(cutout, dir + "/cutout.rml", "-1.7");
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(c.size(), 2u);  // around the board and inside the hole
  const contour around_pad = smallest(t), in_hole = smallest(c);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k ? "y" : "x");
    EXPECT_NEAR(around_pad.centre[k], in_hole.centre[k], 0.01);
    EXPECT_NEAR(around_pad.centre[k], pad_centre[k], 0.03);  // half a coarse pixel, and truncation
  }

  // The pixel tracer's paths on tolvar's placement, with the last row one grid step above ymin:
  // the step is 0.0254 mm in the traces and 0.0508 mm in the cut-out, and their y no longer agree
  // within 0.01 mm.
  for (auto [job, name] : {std::pair{traces, "traces"}, std::pair{cutout, "cutout"}}) {
    std::vector<std::string> args{"trace", job[0], dir + "/" + name + ".path", "--contours", "pixel"};
    args.insert(args.end(), job.begin() + 1, job.end());
    ASSERT_EQ(run_kel(args).status, 0);
    ASSERT_EQ(run({TOLVAR_EXE, dir + "/" + name + ".path", dir + "/" + name + "-tolvar.rml"}).status, 0);
  }
  const contour old_pad = smallest(rml_contours(read_file(dir + "/traces-tolvar.rml"))),
                old_hole = smallest(rml_contours(read_file(dir + "/cutout-tolvar.rml")));
  EXPECT_NEAR(old_pad.centre[0], old_hole.centre[0], 0.01);
  EXPECT_GT(std::fabs(old_pad.centre[1] - old_hole.centre[1]), 0.01);
  EXPECT_NEAR(old_pad.centre[1] - around_pad.centre[1], 0.0254, 0.011);
  EXPECT_NEAR(old_hole.centre[1] - in_hole.centre[1], 0.0508, 0.011);
}

}  // namespace
