// kel mill: a board image or a .path file to the machine's file (RML or G-code), checked against
// the machine's definition.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/paths/walk.h"
#include "kel/support/grid_map.h"
#include "kel/support/messages.h"
#include "kel/support/text.h"
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"
#include "tolvar_imodela/rml.h"

namespace cli {

namespace {

// Every job is written with the grid's last row at ymin (kel_rows_true), so jobs of one board at
// different resolutions register; the checks below measure those coordinates.
constexpr kel_row_placement rows = kel_rows_true;

// What the job does, in mm, at the RML coordinates the writer writes. complete is false when
// a point has none (the writer refuses it: a dof other than 2 or 3, a grid too small, a point
// beyond 32 bits); the job is then measured up to that point.
struct job {
  unsigned long segments = 0, points = 0;
  double cutting = 0, travel = 0;
  double down = 0, up = 0;  // from the travel height to each segment's first point, from its last back up
  double low[2] = {HUGE_VAL, HUGE_VAL}, high[2] = {-HUGE_VAL, -HUGE_VAL};
  bool complete = true;
};

job measure(const kel_vars *v, int direction, double units, double z_up = 0) {
  job j;
  const kel::grid_map grid(v, units, rows);
  const int dof = v->path ? v->path->dof : 0;
  const bool writable = v->nx >= 2 && v->ny >= 2 && (dof == 2 || dof == 3);  // what the writer takes
  bool moved = false;
  double last[3] = {0, 0, 0};
  // Segments and points in the order the writers emit them.
  kel::visit_job(
      v->path, direction,
      [&](const kel_point_type *p, bool first) {
        if (!j.complete) return;
        if (first) ++j.segments;
        int32_t X, Y, Z;
        j.complete =
            writable && grid.xy(kel::axis(p, 0), kel::axis(p, 1), &X, &Y) && (dof == 2 || grid.z(kel::axis(p, 2), &Z));
        if (!j.complete) return;
        // A two-axis job cuts at zmin throughout.
        double at[3] = {grid.mm(X), grid.mm(Y), dof == 3 ? grid.mm(Z) : v->zmin};
        for (int k = 0; k < 2; ++k) {
          j.low[k] = std::fmin(j.low[k], at[k]);
          j.high[k] = std::fmax(j.high[k], at[k]);
        }
        if (first) {
          if (moved) j.up += z_up - last[2];
          j.travel += moved ? std::hypot(at[0] - last[0], at[1] - last[1]) : 0;
          j.down += z_up - at[2];
        } else {
          j.cutting += std::sqrt((at[0] - last[0]) * (at[0] - last[0]) + (at[1] - last[1]) * (at[1] - last[1]) +
                                 (at[2] - last[2]) * (at[2] - last[2]));
        }
        moved = true;
        ++j.points;
        for (int k = 0; k < 3; ++k) last[k] = at[k];
      },
      [] {});
  if (moved) j.up += z_up - last[2];
  return j;
}

bool inside(const job &j, const machine_profile &m) {
  return j.low[0] >= 0 && j.low[1] >= 0 && j.high[0] <= m.area[0] && j.high[1] <= m.area[1];
}

// A length in mm as --origin takes it: at most three decimals, without trailing zeros.
std::string mm_text(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.3f", value);
  std::string t = text;
  t.erase(t.find_last_not_of('0') + 1);
  if (t.back() == '.') t.pop_back();
  return t == "-0" ? "0" : t;
}

// The origin, as the "X,Y" text --origin takes, at which the job lies in the work area: each
// axis that leaves it moved by the least that brings it in, the text read back and the job
// measured there as it would be written (one unit further in at a time, for the truncation of
// the written coordinates). pad is how far the grid's origin lies from the job's origin (a
// cut-out's padding). Empty when the job is larger than the area.
std::string fitting_origin(kel_vars v, const job &j, int direction, const machine_profile &m, const double pad[2]) {
  double base[2] = {v.xmin - pad[0], v.ymin - pad[1]}, shift[2], inward[2];
  for (int k = 0; k < 2; ++k) {
    if (j.high[k] - j.low[k] > m.area[k]) return "";
    shift[k] = j.low[k] < 0 ? -j.low[k] : j.high[k] > m.area[k] ? m.area[k] - j.high[k] : 0;
    inward[k] = shift[k] > 0 ? 1 / m.units : shift[k] < 0 ? -1 / m.units : 0;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string text[2];
    for (int k = 0; k < 2; ++k) text[k] = mm_text(base[k] + shift[k] + attempt * inward[k]);
    v.xmin = std::strtod(text[0].c_str(), nullptr) + pad[0];
    v.ymin = std::strtod(text[1].c_str(), nullptr) + pad[1];
    const job there = measure(&v, direction, m.units);
    if (there.complete && inside(there, m)) return text[0] + "," + text[1];
  }
  return "";
}

// Writes the job in the machine's dialect.
void write_job(kel_vars *v, const std::string &name, const machine_profile &m, double speed, int direction,
               double z_up) {
  if (!m.gcode()) {
    kel_write_rml_mapped(v, name.c_str(), float(speed), direction, float(z_up), m.units, KEL_OOPS, rows);
    return;
  }
  // Feed and plunge in mm/min; the plunge never faster than the cut.
  const kel_gcode_settings settings = {speed * 60,
                                       std::fmin(speed, m.plunge) * 60,
                                       m.spindle,
                                       m.dwell,
                                       z_up,
                                       m.start.empty() ? nullptr : m.start.c_str(),
                                       m.end.empty() ? nullptr : m.end.c_str()};
  kel_write_gcode(v, name.c_str(), &settings, direction);
}

}  // namespace

void write_machine_file(kel_vars *v, const std::string &name, const machine_profile &m, double speed, int direction,
                        double z_up) {
  write_job(v, name, m, speed, direction, z_up);
}

int mill(const mill_options &o) { return run_mill(o, nullptr); }

double job_seconds(double cutting, double travel, double down, double up, const machine_profile &m, double speed) {
  if (m.rapid > 0)
    return cutting / speed + down / (m.gcode() ? std::fmin(speed, m.plunge) : speed) + (travel + up) / m.rapid;
  return (cutting + travel + down + up) / speed;
}

std::string duration(double seconds) {
  const long whole = std::lround(seconds);
  char text[64];
  snprintf(text, sizeof text, "%ld s (%ld min %02ld s)", whole, whole / 60, whole % 60);
  return text;
}

std::string time_text(double seconds, double speed, double rapid) {
  char text[128];
  if (rapid > 0)
    snprintf(text, sizeof text, "%s at %.1f mm/s, rapids at %.1f mm/s", duration(seconds).c_str(), speed, rapid);
  else
    snprintf(text, sizeof text, "%s at %.1f mm/s", duration(seconds).c_str(), speed);
  return text;
}

int cut_direction(const mill_options &o, const machine_profile &m) {
  require(std::isfinite(o.speed) && o.speed > 0, "--speed", "a finite speed above 0 mm/s", shown(o.speed));
  if (!m.gcode() && kel_rml_speed_stalls(o.speed))
    usage("--speed " + shown(o.speed) + " mm/s is written as 0.0 mm/s, which stalls the machine");
  if (o.direction == "climb") return 1;
  if (o.direction != "conventional") usage("unknown direction \"" + o.direction + "\" (climb or conventional)");
  return 0;
}

void machine_limit(bool force, bool ok, const std::string &what, const std::string &hint) {
  if (ok) return;
  if (force) {
    kel::notice("kel: %s; writing anyway (--force)\n", what.c_str());
    return;
  }
  refuse(what + hint);
}

void check_speeds(const mill_options &o, const machine_profile &m, double z_up) {
  char line[512];
  snprintf(line, sizeof line, "speed %.1f mm/s is above the %s's fastest, %.1f mm/s", double(o.speed), m.name.c_str(),
           m.fastest);
  machine_limit(o.force, o.speed <= m.fastest, line);
  // RML plunges at the cutting speed; G-code at the machine's plunge speed where that is slower.
  if (!m.gcode()) {
    snprintf(line, sizeof line, "speed %.1f mm/s is above the %s's fastest plunge, %.1f mm/s", double(o.speed),
             m.name.c_str(), m.plunge);
    machine_limit(o.force, o.speed <= m.plunge, line);
  }
  snprintf(line, sizeof line, "travel height %.3f mm is below the surface (0)", z_up);
  machine_limit(o.force, z_up >= 0, line);
}

int run_mill(const mill_options &o, job_summary *summary) {
  if (is_mesh_file(o.trace.input)) return run_part(o, summary);
  distinct(o.trace.output, {o.trace.input});
  if (!o.trace.holes.empty()) distinct(o.trace.output, {o.trace.holes});
  if (!o.preview.empty()) distinct(o.preview, {o.trace.input, o.trace.output});
  if (!o.preview.empty() && !o.trace.holes.empty()) distinct(o.preview, {o.trace.holes});
  const machine_profile machine = find_machine(o.machine);
  const machine_profile *m = &machine;
  const int direction = cut_direction(o, *m);
  require(std::isfinite(o.zmin), "--zmin", "a finite depth in mm", shown(o.zmin));
  require(std::isfinite(o.z_up), "--z-up", "a finite height in mm", shown(o.z_up));
  require(std::isfinite(o.origin[0]) && std::isfinite(o.origin[1]), "--origin", "finite, in mm",
          shown(o.origin[0]) + "," + shown(o.origin[1]));
  check_trace(o.trace);
  check_tabs(o.trace);
  const bool levels = o.trace.depth_given;
  if (levels && o.zmin_given) usage("--zmin and --depth both set the cut depth: give one of them");
  const bool ordered = short_order(o.trace);
  const double z_up = o.z_up_given ? double(o.z_up) : m->z_up;

  char line[512];
  auto check = [&](bool ok, const std::string &what, const std::string &hint = forced) {
    machine_limit(o.force, ok, what, hint);
  };
  check_speeds(o, *m, z_up);
  // A depth at or above the surface cuts nothing; a .path file's own depth is known once read.
  auto depth = [&](double zmin) {
    check(zmin < 0, "cut depth " + (zmin == 0 ? std::string("0") : shown(zmin)) + " mm cuts nothing: give --zmin", "");
  };
  const bool path_file = is_path_file(o.trace.input);
  if (path_file && o.trace.drill)
    usage("--drill finds the holes of an image, and " + o.trace.input + " is a .path file");
  if (path_file && !o.trace.holes.empty())
    usage("--holes adds holes to an image, and " + o.trace.input + " is a .path file");
  if (!levels && (o.zmin_given || !path_file)) depth(o.zmin);

  kel_vars v;
  traced_job run;
  if (path_file) {
    v = init_vars();
    kel_read_path(&v, o.trace.input.c_str());
    path_stage("read", o.trace.input, v);
    if (levels) {
      if (!v.path || v.path->dof != 2)
        usage("--depth cuts the contours of a two-axis path, and " + o.trace.input + " is not one");
      run.group = kel_cut_levels(&v, o.trace.depth, o.trace.step_given ? o.trace.step : o.trace.depth).group;
    } else if (!o.zmin_given) {
      depth(v.zmin);
    }
  } else {
    v = trace_image(o.trace, &run);
  }
  const int passes_traced = run.passes;
  // Tabs split levels, which renumbers segments: the drills, named by index in their rules,
  // come after.
  const kel_tabs tabs = cut_tabs(&v, o.trace, &run.group, direction);
  if (!path_file) drill(&v, &run, o.trace, direction);
  std::vector<kel_order_rule> rules = tabs.rules;
  rules.insert(rules.end(), run.drilled.rules.begin(), run.drilled.rules.end());
  const kel_vars traced = v;  // on the image's grid, before the origin moves it, for the preview
  if (!levels && (o.zmin_given || !path_file)) v.zmin = o.zmin;
  if (o.origin_given || !path_file) {
    // The padding of a cut-out's raster moved the grid's origin; the image's pixels stay put.
    v.xmin = o.origin[0] + run.shift[0];
    v.ymin = o.origin[1] + run.shift[1];
  }

  const double stored_travel = ordered ? measure(&v, direction, m->units).travel : 0;
  if (ordered) {
    kel_order_settings order;
    order.direction = direction;
    if (!run.group.empty()) order.group = run.group.data();
    order.rules = rules.data();
    order.rule_count = rules.size();
    kel_order_path(&v, &order);
  }
  job j = measure(&v, direction, m->units, z_up);
  // A job with a point the writer cannot map is left to the writer's refusal.
  if (j.points && j.complete && !inside(j, *m)) {
    snprintf(line, sizeof line,
             "job leaves the work area of the %s (%.1f x %.1f mm): x %.2f to %.2f mm, y %.2f to %.2f mm",
             m->name.c_str(), m->area[0], m->area[1], j.low[0], j.high[0], j.low[1], j.high[1]);
    const std::string fits = fitting_origin(v, j, direction, *m, run.shift);
    check(
        false, line,
        fits.empty() ? " (--force to write anyway)" : " (--origin " + fits + " would fit it; --force to write anyway)");
  }
  snprintf(line, sizeof line, "depth %.3f mm to %.3f mm leaves the %s's %.1f mm of z travel", v.zmin, z_up,
           m->name.c_str(), m->area[2]);
  check(z_up - v.zmin <= m->area[2], line);

  // The writer's own report counts moves after each segment's first point; the job report below
  // is the one report of the job, its counts those of the file's commands.
  without_reports([&] { write_job(&v, o.trace.output, *m, o.speed, direction, z_up); });
  stage("wrote %s, %lu segments, %lu points", o.trace.output.c_str(), j.segments, j.points);

  // The tool goes down from the travel height to each segment's first point and back up from its
  // last.
  const double speed = o.speed, seconds = job_seconds(j.cutting, j.travel, j.down, j.up, *m, speed);
  if (summary)
    *summary = {o.trace.output, m->name, m->gcode(), m->units, j.segments,    j.points, j.cutting,
                j.travel,       seconds, speed,      m->rapid, passes_traced, {}};
  if (m->gcode())
    kel::report("wrote %s for the %s (G-code, mm)\n", o.trace.output.c_str(), m->name.c_str());
  else
    kel::report("wrote %s for the %s (%g mm per unit)\n", o.trace.output.c_str(), m->name.c_str(), 1 / m->units);
  kel::report("   segments: %lu, points: %lu\n", j.segments, j.points);
  kel::report("   cutting: %.1f mm, travel: %.1f mm\n", j.cutting, j.travel);
  if (j.points)
    kel::report("   extent: x %.2f to %.2f mm, y %.2f to %.2f mm\n", j.low[0], j.high[0], j.low[1], j.high[1]);
  kel::report("   estimated time: %s\n", time_text(seconds, speed, m->rapid).c_str());
  if (!path_file && o.trace.passes == 0) kel::report("   passes: %d, until no contour was left\n", passes_traced);
  // Hole centres as the machine file places them.
  const std::string holes = holes_line(run, o.trace, [&](const kel_hole &h, double mm[2]) {
    const kel::grid_map grid(&v, m->units, rows);
    int32_t X = 0, Y = 0;
    grid.xy(h.x, h.y, &X, &Y);
    mm[0] = grid.mm(X);
    mm[1] = grid.mm(Y);
  });
  if (!holes.empty()) {
    kel::report("   %s\n", holes.c_str());
    if (summary) summary->lines.push_back(holes);
  }
  if (o.trace.tabs_given) {
    const std::string line = tabs_line(tabs, v, m->units);
    kel::report("   %s\n", line.c_str());
    if (summary) summary->lines.push_back(line);
  }
  if (ordered) kel::report("   travel: %.1f mm in the stored order, %.1f mm ordered\n", stored_travel, j.travel);
  if (!o.preview.empty()) {
    without_reports([&] {
      job_preview(traced, path_file ? "" : o.trace.input, o.trace.dpi, o.trace.invert, direction, o.preview);
    });
    kel::report("   preview: %s\n", o.preview.c_str());
  }
  return 0;
}

}  // namespace cli
