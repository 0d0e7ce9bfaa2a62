// kel trace: a board image to a .path file of isolation contours.
#include <cstdint>

#include "kel/support/sizes.h"
#include "kel/support/text.h"
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

bool is_path_file(const std::string &name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".path") == 0;
}

void read_copper(kel_vars *v, const trace_options &o) {
  bool drawing = read_image(v, o.input, o.dpi, o.invert);
  if (o.invert) {
    // Dark copper: mirror the grey levels over full scale so that copper lies above the threshold.
    uint32_t full = kel::full_scale(v);
    for (uint32_t i = 0; i < v->ny; ++i)
      for (uint32_t j = 0; j < v->nx; ++j) v->array[i][j] = full - v->array[i][j];
  }
  kel_threshold(v, o.threshold);
  copper_notices(v, o.input, o.invert, o.tool, drawing);
}

// The contour tolerance in pixels: --tolerance in mm at the image's nx / dx pixels per mm, else
// --error as it stands.
static float pixel_error(const kel_vars &v, const trace_options &o) {
  return o.tolerance_given ? float(double(o.tolerance) * v.nx / v.dx) : o.error;
}

kel_vars trace_image(const trace_options &o, int *passes_traced) {
  kel_vars v = init_vars();
  read_copper(&v, o);
  stage("read %s, %u x %u px", o.input.c_str(), v.nx, v.ny);
  float error = pixel_error(v, o);
  kel_distances(&v);
  stage("distances");
  kel_path_start(&v, 3);
  int traced = 0;
  float first = o.offset_given ? o.offset : o.tool / 2;
  float step = o.tool * (1 - o.overlap);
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
  if (passes_traced) *passes_traced = traced;
  if (verbose()) {
    unsigned long contours, points;
    count(v.path, &contours, &points);
    stage("traced %d pass%s: %lu contours, %lu points", traced, traced == 1 ? "" : "es", contours, points);
  }
  if (o.three_axes) return v;
  // A flat job: a copy holding x and y only, so the mill moves pen-up/pen-down at its depth.
  // The one-copy array takes z only from a path that declares three values a point.
  kel_vars flat = init_vars();
  v.path->dof = 2;
  kel_path_array(&v, &flat, 1, 1, 0, 0);
  return flat;
}

bool short_order(const trace_options &o) {
  if (o.order != "short" && o.order != "stored") usage("unknown order \"" + o.order + "\" (short or stored)");
  return o.order == "short";
}

int trace(const trace_options &o) {
  distinct(o.output, {o.input});
  check_trace(o);
  const bool ordered = short_order(o);
  int traced = 0;
  kel_vars v = trace_image(o, &traced);
  // Ordered for kel mill's default direction, climb.
  kel_order_travel travel = {0, 0};
  if (ordered) travel = kel_order_path(&v, nullptr);
  kel_write_path(&v, o.output.c_str());
  if (o.passes == 0) kel::report("   passes: %d, until no contour was left\n", traced);
  if (ordered) kel::report("   travel: %.1f mm in the stored order, %.1f mm ordered\n", travel.stored, travel.ordered);
  stage("wrote %s", o.output.c_str());
  return 0;
}

}  // namespace cli
