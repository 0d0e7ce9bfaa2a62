// The G-code writer: the bytes of small jobs worked out by hand, the numbers it writes, what it
// refuses; then LinuxCNC's interpreter as the judge of what the moves mean, and the RML of the
// same job as a second account of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/block.h"
#include "tests/support/arcs.h"
#include "tests/support/process.h"
#include "tolvar_imodela/rml.h"

using namespace testing_support;

namespace {

const kel_gcode_settings standard{600, 100, 12000, 2, 1, nullptr, nullptr};

// 11 x 11 over 1 x 1 mm at depth -0.1: 0.1 mm a step, row 0 at y 1 mm, row 10 (the last) at 0.
kel_vars flat() {
  kel_vars v = grid(11, 11, 1, 1, 1, 0, 0, 0, -0.1);
  build_path(&v, 2, {{{0, 0}, {10, 0}}, {{2, 10}, {5, 5}, {8, 10}}});
  return v;
}

// 11 x 11 x 3 over 1 x 1 x 2 mm from (-0.5, 0, -1): z levels at -1, 0 and 1 mm.
kel_vars solid() {
  kel_vars v = grid(11, 11, 3, 1, 1, 2, -0.5, 0, -1);
  build_path(&v, 3, {{}, {{0, 0, 0}, {5, 5, 1}, {10, 10, 2}}});
  return v;
}

// 11 x 11 x 5 over 1 x 1 x 2 mm from (0, 0, -2): z levels -2 to 0 by 0.5 mm; two segments
// start at one spot, the second (walked first) at -0.5, the first at -1.5 with a peck to -2.
kel_vars levels() {
  kel_vars v = grid(11, 11, 5, 1, 1, 2, 0, 0, -2);
  build_path(&v, 3, {{{0, 0, 1}, {0, 0, 4}, {0, 0, 0}}, {{0, 0, 3}, {10, 0, 3}}});
  return v;
}

// The file the writer leaves and what it reports, with the normal block and with the smallest.
std::string written(kel_vars v, const kel_gcode_settings &s, int direction, std::string *report = nullptr) {
  const std::string dir = scratch(), name = dir + "/job.nc", tiny = dir + "/tiny.nc";
  std::string said = capture([&] { kel_write_gcode(&v, name.c_str(), &s, direction); });
  if (report) *report = said.replace(said.find(name), name.size(), "NAME");
  kel::set_block_size(1);
  capture([&] { kel_write_gcode(&v, tiny.c_str(), &s, direction); });
  kel::set_block_size(0);
  const std::string bytes = read_file(name);
  EXPECT_EQ(read_file(tiny), bytes) << "a small block changes the bytes";
  return bytes;
}

struct job_case {
  const char *name;
  kel_vars (*path)();
  kel_gcode_settings settings;
  int direction;
  std::string gcode;
  std::string report;
};

void PrintTo(const job_case &c, std::ostream *os) { *os << c.name; }

class GcodeJob : public ::testing::TestWithParam<job_case> {};

TEST_P(GcodeJob, WritesTheseBytes) {
  const job_case &c = GetParam();
  std::string report;
  EXPECT_EQ(written(c.path(), c.settings, c.direction, &report), c.gcode);
  EXPECT_EQ(report, c.report);
}

const std::string flat_report = "wrote NAME\n   segments: 2, points: 3\n";
const std::string solid_report = "wrote NAME\n   segments: 1, points: 2\n";

INSTANTIATE_TEST_SUITE_P(
    Jobs, GcodeJob,
    ::testing::Values(
        job_case{"two_axes_climb",
                 flat,
                 {600, 100, 12000, 2, 1, "G54", nullptr},
                 1,
                 "G21 G90 G17 G94\nG54\nG0 Z1.000\nM3 S12000.000\nG4 P2.000\n"
                 "G0 X0.200 Y0.000\nG0 Z0.500\nG1 Z-0.100 F100.000\nG1 X0.500 Y0.500 F600.000\nG1 X0.800 Y0.000\n"
                 "G0 Z1.000\nG0 X0.000 Y1.000\nG0 Z0.500\nG1 Z-0.100 F100.000\nG1 X1.000 Y1.000 F600.000\n"
                 "G0 Z1.000\nM5\nG0 Z1.000\nG0 X0.000 Y0.000\nM2\n",
                 flat_report},
        job_case{"two_axes_conventional",
                 flat,
                 {600, 600, 12000, 0, 1, nullptr, "(done)\nM9\n"},
                 0,
                 "G21 G90 G17 G94\nG0 Z1.000\nM3 S12000.000\n"
                 "G0 X0.800 Y0.000\nG0 Z0.500\nG1 Z-0.100 F600.000\nG1 X0.500 Y0.500\nG1 X0.200 Y0.000\n"
                 "G0 Z1.000\nG0 X1.000 Y1.000\nG0 Z0.500\nG1 Z-0.100\nG1 X0.000 Y1.000\nG0 Z1.000\n"
                 "M5\nG0 Z1.000\nG0 X0.000 Y0.000\n(done)\nM9\nM2\n",
                 flat_report},
        job_case{"three_axes_climb",
                 solid,
                 {250.5, 80, 0, 0.5, 2, nullptr, nullptr},
                 1,
                 "G21 G90 G17 G94\nG0 Z2.000\nM3\nG4 P0.500\n"
                 "G0 X-0.500 Y1.000\nG0 Z0.500\nG1 Z-1.000 F80.000\nG1 X0.000 Y0.500 Z0.000 F250.500\n"
                 "G1 X0.500 Y0.000 Z1.000\nG0 Z2.000\n"
                 "M5\nG0 Z2.000\nG0 X0.000 Y0.000\nM2\n",
                 solid_report},
        job_case{"three_axes_conventional",
                 solid,
                 {250.5, 80, 0, 0, 2, "", "M9"},
                 0,
                 // A point above the surface: down to the clearance above it; every move down at
                 // the plunge speed.
                 "G21 G90 G17 G94\nG0 Z2.000\nM3\n"
                 "G0 X0.500 Y0.000\nG0 Z1.500\nG1 Z1.000 F80.000\nG1 X0.000 Y0.500 Z0.000\n"
                 "G1 X-0.500 Y1.000 Z-1.000\nG0 Z2.000\n"
                 "M5\nG0 Z2.000\nG0 X0.000 Y0.000\nM9\nM2\n",
                 solid_report},
        job_case{"no_path", [] { return grid(2, 2, 1, 1, 1, 0, 0, 0, 0); }, standard, 1,
                 "G21 G90 G17 G94\nG0 Z1.000\nM3 S12000.000\nG4 P2.000\nM5\nG0 Z1.000\nG0 X0.000 Y0.000\nM2\n",
                 "wrote NAME\n   segments: 0, points: 0\n"},
        // Levels at one spot (z -0.5, then -1.5 with a peck to -2 after a lift to the surface):
        // each comes down at rapid speed to the clearance above the deepest cut there so far.
        job_case{"levels_and_a_peck", levels, standard, 1,
                 "G21 G90 G17 G94\nG0 Z1.000\nM3 S12000.000\nG4 P2.000\n"
                 "G0 X0.000 Y1.000\nG0 Z0.500\nG1 Z-0.500 F100.000\nG1 X1.000 Y1.000 Z-0.500 F600.000\nG0 Z1.000\n"
                 "G0 X0.000 Y1.000\nG0 Z0.000\nG1 Z-1.500 F100.000\nG1 X0.000 Y1.000 Z0.000 F600.000\n"
                 "G0 Z-1.000\nG1 X0.000 Y1.000 Z-2.000 F100.000\nG0 Z1.000\n"
                 "M5\nG0 Z1.000\nG0 X0.000 Y0.000\nM2\n",
                 "wrote NAME\n   segments: 2, points: 3\n"},
        // A clearance of 1 mm, as high as the travel height: the first plunge feeds from there.
        job_case{"clearance_of_1_mm",
                 levels,
                 {600, 100, 0, 0, 1, nullptr, nullptr, 1, 255},
                 1,
                 "G21 G90 G17 G94\nG0 Z1.000\nM3\n"
                 "G0 X0.000 Y1.000\nG1 Z-0.500 F100.000\nG1 X1.000 Y1.000 Z-0.500 F600.000\nG0 Z1.000\n"
                 "G0 X0.000 Y1.000\nG0 Z0.500\nG1 Z-1.500 F100.000\nG1 X0.000 Y1.000 Z0.000 F600.000\n"
                 "G0 Z-0.500\nG1 X0.000 Y1.000 Z-2.000 F100.000\nG0 Z1.000\n"
                 "M5\nG0 Z1.000\nG0 X0.000 Y0.000\nM2\n",
                 "wrote NAME\n   segments: 2, points: 3\n"}),
    [](const ::testing::TestParamInfo<job_case> &info) { return std::string(info.param.name); });

// Positions are truncated to whole micrometres as RML truncates to its unit, and written with
// three decimals: no sign on zero, no exponent, the extremes of 32 bits exact.
TEST(GcodeNumbers, TruncatedMicrometresWithThreeDecimals) {
  struct {
    double xmin, ymin, zmin, z_up;
    const char *lines;  // the rapid, the way down and the retract of the one-point path
  } cases[] = {
      // Travel at the depth: the move to it is level, at the cutting speed.
      {-0.0005, 0.0009, -0.0009, -0.0001, "G0 X0.000 Y0.000\nG1 Z0.000 F600.000\nG0 Z0.000\n"},
      {-1.2345, 12.3456, -0.1, 0.25, "G0 X-1.234 Y12.345\nG1 Z-0.100 F100.000\nG0 Z0.250\n"},
      {-2147483.648, 2000000, -1e-30, 2147483.6475,
       "G0 X-2147483.648 Y2000000.000\nG0 Z0.500\nG1 Z0.000 F100.000\nG0 Z2147483.647\n"},
  };
  for (const auto &c : cases) {
    // No extent: every grid position lands on the origin.
    kel_vars v = grid(2, 2, 1, 0, 0, 0, c.xmin, c.ymin, c.zmin);
    build_path(&v, 2, {{{1, 1}}});
    kel_gcode_settings s = standard;
    s.z_up = c.z_up;
    const std::string g = written(v, s, 1);
    EXPECT_TRUE(has(g, c.lines)) << g;
    EXPECT_FALSE(has(g, "-0.000")) << g;
    EXPECT_FALSE(has(g, "e")) << g;
  }
}

// Every refusal comes before the file is opened: an older file of that name stays as it was.
TEST(GcodeRefusals, RefusedBeforeAnythingIsWritten) {
  const std::string start = "G54\n" + std::string(257, 'X') + "\n", end = "M9\n\tM8";
  struct {
    const char *what;
    std::function<void(kel_vars *, kel_gcode_settings *)> change;
    std::string message;
  } cases[] = {
      {"one row", [](kel_vars *v, kel_gcode_settings *) { v->ny = 1; },
       "kel: oops -- grid of 11 x 1 positions is too small (nx and ny must be at least 2)\n"},
      {"dof 4",
       [](kel_vars *v, kel_gcode_settings *) {
         build_path(v, 4, {{}, {{1, 2, 3, 4}}});
       },
       "kel: oops -- path degrees of freedom must be 2 or 3\n"},
      {"zmin not finite", [](kel_vars *v, kel_gcode_settings *) { v->zmin = NAN; },
       "kel: oops -- zmin nan or z_up 1.000000 maps outside G-code coordinates\n"},
      {"z_up too high", [](kel_vars *, kel_gcode_settings *s) { s->z_up = 2147484; },
       "kel: oops -- zmin -0.100000 or z_up 2147484.000000 maps outside G-code coordinates\n"},
      {"point too far",
       [](kel_vars *v, kel_gcode_settings *) {
         build_path(v, 2, {{{0, 0}}, {{-30000000, 5}}});
       },
       "kel: oops -- point (-30000000, 5) maps outside G-code coordinates\n"},
      {"depth too far",
       [](kel_vars *v, kel_gcode_settings *) {
         v->nz = 2;
         v->dz = 1;
         build_path(v, 3, {{{0, 0, 0}, {1, 1, 2147483647}}});
       },
       "kel: oops -- point (1, 1, 2147483647) maps outside G-code coordinates\n"},
      {"dx not finite", [](kel_vars *v, kel_gcode_settings *) { v->dx = INFINITY; },
       "kel: oops -- point (0, 0) maps outside G-code coordinates\n"},
      {"no feed", [](kel_vars *, kel_gcode_settings *s) { s->feed = 0; },
       "kel: oops -- G-code feed 0 is not a number from 0.001 to 2147483.647\n"},
      {"plunge not a number", [](kel_vars *, kel_gcode_settings *s) { s->plunge = NAN; },
       "kel: oops -- G-code plunge nan is not a number from 0.001 to 2147483.647\n"},
      {"negative spindle", [](kel_vars *, kel_gcode_settings *s) { s->spindle = -1; },
       "kel: oops -- G-code spindle -1 is not a number from 0 to 2147483.647\n"},
      {"endless dwell", [](kel_vars *, kel_gcode_settings *s) { s->dwell = INFINITY; },
       "kel: oops -- G-code dwell inf is not a number from 0 to 2147483.647\n"},
      {"long start line", [&](kel_vars *, kel_gcode_settings *s) { s->start = start.c_str(); },
       "kel: oops -- G-code start text, line 2: is longer than 255 characters\n"},
      {"long line for the machine",
       [](kel_vars *, kel_gcode_settings *s) {
         s->line_length = 80;
         s->end = "M9\n(a comment that runs on past the eighty characters a GRBL controller holds in a line)";
       },
       "kel: oops -- G-code end text, line 2: is longer than 80 characters\n"},
      {"line length under a move", [](kel_vars *, kel_gcode_settings *s) { s->line_length = 57; },
       "kel: oops -- G-code line length 57 is under the 58 characters of the longest move\n"},
      {"no clearance", [](kel_vars *, kel_gcode_settings *s) { s->clearance = 0; },
       "kel: oops -- G-code clearance 0 is not a number from 0.001 to 2147483.647\n"},
      {"clearance under a micrometre", [](kel_vars *, kel_gcode_settings *s) { s->clearance = 0.0004; },
       "kel: oops -- G-code clearance 0.0004 is not a number from 0.001 to 2147483.647\n"},
      {"tab in the end text", [&](kel_vars *, kel_gcode_settings *s) { s->end = end.c_str(); },
       "kel: oops -- G-code end text, line 2: holds a character that is not printable ASCII\n"},
      {"negative arc tolerance", [](kel_vars *, kel_gcode_settings *s) { s->arc_tolerance = -0.001; },
       "kel: oops -- G-code arc tolerance -0.001 is not a number from 0 to 1 mm\n"},
      {"arc tolerance over a mm", [](kel_vars *, kel_gcode_settings *s) { s->arc_tolerance = 1.5; },
       "kel: oops -- G-code arc tolerance 1.5 is not a number from 0 to 1 mm\n"},
      {"arc tolerance not a number", [](kel_vars *, kel_gcode_settings *s) { s->arc_tolerance = NAN; },
       "kel: oops -- G-code arc tolerance nan is not a number from 0 to 1 mm\n"},
      {"line length under an arc",
       [](kel_vars *, kel_gcode_settings *s) {
         s->arc_tolerance = 0.002;
         s->line_length = 71;
       },
       "kel: oops -- G-code line length 71 is under the 72 characters of the longest move\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kel_vars v = flat();
    kel_gcode_settings s = standard;
    c.change(&v, &s);
    const std::string name = scratch() + "/old.nc";
    write_file(name, "old");
    EXPECT_EQ(fails([&] { kel_write_gcode(&v, name.c_str(), &s, 1); }), c.message);
    EXPECT_EQ(read_file(name), "old");
  }
  kel_vars v = flat();
  kel_gcode_settings s = standard;
  // 255 characters are still one line the writer copies, after the return home.
  const std::string longest = "G54\n" + std::string(255, 'X') + "\n";
  s.end = longest.c_str();
  EXPECT_TRUE(has(written(v, s, 1), "G0 X0.000 Y0.000\nG54\n" + std::string(255, 'X') + "\nM2\n"));
}

// ---------------------------------------------------------------------------------------------
// LinuxCNC's interpreter as the judge
// ---------------------------------------------------------------------------------------------

struct move {
  bool feed;  // STRAIGHT_FEED, else STRAIGHT_TRAVERSE
  double x, y, z;
  double f = 0;  // the feed rate set when it was made, mm/min
};

std::ostream &operator<<(std::ostream &os, const move &m) {
  return os << (m.feed ? "feed" : "traverse") << " (" << m.x << ", " << m.y << ", " << m.z << ") F" << m.f;
}

// The canonical calls rs274 makes of the file, one a line; a refused line is a test failure (it
// says so on standard error and stops, so the end of the program is checked too).
std::string canonical(const std::string &program, const std::string &file) {
  // rs274 keeps a tool table mapped in $HOME/.tool.mmap, truncated at every start: runs at the
  // same time (ctest -j) spoil each other's, so each run gets a home of its own.
  split r = run_split({"/usr/bin/env", "HOME=" + scratch(), program, "-g", file});
  EXPECT_EQ(r.err, "executing\n");
  EXPECT_TRUE(has(r.out, "PROGRAM_END()")) << r.out;
  return r.out;
}

// The straight moves rs274 makes of the file, each with the feed rate in force.
std::vector<move> interpret(const std::string &program, const std::string &file) {
  std::vector<move> moves;
  std::istringstream lines(canonical(program, file));
  double rate = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t set = line.find("SET_FEED_RATE(");
    if (set != std::string::npos) {
      EXPECT_EQ(sscanf(line.c_str() + set + 14, "%lf", &rate), 1) << line;
    }
    for (const char *kind : {"STRAIGHT_FEED(", "STRAIGHT_TRAVERSE("}) {
      const size_t at = line.find(kind);
      if (at == std::string::npos) continue;
      move m{kind[9] == 'F', 0, 0, 0, rate};
      EXPECT_EQ(sscanf(line.c_str() + at + strlen(kind), "%lf, %lf, %lf", &m.x, &m.y, &m.z), 3) << line;
      moves.push_back(m);
    }
  }
  return moves;
}

// A grid position in mm, worked out in double straight from the record: the last row at ymin.
double mm_x(const kel_vars &v, int x) { return x * v.dx / (v.nx - 1.0) + v.xmin; }
double mm_y(const kel_vars &v, int y) { return (double(v.ny) - 1 - y) * v.dy / (v.ny - 1.0) + v.ymin; }
double mm_z(const kel_vars &v, int z) { return z * v.dz / (v.nz - 1.0) + v.zmin; }

// What the machine should do: from (0, 0, 0) up to the travel height, every segment from the
// last in the chosen order (rapid over its start, rapid down to the clearance above the higher
// of the point and the deepest cut at that spot so far, down, along, up), then home at the
// height. A move straight down inside a segment comes down the same way; every feed down is at
// the plunge rate, every other at the cutting rate.
std::vector<move> expected_moves(const kel_vars &v, int dof, int direction, const kel_gcode_settings &s) {
  const double up = s.z_up;
  std::vector<move> moves{{false, 0, 0, up}};
  std::map<std::pair<double, double>, double> deepest;
  double tool = up;
  auto come_down = [&](const move &m) {
    const auto at = deepest.find({m.x, m.y});
    const double above = std::max(at == deepest.end() ? 0 : std::min(0.0, at->second), m.z) + s.clearance;
    if (above < tool - 1e-6) moves.push_back({false, m.x, m.y, tool = above});
  };
  path_values segments = values_of(v);
  for (auto seg = segments.rbegin(); seg != segments.rend(); ++seg) {
    std::vector<std::vector<int>> points = *seg;
    if (points.empty()) continue;
    if (!direction) std::reverse(points.begin(), points.end());
    for (size_t i = 0; i < points.size(); ++i) {
      const std::vector<int> &p = points[i];
      move m{true, mm_x(v, p[0]), mm_y(v, p[1]), dof == 3 ? mm_z(v, p[2]) : v.zmin};
      if (i == 0) moves.push_back({false, m.x, m.y, tool = up});
      const move &last = moves.back();
      if (i == 0 || (last.x == m.x && last.y == m.y)) come_down(m);
      m.f = m.z < tool ? s.plunge : s.feed;
      moves.push_back(m);
      tool = m.z;
      double &d = deepest.emplace(std::pair{m.x, m.y}, m.z).first->second;
      d = std::min(d, m.z);
    }
    moves.push_back({false, moves.back().x, moves.back().y, up});
  }
  moves.push_back({false, moves.back().x, moves.back().y, up});
  moves.push_back({false, 0, 0, up});
  return moves;
}

// rs274's moves of file against what v's path asks for, to the micrometre, feed rates included.
// shift: what the machine file adds to the path's own placement in x and y (kel mill's half a
// micrometre, so that truncation rounds a coordinate above 0).
void compare(const std::string &program, const std::string &file, const kel_vars &v, int dof, int direction,
             const kel_gcode_settings &s, double shift = 0) {
  const std::vector<move> seen = interpret(program, file), wanted = expected_moves(v, dof, direction, s);
  ASSERT_EQ(seen.size(), wanted.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    // Truncation to micrometres is below 0.001 mm, and rs274 prints four decimals.
    const double tolerance = 0.001 + 1e-9;
    EXPECT_EQ(seen[i].feed, wanted[i].feed) << "move " << i;
    EXPECT_NEAR(seen[i].x, wanted[i].x + shift, tolerance) << "move " << i << ": " << seen[i];
    EXPECT_NEAR(seen[i].y, wanted[i].y + shift, tolerance) << "move " << i << ": " << seen[i];
    EXPECT_NEAR(seen[i].z, wanted[i].z, tolerance) << "move " << i << ": " << seen[i];
    if (wanted[i].feed) {
      EXPECT_EQ(seen[i].f, wanted[i].f) << "move " << i << ": " << seen[i];
    }
  }
}

void judge(const std::string &program, kel_vars v, int dof, int direction) {
  const std::string file = scratch() + "/job.ngc";
  capture([&] { kel_write_gcode(&v, file.c_str(), &standard, direction); });
  compare(program, file, v, dof, direction, standard);
}

TEST(GcodeInterpreter, MovesOfTheBundledBoardAreItsPathInMm) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  kel_vars v = read_path(std::string(KEL_SOURCE_DIR) + "/examples/board.path");
  v.zmin = -0.1;  // a cut below the surface, at a depth the micrometres hold exactly
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction ? "climb" : "conventional");
    judge(program, v, 2, direction);
  }
}

// The command as a user runs it: kel mill of the bundled board image on the GRBL machine gives
// G-code that rs274 runs, whose moves are the path kel trace writes for the same image (the pixel
// tracer's contours, lines alone).
TEST(GcodeInterpreter, KelMillOnTheGrblMachineCutsTheTracedPath) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  const std::string dir = scratch(), board = std::string(KEL_SOURCE_DIR) + "/examples/board.png";
  ASSERT_EQ(run_kel({"trace", board, dir + "/board.path", "--passes", "2", "--order", "stored", "--contours", "pixel"})
                .status,
            0);
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction ? "climb" : "conventional");
    split r = run_kel({"mill", board, dir + "/board.nc", "--machine", "grbl", "--passes", "2", "--zmin", "-0.1",
                       "--direction", direction ? "climb" : "conventional", "--order", "stored", "--force",
                       "--contours", "pixel"});
    // The isolation of the copper at the image's edge lies below y 0, as in the .path.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "wrote " + dir + "/board.nc for the GRBL router (G-code, mm)\n")) << r.out;
    kel_vars v = read_path(dir + "/board.path");
    v.zmin = -0.1;
    // The machine file's travel height; feed and plunge both the default 4 mm/s.
    compare(program, dir + "/board.nc", v, 2, direction, {240, 240, 10000, 2, 2, nullptr, nullptr}, 0.0005);
  }
}

// A machine whose start text changes the tool: rs274 sees the change, then the lift to the
// travel height, then the spindle start and its dwell, and the spindle turning through every
// cut; after the last cut the spindle stops, the tool goes home at the height, and the end text
// (M9) runs just before the program end.
TEST(GcodeInterpreter, StartTextChangesTheToolBeforeTheSpindleStarts) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  const std::string dir = scratch(), machine = dir + "/changer.toml";
  std::string text = read_file(std::string(KEL_SOURCE_DIR) + "/share/machines/grbl.toml");
  ASSERT_NE(text.find("[gcode]\n"), std::string::npos);
  write_file(machine, text.insert(text.find("[gcode]\n") + 8, "start = [\"T1 M6\", \"G43\"]\nend = [\"M9\"]\n"));
  split r = run_kel({"mill", std::string(KEL_SOURCE_DIR) + "/examples/board.path", dir + "/job.nc", "--machine",
                     machine, "--zmin", "-0.1", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> calls;
  std::istringstream lines(canonical(program, dir + "/job.nc"));
  for (std::string line; std::getline(lines, line);)
    if (line.find("N..... ") != std::string::npos) calls.push_back(line.substr(line.find("N..... ") + 7));
  auto first = [&](const std::string &call) {
    return std::find_if(calls.begin(), calls.end(), [&](const std::string &c) { return c.rfind(call, 0) == 0; }) -
           calls.begin();
  };
  auto last = [&](const std::string &call) {
    for (size_t i = calls.size(); i-- > 0;)
      if (calls[i].rfind(call, 0) == 0) return ptrdiff_t(i);
    return ptrdiff_t(calls.size());
  };
  const ptrdiff_t change = first("CHANGE_TOOL(1)"), lift = first("STRAIGHT_TRAVERSE("),
                  spindle = first("START_SPINDLE_CLOCKWISE("), dwell = first("DWELL(2.0000)"),
                  cut = first("STRAIGHT_FEED("), cut_end = last("STRAIGHT_FEED("), home = last("STRAIGHT_TRAVERSE("),
                  end_text = first("MIST_OFF()"), end = first("PROGRAM_END()");
  ASSERT_LT(end, ptrdiff_t(calls.size()));
  EXPECT_LT(change, lift);
  EXPECT_EQ(calls[size_t(lift)], "STRAIGHT_TRAVERSE(0.0000, 0.0000, 2.0000, 0.0000, 0.0000, 0.0000)");
  EXPECT_LT(lift, spindle);
  EXPECT_LT(spindle, dwell);
  EXPECT_LT(dwell, cut);
  for (ptrdiff_t i = spindle; i < cut_end; ++i) EXPECT_NE(calls[size_t(i)].rfind("STOP_SPINDLE", 0), 0u) << i;
  EXPECT_EQ(calls[size_t(cut_end) + 1].rfind("STRAIGHT_TRAVERSE(", 0), 0u);  // the retract
  EXPECT_EQ(calls[size_t(cut_end) + 2], "STOP_SPINDLE_TURNING(0)");
  EXPECT_EQ(calls[size_t(home)], "STRAIGHT_TRAVERSE(0.0000, 0.0000, 2.0000, 0.0000, 0.0000, 0.0000)");
  EXPECT_LT(home, end_text);
  EXPECT_LT(end_text, end);
}

// The cut-out of the bundled interior on the GRBL machine, with and without its drilled hole:
// every feed down (the drill's pecks and each level's plunge) is at the machine's plunge speed
// and starts at most the clearance above the level it cuts (the deepest cut at that spot so
// far, the surface where there is none); every other feed is at the cutting speed, and no rapid
// comes down closer than the clearance to the cut at its spot.
TEST(GcodeInterpreter, DrillAndCutOutPlungeFromTheClearanceAtThePlungeFeed) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  const std::string dir = scratch(), interior = std::string(KEL_SOURCE_DIR) + "/examples/interior.png";
  const double clearance = 0.5, plunge = 300, feed = 600, tolerance = 1e-6;
  for (bool drill : {true, false}) {
    SCOPED_TRACE(drill ? "drilled" : "cut out");
    std::vector<std::string> args{"mill", interior, dir + "/i.nc", "--machine", "grbl", "--tool",   "0.8", "--depth",
                                  "1.7",  "--step", "0.6",         "--speed",   "10",   "--origin", "1,1"};
    if (drill) args.push_back("--drill");
    split r = run_kel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Every line within grbl's 80 characters, and no negative zero.
    std::istringstream lines(read_file(dir + "/i.nc"));
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_FALSE(has(read_file(dir + "/i.nc"), "-0.000"));
    const std::vector<move> moves = interpret(program, dir + "/i.nc");
    std::map<std::pair<long long, long long>, double> deepest;  // by 0.1 micrometre, rs274's precision
    auto floor_at = [&](const move &m) {
      const auto at = deepest.find({std::llround(m.x * 1e4), std::llround(m.y * 1e4)});
      return at == deepest.end() ? 0.0 : std::min(0.0, at->second);
    };
    size_t downs = 0, pecks = 0;
    move at{false, 0, 0, 0};
    for (const move &m : moves) {
      SCOPED_TRACE(testing::Message() << "from " << at << " to " << m);
      const bool down = m.z < at.z - tolerance;
      if (m.feed && down) {
        ++downs;
        if (at.x == m.x && at.y == m.y && floor_at(at) < 0) ++pecks;
        EXPECT_EQ(m.f, plunge);
        EXPECT_LE(at.z - std::max(floor_at(at), m.z), clearance + tolerance);
      } else if (m.feed) {
        EXPECT_EQ(m.f, feed);
      } else if (down) {
        EXPECT_GE(m.z, floor_at(m) + clearance - tolerance);
      }
      double &d = deepest.emplace(std::pair{std::llround(m.x * 1e4), std::llround(m.y * 1e4)}, m.z).first->second;
      d = std::min(d, m.z);
      at = m;
    }
    // Three levels of each contour, and the drill's two pecks after its first go.
    EXPECT_GE(downs, drill ? 3u * 2 + 3 : 3u * 2);
    EXPECT_GE(pecks, drill ? 2u * 2 + 2 : 2u * 2);
  }
}

TEST(GcodeInterpreter, MovesOfSmallPathsAreTheirPathsInMm) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  // A grid whose steps and origin are not whole micrometres, below and left of the origin.
  kel_vars odd = grid(7, 4, 5, 1.9, 0.77, 0.3, -3.3333, -1.05, -0.45);
  build_path(&odd, 3, {{{0, 0, 4}, {6, 3, 0}, {3, 1, 2}}, {}, {{6, 0, 1}, {0, 3, 3}}});
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction ? "climb" : "conventional");
    judge(program, flat(), 2, direction);
    judge(program, solid(), 3, direction);
    judge(program, odd, 3, direction);
    judge(program, levels(), 3, direction);
  }
}

// ---------------------------------------------------------------------------------------------
// Jobs of several tools in one program
// ---------------------------------------------------------------------------------------------

// Two jobs: a flat cut at -0.1 with tool 1, a climb from -1 to 0 with tool 2.
struct two_tools {
  kel_vars a = grid(11, 11, 1, 1, 1, 0, 0, 0, -0.1), b = grid(11, 11, 3, 1, 1, 2, -0.5, 0, -1);
  kel_gcode_tool jobs[2] = {{&a, 1, "3.175 mm flat end mill", nullptr},
                            {&b, 2, "1.5875 mm ball end mill", "zero it on the stock's top at X 1.000 Y 2.000"}};
  two_tools() {
    build_path(&a, 2, {{{0, 0}, {10, 0}}});
    build_path(&b, 3, {{{0, 0, 0}, {5, 5, 1}}});
  }
};

const kel_gcode_settings narrow{600, 100, 12000, 2, 1, nullptr, nullptr, 0.5, 64};

std::string tools_written(two_tools &t, const kel_gcode_settings &s, bool changer, std::string *report = nullptr) {
  const std::string name = scratch() + "/tools.nc";
  std::string said = capture([&] { kel_write_gcode_tools(t.jobs, 2, name.c_str(), &s, 1, changer); });
  if (report) *report = said.replace(said.find(name), name.size(), "NAME");
  return read_file(name);
}

// The bytes of both changes: by hand (a message wrapped at 64 characters, then M0) and by a
// changer (T2 M6 with its length offset); the first tool is named before the spindle starts,
// and after the change the tool rises again and the spindle restarts with its dwell.
TEST(GcodeTools, AChangeBetweenTwoToolsWritesTheseBytes) {
  const std::string first =
      "G0 X0.000 Y1.000\nG0 Z0.500\nG1 Z-0.100 F100.000\nG1 X1.000 Y1.000 F600.000\nG0 Z1.000\n"
      "M5\nG0 Z1.000\nG0 X0.000 Y0.000\n";
  const std::string second =
      "G0 Z1.000\nM3 S12000.000\nG4 P2.000\n"
      "G0 X-0.500 Y1.000\nG0 Z0.500\nG1 Z-1.000 F100.000\nG1 X0.000 Y0.500 Z0.000 F600.000\n"
      "G0 Z1.000\nM5\nG0 Z1.000\nG0 X0.000 Y0.000\nM2\n";
  const std::string start = "G0 Z1.000\nM3 S12000.000\nG4 P2.000\n";
  two_tools by_hand;
  std::string report;
  EXPECT_EQ(tools_written(by_hand, narrow, false, &report),
            "G21 G90 G17 G94\n(tool 1, the 3.175 mm flat end mill)\n" + start + first +
                "(MSG, change to tool 2, the 1.5875 mm ball end mill; zero it on)\n"
                "(MSG, the stock's top at X 1.000 Y 2.000; then resume)\n"
                "M0\n" +
                second);
  EXPECT_EQ(report, "wrote NAME\n   segments: 2, points: 2\n");
  two_tools changer;
  EXPECT_EQ(tools_written(changer, narrow, true),
            "G21 G90 G17 G94\n(tool 1, the 3.175 mm flat end mill)\nT1 M6\nG43 H1\n" + start + first +
                "(tool 2, the 1.5875 mm ball end mill)\nT2 M6\nG43 H2\n" + second);
  // One tool for both: no change between them.
  two_tools same;
  same.jobs[1].number = 1;
  const std::string g = tools_written(same, narrow, false);
  EXPECT_FALSE(has(g, "M0")) << g;
  EXPECT_TRUE(has(g, "G0 Z1.000\nG0 X-0.500 Y1.000\n")) << g;
}

// A word longer than a line is broken where it must be; no comment passes the line length.
TEST(GcodeTools, MessagesAreWrappedWithinTheLineLength) {
  two_tools t;
  const std::string setup = "zero it at " + std::string(150, 'x') + " and then on";
  t.jobs[1].setup = setup.c_str();
  const std::string g = tools_written(t, narrow, false);
  size_t xs = 0, start = 0;
  for (size_t end; (end = g.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = g.substr(start, end - start);
    EXPECT_LE(line.size(), 64u) << line;
    if (line.front() == '(') {
      EXPECT_EQ(line.back(), ')') << line;
    }
    xs += size_t(std::count(line.begin(), line.end(), 'x'));
  }
  EXPECT_EQ(xs, 150u);  // every x of the setup kept
}

TEST(GcodeTools, ToolTextsAndNumbersAreRefusedBeforeAnythingIsWritten) {
  struct {
    const char *what;
    std::function<void(two_tools &)> change;
    std::string message;
  } cases[] = {
      {"tool 0", [](two_tools &t) { t.jobs[1].number = 0; },
       "kel: oops -- G-code job 2: tool number 0 is not from 1 to 99999\n"},
      {"tool 100000", [](two_tools &t) { t.jobs[0].number = 100000; },
       "kel: oops -- G-code job 1: tool number 100000 is not from 1 to 99999\n"},
      {"a parenthesis", [](two_tools &t) { t.jobs[0].tool = "3 mm (1/8 in) end mill"; },
       "kel: oops -- G-code job 1: its tool text must be printable ASCII without ( or )\n"},
      {"a tab", [](two_tools &t) { t.jobs[1].setup = "zero it\there"; },
       "kel: oops -- G-code job 2: its setup text must be printable ASCII without ( or )\n"},
      {"a point of the second job",
       [](two_tools &t) {
         build_path(&t.b, 3, {{{0, 0, 2147483647}}});
       },
       "kel: oops -- point (0, 0, 2147483647) maps outside G-code coordinates\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    two_tools t;
    c.change(t);
    const std::string name = scratch() + "/old.nc";
    write_file(name, "old");
    EXPECT_EQ(fails([&] { kel_write_gcode_tools(t.jobs, 2, name.c_str(), &narrow, 1, false); }), c.message);
    EXPECT_EQ(read_file(name), "old");
  }
  const std::string name = scratch() + "/none.nc";
  EXPECT_EQ(fails([&] { kel_write_gcode_tools(nullptr, 0, name.c_str(), &narrow, 1, false); }),
            "kel: oops -- no G-code job to write to " + name + "\n");
  EXPECT_FALSE(exists(name));
}

// rs274 runs both programs: the first tool's cuts, the spindle stopped, the change (a message and
// a program stop, or the changer's tool change), the spindle started again, the second's cuts.
TEST(GcodeTools, TheInterpreterStopsOrChangesTheToolBetweenTheJobs) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  for (bool changer : {false, true}) {
    SCOPED_TRACE(changer ? "changer" : "by hand");
    two_tools t;
    const std::string name = scratch() + "/tools.nc";
    capture([&] { kel_write_gcode_tools(t.jobs, 2, name.c_str(), &narrow, 1, changer); });
    std::vector<std::string> calls;
    std::istringstream lines(canonical(program, name));
    for (std::string line; std::getline(lines, line);)
      if (line.find("N..... ") != std::string::npos) calls.push_back(line.substr(line.find("N..... ") + 7));
    auto find = [&](const std::string &call, size_t from = 0) {
      for (size_t i = from; i < calls.size(); ++i)
        if (calls[i].rfind(call, 0) == 0) return i;
      return calls.size();
    };
    const size_t cut1 = find("STRAIGHT_FEED(1.0000, 1.0000, -0.1000"), stop = find("STOP_SPINDLE_TURNING", cut1),
                 change = find(changer ? "CHANGE_TOOL(2)" : "PROGRAM_STOP()", stop),
                 spin = find("START_SPINDLE_CLOCKWISE", change), dwell = find("DWELL(2.0000)", spin),
                 cut2 = find("STRAIGHT_FEED(0.0000, 0.5000, 0.0000", dwell);
    ASSERT_LT(cut2, calls.size()) << lines.str();
    EXPECT_LT(find(changer ? "USE_TOOL_LENGTH_OFFSET" : "MESSAGE(", stop), cut2);
    if (!changer) {
      EXPECT_EQ(calls[change - 1].rfind("MESSAGE(\" the stock's top", 0), 0u) << calls[change - 1];
    }
    if (changer) {
      EXPECT_LT(find("CHANGE_TOOL(1)"), cut1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The same job as RML
// ---------------------------------------------------------------------------------------------

// The cutting positions of each segment, in mm: RML's PD and Z commands, G-code's plunge and G1
// moves.
using cuts = std::vector<std::vector<std::vector<double>>>;

cuts rml_cuts(const std::string &rml, int dof) {
  cuts out;
  bool down = false;
  std::istringstream commands(rml);
  for (std::string c; std::getline(commands, c, ';');) {
    if (!c.empty() && c[0] == '\n') c.erase(0, 1);
    double x, y, z;
    if (c.rfind("PU", 0) == 0) {
      down = false;
    } else if ((dof == 2 && sscanf(c.c_str(), "PD%lf,%lf", &x, &y) == 2) ||
               (dof == 3 && sscanf(c.c_str(), "Z%lf,%lf,%lf", &x, &y, &z) == 3)) {
      if (!down) out.emplace_back();
      down = true;
      out.back().push_back({x / 100, y / 100, dof == 3 ? z / 100 : 0});
    }
  }
  return out;
}

cuts gcode_cuts(const std::string &gcode, int dof) {
  cuts out;
  double x = 0, y = 0;
  std::istringstream lines(gcode);
  for (std::string line; std::getline(lines, line);) {
    double z;
    if (sscanf(line.c_str(), "G0 X%lf Y%lf", &x, &y) == 2) {
      out.emplace_back();
    } else if (sscanf(line.c_str(), "G1 Z%lf", &z) == 1) {
      out.back().push_back({x, y, dof == 3 ? z : 0});
    } else if (sscanf(line.c_str(), "G1 X%lf Y%lf Z%lf", &x, &y, &z) >= 2) {
      out.back().push_back({x, y, dof == 3 ? z : 0});
    }
  }
  if (!out.empty()) out.pop_back();  // the rapid home
  return out;
}

TEST(GcodeAndRml, OneJobDescribesTheSameMoves) {
  kel_vars board = read_path(std::string(KEL_SOURCE_DIR) + "/examples/board.path");
  kel_vars odd = grid(7, 4, 5, 1.9, 0.77, 0.3, -3.3333, -1.05, -0.45);
  build_path(&odd, 3, {{{0, 0, 4}, {6, 3, 0}, {3, 1, 2}}, {}, {{6, 0, 1}, {0, 3, 3}}});
  const std::string dir = scratch(), rml = dir + "/job.rml", nc = dir + "/job.nc";
  for (int direction : {1, 0}) {
    for (auto [v, dof] : {std::pair{board, 2}, std::pair{odd, 3}}) {
      SCOPED_TRACE(std::to_string(dof) + " axes, direction " + std::to_string(direction));
      capture([&] {
        kel_write_rml_mapped(&v, rml.c_str(), 4, direction, 1, 100, KEL_OOPS, kel_rows_true);
        kel_write_gcode(&v, nc.c_str(), &standard, direction);
      });
      const cuts r = rml_cuts(read_file(rml), dof), g = gcode_cuts(read_file(nc), dof);
      ASSERT_EQ(r.size(), g.size());
      ASSERT_FALSE(r.empty());
      for (size_t s = 0; s < r.size(); ++s) {
        ASSERT_EQ(r[s].size(), g[s].size()) << "segment " << s;
        for (size_t p = 0; p < r[s].size(); ++p)
          for (int a = 0; a < 3; ++a)  // RML truncates to 0.01 mm, G-code to 0.001 mm
            EXPECT_NEAR(r[s][p][a], g[s][p][a], 0.01) << "segment " << s << ", point " << p << ", axis " << a;
      }
    }
  }
}

// Arcs
// ---------------------------------------------------------------------------------------------

// 2001 x 2001 positions over 2 x 2 mm at depth -0.1, a micrometre a position (row 0 at y 2 mm),
// and one segment of points.
kel_vars micrometre_grid(const std::vector<std::vector<int>> &points, int dof = 2) {
  kel_vars v = grid(2001, 2001, dof == 3 ? 3 : 1, 2, 2, dof == 3 ? 0.2 : 0, 0, 0, -0.1);
  build_path(&v, dof, {points});
  return v;
}

// Points every step degrees on the circle of radius 500 positions about (1000, 1000) from
// angle first (anticlockwise as the machine sees it: rows count down), rounded to the grid.
std::vector<std::vector<int>> on_circle(double first, double step, int count, double radius = 500) {
  std::vector<std::vector<int>> points;
  for (int k = 0; k < count; ++k) {
    const double a = (first + k * step) * M_PI / 180;
    points.push_back({int(std::lround(1000 + radius * std::cos(a))), int(std::lround(1000 - radius * std::sin(a)))});
  }
  return points;
}

kel_gcode_settings with_arcs(double tolerance) {
  kel_gcode_settings s = standard;
  s.arc_tolerance = tolerance;
  return s;
}

size_t count_of(const std::string &gcode, const std::string &start) {
  size_t n = 0;
  for (size_t at = gcode.find("\n" + start); at != std::string::npos; at = gcode.find("\n" + start, at + 1)) ++n;
  return n;
}

TEST(GcodeArcs, AQuarterCircleIsOneArcOfItsCentre) {
  // A quarter turn in 19 points about (1.000, 1.000), then a line on.
  std::vector<std::vector<int>> points = on_circle(0, 5, 19);
  points.push_back({1000, 300});
  std::string report;
  EXPECT_EQ(written(micrometre_grid(points), with_arcs(0.002), 1, &report),
            "G21 G90 G17 G94\n"
            "G91.1\n"
            "G0 Z1.000\n"
            "M3 S12000.000\n"
            "G4 P2.000\n"
            "G0 X1.500 Y1.000\n"
            "G0 Z0.500\n"
            "G1 Z-0.100 F100.000\n"
            "G3 X1.000 Y1.500 I-0.500 J0.000 F600.000\n"
            "G1 X1.000 Y1.700\n"
            "G0 Z1.000\n"
            "M5\n"
            "G0 Z1.000\n"
            "G0 X0.000 Y0.000\n"
            "M2\n");
  EXPECT_EQ(report, "wrote NAME\n   segments: 1, points: 19, arcs: 1\n");
  // 72 characters a line are enough for the longest arc.
  kel_gcode_settings narrow = with_arcs(0.002);
  narrow.line_length = 72;
  EXPECT_TRUE(has(written(micrometre_grid(points), narrow, 1), "\nG3 "));
  // Walked from its last point, the same arc the other way round.
  const std::string back = written(micrometre_grid(points), with_arcs(0.002), 0);
  EXPECT_TRUE(has(back, "\nG1 X1.000 Y1.500 F600.000\nG2 X1.500 Y1.000 I0.000 J-0.500\n")) << back;
}

TEST(GcodeArcs, OnlyRunsThatFollowACircleBecomeArcs) {
  std::vector<std::vector<int>> zigzag = on_circle(0, 5, 10), line, off = on_circle(0, 5, 10);
  for (size_t k = 0; k < zigzag.size(); ++k) {
    const double a = k * 5 * M_PI / 180, r = k % 2 ? 504 : 496;
    zigzag[k] = {int(std::lround(1000 + r * std::cos(a))), int(std::lround(1000 - r * std::sin(a)))};
  }
  for (int k = 0; k < 8; ++k) line.push_back({100 + 50 * k, 200 + 20 * k});
  off[5][0] += 10;  // 10 micrometres off the circle
  std::vector<std::vector<int>> rising = on_circle(0, 5, 19);
  for (size_t k = 0; k < rising.size(); ++k) rising[k].push_back(int(k % 3));
  struct {
    const char *what;
    std::vector<std::vector<int>> points;
    int dof;
    double tolerance;
    size_t g2, g3, lines;
  } cases[] = {
      {"a quarter circle", on_circle(0, 5, 19), 2, 0.002, 0, 1, 0},
      {"clockwise", on_circle(90, -5, 19), 2, 0.002, 1, 0, 0},
      {"three points are too few", on_circle(0, 5, 3), 2, 0.002, 0, 0, 2},
      {"arcs off", on_circle(0, 5, 19), 2, 0, 0, 0, 18},
      {"a straight line", line, 2, 0.002, 0, 0, 7},
      {"a zigzag about a circle", zigzag, 2, 0.002, 0, 0, 9},
      // The runs before and after the point off the circle: points 0 to 4 and 6 to 9.
      {"a point off the circle", off, 2, 0.002, 0, 2, 2},
      {"the same within a wider tolerance", off, 2, 0.012, 0, 1, 0},
      {"a closed circle: under a full turn, then a line", on_circle(0, 5, 73), 2, 0.002, 0, 1, 1},
      {"a flat arc within the tolerance of its chord", on_circle(80, 1, 8, 500), 2, 0.002, 0, 0, 7},
      {"heights that change", rising, 3, 0.002, 0, 0, 18},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string g = written(micrometre_grid(c.points, c.dof), with_arcs(c.tolerance), 1);
    EXPECT_EQ(count_of(g, "G2 "), c.g2) << g;
    EXPECT_EQ(count_of(g, "G3 "), c.g3) << g;
    EXPECT_EQ(count_of(g, "G1 X"), c.lines) << g;
    EXPECT_EQ(has(g, "\nG91.1\n"), c.tolerance > 0);
  }
}

// Distance from q to the segment from a to b.
double segment_gap(const std::array<double, 2> &q, const std::array<double, 2> &a, const std::array<double, 2> &b) {
  const double vx = b[0] - a[0], vy = b[1] - a[1], l2 = vx * vx + vy * vy;
  const double t = l2 > 0 ? std::clamp(((q[0] - a[0]) * vx + (q[1] - a[1]) * vy) / l2, 0.0, 1.0) : 0;
  return std::hypot(a[0] + t * vx - q[0], a[1] + t * vy - q[1]);
}

// rs274's arcs and lines of a file written with arcs, against v's path: every feed's end a point
// of the path, every point of an arc (sampled a micrometre apart) within the tolerance and the
// truncation to micrometres of the path's moves it stands for. Returns the arcs seen.
size_t judge_arcs(const std::string &program, kel_vars v, double tolerance) {
  const std::string file = scratch() + "/arcs.ngc";
  const kel_gcode_settings s = with_arcs(tolerance);
  capture([&] { kel_write_gcode(&v, file.c_str(), &s, 1); });
  std::vector<std::vector<std::array<double, 2>>> path;
  for (const auto &segment : values_of(v)) {
    path.emplace_back();
    for (const auto &p : segment) path.back().push_back({mm_x(v, p[0]), mm_y(v, p[1])});
  }
  // The path's segments are written from the last.
  std::reverse(path.begin(), path.end());
  path.erase(std::remove_if(path.begin(), path.end(), [](const auto &p) { return p.empty(); }), path.end());
  const double slack = tolerance + 0.001 * M_SQRT2 + 2e-4;  // rs274 prints 4 decimals
  std::istringstream lines(canonical(program, file));
  size_t arcs = 0, segment = 0, at = 0;  // the path point the tool was last at
  bool cutting = false;
  double x = 0, y = 0;
  auto find = [&](double px, double py) {
    for (size_t k = at; k < path[segment].size(); ++k)
      if (std::hypot(path[segment][k][0] - px, path[segment][k][1] - py) <= 0.0015) return k;
    ADD_FAILURE() << "no point of the path at (" << px << ", " << py << ")";
    return at;
  };
  for (std::string line; std::getline(lines, line);) {
    const size_t feed = line.find("STRAIGHT_FEED("), arc = line.find("ARC_FEED("),
                 traverse = line.find("STRAIGHT_TRAVERSE(");
    double z = 0;
    if (traverse != std::string::npos) {
      EXPECT_EQ(sscanf(line.c_str() + traverse + 18, "%lf, %lf, %lf", &x, &y, &z), 3);
      if (cutting && z > 0) ++segment;
      cutting = false;
      continue;
    }
    if (feed != std::string::npos) {
      double nx, ny;
      EXPECT_EQ(sscanf(line.c_str() + feed + 14, "%lf, %lf, %lf", &nx, &ny, &z), 3);
      if (!cutting) at = 0;
      cutting = true;
      if (segment < path.size()) at = find(nx, ny);
      x = nx, y = ny;
      continue;
    }
    if (arc == std::string::npos || segment >= path.size()) continue;
    double ex, ey, cx, cy;
    int turn;
    EXPECT_EQ(sscanf(line.c_str() + arc + 9, "%lf, %lf, %lf, %lf, %d", &ex, &ey, &cx, &cy, &turn), 5) << line;
    ++arcs;
    const size_t from = at, to = find(ex, ey);
    EXPECT_GE(to, from + 3) << "an arc stands for at least 4 points";
    for (const auto &q : kel_test::arc_points(x, y, ex, ey, cx, cy, turn, 0.001)) {
      double nearest = HUGE_VAL;
      for (size_t k = from; k < to; ++k)
        nearest = std::min(nearest, segment_gap(q, path[segment][k], path[segment][k + 1]));
      if (nearest > slack) {
        ADD_FAILURE() << line << " leaves the moves by " << nearest << " mm at (" << q[0] << ", " << q[1] << ")";
        return arcs;
      }
    }
    at = to;
    x = ex, y = ey;
  }
  return arcs;
}

TEST(GcodeInterpreter, ArcsStayWithinTheToleranceOfThePath) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  std::vector<std::vector<int>> closed = on_circle(0, 5, 73), spiral;
  for (int k = 0; k < 40; ++k) spiral.push_back(on_circle(k * 12, 0, 1, 300 + 8 * k)[0]);
  EXPECT_EQ(judge_arcs(program, micrometre_grid(on_circle(0, 5, 19)), 0.002), 1u);
  EXPECT_EQ(judge_arcs(program, micrometre_grid(on_circle(90, -5, 19)), 0.002), 1u);
  EXPECT_EQ(judge_arcs(program, micrometre_grid(closed), 0.002), 1u);
  // A spiral: arcs of a few points each, none of them leaving the moves by more than the tolerance.
  EXPECT_GT(judge_arcs(program, micrometre_grid(spiral), 0.005), 0u);
  // The bundled board's smooth contours at the tolerance the jobs write them with.
  kel_isolate_settings traces;
  traces.input = std::string(KEL_SOURCE_DIR) + "/examples/board.png";
  traces.contours = "smooth";
  traces.arcs = true;
  kel_isolation job;
  capture([&] { job = kel_isolate(&traces, kel_climb); });
  job.job.zmin = -0.1;
  EXPECT_GT(judge_arcs(program, job.job, kel_gcode_arc_tolerance(&job.job)), 100u);
}

}  // namespace
