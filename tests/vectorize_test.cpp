// kel_vectorize: the traced segments of small marked rasters, its two failures, and properties of
// tracing random shapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/store.h"
#include "tests/support/process.h"

namespace {

using testing_support::fails;

// A raster drawn as rows of '#' (interior) and '.' (empty), marked by kel_directions, with a
// fresh three-axis path.
kel_vars marked(const std::vector<std::string> &rows) {
  kel_vars v = init_vars();
  v.ny = uint32_t(rows.size());
  v.nx = uint32_t(rows.empty() ? 0 : rows[0].size());
  v.nz = 1;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  for (uint32_t r = 0; r < v.ny; ++r)
    for (uint32_t c = 0; c < v.nx; ++c) v.array[r][c] = rows[r][c] == '#' ? v.interior : v.empty;
  kel_directions(&v);
  kel_path_start(&v, 3);
  return v;
}

// Segments as lines of "(x,y)" points; a point whose z is not the given one shows as "(x,y,z)",
// one with other than three values as "(?)".
std::vector<std::string> segments(kel_vars &v, int z) {
  std::vector<std::string> out;
  kel::each_segment(v.path, [&](kel_segment_type *s) {
    std::string line;
    kel::each_point(s, [&](kel_point_type *p) {
      if (!line.empty()) line += ' ';
      if (kel::axes(p) != 3)
        line += "(?)";
      else if (kel::axis(p, 2) != z)
        line += "(" + std::to_string(kel::axis(p, 0)) + "," + std::to_string(kel::axis(p, 1)) + "," +
                std::to_string(kel::axis(p, 2)) + ")";
      else
        line += "(" + std::to_string(kel::axis(p, 0)) + "," + std::to_string(kel::axis(p, 1)) + ")";
    });
    out.push_back(line);
  });
  return out;
}

// Codes left in the raster other than stop.
int codes_left(const kel_vars &v) {
  int n = 0;
  for (uint32_t r = 0; r < v.ny; ++r)
    for (uint32_t c = 0; c < v.nx; ++c) {
      uint32_t d = v.array[r][c] & v.direction_mask;
      n += d != 0 && d != v.stop;
    }
  return n;
}

const std::vector<std::string> block = {".....", ".###.", ".###.", ".###.", "....."};
const std::vector<std::string> hole = {".......", ".#####.", ".#####.", ".##.##.", ".#####.", ".#####.", "......."};
const std::vector<std::string> shared_corner = {".......", ".###...", ".###...", ".#####.",
                                                "...###.", "...###.", "......."};
const std::vector<std::string> top_edge = {".###.", ".###.", ".###.", "....."};
const std::vector<std::string> band = {".....", ".....", "#####", "#####", "....."};
const std::vector<std::string> staircase = {
    "..........", ".#........", ".##.......", ".###......", ".####.....",
    ".#####....", ".######...", ".#######..", "..........",
};
const std::vector<std::string> wide = {".........", ".#######.", ".#######.", ".#######.",
                                       ".#######.", ".#######.", "........."};

struct trace_case {
  const char *name;
  std::vector<std::string> raster;
  float error;
  std::vector<std::string> expected;
};

TEST(Vectorize, TracesTheWorkedRasters) {
  const trace_case cases[] = {
      {"block", block, 1, {"(1,1) (3,1) (3,3) (1,3) (1,1)"}},
      {"block, error 0", block, 0, {"(1,1) (2,1) (3,1) (3,2) (3,3) (2,3) (1,3) (1,1)"}},
      {"block, negative error", block, -3, {"(1,1) (2,1) (3,1) (3,2) (3,3) (2,3) (1,3) (1,1)"}},
      {"block, error 1.01", block, 1.01f, {"(1,1) (3,2) (2,3) (1,1)"}},
      {"block, error 2", block, 2, {"(1,1) (1,1)"}},
      {"block, error 50", block, 50, {"(1,1) (1,1)"}},
      {"7x5 block", wide, 1, {"(1,1) (7,1) (7,5) (1,5) (1,1)"}},
      {"hole", hole, 1, {"(1,1) (5,1) (5,5) (1,5) (1,1)", "(2,2) (2,4) (4,4) (4,2) (2,2)"}},
      {"shared corner", shared_corner, 1, {"(1,1) (3,1) (3,3) (5,3) (5,5) (3,5) (3,3) (1,3) (1,1)"}},
      {"top edge", top_edge, 1, {"(3,0) (3,2) (1,2) (1,0)"}},
      {"band", band, 0.5f, {"(4,3) (0,3)", "(0,2) (4,2)"}},
      {"band, error 0", band, 0, {"(4,3) (3,3) (2,3) (0,3)", "(0,2) (1,2) (2,2) (4,2)"}},
      {"staircase", staircase, 1, {"(1,2) (2,2) (2,3) (3,3) (3,4) (4,4) (4,5) (5,5) (5,6) (6,6) (6,7) (1,7) (1,2)"}},
      {"staircase, error 1.5", staircase, 1.5f, {"(1,2) (5,7) (1,6) (1,2)"}},
      {"nothing interior", {"....", "...."}, 1, {}},
      {"interior everywhere", {"####", "####", "####"}, 1, {}},
  };
  for (const trace_case &k : cases) {
    kel_vars v = marked(k.raster);
    kel_vectorize(&v, k.error, -7);
    EXPECT_EQ(segments(v, -7), k.expected) << k.name;
    EXPECT_EQ(codes_left(v), 0) << k.name;
  }
}

TEST(Vectorize, LeavesStopCodesAndTheGrid) {
  kel_vars v = marked(top_edge);
  v.dx = 2.5;
  v.xmin = -1;
  kel_vectorize(&v, 1, 0);
  EXPECT_EQ(v.array[0][1], uint32_t(v.interior | v.stop));
  EXPECT_EQ(v.array[0][3], uint32_t(v.interior));
  EXPECT_EQ(v.nx, 5u);
  EXPECT_EQ(v.ny, 4u);
  EXPECT_EQ(v.dx, 2.5);
  EXPECT_EQ(v.xmin, -1);
  EXPECT_EQ(v.path->dof, 3);
}

TEST(Vectorize, AppendsAfterTheSegmentsAlreadyThere) {
  kel_vars v = marked(block);
  kel_path_segment(&v);
  kel_path_point(&v);
  kel_path_axis(&v, 9);
  kel_path_axis(&v, 9);
  kel_path_axis(&v, 3);
  kel_vectorize(&v, 1, 3);
  EXPECT_EQ(segments(v, 3), (std::vector<std::string>{"(9,9)", "(1,1) (3,1) (3,3) (1,3) (1,1)"}));
}

TEST(Vectorize, EmptySizesDoNothing) {
  for (uint32_t nx : {0u, 4u}) {
    kel_vars v = init_vars();
    v.nx = nx;
    v.ny = nx ? 0 : 4;
    v.array = nullptr;  // nothing may be read
    kel_path_start(&v, 3);
    kel_vectorize(&v, 1, 0);
    EXPECT_EQ(v.path->first, nullptr);
  }
}

TEST(Vectorize, RefusesCodesItCannotFollow) {
  // An east code leading into a pixel without one.
  kel_vars a = marked({".....", ".....", ".....", "....."});
  a.array[1][1] = a.interior | a.east;
  EXPECT_EQ(fails([&] { kel_vectorize(&a, 1, 0); }), "kel: oops -- no direction\n");
  // A trace that starts on a stop code.
  kel_vars b = marked({".....", ".....", ".....", "....."});
  b.array[2][2] = b.interior | b.stop;
  EXPECT_EQ(fails([&] { kel_vectorize(&b, 1, 0); }), "kel: oops -- unknown direction = 20\n");
  // A trace that runs off the top of the raster.
  kel_vars c = marked({".....", ".....", ".....", "....."});
  c.array[1][2] = c.interior | c.north;
  c.array[0][2] = c.interior | c.north;
  EXPECT_EQ(fails([&] { kel_vectorize(&c, 1, 0); }), "kel: oops -- no direction\n");
  // A contour traced twice: the second trace meets the cleared pixels of the first.
  kel_vars d = marked(block);
  d.array[2][2] = d.interior | d.north;  // the centre now leads into the traced ring
  EXPECT_EQ(fails([&] { kel_vectorize(&d, 1, 0); }), "kel: oops -- no direction\n");
}

// Unions of random discs and rectangles, some cut by the raster's edge.
kel_vars random_shapes(std::mt19937 &random, uint32_t nx, uint32_t ny) {
  std::vector<std::string> rows(ny, std::string(nx, '.'));
  std::uniform_int_distribution<int> count(1, 8), xs(-3, int(nx) + 2), ys(-3, int(ny) + 2), size(2, 9);
  for (int k = count(random); k > 0; --k) {
    int cx = xs(random), cy = ys(random), s = size(random);
    bool disc = random() & 1;
    int w = disc ? s : size(random);
    for (int y = 0; y < int(ny); ++y)
      for (int x = 0; x < int(nx); ++x) {
        int ddx = x - cx, ddy = y - cy;
        bool in = disc ? ddx * ddx + ddy * ddy <= s * s : ddx >= 0 && ddx < w && ddy >= 0 && ddy < s;
        if (in) rows[y][x] = '#';
      }
  }
  return marked(rows);
}

TEST(Vectorize, PropertiesOnRandomShapes) {
  std::mt19937 random(11);
  int closed = 0, open = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t nx = 8 + random() % 40, ny = 8 + random() % 30;
    kel_vars v = random_shapes(random, nx, ny);
    std::vector<uint32_t> interior(size_t(nx) * ny);
    for (size_t i = 0; i < interior.size(); ++i) interior[i] = v.array[0][i] & v.interior;
    std::vector<uint32_t> marking(v.array[0], v.array[0] + interior.size());
    const float error = std::uniform_real_distribution<float>(-0.5f, 3)(random);
    const int z = int(random() % 100) - 50;
    kel_vectorize(&v, error, z);
    ASSERT_EQ(codes_left(v), 0) << "trial " << trial;
    kel::each_segment(v.path, [&](kel_segment_type *s) {
      ASSERT_NE(s->first, s->last);  // at least two points
      int x0 = kel::axis(s->first, 0), y0 = kel::axis(s->first, 1);
      int x1 = kel::axis(s->last, 0), y1 = kel::axis(s->last, 1);
      bool on_edge = x0 == 0 || y0 == 0 || x0 == int(nx) - 1 || y0 == int(ny) - 1;
      if (x0 == x1 && y0 == y1) {
        ++closed;
      } else {
        // An open contour runs from the raster's edge to a stop pixel on it.
        ++open;
        EXPECT_TRUE(on_edge) << "trial " << trial;
        EXPECT_EQ(v.array[y1][x1], uint32_t(v.interior | v.stop)) << "trial " << trial;
      }
      kel::each_point(s, [&](kel_point_type *p) {
        int x = kel::axis(p, 0), y = kel::axis(p, 1);
        ASSERT_EQ(kel::axes(p), 3);
        ASSERT_EQ(kel::axis(p, 2), z);
        ASSERT_TRUE(x >= 0 && y >= 0 && x < int(nx) && y < int(ny));
        EXPECT_TRUE(interior[size_t(y) * nx + x]) << "trial " << trial << " point " << x << "," << y;
      });
    });
    // Nothing is left to trace; a fresh marking is the one the tracing consumed.
    kel_segment_type *last = v.path->last;
    kel_vectorize(&v, error, z);
    EXPECT_EQ(v.path->last, last) << "trial " << trial;
    kel_directions(&v);
    EXPECT_EQ(std::vector<uint32_t>(v.array[0], v.array[0] + interior.size()), marking) << "trial " << trial;
  }
  // The shapes exercise both kinds of contour.
  EXPECT_GT(closed, 100);
  EXPECT_GT(open, 100);
}

// A contour of millions of pixels is traced without recursion and without a list of pixels.
TEST(Vectorize, LongContour) {
  kel_vars v = init_vars();
  v.nx = 3000;
  v.ny = 3000;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  // A comb of one-pixel gaps: its single outline runs up and down every tooth.
  for (uint32_t r = 1; r < v.ny - 1; ++r)
    for (uint32_t c = 1; c < v.nx - 1; ++c) v.array[r][c] = (c % 4 != 0 || r > v.ny - 10) ? v.interior : v.empty;
  kel_directions(&v);
  kel_path_start(&v, 3);
  kel_vectorize(&v, 1, 0);
  EXPECT_EQ(codes_left(v), 0);
  int count = 0;
  kel::each_segment(v.path, [&](kel_segment_type *) { ++count; });
  EXPECT_EQ(count, 1);
  int points = 0;
  kel::each_point(v.path->first, [&](kel_point_type *) { ++points; });
  EXPECT_GT(points, 2 * 749);  // at least the turns at both ends of every tooth
}

}  // namespace
