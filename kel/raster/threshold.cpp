// Threshold and rescale: whole-raster operations on the samples of array, in place.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kel/kel.h"
#include "kel/support/sizes.h"
#include "kel/support/threads.h"

void kel_threshold(kel_vars *v, float threshold) {
  // The level is held in single precision; samples are compared with it exactly.
  const float level = static_cast<float>(double(kel::full_scale(v)) * double(threshold));
  // v >= level exactly when v >= first, the least integer not below the level.
  uint64_t first;
  if (level <= 0)
    first = 0;
  else if (level >= 4294967296.0f || std::isnan(level))
    first = uint64_t(1) << 32;  // no sample reaches it
  else
    first = static_cast<uint64_t>(std::ceil(double(level)));
  const uint32_t interior = v->interior, empty = v->empty;
  const uint32_t nx = v->nx;
  uint32_t **const array = v->array;
  kel::row_bands(nx, v->ny, [&](uint32_t i0, uint32_t i1) {
    // Copies the loop reads, which a write into the raster cannot alias, and a comparison in 32
    // bits: the loop vectorises.
    const uint32_t width = nx, in = interior, out = empty;
    const bool none = first > UINT32_MAX;
    const uint32_t least = none ? 0 : uint32_t(first);
    for (uint32_t i = i0; i < i1; ++i) {
      uint32_t *row = array[i];
      if (none)
        std::fill(row, row + width, out);
      else
        for (uint32_t j = 0; j < width; ++j) row[j] = row[j] >= least ? in : out;
    }
  });
}

namespace {

// The low 32 bits of value truncated toward zero, as two's complement for negative values.
uint32_t low_bits(double value) {
  if (std::fabs(value) < 9.2e18) return static_cast<uint32_t>(static_cast<int64_t>(value));
  if (!std::isfinite(value)) return 0;
  double r = std::fmod(std::trunc(value), 4294967296.0);  // exact
  if (r < 0) r += 4294967296.0;
  return static_cast<uint32_t>(r);
}

}  // namespace

void kel_rescale(kel_vars *v, float low, float high) {
  // Full scale as a signed 32-bit integer (bit depths 1 to 31); the low 32 bits beyond that.
  const int32_t full = static_cast<int32_t>(kel::full_scale(v));
  const uint32_t nx = v->nx, ny = v->ny;
  // Each band's lowest and highest, then the bands' in order. Single precision rounds
  // monotonically, so this is the value one pass over all samples gives.
  struct extent {
    float lowest, highest;
  };
  const uint32_t rows = kel::band_rows(nx);
  std::vector<extent> bands((size_t(ny) + rows - 1) / rows, extent{static_cast<float>(full), 0});
  kel::row_bands(nx, ny, [&](uint32_t i0, uint32_t i1) {
    extent &r = bands[i0 / rows];
    for (uint32_t i = i0; i < i1; ++i) {
      const uint32_t *row = v->array[i];
      for (uint32_t j = 0; j < nx; ++j) {
        if (double(row[j]) > double(r.highest)) r.highest = static_cast<float>(row[j]);
        if (double(row[j]) < double(r.lowest)) r.lowest = static_cast<float>(row[j]);
      }
    }
  });
  float lowest = static_cast<float>(full), highest = 0;
  for (const extent &r : bands) {
    if (r.highest > highest) highest = r.highest;
    if (r.lowest < lowest) lowest = r.lowest;
  }
  const double base = double(full) * double(low);
  const double span = double(full) * (double(high) - double(low));
  const double range = double(highest) - double(lowest);
  kel::row_bands(nx, ny, [&](uint32_t i0, uint32_t i1) {
    for (uint32_t i = i0; i < i1; ++i) {
      uint32_t *row = v->array[i];
      for (uint32_t j = 0; j < nx; ++j) {
        // All samples equal: no range to stretch, every sample goes to the low end.
        const double value = range == 0 ? base : base + span * (double(row[j]) - double(lowest)) / range;
        row[j] = low_bits(value);
      }
    }
  });
}
