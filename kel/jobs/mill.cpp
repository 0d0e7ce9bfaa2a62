// kel mill: a board image or a .path file to the machine's file (RML or G-code), checked against
// the machine, with one report; and the colour picture of a job over its artwork.
#include "kel/jobs/mill.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kel/jobs/measure.h"
#include "kel/jobs/part_job.h"
#include "kel/jobs/settings.h"
#include "kel/support/fatal.h"
#include "kel/support/grid_map.h"
#include "kel/support/messages.h"
#include "kel/support/output.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/text.h"

namespace {

constexpr kel_row_placement rows = kel_rows_true;

// The width in pixels of the cut lines of a picture drawn without a tool; travel is one pixel.
constexpr int cut_width = 3;

// Refuses, before anything is read, an output that is one of the inputs.
void distinct(const std::string &output, std::initializer_list<std::string> inputs) {
  for (const std::string &input : inputs)
    if (!input.empty() && kel::same_file(input.c_str(), output.c_str()))
      kel_refuse("can't write " + output + ": it is the input file");
}

// The extension of a file's name, from its last dot (not a leading one), or empty.
std::string extension(const std::string &name) {
  const size_t slash = name.rfind('/'), start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot <= start ? "" : name.substr(dot);
}

// Refuses, before anything is read, an output whose name says another format than the job
// writes: .path for the toolpath, .rml for an RML machine, .nc, .ngc, .gcode or .tap for a
// G-code one (any case), or "-" for standard output.
void check_output_name(const kel_mill_settings &s) {
  const std::string &out = s.output;
  if (out == "-") return;
  const kel_machine &m = s.machine;
  const std::string given = extension(out), stem = out.substr(0, out.size() - given.size());
  std::string ext = given;
  for (char &c : ext) c = char(std::tolower((unsigned char)c));
  const std::string named = stem + (m.gcode() ? ".nc" : ".rml");
  if (ext == ".path") {
    if (given != ".path")
      kel_refuse(out + " is a toolpath name that kel reads back only in lower case: name it " + stem + ".path");
    return;
  }
  const bool rml = ext == ".rml", gcode = ext == ".nc" || ext == ".ngc" || ext == ".gcode" || ext == ".tap";
  if (rml && m.gcode())
    kel_refuse(out + " is an RML name, but the " + m.name + " speaks G-code: name it " + named +
               ", or choose an RML machine");
  if (gcode && !m.gcode())
    kel_refuse(out + " is a G-code name, but the " + m.name + " speaks RML: name it " + named +
               ", or choose a G-code machine");
  if (!rml && !gcode)
    kel_refuse(out + (given.empty() ? " has no extension" : " ends in " + given) +
               ", which names no machine file: name it " + named + " for the " + m.name + ", or " + stem +
               ".path for the toolpath");
}

// Refuses, before anything is written, a second output of the job that is the first.
void check_distinct_outputs(const kel_mill_settings &s) {
  if (!s.preview.empty() && kel::same_output(s.preview, s.output))
    kel_refuse("can't write " + s.preview + ": it is the output file");
  if (!s.part.surface.empty())
    for (const std::string *other : {&s.output, &s.preview})
      if (!other->empty() && kel::same_output(s.part.surface, *other))
        kel_refuse("can't write " + s.part.surface + ": it is the " + (other == &s.output ? "output file" : "preview"));
}

// The travel height of the job: given, else the machine's.
double travel_height(const kel_mill_settings &s) { return s.z_up ? double(*s.z_up) : s.machine.z_up; }

// Refuses a cut depth at or above the surface, or written there at the machine's unit, which
// cuts nothing.
void check_depth(const kel_mill_settings &s, double zmin) {
  const std::string depth = "cut depth " + kel::exact(zmin, 0) + " mm";
  if (!(zmin < 0)) {
    kel::machine_limit(s.force, false, depth + " cuts nothing: give --zmin", "");
    return;
  }
  const double written = kel::written_depth(zmin, s.machine);
  kel::machine_limit(s.force, written < 0,
                     depth + " is written as " + kel::exact(written, 0) + " mm on " + kel::machine_unit(s.machine) +
                         ", which cuts nothing: give --zmin",
                     "");
}

// Refuses levels whose first (shallowest) level is written at the surface: the grid's level of
// -step (kel_cut_levels puts every level on one) mapped as the writers map it.
void check_levels(const kel_mill_settings &s, const kel_vars &v) {
  const kel_isolate_settings &t = s.isolate;
  const double depth = *t.depth, first = std::fmin(t.step.value_or(depth), depth);
  if (v.nz < 2 || !(v.dz > 0)) return;
  const double level = std::round((-first - v.zmin) / (v.dz / (double(v.nz) - 1)));
  int32_t Z = 0;
  if (!kel::grid_map(&v, s.machine.units, ::rows).z(int32_t(level), &Z) || Z < 0) return;
  const std::string where = " is written as " + kel::exact(Z / s.machine.units, 0) + " mm on " +
                            kel::machine_unit(s.machine) + ", which cuts nothing: give ";
  kel::machine_limit(s.force, false,
                     first < depth ? "first level " + kel::exact(first, 0) + " mm of --step" + where + "a larger --step"
                                   : "cut depth " + kel::exact(depth, 0) + " mm" + where + "--depth",
                     "");
}

// The job's report after the writer's: the machine, the counts, lengths, extent and time.
void report_job(const kel_mill_settings &s, const std::string &output, const kel_vars &v, const kel_job_measure &j,
                double seconds) {
  const kel_machine &m = s.machine;
  const kel_job_figures &f = j.phases[0];
  kel::report_written(output, m, v);
  kel::report("   segments: %lu, points: %lu\n", f.segments, f.points);
  kel::report("   cutting: %.1f mm, travel: %.1f mm\n", f.cutting, f.travel);
  if (f.points)
    kel::report("   extent: x %.2f to %.2f mm, y %.2f to %.2f mm\n", j.low[0], j.high[0], j.low[1], j.high[1]);
  kel::report("   estimated time: %s\n", kel_time_text(seconds, s.speed, m.rapid).c_str());
}

// The fine tool's job of an image's traces, placed, ordered and measured as the main job, and
// the copper both tools leave joined.
void plan_fine(const kel_mill_settings &s, kel::mill_plan &plan, const kel::grid_map &placed) {
  const kel_isolate_settings &t = s.isolate;
  const kel_machine &m = s.machine;
  kel_vars &v = plan.job.job;
  plan.fine = kel_fine_isolation(&t, plan.job, plan.joined, s.fine_width, s.direction);
  kel_vars &fine = plan.fine.job;
  plan.fine_cuts = fine.path && fine.path->first;
  plan.after = plan.joined;
  if (plan.fine_cuts) {
    fine.zmin = v.zmin;
    const std::array<double, 2> origin = s.origin.value_or(std::array<double, 2>{0, 0});
    fine.xmin = origin[0] + plan.fine.shift[0] + 0.5 / m.units;
    fine.ymin = origin[1] + plan.fine.shift[1] + 0.5 / m.units;
    if (t.order) kel_order_isolation(&plan.fine, s.direction);
    kel_drop_repeated_points(&fine, m.units);
    plan.fine_measure = kel_measure_job(&fine, s.direction, m.units, plan.z_up);
    const kel_vars *jobs[2] = {&v, &fine};
    const double tools[2] = {t.tool, s.fine_width};
    plan.after = kel_joined_nets_of(&plan.job.copper, jobs, tools, 2, t.offset);
  }
  kel::stage("fine tool: %zu segments, joined copper after it: %zu places",
             plan.fine_cuts ? plan.fine_measure.phases[0].segments : 0, plan.after.size());
  if (plan.after.empty()) {
    plan.after_line = plan.fine_cuts ? "joined copper: none after the fine tool"
                                     : "fine tool: not needed, the main tool reaches every copper edge";
    return;
  }
  plan.after_line = "joined copper after the fine tool: " +
                    kel_joined_nets_line(plan.after, s.fine_width, [&](const kel_joined_net &n, double mm[2]) {
                      int32_t X = 0, Y = 0;
                      placed.xy(n.column, n.row, &X, &Y);
                      mm[0] = placed.mm(X);
                      mm[1] = placed.mm(Y);
                    });
}

// What a flat tool of the isolation's diameter is, or the tool file's tool.
std::string tool_text(const kel_mill_settings &s) {
  return s.bit ? kel_tool_text(*s.bit) : kel::printed("%g mm flat end mill", double(s.isolate.tool));
}

}  // namespace

namespace kel {

mill_plan plan_mill(const kel_mill_settings &s, bool area) {
  const kel_isolate_settings &t = s.isolate;
  const kel_machine &m = s.machine;
  distinct(s.output, {t.input, t.holes});
  if (!s.preview.empty()) distinct(s.preview, {t.input, s.output, t.holes});
  if (const std::optional<kel_setting_fault> f = kel_check_mill(&s)) kel_refuse("mill: " + kel_fault_line(*f));
  mill_plan plan;
  const double z_up = plan.z_up = travel_height(s);
  kel::check_speeds(m, s.speed, z_up, s.force);
  const bool path_file = kel::is_path_file(t.input), levels = t.depth.has_value();
  // A .path file's own depth is known once it is read.
  if (!levels && (s.zmin || !path_file)) check_depth(s, s.zmin.value_or(-0.1));

  // Smooth contours as arcs where the machine takes them.
  kel_isolate_settings traced = t;
  traced.arcs = m.gcode() && m.arcs;
  plan.job = kel_isolate(&traced, s.direction);
  kel_isolation &job = plan.job;
  kel_vars &v = job.job;
  if (path_file && !levels && !s.zmin) check_depth(s, v.zmin);
  plan.traced = v;  // shares the path; its grid stays the image's
  if (!levels && (s.zmin || !path_file)) v.zmin = s.zmin.value_or(-0.1);
  // The grid's origin from the job's: an image's pixel centres at their places (its padding and
  // half a pixel), and half a machine unit more, so that the writers' truncation of each
  // coordinate puts it at the nearest unit.
  const double half = path_file ? 0 : 0.5 / m.units;
  const double pad[2] = {job.shift[0] + half, job.shift[1] + half};
  if (s.origin || !path_file) {
    const std::array<double, 2> origin = s.origin.value_or(std::array<double, 2>{0, 0});
    v.xmin = origin[0] + pad[0];
    v.ymin = origin[1] + pad[1];
  }
  plan.stored = t.order ? kel_measure_job(&v, s.direction, m.units, 0).phases[0].travel : 0;
  if (t.order) kel_order_isolation(&job, s.direction);
  if (!kel::is_path_file(s.output)) kel_drop_repeated_points(&v, m.units);
  plan.measure = kel_measure_job(&v, s.direction, m.units, z_up);
  std::copy(pad, pad + 2, plan.pad);
  if (levels) check_levels(s, v);
  if (area)
    kel::check_area(v, plan.measure, s.direction, m, pad, z_up, s.force);
  else
    kel::check_z_travel(v.zmin, z_up, m, s.force);
  // Copper regions that an image's traces leave joined, placed as the machine file places them;
  // refused with strict before anything is written.
  if (!path_file && !levels) {
    plan.joined = kel_joined_nets(&job.copper, &v, t.tool, t.offset);
    kel::stage("joined copper: %zu place%s", plan.joined.size(), plan.joined.size() == 1 ? "" : "s");
  }
  const kel::grid_map placed(&v, m.units, ::rows);
  plan.joins = kel_joined_nets_line(plan.joined, t.tool, [&](const kel_joined_net &n, double mm[2]) {
    int32_t X = 0, Y = 0;
    placed.xy(n.column, n.row, &X, &Y);
    mm[0] = placed.mm(X);
    mm[1] = placed.mm(Y);
  });
  if (s.fine_tool && !path_file && !levels) plan_fine(s, plan, placed);
  if (s.strict && !(s.fine_tool ? plan.after : plan.joined).empty())
    kel_refuse(s.fine_tool ? plan.after_line : plan.joins);
  return plan;
}

kel_mill_result write_mill(const kel_mill_settings &s, mill_plan &plan) {
  const kel_isolate_settings &t = s.isolate;
  const kel_machine &m = s.machine;
  kel_isolation &job = plan.job;
  kel_vars &v = job.job;
  const kel_job_measure &j = plan.measure;
  const bool path_file = kel::is_path_file(t.input);

  // The writer's own report counts moves after each segment's first point; the job report below
  // is the one report of the job, its counts those of the file's commands.
  // A .path output is the job on its grid, as the machine file would place it.
  // With a fine tool, its job after the main one: a tool change, or a file for each tool.
  std::vector<std::string> files = {s.output};
  kel_tool_job tools[2];
  if (plan.fine_cuts) {
    tools[0] = {&v, tool_text(s), 1, "main", ""};
    tools[1] = {&plan.fine.job, kel_tool_text(*s.fine_tool), 2, "fine", "zero it on the copper's surface"};
  }
  kel::without_reports([&] {
    if (kel::is_path_file(s.output))
      kel_write_path(&v, s.output.c_str());
    else if (plan.fine_cuts)
      files = kel_write_tool_jobs(tools, 2, s.output, &m, s.speed, s.direction, plan.z_up);
    else
      kel_write_machine_file(&v, s.output.c_str(), &m, s.speed, s.direction, plan.z_up);
  });
  const std::string written = files.size() > 1 ? files[0] + " and " + files[1] : files[0];
  const kel_job_figures &f = j.phases[0];
  kel::stage("wrote %s, %lu segments, %lu points", written.c_str(), f.segments, f.points);

  kel_mill_result result;
  result.output = written;
  result.figures = f;
  result.seconds = kel_job_seconds(f, m, s.speed);
  result.passes = job.passes;
  report_job(s, written, v, j, result.seconds);
  if (!path_file && t.passes == 0) kel::report("   passes: %d, until no contour was left\n", job.passes);
  // Hole centres as the machine file places them.
  const kel::grid_map grid(&v, m.units, ::rows);
  const std::string holes = kel_holes_line(job, t, [&](const kel_hole &h, double mm[2]) {
    int32_t X = 0, Y = 0;
    grid.xy(h.x, h.y, &X, &Y);
    mm[0] = grid.mm(X);
    mm[1] = grid.mm(Y);
  });
  if (!path_file) {
    const std::string specks = kel_specks_line(job, t);
    if (!specks.empty()) result.lines.push_back(specks);
  }
  const std::string tool = kel_tool_line(s);
  if (!tool.empty()) result.lines.insert(result.lines.begin(), tool);
  if (!holes.empty()) result.lines.push_back(holes);
  if (plan.fine_cuts)
    result.lines.insert(result.lines.begin(),
                        "main tool: " + tools[0].tool + " (T1)" + (files.size() > 1 ? ", in " + files[0] : ""));
  if (!plan.joins.empty()) result.lines.push_back(plan.joins);
  result.joined = s.fine_tool ? plan.after : plan.joined;
  if (t.tabs) result.lines.push_back(kel_tabs_line(job.tabs, v, m.units));
  for (const std::string &line : result.lines) kel::report("   %s\n", line.c_str());
  if (t.order) kel::report("   travel: %.1f mm in the stored order, %.1f mm ordered\n", plan.stored, f.travel);
  if (plan.fine_cuts) {
    // The fine tool's job, its figures indented under it.
    const kel_job_figures &g = plan.fine_measure.phases[0];
    const double seconds = kel_job_seconds(g, m, s.speed);
    std::vector<std::string> lines = {
        "fine tool: " + tools[1].tool + " (T2), cut " + kel::printed("%.2f", s.fine_width) + " mm wide" +
            (files.size() > 1 ? ", in " + files[1] : ", after a tool change: " + tools[1].setup),
        kel::printed("   segments: %lu, points: %lu", g.segments, g.points),
        kel::printed("   cutting: %.1f mm, travel: %.1f mm", g.cutting, g.travel),
        "   estimated time: " + kel_time_text(seconds, s.speed, m.rapid)};
    for (const std::string &line : lines) kel::report("   %s\n", line.c_str());
    result.lines.insert(result.lines.end(), lines.begin(), lines.end());
    result.figures.segments += g.segments;
    result.figures.points += g.points;
    result.figures.cutting += g.cutting;
    result.figures.travel += g.travel;
    result.seconds += seconds;
  }
  if (s.fine_tool) {
    kel::report("   %s\n", plan.after_line.c_str());
    result.lines.push_back(plan.after_line);
  }
  if (!s.preview.empty()) {
    kel::without_reports([&] {
      kel_overlay_settings drawing;
      drawing.tool = t.tool;
      // Joined copper circled where the artwork has it, a tool's diameter round.
      const kel_vars &traced = plan.traced;
      for (const kel_joined_net &n : result.joined)
        drawing.places.push_back({traced.xmin + n.column * kel_step_x(&traced),
                                  traced.ymin + (double(traced.ny) - 1 - n.row) * kel_step_y(&traced)});
      drawing.place_radius = t.tool;
      kel_write_job_preview(&traced, path_file ? "" : t.input.c_str(), t.dpi, t.invert, s.direction, s.preview.c_str(),
                            &drawing);
    });
    kel::report("   preview: %s\n", s.preview.c_str());
  }
  return result;
}

}  // namespace kel

std::optional<kel_setting_fault> kel_check_mill(const kel_mill_settings *s) {
  std::optional<kel_setting_fault> f;
  const kel_isolate_settings &t = s->isolate;
  const bool mesh = kel_is_mesh_file(t.input.c_str());
  if ((f = kel::range(std::isfinite(s->speed) && s->speed > 0, "speed", "a finite speed above 0 mm/s",
                      kel::shown(s->speed))))
    return f;
  if (!s->machine.gcode() && kel_rml_speed_stalls(s->speed))
    return kel::fault("speed",
                      "{speed} " + kel::shown(s->speed) + " mm/s is written as 0.0 mm/s, which stalls the machine");
  if (!mesh && s->zmin &&
      (f = kel::range(std::isfinite(*s->zmin), "zmin", "a finite depth in mm", kel::shown(*s->zmin))))
    return f;
  if (s->z_up && (f = kel::range(std::isfinite(*s->z_up), "z_up", "a finite height in mm", kel::shown(*s->z_up))))
    return f;
  if (s->z_up && *s->z_up <= 0)
    return kel::fault("z_up", "{z_up} " + kel::shown(*s->z_up) + " mm runs rapids " + (*s->z_up == 0 ? "at" : "below") +
                                  " the work surface: give a height above 0");
  if (s->origin && (f = kel::range(std::isfinite((*s->origin)[0]) && std::isfinite((*s->origin)[1]), "origin",
                                   "finite, in mm", kel::shown((*s->origin)[0]) + "," + kel::shown((*s->origin)[1]))))
    return f;
  if (s->width && !(s->bit && s->bit->v_bit()))
    return kel::fault("width", "{width} sets the depth of a V-bit's cut: give a V-bit as {tool}");
  if (s->fine_tool) {
    const std::string fine = "the " + kel_tool_text(*s->fine_tool);
    if (mesh || kel::is_path_file(t.input))
      return kel::fault("fine_tool", "{fine_tool} isolates the traces of an image, and " + t.input + " is not one");
    if (t.depth) return kel::fault("fine_tool", "{fine_tool} isolates traces, not a cut-out of {depth}");
    if (kel::is_path_file(s->output))
      return kel::fault("fine_tool", "{fine_tool} writes a machine file of two tools, not the .path " + s->output);
    if (!(float(s->fine_width) < t.tool))
      return kel::fault("fine_tool", "{fine_tool} " + fine + " cuts " + kel::shown(s->fine_width) +
                                         " mm wide, no finer than the " + kel::shown(t.tool) +
                                         " mm of {tool}: give a finer tool");
  }
  if (mesh) return kel::check_part(s);
  if ((f = kel_check_isolate(&t))) return f;
  if (t.depth && s->zmin) return kel::fault("zmin", "{zmin} and {depth} both set the cut depth: give one of them");
  if (kel::is_path_file(t.input)) {
    if (t.drill) return kel::fault("drill", "{drill} finds the holes of an image, and " + t.input + " is a .path file");
    if (!t.holes.empty())
      return kel::fault("holes", "{holes} adds holes to an image, and " + t.input + " is a .path file");
  }
  return std::nullopt;
}

void kel_write_machine_file(kel_vars *v, const char *name, const kel_machine *m, double speed, int direction,
                            double z_up) {
  if (!m->gcode()) {
    kel_write_rml_mapped(v, name, float(speed), direction, float(z_up), m->units, KEL_OOPS, rows);
    return;
  }
  const kel_gcode_settings settings = kel::gcode_settings(*m, speed, z_up, v);
  kel_write_gcode(v, name, &settings, direction);
}

void kel_write_job_preview(const kel_vars *job, const char *artwork, float dpi, bool invert, int direction,
                           const char *output, const kel_overlay_settings *drawing) {
  kel_vars art = init_vars();
  if (!artwork || !*artwork) {
    art.nx = job->nx;
    art.ny = job->ny;
    art.dx = job->dx;
    art.dy = job->dy;
    art.xmin = job->xmin;
    art.ymin = job->ymin;
    art.bit_depth = 8;
    kel::afford(kel::raster_bytes(art.nx, art.ny), MSG_NEED_RASTER, art.nx, art.ny);
    art.array = kel::rows<uint32_t>(&art, art.nx, art.ny);  // zero-filled: black
  } else {
    kel_read_artwork(&art, artwork, dpi, invert ? 1 : 0);
    kel::stage("read %s, %u x %u px", artwork, art.nx, art.ny);
  }
  if (!drawing) {
    uint8_t **picture = kel_overlay_path(&art, job, direction, cut_width);
    kel::stage("drew %u x %u px", art.nx, art.ny);
    kel_write_png_rgb(&art, output, picture);
  } else {
    kel_overlay_picture picture = kel_overlay_job(&art, job, direction, drawing);
    kel::stage("drew %u x %u px", picture.grid.nx, picture.grid.ny);
    kel_write_png_rgb(&picture.grid, output, picture.rows);
  }
  kel::stage("wrote %s", output);
}

bool kel_is_mesh_file(const char *name) {
  const size_t n = strlen(name);
  if (n < 4) return false;
  std::string end(name + n - 4);
  for (char &c : end) c = char(std::tolower((unsigned char)c));
  return end == ".stl";
}

kel_mill_result kel_mill(const kel_mill_settings *s) {
  check_output_name(*s);
  check_distinct_outputs(*s);
  // With a file on standard output, the texts that would go there go to standard error.
  struct streams {
    FILE *reports = kel::reports(), *messages = kel::messages();
    ~streams() { kel_text_streams(reports, messages); }
  } kept;
  if (s->output == "-" || s->preview == "-")
    kel_text_streams(kept.reports == stdout ? stderr : kept.reports, kept.messages == stdout ? stderr : kept.messages);
  if (kel_is_mesh_file(s->isolate.input.c_str())) return kel::mill_part(*s);
  kel::mill_plan plan = kel::plan_mill(*s);
  return kel::write_mill(*s, plan);
}
