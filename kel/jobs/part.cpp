// kel_part: the rough and the finish of a part from its height raster.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
  kel_part_plan plan;

  void pad();
  void finish();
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
  nx = v->nx + 2 * pad;
  ny = v->ny + 2 * pad;
  kel::afford(9 * kel::raster_bytes(nx, ny), "the part job on %u x %u pixels", nx, ny);

  // The padded heights on a record sharing v's store, so that what it builds lives as long as v.
  w = *v;
  heights = kel::pad_raster(&w, pad, 0);
  w.array = heights;
  const double top = v->zmin + v->dz;  // the part's top in the raster's heights
  shift = -top - s->stock_top;
  g = z_grid{s->z_unit, int64_t(std::ceil((v->dz + s->stock_top) / s->z_unit - 1e-9))};
  if (g.n < 1) g.n = 1;

  plan.pad = pad;
  plan.pixel[0] = px;
  plan.pixel[1] = py;
  plan.bottom = v->zmin + shift;
  kel_path_start(&w, 3);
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
    const uint32_t spacing = uint32_t(std::max<long long>(1, std::llround(s->finish_stepover / (along_x ? py : px))));
    plan.line_pixels = spacing;
    const uint32_t length = along_x ? nx : ny;
    const std::vector<int32_t> at = lines(along_x ? ny : nx, spacing);
    auto point = [&](int32_t along, int32_t across) {
      const int32_t x = along_x ? along : across, y = along_x ? across : along;
      return sample{x, y, tip[y][x] + shift};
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

// The rough: at each level the region the tool may clear, in offset contours from the middle out.
void part_job::rough() {
  if (!s->rough) return;
  double **surface = kel_compensate_cells(&w, kel_tool_flat, rough_r / pixel, pixel);
  // Levels in whole units under the stock's top: every step, the last at the allowance over the
  // floor (rounded toward the top, so never nearer the floor than the allowance).
  // A step beyond the whole depth cuts one level, as the whole depth does.
  const int64_t step = std::max<int64_t>(1, std::llround(std::min(s->step / g.q, double(g.n))));
  const int64_t deepest = int64_t(std::floor((v->dz + s->stock_top - s->allowance) / g.q + 1e-9));
  std::vector<int64_t> depths;
  for (int64_t d = step; deepest > 0; d += step) {
    depths.push_back(std::min(d, deepest));
    if (d >= deepest) break;
  }
  for (int64_t d : depths) plan.levels.push_back(double(-d) * g.q);
  plan.step = double(step) * g.q;

  uint32_t **mask = kel::rows<uint32_t>(&w, nx, ny);
  w.array = mask;
  const double spacing = s->stepover * s->rough_tool / pixel;  // pixels between contours
  plan.rough_first = segments;
  traced.reserve(1024);
  std::vector<int> passes;  // the pass of each segment a level traces
  // Deepest level first in the path, so that the writers cut the top level first.
  for (size_t k = depths.size(); k-- > 0;) {
    const double level = double(-depths[k]) * g.q;
    const int32_t z = int32_t(g.n - depths[k]);
    // Interior: where the tool may not go at this level, and the raster's outer ring. The level
    // is a multiple of the unit, held to a few ulps: a surface at the allowance below it is not
    // held against it.
    for (uint32_t i = 0; i < ny; ++i)
      for (uint32_t j = 0; j < nx; ++j) {
        const bool ring = i == 0 || j == 0 || i == ny - 1 || j == nx - 1;
        mask[i][j] = ring || surface[i][j] + shift + s->allowance > level + 1e-9 ? w.interior : w.empty;
      }
    kel_distances(&w);
    // The first contour two and a half pixels out, so that its moves, within a pixel of the
    // traced pixels, keep off what they may not touch; each pass's contours after the last.
    passes.clear();
    kel_offset_passes(
        &w, 0, [&](int pass) { return float((2.5 + pass * spacing) * w.dx / double(w.nx)); }, 1, z, &passes);
    for (int pass : passes) traced.push_back({k, pass});
  }
  plan.rough_count = uint32_t(traced.size());
  segments += plan.rough_count;
}

// Stages in the cut order: the rough's levels from the top, each level's passes from the last
void part_job::stages() {
  // traced; then the finish, x before y.
  std::vector<std::pair<size_t, int>> order = traced;
  for (auto &t : order) t.second = -t.second;
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  uint32_t stages = uint32_t(order.size());
  plan.stage.assign(segments, 0);
  for (uint32_t k = 0; k < plan.finish_count; ++k)
    plan.stage[plan.finish_first + k] = stages + plan.finish_count - 1 - k;
  for (size_t k = 0; k < traced.size(); ++k)
    plan.stage[plan.rough_first + k] =
        uint32_t(std::lower_bound(order.begin(), order.end(), std::make_pair(traced[k].first, -traced[k].second)) -
                 order.begin());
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
                      kel::shown(s->z_unit))))
    return f;
  if (!s->rough && !s->finish) return kel::fault("rough", "no phase to make ({rough} and {finish} both off)");
  return std::nullopt;
}

kel_part_plan kel_part(kel_vars *v, const kel_part_settings *s) {
  if (const std::optional<kel_setting_fault> f = kel_check_part(s))
    kel::fatal(MSG_PART_SETTING, kel_fault_line(*f).c_str());
  if (v->nx < 2 || v->ny < 2 || !v->array) kel::fatal(MSG_PART_RASTER, v->nx, v->ny);
  // The z grid's levels become the path's z values and nz: their count must fit in 32 bits.
  const double depth = v->dz + s->stock_top;
  if (!(std::ceil(depth / s->z_unit - 1e-9) <= 2147483647)) kel::fatal(MSG_PART_DEPTH, depth, s->z_unit);
  part_job job;
  job.v = v;
  job.s = s;
  job.pad();
  job.finish();
  job.rough();
  job.stages();
  job.commit();
  return job.plan;
}
