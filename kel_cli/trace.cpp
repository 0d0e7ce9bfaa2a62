// kel trace: a board image to a .path file of isolation contours.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kel/support/grid_map.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/text.h"
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

bool is_path_file(const std::string &name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".path") == 0;
}

// Reads name and makes it two-valued with the options' threshold and invert; true for a drawing.
static bool read_two_valued(kel_vars *v, const std::string &name, const trace_options &o) {
  bool drawing = read_image(v, name, o.dpi, o.invert);
  if (o.invert) {
    // Dark copper: mirror the grey levels over full scale so that copper lies above the threshold.
    uint32_t full = kel::full_scale(v);
    for (uint32_t i = 0; i < v->ny; ++i)
      for (uint32_t j = 0; j < v->nx; ++j) v->array[i][j] = full - v->array[i][j];
  }
  kel_threshold(v, o.threshold);
  return drawing;
}

// --holes: the board is left only where the holes image has it too.
static void punch_holes(kel_vars *v, const trace_options &o) {
  kel_vars h = init_vars();
  read_two_valued(&h, o.holes, o);
  if (h.nx != v->nx || h.ny != v->ny)
    refuse("holes image " + o.holes + " is " + std::to_string(h.nx) + " x " + std::to_string(h.ny) + " pixels, " +
           o.input + " " + std::to_string(v->nx) + " x " + std::to_string(v->ny) + ": give images of one size");
  for (uint32_t i = 0; i < v->ny; ++i)
    for (uint32_t j = 0; j < v->nx; ++j)
      if (h.array[i][j] != h.interior) v->array[i][j] = v->empty;
}

void read_copper(kel_vars *v, const trace_options &o) {
  bool drawing = read_two_valued(v, o.input, o);
  if (!o.holes.empty()) punch_holes(v, o);
  copper_notices(v, o.input, o.invert, o.tool, drawing, o.depth_given);
}

// The contour tolerance in pixels: --tolerance in mm at the image's nx / dx pixels per mm, else
// --error as it stands.
static float pixel_error(const kel_vars &v, const trace_options &o) {
  return o.tolerance_given ? float(double(o.tolerance) * v.nx / v.dx) : o.error;
}

// Surrounds the two-valued raster with pixels empty pixels on every side, the grid's steps and
// the mm position of every old pixel kept; shift receives the move of the grid's origin.
static void pad(kel_vars *v, uint32_t pixels, double shift[2]) {
  if (v->nx < 2 || v->ny < 2) return;
  const double sx = v->dx / (double(v->nx) - 1), sy = v->dy / (double(v->ny) - 1);
  const uint32_t nx = v->nx + 2 * pixels, ny = v->ny + 2 * pixels;
  kel::afford(kel::raster_bytes(nx, ny), "the padded raster");
  uint32_t **rows = kel::rows<uint32_t>(v, nx, ny);
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) rows[i][j] = v->empty;
  for (uint32_t i = 0; i < v->ny; ++i)
    for (uint32_t j = 0; j < v->nx; ++j) rows[i + pixels][j + pixels] = v->array[i][j];
  v->array = rows;
  v->nx = nx;
  v->ny = ny;
  v->dx = sx * (double(nx) - 1);
  v->dy = sy * (double(ny) - 1);
  shift[0] = -double(pixels) * sx;
  shift[1] = -double(pixels) * sy;
  v->xmin += shift[0];
  v->ymin += shift[1];
}

kel_vars trace_image(const trace_options &o, traced_job *job) {
  traced_job local;
  if (!job) job = &local;
  kel_vars v = init_vars();
  read_copper(&v, o);
  stage("read %s, %u x %u px", o.input.c_str(), v.nx, v.ny);
  float error = pixel_error(v, o);
  // By default the first contour lies half a pixel beyond the tool's radius: the traced contour's
  // corners cut up to a pixel and a half into the offset, and the machine's truncation of
  // coordinates moves it a little more, which would leave the tool's edge inside the copper.
  float first = o.offset_given ? o.offset : float(double(o.tool) / 2 + (v.nx ? 0.5 * v.dx / v.nx : 0));
  float step = o.tool * (1 - o.overlap);
  if (o.depth_given && v.nx >= 2 && v.ny >= 2) {
    // A cut-out: room around the board for the outermost contour (the first one when the passes
    // go on until none is left) and two pixels more, so that it closes inside the raster.
    const double pixel = std::fmin(v.dx / (double(v.nx) - 1), v.dy / (double(v.ny) - 1));
    const double reach = double(first) + (o.passes > 1 ? double(o.passes - 1) * double(step) : 0);
    const double per_mm = double(v.nx) / v.dx;  // what the offsets count pixels by
    pad(&v, uint32_t(std::ceil(reach / pixel)) + 2, job->shift);
    // The padded grid keeps the pixels' spacing, not nx / dx: the offsets are scaled so that each
    // contour lies as many pixels from the board as on the image as it was read.
    const double scale = per_mm / (double(v.nx) / v.dx);
    first = float(double(first) * scale);
    step = float(double(step) * scale);
  }
  kel_distances(&v);
  stage("distances");
  job->holes = kel_find_holes(&v, first);
  kel_path_start(&v, 3);
  int traced = 0;
  // --passes all (0) goes on until a pass ends them: the offset grows by a step above 0 each
  // pass, so the raster fills and kel_offset leaves no empty pixel at the latest.
  for (int pass = 0; o.passes == 0 || pass < o.passes; ++pass) {
    // A pass that leaves no empty pixel, or traces nothing, ends the passes: nothing further out
    // is left to trace (on a board without copper, only the transform's stand-ins for distance).
    if (kel_offset(&v, first + float(pass) * step) == 0) break;
    kel_directions(&v);
    kel_segment_type *last = v.path->last;
    kel_vectorize(&v, error, 0);
    if (v.path->last == last) break;
    ++traced;
  }
  job->passes = traced;
  if (verbose()) {
    unsigned long contours, points;
    count(v.path, &contours, &points);
    stage("traced %d pass%s: %lu contours, %lu points", traced, traced == 1 ? "" : "es", contours, points);
  }
  if (o.three_axes && !o.depth_given) return v;
  // A flat job: a copy holding x and y only, so the mill moves pen-up/pen-down at its depth.
  // The one-copy array takes z only from a path that declares three values a point.
  kel_vars flat = init_vars();
  v.path->dof = 2;
  kel_path_array(&v, &flat, 1, 1, 0, 0);
  if (o.depth_given) job->group = kel_cut_levels(&flat, o.depth, o.step_given ? o.step : o.depth).group;
  return flat;
}

void drill(kel_vars *v, traced_job *job, const trace_options &o, int direction) {
  if (!o.drill) return;
  std::vector<kel_hole> narrow;
  for (const kel_hole &h : job->holes)
    if (!h.entered) narrow.push_back(h);
  job->drilled = kel_drill_holes(v, narrow, o.depth, o.step_given ? o.step : o.depth, direction);
  // Drills are free units of the travel order: group 0.
  if (!job->group.empty()) job->group.resize(job->group.size() + narrow.size(), 0);
}

// A coordinate in mm with two decimals, without a minus sign on zero.
static std::string two_decimals(double mm) {
  char text[64];
  snprintf(text, sizeof text, "%.2f", mm);
  return std::string(text) == "-0.00" ? "0.00" : text;
}

std::string holes_line(const traced_job &job, const trace_options &o,
                       const std::function<void(const kel_hole &, double mm[2])> &at) {
  std::string places;
  size_t narrow = 0;
  for (const kel_hole &h : job.holes) {
    if (h.entered) continue;
    double mm[2];
    at(h, mm);
    places += std::string(narrow++ ? ", (" : "at (") + two_decimals(mm[0]) + ", " + two_decimals(mm[1]) + ") mm";
  }
  if (!narrow) return "";
  const bool one = narrow == 1;
  return std::to_string(narrow) + " hole" + (one ? "" : "s") + " narrower than the " + shown(double(o.tool)) +
         " mm tool " + (one ? "is " : "are ") + (o.drill ? "drilled" : "not cut") + ": " + places;
}

bool short_order(const trace_options &o) {
  if (o.order != "short" && o.order != "stored") usage("unknown order \"" + o.order + "\" (short or stored)");
  return o.order == "short";
}

void check_tabs(const trace_options &o) {
  if (!o.tabs_given) {
    if (o.tab_width_given) usage("--tab-width shapes the tabs of --tabs: give --tabs");
    if (o.tab_height_given) usage("--tab-height shapes the tabs of --tabs: give --tabs");
    return;
  }
  if (!o.depth_given) usage("--tabs leaves bridges in the cut of --depth: give --depth");
  require(o.tabs >= 1, "--tabs", "at least 1", std::to_string(o.tabs));
  require(std::isfinite(o.tab_width) && o.tab_width > 0, "--tab-width", "a finite width above 0 mm",
          shown(o.tab_width));
  require(std::isfinite(o.tab_height) && o.tab_height > 0 && o.tab_height < o.depth, "--tab-height",
          ("a finite height above 0 mm and below the depth of " + shown(o.depth) + " mm").c_str(), shown(o.tab_height));
}

kel_tabs cut_tabs(kel_vars *v, const trace_options &o, std::vector<uint32_t> *group, int direction) {
  if (!o.tabs_given) return {};
  kel_levels levels;
  levels.group = std::move(*group);
  kel_tab_settings settings;
  settings.count = o.tabs;
  settings.width = o.tab_width;
  settings.height = o.tab_height;
  settings.direction = direction;
  kel_tabs tabs = kel_cut_tabs(v, &levels, &settings);
  *group = std::move(levels.group);
  return tabs;
}

std::string tabs_line(const kel_tabs &tabs, const kel_vars &v, double units) {
  if (tabs.tabs.empty()) return "tabs: none, no outline is two tab widths long";
  const kel::grid_map map(&v, units, kel_rows_true);
  size_t contours = 0;
  std::string at;
  for (size_t i = 0; i < tabs.tabs.size(); ++i) {
    const kel_tab &t = tabs.tabs[i];
    if (!i || t.contour != tabs.tabs[i - 1].contour) ++contours;
    int32_t X = 0, Y = 0;
    map.xy(t.x, t.y, &X, &Y);
    char text[96];
    snprintf(text, sizeof text, "%s(%.2f, %.2f)", i ? ", " : "", map.mm(X), map.mm(Y));
    at += text;
  }
  return "tabs: " + std::to_string(tabs.tabs.size()) + " on " + std::to_string(contours) + " contour" +
         (contours == 1 ? "" : "s") + ", at " + at + " mm";
}

int trace(const trace_options &o) {
  distinct(o.output, {o.input});
  if (!o.holes.empty()) distinct(o.output, {o.holes});
  check_trace(o);
  check_tabs(o);
  const bool ordered = short_order(o);
  traced_job job;
  kel_vars v = trace_image(o, &job);
  const int traced = job.passes;
  // Tabs split levels, which renumbers segments: the drills, named by index in their rules,
  // come after.
  const kel_tabs tabs = cut_tabs(&v, o, &job.group, 1);
  drill(&v, &job, o, 1);
  std::vector<kel_order_rule> rules = tabs.rules;
  rules.insert(rules.end(), job.drilled.rules.begin(), job.drilled.rules.end());
  // Ordered for kel mill's default direction, climb.
  kel_order_travel travel = {0, 0};
  if (ordered) {
    kel_order_settings order;
    if (!job.group.empty()) order.group = job.group.data();
    order.rules = rules.data();
    order.rule_count = rules.size();
    travel = kel_order_path(&v, &order);
  }
  kel_write_path(&v, o.output.c_str());
  if (o.passes == 0) kel::report("   passes: %d, until no contour was left\n", traced);
  const std::string holes = holes_line(job, o, [&](const kel_hole &h, double mm[2]) {
    mm[0] = v.xmin + h.x * (v.dx / (double(v.nx) - 1));
    mm[1] = v.ymin + (double(v.ny) - 1 - h.y) * (v.dy / (double(v.ny) - 1));
  });
  if (!holes.empty()) kel::report("   %s\n", holes.c_str());
  if (o.tabs_given) kel::report("   %s\n", tabs_line(tabs, v, 1000).c_str());
  if (ordered) kel::report("   travel: %.1f mm in the stored order, %.1f mm ordered\n", travel.stored, travel.ordered);
  stage("wrote %s", o.output.c_str());
  return 0;
}

}  // namespace cli
