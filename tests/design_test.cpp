// kel board on a design's Gerber and drill files: the files found, one frame for every layer,
// and the traces, drills and cut-out placed on the design, checked from the machine files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/canon.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

const std::string design = std::string(KEL_SOURCE_DIR) + "/examples/design";

using move = kel_test::canon_move;

std::vector<move> moves_of(const std::string &file, std::string *calls = nullptr) {
  return kel_test::canonical_moves(file, calls);
}

// The holes and slots of a drill file in the decimal form KiCad writes: its own reading, apart
// from the toolkit's.
struct hole {
  double x, y, d;
  bool slot;
  double x1, y1;
};
std::vector<hole> drill_file(const std::string &name) {
  std::map<int, double> tools;
  std::vector<hole> out;
  double d = 0;
  std::istringstream lines(read_file(name));
  for (std::string line; std::getline(lines, line);) {
    int t = 0;
    double size = 0;
    if (sscanf(line.c_str(), "T%dC%lf", &t, &size) == 2) {
      tools[t] = size;
    } else if (sscanf(line.c_str(), "T%d", &t) == 1) {
      d = tools[t];
    } else if (line[0] == 'X') {
      hole h{0, 0, d, false, 0, 0};
      EXPECT_EQ(sscanf(line.c_str(), "X%lfY%lf", &h.x, &h.y), 2) << line;
      const size_t g85 = line.find("G85");
      if (g85 != std::string::npos) {
        h.slot = true;
        EXPECT_EQ(sscanf(line.c_str() + g85, "G85X%lfY%lf", &h.x1, &h.y1), 2) << line;
      }
      out.push_back(h);
    }
  }
  return out;
}

std::string line_of(const std::string &text, const std::string &start) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

// The sample of the bundled design as a user runs it: traces, drills and cut-out on one frame.
TEST(Design, BoardOnTheBundledDesign) {
  if (interpreter().empty()) GTEST_SKIP() << "rs274 is not installed";
  const std::string out = scratch() + "/out";
  const split r = run_kel({"board", design, out, "--machine", "grbl", "--drills", "0.6,0.8,1.0,1.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> files = list_dir(out);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"cutout.nc", "cutout.png", "drills.nc", "drills.png", "traces.nc",
                                             "traces.png"}));
  EXPECT_EQ(line_of(r.out, "   bottom copper: "),
            "   bottom copper: " + design + "/blinker-B_Cu.gbr, not milled: one side only");
  EXPECT_EQ(line_of(r.out, "wrote "), "wrote " + out + "/traces.nc, " + out + "/drills.nc and " + out +
                                          "/cutout.nc for the GRBL router (G-code, mm), in the order to mill them: "
                                          "traces, drills, cut-out");
  // The frame and the design's offset in the jobs, as the report states them.
  kel_gerber_frame frame;
  double size[2], shift[2];
  char sign[2];
  ASSERT_EQ(sscanf(line_of(r.out, "   frame: ").c_str(),
                   "   frame: %lf x %lf mm from (%lf, %lf) at 1000 dpi: the design's (x, y) is the jobs' (x %c %lf, y "
                   "%c %lf) mm",
                   &size[0], &size[1], &frame.left, &frame.bottom, &sign[0], &shift[0], &sign[1], &shift[1]),
            8)
      << r.out;
  frame.right = frame.left + size[0];
  frame.top = frame.bottom + size[1];
  for (int k = 0; k < 2; ++k) shift[k] *= sign[k] == '-' ? -1 : 1;
  EXPECT_NEAR(shift[0], -frame.left, 1e-9);
  EXPECT_NEAR(shift[1], -frame.bottom, 1e-9);

  // Drills: a program stop between bits, each hole drilled by its bit at its place or milled to
  // its size with the 0.8 mm end mill, each slot milled to its width.
  std::string calls;
  const std::vector<move> drilled = moves_of(out + "/drills.nc", &calls);
  for (const char *message : {"change to tool 2, the 0.80 mm drill", "change to tool 3, the 1.00 mm drill",
                              "change to tool 4, the 1.20 mm drill", "change to tool 5, the 0.80 mm end mill"})
    EXPECT_TRUE(has(calls, message)) << message;
  const std::vector<double> bits = {0.6, 0.8, 1.0, 1.2};
  const double depth = 1.7, tool = 0.8;
  size_t seen = 0;
  for (const char *file : {"/blinker-PTH.drl", "/blinker-NPTH.drl"})
    for (const hole &h : drill_file(design + file)) {
      SCOPED_TRACE(std::string(file) + " " + std::to_string(h.x) + ", " + std::to_string(h.y));
      ++seen;
      const double x = h.x + shift[0], y = h.y + shift[1];
      // The bit's place among the changes: the largest bit not wider than the hole, within 0.1 mm.
      int bit = -1;
      for (size_t b = 0; b < bits.size(); ++b)
        if (bits[b] <= h.d + 1e-9 && h.d - bits[b] <= 0.1 + 1e-9) bit = int(b);
      int changes = bit >= 0 && !h.slot ? bit : int(bits.size());
      std::vector<move> tool_moves;
      for (const move &m : drilled)
        if (m.changes == changes) tool_moves.push_back(m);
      const std::vector<std::vector<move>> cuts = kel_test::visits(tool_moves, 0);
      if (changes < int(bits.size())) {
        const auto found = std::find_if(cuts.begin(), cuts.end(), [&](const std::vector<move> &v) {
          return std::all_of(v.begin(), v.end(),
                             [&](const move &m) { return std::fabs(m.x - x) <= 0.01 && std::fabs(m.y - y) <= 0.01; });
        });
        ASSERT_NE(found, cuts.end());
        EXPECT_NEAR(found->back().z, -depth, 1e-9);
        continue;
      }
      if (!h.slot) {
        const auto found = std::find_if(cuts.begin(), cuts.end(), [&](const std::vector<move> &v) {
          return std::hypot(v.back().x - x, v.back().y - y) < h.d / 2;
        });
        ASSERT_NE(found, cuts.end());
        double low[2] = {HUGE_VAL, HUGE_VAL}, high[2] = {-HUGE_VAL, -HUGE_VAL};
        for (const move &m : *found) {
          EXPECT_NEAR(2 * (std::hypot(m.x - x, m.y - y) + tool / 2), h.d, 0.02) << m.x << ", " << m.y;
          if (std::fabs(m.z + depth) > 1e-9) continue;
          low[0] = std::min(low[0], m.x), high[0] = std::max(high[0], m.x);
          low[1] = std::min(low[1], m.y), high[1] = std::max(high[1], m.y);
        }
        // The full depth's circle centred on the hole.
        EXPECT_NEAR((low[0] + high[0]) / 2, x, 0.01);
        EXPECT_NEAR((low[1] + high[1]) / 2, y, 0.01);
        continue;
      }
      const double x1 = h.x1 + shift[0], y1 = h.y1 + shift[1];
      const auto found = std::find_if(cuts.begin(), cuts.end(), [&](const std::vector<move> &v) {
        return std::fabs(v.front().x - x) < 0.01 && std::fabs(v.front().y - y) < 0.01;
      });
      ASSERT_NE(found, cuts.end());
      const double lx = x1 - x, ly = y1 - y, length = std::hypot(lx, ly);
      double widest = 0;
      bool far_end = false;
      for (const move &m : *found) {
        const double t = std::clamp(((m.x - x) * lx + (m.y - y) * ly) / (length * length), 0.0, 1.0);
        const double d = std::hypot(m.x - x - t * lx, m.y - y - t * ly);
        widest = std::max(widest, 2 * (d + tool / 2));
        far_end = far_end || (std::fabs(m.x - x1) < 0.01 && std::fabs(m.y - y1) < 0.01 && m.z < -depth + 1e-9);
      }
      EXPECT_NEAR(widest, h.d, 0.02);
      EXPECT_TRUE(far_end);
    }
  EXPECT_EQ(seen, 16u);
  EXPECT_TRUE(has(r.out, "   drills: 15 holes and 1 slot, 5 tools\n")) << r.out;

  // The cut-out: every point below the surface at the tool's radius outside the outline, a
  // rectangle from (100, -100) to (140, -70) with corners of 2 mm, within a pixel.
  const double pixel = 25.4 / 1000, radius = tool / 2;
  const double centre[2] = {120, -85}, half[2] = {20 - 2, 15 - 2}, corner = 2;
  size_t cut = 0;
  for (const move &m : moves_of(out + "/cutout.nc")) {
    if (!m.feed || m.z >= 0) continue;
    const double q[2] = {std::fabs(m.x - shift[0] - centre[0]) - half[0],
                         std::fabs(m.y - shift[1] - centre[1]) - half[1]};
    const double outside =
        std::hypot(std::max(q[0], 0.0), std::max(q[1], 0.0)) + std::min(std::max(q[0], q[1]), 0.0) - corner;
    ASSERT_NEAR(outside, radius, pixel) << m.x << ", " << m.y << ", " << m.z;
    ++cut;
  }
  EXPECT_GT(cut, 100u);

  // The traces: no cut within the tool's radius (less a pixel) of a pixel the copper renders
  // on the reported frame.
  kel_vars copper = init_vars();
  kel_fatal_throw(true);
  capture([&] { kel_read_gerber(&copper, (design + "/blinker-F_Cu.gbr").c_str(), 1000, &frame); });
  kel_fatal_throw(false);
  const double reach = 0.2 - pixel;
  const int window = int(std::ceil(reach / pixel)) + 1;
  size_t samples = 0;
  const std::vector<move> traces = moves_of(out + "/traces.nc");
  for (size_t k = 1; k < traces.size(); ++k) {
    const move &a = traces[k - 1], &b = traces[k];
    if (!b.feed || b.z >= 0 || a.z >= 0) continue;
    const int n = std::max(1, int(std::hypot(b.x - a.x, b.y - a.y) / (pixel / 4)));
    for (int i = 0; i <= n; ++i) {
      const double x = a.x + (b.x - a.x) * i / n, y = a.y + (b.y - a.y) * i / n;
      const int column = int(std::floor(x / pixel)), row = int(copper.ny) - 1 - int(std::floor(y / pixel));
      ++samples;
      for (int dr = -window; dr <= window; ++dr)
        for (int dc = -window; dc <= window; ++dc) {
          const int c = column + dc, rr = row + dr;
          if (c < 0 || rr < 0 || c >= int(copper.nx) || rr >= int(copper.ny) || !copper.array[rr][c]) continue;
          const double px = (c + 0.5) * pixel, py = (int(copper.ny) - rr - 0.5) * pixel;
          ASSERT_GE(std::hypot(px - x, py - y), reach) << "a cut at (" << x << ", " << y << ") into copper";
        }
    }
  }
  EXPECT_GT(samples, 10000u);
}

// The files of a design: by their file functions, else by the names the design tools give them.
TEST(Design, FilesFoundByFunctionOrName) {
  // A layer without its X2 attributes: the outline's lines alone.
  const std::string plain = "%FSLAX46Y46*%\n%MOMM*%\n%ADD10C,0.1*%\nD10*\nX0Y0D02*\nX1000000Y0D01*\nM02*\n";
  const std::string x2 = read_file(design + "/blinker-Edge_Cuts.gbr");
  const std::string drill = "M48\nMETRIC\nT1C0.8\n%\nT1\nX1.0Y1.0\nM30\n";
  const struct {
    std::vector<std::pair<std::string, std::string>> files;
    const char *copper, *bottom, *outline;
    std::vector<std::string> drills;
  } cases[] = {
      {{{"b.gtl", plain}, {"b.gbl", plain}, {"b.gko", plain}, {"b.xln", drill}, {"b.gto", plain}},
       "b.gtl",
       "b.gbl",
       "b.gko",
       {"b.xln"}},
      {{{"x-F_Cu.gbr", plain}, {"x-Edge_Cuts.gbr", plain}, {"x-PTH.drl", drill}, {"x-NPTH.drl", drill}},
       "x-F_Cu.gbr",
       "",
       "x-Edge_Cuts.gbr",
       {"x-NPTH.drl", "x-PTH.drl"}},
      // The file function wins over the name; a drill file found by its text, not one in Gerber form.
      {{{"top.gbr", "%TF.FileFunction,Copper,L1,Top*%\n" + plain},
        {"edge.gbr", x2},
        {"holes.txt", drill},
        {"notes.txt", "not a drill file\n"},
        {"x-F_Cu-drl.gbr", "%TF.FileFunction,Plated,1,2,PTH,Drill*%\n" + plain},
        {"x-B_Cu.gbr", "%TF.FileFunction,Soldermask,Bot*%\n" + plain}},
       "top.gbr",
       "",
       "edge.gbr",
       {"holes.txt"}},
  };
  for (const auto &c : cases) {
    const std::string dir = scratch();
    SCOPED_TRACE(c.copper);
    for (const auto &f : c.files) write_file(dir + "/" + f.first, f.second);
    kel_fatal_throw(true);
    const kel_design d = kel_find_design(dir);
    kel_fatal_throw(false);
    EXPECT_EQ(d.copper, dir + "/" + c.copper);
    EXPECT_EQ(d.bottom, *c.bottom ? dir + "/" + c.bottom : "");
    EXPECT_EQ(d.outline, dir + "/" + c.outline);
    std::vector<std::string> drills;
    for (const std::string &f : c.drills) drills.push_back(dir + "/" + f);
    EXPECT_EQ(d.drills, drills);
  }
}

// What is missing or at fault is named, before anything is written.
TEST(Design, RefusesWhatIsMissing) {
  const std::string dir = scratch(), none = dir + "/no-outline", bad = dir + "/bad.gbr", out = dir + "/out";
  ASSERT_EQ(run_split({"/bin/mkdir", none}).status, 0);
  write_file(none + "/b-F_Cu.gbr", read_file(design + "/blinker-F_Cu.gbr"));
  write_file(bad, "%FSLAX46Y46*%\n%MOMM*%\nthis is not a layer\nM02*\n");
  const std::string edge = design + "/blinker-Edge_Cuts.gbr";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"board", none, out},
       255,
       "kel: oops -- " + none +
           ": no outline layer (a Gerber with %TF.FileFunction,Profile or a name with Edge_Cuts, .gko or .gm1): give "
           "it with --outline\n"},
      {{"board", design, out, "--copper", bad},
       2,
       "kel: oops -- give a design's folder or its files (--copper, --outline, --drill FILE), not both\n"},
      {{"board", out, "--copper", bad, "--outline", edge},
       255,
       "kel: oops -- " + bad + ": Found unknown character 't' (0x74) at line 3\n"},
      {{"board", bad, bad, out, "--drill", design + "/blinker-PTH.drl"},
       2,
       "kel: oops -- --copper, --outline and --drill FILE name a design's files: give them with FOLDER alone, not "
       "images\n"},
      {{"board", design, out, "--drills", "0.6,-1"}, 2, "kel: oops -- --drills must be diameters above 0 mm, not -1\n"},
      {{"board", out, "--copper", design + "/blinker-F_Cu.gbr"},
       2,
       "kel: oops -- kel board takes TRACES INTERIOR FOLDER, DESIGN FOLDER, or --copper and --outline with FOLDER\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    const split r = run_kel(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(out));
  }
}

}  // namespace
