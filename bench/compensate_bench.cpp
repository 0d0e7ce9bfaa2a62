// Tool compensation of a generated 2000 x 2000 height map (40 px/mm, 10 mm of relief) by a flat
// end mill and a ball of radius 16, 32 and 64 px, with the time per pixel; and the ratio of the
// times at r and 2r, measured alternately in one run so that both see the same load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"

namespace {

constexpr uint32_t side = 2000;
constexpr double pixel_mm = 0.025;

// Rolling relief with a few domes, a terrace and a pocket, as 16-bit heights over 10 mm; the
// border is left empty, as a mesh's height map leaves it.
const kel_vars &height_map() {
  static kel_vars v = [] {
    kel_vars m = init_vars();
    m.nx = m.ny = side;
    m.nz = 1;
    m.bit_depth = 16;
    m.dx = m.dy = side * pixel_mm;
    m.dz = 10;
    m.array = kel::rows<uint32_t>(&m, side, side);
    const double domes[][3] = {{500, 600, 300}, {1400, 500, 220}, {900, 1400, 380}, {1600, 1500, 150}};
    for (uint32_t y = 100; y < side - 100; ++y)
      for (uint32_t x = 100; x < side - 100; ++x) {
        double h = 0.25 + 0.08 * std::sin(x * 0.013) * std::cos(y * 0.021);
        for (const auto &d : domes) {
          const double q = ((x - d[0]) * (x - d[0]) + (y - d[1]) * (y - d[1])) / (d[2] * d[2]);
          if (q < 1) h = std::max(h, 0.3 + 0.6 * std::sqrt(1 - q));
        }
        if (x > 1100 && x < 1800 && y > 900 && y < 1200) h = std::max(h, 0.5);  // a terrace
        if (x > 300 && x < 340 && y > 1500 && y < 1800) h = 0.05;               // a narrow pocket
        m.array[y][x] = uint32_t(65535 * std::min(h, 1.0));
      }
    return m;
  }();
  return v;
}

// A record sharing the height map, with a store of its own so that each result is released.
kel_vars view() {
  const kel_vars &m = height_map();
  kel_vars v = init_vars();
  v.nx = m.nx;
  v.ny = m.ny;
  v.nz = m.nz;
  v.bit_depth = m.bit_depth;
  v.dx = m.dx;
  v.dy = m.dy;
  v.dz = m.dz;
  v.array = m.array;
  return v;
}

double seconds(int shape, double radius) {
  kel_vars v = view();
  const auto start = std::chrono::steady_clock::now();
  double **t = kel_compensate(&v, shape, radius, pixel_mm);
  benchmark::DoNotOptimize(t[side / 2][side / 2]);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void compensate(benchmark::State &state, int shape) {
  const double radius = double(state.range(0));
  height_map();
  for (auto _ : state) state.SetIterationTime(seconds(shape, radius));
  state.counters["per_pixel"] = benchmark::Counter(
      double(side) * side, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// r then 2r in every iteration; the ratio is of the two medians (2 at most for a cost linear in
// the radius).
void doubling(benchmark::State &state, int shape) {
  const double radius = double(state.range(0));
  height_map();
  std::vector<double> once, twice;
  for (auto _ : state) {
    once.push_back(seconds(shape, radius));
    twice.push_back(seconds(shape, 2 * radius));
    state.SetIterationTime(once.back() + twice.back());
  }
  state.counters["r_ms"] = median(once) * 1e3;
  state.counters["2r_ms"] = median(twice) * 1e3;
  state.counters["ratio"] = median(twice) / median(once);
}

}  // namespace

BENCHMARK_CAPTURE(compensate, flat, kel_tool_flat)
    ->ArgName("radius")
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compensate, ball, kel_tool_ball)
    ->ArgName("radius")
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(doubling, flat, kel_tool_flat)
    ->ArgName("radius")
    ->Arg(16)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(doubling, ball, kel_tool_ball)
    ->ArgName("radius")
    ->Arg(16)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
