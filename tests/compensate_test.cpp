// Tool compensation against a direct maximum over the tool's footprint, on random and built
// height rasters, and the shapes a flat end mill and a ball leave over a spike and a plane.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/process.h"

using testing_support::fails;

namespace {

// A 16-bit height raster over dz mm from zmin, its samples from f(x, y).
kel_vars heights(uint32_t nx, uint32_t ny, double dz, double zmin, const std::function<uint32_t(int, int)> &f) {
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.nz = 1;
  v.bit_depth = 16;
  v.dx = nx;
  v.dy = ny;
  v.dz = dz;
  v.zmin = zmin;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  for (uint32_t y = 0; y < ny; ++y)
    for (uint32_t x = 0; x < nx; ++x) v.array[y][x] = f(int(x), int(y));
  return v;
}

double height(const kel_vars &v, uint32_t s) { return v.zmin + v.dz * double(s) / 65535.0; }

// The oracle: every pixel of the footprint visited.
std::vector<std::vector<double>> direct(const kel_vars &v, int shape, double radius, double pixel) {
  const int64_t nx = v.nx, ny = v.ny, reach = int64_t(radius);
  const double r2 = radius * radius;
  std::vector<std::vector<double>> out(ny, std::vector<double>(nx));
  for (int64_t y = 0; y < ny; ++y)
    for (int64_t x = 0; x < nx; ++x) {
      double best = -INFINITY;
      for (int64_t j = -reach; j <= reach; ++j)
        for (int64_t i = -reach; i <= reach; ++i) {
          const int64_t q = i * i + j * j;
          if (double(q) > r2 || y + j < 0 || y + j >= ny || x + i < 0 || x + i >= nx) continue;
          const double h = height(v, v.array[y + j][x + i]);
          best = std::max(best, shape == kel_tool_ball ? h - pixel * (radius - std::sqrt(r2 - double(q))) : h);
        }
      out[y][x] = best;
    }
  return out;
}

// Compares the operation with the oracle pixel by pixel, naming the first pixel that differs.
void check(kel_vars &v, int shape, double radius, double pixel, const std::string &what) {
  SCOPED_TRACE(what + (shape == kel_tool_ball ? ", ball" : ", flat") + " of radius " + std::to_string(radius));
  const std::vector<std::vector<double>> want = direct(v, shape, radius, pixel);
  double **got = kel_compensate(&v, shape, radius, pixel);
  int wrong = 0;
  for (uint32_t y = 0; y < v.ny; ++y)
    for (uint32_t x = 0; x < v.nx; ++x)
      if (got[y][x] != want[y][x] && wrong++ == 0)
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << got[y][x] << " instead of " << want[y][x];
  EXPECT_EQ(wrong, 0);
}

struct fixture {
  const char *name;
  uint32_t nx, ny;
  double dz, zmin;
  std::function<uint32_t(int, int)> sample;
};

uint32_t noise(int x, int y, uint32_t seed, uint32_t levels) {
  std::mt19937 random(seed + uint32_t(y) * 7919u + uint32_t(x) * 104729u);
  return uint32_t(random() % levels);
}

const std::vector<fixture> &fixtures() {
  static const std::vector<fixture> all = {
      {"spike", 21, 17, 10, 0, [](int x, int y) { return x == 10 && y == 8 ? 65535u : 0u; }},
      {"spike in a corner", 13, 11, 10, 0, [](int x, int y) { return x == 12 && y == 0 ? 65535u : 0u; }},
      {"step", 19, 15, 5, -2, [](int x, int) { return x < 9 ? 1000u : 50000u; }},
      {"diagonal step", 18, 16, 5, 0, [](int x, int y) { return x + y < 17 ? 20000u : 40000u; }},
      {"thin wall", 21, 13, 8, 0, [](int x, int) { return x == 7 ? 65535u : 100u; }},
      {"hole narrower than the tool", 19, 17, 3, 1,
       [](int x, int y) { return (x == 9 || x == 10) && y >= 6 && y <= 9 ? 0u : 60000u; }},
      {"empty pixels among a surface", 20, 14, 4, -6,
       [](int x, int y) { return noise(x, y, 3, 10) < 3 ? 0u : 30000u + noise(x, y, 4, 20000); }},
      {"random", 23, 17, 10, 0, [](int x, int y) { return noise(x, y, 1, 65536); }},
      {"random, three levels", 22, 15, 0.05, 0, [](int x, int y) { return noise(x, y, 2, 3); }},
      {"random, gentle", 24, 13, 0.002, 100, [](int x, int y) { return noise(x, y, 5, 65536); }},
      {"random, steep", 17, 19, 200, -50, [](int x, int y) { return noise(x, y, 6, 65536); }},
      // Heights that fall as the samples rise: the highest pixel holds the smallest sample.
      {"random, falling", 19, 16, -7, 3, [](int x, int y) { return noise(x, y, 12, 65536); }},
      {"hemisphere", 25, 25, 1.2, 0,
       [](int x, int y) {
         const double d2 = (x - 12) * (x - 12) + (y - 12) * (y - 12);
         return d2 < 144 ? uint32_t(65535 * std::sqrt(1 - d2 / 144)) : 0u;
       }},
      {"one row", 31, 1, 10, 0, [](int x, int y) { return noise(x, y, 7, 65536); }},
      {"one column", 1, 29, 10, 0, [](int x, int y) { return noise(x, y, 8, 65536); }},
  };
  return all;
}

// Radii from the pixel itself to a footprint wider than every raster, through the non-integral
// ones whose runs end between pixel centres.
const double radii[] = {0, 0.5, 1, 1.5, 2, 2.9, 3, 4.25, 6, 9.5, 40};

TEST(Compensate, FlatEndMillIsTheMaximumOverItsDisc) {
  for (const fixture &f : fixtures()) {
    kel_vars v = heights(f.nx, f.ny, f.dz, f.zmin, f.sample);
    for (double r : radii) check(v, kel_tool_flat, r, 0, f.name);
  }
}

TEST(Compensate, BallIsTheMaximumOfTheSurfaceLessTheSphere) {
  for (const fixture &f : fixtures()) {
    kel_vars v = heights(f.nx, f.ny, f.dz, f.zmin, f.sample);
    for (double r : radii) {
      check(v, kel_tool_ball, r, 0.1, f.name);
      check(v, kel_tool_ball, r, 0.0254, f.name);
    }
  }
}

// Larger rasters, where the envelope holds many arcs at once.
TEST(Compensate, LargerRandomRastersMatchTheDirectMaximum) {
  kel_vars rough = heights(70, 53, 2, 0, [](int x, int y) { return noise(x, y, 9, 65536); });
  kel_vars smooth = heights(64, 64, 5, 0, [](int x, int y) {
    return uint32_t(32767.5 * (1 + std::sin(x * 0.31) * std::cos(y * 0.17 + x * 0.05)));
  });
  // Taller than the bands of rows the work is cut into (64 rows, or twice the radius).
  kel_vars tall = heights(23, 301, 4, -1, [](int x, int y) { return noise(x, y, 11, 65536); });
  for (double r : {2.5, 12.3, 40.0}) {
    check(tall, kel_tool_flat, r, 0, "tall");
    check(tall, kel_tool_ball, r, 0.03, "tall");
  }
  for (double r : {7.0, 12.3, 25.0}) {
    check(rough, kel_tool_flat, r, 0, "rough");
    check(rough, kel_tool_ball, r, 0.05, "rough");
    check(smooth, kel_tool_ball, r, 0.02, "smooth");
    check(smooth, kel_tool_ball, r, 1.0, "smooth");
  }
}

// A gentle slope several blocks of columns wide, where most runs cannot raise a pixel, with a
// few tall spikes near the footprint's rim: each spike sets the maximum over a disc of pixels
// it lies far from in both rows and columns, so a run must not be passed over there.
TEST(Compensate, BallKeepsSpikesFarFromThePixelsTheyRaise) {
  kel_vars v = heights(130, 60, 2, 0, [](int x, int y) {
    const bool spike = (x == 20 && y == 4) || (x == 97 && y == 57) || (x == 126 && y == 30) || (x == 64 && y == 33);
    return spike ? 65535u : uint32_t(20000 + 40 * x + 25 * y);
  });
  for (double r : {12.3, 29.0}) {
    check(v, kel_tool_ball, r, 0.025, "slope with spikes");
    check(v, kel_tool_ball, r, 0.5, "slope with spikes");
  }
}

// Two arcs whose real crossing falls on a pixel centre, where the rounded heights decide by one
// unit in the last place: two pixels far above the floor, over 65.535 mm, under a ball of 1 mm
// pixels whose profile at the crossing is whole millimetres (offsets 3 and 4 of 5; 15 and 20 of
// 25). The first crossing comes a pixel after the later arc enters, the second far inside, where
// its estimate lands a pixel early and must be walked on. The bottom row holds the mirror image,
// so that each crossing is met from the other side too.
TEST(Compensate, BallWhereTwoArcsCrossOnAPixelCentre) {
  struct pair {
    double radius;
    int left, right;
    uint32_t low, high;
  };
  for (const pair &c : {pair{5, 10, 17, 6002, 7002}, pair{25, 30, 65, 20005, 25005}}) {
    const int width = c.right + 40;
    kel_vars v = heights(width, 2 * int(c.radius) + 3, 65.535, 0, [&](int x, int y) {
      if (y == 0) return x == c.left ? c.low : x == c.right ? c.high : 0u;
      if (y == 2 * int(c.radius) + 2) return width - 1 - x == c.left ? c.low : width - 1 - x == c.right ? c.high : 0u;
      return 0u;
    });
    check(v, kel_tool_ball, c.radius, 1, "arcs crossing on a pixel");
  }
}

// A flat end mill over a single spike sits on it wherever the spike is under its disc: a plateau
// of the pixels within 2.5 pixels, at the spike's height; the floor elsewhere.
TEST(Compensate, FlatEndMillOverASpikeLeavesADiscPlateau) {
  kel_vars v = heights(9, 9, 8, -1, [](int x, int y) { return x == 4 && y == 4 ? 65535u : 0u; });
  double **t = kel_compensate(&v, kel_tool_flat, 2.5, 0);
  const char *plateau[] = {
      ".........",  //
      ".........",  //
      "...###...",  //
      "..#####..",  //
      "..#####..",  //
      "..#####..",  //
      "...###...",  //
      ".........",  //
      ".........",  //
  };
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) {
      const bool raised = plateau[y][x] == '#';
      EXPECT_EQ(t[y][x], raised ? 7.0 : -1.0) << "pixel (" << x << ", " << y << ")";
    }
}

// A ball over a spike traces the sphere upside down around it: dropped by its profile at each
// offset, down to the spike less the ball's radius at the footprint's edge.
TEST(Compensate, BallOverASpikeTracesTheSphere) {
  kel_vars v = heights(11, 11, 10, 0, [](int x, int y) { return x == 5 && y == 5 ? 65535u : 0u; });
  double **t = kel_compensate(&v, kel_tool_ball, 4, 0.5);  // a ball of 2 mm
  EXPECT_EQ(t[5][5], 10.0);
  EXPECT_EQ(t[5][6], 10 - 0.5 * (4 - std::sqrt(15.0)));
  EXPECT_EQ(t[7][7], 10 - 0.5 * (4 - std::sqrt(8.0)));
  EXPECT_EQ(t[5][1], 8.0);  // on the footprint's edge: the ball's full radius below
  EXPECT_EQ(t[1][1], 0.0);  // beyond it: the floor
  EXPECT_EQ(t[5][0], 0.0);
}

// Over a plane the ball rests on it whatever its size, exactly: its profile is 0 under its tip.
TEST(Compensate, BallOverAPlaneGivesThePlane) {
  kel_vars v = heights(15, 12, 3, -2.5, [](int, int) { return 40000u; });
  const double plane = height(v, 40000);
  for (double r : {0.0, 1.0, 3.3, 7.0, 100.0})
    for (double pixel : {0.01, 0.1, 1.0}) {
      double **t = kel_compensate(&v, kel_tool_ball, r, pixel);
      for (uint32_t y = 0; y < v.ny; ++y)
        for (uint32_t x = 0; x < v.nx; ++x) ASSERT_EQ(t[y][x], plane) << "radius " << r << ", pixel " << pixel;
    }
}

// The result is new memory of the record's; the raster and the grid stay as they were.
TEST(Compensate, LeavesTheRecordAsItWas) {
  kel_vars v = heights(12, 10, 4, 0, [](int x, int y) { return noise(x, y, 10, 65536); });
  const kel_vars before = v;
  std::vector<uint32_t> samples(v.array[0], v.array[0] + 120);
  double **t = kel_compensate(&v, kel_tool_ball, 3, 0.1);
  EXPECT_NE(static_cast<void *>(t), static_cast<void *>(v.array));
  EXPECT_EQ(v.array, before.array);
  EXPECT_EQ(v.nx, before.nx);
  EXPECT_EQ(v.ny, before.ny);
  EXPECT_EQ(v.dz, before.dz);
  EXPECT_EQ(v.bit_depth, before.bit_depth);
  EXPECT_EQ(std::vector<uint32_t>(v.array[0], v.array[0] + 120), samples);
  kel_vars none = heights(0, 0, 1, 0, [](int, int) { return 0u; });
  EXPECT_NE(kel_compensate(&none, kel_tool_flat, 5, 0), nullptr);  // an empty raster gives no rows
}

TEST(Compensate, RefusesToolsItCannotShape) {
  kel_vars v = heights(4, 4, 1, 0, [](int, int) { return 0u; });
  struct refusal {
    int shape;
    double radius, pixel;
    const char *text;
  };
  const refusal cases[] = {
      {2, 1, 0.1, "kel: oops -- tool shape 2 is neither flat (0) nor ball (1)\n"},
      {-1, 1, 0.1, "kel: oops -- tool shape -1 is neither flat (0) nor ball (1)\n"},
      {kel_tool_flat, -0.5, 0.1, "kel: oops -- tool radius of -0.5 pixels: give 0 to 1048576\n"},
      {kel_tool_ball, NAN, 0.1, "kel: oops -- tool radius of nan pixels: give 0 to 1048576\n"},
      {kel_tool_flat, 2e6, 0.1, "kel: oops -- tool radius of 2e+06 pixels: give 0 to 1048576\n"},
      {kel_tool_ball, 3, 0, "kel: oops -- ball over pixels of 0 mm: give a pixel size above 0\n"},
      {kel_tool_ball, 3, INFINITY, "kel: oops -- ball over pixels of inf mm: give a pixel size above 0\n"},
  };
  for (const refusal &c : cases) EXPECT_EQ(fails([&] { kel_compensate(&v, c.shape, c.radius, c.pixel); }), c.text);
  EXPECT_NE(kel_compensate(&v, kel_tool_flat, 1, 0), nullptr);         // a flat tool needs no pixel size
  double **largest = kel_compensate(&v, kel_tool_ball, 1048576, 0.1);  // the largest radius, over a plane
  for (uint32_t y = 0; y < v.ny; ++y)
    for (uint32_t x = 0; x < v.nx; ++x) EXPECT_EQ(largest[y][x], 0.0);
}

// The result (8 bytes a pixel) and scratch are weighed before anything is allocated.
TEST(Compensate, ResultBeyondTheMemoryLimitRefused) {
  kel_vars v = heights(1000, 1000, 1, 0, [](int, int) { return 0u; });
  kel_memory_limit(double(1u << 20));
  EXPECT_EQ(fails([&] { kel_compensate(&v, kel_tool_flat, 3, 0); }),
            "kel: oops -- the tool compensation of 1000 x 1000 pixels needs 8 MiB, more than the memory limit of 1 "
            "MiB\n");
  kel_memory_limit(double(16u << 20));
  EXPECT_EQ(kel_compensate(&v, kel_tool_ball, 3, 0.1)[999][999], 0.0);  // within it
  kel_memory_limit(0);
}

}  // namespace
