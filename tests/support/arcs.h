// Points along G-code arcs (G2, G3 in the XY plane), for tests that follow a tool's path.
#ifndef KEL_TESTS_SUPPORT_ARCS_H
#define KEL_TESTS_SUPPORT_ARCS_H

#include <array>
#include <cmath>
#include <vector>

namespace kel_test {

// The points every step (or closer) along the arc from (x0, y0) to (x1, y1) about (cx, cy),
// anticlockwise for turn above 0, clockwise below: the start left out, the end put last; the
// radius goes from the start's to the end's evenly with the angle, as a controller's does.
inline std::vector<std::array<double, 2>> arc_points(double x0, double y0, double x1, double y1, double cx, double cy,
                                                     int turn, double step) {
  const double pi = 3.14159265358979323846;
  const double r0 = std::hypot(x0 - cx, y0 - cy), r1 = std::hypot(x1 - cx, y1 - cy);
  const double a0 = std::atan2(y0 - cy, x0 - cx);
  double sweep = std::atan2(y1 - cy, x1 - cx) - a0;
  if (turn > 0)
    while (sweep <= 1e-12) sweep += 2 * pi;
  else
    while (sweep >= -1e-12) sweep -= 2 * pi;
  const int n = std::max(1, int(std::ceil(std::fabs(sweep) * std::max(r0, r1) / step)));
  std::vector<std::array<double, 2>> out;
  for (int k = 1; k < n; ++k) {
    const double t = double(k) / n, a = a0 + t * sweep, r = r0 + t * (r1 - r0);
    out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  out.push_back({x1, y1});
  return out;
}

}  // namespace kel_test

#endif
