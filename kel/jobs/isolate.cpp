// The isolation job: a board image to contours around its copper (or a cut-out around its board),
// with its holes, levels, tabs and drills, and kel trace, which writes it as a .path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kel/jobs/passes.h"
#include "kel/jobs/settings.h"
#include "kel/paths/walk.h"
#include "kel/raster/regions.h"
#include "kel/support/fatal.h"
#include "kel/support/grid_map.h"
#include "kel/support/messages.h"
#include "kel/support/output.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/text.h"

namespace {

// A stream that passes on only the fatal lines written to it: a second read of a file says
// nothing the first did not, but a refusal of its own (the memory limit) still shows.
FILE *fatal_lines_only() {
  static std::string line;
  cookie_io_functions_t io{};
  io.write = [](void *, const char *data, size_t size) -> ssize_t {
    for (size_t k = 0; k < size; ++k) {
      line += data[k];
      if (data[k] != '\n') continue;
      if (line.compare(0, strlen(KEL_OOPS), KEL_OOPS) == 0) {
        fputs(line.c_str(), kel::messages());
        fflush(kel::messages());
      }
      line.clear();
    }
    return ssize_t(size);
  };
  static FILE *f = fopencookie(nullptr, "w", io);
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Reads name again over white, its report dropped and its notices too (the first read gave them).
void read_over_white(kel_vars *w, const std::string &name, float dpi) {
  FILE *reports = kel::reports(), *messages = kel::messages();
  struct restore {
    FILE *reports, *messages;
    ~restore() { kel_text_streams(reports, messages); }
  } r{reports, messages};
  FILE *quiet = fatal_lines_only();
  static FILE *sink = fopen("/dev/null", "w");
  if (quiet && sink) kel_text_streams(sink, quiet);
  kel_read_artwork(w, name.c_str(), dpi, 1);
}

// Reads name and makes it two-valued; true for a drawing. Read over black and over white, a
// pixel that differs is not opaque: where any is, the opaque pixels (at least half opacity) are
// copper whatever their colour, the rest with invert. Otherwise the grey levels (mirrored with
// invert) are copper at or above the threshold. transparent tells which way it was read.
bool read_two_valued(kel_vars *v, const std::string &name, const kel_isolate_settings &s, bool *transparent = nullptr) {
  const bool drawing = kel_read_artwork(v, name.c_str(), s.dpi, 0);
  const uint32_t full = kel::full_scale(v);
  kel_vars w = init_vars();
  read_over_white(&w, name, s.dpi);
  bool clear = false;
  for (uint32_t i = 0; i < v->ny && !clear; ++i)
    for (uint32_t j = 0; j < v->nx; ++j)
      if (w.array[i][j] != v->array[i][j]) {
        clear = true;
        break;
      }
  if (transparent) *transparent = clear;
  if (clear) {
    // Over white a pixel of opacity a gains (1 - a) of full scale: the opacity is what is left.
    for (uint32_t i = 0; i < v->ny; ++i)
      for (uint32_t j = 0; j < v->nx; ++j) {
        const uint32_t gain = w.array[i][j] > v->array[i][j] ? w.array[i][j] - v->array[i][j] : 0;
        const uint32_t opacity = full - std::min(gain, full);
        v->array[i][j] = s.invert ? full - opacity : opacity;
      }
    kel_threshold(v, 0.5f);
    return drawing;
  }
  if (s.invert) {
    // Dark copper: mirror the grey levels over full scale so that copper lies above the threshold.
    for (uint32_t i = 0; i < v->ny; ++i)
      for (uint32_t j = 0; j < v->nx; ++j) v->array[i][j] = full - v->array[i][j];
  }
  kel_threshold(v, s.threshold);
  return drawing;
}

// The board is left only where the holes image has it too.
void punch_holes(kel_vars *v, const kel_isolate_settings &s) {
  kel_vars h = init_vars();
  read_two_valued(&h, s.holes, s);
  if (h.nx != v->nx || h.ny != v->ny)
    kel_refuse("holes image " + s.holes + " is " + std::to_string(h.nx) + " x " + std::to_string(h.ny) + " pixels, " +
               s.input + " " + std::to_string(v->nx) + " x " + std::to_string(v->ny) + ": give images of one size");
  for (uint32_t i = 0; i < v->ny; ++i)
    for (uint32_t j = 0; j < v->nx; ++j)
      if (h.array[i][j] != h.interior) v->array[i][j] = v->empty;
}

// The smallest feature kept, mm: min_feature, else a tenth of the tool.
double min_feature(const kel_isolate_settings &s) {
  return s.min_feature ? double(*s.min_feature) : double(s.tool) / 10;
}

// Drops the specks of v: copper regions, and background regions enclosed by copper (holes), of
// fewer pixels than a disc of diameter size mm covers; each becomes what surrounds it. Counts
// them in specks (copper, holes).
void drop_specks(kel_vars *v, double size, uint64_t specks[2]) {
  specks[0] = specks[1] = 0;
  if (!v->nx || !v->ny || !(size > 0)) return;
  const double radius = size / 2 * kel_pixels_per_mm(v), area = M_PI * radius * radius;
  if (area <= 1) return;  // no region is smaller than a pixel
  const kel::regions r = kel::find_regions(v);
  std::vector<char> drop(r.list.size(), 0);
  for (size_t k = 0; k < r.list.size(); ++k) {
    const kel::region &g = r.list[k];
    if (double(g.pixels) >= area || (!g.copper && g.border)) continue;
    drop[k] = 1;
    ++specks[g.copper ? 0 : 1];
  }
  if (!specks[0] && !specks[1]) return;
  for (uint32_t i = 0; i < v->ny; ++i)
    for (uint32_t j = 0; j < v->nx; ++j) {
      const uint32_t k = r.label[size_t(i) * v->nx + j];
      if (drop[k]) v->array[i][j] = r.list[k].copper ? v->empty : v->interior;
    }
}

// The contour tolerance in pixels: tolerance in mm at the image's pixels per mm, else error.
float pixel_error(const kel_vars &v, const kel_isolate_settings &s) {
  return s.tolerance ? float(double(*s.tolerance) * kel_pixels_per_mm(&v)) : s.error.value_or(1.0f);
}

// The first offset and the step between passes, in mm of the raster as traced.
struct offsets {
  float first, step;
};

// Whether v has a pixel of copper within margin pixels of its edge.
bool near_edge(const kel_vars &v, uint32_t margin) {
  for (uint32_t i = 0; i < v.ny; ++i) {
    const bool band = i < margin || i + margin >= v.ny;
    for (uint32_t j = 0; j < v.nx; ++j) {
      if (!band && j == margin && j + margin < v.nx) j = v.nx - margin;  // skip the middle of the row
      if (v.array[i][j] == v.interior) return true;
    }
  }
  return false;
}

// Room around a cut-out's board for the outermost contour (the first one when the passes go on
// until none is left), or around the copper for the first contour, and two pixels more, so that
// it closes inside the raster. A cut-out's raster is always padded; the traces' only when copper
// comes that near the edge, so that it is isolated there too. The padded grid keeps the pixels' spacing, not nx / dx:
// the offsets are scaled so that each contour lies as many pixels from the board as on the image as it was read.
void pad_for_cut(kel_vars *v, const kel_isolate_settings &s, offsets *o, double shift[2]) {
  const double pixel = std::fmin(kel_step_x(v), kel_step_y(v));
  // The traces' padding holds the first contour, which isolates the copper; later passes stop
  // at the padded raster's edge as they stop at the image's.
  const bool all = s.depth.has_value();
  const double reach = double(o->first) + (all && s.passes > 1 ? double(s.passes - 1) * double(o->step) : 0);
  const double per_mm = kel_pixels_per_mm(v);
  const uint32_t pixels = uint32_t(std::ceil(reach / pixel)) + 2;
  if (!all && !near_edge(*v, pixels)) return;
  kel::afford(kel::raster_bytes(v->nx + 2 * pixels, v->ny + 2 * pixels), "the padded raster");
  v->array = kel::pad_raster(v, pixels, v->empty, shift);
  const double scale = per_mm / kel_pixels_per_mm(v);
  o->first = float(double(o->first) * scale);
  o->step = float(double(o->step) * scale);
}

// The copper as read, kept for the check of joined nets once the raster is offset.
kel_vars copper_copy(const kel_vars &v) {
  kel_vars c = init_vars();
  c.nx = v.nx;
  c.ny = v.ny;
  c.nz = v.nz;
  c.bit_depth = v.bit_depth;
  c.dx = v.dx;
  c.dy = v.dy;
  c.xmin = v.xmin;
  c.ymin = v.ymin;
  kel::afford(kel::raster_bytes(v.nx, v.ny), MSG_NEED_RASTER, v.nx, v.ny);
  c.array = kel::rows<uint32_t>(&c, v.nx, v.ny);
  for (uint32_t i = 0; i < v.ny; ++i) std::copy(v.array[i], v.array[i] + v.nx, c.array[i]);
  return c;
}

// The image traced: its contours on a three-axis path of the (padded) grid.
kel_vars trace(const kel_isolate_settings &s, kel_isolation *job) {
  kel_vars v = init_vars();
  kel_read_copper(&v, &s, job->specks);
  kel::stage("read %s, %u x %u px", s.input.c_str(), v.nx, v.ny);
  job->image[0] = v.nx;
  job->image[1] = v.ny;
  job->pixel[0] = v.nx ? v.dx / v.nx : 0;
  job->pixel[1] = v.ny ? v.dy / v.ny : 0;
  if (!s.depth) job->copper = copper_copy(v);
  const float error = pixel_error(v, s);
  const bool smooth = s.contours == "smooth";
  // By default the first contour lies half a pixel beyond the tool's radius: the traced contour's
  // corners cut up to a pixel and a half into the offset, and the machine's truncation of
  // coordinates moves it a little more, which would leave the tool's edge inside the copper.
  // Smooth contours keep the offset itself from the copper.
  offsets o = {s.offset ? *s.offset
                        : float(double(s.tool) / 2 + (smooth ? 0
                                                      : v.nx ? 0.5 * v.dx / v.nx
                                                             : 0)),
               s.tool * (1 - s.overlap)};
  // The smooth contours' tolerance in pixels of the image: 0.01 mm unless given, at most a
  // quarter of the tool.
  const double per_mm = kel_pixels_per_mm(&v);
  const double tolerance = std::min(s.tolerance ? double(*s.tolerance)
                                    : s.error   ? *s.error / per_mm
                                                : 0.01,
                                    double(s.tool) / 4) *
                           per_mm;
  // Copper (or board) that reaches the image's edge is isolated there too.
  if (v.nx >= 2 && v.ny >= 2) pad_for_cut(&v, s, &o, job->shift);
  kel_distances(&v);
  kel::stage("distances");
  // Smooth contours are traced around the copper, which finding the holes offsets.
  uint32_t **copper = nullptr;
  if (smooth) {
    kel::afford(kel::raster_bytes(v.nx, v.ny), MSG_NEED_RASTER, v.nx, v.ny);
    copper = kel::rows<uint32_t>(&v, v.nx, v.ny, kel::fill::untouched);
    for (uint32_t i = 0; i < v.ny; ++i) std::copy(v.array[i], v.array[i] + v.nx, copper[i]);
  }
  job->holes = kel_find_holes(&v, o.first);
  if (smooth)
    for (uint32_t i = 0; i < v.ny; ++i) std::copy(copper[i], copper[i] + v.nx, v.array[i]);
  kel_path_start(&v, 3);
  // passes 0 goes on until a pass ends them: the offset grows by a step above 0 each pass, so
  // the raster fills and kel_offset leaves no empty pixel at the latest.
  std::optional<float> smooth_tolerance;
  if (smooth) smooth_tolerance = float(tolerance / kel_pixels_per_mm(&v));
  job->passes = kel_offset_passes(
      &v, s.passes, [&](int pass) { return o.first + float(pass) * o.step; }, error, 0, nullptr, smooth_tolerance,
      s.arcs);
  if (smooth) {
    // The points lie on the finer grid: so do the holes' centres.
    job->steps = kel_smooth_steps;
    v.nx = (v.nx - 1) * kel_smooth_steps + 1;
    v.ny = (v.ny - 1) * kel_smooth_steps + 1;
    for (kel_hole &h : job->holes) h.x *= kel_smooth_steps, h.y *= kel_smooth_steps;
  }
  if (kel::staging()) {
    unsigned long contours = 0, points = 0;
    for (const kel_segment_type *g = v.path->first; g; g = g->next) {
      contours += g->first != nullptr;
      for (const kel_point_type *p = g->first; p; p = p->next) ++points;
    }
    kel::stage("traced %d pass%s: %lu contours, %lu points", job->passes, job->passes == 1 ? "" : "es", contours,
               points);
  }
  return v;
}

// The traced grid placed so that the writers' mapping (grid position i at xmin + i dx / (nx - 1))
// lands on the centre of the pixel it was traced from, at the image's own size: column c at
// (c + 0.5) mm per pixel from the image's left edge, row r at (ny - 1 - r + 0.5) from its front
// edge, whatever padding the raster was given. shift gets the grid origin's place.
void place_on_pixels(kel_isolation *job) {
  kel_vars &v = job->job;
  if (v.nx < 2 || v.ny < 2) return;
  const double steps = job->steps;
  for (int k = 0; k < 2; ++k) {
    const uint32_t n = k ? v.ny : v.nx, image = job->image[k];
    const double pixels = (double(n) - 1) / steps + 1;
    const double pad = (pixels - double(image)) / 2;
    job->shift[k] = (0.5 - pad) * job->pixel[k];
    (k ? v.dy : v.dx) = (pixels - 1) * job->pixel[k];
    (k ? v.ymin : v.xmin) = job->shift[k];
  }
}

// The tabs of s left in the levels of job (their groups updated) for direction.
void cut_tabs(kel_isolation *job, const kel_isolate_settings &s, kel_cut_direction direction) {
  if (!s.tabs) return;
  kel_levels levels;
  levels.group = std::move(job->group);
  kel_tab_settings t;
  t.count = *s.tabs;
  t.width = s.tab_width.value_or(t.width);
  t.height = s.tab_height.value_or(t.height);
  t.tool = s.tool;
  t.direction = direction;
  job->tabs = kel_cut_tabs(&job->job, &levels, &t);
  job->group = std::move(levels.group);
}

// A drill segment at each hole the tool cannot enter, cut in direction; drills are free units of
// the travel order (group 0).
void drill(kel_isolation *job, const kel_isolate_settings &s, kel_cut_direction direction) {
  if (!s.drill) return;
  std::vector<kel_hole> narrow;
  for (const kel_hole &h : job->holes)
    if (!h.entered) narrow.push_back(h);
  job->drilled = kel_drill_holes(&job->job, narrow, *s.depth, s.step.value_or(*s.depth), direction);
  if (!job->group.empty()) job->group.resize(job->group.size() + narrow.size(), 0);
}

// A coordinate in mm with two decimals, without a minus sign on zero.
std::string two_decimals(double mm) {
  char text[64];
  snprintf(text, sizeof text, "%.2f", mm);
  return std::string(text) == "-0.00" ? "0.00" : text;
}

}  // namespace

void kel_read_copper(kel_vars *v, const kel_isolate_settings *s, uint64_t specks[2]) {
  bool transparent = false;
  const bool drawing = read_two_valued(v, s->input, *s, &transparent);
  if (!s->holes.empty()) punch_holes(v, *s);
  uint64_t dropped[2];
  drop_specks(v, min_feature(*s), specks ? specks : dropped);
  bool any = false;
  for (uint32_t i = 0; i < v->ny && !any; ++i)
    for (uint32_t j = 0; j < v->nx && !any; ++j) any = v->array[i][j] == v->interior;
  if (!any) kel_refuse(s->input + (s->depth ? " has no board to cut out" : " has no copper to isolate"));
  kel_copper_notices(v, s->input.c_str(), s->invert, s->tool, drawing, s->depth.has_value(), transparent);
}

std::optional<kel_setting_fault> kel_check_isolate(const kel_isolate_settings *s) {
  std::optional<kel_setting_fault> f;
  if ((f = kel::range(s->threshold >= 0 && s->threshold <= 1, "threshold", "from 0 to 1", kel::shown(s->threshold))))
    return f;
  if ((f = kel::range(std::isfinite(s->tool) && s->tool > 0, "tool", "a finite diameter above 0 mm",
                      kel::shown(s->tool))))
    return f;
  if (s->offset && (f = kel::range(std::isfinite(*s->offset) && *s->offset >= 0, "offset",
                                   "a finite distance of at least 0 mm", kel::shown(*s->offset))))
    return f;
  if ((f = kel::range(s->passes >= 0, "passes", "at least 1, or all (0)", std::to_string(s->passes)))) return f;
  if ((f = kel::range(s->overlap >= 0 && s->overlap < 1, "overlap", "at least 0 and below 1", kel::shown(s->overlap))))
    return f;
  if (s->contours != "pixel" && s->contours != "smooth")
    return kel::fault("contours", "{contours} must be pixel or smooth, not " + s->contours);
  if (s->min_feature && (f = kel::range(std::isfinite(*s->min_feature) && *s->min_feature >= 0, "min_feature",
                                        "a finite size of at least 0 mm", kel::shown(*s->min_feature))))
    return f;
  const float error = s->error.value_or(1.0f);
  if ((f = kel::range(std::isfinite(error) && error >= 0, "error", "a finite tolerance of at least 0 pixels",
                      kel::shown(error))))
    return f;
  if (s->error && s->tolerance)
    return kel::fault("error",
                      "{error} (pixels) and {tolerance} (mm) both set the contour tolerance: give one of them");
  if (s->tolerance && (f = kel::range(std::isfinite(*s->tolerance) && *s->tolerance >= 0, "tolerance",
                                      "a finite tolerance of at least 0 mm", kel::shown(*s->tolerance))))
    return f;
  if (s->depth && (f = kel::range(std::isfinite(*s->depth) && *s->depth > 0, "depth", "a finite depth above 0 mm",
                                  kel::shown(*s->depth))))
    return f;
  if (s->step) {
    if (!s->depth) return kel::fault("step", "{step} divides the cut of {depth}: give {depth}");
    if ((f = kel::range(std::isfinite(*s->step) && *s->step > 0, "step", "a finite step above 0 mm",
                        kel::shown(*s->step))))
      return f;
  }
  if (s->drill && !s->depth) return kel::fault("drill", "{drill} plunges to {depth}: give {depth}");
  if (!s->tabs) {
    if (s->tab_width) return kel::fault("tab_width", "{tab_width} shapes the tabs of {tabs}: give {tabs}");
    if (s->tab_height) return kel::fault("tab_height", "{tab_height} shapes the tabs of {tabs}: give {tabs}");
    return std::nullopt;
  }
  if (!s->depth) return kel::fault("tabs", "{tabs} leaves bridges in the cut of {depth}: give {depth}");
  kel_tab_settings t;
  t.count = *s->tabs;
  t.width = s->tab_width.value_or(t.width);
  t.height = s->tab_height.value_or(t.height);
  if ((f = kel_check_tab_settings(&t, *s->depth))) {
    // The tabs' own names, as the isolation's settings call them.
    const std::string own = f->setting, name = own == "count" ? "tabs" : "tab_" + own;
    const size_t at = f->text.find("{" + own + "}");
    if (at != std::string::npos) f->text.replace(at, own.size() + 2, "{" + name + "}");
    f->setting = name;
  }
  return f;
}

kel_isolation kel_isolate(const kel_isolate_settings *s, kel_cut_direction direction) {
  if (const std::optional<kel_setting_fault> f = kel_check_isolate(s)) kel_refuse("isolation: " + kel_fault_line(*f));
  kel_isolation job;
  job.path_file = kel::is_path_file(s->input);
  if (job.path_file) {
    job.job = init_vars();
    kel_read_path(&job.job, s->input.c_str());
    if (s->depth) {
      if (!job.job.path || job.job.path->dof != 2)
        kel_refuse("--depth cuts the contours of a two-axis path, and " + s->input + " is not one");
      job.group = kel_cut_levels(&job.job, *s->depth, s->step.value_or(*s->depth)).group;
    }
  } else {
    kel_vars v = trace(*s, &job);
    if (s->three_axes && !s->depth && job.steps == 1) {
      job.job = v;
    } else {
      // A flat job: a copy holding x and y only, so the mill moves pen-up/pen-down at its depth.
      // The one-copy array takes z only from a path that declares three values a point.
      job.job = init_vars();
      if (!s->three_axes || s->depth) v.path->dof = 2;
      kel_path_array(&v, &job.job, 1, 1, 0, 0);
    }
    place_on_pixels(&job);
    if (s->depth) job.group = kel_cut_levels(&job.job, *s->depth, s->step.value_or(*s->depth)).group;
  }
  // Tabs split levels, which renumbers segments: the drills, named by index in their rules, come
  // after.
  cut_tabs(&job, *s, direction);
  if (!job.path_file) drill(&job, *s, direction);
  job.rules = job.tabs.rules;
  job.rules.insert(job.rules.end(), job.drilled.rules.begin(), job.drilled.rules.end());
  return job;
}

kel_order_travel kel_order_isolation(kel_isolation *job, kel_cut_direction direction) {
  kel_order_settings order;
  order.direction = direction;
  if (!job->group.empty()) order.group = job->group.data();
  order.rules = job->rules.data();
  order.rule_count = job->rules.size();
  return kel_order_path(&job->job, &order);
}

std::string kel_holes_line(const kel_isolation &job, const kel_isolate_settings &s,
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
  return std::to_string(narrow) + " hole" + (one ? "" : "s") + " narrower than the " + kel::shown(double(s.tool)) +
         " mm tool " + (one ? "is " : "are ") + (s.drill ? "drilled" : "not cut") + ": " + places;
}

std::string kel_specks_line(const kel_isolation &job, const kel_isolate_settings &s) {
  const uint64_t copper = job.specks[0], holes = job.specks[1];
  if (!copper && !holes) return "";
  std::string text = "specks: ";
  if (copper) text += std::to_string(copper) + (s.depth ? " board" : " copper");
  if (copper && holes) text += " and ";
  if (holes) text += std::to_string(holes) + (holes == 1 ? " hole" : " holes");
  return text + " smaller than " + kel::shown(min_feature(s)) + " mm dropped";
}

std::string kel_tabs_line(const kel_tabs &tabs, const kel_vars &v, double units) {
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

void kel_trace(const kel_isolate_settings *s, const char *output) {
  for (const std::string &input : {s->input, s->holes})
    if (!input.empty() && kel::same_file(input.c_str(), output))
      kel_refuse(std::string("can't write ") + output + ": it is the input file");
  // Ordered for kel mill's default direction, climb.
  kel_isolation job = kel_isolate(s, kel_climb);
  const kel_order_travel travel = s->order ? kel_order_isolation(&job, kel_climb) : kel_order_travel{0, 0};
  kel_vars &v = job.job;
  kel_write_path(&v, output);
  if (s->passes == 0) kel::report("   passes: %d, until no contour was left\n", job.passes);
  const std::string specks = kel_specks_line(job, *s);
  if (!specks.empty()) kel::report("   %s\n", specks.c_str());
  // Hole centres on the path's grid, in mm.
  const std::string holes = kel_holes_line(job, *s, [&](const kel_hole &h, double mm[2]) {
    mm[0] = v.xmin + h.x * kel_step_x(&v);
    mm[1] = v.ymin + (double(v.ny) - 1 - h.y) * kel_step_y(&v);
  });
  if (!holes.empty()) kel::report("   %s\n", holes.c_str());
  if (s->tabs) kel::report("   %s\n", kel_tabs_line(job.tabs, v, 1000).c_str());
  if (s->order) kel::report("   travel: %.1f mm in the stored order, %.1f mm ordered\n", travel.stored, travel.ordered);
  kel::stage("wrote %s", output);
}
