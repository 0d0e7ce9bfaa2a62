// Smooth contours: the clearance rule (the tool's edge never enters a copper pixel square) on
// boards of known geometry and on the bundled examples at every resolution, their distance from
// the exact offset curve, and the contours' shape as the tracer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/arcs.h"
#include "tests/support/process.h"
#include "tests/support/shapes.h"

namespace {

using testing_support::capture;
using testing_support::scratch;

using shapes::cuts_in_pixels;
using shapes::from_offset_curve;
using shapes::pt;

// Exact distance between two segments in the plane.
double segment_segment(pt a, pt b, pt c, pt d) {
  auto cross = [](pt o, pt p, pt q) { return (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x); };
  const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return 0;
  auto to = [](pt p, pt s, pt e) { return shapes::segment_distance({p.x, p.y}, {s.x, s.y}, {e.x, e.y}); };
  return std::min({to(a, c, d), to(b, c, d), to(c, a, b), to(d, a, b)});
}

// Exact distance from the segment a-b to the pixel square of centre (cx, cy), in pixels.
double to_square(pt a, pt b, double cx, double cy) {
  const double x0 = cx - 0.5, x1 = cx + 0.5, y0 = cy - 0.5, y1 = cy + 0.5;
  for (const pt p : {a, b})
    if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1) return 0;
  const pt k[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  double d = HUGE_VAL;
  for (int i = 0; i < 4; ++i) d = std::min(d, segment_segment(a, b, k[i], k[(i + 1) % 4]));
  return d;
}

// The least distance of the tool's edge from the copper squares over every cut (negative: it
// enters one), the disc of radius pixels swept along each.
double least_clearance(const std::vector<std::vector<pt>> &cuts, const kel_vars &copper, double radius) {
  double least = HUGE_VAL;
  for (const std::vector<pt> &c : cuts)
    for (size_t k = 0; k < c.size(); ++k) {
      const pt a = c[k], b = c[k + 1 < c.size() ? k + 1 : k];
      const int64_t x0 = std::max<int64_t>(0, int64_t(std::floor(std::min(a.x, b.x) - radius - 1)));
      const int64_t x1 = std::min<int64_t>(copper.nx - 1, int64_t(std::ceil(std::max(a.x, b.x) + radius + 1)));
      const int64_t y0 = std::max<int64_t>(0, int64_t(std::floor(std::min(a.y, b.y) - radius - 1)));
      const int64_t y1 = std::min<int64_t>(copper.ny - 1, int64_t(std::ceil(std::max(a.y, b.y) + radius + 1)));
      for (int64_t y = y0; y <= y1; ++y)
        for (int64_t x = x0; x <= x1; ++x)
          if (copper.array[y][x] == copper.interior)
            least = std::min(least, to_square(a, b, double(x), double(y)) - radius);
    }
  return least;
}

// The cuts of a job's G-code as a machine that takes arcs gets it (the jobs' arc tolerance), in
// pixels as cuts_in_pixels places them: every arc as points a fiftieth of a pixel apart along
// it. arcs gets the number of arcs.
std::vector<std::vector<pt>> gcode_cuts_in_pixels(kel_vars job, double pixel, uint32_t rows, size_t *arcs) {
  const std::string name = scratch() + "/arcs.nc";
  kel_gcode_settings s{600, 100, 0, 0, 1, nullptr, nullptr};
  s.arc_tolerance = kel_gcode_arc_tolerance(&job);
  capture([&] { kel_write_gcode(&job, name.c_str(), &s, kel_climb); });
  std::vector<std::vector<pt>> cuts;
  auto in_pixels = [&](double x, double y) { return pt{x / pixel - 0.5, double(rows) - 0.5 - y / pixel}; };
  double x = 0, y = 0;
  *arcs = 0;
  std::FILE *f = std::fopen(name.c_str(), "r");
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    double a, b, i, j, z;
    if (std::sscanf(line, "G0 X%lf Y%lf", &a, &b) == 2) {
      x = a, y = b;
    } else if (std::sscanf(line, "G1 Z%lf", &z) == 1) {
      cuts.push_back({in_pixels(x, y)});
    } else if (std::sscanf(line, "G1 X%lf Y%lf", &a, &b) == 2 && !cuts.empty()) {
      cuts.back().push_back(in_pixels(x = a, y = b));
    } else if ((line[1] == '2' || line[1] == '3') &&
               std::sscanf(line + 2, " X%lf Y%lf I%lf J%lf", &a, &b, &i, &j) == 4) {
      ++*arcs;
      for (const auto &q : kel_test::arc_points(x, y, a, b, x + i, y + j, line[1] == '3' ? 1 : -1, pixel / 50))
        cuts.back().push_back(in_pixels(q[0], q[1]));
      x = a, y = b;
    }
  }
  if (f) std::fclose(f);
  return cuts;
}

// A job's isolation, its reports swallowed.
kel_isolation isolate(const kel_isolate_settings &s) {
  kel_isolation job;
  capture([&] { job = kel_isolate(&s, kel_climb); });
  return job;
}

// The two-valued raster a job reads from its image.
kel_vars two_valued(const kel_isolate_settings &s) {
  kel_vars v = init_vars();
  capture([&] { kel_read_copper(&v, &s); });
  return v;
}

const double resolutions[] = {150, 300, 600, 1000, 2400};

TEST(SmoothContours, GeneratedBoardKeepsTheToolOffTheCopperAndNearTheOffsetCurve) {
  const shapes::board board = shapes::generated();
  const std::string dir = scratch();
  for (const double dpi : resolutions) {
    SCOPED_TRACE(dpi);
    kel_vars art = shapes::render(board, dpi);
    const std::string name = dir + "/generated.png";
    capture([&] { kel_write_png_K(&art, name.c_str()); });
    kel_isolate_settings s;
    s.input = name;
    s.dpi = float(dpi);
    s.contours = "pixel";
    const std::vector<std::vector<pt>> pixel_cuts = cuts_in_pixels(isolate(s).job, 25.4 / dpi, art.ny);
    s.contours = "smooth";
    s.arcs = true;
    const kel_isolation job = isolate(s);
    const double pixel = 25.4 / dpi, radius = double(s.tool) / 2 / pixel;
    const std::vector<std::vector<pt>> cuts = cuts_in_pixels(job.job, pixel, art.ny);
    ASSERT_FALSE(cuts.empty());
    EXPECT_GE(least_clearance(cuts, job.copper, radius), -1e-9);
    // The disc swept along the G-code's arcs keeps off the copper too, but for the truncation of
    // coordinates to micrometres (lines have it as well).
    size_t arcs = 0;
    const double truncation = 0.001 * std::sqrt(2.0) / pixel;
    EXPECT_GE(least_clearance(gcode_cuts_in_pixels(job.job, pixel, art.ny, &arcs), job.copper, radius), -truncation);
    // Round pads and rounded corners come as arcs but at 150 dpi, where the tool's radius is
    // hardly more than a pixel.
    if (dpi >= 300) {
      EXPECT_GT(arcs, 50u);
    }
    for (const std::vector<pt> &c : cuts) {
      ASSERT_GE(c.size(), 3u);
      EXPECT_EQ(c.front().x, c.back().x);
      EXPECT_EQ(c.front().y, c.back().y);
    }
    // The copper squares lie within 0.71 pixel of the board (each holds a centre inside it), and
    // the board within as much of them: every cut lies within that, the band (a quarter pixel)
    // and the grid's rounding of the exact offset curve, nearer it than the pixel tracer's cuts.
    // (On average the squares' corners keep the cuts 0.3 to 0.5 pixel outside it.)
    const std::array<double, 2> smooth = from_offset_curve(cuts, board, pixel, art.ny, radius);
    const std::array<double, 2> traced = from_offset_curve(pixel_cuts, board, pixel, art.ny, radius);
    EXPECT_LE(smooth[0], 0.71 + 0.25 + 0.02);
    EXPECT_LT(smooth[0], traced[0]);
  }
}

TEST(SmoothContours, BundledExamplesKeepTheToolOffTheCopperAndTheBoard) {
  for (const double dpi : resolutions) {
    SCOPED_TRACE(dpi);
    kel_isolate_settings traces;
    traces.input = std::string(KEL_SOURCE_DIR) + "/examples/board.png";
    traces.dpi = float(dpi);
    traces.contours = "smooth";
    kel_isolate_settings cutout = traces, arced = traces;
    cutout.input = std::string(KEL_SOURCE_DIR) + "/examples/interior.png";
    cutout.tool = 1;
    cutout.depth = 1.7;
    cutout.step = 0.6;
    cutout.arcs = arced.arcs = true;
    for (const kel_isolate_settings &s : {traces, cutout, arced}) {
      SCOPED_TRACE(s.input + (s.arcs ? " with arcs" : ""));
      const kel_vars copper = two_valued(s);
      const kel_isolation job = isolate(s);
      const double pixel = 25.4 / dpi;
      const std::vector<std::vector<pt>> cuts = cuts_in_pixels(job.job, pixel, copper.ny);
      ASSERT_FALSE(cuts.empty());
      EXPECT_GE(least_clearance(cuts, copper, double(s.tool) / 2 / pixel), -1e-9);
      if (!s.arcs) continue;
      size_t arcs = 0;
      const std::vector<std::vector<pt>> along = gcode_cuts_in_pixels(job.job, pixel, copper.ny, &arcs);
      EXPECT_GE(least_clearance(along, copper, double(s.tool) / 2 / pixel), -0.001 * std::sqrt(2.0) / pixel);
      if (dpi >= 300 && !s.depth) {
        EXPECT_GT(arcs, 50u);
      }
    }
  }
}

// A raster drawn as rows of '#' (interior) and '.' (empty), at one pixel a mm.
kel_vars drawn(const std::vector<std::string> &rows) {
  kel_vars v = init_vars();
  v.ny = uint32_t(rows.size());
  v.nx = uint32_t(rows[0].size());
  v.nz = 1;
  v.dx = v.nx;
  v.dy = v.ny;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  for (uint32_t r = 0; r < v.ny; ++r)
    for (uint32_t c = 0; c < v.nx; ++c) v.array[r][c] = rows[r][c] == '#' ? v.interior : v.empty;
  return v;
}

// Twice the signed area of each segment, by the shoelace sum of its points.
std::vector<double> areas(const kel_vars &v) {
  std::vector<double> out;
  for (const kel_segment_type *s = v.path->first; s; s = s->next) {
    double a = 0;
    for (const kel_point_type *p = s->first; p && p->next; p = p->next)
      a +=
          double(p->first->value) * p->next->first->next->value - double(p->next->first->value) * p->first->next->value;
    out.push_back(a);
  }
  return out;
}

TEST(SmoothContours, GoRoundAsTheTracerDoesTheSameForAnyThreads) {
  const std::vector<std::string> ring = {
      "..................", "..................", "..................", "...############...",
      "...############...", "...##........##...", "...##........##...", "...##........##...",
      "...##........##...", "...##........##...", "...##........##...", "...############...",
      "...############...", "..................", "..................", "..................",
  };
  kel_vars pixel = drawn(ring);
  kel_distances(&pixel);
  kel_offset(&pixel, 1.5f);
  kel_directions(&pixel);
  kel_path_start(&pixel, 3);
  kel_vectorize(&pixel, 1, 0);

  std::vector<testing_support::path_values> runs;
  for (const int threads : {1, 4}) {
    kel_threads(threads);
    kel_vars v = drawn(ring);
    kel_distances(&v);
    kel_path_start(&v, 3);
    EXPECT_EQ(kel_smooth_contours(&v, 1.5f, 0.1f, 7), 2);
    const std::vector<double> smooth = areas(v), traced = areas(pixel);
    ASSERT_EQ(smooth.size(), traced.size());
    // The outer contour and the hole's, each the same way round as the tracer's.
    std::vector<double> a = smooth, b = traced;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    for (size_t k = 0; k < a.size(); ++k) EXPECT_GT(a[k] * b[k], 0) << k;
    runs.push_back(testing_support::values_of(v));
    // The raster is left as it was.
    EXPECT_EQ(v.array[3][3], v.interior);
    EXPECT_EQ(v.array[5][5], v.empty);
  }
  // A contour long enough to be made in several pieces (a disc of 1000 pixels across), the same
  // on one thread and on four.
  // With arcs too, which come in pieces of the contour as well.
  for (const bool arcs : {false, true}) {
    std::vector<testing_support::path_values> discs;
    for (const int threads : {1, 4}) {
      kel_threads(threads);
      kel_vars v = shapes::render({30, 30, {shapes::disc(15, 15, 12.7)}}, 25.4 * 40);
      for (uint32_t r = 0; r < v.ny; ++r)
        for (uint32_t c = 0; c < v.nx; ++c) v.array[r][c] = v.array[r][c] ? v.interior : v.empty;
      kel_distances(&v);
      kel_path_start(&v, 3);
      EXPECT_EQ(kel_smooth_contours(&v, 0.1f, 0.01f, 0, arcs), 1);
      discs.push_back(testing_support::values_of(v));
    }
    EXPECT_EQ(discs[0], discs[1]) << arcs;
  }
  kel_threads(-1);
  EXPECT_EQ(runs[0], runs[1]);
  for (const auto &segment : runs[0]) {
    EXPECT_EQ(segment.front(), segment.back());
    for (const auto &point : segment) EXPECT_EQ(point[2], 7);
  }
}

// Small rasters of scattered copper, at offsets from a fifth of a pixel to forty pixels (one
// pixel a mm, the tolerance a twentieth of a pixel): a contour that does not close ends on the
// raster's edge at both ends (a chain broken between two cells ends inside it), and no move
// comes nearer the copper than the offset, measured against every copper square. The first
// raster holds saddle cells side by side; in the second two copper pixels lie so that their
// regions within the level all but touch, which left no point at the level for the steps out
// from a chord between them to find.
TEST(SmoothContours, OpenContoursEndOnTheEdgeAndNoMoveComesNearerThanTheOffset) {
  struct raster {
    std::vector<std::string> rows;
    float offset;
    bool arcs;
  };
  std::vector<raster> cases = {
      {{"..#...........###...#.", "...#.#.....#...#.#.#..", "..#.....#.#.....##..#.", "...##........#...##.#.",
        ".........#...#...#.#.."},
       0.6f,
       false},
      {{"......", "..#...", "......", "......", "......", "......", "......", "#.....", "......", "......", "......",
        "......", ".....#", "......", "......", "......", "......", "......", "...#.."},
       2.8f,
       false},
  };
  std::mt19937 random(7);
  for (int k = 0; k < 600; ++k) {
    const uint32_t nx = 2 + random() % 30, ny = 2 + random() % 30, density = random() % 300;
    raster c{std::vector<std::string>(ny, std::string(nx, '.')), 0.2f + float(random() % 80) / 10, k % 2 == 1};
    for (std::string &row : c.rows)
      for (char &pixel : row)
        if (random() % 1000 < density) pixel = '#';
    cases.push_back(c);
  }
  // Offsets of 10 to 40 pixels, as later passes reach at a high resolution: every row within
  // reach of a crossing counts, over sparse copper and the side of a block.
  for (int k = 0; k < 150; ++k) {
    const uint32_t nx = 20 + random() % 80, ny = 20 + random() % 80, density = random() % 30;
    raster c{std::vector<std::string>(ny, std::string(nx, '.')), 10 + float(random() % 300) / 10, k % 2 == 1};
    for (uint32_t r = 0; r < ny; ++r)
      for (uint32_t x = 0; x < nx; ++x)
        if (random() % 10000 < density || (k % 3 == 0 && r > ny / 2 && x > nx / 3 && x < nx / 2)) c.rows[r][x] = '#';
    cases.push_back(c);
  }
  size_t open = 0;
  for (const raster &c : cases) {
    kel_vars v = drawn(c.rows);
    capture([&] { kel_distances(&v); });
    kel_path_start(&v, 3);
    kel_smooth_contours(&v, c.offset, 0.05f, 0, c.arcs);
    const int64_t right = int64_t(v.nx - 1) * kel_smooth_steps, bottom = int64_t(v.ny - 1) * kel_smooth_steps;
    auto on_edge = [&](const std::vector<int> &p) { return p[0] == 0 || p[1] == 0 || p[0] == right || p[1] == bottom; };
    std::vector<std::vector<pt>> cuts;
    for (const std::vector<std::vector<int>> &segment : testing_support::values_of(v)) {
      if (segment.front() != segment.back()) {
        ++open;
        EXPECT_TRUE(on_edge(segment.front()) && on_edge(segment.back())) << c.rows.size() << " rows, " << c.offset;
      }
      cuts.emplace_back();
      for (const std::vector<int> &p : segment)
        cuts.back().push_back({double(p[0]) / kel_smooth_steps, double(p[1]) / kel_smooth_steps});
    }
    EXPECT_GE(least_clearance(cuts, v, c.offset), -1e-9) << c.rows.size() << " rows, " << c.offset;
  }
  EXPECT_GT(open, 100u);
}

// The contours are traced from the raster's distance transform: without it, or with one of a
// raster of another size, they are refused before anything changes.
TEST(SmoothContours, RefusedWithoutTheDistancesOrBeyondTheMemoryLimit) {
  kel_fatal_throw(true);
  kel_vars v = drawn({"......", "......", "..##..", "..##..", "......", "......"});
  kel_path_start(&v, 3);
  const std::string refusal = "kel: oops -- smooth contours need the distances of the raster first (kel_distances)";
  try {
    kel_smooth_contours(&v, 0.5f, 0.1f, 0);
    ADD_FAILURE() << "no refusal";
  } catch (const kel_error &e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
  kel_vars other = drawn({"........", "...##...", "...##...", "........"});
  kel_distances(&other);
  v.distances = other.distances;
  v.row_distances = other.row_distances;
  try {
    kel_smooth_contours(&v, 0.5f, 0.1f, 0);
    ADD_FAILURE() << "no refusal";
  } catch (const kel_error &e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
  kel_fatal_throw(false);
  EXPECT_EQ(v.path->first, nullptr);
  kel_distances(&v);
  EXPECT_EQ(kel_smooth_contours(&v, 0.5f, 0.1f, 0), 1);

  // A checkerboard leaves two links in nearly every cell: weighed against the memory limit once
  // counted, before the path changes.
  std::vector<std::string> board(400, std::string(400, '.'));
  for (size_t r = 0; r < board.size(); ++r)
    for (size_t c = r % 2; c < board[r].size(); c += 2) board[r][c] = '#';
  kel_vars checks = drawn(board);
  capture([&] { kel_distances(&checks); });
  kel_path_start(&checks, 3);
  kel_memory_limit(double(1u << 20));
  EXPECT_EQ(testing_support::fails([&] { kel_smooth_contours(&checks, 0.1f, 0.05f, 0); }),
            "kel: oops -- the smooth contours of 400 x 400 pixels needs 10 MiB, more than the memory limit of 1 MiB\n");
  kel_memory_limit(0);
  EXPECT_EQ(checks.path->first, nullptr);
}

TEST(SmoothContours, TheSettingIsPixelOrSmooth) {
  kel_isolate_settings s;
  s.input = "board.png";
  EXPECT_FALSE(kel_check_isolate(&s));
  s.contours = "smooth";
  EXPECT_FALSE(kel_check_isolate(&s));
  s.contours = "round";
  const std::optional<kel_setting_fault> f = kel_check_isolate(&s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->setting, "contours");
  EXPECT_EQ(f->text, "{contours} must be pixel or smooth, not round");
}

}  // namespace
