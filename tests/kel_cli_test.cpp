// The kel command as a user runs it: every command end to end, with its exit status, report
// and output file read back through the toolkit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"
#include "tolvar_imodela/rml.h"

using namespace testing_support;

namespace {

const std::string board = std::string(KEL_SOURCE_DIR) + "/examples/board.png";

// text with every from replaced by to.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

long count_points(const kel_vars &v, long *segments = nullptr) {
  long points = 0, count = 0;
  for (kel_segment_type *s = v.path->first; s; s = s->next, ++count)
    for (kel_point_type *p = s->first; p; p = p->next) ++points;
  if (segments) *segments = count;
  return points;
}

// 11 x 11 grid over 10 mm at the origin: one square 2 mm from the corner, 6 mm a side.
const std::string square = "2\nmm mm\n11 11 1\n10 10 0\n0 0 -0.2\n.\n2 2\n8 2\n8 8\n2 8\n2 2\n";

// An 8-bit grey PNG at 1 pixel per mm: '#' is copper (full scale), anything else the board.
void write_png(const std::string &name, const std::vector<std::string> &rows) {
  std::vector<std::vector<uint32_t>> samples;
  std::vector<uint32_t *> pointers;
  for (const std::string &row : rows) {
    samples.emplace_back();
    for (char c : row) samples.back().push_back(c == '#' ? 255 : 0);
  }
  for (std::vector<uint32_t> &row : samples) pointers.push_back(row.data());
  kel_vars v = init_vars();
  v.nx = uint32_t(rows[0].size());
  v.ny = uint32_t(rows.size());
  v.dx = v.nx;
  v.dy = v.ny;
  v.bit_depth = 8;
  v.array = pointers.data();
  capture([&] { kel_write_png_K(&v, name.c_str()); });
}

TEST(KelCommand, HelpAndVersion) {
  split r = run_kel({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char *command :
       {"trace", "mill", "preview", "plot", "states", "heightmap", "halftone", "join", "cat", "array"})
    EXPECT_TRUE(has(r.out, command)) << command;
  r = run_kel({"mill", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "--machine"));
  r = run_kel({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kel 1.0.0\n");
}

TEST(KelCommand, TraceWritesContoursOfTheBoard) {
  std::string out = scratch() + "/board.path";
  split r = run_kel({"trace", board, out, "--tool", "0.4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "read " + board + "\n"));
  EXPECT_TRUE(has(r.out, "write " + out + "\n   degrees of freedom: 2\n"));
  kel_vars v = read_path(out);
  long segments;
  EXPECT_GT(count_points(v, &segments), 100);
  EXPECT_GT(segments, 3);
  EXPECT_EQ(v.path->dof, 2);

  // Two passes give more contours, and a three-axis path when asked.
  std::string two = scratch() + "/two.path";
  ASSERT_EQ(run_kel({"trace", board, two, "--tool", "0.4", "--passes", "2", "--3d"}).status, 0);
  kel_vars w = read_path(two);
  long more;
  count_points(w, &more);
  EXPECT_GT(more, segments);
  EXPECT_EQ(w.path->dof, 3);
}

// One copper pixel in the middle of 21 x 21 pixels at 1 pixel per mm: a 2 mm tool at overlap
// 0.5 puts pass k (from 0) at 1 + k pixels. The corners lie 14 pixels out (sqrt 200, rounded
// down), so passes 0 to 12 leave contours and pass 13 covers the whole board.
TEST(KelCommand, PassesEndWhenNoContourIsLeft) {
  std::string dir = scratch();
  std::vector<std::string> rows(21, std::string(21, '.'));
  rows[10][10] = '#';
  write_png(dir + "/dot.png", rows);
  auto trace = [&](const std::string &passes) {
    std::string out = dir + "/" + passes + ".path";
    EXPECT_EQ(run_kel({"trace", dir + "/dot.png", out, "--tool", "2", "--passes", passes}).status, 0);
    return read_file(out);
  };
  std::string thirteen = trace("13");
  EXPECT_NE(thirteen, trace("12"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(trace("50000"), thirteen);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
  // --passes all (or 0) clears the whole region and says how many passes that took.
  EXPECT_EQ(trace("all"), thirteen);
  EXPECT_EQ(trace("0"), thirteen);
  split all = run_kel({"trace", dir + "/dot.png", dir + "/all.path", "--tool", "2", "--passes", "all"});
  EXPECT_TRUE(has(all.out, "   passes: 13, until no contour was left\n")) << all.out;
  split mill = run_kel(
      {"mill", dir + "/dot.png", dir + "/all.rml", "--tool", "2", "--passes", "all", "--order", "stored", "--force"});
  EXPECT_EQ(mill.status, 0) << mill.err;
  EXPECT_TRUE(has(mill.out, "   passes: 13, until no contour was left\n")) << mill.out;
  EXPECT_FALSE(
      has(run_kel({"trace", dir + "/dot.png", dir + "/13.path", "--tool", "2", "--passes", "13"}).out, "passes:"));

  // A board without copper has nothing to isolate: refused, and no file written.
  write_png(dir + "/blank.png", std::vector<std::string>(21, std::string(21, '.')));
  split blank = run_kel({"trace", dir + "/blank.png", dir + "/blank.path", "--tool", "2", "--passes", "50"});
  EXPECT_EQ(blank.status, 255);
  EXPECT_EQ(blank.err, "kel: oops -- " + dir + "/blank.png has no copper to isolate\n");
  EXPECT_FALSE(exists(dir + "/blank.path"));
}

// Dark copper on a light board, traced with --invert, gives the contours of the light original.
TEST(KelCommand, InvertedBoardTracesTheSame) {
  std::string dir = scratch();
  kel_vars v = init_vars();
  capture([&] { kel_read_png(&v, board.c_str()); });
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) v.array[i][j] = 255 - v.array[i][j];
  capture([&] { kel_write_png_K(&v, (dir + "/dark.png").c_str()); });
  ASSERT_EQ(run_kel({"trace", board, dir + "/light.path"}).status, 0);
  ASSERT_EQ(run_kel({"trace", dir + "/dark.png", dir + "/dark.path", "--invert"}).status, 0);
  EXPECT_EQ(values_of(read_path(dir + "/dark.path")), values_of(read_path(dir + "/light.path")));
  EXPECT_FALSE(values_of(read_path(dir + "/dark.path")).empty());
}

// kel mill places the grid's last row at ymin, tolvar one row step above it: kel mill's file of
// a path is tolvar's file of the same path moved one row down, byte for byte.
TEST(KelCommand, MillOfAPathWritesTolvarsFileOneRowLower) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  write_file(dir + "/lower.path", "2\nmm mm\n11 11 1\n10 10 0\n0 0 -0.2\n.\n2 3\n8 3\n8 9\n2 9\n2 3\n");
  result t = run({TOLVAR_EXE, dir + "/lower.path", dir + "/tolvar.rml", "3", "5", "4", "-0.2", "1.5", "0"});
  ASSERT_EQ(t.status, 0);
  split k = run_kel({"mill", dir + "/square.path", dir + "/kel.rml", "--speed", "3", "--origin", "5,4", "--z-up", "1.5",
                     "--direction", "conventional", "--order", "stored"});
  ASSERT_EQ(k.status, 0) << k.err;
  const std::string rml = read_file(dir + "/kel.rml");
  EXPECT_EQ(rml, read_file(dir + "/tolvar.rml"));
  // Rows 2 and 8 of 11 over 10 mm from y 4 mm: 12 and 6 mm.
  EXPECT_TRUE(has(rml, "\nPU700,1200;PD700,1200;PD700,600;PD1300,600;PD1300,1200;PD700,1200;PU700,1200;\n")) << rml;
  // The job report: a 6 mm square is 24 mm of cutting, from (7, 6) to (13, 12) mm; with the
  // tool going down and up 1.7 mm, 27.4 mm at 3 mm/s take 9 s.
  EXPECT_TRUE(has(k.out, "wrote " + dir +
                             "/kel.rml for the iModela (0.01 mm per unit)\n"
                             "   segments: 1, points: 5\n"
                             "   cutting: 24.0 mm, travel: 0.0 mm\n"
                             "   extent: x 7.00 to 13.00 mm, y 6.00 to 12.00 mm\n"
                             "   estimated time: 9 s (0 min 09 s) at 3.0 mm/s\n"))
      << k.out;
}

// A three-axis job's figures follow its z: a peck at one place cuts 1.5 mm downward and back up,
// the tool comes down 1.5 mm from its travel height to the first point (-0.5 mm) and goes up 2 mm
// from the last (-1 mm): 5 mm at 1 mm/s.
TEST(KelCommand, MillCountsTheMovesAlongZ) {
  std::string dir = scratch();
  write_file(dir + "/peck.path", "3\nmm mm mm\n11 11 3\n10 10 1\n0 0 -1\n.\n5 5 1\n5 5 2\n5 5 0\n");
  split k = run_kel({"mill", dir + "/peck.path", dir + "/peck.rml", "--speed", "1"});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_TRUE(has(read_file(dir + "/peck.rml"), "\nPU500,500;Z500,500,-50;Z500,500,0;Z500,500,-100;PU500,500;\n"));
  EXPECT_TRUE(has(k.out,
                  "   cutting: 1.5 mm, travel: 0.0 mm\n"
                  "   extent: x 5.00 to 5.00 mm, y 5.00 to 5.00 mm\n"
                  "   estimated time: 5 s (0 min 05 s) at 1.0 mm/s\n"))
      << k.out;
}

TEST(KelCommand, ModelaProfileCountsFortyUnitsPerMillimetre) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  ASSERT_EQ(run_kel({"mill", dir + "/square.path", dir + "/mdx.rml", "--machine", "mdx-20"}).status, 0);
  std::string rml = read_file(dir + "/mdx.rml");
  // (2, 2) is 2 mm right and 8 mm up (row 2 of 11, the last row at 0): 80 and 320 units; the
  // depth -0.2 mm is -8, z up 40.
  EXPECT_EQ(rml.substr(0, rml.find('\n') + 1), "PA;PA;VS4.0;!VZ4.0;!PZ-8,40;!MC1;\n");
  EXPECT_TRUE(has(rml, "\nPU80,320;PD80,320;PD320,320;PD320,80;PD80,80;PD80,320;PU80,320;\n"));
}

TEST(KelCommand, MillRefusesWhatTheMachineCannotDo) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  struct refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--origin", "80,0"},
       255,
       "kel: oops -- job leaves the work area of the iModela (86.0 x 55.0 mm): x 82.00 to 88.00 mm, y 2.00 to 8.00 mm "
       "(--origin 78,0 would fit it; --force to write anyway)\n"},
      {{"--speed", "7"},
       255,
       "kel: oops -- speed 7.0 mm/s is above the iModela's fastest, 6.0 mm/s (the machine file's limit; --force does "
       "not pass it)\n"},
      // Rapids at or below the surface are refused outright: --force does not help.
      {{"--z-up", "0"}, 2, "kel: oops -- --z-up 0 mm runs rapids at the work surface: give a height above 0\n"},
      {{"--z-up", "-1", "--force"},
       2,
       "kel: oops -- --z-up -1 mm runs rapids below the work surface: give a height above 0\n"},
      {{"--machine", "cnc"}, 2, "kel: oops -- unknown machine \"cnc\" (grbl, imodela, linuxcnc, mdx-15 or mdx-20)\n"},
      {{"--direction", "up"}, 2, "kel: oops -- unknown direction \"up\" (climb or conventional)\n"},
      // The header holds one decimal: VS0.0 would stall the machine, and --force does not help.
      {{"--speed", "0.04"}, 2, "kel: oops -- --speed 0.04 mm/s is written as 0.0 mm/s, which stalls the machine\n"},
      {{"--speed", "0.04", "--force"},
       2,
       "kel: oops -- --speed 0.04 mm/s is written as 0.0 mm/s, which stalls the machine\n"},
  };
  for (const refusal &c : cases) {
    std::vector<std::string> args{"mill", dir + "/square.path", dir + "/out.rml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    split r = run_kel(args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(has(r.out, "kel:")) << r.out;
    EXPECT_FALSE(exists(dir + "/out.rml"));
  }
  // The RML writer's failures speak as kel does.
  split missing = run_kel({"mill", dir + "/square.path", dir + "/no/such.rml"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "kel: oops -- can't open " + dir + "/no/such.rml\n");
  write_file(dir + "/four.path", "4\nmm mm mm mm\n11 11 1\n1 1 0\n0 0 -0.1\n.\n1 2 3 4\n");
  split four = run_kel({"mill", dir + "/four.path", dir + "/out.rml"});
  EXPECT_EQ(four.status, 255);
  EXPECT_EQ(four.err, "kel: oops -- path degrees of freedom must be 2 or 3\n");
  EXPECT_FALSE(exists(dir + "/out.rml"));
  // The Modela's larger table takes the same job; --force writes it anyway on the iModela.
  EXPECT_EQ(run_kel({"mill", dir + "/square.path", dir + "/out.rml", "--origin", "80,0", "--machine", "mdx-15"}).status,
            0);
  split forced = run_kel({"mill", dir + "/square.path", dir + "/forced.rml", "--origin", "80,0", "--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.err,
            "kel: job leaves the work area of the iModela (86.0 x 55.0 mm): x 82.00 to 88.00 mm, y 2.00 to 8.00 mm; "
            "writing anyway (--force)\n");
  EXPECT_TRUE(exists(dir + "/forced.rml"));
  // The slowest speed the header holds.
  ASSERT_EQ(run_kel({"mill", dir + "/square.path", dir + "/slow.rml", "--speed", "0.05"}).status, 0);
  EXPECT_EQ(read_file(dir + "/slow.rml").substr(0, 22), "PA;PA;VS0.1;!VZ0.1;!PZ");
}

// Every numeric option is refused as a usage error, before anything is written, when it is not
// a finite number in its range.
TEST(KelCommand, NumbersOutsideTheirRangeAreRefused) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  const std::string path = dir + "/square.path", stl = std::string(KEL_SOURCE_DIR) + "/examples/part.stl";
  const std::string out = dir + "/out";
  struct refusal {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"trace", board, out, "--threshold", "nan"}, "--threshold must be from 0 to 1, not nan"},
      {{"trace", board, out, "--threshold", "1.5"}, "--threshold must be from 0 to 1, not 1.5"},
      {{"trace", board, out, "--tool", "nan"}, "--tool must be a finite diameter above 0 mm, not nan"},
      {{"trace", board, out, "--tool", "inf"}, "--tool must be a finite diameter above 0 mm, not inf"},
      {{"trace", board, out, "--tool", "0"}, "--tool must be a finite diameter above 0 mm, not 0"},
      {{"trace", board, out, "--offset", "-1"}, "--offset must be a finite distance of at least 0 mm, not -1"},
      {{"trace", board, out, "--offset", "1e40"}, "--offset must be a finite distance of at least 0 mm, not inf"},
      {{"trace", board, out, "--passes", "-1"}, "--passes must be at least 1, or all (0), not -1"},
      {{"trace", board, out, "--overlap", "nan"}, "--overlap must be at least 0 and below 1, not nan"},
      {{"trace", board, out, "--overlap", "1"}, "--overlap must be at least 0 and below 1, not 1"},
      {{"trace", board, out, "--error", "nan"}, "--error must be a finite tolerance of at least 0 pixels, not nan"},
      {{"mill", path, out, "--speed", "nan"}, "--speed must be a finite speed above 0 mm/s, not nan"},
      {{"mill", path, out, "--speed", "0"}, "--speed must be a finite speed above 0 mm/s, not 0"},
      {{"mill", path, out, "--zmin", "nan", "--force"}, "--zmin must be a finite depth in mm, not nan"},
      {{"mill", path, out, "--z-up", "inf", "--force"}, "--z-up must be a finite height in mm, not inf"},
      {{"mill", path, out, "--origin", "nan,0", "--force"}, "--origin must be finite, in mm, not nan,0"},
      {{"mill", path, out, "--tool", "nan"}, "--tool must be a finite diameter above 0 mm, not nan"},
      {{"states", board, out, "--offset", "nan"}, "--offset must be a finite distance of at least 0 mm, not nan"},
      {{"states", board, out, "--tool", "-1"}, "--tool must be a finite diameter above 0 mm, not -1"},
      {{"heightmap", stl, out, "--scale", "0"}, "--scale must be a finite factor above 0, not 0"},
      {{"heightmap", stl, out, "--resolution", "nan"},
       "--resolution must be a finite number above 0 pixels per mm, not nan"},
      {{"halftone", board, out, "--size", "nan"}, "--size must be a finite diameter above 0 mm, not nan"},
      {{"halftone", board, out, "--spacing", "0"}, "--spacing must be a finite multiple above 0, not 0"},
      {{"halftone", board, out, "--stagger", "-0.5"}, "--stagger must be from 0 to 1, not -0.5"},
      {{"halftone", board, out, "--points", "1"}, "--points must be at least 2, not 1"},
      {{"halftone", board, out, "--min-radius", "nan"},
       "--min-radius must be a finite radius of at least 0 pixels, not nan"},
      {{"join", path, path, out, "--offset", "nan,0"}, "--offset must be finite, in mm, not nan,0"},
      {{"array", path, out, "--copies", "0,2"}, "--copies must be at least 1 along x and y, not 0,2"},
      {{"array", path, out, "--gap", "nan,0", "--copies", "2,1"}, "--gap must be finite, in mm, not nan,0"},
      {{"array", path, out, "--gap", "-10,0", "--copies", "2,1"},
       "--gap must be above minus a copy's size (-10,-10 mm), not -10,0"},
  };
  for (const refusal &c : cases) {
    split r = run_kel(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "kel: oops -- " + c.message + "\n");
    EXPECT_FALSE(exists(out)) << c.message;
  }
}

TEST(KelCommand, MillOfAnImage) {
  std::string dir = scratch();
  // The copper reaching the image's edge is isolated beyond it: the image's corner at 0,0.5.
  split r = run_kel({"mill", board, dir + "/board.rml", "--zmin", "-0.1", "--speed", "2", "--origin", "0,0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string rml = read_file(dir + "/board.rml");
  EXPECT_EQ(rml.substr(0, rml.find('\n') + 1), "PA;PA;VS2.0;!VZ2.0;!PZ-10,100;!MC1;\n");
  EXPECT_TRUE(has(rml, "\nPU"));
  EXPECT_TRUE(has(r.out, "wrote " + dir + "/board.rml for the iModela"));
}

TEST(KelCommand, PreviewPlotAndStates) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  ASSERT_EQ(run_kel({"preview", dir + "/square.path", dir + "/preview.png"}).status, 0);
  kel_vars v = init_vars();
  capture([&] { kel_read_png(&v, (dir + "/preview.png").c_str()); });
  EXPECT_EQ(v.nx, 11u);
  EXPECT_EQ(v.array[2][2], 255u);
  EXPECT_EQ(v.array[5][5], 0u);

  ASSERT_EQ(run_kel({"plot", dir + "/square.path", dir + "/square.ps"}).status, 0);
  std::string ps = read_file(dir + "/square.ps");
  EXPECT_EQ(ps.substr(0, 16), "%! welmo output\n");
  EXPECT_TRUE(has(ps, "2 9 m\n8 9 l\n"));

  split s = run_kel({"states", board, dir + "/states.png", "--tool", "0.4"});
  ASSERT_EQ(s.status, 0) << s.err;
  kel_vars st = init_vars();
  capture([&] { kel_read_png(&st, (dir + "/states.png").c_str()); });
  bool levels[256] = {};
  for (uint32_t i = 0; i < st.ny; ++i)
    for (uint32_t j = 0; j < st.nx; ++j) levels[st.array[i][j] & 255] = true;
  for (int level : {0, 50, 100, 150, 200, 255}) EXPECT_TRUE(levels[level]) << level;
}

TEST(KelCommand, JoinCatAndArray) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  ASSERT_EQ(run_kel({"array", dir + "/square.path", dir + "/panel.path", "--copies", "3,2", "--gap", "5,5"}).status, 0);
  kel_vars panel = read_path(dir + "/panel.path");
  long segments;
  EXPECT_EQ(count_points(panel, &segments), 30);
  EXPECT_EQ(segments, 6);
  EXPECT_DOUBLE_EQ(panel.dx, 40);

  ASSERT_EQ(run_kel({"cat", dir + "/square.path", dir + "/panel.path", dir + "/cat.path"}).status, 0);
  EXPECT_EQ(count_points(read_path(dir + "/cat.path")), 35);

  ASSERT_EQ(
      run_kel({"join", dir + "/square.path", dir + "/square.path", dir + "/join.path", "--offset", "20,0"}).status, 0);
  kel_vars joined = read_path(dir + "/join.path");
  EXPECT_EQ(count_points(joined, &segments), 10);
  EXPECT_NEAR(joined.dx, 30, 1e-5);
}

// Joins and panels whose grid a .path file cannot hold are refused; those just inside read back.
TEST(KelCommand, CombinedGridsReadBack) {
  std::string dir = scratch();
  const std::string path = dir + "/square.path", out = dir + "/out.path";
  write_file(path, square);
  const std::string too_many =
      " a grid of more positions than a .path file holds (2147483647 along x and z, 16777216 along y)";
  // The square's 11 positions over 10 mm give joined grids of 1.1 positions a mm.
  struct join_case {
    std::string offset;
    uint32_t nx, ny;      // of the grid written
    std::string refusal;  // or the writer's fault
  } joins[] = {
      {"1e6,0", 1100011, 11, ""},
      {"-1e6,0", 1100011, 11, ""},
      {"0,-1e6", 11, 1100011, ""},
      {"3e9,0", 0, 0, "nx 3300000071 is beyond 2147483647"},
      {"1e30,0", 0, 0, "nx 4294967295 is beyond 2147483647"},
      {"0,2e7", 0, 0, "ny 22000011 is beyond 16777216"},
  };
  for (const join_case &c : joins) {
    split r = run_kel({"join", path, path, out, "--offset", c.offset});
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 255) << c.offset;
      EXPECT_EQ(r.err, "kel: oops -- can't write " + out + ": " + c.refusal + "\n");
      EXPECT_FALSE(exists(out));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    kel_vars v = read_path(out);
    EXPECT_EQ(v.nx, c.nx) << c.offset;
    EXPECT_EQ(v.ny, c.ny) << c.offset;
    EXPECT_EQ(count_points(v), 10);
    std::remove(out.c_str());
  }

  // Panels at the grid's limits (2^24 rows, 2^31 - 1 columns), and a point beyond its copy's
  // grid that the shifts would carry past 32 bits.
  write_file(dir + "/tall.path", "2\nmm mm\n11 1048576 1\n10 10 0\n0 0 0\n.\n1 2\n");
  write_file(dir + "/wide.path", "2\nmm mm\n1000000000 1 1\n10 10 0\n0 0 0\n.\n1 0\n");
  write_file(dir + "/far.path", "2\nmm mm\n11 11 1\n10 10 0\n0 0 0\n.\n2147483600 2\n");
  struct array_case {
    std::string input, copies, gap;
    uint32_t nx, ny;      // of the panel written
    std::string message;  // or the refusal
  } arrays[] = {
      {"tall", "1,16", "0,0", 11, 16777216, ""},
      {"tall", "1,17", "0,0", 0, 0, "the panel of --copies 1,17 and --gap 0,0 gives" + too_many},
      {"wide", "2,1", "0,0", 2000000000, 1, ""},
      {"wide", "3,1", "0,0", 0, 0, "the panel of --copies 3,1 and --gap 0,0 gives" + too_many},
      {"far", "10,1", "5,5", 0, 0, "the panel of --copies 10,1 and --gap 5,5 gives points beyond 32-bit coordinates"},
  };
  for (const array_case &c : arrays) {
    split r = run_kel({"array", dir + "/" + c.input + ".path", out, "--copies", c.copies, "--gap", c.gap});
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 255) << c.copies;
      EXPECT_EQ(r.err, "kel: oops -- " + c.message + "\n");
      EXPECT_FALSE(exists(out));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    kel_vars v = read_path(out);
    EXPECT_EQ(v.nx, c.nx) << c.input;
    EXPECT_EQ(v.ny, c.ny) << c.input;
    std::remove(out.c_str());
  }

  // A header number the reader takes but whose "%f" text is longer than a token may be.
  write_file(dir + "/long.path", "2\nmm mm\n11 11 1\n1e250 10 0\n0 0 0\n.\n1 2\n");
  split r = run_kel({"cat", dir + "/long.path", path, out});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "kel: oops -- can't write " + out + ": dx 1e+250 takes more than 254 characters\n");
  EXPECT_FALSE(exists(out));
}

TEST(KelCommand, HalftoneAndHeightmap) {
  std::string dir = scratch();
  split h = run_kel({"halftone", board, dir + "/dots.path", "--size", "1", "--points", "9"});
  ASSERT_EQ(h.status, 0) << h.err;
  kel_vars dots = read_path(dir + "/dots.path");
  for (kel_segment_type *s = dots.path->first; s; s = s->next) {
    long n = 0;
    for (kel_point_type *p = s->first; p; p = p->next) ++n;
    ASSERT_EQ(n, 9);
  }

  // One triangle seen from above: a ramp rising along y.
  std::string stl(80, '\0');
  auto u32 = [&](uint32_t x) {
    for (int k = 0; k < 4; ++k) stl.push_back(char(x >> (8 * k)));
  };
  auto f32 = [&](float f) {
    uint32_t x;
    memcpy(&x, &f, 4);
    u32(x);
  };
  u32(1);
  for (float f : {0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 10.f, 0.f, 0.f, 0.f, 10.f, 10.f}) f32(f);
  stl += std::string(2, '\0');
  write_file(dir + "/ramp.stl", stl);
  split m = run_kel({"heightmap", dir + "/ramp.stl", dir + "/ramp.png", "--resolution", "1"});
  ASSERT_EQ(m.status, 0) << m.err;
  kel_vars ramp = init_vars();
  capture([&] { kel_read_png(&ramp, (dir + "/ramp.png").c_str()); });
  EXPECT_EQ(ramp.bit_depth, 16u);
  EXPECT_EQ(ramp.nx, 10u);
  EXPECT_EQ(ramp.array[0][0], 65535u);
  EXPECT_EQ(run_kel({"heightmap", dir + "/ramp.stl", dir + "/x.png", "--view", "q"}).status, 2);

  // The bundled part: a dome whose top, at the centre, is the mesh's highest point.
  ASSERT_EQ(run_kel({"heightmap", std::string(KEL_SOURCE_DIR) + "/examples/part.stl", dir + "/part.png"}).status, 0);
  kel_vars part = init_vars();
  capture([&] { kel_read_png(&part, (dir + "/part.png").c_str()); });
  EXPECT_EQ(part.nx, 240u);
  EXPECT_EQ(part.array[119][120], 65535u);
  EXPECT_LT(part.array[0][0], part.array[119][120] / 2);
}

TEST(KelCommand, OutputThatIsAnInputIsRefusedBeforeAnythingIsRead) {
  std::string dir = scratch();
  std::string path = dir + "/a.path", link = dir + "/link.path";
  write_file(path, square);
  ASSERT_EQ(symlink("a.path", link.c_str()), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"mill", path, path},
      {"preview", path, link},
      {"plot", link, path},
      {"join", path, dir + "/b.path", link},
      {"cat", dir + "/b.path", path, path},
      {"array", path, path},
      {"trace", path, link},
      {"halftone", link, path},
      {"states", path, path},
      {"heightmap", path, path},
  };
  write_file(dir + "/b.path", square);
  for (const std::vector<std::string> &args : cases) {
    split r = run_kel(args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kel: oops -- can't write " + args.back() + ": it is the input file\n");
    EXPECT_EQ(read_file(path), square);
  }
}

// The output's name says what kel mill writes, in any case but .path's: a name that says another
// format, or none, is one line and nothing written; one that fits gets that format.
TEST(KelCommand, OutputNameDecidesTheFormat) {
  std::string dir = scratch(), in = dir + "/in.path";
  write_file(in, square);
  const struct {
    std::string name, machine, refusal;
  } refused[] = {
      // @ stands for the folder
      {"o.rml", "grbl",
       "@o.rml is an RML name, but the GRBL router speaks G-code: name it @o.nc, or choose an RML machine"},
      {"o.nc", "imodela",
       "@o.nc is a G-code name, but the iModela speaks RML: name it @o.rml, or choose a G-code machine"},
      {"o.NGC", "mdx-20",
       "@o.NGC is a G-code name, but the Modela MDX-20 speaks RML: name it @o.rml, or choose a G-code machine"},
      {"o.png", "grbl",
       "@o.png ends in .png, which names no machine file: name it @o.nc for the GRBL router, or @o.path for the "
       "toolpath"},
      {"o", "imodela",
       "@o has no extension, which names no machine file: name it @o.rml for the iModela, or @o.path for the toolpath"},
      {"o.PATH", "imodela", "@o.PATH is a toolpath name that kel reads back only in lower case: name it @o.path"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    std::string out = dir + "/" + c.name;
    split r = run_kel({"mill", in, out, "--machine", c.machine});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kel: oops -- " + replace_all(c.refusal, "@", dir + "/") + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"in.path"});
  }
  const struct {
    std::string name, machine, begins;
  } written[] = {
      {"o.RML", "imodela", "PA;PA;"},
      {"o.Tap", "grbl", "G21"},
      {"o.gcode", "linuxcnc", "G21"},
      {"o.path", "grbl", "2\nmm mm"},
  };
  for (const auto &c : written) {
    SCOPED_TRACE(c.name);
    std::string out = dir + "/" + c.name;
    split r = run_kel({"mill", in, out, "--machine", c.machine});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out).substr(0, c.begins.size()), c.begins);
  }
}

// A .path output is the job as the machine file places it: milled again, it gives the file that
// the image gives (RML's units are coarse enough for the .path's six decimals of the origin on the
// pixel tracer's grid; a smooth contour's point may lie within a micrometre of a unit's edge).
TEST(KelCommand, PathOutputMillsToTheSameMachineFile) {
  std::string dir = scratch();
  for (const std::string machine : {"imodela", "mdx-20"}) {
    SCOPED_TRACE(machine);
    const std::string ext = ".rml";
    const std::vector<std::string> job = {"--machine", machine, "--origin",   "0,1",
                                          "--zmin",    "-0.15", "--contours", "pixel"};
    auto mill = [&](const std::string &in, const std::string &out, const std::vector<std::string> &more) {
      std::vector<std::string> args = {"mill", in, out};
      args.insert(args.end(), more.begin(), more.end());
      return run_kel(args);
    };
    split r = mill(board, dir + "/direct" + ext, job);
    ASSERT_EQ(r.status, 0) << r.err;
    r = mill(board, dir + "/job.path", job);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "wrote " + dir + "/job.path for the ")) << r.out;
    EXPECT_EQ(read_path(dir + "/job.path").zmin, -0.15);
    r = mill(dir + "/job.path", dir + "/again" + ext, {"--machine", machine});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/again" + ext), read_file(dir + "/direct" + ext));
  }
}

// "-" writes the machine file to standard output, and every report to standard error.
TEST(KelCommand, DashWritesTheMachineFileToStandardOutput) {
  std::string dir = scratch(), in = dir + "/in.path";
  write_file(in, square);
  for (const std::string machine : {"imodela", "grbl"}) {
    SCOPED_TRACE(machine);
    const std::string named = dir + "/named" + (machine == "grbl" ? ".nc" : ".rml");
    split file = run_kel({"mill", in, named, "--machine", machine});
    ASSERT_EQ(file.status, 0) << file.err;
    split r = run_kel({"mill", in, "-", "--machine", machine});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(named));
    EXPECT_EQ(r.err, replace_all(file.out, "wrote " + named, "wrote -"));
  }
  EXPECT_FALSE(exists("-"));
}

// A preview that is the output, by its name or through a link, is refused before anything is
// written, as an output that is the input is.
TEST(KelCommand, PreviewThatIsTheOutputIsRefused) {
  std::string dir = scratch(), in = dir + "/in.path";
  write_file(in, square);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("n.rml", (dir + "/link.png").c_str()), 0);
  const struct {
    std::string output, preview;
  } cases[] = {
      {dir + "/n.rml", dir + "/n.rml"},
      {dir + "/n.rml", dir + "/sub/../n.rml"},
      {dir + "/n.rml", dir + "/link.png"},
      {"-", "-"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.preview);
    split r = run_kel({"mill", in, c.output, "--preview", c.preview});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kel: oops -- can't write " + c.preview + ": it is the output file\n");
    EXPECT_EQ(r.out, "");
    std::vector<std::string> names = list_dir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.path", "link.png", "sub"}));
  }
}

TEST(KelCommand, MissingInputIsOneOopsLine) {
  split r = run_kel({"plot", "/nonexistent/in.path", "out.ps"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "kel: oops -- can't open /nonexistent/in.path\n");
  EXPECT_EQ(r.out, "");
}

// Every command takes --max-memory (MiB); a step beyond it is refused before it starts.
TEST(KelCommand, MaxMemory) {
  std::string dir = scratch();
  std::string huge = dir + "/huge.path";
  write_file(huge, "2\nmm mm\n1000000 1000000 1\n100 100 0\n0 0 0\n.\n1 2\n3 4\n");
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"trace", board, dir + "/b.path", "--max-memory", "1"},
       "kel: oops -- " + board + ": an image of 1000 x 700 pixels needs 4 MiB, more than the memory limit of 1 MiB\n"},
      {{"preview", huge, dir + "/p.png", "--max-memory", "1024"},
       "kel: oops -- a raster of 1000000 x 1000000 pixels needs 3814705 MiB, more than the memory limit of 1024 MiB\n"},
      {{"heightmap", std::string(KEL_SOURCE_DIR) + "/examples/part.stl", dir + "/h.png", "--resolution", "100",
        "--max-memory", "16"},
       "kel: oops -- a height map of 2400 x 2400 pixels needs 22 MiB, more than the memory limit of 16 MiB\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    split r = run_kel(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.line);
  }
  EXPECT_TRUE(list_dir(dir) == std::vector<std::string>{"huge.path"});
  split zero = run_kel({"trace", board, dir + "/b.path", "--max-memory", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "kel: oops -- --max-memory must be above 0 MiB\n");
  EXPECT_TRUE(has(run_kel({"array", "--help"}).out, "--max-memory"));
}

// The work-area check judges the coordinates that are written, not the millimetres of the
// grid: a right side at 78.004 + 8 mm is written as 8600 units, inside the iModela's 86 mm; a
// point 55 mm up, one step of 800055 mm from -800000 mm, is written as 5504 units (80005500
// held in single precision is 80005504), outside its 55 mm.
TEST(KelCommand, WorkAreaCheckJudgesTheWrittenCoordinates) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  split inside = run_kel({"mill", dir + "/square.path", dir + "/inside.rml", "--origin", "78.004,0"});
  ASSERT_EQ(inside.status, 0) << inside.err;
  EXPECT_TRUE(has(read_file(dir + "/inside.rml"), "PD8600,200;"));
  EXPECT_TRUE(has(inside.out, "   extent: x 80.00 to 86.00 mm, y 2.00 to 8.00 mm\n")) << inside.out;

  write_file(dir + "/far.path", "2\nmm mm\n2 2 1\n1 800055 0\n0 -800000 -0.1\n.\n0 0\n");
  split outside = run_kel({"mill", dir + "/far.path", dir + "/outside.rml"});
  EXPECT_EQ(outside.status, 255);
  EXPECT_EQ(outside.err,
            "kel: oops -- job leaves the work area of the iModela (86.0 x 55.0 mm): x 0.00 to 0.00 mm, y 55.04 "
            "to 55.04 mm (--origin 0,-800000.05 would fit it; --force to write anyway)\n");
  EXPECT_FALSE(exists(dir + "/outside.rml"));
  ASSERT_EQ(run_kel({"mill", dir + "/far.path", dir + "/outside.rml", "--force"}).status, 0);
  EXPECT_TRUE(has(read_file(dir + "/outside.rml"), "\nPU0,5504;PD0,5504;PU0,5504;\n"));

  // A grid the writer refuses maps nothing to judge: its refusal is the one line.
  write_file(dir + "/flat.path", "2\nmm mm\n0 11 1\n10 10 0\n0 0 -0.1\n.\n5 5\n");
  split flat = run_kel({"mill", dir + "/flat.path", dir + "/flat.rml"});
  EXPECT_EQ(flat.status, 255);
  EXPECT_EQ(flat.err, "kel: oops -- grid of 0 x 11 positions is too small (nx and ny must be at least 2)\n");
}

// The exit statuses, the same for every command: 2 for a command line at fault, 255 for a
// refused input or job; either way one line on standard error and none on standard output.
TEST(KelCommand, ExitStatusesAreOneConventionForEveryCommand) {
  std::string dir = scratch();
  const std::string path = dir + "/square.path", out = dir + "/out",
                    stl = std::string(KEL_SOURCE_DIR) + "/examples/part.stl";
  write_file(path, square);
  struct exit_case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"trace", board}, 2},
      {{"mill", board, out, "--speed", "fast"}, 2},
      {{"array", path, out, "--copies", "3"}, 2},
      {{"plot", path, out, "--bogus"}, 2},
      {{"preview", path, out, "--max-memory", "0"}, 2},
      {{"heightmap", stl, out, "--view", "q"}, 2},
      {{"halftone", board, out, "--points", "1"}, 2},
      {{"states", board, out, "--threshold", "2"}, 2},
      {{"join", path, path, out, "--offset", "nan,0"}, 2},
      {{"plot", path, out, "--config", dir + "/missing.ini"}, 2},
      {{"--quiet", "--verbose", "plot", path, out}, 2},
      {{"cat", dir + "/missing.path", path, out}, 255},
      {{"trace", dir + "/missing.png", out}, 255},
      {{"mill", path, out, "--origin", "80,0"}, 255},
      {{"preview", path, path}, 255},
  };
  for (const exit_case &c : cases) {
    split r = run_kel(c.args);
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " " + c.args.back());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");  // refused before anything is read
    }
    EXPECT_FALSE(has(r.out, "kel:")) << r.out;
    EXPECT_EQ(r.err.find("kel: "), 0u) << r.err;
    EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
    EXPECT_FALSE(exists(out));
  }
}

// kel mill ... > out.txt: the file holds the reports only, the terminal the error.
TEST(KelCommand, RedirectedOutputLeavesErrorsOnStandardError) {
  std::string dir = scratch();
  const std::string report = dir + "/out.txt";
  int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  split r = run_kel({"mill", board, dir + "/b.rml", "--speed", "fast"}, fd);
  close(fd);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(report), "");
  EXPECT_EQ(r.err, "kel: Could not convert: --speed = fast (kel --help lists the commands)\n");

  fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  r = run_kel({"mill", board, dir + "/b.rml", "--origin", "70,0"}, fd);
  close(fd);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(read_file(report), "read " + board + "\n"));
  EXPECT_FALSE(has(read_file(report), "kel:"));
  EXPECT_EQ(r.err.find("kel: oops -- job leaves the work area"), 0u) << r.err;
}

// Off a terminal there is no progress text at all, so no backspace in a log.
TEST(KelCommand, RedirectedRunHoldsNoBackspace) {
  std::string dir = scratch();
  const std::string report = dir + "/out.txt";
  int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  split r = run_kel({"trace", board, dir + "/b.path"}, fd);
  close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_file(report);
  EXPECT_TRUE(has(text, "write " + dir + "/b.path\n")) << text;
  EXPECT_FALSE(has(text, "\b"));
  EXPECT_EQ(r.err, "");
}

// On a terminal, standard error shows "kel: distances NN %" redrawn in place with rising
// percentages, wiped when the stage ends; the reports still go to standard output.
TEST(KelCommand, ProgressLineOnATerminal) {
  std::string dir = scratch();
  int master, terminal;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  const std::string report = dir + "/out.txt";
  int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(terminal, 2);
    close(master);
    const std::string output = dir + "/b.path";
    execl(KEL_EXE, KEL_EXE, "trace", board.c_str(), output.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(terminal);
  close(out);
  std::string seen;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, size_t(n));  // EIO once kel is done
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;

  std::vector<int> percents;
  const std::string line = "\rkel: distances ";
  for (size_t at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1))
    percents.push_back(std::atoi(seen.c_str() + at + line.size()));
  ASSERT_GE(percents.size(), 10u) << seen;
  EXPECT_EQ(percents.front(), 0);
  // The last band starts at column 1008 of 1022: the raster padded by 11 pixels a side, as the
  // copper reaches the image's edge.
  EXPECT_EQ(percents.back(), 98);
  for (size_t k = 1; k < percents.size(); ++k) EXPECT_GT(percents[k], percents[k - 1]);
  EXPECT_EQ(seen.find("\rkel: distances   0 %"), 0u) << seen;
  EXPECT_EQ(seen.substr(seen.rfind('\r', seen.size() - 2)), "\r" + std::string(20, ' ') + "\r");
  EXPECT_FALSE(has(seen, "\b"));
  EXPECT_TRUE(has(read_file(report), "write " + dir + "/b.path\n"));
}

// --quiet leaves standard output empty and writes the same file; --verbose adds one timed
// line a stage on standard error and leaves the reports as they are. Every command takes both.
TEST(KelCommand, QuietAndVerboseOnEveryCommand) {
  std::string dir = scratch();
  const std::string path = dir + "/square.path", stl = std::string(KEL_SOURCE_DIR) + "/examples/part.stl";
  write_file(path, square);
  const std::vector<std::vector<std::string>> commands = {
      {"trace", board, dir + "/t.path"},
      {"mill", path, dir + "/m.rml"},
      {"preview", path, dir + "/p.png"},
      {"plot", path, dir + "/p.ps"},
      {"states", board, dir + "/s.png"},
      {"heightmap", stl, dir + "/h.png"},
      {"halftone", board, dir + "/h.path", "--size", "2"},
      {"join", path, path, dir + "/j.path", "--offset", "20,0"},
      {"cat", path, path, dir + "/c.path"},
      {"array", path, dir + "/a.path", "--copies", "2,2"},
  };
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0]);
    const std::string output = args[0] == "join" || args[0] == "cat" ? args[3] : args[2];
    split plain = run_kel(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out, "");
    EXPECT_EQ(plain.err, "");
    const std::string bytes = read_file(output);
    std::remove(output.c_str());

    args.push_back("--quiet");
    split quiet = run_kel(args);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(read_file(output), bytes);

    args.back() = "--verbose";
    split loud = run_kel(args);
    EXPECT_EQ(loud.status, 0);
    EXPECT_EQ(loud.out, plain.out);
    EXPECT_TRUE(has(loud.err, "kel: wrote " + output)) << loud.err;
    for (size_t at = 0, end; (end = loud.err.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = loud.err.substr(at, end - at);
      EXPECT_EQ(line.find("kel: "), 0u) << line;
      EXPECT_EQ(line.substr(line.size() - 3), " s)") << line;
    }
  }
  split trace = run_kel({"-v", "trace", board, dir + "/t.path", "--passes", "2"});
  EXPECT_TRUE(has(trace.err, "kel: read " + board + ", 1000 x 700 px (")) << trace.err;
  EXPECT_TRUE(has(trace.err, "\nkel: distances (")) << trace.err;
  EXPECT_TRUE(has(trace.err, "\nkel: traced 2 passes: ")) << trace.err;
}

// The bundled isolation settings read from the file give the job of the same options on the
// command line; an option on the command line wins, and a key no command takes is refused.
TEST(KelCommand, ConfigFileGivesTheSameJobAsItsOptions) {
  std::string dir = scratch();
  const std::string config = std::string(KEL_SOURCE_DIR) + "/examples/isolation.ini";
  // The image's corner at 0,0.5 leaves room for the isolation beyond the copper at its edge.
  split from_file = run_kel({"mill", board, dir + "/file.rml", "--config", config, "--origin", "0,0.5"});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  split given = run_kel({"mill", board, dir + "/given.rml", "--tool", "0.4", "--passes", "2", "--overlap", "0.5",
                         "--zmin", "-0.1", "--z-up", "1", "--speed", "3", "--direction", "climb", "--origin", "0,0.5"});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(read_file(dir + "/file.rml"), read_file(dir + "/given.rml"));
  ASSERT_EQ(run_kel({"mill", board, dir + "/default.rml", "--origin", "0,0.5"}).status, 0);
  EXPECT_NE(read_file(dir + "/file.rml"), read_file(dir + "/default.rml"));

  ASSERT_EQ(run_kel({"trace", board, dir + "/file.path", "--config", config}).status, 0);
  ASSERT_EQ(run_kel({"trace", board, dir + "/given.path", "--tool", "0.4", "--passes", "2"}).status, 0);
  EXPECT_EQ(read_file(dir + "/file.path"), read_file(dir + "/given.path"));
  ASSERT_EQ(run_kel({"trace", board, dir + "/one.path", "--config", config, "--passes", "1"}).status, 0);
  ASSERT_EQ(run_kel({"trace", board, dir + "/plain.path"}).status, 0);
  EXPECT_EQ(read_file(dir + "/one.path"), read_file(dir + "/plain.path"));

  write_file(dir + "/typo.ini", "[mill]\ntol = 0.4\n");
  split typo = run_kel({"mill", board, dir + "/typo.rml", "--config", dir + "/typo.ini"});
  EXPECT_EQ(typo.status, 2);
  EXPECT_EQ(typo.err, "kel: INI was not able to parse mill.tol (kel --help lists the commands)\n");
  EXPECT_FALSE(exists(dir + "/typo.rml"));
}

// One report for the job: the segments are the file's tool descents (PU before and after each),
// the points its PD (two axes) or Z (three axes) moves.
TEST(KelCommand, OneJobReportWhoseCountsAreTheFilesMoves) {
  std::string dir = scratch();
  for (bool three : {false, true}) {
    SCOPED_TRACE(three ? "three axes" : "two axes");
    std::vector<std::string> args{"mill", board, dir + "/b.rml", "--passes", "2", "--origin", "0,0.5"};
    if (three) args.push_back("--3d");
    split r = run_kel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(occurrences(r.out, "wrote "), 1u) << r.out;
    EXPECT_EQ(occurrences(r.out, "segments: "), 1u) << r.out;
    unsigned long segments = 0, points = 0;
    const size_t at = r.out.find("   segments: ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(sscanf(r.out.c_str() + at, "   segments: %lu, points: %lu", &segments, &points), 2) << r.out;
    const std::string rml = read_file(dir + "/b.rml");
    EXPECT_GT(segments, 20u);
    EXPECT_EQ(occurrences(rml, "PU"), 2 * segments);
    EXPECT_EQ(occurrences(rml, ";PD") + occurrences(rml, ";Z"), points);
    EXPECT_EQ(occurrences(rml, three ? ";PD" : ";Z"), 0u);
  }
}

// A cut depth of 0 or above cuts nothing: refused, before anything is read when the depth is
// known, unless --force.
TEST(KelCommand, CutDepthAtOrAboveTheSurfaceIsRefused) {
  std::string dir = scratch();
  const std::string surface = dir + "/surface.path", out = dir + "/out.rml";
  write_file(surface, "2\nmm mm\n11 11 1\n10 10 0\n0 0 0\n.\n2 2\n8 2\n");
  struct depth_case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{surface}, "cut depth 0 mm cuts nothing: give --zmin"},
      {{board, "--zmin", "0"}, "cut depth 0 mm cuts nothing: give --zmin"},
      {{board, "--zmin", "-0"}, "cut depth 0 mm cuts nothing: give --zmin"},
      {{surface, "--zmin", "0.5"}, "cut depth 0.5 mm cuts nothing: give --zmin"},
  };
  for (const depth_case &c : cases) {
    std::vector<std::string> args{"mill", c.args[0], out};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    split r = run_kel(args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kel: oops -- " + c.message + "\n");
    EXPECT_FALSE(exists(out));
    if (c.args[0] == board) {
      EXPECT_EQ(r.out, "");  // the image is not even read
    }
  }
  EXPECT_EQ(run_kel({"mill", surface, out, "--zmin", "-0.1"}).status, 0);
  split forced = run_kel({"mill", surface, dir + "/forced.rml", "--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.err, "kel: cut depth 0 mm cuts nothing: give --zmin; writing anyway (--force)\n");
  EXPECT_TRUE(exists(dir + "/forced.rml"));
}

// A depth that the machine's unit truncates to 0 cuts nothing: refused with the value that would
// be written (before the image is read, where the depth is known); one unit deeper is written.
TEST(KelCommand, DepthWrittenAsZeroIsRefused) {
  const std::string dir = scratch(), interior = std::string(KEL_SOURCE_DIR) + "/examples/interior.png";
  const std::string mdx = " is written as 0 mm on the Modela MDX-20 (0.025 mm a unit), which cuts nothing: give ";
  struct depth_case {
    std::vector<std::string> args;
    std::string out, message;
  } cases[] = {
      {{board, "--machine", "mdx-20", "--zmin", "-0.02"}, "z.rml", "cut depth -0.02 mm" + mdx + "--zmin"},
      {{board, "--zmin", "-0.004"},
       "z.rml",
       "cut depth -0.004 mm is written as 0 mm on the iModela (0.01 mm a unit), which cuts nothing: give --zmin"},
      {{board, "--machine", "grbl", "--zmin", "-0.0004"},
       "z.nc",
       "cut depth -0.0004 mm is written as 0 mm on the GRBL router (0.001 mm a unit), which cuts nothing: give "
       "--zmin"},
      {{interior, "--machine", "mdx-20", "--depth", "0.02"}, "z.rml", "cut depth 0.02 mm" + mdx + "--depth"},
      {{interior, "--machine", "mdx-20", "--depth", "0.05", "--step", "0.02"},
       "z.rml",
       "first level 0.02 mm of --step" + mdx + "a larger --step"},
  };
  for (const depth_case &c : cases) {
    std::vector<std::string> args{"mill", c.args[0], dir + "/" + c.out, "--origin", "1,1"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const split r = run_kel(args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kel: oops -- " + c.message + "\n");
    EXPECT_FALSE(exists(dir + "/" + c.out));
    if (c.args[0] == board) {
      EXPECT_EQ(r.out, "");  // the image is not even read
    }
  }
  // One unit down: the header's depth and the levels' deepest move.
  ASSERT_EQ(
      run_kel({"mill", board, dir + "/a.rml", "--origin", "1,1", "--machine", "mdx-20", "--zmin", "-0.025"}).status, 0);
  EXPECT_TRUE(has(read_file(dir + "/a.rml"), ";!PZ-1,40;"));
  ASSERT_EQ(
      run_kel({"mill", interior, dir + "/b.rml", "--origin", "1,1", "--machine", "mdx-20", "--depth", "0.025"}).status,
      0);
  EXPECT_TRUE(has(read_file(dir + "/b.rml"), ",-1;"));
  EXPECT_FALSE(has(read_file(dir + "/b.rml"), ",0;Z"));
}

// The numbers of a refusal tell a value above the limit from the limit; a speed above the
// machine file's is refused with --force too.
TEST(KelCommand, RefusalsShowTheValuesExactly) {
  const std::string dir = scratch();
  write_file(dir + "/square.path", square);
  struct refusal {
    std::vector<std::string> args;
    std::string out, message;
  } cases[] = {
      {{"--speed", "6.04"},
       "o.rml",
       "speed 6.04 mm/s is above the iModela's fastest, 6.0 mm/s (the machine file's limit; --force does not pass it)"},
      {{"--speed", "6.04", "--force"},
       "o.rml",
       "speed 6.04 mm/s is above the iModela's fastest, 6.0 mm/s (the machine file's limit; --force does not pass it)"},
      {{"--machine", "grbl", "--speed", "20.00001", "--force"},
       "o.nc",
       "speed 20.00001 mm/s is above the GRBL router's fastest, 20.0 mm/s (the machine file's limit; --force does not "
       "pass it)"},
      {{"--machine", "grbl", "--zmin", "-0.1234567", "--z-up", "45"},
       "o.nc",
       "depth -0.123 mm to 45.000 mm leaves the GRBL router's 45.0 mm of z travel (--force to write anyway)"},
      {{"--machine", "grbl", "--origin", "292.004,0"},
       "o.nc",
       "job leaves the work area of the GRBL router (300.0 x 180.0 mm): x 294.004 to 300.004 mm, y 2.00 to 8.00 mm "
       "(--origin 292,0 would fit it; --force to write anyway)"},
  };
  for (const refusal &c : cases) {
    std::vector<std::string> args{"mill", dir + "/square.path", dir + "/" + c.out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const split r = run_kel(args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kel: oops -- " + c.message + "\n");
    EXPECT_FALSE(exists(dir + "/" + c.out));
  }  // A travel height just below the surface, as a usage error: its value as given.
  const split low = run_kel({"mill", dir + "/square.path", dir + "/o.rml", "--z-up", "-0.0001"});
  EXPECT_EQ(low.status, 2);
  EXPECT_EQ(low.err, "kel: oops -- --z-up -0.0001 mm runs rapids below the work surface: give a height above 0\n");
}

// The cutting moves of a machine file (RML's PD and Z, G-code's G1) and how many of them go to
// the point the tool is already at.
struct file_moves {
  size_t moves = 0, repeated = 0;
};
file_moves moves_of(const std::string &text, bool gcode) {
  file_moves m;
  if (gcode) {
    std::string at[3] = {"?", "?", "?"};
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if (line.compare(0, 3, "G0 ") != 0 && line.compare(0, 3, "G1 ") != 0) continue;
      std::string to[3] = {at[0], at[1], at[2]};
      for (size_t w = 3; w < line.size();) {
        const size_t e = std::min(line.find(' ', w), line.size());
        const size_t k = std::string("XYZ").find(line[w]);
        if (k != std::string::npos) to[k] = line.substr(w + 1, e - w - 1);
        w = e + 1;
      }
      if (line[1] == '1') {
        ++m.moves;
        if (to[0] == at[0] && to[1] == at[1] && to[2] == at[2]) ++m.repeated;
      }
      for (int k = 0; k < 3; ++k) at[k] = to[k];
    }
    return m;
  }
  std::string before;
  size_t start = 0;
  for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
    std::string command = text.substr(start, end - start);
    if (!command.empty() && command[0] == '\n') command.erase(0, 1);
    const bool cut = command.compare(0, 2, "PD") == 0 || (command[0] == 'Z' && command.size() > 1);
    if (cut) {
      ++m.moves;
      if (command == before) ++m.repeated;
    }
    before = command;
  }
  return m;
}

// No cutting move of a file kel writes repeats the point before it: points a machine unit
// merges are dropped (RML at 0.025 mm, not G-code at 0.001 mm), and the report counts the
// moves written; the examples' jobs write none.
TEST(KelCommand, MachineFilesRepeatNoPoint) {
  const std::string dir = scratch(), examples = std::string(KEL_SOURCE_DIR) + "/examples/";
  // Four points a micrometre apart and one 40 um on: the MDX-20 writes X 0, 0, 0, 0, 1.
  write_file(dir + "/fine.path", "2\nmm mm\n1001 11 1\n1 1 0\n0 0 -0.1\n.\n0 0\n1 0\n2 0\n3 0\n40 0\n");
  const split mdx = run_kel({"mill", dir + "/fine.path", dir + "/fine.rml", "--machine", "mdx-20"});
  ASSERT_EQ(mdx.status, 0) << mdx.err;
  EXPECT_TRUE(has(mdx.out, "   segments: 1, points: 2\n")) << mdx.out;
  EXPECT_TRUE(has(read_file(dir + "/fine.rml"), "PU0,40;PD0,40;PD1,40;PU1,40;\n")) << read_file(dir + "/fine.rml");
  const split grbl = run_kel({"mill", dir + "/fine.path", dir + "/fine.nc", "--machine", "grbl"});
  ASSERT_EQ(grbl.status, 0) << grbl.err;
  EXPECT_TRUE(has(grbl.out, "   segments: 1, points: 5\n")) << grbl.out;

  struct job {
    std::vector<std::string> args;
    std::vector<std::string> files;
    size_t moves;  // as the report counts them, where one is given
  } jobs[] = {
      {{"board", examples + "board.png", examples + "interior.png", dir + "/i", "--origin", "1,1"},
       {"/i/traces.rml", "/i/cutout.rml"},
       0},
      {{"board", examples + "board.png", examples + "interior.png", dir + "/m", "--origin", "1,1", "--machine",
        "mdx-20"},
       {"/m/traces.rml", "/m/cutout.rml"},
       0},
      {{"board", examples + "board.png", examples + "interior.png", dir + "/g", "--origin", "1,1", "--machine", "grbl"},
       {"/g/traces.nc", "/g/cutout.nc"},
       0},
      {{"mill", examples + "part.stl", dir + "/part.rml", "--origin", "4,4", "--machine", "mdx-20"},
       {"/part-rough.rml", "/part-finish.rml"},
       0},
      // Pixels of a third of the MDX-20's unit: most points merge.
      {{"mill", examples + "board.png", dir + "/fine.rml", "--dpi", "4000", "--origin", "1,1", "--machine", "mdx-20"},
       {"/fine.rml"},
       603},
      {{"mill", examples + "part.stl", dir + "/fine-part.rml", "--origin", "4,4", "--machine", "mdx-20", "--resolution",
        "80"},
       {"/fine-part-rough.rml", "/fine-part-finish.rml"},
       0},
  };
  for (const job &j : jobs) {
    SCOPED_TRACE(j.files[0]);
    const split r = run_kel(j.args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &file : j.files) {
      const std::string text = read_file(dir + file);
      const file_moves m = moves_of(text, file.back() == 'c');
      EXPECT_GT(m.moves, 0u) << file;
      EXPECT_EQ(m.repeated, 0u) << file;
      if (j.moves) {
        EXPECT_EQ(m.moves, j.moves) << file;
        EXPECT_TRUE(has(r.out, ", points: " + std::to_string(j.moves) + "\n")) << r.out;
      }
    }
  }
}

// A job outside the work area is refused with an origin that fits it, when one exists; the job
// written at that origin passes.
TEST(KelCommand, WorkAreaRefusalNamesAnOriginThatFits) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  write_file(dir + "/wide.path", "2\nmm mm\n11 11 1\n200 10 0\n0 0 -0.2\n.\n2 2\n8 2\n8 8\n2 8\n2 2\n");
  struct area_case {
    std::string input, origin, machine, extent, fits;
  } cases[] = {
      {"square", "80,0", "imodela", "x 82.00 to 88.00 mm, y 2.00 to 8.00 mm", "78,0"},
      {"square", "0,50", "imodela", "x 2.00 to 8.00 mm, y 52.00 to 58.00 mm", "0,47"},
      {"square", "-5,-4", "imodela", "x -3.00 to 3.00 mm, y -2.00 to 4.00 mm", "-2,-2"},
      {"square", "150,0.3", "mdx-15", "x 152.00 to 158.00 mm, y 2.30 to 8.30 mm", "144.4,0.3"},
      {"wide", "0,0", "imodela", "x 40.00 to 160.00 mm, y 2.00 to 8.00 mm", ""},
  };
  for (const area_case &c : cases) {
    SCOPED_TRACE(c.input + " at " + c.origin);
    const std::string input = dir + "/" + c.input + ".path", out = dir + "/out.rml";
    split r = run_kel({"mill", input, out, "--origin", c.origin, "--machine", c.machine});
    EXPECT_EQ(r.status, 255);
    const std::string area = c.machine == "imodela" ? "iModela (86.0 x 55.0 mm)" : "Modela MDX-15 (152.4 x 101.6 mm)";
    EXPECT_EQ(r.err, "kel: oops -- job leaves the work area of the " + area + ": " + c.extent + " (" +
                         (c.fits.empty() ? "" : "--origin " + c.fits + " would fit it; ") +
                         "--force to write anyway)\n");
    if (c.fits.empty()) continue;
    split moved = run_kel({"mill", input, out, "--origin", c.fits, "--machine", c.machine});
    EXPECT_EQ(moved.status, 0) << moved.err;
    std::remove(out.c_str());
  }
  // A cut-out's raster is padded, its grid starting left of and below the job's origin: the
  // suggestion is an origin, not the grid's corner.
  const std::vector<std::string> cutout = {"mill", board, dir + "/cutout.rml", "--tool", "0.8", "--depth", "1.7"};
  split r = run_kel(cutout);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "y -0.39 to 18.18 mm (--origin 0,0.39 would fit it; --force to write anyway)\n")) << r.err;
  std::vector<std::string> moved = cutout;
  moved.insert(moved.end(), {"--origin", "0,0.39"});
  EXPECT_EQ(run_kel(moved).status, 0);
}

}  // namespace
