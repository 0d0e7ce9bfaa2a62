// kel_halftone: the grey raster sampled on a square or staggered grid, one closed circle per grid
// point whose radius follows the sample.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/convert.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace {

using kel::whole;

}  // namespace

void kel_halftone(kel_vars *v, float min_radius, int points, float size, float spacing, float stagger, int invert) {
  const int32_t full = whole<int32_t>(double(kel::full_scale(v)));
  const int64_t m = whole<int64_t>(v->nx * (double(size) * 0.5 / v->dx));
  const int64_t p = whole<int64_t>(2 * double(spacing) * m);
  if (points < 2) kel::fatal(MSG_HALFTONE_POINTS, points);
  if (m < 1 || p < 1) kel::fatal(MSG_HALFTONE_GRID, (long long)m, (long long)p);
  if (m > int64_t(v->nx) || m > int64_t(v->ny)) kel::fatal(MSG_HALFTONE_RADIUS, (long long)m, v->nx, v->ny);

  // Calls f(centre x, centre y, radius) for every circle, in path order.
  // The numerator m * (invert * full + v * (1 - 2 * invert)) wraps as 32-bit unsigned.
  const uint32_t base = uint32_t(invert) * uint32_t(full), sign = 1u - 2u * uint32_t(invert);
  const uint32_t radius = uint32_t(m);
  const uint64_t x_end = v->nx - uint64_t(m), y_end = v->ny - uint64_t(m);
  auto each_circle = [&](auto f) {
    int64_t s = 0;
    for (uint64_t y = uint64_t(m); y < y_end; y += uint64_t(p)) {
      const uint32_t *row = v->array[y];
      const double cy = double(y) + 0.5;
      for (uint64_t x = uint64_t(m); x < x_end; x += uint64_t(p)) {
        const uint32_t numerator = radius * (base + row[x] * sign);
        const float r = float(double(numerator) / full);
        if (r >= min_radius) f(double(s) + 0.5 + double(x), cy, r);
      }
      s = whole<int64_t>(s + p * double(stagger));
      if (s >= p) s -= p;
    }
  };

  // What the path will hold, with the angles' cosines and sines, before any of it is built.
  uint64_t circles = 0;
  each_circle([&](double, double, float) { ++circles; });
  if (circles)
    kel::afford(double(points) * 2 * sizeof(double) +
                    double(circles) * (sizeof(kel_segment_type) + double(points) * kel::point_bytes(2)),
                MSG_NEED_HALFTONE, (unsigned long long)circles, points);

  kel_path_start(v, 2);
  if (!circles) return;
  // 2 pi as twice the single-precision pi; the step is held in single precision.
  const float step = float(2 * double(3.14159265358979323846f) / (points - 1));
  // Every circle visits the same angles, so their cosines and sines are taken once, for this call.
  std::vector<double> cosines(static_cast<size_t>(points)), sines(static_cast<size_t>(points));
  for (int i = 0; i < points; ++i) {
    const double theta = i * double(step);
    cosines[size_t(i)] = std::cos(theta);
    sines[size_t(i)] = std::sin(theta);
  }
  int32_t values[2];
  each_circle([&](double cx, double cy, float r) {
    kel_path_segment(v);
    for (size_t i = 0; i < size_t(points); ++i) {
      values[0] = whole<int32_t>(cosines[i] * r + cx);
      values[1] = whole<int32_t>(sines[i] * r + cy);
      kel::add_point(v, values, 2);
    }
  });
}
