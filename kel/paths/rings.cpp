#include "kel/paths/rings.h"

#include <algorithm>

#include "kel/paths/walk.h"

namespace kel {

namespace {

// (b - a) x (p - a): its sign tells on which side of the line through a and b p lies, 0 on it.
exact_int cross(grid_xy a, grid_xy b, grid_xy p) {
  return exact_int(int64_t(b[0]) - a[0]) * (int64_t(p[1]) - a[1]) -
         exact_int(int64_t(b[1]) - a[1]) * (int64_t(p[0]) - a[0]);
}

}  // namespace

bool closed(const kel_segment_type *s) {
  if (!s || !s->first || s->first == s->last) return false;
  const kel_axis_type *p = s->first->first, *q = s->last->first;
  for (; p && q; p = p->next, q = q->next)
    if (p->value != q->value) return false;
  return !p && !q;
}

ring ring_of(const kel_segment_type *s) {
  ring r;
  visit(s, [&](const kel_point_type *p) { r.points.push_back({axis(p, 0), axis(p, 1)}); });
  if (r.points.empty()) return r;
  r.low = r.high = r.points[0];
  for (const grid_xy &p : r.points)
    for (int k = 0; k < 2; ++k) r.low[k] = std::min(r.low[k], p[k]), r.high[k] = std::max(r.high[k], p[k]);
  for (size_t k = 0; k + 1 < r.points.size(); ++k) {
    const grid_xy a = r.points[k], b = r.points[k + 1];
    r.twice_area += exact_int(a[0]) * b[1] - exact_int(b[0]) * a[1];
  }
  return r;
}

bool box_within(const ring &a, const ring &b) {
  for (int k = 0; k < 2; ++k)
    if (a.low[k] < b.low[k] || a.high[k] > b.high[k]) return false;
  return true;
}

bool inside(grid_xy p, const ring &r) {
  // Beyond the box a closed ring's edges are crossed an even number of times.
  if (p[0] < r.low[0] || p[0] > r.high[0] || p[1] < r.low[1] || p[1] > r.high[1]) return false;
  bool in = false;
  for (size_t k = 0; k + 1 < r.points.size(); ++k) {
    const grid_xy a = r.points[k], b = r.points[k + 1];
    if ((a[1] > p[1]) == (b[1] > p[1])) continue;
    // p lies before the point where the edge crosses its row.
    const exact_int side = cross(a, b, p);
    if (b[1] > a[1] ? side > 0 : side < 0) in = !in;
  }
  return in;
}

bool on_boundary(grid_xy p, const ring &r) {
  for (size_t k = 0; k + 1 < r.points.size(); ++k) {
    const grid_xy a = r.points[k], b = r.points[k + 1];
    if (cross(a, b, p) == 0 && std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) &&
        std::min(a[1], b[1]) <= p[1] && p[1] <= std::max(a[1], b[1]))
      return true;
  }
  return false;
}

}  // namespace kel
