// kel_part: the rough and the finish of a part from its height raster.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "kel/jobs/passes.h"
#include "kel/jobs/settings.h"
#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

#define MSG_PART_SETTING KEL_OOPS "part job: %s\n"
#define MSG_PART_RASTER KEL_OOPS "part job needs a height raster of at least 2 x 2 pixels, not %u x %u\n"
#define MSG_PART_DEPTH \
  KEL_OOPS "part job: the part's depth and the stock's top, %g mm, is more than 2147483647 z units of %g mm\n"
#define MSG_PART_LEVELS \
  KEL_OOPS "part job: %g rough levels over %u x %u pixels are too many: give a larger --step or a lower resolution\n"
#define MSG_PART_GRID \
  KEL_OOPS "part job: the height raster spans %g x %g mm from %g, %g and %g mm from %g: give finite sizes above 0\n"
#define MSG_PART_PADDED \
  KEL_OOPS "part job: %g x %g pixels with the room around the part, more than 2147483647: give a lower resolution\n"
#define MSG_PART_REACH \
  KEL_OOPS "part job: the tools reach %g pixels around the part, more than 1048576: give a lower resolution\n"

namespace {

// The z grid: whole units of q mm from -n q (the floor or just below it) to 0, the stock's top.
struct z_grid {
  double q;
  int64_t n;
  double mm(int64_t level) const { return double(level - n) * q; }
  // The lowest level not below z: tip heights are rounded up, never down.
  int64_t up(double z) const {
    const double units = std::ceil(z / q + double(n) - 1e-7);
    return std::clamp<int64_t>(int64_t(units), 0, n);
  }
};

// A run of pixels along a row or a column, with the tip heights the tool must keep above.
struct sample {
  int32_t x, y;
  double z;
};

// Appends the run to the current segment thinned: from each kept point the straight move to the
// next kept one stays between the tip heights and tolerance over their rounded-up levels at every
// pixel between. The run's first point is appended only when first is set.
void thin(kel_vars *w, const std::vector<sample> &run, const z_grid &g, double tolerance, bool first) {
  auto add = [&](const sample &p, int64_t level) {
    kel_path_point(w);
    kel_path_axis(w, p.x);
    kel_path_axis(w, p.y);
    kel_path_axis(w, int32_t(level));
  };
  if (run.empty()) return;
  std::vector<int64_t> level(run.size());
  for (size_t k = 0; k < run.size(); ++k) level[k] = g.up(run[k].z);
  if (first) add(run[0], level[0]);
  size_t a = 0;
  while (a + 1 < run.size()) {
    size_t b = a + 1;
    for (size_t next = b + 1; next < run.size(); ++next) {
      const double za = g.mm(level[a]), zb = g.mm(level[next]);
      bool fits = true;
      for (size_t k = a + 1; k < next && fits; ++k) {
        const double chord = za + (zb - za) * double(k - a) / double(next - a);
        fits = chord >= run[k].z && chord <= g.mm(level[k]) + tolerance;
      }
      if (!fits) break;
      b = next;
    }
    add(run[b], level[b]);
    a = b;
  }
}

// The rows (or columns) of the finishing lines: every spacing from 0, and the last one.
std::vector<int32_t> lines(uint32_t count, uint32_t spacing) {
  std::vector<int32_t> at;
  for (uint32_t k = 0; k < count; k += spacing) at.push_back(int32_t(k));
  if (at.back() != int32_t(count) - 1) at.push_back(int32_t(count) - 1);
  return at;
}

// The work of one kel_part call: the padded record and what the phases share.
struct part_job {
  kel_vars *v = nullptr;  // the caller's record, committed at the end
  const kel_part_settings *s = nullptr;
  kel_vars w{};                      // the padded grid, sharing v's store
  uint32_t **heights = nullptr;      // the padded heights
  uint32_t nx = 0, ny = 0;           // the padded size
  double px = 0, py = 0, pixel = 0;  // mm per pixel in x and y, and the smaller
  double rough_r = 0, finish_r = 0;  // the rough's reach and the finishing tool's radius, mm
  double shift = 0;                  // from the raster's heights to the job's z (the stock's top at 0)
  z_grid g{1, 1};
  uint32_t segments = 0;                       // segments stored so far
  std::vector<std::pair<size_t, int>> traced;  // each rough segment's level (0 the top) and pass
  std::vector<std::pair<size_t, int>> rested;  // each rest segment's level (0 the top) and pass
  double **surface = nullptr;                  // the rough's compensated surface, raster heights
  std::vector<int64_t> depths;                 // the rough's levels, z units under the stock's top
  int64_t deepest = 0;                         // the deepest level the rough and the rest may take
  uint32_t **mask = nullptr;                   // the two-valued raster the contours are traced on
  kel_part_plan plan;

  void pad();
  void tabs();
  void finish();
  void levels();
  void flats(double **compensated, double tool, int64_t deepest, std::vector<int64_t> *depths) const;
  void allowed(int64_t depth);
  void contours(const std::function<void()> &fill, double spacing, int32_t z, std::vector<int> *passes);
  void rest();
  void rough();
  void stages();
  void commit();
};

// Room around the part and the z grid: the padded heights on a record sharing v's store, so
// that what it builds lives as long as v.
void part_job::pad() {
  px = kel_step_x(v);
  py = kel_step_y(v);
  // The footprints are circles of pixels: the smaller pixel makes them no smaller than the tool.
  pixel = std::min(px, py);
  rough_r = s->rough_tool / 2 + s->allowance;
  finish_r = s->finish_tool / 2;
  // Room around the part: for the rough, its reach and a ring wide enough for a contour two and a
  // half pixels off both the reach and the raster's outer ring; for the finish, the tool's radius
  // and two pixels.
  const double reach = std::max(s->rough ? std::ceil(rough_r / pixel - 1e-9) + 6 : 0,
                                s->finish ? std::ceil(finish_r / pixel - 1e-9) + 2 : 0);
  // No tool reaches further than the compensation takes, which keeps the padded size in 32 bits.
  if (!(reach <= 1048576)) kel::fatal(MSG_PART_REACH, reach);
  const uint32_t pad = uint32_t(reach);
  const double wide = double(v->nx) + 2 * reach, high = double(v->ny) + 2 * reach;
  if (!(wide <= 2147483647 && high <= 2147483647)) kel::fatal(MSG_PART_PADDED, wide, high);
  nx = v->nx + 2 * pad;
  ny = v->ny + 2 * pad;
  // The padded heights, the mask and the distance transform's rows, the compensations and the
  // flats; the rest's rasters of what is left, the part and its flags.
  const bool resting = s->rough && s->finish && s->rest;
  kel::afford((11 + (resting ? 6 : 0)) * kel::raster_bytes(nx, ny), "the part job on %u x %u pixels", nx, ny);

  // The padded heights on a record sharing v's store, so that what it builds lives as long as v.
  w = *v;
  heights = kel::pad_raster(&w, pad, 0);
  w.array = heights;
  const double top = v->zmin + v->dz;  // the part's top in the raster's heights
  shift = -top - s->stock_top;
  g = z_grid{s->z_unit, int64_t(std::ceil((v->dz + s->stock_top) / s->z_unit - 1e-9))};
  if (g.n < 1) g.n = 1;

  tabs();
  plan.pad = pad;
  plan.pixel[0] = px;
  plan.pixel[1] = py;
  plan.bottom = v->zmin + shift;
  plan.floor = plan.bottom + s->floor;
  kel_path_start(&w, 3);
}

// Tabs: strips of the padded heights raised to the tabs' top, from the part's outline out.
void part_job::tabs() {
  const double full = double(kel::full_scale(v));
  plan.tab_top = v->zmin + shift + std::min(s->tab_height, v->dz);
  if (s->tabs == 0) return;
  double cx = 0, cy = 0, count = 0;
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j)
      if (heights[i][j] > 0) {
        cx += j;
        cy += i;
        ++count;
      }
  if (count == 0) return;
  cx /= count;
  cy /= count;
  const uint32_t top = v->dz > 0 ? uint32_t(std::min(full, std::ceil(s->tab_height / v->dz * full))) : uint32_t(full);
  const double half = s->tab_width / 2 / pixel;
  const double pi = std::acos(-1.0);
  for (int k = 0; k < s->tabs; ++k) {
    // Along +x first, turning counter-clockwise (row 0 at the top).
    const double ux = std::cos(2 * pi * k / s->tabs), uy = -std::sin(2 * pi * k / s->tabs);
    auto along = [&](uint32_t i, uint32_t j) { return (double(j) - cx) * ux + (double(i) - cy) * uy; };
    auto across = [&](uint32_t i, uint32_t j) { return std::fabs((double(j) - cx) * uy - (double(i) - cy) * ux); };
    double out = -1;
    for (uint32_t i = 0; i < ny; ++i)
      for (uint32_t j = 0; j < nx; ++j)
        if (heights[i][j] > 0 && across(i, j) <= half && along(i, j) >= 0) out = std::max(out, along(i, j));
    if (out < 0) continue;
    ++plan.tabs;
    for (uint32_t i = 0; i < ny; ++i)
      for (uint32_t j = 0; j < nx; ++j)
        if (across(i, j) <= half && along(i, j) >= out - 1) heights[i][j] = std::max(heights[i][j], top);
  }
}

// The finish: lines along x, y or both over the compensated surface, each direction one zigzag segment.
void part_job::finish() {
  if (!s->finish) return;
  double **tip = kel_compensate_cells(&w, s->finish_shape, finish_r / pixel, pixel);
  plan.finish_first = segments;
  // Stored y before x, so that the writers, cutting from the last segment, take x first.
  for (int dir : {kel_part_y, kel_part_x}) {
    if (!(s->finish_direction & dir)) continue;
    const bool along_x = dir == kel_part_x;
    // Lines further apart than the raster is wide are its first and last.
    const double across = double(along_x ? ny : nx);
    const uint32_t spacing =
        uint32_t(std::max<long long>(1, std::llround(std::min(s->finish_stepover / (along_x ? py : px), across))));
    plan.line_pixels = spacing;
    const uint32_t length = along_x ? nx : ny;
    const std::vector<int32_t> at = lines(along_x ? ny : nx, spacing);
    // The web the floor setting leaves under the part is never cut.
    const double web = v->zmin + shift + s->floor;
    auto point = [&](int32_t along, int32_t across) {
      const int32_t x = along_x ? along : across, y = along_x ? across : along;
      return sample{x, y, std::max(tip[y][x] + shift, web)};
    };
    kel_path_segment(&w);
    ++segments;
    std::vector<sample> run;
    for (size_t m = 0; m < at.size(); ++m) {
      const bool forward = m % 2 == 0;
      run.clear();
      for (uint32_t k = 0; k < length; ++k) {
        const int32_t along = forward ? int32_t(k) : int32_t(length - 1 - k);
        run.push_back(point(along, at[m]));
      }
      thin(&w, run, g, s->tolerance, m == 0);
      if (m + 1 == at.size()) break;
      // Over to the next line along the raster's edge, where the line ended.
      const int32_t edge = forward ? int32_t(length) - 1 : 0;
      run.clear();
      for (int32_t across = at[m]; across <= at[m + 1]; ++across) run.push_back(point(edge, across));
      thin(&w, run, g, s->tolerance, false);
    }
  }
  plan.finish_count = segments - plan.finish_first;
}

// The rough's levels in whole units under the stock's top: every step, the last at the larger of
// the allowance and the floor over the part's floor (rounded toward the top, so never nearer),
// and one at every flat of the compensated surface between (its height and the allowance), so
// that a flat bottom or top between two steps is roughed to the allowance, not left a step high.
void part_job::levels() {
  surface = kel_compensate_cells(&w, kel_tool_flat, rough_r / pixel, pixel);
  // A step beyond the whole depth cuts one level, as the whole depth does.
  const int64_t step = std::max<int64_t>(1, std::llround(std::min(s->step / g.q, double(g.n))));
  const double keep = std::max(s->allowance, s->floor);
  const double deepest_units = std::floor((v->dz + s->stock_top - keep) / g.q + 1e-9);
  deepest = deepest_units > 0 ? int64_t(std::min(deepest_units, double(g.n))) : 0;
  for (int64_t d = step; deepest > 0; d += step) {
    depths.push_back(std::min(d, deepest));
    if (d >= deepest) break;
  }
  flats(surface, s->rough_tool, deepest, &depths);
  std::sort(depths.begin(), depths.end());
  depths.erase(std::unique(depths.begin(), depths.end()), depths.end());
  for (int64_t d : depths) plan.levels.push_back(double(-d) * g.q);
  plan.step = double(step) * g.q;
  mask = kel::rows<uint32_t>(&w, nx, ny);
}

// Appends to depths the levels of the flats of a tool's compensated surface between the top and
// deepest units: pixels with three of their four neighbours at their very height (a strip two
// pixels wide is one), counted by the level over them (the allowance over the flat, rounded toward
// the top); a flat of as many pixels as the tool is wide gets its level.
void part_job::flats(double **compensated, double tool, int64_t deepest, std::vector<int64_t> *depths) const {
  std::vector<int64_t> at;
  for (uint32_t i = 1; i + 1 < ny; ++i)
    for (uint32_t j = 1; j + 1 < nx; ++j) {
      const double h = compensated[i][j];
      const int same = (compensated[i - 1][j] == h) + (compensated[i + 1][j] == h) + (compensated[i][j - 1] == h) +
                       (compensated[i][j + 1] == h);
      if (same < 3) continue;
      const double units = std::floor((-(h + shift) - s->allowance) / g.q + 1e-9);
      if (units > 0 && units < double(deepest)) at.push_back(int64_t(units));
    }
  std::sort(at.begin(), at.end());
  const double least = std::max(4.0, tool / pixel);
  for (size_t k = 0; k < at.size();) {
    size_t e = k;
    while (e < at.size() && at[e] == at[k]) ++e;
    if (double(e - k) >= least) depths->push_back(at[k]);
    k = e;
  }
}

// mask = interior where the rough tool may not go at depth units under the stock's top, and on
// the raster's outer ring. The level is a multiple of the unit, held to a few ulps: a surface at
// the allowance below it is not held against it.
void part_job::allowed(int64_t depth) {
  const double level = double(-depth) * g.q;
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) {
      const bool ring = i == 0 || j == 0 || i == ny - 1 || j == nx - 1;
      mask[i][j] = ring || surface[i][j] + shift + s->allowance > level + 1e-9 ? w.interior : w.empty;
    }
}

// Offset contours of the empty part of the mask fill() makes, at level z: first the outline of
// the empty part itself, on its outermost pixels (traced as the outline of a region, then turned
// to run as the offsets do, so that a strip too narrow for any offset still gets its cut), then
// offsets every spacing pixels inward, each on the last pixels the offset covers. Their moves,
// thinned to a quarter pixel, keep three quarters of a pixel off the centres of the pixels the
// tool may not take, so never over one of them, while the tool reaches within a quarter pixel of
// everywhere it fits. The passes are numbered from the outline, 0.
void part_job::contours(const std::function<void()> &fill, double spacing, int32_t z, std::vector<int> *passes) {
  const double mm = w.dx / double(w.nx);
  w.array = mask;
  fill();
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) mask[i][j] = mask[i][j] == w.interior ? w.empty : w.interior;
  kel_distances(&w);
  kel_segment_type *before = w.path->last;
  passes->clear();
  kel_offset_passes(
      &w, 1, [&](int) { return float(0.5 * mm); }, 0.25f, z, passes);
  for (kel_segment_type *seg = before ? before->next : w.path->first; seg; seg = seg->next) {
    // The outline of a region runs the other way round from an offset around it: reversed.
    for (kel_point_type *p = seg->first; p;) {
      kel_point_type *next = p->next;
      std::swap(p->next, p->previous);
      p = next;
    }
    std::swap(seg->first, seg->last);
    seg->current = seg->last;
  }
  fill();
  kel_distances(&w);
  std::vector<int> inner;
  kel_offset_passes(
      &w, 0, [&](int pass) { return float((1 + (pass + 1) * spacing) * mm); }, 0.25f, z, &inner);
  for (int pass : inner) passes->push_back(pass + 1);
}

// The rest rough: where the rough leaves more than rest_depth over the part, the rest tool
// clears at the rough's levels what it can reach and the rough left, stored before the rough.
void part_job::rest() {
  if (!s->rough || !s->finish || !s->rest) return;
  const double tool = s->rest_tool > 0 ? s->rest_tool : s->finish_tool;
  const double depth = s->rest_depth > 0 ? s->rest_depth : s->finish_tool / 3;
  plan.rest_tool = tool;
  plan.rest_depth = depth;
  plan.rest_first = segments;
  const double rough_px = s->rough_tool / 2 / pixel, rest_px = tool / 2 / pixel;
  // The rough's and the rest's reach, a pixel and a quarter short of their radius, so that what
  // is taken as cleared is cleared.
  const double rough_reach = rough_px - 1.25, rest_reach = rest_px - 1.25;
  double **rest_surface = kel_compensate_cells(&w, kel_tool_flat, (tool / 2 + s->allowance) / pixel, pixel);
  // What the rough leaves over each pixel (the stock's top where it cuts nothing), and the part.
  double **left = kel::rows<double>(&w, nx, ny);
  double **part = kel::rows<double>(&w, nx, ny);
  const double full = double(kel::full_scale(v));
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) {
      part[i][j] = v->zmin + v->dz * double(heights[i][j]) / full + shift;
      left[i][j] = 0;
    }
  // Pixels within reach of the pixels mask leaves empty (distances to them: mask inverted).
  auto within = [&](double reach, const std::function<void(uint32_t, uint32_t)> &hit) {
    for (uint32_t i = 0; i < ny; ++i)
      for (uint32_t j = 0; j < nx; ++j) mask[i][j] = mask[i][j] == w.interior ? w.empty : w.interior;
    w.array = mask;
    kel_distances(&w);
    for (uint32_t i = 0; i < ny; ++i)
      for (uint32_t j = 0; j < nx; ++j)
        if (double(w.distances[i][j]) + 1 <= reach) hit(i, j);
  };
  for (int64_t d : depths) {
    const double level = double(-d) * g.q;
    allowed(d);
    within(rough_reach, [&](uint32_t i, uint32_t j) { left[i][j] = std::min(left[i][j], level); });
  }
  // The rest's levels: the rough's and the flats only its tool reaches.
  std::vector<int64_t> levels = depths;
  flats(rest_surface, tool, deepest, &levels);
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  const double spacing = std::max(1.0, s->stepover * tool / pixel);
  std::vector<int> passes;
  // Level by level from the top, the cuts stored after (cut before) the deeper ones: mask holds
  // each level's centres, the stored segments wait in order and are put deepest first.
  std::vector<std::vector<kel_segment_type *>> stored(levels.size());
  std::vector<std::vector<int>> level_passes(levels.size());
  for (size_t k = 0; k < levels.size(); ++k) {
    const double level = double(-levels[k]) * g.q;
    // What must go: stock over the level, more than the depth over the part, that the rest tool
    // reaches and the rough did not come near (not the stairs the levels leave on a slope, which
    // the rough reaches as far as any flat tool does).
    std::vector<uint8_t> flag(size_t(nx) * ny, 0);
    allowed(levels[k]);
    within(rough_px + 1.25, [&](uint32_t i, uint32_t j) { flag[size_t(i) * nx + j] = 1; });
    for (uint32_t i = 0; i < ny; ++i)
      for (uint32_t j = 0; j < nx; ++j) {
        const bool ring = i == 0 || j == 0 || i == ny - 1 || j == nx - 1;
        mask[i][j] = !ring && rest_surface[i][j] + shift + s->allowance <= level + 1e-9 ? w.empty : w.interior;
      }
    within(rest_reach, [&](uint32_t i, uint32_t j) { flag[size_t(i) * nx + j] |= 2; });
    bool any = false;
    for (uint32_t i = 0; i < ny; ++i)
      for (uint32_t j = 0; j < nx; ++j) {
        const bool need =
            flag[size_t(i) * nx + j] == 2 && left[i][j] > level + 1e-9 && left[i][j] - part[i][j] > depth + 1e-9;
        mask[i][j] = need ? w.empty : w.interior;
        any = any || need;
      }
    if (!any) continue;
    // Centres near it where the rest tool fits.
    std::vector<uint8_t> near(size_t(nx) * ny, 0);
    within(rest_px + 1, [&](uint32_t i, uint32_t j) { near[size_t(i) * nx + j] = 1; });
    bool some = false;
    for (uint32_t i = 0; i < ny; ++i)
      for (uint32_t j = 0; j < nx; ++j) {
        const bool ring = i == 0 || j == 0 || i == ny - 1 || j == nx - 1;
        uint8_t &go = near[size_t(i) * nx + j];
        go = !ring && go && rest_surface[i][j] + shift + s->allowance <= level + 1e-9;
        some = some || go;
      }
    if (!some) continue;
    auto centres = [&] {
      for (uint32_t i = 0; i < ny; ++i)
        for (uint32_t j = 0; j < nx; ++j) mask[i][j] = near[size_t(i) * nx + j] ? w.empty : w.interior;
    };
    kel_segment_type *before = w.path->last;
    contours(centres, spacing, int32_t(g.n - levels[k]), &passes);
    for (kel_segment_type *seg = before ? before->next : w.path->first; seg; seg = seg->next) stored[k].push_back(seg);
    level_passes[k] = passes;
    // What the rest leaves: the level wherever its tool reached, from the centres it took.
    centres();
    within(rest_reach, [&](uint32_t i, uint32_t j) { left[i][j] = std::min(left[i][j], level); });
  }
  // Relink the rest's segments deepest level first, as the rough is stored.
  kel_segment_type *head = nullptr, *tail = nullptr;
  for (size_t k = levels.size(); k-- > 0;)
    for (size_t m = 0; m < stored[k].size(); ++m) {
      kel_segment_type *seg = stored[k][m];
      seg->previous = tail;
      if (tail)
        tail->next = seg;
      else
        head = seg;
      tail = seg;
      rested.push_back({k, level_passes[k][m]});
      plan.rest_levels.push_back(double(-levels[k]) * g.q);
    }
  if (head) {
    kel_segment_type *last_finish = plan.rest_first ? w.path->first : nullptr;
    for (uint32_t k = 1; last_finish && k < plan.rest_first; ++k) last_finish = last_finish->next;
    head->previous = last_finish;
    if (last_finish)
      last_finish->next = head;
    else
      w.path->first = head;
    tail->next = nullptr;
    w.path->last = tail;
    w.path->current = tail;
  }
  std::sort(plan.rest_levels.begin(), plan.rest_levels.end(), std::greater<double>());
  plan.rest_levels.erase(std::unique(plan.rest_levels.begin(), plan.rest_levels.end()), plan.rest_levels.end());
  plan.rest_count = uint32_t(rested.size());
  segments += plan.rest_count;
}

// The rough: at each level the region the tool may clear, in offset contours from the middle out.
void part_job::rough() {
  if (!s->rough) return;
  // Pixels between contours: closer than a pixel they would trace the same pixels again.
  const double spacing = std::max(1.0, s->stepover * s->rough_tool / pixel);
  plan.rough_first = segments;
  traced.reserve(1024);
  std::vector<int> passes;  // the pass of each segment a level traces
  // Deepest level first in the path, so that the writers cut the top level first; each level's
  // contours cut from the one farthest from what the tool may not touch to the nearest.
  for (size_t k = depths.size(); k-- > 0;) {
    contours([&] { allowed(depths[k]); }, spacing, int32_t(g.n - depths[k]), &passes);
    for (int pass : passes) traced.push_back({k, pass});
  }
  plan.rough_count = uint32_t(traced.size());
  segments += plan.rough_count;
}

// Stages in the cut order: the rough's levels from the top, each level's passes from the last
// traced; then the rest's, likewise; then the finish, x before y.
void part_job::stages() {
  auto ordered = [](std::vector<std::pair<size_t, int>> order) {
    for (auto &t : order) t.second = -t.second;
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    return order;
  };
  const std::vector<std::pair<size_t, int>> rough_order = ordered(traced), rest_order = ordered(rested);
  const uint32_t rough_stages = uint32_t(rough_order.size());
  const uint32_t stages = rough_stages + uint32_t(rest_order.size());
  plan.stage.assign(segments, 0);
  for (uint32_t k = 0; k < plan.finish_count; ++k)
    plan.stage[plan.finish_first + k] = stages + plan.finish_count - 1 - k;
  auto stage_of = [](const std::vector<std::pair<size_t, int>> &order, std::pair<size_t, int> t) {
    return uint32_t(std::lower_bound(order.begin(), order.end(), std::make_pair(t.first, -t.second)) - order.begin());
  };
  for (size_t k = 0; k < rested.size(); ++k)
    plan.stage[plan.rest_first + k] = rough_stages + stage_of(rest_order, rested[k]);
  for (size_t k = 0; k < traced.size(); ++k) plan.stage[plan.rough_first + k] = stage_of(rough_order, traced[k]);
}

// The padded grid, its z levels and the path into the caller's record.
void part_job::commit() {
  v->array = heights;
  v->nx = nx;
  v->ny = ny;
  v->dx = w.dx;
  v->dy = w.dy;
  v->xmin = w.xmin;
  v->ymin = w.ymin;
  v->nz = uint32_t(g.n + 1);
  v->dz = double(g.n) * g.q;
  v->zmin = -v->dz;
  v->path = w.path;
  v->distances = w.distances;
  v->row_distances = w.row_distances;
  v->spare_rows = w.spare_rows;
  v->starts = w.starts;
  v->minimums = w.minimums;
}

}  // namespace

std::optional<kel_setting_fault> kel_check_part(const kel_part_settings *s) {
  auto finite = [](double x) { return std::isfinite(x); };
  std::optional<kel_setting_fault> f;
  if ((f = kel::range(finite(s->stock_top) && s->stock_top >= 0, "stock_top", "a finite height of at least 0 mm",
                      kel::shown(s->stock_top))) ||
      (f = kel::range(finite(s->rough_tool) && s->rough_tool > 0, "rough_tool", "a finite diameter above 0 mm",
                      kel::shown(s->rough_tool))) ||
      (f = kel::range(finite(s->step) && s->step > 0, "step", "a finite step above 0 mm", kel::shown(s->step))) ||
      (f = kel::range(finite(s->allowance) && s->allowance >= 0, "allowance", "a finite thickness of at least 0 mm",
                      kel::shown(s->allowance))) ||
      (f = kel::range(s->stepover > 0 && s->stepover <= 1, "stepover", "above 0 and at most 1",
                      kel::shown(s->stepover))) ||
      (f = kel::range(finite(s->finish_tool) && s->finish_tool > 0, "finish_tool", "a finite diameter above 0 mm",
                      kel::shown(s->finish_tool))) ||
      (f = kel::range(s->finish_shape == kel_tool_ball || s->finish_shape == kel_tool_flat, "finish_shape",
                      "flat (0) or ball (1)", kel::shown(s->finish_shape))) ||
      (f = kel::range(s->finish_direction >= kel_part_x && s->finish_direction <= kel_part_xy, "finish_direction",
                      "x (1), y (2) or xy (3)", kel::shown(s->finish_direction))) ||
      (f = kel::range(finite(s->finish_stepover) && s->finish_stepover > 0, "finish_stepover",
                      "a finite distance above 0 mm", kel::shown(s->finish_stepover))) ||
      (f = kel::range(finite(s->tolerance) && s->tolerance >= 0, "tolerance", "a finite tolerance of at least 0 mm",
                      kel::shown(s->tolerance))) ||
      (f = kel::range(finite(s->z_unit) && s->z_unit >= 1e-6 && s->z_unit <= 1, "z_unit", "from 0.000001 to 1 mm",
                      kel::shown(s->z_unit))) ||
      (f = kel::range(finite(s->rest_depth) && s->rest_depth >= 0, "rest_depth",
                      "a finite depth of at least 0 mm (0: a third of the finishing tool)",
                      kel::shown(s->rest_depth))) ||
      (f = kel::range(finite(s->rest_tool) && s->rest_tool >= 0, "rest_tool",
                      "a finite diameter of at least 0 mm (0: the finishing tool's)", kel::shown(s->rest_tool))) ||
      (f = kel::range(finite(s->floor) && s->floor >= 0, "floor", "a finite thickness of at least 0 mm",
                      kel::shown(s->floor))) ||
      (f = kel::range(s->tabs >= 0 && s->tabs <= 64, "tabs", "from 0 to 64", kel::shown(s->tabs))) ||
      (f = kel::range(finite(s->tab_width) && s->tab_width > 0, "tab_width", "a finite width above 0 mm",
                      kel::shown(s->tab_width))) ||
      (f = kel::range(finite(s->tab_height) && s->tab_height > 0, "tab_height", "a finite height above 0 mm",
                      kel::shown(s->tab_height))))
    return f;
  if (!s->rough && !s->finish) return kel::fault("rough", "no phase to make ({rough} and {finish} both off)");
  return std::nullopt;
}

kel_part_plan kel_part(kel_vars *v, const kel_part_settings *s) {
  if (const std::optional<kel_setting_fault> f = kel_check_part(s))
    kel::fatal(MSG_PART_SETTING, kel_fault_line(*f).c_str());
  if (v->nx < 2 || v->ny < 2 || !v->array) kel::fatal(MSG_PART_RASTER, v->nx, v->ny);
  // Pixel sizes and heights the rest is built on.
  const double px = v->dx / (double(v->nx) - 1), py = v->dy / (double(v->ny) - 1);
  if (!(std::isfinite(px) && px > 0 && std::isfinite(py) && py > 0 && std::isfinite(v->xmin) &&
        std::isfinite(v->ymin) && std::isfinite(v->zmin) && std::isfinite(v->dz) && v->dz >= 0))
    kel::fatal(MSG_PART_GRID, v->dx, v->dy, v->xmin, v->ymin, v->dz, v->zmin);
  // The z grid's levels become the path's z values and nz: their count must fit in 32 bits.
  const double depth = v->dz + s->stock_top;
  if (!(std::ceil(depth / s->z_unit - 1e-9) <= 2147483647)) kel::fatal(MSG_PART_DEPTH, depth, s->z_unit);
  // Each rough level is a few passes over the raster: a million of them at most, and no more
  // than 10^13 pixels passed in all.
  const double levels = s->rough ? std::ceil(depth / std::max(s->step, s->z_unit)) : 0;
  if (!(levels <= 1e6 && levels * double(v->nx) * double(v->ny) <= 1e13))
    kel::fatal(MSG_PART_LEVELS, levels, v->nx, v->ny);
  part_job job;
  job.v = v;
  job.s = s;
  job.pad();
  job.finish();
  if (s->rough) job.levels();
  job.rest();
  job.rough();
  job.stages();
  job.commit();
  return job.plan;
}
