// kel_overlay_path and kel_overlay_job: a machine job drawn in colour over a grey picture of its
// artwork, in lines of a given width or at the tool's true width on a canvas that holds it.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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

namespace {

constexpr rgb outside_colour = {24, 24, 24};
constexpr rgb place_colour = {255, 0, 255};
// The most pixels a picture is scaled up to; a larger artwork is drawn at its own pixels.
constexpr double scaled_cap = 16777216;  // 2^24
// Picture pixels added beyond a cut or a circle that leaves the artwork, for the plunge marks.
constexpr int64_t margin = 4;

// The x interval where c1 x + c0 lies in [lo, hi], narrowed into [*a, *b]; false when empty.
bool within(double c1, double c0, double lo, double hi, double *a, double *b) {
  if (c1 == 0) return c0 >= lo && c0 <= hi;
  double p = (lo - c0) / c1, q = (hi - c0) / c1;
  if (p > q) std::swap(p, q);
  *a = std::fmax(*a, p);
  *b = std::fmin(*b, q);
  return *a <= *b;
}

// Where the row at y crosses the disc of radius r around (cx, cy), joined into [*lo, *hi].
void disc_span(double cx, double cy, double r, double y, double *lo, double *hi) {
  const double d = y - cy;
  if (std::fabs(d) > r) return;
  const double h = std::sqrt(r * r - d * d);
  *lo = std::fmin(*lo, cx - h);
  *hi = std::fmax(*hi, cx + h);
}

}  // namespace

kel_overlay_picture kel_overlay_job(const kel_vars *v, const kel_vars *job, int direction,
                                    const kel_overlay_settings *s) {
  if (!drawable(v)) kel::fatal(MSG_OVERLAY_GRID, v->nx, v->ny, v->dx, v->dy);
  if (!drawable(job)) kel::fatal(MSG_OVERLAY_GRID, job->nx, job->ny, job->dx, job->dy);
  auto usable = [](double tool) { return std::isfinite(tool) && tool > 0; };
  if (!usable(s->tool)) kel::fatal(MSG_OVERLAY_TOOL, s->tool);
  for (double tool : s->segment_tools)
    if (!usable(tool)) kel::fatal(MSG_OVERLAY_TOOL, tool);
  if (!(s->alpha >= 0 && s->alpha <= 1)) kel::fatal(MSG_OVERLAY_ALPHA, s->alpha);
  if (!s->places.empty() && !usable(s->place_radius)) kel::fatal(MSG_OVERLAY_RADIUS, s->place_radius);

  // Each segment's tool radius, in stored order.
  std::vector<double> radius;
  for (const kel_segment_type *seg = job->path ? job->path->first : nullptr; seg; seg = seg->next)
    radius.push_back((radius.size() < s->segment_tools.size() ? s->segment_tools[radius.size()] : s->tool) / 2);
  double narrowest = s->tool;
  if (!s->segment_tools.empty()) narrowest = HUGE_VAL;
  for (double r : radius) narrowest = std::fmin(narrowest, 2 * r);
  if (!std::isfinite(narrowest)) narrowest = s->tool;

  // A grid cell's centre in mm, as kel_overlay_path places it.
  const double jx = job->dx / job->nx, jy = job->dy / job->ny;
  auto mm = [&](const kel_point_type *p, double *x, double *y) {
    *x = job->xmin + (kel::axis(p, 0) + 0.5) * jx;
    *y = job->ymin + (double(job->ny) - kel::axis(p, 1) - 0.5) * jy;
  };

  // What the picture must hold, in mm: the artwork, every cut with its reach, every circle.
  const double top_mm = v->ymin + v->dy, right_mm = v->xmin + v->dx;
  double xlo = v->xmin, xhi = right_mm, ylo = v->ymin, yhi = top_mm;
  auto hold = [&](double x, double y, double r) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    xlo = std::fmin(xlo, x - r);
    xhi = std::fmax(xhi, x + r);
    ylo = std::fmin(ylo, y - r);
    yhi = std::fmax(yhi, y + r);
  };
  {
    size_t index = 0;
    for (const kel_segment_type *seg = job->path ? job->path->first : nullptr; seg; seg = seg->next, ++index)
      for (const kel_point_type *p = seg->first; p; p = p->next) {
        double x, y;
        mm(p, &x, &y);
        hold(x, y, radius[index]);
      }
  }
  for (const std::array<double, 2> &place : s->places) hold(place[0], place[1], s->place_radius);

  // The scale: a picture pixel at most a tenth of the narrowest tool, within the cap.
  const double ax = v->nx / v->dx, ay = v->ny / v->dy;
  const double left_a = (v->xmin - xlo) * ax, right_a = (xhi - right_mm) * ax;
  const double top_a = (yhi - top_mm) * ay, bottom_a = (v->ymin - ylo) * ay;
  const double wide = v->nx + left_a + right_a, high = v->ny + top_a + bottom_a;
  double k = std::ceil(10 / (narrowest * std::fmin(ax, ay)));
  k = std::fmin(k, std::floor(std::sqrt(scaled_cap / (wide * high))));
  if (!(k >= 1)) k = 1;
  double left, right, top, bottom, pnx, pny;
  for (;; --k) {
    auto grown = [&](double pixels) { return pixels > 0 ? std::ceil(pixels * k) + margin : 0.0; };
    left = grown(left_a);
    right = grown(right_a);
    top = grown(top_a);
    bottom = grown(bottom_a);
    pnx = v->nx * k + left + right;
    pny = v->ny * k + top + bottom;
    if (k <= 1 || pnx * pny <= scaled_cap) break;
  }
  // Bytes: the RGB rows, their pointers and the cuts' layer of four bytes a pixel.
  constexpr double side_limit = 1073741824.0;  // 2^30
  const double bytes = pnx > side_limit || pny > side_limit || !std::isfinite(pnx * pny)
                           ? HUGE_VAL
                           : pny * (7.0 * pnx + sizeof(uint8_t *));
  kel::afford(bytes, MSG_NEED_SCALED_PICTURE, pnx, pny);

  kel_overlay_picture out;
  out.scale = uint32_t(k);
  kel_vars &g = out.grid;
  g = init_vars();
  g.nx = uint32_t(pnx);
  g.ny = uint32_t(pny);
  g.nz = 1;
  g.dx = pnx / (ax * k);
  g.dy = pny / (ay * k);
  g.xmin = v->xmin - left / (ax * k);
  g.ymin = v->ymin - bottom / (ay * k);
  g.bit_depth = 8;
  picture pic{kel::rows<uint8_t>(&g, 3 * g.nx, g.ny), g.nx, g.ny};
  const int64_t scale = int64_t(k), l0 = int64_t(left), t0 = int64_t(top);

  const double full = kel::full_scale(v);
  for (int64_t i = 0; i < pic.ny; ++i) {
    const int64_t row = i - t0;
    for (int64_t j = 0; j < pic.nx; ++j) {
      const int64_t column = j - l0;
      if (row < 0 || column < 0 || row >= int64_t(v->ny) * scale || column >= int64_t(v->nx) * scale) {
        pic.set(j, i, outside_colour);
        continue;
      }
      double sample = std::fmin(v->array[row / scale][column / scale], full);
      uint8_t grey = static_cast<uint8_t>(40 + std::floor(sample * 100 / full + 0.5));
      pic.set(j, i, {grey, grey, grey});
    }
  }

  // mm to the picture's pixel coordinates (pixel i spans i to i + 1) and back.
  const double px = ax * k, py = ay * k;
  auto to_x = [&](double x) { return double(l0) + (x - v->xmin) * px; };
  auto to_y = [&](double y) { return double(t0) + (top_mm - y) * py; };
  // The pixel a point lies in; a point on a pixel's edge (within rounding) counts in the pixel
  // after it, as an artwork pixel's centre does on a picture scaled by an even number.
  auto pixel_of = [](double at) { return held(std::floor(at + 1e-6)); };
  auto row_mm = [&](int64_t i) { return top_mm - (double(i) + 0.5 - double(t0)) / py; };
  auto column_mm = [&](int64_t j) { return v->xmin + (double(j) + 0.5 - double(l0)) / px; };
  // The pixels whose centres lie between mm a and b, inside n.
  auto pixels = [](double a, double b, int64_t n, int64_t *first, int64_t *last) {
    *first = held(std::ceil(std::fmax(a - 0.5, -1.0)));
    *last = held(std::floor(std::fmin(b - 0.5, double(n))));
    if (*first < 0) *first = 0;
    if (*last > n - 1) *last = n - 1;
  };

  // Levels as kel_overlay_path's.
  const bool three = job->path && job->path->dof >= 3;
  int32_t high_z = INT32_MIN, low_z = INT32_MAX;
  if (three)
    kel::visit_job(
        job->path, direction,
        [&](const kel_point_type *p, bool) {
          int32_t z = kel::axis(p, 2);
          if (z > high_z) high_z = z;
          if (z < low_z) low_z = z;
        },
        [] {});
  auto by_z = [&](int32_t z) {
    if (!three || high_z <= low_z) return levels[stops - 1];
    return ramp((double(high_z) - z) / (double(high_z) - low_z));
  };

  // Travel, opaque, under the cuts.
  bool moved = false;
  int64_t lx = 0, ly = 0;
  kel::visit_job(
      job->path, direction,
      [&](const kel_point_type *p, bool first) {
        double x, y;
        mm(p, &x, &y);
        const int64_t X = pixel_of(to_x(x)), Y = pixel_of(to_y(y));
        if (first && moved) pic.line(lx, ly, X, Y, 1, travel_colour);
        lx = X;
        ly = Y;
        moved = true;
      },
      [] {});

  // The cuts' layer: each pixel's colour with bit 24 set where a cut covers it.
  uint32_t **layer = kel::rows<uint32_t>(&g, g.nx, g.ny);
  auto stretch = [&](double x0, double y0, double x1, double y1, double r, rgb c) {
    const uint32_t value = 0x1000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
    const double ex = x1 - x0, ey = y1 - y0, length = std::hypot(ex, ey);
    int64_t first, last;
    pixels(to_y(std::fmax(y0, y1) + r), to_y(std::fmin(y0, y1) - r), pic.ny, &first, &last);
    for (int64_t i = first; i <= last; ++i) {
      const double y = row_mm(i);
      double lo = HUGE_VAL, hi = -HUGE_VAL;
      disc_span(x0, y0, r, y, &lo, &hi);
      disc_span(x1, y1, r, y, &lo, &hi);
      if (length > 0) {
        // The band swept between the end discs: along the stretch from 0 to its length, across
        // it within the radius.
        double a = -HUGE_VAL, b = HUGE_VAL;
        if (within(ex / length, (-x0 * ex + (y - y0) * ey) / length, 0, length, &a, &b) &&
            within(-ey / length, (x0 * ey + (y - y0) * ex) / length, -r, r, &a, &b)) {
          lo = std::fmin(lo, a);
          hi = std::fmax(hi, b);
        }
      }
      if (!(lo <= hi)) continue;
      int64_t from, to;
      pixels(to_x(lo), to_x(hi), pic.nx, &from, &to);
      for (int64_t j = from; j <= to; ++j) layer[i][j] = value;
    }
  };

  struct mark {
    double x, y, r;
    rgb c;
  };
  std::vector<mark> marks;
  {
    // Segments in the writers' order; the stored index of each gives its tool.
    std::vector<const kel_segment_type *> order;
    for (const kel_segment_type *seg = job->path ? job->path->last : nullptr; seg; seg = seg->previous)
      order.push_back(seg);
    size_t index = radius.size();
    for (const kel_segment_type *seg : order) {
      --index;
      const double r = radius[index];
      // A segment of its own colour, where one is given, else the colours by z.
      const bool own = index < s->segment_colours.size();
      const rgb fixed =
          own ? rgb{s->segment_colours[index][0], s->segment_colours[index][1], s->segment_colours[index][2]}
              : rgb{0, 0, 0};
      auto colour = [&](int32_t z) { return own ? fixed : by_z(z); };
      bool have = false, still = true;
      double ax0 = 0, ay0 = 0;
      int32_t az = 0, deepest = INT32_MAX;
      const kel_point_type *start = nullptr;
      kel::visit(
          seg,
          [&](const kel_point_type *p) {
            double x, y;
            mm(p, &x, &y);
            const int32_t z = three ? kel::axis(p, 2) : 0;
            if (!start) start = p;
            if (have) stretch(ax0, ay0, x, y, r, colour(z > az ? z : az));
            still = still && kel::axis(p, 0) == kel::axis(start, 0) && kel::axis(p, 1) == kel::axis(start, 1);
            if (z < deepest) deepest = z;
            ax0 = x;
            ay0 = y;
            az = z;
            have = true;
          },
          direction ? kel::from::first : kel::from::last);
      if (!start || !still) continue;
      double x, y;
      mm(start, &x, &y);
      stretch(x, y, x, y, r, colour(deepest));
      marks.push_back({x, y, r, colour(deepest)});
    }
  }

  // The cuts over the picture at alpha.
  const double alpha = s->alpha;
  auto over = [alpha](uint8_t under, uint32_t cut) {
    return static_cast<uint8_t>(std::floor(under * (1 - alpha) + double(cut & 255) * alpha + 0.5));
  };
  for (int64_t i = 0; i < pic.ny; ++i)
    for (int64_t j = 0; j < pic.nx; ++j) {
      const uint32_t cut = layer[i][j];
      if (!cut) continue;
      uint8_t *p = pic.rows[i] + 3 * j;
      p[0] = over(p[0], cut >> 16);
      p[1] = over(p[1], cut >> 8);
      p[2] = over(p[2], cut);
    }

  // Plunges crossed, opaque, their arms beyond the tool's reach.
  for (const mark &m : marks) {
    const int64_t X = pixel_of(to_x(m.x)), Y = pixel_of(to_y(m.y));
    const int64_t arm_x = held(std::ceil(m.r * px - 1e-6)) + 3, arm_y = held(std::ceil(m.r * py - 1e-6)) + 3;
    pic.line(X - arm_x, Y, X + arm_x, Y, 1, m.c);
    pic.line(X, Y - arm_y, X, Y + arm_y, 1, m.c);
  }

  // Places as rings whose outer edge is the radius.
  const double thick = std::fmax(s->place_radius / 10, 2 / std::fmin(px, py));
  for (const std::array<double, 2> &place : s->places) {
    if (!std::isfinite(place[0]) || !std::isfinite(place[1])) continue;
    const double R = s->place_radius, inner = std::fmax(R - thick, 0);
    int64_t first, last, from, to;
    pixels(to_y(place[1] + R), to_y(place[1] - R), pic.ny, &first, &last);
    pixels(to_x(place[0] - R), to_x(place[0] + R), pic.nx, &from, &to);
    for (int64_t i = first; i <= last; ++i)
      for (int64_t j = from; j <= to; ++j) {
        const double d = std::hypot(column_mm(j) - place[0], row_mm(i) - place[1]);
        if (d <= R && d >= inner) pic.set(j, i, place_colour);
      }
  }
  out.rows = pic.rows;
  return out;
}
