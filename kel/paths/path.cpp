/*
 * Builds a path from the top down, each new node linked under the current one, so calls must run
 * start, segment, point, then axis once per coordinate.
 */
#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/store.h"

// Positions include both ends: 11 over 10 mm lie 1 mm apart.
double kel_step_x(const kel_vars *v) { return v->dx / (double(v->nx) - 1); }
double kel_step_y(const kel_vars *v) { return v->dy / (double(v->ny) - 1); }
double kel_pixels_per_mm(const kel_vars *v) { return double(v->nx) / v->dx; }

kel_vars init_vars() {
  kel_vars v{};
  v.empty = 0;
  v.interior = 1;
  v.edge = 2;
  v.north = 4;
  v.south = 16;
  v.east = 12;
  v.west = 8;
  v.stop = 20;
  v.corner = 24;
  v.corner2 = 28;
  // Bits 2 to 4 hold every code from north to corner2, clear of interior and edge.
  v.direction_mask = 28;
  v.store = std::make_shared<kel_store>();
  return v;
}

// Replaces v's path, so callers whose output may be a source fetch the source path first.
void kel_path_start(kel_vars *v, int dof) {
  kel_path_type *p = kel::node<kel_path_type>(v);
  p->dof = dof;
  v->path = p;
}

void kel_path_segment(kel_vars *v) { kel::link(v->path, kel::node<kel_segment_type>(v)); }

void kel_path_point(kel_vars *v) { kel::link(v->path->current, kel::node<kel_point_type>(v)); }

void kel_path_axis(kel_vars *v, int value) {
  kel_axis_type *a = kel::node<kel_axis_type>(v);
  a->value = value;
  kel::link(v->path->current->current, a);
}
