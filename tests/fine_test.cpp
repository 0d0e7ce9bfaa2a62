// kel mill --fine-tool: a second job with a finer tool that cuts only where the main tool leaves
// copper joined. Judged by an independent simulation: both tools' discs stamped along the G-code
// cuts on a raster, then the copper regions that the uncut material still connects.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// 50 pixels per mm, 500 x 250 px: three pads 2 x 3 mm in a row, the first two 0.5 mm apart
// (closer than the 0.8 mm main tool, wider than a 0.2 mm one), the third 2 mm from the second.
constexpr int columns = 500, rows = 250, top = 50, bottom = 200;
constexpr int pads[3][2] = {{50, 150}, {175, 275}, {375, 475}};
constexpr double per_mm = 50;

bool copper(int i, int j) {
  if (i < top || i >= bottom) return false;
  for (const auto &p : pads)
    if (j >= p[0] && j < p[1]) return true;
  return false;
}

std::string write_board(const std::string &name) {
  std::vector<std::vector<uint32_t>> levels(rows, std::vector<uint32_t>(columns, 0));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) levels[i][j] = copper(i, j) ? 255 : 0;
  png_fixture p = encode(levels, PNG_COLOR_TYPE_GRAY, 8);
  p.res = 50000;  // pixels per metre
  EXPECT_TRUE(write_fixture(name, p));
  return name;
}

// A cut of the G-code: a straight move below the surface, by the tool it was made with.
struct cut {
  int tool;
  double x0, y0, x1, y1, z;
};

// The moves below the surface, the tool as the program selects it ("T2 M6", or a pause whose
// message names "tool 2").
std::vector<cut> gcode_cuts(const std::string &text) {
  std::vector<cut> cuts;
  std::istringstream in(text);
  std::string line;
  int tool = 1;
  double x = 0, y = 0, z = 10;
  bool feed = false;
  static const std::regex word("([GXYZT])(-?[0-9.]+)"), change("change to tool ([0-9]+)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, change)) tool = std::stoi(m[1]);
    if (line.empty() || line[0] == '(') continue;
    double nx = x, ny = y, nz = z;
    for (std::sregex_iterator w(line.begin(), line.end(), word), e; w != e; ++w) {
      const char c = (*w)[1].str()[0];
      const double v = std::stod((*w)[2]);
      if (c == 'G' && (v == 0 || v == 1)) feed = v == 1;
      if (c == 'X') nx = v;
      if (c == 'Y') ny = v;
      if (c == 'Z') nz = v;
      if (c == 'T') tool = int(v);
    }
    if (feed && nz < 0 && z < 0) cuts.push_back({tool, x, y, nx, ny, nz});
    x = nx, y = ny, z = nz;
  }
  return cuts;
}

double distance_to(double px, double py, const cut &c) {
  const double dx = c.x1 - c.x0, dy = c.y1 - c.y0, l2 = dx * dx + dy * dy;
  const double t = l2 > 0 ? std::fmax(0, std::fmin(1, ((px - c.x0) * dx + (py - c.y0) * dy) / l2)) : 0;
  return std::hypot(px - c.x0 - t * dx, py - c.y0 - t * dy);
}

// The sets of pads that the material left uncut within 0.41 mm of the copper (the main tool's
// first offset) connects: {{0, 1}, {2}} where the first two stay joined. A pixel is cut when its
// centre lies within half the cut's width (width_of, mm) of a cut, the program's mm placing the
// image's lower left corner at 0, 0.
std::set<std::set<int>> connected_pads(const std::vector<cut> &cuts,
                                       const std::function<double(const cut &)> &width_of) {
  std::vector<std::vector<uint8_t>> cut_px(rows, std::vector<uint8_t>(columns, 0));
  for (const cut &c : cuts) {
    const double r = width_of(c) / 2;
    const int j0 = std::max(0, int(std::floor((std::fmin(c.x0, c.x1) - r) * per_mm)) - 1);
    const int j1 = std::min(columns - 1, int(std::ceil((std::fmax(c.x0, c.x1) + r) * per_mm)) + 1);
    const int i0 = std::max(0, int(rows - std::ceil((std::fmax(c.y0, c.y1) + r) * per_mm)) - 1);
    const int i1 = std::min(rows - 1, int(rows - std::floor((std::fmin(c.y0, c.y1) - r) * per_mm)) + 1);
    for (int i = i0; i <= i1; ++i)
      for (int j = j0; j <= j1; ++j)
        if (distance_to((j + 0.5) / per_mm, (rows - 1 - i + 0.5) / per_mm, c) <= r) cut_px[i][j] = 1;
  }
  // What stays: the copper, and uncut pixels within the first offset of a copper pixel.
  const double reach = 0.41 * per_mm;
  const int span = int(reach);
  std::vector<std::vector<uint8_t>> stays(rows, std::vector<uint8_t>(columns, 0));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      if (!copper(i, j)) continue;
      stays[i][j] = 1;
      for (int di = -span; di <= span; ++di)
        for (int dj = -span; dj <= span; ++dj) {
          const int a = i + di, b = j + dj;
          if (a >= 0 && b >= 0 && a < rows && b < columns && di * di + dj * dj <= reach * reach && !cut_px[a][b])
            stays[a][b] = 1;
        }
    }
  // 8-connected pieces of what stays, flooded from each pad's centre.
  std::vector<std::vector<uint8_t>> seen(rows, std::vector<uint8_t>(columns, 0));
  std::set<std::set<int>> pieces;
  for (int k = 0; k < 3; ++k) {
    const int ci = (top + bottom) / 2, cj = (pads[k][0] + pads[k][1]) / 2;
    if (seen[ci][cj]) continue;
    std::set<int> together;
    std::queue<std::pair<int, int>> todo;
    todo.push({ci, cj});
    seen[ci][cj] = 1;
    while (!todo.empty()) {
      const auto [i, j] = todo.front();
      todo.pop();
      for (int n = 0; n < 3; ++n)
        if (j >= pads[n][0] && j < pads[n][1] && i >= top && i < bottom) together.insert(n);
      for (int di = -1; di <= 1; ++di)
        for (int dj = -1; dj <= 1; ++dj) {
          const int a = i + di, b = j + dj;
          if (a < 0 || b < 0 || a >= rows || b >= columns || !stays[a][b] || seen[a][b]) continue;
          seen[a][b] = 1;
          todo.push({a, b});
        }
    }
    pieces.insert(together);
  }
  return pieces;
}

const std::set<std::set<int>> apart = {{0}, {1}, {2}}, first_two_joined = {{0, 1}, {2}};

double cutting_of(const std::vector<cut> &cuts, int tool) {
  double length = 0;
  for (const cut &c : cuts)
    if (c.tool == tool) length += std::hypot(c.x1 - c.x0, c.y1 - c.y0);
  return length;
}

// rs274 runs the program to its end without a complaint.
void accepted(const std::string &program) {
  if (interpreter().empty()) return;
  const split i = run_split({"/usr/bin/env", "HOME=" + scratch(), interpreter(), "-g", program});
  EXPECT_EQ(i.err, "executing\n") << program;
  EXPECT_TRUE(has(i.out, "PROGRAM_END()")) << program;
}

TEST(FineTool, IsolatesWhatTheMainToolLeavesJoined) {
  const std::string dir = scratch(), board = write_board(dir + "/pads.png");
  // The main tool alone: the simulation and the report agree that the first two pads stay joined.
  const split alone = run_kel({"mill", board, dir + "/alone.nc", "--machine", "grbl", "--tool", "0.8"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_TRUE(has(alone.out, "1 place where copper is closer than the 0.8 mm tool stays joined")) << alone.out;
  const std::vector<cut> main_cuts = gcode_cuts(read_file(dir + "/alone.nc"));
  ASSERT_FALSE(main_cuts.empty());
  EXPECT_EQ(connected_pads(main_cuts, [](const cut &) { return 0.8; }), first_two_joined);

  write_file(dir + "/v.toml",
             "name = \"test V-bit\"\nkind = \"v-bit\"\ndiameter = 3.175\nflutes = 1\nangle = 30\ntip = 0.1\n");
  const double tan15 = std::tan(15 * M_PI / 180);
  struct {
    std::string fine, machine, named;
    std::function<double(const cut &)> width;  // of the fine tool's cut
  } cases[] = {
      {"0.2", "grbl", "0.2 mm flat end mill", [](const cut &) { return 0.2; }},
      {"0.2", "linuxcnc", "0.2 mm flat end mill", [](const cut &) { return 0.2; }},
      // The V-bit cuts tip + 2 depth tan(15 degrees) wide at the depth the program cuts.
      {dir + "/v.toml", "grbl", "0.1 mm 30-degree V-bit", [tan15](const cut &c) { return 0.1 + 2 * -c.z * tan15; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fine + " on " + c.machine);
    const std::string out = dir + "/" + c.machine + ".nc";
    const split r = run_kel({"mill", board, out, "--machine", c.machine, "--tool", "0.8", "--fine-tool", c.fine});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "   main tool: 0.8 mm flat end mill (T1)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "   fine tool: " + c.named + " (T2), cut ")) << r.out;
    EXPECT_TRUE(has(r.out, "after a tool change: zero it on the copper's surface\n")) << r.out;
    EXPECT_TRUE(has(r.out, "   joined copper: none after the fine tool\n")) << r.out;
    const std::vector<cut> cuts = gcode_cuts(read_file(out));
    // The main job is the one the main tool makes alone.
    EXPECT_DOUBLE_EQ(cutting_of(cuts, 1), cutting_of(main_cuts, 1));
    EXPECT_EQ(connected_pads(cuts, [&](const cut &k) { return k.tool == 1 ? 0.8 : c.width(k); }), apart);
    // The fine tool cuts only around the narrow gap, within a main tool and a fine one of it,
    // and far less than the main tool.
    const double gap[2][2] = {{pads[0][1] / per_mm, pads[1][0] / per_mm},
                              {(rows - bottom) / per_mm, (rows - top) / per_mm}};
    for (const cut &k : cuts) {
      if (k.tool != 2) continue;
      for (const std::array<double, 2> p : {std::array<double, 2>{k.x0, k.y0}, std::array<double, 2>{k.x1, k.y1}})
        for (int a = 0; a < 2; ++a) {
          EXPECT_GE(p[a], gap[a][0] - 1.0) << "axis " << a;
          EXPECT_LE(p[a], gap[a][1] + 1.0) << "axis " << a;
        }
    }
    EXPECT_GT(cutting_of(cuts, 2), 0);
    EXPECT_LT(cutting_of(cuts, 2), cutting_of(cuts, 1) / 2);
    accepted(out);
  }
}

// RML has no tool change: a file for each tool, the main job's the one of the main tool alone.
TEST(FineTool, WritesAnRmlFileForEachTool) {
  const std::string dir = scratch(), board = write_board(dir + "/pads.png");
  ASSERT_EQ(run_kel({"mill", board, dir + "/alone.rml", "--tool", "0.8"}).status, 0);
  const split r = run_kel({"mill", board, dir + "/traces.rml", "--tool", "0.8", "--fine-tool", "0.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "wrote " + dir + "/traces-main.rml and " + dir + "/traces-fine.rml for the iModela")) << r.out;
  EXPECT_TRUE(has(r.out, "   main tool: 0.8 mm flat end mill (T1), in " + dir + "/traces-main.rml\n")) << r.out;
  EXPECT_TRUE(has(r.out, "   fine tool: 0.2 mm flat end mill (T2), cut 0.20 mm wide, in " + dir + "/traces-fine.rml\n"))
      << r.out;
  EXPECT_FALSE(exists(dir + "/traces.rml"));
  EXPECT_EQ(read_file(dir + "/traces-main.rml"), read_file(dir + "/alone.rml"));
  EXPECT_TRUE(has(read_file(dir + "/traces-fine.rml"), "PD"));
  // --strict refuses what stays joined after both tools, not what the main tool leaves.
  EXPECT_EQ(run_kel({"mill", board, dir + "/s.rml", "--tool", "0.8", "--fine-tool", "0.2", "--strict"}).status, 0);
}

// kel board hands --fine-tool to the traces job alone: the traces' two files land in the folder
// with the cut-out's.
TEST(FineTool, BoardTracesTakeIt) {
  const std::string dir = scratch(), board = write_board(dir + "/pads.png");
  std::vector<std::vector<uint32_t>> inside(rows, std::vector<uint32_t>(columns, 0));
  for (int i = 5; i < rows - 5; ++i)
    for (int j = 5; j < columns - 5; ++j) inside[i][j] = 255;
  png_fixture p = encode(inside, PNG_COLOR_TYPE_GRAY, 8);
  p.res = 50000;
  ASSERT_TRUE(write_fixture(dir + "/interior.png", p));
  const split r = run_kel({"board", board, dir + "/interior.png", dir + "/out", "--traces", "traces", "--tool", "0.8",
                           "--fine-tool", "0.2", "--origin", "1,1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "      joined copper: none after the fine tool\n")) << r.out;
  std::vector<std::string> files = list_dir(dir + "/out");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"cutout.png", "cutout.rml", "traces-fine.rml", "traces-main.rml", "traces.png"}));
}

// Where the main tool reaches every copper edge the fine tool has nothing to cut: one file, as
// without it; and the faults of the option.
TEST(FineTool, NotNeededAndRefused) {
  const std::string dir = scratch(), board = write_board(dir + "/pads.png");
  ASSERT_EQ(run_kel({"mill", board, dir + "/alone.rml", "--tool", "0.4"}).status, 0);
  const split r = run_kel({"mill", board, dir + "/t.rml", "--tool", "0.4", "--fine-tool", "0.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "   fine tool: not needed, the main tool reaches every copper edge\n")) << r.out;
  EXPECT_EQ(read_file(dir + "/t.rml"), read_file(dir + "/alone.rml"));

  const struct {
    std::vector<std::string> args;
    std::string fault;
  } cases[] = {
      {{"--tool", "0.8", "--fine-tool", "0.8"},
       "--fine-tool the 0.8 mm flat end mill cuts 0.8 mm wide, no finer than the 0.8 mm of --tool: give a finer tool"},
      {{"--fine-tool", "drill-0.6"}, "--fine-tool the 0.6 mm drill drills holes: give an end mill or a V-bit"},
      {{"--fine-tool", "0"}, "--fine-tool must be a finite diameter above 0 mm, not 0"},
      {{"--fine-tool", "0.1", "--depth", "1.8"}, "--fine-tool isolates traces, not a cut-out of --depth"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"mill", board, dir + "/f.rml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const split f = run_kel(args);
    EXPECT_NE(f.status, 0) << c.fault;
    EXPECT_TRUE(has(f.err, "kel: oops -- " + c.fault + "\n")) << f.err;
  }
  const split p = run_kel({"mill", board, dir + "/f.path", "--fine-tool", "0.2"});
  EXPECT_TRUE(has(p.err, "--fine-tool writes a machine file of two tools, not the .path " + dir + "/f.path")) << p.err;
  EXPECT_FALSE(exists(dir + "/f.rml") || exists(dir + "/f-main.rml") || exists(dir + "/f.path"));
}

}  // namespace
