// Joining, concatenating, appending and arraying paths. Every combiner walks its sources with
// kel::each_segment / kel::each_point, so the source cursors end on the last segment and point,
// and copies points with kel::add_point (one arena block per point and its values).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "kel/kel.h"
#include "kel/paths/limits.h"
#include "kel/paths/walk.h"
#include "kel/support/convert.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/text.h"

namespace {

using kel::whole;

// The dof a combined path starts with: the first source's, or the next one's when it has none.
int dof_of(const kel_path_type *a, const kel_path_type *b) {
  if (a) return a->dof;
  if (b) return b->dof;
  return 2;
}

// Appends every segment of path to out's path, each point's values passed through f(point, values)
// which fills values and returns how many.
template <class F>
void copy(kel_path_type *path, kel_vars *out, F f) {
  int32_t values[3];
  kel::each_segment(path, [&](kel_segment_type *segment) {
    kel_path_segment(out);
    kel::each_point(segment, [&](kel_point_type *point) { kel::add_point(out, values, f(point, values)); });
  });
}

// The grid of a source record, read before the output (which may not be one of them) is filled.
struct grid {
  uint32_t nx, ny, nz;
  double dx, dy, dz, xmin, ymin, zmin;
  kel_path_type *path;
};

grid grid_of(const kel_vars *v) {
  return {v->nx, v->ny, v->nz, v->dx, v->dy, v->dz, v->xmin, v->ymin, v->zmin, v->path};
}

// Grid position on the output axis (n positions over d mm from low) of a position at mm;
// 0 where the divisor is 0.
int32_t position(double mm, uint32_t n, double low, double d) {
  if (d == 0) return 0;
  return whole<int32_t>((double(n) - 1) * (mm - low) / d);
}

// Millimetres of grid position value on a source axis (n positions over d mm from low, moved by
// shift), held in single precision; false where the source step is undefined (n of 1).
bool millimetres(double low, double shift, double d, int32_t value, uint32_t n, float *mm) {
  double steps = double(n) - 1;
  if (steps == 0) return false;
  *mm = float(low + shift + d * value / steps);
  return true;
}

// Re-expresses src's path, moved by (x_shift, y_shift) mm, on out's grid.
void place(const grid &src, kel_vars *out, double x_shift, double y_shift) {
  bool three = src.path && src.path->dof == 3;
  copy(src.path, out, [&](const kel_point_type *p, int32_t *values) {
    float mm;
    values[0] = millimetres(src.xmin, x_shift, src.dx, kel::axis(p, 0), src.nx, &mm)
                    ? position(mm, out->nx, out->xmin, out->dx)
                    : 0;
    values[1] = millimetres(src.ymin, y_shift, src.dy, kel::axis(p, 1), src.ny, &mm)
                    ? position(mm, out->ny, out->ymin, out->dy)
                    : 0;
    if (!three) return 2;
    if (src.nz == 1)
      values[2] = 0;
    else
      values[2] = millimetres(src.zmin, 0, src.dz, kel::axis(p, 2), src.nz, &mm)
                      ? position(mm, out->nz, out->zmin, out->dz)
                      : 0;
    return 3;
  });
}

// Not std::fmin / std::fmax: GCC 12's SLP vectorizer (-O2) pairs those calls and drops the
// single-precision rounding of float(std::fmin(a, b)); the test of the join's extent shows it.
double smaller(double a, double b) { return b < a ? b : a; }
double larger(double a, double b) { return b > a ? b : a; }

}  // namespace

void kel_path_join(kel_vars *a, kel_vars *b, kel_vars *out, float x_offset, float y_offset) {
  const grid A = grid_of(a), B = grid_of(b);
  // The first path moves by +x_offset in x and -y_offset in y; both extents are compared at
  // full precision and the chosen bound held in single precision.
  const double ax = A.xmin + x_offset, ay = A.ymin - y_offset;
  const float low_x = float(smaller(ax, B.xmin));
  const float low_y = float(smaller(ay, B.ymin));
  const float low_z = float(smaller(A.zmin, B.zmin));
  const float high_x = float(larger(ax + A.dx, B.xmin + B.dx));
  const float high_y = float(larger(ay + A.dy, B.ymin + B.dy));
  const float high_z = float(larger(A.zmin + A.dz, B.zmin + B.dz));
  const float resolution = float(larger(kel_pixels_per_mm(a), kel_pixels_per_mm(b)));

  out->xmin = low_x;
  out->ymin = low_y;
  out->zmin = low_z;
  out->dx = double(high_x) - double(low_x);
  out->dy = double(high_y) - double(low_y);
  out->dz = double(high_z) - double(low_z);
  out->nx = whole<uint32_t>(resolution * out->dx);
  out->ny = whole<uint32_t>(resolution * out->dy);
  out->nz = whole<uint32_t>(resolution * out->dz);

  kel_path_start(out, dof_of(A.path, B.path));
  place(A, out, x_offset, -double(y_offset));
  place(B, out, 0, 0);
}

void kel_path_cat(kel_vars *a, kel_vars *b, kel_vars *out) {
  const grid A = grid_of(a);
  kel_path_type *second = b->path;
  out->xmin = A.xmin;
  out->ymin = A.ymin;
  out->zmin = A.zmin;
  out->dx = A.dx;
  out->dy = A.dy;
  out->dz = A.dz;
  out->nx = A.nx;
  out->ny = A.ny;
  out->nz = A.nz;
  kel_path_start(out, dof_of(A.path, second));
  for (kel_path_type *path : {A.path, second}) {
    int n = path && path->dof > 2 ? 3 : 2;
    copy(path, out, [n](const kel_point_type *p, int32_t *values) {
      for (int i = 0; i < n; ++i) values[i] = kel::axis(p, i);
      return n;
    });
  }
}

void kel_path_append(kel_vars *src, kel_vars *dst) {
  kel_path_type *path = src->path;
  if (!path) return;
  if (!dst->path)
    kel_path_start(dst, path->dof);
  else
    dst->path->current = dst->path->last;
  int n = path->dof > 2 ? 3 : 2;
  copy(path, dst, [n](const kel_point_type *p, int32_t *values) {
    for (int i = 0; i < n; ++i) values[i] = kel::axis(p, i);
    return n;
  });
}

namespace {

// The gap between copies in grid positions: spacing mm at n positions over d mm a copy.
int32_t gap_positions(uint32_t n, double d, float spacing) { return whole<int32_t>(n * double(spacing) / d); }

// One axis of a panel in wide arithmetic: its positions, its largest coordinate, and whether each
// copy starts after the one before.
struct axis_plan {
  double positions, highest;
  bool advances;
};

axis_plan plan_axis(uint32_t n, double d, int count, float spacing, int32_t high) {
  const double step = double(n) + gap_positions(n, d, spacing);
  return {double(n) + (count - 1) * step, double(high) + (count - 1) * step, count == 1 || step >= 1};
}

}  // namespace

std::optional<kel_setting_fault> kel_check_path_array(const kel_vars *src, int x_count, int y_count, float x_spacing,
                                                      float y_spacing) {
  const std::string copies = std::to_string(x_count) + "," + std::to_string(y_count);
  const std::string gap = kel::shown(x_spacing) + "," + kel::shown(y_spacing);
  if (x_count < 1 || y_count < 1)
    return kel_setting_fault{"copies", "{copies} must be at least 1 along x and y, not " + copies};
  if (!std::isfinite(x_spacing) || !std::isfinite(y_spacing))
    return kel_setting_fault{"gap", "{gap} must be finite, in mm, not " + gap};
  int32_t high[2] = {0, 0};
  for (const kel_segment_type *s = src->path ? src->path->first : nullptr; s; s = s->next)
    for (const kel_point_type *p = s->first; p; p = p->next)
      for (int k = 0; k < 2; ++k) high[k] = std::max(high[k], kel::axis(p, k));
  const axis_plan x = plan_axis(src->nx, src->dx, x_count, x_spacing, high[0]);
  const axis_plan y = plan_axis(src->ny, src->dy, y_count, y_spacing, high[1]);
  if (!x.advances || !y.advances)
    return kel_setting_fault{"gap", "{gap} must be above minus a copy's size (-" + kel::shown(src->dx) + ",-" +
                                        kel::shown(src->dy) + " mm), not " + gap};
  const std::string what = "the panel of {copies} " + copies + " and {gap} " + gap + " gives";
  if (!(x.positions <= kel::max_path_positions && y.positions <= kel::max_path_rows &&
        double(src->nz) <= kel::max_path_positions))
    return kel_setting_fault{"copies",
                             what +
                                 " a grid of more positions than a .path file holds (2147483647 along x and z, "
                                 "16777216 along y)",
                             true};
  if (x.highest > INT32_MAX || y.highest > INT32_MAX)
    return kel_setting_fault{"copies", what + " points beyond 32-bit coordinates", true};
  return std::nullopt;
}

void kel_path_array(kel_vars *src, kel_vars *out, int x_count, int y_count, float x_spacing, float y_spacing) {
  if (x_count < 1 || y_count < 1) kel::fatal(MSG_ARRAY_COUNT, x_count, y_count);
  const grid S = grid_of(src);
  const int n = S.path && S.path->dof == 3 ? 3 : 2;
  // Every copy repeats the source's segments and points: what that needs, before anything changes.
  uint64_t segments = 0, points = 0;
  for (const kel_segment_type *s = S.path ? S.path->first : nullptr; s; s = s->next, ++segments)
    for (const kel_point_type *p = s->first; p; p = p->next) ++points;
  kel::afford(double(x_count) * double(y_count) *
                  (double(segments) * sizeof(kel_segment_type) + double(points) * kel::point_bytes(n)),
              MSG_NEED_ARRAY, x_count, y_count, (unsigned long long)points);
  const int32_t x_gap = gap_positions(S.nx, S.dx, x_spacing);
  const int32_t y_gap = gap_positions(S.ny, S.dy, y_spacing);

  out->dx = x_count * S.dx + (x_count - 1) * double(x_spacing);
  out->dy = y_count * S.dy + (y_count - 1) * double(y_spacing);
  out->dz = S.dz;
  // Grid counts and shifts in 32-bit unsigned arithmetic, as the integer formulas wrap.
  out->nx = uint32_t(x_count) * S.nx + uint32_t(x_count - 1) * uint32_t(x_gap);
  out->ny = uint32_t(y_count) * S.ny + uint32_t(y_count - 1) * uint32_t(y_gap);
  out->nz = S.nz;
  out->xmin = S.xmin;
  out->ymin = S.ymin;
  out->zmin = S.zmin;

  kel_path_start(out, dof_of(S.path, nullptr));
  const uint32_t x_step = S.nx + uint32_t(x_gap), y_step = S.ny + uint32_t(y_gap);
  for (int i = 0; i < x_count; ++i)
    for (int j = 0; j < y_count; ++j) {
      const uint32_t x_shift = uint32_t(i) * x_step, y_shift = uint32_t(j) * y_step;
      copy(S.path, out, [&](const kel_point_type *p, int32_t *values) {
        values[0] = int32_t(x_shift + uint32_t(kel::axis(p, 0)));
        values[1] = int32_t(y_shift + uint32_t(kel::axis(p, 1)));
        if (n == 3) values[2] = kel::axis(p, 2);
        return n;
      });
    }
}
