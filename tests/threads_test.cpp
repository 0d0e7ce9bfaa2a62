// The thread pool and the operations that run on it: the same inputs with 1, 2 and 7 threads
// give the same samples, buffers, return values and printed bytes; the setting, KEL_THREADS and
// kel --threads; the pool's order of chunks and progress; the distance transform's memory.
#include "kel/support/threads.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "kel/vectorize/rules.h"
#include "tests/support/process.h"

using testing_support::capture;
using testing_support::read_file;
using testing_support::scratch;
using testing_support::write_file;

namespace {

const int counts[] = {1, 2, 7};

#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif

// Runs f with n threads, then restores the default.
template <class F>
void with_threads(int n, F f) {
  kel_threads(n);
  f();
  kel_threads(-1);
}

using samples = std::vector<uint32_t>;

samples all(uint32_t *const *rows, uint32_t nx, uint32_t ny) {
  samples s;
  for (uint32_t i = 0; i < ny; ++i) s.insert(s.end(), rows[i], rows[i] + nx);
  return s;
}

kel_vars raster(uint32_t nx, uint32_t ny, int bit_depth = 8) {
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.nz = 1;
  v.bit_depth = bit_depth;
  v.dx = nx / 40.0;  // 40 pixels per mm
  v.dy = ny / 40.0;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  return v;
}

kel_vars copy_of(const kel_vars &from) {
  kel_vars v = raster(from.nx, from.ny, from.bit_depth);
  v.dx = from.dx;
  v.dy = from.dy;
  for (uint32_t i = 0; i < from.ny; ++i) std::copy(from.array[i], from.array[i] + from.nx, v.array[i]);
  return v;
}

// Blobs of interior pixels (1) of every size on empty (0), with stray edge bits (2, 3), so that
// shapes cross every band boundary and every rule pattern turns up.
kel_vars blobs(uint32_t nx, uint32_t ny, unsigned seed) {
  kel_vars v = raster(nx, ny);
  std::mt19937 random(seed);
  for (int b = 0; b < int(nx * ny / 400); ++b) {
    const int cx = int(random() % nx), cy = int(random() % ny), r = int(random() % 12);
    for (int y = std::max(0, cy - r); y <= std::min(int(ny) - 1, cy + r); ++y)
      for (int x = std::max(0, cx - r); x <= std::min(int(nx) - 1, cx + r); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) v.array[y][x] = 1;
  }
  for (int k = 0; k < int(nx * ny / 50); ++k) v.array[random() % ny][random() % nx] = 1 + random() % 3;
  return v;
}

// ---------------------------------------------------------------------------------------------
// The setting

TEST(Threads, SettingEnvironmentAndDefault) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsetenv("KEL_THREADS");
  kel_threads(-1);
  EXPECT_EQ(kel::threads(), cores);
  struct {
    const char *environment;
    unsigned expected;
  } cases[] = {{"3", 3}, {"1", 1}, {"0", cores}, {"", cores}, {"two", cores}, {"-4", cores}, {"5x", cores}};
  for (const auto &c : cases) {
    setenv("KEL_THREADS", c.environment, 1);
    EXPECT_EQ(kel::threads(), c.expected) << "KEL_THREADS=" << c.environment;
  }
  setenv("KEL_THREADS", "3", 1);
  kel_threads(5);  // the toolkit setting over the environment
  EXPECT_EQ(kel::threads(), 5u);
  kel_threads(0);
  EXPECT_EQ(kel::threads(), cores);
  kel_threads(100000);
  EXPECT_EQ(kel::threads(), 256u);
  kel_threads(-1);  // back to the environment
  EXPECT_EQ(kel::threads(), 3u);
  unsetenv("KEL_THREADS");
}

// ---------------------------------------------------------------------------------------------
// The pool

TEST(Threads, EveryChunkOnceAndToldInOrderAfterItsPredecessors) {
  for (int n : counts)
    with_threads(n, [&] {
      const size_t count = 500;
      std::vector<std::atomic<int>> runs(count);
      std::vector<std::atomic<bool>> finished(count);
      std::vector<size_t> told;
      bool early = false;
      std::atomic<bool> slot_shared{false};
      std::vector<std::atomic<int>> busy(8);
      const std::thread::id caller = std::this_thread::get_id();
      bool told_elsewhere = false;
      const std::function<void(size_t)> before = [&](size_t i) {
        told_elsewhere |= std::this_thread::get_id() != caller;
        for (size_t j = 0; j < i; ++j) early |= !finished[j].load();
        told.push_back(i);
      };
      kel::parallel(
          count, 8,
          [&](size_t i, unsigned slot) {
            if (busy[slot].fetch_add(1) != 0) slot_shared = true;
            for (volatile int spin = 0; spin < int(i % 7) * 1000; ++spin) {
            }
            ++runs[i];
            busy[slot].fetch_sub(1);
            finished[i] = true;
          },
          &before);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << n << " threads, chunk " << i;
      std::vector<size_t> order(count);
      for (size_t i = 0; i < count; ++i) order[i] = i;
      EXPECT_EQ(told, order) << n << " threads";
      EXPECT_FALSE(early) << n << " threads";
      EXPECT_FALSE(slot_shared.load()) << n << " threads";
      EXPECT_FALSE(told_elsewhere) << n << " threads";
    });
}

TEST(Threads, OneThreadTellsAndRunsInTurn) {
  with_threads(1, [] {
    std::string trace;
    const std::function<void(size_t)> before = [&](size_t i) { trace += "t" + std::to_string(i); };
    kel::parallel(
        3, 8, [&](size_t i, unsigned slot) { trace += "w" + std::to_string(i) + "@" + std::to_string(slot); }, &before);
    EXPECT_EQ(trace, "t0w0@0t1w1@0t2w2@0");
  });
}

// A chunk that throws (a fatal line in throwing mode) does not stop the others; the first
// exception reaches the caller once all have run, and the pool serves the next job.
TEST(Threads, ExceptionOfAChunkReachesTheCaller) {
  with_threads(7, [] {
    std::atomic<int> ran{0};
    EXPECT_THROW(kel::parallel(100, 7,
                               [&](size_t i, unsigned) {
                                 ++ran;
                                 if (i == 40) throw std::runtime_error("chunk 40");
                               }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 100);
    std::atomic<int> again{0};
    kel::parallel(50, 7, [&](size_t, unsigned) { ++again; });
    EXPECT_EQ(again.load(), 50);
  });
}

// A parallel call from inside a chunk runs its chunks on that chunk's thread.
TEST(Threads, NestedCallRunsOnItsThread) {
  with_threads(7, [] {
    std::atomic<bool> moved{false};
    std::atomic<int> inner{0};
    kel::parallel(20, 7, [&](size_t, unsigned) {
      const std::thread::id self = std::this_thread::get_id();
      kel::parallel(10, 7, [&](size_t, unsigned) {
        moved = moved || std::this_thread::get_id() != self;
        ++inner;
      });
    });
    EXPECT_FALSE(moved.load());
    EXPECT_EQ(inner.load(), 200);
  });
}

// A child made by fork has none of the workers its parent started: its jobs run on its thread
// rather than wait for them (an alarm ends a child that hangs).
TEST(Threads, ChildOfForkRunsItsJobs) {
  with_threads(7, [] {
    std::atomic<int> ran{0};
    kel::parallel(50, 7, [&](size_t, unsigned) { ++ran; });  // the workers are up
    ASSERT_EQ(ran.load(), 50);
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      std::atomic<int> again{0};
      kel::parallel(50, 7, [&](size_t, unsigned) { ++again; });
      _exit(again.load() == 50 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  });
}

// ---------------------------------------------------------------------------------------------
// The operations, with 1, 2 and 7 threads

// Runs op on a fresh copy of input with each thread count; expects the same samples, printed
// bytes and result as with one thread.
template <class Op>
void same_for_every_count(const kel_vars &input, Op op, const std::string &what) {
  samples first;
  std::string first_text, first_result;
  for (int n : counts) {
    kel_vars v = copy_of(input);
    std::string result;
    std::string text;
    with_threads(n, [&] { text = capture([&] { result = op(v); }); });
    samples s = all(v.array, v.nx, v.ny);
    if (n == 1) {
      first = s, first_text = text, first_result = result;
      continue;
    }
    EXPECT_TRUE(s == first) << what << ": samples differ with " << n << " threads";
    EXPECT_EQ(text, first_text) << what << " with " << n << " threads";
    EXPECT_EQ(result, first_result) << what << " with " << n << " threads";
  }
}

TEST(ThreadsOperations, ThresholdRescaleOffsetDirections) {
  // 1000 columns: bands of 524 rows, so 1601 rows make four, the last one short.
  kel_vars grey = raster(1000, 1601, 16);
  std::mt19937 random(11);
  for (uint32_t i = 0; i < grey.ny; ++i)
    for (uint32_t j = 0; j < grey.nx; ++j) grey.array[i][j] = 1000 + random() % 60000;
  grey.array[1590][7] = 3;  // the lowest and the highest in the last band
  grey.array[1600][999] = 65535;
  same_for_every_count(
      grey, [](kel_vars &v) { return kel_threshold(&v, 0.4f), std::string(); }, "threshold");
  same_for_every_count(
      grey, [](kel_vars &v) { return kel_rescale(&v, 0.1f, 0.9f), std::string(); }, "rescale");

  kel_vars shape = blobs(1000, 1400, 12);  // three bands
  same_for_every_count(
      shape, [](kel_vars &v) { return kel_directions(&v), std::string(); }, "directions");
  same_for_every_count(
      shape,
      [](kel_vars &v) {
        capture([&] { kel_distances(&v); });
        return std::to_string(kel_offset(&v, 0.3f));
      },
      "offset");
}

// The band order of the rescale's lowest and highest gives what one pass over the samples in
// order gives, single precision included: 31-bit samples that round to one float.
TEST(ThreadsOperations, RescaleRangeAsOnePassFindsIt) {
  kel_vars v = raster(600000, 4, 31);   // a row a band
  const uint32_t big = (1u << 24) + 1;  // held as 2^24 in single precision
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) v.array[i][j] = big + 2 * ((i * 7 + j) % 5);
  v.array[3][599999] = (1u << 30) + 3;
  v.array[2][5] = 17;
  // One pass in order, as the operation is stated.
  float lowest = float(int32_t((1u << 31) - 1)), highest = 0;
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) {
      if (double(v.array[i][j]) > double(highest)) highest = float(v.array[i][j]);
      if (double(v.array[i][j]) < double(lowest)) lowest = float(v.array[i][j]);
    }
  const double full = 2147483647.0;
  auto expect = [&](uint32_t s) {
    const double value = full * 0.0 + full * 1.0 * (double(s) - double(lowest)) / (double(highest) - double(lowest));
    return uint32_t(int64_t(value));
  };
  const uint32_t probe[3] = {v.array[0][0], v.array[1][3], v.array[3][599999]};
  with_threads(7, [&] { kel_rescale(&v, 0, 1); });
  EXPECT_EQ(v.array[0][0], expect(probe[0]));
  EXPECT_EQ(v.array[1][3], expect(probe[1]));
  EXPECT_EQ(v.array[3][599999], expect(probe[2]));
  EXPECT_EQ(v.array[2][5], 0u);
}

// Banded marking against the neighbourhood code of every pixel, at band boundaries above all.
TEST(ThreadsOperations, DirectionsAcrossBandsAsTheRuleTableSays) {
  kel_vars v = blobs(1000, 1400, 13);  // three bands
  kel_vars before = copy_of(v);
  with_threads(7, [&] { kel_directions(&v); });
  const int32_t *table = kel::rules(&before);
  for (uint32_t r = 0; r < v.ny; ++r)
    for (uint32_t c = 0; c < v.nx; ++c) {
      const uint32_t old = before.array[r][c];
      const uint32_t want = (old & 1) ? 1u | uint32_t(table[kel::state(&before, int(r), int(c))]) : old;
      ASSERT_EQ(v.array[r][c], want) << r << "," << c;
    }
}

// The distance transform: every buffer it fills and its progress text, as text and as the
// fractions a handler receives.
TEST(ThreadsOperations, DistancesBuffersAndProgress) {
  // Three bands of rows and 63 of columns; one band of rows and three of columns; one row.
  for (auto size : {std::pair<uint32_t, uint32_t>{1000, 1100}, {37, 900}, {300, 1}}) {
    kel_vars shape = blobs(size.first, size.second, 14);
    samples rows, distances, starts, minimums;
    std::string text;
    std::vector<double> fractions;
    for (int n : counts) {
      kel_vars v = copy_of(shape);
      std::string printed;
      std::vector<double> got;
      with_threads(n, [&] {
        printed = capture([&] { kel_distances(&v); });
        kel_progress_handler(
            [](const char *, double f, void *c) { static_cast<std::vector<double> *>(c)->push_back(f); }, &got);
        capture([&] { kel_distances(&v); });
        kel_progress_handler(nullptr, nullptr);
      });
      const std::string what = std::to_string(v.nx) + " x " + std::to_string(v.ny) + ", " + std::to_string(n);
      samples r = all(v.row_distances, v.nx, v.ny), d = all(v.distances, v.nx, v.ny);
      // The envelope entries of the last column that are in use.
      samples s(v.starts, v.starts + v.ny), m(v.minimums, v.minimums + v.ny);
      if (n == 1) {
        rows = r, distances = d, starts = s, minimums = m, text = printed, fractions = got;
        std::string expected;
        for (uint32_t c = 0; c < v.nx; ++c) expected += "\b\b\b\b\b\b\b\b   " + std::to_string(c);
        EXPECT_EQ(text, expected + "\n") << what;
        continue;
      }
      EXPECT_TRUE(r == rows) << what;
      EXPECT_TRUE(d == distances) << what;
      EXPECT_TRUE(s == starts) << what;
      EXPECT_TRUE(m == minimums) << what;
      EXPECT_EQ(printed, text) << what;
      EXPECT_EQ(got, fractions) << what;
    }
  }
}

// Peak memory of a transform on a fresh record: the row distances and distances, 8 bytes a
// pixel (each rounded up to whole huge pages), and a few pages of envelope work per thread.
TEST(ThreadsOperations, DistancesNeedEightBytesAPixel) {
  if (kel::sanitized || thread_sanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps blocks resident";
  kel_vars v = blobs(3000, 2000, 15);
  with_threads(7, [&] {
    const size_t before = testing_support::resident();
    capture([&] { kel_distances(&v); });
    const double grown = double(testing_support::resident() - before);
    const double huge = 2 << 20, buffer = std::ceil(4.0 * 3000 * 2000 / huge) * huge;
    EXPECT_LE(grown, 2 * buffer + double(1u << 20)) << grown / (3000.0 * 2000) << " bytes a pixel";
  });
}

// A PNG of each kind kel reads, written with libpng, 2001 pixels wide (so bands of 262 rows) and
// 700 high.
std::string picture(int depth, int type, unsigned seed, bool interlaced = false) {
  const uint32_t width = 2001, height = 700;
  const std::string name =
      scratch() + "/p" + std::to_string(depth) + "-" + std::to_string(type) + (interlaced ? "-i" : "") + ".png";
  FILE *f = fopen(name.c_str(), "wb");
  if (!f) return name;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    fclose(f);
    return name;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, depth, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (type == PNG_COLOR_TYPE_PALETTE) {
    for (int k = 0; k < (depth == 1 ? 2 : 256); ++k)
      palette.push_back(png_color{png_byte(k * 7), png_byte(255 - k), png_byte(k * 3 + 1)});
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
  }
  png_set_pHYs(png, info, 39370, 39370, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  std::mt19937 random(seed);
  std::vector<uint8_t> row(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    random.seed(seed);  // every pass is handed the same picture
    for (uint32_t i = 0; i < height; ++i) {
      for (uint8_t &b : row) b = uint8_t(random());
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(f);
  return name;
}

TEST(ThreadsOperations, PngRowsIntoTheRaster) {
  const struct {
    int depth, type;
  } kinds[] = {{1, PNG_COLOR_TYPE_PALETTE}, {8, PNG_COLOR_TYPE_GRAY},      {8, PNG_COLOR_TYPE_GRAY_ALPHA},
               {8, PNG_COLOR_TYPE_RGB},     {8, PNG_COLOR_TYPE_RGB_ALPHA}, {8, PNG_COLOR_TYPE_PALETTE},
               {16, PNG_COLOR_TYPE_GRAY}};
  for (const auto &k : kinds) {
    const std::string name = picture(k.depth, k.type, unsigned(k.depth * 10 + k.type));
    samples first;
    std::string first_text;
    for (int n : counts) {
      kel_vars v = init_vars();
      std::string text;
      with_threads(n, [&] { text = capture([&] { kel_read_png(&v, name.c_str()); }); });
      ASSERT_EQ(v.nx, 2001u) << text;
      samples s = all(v.array, v.nx, v.ny);
      if (n == 1) {
        first = s, first_text = text;
        continue;
      }
      EXPECT_TRUE(s == first) << "depth " << k.depth << ", type " << k.type << ", " << n << " threads";
      EXPECT_EQ(text, first_text);
    }
  }
}

// The read decodes on one thread while others convert the bands already decoded: an interlaced
// file (decoded whole, in passes) and a file cut off halfway (refused after some bands have been
// converted) give the same raw rows, raster and texts, or the same refusal with the record left
// as it was, with any number of threads. Colour rows span several pieces of the raw rows.
TEST(ThreadsOperations, PngReadOfInterlacedAndTruncatedFiles) {
  for (int type : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB_ALPHA}) {
    for (bool interlaced : {false, true}) {
      const std::string whole = picture(8, type, unsigned(type + 3), interlaced);
      const std::string bytes = read_file(whole), cut = whole + ".cut.png";
      write_file(cut, bytes.substr(0, bytes.size() / 2));
      for (const std::string &name : {whole, cut}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> first_rows;
        samples first;
        std::string first_text;
        for (int n : counts) {
          kel_vars v = init_vars();
          v.nx = 3;
          std::string text;
          with_threads(n, [&] {
            auto read = [&] { kel_read_png(&v, name.c_str()); };
            text = name == cut ? testing_support::fails(read) : capture(read);
          });
          std::vector<uint8_t> rows;
          samples s;
          if (name == cut) {
            EXPECT_NE(text.find("kel: oops -- PNG error in " + cut + ": "), std::string::npos) << text;
            EXPECT_EQ(v.nx, 3u);
            EXPECT_EQ(v.png_ptr, nullptr);
            EXPECT_EQ(v.array, nullptr);
          } else {
            ASSERT_EQ(v.ny, 700u) << text;
            const size_t row_bytes = png_get_rowbytes(v.png_ptr, v.info_ptr);
            for (uint32_t i = 0; i < v.ny; ++i) rows.insert(rows.end(), v.png_rows[i], v.png_rows[i] + row_bytes);
            s = all(v.array, v.nx, v.ny);
          }
          if (n == 1) {
            first_rows = rows, first = s, first_text = text;
            continue;
          }
          EXPECT_TRUE(rows == first_rows) << n << " threads";
          EXPECT_TRUE(s == first) << n << " threads";
          EXPECT_EQ(text, first_text) << n << " threads";
        }
      }
    }
  }
}

// A mesh of many random triangles over 40 x 80 x 60 mm, at 20 pixels a mm: two to four bands of
// rows in each view.
TEST(ThreadsOperations, MeshHeightMaps) {
  std::string stl(80, '\0');
  auto put = [&](uint32_t u) {
    for (int i = 0; i < 4; ++i) stl.push_back(char(u >> (8 * i) & 0xff));
  };
  auto put_float = [&](float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    put(u);
  };
  std::mt19937 random(16);
  std::uniform_real_distribution<float> unit(0, 1);
  const float extent[3] = {40, 80, 60};
  const int triangles = 3000;
  put(triangles);
  for (int t = 0; t < triangles; ++t) {
    const float size = unit(random) < 0.1f ? 30 : 4;  // a few reach over several bands
    float corner[3];
    for (int a = 0; a < 3; ++a) corner[a] = unit(random) * extent[a];
    for (int k = 0; k < 3; ++k) put_float(0);
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) put_float(std::min(extent[a], corner[a] + unit(random) * size));
    stl.append(2, '\0');
  }
  const std::string name = scratch() + "/mesh.stl";
  write_file(name, stl);
  for (char view : {'z', 'Z', 'x', 'X', 'y', 'Y'}) {
    samples first;
    for (int n : counts) {
      kel_vars v = init_vars();
      capture([&] { kel_read_stl(&v, name.c_str()); });
      with_threads(n, [&] { kel_shade_mesh(&v, 1, 20, view); });
      EXPECT_EQ(v.mesh->current, nullptr);
      samples s = all(v.array, v.nx, v.ny);
      if (n == 1) {
        first = s;
        size_t drawn = 0;
        for (uint32_t x : s) drawn += x != 0;
        EXPECT_GT(drawn, s.size() / 4) << view;  // the fixture draws
        continue;
      }
      EXPECT_TRUE(s == first) << "view " << view << ", " << n << " threads";
    }
  }
}

// Tool compensation of a height raster of ridges, noise and flat floor, in bands of output rows
// whose source rows overlap: every double bit for bit, and the memory limit's figure, whatever
// the number of threads.
TEST(ThreadsOperations, ToolCompensation) {
  kel_vars v = raster(301, 430, 16);
  v.dz = 6;
  std::mt19937 random(17);
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j)
      v.array[i][j] =
          (i / 50 + j / 70) % 3 == 0 ? 0u : uint32_t(20000 + 15000 * std::sin(i * 0.05 + j * 0.02)) + random() % 4000;
  // Bands of 16 rows (27 of them), each reading 3, 20 or 38 rows above and below.
  for (double radius : {3.0, 20.5, 38.0})
    for (int shape : {kel_tool_flat, kel_tool_ball}) {
      std::vector<std::vector<uint64_t>> first;
      for (int n : counts) {
        double **t = nullptr;
        with_threads(n, [&] { t = kel_compensate(&v, shape, radius, 0.025); });
        std::vector<std::vector<uint64_t>> bits(v.ny, std::vector<uint64_t>(v.nx));
        for (uint32_t i = 0; i < v.ny; ++i) memcpy(bits[i].data(), t[i], v.nx * sizeof(double));
        if (n == 1) {
          first = bits;
          continue;
        }
        for (uint32_t i = 0; i < v.ny; ++i)
          ASSERT_TRUE(bits[i] == first[i])
              << "row " << i << ", radius " << radius << ", shape " << shape << ", " << n << " threads";
      }
    }
  kel_memory_limit(double(1u << 20));
  for (int n : counts)
    with_threads(n, [&] {
      EXPECT_EQ(testing_support::fails([&] { kel_compensate(&v, kel_tool_ball, 38, 0.025); }),
                "kel: oops -- the tool compensation of 301 x 430 pixels needs 2 MiB, more than the memory limit of 1 "
                "MiB\n")
          << n << " threads";
    });
  kel_memory_limit(0);
}

// ---------------------------------------------------------------------------------------------
// kel --threads and KEL_THREADS

#ifdef KEL_EXE
TEST(ThreadsCommand, TraceSameFileAndTextForAnyCount) {
  const std::string board = std::string(KEL_SOURCE_DIR) + "/examples/board.png";
  const std::string out = scratch() + "/board.path";
  testing_support::split first = testing_support::run_kel({"trace", board, out, "--tool", "0.4", "--threads", "1"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string file = read_file(out);
  for (const char *n : {"7", "0"}) {
    testing_support::split r = testing_support::run_kel({"trace", board, out, "--tool", "0.4", "--threads", n});
    EXPECT_EQ(r.status, 0) << n;
    EXPECT_EQ(r.out, first.out) << n;
    EXPECT_EQ(r.err, first.err) << n;
    EXPECT_EQ(read_file(out), file) << n;
  }
  setenv("KEL_THREADS", "7", 1);
  testing_support::split r = testing_support::run_kel({"trace", board, out, "--tool", "0.4", "--passes", "3"});
  unsetenv("KEL_THREADS");
  testing_support::split one =
      testing_support::run_kel({"trace", board, out + ".1", "--tool", "0.4", "--passes", "3", "--threads", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(out), read_file(out + ".1"));

  // Before the command's name, as kel's own option.
  testing_support::split before = testing_support::run_kel({"--threads", "7", "trace", board, out, "--tool", "0.4"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.out, first.out);
  EXPECT_EQ(read_file(out), file);

  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"trace", board, out, "--threads", "-1"}, {"--threads", "-1", "trace", board, out}}) {
    testing_support::split refused = testing_support::run_kel(args);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "kel: oops -- --threads must be 0 (every core) or more\n");
  }
}
#endif

}  // namespace
