// The travel order of a job's segments: what it keeps (every point, closed contours closed,
// constraints), what it gains, and the command's --order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

using segment = std::vector<std::vector<int>>;

// A two-axis path on a 101 x 101 grid over 100 mm: one grid step is one mm.
kel_vars board(const path_values &segments) {
  kel_vars v = grid(101, 101, 1, 100, 100);
  build_path(&v, 2, segments);
  return v;
}

segment square(int x, int y, int side) { return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}, {x, y}}; }

// Segments in the order the writers cut them: from the path's last to its first.
path_values cut_order(const kel_vars &v) {
  path_values p = values_of(v);
  std::reverse(p.begin(), p.end());
  return p;
}

// Travel as the writers move, computed here from the values alone.
double travel(const path_values &cut, int direction) {
  double sum = 0;
  const std::vector<int> *at = nullptr;
  for (const segment &s : cut) {
    if (s.empty()) continue;
    if (at) {
      const std::vector<int> &in = direction ? s.front() : s.back();
      sum += std::hypot(in[0] - (*at)[0], in[1] - (*at)[1]);
    }
    at = direction ? &s.back() : &s.front();
  }
  return sum;
}

bool closed(const segment &s) { return s.size() >= 3 && s.front() == s.back(); }

// The closed segment as a cycle of points without the closing one, started at its least point,
// so that two rotations of one contour compare equal and a reversal does not.
segment cycle(segment s) {
  s.pop_back();
  std::rotate(s.begin(), std::min_element(s.begin(), s.end()), s.end());
  return s;
}

// Each output segment matches one input segment: the same points for an open one, the same
// cycle (closed, same direction) for a closed one.
void expect_same_segments(const path_values &before, const path_values &after) {
  auto key = [](const segment &s) { return closed(s) ? cycle(s) : s; };
  std::vector<segment> a, b;
  for (const segment &s : before) a.push_back(key(s));
  for (const segment &s : after) b.push_back(key(s));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

// Random squares (some inside others) and open polylines on the 100 mm grid.
path_values random_job(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> place(0, 80), side(2, 18), count(2, 25);
  path_values p;
  int n = count(random);
  for (int i = 0; i < n; ++i) {
    int x = place(random), y = place(random), s = side(random);
    p.push_back(square(x, y, s));
    if (random() % 3 == 0 && s > 4) p.push_back(square(x + 1, y + 1, s - 2));  // a ring inside it
    if (random() % 3 == 0) p.push_back({{x, y}, {x + s, y + 3}, {x + 2, y + s}});
  }
  std::shuffle(p.begin(), p.end(), random);
  return p;
}

// Whether the closed segment in lies strictly within the box of the closed segment around (the
// closed segments of random_job are squares).
bool inside(const segment &in, const segment &around) {
  if (!closed(in) || !closed(around)) return false;
  auto box = [](const segment &s, int axis, bool high) {
    int value = s[0][size_t(axis)];
    for (const std::vector<int> &p : s)
      value = high ? std::max(value, p[size_t(axis)]) : std::min(value, p[size_t(axis)]);
    return value;
  };
  for (int axis : {0, 1})
    if (!(box(in, axis, false) > box(around, axis, false) && box(in, axis, true) < box(around, axis, true)))
      return false;
  return true;
}

TEST(Order, NearestContoursInTurnEachEnteredNearTheTool) {
  // Stored cut order (last segment first): far, near, middle; the tool starts at the front left
  // (0, 100). Ordered: near, middle, far, each square entered at its corner nearest the tool.
  kel_vars v = board({square(30, 80, 5), square(5, 90, 5), square(70, 70, 5)});
  kel_order_settings s;
  s.work = 0;  // nearest next only
  kel_order_travel t = kel_order_path(&v, &s);
  path_values cut = cut_order(v);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0], (segment{{5, 95}, {5, 90}, {10, 90}, {10, 95}, {5, 95}}));
  EXPECT_EQ(cut[1], (segment{{30, 85}, {30, 80}, {35, 80}, {35, 85}, {30, 85}}));
  EXPECT_EQ(cut[2], (segment{{70, 75}, {70, 70}, {75, 70}, {75, 75}, {70, 75}}));
  // Stored: (70,70) -> (5,90) -> (30,80); ordered: (5,95) -> (30,85) -> (70,75).
  const double stored = std::hypot(65, 20) + std::hypot(25, 10), ordered = std::hypot(25, 10) + std::hypot(40, 10);
  EXPECT_NEAR(t.stored, stored, 1e-9);
  EXPECT_NEAR(t.ordered, ordered, 1e-9);
  EXPECT_EQ(v.path->current, v.path->last);
}

TEST(Order, ImprovementBeatsTheNearestNextWhereItLeavesAStraggler) {
  // Dots (two-point open segments) along the tool's row at x 10, 20, 30 and one at (11, 60):
  // nearest next from the tool at (0, 100) runs along the row and leaves that one to the end
  // (10 + 10 + 44.3 mm); it is worth cutting first (40.0 + 10 + 10 mm).
  auto dot = [](int x, int y) { return segment{{x, y}, {x, y}}; };
  const path_values dots = {dot(30, 100), dot(10, 100), dot(11, 60), dot(20, 100)};
  kel_vars nearest = board(dots), improved = board(dots);
  kel_order_settings s;
  s.work = 0;
  const double plain = kel_order_path(&nearest, &s).ordered;
  const double better = kel_order_path(&improved, nullptr).ordered;
  EXPECT_NEAR(plain, 20 + std::hypot(19, 40), 1e-9);
  EXPECT_NEAR(better, 20 + std::hypot(1, 40), 1e-9);
  EXPECT_NEAR(better, travel(cut_order(improved), 1), 1e-9);
  EXPECT_NEAR(plain, travel(cut_order(nearest), 1), 1e-9);
}

TEST(Order, ContourInsideAnotherIsCutFirstThoughNoShorter) {
  // Stored cut order: the outer square, then the one inside it; reordering gains nothing, yet the
  // inner one must come first. Without nesting the stored order stays as it was.
  const path_values job = {square(10, 70, 20), square(0, 60, 40)};
  kel_vars v = board(job), free = board(job);
  kel_order_path(&v, nullptr);
  path_values cut = cut_order(v);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cycle(cut[0]), cycle(square(10, 70, 20)));
  EXPECT_EQ(cycle(cut[1]), cycle(square(0, 60, 40)));
  kel_order_settings s;
  s.nested = 0;
  kel_order_travel t = kel_order_path(&free, &s);
  EXPECT_EQ(values_of(free), job);
  EXPECT_EQ(t.ordered, t.stored);
}

TEST(Order, PropertiesOnRandomJobs) {
  for (unsigned seed = 1; seed <= 40; ++seed)
    for (int direction : {0, 1}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", direction " + std::to_string(direction));
      const path_values job = random_job(seed);
      kel_vars v = board(job), again = board(job);
      kel_order_settings s;
      s.direction = direction;
      s.work = 20000;
      kel_order_travel t = kel_order_path(&v, &s);
      kel_order_path(&again, &s);
      const path_values after = values_of(v);
      EXPECT_EQ(after, values_of(again));  // deterministic
      expect_same_segments(job, after);
      path_values stored = job;
      std::reverse(stored.begin(), stored.end());
      EXPECT_NEAR(t.stored, travel(stored, direction), 1e-6);
      EXPECT_NEAR(t.ordered, travel(cut_order(v), direction), 1e-6);
      EXPECT_LE(t.ordered, t.stored);
      const path_values cut = cut_order(v);
      for (size_t i = 0; i < cut.size(); ++i)
        for (size_t j = 0; j < i; ++j) EXPECT_FALSE(inside(cut[i], cut[j])) << "segment " << i << " after " << j;
      // The links agree both ways.
      kel_segment_type *previous = nullptr;
      for (kel_segment_type *g = v.path->first; g; previous = g, g = g->next) EXPECT_EQ(g->previous, previous);
      EXPECT_EQ(v.path->last, previous);
    }
}

TEST(Order, RulesAndGroupsAreKept) {
  // Stored cut order: a (x 90), b (x 0), c (x 50), d (x 52); nearest next from x 0 would be b, c,
  // d, a. The rule "a before b" and the group {c, d} kept in stored order change that.
  path_values job = {{{52, 99}, {53, 99}}, {{50, 99}, {51, 99}}, {{0, 99}, {1, 99}}, {{90, 99}, {91, 99}}};
  kel_vars v = board(job);
  const uint32_t group[] = {7, 7, 0, 0};
  const kel_order_rule rule[] = {{3, 2}};  // segment 3 (a) before segment 2 (b)
  kel_order_settings s;
  s.group = group;
  s.rules = rule;
  s.rule_count = 1;
  kel_order_path(&v, &s);
  path_values cut = cut_order(v);
  std::vector<int> xs;
  for (const segment &g : cut) xs.push_back(g[0][0]);
  auto pos = [&](int x) { return std::find(xs.begin(), xs.end(), x) - xs.begin(); };
  EXPECT_LT(pos(90), pos(0));
  EXPECT_EQ(pos(52), pos(50) + 1);  // the group as stored: c then d
}

TEST(Order, RefusedConstraintsChangeNothing) {
  path_values job = {square(0, 0, 5), square(50, 50, 5)};
  const kel_order_rule loop[] = {{0, 1}, {1, 0}}, beyond[] = {{0, 2}};
  const struct {
    const kel_order_rule *rules;
    size_t count;
    const char *line;
  } cases[] = {{loop, 2, "kel: oops -- travel order rules and nesting form a cycle\n"},
               {beyond, 1, "kel: oops -- travel order rule 0 names segment 2 of 2\n"}};
  for (const auto &c : cases) {
    kel_vars v = board(job);
    kel_order_settings s;
    s.rules = c.rules;
    s.rule_count = c.count;
    EXPECT_EQ(fails([&] { kel_order_path(&v, &s); }), c.line);
    EXPECT_EQ(values_of(v), job);
  }
}

TEST(Order, EmptySegmentsAndEmptyPaths) {
  kel_vars none = init_vars();
  kel_order_travel t = kel_order_path(&none, nullptr);
  EXPECT_EQ(t.stored, 0);
  // An empty segment goes first in the path (cut last, where it costs nothing).
  kel_vars v = board({{{80, 10}, {81, 10}}, {}, {{0, 99}, {1, 99}}, {{79, 10}, {80, 10}}});
  kel_order_path(&v, nullptr);
  path_values p = values_of(v);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_TRUE(p[0].empty());
}

// The levels of one contour, deepest first in the path as kel_cut_levels stores them, from
// their levels in cut order (top first), each at its grid level (3, 1, 0: -0.4, -0.8, -1 mm).
path_values stored_levels(const std::vector<segment> &top_first) {
  const int z[] = {3, 1, 0};
  path_values p;
  for (size_t k = 0; k < top_first.size(); ++k) {
    p.emplace_back();
    for (std::vector<int> q : top_first[k]) {
      q.push_back(z[std::min<size_t>(k, 2)]);
      p.back().push_back(q);
    }
  }
  std::reverse(p.begin(), p.end());
  return p;
}

TEST(Order, LevelsOfAContourAreEnteredTogetherAtThePointNearestTheTool) {
  // Cut first (stored last): an open cut from (5, 95) to (20, 80); then the square from (60, 10)
  // to (80, 30) in three levels, each started at a far corner. No order of the two travels less,
  // but its corner nearest (20, 80) does: (60, 30), where every level starts then.
  const segment from_far = {{80, 10}, {80, 30}, {60, 30}, {60, 10}, {80, 10}},
                from_left = {{60, 10}, {80, 10}, {80, 30}, {60, 30}, {60, 10}},
                from_back = {{80, 30}, {60, 30}, {60, 10}, {80, 10}, {80, 30}},
                near = {{60, 30}, {60, 10}, {80, 10}, {80, 30}, {60, 30}};
  const struct {
    const char *name;
    std::vector<segment> levels;
    double stored;  // travel as stored: from the open cut to the square, and between its levels
  } cases[] = {
      {"all from one corner", {from_far, from_far, from_far}, std::hypot(60, 70)},
      {"each from another corner", {from_far, from_left, from_back}, std::hypot(60, 70) + 20 + std::hypot(20, 20)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kel_vars v = grid(101, 101, 6, 100, 100, 1, 0, 0, -1);
    path_values job = stored_levels(c.levels);
    job.push_back({{5, 95, 5}, {20, 80, 5}});
    build_path(&v, 3, job);
    const std::vector<uint32_t> group = {4, 4, 4, 0};
    kel_order_settings s;
    s.group = group.data();
    const kel_order_travel t = kel_order_path(&v, &s);
    const path_values cut = cut_order(v);
    path_values want = {{{5, 95, 5}, {20, 80, 5}}};
    const path_values entered = stored_levels({near, near, near});
    want.insert(want.end(), entered.rbegin(), entered.rend());
    EXPECT_EQ(cut, want);
    EXPECT_NEAR(t.stored, c.stored, 1e-9);
    EXPECT_NEAR(t.ordered, std::hypot(40, 50), 1e-9);
    EXPECT_NEAR(t.ordered, travel(cut, 1), 1e-9);
  }
}

TEST(Order, AGroupThatIsNotOneCycleIsCutAsStored) {
  // The job of the test above with one level of the square not going round its cycle: split in
  // two pieces (as tabs leave it), going the other way round, or with a corner moved. The group
  // is cut as stored, after the open cut, as it stands.
  const segment far = {{80, 10}, {80, 30}, {60, 30}, {60, 10}, {80, 10}},
                reversed = {{80, 10}, {60, 10}, {60, 30}, {80, 30}, {80, 10}},
                moved = {{80, 10}, {80, 30}, {60, 30}, {61, 10}, {80, 10}};
  const struct {
    const char *name;
    std::vector<segment> levels;
  } cases[] = {
      {"split level", {far, far, {{80, 10}, {80, 30}}, {{80, 30}, {60, 30}, {60, 10}, {80, 10}}}},
      {"reversed level", {far, reversed, far}},
      {"moved corner", {far, far, moved}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kel_vars v = grid(101, 101, 6, 100, 100, 1, 0, 0, -1);
    path_values job = stored_levels(c.levels);
    job.push_back({{5, 95, 5}, {20, 80, 5}});
    build_path(&v, 3, job);
    std::vector<uint32_t> group(job.size(), 4);
    group.back() = 0;
    kel_order_settings s;
    s.group = group.data();
    const kel_order_travel t = kel_order_path(&v, &s);
    EXPECT_EQ(values_of(v), job);
    EXPECT_EQ(t.ordered, t.stored);
  }
}

TEST(Order, PropertiesOfGroupedLevelsOnRandomJobs) {
  for (unsigned seed = 1; seed <= 30; ++seed)
    for (int direction : {0, 1}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", direction " + std::to_string(direction));
      const path_values flat = random_job(seed);
      kel_vars v = board(flat);
      const kel_levels plan = kel_cut_levels(&v, 1.0, 0.4);
      const path_values job = values_of(v);
      kel_order_settings s;
      s.direction = direction;
      s.group = plan.group.data();
      s.work = 20000;
      const kel_order_travel t = kel_order_path(&v, &s);
      const path_values cut = cut_order(v);
      expect_same_segments(job, values_of(v));
      path_values stored = job;
      std::reverse(stored.begin(), stored.end());
      EXPECT_NEAR(t.stored, travel(stored, direction), 1e-6);
      EXPECT_NEAR(t.ordered, travel(cut, direction), 1e-6);
      EXPECT_LE(t.ordered, t.stored);
      ASSERT_EQ(cut.size(), 3 * flat.size());
      for (size_t i = 0; i < cut.size(); i += 3) {
        // A contour's three levels in a row, top first; a closed one's all from one point.
        for (size_t k = 0; k < 3; ++k) {
          ASSERT_EQ(cut[i + k].size(), cut[i].size());
          for (size_t q = 0; q < cut[i].size(); ++q) {
            EXPECT_EQ(cut[i + k][q][2], (std::vector<int>{3, 1, 0})[k]);
            if (closed(cut[i])) {
              EXPECT_EQ(cut[i + k][q][0], cut[i][q][0]);
              EXPECT_EQ(cut[i + k][q][1], cut[i][q][1]);
            }
          }
        }
        for (size_t j = 0; j < i; ++j) EXPECT_FALSE(inside(cut[i], cut[j])) << "cut " << i << " after " << j;
      }
    }
}

TEST(Order, TheExampleCutOutEntersEachContourNextToTheOneBefore) {
  // The example's interior: the mounting hole, then the outline, each in three levels. Traced,
  // the outline starts where the tracer found it, 21.3 mm of travel from the hole; entered at its
  // point nearest the hole, 2.5 mm.
  const std::string dir = scratch(), interior = std::string(KEL_SOURCE_DIR) + "/examples/interior.png";
  const split trace = run_kel({"trace", interior, dir + "/cutout.path", "--preset", "cutout"});
  ASSERT_EQ(trace.status, 0) << trace.err;
  EXPECT_TRUE(has(trace.out, "   travel: 21.3 mm in the stored order, 2.5 mm ordered\n")) << trace.out;
  const split mill = run_kel({"mill", interior, dir + "/cutout.rml", "--preset", "cutout"});
  ASSERT_EQ(mill.status, 0) << mill.err;
  EXPECT_TRUE(has(mill.out, "   travel: 21.3 mm in the stored order, 2.5 mm ordered\n")) << mill.out;

  const kel_vars v = read_path(dir + "/cutout.path");
  const path_values cut = cut_order(v);
  ASSERT_EQ(cut.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(closed(cut[i])) << "cut " << i;
    EXPECT_EQ(cut[i].front()[0], cut[i - i % 3].front()[0]) << "cut " << i;
    EXPECT_EQ(cut[i].front()[1], cut[i - i % 3].front()[1]) << "cut " << i;
  }
  // The move from the hole to the outline is the shortest between any of their points.
  const double sx = v.dx / (v.nx - 1), sy = v.dy / (v.ny - 1);
  auto mm = [&](const std::vector<int> &a, const std::vector<int> &b) {
    return std::hypot((a[0] - b[0]) * sx, (a[1] - b[1]) * sy);
  };
  double shortest = HUGE_VAL;
  for (const auto &p : cut[2])
    for (const auto &q : cut[3]) shortest = std::min(shortest, mm(p, q));
  EXPECT_NEAR(mm(cut[2].back(), cut[3].front()), shortest, 1e-9);
  EXPECT_NEAR(mm(cut[2].back(), cut[3].front()), 2.5, 0.05);
}

TEST(Order, KelMillReportsTheTravelBeforeAndAfter) {
  const std::string dir = scratch(), path = dir + "/two.path";
  // Half-mm steps. Stored cut order: the squares at (70, 10), (40, 50), (2, 2): 50 + 61.2 steps.
  // The best of all orders and entry corners is (2, 2) left at (6, 6), (40, 50) entered at its
  // corner (40, 50), (70, 10) at (70, 14): 55.6 + 46.9 steps.
  write_file(path,
             "2\nmm mm\n101 101 1\n50 50 0\n0 0 -0.2\n.\n2 2\n6 2\n6 6\n2 6\n2 2\n.\n40 50\n44 50\n44 54\n40 54\n"
             "40 50\n.\n70 10\n74 10\n74 14\n70 14\n70 10\n");
  split k = run_kel({"mill", path, dir + "/a.rml"});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_TRUE(has(k.out, "   travel: 55.6 mm in the stored order, 51.2 mm ordered\n")) << k.out;
  split s = run_kel({"mill", path, dir + "/b.rml", "--order", "stored"});
  EXPECT_FALSE(has(s.out, "ordered")) << s.out;
  split bad = run_kel({"mill", path, dir + "/c.rml", "--order", "random"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(has(bad.err, "kel: oops -- unknown order \"random\" (short or stored)")) << bad.err;
}

}  // namespace
