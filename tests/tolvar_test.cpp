// tolvar as a user runs it: one table of cases, each with its arguments, input file, exit
// status, standard output and RML file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kel/support/block.h"
#include "tests/support/process.h"
#include "tolvar_imodela/rml.h"

using namespace testing_support;

namespace {

const std::string usage =
    "command line: tolvar in.path out.rml [speed [xmin ymin [zmin [z_up [direction]]]]]\n"
    "   in.path = input path file\n"
    "   out.rml = output Roland Modela file\n"
    "   speed = cutting speed (optional, mm/s, default 4)\n"
    "   xmin = left position (optional, mm, default path value)\n"
    "   ymin = front position (optional, mm, default path value)\n"
    "   zmin = bottom position (optional, -mm, default path value)\n"
    "   z_up = toop up position (optional, mm, default 1)\n"
    "   direction = machining direction (optional, 0 conventional/1 climb, default 1)\n";

std::string tail() {
  std::string t;
  for (int i = 0; i < 1000; ++i) t += "!MC0;";
  return t + "\nH;\n";
}

// 11 x 11 grid over 1 mm, one segment (0, 0) - (10, 10).
const std::string diagonal = "2\nmm mm\n11 11 1\n1 1 0\n0 0 0\n.\n0 0\n10 10\n";
const std::string diagonal_report =
    "read IN\n"
    "   degrees of freedom: 2\n"
    "   units: mm mm \n"
    "   segments: 1, points: 2\n"
    "   nx: 11, ny: 11, nz: 1\n"
    "   dx: 1.000000, dy: 1.000000, dz: 0.000000\n"
    "   xmin: 0.000000, ymin: 0.000000, zmin: 0.000000\n";

// Three-axis path on 11 x 11 x 3 over 1 x 1 x 2 mm from zmin -1.
const std::string three = "3\nmm mm mm\n11 11 3\n1 1 2\n0 0 -1\n.\n0 0 0\n5 5 1\n10 10 2\n";

struct tolvar_case {
  const char *name;
  std::vector<std::string> args;  // IN and OUT stand for the files of the case
  std::string input;              // empty: no input file
  int status;
  std::string out;  // IN and OUT replaced by the file names
  std::string rml;  // expected RML; empty: no RML file may exist afterwards
};

std::string replace(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

void PrintTo(const tolvar_case &c, std::ostream *os) { *os << c.name; }

class TolvarCase : public ::testing::TestWithParam<tolvar_case> {};

TEST_P(TolvarCase, Runs) {
  const tolvar_case &c = GetParam();
  std::string dir = scratch();
  std::string in = dir + "/in.path", out = dir + "/out.rml";
  if (!c.input.empty()) write_file(in, c.input);
  std::vector<std::string> argv{TOLVAR_EXE};
  for (const std::string &a : c.args) argv.push_back(replace(replace(a, "IN", in), "OUT", out));
  result r = run(argv);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, replace(replace(c.out, "IN", in), "OUT", out));
  if (c.rml.empty()) {
    EXPECT_FALSE(exists(out));
  } else {
    EXPECT_EQ(read_file(out), c.rml);
  }
  // Nothing is left beside the output, whatever happened.
  for (const std::string &name : list_dir(dir)) EXPECT_TRUE(name == "in.path" || name == "out.rml") << name;
}

const std::string head = "PA;PA;VS4.0;!VZ4.0;!PZ0,100;!MC1;\n";

INSTANTIATE_TEST_SUITE_P(
    Table, TolvarCase,
    ::testing::Values(
        tolvar_case{"no_arguments", {}, "", 255, usage, ""},
        tolvar_case{"one_argument", {"IN"}, diagonal, 255, usage, ""},
        tolvar_case{"lone_xmin", {"IN", "OUT", "4", "1"}, diagonal, 255, usage, ""},
        tolvar_case{"nine_arguments", {"IN", "OUT", "4", "0", "0", "0", "1", "1", "x"}, diagonal, 255, usage, ""},
        tolvar_case{"defaults",
                    {"IN", "OUT"},
                    diagonal,
                    0,
                    diagonal_report + "wrote OUT\n   segments: 1, points: 1\n",
                    head + "PU0,110;PD0,110;PD100,10;PU100,10;\n" + tail()},
        tolvar_case{"conventional",
                    {"IN", "OUT", "4", "0", "0", "0", "1", "0"},
                    diagonal,
                    0,
                    diagonal_report + "wrote OUT\n   segments: 1, points: 1\n",
                    head + "PU100,10;PD100,10;PD0,110;PU0,110;\n" + tail()},
        tolvar_case{"speed_and_travel_height",
                    {"IN", "OUT", "2.5", "0", "0", "0", "0.29"},
                    diagonal,
                    0,
                    diagonal_report + "wrote OUT\n   segments: 1, points: 1\n",
                    "PA;PA;VS2.5;!VZ2.5;!PZ0,28;!MC1;\nPU0,110;PD0,110;PD100,10;PU100,10;\n" + tail()},
        // The origin from the command line replaces the header's after the report;
        // negative values truncate toward zero.
        tolvar_case{"origin_override",
                    {"IN", "OUT", "4", "-1.5", "10", "-0.255"},
                    diagonal,
                    0,
                    diagonal_report + "wrote OUT\n   segments: 1, points: 1\n",
                    "PA;PA;VS4.0;!VZ4.0;!PZ-25,100;!MC1;\nPU-150,1110;PD-150,1110;PD-50,1010;PU-50,1010;\n" + tail()},
        tolvar_case{"origin_not_a_number",
                    {"IN", "OUT", "4", "ten", "0"},
                    "2\nmm mm\n11 11 1\n1 1 0\n10 0 0\n.\n0 0\n",
                    0,
                    "read IN\n   degrees of freedom: 2\n   units: mm mm \n   segments: 1, points: 1\n"
                    "   nx: 11, ny: 11, nz: 1\n   dx: 1.000000, dy: 1.000000, dz: 0.000000\n"
                    "   xmin: 10.000000, ymin: 0.000000, zmin: 0.000000\n"
                    "wrote OUT\n   segments: 1, points: 0\n",
                    head + "PU1000,110;PD1000,110;PU1000,110;\n" + tail()},
        // Segments from the last in the file to the first; a one-point segment is PU, PD, PU.
        tolvar_case{"segments_last_first",
                    {"IN", "OUT"},
                    "2\nmm mm\n11 11 1\n1 1 0\n0 0 0\n.\n1 1\n2 2\n.\n3 3\n",
                    0,
                    "read IN\n   degrees of freedom: 2\n   units: mm mm \n   segments: 2, points: 3\n"
                    "   nx: 11, ny: 11, nz: 1\n   dx: 1.000000, dy: 1.000000, dz: 0.000000\n"
                    "   xmin: 0.000000, ymin: 0.000000, zmin: 0.000000\n"
                    "wrote OUT\n   segments: 2, points: 1\n",
                    head + "PU30,80;PD30,80;PU30,80;\nPU10,100;PD10,100;PD20,90;PU20,90;\n" + tail()},
        tolvar_case{
            "three_axes",
            {"IN", "OUT"},
            three,
            0,
            "read IN\n   degrees of freedom: 3\n   units: mm mm mm \n   segments: 1, points: 3\n"
            "   nx: 11, ny: 11, nz: 3\n   dx: 1.000000, dy: 1.000000, dz: 2.000000\n"
            "   xmin: 0.000000, ymin: 0.000000, zmin: -1.000000\n"
            "wrote OUT\n   segments: 1, points: 2\n",
            "PA;PA;VS4.0;!VZ4.0;!PZ-100,100;!MC1;\nPU0,110;Z0,110,-100;Z50,60,0;Z100,10,100;PU100,10;\n" + tail()},
        // With nz 1 every Z is the lower position, whatever the points' z.
        tolvar_case{"three_axes_flat",
                    {"IN", "OUT"},
                    "3\nmm mm mm\n11 11 1\n1 1 0\n0 0 -0.5\n.\n0 0 7\n10 10 9\n",
                    0,
                    "read IN\n   degrees of freedom: 3\n   units: mm mm mm \n   segments: 1, points: 2\n"
                    "   nx: 11, ny: 11, nz: 1\n   dx: 1.000000, dy: 1.000000, dz: 0.000000\n"
                    "   xmin: 0.000000, ymin: 0.000000, zmin: -0.500000\n"
                    "wrote OUT\n   segments: 1, points: 1\n",
                    "PA;PA;VS4.0;!VZ4.0;!PZ-50,100;!MC1;\nPU0,110;Z0,110,-50;Z100,10,-50;PU100,10;\n" + tail()},
        // A row beyond ny maps linearly below the front edge instead of wrapping.
        tolvar_case{"row_beyond_grid",
                    {"IN", "OUT"},
                    "2\nmm mm\n11 11 1\n1 1 0\n0 0 0\n.\n0 13\n",
                    0,
                    "read IN\n   degrees of freedom: 2\n   units: mm mm \n   segments: 1, points: 1\n"
                    "   nx: 11, ny: 11, nz: 1\n   dx: 1.000000, dy: 1.000000, dz: 0.000000\n"
                    "   xmin: 0.000000, ymin: 0.000000, zmin: 0.000000\n"
                    "wrote OUT\n   segments: 1, points: 0\n",
                    head + "PU0,-20;PD0,-20;PU0,-20;\n" + tail()},
        tolvar_case{"no_segment",
                    {"IN", "OUT"},
                    "2\nmm mm\n11 11 1\n1 1 0\n0 0 0\n",
                    0,
                    "read IN\n   degrees of freedom: 2\n   units: mm mm \n   segments: 0, points: 0\n"
                    "   nx: 11, ny: 11, nz: 1\n   dx: 1.000000, dy: 1.000000, dz: 0.000000\n"
                    "   xmin: 0.000000, ymin: 0.000000, zmin: 0.000000\n"
                    "wrote OUT\n   segments: 0, points: 0\n",
                    head + tail()},
        tolvar_case{"four_axes",
                    {"IN", "OUT"},
                    "4\nmm mm mm mm\n11 11 1\n1 1 0\n0 0 0\n.\n1 2 3 4\n",
                    255,
                    "read IN\n   degrees of freedom: 4\n   units: mm mm mm mm \n   segments: 1, points: 1\n"
                    "   nx: 11, ny: 11, nz: 1\n   dx: 1.000000, dy: 1.000000, dz: 0.000000\n"
                    "   xmin: 0.000000, ymin: 0.000000, zmin: 0.000000\n"
                    "tolvar: path degrees of freedom must be 2 or 3\n",
                    ""},
        tolvar_case{"grid_too_small",
                    {"IN", "OUT"},
                    "2\nmm mm\n1 11 1\n1 1 0\n0 0 0\n.\n0 0\n",
                    255,
                    "read IN\n   degrees of freedom: 2\n   units: mm mm \n   segments: 1, points: 1\n"
                    "   nx: 1, ny: 11, nz: 1\n   dx: 1.000000, dy: 1.000000, dz: 0.000000\n"
                    "   xmin: 0.000000, ymin: 0.000000, zmin: 0.000000\n"
                    "tolvar: grid of 1 x 11 positions is too small (nx and ny must be at least 2)\n",
                    ""},
        tolvar_case{"beyond_32_bits",
                    {"IN", "OUT"},
                    "2\nmm mm\n2 2 1\n100000000 1 0\n0 0 0\n.\n1 0\n",
                    255,
                    "read IN\n   degrees of freedom: 2\n   units: mm mm \n   segments: 1, points: 1\n"
                    "   nx: 2, ny: 2, nz: 1\n   dx: 100000000.000000, dy: 1.000000, dz: 0.000000\n"
                    "   xmin: 0.000000, ymin: 0.000000, zmin: 0.000000\n"
                    "tolvar: point (1, 0) maps outside RML coordinates\n",
                    ""},
        tolvar_case{
            "speed_not_a_number", {"IN", "OUT", "fast"}, diagonal, 255, "tolvar: speed \"fast\" is not a number\n", ""},
        tolvar_case{"direction_not_a_number",
                    {"IN", "OUT", "4", "0", "0", "0", "1", "climb"},
                    diagonal,
                    255,
                    "tolvar: direction \"climb\" is not a number\n",
                    ""},
        // A speed must be one the machine runs at, as the header writes it with one decimal.
        tolvar_case{"speed_infinite",
                    {"IN", "OUT", "inf"},
                    diagonal,
                    255,
                    "tolvar: speed \"inf\" is not a finite number\n",
                    ""},
        tolvar_case{
            "speed_nan", {"IN", "OUT", "nan"}, diagonal, 255, "tolvar: speed \"nan\" is not a finite number\n", ""},
        tolvar_case{"speed_zero", {"IN", "OUT", "0"}, diagonal, 255, "tolvar: speed \"0\" is not above 0\n", ""},
        tolvar_case{"speed_negative", {"IN", "OUT", "-2"}, diagonal, 255, "tolvar: speed \"-2\" is not above 0\n", ""},
        tolvar_case{"speed_written_as_zero",
                    {"IN", "OUT", "0.04"},
                    diagonal,
                    255,
                    "tolvar: speed \"0.04\" is written as 0.0 mm/s, which stalls the machine\n",
                    ""},
        tolvar_case{"speed_written_as_a_tenth",
                    {"IN", "OUT", "0.05"},
                    diagonal,
                    0,
                    diagonal_report + "wrote OUT\n   segments: 1, points: 1\n",
                    "PA;PA;VS0.1;!VZ0.1;!PZ0,100;!MC1;\nPU0,110;PD0,110;PD100,10;PU100,10;\n" + tail()},
        // The tool may not travel below the cut depth, from the file or the command line.
        tolvar_case{"travel_below_cut",
                    {"IN", "OUT", "4", "0", "0", "0", "-1"},
                    diagonal,
                    255,
                    diagonal_report + "tolvar: z_up -1 mm is below the cut depth zmin 0 mm\n",
                    ""},
        tolvar_case{"travel_below_given_cut",
                    {"IN", "OUT", "4", "0", "0", "0.5", "0.25"},
                    diagonal,
                    255,
                    diagonal_report + "tolvar: z_up 0.25 mm is below the cut depth zmin 0.5 mm\n",
                    ""},
        tolvar_case{"travel_at_cut",
                    {"IN", "OUT", "4", "0", "0", "-0.1", "-0.1"},
                    diagonal,
                    0,
                    diagonal_report + "wrote OUT\n   segments: 1, points: 1\n",
                    "PA;PA;VS4.0;!VZ4.0;!PZ-10,-10;!MC1;\nPU0,110;PD0,110;PD100,10;PU100,10;\n" + tail()},
        // A travel height that is not finite is the writer's to refuse.
        tolvar_case{"travel_minus_infinity",
                    {"IN", "OUT", "4", "0", "0", "0", "-inf"},
                    diagonal,
                    255,
                    diagonal_report + "tolvar: zmin 0.000000 or z_up -inf maps outside RML coordinates\n",
                    ""},
        tolvar_case{"missing_input", {"IN", "OUT"}, "", 255, "kel: oops -- can't open IN\n", ""},
        tolvar_case{"missing_folder",
                    {"IN", "OUT/../missing/out.rml"},
                    diagonal,
                    255,
                    diagonal_report + "tolvar: can't open OUT/../missing/out.rml\n",
                    ""}),
    [](const ::testing::TestParamInfo<tolvar_case> &info) { return std::string(info.param.name); });

TEST(Tolvar, FullDiskLeavesNoReport) {
  std::string dir = scratch();
  write_file(dir + "/in.path", diagonal);
  result r = run({TOLVAR_EXE, dir + "/in.path", "/dev/full"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, replace(diagonal_report, "IN", dir + "/in.path") + "tolvar: can't write /dev/full\n");
}

TEST(Tolvar, FailedRunKeepsExistingOutput) {
  std::string dir = scratch();
  write_file(dir + "/in.path", "3\nmm mm mm\n11 11 1\n1 1 0\n0 0 0\n.\n1 2\n");  // a point cut short
  write_file(dir + "/out.rml", "older job\n");
  result r = run({TOLVAR_EXE, dir + "/in.path", dir + "/out.rml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(read_file(dir + "/out.rml"), "older job\n");
  write_file(dir + "/in.path", "4\nmm mm mm mm\n11 11 1\n1 1 0\n0 0 0\n.\n1 2 3 4\n");
  r = run({TOLVAR_EXE, dir + "/in.path", dir + "/out.rml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(read_file(dir + "/out.rml"), "older job\n");
  EXPECT_EQ(list_dir(dir).size(), 2u);
}

// When the RML goes down standard output, standard output carries exactly the RML and every
// other text goes to standard error.
TEST(Tolvar, StandardOutputCarriesOnlyTheRml) {
  std::string dir = scratch(), in = dir + "/in.path";
  write_file(in, diagonal);
  const std::string rml = head + "PU0,110;PD0,110;PD100,10;PU100,10;\n" + tail();
  const std::string report = replace(diagonal_report, "IN", in);

  split r = run_split({TOLVAR_EXE, in, "/dev/stdout"});  // a pipe
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, rml);
  EXPECT_EQ(r.err, report + "wrote /dev/stdout\n   segments: 1, points: 1\n");

  r = run_split({TOLVAR_EXE, dir + "/in.path", "/dev/stdout", "inf"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolvar: speed \"inf\" is not a finite number\n");

  // A dof the writer refuses sends nothing down the stream (no spindle-on for a job that stops).
  write_file(dir + "/four.path", "4\nmm mm mm mm\n11 11 1\n1 1 0\n0 0 0\n.\n1 2 3 4\n");
  r = run_split({TOLVAR_EXE, dir + "/four.path", "/dev/stdout"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.size() > 0 && r.err.find("tolvar: path degrees of freedom must be 2 or 3\n") != std::string::npos)
      << r.err;

  // Standard output on a regular file, named through a link of this folder (as /dev/stdout is
  // one of the system's): the link stays a link, the file gets the RML.
  std::string link = dir + "/stdout", captured = dir + "/captured.rml";
  ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  r = run_split({TOLVAR_EXE, in, link}, fd);
  close(fd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(captured), rml);
  EXPECT_EQ(r.err, report + "wrote " + link + "\n   segments: 1, points: 1\n");
  char text[64];
  ssize_t n = readlink(link.c_str(), text, sizeof text);
  EXPECT_EQ(std::string(text, size_t(n > 0 ? n : 0)), "/proc/self/fd/1");
}

// An output that is the input file, by any name, is refused before the input is read.
TEST(Tolvar, RefusesToWriteOverItsInput) {
  std::string dir = scratch(), in = dir + "/in.path";
  write_file(in, diagonal);
  ASSERT_EQ(symlink("in.path", (dir + "/link.rml").c_str()), 0);
  for (const std::string &out : {in, dir + "/./in.path", dir + "/link.rml"}) {
    result r = run({TOLVAR_EXE, in, out});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "tolvar: can't write " + out + ": it is the input file\n");
    EXPECT_EQ(read_file(in), diagonal);
  }
  EXPECT_EQ(list_dir(dir).size(), 2u);
}

// The writer on a path whose every RML number has 11 characters, so that one-point segments
// take 90 bytes: with the normal block and with blocks of a few bytes it writes the same file,
// and that file is what the mapping gives by hand. One RML unit per grid step in x, y and z,
// from an origin of -21474830 mm: -2147483008 units once held in single precision.
TEST(RmlWriter, LongestNumbersAcrossBlocks) {
  kel_vars v = init_vars();
  v.nx = v.ny = v.nz = 2;
  v.dx = v.dy = v.dz = 0.01;
  v.xmin = v.ymin = v.zmin = -21474830;
  path_values segments;
  for (int i = 0; i < 30000; ++i) {
    segments.push_back({{i % 500, i % 300, i % 7}});
    if (i % 1000 == 0) segments.push_back({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  }
  build_path(&v, 3, segments);

  const long origin = -2147483008;
  auto expected = [&](bool climb) {
    std::string rml = "PA;PA;VS4.0;!VZ4.0;!PZ-2147483008,100;!MC1;\n";
    char command[64];
    for (auto s = segments.rbegin(); s != segments.rend(); ++s) {
      std::vector<std::vector<int>> points = *s;
      if (!climb) points.assign(s->rbegin(), s->rend());
      long x = 0, y = 0;
      for (size_t k = 0; k < points.size(); ++k) {
        x = origin + points[k][0];
        y = origin + 2 - points[k][1];
        if (k == 0) {
          snprintf(command, sizeof command, "PU%ld,%ld;", x, y);
          rml += command;
        }
        snprintf(command, sizeof command, "Z%ld,%ld,%ld;", x, y, origin + points[k][2]);
        rml += command;
      }
      snprintf(command, sizeof command, "PU%ld,%ld;\n", x, y);
      rml += command;
    }
    return rml + tail();
  };

  std::string dir = scratch();
  for (int climb : {1, 0}) {
    const std::string want = expected(climb);
    ASSERT_GT(want.size(), size_t(2) << 20);
    for (size_t bytes : {size_t(0), size_t(1), size_t(64), size_t(100), size_t(4096)}) {
      kel::set_block_size(bytes);
      std::string name = dir + "/long.rml";
      std::string out = capture([&] { kel_write_rml(&v, name.c_str(), 4.0f, climb, 1.0f); });
      kel::set_block_size(0);
      EXPECT_EQ(out, "wrote " + name + "\n   segments: 30030, points: 60\n");
      EXPECT_TRUE(read_file(name) == want) << "climb " << climb << ", block of " << bytes << " bytes";
      // The cursors: the path on its first segment, each segment on the point written last.
      EXPECT_EQ(v.path->current, v.path->first);
      for (kel_segment_type *s = v.path->first; s; s = s->next) ASSERT_EQ(s->current, climb ? s->last : s->first);
    }
  }
}

}  // namespace
