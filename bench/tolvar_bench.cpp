// tolvar end to end on generated .path files, beside `wc -l` on the same file in the same run.
// Counters: peak resident memory of the child and its bytes per point.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/path_gen.h"
#include "bench/rounds.h"

namespace {

std::string folder() {
  const char *t = getenv("TMPDIR");
  std::string dir = std::string(t ? t : "/tmp") + "/kel-bench";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// The input of a size, generated once per folder.
std::string input(long points, int dof) {
  std::string name = folder() + "/path-" + std::to_string(points) + "-" + std::to_string(dof) + ".path";
  struct stat st;
  if (stat(name.c_str(), &st) != 0 && !bench_path::generate(name, points, dof)) abort();
  return name;
}

// argv run as a process; returns its peak resident memory in bytes.
long spawn(const std::vector<std::string> &argv) {
  const long peak = bench::run_quietly(argv);
  if (peak < 0) abort();
  return peak;
}

void tolvar(benchmark::State &state) {
  long points = state.range(0);
  int dof = int(state.range(1));
  std::string in = input(points, dof), out = folder() + "/out.rml";
  long peak = 0;
  for (auto _ : state) peak = spawn({TOLVAR_EXE, in, out});
  state.counters["peak_MB"] = double(peak) / (1 << 20);
  state.counters["bytes_per_point"] = double(peak) / double(points);
  state.SetItemsProcessed(state.iterations() * points);
}

void wc_lines(benchmark::State &state) {
  long points = state.range(0);
  std::string in = input(points, int(state.range(1)));
  for (auto _ : state) spawn({"wc", "-l", in});
  state.SetItemsProcessed(state.iterations() * points);
}

}  // namespace

// One and ten million points, two and three axes, for both programs.
void sizes(benchmark::internal::Benchmark *b) {
  for (long points : {1000000L, 10000000L})
    for (long dof : {2L, 3L}) b->Args({points, dof});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(wc_lines)->Apply(sizes);
BENCHMARK(tolvar)->Apply(sizes);
BENCHMARK_MAIN();
