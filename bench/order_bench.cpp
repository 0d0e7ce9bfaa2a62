// The travel order of a traced job: travel after kel_order_path against the traced (stored)
// order, against the nearest next segment alone and against the best of longer improvements,
// and the ordering's time against the trace's, measured side by side in each iteration. Boards:
// the bundled example, the 4000 x 4000 synthetic board and a board of a thousand small pads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench/board.h"
#include "kel/kel.h"
#include "kel/support/store.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A board of n round pads of 0.4 to 0.8 mm at random places on 4000 x 4000 pixels (1000 dpi).
kel_vars pads(int n) {
  kel_vars v = init_vars();
  v.nx = v.ny = 4000;
  v.nz = 1;
  v.bit_depth = 8;
  v.dx = v.dy = 4000 / bench_board::pixels_per_mm;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> place(40, 3960), size(0.2, 0.4);
  for (int i = 0; i < n; ++i) {
    double x = place(random), y = place(random);
    bench_board::stroke(&v, x, y, x, y, size(random) * bench_board::pixels_per_mm);
  }
  return v;
}

// The board's grey raster, made once: 0 the example, 1 the synthetic board, 2 the pads.
const kel_vars &board(int which) {
  static std::map<int, kel_vars> boards;
  auto found = boards.find(which);
  if (found != boards.end()) return found->second;
  kel_vars v;
  if (which == 0) {
    v = init_vars();
    kel_text_streams(std::tmpfile(), nullptr);  // the reader's report is not wanted here
    kel_read_image(&v, KEL_SOURCE_DIR "/examples/board.png", 0, 0);
    kel_text_streams(nullptr, nullptr);
  } else {
    v = which == 1 ? bench_board::make(4000, 4000) : pads(1000);
  }
  return boards[which] = v;
}

// kel trace's default job: threshold, distances, the contour half a 0.4 mm tool out, traced
// within a pixel, as a flat path.
std::unique_ptr<kel_vars> trace(const kel_vars &grey) {
  auto v = std::make_unique<kel_vars>(init_vars());
  v->nx = grey.nx;
  v->ny = grey.ny;
  v->nz = 1;
  v->bit_depth = grey.bit_depth;
  v->dx = grey.dx;
  v->dy = grey.dy;
  v->array = kel::rows<uint32_t>(v.get(), v->nx, v->ny);
  for (uint32_t r = 0; r < v->ny; ++r) std::copy(grey.array[r], grey.array[r] + v->nx, v->array[r]);
  kel_threshold(v.get(), 0.5f);
  kel_progress_handler([](const char *, double, void *) {}, nullptr);
  kel_distances(v.get());
  kel_offset(v.get(), 0.2f);
  kel_directions(v.get());
  kel_path_start(v.get(), 3);
  kel_vectorize(v.get(), 1, 0);
  v->path->dof = 2;
  return v;
}

struct figures {
  double stored = 0, nearest = 0, best = 0;
  long segments = 0;
};

// Travel in the stored order, after the nearest next segment alone, and the best of a few
// improvements ten and a hundred times longer than the default, worked out once per board.
const figures &reference(int which) {
  static std::map<int, figures> all;
  auto found = all.find(which);
  if (found != all.end()) return found->second;
  figures f;
  kel_order_settings s;
  s.work = 0;
  auto v = trace(board(which));
  for (kel_segment_type *g = v->path->first; g; g = g->next) ++f.segments;
  kel_order_travel t = kel_order_path(v.get(), &s);
  f.stored = t.stored;
  f.nearest = t.ordered;
  f.best = t.ordered;
  for (uint64_t work : {uint64_t(200000000), uint64_t(2000000000)}) {
    s.work = work;
    auto w = trace(board(which));
    f.best = std::min(f.best, kel_order_path(w.get(), &s).ordered);
  }
  return all[which] = f;
}

void order(benchmark::State &state) {
  const int which = int(state.range(0));
  const figures &f = reference(which);
  double tracing = 0, ordering = 0, ordered = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = trace(board(which));
    const double t_trace = seconds_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    ordered = kel_order_path(v.get(), nullptr).ordered;
    const double t_order = seconds_since(t1);
    state.SetIterationTime(t_order);
    tracing += t_trace;
    ordering += t_order;
  }
  state.counters["segments"] = double(f.segments);
  state.counters["travel_stored_mm"] = f.stored;
  state.counters["travel_ordered_mm"] = ordered;
  state.counters["vs_stored"] = ordered / f.stored;
  state.counters["vs_nearest"] = ordered / f.nearest;
  state.counters["vs_best"] = ordered / f.best;
  state.counters["time_vs_trace"] = ordering / tracing;
}
// 0: the bundled example, 1: the 4000 x 4000 synthetic board, 2: a thousand small pads.
BENCHMARK(order)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
