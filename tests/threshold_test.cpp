#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"

namespace {

// A one-row raster holding the samples.
kel_vars raster(uint32_t bit_depth, const std::vector<uint32_t> &samples) {
  kel_vars v = init_vars();
  v.nx = static_cast<uint32_t>(samples.size());
  v.ny = 1;
  v.nz = 1;
  v.bit_depth = bit_depth;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  for (uint32_t j = 0; j < v.nx; ++j) v.array[0][j] = samples[j];
  return v;
}

std::vector<uint32_t> samples(const kel_vars &v) { return std::vector<uint32_t>(v.array[0], v.array[0] + v.nx); }

TEST(Threshold, LevelsAtTheBoundary) {
  struct {
    uint32_t bit_depth;
    float threshold;
    std::vector<uint32_t> in, out;
  } cases[] = {
      {8, 0.5f, {0, 127, 128, 255}, {0, 0, 1, 1}},  // level 127.5
      {8, 0.0f, {0, 1, 255}, {1, 1, 1}},
      {8, 1.0f, {254, 255}, {0, 1}},
      {8, 1.5f, {0, 255}, {0, 0}},
      {32, 1.5f, {0, 4294967295u}, {0, 0}},          // a level beyond 32 bits, which no sample reaches
      {16, 0.5f, {32767, 32768, 65535}, {0, 1, 1}},  // level 32767.5
      // 65535 x 0.0131075f is 859.0000151, held in single precision as 859
      {16, 0.0131075f, {858, 859}, {0, 1}},
      // level 2^25 - 2^-7, held as 2^25; 2^25 - 1 (which a float would round up) stays below it
      {32, 0.0078125f, {33554431, 33554432}, {0, 1}},
      // codes are thresholded as ordinary samples
      {8, 0.5f, {0, 1, 3}, {0, 0, 0}},
      {1, 0.5f, {0, 1}, {0, 1}},
  };
  for (const auto &c : cases) {
    kel_vars v = raster(c.bit_depth, c.in);
    kel_threshold(&v, c.threshold);
    EXPECT_EQ(samples(v), c.out) << c.bit_depth << " bits, threshold " << c.threshold;
  }
}

TEST(Threshold, WritesTheRecordsCodes) {
  kel_vars v = raster(8, {10, 200});
  v.interior = 7;
  v.empty = 5;
  kel_threshold(&v, 0.5f);
  EXPECT_EQ(samples(v), (std::vector<uint32_t>{5, 7}));
}

TEST(Rescale, Mapping) {
  struct {
    uint32_t bit_depth;
    float low, high;
    std::vector<uint32_t> in, out;
  } cases[] = {
      {8, 0, 1, {10, 15, 20}, {0, 127, 255}},
      {8, 1, 0, {10, 15, 20}, {255, 127, 0}},  // inverted over its own range
      {16, 0, 1, {0, 1, 2}, {0, 32767, 65535}},
      // outside 0 to full scale: -127.5 truncates to -127, stored in two's complement
      {8, -0.5f, 1.5f, {10, 20}, {4294967169u, 382}},
      {8, 0.25f, 0.75f, {0, 100}, {63, 191}},
      // lowest starts at full scale: samples all above it still stretch from 255
      {8, 0, 1, {300, 300}, {255, 255}},
      // all equal, or a single sample: full x low, truncated
      {8, 0.25f, 1, {7, 7, 7}, {63, 63, 63}},
      {8, 0.5f, 0, {42}, {127}},
  };
  for (const auto &c : cases) {
    kel_vars v = raster(c.bit_depth, c.in);
    kel_rescale(&v, c.low, c.high);
    EXPECT_EQ(samples(v), c.out) << c.bit_depth << " bits, " << c.low << " to " << c.high;
  }
}

}  // namespace
