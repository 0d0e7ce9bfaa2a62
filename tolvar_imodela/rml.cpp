#include "tolvar_imodela/rml.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kel/paths/walk.h"
#include "kel/support/fatal.h"
#include "kel/support/format.h"
#include "kel/support/output.h"

namespace {

// A mapped coordinate, truncated toward zero; false when it is not finite or leaves int32.
inline bool coordinate(double value, int32_t *out) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

void kel_write_rml_units(kel_vars *v, const char *name, float speed, int direction, float z_up, double units,
                         const char *prefix) {
  if (v->nx < 2 || v->ny < 2) kel::fatal(MSG_RML_GRID, prefix, v->nx, v->ny);
  kel::output out(name, prefix);

  // Each derived value is formed in double and held in single precision, as the RML header of
  // the mill expects; the counts subtract 1 in floating point.
  const float step_x = static_cast<float>(v->dx * units / (double(v->nx) - 1));
  const float step_y = static_cast<float>(v->dy * units / (double(v->ny) - 1));
  const float step_z = v->nz > 1 ? static_cast<float>(v->dz * units / (double(v->nz) - 1)) : 0.0f;
  const float origin_x = static_cast<float>(v->xmin * units);
  const float origin_y = static_cast<float>(v->ymin * units);
  const float origin_z = static_cast<float>(v->zmin * units);
  const int64_t ny = v->ny;

  int32_t lower = 0, upper = 0;
  if (!coordinate(origin_z, &lower) || !coordinate(double(z_up) * units, &upper))
    kel::fatal(MSG_RML_HEIGHTS, prefix, v->zmin, double(z_up));
  out.print("PA;PA;VS%.1f;!VZ%.1f;!PZ%d,%d;!MC1;\n", double(speed), double(speed), lower, upper);

  kel_path_type *path = v->path;
  const int dof = path ? path->dof : 0;
  unsigned long segments = 0, points = 0;
  // Moves are formatted into one large block written straight through to the file.
  std::vector<char> block(size_t(1) << 20);
  char *const buffer = block.data();
  char *q = buffer;
  char *const full = buffer + block.size() - 64;
  int32_t X = 0, Y = 0, Z = 0;

  // Maps a point to X, Y, Z; the dof is checked at the first point written.
  auto map = [&](const kel_point_type *p) {
    if (dof != 2 && dof != 3) kel::fatal(MSG_RML_DOF, prefix);
    int32_t x = kel::axis(p, 0), y = kel::axis(p, 1), z = dof == 3 ? kel::axis(p, 2) : 0;
    bool ok = coordinate(double(x) * step_x + origin_x, &X) && coordinate(double(ny - y) * step_y + origin_y, &Y);
    if (dof == 3) ok = ok && coordinate(double(z) * step_z + origin_z, &Z);
    if (!ok) {
      if (dof == 3) kel::fatal(MSG_RML_RANGE3, prefix, x, y, z);
      kel::fatal(MSG_RML_RANGE2, prefix, x, y);
    }
  };
  auto pair = [&](const char *command) {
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
    *q++ = 'Z';
    q = kel::put_int(q, X);
    *q++ = ',';
    q = kel::put_int(q, Y);
    *q++ = ',';
    q = kel::put_int(q, Z);
    *q++ = ';';
  };
  auto drain = [&]() {
    if (q > full) {
      out.write(buffer, size_t(q - buffer));
      q = buffer;
    }
  };

  // Segments from the last back to the first; a segment without points writes nothing.
  if (path) path->current = path->last;
  while (path && path->current) {
    kel_segment_type *s = path->current;
    s->current = direction ? s->first : s->last;
    if (s->current) {
      map(s->current);
      pair("PU");
      move();
      ++segments;
      for (;;) {
        kel_point_type *next = direction ? s->current->next : s->current->previous;
        if (!next) break;
        s->current = next;
        map(next);
        move();
        ++points;
        drain();
      }
      pair("PU");
      *q++ = '\n';
      drain();
    }
    if (!s->previous) break;
    path->current = s->previous;
  }
  out.write(buffer, size_t(q - buffer));
  for (int i = 0; i < 1000; ++i) out.write("!MC0;", 5);
  out.write("\nH;\n", 4);
  out.close();
  kel::report("wrote %s\n", name);
  kel::report("   segments: %lu, points: %lu\n", segments, points);
}

void kel_write_rml(kel_vars *v, const char *name, float speed, int direction, float z_up) {
  kel_write_rml_units(v, name, speed, direction, z_up, 100.0, "tolvar: ");
}
