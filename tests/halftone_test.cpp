// kel_halftone: grid, stagger, radii, closed circles and refused parameters.
#include <gtest/gtest.h>

#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/process.h"

using testing_support::fails;
using testing_support::resident;

namespace {

using point = std::vector<int>;
using circle = std::vector<point>;

// An nx by ny raster of the given depth over dx mm, every sample value.
kel_vars raster(uint32_t nx, uint32_t ny, double dx, uint32_t value, uint32_t depth = 8) {
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.dx = dx;
  v.dy = dx * ny / nx;
  v.bit_depth = depth;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  for (uint32_t y = 0; y < ny; ++y)
    for (uint32_t x = 0; x < nx; ++x) v.array[y][x] = value;
  return v;
}

std::vector<circle> circles(const kel_vars &v) {
  EXPECT_EQ(v.path->dof, 2);
  return testing_support::values_of(v);
}

// The first point of each circle: its centre moved right by the radius.
std::vector<point> starts(const std::vector<circle> &c) {
  std::vector<point> out;
  for (const circle &k : c) out.push_back(k.front());
  return out;
}

TEST(Halftone, StaggeredGridOfClosedCircles) {
  // m = 2, p = 4: grid rows and columns at 2, 6 and 10; rows shifted by 0, 2, 0.
  kel_vars v = raster(16, 16, 16, 255);
  kel_halftone(&v, 1, 5, 4, 1, 0.5f, 0);
  std::vector<circle> c = circles(v);
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0], (circle{{4, 2}, {2, 4}, {0, 2}, {2, 0}, {4, 2}}));
  EXPECT_EQ(c[3], (circle{{6, 6}, {4, 8}, {2, 6}, {4, 4}, {6, 6}}));
  EXPECT_EQ(starts(c),
            (std::vector<point>{{4, 2}, {8, 2}, {12, 2}, {6, 6}, {10, 6}, {14, 6}, {4, 10}, {8, 10}, {12, 10}}));
  for (const circle &k : c) {
    ASSERT_EQ(k.size(), 5u);
    EXPECT_EQ(k.front(), k.back());
  }
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(v.array[y][x], 255u);
}

TEST(Halftone, StaggerOfZeroOrOneIsASquareGrid) {
  for (float stagger : {0.0f, 1.0f}) {
    SCOPED_TRACE(stagger);
    kel_vars v = raster(16, 16, 16, 255);
    kel_halftone(&v, 1, 5, 4, 1, stagger, 0);
    EXPECT_EQ(starts(circles(v)),
              (std::vector<point>{{4, 2}, {8, 2}, {12, 2}, {4, 6}, {8, 6}, {12, 6}, {4, 10}, {8, 10}, {12, 10}}));
  }
}

TEST(Halftone, SampleTakenAtTheUnshiftedGridPoint) {
  // Only (6, 6) is set; its circle lies 2 pixels to the right in the shifted second row.
  kel_vars v = raster(16, 16, 16, 0);
  v.array[6][6] = 255;
  kel_halftone(&v, 1, 5, 4, 1, 0.5f, 0);
  EXPECT_EQ(circles(v), (std::vector<circle>{{{10, 6}, {8, 8}, {6, 6}, {8, 4}, {10, 6}}}));
}

TEST(Halftone, RadiusAndMinimum) {
  struct {
    const char *what;
    uint32_t value, depth;
    int invert;
    float min_radius;
    size_t circles;
    point first;
  } cases[] = {
      {"full scale, inverted: radius 0", 255, 8, 1, 0.001f, 0, {}},
      {"zero, inverted: full radius", 0, 8, 1, 2, 9, {4, 2}},
      // 2 x 128 / 255 = 1.0039 in floating point; an integer division would give 1.
      {"radius is not an integer quotient", 128, 8, 0, 1.003f, 9, {3, 2}},
      {"below the minimum", 128, 8, 0, 1.004f, 0, {}},
      {"inverted grey", 127, 8, 1, 1.003f, 9, {3, 2}},
      {"16 bits", 65535, 16, 0, 2, 9, {4, 2}},
      {"16 bits, half scale", 32768, 16, 0, 1.1f, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kel_vars v = raster(16, 16, 16, c.value, c.depth);
    kel_halftone(&v, c.min_radius, 5, 4, 1, 0, c.invert);
    std::vector<circle> got = circles(v);
    ASSERT_EQ(got.size(), c.circles);
    if (c.circles) {
      EXPECT_EQ(got[0][0], c.first);
    } else {
      EXPECT_EQ(v.path->first, nullptr);
    }
  }
}

TEST(Halftone, ZeroSampleWithMinimumZeroIsAPoint) {
  kel_vars v = raster(16, 16, 16, 0);
  kel_halftone(&v, 0, 4, 4, 1, 0, 0);
  std::vector<circle> c = circles(v);
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0], (circle{{2, 2}, {2, 2}, {2, 2}, {2, 2}}));
}

TEST(Halftone, RastersWithoutGridPoints) {
  // m = 2 with nx / dx = 1 pixel per mm and size 4.
  struct {
    uint32_t nx, ny;
    size_t circles;
  } cases[] = {{16, 4, 0}, {16, 3, 0}, {16, 2, 0}, {4, 16, 0}, {2, 16, 0}, {16, 5, 3}, {5, 16, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny);
    kel_vars v = raster(c.nx, c.ny, c.nx, 255);
    kel_halftone(&v, 1, 5, 4, 1, 0, 0);
    EXPECT_EQ(circles(v).size(), c.circles);
  }
}

TEST(Halftone, ParametersWithoutAGridRefused) {
  struct {
    uint32_t nx, ny;
    int points;
    float size, spacing;
    const char *line;
  } cases[] = {
      {16, 16, 1, 4, 1, "kel: oops -- halftone needs at least 2 points per circle, not 1\n"},
      {16, 16, 0, 4, 1, "kel: oops -- halftone needs at least 2 points per circle, not 0\n"},
      {16, 16, 5, 1.9f, 1, "kel: oops -- halftone cell radius 0 and pitch 0 must both be at least 1\n"},
      {16, 16, 5, 4, 0, "kel: oops -- halftone cell radius 2 and pitch 0 must both be at least 1\n"},
      {16, 16, 5, 4, 0.2f, "kel: oops -- halftone cell radius 2 and pitch 0 must both be at least 1\n"},
      {16, 16, 5, 34, 1, "kel: oops -- halftone cell radius 17 exceeds the 16 by 16 raster\n"},
      {32, 16, 5, 34, 1, "kel: oops -- halftone cell radius 17 exceeds the 32 by 16 raster\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    kel_vars v = raster(c.nx, c.ny, c.nx, 255);
    kel_path_start(&v, 3);
    kel_path_type *before = v.path;
    EXPECT_EQ(fails([&] { kel_halftone(&v, 1, c.points, c.size, c.spacing, 0, 0); }), c.line);
    EXPECT_EQ(v.path, before);
  }
}

TEST(Halftone, CellRadiusEqualToTheRasterAccepted) {
  kel_vars v = raster(16, 16, 16, 255);
  kel_halftone(&v, 1, 5, 32, 1, 0, 0);
  EXPECT_EQ(v.path->dof, 2);
  EXPECT_EQ(v.path->first, nullptr);
}

// The cosines and sines of a call last for the call: a hundred calls on one record grow it by
// their paths alone (one circle of 5000 points, 440 KB), not by scratch memory as well (80 KB).
TEST(Halftone, HundredCallsGrowByTheirPathsAlone) {
  if (kel::sanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks resident";
  kel_vars v = raster(32, 32, 32, 0);  // m = 8, p = 16: one grid point, at (8, 8)
  v.array[8][8] = 255;
  const int points = 5000;
  kel_halftone(&v, 1, points, 16, 1, 0, 0);
  ASSERT_EQ(circles(v).size(), 1u);
  size_t before = resident();
  for (int call = 0; call < 100; ++call) kel_halftone(&v, 1, points, 16, 1, 0, 0);
  const size_t paths = 100 * (points * sizeof(kel_point_type) + points * 2 * sizeof(kel_axis_type));
  EXPECT_LT(resident() - before, paths + (size_t(4) << 20));
}

// The path a halftone would build is weighed before anything changes.
TEST(Halftone, PathBeyondTheMemoryLimitRefused) {
  kel_vars v = raster(16, 16, 16, 255);
  kel_path_start(&v, 3);
  kel_path_type *before = v.path;
  kel_memory_limit(1 << 20);
  // Nine circles of 2000 points: 9 x (40 + 2000 x 88) bytes and 32000 of angles.
  EXPECT_EQ(fails([&] { kel_halftone(&v, 1, 2000, 4, 1, 0, 0); }),
            "kel: oops -- a halftone of 9 circles of 2000 points needs 2 MiB, more than the memory limit of 1 MiB\n");
  EXPECT_EQ(v.path, before);
  kel_halftone(&v, 1, 1000, 4, 1, 0, 0);  // 0.8 MiB: within it
  EXPECT_EQ(circles(v).size(), 9u);
  // Only circles that are emitted count: a raster of zeros needs nothing.
  kel_vars dark = raster(16, 16, 16, 0);
  kel_halftone(&dark, 1, 20000000, 4, 1, 0, 0);
  EXPECT_EQ(dark.path->first, nullptr);
  kel_memory_limit(double(1u << 30));
  EXPECT_EQ(fails([&] { kel_halftone(&v, 1, 2000000000, 4, 1, 0, 0); }),
            "kel: oops -- a halftone of 9 circles of 2000000000 points needs 1541138 MiB, more than the memory limit "
            "of 1024 MiB\n");
  kel_memory_limit(0);
}

}  // namespace
