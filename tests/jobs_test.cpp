// The whole jobs as a program calls them: settings refused by name, the job measure, and the
// panel check that kel array and kel_path_array share.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

std::string option(const std::string &name) { return "--" + name; }

// The first fault of the isolation settings, each setting named by its field.
std::string isolate_fault(const kel_isolate_settings &s) {
  const std::optional<kel_setting_fault> f = kel_check_isolate(&s);
  return f ? f->setting + ": " + kel_fault_line(*f) : "";
}

}  // namespace

TEST(Jobs, FaultLinesNameSettingsAsTheProgramCallsThem) {
  const kel_setting_fault f{"step", "{step} divides the cut of {depth}: give {depth}"};
  EXPECT_EQ(kel_fault_line(f), "step divides the cut of depth: give depth");
  EXPECT_EQ(kel_fault_line(f, option), "--step divides the cut of --depth: give --depth");
  // An unclosed brace is text.
  EXPECT_EQ(kel_fault_line({"x", "{x} is {odd"}, option), "--x is {odd");
}

TEST(Jobs, IsolationSettingsAreRefusedByName) {
  struct row {
    const char *what;
    std::function<void(kel_isolate_settings &)> set;
    const char *fault;
  };
  const std::vector<row> rows = {
      {"defaults", [](kel_isolate_settings &) {}, ""},
      {"threshold", [](kel_isolate_settings &s) { s.threshold = 2; },
       "threshold: threshold must be from 0 to 1, not 2"},
      {"tool", [](kel_isolate_settings &s) { s.tool = 0; }, "tool: tool must be a finite diameter above 0 mm, not 0"},
      {"offset", [](kel_isolate_settings &s) { s.offset = -1.0f; },
       "offset: offset must be a finite distance of at least 0 mm, not -1"},
      {"both tolerances", [](kel_isolate_settings &s) { s.error = 1.0f, s.tolerance = 0.1f; },
       "error: error (pixels) and tolerance (mm) both set the contour tolerance: give one of them"},
      {"step alone", [](kel_isolate_settings &s) { s.step = 0.5; }, "step: step divides the cut of depth: give depth"},
      {"drill alone", [](kel_isolate_settings &s) { s.drill = true; }, "drill: drill plunges to depth: give depth"},
      {"tab width alone", [](kel_isolate_settings &s) { s.tab_width = 2.0; },
       "tab_width: tab_width shapes the tabs of tabs: give tabs"},
      {"tabs without depth", [](kel_isolate_settings &s) { s.tabs = 4; },
       "tabs: tabs leaves bridges in the cut of depth: give depth"},
      // The tabs' own ranges, under the isolation's names for them.
      {"no tabs", [](kel_isolate_settings &s) { s.depth = 1.7, s.tabs = 0; }, "tabs: tabs must be at least 1, not 0"},
      {"tall tabs", [](kel_isolate_settings &s) { s.depth = 1.7, s.tabs = 2, s.tab_height = 2.0; },
       "tab_height: tab_height must be a finite height above 0 mm and below the depth of 1.7 mm, not 2"},
  };
  for (const row &r : rows) {
    kel_isolate_settings s;
    r.set(s);
    EXPECT_EQ(isolate_fault(s), r.fault) << r.what;
  }
}

TEST(Jobs, AJobRefusesWhatItsCheckRefuses) {
  kel_isolate_settings s;
  s.input = "board.png";
  s.tool = 0;
  const std::string out = fails([&] { kel_isolate(&s, kel_climb); });
  EXPECT_TRUE(has(out, "kel: oops -- isolation: tool must be a finite diameter above 0 mm, not 0\n")) << out;
}

TEST(Jobs, TheMeasureFollowsTheWritersOrderAndPhases) {
  // Two segments on a 11 x 11 grid of 10 x 10 mm: the writers cut the last one first.
  kel_vars v = grid(11, 11, 1, 10, 10);
  build_path(&v, 2, {{{0, 10}, {10, 10}}, {{0, 0}, {0, 5}}});
  const kel_job_measure all = kel_measure_job(&v, kel_climb, 100, 1);
  ASSERT_EQ(all.phases.size(), 1u);
  const kel_job_figures &f = all.phases[0];
  EXPECT_EQ(f.segments, 2u);
  EXPECT_EQ(f.points, 4u);
  EXPECT_DOUBLE_EQ(f.cutting, 15);  // 5 mm up the left side, then 10 mm along the front
  EXPECT_DOUBLE_EQ(f.travel, 5);    // from (0, 5) to (0, 0)
  EXPECT_DOUBLE_EQ(f.down, 2);      // from 1 mm to the surface, twice (a two-axis job at zmin 0)
  EXPECT_DOUBLE_EQ(f.up, 2);
  EXPECT_DOUBLE_EQ(all.low[0], 0);
  EXPECT_DOUBLE_EQ(all.high[0], 10);
  EXPECT_DOUBLE_EQ(all.high[1], 10);
  // Phases by stored segment: the move to a segment counts to its phase.
  const std::vector<uint32_t> phase = {0, 1};
  const kel_job_measure split = kel_measure_job(&v, kel_climb, 100, 1, &phase, 2);
  EXPECT_DOUBLE_EQ(split.phases[1].cutting, 5);
  EXPECT_DOUBLE_EQ(split.phases[0].cutting, 10);
  EXPECT_DOUBLE_EQ(split.phases[0].travel, 5);
  EXPECT_DOUBLE_EQ(split.phases[0].up + split.phases[1].up, 2);
  // A grid the writers refuse is not complete.
  kel_vars flat = grid(1, 11, 1, 0, 10);
  build_path(&flat, 2, {{{0, 0}}});
  EXPECT_FALSE(kel_measure_job(&flat, kel_climb, 100, 1).complete);
}

TEST(Jobs, APanelIsCheckedAsTheArrayWouldFormIt) {
  kel_vars v = grid(11, 11, 1, 10, 10);
  build_path(&v, 2, {{{0, 0}, {10, 10}}});
  struct row {
    int nx, ny;
    float gx, gy;
    const char *fault;
    bool of_input;
  };
  const std::vector<row> rows = {
      {2, 3, 1, 1, "", false},
      {0, 1, 0, 0, "--copies must be at least 1 along x and y, not 0,1", false},
      {2, 1, NAN, 0, "--gap must be finite, in mm, not nan,0", false},
      {2, 1, -10, 0, "--gap must be above minus a copy's size (-10,-10 mm), not -10,0", false},
      {1, 1600000, 0, 0,
       "the panel of --copies 1,1600000 and --gap 0,0 gives a grid of more positions than a .path file holds "
       "(2147483647 along x and z, 16777216 along y)",
       true},
  };
  for (const row &r : rows) {
    const std::optional<kel_setting_fault> f = kel_check_path_array(&v, r.nx, r.ny, r.gx, r.gy);
    EXPECT_EQ(f ? kel_fault_line(*f, option) : "", r.fault);
    if (f) {
      EXPECT_EQ(f->of_input, r.of_input) << r.fault;
    }
  }
}

TEST(Jobs, APartBeyondWhatTheGridsHoldIsRefused) {
  // Pixels of 1e-20 mm put the tools' reach beyond any raster; a stock a parsec deep beyond the
  // z grid's 32 bits.
  struct row {
    double dx, stock_top;
    const char *line;
  };
  const std::vector<row> rows = {
      {1e-20, 0,
       "kel: oops -- part job: the tools reach 3.575e+20 pixels around the part, more than 1048576: "
       "give a lower resolution\n"},
      {10, 3e19,
       "kel: oops -- part job: the part's depth and the stock's top, 3e+19 mm, is more than 2147483647 z "
       "units of 0.001 mm\n"},
  };
  for (const row &r : rows) {
    kel_vars v = grid(3, 3, 1, r.dx, r.dx, 1);
    uint32_t samples[3][3] = {{0, 0, 0}, {0, 255, 0}, {0, 0, 0}};
    uint32_t *rows[3] = {samples[0], samples[1], samples[2]};
    v.array = rows;
    v.bit_depth = 8;
    kel_part_settings s;
    s.stock_top = r.stock_top;
    EXPECT_EQ(fails([&] { kel_part(&v, &s); }), r.line);
  }
}

TEST(Jobs, EachToolsFileIsNamedFromTheOutput) {
  const struct {
    const char *output, *name, *file;
  } cases[] = {
      {"part.rml", "rough", "part-rough.rml"},
      {"out/part.v2.rml", "finish", "out/part.v2-finish.rml"},
      {"out.d/part", "rest", "out.d/part-rest"},
      {"out/.rml", "rough", "out/.rml-rough"},
  };
  for (const auto &c : cases) EXPECT_EQ(kel_tool_job_file(c.output, c.name), c.file) << c.output;
}

// RML has no tool change: a file for each tool, named from the output, each the job alone; G-code
// holds both in one program with the change between them.
TEST(Jobs, JobsOfSeveralToolsGoToTheirFilesAsTheMachineTakesThem) {
  const std::string dir = scratch();
  kel_vars a = grid(11, 11, 1, 1, 1, 0, 0, 0, -0.1), b = grid(11, 11, 1, 1, 1, 0, 0, 0, -0.2);
  build_path(&a, 2, {{{0, 0}, {10, 0}}});
  build_path(&b, 2, {{{0, 10}, {10, 10}}});
  kel_tool_job jobs[2];
  jobs[0] = {&a, "3.175 mm flat end mill", 1, "rough", ""};
  jobs[1] = {&b, "1.5875 mm ball end mill", 2, "finish", "zero it on the bed"};
  kel_machine rml, gcode;
  ASSERT_TRUE(kel_find_machine("imodela", &rml));
  ASSERT_TRUE(kel_find_machine("grbl", &gcode));
  std::vector<std::string> files;
  capture([&] { files = kel_write_tool_jobs(jobs, 2, dir + "/part.rml", &rml, 4, 1, 1); });
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/part-rough.rml", dir + "/part-finish.rml"}));
  EXPECT_FALSE(exists(dir + "/part.rml"));
  capture([&] { kel_write_rml_mapped(&a, (dir + "/a.rml").c_str(), 4, 1, 1, 100, "", kel_rows_true); });
  EXPECT_EQ(read_file(dir + "/part-rough.rml"), read_file(dir + "/a.rml"));
  capture([&] { kel_write_rml_mapped(&b, (dir + "/b.rml").c_str(), 4, 1, 1, 100, "", kel_rows_true); });
  EXPECT_EQ(read_file(dir + "/part-finish.rml"), read_file(dir + "/b.rml"));

  // One tool: its file is the output itself.
  capture([&] { files = kel_write_tool_jobs(jobs, 1, dir + "/one.rml", &rml, 4, 1, 1); });
  EXPECT_EQ(files, std::vector<std::string>{dir + "/one.rml"});
  EXPECT_EQ(read_file(dir + "/one.rml"), read_file(dir + "/a.rml"));

  capture([&] { files = kel_write_tool_jobs(jobs, 2, dir + "/part.nc", &gcode, 4, 1, 2); });
  EXPECT_EQ(files, std::vector<std::string>{dir + "/part.nc"});
  const std::string nc = read_file(dir + "/part.nc");
  EXPECT_TRUE(has(nc, "G1 Z-0.100 ")) << nc;
  EXPECT_TRUE(has(nc,
                  "(MSG, change to tool 2, the 1.5875 mm ball end mill; zero it on the bed; then)\n"
                  "(MSG, resume)\nM0\n"))
      << nc;
  EXPECT_TRUE(has(nc, "G1 Z-0.200\n")) << nc;

  EXPECT_EQ(fails([&] { kel_write_tool_jobs(jobs, 2, "-", &rml, 4, 1, 1); }),
            "kel: oops -- the iModela takes one file for each of the 2 tools: name an output file, not -\n");
  jobs[1].name = "rough";
  EXPECT_EQ(fails([&] { kel_write_tool_jobs(jobs, 2, dir + "/again.rml", &rml, 4, 1, 1); }),
            "kel: oops -- the jobs of several tools need names of their own, not \"rough\"\n");
  EXPECT_FALSE(exists(dir + "/again-rough.rml"));
}
