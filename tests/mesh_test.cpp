// Mesh height maps: the six views and their windings, the depth test, the mapping of the
// bounds onto the grid, a dome against its analytic heights, refused inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using testing_support::capture;
using testing_support::fails;
using testing_support::scratch;
using testing_support::write_file;

namespace {

struct tri {
  float a[3], b[3], c[3];
};

void put32(std::string &s, uint32_t u) {
  for (int i = 0; i < 4; ++i) s.push_back(char(u >> (8 * i) & 0xff));
}

// The triangles written as a binary STL file and read back, as a mesh reaches the renderer.
kel_vars mesh(const std::vector<tri> &triangles) {
  std::string s(80, '\0');
  put32(s, uint32_t(triangles.size()));
  for (const tri &t : triangles) {
    for (const float *v : {t.a, t.a, t.b, t.c})  // the normal is never used: any value will do
      for (int i = 0; i < 3; ++i) {
        uint32_t u;
        memcpy(&u, &v[i], 4);
        put32(s, u);
      }
    s.append(2, '\0');
  }
  std::string name = scratch() + "/mesh.stl";
  write_file(name, s);
  kel_vars v = init_vars();
  capture([&] { kel_read_stl(&v, name.c_str()); });
  return v;
}

using raster = std::vector<std::vector<uint32_t>>;

raster samples(const kel_vars &v) {
  raster r(v.ny, std::vector<uint32_t>(v.nx));
  for (uint32_t y = 0; y < v.ny; ++y)
    for (uint32_t x = 0; x < v.nx; ++x) r[y][x] = v.array[y][x];
  return r;
}

// The height map of the triangle (0, 0, 0), (10, 0, 0), (0, 10, 10) in column, row, height
// seen from the positive side, or of its mirror winding from the negative side: raster row
// 9 - k holds level k of ten in columns 0 to 9 - k.
raster right_triangle(bool positive) {
  raster r(10, std::vector<uint32_t>(10));
  for (int k = 0; k < 10; ++k)
    for (int x = 0; x <= 9 - k; ++x) r[9 - k][x] = positive ? 65535 * k / 9 : 65535 - 65535 * k / 9;
  return r;
}

// A point given in (column, row, height) placed on the axes of a view.
void place(float *p, const char *view, float c, float r, float h) {
  int axes[3];
  switch (view[0] | 32) {
    case 'x': axes[0] = 1, axes[1] = 2, axes[2] = 0; break;
    case 'y': axes[0] = 2, axes[1] = 0, axes[2] = 1; break;
    default: axes[0] = 0, axes[1] = 1, axes[2] = 2; break;
  }
  p[axes[0]] = c;
  p[axes[1]] = r;
  p[axes[2]] = h;
}

}  // namespace

TEST(ShadeMesh, SixViewsDrawOneWindingEach) {
  for (const char *view : {"x", "y", "z", "X", "Y", "Z"}) {
    for (bool counter : {true, false}) {
      tri t;
      place(t.a, view, 0, 0, 0);
      place(counter ? t.b : t.c, view, 10, 0, 0);
      place(counter ? t.c : t.b, view, 0, 10, 10);
      kel_vars v = mesh({t});
      v.bit_depth = 8;
      kel_shade_mesh(&v, 1, 1, view[0]);
      ASSERT_EQ(v.nx, 10u);
      ASSERT_EQ(v.ny, 10u);
      EXPECT_EQ(v.nz, 1u);
      EXPECT_EQ(v.bit_depth, 16u);
      EXPECT_EQ(v.dx, 10);
      EXPECT_EQ(v.dy, 10);
      EXPECT_EQ(v.dz, 10);
      EXPECT_EQ(v.xmin, 0);
      EXPECT_EQ(v.mesh->current, nullptr);
      bool positive = view[0] >= 'a';
      if (counter == positive)
        EXPECT_EQ(samples(v), right_triangle(positive)) << view << (counter ? " counter-clockwise" : " clockwise");
      else
        EXPECT_EQ(samples(v), raster(10, std::vector<uint32_t>(10))) << view << " skipped";
    }
  }
}

TEST(ShadeMesh, GridFieldsFollowScaleAndResolution) {
  kel_vars v = mesh({{{-2, 1, 3}, {6, 1, 3}, {-2, 5, 7}}});
  kel_shade_mesh(&v, 2.5f, 4, 'z');
  EXPECT_EQ(v.dx, 20);
  EXPECT_EQ(v.dy, 10);
  EXPECT_EQ(v.dz, 10);
  EXPECT_EQ(v.nx, 80u);
  EXPECT_EQ(v.ny, 40u);
  EXPECT_EQ(v.xmin, -5);
  EXPECT_EQ(v.ymin, 2.5);
  EXPECT_EQ(v.zmin, 7.5);
  EXPECT_EQ(v.array[39][0], 0u);  // height 0 at the lowest corner
  EXPECT_EQ(v.array[0][0], 65535u);
  EXPECT_EQ(v.array[39][79], 0u);
}

TEST(ShadeMesh, HalfwayMapsToTheUpperColumn) {
  // The bounds come from a triangle of no area, which is never drawn.
  tri bounds = {{0, 0, 0}, {10, 10, 10}, {10, 10, 10}};
  kel_vars v = mesh({{{5, 0, 10}, {10, 0, 10}, {10, 10, 10}}, bounds});
  kel_shade_mesh(&v, 1, 1, 'z');
  ASSERT_EQ(v.nx, 10u);
  EXPECT_EQ(v.array[9][4], 0u);  // 4.5 + 0.5 truncates to column 5
  for (int x = 5; x < 10; ++x) EXPECT_EQ(v.array[9][x], 65535u) << x;
}

TEST(ShadeMesh, DegenerateTrianglesChangeNothing) {
  tri bounds = {{0, 0, 0}, {10, 10, 10}, {10, 10, 10}};
  kel_vars v = mesh({bounds,
                     {{0, 5, 10}, {10, 5, 10}, {3, 5.4f, 10}},  // one raster row
                     {{0, 0, 10}, {5, 5, 10}, {10, 10, 10}}});  // one line
  kel_shade_mesh(&v, 1, 1, 'z');
  EXPECT_EQ(samples(v), raster(10, std::vector<uint32_t>(10)));
}

TEST(ShadeMesh, OverlapKeepsTheLargerHeightInEitherOrder) {
  tri bounds = {{0, 0, 0}, {20, 20, 20}, {20, 20, 20}};
  tri flat = {{0, 0, 8}, {20, 0, 8}, {0, 20, 8}};
  tri slope = {{2, 2, 0}, {20, 2, 20}, {2, 20, 20}};
  auto render = [](const std::vector<tri> &t) {
    kel_vars v = mesh(t);
    kel_shade_mesh(&v, 1, 1, 'z');
    return samples(v);
  };
  raster a = render({flat, bounds}), b = render({slope, bounds});
  raster expected = a;
  int from_a = 0, from_b = 0;
  for (size_t y = 0; y < a.size(); ++y)
    for (size_t x = 0; x < a[y].size(); ++x) {
      expected[y][x] = std::max(a[y][x], b[y][x]);
      from_a += a[y][x] > b[y][x];
      from_b += b[y][x] > a[y][x];
    }
  ASSERT_GT(from_a, 10);  // the two really cross
  ASSERT_GT(from_b, 10);
  EXPECT_EQ(render({flat, slope, bounds}), expected);
  EXPECT_EQ(render({slope, flat, bounds}), expected);
}

TEST(ShadeMesh, DomeFollowsItsAnalyticHeight) {
  // z = sqrt(4 - x^2 - y^2) over [-1, 1]^2 in 16 x 16 cells, two counter-clockwise triangles
  // each; at resolution 64.5 the grid has 129 pixels, and vertex i lands on column 8 i.
  const int n = 16;
  auto at = [](int i) { return -1 + float(i) / 8; };
  auto dome = [](double x, double y) { return std::sqrt(4 - x * x - y * y); };
  std::vector<tri> t;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      float x0 = at(i), x1 = at(i + 1), y0 = at(j), y1 = at(j + 1);
      float z00 = float(dome(x0, y0)), z10 = float(dome(x1, y0)), z01 = float(dome(x0, y1)), z11 = float(dome(x1, y1));
      t.push_back({{x0, y0, z00}, {x1, y0, z10}, {x1, y1, z11}});
      t.push_back({{x0, y0, z00}, {x1, y1, z11}, {x0, y1, z01}});
    }
  kel_vars v = mesh(t);
  kel_shade_mesh(&v, 1, 64.5f, 'z');
  ASSERT_EQ(v.nx, 129u);
  ASSERT_EQ(v.ny, 129u);
  double low = v.mesh->min[2], high = v.mesh->max[2];
  auto level = [&](int i, int j) { return 65535 * (dome(at(i), at(j)) - low) / (high - low); };
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i)
      EXPECT_NEAR(double(v.array[128 - 8 * j][8 * i]), level(i, j), 1.0) << "vertex " << i << ", " << j;
  // Between the vertices, every pixel lies within the heights of the cells it touches.
  int outside = 0;
  for (int r = 0; r < 129; ++r)
    for (int c = 0; c < 129; ++c) {
      int row = 128 - r;
      double lo = 1e9, hi = -1e9;
      for (int j = std::max(0, (row - 1) / 8); j <= std::min(n, (row + 1) / 8 + 1); ++j)
        for (int i = std::max(0, (c - 1) / 8); i <= std::min(n, (c + 1) / 8 + 1); ++i) {
          lo = std::min(lo, level(i, j));
          hi = std::max(hi, level(i, j));
        }
      double h = v.array[r][c];
      outside += h < lo - 1 || h > hi + 1;
    }
  EXPECT_EQ(outside, 0);
}

TEST(ShadeMesh, RefusesWhatGivesNoHeightMap) {
  tri t = {{0, 0, 0}, {10, 0, 0}, {0, 10, 10}};
  kel_vars v = mesh({t});
  EXPECT_EQ(fails([&] { kel_shade_mesh(&v, 1, 1, 'q'); }), "kel: oops -- view must be one of x, y, z, X, Y, Z\n");
  EXPECT_EQ(fails([&] { kel_shade_mesh(&v, 1, 0.05f, 'z'); }),
            "kel: oops -- scale and resolution give a height map of 0 x 0 pixels\n");
  EXPECT_EQ(fails([&] { kel_shade_mesh(&v, -1, 1, 'z'); }),
            "kel: oops -- scale and resolution give a height map of -10 x -10 pixels\n");
  kel_vars flat = mesh({{{0, 0, 3}, {10, 0, 3}, {0, 10, 3}}});
  EXPECT_EQ(fails([&] { kel_shade_mesh(&flat, 1, 1, 'z'); }), "kel: oops -- mesh has no extent along z\n");
  EXPECT_EQ(fails([&] { kel_shade_mesh(&flat, 1, 1, 'Y'); }), "kel: oops -- mesh has no extent along z\n");
  kel_vars empty = mesh({});
  EXPECT_EQ(fails([&] { kel_shade_mesh(&empty, 1, 1, 'z'); }), "kel: oops -- mesh has no extent along x\n");
  kel_vars none = init_vars();
  EXPECT_EQ(fails([&] { kel_shade_mesh(&none, 1, 1, 'z'); }), "kel: oops -- no mesh to render\n");
  EXPECT_EQ(v.array, nullptr);  // nothing was allocated by a refusal
}

// kel heightmap --resolution 100000 of a 10 mm part: 10^6 x 10^6 pixels, weighed before anything
// changes.
TEST(ShadeMesh, HeightMapBeyondTheMemoryLimitRefused) {
  kel_vars v = mesh({{{0, 0, 0}, {10, 0, 0}, {0, 10, 10}}});
  kel_memory_limit(double(1u << 30));
  EXPECT_EQ(fails([&] { kel_shade_mesh(&v, 1, 100000, 'z'); }),
            "kel: oops -- a height map of 1000000 x 1000000 pixels needs 3814705 MiB, more than the memory limit of "
            "1024 MiB\n");
  EXPECT_EQ(v.array, nullptr);
  EXPECT_EQ(v.nx, 0u);
  kel_shade_mesh(&v, 1, 100, 'z');  // 1000 x 1000 pixels, 3.8 MiB: within it
  EXPECT_EQ(v.nx, 1000u);
  kel_memory_limit(0);
}

TEST(ShadeMesh, TrianglesWithCoordinatesThatAreNotNumbersAreLeftOut) {
  float nan = std::nanf("");
  tri t = {{0, 0, 0}, {10, 0, 0}, {0, 10, 10}};
  kel_vars v = mesh({t, {{nan, 0, 0}, {10, 0, 0}, {0, 10, 10}}, {{0, 0, 0}, {10, 0, 0}, {0, 10, nan}}});
  kel_shade_mesh(&v, 1, 1, 'z');
  EXPECT_EQ(samples(v), right_triangle(true));
}
