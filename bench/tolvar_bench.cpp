// tolvar end to end on generated .path files, beside `wc -l` on the same file in the same run.
// Counters: peak resident memory of the child and its bytes per point.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/path_gen.h"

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

// Runs argv with stdout to /dev/null; returns the child's peak resident memory in bytes.
long spawn(const std::vector<std::string> &argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
  return usage.ru_maxrss * 1024;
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
