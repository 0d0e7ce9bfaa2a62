// Joining, concatenating, appending and arraying paths.
#include <gtest/gtest.h>

#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using testing_support::fails;

namespace {

using point = std::vector<int>;
using segment = std::vector<point>;
using path = std::vector<segment>;

// A record on a grid of n positions over d mm from (x0, y0, z0) in x and y (nz, dz given),
// holding the path built with the building operations.
kel_vars grid(uint32_t n, double d, int dof, const path &p, double x0 = 0, double y0 = 0, uint32_t nz = 1,
              double dz = 0, double z0 = 0) {
  kel_vars v = init_vars();
  v.nx = v.ny = n;
  v.dx = v.dy = d;
  v.nz = nz;
  v.dz = dz;
  v.xmin = x0;
  v.ymin = y0;
  v.zmin = z0;
  kel_path_start(&v, dof);
  for (const segment &s : p) {
    kel_path_segment(&v);
    for (const point &q : s) {
      kel_path_point(&v);
      for (int value : q) kel_path_axis(&v, value);
    }
  }
  return v;
}

path read(const kel_vars &v) { return testing_support::values_of(v); }

// The traversal convention: the path's cursor on its last segment, each segment's on its last point.
void expect_walked(const kel_vars &v) {
  ASSERT_NE(v.path, nullptr);
  ASSERT_NE(v.path->first, nullptr);
  EXPECT_EQ(v.path->current, v.path->last);
  for (kel_segment_type *s = v.path->first; s; s = s->next) EXPECT_EQ(s->current, s->last);
}

void expect_grid(const kel_vars &v, uint32_t nx, uint32_t ny, uint32_t nz, double dx, double dy, double dz, double xmin,
                 double ymin, double zmin) {
  EXPECT_EQ(v.nx, nx);
  EXPECT_EQ(v.ny, ny);
  EXPECT_EQ(v.nz, nz);
  EXPECT_EQ(v.dx, dx);
  EXPECT_EQ(v.dy, dy);
  EXPECT_EQ(v.dz, dz);
  EXPECT_EQ(v.xmin, xmin);
  EXPECT_EQ(v.ymin, ymin);
  EXPECT_EQ(v.zmin, zmin);
}

// ------------------------------------------------------------------------------------------
// kel_path_join

TEST(Join, SameGridTruncatesSinglePrecisionMillimetres) {
  kel_vars a = grid(101, 10, 2, {{{0, 0}, {5, 5}, {7, 7}}, {{100, 100}}});
  kel_vars b = grid(101, 10, 2, {{{7, 0}, {100, 100}}});
  kel_vars out = init_vars();
  kel_path_join(&a, &b, &out, 0, 0);
  expect_grid(out, 101, 101, 0, 10, 10, 0, 0, 0, 0);
  EXPECT_EQ(out.path->dof, 2);
  // 0.7 mm held in single precision lies just below 0.7: position 7 becomes 6.
  EXPECT_EQ(read(out), (path{{{0, 0}, {5, 5}, {6, 6}}, {{100, 100}}, {{6, 0}, {100, 100}}}));
  expect_walked(a);
  expect_walked(b);
  EXPECT_EQ(read(a), (path{{{0, 0}, {5, 5}, {7, 7}}, {{100, 100}}}));
}

TEST(Join, OffsetsAndResolutions) {
  struct {
    const char *what;
    uint32_t an, bn;
    double ad, bd;
    float x_offset, y_offset;
    point a_in, b_in, a_out, b_out;
    uint32_t nx, ny;
    double dx, dy, xmin, ymin;
  } cases[] = {
      {"x offset", 101, 101, 10, 10, 20, 0, {100, 100}, {100, 0}, {302, 100}, {100, 0}, 303, 101, 30, 10, 0, 0},
      {"y offset subtracted",
       101,
       101,
       10,
       10,
       0,
       20,
       {100, 100},
       {100, 0},
       {100, 100},
       {100, 201},
       101,
       303,
       10,
       30,
       0,
       -20},
      {"finer grid wins", 51, 101, 10, 10, 0, 0, {25, 25}, {25, 25}, {50, 50}, {25, 25}, 101, 101, 10, 10, 0, 0},
      {"finer grid from the first",
       101,
       51,
       10,
       10,
       0,
       0,
       {25, 25},
       {25, 25},
       {25, 25},
       {50, 50},
       101,
       101,
       10,
       10,
       0,
       0},
      // 17 positions per 16 mm: 34 positions over 32 mm, a step of 32 / 33 mm.
      {"step not a whole mm", 17, 17, 16, 16, 16, 0, {16, 16}, {16, 16}, {33, 16}, {16, 16}, 34, 17, 32, 16, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kel_vars a = grid(c.an, c.ad, 2, {{c.a_in}});
    kel_vars b = grid(c.bn, c.bd, 2, {{c.b_in}});
    kel_vars out = init_vars();
    kel_path_join(&a, &b, &out, c.x_offset, c.y_offset);
    expect_grid(out, c.nx, c.ny, 0, c.dx, c.dy, 0, c.xmin, c.ymin, 0);
    EXPECT_EQ(read(out), (path{{c.a_out}, {c.b_out}}));
  }
}

TEST(Join, ExtentCoversBothAtSinglePrecision) {
  // a moved to x 0.1 + 1 = 1.1, y 0.2 - 0.5 = -0.3; b from (-2, 0.7) over 3 mm.
  kel_vars a = grid(11, 1, 2, {{{0, 0}}}, 0.1, 0.2);
  kel_vars b = grid(31, 3, 2, {{{0, 0}}}, -2, 0.7);
  kel_vars out = init_vars();
  kel_path_join(&a, &b, &out, 1, 0.5);
  EXPECT_EQ(out.xmin, double(-2.0f));
  EXPECT_EQ(out.ymin, double(float(0.2 - double(0.5f))));
  EXPECT_EQ(out.dx, double(float(1.0 + 0.1 + 1)) - double(-2.0f));
  EXPECT_EQ(out.dy, double(float(0.7 + 3)) - double(float(0.2 - double(0.5f))));
  EXPECT_EQ(out.nx, uint32_t(double(float(11.0)) * out.dx));
  EXPECT_EQ(out.ny, uint32_t(double(float(11.0)) * out.dy));
}

TEST(Join, ThreeAxes) {
  // nz 1: every new z is 0.
  kel_vars a = grid(101, 10, 3, {{{7, 7, 9}}});
  kel_vars b = grid(101, 10, 3, {{{5, 5, 4}}});
  kel_vars out = init_vars();
  kel_path_join(&a, &b, &out, 0, 0);
  EXPECT_EQ(out.path->dof, 3);
  EXPECT_EQ(read(out), (path{{{6, 6, 0}}, {{5, 5, 0}}}));

  // 11 levels over 1 mm: the common resolution of 10.1 per mm gives 10 levels, and level 5
  // (0.5 mm) becomes 9 x 0.5 / 1 = 4.
  kel_vars c = grid(101, 10, 3, {{{0, 0, 5}}}, 0, 0, 11, 1);
  kel_vars d = grid(101, 10, 3, {{{0, 0, 10}}}, 0, 0, 11, 1);
  kel_vars out2 = init_vars();
  kel_path_join(&c, &d, &out2, 0, 0);
  EXPECT_EQ(out2.nz, 10u);
  EXPECT_EQ(out2.dz, 1);
  EXPECT_EQ(read(out2), (path{{{0, 0, 4}}, {{0, 0, 9}}}));
}

TEST(Join, DofFollowsEachSource) {
  // The output takes a's dof; b's points keep three values because b's dof is 3.
  kel_vars a = grid(101, 10, 2, {{{5, 5}}});
  kel_vars b = grid(101, 10, 3, {{{5, 5, 3}}});
  kel_vars out = init_vars();
  kel_path_join(&a, &b, &out, 0, 0);
  EXPECT_EQ(out.path->dof, 2);
  EXPECT_EQ(read(out), (path{{{5, 5}}, {{5, 5, 0}}}));
  // Any dof but 3 gives two values.
  kel_vars e = grid(101, 10, 4, {{{5, 5, 1, 1}}});
  kel_path_join(&e, &a, &out, 0, 0);
  EXPECT_EQ(out.path->dof, 4);
  EXPECT_EQ(read(out), (path{{{5, 5}}, {{5, 5}}}));
}

TEST(Join, ZeroDivisorsGiveZero) {
  // Flat in z: the output's dz and nz are 0, and a z with nz 5 would be divided by dz 0.
  kel_vars a = grid(101, 10, 3, {{{5, 5, 3}}}, 0, 0, 5, 0);
  // One position in x and y: the source step is undefined.
  kel_vars b = grid(1, 10, 2, {{{0, 0}}});
  kel_vars out = init_vars();
  kel_path_join(&a, &b, &out, 0, 0);
  EXPECT_EQ(out.nz, 0u);
  EXPECT_EQ(read(out), (path{{{5, 5, 0}}, {{0, 0}}}));
}

TEST(Join, MissingPartsCopyWhatThereIs) {
  kel_vars none = grid(101, 10, 2, {});
  none.path = nullptr;
  kel_vars empty_segment = grid(101, 10, 3, {{}, {{5, 5, 0}}});
  kel_vars out = init_vars();
  kel_path_join(&none, &empty_segment, &out, 0, 0);
  EXPECT_EQ(out.path->dof, 3);  // from the only source with a path
  EXPECT_EQ(read(out), (path{{}, {{5, 5, 0}}}));
  kel_vars no_segments = grid(101, 10, 2, {});
  kel_path_join(&no_segments, &none, &out, 0, 0);
  EXPECT_EQ(out.path->dof, 2);
  EXPECT_EQ(out.path->first, nullptr);
}

// ------------------------------------------------------------------------------------------
// kel_path_cat, kel_path_append

TEST(Cat, SegmentsInOrderOnTheFirstGrid) {
  kel_vars a = grid(11, 10, 2, {{{1, 1}}, {{2, 2}, {3, 3}}}, 1, 2, 1, 0, 3);
  kel_vars b = grid(51, 5, 3, {{{4, 4, 4}}, {{5, 5, 5}}, {{6, 6, 6}}});
  kel_vars out = grid(7, 7, 2, {{{9, 9}}});
  kel_path_cat(&a, &b, &out);
  expect_grid(out, 11, 11, 1, 10, 10, 0, 1, 2, 3);
  EXPECT_EQ(out.path->dof, 2);
  EXPECT_EQ(read(out), (path{{{1, 1}}, {{2, 2}, {3, 3}}, {{4, 4, 4}}, {{5, 5, 5}}, {{6, 6, 6}}}));
  expect_walked(a);
  expect_walked(b);
}

TEST(Append, AfterTheLastSegmentKeepingTheDestination) {
  kel_vars src = grid(11, 10, 2, {{{1, 1}}, {{2, 2}}});
  kel_vars dst = grid(21, 20, 3, {{{7, 7, 7}}, {{8, 8, 8}}, {{9, 9, 9}}}, 5, 6, 4, 2, 1);
  // A walk of the destination has left its cursor on the first segment.
  dst.path->current = dst.path->first;
  kel_path_append(&src, &dst);
  expect_grid(dst, 21, 21, 4, 20, 20, 2, 5, 6, 1);
  EXPECT_EQ(dst.path->dof, 3);
  EXPECT_EQ(read(dst), (path{{{7, 7, 7}}, {{8, 8, 8}}, {{9, 9, 9}}, {{1, 1}}, {{2, 2}}}));
  EXPECT_EQ(dst.path->last->previous->previous, dst.path->first->next->next);
  expect_walked(src);
}

TEST(Append, OntoEmptyOrMissingPaths) {
  kel_vars src = grid(11, 10, 3, {{{1, 1, 1}}, {}});
  kel_vars empty = grid(11, 10, 2, {});
  kel_path_append(&src, &empty);
  EXPECT_EQ(empty.path->dof, 2);
  EXPECT_EQ(read(empty), (path{{{1, 1, 1}}, {}}));
  kel_vars missing = init_vars();
  kel_path_append(&src, &missing);
  EXPECT_EQ(missing.path->dof, 3);
  EXPECT_EQ(read(missing), (path{{{1, 1, 1}}, {}}));
  kel_vars nothing = init_vars();
  kel_path_append(&nothing, &missing);
  EXPECT_EQ(read(missing), (path{{{1, 1, 1}}, {}}));
}

TEST(CatAppendArray, ZCopiedByDof) {
  struct {
    int dof;
    point in, by_cat, by_array;
  } cases[] = {
      {2, {1, 2}, {1, 2}, {1, 2}},
      {3, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
      {4, {1, 2, 3, 4}, {1, 2, 3}, {1, 2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dof);
    kel_vars src = grid(11, 10, c.dof, {{c.in}});
    kel_vars other = grid(11, 10, 2, {});
    kel_vars out = init_vars();
    kel_path_cat(&src, &other, &out);
    EXPECT_EQ(read(out), (path{{c.by_cat}}));
    kel_path_cat(&other, &src, &out);
    EXPECT_EQ(read(out), (path{{c.by_cat}}));
    kel_path_append(&src, &other);
    EXPECT_EQ(read(other), (path{{c.by_cat}}));
    kel_path_array(&src, &out, 1, 1, 0, 0);
    EXPECT_EQ(read(out), (path{{c.by_array}}));
  }
}

// ------------------------------------------------------------------------------------------
// kel_path_array

TEST(Array, GapsOrderAndTheLastCopyAtTheEdge) {
  // 11 positions over 10 mm: 5 mm is 5.5 positions, a gap of 5; 2 mm is 2.2, a gap of 2.
  kel_vars src = grid(11, 10, 3, {{{0, 0, 1}, {10, 10, 2}}}, 1, 2, 3, 4, 5);
  kel_vars out = grid(5, 5, 2, {{{9, 9}}});
  kel_path_array(&src, &out, 3, 2, 5, 2);
  expect_grid(out, 43, 24, 3, 40, 22, 4, 1, 2, 5);
  EXPECT_EQ(out.path->dof, 3);
  // Column of copies by column: i = 0 (j = 0, 1), then i = 1, then i = 2.
  EXPECT_EQ(read(out), (path{{{0, 0, 1}, {10, 10, 2}},
                             {{0, 13, 1}, {10, 23, 2}},
                             {{16, 0, 1}, {26, 10, 2}},
                             {{16, 13, 1}, {26, 23, 2}},
                             {{32, 0, 1}, {42, 10, 2}},
                             {{32, 13, 1}, {42, 23, 2}}}));
  expect_walked(src);
}

TEST(Array, OneByOneIsACopy) {
  kel_vars src = grid(11, 10, 2, {{{1, 2}, {3, 4}}, {{5, 6}}}, 1, 2, 1, 0, 3);
  kel_vars out = init_vars();
  kel_path_array(&src, &out, 1, 1, 7, 7);
  expect_grid(out, 11, 11, 1, 10, 10, 0, 1, 2, 3);
  EXPECT_EQ(read(out), read(src));
}

TEST(Array, MissingPartsCopyWhatThereIs) {
  kel_vars src = grid(11, 10, 2, {{}, {{1, 1}}});
  kel_vars out = init_vars();
  kel_path_array(&src, &out, 2, 1, 0, 0);
  EXPECT_EQ(read(out), (path{{}, {{1, 1}}, {}, {{12, 1}}}));
  src.path = nullptr;
  kel_path_array(&src, &out, 2, 2, 0, 0);
  EXPECT_EQ(out.path->first, nullptr);
  EXPECT_EQ(out.nx, 22u);
}

TEST(Array, CountBelowOneRefused) {
  struct {
    int x, y;
    const char *line;
  } cases[] = {
      {0, 1, "kel: oops -- array counts must be at least 1, not 0 by 1\n"},
      {2, -3, "kel: oops -- array counts must be at least 1, not 2 by -3\n"},
  };
  for (const auto &c : cases) {
    kel_vars src = grid(11, 10, 2, {{{1, 1}}});
    kel_vars out = grid(5, 5, 2, {{{9, 9}}});
    kel_path_type *before = out.path;
    EXPECT_EQ(fails([&] { kel_path_array(&src, &out, c.x, c.y, 1, 1); }), c.line);
    EXPECT_EQ(out.path, before);
    EXPECT_EQ(out.nx, 5u);
    EXPECT_EQ(out.dx, 5);
  }
}

// The copies are weighed before anything changes: kel array --copies 100000,100000 of a board
// would need some 10^10 times its points.
TEST(Array, CopiesBeyondTheMemoryLimitRefused) {
  kel_vars src = grid(11, 10, 2, {{{0, 0}, {1, 1}, {2, 2}}, {{3, 3}}});
  kel_vars out = grid(5, 5, 2, {{{9, 9}}});
  kel_path_type *before = out.path;
  kel_memory_limit(double(1u << 30));
  // 10^10 copies of 2 segments (40 bytes each) and 4 points (88 bytes each with two values).
  EXPECT_EQ(fails([&] { kel_path_array(&src, &out, 100000, 100000, 1, 1); }),
            "kel: oops -- an array of 100000 x 100000 copies of 4 points needs 4119874 MiB, more than the memory "
            "limit of 1024 MiB\n");
  EXPECT_EQ(out.path, before);
  EXPECT_EQ(out.nx, 5u);
  kel_path_array(&src, &out, 100, 100, 1, 1);  // 4.1 MiB: within it
  EXPECT_EQ(read(out).size(), 20000u);
  kel_memory_limit(0);
}

}  // namespace
