// Holes of a board: found with their centres, reported when the tool cannot enter them, drilled
// in pecks with --drill, and read from a separate image with --holes.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/arcs.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// A black square (or rectangle) punched into the board: columns x to x + w, rows y to y + h.
struct box {
  int x, y, w, h;
  double centre_x() const { return x + (w - 1) / 2.0; }
  double centre_y() const { return y + (h - 1) / 2.0; }
};

// At 0.1 mm a pixel, with an 8 px (0.8 mm) tool: a 4 x 4 and a 3 x 6 hole are narrower, an 8 x 8
// one as wide as the tool (its middle is 4 px from the board: the tool's radius does not get
// past it), a 12 x 12 and a 30 x 20 one wider.
const std::vector<box> narrow = {{30, 30, 4, 4}, {60, 28, 8, 8}, {46, 70, 3, 6}};
const std::vector<box> wide = {{90, 26, 12, 12}, {120, 60, 30, 20}};

// A 200 x 120 px board at 0.1 mm a pixel (white), black around it except on the left, where it
// reaches the image's edge with a 4 x 4 notch in that edge (a region open to the outside: not a
// hole); holes are black boxes.
std::vector<std::vector<uint32_t>> board_levels(const std::vector<box> &holes) {
  std::vector<std::vector<uint32_t>> levels(120, std::vector<uint32_t>(200, 0));
  for (int i = 10; i < 110; ++i)
    for (int j = 0; j < 190; ++j) levels[i][j] = 255;
  for (int i = 50; i < 54; ++i)
    for (int j = 0; j < 4; ++j) levels[i][j] = 0;
  for (const box &b : holes)
    for (int i = b.y; i < b.y + b.h; ++i)
      for (int j = b.x; j < b.x + b.w; ++j) levels[i][j] = 0;
  return levels;
}

std::string write_board(const std::string &name, const std::vector<std::vector<uint32_t>> &levels) {
  png_fixture p = encode(levels, PNG_COLOR_TYPE_GRAY, 8);
  p.res = 10000;  // pixels per metre
  EXPECT_TRUE(write_fixture(name, p));
  return name;
}

std::vector<box> all_holes() {
  std::vector<box> b = narrow;
  b.insert(b.end(), wide.begin(), wide.end());
  return b;
}

// One cut of an RML file: its points as x, y, z in machine units, in the order written.
using cut = path_values::value_type;

// A cut that stays at one place: a drill.
bool in_place(const cut &c) {
  for (const auto &p : c)
    if (p[0] != c[0][0] || p[1] != c[0][1]) return false;
  return true;
}

// The cuts of a G-code file: each plunge's X, Y (of the rapid before it) and Z, then those of
// every feed after it (an arc's as points every 0.01 mm along it), in thousandths of a mm.
std::vector<cut> gcode_cuts(const std::string &text) {
  std::vector<cut> cuts;
  static const std::regex rapid("^G0 X(-?[0-9.]+) Y(-?[0-9.]+)"), plunge("^G1 Z(-?[0-9.]+)"),
      feed("^G1 X(-?[0-9.]+) Y(-?[0-9.]+) Z(-?[0-9.]+)"),
      arc("^G([23]) X(-?[0-9.]+) Y(-?[0-9.]+) I(-?[0-9.]+) J(-?[0-9.]+)");
  auto th = [](const std::string &t) { return int(std::lround(std::stod(t) * 1000)); };
  int x = 0, y = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string s = text.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(s, m, rapid))
      x = th(m[1]), y = th(m[2]);
    else if (std::regex_search(s, m, plunge))
      cuts.push_back({{x, y, th(m[1])}});
    else if (std::regex_search(s, m, feed) && !cuts.empty())
      cuts.back().push_back({th(m[1]), th(m[2]), th(m[3])});
    else if (std::regex_search(s, m, arc) && !cuts.empty()) {
      const auto from = cuts.back().back();
      const double x0 = from[0] / 1000.0, y0 = from[1] / 1000.0;
      for (const auto &p : kel_test::arc_points(x0, y0, std::stod(m[2]), std::stod(m[3]), x0 + std::stod(m[4]),
                                                y0 + std::stod(m[5]), m[1] == "3" ? 1 : -1, 0.01))
        cuts.back().push_back({int(std::lround(p[0] * 1000)), int(std::lround(p[1] * 1000)), from[2]});
    }
    at = end + 1;
  }
  return cuts;
}

// The centres of the job report's line on holes the tool cannot enter, in mm; the line must
// read exactly "   N hole(s) narrower than the TOOL mm tool is/are WHAT: at (X, Y) mm, ...".
std::vector<std::vector<double>> reported(const std::string &out, size_t count, const std::string &tool,
                                          const std::string &what) {
  std::vector<std::vector<double>> at;
  const std::string head = "   " + std::to_string(count) + (count == 1 ? " hole" : " holes") + " narrower than the " +
                           tool + " mm tool " + (count == 1 ? "is " : "are ") + what + ": at ";
  const size_t start = out.find(head);
  EXPECT_NE(start, std::string::npos) << out;
  if (start == std::string::npos) return at;
  const std::string line = out.substr(start + head.size(), out.find('\n', start) - start - head.size());
  static const std::regex place("\\((-?\\d+\\.\\d\\d), (-?\\d+\\.\\d\\d)\\) mm(, |$)");
  size_t used = 0;
  for (std::sregex_iterator m(line.begin(), line.end(), place), end; m != end; ++m) {
    EXPECT_EQ(size_t(m->position()), used) << line;
    used = size_t(m->position() + m->length());
    at.push_back({std::stod((*m)[1]), std::stod((*m)[2])});
  }
  EXPECT_EQ(used, line.size()) << line;
  EXPECT_EQ(at.size(), count) << line;
  EXPECT_EQ(out.find(" narrower than the ", start + head.size()), std::string::npos) << "one line: " << out;
  return at;
}

// Where a pixel of the 200 x 120 px board lies in mm on the job's grid from (x0, y0): the image
// spans 20 x 12 mm over its 199 x 119 steps.
double mm_x(double column, double x0 = 0) { return x0 + column * 20.0 / 199; }
double mm_y(double row, double y0 = 0) { return y0 + (119 - row) * 12.0 / 119; }

// The narrow boxes in the order the report lists them: by their first pixel in raster order.
std::vector<box> listed() {
  std::vector<box> b = narrow;
  std::sort(b.begin(), b.end(), [](const box &p, const box &q) { return p.y < q.y || (p.y == q.y && p.x < q.x); });
  return b;
}

// A two-valued raster from text rows: '#' interior, '.' empty; 1 mm a pixel.
kel_vars raster(const std::vector<std::string> &rows) {
  const uint32_t nx = uint32_t(rows[0].size()), ny = uint32_t(rows.size());
  kel_vars v = grid(nx, ny, 1, nx, ny);
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) v.array[i][j] = rows[i][j] == '#' ? v.interior : v.empty;
  return v;
}

std::vector<kel_hole> holes_of(kel_vars *v, float offset) {
  std::vector<kel_hole> h;
  capture([&] {
    kel_distances(v);
    h = kel_find_holes(v, offset);
  });
  return h;
}

// The holes found the plain way: each 4-connected region of pixels other than interior by a
// flood fill, kept when it stays off the edge, its centre by looking at every pixel.
std::vector<kel_hole> plain_holes(const kel_vars &v, const std::vector<std::vector<uint32_t>> &grown) {
  const uint32_t nx = v.nx, ny = v.ny;
  std::vector<int> seen(size_t(nx) * ny, 0);
  std::vector<kel_hole> found;
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) {
      if (v.array[i][j] == v.interior || seen[i * nx + j]) continue;
      std::vector<std::pair<uint32_t, uint32_t>> region = {{i, j}}, todo = {{i, j}};
      seen[i * nx + j] = 1;
      while (!todo.empty()) {
        auto [y, x] = todo.back();
        todo.pop_back();
        const int moves[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
        for (const auto &m : moves) {
          const long yy = long(y) + m[0], xx = long(x) + m[1];
          if (yy < 0 || xx < 0 || yy >= long(ny) || xx >= long(nx)) continue;
          if (v.array[yy][xx] == v.interior || seen[yy * nx + xx]) continue;
          seen[yy * nx + xx] = 1;
          region.push_back({uint32_t(yy), uint32_t(xx)});
          todo.push_back({uint32_t(yy), uint32_t(xx)});
        }
      }
      bool edge = false;
      double cx = 0, cy = 0;
      uint32_t far = 0;
      for (auto [y, x] : region) {
        edge = edge || y == 0 || x == 0 || y == ny - 1 || x == nx - 1;
        cx += x, cy += y;
        far = std::max(far, v.distances[y][x]);
      }
      if (edge) continue;
      cx /= double(region.size()), cy /= double(region.size());
      kel_hole h{0, 0, region.size(), far, false};
      double best = HUGE_VAL;
      std::sort(region.begin(), region.end());
      for (auto [y, x] : region)
        if (v.distances[y][x] == far && (x - cx) * (x - cx) + (y - cy) * (y - cy) < best) {
          best = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          h.x = int32_t(x), h.y = int32_t(y);
        }
      for (auto [y, x] : region) h.entered = h.entered || grown[y][x] != v.interior;
      found.push_back(h);
    }
  return found;
}

void expect_same(const std::vector<kel_hole> &got, const std::vector<kel_hole> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE("hole " + std::to_string(k));
    EXPECT_EQ(got[k].x, want[k].x);
    EXPECT_EQ(got[k].y, want[k].y);
    EXPECT_EQ(got[k].pixels, want[k].pixels);
    EXPECT_EQ(got[k].reach, want[k].reach);
    EXPECT_EQ(got[k].entered, want[k].entered);
  }
}

// The raster kel_offset leaves, for comparison.
std::vector<std::vector<uint32_t>> offset_copy(kel_vars v, float offset) {
  std::vector<std::vector<uint32_t>> rows;
  capture([&] {
    kel_distances(&v);
    kel_offset(&v, offset);
  });
  for (uint32_t i = 0; i < v.ny; ++i) rows.emplace_back(v.array[i], v.array[i] + v.nx);
  return rows;
}

}  // namespace

TEST(Holes, EnclosedRegionsWithTheirCentresAndWhetherTheOffsetEntersThem) {
  // A notch open to the edge (top right), a one-pixel hole, two pixels touching only at a corner
  // (two holes), a ring of empty pixels around an island (its centre stays off the island), and a
  // 5 x 5 hole that an offset of 2 pixels leaves open in its middle only.
  const std::vector<std::string> rows = {
      "#############.###",  //
      "#.######.####.###",  //
      "#########.#######",  //
      "#################",  //
      "##.....####.....#",  //
      "##.###.####.....#",  //
      "##.#.#.####.....#",  //
      "##.###.####.....#",  //
      "##.....####.....#",  //
      "#################",  //
  };
  kel_vars v = raster(rows);
  const std::vector<kel_hole> h = holes_of(&v, 2);
  const std::vector<kel_hole> want = {
      {1, 1, 1, 1, false},  {8, 1, 1, 1, false}, {9, 2, 1, 1, false},
      {4, 4, 16, 1, false},  // the ring: all of it one pixel from the board, the top middle nearest its centroid
      {13, 6, 25, 3, true}, {4, 6, 1, 1, false},
  };
  expect_same(h, want);
  const auto grown = offset_copy(raster(rows), 2);
  for (uint32_t i = 0; i < v.ny; ++i)
    EXPECT_EQ(std::vector<uint32_t>(v.array[i], v.array[i] + v.nx), grown[i]) << "row " << i;
}

TEST(Holes, AgreeWithAFloodFillOnRandomRasters) {
  uint32_t seed = 12345;
  size_t holes = 0, entered = 0, large = 0;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const uint32_t nx = 5 + next() % 40, ny = 5 + next() % 30, board = 40 + next() % 50;  // % interior
    std::vector<std::string> rows(ny, std::string(nx, '.'));
    for (auto &r : rows)
      for (char &c : r) c = next() % 100 < board ? '#' : '.';
    const float offset = float(next() % 4);
    kel_vars v = raster(rows);
    const std::vector<kel_hole> h = holes_of(&v, offset);
    kel_vars plain = raster(rows);
    capture([&] { kel_distances(&plain); });
    expect_same(h, plain_holes(plain, offset_copy(raster(rows), offset)));
    for (const kel_hole &k : h) holes += 1, entered += k.entered, large += k.pixels > 3;
  }
  // The rasters hold holes of every kind: many, some of several pixels, some the offset enters.
  EXPECT_GT(holes, 200u);
  EXPECT_GT(large, 20u);
  EXPECT_GT(entered, 5u);
}

TEST(Holes, DrillsPeckOnTheLevelsGridAndGoBeforeTheContoursAroundThem) {
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction ? "climb" : "conventional");
    kel_vars v = grid(101, 101, 1, 10, 10);
    build_path(&v, 2,
               {{{10, 90}, {90, 90}, {90, 10}, {10, 10}, {10, 90}},  // around everything
                {{30, 70}, {70, 70}, {70, 30}, {30, 30}, {30, 70}},  // inside it
                {{92, 92}, {99, 92}, {99, 99}, {92, 92}}});          // beside it
    const kel_levels plan = kel_cut_levels(&v, 1.0, 0.4);
    const std::vector<kel_hole> holes = {{50, 50, 1, 1, false}, {88, 12, 1, 1, false}, {95, 5, 1, 1, false}};
    const kel_drilled d = kel_drill_holes(&v, holes, 1.0, 0.4, direction);

    // Levels -0.4, 0, -0.8, 0, -1 on the grid of 0.2 mm from -1: indices 3, 5, 1, 5, 0; the
    // writers take a segment from its last point in the conventional direction.
    std::vector<int> z = {3, 5, 1, 5, 0};
    if (!direction) std::reverse(z.begin(), z.end());
    const path_values p = values_of(v);
    ASSERT_EQ(p.size(), 12u);
    EXPECT_EQ(d.segments, (std::vector<uint32_t>{9, 10, 11}));
    for (size_t k = 0; k < 3; ++k) {
      path_values::value_type want;
      for (int level : z) want.push_back({holes[k].x, holes[k].y, level});
      EXPECT_EQ(p[9 + k], want) << "drill " << k;
    }
    // The outer square's levels are segments 0 to 2, the inner one's 3 to 5.
    std::vector<std::pair<uint32_t, uint32_t>> rules;
    for (const kel_order_rule &r : d.rules) rules.emplace_back(r.before, r.after);
    std::sort(rules.begin(), rules.end());
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{9, 0}, {9, 1},  {9, 2},  {9, 3}, {9, 4},
                                                             {9, 5}, {10, 0}, {10, 1}, {10, 2}};
    EXPECT_EQ(rules, want);

    // Ordered with those rules, each drill comes before the contours around it (without them the
    // shortest travel would cut the board's outline, entered next to the start, first).
    std::vector<uint32_t> group = plan.group;
    group.resize(12, 0);
    kel_order_settings order;
    order.direction = direction;
    order.group = group.data();
    order.rules = d.rules.data();
    order.rule_count = d.rules.size();
    kel_order_path(&v, &order);
    path_values cut = values_of(v);
    std::reverse(cut.begin(), cut.end());
    // The first cut through (x, y): a contour may be entered at any of its points.
    auto first_cut = [&](int x, int y) {
      for (size_t k = 0; k < cut.size(); ++k)
        for (const auto &q : cut[k])
          if (q[0] == x && q[1] == y) return k;
      return cut.size();
    };
    const size_t outer = first_cut(10, 90), inner = first_cut(30, 70), drill_in = first_cut(50, 50),
                 drill_out = first_cut(88, 12);
    ASSERT_LT(outer, cut.size());
    ASSERT_LT(inner, cut.size());
    EXPECT_LT(drill_in, inner);
    EXPECT_LT(drill_out, outer);
  }
}

TEST(HolesCommand, ReportsExactlyTheHolesNarrowerThanTheTool) {
  const std::string dir = scratch(), image = write_board(dir + "/board.png", board_levels(all_holes()));
  const std::vector<box> narrow_listed = listed();
  // kel trace on the path's grid, without and with the padding of --depth; kel mill where the
  // machine file puts them, after --origin.
  struct row {
    std::vector<std::string> args;
    double x0, y0;
  };
  const std::vector<row> rows = {
      {{"trace", image, dir + "/a.path", "--tool", "0.8"}, 0, 0},
      {{"trace", image, dir + "/b.path", "--tool", "0.8", "--depth", "1.7", "--step", "0.6"}, 0, 0},
      {{"mill", image, dir + "/c.rml", "--tool", "0.8", "--depth", "1.7", "--origin", "3,2.5"}, 3, 2.5},
      {{"mill", image, dir + "/d.nc", "--machine", "grbl", "--tool", "0.8", "--origin", "1.5,4"}, 1.5, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[2]);
    split k = run_kel(r.args);
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    const auto at = reported(k.out, 3, "0.8", "not cut");
    ASSERT_EQ(at.size(), 3u);
    for (size_t h = 0; h < 3; ++h) {
      EXPECT_NEAR(at[h][0], mm_x(narrow_listed[h].centre_x(), r.x0), 0.11) << "hole " << h;
      EXPECT_NEAR(at[h][1], mm_y(narrow_listed[h].centre_y(), r.y0), 0.11) << "hole " << h;
    }
  }

  // One narrow hole among wide ones; none at all.
  const std::string one = write_board(dir + "/one.png", board_levels({narrow[0], wide[0], wide[1]}));
  split k = run_kel({"trace", one, dir + "/one.path", "--tool", "0.8"});
  ASSERT_EQ(k.status, 0) << k.err;
  const auto at = reported(k.out, 1, "0.8", "not cut");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_NEAR(at[0][0], mm_x(narrow[0].centre_x()), 0.11);
  EXPECT_NEAR(at[0][1], mm_y(narrow[0].centre_y()), 0.11);
  const std::string none = write_board(dir + "/none.png", board_levels(wide));
  k = run_kel({"mill", none, dir + "/none.rml", "--tool", "0.8", "--depth", "1", "--drill", "--origin", "1,1"});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_FALSE(has(k.out, "narrower")) << k.out;
  // A smaller tool enters them all.
  k = run_kel({"trace", image, dir + "/e.path", "--tool", "0.25"});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_FALSE(has(k.out, "narrower")) << k.out;
}

TEST(HolesCommand, DrillPecksEachNarrowHoleToTheDepthInRmlAndGcode) {
  const std::string dir = scratch(), image = write_board(dir + "/board.png", board_levels(all_holes()));
  struct row {
    const char *depth, *step;
    std::vector<long> z;  // micrometres, in cutting order
  };
  const std::vector<row> rows = {
      {"1.7", "0.6", {-600, 0, -1200, 0, -1700}},  // a shorter last peck
      {"1", "0.5", {-500, 0, -1000}},
      {"0.3", "1", {-300}},  // one peck
  };
  for (const row &r : rows)
    for (const char *machine : {"imodela", "grbl"})
      for (const char *direction : {"climb", "conventional"})
        for (const char *order : {"short", "stored"}) {
          SCOPED_TRACE(std::string(r.depth) + " in " + r.step + ", " + machine + ", " + direction + ", " + order);
          const bool gcode = std::string(machine) == "grbl";
          const std::string out = dir + (gcode ? "/job.nc" : "/job.rml");
          split k = run_kel({"mill", image, out, "--machine", machine, "--tool", "0.8", "--depth", r.depth, "--step",
                             r.step, "--drill", "--direction", direction, "--order", order, "--origin", "2,2"});
          ASSERT_EQ(k.status, 0) << k.out << k.err;
          const auto at = reported(k.out, 3, "0.8", "drilled");
          ASSERT_EQ(at.size(), 3u);
          const std::vector<cut> cuts = gcode ? gcode_cuts(read_file(out)) : rml_cuts(read_file(out));
          const double per_mm = gcode ? 1000 : 100;
          // The drills: one cut in place at each reported centre, its pecks exactly as asked.
          std::vector<size_t> drills;
          for (size_t c = 0; c < cuts.size(); ++c)
            if (in_place(cuts[c])) drills.push_back(c);
          ASSERT_EQ(drills.size(), 3u);
          for (const auto &centre : at) {
            size_t found = 0;
            for (size_t c : drills)
              if (std::fabs(cuts[c][0][0] / per_mm - centre[0]) < 0.006 &&
                  std::fabs(cuts[c][0][1] / per_mm - centre[1]) < 0.006) {
                ++found;
                std::vector<long> z;
                for (const auto &p : cuts[c]) z.push_back(std::lround(p[2] * 1000 / per_mm));
                EXPECT_EQ(z, r.z);
              }
            EXPECT_EQ(found, 1u) << centre[0] << ", " << centre[1];
          }
          // The board's outline (the first cut reaching farthest left) comes after every drill.
          size_t outline = 0;
          long left = cuts[0][0][0];
          for (size_t c = 0; c < cuts.size(); ++c)
            for (const auto &p : cuts[c])
              if (p[0] < left) left = p[0], outline = c;
          EXPECT_GT(outline, drills.back());
        }
}

TEST(HolesCommand, AHolesImageGivesTheJobOfTheHolesDrawnIn) {
  const std::string dir = scratch();
  std::vector<std::vector<uint32_t>> drawn = board_levels(all_holes()), plain = board_levels({}),
                                     holes(120, std::vector<uint32_t>(200, 255));
  for (const box &b : all_holes())
    for (int i = b.y; i < b.y + b.h; ++i)
      for (int j = b.x; j < b.x + b.w; ++j) holes[i][j] = 0;
  // Where the board is already empty the holes image changes nothing.
  for (int j = 150; j < 200; ++j) holes[115][j] = 0;
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark board, --invert" : "light board");
    auto written = [&](const std::string &name, std::vector<std::vector<uint32_t>> levels) {
      if (dark)
        for (auto &r : levels)
          for (uint32_t &l : r) l = 255 - l;
      return write_board(dir + "/" + name, levels);
    };
    const std::string one = written("drawn.png", drawn), board = written("plain.png", plain),
                      punched = written("holes.png", holes);
    std::vector<std::string> common = {"--tool", "0.8",     "--depth",  "1.7", "--step",
                                       "0.6",    "--drill", "--origin", "2,2"};
    if (dark) common.push_back("--invert");
    std::vector<std::string> a = {"mill", one, dir + "/drawn.rml"},
                             b = {"mill", board, dir + "/holes.rml", "--holes", punched};
    a.insert(a.end(), common.begin(), common.end());
    b.insert(b.end(), common.begin(), common.end());
    split x = run_kel(a), y = run_kel(b);
    ASSERT_EQ(x.status, 0) << x.err;
    ASSERT_EQ(y.status, 0) << y.err;
    EXPECT_EQ(read_file(dir + "/drawn.rml"), read_file(dir + "/holes.rml"));
    auto from_wrote = [](const std::string &out) { return out.substr(out.find("\n   segments:")); };
    EXPECT_EQ(from_wrote(x.out), from_wrote(y.out));
    EXPECT_TRUE(has(y.out, "3 holes narrower than the 0.8 mm tool are drilled: at ")) << y.out;
  }
}

TEST(HolesCommand, RefusesDrillWithoutDepthAndAHolesImageOfAnotherSize) {
  const std::string dir = scratch(), image = write_board(dir + "/board.png", board_levels(all_holes()));
  std::vector<std::vector<uint32_t>> small(60, std::vector<uint32_t>(100, 255));
  const std::string holes = write_board(dir + "/small.png", small);
  kel_vars v = grid(101, 101, 1, 10, 10);
  build_path(&v, 2, {{{10, 10}, {60, 10}, {60, 60}, {10, 10}}});
  const std::string path = dir + "/job.path";
  capture([&] { kel_write_path(&v, path.c_str()); });
  struct row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string out = dir + "/out.rml";  // a name kel mill takes for the iModela
  const std::vector<row> rows = {
      {{"trace", image, out, "--drill"}, 2, "kel: oops -- --drill plunges to --depth: give --depth\n"},
      {{"mill", image, out, "--drill", "--tool", "0.8"}, 2, "kel: oops -- --drill plunges to --depth: give --depth\n"},
      {{"mill", path, out, "--depth", "1", "--drill"},
       2,
       "kel: oops -- --drill finds the holes of an image, and " + path + " is a .path file\n"},
      {{"mill", path, out, "--holes", holes},
       2,
       "kel: oops -- --holes adds holes to an image, and " + path + " is a .path file\n"},
      {{"trace", image, out, "--holes", holes},
       255,
       "kel: oops -- holes image " + holes + " is 100 x 60 pixels, " + image + " 200 x 120: give images of one size\n"},
      {{"mill", image, out, "--holes", holes, "--depth", "1", "--drill"},
       255,
       "kel: oops -- holes image " + holes + " is 100 x 60 pixels, " + image + " 200 x 120: give images of one size\n"},
      {{"trace", image, holes, "--holes", holes},
       255,
       "kel: oops -- can't write " + holes + ": it is the input file\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[3]);
    split k = run_kel(r.args);
    EXPECT_EQ(k.status, r.status) << k.out << k.err;
    EXPECT_TRUE(has(k.err, r.err)) << k.err;
    EXPECT_FALSE(exists(out));
  }
}

TEST(HolesCommand, DrillsShowAsCrossesInThePreview) {
  const std::string dir = scratch(), image = write_board(dir + "/board.png", board_levels(all_holes()));
  split k = run_kel({"mill", image, dir + "/p.rml", "--tool", "0.8", "--depth", "1.7", "--step", "0.6", "--drill",
                     "--origin", "2,2", "--preview", dir + "/p.png"});
  ASSERT_EQ(k.status, 0) << k.err;
  png_read_back picture;
  ASSERT_TRUE(read_back(dir + "/p.png", &picture));
  ASSERT_EQ(picture.type, PNG_COLOR_TYPE_RGB);
  ASSERT_EQ(picture.depth, 8);
  const std::vector<std::vector<png_byte>> &rgb = picture.rows;
  // Pixels of 0.05 mm (a tenth of the tool or less: the image's 0.1 mm halved), the canvas grown
  // on the left, where the board reaches the image's edge and the outline passes beyond it. The
  // image's top left corner is where the uncut black of the artwork (grey 40) starts.
  EXPECT_EQ(picture.res_x, 20000u);
  auto is = [&](int x, int y, int r, int g, int b) {
    return rgb[y][3 * x] == r && rgb[y][3 * x + 1] == g && rgb[y][3 * x + 2] == b;
  };
  int ox = INT32_MAX, oy = INT32_MAX;
  for (int y = 0; y < int(rgb.size()); ++y)
    for (int x = 0; x < int(picture.width); ++x)
      if (is(x, y, 40, 40, 40)) {
        ox = std::min(ox, x);
        oy = std::min(oy, y);
      }
  EXPECT_GT(ox, 8);  // the outline's reach left of the image
  EXPECT_EQ(oy, 0);
  ASSERT_GE(picture.width, 400u + ox);
  ASSERT_GE(rgb.size(), 240u);
  auto red = [&](int x, int y) { return is(x, y, 230, 0, 0); };
  // Both arms through (x, y) in the deepest level's colour, to three pixels beyond the tool's
  // 8 pixel radius.
  auto cross = [&](int x, int y) {
    for (int d = -11; d <= 11; ++d)
      if (!red(x + d, y) || !red(x, y + d)) return false;
    return !red(x + 12, y) && !red(x, y + 12);
  };
  for (const box &b : narrow) {
    // The drill's cell centre in the picture, each image pixel two of it: found within a pixel
    // of it (an image pixel's centre lies on the edge between two picture pixels).
    const int cx = ox + 2 * int(b.centre_x()) + 1, cy = oy + 2 * int(b.centre_y()) + 1;
    SCOPED_TRACE(std::to_string(cx) + ", " + std::to_string(cy));
    int x = -1, y = -1;
    for (int i = -1; i <= 1; ++i)
      for (int j = -1; j <= 1; ++j)
        if (cross(cx + j, cy + i)) {
          x = cx + j;
          y = cy + i;
        }
    ASSERT_GE(x, 0) << "no cross";
    // Not between the arms, where the drill's disc lets the artwork show.
    for (int d : {-3, 3}) {
      EXPECT_FALSE(red(x + d, y + d)) << d;
      EXPECT_FALSE(red(x + d, y - d)) << d;
      EXPECT_EQ(rgb[y + d][3 * (x + d) + 1], rgb[y + d][3 * (x + d) + 2]) << "a grey under the red, " << d;
      EXPECT_GT(rgb[y + d][3 * (x + d)], rgb[y + d][3 * (x + d) + 1] + 100) << d;
    }
  }
}
