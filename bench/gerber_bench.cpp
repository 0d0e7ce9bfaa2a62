// A busy Gerber copper layer of 100 x 80 mm rendered at 1000 dpi by kel_read_gerber, against
// gerbv's PNG export of the same layer at the same resolution, in alternated rounds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/rounds.h"
#include "kel/kel.h"

namespace {

// Pads of every aperture kind on a 2.54 mm grid, tracks between them with bends and arcs, a
// ground pour with clearances cut by clear polarity, and a thermal macro on each pour pad.
std::string busy_layer() {
  std::string g =
      "%FSLAX46Y46*%\n%MOMM*%\n%ADD10C,1.6*%\n%ADD11R,1.5X1.0*%\n%ADD12O,1.0X2.0*%\n%ADD13P,1.8X8*%\n"
      "%ADD14C,0.25*%\n%ADD15C,0.5*%\n%AMTH*7,0,0,2.4,1.6,0.4,45*%\n%ADD16TH*%\n%ADD17C,2.8*%\nG75*\n";
  char line[160];
  auto add = [&](const char *fmt, double x, double y, const char *d) {
    snprintf(line, sizeof line, fmt, long(x * 1e6), long(y * 1e6), d);
    g += line;
  };
  // The pour over the lower fifth of the board, with clearances and thermals.
  g += "G36*\n";
  add("X%ldY%ld%s\n", 2, 2, "D02*");
  add("G01X%ldY%ld%s\n", 98, 2, "D01*");
  add("X%ldY%ld%s\n", 98, 16, "D01*");
  add("X%ldY%ld%s\n", 2, 16, "D01*");
  add("X%ldY%ld%s\n", 2, 2, "D01*");
  g += "G37*\n%LPC*%\nD17*\n";
  for (int i = 0; i < 30; ++i) add("X%ldY%ld%s\n", 5 + 3.0 * i, 9, "D03*");
  g += "%LPD*%\nD16*\n";
  for (int i = 0; i < 30; ++i) add("X%ldY%ld%s\n", 5 + 3.0 * i, 9, "D03*");
  // Pads and tracks above it.
  const char *pads[] = {"D10*\n", "D11*\n", "D12*\n", "D13*\n"};
  for (int row = 0; row < 24; ++row)
    for (int col = 0; col < 36; ++col) {
      const double x = 5 + 2.54 * col, y = 20 + 2.54 * row;
      g += pads[(row + col) % 4];
      add("X%ldY%ld%s\n", x, y, "D03*");
    }
  for (int row = 0; row < 23; ++row) {
    g += row % 2 ? "D14*\n" : "D15*\n";
    const double y = 20 + 2.54 * row + 1.27;
    add("X%ldY%ld%s\n", 3, y, "D02*");
    for (int col = 0; col < 35; ++col) {
      const double x = 5 + 2.54 * col;
      add("G01X%ldY%ld%s\n", x + 1.27, y, "D01*");
      snprintf(line, sizeof line, "G03X%ldY%ldI%ldJ0D01*\n", long((x + 2.54) * 1e6), long(y * 1e6), long(0.635e6));
      g += line;
    }
  }
  g += "M02*\n";
  return g;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_GerberAgainstGerbv(benchmark::State &state) {
  char dir[] = "/tmp/kel-gerber-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string layer = std::string(dir) + "/busy.gbr", png = std::string(dir) + "/busy.png";
  FILE *f = fopen(layer.c_str(), "w");
  const std::string text = busy_layer();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  const kel_gerber_frame frame = {0, 0, 100, 80};
  const std::vector<std::string> gerbv = {"gerbv", "-x", "png",           "-D", "1000",    "-B", "0",         "-O",
                                          "0x0",   "-W", "3.937008x3.15", "-b", "#000000", "-f", "#FFFFFFFF", "-o",
                                          png,     layer};
  if (bench::run_quietly(gerbv) < 0) {
    state.SkipWithError("gerbv is not installed");
    return;
  }
  FILE *null = fopen("/dev/null", "w");
  kel_text_streams(null, null);
  std::vector<double> ours, theirs, ratios;
  bool first = true;
  for (auto _ : state) {
    double k = 0, g = 0;
    for (int side = 0; side < 2; ++side) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto t = std::chrono::steady_clock::now();
      if ((side == 0) == first) {
        kel_vars v = init_vars();
        kel_read_gerber(&v, layer.c_str(), 1000, &frame);
        benchmark::DoNotOptimize(v.array);
        k = seconds_since(t);
      } else {
        bench::run_quietly(gerbv);
        g = seconds_since(t);
      }
    }
    ours.push_back(k);
    theirs.push_back(g);
    ratios.push_back(k / g);
    first = !first;
  }
  kel_text_streams(stdout, stdout);
  fclose(null);
  state.counters["kel_ms"] = bench::median(ours) * 1e3;
  state.counters["gerbv_ms"] = bench::median(theirs) * 1e3;
  state.counters["ratio"] = bench::median(ratios);
  unlink(layer.c_str());
  unlink(png.c_str());
  rmdir(dir);
}
BENCHMARK(BM_GerberAgainstGerbv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
