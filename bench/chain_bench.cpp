// The whole image-to-toolpath chain on the synthetic board at 4000 x 4000: PNG read,
// threshold, distances, offset, directions, vectorize and .path write, each stage and the
// total, beside the same chain in OpenCV on one thread; the chain at 4000 and 10000 pixels on
// one thread and on all threads each, against OpenCV's; and `kel mill` on the same image as a
// process, beside the sum of its stages (the chain's stages plus the flat copy and RML write).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/board.h"
#include "bench/rounds.h"
#include "kel/kel.h"
#include "kel/support/threads.h"
#include "tolvar_imodela/rml.h"

#ifdef KEL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr uint32_t size = 4000;
constexpr float tool_radius = 0.2f;  // mm: the offset of one pass

std::string folder() {
  const char *t = getenv("TMPDIR");
  std::string dir = std::string(t ? t : "/tmp") + "/kel-bench";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// The board of n x n pixels as a PNG file, written once.
const std::string &board_png(uint32_t n = size) {
  static std::map<uint32_t, std::string> names;
  std::string &name = names[n];
  if (!name.empty()) return name;
  name = folder() + "/board-" + std::to_string(n) + ".png";
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    kel_vars v = bench_board::make(n, n);
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    kel_write_png_K(&v, name.c_str());
    fclose(stdout);
    stdout = saved;
  }
  return name;
}

using clock_type = std::chrono::steady_clock;
double since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// Reports and progress go to a buffered stream whose cost is counted.
struct quiet {
  FILE *saved;
  quiet() : saved(stdout) { stdout = fopen("/dev/null", "w"); }
  ~quiet() {
    fclose(stdout);
    stdout = saved;
  }
};

const char *stage_names[] = {"read",      "threshold",  "distances", "offset",   "directions",
                             "vectorize", "write_path", "flat_copy", "write_rml"};
constexpr int stages = 9;

// One run of the chain in this process on the n x n board; t receives each stage's seconds.
// Without rml, the flat copy and the RML write are left out.
void chain_once(double *t, uint32_t n = size, bool rml_too = true) {
  const std::string &png = board_png(n);
  std::string path = folder() + "/chain.path", rml = folder() + "/chain.rml";
  quiet q;
  kel_vars v = init_vars();
  auto s = clock_type::now();
  kel_read_png(&v, png.c_str());
  t[0] = since(s), s = clock_type::now();
  kel_threshold(&v, 0.5f);
  t[1] = since(s), s = clock_type::now();
  kel_distances(&v);
  t[2] = since(s), s = clock_type::now();
  kel_offset(&v, tool_radius);
  t[3] = since(s), s = clock_type::now();
  kel_directions(&v);
  t[4] = since(s), s = clock_type::now();
  kel_path_start(&v, 3);
  kel_vectorize(&v, 1.1f, 0);
  t[5] = since(s), s = clock_type::now();
  kel_write_path(&v, path.c_str());
  t[6] = since(s), s = clock_type::now();
  if (!rml_too) return;
  kel_vars flat = init_vars();
  v.path->dof = 2;
  kel_path_array(&v, &flat, 1, 1, 0, 0);
  t[7] = since(s), s = clock_type::now();
  flat.zmin = -0.1;
  kel_write_rml(&flat, rml.c_str(), 4, 1, 1);
  t[8] = since(s);
}

void kel_stages(benchmark::State &state) {
  std::vector<double> each[stages];
  for (auto _ : state) {
    double t[stages];
    chain_once(t);
    double chain = 0;
    for (int i = 0; i < 7; ++i) chain += t[i];
    state.SetIterationTime(chain);
    for (int i = 0; i < stages; ++i) each[i].push_back(t[i]);
  }
  for (int i = 0; i < stages; ++i) state.counters[std::string(stage_names[i]) + "_ms"] = bench::median(each[i]) * 1e3;
}
BENCHMARK(kel_stages)->UseManualTime()->Unit(benchmark::kMillisecond);

#ifdef KEL_EXE
// `kel mill` as a user runs it (one pass), alternating with the same stages in this process, so
// that both see the same load; the ratio is of the two medians.
void kel_mill(benchmark::State &state) {
  const std::string &png = board_png();
  std::string rml = folder() + "/mill.rml";
  std::vector<double> mill, sum;
  for (auto _ : state) {
    auto s = clock_type::now();
    if (bench::run_quietly({KEL_EXE, "mill", png, rml, "--tool", "0.4", "--force"}) < 0)
      state.SkipWithError("kel mill failed");
    mill.push_back(since(s));
    state.SetIterationTime(mill.back());
    state.PauseTiming();
    double t[stages], total = 0;
    chain_once(t);
    for (int i = 0; i < stages; ++i)
      if (i != 6) total += t[i];
    sum.push_back(total);
    state.ResumeTiming();
  }
  state.counters["mill_ms"] = bench::median(mill) * 1e3;
  state.counters["stages_ms"] = bench::median(sum) * 1e3;
  state.counters["ratio"] = bench::median(mill) / bench::median(sum);
}
BENCHMARK(kel_mill)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

#ifdef KEL_HAVE_OPENCV
// OpenCV's chain on the n x n board; read receives the imread's seconds. Returns the total.
double opencv_once(uint32_t n, double *read = nullptr) {
  const std::string &png = board_png(n);
  auto s = clock_type::now();
  cv::Mat image = cv::imread(png, cv::IMREAD_GRAYSCALE);
  if (read) *read = since(s);
  cv::Mat copper, distances, grown;
  cv::threshold(image, copper, 127, 255, cv::THRESH_BINARY_INV);  // zero on the copper
  cv::distanceTransform(copper, distances, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  double radius = tool_radius * bench_board::pixels_per_mm;
  cv::threshold(distances, grown, radius, 255, cv::THRESH_BINARY_INV);
  grown.convertTo(grown, CV_8U);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(grown, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
  std::vector<cv::Point> thinned;
  for (const auto &c : contours) cv::approxPolyDP(c, thinned, 1.1, true);
  benchmark::DoNotOptimize(thinned.data());
  return since(s);
}

void opencv_chain(benchmark::State &state) {
  cv::setNumThreads(1);
  double read = 0;
  for (auto _ : state) {
    double r;
    opencv_once(size, &r);
    read += r;
  }
  state.counters["read_ms"] = read * 1e3 / double(state.iterations());
}
BENCHMARK(opencv_chain)->Unit(benchmark::kMillisecond)->UseRealTime();

// kel's chain from the PNG to the .path file (read to write_path) against OpenCV's, on one
// thread each and then on all threads each (kel_threads(0); cv::setNumThreads(-1), OpenCV's
// default of every core, since 0 makes it sequential), in alternated rounds. Large blocks are
// mapped afresh for both (malloc's threshold held), so each round touches its memory for the
// first time as a user's process does. The counters are medians and their ratios.
void chain_ratios(benchmark::State &state) {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  board_png(n);
  std::vector<double> each[2][7];  // the stages of kel's runs on one thread and on all
  auto kel_chain = [n, &each] {
    double t[stages];
    chain_once(t, n, false);
    double total = 0;
    for (int i = 0; i < 7; ++i) total += t[i];
    for (int i = 0; i < 7; ++i) each[kel::threads() > 1][i].push_back(t[i]);
    return total;
  };
  bench::kel_against_opencv(state, kel_chain, [n] { return opencv_once(n); });
  for (int i = 0; i < 7; ++i) {
    state.counters[std::string("one_") + stage_names[i] + "_ms"] = bench::median(each[0][i]) * 1e3;
    state.counters[std::string("all_") + stage_names[i] + "_ms"] = bench::median(each[1][i]) * 1e3;
  }
}
BENCHMARK(chain_ratios)->Arg(4000)->Arg(10000)->Iterations(9)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
