// RML command files for Roland Modela and iModela mills, on either row placement and any unit.
#include <cstdio>
#include <cstring>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/block.h"
#include "kel/support/fatal.h"
#include "kel/support/format.h"
#include "kel/support/grid_map.h"
#include "kel/support/output.h"

// The writer's texts follow a prefix: "tolvar: " for the converter, KEL_OOPS for kel.
#define MSG_RML_DOF "%spath degrees of freedom must be 2 or 3\n"
#define MSG_RML_GRID "%sgrid of %u x %u positions is too small (nx and ny must be at least 2)\n"
#define MSG_RML_RANGE2 "%spoint (%d, %d) maps outside RML coordinates\n"
#define MSG_RML_RANGE3 "%spoint (%d, %d, %d) maps outside RML coordinates\n"
#define MSG_RML_HEIGHTS "%szmin %f or z_up %f maps outside RML coordinates\n"

namespace {

// The longest command: "Z" with three 11-character numbers, two commas and ";".
constexpr size_t longest = 1 + 3 * 11 + 2 + 1;

}  // namespace

void kel_write_rml_mapped(kel_vars *v, const char *name, float speed, int direction, float z_up, double units,
                          const char *prefix, kel_row_placement rows) {
  if (v->nx < 2 || v->ny < 2) kel::fatal(MSG_RML_GRID, prefix, v->nx, v->ny);
  const kel::grid_map grid(v, units, rows);
  int32_t lower = 0, upper = 0;
  if (!kel::machine_coordinate(grid.origin_z, &lower) || !kel::machine_coordinate(double(z_up) * units, &upper))
    kel::fatal(MSG_RML_HEIGHTS, prefix, v->zmin, double(z_up));
  kel_path_type *path = v->path;
  const int dof = path ? path->dof : 0;
  // A path with a point to write and a dof other than 2 or 3 is refused before anything is
  // opened, so that no spindle-on reaches a pipe or a terminal for a job that cannot run.
  if (dof != 2 && dof != 3) {
    bool any = false;
    kel::visit(path, [&](const kel_segment_type *s) { any = any || s->first; });
    if (any) kel::fatal(MSG_RML_DOF, prefix);
  }

  kel::output out(name, prefix);
  out.print("PA;PA;VS%.1f;!VZ%.1f;!PZ%d,%d;!MC1;\n", double(speed), double(speed), lower, upper);
  unsigned long segments = 0, points = 0;
  // Commands are formatted into one block written straight through to the file; there is room
  // for the longest command before each one is formatted.
  kel::command_block block(out, longest);
  char *q = block.begin();
  char *const limit = block.limit();
  auto room = [&]() {
    if (q > limit) q = block.flush(q);
  };
  int32_t X = 0, Y = 0, Z = 0;

  // Maps a point to X, Y, Z.
  auto map = [&](const kel_point_type *p) {
    int32_t x = kel::axis(p, 0), y = kel::axis(p, 1), z = dof == 3 ? kel::axis(p, 2) : 0;
    if (!grid.xy(x, y, &X, &Y) || (dof == 3 && !grid.z(z, &Z))) {
      if (dof == 3) kel::fatal(MSG_RML_RANGE3, prefix, x, y, z);
      kel::fatal(MSG_RML_RANGE2, prefix, x, y);
    }
  };
  auto pair = [&](const char *command) {
    room();
    memcpy(q, command, 2);
    q = kel::put_int(q + 2, X);
    *q++ = ',';
    q = kel::put_int(q, Y);
    *q++ = ';';
  };
  auto move = [&]() {
    if (dof == 2) {
      pair("PD");
      return;
    }
    room();
    *q++ = 'Z';
    q = kel::put_int(q, X);
    *q++ = ',';
    q = kel::put_int(q, Y);
    *q++ = ',';
    q = kel::put_int(q, Z);
    *q++ = ';';
  };

  // Segments from the last back to the first, each in the chosen order; a segment without
  // points writes nothing.
  kel::walk_job(
      path, direction,
      [&](kel_point_type *p, bool first) {
        map(p);
        if (first) {
          pair("PU");
          ++segments;
        } else {
          ++points;
        }
        move();
      },
      [&]() {
        pair("PU");
        *q++ = '\n';  // the lift and the line end are one command, shorter than the longest
      });
  block.flush(q);
  for (int i = 0; i < 1000; ++i) out.write("!MC0;", 5);
  out.write("\nH;\n", 4);
  out.close();
  kel::report("wrote %s\n", name);
  kel::report("   segments: %lu, points: %lu\n", segments, points);
}

void kel_write_rml_units(kel_vars *v, const char *name, float speed, int direction, float z_up, double units,
                         const char *prefix) {
  kel_write_rml_mapped(v, name, speed, direction, z_up, units, prefix, kel_rows_tolvar);
}
