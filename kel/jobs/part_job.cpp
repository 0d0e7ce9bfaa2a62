// kel mill part.stl: a mesh's height map roughed and finished, checked against the machine and
// written in its dialect, with one report of both phases and the picture of its surface.
#include "kel/jobs/part_job.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kel/jobs/measure.h"
#include "kel/jobs/settings.h"
#include "kel/paths/walk.h"
#include "kel/support/fatal.h"
#include "kel/support/messages.h"
#include "kel/support/output.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/text.h"

namespace {

// The phases of the measure: the finish (0) and the rough (1).
enum phase_index : uint32_t { finishing = 0, roughing = 1 };

// The plan's settings as the job takes them: the mill's step and tolerance, a tenth of the
// finishing tool for its stepover, levels and tips on the machine's own unit.
kel_part_settings plan_settings(const kel_mill_settings &s) {
  kel_part_settings p = s.part.plan;
  if (s.isolate.step) p.step = *s.isolate.step;
  p.finish_stepover = s.part.finish_stepover.value_or(p.finish_tool / 10);
  p.tolerance = s.isolate.tolerance ? double(*s.isolate.tolerance) : 0.01;
  p.z_unit = 1 / s.machine.units;
  return p;
}

// The finished surface: the lowest the tool's tip (ball: its lowest point over the pixel, where
// the ball reaches) comes over each pixel along the path's cuts, as a height map on the mesh's
// scale (0 its lowest, full scale its highest; clipped there), pixels never cut at full scale.
void write_surface(const kel_vars &job, const kel_part_plan &plan, const kel_part_settings &s, double top,
                   const std::string &name) {
  kel_vars out = job;
  const double pixel = std::min(plan.pixel[0], plan.pixel[1]);
  const double step_z = job.dz / (double(job.nz) - 1);
  const int shape = s.finish ? s.finish_shape : kel_tool_flat;
  const double radius = (s.finish ? s.finish_tool : s.rough_tool) / 2 / pixel;
  const int reach = int(std::ceil(radius));
  std::vector<double> low(size_t(job.nx) * job.ny, HUGE_VAL);
  auto stamp = [&](double x, double y, double z) {
    const long cx = std::lround(x), cy = std::lround(y);
    for (long i = cy - reach; i <= cy + reach; ++i)
      for (long j = cx - reach; j <= cx + reach; ++j) {
        if (i < 0 || j < 0 || i >= long(job.ny) || j >= long(job.nx)) continue;
        const double d2 = double((i - cy) * (i - cy) + (j - cx) * (j - cx));
        if (d2 > radius * radius) continue;
        const double h = z + (shape == kel_tool_ball ? pixel * (radius - std::sqrt(radius * radius - d2)) : 0);
        double &at = low[size_t(i) * job.nx + size_t(j)];
        at = std::fmin(at, h);
      }
  };
  uint32_t index = 0;
  for (const kel_segment_type *seg = job.path->first; seg; seg = seg->next, ++index) {
    // Only the phase that leaves the surface: the finish when there is one.
    const bool finishing = index >= plan.finish_first && index < plan.finish_first + plan.finish_count;
    if (s.finish != finishing) continue;
    for (const kel_point_type *p = seg->first; p; p = p->next) {
      const double z = job.zmin + kel::axis(p, 2) * step_z;
      if (!p->next) stamp(kel::axis(p, 0), kel::axis(p, 1), z);
      if (!p->next) break;
      const kel_point_type *q = p->next;
      const double x0 = kel::axis(p, 0), y0 = kel::axis(p, 1), x1 = kel::axis(q, 0), y1 = kel::axis(q, 1);
      const double z1 = job.zmin + kel::axis(q, 2) * step_z;
      const int n = int(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
      for (int k = 0; k < std::max(n, 1); ++k) {
        const double t = n ? double(k) / n : 0;
        stamp(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, z + (z1 - z) * t);
      }
    }
  }
  // Heights in the job's z (the part's top at -stock_top) back onto the mesh's scale.
  const double bottom = plan.bottom, full = 65535;
  kel::afford(kel::raster_bytes(job.nx, job.ny), MSG_NEED_RASTER, job.nx, job.ny);
  out.array = kel::rows<uint32_t>(&out, job.nx, job.ny);
  out.bit_depth = 16;
  for (uint32_t i = 0; i < job.ny; ++i)
    for (uint32_t j = 0; j < job.nx; ++j) {
      const double h = (low[size_t(i) * job.nx + j] - bottom) / (top - bottom);
      out.array[i][j] = uint32_t(std::lround(std::clamp(std::isfinite(h) ? h : 1.0, 0.0, 1.0) * full));
    }
  kel_write_png_K(&out, name.c_str());
}

// Shorter travel within each stage: every segment of a stage before every one of the next.
kel_order_travel order_by_stage(kel_vars *v, const kel_part_plan &plan, kel_cut_direction direction) {
  std::vector<std::vector<uint32_t>> by_stage;
  for (uint32_t k = 0; k < plan.stage.size(); ++k) {
    if (plan.stage[k] >= by_stage.size()) by_stage.resize(plan.stage[k] + 1);
    by_stage[plan.stage[k]].push_back(k);
  }
  std::vector<kel_order_rule> rules;
  for (size_t t = 0; t + 1 < by_stage.size(); ++t)
    for (uint32_t a : by_stage[t])
      for (uint32_t b : by_stage[t + 1]) rules.push_back({a, b});
  kel_order_settings order;
  order.direction = direction;
  order.nested = 0;
  order.rules = rules.data();
  order.rule_count = rules.size();
  return kel_order_path(v, &order);
}

// Each segment's phase in stored order: the rough's from rough_first on, the finish's before.
std::vector<uint32_t> phases_of(const kel_vars &v, const kel_part_plan &plan) {
  std::vector<uint32_t> phase;
  uint32_t index = 0;
  for (const kel_segment_type *s = v.path->first; s; s = s->next, ++index)
    phase.push_back(index >= plan.rough_first && plan.rough_count ? roughing : finishing);
  return phase;
}

void report_part(const kel_mill_settings &s, const kel_vars &v, const kel_part_settings &p, const kel_part_plan &plan,
                 const kel_job_measure &j, const double size[3], const uint32_t pixels[2], const double seconds[2],
                 const kel_order_travel &travel) {
  const kel_machine &m = s.machine;
  const kel_job_figures &rough = j.phases[roughing], &finish = j.phases[finishing];
  kel::report_written(s.output, m, v);
  const char view[2] = {s.part.view, 0};
  kel::report("   part: %.2f x %.2f x %.2f mm, a height map of %u x %u px at %g px/mm seen along %s\n", size[0],
              size[1], size[2], pixels[0], pixels[1], double(s.part.resolution), view);
  kel::report("   stock: %.2f x %.2f x %.2f mm, its top at z 0, the part's top at %.3f mm\n", size[0], size[1],
              size[2] + p.stock_top, 0.0 - p.stock_top);
  if (p.rough) {
    if (plan.levels.empty())
      kel::report("   rough: no level above the allowance of %.3f mm\n", p.allowance);
    else
      kel::report("   rough: %g mm flat end mill, %u level%s of %.3f mm from %.3f to %.3f mm, allowance %.3f mm\n",
                  p.rough_tool, unsigned(plan.levels.size()), plan.levels.size() == 1 ? "" : "s", plan.step,
                  plan.levels.front(), plan.levels.back(), p.allowance);
    kel::report("      segments: %lu, points: %lu, cutting: %.1f mm, travel: %.1f mm, time: %s\n", rough.segments,
                rough.points, rough.cutting, rough.travel, kel_duration(seconds[roughing]).c_str());
  }
  if (p.finish) {
    const double spacing = plan.line_pixels * plan.pixel[p.finish_direction == kel_part_y ? 0 : 1];
    const char *along = p.finish_direction == kel_part_x ? "x" : p.finish_direction == kel_part_y ? "y" : "xy";
    kel::report("   finish: %g mm %s end mill along %s, lines %.3f mm apart, tolerance %.3f mm\n", p.finish_tool,
                p.finish_shape == kel_tool_ball ? "ball" : "flat", along, spacing, p.tolerance);
    kel::report("      segments: %lu, points: %lu, cutting: %.1f mm, travel: %.1f mm, time: %s\n", finish.segments,
                finish.points, finish.cutting, finish.travel, kel_duration(seconds[finishing]).c_str());
  }
  if (rough.points + finish.points)
    kel::report("   extent: x %.2f to %.2f mm, y %.2f to %.2f mm, z %.3f to %.3f mm\n", j.low[0], j.high[0], j.low[1],
                j.high[1], j.low[2], j.high[2]);
  kel::report("   estimated time: %s\n",
              kel_time_text(seconds[roughing] + seconds[finishing], s.speed, m.rapid).c_str());
  if (s.isolate.order)
    kel::report("   travel: %.1f mm in the stored order, %.1f mm ordered\n", travel.stored, travel.ordered);
}

// Raises the grid's floor to the deepest level the path reaches, so that the machine file's
// lower height (RML's !PZ) is the deepest move: every point keeps its height, the levels below
// it go.
void floor_at_deepest(kel_vars *v) {
  int64_t lowest = int64_t(v->nz) - 1;
  for (kel_segment_type *s = v->path ? v->path->first : nullptr; s; s = s->next)
    for (kel_point_type *p = s->first; p; p = p->next) lowest = std::min<int64_t>(lowest, kel::axis(p, 2));
  if (lowest <= 0) return;
  for (kel_segment_type *s = v->path->first; s; s = s->next)
    for (kel_point_type *p = s->first; p; p = p->next) p->first->next->next->value -= int32_t(lowest);
  // As kel_part forms them: whole z steps down from 0.
  const double q = v->dz / (double(v->nz) - 1);
  const int64_t n = int64_t(v->nz) - 1 - lowest;
  v->nz = uint32_t(n + 1);
  v->dz = double(n) * q;
  v->zmin = -v->dz;
}

}  // namespace

namespace kel {

std::optional<kel_setting_fault> check_part(const kel_mill_settings *s) {
  auto finite = [](double x) { return std::isfinite(x); };
  const kel_part_job_settings &j = s->part;
  const kel_isolate_settings &t = s->isolate;
  std::optional<kel_setting_fault> f;
  if (s->zmin || t.depth)
    return kel::fault(s->zmin ? "zmin" : "depth", std::string(s->zmin ? "{zmin}" : "{depth}") +
                                                      " is an image's or a .path's cut depth: a mesh is cut to its own "
                                                      "({stock_top}, {allowance})");
  if (std::string("xXyYzZ").find(j.view) == std::string::npos || !j.view)
    return kel::fault("view", "{view} must be one of x, X, y, Y, z, Z");
  if ((f = kel::range(finite(j.scale) && j.scale > 0, "scale", "a finite factor above 0", kel::shown(j.scale))))
    return f;
  if ((f = kel::range(finite(j.resolution) && j.resolution > 0, "resolution", "a finite number above 0 pixels per mm",
                      kel::shown(j.resolution))))
    return f;
  if (t.error) return kel::fault("error", "{error} is in pixels of an image: give {tolerance} (mm) for a mesh");
  // The plan as the job makes it, with the mill's step and tolerance; the phases are the
  // command's own choice.
  kel_part_settings plan = plan_settings(*s);
  plan.rough = plan.finish = true;
  return kel_check_part(&plan);
}

kel_mill_result mill_part(const kel_mill_settings &s) {
  const kel_machine &m = s.machine;
  // Refuses, before anything is read, an output that is one of the files before it.
  auto distinct = [](const std::string &output, std::initializer_list<const std::string *> inputs) {
    for (const std::string *input : inputs)
      if (kel::same_file(input->c_str(), output.c_str()))
        kel_refuse("can't write " + output + ": it is the input file");
  };
  distinct(s.output, {&s.isolate.input});
  if (!s.preview.empty()) distinct(s.preview, {&s.isolate.input, &s.output});
  if (!s.part.surface.empty()) distinct(s.part.surface, {&s.isolate.input, &s.output, &s.preview});
  if (const std::optional<kel_setting_fault> f = kel_check_mill(&s)) kel_refuse("mill: " + kel_fault_line(*f));
  const kel_part_settings p = plan_settings(s);
  const double z_up = s.z_up ? double(*s.z_up) : m.z_up;
  check_speeds(m, s.speed, z_up, s.force);

  kel_vars v = init_vars();
  without_reports([&] { kel_read_mesh(&v, s.isolate.input.c_str()); });
  stage("read %s, %u triangles", s.isolate.input.c_str(), v.mesh ? v.mesh->number : 0);
  kel_mesh_heights(&v, s.part.scale, s.part.resolution, s.part.view);
  stage("drew %u x %u px", v.nx, v.ny);
  // The part's box as the view sees it: the grid is centred on it, and its lowest corner goes to
  // the origin.
  const int view_axis[3][3] = {{1, 2, 0}, {2, 0, 1}, {0, 1, 2}};
  const int *axes = view_axis[std::tolower(s.part.view) - 'x'];
  double size[3];
  for (int k = 0; k < 3; ++k)
    size[k] = (double(v.mesh->max[axes[k]]) - double(v.mesh->min[axes[k]])) * double(s.part.scale);
  const uint32_t pixels[2] = {v.nx, v.ny};
  const double part_xmin = v.xmin + v.dx / 2 - size[0] / 2, part_ymin = v.ymin + v.dy / 2 - size[1] / 2;
  const kel_part_plan plan = kel_part(&v, &p);
  floor_at_deepest(&v);
  stage("planned %u levels, %u rough and %u finishing segments", unsigned(plan.levels.size()), plan.rough_count,
        plan.finish_count);
  // The mesh's lowest x and y at the origin; the padding lies around it.
  const std::array<double, 2> origin = s.origin.value_or(std::array<double, 2>{0, 0});
  v.xmin += origin[0] - part_xmin;
  v.ymin += origin[1] - part_ymin;
  const kel_order_travel travel = s.isolate.order ? order_by_stage(&v, plan, s.direction) : kel_order_travel{0, 0};

  if (!kel::is_path_file(s.output)) kel_drop_repeated_points(&v, m.units);
  const std::vector<uint32_t> phase = phases_of(v, plan);
  const kel_job_measure j = kel_measure_job(&v, s.direction, m.units, z_up, &phase, 2);
  const double seconds[2] = {kel_job_seconds(j.phases[finishing], m, s.speed),
                             kel_job_seconds(j.phases[roughing], m, s.speed)};
  // The origin's offset from the padded grid's: what fits moves the mesh's lowest corner.
  const double pad[2] = {v.xmin - origin[0], v.ymin - origin[1]};
  check_area(v, j, s.direction, m, pad, z_up, s.force);

  // A .path output keeps the job on its grid, for kel preview and kel plot.
  without_reports([&] {
    if (kel::is_path_file(s.output))
      kel_write_path(&v, s.output.c_str());
    else
      kel_write_machine_file(&v, s.output.c_str(), &m, s.speed, s.direction, z_up);
  });
  stage("wrote %s", s.output.c_str());

  kel_mill_result result;
  result.output = s.output;
  const kel_job_figures &rough = j.phases[roughing], &finish = j.phases[finishing];
  result.figures.segments = rough.segments + finish.segments;
  result.figures.points = rough.points + finish.points;
  result.figures.cutting = rough.cutting + finish.cutting;
  result.figures.travel = rough.travel + finish.travel;
  result.seconds = seconds[roughing] + seconds[finishing];
  report_part(s, v, p, plan, j, size, pixels, seconds, travel);
  if (!s.preview.empty()) {
    // The job in colour over the padded height map, each phase at its own tool's width.
    without_reports([&] {
      kel_overlay_settings drawing;
      drawing.tool = p.finish ? p.finish_tool : p.rough_tool;
      for (uint32_t k : phase) drawing.segment_tools.push_back(k == roughing ? p.rough_tool : p.finish_tool);
      kel_overlay_picture picture = kel_overlay_job(&v, &v, s.direction, &drawing);
      kel_write_png_rgb(&picture.grid, s.preview.c_str(), picture.rows);
    });
    report("   preview: %s\n", s.preview.c_str());
  }
  if (!s.part.surface.empty()) {
    without_reports([&] { write_surface(v, plan, p, -p.stock_top, s.part.surface); });
    report("   surface: %s\n", s.part.surface.c_str());
  }
  return result;
}

}  // namespace kel
