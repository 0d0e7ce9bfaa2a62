// Tools described in files: reading them strictly, finding them by name, file or diameter, the
// list kel tools prints, and a V-bit's cut width against the depth the job writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// A user's V-bit with every key.
const std::string own =
    "name = \"Bench V-bit\"\n"  // line 1
    "kind = \"v-bit\"\n"
    "diameter = 3\n"
    "angle = 45\n"
    "tip = 0.15\n"  // line 5
    "flutes = 2\n"
    "flute-length = 2.5\n"
    "[feeds]\n"
    "speed = 3\n"
    "plunge = 0.5\n"  // line 10
    "rpm = 9000\n";

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// KEL_TOOLS for the processes started, and the finder called, while it lives.
struct tools_variable {
  explicit tools_variable(const std::string &folders) { setenv("KEL_TOOLS", folders.c_str(), 1); }
  ~tools_variable() { unsetenv("KEL_TOOLS"); }
};

// A 3 mm square board at 1000 dpi with two pads 0.4 mm apart, and its name.
std::string two_pads(const std::string &dir) {
  std::vector<std::vector<uint32_t>> rows(118, std::vector<uint32_t>(118, 0));
  for (int y = 30; y < 88; ++y)
    for (int x = 20; x < 98; ++x)
      if (x < 51 || x > 66) rows[y][x] = 255;
  write_grey_png(dir + "/pads.png", rows, 1000);
  return dir + "/pads.png";
}

// The first cutting depth of a G-code file (mm below 0), or NAN.
double gcode_depth(const std::string &text) {
  const size_t at = text.find("G1 Z-");
  return at == std::string::npos ? NAN : std::stod(text.substr(at + 5));
}

// The cutting depth of an RML file at 100 units per mm, from its "!PZ<zmin>,<z_up>;".
double rml_depth(const std::string &text) {
  const size_t at = text.find("!PZ");
  return at == std::string::npos ? NAN : -std::stod(text.substr(at + 3)) / 100;
}

TEST(Tools, FileIsReadWithEveryKey) {
  const std::string dir = scratch(), file = dir + "/bench.toml";
  write_file(file, own);
  const kel_tool t = kel_read_tool(file.c_str());
  EXPECT_EQ(t.key, "bench");
  EXPECT_EQ(t.name, "Bench V-bit");
  EXPECT_TRUE(t.v_bit());
  EXPECT_EQ(t.diameter, 3);
  EXPECT_EQ(t.angle, 45);
  EXPECT_EQ(t.tip, 0.15);
  EXPECT_EQ(t.flutes, 2);
  EXPECT_EQ(t.flute_length, 2.5);
  EXPECT_EQ(t.speed, 3);
  EXPECT_EQ(t.plunge, 0.5);
  EXPECT_EQ(t.rpm, 9000);
  EXPECT_EQ(kel_tool_text(t), "0.15 mm 45-degree V-bit");
  // The cone reaches (3 - 0.15) / (2 tan 22.5) = 3.44 mm: the flute's 2.5 mm is shorter.
  EXPECT_DOUBLE_EQ(kel_tool_reach(t), 2.5);
  EXPECT_DOUBLE_EQ(kel_tool_width(t, 1), 0.15 + 2 * std::tan(22.5 * M_PI / 180));
  EXPECT_DOUBLE_EQ(kel_tool_width(t, 10), 3);  // no wider than the shank

  // The optional keys left out, and the other kinds' widths.
  std::string flat = "name = \"f\"\nkind = \"flat\"\ndiameter = 0.8\nflutes = 2\n";
  write_file(file, flat);
  const kel_tool f = kel_read_tool(file.c_str());
  EXPECT_FALSE(f.flute_length || f.speed || f.plunge || f.rpm);
  EXPECT_DOUBLE_EQ(kel_tool_width(f, 0.05), 0.8);
  EXPECT_TRUE(std::isinf(kel_tool_reach(f)));
  write_file(file, replaced(flat, "flat", "ball"));
  const kel_tool b = kel_read_tool(file.c_str());
  EXPECT_DOUBLE_EQ(kel_tool_width(b, 0.1), 2 * std::sqrt(0.1 * 0.7));
  EXPECT_DOUBLE_EQ(kel_tool_width(b, 0.5), 0.8);
  EXPECT_EQ(kel_tool_text(b), "0.8 mm ball end mill");
}

// Every fault of a tool file is refused naming the file, its line and column, as kel trace and
// kel mill read it for --tool.
TEST(Tools, BrokenToolFileIsRefusedAtItsLineAndColumn) {
  const std::string dir = scratch(), file = dir + "/bad.toml";
  const struct {
    std::string from, to, message;
  } cases[] = {
      {"flutes = 2\n", "flutes = 2\ncolour = 1\n", ":7:1: unknown key colour"},
      {"rpm = 9000\n", "rpm = 9000\nfast = 1\n", ":12:1: unknown key feeds.fast"},
      {"\"v-bit\"", "\"router\"", ":2:8: kind must be flat, ball, v-bit or drill, not \"router\""},
      {"diameter = 3", "diameter = 0", ":3:12: diameter must be a diameter in mm above 0, not 0"},
      {"angle = 45", "angle = 180", ":4:9: angle must be an included angle in degrees from 1 to 179, not 180"},
      {"angle = 45", "angle = 0.5", ":4:9: angle must be an included angle in degrees from 1 to 179, not 0.5"},
      {"tip = 0.15", "tip = -1", ":5:7: tip must be a diameter in mm of at least 0, not -1"},
      {"tip = 0.15", "tip = 3", ":5:7: tip must be below the diameter, 3 mm, not 3"},
      {"flutes = 2", "flutes = 2.5", ":6:10: flutes must be a whole number of flutes from 1 to 99, not 2.5"},
      {"flute-length = 2.5", "flute-length = 0", ":7:16: flute-length must be a length in mm above 0, not 0"},
      {"plunge = 0.5", "plunge = \"fast\"", ":10:10: feeds.plunge must be a speed in mm/s above 0, not \"fast\""},
      {"\"v-bit\"", "\"flat\"", ":4:1: angle is for v-bit tools only"},
      {"speed = 3", "speed = 3\nspeed = 4",
       ":10:9: Error while parsing key-value pair: cannot redefine existing integer 'speed'"},
      {"tip = 0.15\n", "", ": tip is missing"},
      {"name = \"Bench V-bit\"\n", "", ": name is missing"},
  };
  for (const auto &c : cases) {
    write_file(file, replaced(own, c.from, c.to));
    const split r = run_kel({"trace", dir + "/none.png", dir + "/out.path", "--tool", file});
    EXPECT_EQ(r.status, 255) << c.to;
    EXPECT_EQ(r.err, "kel: oops -- " + file + c.message + "\n") << c.to;
  }
  const split missing = run_kel({"mill", dir + "/none.png", dir + "/out.rml", "--tool", dir + "/none.toml"});
  EXPECT_EQ(missing.err, "kel: oops -- can't read tool file " + dir + "/none.toml\n");
}

// --tool takes an installed tool by name, a user's folder first (hiding an installed one of the
// same name), a file by its path, or a number; an unknown name is a usage error naming them all.
TEST(Tools, FoundByNameFileOrDiameter) {
  kel_tool t;
  ASSERT_TRUE(kel_find_tool("v-bit-0.1-30", &t));
  EXPECT_EQ(kel_tool_text(t), "0.1 mm 30-degree V-bit");
  EXPECT_EQ(t.key, "v-bit-0.1-30");
  EXPECT_FALSE(kel_find_tool("v-bit-9", &t));
  EXPECT_EQ(t.key, "v-bit-0.1-30");  // untouched

  const std::string dir = scratch(), folder = dir + "/mine";
  run({"/bin/mkdir", folder});
  write_file(folder + "/v-bit-0.1-30.toml", own);
  write_file(dir + "/loose.toml", replaced(own, "Bench", "Loose"));
  {
    tools_variable mine(folder);
    ASSERT_TRUE(kel_find_tool("v-bit-0.1-30", &t));
    EXPECT_EQ(t.name, "Bench V-bit");
    ASSERT_TRUE(kel_find_tool((dir + "/loose.toml").c_str(), &t));
    EXPECT_EQ(t.name, "Loose V-bit");
    const split r = run_kel({"mill", dir + "/none.png", dir + "/o.rml", "--tool", "v-bit-9"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "kel: oops -- unknown tool \"v-bit-9\" (drill-0.6, drill-0.8, drill-1.0, drill-1.2, flat-0.4, flat-0.8, "
              "flat-1.0, flat-3.175, v-bit-0.1-20, v-bit-0.1-30 or v-bit-0.2-60), or give a flat tool's diameter in "
              "mm\n");
  }
}

TEST(Tools, KelToolsListsThemWithAUsersFirst) {
  const std::string dir = scratch();
  write_file(dir + "/bench.toml", own);
  write_file(dir + "/broken.toml", "name = \"x\"\nkind = \"saw\"\n");
  tools_variable mine(dir);
  const split r = run_kel({"tools"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "bench          v-bit  3 mm      45 deg, tip 0.15 mm  Bench V-bit\n"
            "drill-0.6      drill  0.6 mm                         0.6 mm drill\n"
            "drill-0.8      drill  0.8 mm                         0.8 mm drill\n"
            "drill-1.0      drill  1 mm                           1.0 mm drill\n"
            "drill-1.2      drill  1.2 mm                         1.2 mm drill\n"
            "flat-0.4       flat   0.4 mm                         0.4 mm flat end mill\n"
            "flat-0.8       flat   0.8 mm                         0.8 mm flat end mill\n"
            "flat-1.0       flat   1 mm                           1.0 mm flat end mill\n"
            "flat-3.175     flat   3.175 mm                       3.175 mm flat end mill\n"
            "v-bit-0.1-20   v-bit  3.175 mm  20 deg, tip 0.1 mm   0.1 mm 20-degree V-bit\n"
            "v-bit-0.1-30   v-bit  3.175 mm  30 deg, tip 0.1 mm   0.1 mm 30-degree V-bit\n"
            "v-bit-0.2-60   v-bit  3.175 mm  60 deg, tip 0.2 mm   0.2 mm 60-degree V-bit\n");
  EXPECT_EQ(r.err, "kel: skipped " + dir + "/broken.toml:2:8: kind must be flat, ball, v-bit or drill, not \"saw\"\n");
}

// A flat tool file cuts as its diameter given as a number: the same RML bytes at the same speed
// (RML plunges at the cutting speed, so the tool's plunge is not taken), one report line more.
// On G-code the tool's feeds replace the machine's, and --speed wins over the tool's.
TEST(Tools, FlatToolFileCutsAsItsDiameterWithItsFeeds) {
  const std::string dir = scratch(), pads = two_pads(dir);
  const split number = run_kel({"mill", pads, dir + "/n.rml", "--tool", "0.4", "--origin", "1,1"});
  const split named = run_kel({"mill", pads, dir + "/t.rml", "--tool", "flat-0.4", "--speed", "4", "--origin", "1,1"});
  ASSERT_EQ(number.status, 0) << number.err;
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(read_file(dir + "/t.rml"), read_file(dir + "/n.rml"));
  EXPECT_EQ(named.out, replaced(replaced(number.out, "n.rml", "t.rml"), "   1 place",
                                "   tool: 0.4 mm flat end mill\n   1 place"));

  // flat-0.4: 2 mm/s cutting, 0.5 mm/s plunge, 12000 rpm; the GRBL router's 10000 rpm replaced.
  ASSERT_EQ(run_kel({"mill", pads, dir + "/t.nc", "--machine", "grbl", "--tool", "flat-0.4", "--origin", "1,1"}).status,
            0);
  const std::string feeds = read_file(dir + "/t.nc");
  EXPECT_TRUE(has(feeds, "M3 S12000.000\n")) << feeds;
  EXPECT_TRUE(has(feeds, "G1 Z-0.100 F30.000\n")) << feeds;
  EXPECT_TRUE(has(feeds, " F120.000\n")) << feeds;
  ASSERT_EQ(run_kel({"mill", pads, dir + "/s.nc", "--machine", "grbl", "--tool", "flat-0.4", "--speed", "3", "--origin",
                     "1,1"})
                .status,
            0);
  EXPECT_TRUE(has(read_file(dir + "/s.nc"), " F180.000\n"));
}

// --width W of a V-bit: the depth written, with the bit's angle and tip, gives back W within the
// machine's unit, and the isolation's tool is that width (as the report and the joined-copper
// line show it); rs274 accepts the program.
TEST(Tools, VBitCutsTheWidthAskedWithinTheMachineUnit) {
  const std::string dir = scratch(), pads = two_pads(dir);
  const struct {
    const char *tool, *machine;
    double width;
    const char *line;
  } cases[] = {
      {"v-bit-0.1-30", "grbl", 0.2, "tool: 0.1 mm 30-degree V-bit, cut 0.20 mm wide at 0.187 mm deep"},
      {"v-bit-0.1-20", "grbl", 0.3, "tool: 0.1 mm 20-degree V-bit, cut 0.30 mm wide at 0.567 mm deep"},
      {"v-bit-0.2-60", "linuxcnc", 0.35, "tool: 0.2 mm 60-degree V-bit, cut 0.35 mm wide at 0.130 mm deep"},
      {"v-bit-0.2-60", "imodela", 0.5, "tool: 0.2 mm 60-degree V-bit, cut 0.50 mm wide at 0.260 mm deep"},
      {"v-bit-0.1-30", "mdx-20", 0.25, "tool: 0.1 mm 30-degree V-bit, cut 0.25 mm wide at 0.275 mm deep"},
  };
  for (const auto &c : cases) {
    kel_machine m;
    kel_tool t;
    ASSERT_TRUE(kel_find_machine(c.machine, &m));
    ASSERT_TRUE(kel_find_tool(c.tool, &t));
    const std::string out = dir + "/" + c.tool + "-" + c.machine + (m.gcode() ? ".nc" : ".rml");
    char width[16];
    snprintf(width, sizeof width, "%g", c.width);
    const split r = run_kel({"mill", pads, out, "--machine", c.machine, "--tool", c.tool, "--width", width, "--origin",
                             "1,1", "--speed", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "   " + std::string(c.line) + "\n")) << r.out;
    const std::string text = read_file(out);
    const double depth = m.gcode() ? gcode_depth(text) : rml_depth(text) * 100 / m.units;
    const double cut = t.tip + 2 * depth * std::tan(t.angle / 2 * M_PI / 180);
    EXPECT_LE(std::fabs(cut - c.width), 1 / m.units + 1e-9) << c.tool << " on " << c.machine << ": " << depth;
    // The pads 0.4 mm apart stay apart for every width here but the widest, 0.5 mm.
    EXPECT_EQ(has(r.out, "closer than the 0.5 mm tool"), c.width == 0.5) << r.out;
    if (m.gcode() && !interpreter().empty()) {
      const split i = run_split({"/usr/bin/env", "HOME=" + scratch(), interpreter(), "-g", out});
      EXPECT_EQ(i.err, "executing\n") << out;
      EXPECT_TRUE(has(i.out, "PROGRAM_END()")) << out;
    }
  }
  // Without --width the cut is as wide as the bit at --zmin.
  const split z = run_kel({"mill", pads, dir + "/z.nc", "--machine", "grbl", "--tool", "v-bit-0.1-30", "--zmin", "-0.1",
                           "--origin", "1,1"});
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_TRUE(has(z.out, "   tool: 0.1 mm 30-degree V-bit, cut 0.15 mm wide at 0.100 mm deep\n")) << z.out;
  // kel trace takes the width at 0.1 mm deep: 0.1 + 0.2 tan(15 degrees), 0.154 mm.
  ASSERT_EQ(run_kel({"trace", pads, dir + "/v.path", "--tool", "v-bit-0.1-30"}).status, 0);
  ASSERT_EQ(run_kel({"trace", pads, dir + "/n.path", "--tool", "0.154"}).status, 0);
  EXPECT_EQ(read_file(dir + "/v.path"), read_file(dir + "/n.path"));
}

TEST(Tools, WidthTheBitCannotCutIsRefused) {
  const std::string dir = scratch(), wide = dir + "/wide.toml";
  write_file(wide, replaced(own, "angle = 45", "angle = 150"));
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--tool", "v-bit-0.1-30", "--width", "0.05"},
       "--width 0.05 mm is narrower than the 0.1 mm tip of the 0.1 mm 30-degree V-bit"},
      {{"--tool", "v-bit-0.1-30", "--width", "0.1"},
       "--width 0.1 mm takes no depth of the 0.1 mm 30-degree V-bit on the GRBL router (0.001 mm a unit): ask a "
       "wider cut"},
      {{"--tool", "v-bit-0.1-20", "--width", "4"},
       "--width 4 mm takes a cut 11.1 mm deep, and the 0.1 mm 20-degree V-bit cuts at most 8.72 mm deep (3.175 mm "
       "wide)"},
      {{"--tool", wide, "--width", "3.5"},
       "--width 3.5 mm takes a cut 0.449 mm deep, and the 0.15 mm 150-degree V-bit cuts at most 0.382 mm deep (3 mm "
       "wide)"},
      {{"--tool", wide, "--width", "0.2"},
       "--width 0.2 mm is not cut within a unit by the 0.15 mm 150-degree V-bit on the GRBL router (0.001 mm a "
       "unit): a unit deeper or shallower cuts 0.1948 or 0.2022 mm"},
      {{"--tool", "v-bit-0.1-30", "--width", "0"}, "--width must be a finite width above 0 mm, not 0"},
      {{"--tool", "v-bit-0.1-30", "--width", "0.2", "--zmin", "-0.1"},
       "--width and --zmin both set the cut depth: give one of them"},
      {{"--tool", "flat-0.4", "--width", "0.2"}, "--width sets the depth of a V-bit's cut: give a V-bit as --tool"},
      {{"--tool", "0.4", "--width", "0.2"}, "--width sets the depth of a V-bit's cut: give a V-bit as --tool"},
      {{"--tool", "drill-0.8"}, "--tool the 0.8 mm drill drills holes: give an end mill or a V-bit"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"mill", dir + "/none.png", dir + "/o.nc", "--machine", "grbl"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const split r = run_kel(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "kel: oops -- " + c.message + "\n");
  }
}

}  // namespace
