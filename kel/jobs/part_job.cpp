// kel mill part.stl: a mesh's height map roughed and finished, checked against the machine and
// written in its dialect, with one report of both phases and the picture of its surface.
#include "kel/jobs/part_job.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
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

// The phases of the measure: the finish (0), the rough (1) and the rest rough (2).
enum phase_index : uint32_t { finishing = 0, roughing = 1, resting = 2 };
constexpr uint32_t phase_total = 3;

// The phases' colours in the preview: the rough orange, the rest blue, the finish green.
constexpr std::array<uint8_t, 3> phase_colours[phase_total] = {{40, 200, 90}, {255, 130, 0}, {70, 130, 255}};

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

// Each segment's phase in stored order: the rough's from rough_first on, the rest's from
// rest_first up to it, the finish's before.
std::vector<uint32_t> phases_of(const kel_vars &v, const kel_part_plan &plan) {
  std::vector<uint32_t> phase;
  uint32_t index = 0;
  for (const kel_segment_type *s = v.path->first; s; s = s->next, ++index)
    phase.push_back(index >= plan.rough_first && plan.rough_count ? roughing
                    : index >= plan.rest_first && plan.rest_count && index < plan.rest_first + plan.rest_count
                        ? resting
                        : finishing);
  return phase;
}

std::string tool_text(double diameter, int shape) {
  char text[64];
  snprintf(text, sizeof text, "%g mm %s end mill", diameter, shape == kel_tool_ball ? "ball" : "flat");
  return text;
}

// Whether the finishing tool cuts the rest rough (or there is none): its diameter is the rest's,
// and its shape stays inside the flat the rest is planned for. Else the rest has a flat of its own.
bool rest_with_finish(const kel_part_settings &p, const kel_part_plan &plan) {
  return !plan.rest_count || plan.rest_tool == p.finish_tool;
}

void report_part(const kel_mill_settings &s, const std::string &written, const kel_vars &v, const kel_part_settings &p,
                 const kel_part_plan &plan, const kel_job_measure &j, const double size[3], const uint32_t pixels[2],
                 const double seconds[phase_total], const kel_order_travel &travel, const std::array<double, 3> &stock,
                 const double placed[2], const std::vector<std::string> &changes) {
  const kel_machine &m = s.machine;
  const kel_job_figures &rough = j.phases[roughing], &finish = j.phases[finishing], &rest = j.phases[resting];
  auto figures = [&](const kel_job_figures &f, double time) {
    kel::report("      segments: %lu, points: %lu, cutting: %.1f mm, travel: %.1f mm, time: %s\n", f.segments, f.points,
                f.cutting, f.travel, kel_duration(time).c_str());
  };
  kel::report_written(written, m, v);
  const char view[2] = {s.part.view, 0};
  kel::report("   part: %.2f x %.2f x %.2f mm, a height map of %u x %u px at %g px/mm seen along %s\n", size[0],
              size[1], size[2], pixels[0], pixels[1], double(s.part.resolution), view);
  kel::report(
      "   stock: %.2f x %.2f x %.2f mm, its front left corner at the origin, its top at z 0, the part's top at %.3f "
      "mm, its box from (%.2f, %.2f) to (%.2f, %.2f) mm\n",
      stock[0], stock[1], stock[2], 0.0 - p.stock_top, placed[0], placed[1], placed[0] + size[0], placed[1] + size[1]);
  if (p.rough) {
    if (plan.levels.empty())
      kel::report("   rough: no level above the allowance of %.3f mm\n", p.allowance);
    else
      kel::report("   rough: %g mm flat end mill, %u level%s of %.3f mm from %.3f to %.3f mm, allowance %.3f mm\n",
                  p.rough_tool, unsigned(plan.levels.size()), plan.levels.size() == 1 ? "" : "s", plan.step,
                  plan.levels.front(), plan.levels.back(), p.allowance);
    figures(rough, seconds[roughing]);
  }
  // The rest rough: planned with both phases, where the rough leaves the finish too much.
  if (p.rough && p.finish && p.rest) {
    if (!plan.rest_count) {
      kel::report("   rest: none needed\n");
    } else {
      const bool shared = rest_with_finish(p, plan);
      const std::string tool = shared ? tool_text(p.finish_tool, p.finish_shape) + " (the finishing tool)"
                                      : tool_text(plan.rest_tool, kel_tool_flat);
      const size_t n = plan.rest_levels.size();
      if (n == 1)
        kel::report("   rest: %s, 1 level at %.3f mm, where the rough left more than %.3f mm\n", tool.c_str(),
                    plan.rest_levels.front(), plan.rest_depth);
      else
        kel::report("   rest: %s, %u levels from %.3f to %.3f mm, where the rough left more than %.3f mm\n",
                    tool.c_str(), unsigned(n), plan.rest_levels.front(), plan.rest_levels.back(), plan.rest_depth);
      figures(rest, seconds[resting]);
    }
  }
  if (p.finish) {
    const double spacing = plan.line_pixels * plan.pixel[p.finish_direction == kel_part_y ? 0 : 1];
    const char *along = p.finish_direction == kel_part_x ? "x" : p.finish_direction == kel_part_y ? "y" : "xy";
    kel::report("   finish: %g mm %s end mill along %s, lines %.3f mm apart, tolerance %.3f mm\n", p.finish_tool,
                p.finish_shape == kel_tool_ball ? "ball" : "flat", along, spacing, p.tolerance);
    figures(finish, seconds[finishing]);
  }
  if (p.tabs > 0)
    kel::report("   holding: %u tab%s of %.2f x %.2f mm\n", plan.tabs, plan.tabs == 1 ? "" : "s", p.tab_width,
                p.tab_height);
  if (p.floor > 0) kel::report("   floor: %.2f mm left under the part\n", p.floor);
  for (const std::string &change : changes) kel::report("   %s\n", change.c_str());
  if (rough.points + finish.points + rest.points)
    kel::report("   extent: x %.2f to %.2f mm, y %.2f to %.2f mm, z %.3f to %.3f mm\n", j.low[0], j.high[0], j.low[1],
                j.high[1], j.low[2], j.high[2]);
  kel::report("   estimated time: %s\n",
              kel_time_text(seconds[roughing] + seconds[resting] + seconds[finishing], s.speed, m.rapid).c_str());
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

// The phases one tool cuts, as a job of its own, in the order the machine cuts them.
struct phase_tool {
  std::vector<uint32_t> phases;
  const char *name;  // the suffix of its file, where each tool has one
  double tool;       // diameter, mm
  int shape;         // kel_tool_flat or kel_tool_ball
  int number;        // T number
};

// The segments of v's path in the phases, in stored order, as a path of their own on v's grid.
kel_vars phase_job(const kel_vars &v, const std::vector<uint32_t> &phase, const std::vector<uint32_t> &which) {
  kel_vars w = v;
  kel_path_start(&w, v.path->dof);
  uint32_t index = 0;
  for (const kel_segment_type *seg = v.path->first; seg; seg = seg->next, ++index) {
    if (std::find(which.begin(), which.end(), phase[index]) == which.end()) continue;
    kel_path_segment(&w);
    for (const kel_point_type *p = seg->first; p; p = p->next) {
      kel_path_point(&w);
      for (const kel_axis_type *a = p->first; a; a = a->next) kel_path_axis(&w, a->value);
    }
  }
  return w;
}

// Calls at(x, y) in v's grid mm for every point of v's path.
template <class F>
void each_point_mm(const kel_vars &v, F at) {
  const double sx = kel_step_x(&v), sy = kel_step_y(&v);
  for (const kel_segment_type *seg = v.path ? v.path->first : nullptr; seg; seg = seg->next)
    for (const kel_point_type *p = seg->first; p; p = p->next)
      at(v.xmin + kel::axis(p, 0) * sx, v.ymin + (double(v.ny) - 1 - kel::axis(p, 1)) * sy);
}

// The least distance, mm, from (x, y) to the cuts of v's path (its points joined by straight
// lines); HUGE_VAL for none.
double distance_to_cuts(const kel_vars &v, double x, double y) {
  const double sx = kel_step_x(&v), sy = kel_step_y(&v);
  double best = HUGE_VAL;
  for (const kel_segment_type *seg = v.path ? v.path->first : nullptr; seg; seg = seg->next)
    for (const kel_point_type *p = seg->first; p; p = p->next) {
      const kel_point_type *q = p->next ? p->next : p;
      const double ax = v.xmin + kel::axis(p, 0) * sx, ay = v.ymin + (double(v.ny) - 1 - kel::axis(p, 1)) * sy;
      const double bx = v.xmin + kel::axis(q, 0) * sx, by = v.ymin + (double(v.ny) - 1 - kel::axis(q, 1)) * sy;
      const double ux = bx - ax, uy = by - ay, length2 = ux * ux + uy * uy;
      const double t = length2 > 0 ? std::clamp(((x - ax) * ux + (y - ay) * uy) / length2, 0.0, 1.0) : 0;
      best = std::min(best, std::hypot(x - ax - t * ux, y - ay - t * uy));
    }
  return best;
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
  if (j.stock)
    for (double mm : *j.stock)
      if ((f = kel::range(finite(mm) && mm > 0, "stock", "three finite lengths above 0 mm", kel::shown(mm)))) return f;
  if (j.stock_margin && (f = kel::range(finite(*j.stock_margin) && *j.stock_margin >= 0, "stock_margin",
                                        "a finite length of at least 0 mm", kel::shown(*j.stock_margin))))
    return f;
  if (j.stock && j.stock_margin)
    return kel::fault("stock_margin", "{stock_margin} sizes a stock of its own: give {stock} or {stock_margin}");
  if (j.flute &&
      (f = kel::range(finite(*j.flute) && *j.flute > 0, "flute", "a finite length above 0 mm", kel::shown(*j.flute))))
    return f;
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
  const unsigned levels = unsigned(plan.levels.size());
  stage("planned %u level%s, %u rough and %u finishing segments", levels, levels == 1 ? "" : "s", plan.rough_count,
        plan.finish_count);

  // How far the cuts' centres reach beyond the part's box in x and y, and the widest tool.
  double reach[2] = {0, 0};
  each_point_mm(v, [&](double x, double y) {
    reach[0] = std::max({reach[0], part_xmin - x, x - (part_xmin + size[0])});
    reach[1] = std::max({reach[1], part_ymin - y, y - (part_ymin + size[1])});
  });
  const double widest = std::max(p.rough ? p.rough_tool : 0.0, p.finish ? p.finish_tool : 0.0);
  // The block: as given, at least the part's box and stock top; else the box with the margin,
  // by default the cuts' reach and the widest tool in whole mm, so that no cut leaves it.
  const double need[3] = {size[0], size[1], size[2] + p.stock_top};
  std::array<double, 3> stock{};
  if (s.part.stock) {
    stock = *s.part.stock;
    if (stock[0] < need[0] || stock[1] < need[1] || stock[2] < need[2]) {
      auto up = [](double mm) { return mm_text(std::ceil(mm * 1000 - 1e-6) / 1000); };
      kel_refuse("the stock " + mm_text(stock[0]) + " x " + mm_text(stock[1]) + " x " + mm_text(stock[2]) +
                 " mm does not hold the part: it needs at least " + up(need[0]) + " x " + up(need[1]) + " x " +
                 up(need[2]) + " mm (the part's box, its top " + mm_text(p.stock_top) + " mm under the stock's)");
    }
  } else {
    const double margin = s.part.stock_margin.value_or(std::ceil(std::max(reach[0], reach[1]) + widest));
    stock = {need[0] + 2 * margin, need[1] + 2 * margin, need[2]};
  }
  // The block's front left corner at the origin, the part centred in it.
  const std::array<double, 2> origin = s.origin.value_or(std::array<double, 2>{0, 0});
  const double placed[2] = {origin[0] + (stock[0] - size[0]) / 2, origin[1] + (stock[1] - size[1]) / 2};
  v.xmin += placed[0] - part_xmin;
  v.ymin += placed[1] - part_ymin;
  const kel_order_travel travel = s.isolate.order ? order_by_stage(&v, plan, s.direction) : kel_order_travel{0, 0};

  if (!kel::is_path_file(s.output)) kel_drop_repeated_points(&v, m.units);
  const std::vector<uint32_t> phase = phases_of(v, plan);
  const kel_job_measure j = kel_measure_job(&v, s.direction, m.units, z_up, &phase, phase_total);
  double seconds[phase_total];
  for (uint32_t k = 0; k < phase_total; ++k) seconds[k] = kel_job_seconds(j.phases[k], m, s.speed);
  // The origin's offset from the padded grid's: what fits moves the block's corner.
  const double pad[2] = {v.xmin - origin[0], v.ymin - origin[1]};
  check_machine(v, j, s.direction, m, pad, s.z_up ? std::optional<double>(*s.z_up) : std::nullopt, s.force);

  // Each tool with cuts as a job of its own, in the order they are cut: the rough, the rest
  // (with the finish when the finishing tool cuts it), then the finish. A tool after the first is
  // zeroed on the block's top where the tools before it leave a corner uncut (inset by its own
  // diameter), else on the machine bed.
  const bool shared = rest_with_finish(p, plan);
  std::vector<phase_tool> phases = {{{roughing}, "rough", p.rough_tool, kel_tool_flat, 1}};
  if (!shared) phases.push_back({{resting}, "rest", plan.rest_tool, kel_tool_flat, 2});
  phases.push_back({shared ? std::vector<uint32_t>{finishing, resting} : std::vector<uint32_t>{finishing}, "finish",
                    p.finish_tool, p.finish_shape, shared ? 2 : 3});
  std::vector<kel_vars> parts;
  std::vector<kel_tool_job> jobs;
  std::vector<double> diameters;  // each job's tool
  parts.reserve(phases.size());
  for (const phase_tool &t : phases) {
    unsigned long segments = 0;
    for (uint32_t k : t.phases) segments += j.phases[k].segments;
    if (!segments) continue;
    parts.push_back(phase_job(v, phase, t.phases));
    floor_at_deepest(&parts.back());
    kel_tool_job job;
    job.v = &parts.back();
    job.tool = tool_text(t.tool, t.shape);
    job.number = t.number;
    job.name = t.name;
    if (!jobs.empty() && jobs.back().number != t.number) {
      const double inset = t.tool;
      const double corners[4][2] = {{origin[0] + inset, origin[1] + inset},
                                    {origin[0] + stock[0] - inset, origin[1] + inset},
                                    {origin[0] + inset, origin[1] + stock[1] - inset},
                                    {origin[0] + stock[0] - inset, origin[1] + stock[1] - inset}};
      job.setup = "zero it on the machine bed as Z -" + mm_text(stock[2]) + ", the stock's thickness below its top";
      for (const auto &c : corners) {
        bool clear = stock[0] >= 2 * inset && stock[1] >= 2 * inset;
        for (size_t k = 0; k < jobs.size() && clear; ++k)
          clear = distance_to_cuts(parts[k], c[0], c[1]) > (diameters[k] + t.tool) / 2;
        if (!clear) continue;
        std::string before = "the " + jobs[0].name;
        for (size_t k = 1; k < jobs.size(); ++k) before += " and the " + jobs[k].name;
        job.setup = "zero it on the stock's top at X " + mm_text(c[0]) + " Y " + mm_text(c[1]) + ", which " + before +
                    (jobs.size() > 1 ? " leave" : " leaves") + " uncut";
        break;
      }
    }
    jobs.push_back(job);
    diameters.push_back(t.tool);
  }

  // No cut deeper below the stock's top than the tools' flutes reach.
  if (s.part.flute) {
    const double flute = *s.part.flute;
    auto below = [&](double z) { return -z > flute + 1e-9; };
    auto depth = [](double z) {
      char text[64];
      snprintf(text, sizeof text, "%.3f", z);
      return std::string(text);
    };
    std::vector<std::string> deeper;
    std::vector<double> levels;
    std::copy_if(plan.levels.begin(), plan.levels.end(), std::back_inserter(levels), below);
    if (levels.size() == 1) deeper.push_back("the rough's level at " + depth(levels[0]) + " mm");
    if (levels.size() > 1)
      deeper.push_back("the rough's " + std::to_string(levels.size()) + " levels from " + depth(levels.front()) +
                       " to " + depth(levels.back()) + " mm");
    for (size_t k = 0; k < jobs.size(); ++k)
      if (jobs[k].name != std::string("rough") && below(parts[k].zmin))
        deeper.push_back("the " + jobs[k].name + " down to " + depth(parts[k].zmin) + " mm");
    if (!deeper.empty()) {
      std::string line = "the tools' " + mm_text(flute) + " mm flute (--flute) reaches " + mm_text(flute) +
                         " mm below the stock's top, but ";
      for (size_t k = 0; k < deeper.size(); ++k) line += (k ? " and " : "") + deeper[k];
      kel_refuse(line + (deeper.size() > 1 ? " cut deeper" : " cuts deeper") +
                 ": give a tool with a longer flute, or less stock over the part (--stock-top)");
    }
  }

  // A .path output keeps the job on its grid, for kel preview and kel plot; a machine file holds
  // a tool change, or there is a file for each tool.
  std::vector<std::string> files = {s.output};
  without_reports([&] {
    if (kel::is_path_file(s.output))
      kel_write_path(&v, s.output.c_str());
    else if (jobs.size() < 2)
      kel_write_machine_file(&v, s.output.c_str(), &m, s.speed, s.direction, z_up);
    else
      files = kel_write_tool_jobs(jobs.data(), jobs.size(), s.output, &m, s.speed, s.direction, z_up);
  });
  std::string written = files[0];
  for (size_t k = 1; k < files.size(); ++k) written += (k + 1 == files.size() ? " and " : ", ") + files[k];
  stage("wrote %s", written.c_str());
  std::vector<std::string> changes;
  if (!kel::is_path_file(s.output))
    for (size_t k = 1; k < jobs.size(); ++k)
      if (jobs[k].number != jobs[k - 1].number)
        changes.push_back("tool change to the " + jobs[k].tool +
                          (files.size() > 1 ? " for " + files[k] : " (T" + std::to_string(jobs[k].number) + ")") +
                          ": " + jobs[k].setup);

  kel_mill_result result;
  result.output = written;
  for (uint32_t k = 0; k < phase_total; ++k) {
    result.figures.segments += j.phases[k].segments;
    result.figures.points += j.phases[k].points;
    result.figures.cutting += j.phases[k].cutting;
    result.figures.travel += j.phases[k].travel;
    result.seconds += seconds[k];
  }
  report_part(s, written, v, p, plan, j, size, pixels, seconds, travel, stock, placed, changes);
  if (!s.preview.empty()) {
    // The job in colour over the padded height map, the rough and the rest at their tools' width.
    without_reports([&] {
      kel_overlay_settings drawing;
      drawing.tool = p.finish ? p.finish_tool : p.rough_tool;
      // The finish's lines half their spacing wide, so that the rough and the rest show
      // between them.
      const double lines = plan.line_pixels * std::min(plan.pixel[0], plan.pixel[1]) / 2;
      for (uint32_t k : phase)
        drawing.segment_tools.push_back(k == roughing ? p.rough_tool : k == resting ? plan.rest_tool : lines);
      // Each phase in its own colour, so that the finish does not hide the rough; a segment darker
      // the deeper it goes (the rough's levels apart).
      uint32_t index = 0;
      for (const kel_segment_type *seg = v.path->first; seg; seg = seg->next, ++index) {
        int32_t deepest = int32_t(v.nz) - 1;
        for (const kel_point_type *q = seg->first; q; q = q->next) deepest = std::min(deepest, kel::axis(q, 2));
        const double shade = 1 - 0.45 * (v.nz > 1 ? 1 - double(deepest) / (double(v.nz) - 1) : 0);
        std::array<uint8_t, 3> c = phase_colours[phase[index]];
        for (uint8_t &part : c) part = uint8_t(std::lround(part * shade));
        drawing.segment_colours.push_back(c);
      }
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
