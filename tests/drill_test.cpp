// Excellon drill files read to exact hole lists, bits chosen for holes, and the drill job's
// G-code cutting every hole at its place and size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/canon.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

struct hole {
  double x, y, diameter;
  int tool;
  kel_plating plating;
};

struct form {
  const char *what, *name, *text;
  std::vector<hole> holes;
};

void expect_holes(const kel_drill_file &f, const std::vector<hole> &want) {
  ASSERT_EQ(f.holes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(f.holes[i].x, want[i].x, 1e-12);
    EXPECT_NEAR(f.holes[i].y, want[i].y, 1e-12);
    EXPECT_NEAR(f.holes[i].diameter, want[i].diameter, 1e-12);
    EXPECT_EQ(f.holes[i].tool, want[i].tool);
    EXPECT_EQ(f.holes[i].plating, want[i].plating);
  }
}

const kel_plating P = kel_plated, N = kel_non_plated, U = kel_plating_unknown;

// Every number form and header the reader takes, each to the holes it means.
TEST(Excellon, FormsReadToExactHoles) {
  const std::vector<form> forms = {
      {"metric decimal with file and tool functions",
       "board.drl",
       "M48\n; FORMAT={-:-/ absolute / metric / decimal}\n; #@! TF.FileFunction,Plated,1,2,PTH\nFMAT,2\nMETRIC\n"
       "; #@! TA.AperFunction,NonPlated,NPTH,ComponentDrill\nT1C0.400\nT2C1.000\n%\nG90\nG05\nT1\nX10.0Y-5.0\n"
       "T2\nX-2.5Y7.25\nY8\nT0\nM30\n",
       {{10, -5, 0.4, 1, N}, {-2.5, 7.25, 1, 2, P}, {-2.5, 8, 1, 2, P}}},
      {"metric LZ by FILE_FORMAT",
       "x.drl",
       "M48\n;FILE_FORMAT=3:3\nMETRIC,LZ\nT01C0.8\n%\nT01\nX010Y-0052\nX0105Y001\nM30\n",
       {{10, -5.2, 0.8, 1, U}, {10.5, 1, 0.8, 1, U}}},
      {"metric TZ with a format in the unit line",
       "x.drl",
       "M48\nMETRIC,TZ,000.00\nT1C0.8\n%\nT1\nX1000Y-520\nM30\n",
       {{10, -5.2, 0.8, 1, U}}},
      {"inch LZ, 2:4 by default",
       "x.drl",
       "M48\nINCH,LZ\nT1C0.0394\n%\nT1\nX01Y005\nM30\n",
       {{25.4, 12.7, 1.00076, 1, U}}},
      {"inch TZ", "x.drl", "M48\nINCH,TZ\nT1C0.04\n%\nT1\nX10000Y-500\nM30\n", {{25.4, -1.27, 1.016, 1, U}}},
      {"FMAT,1 with M72, tool words F and S",
       "x.drl",
       "M48\nFMAT,1\nM72\nT3F200S65C0.05\nM95\nT3\nX0.5Y0.25\nM30\n",
       {{12.7, 6.35, 1.27, 3, U}}},
      {"incremental with G91, plating by the name",
       "panel-NPTH.drl",
       "M48\nMETRIC\nT1C3.0\n%\nT1\nX1.0Y1.0\nG91\nX2.0Y0.5\nX-1.0\nM30\n",
       {{1, 1, 3, 1, N}, {3, 1.5, 3, 1, N}, {2, 1.5, 3, 1, N}}},
      {"a tool defined in the body, CR LF lines",
       "via-PTH.drl",
       "M48\r\nMETRIC\r\n%\r\nT4C0.3\r\nX1.5Y2.5\r\nM30\r\n",
       {{1.5, 2.5, 0.3, 4, P}}},
      {"the end stops the reading", "x.drl", "M48\nMETRIC\nT1C1\n%\nT1\nX1.Y1.\nM30\nX2.Y2.\n", {{1, 1, 1, 1, U}}},
  };
  for (const form &f : forms) {
    SCOPED_TRACE(f.what);
    kel_fatal_throw(true);
    const kel_drill_file file = kel_parse_excellon(f.text, f.name);
    kel_fatal_throw(false);
    EXPECT_TRUE(file.slots.empty());
    expect_holes(file, f.holes);
  }
}

// G85 slots and routed lines between M15 and M16, each with its ends and the tool's width.
TEST(Excellon, SlotsFromG85AndRoutes) {
  const kel_drill_file f = kel_parse_excellon(
      "M48\nMETRIC\nT1C1.2\nT2C2.0\n%\nT1\nX5.0Y-20.0G85X9.0Y-20.0\nX1.Y1.\nT2\nG00X5.0Y-25.0\nM15\nG01X9.0Y-25.0\n"
      "G01Y-27.\nM16\nG05\nX3.Y3.\nM30\n",
      "slots.drl");
  expect_holes(f, {{1, 1, 1.2, 1, U}, {3, 3, 2, 2, U}});
  const double want[3][5] = {{5, -20, 9, -20, 1.2}, {5, -25, 9, -25, 2}, {9, -25, 9, -27, 2}};
  ASSERT_EQ(f.slots.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.slots[i].x[0], want[i][0]);
    EXPECT_EQ(f.slots[i].y[0], want[i][1]);
    EXPECT_EQ(f.slots[i].x[1], want[i][2]);
    EXPECT_EQ(f.slots[i].y[1], want[i][3]);
    EXPECT_EQ(f.slots[i].width, want[i][4]);
  }
}

TEST(Excellon, RefusalsNameTheLine) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"T1C1\n", "kel: oops -- d.drl line 1: a drill file begins with M48, not \"T1C1\"\n"},
      {"M48\nMETRIC\nT1C1\n%\nT2\n", "kel: oops -- d.drl line 5: tool T2 is not defined\n"},
      {"M48\nMETRIC\n%\nX1Y1\n", "kel: oops -- d.drl line 4: a hit before any tool is selected\n"},
      {"M48\nMETRIC\nT1C1\n%\nT1\nX1.2.3Y1\n", "kel: oops -- d.drl line 6: number \"1.2.3\" is not a coordinate\n"},
      {"M48\nMETRIC\nT1F100\n", "kel: oops -- d.drl line 3: tool T1 has no diameter (C)\n"},
      {"M48\nMETRIC,QZ\n", "kel: oops -- d.drl line 2: unknown option \"QZ\" of METRIC\n"},
      {"M48\nFMAT,3\n", "kel: oops -- d.drl line 2: unknown format \"FMAT,3\" (FMAT,1 or FMAT,2)\n"},
      {"M48\n;FILE_FORMAT=4\n", "kel: oops -- d.drl line 2: FILE_FORMAT \"4\" is not INTEGER:DECIMAL digits\n"},
      {"M48\nMETRIC\nT1C1\n%\nT1\nG00X1Y1\nM15\nG02X2Y2\n", "kel: oops -- d.drl line 8: unknown command \"G02\"\n"},
      {"M48\nMETRIC\nT1C1\n%\nT1\nG00X1Y1\nG01X2Y2\n",
       "kel: oops -- d.drl line 7: G01 line with the tool up (M15 first)\n"},
      {"M48\nMETRIC\nT1C1\n%\nT1\nX1Y1G85\n", "kel: oops -- d.drl line 6: G85 slot without its end\n"},
      {"M48\nMETRIC\nT1C1\n%\nT1\nR5X1\n", "kel: oops -- d.drl line 6: unknown command \"R5X1\"\n"},
  };
  for (const auto &[text, line] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fails([&] { kel_parse_excellon(text, "d.drl"); }), line);
  }
  EXPECT_EQ(fails([] { kel_read_excellon("/nonexistent/d.drl"); }),
            "kel: oops -- can't read drill file /nonexistent/d.drl\n");
}

// The largest bit not wider than the hole within the tolerance, a slightly larger smallest bit
// for a hole below every bit, else none (milled).
TEST(DrillBits, ChosenByTheRule) {
  const std::vector<double> bits = {1.0, 0.6, 0.8};
  const struct {
    double hole;
    int bit;
  } cases[] = {
      {0.8, 2},    // exact
      {0.89, 2},   // within the tolerance above
      {1.1, 0},    // within, of the largest
      {0.95, -1},  // between bits, 0.15 above the 0.8 one: milled
      {1.25, -1},  // above every bit beyond the tolerance
      {0.55, 1},   // below every bit, within the tolerance
      {0.45, -1},  // below every bit, beyond it
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hole);
    EXPECT_EQ(kel_drill_bit(c.hole, bits, 0.1), c.bit);
  }
  EXPECT_EQ(kel_drill_bit(0.85, bits, 0), -1);
  EXPECT_EQ(kel_drill_bit(0.8, {}, 0.1), -1);
}

// gerbv on the PATH, or empty.
std::string gerbv() {
  const char *path = getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/gerbv").c_str(), X_OK) == 0) return dir + "/gerbv";
  return "";
}

// gerbv's own picture of a drill file at 1000 dpi, its lower left corner at the origin, lights
// each hole where the reader puts it: the centroid of the lit pixels around each hole within a
// pixel (0.0254 mm) of its centre, their area that of its diameter within two pixels.
TEST(Excellon, HolesWhereGerbvDrawsThem) {
  const std::string program = gerbv();
  if (program.empty()) GTEST_SKIP() << "gerbv is not installed (scripts/install-deps installs it)";
  const std::string dir = scratch();
  const char *forms[] = {
      "M48\nMETRIC,TZ,000.000\nT1C0.800\nT2C1.500\n%\nT1\nX2000Y3000\nX7250Y2500\nT2\nX5000Y6125\nM30\n",
      "M48\nINCH,LZ\nT1C0.0315\nT2C0.059\n%\nT1\nX001Y0015\nX003Y001\nT2\nX002Y0025\nM30\n",
      "M48\nINCH,TZ\nT1C0.0315\nT2C0.059\n%\nT1\nX1000Y1500\nX3000Y1000\nT2\nX2000Y2500\nM30\n",
  };
  for (const char *text : forms) {
    SCOPED_TRACE(text);
    write_file(dir + "/x.drl", text);
    split r = run_split({program, "-x", "png", "-D", "1000", "-O", "0x0", "-W", "0.5x0.4", "-B", "0", "-b", "#000000",
                         "-f", "#FFFFFFFF", "-o", dir + "/x.png", dir + "/x.drl"});
    ASSERT_EQ(r.status, 0) << r.err;
    kel_fatal_throw(true);
    const kel_drill_file f = kel_read_excellon((dir + "/x.drl").c_str());
    kel_vars v = init_vars();
    capture([&] { kel_read_image(&v, (dir + "/x.png").c_str(), 1000, 0); });
    kel_fatal_throw(false);
    ASSERT_EQ(v.nx, 500u);
    ASSERT_EQ(v.ny, 400u);
    ASSERT_EQ(f.holes.size(), 3u);
    const double px = 25.4 / 1000;
    for (const kel_drill_hole &h : f.holes) {
      SCOPED_TRACE(h.x);
      const int cx = int(h.x / px), cy = int(400 - h.y / px);
      double sx = 0, sy = 0, n = 0;
      for (int y = std::max(0, cy - 40); y < std::min(400, cy + 40); ++y)
        for (int x = std::max(0, cx - 40); x < std::min(500, cx + 40); ++x)
          if (v.array[y][x] > 128) {
            sx += x + 0.5;
            sy += y + 0.5;
            ++n;
          }
      ASSERT_GT(n, 0);
      EXPECT_NEAR(sx / n * px, h.x, px);
      EXPECT_NEAR((400 - sy / n) * px, h.y, px);
      EXPECT_NEAR(2 * std::sqrt(n / M_PI) * px, h.diameter, 2 * px);
    }
  }
}

// The straight moves of a G-code file: rs274's canonical moves where it is installed (so the
// file is also judged acceptable), else the file's own G0 and G1 words; each with the number of
// tool changes (a program stop or a changer's change) before it.
using move = kel_test::canon_move;
std::vector<move> moves_of(const std::string &file) {
  std::vector<move> moves;
  const std::string program = interpreter();
  if (!program.empty()) return kel_test::canonical_moves(file);
  std::istringstream lines(read_file(file));
  move at{false, 0, 0, 0};
  for (std::string line; std::getline(lines, line);) {
    if (line == "M0" || has(line, " M6")) ++at.changes;
    if (line.rfind("G0 ", 0) != 0 && line.rfind("G1 ", 0) != 0) continue;
    at.feed = line[1] == '1';
    for (const char axis : {'X', 'Y', 'Z'}) {
      const size_t k = line.find(axis);
      if (k != std::string::npos) (axis == 'X' ? at.x : axis == 'Y' ? at.y : at.z) = atof(line.c_str() + k + 1);
    }
    moves.push_back(at);
  }
  return moves;
}

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names = list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

const char *board_drl =
    "M48\n; #@! TF.FileFunction,Plated,1,2,PTH\nMETRIC,TZ,000.000\nT1C0.400\nT2C0.850\nT3C1.000\nT4C3.200\n"
    "T5C1.200\nT6C2.000\n%\nG90\nG05\nT1\nX10000Y-5000\nX12000Y-5000\nT2\nX20000Y-10000\nX25000Y-10000\n"
    "X22000Y-12000\nT3\nX30000Y-5000\nT4\nX40000Y-20000\nT6\nX45500Y-12250\nT5\nX5000Y-20000G85X9000Y-20000\n"
    "G00X5000Y-25000\nM15\nG01X5000Y-29000\nM16\nG05\nT0\nM30\n";

// kel drill as a user runs it on a LinuxCNC mill: one program, every drilled hole at its place at
// full depth, cut by its bit (between the tool changes); every milled hole's swept circle (centre path and tool radius)
// its size within 0.02 mm all the way round at full depth; every slot swept to its width.
TEST(DrillJob, GcodeCutsEveryHoleAtItsPlaceAndSize) {
  const std::string dir = scratch(), machines = scratch();
  write_file(dir + "/board.drl", board_drl);
  // LinuxCNC without a tool changer: the program stops with a message at each change.
  std::string manual = read_file(std::string(KEL_SOURCE_DIR) + "/share/machines/linuxcnc.toml");
  const size_t changer = manual.find("tool-changer = true");
  ASSERT_NE(changer, std::string::npos);
  manual.replace(changer, 19, "tool-changer = false");
  write_file(machines + "/manual.toml", manual);
  for (const char *direction : {"climb", "conventional"}) {
    SCOPED_TRACE(direction);
    split r = run_kel({"drill", dir + "/board.drl", dir + "/b.nc", "--machine", machines + "/manual.toml", "--drills",
                       "1.0,0.4,0.8", "--mill-tool", "0.8", "--depth", "1.7", "--mill-step", "0.5", "--direction",
                       direction, "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "y -29.20 to -5.00 mm; writing anyway (--force)")) << r.err;
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"b.nc", "board.drl"}));
    const std::string b = dir + "/b.nc";
    EXPECT_EQ(r.out.substr(r.out.find("drill: ")),
              "drill: 8 holes and 2 slots from " + dir + "/board.drl\n" + "   T1 0.40 mm drill: 2 holes, " + b + "\n" +
                  "   T2 0.80 mm drill: 3 holes, " + b + "\n" + "   T3 1.00 mm drill: 1 hole, " + b + "\n" +
                  "   T4 0.80 mm end mill: 2 holes and 2 slots, " + b + "\n" +
                  "   milled: 3.20 mm hole at (40.000, -20.000) mm\n"
                  "   milled: 2.00 mm hole at (45.500, -12.250) mm\n"
                  "   milled: 1.20 mm slot from (5.000, -25.000) mm to (5.000, -29.000) mm\n"
                  "   milled: 1.20 mm slot from (5.000, -20.000) mm to (9.000, -20.000) mm\n"
                  "   estimated time: 62 s (1 min 02 s) at 4.0 mm/s, rapids at 50.0 mm/s\n");
    kel_fatal_throw(true);
    const kel_drill_file f = kel_read_excellon((dir + "/board.drl").c_str());
    kel_fatal_throw(false);
    const double z_up = 3, depth = 1.7, tool = 0.8;
    const std::vector<move> moves = moves_of(b);
    const std::string program = read_file(b);
    for (const char *change :
         {"(MSG, change to tool 2, the 0.80 mm drill; zero it on the board's top; then resume)\nM0\n",
          "(MSG, change to tool 3, the 1.00 mm drill; zero it on the board's top; then resume)\nM0\n",
          "(MSG, change to tool 4, the 0.80 mm end mill; zero it on the board's top; then "
          "resume)\nM0\n"})
      EXPECT_TRUE(has(program, change)) << change;
    const struct {
      int changes;
      std::vector<int> tools;
    } drilled[] = {{0, {1}}, {1, {2}}, {2, {3}}};
    for (const auto &d : drilled) {
      SCOPED_TRACE(d.changes);
      std::vector<std::vector<move>> cut = kel_test::visits(moves, z_up, d.changes);
      std::vector<kel_drill_hole> want;
      for (const kel_drill_hole &h : f.holes)
        if (std::count(d.tools.begin(), d.tools.end(), h.tool)) want.push_back(h);
      ASSERT_EQ(cut.size(), want.size());
      for (const kel_drill_hole &h : want) {
        const auto found = std::find_if(cut.begin(), cut.end(), [&](const std::vector<move> &v) {
          return std::all_of(v.begin(), v.end(), [&](const move &m) {
            return std::fabs(m.x - h.x) <= 0.01 && std::fabs(m.y - h.y) <= 0.01;
          });
        });
        ASSERT_NE(found, cut.end()) << h.x << ", " << h.y;
        EXPECT_NEAR(found->back().z, -depth, 1e-9);
      }
    }
    std::vector<std::vector<move>> milled = kel_test::visits(moves, z_up, 3);
    ASSERT_EQ(milled.size(), 4u);
    for (const kel_drill_hole &h : f.holes) {
      if (h.tool != 4 && h.tool != 6) continue;
      SCOPED_TRACE(h.diameter);
      const auto found = std::find_if(milled.begin(), milled.end(), [&](const std::vector<move> &v) {
        return std::hypot(v.back().x - h.x, v.back().y - h.y) < h.diameter / 2;
      });
      ASSERT_NE(found, milled.end());
      std::vector<double> angles;
      // Climb (a clockwise spindle) keeps the wall on the tool's right: counter-clockwise.
      double turn = 0;
      for (size_t i = 1; i < found->size(); ++i)
        turn += ((*found)[i - 1].x - h.x) * ((*found)[i].y - h.y) - ((*found)[i - 1].y - h.y) * ((*found)[i].x - h.x);
      EXPECT_EQ(turn > 0, std::string(direction) == "climb") << turn;
      for (const move &m : *found) {
        const double swept = 2 * (std::hypot(m.x - h.x, m.y - h.y) + tool / 2);
        EXPECT_NEAR(swept, h.diameter, 0.02) << m.x << ", " << m.y << ", " << m.z;
        if (std::fabs(m.z + depth) < 1e-9) angles.push_back(std::atan2(m.y - h.y, m.x - h.x));
      }
      std::sort(angles.begin(), angles.end());
      ASSERT_GE(angles.size(), 8u);
      double gap = angles.front() + 2 * M_PI - angles.back();
      for (size_t i = 1; i < angles.size(); ++i) gap = std::max(gap, angles[i] - angles[i - 1]);
      EXPECT_LT(gap, 0.5) << "the full depth goes all the way round";
    }
    for (const kel_drill_slot &l : f.slots) {
      SCOPED_TRACE(l.width);
      const auto found = std::find_if(milled.begin(), milled.end(), [&](const std::vector<move> &v) {
        return std::fabs(v.front().x - l.x[0]) < 0.01 && std::fabs(v.front().y - l.y[0]) < 0.01 &&
               std::hypot(v.back().x - l.x[0], v.back().y - l.y[0]) < l.width;
      });
      ASSERT_NE(found, milled.end());
      const double lx = l.x[1] - l.x[0], ly = l.y[1] - l.y[0], length = std::hypot(lx, ly);
      double widest = 0, deepest = 0;
      bool far_end = false;
      for (const move &m : *found) {
        // Distance from the centre line.
        const double t = std::clamp(((m.x - l.x[0]) * lx + (m.y - l.y[0]) * ly) / (length * length), 0.0, 1.0);
        const double d = std::hypot(m.x - l.x[0] - t * lx, m.y - l.y[0] - t * ly);
        EXPECT_LE(2 * (d + tool / 2), l.width + 0.02) << m.x << ", " << m.y;
        widest = std::max(widest, 2 * (d + tool / 2));
        deepest = std::min(deepest, m.z);
        far_end = far_end || (std::fabs(m.x - l.x[1]) < 0.01 && std::fabs(m.y - l.y[1]) < 0.01 && m.z < -depth + 1e-9);
      }
      EXPECT_NEAR(widest, l.width, 0.02);
      EXPECT_NEAR(deepest, -depth, 1e-9);
      EXPECT_TRUE(far_end);
    }
  }
}

// A milled hole the end mill does not fit, and a slot, are refused with their numbers before
// anything is written; no bits at all is a usage error naming the option.
TEST(DrillJob, RefusesWhatNoToolCuts) {
  const std::string dir = scratch();
  write_file(dir + "/small.drl", "M48\nMETRIC\nT1C0.700\n%\nT1\nX3.0Y4.0\nM30\n");
  write_file(dir + "/slot.drl", "M48\nMETRIC\nT1C0.5\n%\nT1\nX1.Y1.G85X2.Y1.\nM30\n");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"drill", dir + "/small.drl", dir + "/o.nc", "--machine", "linuxcnc", "--drills", "0.6,1", "--drill-tolerance",
        "0.05"},
       255,
       "kel: oops -- drill: the 0.70 mm hole at (3.000, 4.000) mm is narrower than the 0.80 mm end mill and no bit is "
       "within 0.05 mm of it (bits 0.6, 1)\n"},
      {{"drill", dir + "/slot.drl", dir + "/o.nc", "--machine", "linuxcnc", "--drills", "0.6"},
       255,
       "kel: oops -- drill: the 0.50 mm slot from (1.000, 1.000) mm to (2.000, 1.000) mm is narrower than the 0.80 mm "
       "end mill\n"},
      {{"drill", dir + "/small.drl", dir + "/o", "--machine", "imodela", "--drills", "0.7"},
       255,
       "kel: oops -- drill: the output " + dir + "/o needs an extension (" + dir + "/o.rml)\n"},
      {{"drill", dir + "/small.drl", dir + "/o.nc", "--machine", "linuxcnc"},
       2,
       "kel: oops -- no --drills are given and the machine file lists none\n"},
      {{"drill", dir + "/small.drl", dir + "/o.nc", "--machine", "linuxcnc", "--drills", "0.7", "--mill-tool", "0"},
       2,
       "kel: oops -- --mill-tool must be a finite diameter above 0 mm, not 0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    split r = run_kel(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(list_dir(dir).size() == 2) << "nothing written";
  }
}

// The work area checked for all the tools together, --origin placing what is cut; for RML one
// file per bit, named by it; an output that is an input refused.
TEST(DrillJob, WorkAreaOriginAndFilesPerBit) {
  const std::string dir = scratch();
  write_file(dir + "/a.drl", "M48\nMETRIC\nT1C0.6\nT2C1.0\n%\nT1\nX-5.0Y2.0\nT2\nX20.0Y-3.0\nM30\n");
  split r = run_kel({"drill", dir + "/a.drl", dir + "/o.nc", "--machine", "linuxcnc", "--drills", "0.6,1"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "kel: oops -- job leaves the work area of the LinuxCNC mill (400.0 x 300.0 mm): x -5.00 to 20.00 mm, y "
            "-3.00 to 2.00 mm (--origin 0,0 would fit it; --force to write anyway)\n");
  r = run_kel({"drill", dir + "/a.drl", dir + "/a.drl", "--machine", "linuxcnc", "--drills", "0.6,1", "--force"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "kel: oops -- can't write " + dir + "/a.drl: it is an input file\n")) << r.err;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"a.drl"});
  r = run_kel(
      {"drill", dir + "/a.drl", dir + "/o.rml", "--machine", "imodela", "--drills", "0.6,1", "--origin", "1,2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"a.drl", "o-drill-0.60.rml", "o-drill-1.00.rml"}));
  EXPECT_TRUE(has(r.out, "   T1 0.60 mm drill: 1 hole, " + dir + "/o-drill-0.60.rml\n")) << r.out;
  // The holes 25 by 5 mm apart with the lower left corner at (1, 2): (1, 7) and (26, 2), in
  // units of 0.01 mm as the RML plunges at them.
  for (const auto &file :
       {std::make_pair("/o-drill-0.60.rml", "100,700"), std::make_pair("/o-drill-1.00.rml", "2600,200")}) {
    const std::string rml = read_file(dir + file.first);
    EXPECT_TRUE(has(rml, std::string("PU") + file.second + ";") && has(rml, std::string("Z") + file.second + ","))
        << file.first << "\n"
        << rml;
  }
}

// The bits from the machine file's [drills] list when --drills is not given.
TEST(DrillJob, BitsFromTheMachineFile) {
  const std::string dir = scratch(), machine = dir + "/m.toml";
  write_file(machine, read_file(std::string(KEL_SOURCE_DIR) + "/share/machines/linuxcnc.toml") +
                          "\n[drills]\nsizes = [0.7, 1]\n");
  write_file(dir + "/small.drl", "M48\nMETRIC\nT1C0.700\n%\nT1\nX3.0Y4.0\nM30\n");
  split r = run_kel({"drill", dir + "/small.drl", dir + "/o.nc", "--machine", machine});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "   T1 0.70 mm drill: 1 hole, " + dir + "/o.nc\n")) << r.out;
  write_file(machine, read_file(std::string(KEL_SOURCE_DIR) + "/share/machines/linuxcnc.toml") +
                          "\n[drills]\nsizes = [0.7, -1]\n");
  r = run_kel({"drill", dir + "/small.drl", dir + "/o.nc", "--machine", machine});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "drills.sizes must be a list of drill diameters in mm above 0, not -1")) << r.err;
}

}  // namespace
