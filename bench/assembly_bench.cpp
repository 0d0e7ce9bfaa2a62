// Path assembly and halftone: joining and arraying paths of a million points, and the halftone
// of a 4000 x 4000 grey gradient with 16 points per circle. Each iteration writes into a fresh
// output record, so its arena goes with it; the reference builds the same concatenation through
// kel_path_point and kel_path_axis, one arena node per call.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kel/kel.h"
#include "kel/support/store.h"

namespace {

// A dof 2 path of segments x points on a grid of n positions over 100 mm, the points walking
// diagonally across it.
kel_vars source(int segments, int points, uint32_t n) {
  kel_vars v = init_vars();
  v.nx = v.ny = n;
  v.nz = 1;
  v.dx = v.dy = 100;
  kel_path_start(&v, 2);
  for (int s = 0; s < segments; ++s) {
    kel_path_segment(&v);
    for (int p = 0; p < points; ++p) {
      kel_path_point(&v);
      kel_path_axis(&v, int((s * 7 + p) % n));
      kel_path_axis(&v, int((s * 3 + p * 5) % n));
    }
  }
  return v;
}

long count_points(const kel_vars &v) {
  long n = 0;
  for (kel_segment_type *s = v.path->first; s; s = s->next)
    for (kel_point_type *p = s->first; p; p = p->next) ++n;
  return n;
}

void per_point(benchmark::State &state, long points) {
  state.counters["points"] = double(points);
  state.counters["ns/point"] = benchmark::Counter(
      double(points) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Times combine(out) into a fresh output record per iteration; the points are counted untimed.
template <class F>
void time_combiner(benchmark::State &state, F combine) {
  long points = 0;
  for (auto _ : state) {
    kel_vars out = init_vars();
    combine(&out);
    benchmark::DoNotOptimize(out.path->last);
    state.PauseTiming();
    points = count_points(out);
    state.ResumeTiming();
  }
  per_point(state, points);
}

// Two sources of half a million points each, on grids of 4001 and 2001 positions.
void BM_join(benchmark::State &state) {
  kel_vars a = source(500, 1000, 4001), b = source(500, 1000, 2001);
  time_combiner(state, [&](kel_vars *out) { kel_path_join(&a, &b, out, 10, 5); });
}
BENCHMARK(BM_join)->Unit(benchmark::kMillisecond);

// kel_path_cat of the same two sources: a plain copy of a million points.
void BM_cat(benchmark::State &state) {
  kel_vars a = source(500, 1000, 4001), b = source(500, 1000, 2001);
  time_combiner(state, [&](kel_vars *out) { kel_path_cat(&a, &b, out); });
}
BENCHMARK(BM_cat)->Unit(benchmark::kMillisecond);

// BM_cat's copy built one building call per node: what the combiners would cost without
// kel::add_point.
void BM_cat_reference_building_calls(benchmark::State &state) {
  kel_vars a = source(500, 1000, 4001), b = source(500, 1000, 2001);
  long points = 0;
  for (auto _ : state) {
    kel_vars out = init_vars();
    kel_path_start(&out, 2);
    points = 0;
    for (kel_vars *src : {&a, &b})
      for (kel_segment_type *s = src->path->first; s; s = s->next) {
        kel_path_segment(&out);
        for (kel_point_type *p = s->first; p; p = p->next) {
          kel_path_point(&out);
          kel_path_axis(&out, p->first->value);
          kel_path_axis(&out, p->first->next->value);
          ++points;
        }
      }
    benchmark::DoNotOptimize(out.path->last);
  }
  per_point(state, points);
}
BENCHMARK(BM_cat_reference_building_calls)->Unit(benchmark::kMillisecond);

// A source of 250 000 points in a 2 x 2 array: a million points out.
void BM_array(benchmark::State &state) {
  kel_vars src = source(250, 1000, 4001);
  time_combiner(state, [&](kel_vars *out) { kel_path_array(&src, out, 2, 2, 5, 5); });
}
BENCHMARK(BM_array)->Unit(benchmark::kMillisecond);

// A 4000 x 4000 8-bit gradient over 100 mm: a spot of 0.5 mm is a cell radius of 10 pixels and
// a pitch of 20, about 40 000 circles of 16 points, staggered by half a pitch.
void BM_halftone(benchmark::State &state) {
  const uint32_t n = 4000;
  kel_vars image = init_vars();
  image.nx = image.ny = n;
  image.nz = 1;
  image.bit_depth = 8;
  image.dx = image.dy = 100;
  image.array = kel::rows<uint32_t>(&image, n, n);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) image.array[y][x] = (x + y) * 255 / (2 * n - 2);
  long circles = 0;
  for (auto _ : state) {
    // A fresh record sharing the raster, so each iteration's path goes with it.
    kel_vars v = init_vars();
    v.nx = v.ny = n;
    v.bit_depth = 8;
    v.dx = v.dy = 100;
    v.array = image.array;
    kel_halftone(&v, 0.5f, 16, 0.5f, 1, 0.5f, 0);
    benchmark::DoNotOptimize(v.path->last);
    state.PauseTiming();
    circles = 0;
    for (kel_segment_type *s = v.path->first; s; s = s->next) ++circles;
    state.ResumeTiming();
  }
  state.counters["circles"] = double(circles);
  state.counters["ns/circle"] = benchmark::Counter(
      double(circles) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_halftone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
