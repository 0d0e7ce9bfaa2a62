// Tabs on a cut-out: bridges in the deep levels of each board piece's outline, at whole z levels,
// on straight stretches, where the reports say, and none around a hole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

using polyline = path_values::value_type;

// Outlines clockwise with row 0 at the top, as the tracer follows a board's edge, on a 101 x 101
// grid over 10 mm (0.1 mm a step).
const polyline square = {{10, 10}, {90, 10}, {90, 90}, {10, 90}, {10, 10}};
const polyline wide = {{10, 10}, {70, 10}, {70, 30}, {10, 30}, {10, 10}};     // 6 x 2 mm
const polyline diamond = {{50, 10}, {60, 20}, {50, 30}, {40, 20}, {50, 10}};  // no side 2 mm long
// A hole's contour runs the other way: inside the square, far from the front left corner.
const polyline hole = {{60, 15}, {60, 30}, {85, 30}, {85, 15}, {60, 15}};

struct tabbed {
  kel_vars v;
  kel_levels levels;
  kel_tabs tabs;
};

tabbed cut(const path_values &contours, double depth, double step, int count, double width, double height,
           int direction = 1, double tool = 0) {
  tabbed t{grid(101, 101, 1, 10, 10), {}, {}};
  build_path(&t.v, 2, contours);
  t.levels = kel_cut_levels(&t.v, depth, step);
  kel_tab_settings s;
  s.count = count;
  s.width = width;
  s.height = height;
  s.direction = direction;
  s.tool = tool;
  t.tabs = kel_cut_tabs(&t.v, &t.levels, &s);
  return t;
}

// The segments in the order the writers cut them, each walked as they walk it.
path_values cut_order(const kel_vars &v, int direction) {
  path_values cuts = values_of(v);
  std::reverse(cuts.begin(), cuts.end());
  if (!direction)
    for (auto &c : cuts) std::reverse(c.begin(), c.end());
  return cuts;
}

// A z index of v's grid in micrometres above the surface (negative below it).
long micrometres(const kel_vars &v, int z) { return std::lround((v.zmin + z * v.dz / (v.nz - 1)) * 1000); }
auto in(const kel_vars &v) {
  return [&v](int z) { return micrometres(v, z); };
}
// An RML depth in units of 0.01 mm.
long rml_depth(int z) { return 10L * z; }

// Whether every point of the run lies on the line through its ends.
bool straight(const polyline &run) {
  const auto &a = run.front(), &b = run.back();
  for (const auto &p : run)
    if (long(b[0] - a[0]) * (p[1] - a[1]) - long(b[1] - a[1]) * (p[0] - a[0]) != 0) return false;
  return true;
}

// One level of a contour as cut: one closed segment from the contour's first point round to it
// again, at the tab level over its gaps.
struct level {
  long z = 0;                  // micrometres, of the cut off the gaps
  std::vector<polyline> gaps;  // its runs at the tab level, as cut, one over the first point joined
};

// The cuts as levels in cutting order; depth gives a z value in micrometres, tab is the tab level.
// Each cut is closed, lies at its level or at the tab level, never higher, and changes its depth
// only straight up or down.
template <class Depth>
std::vector<level> levels_of(const path_values &cuts, Depth depth, long tab) {
  std::vector<level> out;
  for (const auto &c : cuts) {
    level l;
    l.z = depth(c.front()[2]);
    for (const auto &p : c) l.z = std::min(l.z, depth(p[2]));
    EXPECT_EQ(c.front(), c.back()) << "a level is one closed cut";
    std::vector<polyline> runs;
    bool was_tab = false;
    for (size_t k = 0; k < c.size(); ++k) {
      const long z = depth(c[k][2]);
      EXPECT_TRUE(z == l.z || z == tab) << "at the level or the tab level only: " << z;
      if (k > 0 && z != depth(c[k - 1][2])) {
        EXPECT_EQ((std::vector<int>{c[k][0], c[k][1]}), (std::vector<int>{c[k - 1][0], c[k - 1][1]}))
            << "straight up or down";
      }
      const bool is_tab = z == tab && z != l.z;
      if (is_tab && !was_tab) runs.emplace_back();
      if (is_tab) runs.back().push_back(c[k]);
      was_tab = is_tab;
    }
    // A gap over the first point: its run at the end goes on into the one at the start.
    if (runs.size() > 1 && depth(c.front()[2]) == tab && l.z != tab) {
      runs.back().insert(runs.back().end(), runs.front().begin() + 1, runs.front().end());
      runs.erase(runs.begin());
    }
    l.gaps = runs;
    out.push_back(l);
  }
  return out;
}

// The length of a run in grid steps.
double steps(const polyline &run) {
  double sum = 0;
  for (size_t k = 1; k < run.size(); ++k) sum += std::hypot(run[k][0] - run[k - 1][0], run[k][1] - run[k - 1][1]);
  return sum;
}

TEST(Tabs, DeepLevelsRiseToTheTabLevelInTheGapsOnly) {
  struct row {
    double depth, step, height, tool;
    uint32_t nz;               // the z grid after the tabs
    std::vector<long> levels;  // micrometres, top first
    long tab;
  };
  const std::vector<row> rows = {
      {1.7, 0.6, 0.5, 0, 18, {-600, -1200, -1700}, -1200},     // the tab level is a level: only -1.7 is deep
      {1.7, 0.6, 0.35, 0.8, 35, {-600, -1200, -1700}, -1350},  // a finer z grid: 50 um
      {1.0, 0.4, 0.9, 0, 11, {-400, -800, -1000}, -100},       // every level deep
      {1.05, 0.35, 0.2, 1.2, 22, {-350, -700, -1050}, -850},   // gcd of 350 and 200 um
  };
  for (const row &r : rows)
    for (int direction : {1, 0}) {
      SCOPED_TRACE(std::to_string(r.depth) + " in " + std::to_string(r.step) + ", tabs " + std::to_string(r.height) +
                   ", tool " + std::to_string(r.tool) + (direction ? " climb" : " conventional"));
      // Bridges of 2 mm in the middle of each side of the square: the tool centre's gap is 2 mm
      // and the tool's diameter, in the cutting order of a climb cut.
      const int h = int(std::lround(10 + r.tool * 5));
      const std::vector<polyline> gaps = {{{50 - h, 10}, {50, 10}, {50 + h, 10}},
                                          {{90, 50 - h}, {90, 50}, {90, 50 + h}},
                                          {{50 + h, 90}, {50, 90}, {50 - h, 90}},
                                          {{10, 50 + h}, {10, 50}, {10, 50 - h}}};
      tabbed t = cut({square}, r.depth, r.step, 4, 2, r.height, direction, r.tool);
      EXPECT_EQ(t.v.nz, r.nz);
      EXPECT_DOUBLE_EQ(t.v.zmin, -r.depth);
      ASSERT_EQ(t.levels.group.size(), values_of(t.v).size());
      for (uint32_t g : t.levels.group) EXPECT_EQ(g, 1u);
      ASSERT_EQ(t.tabs.tabs.size(), 4u);
      for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(t.tabs.tabs[k].contour, 1u);
        EXPECT_EQ((std::vector<int>{t.tabs.tabs[k].x, t.tabs.tabs[k].y}), gaps[k][1]) << "tab " << k;
      }
      const path_values cuts = cut_order(t.v, direction);
      const std::vector<level> cut_levels = levels_of(cuts, in(t.v), r.tab);
      ASSERT_EQ(cut_levels.size(), r.levels.size()) << "one segment a level";
      for (size_t i = 0; i < cut_levels.size(); ++i) {
        const level &l = cut_levels[i];
        EXPECT_EQ(l.z, r.levels[i]) << "level " << i;
        EXPECT_EQ(steps(cuts[i]), 320) << "level " << i << " goes once round the square";
        if (l.z >= r.tab) {
          EXPECT_TRUE(l.gaps.empty()) << "level " << i << " at or above the tab has none";
          continue;
        }
        ASSERT_EQ(l.gaps.size(), 4u) << "level " << i;
        for (size_t k = 0; k < 4; ++k) {
          polyline expected = gaps[direction ? k : 3 - k];
          if (!direction) std::reverse(expected.begin(), expected.end());
          polyline xy;
          for (const auto &p : l.gaps[k]) xy.push_back({p[0], p[1]});
          EXPECT_EQ(xy, expected) << "level " << i << ", gap " << k;
        }
      }
    }
}

TEST(Tabs, TabsFallOnStraightStretchesWithinTheirShare) {
  struct row {
    const char *what;
    polyline outline;
    int count;
    double width, tool;  // mm
    size_t placed;
    std::vector<std::vector<int>> centres;  // where no stretch fits: the even places
  };
  const std::vector<row> rows = {
      // Two of the even places (2 mm along the 16, then every 4 mm) fall on corners.
      {"wide", wide, 4, 1, 0, 4, {}},
      // The tool centre's gap of 13.3 grid steps: 13 of them, not 14; two end at a corner.
      {"wide, a tool of 0.33 mm", wide, 4, 1, 0.33, 4, {}},
      // As many as leave a gap's width between them: two 3 mm tabs on 16 mm.
      {"short", wide, 4, 3, 0, 2, {}},
      // The tool's diameter counts: two gaps of 2.5 and 0.5 mm.
      {"short, a tool of 0.5 mm", wide, 4, 2.5, 0.5, 2, {}},
      // No side as long as a tab: one tab at half the length, the bottom corner.
      {"diamond", diamond, 3, 2, 0, 1, {{50, 30}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tabbed t = cut({r.outline}, 1, 1, r.count, r.width, 0.5, 1, r.tool);
    const double g = (r.width + r.tool) * 10;  // the tool centre's gap in grid steps
    ASSERT_EQ(t.tabs.tabs.size(), r.placed);
    const std::vector<level> l = levels_of(cut_order(t.v, 1), in(t.v), -500);
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(l[0].gaps.size(), r.placed);
    for (size_t k = 0; k < r.placed; ++k) {
      const polyline &gap = l[0].gaps[k];
      const std::vector<int> centre = {t.tabs.tabs[k].x, t.tabs.tabs[k].y};
      EXPECT_NE(
          std::find_if(gap.begin(), gap.end(), [&](const auto &p) { return p[0] == centre[0] && p[1] == centre[1]; }),
          gap.end())
          << "the centre is a point of the gap " << k;
      if (!r.centres.empty()) {
        EXPECT_EQ(centre, r.centres[k]);
        continue;
      }
      EXPECT_TRUE(straight(gap)) << "gap " << k;
      EXPECT_NEAR(steps(gap), g, 0.5) << "gap " << k << ": to half a grid step";
      // Spread evenly: each centre in its own share of the outline's length.
      const double share = 160.0 / double(r.placed);
      double along = 0;
      for (size_t i = 1; i < r.outline.size(); ++i) {
        const auto &a = r.outline[i - 1], &b = r.outline[i];
        const polyline edge = {a, centre, b};
        if (straight(edge) && std::min(a[0], b[0]) <= centre[0] && centre[0] <= std::max(a[0], b[0]) &&
            std::min(a[1], b[1]) <= centre[1] && centre[1] <= std::max(a[1], b[1])) {
          along += std::hypot(centre[0] - a[0], centre[1] - a[1]);
          break;
        }
        along += std::hypot(b[0] - a[0], b[1] - a[1]);
      }
      // The centre as placed, to half a grid step.
      EXPECT_GE(along, share * double(k) + g - 0.5) << "gap " << k;
      EXPECT_LE(along, share * double(k + 1) - g + 0.5) << "gap " << k;
    }
  }
}

// The square with a hole stored first, so that the writers, and an order that knows only closed
// contours, would cut the square first once its every level is split.
TEST(Tabs, AHoleGetsNoTabsAndIsCutBeforeTheOutlineAroundIt) {
  tabbed t = cut({hole, square}, 1, 0.5, 4, 2, 0.9);
  ASSERT_EQ(t.tabs.tabs.size(), 4u);
  for (const kel_tab &tab : t.tabs.tabs) EXPECT_EQ(tab.contour, 2u);
  kel_order_settings order;
  order.group = t.levels.group.data();
  order.rules = t.tabs.rules.data();
  order.rule_count = t.tabs.rules.size();
  kel_order_path(&t.v, &order);
  const path_values cuts = cut_order(t.v, 1);
  // The hole's two levels, closed and without a point at the tab level, then the square's.
  ASSERT_GE(cuts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cuts[i].front(), cuts[i].back()) << "cut " << i;
    for (const auto &p : cuts[i]) {
      EXPECT_GE(p[0], 60) << "cut " << i << " is the hole's";
      EXPECT_NE(micrometres(t.v, p[2]), -100) << "cut " << i;
    }
  }
  const std::vector<level> l = levels_of(path_values(cuts.begin() + 2, cuts.end()), in(t.v), -100);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].z, -500);
  EXPECT_EQ(l[1].z, -1000);
  for (const level &each : l) EXPECT_EQ(each.gaps.size(), 4u);
}

// Two passes around one board: the outer outline takes the inner one's tabs at its nearest points,
// one of them over its first point, where its deep level starts and ends at the tab level.
TEST(Tabs, AnOutlineAroundAnotherTakesItsTabsEvenOverItsFirstPoint) {
  const polyline inner = {{20, 20}, {80, 20}, {80, 80}, {20, 80}, {20, 20}};
  const polyline outer = {{50, 10}, {90, 10}, {90, 90}, {10, 90}, {10, 10}, {50, 10}};
  tabbed t = cut({inner, outer}, 1, 1, 4, 2, 0.5);
  std::vector<std::vector<int>> centres;
  for (const kel_tab &tab : t.tabs.tabs) centres.push_back({int(tab.contour), tab.x, tab.y});
  EXPECT_EQ(
      centres,
      (std::vector<std::vector<int>>{
          {1, 50, 20}, {1, 80, 50}, {1, 50, 80}, {1, 20, 50}, {2, 50, 10}, {2, 90, 50}, {2, 50, 90}, {2, 10, 50}}));
  // The outer outline, stored last, is cut first, from the middle of its first gap.
  const path_values cuts = cut_order(t.v, 1);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].front(), (std::vector<int>{50, 10, 1}));
  const std::vector<level> l = levels_of(path_values(cuts.begin(), cuts.begin() + 1), in(t.v), -500);
  ASSERT_EQ(l.size(), 1u);
  ASSERT_EQ(l[0].gaps.size(), 4u);
  EXPECT_EQ(l[0].gaps.back(), (polyline{{40, 10, 1}, {50, 10, 1}, {60, 10, 1}}));
  EXPECT_EQ(l[0].z, -1000);
}

// A board image of 60 x 40 px at 0.1 mm a pixel with a 20 x 10 px hole; light is the board.
png_fixture ring_board() {
  std::vector<std::vector<uint32_t>> levels(60, std::vector<uint32_t>(80, 0));
  for (int i = 10; i < 50; ++i)
    for (int j = 10; j < 70; ++j) levels[i][j] = 255;
  for (int i = 25; i < 35; ++i)
    for (int j = 30; j < 50; ++j) levels[i][j] = 0;
  png_fixture p = encode(levels, PNG_COLOR_TYPE_GRAY, 8);
  p.res = 10000;  // pixels per metre
  return p;
}

// The centres of a report's tabs line, in mm.
std::vector<std::vector<double>> reported(const std::string &out) {
  std::vector<std::vector<double>> centres;
  std::smatch line;
  if (!std::regex_search(out, line, std::regex("\n   tabs: \\d+ on \\d+ contours?, at (.*) mm\n"))) return centres;
  const std::string list = line[1];
  static const std::regex pair("\\((-?\\d+\\.\\d\\d), (-?\\d+\\.\\d\\d)\\)");
  for (std::sregex_iterator m(list.begin(), list.end(), pair), end; m != end; ++m)
    centres.push_back({std::stod((*m)[1]), std::stod((*m)[2])});
  return centres;
}

// Each gap of a deep level holds one reported centre (RML units of 0.01 mm), halfway along it
// within a pixel, the gap length mm long within one and a half.
void centres_in_gaps(const level &l, const std::vector<std::vector<double>> &centres, double pixel, double length) {
  std::set<size_t> met;
  for (const polyline &gap : l.gaps) {
    size_t found = centres.size();
    double before = 0, after = 0;
    for (size_t c = 0; c < centres.size(); ++c)
      for (size_t k = 0; k < gap.size(); ++k)
        if (gap[k][0] == std::lround(centres[c][0] * 100) && gap[k][1] == std::lround(centres[c][1] * 100)) {
          found = c;
          before = steps(polyline(gap.begin(), gap.begin() + long(k) + 1));
          after = steps(polyline(gap.begin() + long(k), gap.end()));
        }
    ASSERT_LT(found, centres.size()) << "a gap without a reported centre";
    EXPECT_TRUE(met.insert(found).second) << "one centre, one gap";
    EXPECT_LE(std::fabs(before - after), pixel * 100 + 1);
    EXPECT_NEAR(before + after, length * 100, pixel * 100 * 1.5 + 1) << "the tool centre's gap";
    EXPECT_TRUE(straight(gap));
  }
  EXPECT_EQ(met.size(), centres.size()) << "every reported tab is cut";
}

TEST(Tabs, KelMillCutsTheTabsWhereItsReportSaysAndNoneAroundTheHole) {
  const std::string dir = scratch(), image = dir + "/ring.png", rml = dir + "/ring.rml", nc = dir + "/ring.nc";
  ASSERT_TRUE(write_fixture(image, ring_board()));
  const std::vector<std::string> job = {"--tool", "0.8", "--depth",     "1.7", "--step",       "0.6",
                                        "--tabs", "4",   "--tab-width", "1",   "--tab-height", "0.35"};
  std::vector<std::string> args = {"mill", image, rml};
  args.insert(args.end(), job.begin(), job.end());
  split k = run_kel(args);
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  const auto centres = reported(k.out);
  ASSERT_EQ(centres.size(), 4u) << k.out;
  EXPECT_TRUE(has(k.out, "   tabs: 4 on 1 contour, at (")) << k.out;

  // The machine file's depths are exactly the levels and the tab level, in 0.01 mm.
  const path_values cuts = rml_cuts(read_file(rml));
  std::set<int> depths;
  for (const auto &c : cuts)
    for (const auto &p : c) depths.insert(p[2]);
  EXPECT_EQ(depths, (std::set<int>{-170, -135, -120, -60}));

  // The hole first, through its three levels without a tab; then the outline, its two upper
  // levels without and its last with tabs.
  ASSERT_GE(cuts.size(), 3u);
  const std::vector<level> hole_levels = levels_of(path_values(cuts.begin(), cuts.begin() + 3), rml_depth, -1350);
  for (const level &l : hole_levels) EXPECT_TRUE(l.gaps.empty());
  const std::vector<level> outline = levels_of(path_values(cuts.begin() + 3, cuts.end()), rml_depth, -1350);
  ASSERT_EQ(outline.size(), 3u);
  EXPECT_TRUE(outline[0].gaps.empty());
  EXPECT_TRUE(outline[1].gaps.empty());
  EXPECT_EQ(outline[2].z, -1700);
  ASSERT_EQ(outline[2].gaps.size(), 4u);
  // A pixel of the padded grid in mm, the writer's truncation aside.
  // The tool centre's gap: the 1 mm bridge and the tool's 0.8.
  centres_in_gaps(outline[2], centres, 0.11, 1.8);

  // The G-code holds the same depths in mm.
  args[2] = nc;
  args.insert(args.end(), {"--machine", "grbl"});
  ASSERT_EQ(run_kel(args).status, 0);
  std::set<std::string> z;
  const std::string text = read_file(nc);
  static const std::regex cut_z("\nG1 [^\n]*Z(-?[0-9.]+)");
  for (std::sregex_iterator m(text.begin(), text.end(), cut_z), end; m != end; ++m) z.insert((*m)[1]);
  EXPECT_EQ(z, (std::set<std::string>{"-0.600", "-1.200", "-1.350", "-1.700"}));
}

// A straight move as rs274 makes it, in mm.
struct move {
  bool feed;
  double x, y, z;
};

// rs274's straight moves of a G-code file; a refused line fails the test.
std::vector<move> interpret(const std::string &program, const std::string &file) {
  // rs274 keeps its tool table in $HOME: each run gets a home of its own.
  split r = run_split({"/usr/bin/env", "HOME=" + scratch(), program, "-g", file});
  EXPECT_EQ(r.err, "executing\n");
  EXPECT_TRUE(has(r.out, "PROGRAM_END()")) << r.out;
  std::vector<move> moves;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    for (const char *kind : {"STRAIGHT_FEED(", "STRAIGHT_TRAVERSE("}) {
      const size_t at = line.find(kind);
      if (at == std::string::npos) continue;
      move m{kind[9] == 'F', 0, 0, 0};
      EXPECT_EQ(sscanf(line.c_str() + at + strlen(kind), "%lf, %lf, %lf", &m.x, &m.y, &m.z), 3) << line;
      moves.push_back(m);
    }
  return moves;
}

// The G-code of kel mill as the machine runs it: in a cut that goes below the tab level, the tool
// never rises above it again before the cut ends, goes up to it and down from it straight, and the
// board left between its edges across each gap is the asked width.
TEST(Tabs, KelMillLeavesBridgesAsWideAsAskedBetweenTheToolsEdges) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  const std::string dir = scratch(), image = dir + "/ring.png", nc = dir + "/ring.nc";
  ASSERT_TRUE(write_fixture(image, ring_board()));
  struct row {
    const char *tool, *width;
    size_t tabs;
  };
  for (const row &r : {row{"0.8", "1", 4}, row{"0.8", "2", 4}, row{"0.5", "1.5", 4}}) {
    SCOPED_TRACE(std::string("tool ") + r.tool + ", tabs " + r.width + " mm wide");
    split k = run_kel({"mill", image, nc, "--machine", "grbl", "--tool", r.tool, "--depth", "1.7", "--step", "0.6",
                       "--tabs", "4", "--tab-width", r.width, "--tab-height", "0.35"});
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    ASSERT_EQ(reported(k.out).size(), r.tabs) << k.out;
    const double tool = std::stod(r.tool), width = std::stod(r.width), tab = -1.35, e = 1e-4;
    const std::vector<move> moves = interpret(program, nc);
    std::vector<double> bridges;
    for (size_t i = 0; i < moves.size();) {
      if (!moves[i].feed) {
        ++i;
        continue;
      }
      // One cut: the feed moves from the rapid before it to the next rapid.
      const size_t from = i;
      while (i < moves.size() && moves[i].feed) ++i;
      const std::vector<move> cut(moves.begin() + long(from) - 1, moves.begin() + long(i));
      double deepest = 0;
      for (const move &m : cut) deepest = std::min(deepest, m.z);
      if (deepest > tab - e) continue;
      // Runs of moves along the tab level; the first point's gap in two, the one at the end and
      // the one at the start.
      std::vector<double> runs;
      bool below = false, along = false, first_run_open = false;
      for (size_t j = 1; j < cut.size(); ++j) {
        const move &a = cut[j - 1], &b = cut[j];
        if (below) {
          EXPECT_LE(b.z, tab + e) << "above the tab level inside a cut, move " << from + j - 1;
          if (std::fabs(a.z - b.z) > e) {
            EXPECT_TRUE(std::fabs(a.x - b.x) < e && std::fabs(a.y - b.y) < e) << "up or down straight";
          }
        }
        const bool at_tab = std::fabs(a.z - tab) < e && std::fabs(b.z - tab) < e;
        if (at_tab && !along) {
          if (runs.empty() && !below) first_run_open = true;
          runs.push_back(0);
        }
        if (at_tab) runs.back() += std::hypot(b.x - a.x, b.y - a.y);
        along = at_tab;
        below = below || b.z <= tab + e;
      }
      if (first_run_open && along && runs.size() > 1) {
        runs.back() += runs.front();
        runs.erase(runs.begin());
      }
      for (double gap : runs) bridges.push_back(gap - tool);
    }
    ASSERT_EQ(bridges.size(), r.tabs) << "the outline's deepest level, none on the hole";
    for (double b : bridges) EXPECT_NEAR(b, width, 0.02) << "board left between the tool's edges";
  }
}

// A hand-made square whose tabs lie in the middle of its sides, on the true row placement.
TEST(Tabs, KelMillReportsTheTabsInMachineCoordinates) {
  const std::string dir = scratch(), path = dir + "/square.path";
  kel_vars v = grid(101, 101, 1, 10, 10);
  build_path(&v, 2, {square});
  capture([&] { kel_write_path(&v, path.c_str()); });
  for (const char *direction : {"climb", "conventional"}) {
    SCOPED_TRACE(direction);
    split k = run_kel({"mill", path, dir + "/square.rml", "--depth", "1", "--step", "0.5", "--tabs", "4", "--tab-width",
                       "2", "--direction", direction});
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    EXPECT_TRUE(has(k.out, "\n   tabs: 4 on 1 contour, at (5.00, 9.00), (9.00, 5.00), (5.00, 1.00), (1.00, 5.00) mm\n"))
        << k.out;
  }
  split k =
      run_kel({"mill", path, dir + "/moved.rml", "--depth", "1", "--tabs", "4", "--tab-width", "2", "--origin", "2,3"});
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_TRUE(has(k.out, "\n   tabs: 4 on 1 contour, at (7.00, 12.00), (11.00, 8.00), (7.00, 4.00), (3.00, 8.00) mm\n"))
      << k.out;
  // 32 mm around: not two tabs of 17 mm.
  k = run_kel({"mill", path, dir + "/none.rml", "--depth", "1", "--tabs", "2", "--tab-width", "17"});
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_TRUE(has(k.out, "\n   tabs: none, no outline is two tab widths long\n")) << k.out;
}

// kel trace reports on the path's grid in mm; a second pass around the board takes its tabs where
// the first has them, so the bridges line up.
TEST(Tabs, KelTraceReportsTheTabsOfEveryPassOnThePathsGrid) {
  const std::string dir = scratch(), image = dir + "/ring.png", path = dir + "/ring.path";
  ASSERT_TRUE(write_fixture(image, ring_board()));
  split k = run_kel({"trace", image, path, "--tool", "0.8", "--passes", "2", "--depth", "1.5", "--step", "0.5",
                     "--tabs", "3", "--tab-width", "1", "--tab-height", "0.5"});
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_TRUE(has(k.out, "   tabs: 6 on 2 contours, at (")) << k.out;
  const auto centres = reported(k.out);
  ASSERT_EQ(centres.size(), 6u) << k.out;

  // The gaps of the path's deepest levels in mm, each holding one reported centre.
  const kel_vars v = read_path(path);
  ASSERT_EQ(v.path->dof, 3);
  auto mm = [&](const std::vector<int> &p) {
    return std::vector<double>{v.xmin + p[0] * v.dx / (v.nx - 1), v.ymin + (v.ny - 1 - p[1]) * v.dy / (v.ny - 1)};
  };
  const long tab = -1000;
  size_t gaps = 0;
  std::vector<size_t> met(centres.size());
  for (const level &l : levels_of(values_of(v), in(v), tab))
    for (const polyline &gap : l.gaps) {
      ++gaps;
      for (size_t c = 0; c < centres.size(); ++c)
        for (const auto &p : gap) {
          const std::vector<double> at = mm(p);
          if (std::fabs(at[0] - centres[c][0]) < 0.006 && std::fabs(at[1] - centres[c][1]) < 0.006) ++met[c];
        }
    }
  EXPECT_EQ(gaps, 6u) << "one level below the tabs, three on each of two outlines";
  for (size_t c = 0; c < centres.size(); ++c) EXPECT_EQ(met[c], 1u) << "tab " << c;
  // The outer pass's tabs lie a pass's step (0.4 mm) out from the inner's.
  for (size_t c = 3; c < 6; ++c) {
    double nearest = HUGE_VAL;
    for (size_t i = 0; i < 3; ++i)
      nearest = std::fmin(nearest, std::hypot(centres[c][0] - centres[i][0], centres[c][1] - centres[i][1]));
    EXPECT_NEAR(nearest, 0.4, 0.05) << "tab " << c;
  }
}

// The settings' ranges in the fields' names, and as the kel command words its refusals once its
// options stand for the fields.
TEST(Tabs, SettingsOutOfRangeAreNamedAsTheCommandNamesThem) {
  struct row {
    int count;
    double width, height, depth;
    const char *setting, *text;  // none expected when setting is null
    const char *command;
    double tool = 0;
  };
  const std::vector<row> rows = {
      {0, 3, 0.5, 1.7, "count", "{count} must be at least 1, not 0", "--tabs must be at least 1, not 0"},
      {-2, 0, 0, 0, "count", "{count} must be at least 1, not -2", "--tabs must be at least 1, not -2"},
      {4, 0, 0.5, 1.7, "width", "{width} must be a finite width above 0 mm, not 0",
       "--tab-width must be a finite width above 0 mm, not 0"},
      {4, NAN, 0.5, 1.7, "width", "{width} must be a finite width above 0 mm, not nan",
       "--tab-width must be a finite width above 0 mm, not nan"},
      {4, INFINITY, 0.5, 1.7, "width", "{width} must be a finite width above 0 mm, not inf",
       "--tab-width must be a finite width above 0 mm, not inf"},
      {4, 3, 1.7, 1.7, "height", "{height} must be a finite height above 0 mm and below the depth of 1.7 mm, not 1.7",
       "--tab-height must be a finite height above 0 mm and below the depth of 1.7 mm, not 1.7"},
      {4, 3, -0.5, 1.7, "height", "{height} must be a finite height above 0 mm and below the depth of 1.7 mm, not -0.5",
       "--tab-height must be a finite height above 0 mm and below the depth of 1.7 mm, not -0.5"},
      {4, 3, NAN, 1.7, "height", "{height} must be a finite height above 0 mm and below the depth of 1.7 mm, not nan",
       "--tab-height must be a finite height above 0 mm and below the depth of 1.7 mm, not nan"},
      // To the micrometre, as the levels are cut: the depth's own micrometre, and none at all.
      {4, 3, 1.6996, 1.7, "height",
       "{height} must be a finite height above 0 mm and below the depth of 1.7 mm, not 1.6996",
       "--tab-height must be a finite height above 0 mm and below the depth of 1.7 mm, not 1.6996"},
      {4, 3, 0.0004, 1.7, "height",
       "{height} must be a finite height above 0 mm and below the depth of 1.7 mm, not 0.0004",
       "--tab-height must be a finite height above 0 mm and below the depth of 1.7 mm, not 0.0004"},
      {4, 3, 0.5, 1.7, "tool", "{tool} must be a finite diameter of 0 mm or more, not -0.8",
       "--tool must be a finite diameter of 0 mm or more, not -0.8", -0.8},
      {4, 3, 0.5, 1.7, "tool", "{tool} must be a finite diameter of 0 mm or more, not nan",
       "--tool must be a finite diameter of 0 mm or more, not nan", NAN},
      {4, 3, 0.5, 1.7, nullptr, nullptr, nullptr, 3.175},
      {4, 3, 1.6994, 1.7, nullptr, nullptr, nullptr},
      {1, 0.001, 0.0005, 0.002, nullptr, nullptr, nullptr},
  };
  auto option = [](const std::string &name) {
    return std::string(name == "count"   ? "--tabs"
                       : name == "width" ? "--tab-width"
                       : name == "tool"  ? "--tool"
                                         : "--tab-height");
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text ? r.text : "in range");
    kel_tab_settings s;
    s.count = r.count;
    s.width = r.width;
    s.height = r.height;
    s.tool = r.tool;
    const std::optional<kel_setting_fault> fault = kel_check_tab_settings(&s, r.depth);
    if (!r.setting) {
      EXPECT_FALSE(fault) << fault->text;
      continue;
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->setting, r.setting);
    EXPECT_EQ(fault->text, r.text);
    EXPECT_EQ(kel_fault_line(*fault, option), r.command);
  }
  // Null settings are the defaults: 0.5 mm tabs, which a cut of 0.5 mm has no room for.
  EXPECT_FALSE(kel_check_tab_settings(nullptr, 1.7));
  EXPECT_TRUE(kel_check_tab_settings(nullptr, 0.5));
}

// A job that cannot be tabbed is refused, and the path, its groups and its grid are left as they
// were.
TEST(Tabs, RefusesBadSettingsAndAPathThatIsNotLevelsBeforeAnythingChanges) {
  struct row {
    const char *line;
    std::function<void(kel_vars *, kel_levels **, kel_tab_settings *)> spoil;
  };
  const std::string path = "kel: oops -- tabs: the path is not the levels kel_cut_levels makes: ";
  const std::vector<row> rows = {
      {"kel: oops -- tabs: count must be at least 1, not 0\n",
       [](kel_vars *, kel_levels **, kel_tab_settings *s) { s->count = 0; }},
      {"kel: oops -- tabs: width must be a finite width above 0 mm, not -1\n",
       [](kel_vars *, kel_levels **, kel_tab_settings *s) { s->width = -1; }},
      {"kel: oops -- tabs: tool must be a finite diameter of 0 mm or more, not -1\n",
       [](kel_vars *, kel_levels **, kel_tab_settings *s) { s->tool = -1; }},
      {"kel: oops -- tabs: height must be a finite height above 0 mm and below the depth of 1.7 mm, not 1.7\n",
       [](kel_vars *, kel_levels **, kel_tab_settings *s) { s->height = 1.7; }},
      {"there is no path", [](kel_vars *v, kel_levels **, kel_tab_settings *) { v->path = nullptr; }},
      {"axis values per point: 2, not 3",
       [](kel_vars *v, kel_levels **, kel_tab_settings *) { build_path(v, 2, {square}); }},
      {"there are no groups", [](kel_vars *, kel_levels **l, kel_tab_settings *) { *l = nullptr; }},
      {"group values: 2 for 3 segments",
       [](kel_vars *, kel_levels **l, kel_tab_settings *) { (*l)->group.pop_back(); }},
      {"grid: nx 1, ny 101", [](kel_vars *v, kel_levels **, kel_tab_settings *) { v->nx = 1; }},
      {"z grid: nz 18, dz 1.7 mm, zmin -1.5 mm",
       [](kel_vars *v, kel_levels **, kel_tab_settings *) { v->zmin = -1.5; }},
      {"z grid: nz 7, dz 1.7 mm, zmin -1.7 mm", [](kel_vars *v, kel_levels **, kel_tab_settings *) { v->nz = 7; }},
  };
  for (const row &r : rows) {
    const std::string line = r.line[0] == 'k' ? r.line : path + r.line + "\n";
    SCOPED_TRACE(line);
    kel_vars v = grid(101, 101, 1, 10, 10);
    build_path(&v, 2, {square});
    kel_levels levels = kel_cut_levels(&v, 1.7, 0.6), *given = &levels;
    kel_tab_settings s;
    r.spoil(&v, &given, &s);
    const path_values before = values_of(v);
    const std::vector<uint32_t> groups = levels.group;
    const uint32_t nz = v.nz;
    EXPECT_EQ(fails([&] { kel_cut_tabs(&v, given, &s); }), line);
    EXPECT_EQ(values_of(v), before);
    EXPECT_EQ(levels.group, groups);
    EXPECT_EQ(v.nz, nz);
  }
}

TEST(Tabs, RefusesTabsOutOfRangeOrWithoutDepth) {
  const std::string dir = scratch(), image = dir + "/ring.png", out = dir + "/refused";
  ASSERT_TRUE(write_fixture(image, ring_board()));
  struct row {
    std::vector<std::string> args;
    const char *message;
  };
  const std::vector<row> rows = {
      {{"--tabs", "4"}, "--tabs leaves bridges in the cut of --depth: give --depth"},
      {{"--depth", "1.7", "--tab-width", "2"}, "--tab-width shapes the tabs of --tabs: give --tabs"},
      {{"--depth", "1.7", "--tab-height", "0.5"}, "--tab-height shapes the tabs of --tabs: give --tabs"},
      {{"--depth", "1.7", "--tabs", "0"}, "--tabs must be at least 1, not 0"},
      {{"--depth", "1.7", "--tabs", "2", "--tab-width", "0"}, "--tab-width must be a finite width above 0 mm, not 0"},
      {{"--depth", "1.7", "--tabs", "2", "--tab-width", "nan"},
       "--tab-width must be a finite width above 0 mm, not nan"},
      {{"--depth", "1.7", "--tabs", "2", "--tab-height", "1.7"},
       "--tab-height must be a finite height above 0 mm and below the depth of 1.7 mm, not 1.7"},
      {{"--depth", "1.7", "--tabs", "2", "--tab-height", "-0.5"},
       "--tab-height must be a finite height above 0 mm and below the depth of 1.7 mm, not -0.5"},
  };
  for (const row &r : rows)
    for (const char *command : {"trace", "mill"}) {
      std::vector<std::string> args = {command, image, out};
      args.insert(args.end(), r.args.begin(), r.args.end());
      split k = run_kel(args);
      SCOPED_TRACE(std::string(command) + " " + r.message);
      EXPECT_EQ(k.status, 2) << k.out;
      EXPECT_EQ(k.err, std::string("kel: oops -- ") + r.message + "\n");
      EXPECT_FALSE(exists(out));
    }
}

}  // namespace
