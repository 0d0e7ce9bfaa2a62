// kel_read_png and kel_write_png_K on an 8-bit grey 4000 x 4000 board image, next to libpng's
// own decode and encode of the same file (a plain png_read_row / png_write_row loop over one
// buffer, same settings), measured in the same run; and the read on one thread and on all
// threads beside the bare decode in alternated rounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/board.h"
#include "bench/rounds.h"
#include "kel/kel.h"
#include "kel/support/threads.h"

namespace {

constexpr uint32_t side = 4000;

// The reports go to /dev/null while an operation runs.
struct quiet {
  int saved;
  quiet() {
    fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~quiet() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

struct fixture {
  std::string dir, png, out;
  kel_vars board;
  std::vector<uint8_t> bytes;  // the board as 8-bit samples, row after row

  fixture() : board(bench_board::make(side, side)) {
    char tmpl[] = "/tmp/kel-png-bench-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    png = dir + "/board.png";
    out = dir + "/out.png";
    quiet q;
    kel_write_png_K(&board, png.c_str());
    bytes.resize(size_t(side) * side);
    for (uint32_t i = 0; i < side; ++i)
      for (uint32_t j = 0; j < side; ++j) bytes[size_t(i) * side + j] = uint8_t(board.array[i][j]);
  }
  ~fixture() {
    unlink(png.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
  }
};

fixture &data() {
  static fixture f;
  return f;
}

void BM_read_kel(benchmark::State &state) {
  fixture &f = data();
  for (auto _ : state) {
    kel_vars v = init_vars();
    quiet q;
    kel_read_png(&v, f.png.c_str());
    benchmark::DoNotOptimize(v.array[side - 1][side - 1]);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
}

// libpng's bare decode of the file into one row buffer.
void bare_decode(const std::string &name, std::vector<uint8_t> &row) {
  FILE *file = fopen(name.c_str(), "rb");
  setvbuf(file, nullptr, _IOFBF, 1 << 16);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) abort();
  png_init_io(png, file);
  png_read_info(png, info);
  uint32_t height = png_get_image_height(png, info);
  for (uint32_t i = 0; i < height; ++i) png_read_row(png, row.data(), nullptr);
  benchmark::DoNotOptimize(row[side - 1]);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
}

void BM_read_libpng(benchmark::State &state) {
  fixture &f = data();
  std::vector<uint8_t> row(side);
  for (auto _ : state) bare_decode(f.png, row);
  state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
}

double seconds(const std::function<void()> &f) {
  auto s = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
}

// kel_read_png from a fresh record on one thread and on all threads, and the bare decode, in
// alternated rounds; the counters are the medians and the ratios to the bare decode. The clock
// of a read stops before its record goes (a reading does not include freeing its result, some
// 80 MB of row buffers and raster); the read and free together are given beside it.
void read_ratios(benchmark::State &state) {
  fixture &f = data();
  std::vector<uint8_t> row(side);
  std::vector<double> one, all, bare, one_freed, all_freed;
  auto kel_read = [&](std::vector<double> &read, std::vector<double> &freed) {
    auto start = std::chrono::steady_clock::now();
    double t = 0;
    {
      kel_vars v = init_vars();
      {
        quiet q;
        kel_read_png(&v, f.png.c_str());
        benchmark::DoNotOptimize(v.array[side - 1][side - 1]);
      }
      t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    read.push_back(t);
    freed.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  for (auto _ : state) {
    bare.push_back(seconds([&] { bare_decode(f.png, row); }));
    kel_threads(1);
    kel_read(one, one_freed);
    kel_threads(0);
    kel_read(all, all_freed);
  }
  kel_threads(-1);
  state.counters["bare_ms"] = bench::median(bare) * 1e3;
  state.counters["kel_1_ms"] = bench::median(one) * 1e3;
  state.counters["kel_all_ms"] = bench::median(all) * 1e3;
  state.counters["ratio_1"] = bench::median(one) / bench::median(bare);
  state.counters["ratio_all"] = bench::median(all) / bench::median(bare);
  state.counters["freed_ratio_1"] = bench::median(one_freed) / bench::median(bare);
  state.counters["freed_ratio_all"] = bench::median(all_freed) / bench::median(bare);
  state.counters["threads"] = kel::threads();
}
BENCHMARK(read_ratios)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_write_kel(benchmark::State &state) {
  fixture &f = data();
  for (auto _ : state) {
    // A record of its own each time, so that its row buffers and handles go with it.
    kel_vars v = init_vars();
    v.nx = v.ny = side;
    v.nz = 1;
    v.bit_depth = 8;
    v.dx = f.board.dx;
    v.dy = f.board.dy;
    v.array = f.board.array;
    quiet q;
    kel_write_png_K(&v, f.out.c_str());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
}

void BM_write_libpng(benchmark::State &state) {
  fixture &f = data();
  png_uint_32 res = png_uint_32(1000.0 * side / f.board.dx);
  for (auto _ : state) {
    unlink(f.out.c_str());  // a fresh file, as the output helper makes
    FILE *file = fopen(f.out.c_str(), "wb");
    setvbuf(file, nullptr, _IOFBF, 1 << 20);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) abort();
    png_init_io(png, file);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, res, res, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (uint32_t i = 0; i < side; ++i) png_write_row(png, f.bytes.data() + size_t(i) * side);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(file);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
}

BENCHMARK(BM_read_kel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_read_libpng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_write_kel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_write_libpng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
