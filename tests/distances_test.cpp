#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/process.h"

using testing_support::capture;

namespace {

kel_vars raster(uint32_t nx, uint32_t ny, double dx = 0) {
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.nz = 1;
  v.bit_depth = 8;
  v.dx = dx ? dx : nx;
  v.dy = ny;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  return v;
}

// Random samples: interior (1) with the given chance, else empty, interior | edge (3) or edge (2).
void scatter(kel_vars &v, std::mt19937 &random, double chance) {
  std::uniform_real_distribution<double> unit(0, 1);
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) {
      const double x = unit(random);
      v.array[i][j] = x < chance ? 1 : x < chance + 0.05 ? 3 : x < chance + 0.1 ? 2 : 0;
    }
}

uint64_t isqrt(uint64_t d) {
  uint64_t r = 0;
  while ((r + 1) * (r + 1) <= d) ++r;
  return r;
}

// By brute force: the row distances with their sentinels, then the integer square root of the
// least (i - q)^2 + row distance^2 over all rows q.
struct expected {
  std::vector<std::vector<uint64_t>> rows, distances;
};
expected brute(const kel_vars &v) {
  const int64_t nx = v.nx, ny = v.ny;
  expected e;
  e.rows.assign(ny, std::vector<uint64_t>(nx));
  e.distances.assign(ny, std::vector<uint64_t>(nx));
  for (int64_t i = 0; i < ny; ++i) {
    std::vector<int64_t> sources;
    for (int64_t q = 0; q < nx; ++q)
      if (v.array[i][q] == 1) sources.push_back(q);
    for (int64_t j = 0; j < nx; ++j) {
      int64_t left = j + nx, right = 2 * nx - j;
      for (int64_t q : sources) {
        if (q <= j) left = std::min(left, j - q);
        if (q >= j) right = std::min(right, q - j);
      }
      e.rows[i][j] = uint64_t(std::min(left, right));
    }
  }
  for (int64_t i = 0; i < ny; ++i)
    for (int64_t j = 0; j < nx; ++j) {
      uint64_t best = UINT64_MAX;
      for (int64_t q = 0; q < ny; ++q) best = std::min(best, uint64_t((i - q) * (i - q)) + e.rows[q][j] * e.rows[q][j]);
      e.distances[i][j] = isqrt(best);
    }
  return e;
}

// Runs the transform (its progress text dropped) and compares it with brute force.
void check(kel_vars &v, const std::string &what) {
  const expected e = brute(v);
  capture([&] { kel_distances(&v); });
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) {
      ASSERT_EQ(v.row_distances[i][j], e.rows[i][j]) << what << " row distance at " << i << ", " << j;
      ASSERT_EQ(v.distances[i][j], e.distances[i][j]) << what << " at " << i << ", " << j;
    }
}

std::vector<uint32_t> row(const kel_vars &v, uint32_t **rows, uint32_t i) {
  return std::vector<uint32_t>(rows[i], rows[i] + v.nx);
}

TEST(Distances, AgainstBruteForce) {
  std::mt19937 random(4);
  for (int n = 0; n < 600; ++n) {
    const uint32_t nx = 1 + random() % 12, ny = 1 + random() % 12;
    kel_vars v = raster(nx, ny);
    // from nearly every row without an interior pixel to nearly all interior
    scatter(v, random, (random() % 100) / 100.0 * (random() % 2 ? 0.15 : 1.0));
    check(v, std::to_string(nx) + " x " + std::to_string(ny) + " #" + std::to_string(n));
    for (uint32_t i = 0; i < ny; ++i)  // spare_rows is allocated and never touched
      ASSERT_EQ(row(v, reinterpret_cast<uint32_t **>(v.spare_rows), i), std::vector<uint32_t>(nx, 0));
  }
}

TEST(Distances, AgainstBruteForceAcrossColumnBands) {
  std::mt19937 random(5);
  for (auto size :
       {std::pair<uint32_t, uint32_t>{37, 250}, {250, 37}, {16, 16}, {17, 64}, {1, 300}, {2000, 60}, {30, 1500}}) {
    kel_vars v = raster(size.first, size.second);
    scatter(v, random, 0.01);
    check(v, std::to_string(size.first) + " x " + std::to_string(size.second));
  }
}

// (ny - 1)^2 + (3 nx / 2)^2 beyond 32 bits: squares formed in 64 bits give the right distances.
TEST(Distances, SquaresBeyondThirtyTwoBits) {
  kel_vars v = raster(44000, 4);
  v.array[0][0] = 1;
  v.array[0][43999] = 1;
  v.array[3][21000] = 1;
  check(v, "44000 x 4");
  EXPECT_EQ(v.distances[2][30000], 9000u);  // through row 3's pixel, sqrt(1 + 9000^2) rounded down
  EXPECT_EQ(v.distances[1][22000], isqrt(4 + 1000 * 1000));
}

TEST(Distances, Cases) {
  {  // interior everywhere
    kel_vars v = raster(3, 2);
    for (uint32_t i = 0; i < 2; ++i) std::fill(v.array[i], v.array[i] + 3, 1u);
    capture([&] { kel_distances(&v); });
    EXPECT_EQ(row(v, v.distances, 0), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(row(v, v.distances, 1), (std::vector<uint32_t>{0, 0, 0}));
  }
  {  // no interior pixel: the sentinels min(j + nx, 2 nx - j)
    kel_vars v = raster(4, 3);
    capture([&] { kel_distances(&v); });
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(row(v, v.distances, i), (std::vector<uint32_t>{4, 5, 6, 5}));
  }
  {  // one column: rows without an interior pixel are capped at 1
    kel_vars v = raster(1, 5);
    v.array[0][0] = 1;
    capture([&] { kel_distances(&v); });
    std::vector<uint32_t> column;
    for (uint32_t i = 0; i < 5; ++i) column.push_back(v.distances[i][0]);
    EXPECT_EQ(column, (std::vector<uint32_t>{0, 1, 1, 1, 1}));
  }
  {  // a single pixel: |j - c0| in its row, elsewhere bounded by the column's sentinel
    kel_vars v = raster(5, 9);
    v.array[1][3] = 1;
    capture([&] { kel_distances(&v); });
    EXPECT_EQ(row(v, v.distances, 1), (std::vector<uint32_t>{3, 2, 1, 0, 1}));
    EXPECT_EQ(row(v, v.distances, 4), (std::vector<uint32_t>{4, 3, 3, 3, 3}));  // sqrt(9 + 9) = 4.24
    EXPECT_EQ(row(v, v.distances, 8), (std::vector<uint32_t>{5, 6, 7, 7, 6}));  // sentinels win
  }
}

TEST(Distances, ProgressText) {
  kel_vars v = raster(3, 2);
  EXPECT_EQ(capture([&] { kel_distances(&v); }), "\b\b\b\b\b\b\b\b   0\b\b\b\b\b\b\b\b   1\b\b\b\b\b\b\b\b   2\n");
  kel_vars wide = raster(18, 1);
  std::string text;
  for (int c = 0; c < 18; ++c) text += "\b\b\b\b\b\b\b\b   " + std::to_string(c);
  EXPECT_EQ(capture([&] { kel_distances(&wide); }), text + "\n");
  kel_vars none = raster(0, 3);  // no column: the newline alone
  EXPECT_EQ(capture([&] { kel_distances(&none); }), "\n");
}

// With a handler set, the columns arrive as fractions in 16-column bands, 1 at the end, and no
// text is printed; a null handler brings the text back.
TEST(Distances, ProgressHandlerTakesFractionsInsteadOfText) {
  struct call {
    std::string stage;
    double fraction;
  };
  std::vector<call> calls;
  kel_progress_handler(
      [](const char *stage, double fraction, void *context) {
        static_cast<std::vector<call> *>(context)->push_back({stage, fraction});
      },
      &calls);
  kel_vars v = raster(40, 3);
  EXPECT_EQ(capture([&] { kel_distances(&v); }), "");
  kel_vars none = raster(0, 3);
  EXPECT_EQ(capture([&] { kel_distances(&none); }), "");
  kel_progress_handler(nullptr, nullptr);

  std::vector<double> fractions;
  for (const call &c : calls) {
    EXPECT_EQ(c.stage, "distances");
    fractions.push_back(c.fraction);
  }
  EXPECT_EQ(fractions, (std::vector<double>{0, 0.4, 0.8, 1, 1}));
  kel_vars again = raster(3, 2);
  EXPECT_EQ(capture([&] { kel_distances(&again); }), "\b\b\b\b\b\b\b\b   0\b\b\b\b\b\b\b\b   1\b\b\b\b\b\b\b\b   2\n");
}

TEST(Distances, NoRowsOnlyAllocates) {
  kel_vars v = raster(4, 0);
  EXPECT_EQ(capture([&] { kel_distances(&v); }), "");
  EXPECT_NE(v.distances, nullptr);
  EXPECT_NE(v.row_distances, nullptr);
  EXPECT_NE(v.spare_rows, nullptr);
  EXPECT_NE(v.starts, nullptr);
  EXPECT_NE(v.minimums, nullptr);
}

// The buffers are weighed before any is allocated: two filled rasters beyond the limit refuse.
TEST(Distances, BuffersBeyondTheMemoryLimitRefused) {
  kel_vars v = raster(1000, 1000);
  kel_memory_limit(double(6u << 20));
  EXPECT_EQ(testing_support::fails([&] { kel_distances(&v); }),
            "kel: oops -- the distances of 1000 x 1000 pixels needs 8 MiB, more than the memory limit of 6 MiB\n");
  EXPECT_EQ(v.distances, nullptr);
  kel_memory_limit(double(16u << 20));
  capture([&] { kel_distances(&v); });
  EXPECT_NE(v.distances, nullptr);
  kel_memory_limit(0);
}

TEST(Distances, BuffersFollowAChangeOfRasterSize) {
  std::mt19937 random(6);
  kel_vars v = raster(6, 5);
  scatter(v, random, 0.1);
  check(v, "6 x 5");
  uint32_t **kept = v.distances;
  scatter(v, random, 0.1);
  check(v, "6 x 5 again");
  EXPECT_EQ(v.distances, kept);  // same size: reused
  for (auto size : {std::pair<uint32_t, uint32_t>{40, 30}, {6, 50}, {50, 6}, {3, 3}}) {
    v.nx = size.first;
    v.ny = size.second;
    v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
    scatter(v, random, 0.05);
    check(v, std::to_string(v.nx) + " x " + std::to_string(v.ny) + " after another size");
  }
}

// Copies of a record share one store but not their buffer fields: a copy still holding small
// buffers must not reuse them at the size another copy allocated for.
TEST(Distances, BuffersBelongToTheCopyThatHoldsThem) {
  std::mt19937 random(8);
  kel_vars small = raster(6, 5);
  scatter(small, random, 0.1);
  check(small, "6 x 5");
  kel_vars large = small;
  large.nx = 40;
  large.ny = 30;
  large.array = kel::rows<uint32_t>(&large, large.nx, large.ny);
  scatter(large, random, 0.05);
  check(large, "40 x 30 copy");
  small.nx = 40;
  small.ny = 30;
  small.array = large.array;
  check(small, "the 6 x 5 record grown to 40 x 30");
  EXPECT_NE(small.distances, large.distances);
}

TEST(Offset, LimitAndCount) {
  kel_vars v = raster(10, 1, 10.0);  // one pixel per mm
  v.array[0][0] = 1;
  capture([&] { kel_distances(&v); });
  struct {
    float offset;
    std::vector<uint32_t> out;
    int count;
  } cases[] = {
      {2, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 7},   {2.99f, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 7},
      {0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9},   {-0.5f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10},
      {100, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0}, {1e10f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kel_offset(&v, c.offset), c.count) << c.offset;
    EXPECT_EQ(row(v, v.array, 0), c.out) << c.offset;
  }
  EXPECT_EQ(row(v, v.distances, 0), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // unchanged
}

TEST(Offset, LimitHeldInSinglePrecision) {
  // 10 x 0.5 / 1.00000001 = 4.99999995, held as 5: distance 5 is within it.
  kel_vars v = raster(10, 1, 1.00000001);
  v.array[0][0] = 1;
  capture([&] { kel_distances(&v); });
  EXPECT_EQ(kel_offset(&v, 0.5f), 4);
  EXPECT_EQ(row(v, v.array, 0), (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(Offset, WritesTheRecordsCodes) {
  kel_vars v = raster(3, 1);
  v.array[0][1] = 1;
  capture([&] { kel_distances(&v); });
  v.interior = 9;
  v.empty = 4;
  EXPECT_EQ(kel_offset(&v, 0.5f), 2);
  EXPECT_EQ(row(v, v.array, 0), (std::vector<uint32_t>{4, 9, 4}));
}

}  // namespace
