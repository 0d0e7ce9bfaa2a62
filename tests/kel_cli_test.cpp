// The kel command as a user runs it: every command end to end, with its exit status, report
// and output file read back through the toolkit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"
#include "tolvar_imodela/rml.h"

using namespace testing_support;

namespace {

const std::string board = std::string(KEL_SOURCE_DIR) + "/examples/board.png";

result kel(std::vector<std::string> args) {
  args.insert(args.begin(), KEL_EXE);
  return run(args);
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The file as kel_read_path takes it back; a refusal is a test failure.
kel_vars read_path(const std::string &name) {
  kel_vars v = init_vars();
  kel_fatal_throw(true);
  try {
    capture([&] { kel_read_path(&v, name.c_str()); });
  } catch (const kel_error &e) {
    ADD_FAILURE() << "kel_read_path refuses " << name << ": " << e.what();
  }
  kel_fatal_throw(false);
  return v;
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
  result r = kel({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char *command :
       {"trace", "mill", "preview", "plot", "states", "heightmap", "halftone", "join", "cat", "array"})
    EXPECT_TRUE(has(r.out, command)) << command;
  r = kel({"mill", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "--machine"));
  r = kel({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kel 1.0.0\n");
}

TEST(KelCommand, BadUsageIsOneLineAndNonZero) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate"},
                                             {"trace", board},
                                             {"mill", board, "x.rml", "--speed", "fast"},
                                             {"array", "a", "b", "--copies", "3"}}) {
    result r = kel(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");  // the message goes to standard error
  }
}

TEST(KelCommand, TraceWritesContoursOfTheBoard) {
  std::string out = scratch() + "/board.path";
  result r = kel({"trace", board, out, "--tool", "0.4"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "read " + board + "\n"));
  EXPECT_TRUE(has(r.out, "write " + out + "\n   degrees of freedom: 2\n"));
  kel_vars v = read_path(out);
  long segments;
  EXPECT_GT(count_points(v, &segments), 100);
  EXPECT_GT(segments, 3);
  EXPECT_EQ(v.path->dof, 2);

  // Two passes give more contours, and a three-axis path when asked.
  std::string two = scratch() + "/two.path";
  ASSERT_EQ(kel({"trace", board, two, "--tool", "0.4", "--passes", "2", "--3d"}).status, 0);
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
    EXPECT_EQ(kel({"trace", dir + "/dot.png", out, "--tool", "2", "--passes", passes}).status, 0);
    return read_file(out);
  };
  std::string thirteen = trace("13");
  EXPECT_NE(thirteen, trace("12"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(trace("50000"), thirteen);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);

  // A board without copper: the first pass traces nothing, and so must the later ones, although
  // past the board's width the transform's stand-in distances (nx and more) give stripes to trace.
  write_png(dir + "/blank.png", std::vector<std::string>(21, std::string(21, '.')));
  ASSERT_EQ(kel({"trace", dir + "/blank.png", dir + "/blank.path", "--tool", "2", "--passes", "50"}).status, 0);
  EXPECT_EQ(count_points(read_path(dir + "/blank.path")), 0);
}

// Dark copper on a light board, traced with --invert, gives the contours of the light original.
TEST(KelCommand, InvertedBoardTracesTheSame) {
  std::string dir = scratch();
  kel_vars v = init_vars();
  capture([&] { kel_read_png(&v, board.c_str()); });
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) v.array[i][j] = 255 - v.array[i][j];
  capture([&] { kel_write_png_K(&v, (dir + "/dark.png").c_str()); });
  ASSERT_EQ(kel({"trace", board, dir + "/light.path"}).status, 0);
  ASSERT_EQ(kel({"trace", dir + "/dark.png", dir + "/dark.path", "--invert"}).status, 0);
  EXPECT_EQ(values_of(read_path(dir + "/dark.path")), values_of(read_path(dir + "/light.path")));
  EXPECT_FALSE(values_of(read_path(dir + "/dark.path")).empty());
}

TEST(KelCommand, MillOfAPathWritesWhatTolvarWrites) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  result t = run({TOLVAR_EXE, dir + "/square.path", dir + "/tolvar.rml", "3", "5", "4", "-0.2", "1.5", "0"});
  ASSERT_EQ(t.status, 0);
  result k = kel({"mill", dir + "/square.path", dir + "/kel.rml", "--speed", "3", "--origin", "5,4", "--z-up", "1.5",
                  "--direction", "conventional"});
  ASSERT_EQ(k.status, 0) << k.out;
  EXPECT_EQ(read_file(dir + "/kel.rml"), read_file(dir + "/tolvar.rml"));
  // The job report: a 6 mm square is 24 mm of cutting, from (7, 7) to (13, 13) mm; with the
  // tool going down and up 1.7 mm, 27.4 mm at 3 mm/s take 9 s.
  EXPECT_TRUE(has(k.out,
                  "job for the iModela (0.01 mm per unit)\n"
                  "   segments: 1, points: 5\n"
                  "   cutting: 24.0 mm, travel: 0.0 mm\n"
                  "   extent: x 7.00 to 13.00 mm, y 7.00 to 13.00 mm\n"
                  "   estimated time: 9 s (0 min 09 s) at 3.0 mm/s\n"))
      << k.out;
}

TEST(KelCommand, ModelaProfileCountsFortyUnitsPerMillimetre) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  ASSERT_EQ(kel({"mill", dir + "/square.path", dir + "/mdx.rml", "--machine", "mdx-20"}).status, 0);
  std::string rml = read_file(dir + "/mdx.rml");
  // (2, 2) is 2 mm right and 9 mm up (row 2 of 11): 80 and 360 units; the depth -0.2 mm is
  // -8, z up 40.
  EXPECT_EQ(rml.substr(0, rml.find('\n') + 1), "PA;PA;VS4.0;!VZ4.0;!PZ-8,40;!MC1;\n");
  EXPECT_TRUE(has(rml, "\nPU80,360;PD80,360;PD320,360;PD320,120;PD80,120;PD80,360;PU80,360;\n"));
}

TEST(KelCommand, MillRefusesWhatTheMachineCannotDo) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  struct refusal {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--origin", "80,0"},
       "kel: oops -- job leaves the work area of the iModela (86.0 x 55.0 mm): x 82.00 to 88.00 mm, y 3.00 to 9.00 mm "
       "(--force to write anyway)\n"},
      {{"--speed", "7"},
       "kel: oops -- speed 7.0 mm/s is above the iModela's fastest, 6.0 mm/s (--force to write anyway)\n"},
      {{"--zmin", "0.5"}, "kel: oops -- cut depth 0.500 mm is above the surface (0) (--force to write anyway)\n"},
      {{"--z-up", "-1"}, "kel: oops -- travel height -1.000 mm is below the surface (0) (--force to write anyway)\n"},
      {{"--machine", "cnc"}, "kel: oops -- unknown machine \"cnc\" (imodela, mdx-15 or mdx-20)\n"},
      // The header holds one decimal: VS0.0 would stall the machine, and --force does not help.
      {{"--speed", "0.04"}, "kel: oops -- --speed 0.04 mm/s is written as 0.0 mm/s, which stalls the machine\n"},
      {{"--speed", "0.04", "--force"},
       "kel: oops -- --speed 0.04 mm/s is written as 0.0 mm/s, which stalls the machine\n"},
  };
  for (const refusal &c : cases) {
    std::vector<std::string> args{"mill", dir + "/square.path", dir + "/out.rml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result r = kel(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.out, c.message)) << r.out;
    EXPECT_FALSE(exists(dir + "/out.rml"));
  }
  // The RML writer's failures speak as kel does.
  result missing = kel({"mill", dir + "/square.path", dir + "/no/such.rml"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_TRUE(has(missing.out, "kel: oops -- can't open " + dir + "/no/such.rml\n")) << missing.out;
  write_file(dir + "/four.path", "4\nmm mm mm mm\n11 11 1\n1 1 0\n0 0 0\n.\n1 2 3 4\n");
  result four = kel({"mill", dir + "/four.path", dir + "/out.rml"});
  EXPECT_EQ(four.status, 255);
  EXPECT_TRUE(has(four.out, "kel: oops -- path degrees of freedom must be 2 or 3\n")) << four.out;
  EXPECT_FALSE(exists(dir + "/out.rml"));
  // The Modela's larger table takes the same job; --force writes it anyway on the iModela.
  EXPECT_EQ(kel({"mill", dir + "/square.path", dir + "/out.rml", "--origin", "80,0", "--machine", "mdx-15"}).status, 0);
  result forced = kel({"mill", dir + "/square.path", dir + "/forced.rml", "--origin", "80,0", "--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_TRUE(has(forced.out, "; writing anyway (--force)\n"));
  EXPECT_TRUE(exists(dir + "/forced.rml"));
  // The slowest speed the header holds.
  ASSERT_EQ(kel({"mill", dir + "/square.path", dir + "/slow.rml", "--speed", "0.05"}).status, 0);
  EXPECT_EQ(read_file(dir + "/slow.rml").substr(0, 22), "PA;PA;VS0.1;!VZ0.1;!PZ");
}

// Every numeric option is refused, before anything is written, when it is not a finite number
// in its range.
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
      {{"trace", board, out, "--passes", "0"}, "--passes must be at least 1, not 0"},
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
    result r = kel(c.args);
    EXPECT_EQ(r.status, 255) << c.message;
    EXPECT_TRUE(has(r.out, "kel: oops -- " + c.message + "\n")) << r.out;
    EXPECT_FALSE(exists(out)) << c.message;
  }
}

TEST(KelCommand, MillOfAnImage) {
  std::string dir = scratch();
  result r = kel({"mill", board, dir + "/board.rml", "--zmin", "-0.1", "--speed", "2"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string rml = read_file(dir + "/board.rml");
  EXPECT_EQ(rml.substr(0, rml.find('\n') + 1), "PA;PA;VS2.0;!VZ2.0;!PZ-10,100;!MC1;\n");
  EXPECT_TRUE(has(rml, "\nPU"));
  EXPECT_TRUE(has(r.out, "job for the iModela"));
}

TEST(KelCommand, PreviewPlotAndStates) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  ASSERT_EQ(kel({"preview", dir + "/square.path", dir + "/preview.png"}).status, 0);
  kel_vars v = init_vars();
  capture([&] { kel_read_png(&v, (dir + "/preview.png").c_str()); });
  EXPECT_EQ(v.nx, 11u);
  EXPECT_EQ(v.array[2][2], 255u);
  EXPECT_EQ(v.array[5][5], 0u);

  ASSERT_EQ(kel({"plot", dir + "/square.path", dir + "/square.ps"}).status, 0);
  std::string ps = read_file(dir + "/square.ps");
  EXPECT_EQ(ps.substr(0, 16), "%! welmo output\n");
  EXPECT_TRUE(has(ps, "2 9 m\n8 9 l\n"));

  result s = kel({"states", board, dir + "/states.png", "--tool", "0.4"});
  ASSERT_EQ(s.status, 0) << s.out;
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
  ASSERT_EQ(kel({"array", dir + "/square.path", dir + "/panel.path", "--copies", "3,2", "--gap", "5,5"}).status, 0);
  kel_vars panel = read_path(dir + "/panel.path");
  long segments;
  EXPECT_EQ(count_points(panel, &segments), 30);
  EXPECT_EQ(segments, 6);
  EXPECT_DOUBLE_EQ(panel.dx, 40);

  ASSERT_EQ(kel({"cat", dir + "/square.path", dir + "/panel.path", dir + "/cat.path"}).status, 0);
  EXPECT_EQ(count_points(read_path(dir + "/cat.path")), 35);

  ASSERT_EQ(kel({"join", dir + "/square.path", dir + "/square.path", dir + "/join.path", "--offset", "20,0"}).status,
            0);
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
    result r = kel({"join", path, path, out, "--offset", c.offset});
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 255) << c.offset;
      EXPECT_EQ(r.out.substr(r.out.rfind("kel: oops")), "kel: oops -- can't write " + out + ": " + c.refusal + "\n");
      EXPECT_FALSE(exists(out));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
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
    result r = kel({"array", dir + "/" + c.input + ".path", out, "--copies", c.copies, "--gap", c.gap});
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 255) << c.copies;
      EXPECT_TRUE(has(r.out, "kel: oops -- " + c.message + "\n")) << r.out;
      EXPECT_FALSE(exists(out));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    kel_vars v = read_path(out);
    EXPECT_EQ(v.nx, c.nx) << c.input;
    EXPECT_EQ(v.ny, c.ny) << c.input;
    std::remove(out.c_str());
  }

  // A header number the reader takes but whose "%f" text is longer than a token may be.
  write_file(dir + "/long.path", "2\nmm mm\n11 11 1\n1e250 10 0\n0 0 0\n.\n1 2\n");
  result r = kel({"cat", dir + "/long.path", path, out});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.out, "kel: oops -- can't write " + out + ": dx 1e+250 takes more than 254 characters\n")) << r.out;
  EXPECT_FALSE(exists(out));
}

TEST(KelCommand, HalftoneAndHeightmap) {
  std::string dir = scratch();
  result h = kel({"halftone", board, dir + "/dots.path", "--size", "1", "--points", "9"});
  ASSERT_EQ(h.status, 0) << h.out;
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
  result m = kel({"heightmap", dir + "/ramp.stl", dir + "/ramp.png", "--resolution", "1"});
  ASSERT_EQ(m.status, 0) << m.out;
  kel_vars ramp = init_vars();
  capture([&] { kel_read_png(&ramp, (dir + "/ramp.png").c_str()); });
  EXPECT_EQ(ramp.bit_depth, 16u);
  EXPECT_EQ(ramp.nx, 10u);
  EXPECT_EQ(ramp.array[0][0], 65535u);
  EXPECT_EQ(kel({"heightmap", dir + "/ramp.stl", dir + "/x.png", "--view", "q"}).status, 255);

  // The bundled part: a dome whose top, at the centre, is the mesh's highest point.
  ASSERT_EQ(kel({"heightmap", std::string(KEL_SOURCE_DIR) + "/examples/part.stl", dir + "/part.png"}).status, 0);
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
    result r = kel(args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "kel: oops -- can't write " + args.back() + ": it is the input file\n");
    EXPECT_EQ(read_file(path), square);
  }
}

TEST(KelCommand, MissingInputIsOneOopsLine) {
  result r = kel({"plot", "/nonexistent/in.path", "out.ps"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "kel: oops -- can't open /nonexistent/in.path\n");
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
    result r = kel(c.args);
    EXPECT_EQ(r.status, 255);
    ASSERT_GE(r.out.size(), c.line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.line.size()), c.line);
  }
  EXPECT_TRUE(list_dir(dir) == std::vector<std::string>{"huge.path"});
  result zero = kel({"trace", board, dir + "/b.path", "--max-memory", "0"});
  EXPECT_EQ(zero.status, 255);
  EXPECT_EQ(zero.out, "kel: oops -- --max-memory must be above 0 MiB\n");
  EXPECT_TRUE(has(kel({"array", "--help"}).out, "--max-memory"));
}

// The work-area check judges the coordinates that are written, not the millimetres of the
// grid: a right side at 78.004 + 8 mm is written as 8600 units, inside the iModela's 86 mm; a
// point 55 mm up, one step of 800055 mm from -800000 mm, is written as 5504 units (80005500
// held in single precision is 80005504), outside its 55 mm.
TEST(KelCommand, WorkAreaCheckJudgesTheWrittenCoordinates) {
  std::string dir = scratch();
  write_file(dir + "/square.path", square);
  result inside = kel({"mill", dir + "/square.path", dir + "/inside.rml", "--origin", "78.004,0"});
  ASSERT_EQ(inside.status, 0) << inside.out;
  EXPECT_TRUE(has(read_file(dir + "/inside.rml"), "PD8600,300;"));
  EXPECT_TRUE(has(inside.out, "   extent: x 80.00 to 86.00 mm, y 3.00 to 9.00 mm\n")) << inside.out;

  write_file(dir + "/far.path", "2\nmm mm\n2 2 1\n1 800055 0\n0 -800000 -0.1\n.\n0 1\n");
  result outside = kel({"mill", dir + "/far.path", dir + "/outside.rml"});
  EXPECT_EQ(outside.status, 255);
  EXPECT_TRUE(has(outside.out,
                  "kel: oops -- job leaves the work area of the iModela (86.0 x 55.0 mm): x 0.00 to 0.00 mm, y 55.04 "
                  "to 55.04 mm (--force to write anyway)\n"))
      << outside.out;
  EXPECT_FALSE(exists(dir + "/outside.rml"));
  ASSERT_EQ(kel({"mill", dir + "/far.path", dir + "/outside.rml", "--force"}).status, 0);
  EXPECT_TRUE(has(read_file(dir + "/outside.rml"), "\nPU0,5504;PD0,5504;PU0,5504;\n"));

  // A grid the writer refuses maps nothing to judge: its refusal is the one line.
  write_file(dir + "/flat.path", "2\nmm mm\n0 11 1\n10 10 0\n0 0 -0.1\n.\n5 5\n");
  result flat = kel({"mill", dir + "/flat.path", dir + "/flat.rml"});
  EXPECT_EQ(flat.status, 255);
  EXPECT_TRUE(has(flat.out, "kel: oops -- grid of 0 x 11 positions is too small (nx and ny must be at least 2)\n"))
      << flat.out;
}

}  // namespace
