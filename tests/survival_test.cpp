// The board survives its jobs: the machine file kel mill writes, mapped back onto the image's
// pixels, with the tool's disc swept along every cut, keeps off the material (the board of a
// cut-out, the copper of a traces job); and a cut-out goes down exactly to the levels asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// The material of an image: light pixels, as kel reads them at its default threshold.
struct board {
  long nx = 0, ny = 0;
  double pitch[2] = {0, 0};  // mm per pixel in x and y: kel mill puts pixel centres this far apart
  double per_mm = 0;         // pixels per mm, as the offsets count them (nx / dx)
  std::vector<char> solid;   // row-major, row 0 at the top
  bool at(long i, long j) const { return i >= 0 && j >= 0 && i < ny && j < nx && solid[size_t(i * nx + j)]; }
  // More than a pixel inside the material's edge (the edge lying between pixels): the pixel and
  // its eight neighbours are material. Outside the image is no material.
  bool deep(long i, long j) const {
    for (long di = -1; di <= 1; ++di)
      for (long dj = -1; dj <= 1; ++dj)
        if (!at(i + di, j + dj)) return false;
    return true;
  }
};

board read_board(const std::string &name) {
  kel_vars v = init_vars();
  capture([&] { kel_read_image(&v, name.c_str(), 0, 0); });
  board b;
  b.nx = v.nx;
  b.ny = v.ny;
  b.pitch[0] = v.dx / double(v.nx);
  b.pitch[1] = v.dy / double(v.ny);
  b.per_mm = v.nx / v.dx;
  const double level = 0.5 * (std::pow(2.0, v.bit_depth) - 1);
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) b.solid.push_back(v.array[i][j] >= level);
  return b;
}

// A point of a cut in machine mm.
struct spot {
  double x, y, z;
};
// The points of one cut in the order the tool goes through them, from coming down to going up.
using cut = std::vector<spot>;

// The cuts of an RML file at 100 units a mm: each line's PD (at the lower z of !PZ) or Z points
// between its first and its last PU.
std::vector<cut> rml_cuts(const std::string &text) {
  std::vector<cut> cuts;
  double lower = 0;
  bool down = false;
  std::istringstream commands(text);
  for (std::string c; std::getline(commands, c, ';');) {
    if (!c.empty() && c[0] == '\n') c.erase(0, 1);
    long x, y, z, up;
    if (sscanf(c.c_str(), "!PZ%ld,%ld", &z, &up) == 2) {
      lower = z / 100.0;
    } else if (c.rfind("PU", 0) == 0) {
      down = false;
    } else if (sscanf(c.c_str(), "PD%ld,%ld", &x, &y) == 2 || sscanf(c.c_str(), "Z%ld,%ld,%ld", &x, &y, &z) == 3) {
      if (!down) cuts.emplace_back();
      down = true;
      cuts.back().push_back({x / 100.0, y / 100.0, c[0] == 'Z' ? z / 100.0 : lower});
    }
  }
  return cuts;
}

// The cuts of a G-code file in mm: from each plunge (G1 with Z alone) through the feeds that
// follow it, until the next rapid.
std::vector<cut> gcode_cuts(const std::string &text) {
  std::vector<cut> cuts;
  double x = 0, y = 0, z = 0;
  bool down = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const bool rapid = line.rfind("G0 ", 0) == 0, feed = line.rfind("G1 ", 0) == 0;
    const bool cw = line.rfind("G2 ", 0) == 0, ccw = line.rfind("G3 ", 0) == 0;
    if (!rapid && !feed && !cw && !ccw) continue;
    bool moved = false;
    const double x0 = x, y0 = y;
    double i = 0, j = 0;
    std::istringstream words(line.substr(3));
    for (std::string w; words >> w;) {
      if (w[0] == 'X') x = std::stod(w.substr(1)), moved = true;
      if (w[0] == 'Y') y = std::stod(w.substr(1)), moved = true;
      if (w[0] == 'Z') z = std::stod(w.substr(1));
      if (w[0] == 'I') i = std::stod(w.substr(1));
      if (w[0] == 'J') j = std::stod(w.substr(1));
    }
    if ((cw || ccw) && down) {
      // An arc about (x0 + i, y0 + j), cut in pieces of at most 5 um whose chords stay within
      // a hundredth of a micrometre of it.
      const double cx = x0 + i, cy = y0 + j, radius = std::hypot(i, j), from = std::atan2(-j, -i);
      double sweep = std::atan2(y - cy, x - cx) - from;
      if (cw && sweep >= 0) sweep -= 2 * M_PI;
      if (ccw && sweep <= 0) sweep += 2 * M_PI;
      const int pieces = std::max(1, int(std::ceil(std::fabs(sweep) * radius / 0.005)));
      for (int k = 1; k < pieces; ++k) {
        const double a = from + sweep * k / pieces;
        cuts.back().push_back({cx + radius * std::cos(a), cy + radius * std::sin(a), z});
      }
      cuts.back().push_back({x, y, z});
      continue;
    }
    if (rapid) {
      down = false;
    } else if (!moved) {
      cuts.emplace_back(1, spot{x, y, z});
      down = true;
    } else if (down) {
      cuts.back().push_back({x, y, z});
    }
  }
  return cuts;
}

struct verdict {
  double closest = HUGE_VAL;  // mm from a cut's point to the nearest material pixel, if within reach
  size_t cut = 0;             // material pixels more than a pixel inside the edge that a disc sweeps
  std::string first;          // where the first of them lies, for the message
};

// Sweeps a disc of radius r mm along every move of the cuts that is below the surface at either
// end (a cut of one point: the disc where it plunges). kel mill puts the centre of the image's
// column c at x (c + 0.5) pitch and of row r at y (ny - 1 - r + 0.5) pitch: the image's lower
// left corner at 0, 0.
verdict sweep(const board &b, const std::vector<cut> &job, double r) {
  verdict v;
  auto column = [&](double x) { return x / b.pitch[0] - 0.5; };
  auto row = [&](double y) { return double(b.ny) - 0.5 - y / b.pitch[1]; };
  auto centre = [&](long i, long j) {
    return spot{(double(j) + 0.5) * b.pitch[0], (double(b.ny - 1 - i) + 0.5) * b.pitch[1], 0};
  };
  auto distance = [&](long i, long j, double x, double y) {
    const spot c = centre(i, j);
    return std::hypot(c.x - x, c.y - y);
  };
  for (const cut &c : job)
    for (const spot &p : c) {
      const long ci = std::lround(row(p.y)), cj = std::lround(column(p.x));
      const long reach_i = long(r / b.pitch[1]) + 3, reach_j = long(r / b.pitch[0]) + 3;
      for (long i = ci - reach_i; i <= ci + reach_i; ++i)
        for (long j = cj - reach_j; j <= cj + reach_j; ++j)
          if (b.at(i, j)) v.closest = std::min(v.closest, distance(i, j, p.x, p.y));
    }
  std::vector<char> swept(b.solid.size(), 0);
  auto move = [&](spot s, spot e) {
    if (!(s.z < 0 || e.z < 0)) return;
    const double ex = e.x - s.x, ey = e.y - s.y, length2 = ex * ex + ey * ey;
    const long top = std::max(0L, long(std::floor(row(std::max(s.y, e.y) + r)))),
               bottom = std::min(b.ny - 1, long(std::ceil(row(std::min(s.y, e.y) - r)))),
               left = std::max(0L, long(std::floor(column(std::min(s.x, e.x) - r)))),
               right = std::min(b.nx - 1, long(std::ceil(column(std::max(s.x, e.x) + r))));
    for (long i = top; i <= bottom; ++i)
      for (long j = left; j <= right; ++j) {
        const double px = centre(i, j).x - s.x, py = centre(i, j).y - s.y;
        const double t = length2 > 0 ? std::clamp((px * ex + py * ey) / length2, 0.0, 1.0) : 0;
        if (std::hypot(px - t * ex, py - t * ey) >= r || swept[size_t(i * b.nx + j)] || !b.deep(i, j)) continue;
        swept[size_t(i * b.nx + j)] = 1;
        if (!v.cut++)
          v.first = "pixel (" + std::to_string(j) + ", " + std::to_string(i) + ") by the move from (" +
                    std::to_string(s.x) + ", " + std::to_string(s.y) + ") to (" + std::to_string(e.x) + ", " +
                    std::to_string(e.y) + ") mm";
      }
  };
  for (const cut &c : job) {
    if (c.size() == 1) move(c[0], c[0]);
    for (size_t k = 1; k < c.size(); ++k) move(c[k - 1], c[k]);
  }
  return v;
}

// What kel mill is asked to do with an image: the tool's diameter and the job's further options.
struct job_kind {
  double tool;  // mm
  std::vector<std::string> options;
};
const job_kind traces{0.4, {"--passes", "4"}}, cutout{0.8, {"--depth", "1.7", "--step", "0.6"}};

// The job of image by kel mill into out (RML, or G-code for a name ending in .nc), its cuts in
// mm from the image's column 0 and last row. With spare a number the first contour lies that many
// pixels beyond the tool's radius. The job is placed 1 mm in, so that a cut-out around a board
// at the image's edge stays in the work area.
std::vector<cut> mill(const std::string &image, const board &b, const std::string &out, const job_kind &job,
                      double spare) {
  std::vector<std::string> argv = {"mill", image, out, "--tool", std::to_string(job.tool), "--origin", "1,1"};
  argv.insert(argv.end(), job.options.begin(), job.options.end());
  if (!std::isnan(spare)) argv.insert(argv.end(), {"--offset", std::to_string(job.tool / 2 + spare / b.per_mm)});
  const bool gcode = out.size() > 3 && out.compare(out.size() - 3, 3, ".nc") == 0;
  if (gcode) argv.insert(argv.end(), {"--machine", "grbl"});
  split k = run_kel(argv);
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  std::vector<cut> cuts = gcode ? gcode_cuts(read_file(out)) : rml_cuts(read_file(out));
  for (cut &c : cuts)
    for (spot &p : c) p.x -= 1, p.y -= 1;
  return cuts;
}

// The job keeps off the material with its tool, and hugs it: its closest point lies within a
// pixel or two of the tool's radius.
void expect_survives(const board &b, const std::vector<cut> &cuts, const job_kind &job) {
  ASSERT_FALSE(cuts.empty());
  const double r = job.tool / 2, pixel = std::max(b.pitch[0], b.pitch[1]);
  const verdict v = sweep(b, cuts, r);
  EXPECT_GE(v.closest, r - pixel) << "in pixels: " << v.closest / pixel << " against a radius of " << r / pixel;
  EXPECT_LT(v.closest, r + 2 * pixel) << "in pixels: " << v.closest / pixel << " against a radius of " << r / pixel;
  EXPECT_EQ(v.cut, 0u) << "first " << v.first;
}

// Each contour of a cut-out at -0.6, -1.2 and -1.7 mm in turn, every point of a cut at its level.
void expect_levels(const std::vector<cut> &cuts) {
  ASSERT_FALSE(cuts.empty());
  ASSERT_EQ(cuts.size() % 3, 0u);
  const double levels[] = {-0.6, -1.2, -1.7};
  for (size_t k = 0; k < cuts.size(); ++k)
    for (const spot &p : cuts[k]) ASSERT_EQ(p.z, levels[k % 3]) << "cut " << k;
}

TEST(Survival, TheCheckCatchesAMoveThroughTheBoardAndATooLargeTool) {
  // 40 x 40 px at 0.1 mm, material in columns and rows 10 to 29, more than a pixel inside it from
  // 11 to 28. One move along row 20 from column 6 to 33 (their centres, half a pixel in from the
  // corner of each): both ends 0.4 mm from the material, the
  // disc of 0.25 mm between them sweeps rows 18 to 22 across it.
  board square;
  square.nx = square.ny = 40;
  square.pitch[0] = square.pitch[1] = 0.1;
  for (long i = 0; i < 40; ++i)
    for (long j = 0; j < 40; ++j) square.solid.push_back(i >= 10 && i < 30 && j >= 10 && j < 30);
  const std::vector<cut> across =
      rml_cuts("PA;PA;VS4.0;!VZ4.0;!PZ-10,100;!MC1;\nPU65,195;PD65,195;PD335,195;PU335,195;\n");
  ASSERT_EQ(across.size(), 1u);
  const verdict v = sweep(square, across, 0.25);
  EXPECT_NEAR(v.closest, 0.4, 1e-9);
  EXPECT_EQ(v.cut, 5u * 18) << v.first;

  // The example's traces, made for a 0.4 mm tool, judged for a 0.6 mm one.
  const std::string dir = scratch(), image = KEL_SOURCE_DIR "/examples/board.png";
  const board b = read_board(image);
  const std::vector<cut> job = mill(image, b, dir + "/traces.rml", traces, NAN);
  const verdict wide = sweep(b, job, 0.3);
  EXPECT_LT(wide.closest, 0.3 - b.pitch[0]);
  EXPECT_GT(wide.cut, 0u);
}

// The bundled examples, each with its job, in RML and in G-code.
void bundled_examples(double spare) {
  const struct {
    const char *image;
    const job_kind &job;
  } examples[] = {
      {"board.png", traces},
      {"interior.png", cutout},
  };
  const std::string dir = scratch();
  for (const auto &e : examples) {
    SCOPED_TRACE(e.image);
    const std::string image = std::string(KEL_SOURCE_DIR "/examples/") + e.image;
    const board b = read_board(image);
    for (const char *out : {"/job.rml", "/job.nc"}) {
      SCOPED_TRACE(out);
      const std::vector<cut> cuts = mill(image, b, dir + out, e.job, spare);
      expect_survives(b, cuts, e.job);
      if (&e.job == &cutout) expect_levels(cuts);
    }
  }
}

// A board drawn at dpi on 12 x 9 mm: a pixel is light where inside(x, y) holds at its centre, in
// mm from the image's top left corner.
png_fixture drawn(int dpi, const std::function<bool(double, double)> &inside) {
  const double per_mm = dpi / 25.4;
  const long nx = std::lround(12 * per_mm), ny = std::lround(9 * per_mm);
  std::vector<std::vector<uint32_t>> levels(size_t(ny), std::vector<uint32_t>(size_t(nx), 0));
  for (long i = 0; i < ny; ++i)
    for (long j = 0; j < nx; ++j)
      if (inside((double(j) + 0.5) / per_mm, (double(i) + 0.5) / per_mm)) levels[size_t(i)][size_t(j)] = 255;
  png_fixture p = encode(levels, PNG_COLOR_TYPE_GRAY, 8);
  p.res = png_uint_32(std::lround(per_mm * 1000));
  return p;
}

bool within(double x, double y, double left, double top, double right, double bottom) {
  return x >= left && x < right && y >= top && y < bottom;
}

// A rectangle with corners rounded to radius r.
bool rounded(double x, double y, double left, double top, double right, double bottom, double r) {
  if (!within(x, y, left, top, right, bottom)) return false;
  const double cx = std::clamp(x, left + r, right - r), cy = std::clamp(y, top + r, bottom - r);
  return std::hypot(x - cx, y - cy) <= r;
}

const struct {
  const char *name;
  bool (*inside)(double x, double y);
} boards[] = {
    {"two rectangles", [](double x, double y) { return within(x, y, 1, 1, 5.5, 8) || within(x, y, 7, 2, 11, 6.5); }},
    {"rounded", [](double x, double y) { return rounded(x, y, 1.5, 1.5, 10.5, 7.5, 2); }},
    {"ring",
     [](double x, double y) {
       const double d = std::hypot(x - 6, y - 4.5);
       return d <= 3.8 && d >= 1.6;
     }},
    {"at the image's edge", [](double x, double y) { return within(x, y, 0, 0, 9, 7); }},
    // Slots in from the top, one wider than the cut-out's tool and one narrower; a gap narrower
    // than the tool between the board and a strip beside it.
    {"thin gaps",
     [](double x, double y) {
       return (within(x, y, 1, 1, 9.5, 8) && !within(x, y, 3, 1, 4, 6) && !within(x, y, 6, 1, 6.5, 6)) ||
              within(x, y, 10, 1, 11, 8);
     }},
};

// The generated boards at two resolutions: each one's cut-out in RML and in G-code, and the
// traces job that takes the same image for copper.
void generated_boards(double spare) {
  const std::string dir = scratch(), image = dir + "/board.png";
  for (int dpi : {500, 1000})
    for (const auto &drawing : boards) {
      SCOPED_TRACE(std::string(drawing.name) + " at " + std::to_string(dpi) + " dpi");
      ASSERT_TRUE(write_fixture(image, drawn(dpi, drawing.inside)));
      const board b = read_board(image);
      for (const char *out : {"/cutout.rml", "/cutout.nc"}) {
        SCOPED_TRACE(out);
        const std::vector<cut> cuts = mill(image, b, dir + out, cutout, spare);
        expect_survives(b, cuts, cutout);
        expect_levels(cuts);
      }
      SCOPED_TRACE("traces");
      expect_survives(b, mill(image, b, dir + "/traces.rml", traces, spare), traces);
    }
}

// The jobs as a user runs them. With the pixel tracer's first contour at the tool's radius itself
// (and not half a pixel beyond it, its default) the traced contour's staircase corners lie up to 1.4 px
// inside it, and the RML's truncation to 0.01 mm moves the whole job up to 0.4 px further at
// 1000 dpi: the tool's edge would cut into the board.
TEST(Survival, TheBundledExamplesSurviveTheirJobsAsAUserRunsThem) { bundled_examples(NAN); }
TEST(Survival, GeneratedBoardsSurviveTheirJobsAsAUserRunsThem) { generated_boards(NAN); }

TEST(Survival, AContourAtTheToolsRadiusCutsIntoTheCopper) {
  const std::string dir = scratch(), image = KEL_SOURCE_DIR "/examples/board.png";
  const board b = read_board(image);
  job_kind pixel = traces;
  pixel.options.insert(pixel.options.end(), {"--contours", "pixel"});
  const verdict v = sweep(b, mill(image, b, dir + "/traces.rml", pixel, 0), traces.tool / 2);
  EXPECT_LT(v.closest, traces.tool / 2 - b.pitch[0]);
  EXPECT_GT(v.cut, 0u);
}

}  // namespace
