// Cuts in depth levels: the levels as the machine files hold them, the order in which contours go
// down, and room around a board that reaches the image's edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// One cut of the machine file: its points as x, y, z in machine units, in the order written.
using cut = path_values::value_type;

// The depths of a G-code file's cuts, in mm: each plunge's Z, then the Z of every feed after it.
std::vector<std::vector<double>> gcode_depths(const std::string &text) {
  std::vector<std::vector<double>> cuts;
  static const std::regex plunge("^G1 Z(-?[0-9.]+)"), feed("^G1 X\\S+ Y\\S+ Z(-?[0-9.]+)");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string s = text.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(s, m, plunge))
      cuts.push_back({std::stod(m[1])});
    else if (std::regex_search(s, m, feed) && !cuts.empty())
      cuts.back().push_back(std::stod(m[1]));
    at = end + 1;
  }
  return cuts;
}

// A two-axis .path of one closed square on a 101 x 101 grid over 10 mm.
std::string square_path(const std::string &dir) {
  kel_vars v = grid(101, 101, 1, 10, 10);
  build_path(&v, 2, {{{10, 10}, {60, 10}, {60, 60}, {10, 60}, {10, 10}}});
  const std::string name = dir + "/square.path";
  capture([&] { kel_write_path(&v, name.c_str()); });
  return name;
}

TEST(Levels, EveryLevelIsWrittenExactlyInRmlAndGcode) {
  const std::string dir = scratch(), path = square_path(dir);
  struct row {
    const char *depth, *step;
    std::vector<double> levels;  // mm, in cutting order
  };
  const std::vector<row> rows = {
      {"1.7", "0.6", {-0.6, -1.2, -1.7}},                              // a shorter last step
      {"1.8", "0.6", {-0.6, -1.2, -1.8}},     {"0.25", "1", {-0.25}},  // a step beyond the depth: one level
      {"1.05", "0.35", {-0.35, -0.7, -1.05}}, {"0.1", "0.03", {-0.03, -0.06, -0.09, -0.1}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.depth) + " in " + r.step);
    const std::string rml = dir + "/a.rml", gcode = dir + "/a.nc";
    split k = run_kel({"mill", path, rml, "--depth", r.depth, "--step", r.step});
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    EXPECT_TRUE(
        has(k.out, "segments: " + std::to_string(r.levels.size()) + ", points: " + std::to_string(5 * r.levels.size())))
        << k.out;
    const std::vector<cut> cuts = rml_cuts(read_file(rml));
    ASSERT_EQ(cuts.size(), r.levels.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
      ASSERT_EQ(cuts[i].size(), 5u);
      for (const auto &p : cuts[i]) EXPECT_EQ(p[2], std::lround(r.levels[i] * 100)) << "level " << i;
      for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(cuts[i][k][0], cuts[0][k][0]);
        EXPECT_EQ(cuts[i][k][1], cuts[0][k][1]);
      }
    }
    ASSERT_EQ(run_kel({"mill", path, gcode, "--machine", "grbl", "--depth", r.depth, "--step", r.step}).status, 0);
    const auto depths = gcode_depths(read_file(gcode));
    ASSERT_EQ(depths.size(), r.levels.size());
    for (size_t i = 0; i < depths.size(); ++i)
      for (double z : depths[i]) EXPECT_EQ(z, r.levels[i]) << "level " << i;
  }
}

TEST(Levels, WithoutStepTheWholeDepthIsOneLevel) {
  const std::string dir = scratch(), path = square_path(dir);
  ASSERT_EQ(run_kel({"mill", path, dir + "/b.rml", "--depth", "0.4"}).status, 0);
  const std::vector<cut> cuts = rml_cuts(read_file(dir + "/b.rml"));
  ASSERT_EQ(cuts.size(), 1u);
  for (const auto &p : cuts[0]) EXPECT_EQ(p[2], -40);
}

TEST(Levels, RefusesDepthAndStepOutOfRange) {
  const std::string dir = scratch(), path = square_path(dir);
  const std::vector<std::vector<std::string>> cases = {
      {"--depth", "0"},
      {"--depth", "-1"},
      {"--depth", "nan"},
      {"--depth", "1", "--step", "0"},
      {"--step", "0.5"},
      {"--depth", "1", "--step", "inf"},
      {"--depth", "1", "--zmin", "-0.5"},
  };
  for (const auto &extra : cases) {
    std::vector<std::string> args = {"mill", path, dir + "/c.rml"};
    args.insert(args.end(), extra.begin(), extra.end());
    split k = run_kel(args);
    EXPECT_EQ(k.status, 2) << extra[0] << " " << extra[1] << "\n" << k.out << k.err;
    EXPECT_FALSE(exists(dir + "/c.rml"));
  }
}

// A board of 60 x 40 px at 0.1 mm a pixel with a 20 x 10 px hole; light is the board.
png_fixture ring_board(int left_margin) {
  std::vector<std::vector<uint32_t>> levels(40 + 2 * 10, std::vector<uint32_t>(60 + left_margin + 10, 0));
  for (int i = 10; i < 50; ++i)
    for (int j = left_margin; j < left_margin + 60; ++j) levels[i][j] = 255;
  for (int i = 25; i < 35; ++i)
    for (int j = left_margin + 20; j < left_margin + 40; ++j) levels[i][j] = 0;
  png_fixture p = encode(levels, PNG_COLOR_TYPE_GRAY, 8);
  p.res = 10000;  // pixels per metre: 0.1 mm a pixel
  return p;
}

std::vector<int> box(const cut &c) {
  std::vector<int> b = {c[0][0], c[0][1], c[0][0], c[0][1]};
  for (const auto &p : c) {
    b[0] = std::min(b[0], p[0]), b[1] = std::min(b[1], p[1]);
    b[2] = std::max(b[2], p[0]), b[3] = std::max(b[3], p[1]);
  }
  return b;
}

TEST(Levels, AHoleGoesThroughAllItsLevelsBeforeTheBoardAroundIt) {
  const std::string dir = scratch(), image = dir + "/ring.png", rml = dir + "/ring.rml";
  ASSERT_TRUE(write_fixture(image, ring_board(10)));
  for (const char *direction : {"climb", "conventional"}) {
    SCOPED_TRACE(direction);
    split k =
        run_kel({"mill", image, rml, "--tool", "0.8", "--depth", "1.5", "--step", "0.5", "--direction", direction});
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    const std::vector<cut> cuts = rml_cuts(read_file(rml));
    ASSERT_EQ(cuts.size(), 6u);
    const long levels[] = {-50, -100, -150};
    for (size_t i = 0; i < 6; ++i) {
      for (const auto &p : cuts[i]) EXPECT_EQ(p[2], levels[i % 3]) << "cut " << i;
      EXPECT_EQ(cuts[i].front(), cuts[i].back()) << "closed contour " << i;
      EXPECT_EQ(box(cuts[i]), box(cuts[i - i % 3])) << "one contour through its levels, cut " << i;
    }
    // The first contour cut lies inside the second: the hole, then the board's outline.
    const std::vector<int> hole = box(cuts[0]), outline = box(cuts[3]);
    EXPECT_GT(hole[0], outline[0]);
    EXPECT_GT(hole[1], outline[1]);
    EXPECT_LT(hole[2], outline[2]);
    EXPECT_LT(hole[3], outline[3]);
  }
}

TEST(Levels, ABoardAtTheImagesEdgeIsCutAllAround) {
  const std::string dir = scratch(), image = dir + "/edge.png";
  // The board starts one pixel from the left edge: narrower than the tool's radius.
  ASSERT_TRUE(write_fixture(image, ring_board(1)));
  const std::string cut_out = dir + "/edge.path", flat = dir + "/flat.path";
  ASSERT_EQ(run_kel({"trace", image, cut_out, "--tool", "0.8", "--depth", "1"}).status, 0);
  ASSERT_EQ(run_kel({"trace", image, flat, "--tool", "0.8"}).status, 0);

  // In mm, the outline's leftmost point: the board's edge at 0.1 mm less the tool's radius.
  auto leftmost = [](const kel_vars &v, const path_values &p, bool *closed) {
    double low = HUGE_VAL;
    *closed = false;
    for (const auto &s : p) {
      double here = HUGE_VAL;
      for (const auto &q : s) here = std::fmin(here, v.xmin + q[0] * v.dx / (v.nx - 1));
      if (here < low) low = here, *closed = s.size() >= 3 && s.front() == s.back();
    }
    return low;
  };
  const kel_vars padded = read_path(cut_out), plain = read_path(flat);
  bool closed = false;
  const double low = leftmost(padded, values_of(padded), &closed);
  EXPECT_TRUE(closed);
  EXPECT_NEAR(low, 0.1 - 0.4, 0.11);
  for (const auto &s : values_of(padded)) EXPECT_EQ(s.front(), s.back());
  // Without --depth too: the copper at the edge is isolated on that side, by a closed contour.
  EXPECT_NEAR(leftmost(plain, values_of(plain), &closed), 0.1 - 0.4, 0.11);
  EXPECT_TRUE(closed);
  // The padding moves the grid, not the board: the hole's contour lies where it did, in mm (to the
  // six digits a .path file holds its origin with).
  auto hole = [](const kel_vars &v) {
    path_values p = values_of(v);
    std::vector<std::vector<double>> smallest;
    for (const auto &s : p) {
      std::vector<std::vector<double>> mm;
      for (const auto &q : s)
        mm.push_back({v.xmin + q[0] * v.dx / (v.nx - 1), v.ymin + (v.ny - 1 - q[1]) * v.dy / (v.ny - 1)});
      if (smallest.empty() || mm.size() < smallest.size()) smallest = mm;
    }
    return smallest;
  };
  const auto a = hole(padded), b = hole(plain);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GE(a.size(), 3u);
  // Closed contours, each entered where its job's travel order chose: compared as cycles, from
  // b's point nearest a's first.
  const size_t m = a.size() - 1;
  size_t turn = 0;
  for (size_t i = 1; i < m; ++i)
    if (std::hypot(b[i][0] - a[0][0], b[i][1] - a[0][1]) < std::hypot(b[turn][0] - a[0][0], b[turn][1] - a[0][1]))
      turn = i;
  for (size_t i = 0; i < m; ++i) {
    EXPECT_NEAR(a[i][0], b[(i + turn) % m][0], 1e-5);
    EXPECT_NEAR(a[i][1], b[(i + turn) % m][1], 1e-5);
  }
}

// Two squares on a 101 x 101 grid, the small one inside the large one and stored after it, so
// that the writers would cut the large one first.
TEST(Levels, TheJobKeepsEachContoursLevelsTogetherTopFirst) {
  kel_vars v = grid(101, 101, 1, 10, 10);
  const path_values squares = {{{40, 40}, {60, 40}, {60, 60}, {40, 60}, {40, 40}},
                               {{10, 10}, {90, 10}, {90, 90}, {10, 90}, {10, 10}}};
  build_path(&v, 2, {squares[1], squares[0]});
  const kel_levels plan = kel_cut_levels(&v, 1.0, 0.4);
  EXPECT_EQ(plan.count, 3u);
  // Levels -0.4, -0.8 and -1 on a grid of 0.2 mm from -1: indices 3, 1 and 0.
  EXPECT_EQ(v.nz, 6u);
  EXPECT_DOUBLE_EQ(v.zmin, -1);
  EXPECT_DOUBLE_EQ(v.dz, 1);
  ASSERT_EQ(v.path->dof, 3);
  ASSERT_EQ(plan.group.size(), 6u);

  kel_order_settings order;
  order.group = plan.group.data();
  kel_order_path(&v, &order);
  path_values cut = values_of(v);
  std::reverse(cut.begin(), cut.end());
  ASSERT_EQ(cut.size(), 6u);
  const int levels[] = {3, 1, 0};
  for (size_t i = 0; i < 6; ++i) {
    const path_values::value_type &square = squares[i / 3];
    ASSERT_EQ(cut[i].size(), square.size()) << "cut " << i;
    for (size_t k = 0; k < square.size(); ++k)
      EXPECT_EQ(cut[i][k], (std::vector<int>{square[k][0], square[k][1], levels[i % 3]})) << "cut " << i;
  }
}

// Two open contours side by side, run in opposite directions: each one's end lies beside the
// other's start. Alone, the travel order would go back and forth between them, a level of one
// and then a level of the other, which is the shortest travel; the groups keep each contour
// through its levels, top to bottom, before the tool moves on.
TEST(Levels, GroupsKeepOpenContoursFromInterleavingTheirLevels) {
  const path_values there_and_back = {{{10, 20}, {90, 20}}, {{90, 24}, {10, 24}}};
  // Each cut as the row of its contour and its grid level, in the order the writers cut them.
  auto cuts = [](const kel_vars &v) {
    path_values p = values_of(v);
    std::reverse(p.begin(), p.end());
    std::vector<std::vector<int>> out;
    for (const auto &s : p) out.push_back({s.front()[1], s.front()[2]});
    return out;
  };
  for (bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "grouped" : "alone");
    kel_vars v = grid(101, 101, 1, 10, 10);
    build_path(&v, 2, there_and_back);
    const kel_levels plan = kel_cut_levels(&v, 1.0, 0.4);
    kel_order_settings order;
    if (grouped) order.group = plan.group.data();
    const kel_order_travel t = kel_order_path(&v, &order);
    // Levels -0.4, -0.8 and -1 mm are grid levels 3, 1 and 0. Grouped, the stored order stays (the
    // contour at row 24 first): no order of the two groups travels less.
    const std::vector<std::vector<int>> together = {{24, 3}, {24, 1}, {24, 0}, {20, 3}, {20, 1}, {20, 0}},
                                        interleaved = {{20, 3}, {24, 3}, {20, 1}, {24, 1}, {20, 0}, {24, 0}};
    EXPECT_EQ(cuts(v), grouped ? together : interleaved);
    // 0.1 mm a step. Alone: five moves of 0.4 mm from one contour's end to the other's start.
    // Grouped: 8 mm back along each contour to its next level, four times, and 0.4 mm between them.
    EXPECT_NEAR(t.ordered, grouped ? 4 * 8 + 0.4 : 5 * 0.4, 1e-9);
  }
}

}  // namespace
