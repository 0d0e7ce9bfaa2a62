// kel mill part.stl: a mesh's height map roughed and finished, checked against the machine and
// written in its dialect, with one report of both phases.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "kel/paths/walk.h"
#include "kel/support/grid_map.h"
#include "kel/support/messages.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/text.h"
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"
#include "tolvar_imodela/rml.h"

namespace cli {

// Carries a triangle mesh from command-line options to a finished machine job. The flags fill a
// mill_options; run_part checks them, reads the mesh, draws it as a height map and has kel_part
// plan rough and finish segments into the same kel_vars. Those may then be reordered for shorter
// travel before they are measured, held against the machine's limits, written and reported. The
// measuring and the optional surface picture both tell the phases apart by a segment's stored
// index, so a reordering must keep each phase inside its own index range.
bool is_mesh_file(const std::string &name) {
  // For a shorter name size() - 4 would wrap around and substr would throw.
  if (name.size() < 4) return false;
  std::string end = name.substr(name.size() - 4);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast. "Part.STL" gives ".stl" and matches.
  for (char &c : end) c = char(std::tolower((unsigned char)c));
  return end == ".stl";
}

// Binds the flags straight to the fields of o, so o must outlive the parse. Nothing is
// range-checked here: run_part does that once all options are known.
void part_flags(CLI::App *m, mill_options &o) {
  part_options &p = o.part;
  kel_part_settings &s = p.job;
  m->add_option("--resolution", p.resolution, "a mesh: pixels per mm of its height map, above 0")
      ->capture_default_str();
  m->add_option("--view", p.view, "a mesh: seen along x, y or z from the positive side, X, Y or Z from the negative")
      ->capture_default_str();
  m->add_option("--scale", p.scale, "a mesh: mm per mesh unit, above 0")->capture_default_str();
  m->add_option("--stock-top", s.stock_top, "a mesh: the stock's top (z 0) over the part's top, mm, 0 or more")
      ->capture_default_str();
  m->add_option("--rough-tool", s.rough_tool, "a mesh: the rough's flat end mill, diameter in mm")
      ->capture_default_str();
  m->add_option("--allowance", s.allowance, "a mesh: stock the rough leaves on the part, mm, 0 or more")
      ->capture_default_str();
  m->add_option("--stepover", s.stepover, "a mesh: the rough's contour spacing, fraction of its tool, above 0 to 1")
      ->capture_default_str();
  m->add_option("--finish-tool", s.finish_tool, "a mesh: the finishing tool, diameter in mm")->capture_default_str();
  m->add_option("--finish-shape", p.finish_shape, "a mesh: the finishing tool, ball or flat")->capture_default_str();
  m->add_option("--finish-direction", p.finish_direction, "a mesh: finishing lines along x, y or xy (both)")
      ->capture_default_str();
  // A callback instead of a plain binding, so that giving the flag is recorded as well as its
  // value. The default depends on --finish-tool, which may come later on the command line, so
  // run_part works it out after parsing.
  m->add_option_function<double>(
      "--finish-stepover", [&p](double mm) { p.job.finish_stepover = mm, p.finish_stepover_given = true; },
      "a mesh: finishing lines' spacing, mm above 0, in whole pixels (default: a tenth of the finishing tool)");
  m->add_flag("--rough-only", p.rough_only, "a mesh: the rough only");
  m->add_flag("--finish-only", p.finish_only, "a mesh: the finish only");
  m->add_option("--surface", p.surface, "a mesh: also write the finished surface as a 16-bit height map (PNG)")
      ->type_name("PNG");
}

namespace {

constexpr kel_row_placement rows = kel_rows_true;

// One phase as the writers cut it, in mm at the machine coordinates written.
struct phase {
  // A segment is counted at its first point that converts to the machine's grid, and points that
  // don't convert are left out.
  unsigned long segments = 0, points = 0;
  // Travel is the distance in x and y alone; the z part of each move between segments goes to down
  // and up, since these can run at other speeds.
  double cutting = 0, travel = 0, down = 0, up = 0;  // down, up: the plunges and lifts
  double seconds = 0;
};

struct extent {
  // Starts inside out, so the first point measured sets both ends. With no points the ends stay
  // infinite and must not be printed.
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  // Turns false when a point can't be expressed on the machine's grid; the ends then cover only
  // the other points.
  bool complete = true;
};

// Measures the path's segments in the writers' order (the last segment first); a segment counts
// to the rough when its stored index is at least rough_first. The travel to a segment is its
// phase's.
void measure(const kel_vars *v, const kel_part_plan &plan, int direction, double units, double z_up, phase *rough,
             phase *finish, extent *e) {
  // Coordinates go to whole machine units and back to mm, so that lengths and extent include the
  // rounding of the written file.
  const kel::grid_map grid(v, units, rows);
  uint32_t index = 0;
  // The walk below starts at the last segment, so the count is taken first and then counted down:
  // of 5 segments the first one visited has index 4, the final one 0.
  for (const kel_segment_type *s = v->path->first; s; s = s->next) ++index;
  // moved and last live across segments: they hold where the previous cut ended, from which the
  // next travel and lift are measured. The way to the very first segment is not counted.
  bool moved = false;
  double last[3] = {0, 0, 0};
  kel::visit(
      v->path,
      [&](const kel_segment_type *s) {
        --index;
        // The rough is stored behind the finish and so is cut first. With 40 finishing segments
        // and rough_first 40, indices 40 and up are rough. Without rough segments rough_first says
        // nothing, so the count is tested too.
        phase &p = index >= plan.rough_first && plan.rough_count ? *rough : *finish;
        bool first = true;
        kel::visit(
            s,
            [&](const kel_point_type *pt) {
              int32_t X, Y, Z;
              if (!grid.xy(kel::axis(pt, 0), kel::axis(pt, 1), &X, &Y) || !grid.z(kel::axis(pt, 2), &Z)) {
                e->complete = false;
                // Leaves first and last as they were, so the next point that converts opens the
                // segment or continues from the last good point.
                return;
              }
              const double at[3] = {grid.mm(X), grid.mm(Y), grid.mm(Z)};
              for (int k = 0; k < 3; ++k) {
                e->low[k] = std::fmin(e->low[k], at[k]);
                e->high[k] = std::fmax(e->high[k], at[k]);
              }
              if (first) {
                ++p.segments;
                if (moved) p.travel += std::hypot(at[0] - last[0], at[1] - last[1]);
                // The lift out of the previous cut goes to the phase of the segment it leads to.
                // With z_up 2, a cut that ended at -0.5 adds 2.5 to up, and a start at -1 adds 3
                // to down.
                if (moved) p.up += z_up - last[2];
                p.down += z_up - at[2];
              } else {
                p.cutting += std::sqrt((at[0] - last[0]) * (at[0] - last[0]) + (at[1] - last[1]) * (at[1] - last[1]) +
                                       (at[2] - last[2]) * (at[2] - last[2]));
              }
              ++p.points;
              std::copy(at, at + 3, last);
              moved = true;
              first = false;
            },
            direction ? kel::from::first : kel::from::last);
      },
      kel::from::last);
  // The last lift, back to the travel height, is the last phase's.
  if (moved) (rough->points && !finish->points ? rough : finish->points ? finish : rough)->up += z_up - last[2];
}

// Time as kel mill estimates it: every move at the cutting speed, or with a rapid speed travel
// and lifts at it and plunges at the plunge speed.
double seconds(const phase &p, const machine_profile &m, double speed) {
  return job_seconds(p.cutting, p.travel, p.down, p.up, m, speed);
}

// The finished surface: the lowest the tool's tip (ball: its lowest point over the pixel, where
// the ball reaches) comes over each pixel along the path's cuts, as a height map on the mesh's
// scale (0 its lowest, full scale its highest; clipped there), pixels never cut at full scale.
void write_surface(const kel_vars &job, const kel_part_plan &plan, const kel_part_settings &s, double top,
                   const std::string &name) {
  // A copy, so that the new raster and bit depth set below don't replace the job's own.
  kel_vars out = job;
  const double pixel = std::min(plan.pixel[0], plan.pixel[1]);
  // nz levels have nz - 1 steps between them: a dz of 10 mm over 11 levels is 1 mm a step. Stored
  // z 0 is zmin.
  const double step_z = job.dz / (double(job.nz) - 1);
  const int shape = s.finish ? s.finish_shape : kel_tool_flat;
  // In pixels, as the path's x and y are: a 3 mm tool on 0.1 mm pixels has a radius of 15. Without
  // a finish the surface is what the flat roughing tool leaves.
  const double radius = (s.finish ? s.finish_tool : s.rough_tool) / 2 / pixel;
  const int reach = int(std::ceil(radius));
  // Infinity marks a pixel no cut has reached, and loses to any height in the fmin below.
  std::vector<double> low(size_t(job.nx) * job.ny, HUGE_VAL);
  // Lowers each pixel under the tool to the height of the tool's underside there, with the tip at
  // x, y in pixels and z in mm. Keeping the minimum makes the result independent of the order of
  // the cuts.
  auto stamp = [&](double x, double y, double z) {
    const long cx = std::lround(x), cy = std::lround(y);
    for (long i = cy - reach; i <= cy + reach; ++i)
      for (long j = cx - reach; j <= cx + reach; ++j) {
        // The tool may hang over the raster's edge, above all in paths along the border; only the
        // pixels inside are kept.
        if (i < 0 || j < 0 || i >= long(job.ny) || j >= long(job.nx)) continue;
        const double d2 = double((i - cy) * (i - cy) + (j - cx) * (j - cx));
        // Makes the footprint round and keeps the square root below from a negative argument.
        if (d2 > radius * radius) continue;
        // A ball rises from its tip by r - sqrt(r² - d²). With a radius of 15 pixels of 0.1 mm, a
        // pixel 9 away lies 15 - 12 = 3 pixels, or 0.3 mm, above the tip.
        const double h = z + (shape == kel_tool_ball ? pixel * (radius - std::sqrt(radius * radius - d2)) : 0);
        double &at = low[size_t(i) * job.nx + size_t(j)];
        at = std::fmin(at, h);
      }
  };
  // Counts upward in stored order, unlike measure, because the order of stamping doesn't matter.
  uint32_t index = 0;
  for (const kel_segment_type *seg = job.path->first; seg; seg = seg->next, ++index) {
    // Only the phase that leaves the surface: the finish when there is one.
    const bool finishing = index >= plan.finish_first && index < plan.finish_first + plan.finish_count;
    if (s.finish != finishing) continue;
    for (const kel_point_type *p = seg->first; p; p = p->next) {
      const double z = job.zmin + kel::axis(p, 2) * step_z;
      // Moves are stamped from their start up to but not including their end, so the segment's
      // last point needs a stamp of its own. This also covers a segment of a single point.
      if (!p->next) stamp(kel::axis(p, 0), kel::axis(p, 1), z);
      if (!p->next) break;
      const kel_point_type *q = p->next;
      const double x0 = kel::axis(p, 0), y0 = kel::axis(p, 1), x1 = kel::axis(q, 0), y1 = kel::axis(q, 1);
      const double z1 = job.zmin + kel::axis(q, 2) * step_z;
      // One stamp for each whole pixel along the longer axis: a move of 10 by 4 pixels gets 10, at
      // t from 0 to 0.9. A move shorter than a pixel, such as a straight plunge, gets one at its
      // start.
      const int n = int(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
      for (int k = 0; k < std::max(n, 1); ++k) {
        const double t = n ? double(k) / n : 0;
        stamp(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, z + (z1 - z) * t);
      }
    }
  }
  // Heights in the job's z (the part's top at -stock_top) back onto the mesh's scale.
  const double bottom = plan.bottom, full = 65535;
  // Asked before the raster is allocated, so that a size too large ends in a message about it.
  kel::afford(kel::raster_bytes(job.nx, job.ny), MSG_NEED_RASTER, job.nx, job.ny);
  out.array = kel::rows<uint32_t>(&out, job.nx, job.ny);
  out.bit_depth = 16;
  for (uint32_t i = 0; i < job.ny; ++i)
    for (uint32_t j = 0; j < job.nx; ++j) {
      // With the bottom at -11 and the top at -1, a height of -6 gives 0.5 and is stored as 32768.
      // A pixel never cut is infinite here, and a part without height divides by zero; both fail
      // isfinite below and become full scale.
      const double h = (low[size_t(i) * job.nx + j] - bottom) / (top - bottom);
      out.array[i][j] = uint32_t(std::lround(std::clamp(std::isfinite(h) ? h : 1.0, 0.0, 1.0) * full));
    }
  kel_write_png_K(&out, name.c_str());
}

}  // namespace

// Checks every option before the mesh is read, so that a mistyped one costs no planning time.
// Checks that need the planned path follow before anything is written. summary may be null;
// otherwise it receives the totals of both phases.
int run_part(const mill_options &o, job_summary *summary) {
  const part_options &p = o.part;
  distinct(o.trace.output, {o.trace.input});
  if (!o.preview.empty()) distinct(o.preview, {o.trace.input, o.trace.output});
  if (!p.surface.empty()) distinct(p.surface, {o.trace.input, o.trace.output, o.preview});
  const machine_profile m = find_machine(o.machine);
  const int direction = cut_direction(o, m);
  require(std::isfinite(o.z_up), "--z-up", "a finite height in mm", shown(o.z_up));
  require(std::isfinite(o.origin[0]) && std::isfinite(o.origin[1]), "--origin", "finite, in mm",
          shown(o.origin[0]) + "," + shown(o.origin[1]));
  if (o.zmin_given || o.trace.depth_given)
    usage(std::string(o.zmin_given ? "--zmin" : "--depth") +
          " is an image's or a .path's cut depth: a mesh is cut to its own (--stock-top, --allowance)");
  // The length matters as much as the letter, because only view[0] is passed on to the drawing.
  if (p.view.size() != 1 || std::string("xXyYzZ").find(p.view[0]) == std::string::npos)
    usage("--view must be one of x, X, y, Y, z, Z");
  // isfinite is needed besides the comparison, since infinity is above 0.
  require(std::isfinite(p.scale) && p.scale > 0, "--scale", "a finite factor above 0", shown(p.scale));
  require(std::isfinite(p.resolution) && p.resolution > 0, "--resolution", "a finite number above 0 pixels per mm",
          shown(p.resolution));
  // Works on a copy: the options stay const while defaults that depend on other options are filled
  // in.
  kel_part_settings s = p.job;
  require(std::isfinite(s.stock_top) && s.stock_top >= 0, "--stock-top", "a finite height of at least 0 mm",
          shown(s.stock_top));
  require(std::isfinite(s.rough_tool) && s.rough_tool > 0, "--rough-tool", "a finite diameter above 0 mm",
          shown(s.rough_tool));
  if (o.trace.step_given) {
    require(std::isfinite(o.trace.step) && o.trace.step > 0, "--step", "a finite step above 0 mm", shown(o.trace.step));
    s.step = o.trace.step;
  }
  require(std::isfinite(s.allowance) && s.allowance >= 0, "--allowance", "a finite thickness of at least 0 mm",
          shown(s.allowance));
  // No isfinite here: NaN fails both comparisons and infinity the second.
  require(s.stepover > 0 && s.stepover <= 1, "--stepover", "above 0 and at most 1", shown(s.stepover));
  require(std::isfinite(s.finish_tool) && s.finish_tool > 0, "--finish-tool", "a finite diameter above 0 mm",
          shown(s.finish_tool));
  if (p.finish_shape == "ball")
    s.finish_shape = kel_tool_ball;
  else if (p.finish_shape == "flat")
    s.finish_shape = kel_tool_flat;
  else
    usage("unknown finishing tool \"" + p.finish_shape + "\" (ball or flat)");
  if (p.finish_direction == "x")
    s.finish_direction = kel_part_x;
  else if (p.finish_direction == "y")
    s.finish_direction = kel_part_y;
  else if (p.finish_direction == "xy")
    s.finish_direction = kel_part_xy;
  else
    usage("unknown finishing direction \"" + p.finish_direction + "\" (x, y or xy)");
  if (!p.finish_stepover_given) s.finish_stepover = s.finish_tool / 10;
  require(std::isfinite(s.finish_stepover) && s.finish_stepover > 0, "--finish-stepover",
          "a finite distance above 0 mm", shown(s.finish_stepover));
  if (o.trace.error_given) usage("--error is in pixels of an image: give --tolerance (mm) for a mesh");
  s.tolerance = o.trace.tolerance_given ? double(o.trace.tolerance) : 0.01;
  require(std::isfinite(s.tolerance) && s.tolerance >= 0, "--tolerance", "a finite tolerance of at least 0 mm",
          shown(s.tolerance));
  if (p.rough_only && p.finish_only) usage("--rough-only and --finish-only leave nothing to cut: give one of them");
  // Each flag switches off the other phase, which is why both together are refused above.
  s.rough = !p.finish_only;
  s.finish = !p.rough_only;
  // Levels and tips on the machine's own unit, so that every level is written as it is.
  s.z_unit = 1 / m.units;
  const double z_up = o.z_up_given ? double(o.z_up) : m.z_up;
  const bool ordered = short_order(o.trace);

  char line[512];
  // For limits that --force may override: the caller must be ready to go on after a failed check.
  auto check = [&](bool ok, const std::string &what, const std::string &hint = forced) {
    machine_limit(o.force, ok, what, hint);
  };
  check_speeds(o, m, z_up);

  kel_vars v = init_vars();
  without_reports([&] { kel_read_stl(&v, o.trace.input.c_str()); });
  stage("read %s, %u triangles", o.trace.input.c_str(), v.mesh ? v.mesh->number : 0);
  kel_shade_mesh(&v, p.scale, p.resolution, p.view[0]);
  stage("drew %u x %u px", v.nx, v.ny);
  // Size, pixels and corner are kept now, because kel_part pads the height map in v and the report
  // speaks of the part itself.
  const double size[3] = {v.dx, v.dy, v.dz};
  const uint32_t pixels[2] = {v.nx, v.ny};
  const double part_xmin = v.xmin, part_ymin = v.ymin;
  const kel_part_plan plan = kel_part(&v, &s);
  stage("planned %u levels, %u rough and %u finishing segments", unsigned(plan.levels.size()), plan.rough_count,
        plan.finish_count);
  // The mesh's lowest x and y at the origin; the padding lies around it.
  v.xmin += o.origin[0] - part_xmin;
  // Shifts by the part's old corner, not the padded one. If padding moved ymin from 0 to -5, an
  // origin of 20 puts the raster at 15 and the part at 20.
  v.ymin += o.origin[1] - part_ymin;
  // Shorter travel within each stage: every segment of a stage before every one of the next.
  kel_order_travel travel = {0, 0};
  if (ordered) {
    std::vector<std::vector<uint32_t>> by_stage;
    for (uint32_t k = 0; k < plan.stage.size(); ++k) {
      // Grows on demand, as the segments needn't come in the order of their stages.
      if (plan.stage[k] >= by_stage.size()) by_stage.resize(plan.stage[k] + 1);
      by_stage[plan.stage[k]].push_back(k);
    }
    std::vector<kel_order_rule> rules;
    // Only neighbouring stages are linked; the rest follows from the chain, so stage numbers must
    // have no gaps. Stages of 2, 3 and 4 segments give 6 + 12 = 18 rules. Writing t + 1 < size()
    // avoids the wraparound of size() - 1 when there are no stages.
    for (size_t t = 0; t + 1 < by_stage.size(); ++t)
      for (uint32_t a : by_stage[t])
        for (uint32_t b : by_stage[t + 1]) rules.push_back({a, b});
    kel_order_settings order;
    order.direction = direction;
    order.nested = 0;
    // Only a pointer is handed over, so rules must stay alive and unchanged until kel_order_path
    // returns.
    order.rules = rules.data();
    order.rule_count = rules.size();
    // Changes the order in v itself, so it has to come before the measuring and the writing, which
    // both follow the stored order.
    travel = kel_order_path(&v, &order);
  }

  phase rough, finish;
  extent e;
  measure(&v, plan, direction, m.units, z_up, &rough, &finish, &e);
  rough.seconds = seconds(rough, m, o.speed);
  finish.seconds = seconds(finish, m, o.speed);
  // Skipped when a point didn't convert, as the extent is then only partial, or when nothing is
  // cut.
  if (e.complete && rough.points + finish.points &&
      !(e.low[0] >= 0 && e.low[1] >= 0 && e.high[0] <= m.area[0] && e.high[1] <= m.area[1])) {
    snprintf(line, sizeof line,
             "job leaves the work area of the %s (%.1f x %.1f mm): x %.2f to %.2f mm, y %.2f to %.2f mm",
             m.name.c_str(), m.area[0], m.area[1], e.low[0], e.high[0], e.low[1], e.high[1]);
    // The origin that moves the tool's reach into the area, on whole hundredths outward.
    std::string hint = " (--force to write anyway)";
    double at[2];
    bool fits = true;
    for (int k = 0; k < 2; ++k) {
      // The move below overshoots by up to 0.02 mm, so the job must have that much room to spare
      // or it could leave at the other side.
      fits = fits && e.high[k] - e.low[k] + 0.02 <= m.area[k];
      // Rounds away from the edge with a hundredth to spare: a low of -1.234 moves by 1.25, and a
      // high of 101.5 on an area of 100 by -1.51.
      const double move = e.low[k] < 0            ? std::ceil(-e.low[k] * 100 + 1) / 100
                          : e.high[k] > m.area[k] ? -std::ceil((e.high[k] - m.area[k]) * 100 + 1) / 100
                                                  : 0;
      // The measured extent already includes the given origin, so the move is added to it.
      at[k] = o.origin[k] + move;
    }
    if (fits) {
      char text[128];
      snprintf(text, sizeof text, " (--origin %.2f,%.2f would fit it; --force to write anyway)", at[0], at[1]);
      hint = text;
    }
    check(false, line, hint);
  }
  snprintf(line, sizeof line, "depth %.3f mm to %.3f mm leaves the %s's %.1f mm of z travel", v.zmin, z_up,
           m.name.c_str(), m.area[2]);
  // Compares the whole stroke, from the travel height down to the deepest cut: z_up 2 and zmin -30
  // need 32 mm.
  check(z_up - v.zmin <= m.area[2], line);

  // A .path output keeps the job on its grid, for kel preview and kel plot.
  const bool path_output = is_path_file(o.trace.output);
  without_reports([&] {
    if (path_output)
      kel_write_path(&v, o.trace.output.c_str());
    else
      write_machine_file(&v, o.trace.output, m, o.speed, direction, z_up);
  });
  stage("wrote %s", o.trace.output.c_str());

  const unsigned long segments = rough.segments + finish.segments, points = rough.points + finish.points;
  const double total = rough.seconds + finish.seconds;
  if (summary)
    *summary = {o.trace.output,
                m.name,
                m.gcode(),
                m.units,
                segments,
                points,
                rough.cutting + finish.cutting,
                rough.travel + finish.travel,
                total,
                o.speed,
                m.rapid,
                0,
                {}};
  if (path_output)
    kel::report("wrote %s for the %s (a .path on a grid of %u x %u x %u)\n", o.trace.output.c_str(), m.name.c_str(),
                v.nx, v.ny, v.nz);
  else if (m.gcode())
    kel::report("wrote %s for the %s (G-code, mm)\n", o.trace.output.c_str(), m.name.c_str());
  else
    kel::report("wrote %s for the %s (%g mm per unit)\n", o.trace.output.c_str(), m.name.c_str(), 1 / m.units);
  kel::report("   part: %.2f x %.2f x %.2f mm, a height map of %u x %u px at %g px/mm seen along %s\n", size[0],
              size[1], size[2], pixels[0], pixels[1], double(p.resolution), p.view.c_str());
  // The stock is higher than the part by stock_top. Subtracting from 0.0 rather than negating
  // keeps a stock_top of 0 from printing as -0.000.
  kel::report("   stock: %.2f x %.2f x %.2f mm, its top at z 0, the part's top at %.3f mm\n", size[0], size[1],
              size[2] + s.stock_top, 0.0 - s.stock_top);
  if (s.rough) {
    // front() and back() below are undefined on an empty list, so a rough without levels gets its
    // own line.
    if (plan.levels.empty())
      kel::report("   rough: no level above the allowance of %.3f mm\n", s.allowance);
    else
      kel::report("   rough: %g mm flat end mill, %u levels of %.3f mm from %.3f to %.3f mm, allowance %.3f mm\n",
                  s.rough_tool, unsigned(plan.levels.size()), plan.step, plan.levels.front(), plan.levels.back(),
                  s.allowance);
    kel::report("      segments: %lu, points: %lu, cutting: %.1f mm, travel: %.1f mm, time: %s\n", rough.segments,
                rough.points, rough.cutting, rough.travel, duration(rough.seconds).c_str());
  }
  if (s.finish) {
    // Lines along y are spaced in x and so use the x pixel; x and xy use the y pixel. This reports
    // the spacing in whole pixels as planned, not as asked: 3 pixels of 0.1 mm are 0.3 mm.
    const double spacing = plan.line_pixels * plan.pixel[s.finish_direction == kel_part_y ? 0 : 1];
    kel::report("   finish: %g mm %s end mill along %s, lines %.3f mm apart, tolerance %.3f mm\n", s.finish_tool,
                s.finish_shape == kel_tool_ball ? "ball" : "flat", p.finish_direction.c_str(), spacing, s.tolerance);
    kel::report("      segments: %lu, points: %lu, cutting: %.1f mm, travel: %.1f mm, time: %s\n", finish.segments,
                finish.points, finish.cutting, finish.travel, duration(finish.seconds).c_str());
  }
  // Without points the extent is still infinite.
  if (points)
    kel::report("   extent: x %.2f to %.2f mm, y %.2f to %.2f mm, z %.3f to %.3f mm\n", e.low[0], e.high[0], e.low[1],
                e.high[1], e.low[2], e.high[2]);
  kel::report("   estimated time: %s\n", time_text(total, o.speed, m.rapid).c_str());
  if (ordered) kel::report("   travel: %.1f mm in the stored order, %.1f mm ordered\n", travel.stored, travel.ordered);
  if (!o.preview.empty()) {
    // The job in colour over the padded height map, on the job's grid.
    without_reports([&] {
      // The copy serves as the picture's artwork while v remains the job drawn over it, and v is
      // still needed for the surface below.
      kel_vars art = v;
      uint8_t **picture = kel_overlay_path(&art, &v, direction, 3);
      kel_write_png_rgb(&art, o.preview.c_str(), picture);
    });
    kel::report("   preview: %s\n", o.preview.c_str());
  }
  if (!p.surface.empty()) {
    // In the job's z the stock's top is 0, so the part's top, the picture's full scale, is at
    // -stock_top.
    without_reports([&] { write_surface(v, plan, s, -s.stock_top, p.surface); });
    kel::report("   surface: %s\n", p.surface.c_str());
  }
  return 0;
}

}  // namespace cli
