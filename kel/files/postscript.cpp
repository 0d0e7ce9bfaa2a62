// kel_write_ps: the path plotted as one page of PostScript at the grid's physical width.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/block.h"
#include "kel/support/format.h"
#include "kel/support/output.h"

namespace {

// The longest drawing line: "X Y m\n" with two 11-character numbers. A grey line is shorter:
// z / levels lies within +-2^31, so "%.3f g\n" takes at most 18 characters.
constexpr size_t longest = 11 + 1 + 11 + 3;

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
  // The drawing lines are formatted into one block, with room for the longest before each.
  kel::command_block block(out, longest);
  char *q = block.begin();
  char *const limit = block.limit();
  auto room = [&]() {
    if (q > limit) q = block.flush(q);
  };
  kel::each_segment(v->path, [&](kel_segment_type *seg) {
    if (!seg->first) return;  // a segment without points draws nothing
    bool first = true;
    kel::each_point(seg, [&](kel_point_type *p) {
      if (grey) {
        int32_t z = kel::axis(p, 2);
        if (z != last_z) {
          room();
          q += snprintf(q, longest, "%.3f g\n", double(static_cast<float>(double(z) / levels)));
          last_z = z;
        }
      }
      room();
      q = kel::put_int(q, kel::axis(p, 0));
      *q++ = ' ';
      q = kel::put_int(q, static_cast<int32_t>(ny - kel::axis(p, 1)));
      *q++ = ' ';
      *q++ = first ? 'm' : 'l';
      *q++ = '\n';
      if (first)
        ++segments;
      else
        ++points;
      first = false;
    });
    room();
    memcpy(q, "stroke\n", 7);
    q += 7;
  });
  block.flush(q);
  out.print("showpage\n");
  out.close();
  kel::report("write %s\n", name);
  kel::report("   segments: %d, points: %d\n", segments, points);
}
