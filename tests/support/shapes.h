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

// A point in pixels of an image: pixel centres at whole numbers, row 0 at the top.
struct pt {
  double x, y;
};

// The cuts of a job, segment by segment, in pixels of the image of rows rows it was traced from
// (pixel mm wide), through the mm its grid places them at.
inline std::vector<std::vector<pt>> cuts_in_pixels(const kel_vars &job, double pixel, uint32_t rows) {
  std::vector<std::vector<pt>> out;
  const double sx = kel_step_x(&job), sy = kel_step_y(&job);
  for (const kel_segment_type *s = job.path->first; s; s = s->next) {
    out.emplace_back();
    for (const kel_point_type *p = s->first; p; p = p->next) {
      const double x = job.xmin + p->first->value * sx,
                   y = job.ymin + (double(job.ny) - 1 - p->first->next->value) * sy;
      out.back().push_back({x / pixel - 0.5, double(rows) - 0.5 - y / pixel});
    }
  }
  return out;
}

// The largest and the root mean square distance of the cuts (sampled a tenth of a pixel apart)
// from the exact offset curve of the board, radius pixels from it, in pixels.
inline std::array<double, 2> from_offset_curve(const std::vector<std::vector<pt>> &cuts, const board &b, double pixel,
                                               uint32_t rows, double radius) {
  double worst = 0, squares = 0;
  size_t points = 0;
  for (const std::vector<pt> &c : cuts)
    for (size_t k = 0; k + 1 < c.size(); ++k) {
      const pt p = c[k], q = c[k + 1];
      const int n = std::max(1, int(std::ceil(std::hypot(q.x - p.x, q.y - p.y) * 10)));
      for (int i = 0; i < n; ++i) {
        const double t = double(i) / n, x = p.x + t * (q.x - p.x), y = p.y + t * (q.y - p.y);
        const double off = distance(b, {(x + 0.5) * pixel, (rows - 0.5 - y) * pixel}) / pixel - radius;
        worst = std::max(worst, std::fabs(off));
        squares += off * off;
        ++points;
      }
    }
  return {worst, points ? std::sqrt(squares / double(points)) : 0};
}

}  // namespace shapes

#endif
