// The pixel tracer's contour tolerance in kel trace and kel mill (--contours pixel): --tolerance in mm
// against --error in pixels, and what the default does to the moves of the written path from 150 to 2400 dpi.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/board.h"
#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// A grey raster of width by height mm at res pixels per metre, nothing on it yet.
kel_vars blank(double width, double height, double res) {
  kel_vars v = init_vars();
  v.nx = uint32_t(width * res / 1000);
  v.ny = uint32_t(height * res / 1000);
  v.nz = 1;
  v.bit_depth = 8;
  // A quarter pixel per metre more, so that the writer's truncation gives res back.
  v.dx = 1000.0 * v.nx / (res + 0.25);
  v.dy = 1000.0 * v.ny / (res + 0.25);
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  return v;
}

// The benchmark board's kind of layout in mm at any resolution: traces 0.3 to 1 mm wide in
// horizontal, vertical and diagonal runs between round and square pads.
kel_vars layout(double width, double height, double res, unsigned seed) {
  kel_vars v = blank(width, height, res);
  double ppm = res / 1000;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int dirs[8][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
  auto pad = [&](double x, double y) {
    double half = (1.2 + 1.0 * unit(random)) * ppm / 2;
    if (unit(random) < 0.5)
      bench_board::stroke(&v, x, y, x, y, half);
    else
      bench_board::square(&v, x, y, half);
  };
  for (long t = long(width * height / 25); t > 0; --t) {
    double w = (0.3 + 0.7 * unit(random)) * ppm;
    double x = unit(random) * v.nx, y = unit(random) * v.ny;
    pad(x, y);
    for (int runs = 1 + int(unit(random) * 3); runs > 0; --runs) {
      const int *d = dirs[int(unit(random) * 8) & 7];
      double length = (1.0 + 6.0 * unit(random)) * ppm;
      bench_board::stroke(&v, x, y, x + d[0] * length, y + d[1] * length, w / 2);
      x += d[0] * length;
      y += d[1] * length;
    }
    pad(x, y);
  }
  return v;
}

// A small hand-drawn board, 12 x 8 mm: a round and a square pad joined by a 0.3 mm trace that
// bends at 30 degrees, a ring of 2 mm, and two 0.25 mm traces 0.35 mm apart.
kel_vars small_board(double res) {
  kel_vars v = blank(12, 8, res);
  double p = res / 1000;
  bench_board::stroke(&v, 2 * p, 2 * p, 2 * p, 2 * p, 0.8 * p);
  bench_board::square(&v, 10 * p, 6 * p, 0.7 * p);
  bench_board::stroke(&v, 2 * p, 2 * p, 6 * p, (2 + 4 * std::tan(M_PI / 6)) * p, 0.15 * p);
  bench_board::stroke(&v, 6 * p, (2 + 4 * std::tan(M_PI / 6)) * p, 10 * p, 6 * p, 0.15 * p);
  for (int k = 0; k < 48; ++k) {
    double a = 2 * M_PI * k / 48, b = 2 * M_PI * (k + 1) / 48;
    bench_board::stroke(&v, (9 + std::cos(a)) * p, (2 + std::sin(a)) * p, (9 + std::cos(b)) * p, (2 + std::sin(b)) * p,
                        0.2 * p);
  }
  bench_board::stroke(&v, 1 * p, 6 * p, 7 * p, 6.6 * p, 0.125 * p);
  bench_board::stroke(&v, 1 * p, 6.6 * p, 7 * p, 7.2 * p, 0.125 * p);
  return v;
}

std::string write_png(kel_vars &v, const std::string &name) {
  capture([&] { kel_write_png_K(&v, name.c_str()); });
  return name;
}

struct pixel {
  int x, y;
};
using polyline = std::vector<pixel>;

// The segments of a .path file as lists of the image's pixel positions: a grid padded around
// copper at the edge starts that many pixels before the image.
std::vector<polyline> read_segments(const std::string &name) {
  kel_vars v = init_vars();
  capture([&] { kel_read_path(&v, name.c_str()); });
  const double pad = v.nx > 1 ? std::round(-v.xmin / (v.dx / (v.nx - 1))) : 0;
  std::vector<polyline> out;
  for (kel_segment_type *s = v.path->first; s; s = s->next) {
    out.emplace_back();
    for (kel_point_type *p = s->first; p; p = p->next)
      out.back().push_back({int(p->first->value - pad), int(p->first->next->value - pad)});
  }
  return out;
}

double to_move(double x, double y, pixel a, pixel b) {
  double ex = b.x - a.x, ey = b.y - a.y, len2 = ex * ex + ey * ey;
  double t = len2 > 0 ? std::min(1.0, std::max(0.0, ((x - a.x) * ex + (y - a.y) * ey) / len2)) : 0;
  return std::hypot(a.x + t * ex - x, a.y + t * ey - y);
}

// The copper's outline pixels (copper with a side neighbour that is not), in square cells, for
// the distance of a point or a move from the nearest copper pixel.
class copper_outline {
 public:
  explicit copper_outline(const kel_vars &v) : nx(int(v.nx)), ny(int(v.ny)) {
    cols = (nx + cell - 1) / cell;
    cells.resize(size_t(cols) * ((ny + cell - 1) / cell));
    auto copper = [&](int x, int y) { return x >= 0 && y >= 0 && x < nx && y < ny && v.array[y][x] == 255; };
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        if (copper(x, y) && !(copper(x - 1, y) && copper(x + 1, y) && copper(x, y - 1) && copper(x, y + 1)))
          cells[size_t(y / cell) * cols + x / cell].push_back({x, y});
  }
  // Distance from the move a-b to the nearest copper pixel, or reach when none is nearer.
  double from(pixel a, pixel b, double reach) const {
    return search(std::min(a.x, b.x) - reach, std::max(a.x, b.x) + reach, std::min(a.y, b.y) - reach,
                  std::max(a.y, b.y) + reach, reach, [&](pixel c) { return to_move(c.x, c.y, a, b); });
  }
  // The same from the point (x, y).
  double from(double x, double y, double reach) const {
    return search(x - reach, x + reach, y - reach, y + reach, reach,
                  [&](pixel c) { return std::hypot(c.x - x, c.y - y); });
  }

 private:
  template <class F>
  double search(double left, double right, double top, double bottom, double reach, F distance) const {
    int x0 = std::max(0, int(std::floor(left / cell))), x1 = std::min(cols - 1, int(std::floor(right / cell)));
    int y0 = std::max(0, int(std::floor(top / cell)));
    int y1 = std::min(int(cells.size()) / cols - 1, int(std::floor(bottom / cell)));
    double best = reach;
    for (int j = y0; j <= y1; ++j)
      for (int i = x0; i <= x1; ++i)
        for (pixel c : cells[size_t(j) * cols + i]) best = std::min(best, distance(c));
    return best;
  }

  static constexpr int cell = 16;
  int nx, ny, cols;
  std::vector<std::vector<pixel>> cells;
};

struct figures {
  double deviation = 0;    // px: farthest contour pixel from the move that stands for it
  double clearance = 1e9;  // px: nearest approach of a move to copper
  double length = 0;       // px: length of all moves
  double close = 0;        // px: length of the moves' centreline nearer to copper than the limit
  long points = 0;
};

// The path's moves against the contour they stand for and against the copper. chain is the
// same raster traced with every pixel kept; the tracer never keeps the pixel before a
// segment's end, so that pixel (or both candidates, where the last step is diagonal) is put
// back first. The path's points are then a subsequence of the chain; where a contour passes a
// pixel twice, the passage that fits the move better is taken.
figures judge(const std::vector<polyline> &path, std::vector<polyline> chain, const copper_outline &copper,
              double limit) {
  figures f;
  EXPECT_EQ(path.size(), chain.size());
  for (polyline &c : chain) {
    if (c.size() < 2) continue;
    pixel a = c[c.size() - 2], b = c.back();
    for (size_t i = 1; i + 1 < c.size(); ++i)
      if (std::abs(c[i].x - c[i - 1].x) + std::abs(c[i].y - c[i - 1].y) != 1)
        ADD_FAILURE() << "chain steps from (" << c[i - 1].x << "," << c[i - 1].y << ") to (" << c[i].x << "," << c[i].y
                      << ")";
    if (a.x == b.x || a.y == b.y) {
      c.insert(c.end() - 1, pixel{(a.x + b.x) / 2, (a.y + b.y) / 2});
    } else {
      c.insert(c.end() - 1, pixel{a.x, b.y});
      c.insert(c.end() - 1, pixel{b.x, a.y});
    }
  }
  for (size_t s = 0; s < path.size() && s < chain.size(); ++s) {
    const polyline &p = path[s], &c = chain[s];
    auto same = [](pixel a, pixel b) { return a.x == b.x && a.y == b.y; };
    std::vector<size_t> latest(p.size());
    size_t back = c.size();
    for (size_t k = p.size(); k-- > 0;) {
      do --back;
      while (back > 0 && !same(c[back], p[k]));
      latest[k] = back;
    }
    f.points += long(p.size());
    size_t at = 0;
    for (size_t k = 1; k < p.size(); ++k) {
      double fit = -1;
      size_t pick = at;
      for (size_t j = at + 1; j <= latest[k]; ++j) {
        if (!same(c[j], p[k])) continue;
        double worst = 0;
        for (size_t i = at; i <= j; ++i) worst = std::max(worst, to_move(c[i].x, c[i].y, p[k - 1], p[k]));
        if (fit < 0 || worst < fit) fit = worst, pick = j;
      }
      EXPECT_GE(fit, 0) << "point " << k << " of segment " << s << " is not on the contour";
      at = pick;
      f.deviation = std::max(f.deviation, fit);
      double reach = limit + 3;
      f.clearance = std::min(f.clearance, copper.from(p[k - 1], p[k], reach));
      // The centreline in steps of at most a quarter pixel.
      double len = std::hypot(p[k].x - p[k - 1].x, p[k].y - p[k - 1].y);
      int steps = std::max(1, int(std::ceil(len * 4)));
      for (int i = 0; i < steps; ++i) {
        double t = (i + 0.5) / steps;
        if (copper.from(p[k - 1].x + t * (p[k].x - p[k - 1].x), p[k - 1].y + t * (p[k].y - p[k - 1].y), reach) < limit)
          f.close += len / steps;
      }
      f.length += len;
    }
  }
  return f;
}

}  // namespace

namespace {

const double offset_mm = 0.2;  // the first contour's distance from copper: half the default tool

// Pixels per metre as a PNG holds them, for 150 to 2400 dpi.
const std::vector<int> resolutions = {5906, 11811, 23622, 47244, 94488};

struct traced {
  figures path, every;  // the path written with the options, and with every pixel kept
  double limit;         // px: the offset minus one pixel
};

traced trace_board(kel_vars &board, int res, const std::string &name, std::vector<std::string> options) {
  std::string dir = scratch(), png = write_png(board, dir + "/" + name + ".png");
  std::vector<std::string> args = {"trace",      png,    dir + "/" + name + ".path", "--order", "stored",
                                   "--contours", "pixel"};
  args.insert(args.end(), options.begin(), options.end());
  split r = run_kel(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  split all =
      run_kel({"trace", png, dir + "/all.path", "--tolerance", "0", "--order", "stored", "--contours", "pixel"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  copper_outline copper(board);
  traced t;
  t.limit = offset_mm * res / 1000 - 1;
  std::vector<polyline> chain = read_segments(dir + "/all.path");
  t.every = judge(chain, chain, copper, t.limit);
  t.path = judge(read_segments(dir + "/" + name + ".path"), chain, copper, t.limit);
  return t;
}

TEST(KelTolerance, DefaultKeepsMovesOnTheContourFrom150To2400Dpi) {
  for (int res : resolutions)
    for (int seed : {0, 1, 2}) {
      kel_vars board = seed == 0 ? small_board(res) : layout(20, 15, res, unsigned(seed));
      traced t = trace_board(board, res, "board", {});
      double dpi = res * 0.0254, mm = 1000.0 / res;
      printf(
          "%4.0f dpi %s: %ld points (%ld with every pixel), farthest from the contour %.3f px = %.4f mm, "
          "nearest to copper %.3f px (every pixel %.3f px, offset - 1 px = %.3f px)\n",
          dpi, seed ? "layout" : "small board", t.path.points, t.every.points, t.path.deviation, t.path.deviation * mm,
          t.path.clearance, t.every.clearance, t.limit);
      SCOPED_TRACE(std::to_string(res) + " pixels/m, board " + std::to_string(seed));
      // The default tolerance is one pixel: every move within it of the contour it replaces...
      EXPECT_LE(t.path.deviation, 1.0);
      // ...no nearer to copper than the offset minus a pixel, or than the contour itself comes
      // where its pixels alone are nearer...
      EXPECT_GE(t.path.clearance, std::min(t.limit, t.every.clearance) - 1e-9);
      // ...and still thinned.
      EXPECT_LT(t.path.points * 3, t.every.points * 2);
    }
}

TEST(KelTolerance, LowResolutionBoardCutsNoCopper) {
  // At 150 dpi the former default of 1.1 pixels let moves pass over copper; one pixel does not.
  for (int seed : {0, 1}) {
    kel_vars board = seed == 0 ? small_board(5906) : layout(20, 15, 5906, 1);
    traced now = trace_board(board, 5906, "default", {});
    traced before = trace_board(board, 5906, "before", {"--error", "1.1"});
    printf(
        "150 dpi %s: default %.3f px from the contour at most, %.3f px from copper at least, %.1f %% of %.0f mm "
        "nearer than the offset minus one pixel; 1.1 pixels: %.3f px, %.3f px, %.1f %% of %.0f mm\n",
        seed ? "layout" : "small board", now.path.deviation, now.path.clearance, 100 * now.path.close / now.path.length,
        now.path.length * 1000 / 5906, before.path.deviation, before.path.clearance,
        100 * before.path.close / before.path.length, before.path.length * 1000 / 5906);
    EXPECT_EQ(now.path.close, 0);
    EXPECT_GE(now.path.clearance, now.limit);
    EXPECT_GT(before.path.deviation, 1.0);
    EXPECT_LT(before.path.clearance, before.limit);
    EXPECT_GT(before.path.close, 0);
  }
}

TEST(KelTolerance, MillimetresAreTakenAtTheImageResolution) {
  std::string dir = scratch();
  // 4 and 8 pixels per mm, where the conversion is exact.
  kel_vars four = small_board(4000), eight = small_board(8000);
  std::string at4 = write_png(four, dir + "/four.png"), at8 = write_png(eight, dir + "/eight.png");
  auto output = [&](const std::string &command, const std::string &png, std::vector<std::string> options) {
    std::string out = dir + (command == "trace" ? "/out.path" : "/out.rml");
    std::vector<std::string> args = {command, png, out, "--contours", "pixel"};
    args.insert(args.end(), options.begin(), options.end());
    split r = run_kel(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return read_file(out);
  };
  struct same {
    std::string png;
    std::vector<std::string> mm, px;
  } cases[] = {
      {at4, {"--tolerance", "0.5"}, {"--error", "2"}},
      {at4, {"--tolerance", "0"}, {"--error", "0"}},
      {at4, {"--tolerance", "0.25"}, {}},
      {at4, {}, {"--error", "1"}},
      {at8, {"--tolerance", "0.25"}, {"--error", "2"}},
      {at8, {"--tolerance", "0.125"}, {}},
  };
  for (const char *command : {"trace", "mill"})
    for (const same &c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.png + (c.mm.empty() ? "" : " " + c.mm[1]));
      EXPECT_EQ(output(command, c.png, c.mm), output(command, c.png, c.px));
    }
  // The cases above compare outputs that differ from one tolerance to the next.
  EXPECT_NE(output("trace", at4, {"--error", "2"}), output("trace", at4, {"--error", "1"}));
  EXPECT_NE(output("trace", at4, {"--error", "1"}), output("trace", at4, {"--error", "0"}));
}

TEST(KelTolerance, RefusesBothFormsAndOutOfRange) {
  std::string dir = scratch();
  kel_vars board = small_board(4000);
  std::string png = write_png(board, dir + "/board.png");
  struct refusal {
    std::vector<std::string> options;
    std::string line;
  } cases[] = {
      {{"--error", "1", "--tolerance", "0.1"},
       "kel: oops -- --error (pixels) and --tolerance (mm) both set the contour tolerance: give one of them\n"},
      {{"--tolerance", "-0.01"}, "kel: oops -- --tolerance must be a finite tolerance of at least 0 mm, not -0.01\n"},
      {{"--tolerance", "nan"}, "kel: oops -- --tolerance must be a finite tolerance of at least 0 mm, not nan\n"},
      {{"--tolerance", "inf"}, "kel: oops -- --tolerance must be a finite tolerance of at least 0 mm, not inf\n"},
  };
  for (const char *command : {"trace", "mill"})
    for (const refusal &c : cases) {
      std::string out = dir + "/out";
      std::vector<std::string> args = {command, png, out};
      args.insert(args.end(), c.options.begin(), c.options.end());
      split r = run_kel(args);
      EXPECT_EQ(r.status, 2) << command << " " << c.line;  // a usage error
      EXPECT_EQ(r.out, "") << command;
      EXPECT_EQ(r.err, c.line) << command;
      EXPECT_FALSE(exists(out)) << command << " " << c.line;
    }
}

}  // namespace
