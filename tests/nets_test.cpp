// Copper regions that a traces job leaves joined: found exactly (against a brute-force model on
// random rasters), reported by kel mill with their places and the tool that would isolate them,
// refused with --strict, and the same on any number of threads.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// Boards at 50 pixels per mm (0.02 mm a pixel), 300 x 120 px, milled with a 0.4 mm (20 px) tool:
// pads of 40 x 60 px side by side in a row, their gaps in pixels.
constexpr int pad_top = 30, pad_height = 60, pad_width = 40, first_pad = 20, width = 300, height = 120;

std::string write_pads(const std::string &name, const std::vector<int> &gaps) {
  std::vector<std::vector<uint32_t>> levels(height, std::vector<uint32_t>(width, 0));
  int left = first_pad;
  for (size_t k = 0; k <= gaps.size(); ++k) {
    for (int i = pad_top; i < pad_top + pad_height; ++i)
      for (int j = left; j < left + pad_width; ++j) levels[i][j] = 255;
    if (k < gaps.size()) left += pad_width + gaps[k];
  }
  png_fixture p = encode(levels, PNG_COLOR_TYPE_GRAY, 8);
  p.res = 50000;  // pixels per metre
  EXPECT_TRUE(write_fixture(name, p));
  return name;
}

// The report's line on joined copper: its places in mm and the tool it names; none when absent.
// The line must read exactly "   N place(s) where copper is closer than the TOOL mm tool stay(s)
// joined: at (X, Y) mm, ...; a tool of T mm or less would isolate them".
struct joined_line {
  std::vector<std::array<double, 2>> at;
  double tool = 0;
};
joined_line joined_of(const std::string &out, const std::string &tool) {
  joined_line j;
  const size_t start = out.find(" where copper is closer than ");
  if (start == std::string::npos) return j;
  const size_t begin = out.rfind('\n', start) + 1, end = out.find('\n', start);
  const std::string line = out.substr(begin, end - begin);
  static const std::regex whole(
      "^   (\\d+) (place where|places where) copper is closer than the ([0-9.]+) mm tool (stays|stay) joined: at "
      "((\\(-?\\d+\\.\\d\\d, -?\\d+\\.\\d\\d\\) mm(, )?)+); a tool of (\\d+\\.\\d\\d) mm or less would isolate them$");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, whole)) << line;
  if (m.empty()) return j;
  EXPECT_EQ(m[3].str(), tool);
  const std::string places = m[5].str();
  static const std::regex place("\\((-?\\d+\\.\\d\\d), (-?\\d+\\.\\d\\d)\\) mm");
  for (std::sregex_iterator p(places.begin(), places.end(), place), e; p != e; ++p)
    j.at.push_back({std::stod((*p)[1]), std::stod((*p)[2])});
  const size_t count = std::stoul(m[1].str());
  EXPECT_EQ(j.at.size(), count) << line;
  EXPECT_EQ(m[2].str() == "place where", count == 1) << line;
  EXPECT_EQ(m[4].str() == "stays", count == 1) << line;
  j.tool = std::stod(m[8].str());
  EXPECT_EQ(out.find(" where copper is closer than ", end), std::string::npos) << "one line: " << out;
  return j;
}

// The centre of pixel column c and row r in mm from the image's lower-left corner.
double centre_x(double c) { return (c + 0.5) / 50; }
double centre_y(double r) { return (height - 1 - r + 0.5) / 50; }

TEST(NetsCommand, ReportsEachPlaceWhereTheToolLeavesCopperJoined) {
  const std::string dir = scratch();
  struct row {
    const char *name;
    std::vector<int> gaps;     // px between neighbouring pads; 18 is 0.9 tool diameters, 22 is 1.1
    std::vector<size_t> join;  // the gaps reported, in order
  };
  const std::vector<row> rows = {
      {"two pads 0.9 tools apart", {18}, {0}},
      {"two pads 1.1 tools apart", {22}, {}},
      {"two pads a tool apart", {20}, {0}},
      {"two pads 3 px apart", {3}, {0}},
      {"three in a row, both gaps 0.9 tools", {18, 18}, {0, 1}},
      {"three in a row, 1.1 then 0.9 tools", {22, 18}, {1}},
      {"three in a row, a narrower gap second", {18, 12}, {0, 1}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string image = write_pads(dir + "/pads.png", r.gaps);
    split k = run_kel({"mill", image, dir + "/pads.rml", "--tool", "0.4"});
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    const joined_line j = joined_of(k.out, "0.4");
    ASSERT_EQ(j.at.size(), r.join.size()) << k.out;
    if (r.join.empty()) continue;
    // Each place halfway across its gap, within a pixel, at the pads' middle row within two.
    int narrowest = 1 << 30;
    for (size_t p = 0; p < r.join.size(); ++p) {
      const size_t g = r.join[p];
      int right = first_pad + pad_width - 1;  // last column of the pad left of gap g
      for (size_t k2 = 0; k2 < g; ++k2) right += r.gaps[k2] + pad_width;
      EXPECT_NEAR(j.at[p][0], centre_x(right + (r.gaps[g] + 1) / 2.0), 0.021) << "place " << p;
      EXPECT_NEAR(j.at[p][1], centre_y(pad_top + (pad_height - 1) / 2.0), 0.041) << "place " << p;
      narrowest = std::min(narrowest, r.gaps[g]);
    }
    // The tool named is below the narrowest gap, within two pixels of it, and isolates them all.
    EXPECT_LT(j.tool, narrowest / 50.0);
    EXPECT_GT(j.tool, (narrowest - 2) / 50.0 - 0.01);
    const std::string finer = std::to_string(j.tool);
    k = run_kel({"mill", image, dir + "/finer.rml", "--tool", finer});
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    EXPECT_FALSE(has(k.out, "joined")) << k.out;
  }
}

TEST(NetsCommand, StrictRefusesJoinedCopperBeforeWritingAndBoardReportsIt) {
  const std::string dir = scratch();
  const std::string joined = write_pads(dir + "/joined.png", {18}), apart = write_pads(dir + "/apart.png", {22});
  split k = run_kel({"mill", joined, dir + "/joined.rml", "--strict", "--preview", dir + "/joined-preview.png"});
  EXPECT_EQ(k.status, 255);
  const std::string said = k.out + k.err;
  const std::regex refusal(
      "kel: oops -- 1 place where copper is closer than the 0.4 mm tool stays joined: at \\(\\d+\\.\\d\\d, "
      "\\d+\\.\\d\\d\\) mm; a tool of 0\\.3\\d mm or less would isolate them\n");
  EXPECT_TRUE(std::regex_search(said, refusal)) << said;
  EXPECT_FALSE(exists(dir + "/joined.rml"));
  EXPECT_FALSE(exists(dir + "/joined-preview.png"));
  k = run_kel({"mill", apart, dir + "/apart.rml", "--strict"});
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_TRUE(exists(dir + "/apart.rml"));

  // Without --strict the job is written, and kel board reports the line with the traces.
  k = run_kel({"mill", joined, dir + "/joined.rml"});
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_TRUE(exists(dir + "/joined.rml"));
  std::vector<std::vector<uint32_t>> board(height, std::vector<uint32_t>(width, 255));
  png_fixture p = encode(board, PNG_COLOR_TYPE_GRAY, 8);
  p.res = 50000;
  ASSERT_TRUE(write_fixture(dir + "/interior.png", p));
  k = run_kel({"board", joined, dir + "/interior.png", dir + "/out", "--origin", "1,1"});
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  const size_t traces = k.out.find("   traces: "), cutout = k.out.find("   cutout: ");
  const size_t line = k.out.find("      1 place where copper is closer than the 0.4 mm tool stays joined: at (");
  EXPECT_TRUE(traces < line && line < cutout) << k.out;
  // kel board --strict refuses it before writing either job.
  k = run_kel({"board", joined, dir + "/interior.png", dir + "/strict", "--origin", "1,1", "--strict"});
  EXPECT_EQ(k.status, 255);
  EXPECT_TRUE(std::regex_search(k.out + k.err, refusal)) << k.out << k.err;
  EXPECT_TRUE(list_dir(dir + "/strict").empty());
}

TEST(NetsCommand, SameReportOnAnyNumberOfThreads) {
  const std::string dir = scratch(), image = write_pads(dir + "/pads.png", {18, 12});
  std::string first;
  for (const char *n : {"1", "2", "7"}) {
    SCOPED_TRACE(n);
    split k = run_kel({"mill", image, dir + "/pads.rml", "--tool", "0.4", "--threads", n});
    ASSERT_EQ(k.status, 0) << k.err;
    ASSERT_TRUE(has(k.out, "2 places where copper")) << k.out;
    if (first.empty())
      first = k.out;
    else
      EXPECT_EQ(k.out, first);
  }
}

// A brute-force model of what stays: every pixel centre tested against every cut and every
// copper pixel, the pieces flood-filled. Returns the piece of each copper region (regions
// numbered as kel_joined_nets numbers them).
struct model {
  std::vector<int> piece_of_region;
  std::vector<int> region;  // per pixel, -1 outside copper
};
model brute_force(const std::vector<uint8_t> &copper, int nx, int ny, const std::vector<std::array<int, 4>> &cuts,
                  double radius, int within) {
  auto flood = [&](const std::vector<uint8_t> &in, std::vector<int> &label) {
    label.assign(in.size(), -1);
    int next = 0;
    for (int start = 0; start < nx * ny; ++start) {
      if (!in[start] || label[start] >= 0) continue;
      std::vector<int> stack = {start};
      label[start] = next;
      while (!stack.empty()) {
        const int k = stack.back();
        stack.pop_back();
        for (int di = -1; di <= 1; ++di)
          for (int dj = -1; dj <= 1; ++dj) {
            const int i = k / nx + di, j = k % nx + dj;
            if (i < 0 || j < 0 || i >= ny || j >= nx || !in[i * nx + j] || label[i * nx + j] >= 0) continue;
            label[i * nx + j] = next;
            stack.push_back(i * nx + j);
          }
      }
      ++next;
    }
  };
  model m;
  flood(copper, m.region);
  std::vector<uint8_t> stays(copper.size(), 0);
  for (int i = 0; i < ny; ++i)
    for (int j = 0; j < nx; ++j) {
      if (copper[i * nx + j]) {
        stays[i * nx + j] = 1;
        continue;
      }
      bool cut = false;
      for (const auto &c : cuts) {
        const double ax = c[0], ay = c[1], bx = c[2], by = c[3], dx = bx - ax, dy = by - ay;
        const double l2 = dx * dx + dy * dy;
        const double t = l2 > 0 ? std::clamp(((j - ax) * dx + (i - ay) * dy) / l2, 0.0, 1.0) : 0;
        if (std::hypot(j - ax - t * dx, i - ay - t * dy) <= radius) cut = true;
      }
      int64_t best = INT64_MAX;
      for (int k = 0; k < nx * ny; ++k)
        if (copper[k]) best = std::min<int64_t>(best, int64_t(k / nx - i) * (k / nx - i) + (k % nx - j) * (k % nx - j));
      stays[i * nx + j] = !cut && best < int64_t(within) * within;
    }
  std::vector<int> pieces;
  flood(stays, pieces);
  const int regions = copper.empty() ? 0 : *std::max_element(m.region.begin(), m.region.end()) + 1;
  m.piece_of_region.assign(regions, -1);
  for (int k = 0; k < nx * ny; ++k)
    if (m.region[k] >= 0) m.piece_of_region[m.region[k]] = pieces[k];
  return m;
}

TEST(JoinedNets, AgreeWithABruteForceModelOnRandomBoards) {
  std::mt19937 random(22);
  int joined_boards = 0;
  for (int board = 0; board < 40; ++board) {
    SCOPED_TRACE("board " + std::to_string(board));
    const int nx = 20 + int(random() % 25), ny = 16 + int(random() % 25);
    std::vector<uint8_t> copper(size_t(nx) * ny, 0);
    for (int r = 0, n = 2 + int(random() % 6); r < n; ++r) {
      const int w = 1 + int(random() % 8), h = 1 + int(random() % 8), x = int(random() % nx), y = int(random() % ny);
      for (int i = y; i < std::min(ny, y + h); ++i)
        for (int j = x; j < std::min(nx, x + w); ++j) copper[size_t(i) * nx + j] = 1;
    }
    kel_vars v = grid(uint32_t(nx), uint32_t(ny), 1, nx * 0.1, ny * 0.1);  // 10 px per mm
    v.array = kel::rows<uint32_t>(&v, uint32_t(nx), uint32_t(ny));
    for (int i = 0; i < ny; ++i)
      for (int j = 0; j < nx; ++j) v.array[i][j] = copper[size_t(i) * nx + j] ? v.interior : v.empty;
    // A job of random cuts, points and polylines on the same grid.
    kel_vars job = grid(uint32_t(nx), uint32_t(ny), 1, nx * 0.1, ny * 0.1);
    kel_path_start(&job, 2);
    std::vector<std::array<int, 4>> cuts;
    for (int s = 0, n = 1 + int(random() % 5); s < n; ++s) {
      kel_path_segment(&job);
      int x = int(random() % nx), y = int(random() % ny);
      const int points = 1 + int(random() % 4);
      for (int p = 0; p < points; ++p) {
        const int px = x, py = y;
        if (p) x = int(random() % nx), y = int(random() % ny);
        kel_path_point(&job);
        kel_path_axis(&job, x);
        kel_path_axis(&job, y);
        if (p || points == 1) cuts.push_back({px, py, x, y});
      }
    }
    const double tool = 0.1 + 0.05 * (random() % 8), offset = 0.05 * (random() % 10);
    const int within = int(float(offset * 10)) + 1;
    const model m = brute_force(copper, nx, ny, cuts, tool / 2 * 10, within);
    const std::vector<kel_joined_net> joined = kel_joined_nets(&v, &job, tool, offset);

    // The reported pairs join the regions exactly as the pieces of what stays hold them.
    const int regions = int(m.piece_of_region.size());
    std::vector<int> parent(static_cast<size_t>(regions));
    std::iota(parent.begin(), parent.end(), 0);
    std::function<int(int)> root = [&](int k) { return parent[k] == k ? k : parent[k] = root(parent[k]); };
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    for (const kel_joined_net &n : joined) {
      ASSERT_LT(n.regions[0], n.regions[1]);
      ASSERT_LT(int(n.regions[1]), regions);
      EXPECT_TRUE(pairs.insert({n.regions[0], n.regions[1]}).second) << "a pair given twice";
      EXPECT_EQ(m.piece_of_region[n.regions[0]], m.piece_of_region[n.regions[1]]);
      parent[root(int(n.regions[0]))] = root(int(n.regions[1]));
      // The gap is never below the two regions' true least gap, edge to edge.
      double least = HUGE_VAL;
      for (int a = 0; a < nx * ny; ++a)
        for (int b = 0; b < nx * ny; ++b)
          if (m.region[a] == int(n.regions[0]) && m.region[b] == int(n.regions[1])) {
            const double gx = std::max(std::abs(a % nx - b % nx) - 1, 0),
                         gy = std::max(std::abs(a / nx - b / nx) - 1, 0);
            least = std::min(least, std::hypot(gx, gy) / 10);
          }
      EXPECT_GE(n.gap, least - 1e-9);
      EXPECT_NEAR(n.tool, n.gap - 0.1, 1e-9);
      EXPECT_TRUE(n.column >= 0 && n.column < nx && n.row >= 0 && n.row < ny);
    }
    for (int a = 0; a < regions; ++a)
      for (int b = a + 1; b < regions; ++b)
        EXPECT_EQ(root(a) == root(b), m.piece_of_region[a] == m.piece_of_region[b]) << "regions " << a << ", " << b;
    joined_boards += !joined.empty();
  }
  EXPECT_GT(joined_boards, 5);  // the boards exercise joins, not only their absence
}

TEST(JoinedNets, NoneWithoutTwoRegionsOrWithoutCuts) {
  kel_vars v = grid(10, 10, 1, 1, 1);
  v.array = kel::rows<uint32_t>(&v, 10, 10);
  v.array[2][2] = v.interior;
  kel_vars job = grid(10, 10, 1, 1, 1);
  EXPECT_TRUE(kel_joined_nets(&v, &job, 0.2).empty());  // no path
  kel_path_start(&job, 2);
  EXPECT_TRUE(kel_joined_nets(&v, &job, 0.2).empty());  // one region
  // Two regions and no cut: joined where their offsets meet.
  v.array[2][6] = v.interior;
  const std::vector<kel_joined_net> j = kel_joined_nets(&v, &job, 0.2, 0.3);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].column, 4);
  EXPECT_EQ(j[0].row, 2);
  EXPECT_NEAR(j[0].gap, 0.3, 1e-12);
  EXPECT_TRUE(kel_joined_nets(&v, &job, 0.2, 0.1).empty());  // offsets 1 px: they do not meet
  EXPECT_EQ(kel_joined_nets_line({}, 0.4, [](const kel_joined_net &, double mm[2]) { mm[0] = mm[1] = 0; }), "");
  // The line as the report has it: the tool below every place's, in whole hundredths; none below 0.01 mm.
  std::vector<kel_joined_net> places(2);
  places[0].tool = 0.25;
  places[1].tool = 0.3;
  auto at = [](const kel_joined_net &n, double mm[2]) {
    mm[0] = n.tool == 0.25 ? -0.001 : 30.018;
    mm[1] = n.tool == 0.25 ? 3.1 : 8.754;
  };
  EXPECT_EQ(kel_joined_nets_line(places, 0.4, at),
            "2 places where copper is closer than the 0.4 mm tool stay joined: at (0.00, 3.10) mm, (30.02, 8.75) mm; a "
            "tool of 0.24 mm or less would isolate them");
  places.resize(1);
  places[0].tool = 0.0099;
  EXPECT_EQ(
      kel_joined_nets_line(places, 0.8, [](const kel_joined_net &, double mm[2]) { mm[0] = mm[1] = 1; }),
      "1 place where copper is closer than the 0.8 mm tool stays joined: at (1.00, 1.00) mm; no tool of 0.01 mm or "
      "more would isolate them");
}

}  // namespace
