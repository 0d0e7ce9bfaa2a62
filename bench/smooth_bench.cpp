// Smooth contours beside the pixel tracer's: on the generated board of known geometry, how far
// each lies from the exact offset curve and how long its moves are, with potrace tracing the same
// offset region as the anchor; the bundled board's move count; and the time on the synthetic
// 4000 x 4000 board against direction marking and contour following, one thread and all threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/board.h"
#include "bench/rounds.h"
#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/shapes.h"

#ifdef KEL_HAVE_POTRACE
#include <potracelib.h>
#endif

namespace {

using shapes::pt;

// A job's isolation with its reports sent nowhere.
kel_isolation isolate(const kel_isolate_settings &s) {
  FILE *null = fopen("/dev/null", "w");
  kel_text_streams(null, null);
  kel_isolation job = kel_isolate(&s, kel_climb);
  kel_text_streams(nullptr, nullptr);
  fclose(null);
  return job;
}

// Moves per mm of contour and the shortest and median move, mm.
void move_counters(benchmark::State &state, const std::string &name, const std::vector<std::vector<pt>> &cuts,
                   double pixel) {
  std::vector<double> moves;
  double length = 0;
  for (const std::vector<pt> &c : cuts)
    for (size_t k = 0; k + 1 < c.size(); ++k) {
      const double l = std::hypot(c[k + 1].x - c[k].x, c[k + 1].y - c[k].y) * pixel;
      moves.push_back(l);
      length += l;
    }
  state.counters[name + "_moves"] = double(moves.size());
  state.counters[name + "_moves_per_mm"] = double(moves.size()) / length;
  state.counters[name + "_shortest_mm"] = moves.empty() ? 0 : *std::min_element(moves.begin(), moves.end());
  state.counters[name + "_median_mm"] = bench::median(moves);
}

// The job's G-code on a machine that takes arcs (the jobs' arc tolerance): its moves (an arc one)
// and arcs, per mm of contour (length, mm) as well.
void gcode_counters(benchmark::State &state, const std::string &name, kel_vars job, double length) {
  const std::string file = (std::filesystem::temp_directory_path() / ("kel_smooth_bench_" + name + ".nc")).string();
  kel_gcode_settings g{600, 100, 0, 0, 1, nullptr, nullptr};
  g.arc_tolerance = kel_gcode_arc_tolerance(&job);
  FILE *null = fopen("/dev/null", "w");
  kel_text_streams(null, null);
  kel_write_gcode(&job, file.c_str(), &g, kel_climb);
  kel_text_streams(nullptr, nullptr);
  fclose(null);
  double moves = 0, arcs = 0;
  FILE *f = fopen(file.c_str(), "r");
  char line[256];
  while (f && fgets(line, sizeof line, f)) {
    if (line[0] != 'G' || line[2] != ' ') continue;
    if (line[1] == '2' || line[1] == '3') ++arcs, ++moves;
    if (line[1] == '1' && line[3] == 'X') ++moves;
  }
  if (f) fclose(f);
  unlink(file.c_str());
  state.counters[name + "_gcode_moves"] = moves;
  state.counters[name + "_arcs"] = arcs;
  state.counters[name + "_gcode_moves_per_mm"] = moves / length;
  state.counters[name + "_arcs_per_mm"] = arcs / length;
}

double length_mm(const std::vector<std::vector<pt>> &cuts, double pixel) {
  double length = 0;
  for (const std::vector<pt> &c : cuts)
    for (size_t k = 0; k + 1 < c.size(); ++k) length += std::hypot(c[k + 1].x - c[k].x, c[k + 1].y - c[k].y) * pixel;
  return length;
}

#ifdef KEL_HAVE_POTRACE
// potrace's curves of the two-valued raster v (interior set), sampled as polylines in pixels of
// the image (pixel centres at whole numbers); segments counts its curve segments (a corner two).
std::vector<std::vector<pt>> potrace_cuts(const kel_vars &v, long *segments) {
  const int words = int((v.nx + 8 * sizeof(potrace_word) - 1) / (8 * sizeof(potrace_word)));
  std::vector<potrace_word> map(size_t(words) * v.ny, 0);
  const int bits = int(8 * sizeof(potrace_word));
  for (uint32_t r = 0; r < v.ny; ++r)
    for (uint32_t c = 0; c < v.nx; ++c)
      if (v.array[r][c] == v.interior) map[size_t(r) * words + c / bits] |= potrace_word(1) << (bits - 1 - c % bits);
  potrace_bitmap_t bm{int(v.nx), int(v.ny), words, map.data()};
  potrace_param_t *param = potrace_param_default();
  potrace_state_t *st = potrace_trace(param, &bm);
  std::vector<std::vector<pt>> out;
  *segments = 0;
  auto at = [](potrace_dpoint_t p) { return pt{p.x - 0.5, p.y - 0.5}; };
  for (potrace_path_t *p = st && st->status == POTRACE_STATUS_OK ? st->plist : nullptr; p; p = p->next) {
    const potrace_curve_t &c = p->curve;
    std::vector<pt> line;
    potrace_dpoint_t from = c.c[c.n - 1][2];
    line.push_back(at(from));
    for (int k = 0; k < c.n; ++k) {
      if (c.tag[k] == POTRACE_CORNER) {
        line.push_back(at(c.c[k][1]));
        line.push_back(at(c.c[k][2]));
        *segments += 2;
      } else {
        for (int i = 1; i <= 16; ++i) {
          const double t = i / 16.0, u = 1 - t;
          const potrace_dpoint_t q{
              u * u * u * from.x + 3 * u * u * t * c.c[k][0].x + 3 * u * t * t * c.c[k][1].x + t * t * t * c.c[k][2].x,
              u * u * u * from.y + 3 * u * u * t * c.c[k][0].y + 3 * u * t * t * c.c[k][1].y + t * t * t * c.c[k][2].y};
          line.push_back(at(q));
        }
        *segments += 1;
      }
      from = c.c[k][2];
    }
    out.push_back(std::move(line));
  }
  potrace_state_free(st);
  potrace_param_free(param);
  return out;
}
#endif

// The generated board at dpi: each contour's largest and root mean square distance from the exact
// offset curve (pixels), and its moves, for the pixel tracer, smooth contours and potrace.
void generated_board(benchmark::State &state) {
  const double dpi = double(state.range(0)), pixel = 25.4 / dpi;
  const shapes::board board = shapes::generated();
  kel_vars art = shapes::render(board, dpi);
  std::string folder = (std::filesystem::temp_directory_path() / "kel_smooth_benchXXXXXX").string();
  char *name = folder.data();
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  const std::string png = std::string(name) + ".png";
  FILE *null = fopen("/dev/null", "w");
  kel_text_streams(null, null);
  kel_write_png_K(&art, png.c_str());
  kel_text_streams(nullptr, nullptr);
  fclose(null);
  kel_isolate_settings s;
  s.input = png;
  s.dpi = float(dpi);
  const double radius = double(s.tool) / 2 / pixel;
  for (auto _ : state) {
    for (const char *contours : {"pixel", "smooth", "arcs"}) {
      // arcs: the smooth contours for a machine that takes arcs.
      s.contours = std::string(contours) == "pixel" ? "pixel" : "smooth";
      s.arcs = std::string(contours) == "arcs";
      const kel_isolation job = isolate(s);
      const std::vector<std::vector<pt>> cuts = shapes::cuts_in_pixels(job.job, pixel, art.ny);
      const std::array<double, 2> off = shapes::from_offset_curve(cuts, board, pixel, art.ny, radius);
      state.counters[std::string(contours) + "_largest_px"] = off[0];
      state.counters[std::string(contours) + "_rms_px"] = off[1];
      move_counters(state, contours, cuts, pixel);
      if (std::string(contours) != "smooth") gcode_counters(state, contours, job.job, length_mm(cuts, pixel));
    }
#ifdef KEL_HAVE_POTRACE
    // The same offset region as the smooth contours': the pixels within half the tool of the copper.
    kel_vars v = init_vars();
    v.nx = art.nx;
    v.ny = art.ny;
    v.nz = 1;
    v.dx = art.dx;
    v.dy = art.dy;
    v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
    for (uint32_t r = 0; r < v.ny; ++r)
      for (uint32_t c = 0; c < v.nx; ++c) v.array[r][c] = art.array[r][c] ? v.interior : v.empty;
    FILE *quiet = fopen("/dev/null", "w");
    kel_text_streams(quiet, quiet);
    kel_distances(&v);
    kel_text_streams(nullptr, nullptr);
    fclose(quiet);
    kel_offset(&v, s.tool / 2);
    long segments = 0;
    const std::vector<std::vector<pt>> traced = potrace_cuts(v, &segments);
    const std::array<double, 2> off = shapes::from_offset_curve(traced, board, pixel, art.ny, radius);
    state.counters["potrace_largest_px"] = off[0];
    state.counters["potrace_rms_px"] = off[1];
    state.counters["potrace_segments"] = double(segments);
#endif
  }
  unlink(png.c_str());
  unlink(name);
}
BENCHMARK(generated_board)->Arg(500)->Arg(1000)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bundled board at 1000 dpi: its traces' moves, pixel and smooth, as lines and in G-code with
// arcs.
void bundled_board(benchmark::State &state) {
  kel_isolate_settings s;
  s.input = std::string(KEL_SOURCE_DIR) + "/examples/board.png";
  for (auto _ : state) {
    for (const char *contours : {"pixel", "smooth", "arcs"}) {
      s.contours = std::string(contours) == "pixel" ? "pixel" : "smooth";
      s.arcs = std::string(contours) == "arcs";
      const kel_isolation job = isolate(s);
      const std::vector<std::vector<pt>> cuts = shapes::cuts_in_pixels(job.job, job.pixel[1], job.image[1]);
      move_counters(state, contours, cuts, job.pixel[1]);
      if (std::string(contours) != "smooth") gcode_counters(state, contours, job.job, length_mm(cuts, job.pixel[1]));
    }
    state.counters["moves_ratio"] = state.counters["smooth_moves"] / state.counters["pixel_moves"];
    state.counters["arcs_moves_ratio"] = state.counters["arcs_gcode_moves"] / state.counters["pixel_gcode_moves"];
  }
}
BENCHMARK(bundled_board)->Iterations(1)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The synthetic board's copper at n x n pixels, two-valued, with a fresh path.
kel_vars copper(uint32_t n) {
  static kel_vars board = bench_board::make(n, n);
  kel_vars v = init_vars();
  v.nx = v.ny = n;
  v.nz = 1;
  v.dx = v.dy = n / bench_board::pixels_per_mm;
  v.array = kel::rows<uint32_t>(&v, n, n);
  for (uint32_t r = 0; r < n; ++r)
    for (uint32_t c = 0; c < n; ++c) v.array[r][c] = board.array[r][c] == 255 ? v.interior : v.empty;
  kel_path_start(&v, 3);
  return v;
}

// Direction marking and contour following of the offset raster (its offset untimed) against
// smooth contours of the copper, at an offset of 0.2 mm; alternated rounds, one thread and all
// threads; the medians and the median of the rounds' ratios; and smooth contours with arcs
// against those without, the median of the rounds' ratios.
void time_against_tracer(benchmark::State &state) {
  const uint32_t n = uint32_t(state.range(0));
  std::vector<double> pixel1, smooth1, pixelall, smoothall, ratio1, ratioall;
  // The synthetic copper with the job's distance transform, its progress text dropped.
  auto transformed = [&] {
    kel_vars v = copper(n);
    FILE *null = fopen("/dev/null", "w");
    kel_text_streams(null, null);
    kel_distances(&v);
    kel_text_streams(nullptr, nullptr);
    fclose(null);
    return v;
  };
  auto tracer = [&] {
    kel_vars v = transformed();
    kel_offset(&v, 0.2f);
    const auto t0 = std::chrono::steady_clock::now();
    kel_directions(&v);
    kel_vectorize(&v, 1, 0);
    return seconds_since(t0);
  };
  auto smooth = [&](bool arcs) {
    kel_vars v = transformed();
    const auto t0 = std::chrono::steady_clock::now();
    kel_smooth_contours(&v, 0.2f, 0.01f, 0, arcs);
    return seconds_since(t0);
  };
  std::vector<double> arcs1, arcsall;
  bool first = true;
  for (auto _ : state) {
    for (int threads : {1, 0}) {
      kel_threads(threads);
      std::vector<double> &p = threads ? pixel1 : pixelall, &q = threads ? smooth1 : smoothall;
      std::vector<double> &ratio = threads ? ratio1 : ratioall;
      if (first) {
        p.push_back(tracer());
        q.push_back(smooth(false));
      } else {
        q.push_back(smooth(false));
        p.push_back(tracer());
      }
      ratio.push_back(q.back() / p.back());
      // With arcs fitted, against the round's smooth contours without.
      (threads ? arcs1 : arcsall).push_back(smooth(true) / q.back());
    }
    first = !first;
  }
  kel_threads(-1);
  state.counters["tracer_1_ms"] = bench::median(pixel1) * 1e3;
  state.counters["smooth_1_ms"] = bench::median(smooth1) * 1e3;
  state.counters["ratio_1"] = bench::median(ratio1);
  state.counters["tracer_all_ms"] = bench::median(pixelall) * 1e3;
  state.counters["smooth_all_ms"] = bench::median(smoothall) * 1e3;
  state.counters["ratio_all"] = bench::median(ratioall);
  state.counters["arcs_over_smooth_1"] = bench::median(arcs1);
  state.counters["arcs_over_smooth_all"] = bench::median(arcsall);
}
BENCHMARK(time_against_tracer)->Arg(4000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
