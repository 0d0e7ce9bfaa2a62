// Boards of known geometry for the contour tests and benchmarks: convex polygons grown by a radius
// (a disc is one corner grown, a track two, a pad four), their exact distance, and their rendering
// into a raster in which a pixel is copper when its centre lies inside.
#ifndef TESTS_SUPPORT_SHAPES_H
#define TESTS_SUPPORT_SHAPES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"

namespace shapes {

using xy = std::array<double, 2>;  // mm, y up from the board's front edge

struct shape {
  std::vector<xy> corners;  // convex, counter-clockwise
  double round = 0;         // mm grown around them
};

struct board {
  double width = 0, height = 0;  // mm
  std::vector<shape> parts;
};

inline double segment_distance(xy p, xy a, xy b) {
  const double vx = b[0] - a[0], vy = b[1] - a[1], l2 = vx * vx + vy * vy;
  const double t = l2 > 0 ? std::clamp(((p[0] - a[0]) * vx + (p[1] - a[1]) * vy) / l2, 0.0, 1.0) : 0;
  return std::hypot(a[0] + t * vx - p[0], a[1] + t * vy - p[1]);
}

// mm from p to the shape, 0 inside it.
inline double distance(const shape &s, xy p) {
  const size_t n = s.corners.size();
  double d = HUGE_VAL;
  bool inside = n >= 3;
  for (size_t k = 0; k < n; ++k) {
    const xy a = s.corners[k], b = s.corners[(k + 1) % n];
    d = std::min(d, segment_distance(p, a, b));
    if ((b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) < 0) inside = false;
  }
  return inside ? 0 : std::max(d - s.round, 0.0);
}

inline double distance(const board &b, xy p) {
  double d = HUGE_VAL;
  for (const shape &s : b.parts) d = std::min(d, distance(s, p));
  return d;
}

inline shape disc(double x, double y, double radius) { return {{{x, y}}, radius}; }
inline shape track(double x, double y, double degrees, double length, double width) {
  const double a = degrees * M_PI / 180, cx = std::cos(a) * length / 2, cy = std::sin(a) * length / 2;
  return {{{x - cx, y - cy}, {x + cx, y + cy}}, width / 2};
}
// A rectangle turned by degrees, its corners rounded by round (0: sharp).
inline shape pad(double x, double y, double w, double h, double degrees, double round) {
  const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
  const double u = w / 2 - round, v = h / 2 - round;
  shape r{{}, round};
  for (const xy k : {xy{-u, -v}, xy{u, -v}, xy{u, v}, xy{-u, v}})
    r.corners.push_back({x + c * k[0] - s * k[1], y + s * k[0] + c * k[1]});
  return r;
}

// Round pads, tracks at every angle from 0 to 90 degrees in steps of 7.5, sharp and rounded
// pads (one turned), and a pad ringed by a track, on a board of 12 x 12 mm.
inline board generated() {
  board b{12, 12, {}};
  for (int k = 0; k <= 12; ++k) b.parts.push_back(track(1.5 + 2.9 * (k % 4), 1.5 + 2.6 * (k / 4), 7.5 * k, 2, 0.3));
  b.parts.push_back(disc(7.3, 9.3, 0.6));
  b.parts.push_back(disc(10.2, 9.0, 0.35));
  b.parts.push_back(pad(1.6, 10.8, 1.6, 1.0, 0, 0));
  b.parts.push_back(pad(4.4, 10.7, 1.6, 1.0, 30, 0));
  b.parts.push_back(pad(7.2, 11.2, 1.4, 0.8, 0, 0.3));
  b.parts.push_back(pad(10.6, 10.9, 1.2, 1.2, 15, 0.2));
  return b;
}

// The board at dpi as an 8-bit raster (255 copper, 0 the rest; row 0 at the back), the grid of an
// image read at that resolution.
inline kel_vars render(const board &b, double dpi) {
  kel_vars v = init_vars();
  const double pixel = 25.4 / dpi;
  v.nx = uint32_t(std::ceil(b.width / pixel));
  v.ny = uint32_t(std::ceil(b.height / pixel));
  v.nz = 1;
  v.bit_depth = 8;
  v.dx = v.nx * pixel;
  v.dy = v.ny * pixel;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  for (uint32_t r = 0; r < v.ny; ++r)
    for (uint32_t c = 0; c < v.nx; ++c)
      v.array[r][c] = distance(b, {(c + 0.5) * pixel, (v.ny - r - 0.5) * pixel}) <= 0 ? 255 : 0;
  return v;
}

}  // namespace shapes

#endif
