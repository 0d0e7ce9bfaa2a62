// Job presets (--preset, kel presets) and kel board: the traces and the cut-out of one board
// milled into one folder with one report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// A grey PNG of nx x ny pixels at 1000 dpi (or 500), black with the rectangles of keep white
// and those of cut black again; each rectangle is {left, top, right, bottom} in pixels, ends
// exclusive.
using box = std::vector<int>;
void draw(const std::string &name, uint32_t nx, uint32_t ny, const std::vector<box> &keep,
          const std::vector<box> &cut = {}, int dpi = 1000) {
  std::vector<std::vector<uint32_t>> samples(ny, std::vector<uint32_t>(nx, 0));
  auto fill = [&](const box &b, uint32_t value) {
    for (int row = b[1]; row < b[3]; ++row)
      for (int column = b[0]; column < b[2]; ++column) samples[row][column] = value;
  };
  for (const box &b : keep) fill(b, 255);
  for (const box &b : cut) fill(b, 0);
  write_grey_png(name, samples, dpi);
}

// The design, 10.16 x 7.62 mm at 1000 dpi: a 1.52 mm square pad (the traces) and a board 1 mm
// in from the image's edges with a hole of the pad's size under it and a 0.3 mm hole that the
// cut-out's tool cannot enter (the interior).
const uint32_t nx = 400, ny = 300;
const box pad = {150, 120, 210, 180}, board_box = {40, 40, 360, 260}, narrow = {80, 80, 92, 92};
// The pad's centre in mm from the image's lower left corner.
const double pad_centre[2] = {180 * 25.4 / 1000, (300 - 150) * 25.4 / 1000};

struct design {
  std::string dir, traces, interior;
};

design make_design() {
  design d;
  d.dir = scratch();
  d.traces = d.dir + "/traces.png";
  d.interior = d.dir + "/interior.png";
  draw(d.traces, nx, ny, {pad});
  draw(d.interior, nx, ny, {board_box}, {pad, narrow});
  return d;
}

// The names in a folder, in order.
std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names = list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The line of a report that begins with prefix (after the indentation), or "" when none does.
std::string line_of(const std::string &report, const std::string &prefix) {
  for (const std::string &line : lines(report)) {
    const size_t text = line.find_first_not_of(' ');
    if (text != std::string::npos && line.compare(text, prefix.size(), prefix) == 0) return line.substr(text);
  }
  return "";
}

// An option of kel mill as the presets give them, tool first.
const std::vector<std::string> traces_by_hand = {"--tool", "0.4", "--passes", "4", "--overlap", "0.5"},
                               cutout_by_hand = {"--tool", "0.8", "--passes", "1", "--depth", "1.7", "--step", "0.6"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Presets, ApplyAsDefaultsBelowConfigAndTheCommandLine) {
  const design d = make_design();
  write_file(d.dir + "/three.ini", "[mill]\npasses = 3\n[trace]\npasses = 3\n");
  const std::string three = d.dir + "/three.ini";
  // Each preset run must write the bytes of the run with its settings given by hand.
  struct run_case {
    const char *what;
    std::vector<std::string> preset, by_hand;
  };
  const std::vector<run_case> cases = {
      {"traces",
       {"mill", d.traces, "", "--preset", "traces"},
       std::vector<std::string>{"mill", d.traces, ""} + traces_by_hand},
      {"cutout",
       {"mill", d.interior, "", "--preset", "cutout"},
       std::vector<std::string>{"mill", d.interior, ""} + cutout_by_hand},
      {"trace's section",
       {"trace", d.interior, "", "--preset", "cutout"},
       std::vector<std::string>{"trace", d.interior, ""} + cutout_by_hand},
      {"command line wins",
       {"mill", d.traces, "", "--passes", "2", "--preset", "traces", "--tool", "0.3"},
       {"mill", d.traces, "", "--tool", "0.3", "--passes", "2", "--overlap", "0.5"}},
      {"config wins",
       {"mill", d.traces, "", "--preset", "traces", "--config", three},
       {"mill", d.traces, "", "--tool", "0.4", "--passes", "3", "--overlap", "0.5"}},
      {"config before the preset still wins",
       {"--config", three, "mill", d.traces, "", "--preset", "traces"},
       {"mill", d.traces, "", "--tool", "0.4", "--passes", "3", "--overlap", "0.5"}},
      {"command line over config over preset",
       {"mill", d.traces, "", "--preset", "traces", "--config", three, "--passes", "1"},
       {"mill", d.traces, "", "--tool", "0.4", "--passes", "1", "--overlap", "0.5"}},
      {"a preset file", {"mill", d.traces, "", "--preset", three}, {"mill", d.traces, "", "--passes", "3"}},
  };
  for (const run_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> preset = c.preset, by_hand = c.by_hand;
    const bool path = preset[preset[0] == "--config" ? 2 : 0] == "trace";
    const std::string ext = path ? ".path" : ".rml";
    *std::find(preset.begin(), preset.end(), "") = d.dir + "/preset" + ext;
    *std::find(by_hand.begin(), by_hand.end(), "") = d.dir + "/by-hand" + ext;
    const split a = run_kel(preset), b = run_kel(by_hand);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(read_file(d.dir + "/preset" + ext), read_file(d.dir + "/by-hand" + ext));
  }
  // The presets change the job: the traces' four passes are not the default single pass.
  ASSERT_EQ(run_kel({"mill", d.traces, d.dir + "/default.rml"}).status, 0);
  ASSERT_EQ(run_kel({"mill", d.traces, d.dir + "/traces.rml", "--preset", "traces"}).status, 0);
  EXPECT_NE(read_file(d.dir + "/default.rml"), read_file(d.dir + "/traces.rml"));
}

// KEL_PRESETS for the processes started while it lives.
struct presets_variable {
  explicit presets_variable(const std::string &folders) { setenv("KEL_PRESETS", folders.c_str(), 1); }
  ~presets_variable() { unsetenv("KEL_PRESETS"); }
};

TEST(Presets, FoundByNameAndListed) {
  const design d = make_design();
  const split installed = run_kel({"presets"});
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out,
            "cutout     Cut-out of the board: a 0.8 mm tool, 1.7 mm deep in steps of 0.6 mm, 1 pass.\n"
            "traces     Isolation of the traces: a 0.4 mm tool, 0.1 mm deep, 4 passes overlapping by half.\n");

  // A folder of KEL_PRESETS comes first: its preset hides the installed one of the same name.
  const std::string folder = d.dir + "/mine";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  write_file(folder + "/traces.toml", "# Two passes only.\n[mill]\ntool = 0.4\npasses = 2\n");
  write_file(folder + "/fine.ini", "; Not a preset: presets are .toml files.\n[mill]\ntool = 0.2\n");
  presets_variable mine(folder);
  const split listed = run_kel({"presets"});
  EXPECT_EQ(listed.out,
            "cutout     Cut-out of the board: a 0.8 mm tool, 1.7 mm deep in steps of 0.6 mm, 1 pass.\n"
            "traces     Two passes only.\n");
  ASSERT_EQ(run_kel({"mill", d.traces, d.dir + "/mine.rml", "--preset", "traces"}).status, 0);
  ASSERT_EQ(run_kel({"mill", d.traces, d.dir + "/two.rml", "--passes", "2"}).status, 0);
  EXPECT_EQ(read_file(d.dir + "/mine.rml"), read_file(d.dir + "/two.rml"));
}

TEST(Presets, UnknownOrUnreadableIsAUsageError) {
  const design d = make_design();
  const std::string out = d.dir + "/out.rml";
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refusal> cases = {
      {{"mill", d.traces, out, "--preset", "fine"}, "kel: oops -- unknown preset \"fine\" (cutout or traces)\n"},
      {{"trace", d.traces, out, "--preset", "fine"}, "kel: oops -- unknown preset \"fine\" (cutout or traces)\n"},
      {{"mill", d.traces, out, "--preset", d.dir + "/none.toml"},
       "kel: oops -- can't read preset file " + d.dir + "/none.toml\n"},
      {{"mill", d.traces, out, "--preset", d.dir}, "kel: oops -- can't read preset file " + d.dir + "\n"},
      {{"mill", d.traces, out, "--preset", "traces", "--preset", "cutout"},
       "kel: oops -- --preset is given twice: give one preset\n"},
      {{"board", d.traces, d.interior, d.dir + "/board", "--cutout", "fine"},
       "kel: oops -- unknown preset \"fine\" (cutout or traces)\n"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const split r = run_kel(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(out));
  }
  EXPECT_FALSE(exists(d.dir + "/board"));
}

// A preset is read strictly before CLI11 reads it: a TOML syntax error, a section no command has,
// a key its command does not take, a table within a section, and what CLI11 would read otherwise
// are usage errors at their line and column.
TEST(Presets, StrictlyReadAtTheirLineAndColumn) {
  const design d = make_design();
  const std::string out = d.dir + "/out.rml", file = d.dir + "/mine.toml";
  struct refusal {
    std::string text, message;
  };
  const std::vector<refusal> cases = {
      {"[mill]\ntool = 0.4\ntool = 0.3\n",
       ":3:8: Error while parsing key-value pair: cannot redefine existing floating-point 'tool'"},
      {"[mill]\norigin = [1, 2\npasses = 2\n",
       ":3:1: Error while parsing array: expected comma or closing ']', saw 'p'"},
      {"[mil]\ntool = 0.4\n", ":1:2: unknown section [mil]"},
      {"tool = 0.4\n", ":1:1: tool is outside a command's section"},
      {"mill = { tool = 0.4 }\n", ":1:1: mill must be a section: a line [mill], its options below it"},
      {"[mill]\npases = 2\n", ":2:1: unknown key mill.pases"},
      {"[mill]\ndirection = \"climb\" # é\nspeed = 3 é\n",
       ":3:11: a character outside quotes and comments must be ASCII"},
      {"[mill]\npreset = \"traces\"\n", ":2:1: unknown key mill.preset"},
      {"[mill]\ntool = 0.4\n[mill.more]\npasses = 2\n",
       ":3:7: mill.more is a table: a section holds options, not tables"},
      {"[mill]\norigin = { x = 1, y = 2 }\n", ":2:1: mill.origin is a table: a section holds options, not tables"},
      {"[mill]\ntool = 1979-05-27\n", ":2:8: mill.tool must be a number, a string, true or false, or an array of them"},
      // What CLI11 would misread: a section line with a comment (its options would fall outside it), a
      // byte-order mark, a '#' or an escape in a string, a number with '_'.
      {"[mill]\ntool = 0.4\n\n[trace] # the same\ntool = 0.4\n",
       ":4:1: the section line must be [trace] alone, without a comment"},
      {"\xEF\xBB\xBF[mill]\ntool = 0.4\n",
       ":1:1: a byte-order mark, which --config reads as a key: save the preset without it"},
      {"[mill]\ndirection = \"climb # up\"\n",
       ":2:13: mill.direction must be written plainly: a number without _, a string without # or escapes, on one "
       "line"},
      {"[mill]\ndirection = \"clim\\u0062\"\n",
       ":2:13: mill.direction must be written plainly: a number without _, a string without # or escapes, on one "
       "line"},
      {"[mill]\npasses = 1_0\n",
       ":2:10: mill.passes must be written plainly: a number without _, a string without # or escapes, on one line"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    const split r = run_kel({"mill", d.traces, out, "--preset", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kel: oops -- " + file + c.message + "\n");
    EXPECT_FALSE(exists(out));
  }

  // kel board's jobs take the sections of trace and mill only.
  write_file(file, "[board]\nmachine = \"grbl\"\n");
  const split board = run_kel({"board", d.traces, d.interior, d.dir + "/board", "--traces", file});
  EXPECT_EQ(board.status, 2);
  EXPECT_EQ(board.err, "kel: oops -- " + file + ":1:2: unknown section [board]\n");
  EXPECT_FALSE(exists(d.dir + "/board"));

  // What TOML and CLI11 read alike is taken as given: a literal string, a comment after a value, an
  // array, false for a flag, a number with an exponent.
  write_file(file,
             "[mill]\noverlap = 25e-2\ntool = 0.3  # mm\norigin = [1, 2]\ninvert = false\ndirection = "
             "'conventional'\npasses = 2\n");
  ASSERT_EQ(run_kel({"mill", d.traces, d.dir + "/preset.rml", "--preset", file}).status, 0);
  ASSERT_EQ(run_kel({"mill", d.traces, d.dir + "/by-hand.rml", "--tool", "0.3", "--origin", "1,2", "--direction",
                     "conventional", "--passes", "2", "--overlap", "0.25"})
                .status,
            0);
  EXPECT_EQ(read_file(d.dir + "/preset.rml"), read_file(d.dir + "/by-hand.rml"));
}

// A preset folder that cannot be listed is a refusal naming it.
TEST(Presets, UnreadablePresetFolderIsRefused) {
  const design d = make_design();
  const std::string file = d.dir + "/plain";
  write_file(file, "");
  presets_variable variable(file);
  const std::string line = "kel: oops -- can't read the preset folder " + file + ": Not a directory\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"presets"}, {"mill", d.traces, d.dir + "/out.rml", "--preset", "traces"}}) {
    const split r = run_kel(args);
    EXPECT_EQ(r.status, 255) << args[0];
    EXPECT_EQ(r.err, line);
  }
  EXPECT_FALSE(exists(d.dir + "/out.rml"));
}

// One job's report of kel mill next to kel board's lines for it: the lines that give the job's
// figures are the same.
void expect_same_figures(const std::string &mill, const std::string &board, const std::string &job,
                         std::vector<std::string> figures = {"segments: ", "cutting: ", "estimated time: "}) {
  SCOPED_TRACE(job);
  // kel board's lines of the job: from "   JOB:" up to the next job or the total.
  std::string own;
  bool in = false;
  for (const std::string &line : lines(board)) {
    if (line.rfind("   ", 0) == 0 && line.size() > 3 && line[3] != ' ') in = line.rfind("   " + job + ":", 0) == 0;
    if (in) own += line + "\n";
  }
  for (const std::string &figure : figures) {
    const std::string expected = line_of(mill, figure);
    ASSERT_FALSE(expected.empty()) << figure;
    EXPECT_NE(own.find("\n      " + expected + "\n"), std::string::npos) << own << "\nlacks: " << expected;
  }
}

// The number after text in line.
double number_after(const std::string &line, const std::string &text) {
  const size_t at = line.find(text);
  EXPECT_NE(at, std::string::npos) << line << " lacks " << text;
  return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + text.size(), nullptr);
}

TEST(Board, WritesBothJobsAsKelMillWritesThem) {
  const design d = make_design();
  const std::string out = d.dir + "/board";  // made by kel board
  const split b = run_kel({"board", d.traces, d.interior, out});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(files_in(out), (std::vector<std::string>{"cutout.png", "cutout.rml", "traces.png", "traces.rml"}));

  // The same jobs by kel mill, with the presets' settings given by hand.
  const std::string mill = d.dir + "/mill";
  ASSERT_TRUE(std::filesystem::create_directory(mill));
  const split traces = run_kel(
                  std::vector<std::string>{"mill", d.traces, mill + "/traces.rml", "--preview", mill + "/traces.png"} +
                  traces_by_hand),
              cutout = run_kel(std::vector<std::string>{"mill", d.interior, mill + "/cutout.rml", "--preview",
                                                        mill + "/cutout.png"} +
                               cutout_by_hand);
  ASSERT_EQ(traces.status, 0) << traces.err;
  ASSERT_EQ(cutout.status, 0) << cutout.err;
  for (const char *file : {"traces.rml", "traces.png", "cutout.rml", "cutout.png"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(read_file(out + "/" + file), read_file(mill + "/" + file));
  }

  const std::vector<std::string> report = lines(b.out);
  ASSERT_EQ(report.size(), 13u) << b.out;
  EXPECT_EQ(report[0], "wrote " + out + "/traces.rml and " + out + "/cutout.rml for the iModela (0.01 mm per unit)");
  EXPECT_EQ(report[1], "   traces: 0.4 mm tool, 4 passes, 0.1 mm deep");
  EXPECT_EQ(report[5], "      preview: " + out + "/traces.png");
  EXPECT_EQ(report[6], "   cutout: 0.8 mm tool, 1 pass, 1.7 mm deep in steps of 0.6 mm");
  EXPECT_EQ(report[11], "      preview: " + out + "/cutout.png");
  expect_same_figures(traces.out, b.out, "traces");
  expect_same_figures(cutout.out, b.out, "cutout",
                      {"segments: ", "cutting: ", "estimated time: ", "1 hole narrower than the 0.8 mm tool "});

  // The total adds the jobs up, to the rounding of what each line shows.
  const std::string total = report[12];
  EXPECT_EQ(total.rfind("   total: cutting ", 0), 0u) << total;
  EXPECT_NE(total.find(", and one change of tool"), std::string::npos) << total;
  const std::string t = line_of(traces.out, "cutting: "), c = line_of(cutout.out, "cutting: ");
  EXPECT_NEAR(number_after(total, "cutting "), number_after(t, "cutting: ") + number_after(c, "cutting: "), 0.1);
  EXPECT_NEAR(number_after(total, "travel "), number_after(t, "travel: ") + number_after(c, "travel: "), 0.1);
  EXPECT_NEAR(number_after(total, "estimated time "),
              number_after(line_of(traces.out, "estimated time: "), "time: ") +
                  number_after(line_of(cutout.out, "estimated time: "), "time: "),
              1);
}

TEST(Board, GcodeMachineWritesNcFiles) {
  const design d = make_design();
  write_file(d.dir + "/grbl.ini", "[board]\nmachine = grbl\nspeed = 3\n");
  // The machine on kel board's command line, and in its [board] section of a --config file.
  const std::vector<std::vector<std::string>> runs = {
      {"board", d.traces, d.interior, d.dir + "/one", "--machine", "grbl", "--speed", "3"},
      {"--config", d.dir + "/grbl.ini", "board", d.traces, d.interior, d.dir + "/two"}};
  for (const std::vector<std::string> &args : runs) {
    const std::string out = args[args[0] == "board" ? 3 : 5];
    SCOPED_TRACE(out);
    const split b = run_kel(args);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"cutout.nc", "cutout.png", "traces.nc", "traces.png"}));
    EXPECT_EQ(lines(b.out)[0],
              "wrote " + out + "/traces.nc and " + out + "/cutout.nc for the GRBL router (G-code, mm)");
    EXPECT_TRUE(has(line_of(b.out, "estimated time: "), " at 3.0 mm/s, rapids at 25.0 mm/s")) << b.out;
  }
  EXPECT_EQ(read_file(d.dir + "/one/cutout.nc"), read_file(d.dir + "/two/cutout.nc"));
}

using contour = rml_contour;

// The cut-out's own options (tabs, drilling) reach the cut-out job alone.
TEST(Board, CutOutOptionsReachTheCutOutAlone) {
  const design d = make_design();
  const split plain = run_kel({"board", d.traces, d.interior, d.dir + "/plain"});
  const split b = run_kel({"board", d.traces, d.interior, d.dir + "/tabs", "--tabs", "2", "--drill"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(read_file(d.dir + "/tabs/traces.rml"), read_file(d.dir + "/plain/traces.rml"));
  const split mill = run_kel(
      std::vector<std::string>{"mill", d.interior, d.dir + "/cutout.rml", "--tabs", "2", "--drill"} + cutout_by_hand);
  ASSERT_EQ(mill.status, 0) << mill.err;
  EXPECT_EQ(read_file(d.dir + "/tabs/cutout.rml"), read_file(d.dir + "/cutout.rml"));
  EXPECT_NE(read_file(d.dir + "/tabs/cutout.rml"), read_file(d.dir + "/plain/cutout.rml"));
  for (const char *line : {"tabs: 2 on 1 contour, at ", "1 hole narrower than the 0.8 mm tool is drilled: at "}) {
    const std::string expected = line_of(mill.out, line);
    ASSERT_FALSE(expected.empty()) << line << "\n" << mill.out;
    EXPECT_TRUE(has(b.out, "\n      " + expected + "\n")) << b.out;
  }
}

TEST(Board, JobsRegisterAtTheOrigin) {
  const design d = make_design();
  const std::string out = d.dir + "/board";
  ASSERT_EQ(run_kel({"board", d.traces, d.interior, out, "--origin", "5,3"}).status, 0);
  const std::vector<contour> traces = rml_contours(read_file(out + "/traces.rml")),
                             cutout = rml_contours(read_file(out + "/cutout.rml"));
  ASSERT_EQ(traces.size(), 4u);  // four passes around the pad
  ASSERT_EQ(cutout.size(), 6u);  // around the board and inside the hole, three levels each
  auto smallest = [](const std::vector<contour> &all) {
    return *std::min_element(all.begin(), all.end(),
                             [](const contour &a, const contour &b) { return a.size[0] < b.size[0]; });
  };
  const contour around_pad = smallest(traces), in_hole = smallest(cutout);
  const double origin[2] = {5, 3};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k ? "y" : "x");
    EXPECT_NEAR(around_pad.centre[k], in_hole.centre[k], 0.01);
    EXPECT_NEAR(around_pad.centre[k], origin[k] + pad_centre[k], 0.03);  // a pixel, and truncation
  }
}

TEST(Board, RefusesBeforeWritingAnything) {
  const design d = make_design();
  const std::string small = d.dir + "/small.png", coarse = d.dir + "/coarse.png", file = d.dir + "/file";
  draw(small, 200, 300, {{20, 20, 180, 280}});
  draw(coarse, nx, ny, {board_box}, {pad}, 500);
  write_file(file, "not a folder");
  const std::string out = d.dir + "/board";
  struct refusal {
    const char *what;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refusal> cases = {
      {"the folder is a file",
       {"board", d.traces, d.interior, file},
       "kel: oops -- can't write into " + file + ": it is not a folder\n"},
      {"another size",
       {"board", d.traces, small, out},
       "kel: oops -- " + d.traces + " (400 x 300 px, 10.16 x 7.62 mm) and " + small +
           " (200 x 300 px, 5.08 x 7.62 mm) differ: the images of a board's jobs must have one size and "
           "resolution\n"},
      {"another resolution",
       {"board", d.traces, coarse, out},
       "kel: oops -- " + d.traces + " (400 x 300 px, 10.16 x 7.62 mm) and " + coarse +
           " (400 x 300 px, 20.32 x 15.24 mm) differ: the images of a board's jobs must have one size and "
           "resolution\n"},
      {"a preview over an input",
       {"board", d.dir + "/traces.png", d.interior, d.dir},
       "kel: oops -- can't write " + d.dir + "/traces.png: it is the input file\n"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    const split r = run_kel(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(out));
  }
  EXPECT_EQ(read_file(file), "not a folder");
  EXPECT_EQ(files_in(d.dir),
            (std::vector<std::string>{"coarse.png", "file", "interior.png", "small.png", "traces.png"}));
}

// Every file of a folder, hidden ones too, by name -> contents.
std::map<std::string, std::string> contents_of(const std::string &dir) {
  std::map<std::string, std::string> all;
  for (const std::string &name : list_dir(dir)) all[name] = read_file(dir + "/" + name);
  return all;
}

// A refusal or a failed write leaves the folder as it was: the files of an earlier run stay byte
// for byte, and nothing is added, not even a temporary file or the lock.
TEST(Board, WholeOrNothing) {
  const design d = make_design();
  const std::string out = d.dir + "/board", examples = std::string(KEL_SOURCE_DIR) + "/examples";
  ASSERT_EQ(run_kel({"board", d.traces, d.interior, out, "--origin", "1,1"}).status, 0);
  const std::map<std::string, std::string> before = contents_of(out);
  ASSERT_EQ(before.size(), 4u);
  // The example of the README too, at an origin that leaves the iModela's area.
  struct refusal {
    const char *what;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refusal> cases = {
      {"the cut-out leaves the area",
       {"board", d.traces, d.interior, out, "--origin", "78,0"},
       "kel: oops -- cutout: job leaves the work area of the iModela (86.0 x 55.0 mm): x 78.61 to 87.55 mm, y 0.61 "
       "to 7.01 mm (--origin 76.45,0 would fit both jobs; --force to write anyway)\n"},
      {"the example leaves the area",
       {"board", examples + "/board.png", examples + "/interior.png", out, "--origin", "62,30"},
       "kel: oops -- traces: job leaves the work area of the iModela (86.0 x 55.0 mm): x 63.61 to 87.64 mm, y 29.76 "
       "to 48.02 mm (--origin 60.36,30 would fit both jobs; --force to write anyway)\n"},
      {"no origin fits (the board at 100 dpi is 56.68 mm deep), a larger machine does",
       {"board", d.traces, d.interior, out, "--dpi", "100"},
       "kel: oops -- cutout: job leaves the work area of the iModela (86.0 x 55.0 mm): x 9.76 to 91.84 mm, y 9.76 "
       "to 66.44 mm (no origin fits both jobs: together they span 82.08 x 56.68 mm; the Modela MDX-15's work area "
       "(152.4 x 101.6 mm) holds them: --machine mdx-15; --force to write anyway)\n"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    const split r = run_kel(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.substr(r.err.find("kel: oops")), c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(contents_of(out), before);
  }
  // The origins suggested fit both jobs.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"board", d.traces, d.interior, d.dir + "/at", "--origin", "76.45,0"},
        {"board", examples + "/board.png", examples + "/interior.png", d.dir + "/example", "--origin", "60.36,30"}}) {
    const split r = run_kel(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // A write that fails half way (the file size limit, as a full device fails it) leaves no file of
  // the run; in a folder the run made, not the folder either.
  for (const std::string &folder : {out, d.dir + "/fresh"}) {
    SCOPED_TRACE(folder);
    const split r = run_split({"/bin/sh", "-c", "ulimit -f 8; trap '' XFSZ; exec \"$0\" \"$@\"", KEL_EXE, "board",
                               d.traces, d.interior, folder, "--origin", "2,2"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "kel: oops -- can't write " + folder + "/")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(contents_of(out), before);
  EXPECT_FALSE(exists(d.dir + "/fresh"));
}

// On a small file system filled up but for a few KB, the second run fails and leaves the first
// run's files as they were.
TEST(Board, FullDeviceLeavesTheFolderAsItWas) {
  const design d = make_design();
  const std::string device = d.dir + "/device", out = device + "/board";
  ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
  if (mount("tmpfs", device.c_str(), "tmpfs", 0, "size=300k") != 0) GTEST_SKIP() << "can't mount a file system";
  struct unmount {
    std::string at;
    ~unmount() { umount(at.c_str()); }
  } unmounted{device};
  ASSERT_EQ(run_kel({"board", d.traces, d.interior, out}).status, 0);
  const std::map<std::string, std::string> before = contents_of(out);
  // The rest of the device taken but 8 KB, less than the next run writes.
  {
    const int fd = open((device + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) == ssize_t(block.size())) {
    }
    close(fd);
    ASSERT_EQ(truncate((device + "/filler").c_str(), std::filesystem::file_size(device + "/filler") - 8192), 0);
  }
  const split r = run_kel({"board", d.traces, d.interior, out, "--tool", "0.3", "--passes", "12"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "kel: oops -- can't write " + out + "/")) << r.err;
  EXPECT_EQ(contents_of(out), before);
}

// Runs on one folder never mix: each leaves the four files of one run, and a run that finds the
// folder held waits for it, saying which process holds it.
TEST(Board, RunsOnOneFolderNeverMix) {
  const design d = make_design();
  const std::string out = d.dir + "/board";
  const std::vector<std::string> origins = {"1,1", "2,2"};
  std::vector<std::map<std::string, std::string>> alone;
  for (const std::string &origin : origins) {
    const std::string own = d.dir + "/" + origin;
    ASSERT_EQ(run_kel({"board", d.traces, d.interior, own, "--origin", origin}).status, 0);
    alone.push_back(contents_of(own));
  }
  for (int pair = 0; pair < 8; ++pair) {
    SCOPED_TRACE(pair);
    split r[2];
    std::thread runs[2];
    for (int k = 0; k < 2; ++k)
      runs[k] = std::thread([&, k] { r[k] = run_kel({"board", d.traces, d.interior, out, "--origin", origins[k]}); });
    for (std::thread &t : runs) t.join();
    EXPECT_EQ(r[0].status, 0) << r[0].err;
    EXPECT_EQ(r[1].status, 0) << r[1].err;
    const std::map<std::string, std::string> now = contents_of(out);
    EXPECT_TRUE(now == alone[0] || now == alone[1]);
  }

  // The folder held by another process: the run waits until it lets go.
  const std::string lock = out + "/.kel-board.lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);  // not the run's to inherit
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const std::string pid = std::to_string(getpid());
  ASSERT_EQ(write(fd, (pid + "\n").data(), pid.size() + 1), ssize_t(pid.size() + 1));
  std::thread holder([&] {
    usleep(300000);
    unlink(lock.c_str());  // as a run lets go: the file removed, then unlocked
    close(fd);
  });
  const split r = run_kel({"board", d.traces, d.interior, out, "--origin", origins[0]});
  holder.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kel: waiting for the run of kel board that is writing into " + out + " (process " + pid + ")\n");
  EXPECT_EQ(contents_of(out), alone[0]);
}

// The traces job takes the tool options directly, the cut-out the --cutout- ones: each lands in
// its own job alone, as kel mill writes it.
TEST(Board, ToolOptionsOfEachJob) {
  const design d = make_design();
  const std::string out = d.dir + "/board";
  const std::vector<std::string> traces = {"--tool", "0.2", "--passes", "2", "--overlap", "0.3", "--zmin", "-0.15"},
                                 cutout = {"--cutout-tool", "1", "--cutout-depth", "1.6", "--cutout-step", "0.8"};
  const split b = run_kel(std::vector<std::string>{"board", d.traces, d.interior, out} + traces + cutout);
  ASSERT_EQ(b.status, 0) << b.err;
  const split t = run_kel({"mill", d.traces, d.dir + "/traces.rml", "--tool", "0.2", "--passes", "2", "--overlap",
                           "0.3", "--zmin", "-0.15"}),
              c = run_kel({"mill", d.interior, d.dir + "/cutout.rml", "--tool", "1", "--passes", "1", "--depth", "1.6",
                           "--step", "0.8"});
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(read_file(out + "/traces.rml"), read_file(d.dir + "/traces.rml"));
  EXPECT_EQ(read_file(out + "/cutout.rml"), read_file(d.dir + "/cutout.rml"));
  EXPECT_EQ(line_of(b.out, "traces: "), "traces: 0.2 mm tool, 2 passes, 0.15 mm deep");
  EXPECT_EQ(line_of(b.out, "cutout: "), "cutout: 1 mm tool, 1 pass, 1.6 mm deep in steps of 0.8 mm");

  // A setting at fault is named by the option that sets it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> faults = {
      {{"--cutout-tool", "-1"}, "--cutout-tool must be a finite diameter above 0 mm, not -1"},
      {{"--tool", "0"}, "--tool must be a finite diameter above 0 mm, not 0"},
  };
  for (const auto &f : faults) {
    const split r = run_kel(std::vector<std::string>{"board", d.traces, d.interior, d.dir + "/none"} + f.first);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kel: oops -- " + f.second + "\n");
  }
  EXPECT_FALSE(exists(d.dir + "/none"));
}

}  // namespace
