// kel_overlay_path: a machine job drawn in colour over a grey picture of its artwork.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/render/line.h"
#include "kel/support/fatal.h"
#include "kel/support/messages.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace {

struct rgb {
  uint8_t r, g, b;
};

constexpr rgb travel_colour = {0, 200, 255};
// Cut colours from the shallowest level to the deepest; a path of one level is cut in the last.
constexpr rgb levels[] = {{255, 230, 0}, {255, 130, 0}, {230, 0, 0}};
constexpr int stops = sizeof levels / sizeof levels[0];

// The colour at t from 0 (shallowest) to 1 (deepest), between neighbouring stops.
rgb ramp(double t) {
  double at = t * (stops - 1);
  int k = static_cast<int>(at);
  if (k >= stops - 1) return levels[stops - 1];
  double f = at - k;
  auto mix = [f](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a + (double(b) - a) * f + 0.5); };
  return {mix(levels[k].r, levels[k + 1].r), mix(levels[k].g, levels[k + 1].g), mix(levels[k].b, levels[k + 1].b)};
}

// A coordinate of the picture, held inside 64 bits with room for the line stepping.
int64_t held(double value) {
  constexpr double limit = 4611686018427387904.0;  // 2^62
  if (value < -limit) return -int64_t(limit);
  if (value > limit) return int64_t(limit);
  return static_cast<int64_t>(value);
}

bool drawable(const kel_vars *v) { return v->nx > 0 && v->ny > 0 && v->dx > 0 && v->dy > 0; }

struct picture {
  uint8_t **rows;
  int64_t nx, ny;

  void set(int64_t x, int64_t y, rgb c) {
    uint8_t *p = rows[y] + 3 * x;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  // A line of square dots width pixels wide, centred on the stepped pixels.
  void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int width, rgb c) {
    const int64_t lo = -(width - 1) / 2, hi = width / 2;
    kel::step_line(x0, y0, x1, y1, nx, ny, [&](int64_t x, int64_t y) {
      if (width == 1) return set(x, y, c);
      for (int64_t dy = lo; dy <= hi; ++dy)
        for (int64_t dx = lo; dx <= hi; ++dx)
          kel::plot_inside(x + dx, y + dy, nx, ny, [&](int64_t px, int64_t py) { set(px, py, c); });
    });
  }
};

}  // namespace

uint8_t **kel_overlay_path(kel_vars *v, const kel_vars *job, int direction, int width) {
  if (!drawable(v)) kel::fatal(MSG_OVERLAY_GRID, v->nx, v->ny, v->dx, v->dy);
  if (!drawable(job)) kel::fatal(MSG_OVERLAY_GRID, job->nx, job->ny, job->dx, job->dy);
  if (width < 1 || width > 255) kel::fatal(MSG_OVERLAY_WIDTH, width);
  kel::afford(double(v->ny) * (3.0 * v->nx + sizeof(uint8_t *)), MSG_NEED_PICTURE, v->nx, v->ny);

  // The artwork in grey from 40 to 140, so that every cut colour stands out on it.
  picture pic{kel::rows<uint8_t>(v, 3 * v->nx, v->ny), v->nx, v->ny};
  const double full = kel::full_scale(v);
  for (uint32_t i = 0; i < v->ny; ++i)
    for (uint32_t j = 0; j < v->nx; ++j) {
      double s = std::fmin(v->array[i][j], full);
      uint8_t g = static_cast<uint8_t>(40 + std::floor(s * 100 / full + 0.5));
      pic.set(j, i, {g, g, g});
    }

  // Grid cell (x, y) of the job, through its centre in mm, to the picture's nearest pixel.
  const double jx = job->dx / job->nx, jy = job->dy / job->ny;
  const double px = kel_pixels_per_mm(v), py = v->ny / v->dy;
  auto place = [&](const kel_point_type *p, int64_t &x, int64_t &y) {
    double x_mm = job->xmin + (kel::axis(p, 0) + 0.5) * jx;
    double y_mm = job->ymin + (double(job->ny) - kel::axis(p, 1) - 0.5) * jy;
    x = held(std::floor((x_mm - v->xmin) * px));
    y = held(std::floor(double(v->ny) - (y_mm - v->ymin) * py));
  };

  // Levels: the path's highest z is the shallowest cut, its lowest the deepest.
  const bool three = job->path && job->path->dof >= 3;
  int32_t top = INT32_MIN, bottom = INT32_MAX;
  if (three)
    kel::visit_job(
        job->path, direction,
        [&](const kel_point_type *p, bool) {
          int32_t z = kel::axis(p, 2);
          if (z > top) top = z;
          if (z < bottom) bottom = z;
        },
        [] {});
  auto colour = [&](int32_t z) {
    if (!three || top <= bottom) return levels[stops - 1];
    return ramp((double(top) - z) / (double(top) - bottom));
  };

  // Travel first, thin, from each segment's end to the next one's start in the order of the
  // machine's job; the cuts are drawn over it.
  bool moved = false;
  int64_t lx = 0, ly = 0;
  kel::visit_job(
      job->path, direction,
      [&](const kel_point_type *p, bool first) {
        int64_t x, y;
        place(p, x, y);
        if (first && moved) pic.line(lx, ly, x, y, 1, travel_colour);
        lx = x;
        ly = y;
        moved = true;
      },
      [] {});

  // Cuts in the job's order, each stretch in the colour of its shallower end, so that a deeper
  // level drawn later covers the one above it where they share a place. A segment that never
  // leaves one pixel (a plunge) is marked with a cross in the colour of its deepest level.
  bool have = false, still = true;
  int64_t ax = 0, ay = 0, bx = 0, by = 0;
  int32_t az = 0, deepest = INT32_MAX;
  kel::visit_job(
      job->path, direction,
      [&](const kel_point_type *p, bool first) {
        int64_t x, y;
        place(p, x, y);
        int32_t z = three ? kel::axis(p, 2) : 0;
        if (first) {
          have = false;
          still = true;
          deepest = z;
          bx = x;
          by = y;
        }
        if (have) pic.line(ax, ay, x, y, width, colour(z > az ? z : az));
        still = still && x == bx && y == by;
        if (z < deepest) deepest = z;
        ax = x;
        ay = y;
        az = z;
        have = true;
      },
      [&] {
        if (!still) return;
        const int64_t arm = width + 2;
        pic.line(bx - arm, by, bx + arm, by, 1, colour(deepest));
        pic.line(bx, by - arm, bx, by + arm, 1, colour(deepest));
      });
  return pic.rows;
}
