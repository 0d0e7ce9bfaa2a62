// What the ratio benchmarks share: medians, and kel against OpenCV in alternated rounds.
#ifndef BENCH_ROUNDS_H
#define BENCH_ROUNDS_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kel/kel.h"
#include "kel/support/threads.h"

#ifdef KEL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace bench {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs argv (found along PATH) with its standard output to /dev/null and waits for it; returns its
// peak resident memory in bytes, or -1 when it did not exit with status 0.
inline long run_quietly(const std::vector<std::string> &argv) {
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
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss * 1024;
}

#ifdef KEL_HAVE_OPENCV
// kel's run against OpenCV's, each returning its seconds: on one thread each and then on all
// threads each (kel_threads(0); cv::setNumThreads(-1), OpenCV's default of every core, since 0
// makes it sequential), one round per iteration, the one that goes first changing from round to
// round, after a pause in which the other's idle threads go to sleep. The counters are the
// medians and their ratios.
template <class Kel, class OpenCV>
void kel_against_opencv(benchmark::State &state, Kel kel, OpenCV opencv) {
  std::vector<double> kel1, cv1, kelall, cvall;
  auto pair = [&](std::vector<double> &k, std::vector<double> &c, bool kel_first) {
    for (int side = 0; side < 2; ++side) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if ((side == 0) == kel_first)
        k.push_back(kel());
      else
        c.push_back(opencv());
    }
  };
  bool kel_first = true;
  for (auto _ : state) {
    kel_threads(1);
    cv::setNumThreads(1);
    pair(kel1, cv1, kel_first);
    kel_threads(0);
    cv::setNumThreads(-1);
    pair(kelall, cvall, !kel_first);
    kel_first = !kel_first;
  }
  kel_threads(-1);
  state.counters["kel_1_ms"] = median(kel1) * 1e3;
  state.counters["opencv_1_ms"] = median(cv1) * 1e3;
  state.counters["ratio_1"] = median(kel1) / median(cv1);
  state.counters["kel_all_ms"] = median(kelall) * 1e3;
  state.counters["opencv_all_ms"] = median(cvall) * 1e3;
  state.counters["ratio_all"] = median(kelall) / median(cvall);
  state.counters["threads"] = kel::threads();
  state.counters["opencv_threads"] = cv::getNumThreads();
}
#endif

}  // namespace bench

#endif
