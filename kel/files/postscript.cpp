// kel_write_ps: the path plotted as one page of PostScript at the grid's physical width.
#include <cstdint>
#include <cstdio>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/format.h"
#include "kel/support/output.h"

namespace {

// "X Y m\n" or "X Y l\n" without printf's per-call cost.
inline void move(kel::output &out, int32_t x, int32_t y, char op) {
  char line[32];
  char *p = kel::put_int(line, x);
  *p++ = ' ';
  p = kel::put_int(p, y);
  *p++ = ' ';
  *p++ = op;
  *p++ = '\n';
  out.write(line, size_t(p - line));
}

}  // namespace

void kel_write_ps(kel_vars *v, const char *name) {
  kel::output out(name);
  out.print("%%! welmo output\n");
  out.print("%%%%BoundingBox: %f %f %f %f\n", 0.5 * 72, 0.5 * 72, (v->dx / 25.4 + 0.5) * 72, (v->dy / 25.4 + 0.5) * 72);
  out.print("/m {moveto} def\n/l {lineto} def\n/g {setgray} def\n72 72 scale\n");
  out.print("%f %f translate\n", 0.5, 0.5);
  out.print("0.005 setlinewidth\n");
  // With one column (or none) the grid step is the whole width, with one level the grey is z
  // itself: the divisors nx - 1 and nz - 1 never fall below 1.
  double columns = double(v->nx) - 1 < 1 ? 1 : double(v->nx) - 1;
  double levels = double(v->nz) - 1 < 1 ? 1 : double(v->nz) - 1;
  float s = static_cast<float>(v->dx / (columns * 25.4));
  out.print("%f %f scale\n", double(s), double(s));
  out.print("0 g\n");

  const bool grey = v->path && v->path->dof == 3;
  const int64_t ny = v->ny;
  int32_t last_z = 0;
  int segments = 0, points = 0;
  kel::each_segment(v->path, [&](kel_segment_type *seg) {
    if (!seg->first) return;  // a segment without points draws nothing
    bool first = true;
    kel::each_point(seg, [&](kel_point_type *p) {
      if (grey) {
        int32_t z = kel::axis(p, 2);
        if (z != last_z) {
          out.print("%.3f g\n", double(static_cast<float>(double(z) / levels)));
          last_z = z;
        }
      }
      move(out, kel::axis(p, 0), static_cast<int32_t>(ny - kel::axis(p, 1)), first ? 'm' : 'l');
      if (first)
        ++segments;
      else
        ++points;
      first = false;
    });
    out.print("stroke\n");
  });
  out.print("showpage\n");
  out.close();
  kel::report("write %s\n", name);
  kel::report("   segments: %d, points: %d\n", segments, points);
}
