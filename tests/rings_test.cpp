// Contour geometry: which segments are closed, the sign of a ring's area, and the one inside test
// on the boundary, around holes and at coordinates whose products leave 64 bits.
#include "kel/paths/rings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// The rings of a two-axis path's segments.
std::vector<kel::ring> rings_of(const path_values &segments) {
  kel_vars v = grid(101, 101, 1, 10, 10);
  build_path(&v, 2, segments);
  std::vector<kel::ring> rings;
  for (const kel_segment_type *s = v.path->first; s; s = s->next) rings.push_back(kel::ring_of(s));
  return rings;
}

TEST(Rings, ClosedMeansTheFirstPointEqualsTheLastInEveryValue) {
  struct row {
    int dof;
    path_values segment;
    bool closed;
  };
  const std::vector<row> rows = {
      {2, {{{0, 0}, {4, 0}, {4, 4}, {0, 0}}}, true},
      {2, {{{3, 3}, {3, 3}}}, true},  // two points on one spot
      {2, {{{3, 3}}}, false},         // one point is its own last
      {2, {{}}, false},
      {2, {{{0, 0}, {4, 0}, {4, 4}}}, false},
      {3, {{{0, 0, 1}, {4, 0, 1}, {4, 4, 1}, {0, 0, 1}}}, true},
      {3, {{{5, 5, 2}, {5, 5, 0}, {5, 5, 3}}}, false},  // a drill's plunge: one x, y, other depths
  };
  for (const row &r : rows) {
    kel_vars v = grid(101, 101, 1, 10, 10);
    build_path(&v, r.dof, r.segment);
    EXPECT_EQ(kel::closed(v.path->first), r.closed) << ::testing::PrintToString(r.segment);
  }
  EXPECT_FALSE(kel::closed(nullptr));
}

// Row 0 is the top: a ring that goes right along its top side first runs clockwise on the board.
TEST(Rings, AreaIsAboveZeroClockwiseAndTheBoxHoldsEveryPoint) {
  const std::vector<kel::ring> r = rings_of({{{1, 2}, {7, 2}, {7, 5}, {1, 5}, {1, 2}},
                                             {{1, 2}, {1, 5}, {7, 5}, {7, 2}, {1, 2}},
                                             {{4, 0}, {8, 4}, {4, 8}, {0, 4}, {4, 0}}});
  EXPECT_EQ(int64_t(r[0].twice_area), 36);
  EXPECT_EQ(int64_t(r[1].twice_area), -36);
  EXPECT_EQ(int64_t(r[2].twice_area), 64);
  EXPECT_EQ(r[0].low, (kel::grid_xy{1, 2}));
  EXPECT_EQ(r[0].high, (kel::grid_xy{7, 5}));
  EXPECT_EQ(r[2].low, (kel::grid_xy{0, 0}));
  EXPECT_EQ(r[2].high, (kel::grid_xy{8, 8}));
}

// Each ring both ways round, for the test must not depend on the way an edge runs.
TEST(Rings, InsideCountsABoxsLowSidesAndNotItsHighOnesEitherWayRound) {
  struct row {
    kel::grid_xy p;
    bool inside, boundary;
  };
  const path_values rings = {
      {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}},  // a box
      {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}},  // the same the other way round
  };
  const std::vector<row> box = {
      {{5, 5}, true, false},  {{0, 5}, true, true},    {{5, 0}, true, true},    {{0, 0}, true, true},
      {{10, 5}, false, true}, {{5, 10}, false, true},  {{10, 10}, false, true}, {{10, 0}, false, true},
      {{0, 10}, false, true}, {{-1, 5}, false, false}, {{11, 5}, false, false}, {{5, -1}, false, false},
  };
  for (const kel::ring &r : rings_of(rings))
    for (const row &c : box) {
      SCOPED_TRACE(std::to_string(c.p[0]) + ", " + std::to_string(c.p[1]));
      EXPECT_EQ(kel::inside(c.p, r), c.inside);
      EXPECT_EQ(kel::on_boundary(c.p, r), c.boundary);
    }
  // A diamond's slanted edges: the one that faces the low x side holds its points, the opposite
  // one does not; a point on an edge's line beyond its ends is off the boundary.
  const path_values diamonds = {{{5, 0}, {10, 5}, {5, 10}, {0, 5}, {5, 0}}, {{5, 0}, {0, 5}, {5, 10}, {10, 5}, {5, 0}}};
  const std::vector<row> slanted = {
      {{2, 3}, true, true},    {{8, 3}, false, true},  {{2, 7}, true, true},   {{8, 7}, false, true},
      {{5, 5}, true, false},   {{1, 3}, false, false}, {{9, 3}, false, false}, {{-1, 6}, false, false},
      {{11, 6}, false, false}, {{5, 0}, false, true},  {{0, 5}, true, true},   {{10, 5}, false, true},
  };
  for (const kel::ring &r : rings_of(diamonds))
    for (const row &c : slanted) {
      SCOPED_TRACE(std::to_string(c.p[0]) + ", " + std::to_string(c.p[1]));
      EXPECT_EQ(kel::inside(c.p, r), c.inside);
      EXPECT_EQ(kel::on_boundary(c.p, r), c.boundary);
    }
}

// A board with a hole: the hole's ring runs the other way, lies within the board's box, and its
// points are inside the board's ring; the board's are not inside the hole's.
TEST(Rings, AHoleLiesInsideTheRingAroundIt) {
  const std::vector<kel::ring> r = rings_of(
      {{{10, 10}, {90, 10}, {90, 90}, {10, 90}, {10, 10}}, {{60, 15}, {60, 30}, {85, 30}, {85, 15}, {60, 15}}});
  const kel::ring &board = r[0], &hole = r[1];
  EXPECT_TRUE(board.twice_area > 0);
  EXPECT_TRUE(hole.twice_area < 0);
  EXPECT_TRUE(kel::box_within(hole, board));
  EXPECT_FALSE(kel::box_within(board, hole));
  for (const kel::grid_xy &p : hole.points) EXPECT_TRUE(kel::inside(p, board));
  for (const kel::grid_xy &p : board.points) EXPECT_FALSE(kel::inside(p, hole));
  EXPECT_TRUE(kel::inside({70, 20}, hole));
  EXPECT_TRUE(kel::inside({70, 20}, board));  // even-odd: each ring alone
}

// Grid positions near the ends of 32 bits: differences take 33 bits and their products 65, where
// 64-bit integers wrap and doubles round.
TEST(Rings, ExactAtTheWidestCoordinates) {
  const int32_t lo = INT32_MIN + 1, hi = INT32_MAX;
  // The half of the widest box on the high y side of its diagonal.
  const kel::ring half = rings_of({{{lo, lo}, {hi, hi}, {lo, hi}, {lo, lo}}})[0];
  EXPECT_TRUE(kel::inside({lo + 1, hi - 1}, half));
  EXPECT_TRUE(kel::inside({-1, 0}, half));
  EXPECT_FALSE(kel::inside({0, -1}, half));
  EXPECT_FALSE(kel::inside({hi - 1, lo + 1}, half));
  EXPECT_TRUE(kel::on_boundary({0, 0}, half));
  EXPECT_TRUE(kel::on_boundary({hi - 1, hi - 1}, half));
  EXPECT_FALSE(kel::on_boundary({hi - 1, hi - 2}, half));
  // Twice its area is the box's side squared, beyond 64 bits.
  const kel::exact_int side = kel::exact_int(hi) - lo;
  EXPECT_TRUE(half.twice_area == side * side);
  EXPECT_TRUE(half.twice_area > kel::exact_int(INT64_MAX));
}

}  // namespace
