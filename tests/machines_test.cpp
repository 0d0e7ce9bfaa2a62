// Machines described in files: the installed profiles, a user's own file, broken files, and the
// folders --machine NAME and kel machines look in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"
#include "tolvar_imodela/rml.h"

using namespace testing_support;

namespace {

// 11 x 11 grid over 10 mm at the origin: one square 2 mm from the corner, 6 mm a side.
const std::string square = "2\nmm mm\n11 11 1\n10 10 0\n0 0 -0.2\n.\n2 2\n8 2\n8 8\n2 8\n2 2\n";

// A user's RML machine at 200 units per mm with a rapid speed for the estimate.
const std::string own =
    "name = \"Bench mill\"\n"  // line 1
    "dialect = \"rml\"\n"
    "units = 200\n"
    "[area]\n"
    "x = 20\n"  // line 5
    "y = 20\n"
    "z = 5\n"
    "[speed]\n"
    "fastest = 3\n"
    "plunge = 2\n"  // line 10
    "rapid = 10\n"
    "[travel]\n"
    "height = 0.5\n";

// KEL_MACHINES for the processes started while it lives.
struct machines_variable {
  explicit machines_variable(const std::string &folders) { setenv("KEL_MACHINES", folders.c_str(), 1); }
  ~machines_variable() { unsetenv("KEL_MACHINES"); }
};

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The installed Roland profiles write the bytes of the RML writer at their units, on the
// placement with the grid's last row at ymin; on the iModela that is tolvar's file of the path
// moved one row down.
TEST(Machines, RolandProfilesWriteTheWriterAtTheirUnits) {
  const std::string dir = scratch(), path = dir + "/square.path", lower = dir + "/lower.path";
  write_file(path, square);
  write_file(lower, "2\nmm mm\n11 11 1\n10 10 0\n0 0 -0.2\n.\n2 3\n8 3\n8 9\n2 9\n2 3\n");
  result t = run({TOLVAR_EXE, lower, dir + "/tolvar.rml", "3", "5", "4", "-0.2", "1.5", "0"});
  ASSERT_EQ(t.status, 0);
  const struct {
    const char *machine;
    double units;
  } profiles[] = {{"imodela", 100}, {"mdx-15", 40}, {"mdx-20", 40}};
  for (const auto &p : profiles) {
    const std::string out = dir + "/" + p.machine + ".rml", expected = dir + "/" + p.machine + "-expected.rml";
    split k = run_kel({"mill", path, out, "--machine", p.machine, "--speed", "3", "--origin", "5,4", "--z-up", "1.5",
                       "--direction", "conventional", "--order", "stored"});
    ASSERT_EQ(k.status, 0) << p.machine << ": " << k.err;
    kel_vars v = read_path(path);
    v.xmin = 5;
    v.ymin = 4;
    capture([&] { kel_write_rml_mapped(&v, expected.c_str(), 3, 0, 1.5f, p.units, "kel: oops -- ", kel_rows_true); });
    EXPECT_EQ(read_file(out), read_file(expected)) << p.machine;
  }
  EXPECT_EQ(read_file(dir + "/imodela.rml"), read_file(dir + "/tolvar.rml"));
}

TEST(Machines, UserWrittenMachineFileIsTakenWithAllItsLimits) {
  const std::string dir = scratch(), path = dir + "/square.path", file = dir + "/bench.toml";
  write_file(path, square);
  write_file(file, own);
  split r = run_kel({"mill", path, dir + "/b.rml", "--machine", file, "--speed", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 200 units per mm, the file's travel height 0.5 mm: depth -0.2 mm is -40, z up 100; (2, 2)
  // is 2 mm right and 8 mm up (row 2 of 11, the last row at 0).
  const std::string rml = read_file(dir + "/b.rml");
  EXPECT_EQ(rml.substr(0, rml.find('\n') + 1), "PA;PA;VS2.0;!VZ2.0;!PZ-40,100;!MC1;\n");
  EXPECT_TRUE(has(rml, "\nPU400,1600;PD400,1600;PD1600,1600;")) << rml;
  // 24 mm of cutting at 2 mm/s, the 0.7 mm plunge at 2 mm/s and the lift at the rapid 10 mm/s:
  // 12.42 s.
  EXPECT_TRUE(has(r.out, "wrote " + dir +
                             "/b.rml for the Bench mill (0.005 mm per unit)\n"
                             "   segments: 1, points: 5\n"
                             "   cutting: 24.0 mm, travel: 0.0 mm\n"
                             "   extent: x 2.00 to 8.00 mm, y 2.00 to 8.00 mm\n"
                             "   estimated time: 12 s (0 min 12 s) at 2.0 mm/s, rapids at 10.0 mm/s\n"))
      << r.out;

  const struct {
    std::vector<std::string> args;
    std::string message;
  } limits[] = {
      {{"--speed", "3.5"},
       "speed 3.5 mm/s is above the Bench mill's fastest, 3.0 mm/s (the machine file's limit; --force does not pass "
       "it)"},
      {{"--speed", "2.5"},
       "speed 2.5 mm/s is above the Bench mill's fastest plunge, 2.0 mm/s (the machine file's limit; --force does not "
       "pass it)"},
      {{"--speed", "2", "--origin", "15,0"},
       "job leaves the work area of the Bench mill (20.0 x 20.0 mm): x 17.00 to 23.00 mm, y 2.00 to 8.00 mm "
       "(--origin 12,0 would fit it; --force to write anyway)"},
      {{"--speed", "2", "--zmin", "-4.6"},
       "depth -4.600 mm to 0.500 mm leaves the Bench mill's 5.0 mm of z travel (--force to write anyway)"},
  };
  for (const auto &c : limits) {
    std::vector<std::string> args{"mill", path, dir + "/no.rml", "--machine", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    split refused = run_kel(args);
    EXPECT_EQ(refused.status, 255) << c.message;
    EXPECT_EQ(refused.err, "kel: oops -- " + c.message + "\n");
    EXPECT_FALSE(exists(dir + "/no.rml"));
  }
}

// The G-code machines' numbers reach the checks made before anything is written: the GRBL
// router's area, fastest speed and travel height (2 mm).
TEST(Machines, GcodeMachinesAreCheckedFromTheirFiles) {
  const std::string dir = scratch(), path = dir + "/square.path";
  write_file(path, square);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--speed", "25"},
       "speed 25.0 mm/s is above the GRBL router's fastest, 20.0 mm/s (the machine file's limit; --force does not pass "
       "it)"},
      {{"--origin", "296,0"},
       "job leaves the work area of the GRBL router (300.0 x 180.0 mm): x 298.00 to 304.00 mm, y 2.00 to 8.00 mm "
       "(--origin 292,0 would fit it; --force to write anyway)"},
      {{"--zmin", "-43.5"},
       "depth -43.500 mm to 2.000 mm leaves the GRBL router's 45.0 mm of z travel (--force to write anyway)"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"mill", path, dir + "/out.nc", "--machine", "grbl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    split r = run_kel(args);
    EXPECT_EQ(r.status, 255) << c.message;
    EXPECT_EQ(r.err, "kel: oops -- " + c.message + "\n");
    EXPECT_FALSE(exists(dir + "/out.nc"));
  }
}

// The machine file is read strictly: every refusal names the file, the line and the column (of
// the value, or of the key where the key is at fault), or the key that is missing.
TEST(Machines, BrokenMachineFileIsRefusedAtItsLineAndColumn) {
  const std::string dir = scratch(), path = dir + "/square.path", file = dir + "/broken.toml";
  write_file(path, square);
  const std::string gcode =
      replaced(replaced(own, "dialect = \"rml\"", "dialect = \"gcode\""), "units = 200", "units = \"mm\"") +
      "[spindle]\nrpm = 9000\ndwell = 1\n";
  const struct {
    std::string text, message;
  } faults[] = {
      // TOML itself: toml++'s description at its position.
      {replaced(own, "x = 20\n", "x = 20\nx = 30\n"),
       ":6:5: Error while parsing key-value pair: cannot redefine existing integer 'x'"},
      {replaced(own, "\"Bench mill\"", "\"Bench mill"),
       ":1:19: Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
       "prohibited"},
      {replaced(own, "[speed]", "[speed"), ":8:7: Error while parsing table header: expected ']', saw '\\n'"},
      {replaced(own, "x = 20", "x = 20 mm"),
       ":5:8: Error while parsing key-value pair: expected a comment or whitespace, saw 'm'"},
      {replaced(own, "x = 20", "x = \"\xff\""), ":5:5: Encountered invalid utf-8 sequence"},
      // Keys the file does not have, at the key.
      // Outside quotes TOML is ASCII; the TOML library would take such a character as a case it never expects.
      {replaced(own, "\"Bench mill\"", "Modèle"), ":1:8: Error while parsing value: could not determine value type"},
      {replaced(own, "x = 20", "é = 20"), ":5:1: a character outside quotes and comments must be ASCII"},
      {replaced(own, "x = 20", "x = 20 \xef\xba\xbf"), ":5:8: a character outside quotes and comments must be ASCII"},
      {replaced(own, "y = 20", "w = 20"), ":6:1: unknown key area.w"},
      {replaced(own, "[area]", "colour = \"red\"\n[area]"), ":4:1: unknown key colour"},
      {own + "[colour]\nred = 1\n", ":14:2: unknown key colour"},
      {replaced(own, "[area]", "[area.sub]\n[area]"), ":4:7: unknown key area.sub"},
      {own + "[spindle]\nrpm = 9000\n", ":15:1: spindle.rpm is for gcode machines only"},
      // Values of the wrong type or out of range, at the value: a string quoted, others as TOML writes them.
      {replaced(own, "x = 20", "x = \"3OO\""), ":5:5: area.x must be a length in mm above 0, not \"3OO\""},
      {replaced(own, "fastest = 3", "fastest = \"fast\""),
       ":9:11: speed.fastest must be a speed in mm/s above 0, not \"fast\""},
      {replaced(own, "fastest = 3", "fastest = 0"), ":9:11: speed.fastest must be a speed in mm/s above 0, not 0"},
      {replaced(own, "fastest = 3", "fastest = [3]"),
       ":9:11: speed.fastest must be a speed in mm/s above 0, not [ 3 ]"},
      {replaced(own, "\"Bench mill\"", "5"), ":1:8: name must be the machine's name, not 5"},
      {replaced(own, "\"Bench mill\"", "\"\""), ":1:8: name must be the machine's name, not \"\""},
      {replaced(own, "\"rml\"", "\"hpgl\""), ":2:11: dialect must be rml or gcode, not \"hpgl\""},
      {replaced(own, "units = 200", "units = \"mm\""),
       ":3:9: units must be RML units per mm, a number above 0, not \"mm\""},
      {replaced(own, "z = 5", "z = -5.0"), ":7:5: area.z must be a length in mm above 0, not -5.0"},
      {replaced(own, "height = 0.5", "height = nan"),
       ":13:10: travel.height must be a height in mm above the surface (0), not nan"},
      {replaced(own, "height = 0.5", "height = 0"),
       ":13:10: travel.height must be a height in mm above the surface (0), not 0"},
      {replaced(replaced(own, "[travel]\nheight = 0.5\n", ""), "units = 200\n", "units = 200\ntravel = 0.5\n"),
       ":4:10: travel must be a table, not 0.5"},
      {replaced(gcode, "units = \"mm\"", "units = 1000"), ":3:9: units must be mm for a gcode machine, not 1000"},
      {replaced(gcode, "rpm = 9000", "rpm = -1"),
       ":15:7: spindle.rpm must be a speed in rpm of at least 0 (0: none), not -1"},
      {gcode + "[gcode]\nstart = [\"G54\", 54]\n", ":18:17: gcode.start must be lines of printable text, not 54"},
      {gcode + "[gcode]\nend = \"M9\\u0007\"\n", ":18:7: gcode.end must be lines of printable text, not \"M9\\u0007\""},
      {gcode + "[gcode]\nend = \"" + std::string(256, 'G') + "\"\n",
       ":18:7: gcode.end must be lines of at most 255 characters (gcode.line-length), not one of 256"},
      // Start and end lines that would end or break the program before kel's own end, at the line.
      {gcode + "[gcode]\nline-length = 80\nstart = [\"G54\", \"" + std::string(81, 'G') + "\"]\n",
       ":19:17: gcode.start must be lines of at most 80 characters (gcode.line-length), not one of 81"},
      {gcode + "[gcode]\nstart = [\"G54\", \"%\"]\n",
       ":18:17: gcode.start must not hold \"%\", which bounds a whole program, not \"%\""},
      {gcode + "[gcode]\nstart = \"G54\\nM3\"\n",
       ":18:9: gcode.start must be lines of printable text, not \"G54\\nM3\""},
      {gcode + "[gcode]\nstart = [\"G54\", \"\"]\n", ":18:17: gcode.start must not hold an empty line, not \"\""},
      {gcode + "[gcode]\nend = \"  \"\n", ":18:7: gcode.end must not hold an empty line, not \"  \""},
      {gcode + "[gcode]\nend = [\"M9\", \"M2\"]\n",
       ":18:14: gcode.end must not end the program (M2): kel ends it, not \"M2\""},
      {gcode + "[gcode]\nend = \"g0 x0 (home) m30\"\n",
       ":18:7: gcode.end must not end the program (m30): kel ends it, not \"g0 x0 (home) m30\""},
      {gcode + "[gcode]\nstart = \"M02\"\n",
       ":18:9: gcode.start must not end the program (M02): kel ends it, not \"M02\""},
      {gcode + "[gcode]\nstart = \"M 2.0\"\n",
       ":18:9: gcode.start must not end the program (M 2.0): kel ends it, not \"M 2.0\""},
      {gcode + "[gcode]\nline-length = 63\n",
       ":18:15: gcode.line-length must be a number of characters from 64 to 1000000, not 63"},
      {gcode + "[gcode]\nline-length = 80.5\n",
       ":18:15: gcode.line-length must be a number of characters from 64 to 1000000, not 80.5"},
      {replaced(gcode, "height = 0.5", "height = 0.5\nclearance = 0"),
       ":14:13: travel.clearance must be a height in mm above 0, not 0"},
      {replaced(own, "height = 0.5", "height = 0.5\nclearance = 0.2"),
       ":14:1: travel.clearance is for gcode machines only"},
      {gcode + "[gcode]\ntool-changer = 1\n", ":18:16: gcode.tool-changer must be true or false, not 1"},
      {own + "[gcode]\ntool-changer = true\n", ":15:1: gcode.tool-changer is for gcode machines only"},
      {gcode + "[gcode]\narcs = \"yes\"\n", ":18:8: gcode.arcs must be true or false, not \"yes\""},
      {own + "[gcode]\narcs = true\n", ":15:1: gcode.arcs is for gcode machines only"},
      {gcode + "[gcode]\nline-length = 64\narcs = true\n",
       ":19:1: gcode.arcs needs a line-length of at least 72 characters, the longest arc's"},
      // Keys not given: no position.
      {replaced(own, "y = 20\n", ""), ": area.y is missing"},
      {replaced(gcode, "rapid = 10\n", ""), ": speed.rapid is missing"},
  };
  for (const auto &f : faults) {
    write_file(file, f.text);
    split r = run_kel({"mill", path, dir + "/out.rml", "--machine", file, "--speed", "2"});
    EXPECT_EQ(r.status, 255) << f.message;
    EXPECT_EQ(r.err, "kel: oops -- " + file + f.message + "\n");
    EXPECT_FALSE(exists(dir + "/out.rml"));
  }
  split missing = run_kel({"mill", path, dir + "/out.rml", "--machine", dir + "/none.toml"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "kel: oops -- can't read machine file " + dir + "/none.toml\n");
}

// What TOML allows reads as the plain file does: a byte-order mark, a comment after a section
// line, floats for integers, dotted keys and an inline table; and a G-code machine's start and
// end lines, as an array and as a string, reach the file.
TEST(Machines, EveryTomlSpellingReadsAlike) {
  const std::string dir = scratch(), path = dir + "/square.path";
  write_file(path, square);
  write_file(dir + "/plain.toml", own);
  ASSERT_EQ(run_kel({"mill", path, dir + "/plain.rml", "--machine", dir + "/plain.toml", "--speed", "2"}).status, 0);
  const std::string spellings[] = {
      "\xEF\xBB\xBF" + own,
      replaced(replaced(own, "[speed]", "[speed]   # mm/s"), "[area]", "[area] # mm"),
      replaced(replaced(own, "units = 200", "units = 200.0"), "x = 20", "x = 2e1"),
      replaced(own, "[area]\nx = 20\ny = 20\nz = 5\n", "area = { x = 20, y = 20, z = 5 }\n"),
      replaced(replaced(own, "[travel]\nheight = 0.5\n", ""), "units = 200\n", "units = 200\ntravel.height = 0.5\n"),
  };
  for (size_t k = 0; k < std::size(spellings); ++k) {
    SCOPED_TRACE(k);
    write_file(dir + "/spelled.toml", spellings[k]);
    split r = run_kel({"mill", path, dir + "/spelled.rml", "--machine", dir + "/spelled.toml", "--speed", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/spelled.rml"), read_file(dir + "/plain.rml"));
  }

  const std::string gcode =
      replaced(replaced(own, "dialect = \"rml\"", "dialect = \"gcode\""), "units = 200", "units = \"mm\"") +
      "[spindle]\nrpm = 0\ndwell = 0\n[gcode]\nstart = [\"G54\", \"G64 P0.01\"]\nend = \"M9 (not M2: M20)\"\n";
  write_file(dir + "/cnc.toml", gcode);
  split r = run_kel({"mill", path, dir + "/cnc.nc", "--machine", dir + "/cnc.toml", "--speed", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string nc = read_file(dir + "/cnc.nc");
  // The start lines before the first lift and the spindle, the end lines just before M2.
  EXPECT_EQ(nc.substr(0, nc.find("M3")), "G21 G90 G17 G94\nG54\nG64 P0.01\nG0 Z0.500\n") << nc;
  EXPECT_EQ(nc.substr(nc.find("M5")), "M5\nG0 Z0.500\nG0 X0.000 Y0.000\nM9 (not M2: M20)\nM2\n") << nc;
  // A tool changer only where the file says so.
  EXPECT_FALSE(kel_read_machine((dir + "/cnc.toml").c_str()).tool_changer);
  write_file(dir + "/changer.toml", gcode + "tool-changer = true\n");
  EXPECT_TRUE(kel_read_machine((dir + "/changer.toml").c_str()).tool_changer);
  // Arcs likewise, and the bundled grbl and linuxcnc machines take them.
  EXPECT_FALSE(kel_read_machine((dir + "/cnc.toml").c_str()).arcs);
  write_file(dir + "/arcs.toml", gcode + "arcs = true\n");
  EXPECT_TRUE(kel_read_machine((dir + "/arcs.toml").c_str()).arcs);
  for (const char *bundled : {"grbl", "linuxcnc"})
    EXPECT_TRUE(kel_read_machine((std::string(KEL_SOURCE_DIR) + "/share/machines/" + bundled + ".toml").c_str()).arcs)
        << bundled;
}

TEST(Machines, KelMachinesListsTheInstalledOnes) {
  split r = run_kel({"machines"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "grbl       gcode  300 x 180 x 45 mm        GRBL router\n"
            "imodela    rml    86 x 55 x 26 mm          iModela\n"
            "linuxcnc   gcode  400 x 300 x 100 mm       LinuxCNC mill\n"
            "mdx-15     rml    152.4 x 101.6 x 60.5 mm  Modela MDX-15\n"
            "mdx-20     rml    203.2 x 152.4 x 60.5 mm  Modela MDX-20\n");
  EXPECT_EQ(r.err, "");

  // An installed kel reads share/kel/machines beside its own folder, and only that.
  namespace fs = std::filesystem;
  const std::string prefix = scratch();
  fs::create_directories(prefix + "/bin");
  fs::create_directories(prefix + "/share/kel/machines");
  fs::copy_file(KEL_EXE, prefix + "/bin/kel");
  write_file(prefix + "/share/kel/machines/bench.toml", own);
  split installed = run_split({prefix + "/bin/kel", "machines"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "bench      rml    20 x 20 x 5 mm           Bench mill\n");
}

// KEL_MACHINES folders come first: their machines are found by name, hide an installed one of the
// same name, and a broken one is skipped by kel machines with its fault named.
TEST(Machines, KelMachinesFoldersComeFirst) {
  const std::string dir = scratch(), path = dir + "/square.path";
  write_file(path, square);
  write_file(dir + "/bench.toml", own);
  write_file(dir + "/imodela.toml", replaced(own, "Bench mill", "Own iModela"));
  write_file(dir + "/broken.toml", replaced(own, "x = 20", "x = \"wide\""));
  write_file(dir + "/notes.ini", own);  // not a machine file
  const machines_variable variable("::" + dir + ":" + dir + "/none");
  split r = run_kel({"machines"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "bench      rml    20 x 20 x 5 mm           Bench mill\n")) << r.out;
  EXPECT_TRUE(has(r.out, "imodela    rml    20 x 20 x 5 mm           Own iModela\n")) << r.out;
  EXPECT_TRUE(has(r.out, "grbl       gcode  300 x 180 x 45 mm        GRBL router\n")) << r.out;
  EXPECT_FALSE(has(r.out, "broken"));
  EXPECT_FALSE(has(r.out, "notes"));
  EXPECT_EQ(r.err, "kel: skipped " + dir + "/broken.toml:5:5: area.x must be a length in mm above 0, not \"wide\"\n");

  split m = run_kel({"mill", path, dir + "/b.rml", "--machine", "bench", "--speed", "2"});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_TRUE(has(m.out, "for the Bench mill (0.005 mm per unit)\n")) << m.out;
}

// A machine folder that cannot be listed is a refusal naming it, not an empty list (a path that
// is a regular file: the tests run as root, which reads any folder whatever its mode).
TEST(Machines, UnreadableMachineFolderIsRefused) {
  const std::string dir = scratch(), path = dir + "/square.path", file = dir + "/plain";
  write_file(path, square);
  write_file(file, "");
  const machines_variable variable(file);
  const std::string line = "kel: oops -- can't read the machine folder " + file + ": Not a directory\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"machines"}, {"mill", path, dir + "/out.rml", "--machine", "imodela"}}) {
    split r = run_kel(args);
    EXPECT_EQ(r.status, 255) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
  }
  EXPECT_FALSE(exists(dir + "/out.rml"));
}

}  // namespace
