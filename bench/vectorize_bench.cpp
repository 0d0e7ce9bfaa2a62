// Contour vectorisation on the synthetic board: kel_directions then kel_vectorize (error 1.1)
// beside OpenCV's findContours (every contour point) followed by approxPolyDP, one thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench/board.h"
#include "kel/kel.h"
#include "kel/support/store.h"

#ifdef KEL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// The board made two-valued: 1 where it is copper, 0 elsewhere; one byte per pixel, made once
// per size.
const std::vector<uint8_t> &board(uint32_t n) {
  // References returned earlier stay valid when another size is added, since inserting into a
  // std::map does not move its elements. A vector of boards would not give that.
  static std::map<uint32_t, std::vector<uint8_t>> boards;
  auto found = boards.find(n);
  if (found != boards.end()) return found->second;
  kel_vars v = bench_board::make(n, n);
  std::vector<uint8_t> bits(size_t(n) * n);
  for (uint32_t r = 0; r < n; ++r)
    for (uint32_t c = 0; c < n; ++c) bits[size_t(r) * n + c] = v.array[r][c] == 255 ? 1 : 0;
  return boards[n] = std::move(bits);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void kel_chain(benchmark::State &state) {
  const uint32_t n = uint32_t(state.range(0));
  const std::vector<uint8_t> &bits = board(n);
  double directions = 0, vectorize = 0;
  long points = 0, segments = 0;
  for (auto _ : state) {
    // Each iteration starts from a new record, so no raster or path carries over from the one
    // before. Building and filling it happens before t0 and is not in the reported time.
    auto v = std::make_unique<kel_vars>(init_vars());
    v->nx = v->ny = n;
    v->nz = 1;
    v->bit_depth = 8;
    v->array = kel::rows<uint32_t>(v.get(), n, n);
    // The whole raster is filled through the first row's pointer, which relies on kel::rows laying
    // the rows end to end.
    uint32_t *cells = v->array[0];
    // The board's 1 and 0 become the record's own interior and empty values, the form in which
    // kel_directions receives the image.
    for (size_t i = 0; i < bits.size(); ++i) cells[i] = bits[i] ? v->interior : v->empty;
    auto t0 = std::chrono::steady_clock::now();
    kel_directions(v.get());
    double t_directions = seconds_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    kel_path_start(v.get(), 3);
    kel_vectorize(v.get(), 1.1f, 0);
    double t_vectorize = seconds_since(t1);
    state.SetIterationTime(t_directions + t_vectorize);
    directions += t_directions;
    vectorize += t_vectorize;
    // The counts restart in each iteration, so the counters describe the last path, while the two
    // times add up over the run. The walk comes after SetIterationTime and costs nothing in the
    // result.
    points = segments = 0;
    for (kel_segment_type *s = v->path->first; s; s = s->next) {
      ++segments;
      for (kel_point_type *p = s->first; p; p = p->next) ++points;
    }
  }
  // Summed times need the pixels of every iteration: at n = 4000, ten iterations cover 160 million
  // pixels, so 1.6 s in total gives 10 ns per pixel.
  const double pixels = double(n) * n * double(state.iterations());
  state.counters["ns_per_pixel"] = (directions + vectorize) * 1e9 / pixels;
  state.counters["directions_ns_px"] = directions * 1e9 / pixels;
  state.counters["vectorize_ns_px"] = vectorize * 1e9 / pixels;
  state.counters["segments"] = double(segments);
  state.counters["points"] = double(points);
}
BENCHMARK(kel_chain)->Arg(4000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

#ifdef KEL_HAVE_OPENCV
void opencv_chain(benchmark::State &state) {
  cv::setNumThreads(1);
  const uint32_t n = uint32_t(state.range(0));
  const std::vector<uint8_t> &bits = board(n);
  cv::Mat image(static_cast<int>(n), static_cast<int>(n), CV_8U);
  // A newly allocated Mat has no gaps between its rows, so one index runs through it in the same
  // order as bits.
  for (size_t i = 0; i < bits.size(); ++i) image.data[i] = bits[i] ? 255 : 0;
  double total = 0;
  long points = 0, segments = 0;
  for (auto _ : state) {
    // The copy is made before the clock starts, and gives each iteration the same input even if
    // findContours changes the image it is handed.
    cv::Mat work = image.clone();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(work, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    std::vector<std::vector<cv::Point>> thinned(contours.size());
    // The tolerance of 1.1 pixels matches the error given to kel_vectorize, and true treats each
    // contour as closed, so its last point joins the first.
    for (size_t i = 0; i < contours.size(); ++i) cv::approxPolyDP(contours[i], thinned[i], 1.1, true);
    double t = seconds_since(t0);
    state.SetIterationTime(t);
    total += t;
    segments = long(thinned.size());
    points = 0;
    for (const auto &c : thinned) points += long(c.size());
  }
  state.counters["ns_per_pixel"] = total * 1e9 / (double(n) * n * double(state.iterations()));
  state.counters["segments"] = double(segments);
  state.counters["points"] = double(points);
}
BENCHMARK(opencv_chain)->Arg(4000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
