// The distance transform and offset on the synthetic board, thresholded, at 4000 x 4000 and
// 10000 x 10000 pixels; with OpenCV installed, its exact transform side by side, on one thread
// and, from a fresh record, on one thread and on all threads each.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "bench/board.h"
#include "bench/rounds.h"
#include "kel/kel.h"
#include "kel/support/threads.h"

#ifdef KEL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr float offset_mm = 0.5f;

// Progress text goes through a fully buffered stdout, as when a run is redirected to a file.
[[maybe_unused]] const bool buffered = [] { return setvbuf(stdout, nullptr, _IOFBF, 1 << 16) == 0; }();

// The progress text of one call goes to a scratch file; writing and flushing it are timed.
struct quiet_stdout {
  int saved;
  FILE *sink;
  quiet_stdout() {
    fflush(stdout);
    saved = dup(1);
    sink = tmpfile();
    dup2(fileno(sink), 1);
  }
  ~quiet_stdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(sink);
  }
};

// Thresholded boards, made once per size.
kel_vars &board(uint32_t n) {
  static std::map<uint32_t, kel_vars> boards;
  auto it = boards.find(n);
  if (it == boards.end()) {
    it = boards.emplace(n, bench_board::make(n, n)).first;
    kel_threshold(&it->second, 0.5f);
  }
  return it->second;
}

long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

void kel_transform(benchmark::State &state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  kel_vars &shape = board(n);
  // A copy of the record with a store of its own, so that the first call allocates the buffers.
  kel_vars v = init_vars();
  v.nx = shape.nx;
  v.ny = shape.ny;
  v.dx = shape.dx;
  v.dy = shape.dy;
  v.bit_depth = shape.bit_depth;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  const double pixels = double(n) * n;
  long grown;
  {
    for (uint32_t i = 0; i < n; ++i) std::copy(shape.array[i], shape.array[i] + n, v.array[i]);
    quiet_stdout quiet;
    const long before = resident_bytes();
    kel_distances(&v);
    grown = resident_bytes() - before;
  }
  int empty = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < n; ++i) std::copy(shape.array[i], shape.array[i] + n, v.array[i]);
    state.ResumeTiming();
    quiet_stdout quiet;
    kel_distances(&v);
    empty = kel_offset(&v, offset_mm);
  }
  state.counters["bytes_per_pixel"] = double(grown) / pixels;
  state.counters["empty"] = empty;
  state.counters["ns_per_pixel"] =
      benchmark::Counter(pixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(kel_transform)->Arg(4000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KEL_HAVE_OPENCV
void opencv_transform(benchmark::State &state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  kel_vars &shape = board(n);
  cv::setNumThreads(1);
  // OpenCV measures the distance to the nearest zero pixel: the interior becomes 0.
  const int side = static_cast<int>(n);
  cv::Mat source(side, side, CV_8U), result;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j) source.at<uint8_t>(int(i), int(j)) = shape.array[i][j] == 1 ? 0 : 255;
  for (auto _ : state) {
    cv::distanceTransform(source, result, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    benchmark::DoNotOptimize(result.data);
  }
  // Against kel: pixels whose distance differs where both are exact (floor of OpenCV's value,
  // which is exact below 4096), and pixels whose offset differs.
  kel_vars v = shape;
  v.distances = v.row_distances = nullptr;
  v.spare_rows = nullptr;
  v.starts = v.minimums = nullptr;
  v.store = nullptr;
  v.array = kel::rows<uint32_t>(&v, n, n);
  for (uint32_t i = 0; i < n; ++i) std::copy(shape.array[i], shape.array[i] + n, v.array[i]);
  {
    quiet_stdout quiet;
    kel_distances(&v);
  }
  const float limit = static_cast<float>(double(v.nx) * double(offset_mm) / v.dx);
  // Where the offsets differ, the true distance by search around the pixel says who is right.
  auto exact = [&](uint32_t i, uint32_t j, uint32_t radius) {
    uint64_t best = UINT64_MAX;
    const int64_t r = radius;
    for (int64_t y = std::max<int64_t>(0, i - r); y <= std::min<int64_t>(n - 1, i + r); ++y)
      for (int64_t x = std::max<int64_t>(0, j - r); x <= std::min<int64_t>(n - 1, j + r); ++x)
        if (shape.array[y][x] == 1) best = std::min(best, uint64_t((y - i) * (y - i) + (x - j) * (x - j)));
    uint64_t root = static_cast<uint64_t>(std::sqrt(double(best)));
    while (root * root > best) --root;
    while ((root + 1) * (root + 1) <= best) ++root;
    return root;
  };
  double distance_differs = 0, offset_differs = 0, opencv_right = 0, kel_wrong = 0;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j) {
      const float d = result.at<float>(int(i), int(j));
      if (d < 4096 && uint32_t(d) != v.distances[i][j]) ++distance_differs;
      // kel: floor(distance) <= limit; the same test on OpenCV's value
      if ((std::floor(d) <= limit) != (v.distances[i][j] <= limit)) {
        ++offset_differs;
        const uint64_t truth = exact(i, j, std::max(v.distances[i][j], uint32_t(d)) + 2);
        opencv_right += truth == uint64_t(d);
        kel_wrong += truth != v.distances[i][j];
      }
    }
  const double pixels = double(n) * n;
  state.counters["distance_differs"] = distance_differs;
  state.counters["offset_differs"] = offset_differs;
  state.counters["offset_differs_opencv_exact"] = opencv_right;
  state.counters["offset_differs_kel_wrong"] = kel_wrong;
  state.counters["ns_per_pixel"] =
      benchmark::Counter(pixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(opencv_transform)->Arg(4000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// From a fresh record, as a user's process meets the transform: kel's buffers and OpenCV's
// result are new memory each round, first touch included (large blocks are mapped afresh for
// both: malloc's threshold is held, so OpenCV's freed result is not handed back warm). One
// thread each, then all threads each (kel_threads(0); cv::setNumThreads(-1), OpenCV's default
// of every core, since 0 makes it sequential), in alternated rounds; the counters are the
// medians and their ratios.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double kel_fresh(const kel_vars &shape) {
  kel_vars v = init_vars();
  v.nx = shape.nx;
  v.ny = shape.ny;
  v.dx = shape.dx;
  v.dy = shape.dy;
  v.bit_depth = shape.bit_depth;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  for (uint32_t i = 0; i < v.ny; ++i) std::copy(shape.array[i], shape.array[i] + v.nx, v.array[i]);
  quiet_stdout quiet;
  auto s = std::chrono::steady_clock::now();
  kel_distances(&v);
  return seconds_since(s);
}

#ifdef KEL_HAVE_OPENCV
double opencv_fresh(const cv::Mat &source) {
  auto s = std::chrono::steady_clock::now();
  cv::Mat result;
  cv::distanceTransform(source, result, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
  benchmark::DoNotOptimize(result.data);
  return seconds_since(s);
}

void fresh_transform(benchmark::State &state) {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  kel_vars &shape = board(n);
  const int side = static_cast<int>(n);
  cv::Mat source(side, side, CV_8U);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j) source.at<uint8_t>(int(i), int(j)) = shape.array[i][j] == 1 ? 0 : 255;
  bench::kel_against_opencv(
      state, [&shape] { return kel_fresh(shape); }, [&source] { return opencv_fresh(source); });
}
BENCHMARK(fresh_transform)->Arg(4000)->Arg(10000)->Iterations(9)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
