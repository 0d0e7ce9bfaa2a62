// Path shading: the line drawer, paths flat and displaced, pixel-state codes as grey levels.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/process.h"

using testing_support::capture;
using testing_support::fails;

namespace {

using pixels = std::set<std::pair<int, int>>;  // (x, y)

kel_vars raster(uint32_t nx, uint32_t ny, uint32_t depth = 8) {
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.bit_depth = depth;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  return v;
}

// The set pixels, each checked to hold exactly full scale.
pixels drawn(const kel_vars &v, uint32_t full) {
  pixels p;
  for (uint32_t y = 0; y < v.ny; ++y)
    for (uint32_t x = 0; x < v.nx; ++x) {
      if (v.array[y][x] == 0) continue;
      EXPECT_EQ(v.array[y][x], full) << "at " << x << ", " << y;
      p.insert({int(x), int(y)});
    }
  return p;
}

void path(kel_vars *v, int dof, const testing_support::path_values &segments) {
  testing_support::build_path(v, dof, segments);
}

}  // namespace

TEST(ShadeLine, EveryOctantTruncatesTheMinorCoordinate) {
  struct line_case {
    int x0, y0, x1, y1;
    pixels expected;
  } cases[] = {
      {0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
      {0, 0, 2, 4, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}}},
      {4, 0, 0, 3, {{4, 0}, {3, 0}, {2, 1}, {1, 2}, {0, 3}}},  // row truncated, not rounded
      {4, 2, 0, 0, {{4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},  // 2/-4 = -0.5 from x 4 down
      {2, 4, 0, 0, {{2, 4}, {1, 3}, {1, 2}, {0, 1}, {0, 0}}},
      {0, 4, 2, 0, {{0, 4}, {0, 3}, {1, 2}, {1, 1}, {2, 0}}},
      {0, 3, 4, 0, {{0, 3}, {1, 2}, {2, 1}, {3, 0}, {4, 0}}},  // 2.25, 1.5, 0.75, 0
      {2, 0, 0, 4, {{2, 0}, {1, 1}, {1, 2}, {0, 3}, {0, 4}}},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},  // the diagonal takes the x loop
      {1, 2, 4, 2, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}},
      {3, 4, 3, 1, {{3, 4}, {3, 3}, {3, 2}, {3, 1}}},
      {2, 3, 2, 3, {{2, 3}}},
  };
  for (const auto &c : cases) {
    kel_vars v = raster(6, 6);
    kel_shade_line(&v, c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(drawn(v, 255), c.expected) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
  }
}

TEST(ShadeLine, SinglePrecisionSlopeCanEndOnePixelShort) {
  kel_vars v = raster(8, 11, 16);
  kel_shade_line(&v, 0, 0, 7, 10);  // 0.7 is held as 0.69999999
  EXPECT_EQ(v.array[10][6], 65535u);
  EXPECT_EQ(v.array[10][7], 0u);
  EXPECT_EQ(drawn(v, 65535).size(), 11u);
}

TEST(ShadeLine, PixelsOutsideTheRasterAreSkipped) {
  kel_vars v = raster(5, 4);
  kel_shade_line(&v, -3, 1, 8, 1);            // through, both ends outside
  kel_shade_line(&v, 2, -100000, 2, 100000);  // steep, far outside both ways
  kel_shade_line(&v, -2000000000, -2000000000, 2000000000, 2000000000);
  kel_shade_line(&v, 9, 9, 9, 9);
  pixels expected = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {2, 0}, {2, 2}, {2, 3}};
  for (int i = 0; i < 4; ++i) expected.insert({i, i});
  EXPECT_EQ(drawn(v, 255), expected);
}

TEST(ShadePath, ClearsToEightBitsAndDrawsOpenSegments) {
  kel_vars v = raster(6, 5, 16);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 6; ++x) v.array[y][x] = 777;
  // A square left open, a one-point segment, a segment reaching outside; z is ignored.
  path(&v, 3, {{{0, 0, 9}, {3, 0, 1}, {3, 3, 0}, {0, 3, 5}}, {{5, 0, 0}}, {{4, 4, 0}, {9, 4, 0}}});
  kel_shade_path(&v);
  EXPECT_EQ(v.bit_depth, 8u);
  pixels expected = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {0, 3}, {4, 4}, {5, 4}};
  EXPECT_EQ(drawn(v, 255), expected);  // (0, 1), (0, 2): not closed; (5, 0): one point draws nothing
  EXPECT_EQ(v.path->current, v.path->last);
  EXPECT_EQ(v.path->first->current, v.path->first->last);
}

TEST(ShadePathDisplace, GrowsTheGridAndShiftsByHeight) {
  kel_vars v = raster(100, 50, 16);
  v.dx = 10;
  v.dy = 5;
  v.dz = 2;
  v.nz = 4;
  // One point per segment is not drawn, so each level is a two-point segment from x 0 to x 1.
  path(&v, 3, {{{0, 10, 0}, {1, 10, 0}}, {{0, 20, 1}, {1, 20, 1}}, {{0, 30, 2}, {1, 30, 2}}, {{0, 40, 3}, {1, 40, 3}}});
  kel_shade_path_displace(&v);
  EXPECT_EQ(v.nx, 120u);
  EXPECT_EQ(v.ny, 70u);
  EXPECT_DOUBLE_EQ(v.dx, 12);
  EXPECT_DOUBLE_EQ(v.dy, 7);
  EXPECT_EQ(v.bit_depth, 8u);
  pixels expected;
  int shift[] = {20, 15, 10, 5};
  for (int z = 0; z < 4; ++z) {
    expected.insert({shift[z], 10 * (z + 1) + shift[z]});
    expected.insert({shift[z] + 1, 10 * (z + 1) + shift[z]});
  }
  EXPECT_EQ(drawn(v, 255), expected);
}

TEST(ShadePathDisplace, ShiftsLeavingTheRasterAreSkipped) {
  kel_vars v = raster(10, 10);
  v.dx = 10;
  v.dz = 5;
  v.nz = 2;  // n 5, scale 2.5: level 0 shifts by 5, level -10 by 30
  path(&v, 3, {{{0, 0, -10}, {9, 0, -10}}, {{9, 14, 0}, {9, 0, 0}}});
  kel_shade_path_displace(&v);
  ASSERT_EQ(v.nx, 15u);
  pixels expected;
  for (int y = 5; y <= 14; ++y) expected.insert({14, y});  // rows 15 to 19 fall outside
  EXPECT_EQ(drawn(v, 255), expected);
}

TEST(ShadePathDisplace, ExtremeLevelsShiftFarWithoutOverflow) {
  kel_vars v = raster(10, 10);
  v.dx = 10;
  v.dz = 5;
  v.nz = 1;  // n 5, scale 5: the two ends shift by about +-1.07e10 pixels
  path(&v, 3, {{{0, 0, -2147483647 - 1}, {0, 0, 2147483647}}});
  kel_shade_path_displace(&v);
  pixels expected;
  for (int i = 0; i < 15; ++i) expected.insert({i, i});
  EXPECT_EQ(drawn(v, 255), expected);
}

TEST(ShadePathDisplace, NoHeightRangeIsTheFlatView) {
  kel_vars v = raster(7, 6, 16);
  uint32_t **old = v.array;
  v.dx = 7;
  v.nz = 3;
  path(&v, 3, {{{1, 1, 2}, {4, 1, 0}}});
  kel_shade_path_displace(&v);
  EXPECT_EQ(v.nx, 7u);
  EXPECT_EQ(v.ny, 6u);
  EXPECT_DOUBLE_EQ(v.dx, 7);
  EXPECT_EQ(v.array, old);
  EXPECT_EQ(drawn(v, 255), (pixels{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  // Flat, the view needs no z: a two-axis path is drawn too (kel preview --oblique of a flat job).
  path(&v, 2, {{{0, 5}, {3, 2}}});
  kel_shade_path_displace(&v);
  EXPECT_EQ(v.nx, 7u);
  EXPECT_EQ(drawn(v, 255), (pixels{{0, 5}, {1, 4}, {2, 3}, {3, 2}}));
}

TEST(ShadePathDisplace, RefusesPathsWithoutHeightsAndBadGrids) {
  kel_vars v = raster(10, 10);
  v.dx = 10;
  v.dz = 1;
  v.nz = 2;
  path(&v, 2, {{{1, 1}, {2, 2}}});
  EXPECT_EQ(fails([&] { kel_shade_path_displace(&v); }),
            "kel: oops -- displaced view needs a path of three axis values per point\n");
  path(&v, 3, {{{1, 1, 0}, {2, 2}}});  // a point short of its z
  EXPECT_EQ(fails([&] { kel_shade_path_displace(&v); }),
            "kel: oops -- displaced view needs a path of three axis values per point\n");
  path(&v, 3, {{{1, 1, 0}, {2, 2, 1}}});
  v.dz = -1;
  EXPECT_EQ(fails([&] { kel_shade_path_displace(&v); }),
            "kel: oops -- displaced view of nx 10, nz 2, dx 10.000000, dz -1.000000 is out of range\n");
  v.dz = 1;
  v.nz = 0;
  EXPECT_EQ(fails([&] { kel_shade_path_displace(&v); }),
            "kel: oops -- displaced view of nx 10, nz 0, dx 10.000000, dz 1.000000 is out of range\n");
  EXPECT_EQ(v.nx, 10u);  // nothing changed by a refusal
}

// What a picture would fill is weighed before anything changes: the raster kel_shade_path clears
// (the .path reader's costs nothing until then) and the one kel_shade_path_displace allocates.
TEST(ShadePath, RastersBeyondTheMemoryLimitRefused) {
  std::string name = testing_support::scratch() + "/huge.path";
  testing_support::write_file(name, "3\nmm mm mm\n1000000 1000000 2\n100 100 1\n0 0 0\n.\n1 2 0\n3 4 1\n");
  kel_vars v = init_vars();
  capture([&] { kel_read_path(&v, name.c_str()); });  // reads fine at any limit
  kel_memory_limit(double(1u << 30));
  EXPECT_EQ(fails([&] { kel_shade_path(&v); }),
            "kel: oops -- a raster of 1000000 x 1000000 pixels needs 3814705 MiB, more than the memory limit of 1024 "
            "MiB\n");
  EXPECT_EQ(fails([&] { kel_shade_path_displace(&v); }),  // n = 10000 pixels more each way
            "kel: oops -- a raster of 1010000 x 1010000 pixels needs 3891381 MiB, more than the memory limit of 1024 "
            "MiB\n");
  EXPECT_EQ(v.nx, 1000000u);
  EXPECT_EQ(v.bit_depth, 0u);

  kel_vars small = raster(500, 500);
  small.dx = 25;
  small.dz = 1;  // n = 20
  small.nz = 2;
  path(&small, 3, {{{1, 1, 0}, {2, 2, 1}}});
  kel_memory_limit(1 << 20);  // 500 x 500 samples and their rows fit (0.96 MiB); 520 x 520 do not
  kel_shade_path(&small);
  EXPECT_EQ(fails([&] { kel_shade_path_displace(&small); }),
            "kel: oops -- a raster of 520 x 520 pixels needs 2 MiB, more than the memory limit of 1 MiB\n");
  EXPECT_EQ(small.nx, 500u);
  kel_memory_limit(0);
  kel_shade_path_displace(&small);
  EXPECT_EQ(small.nx, 520u);
}

TEST(ShadeStates, CodesBecomeGreyLevels) {
  kel_vars v = raster(16, 2);
  // interior | north, east, south, west, stop; empty; interior | edge; interior;
  // interior | corner, edge | corner2, corner alone, edge alone, and values no test takes.
  uint32_t in[] = {5, 13, 17, 9, 21, 0, 3, 1, 25, 30, 24, 2, 4 | 32, 64, 28, 3 | 32};
  uint32_t out[] = {200, 150, 100, 50, 25, 0, 128, 255, 255, 128, 24, 128, 200, 64, 28, 128};
  for (int i = 0; i < 16; ++i) v.array[1][i] = in[i];
  v.bit_depth = 12;
  kel_shade_states(&v);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v.array[1][i], out[i]) << "sample " << in[i];
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v.array[0][i], 0u);
  EXPECT_EQ(v.bit_depth, 12u);
}
