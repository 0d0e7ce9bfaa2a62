// kel array: copies of a .path in rows and columns (panelising a board).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kel/paths/walk.h"
#include "kel/support/convert.h"
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

namespace {

// One axis of the panel, worked out in wide arithmetic before kel_path_array forms it in 32 bits.
struct axis_plan {
  double positions;  // grid positions of the panel
  double highest;    // largest coordinate of a copied point
  bool advances;     // each copy starts after the one before
};

// n positions over d mm a copy, count copies with gap mm between them, the copy's points
// reaching from 0 to high along the axis. The gap in positions is the one kel_path_array takes.
axis_plan plan(uint32_t n, double d, int count, float gap, int32_t high) {
  const double step = double(n) + kel::whole<int32_t>(n * double(gap) / d);
  return {double(n) + (count - 1) * step, double(high) + (count - 1) * step, count == 1 || step >= 1};
}

}  // namespace

int array(const array_options &o) {
  distinct(o.output, {o.input});
  const std::string copies = std::to_string(o.copies[0]) + "," + std::to_string(o.copies[1]);
  const std::string gap = shown(o.gap[0]) + "," + shown(o.gap[1]);
  require(o.copies[0] >= 1 && o.copies[1] >= 1, "--copies", "at least 1 along x and y", copies);
  require(std::isfinite(o.gap[0]) && std::isfinite(o.gap[1]), "--gap", "finite, in mm", gap);
  kel_vars in = init_vars(), out = init_vars();
  kel_read_path(&in, o.input.c_str());
  path_stage("read", o.input, in);

  int32_t high[2] = {0, 0};
  for (kel_segment_type *s = in.path->first; s; s = s->next)
    for (kel_point_type *p = s->first; p; p = p->next)
      for (int k = 0; k < 2; ++k) high[k] = std::max(high[k], kel::axis(p, k));
  const axis_plan x = plan(in.nx, in.dx, o.copies[0], o.gap[0], high[0]);
  const axis_plan y = plan(in.ny, in.dy, o.copies[1], o.gap[1], high[1]);
  if (!x.advances || !y.advances)
    usage("--gap must be above minus a copy's size (-" + shown(in.dx) + ",-" + shown(in.dy) + " mm), not " + gap);
  const std::string what = "the panel of --copies " + copies + " and --gap " + gap + " gives";
  check_path_counts(x.positions, y.positions, in.nz, what);
  if (x.highest > INT32_MAX || y.highest > INT32_MAX) refuse(what + " points beyond 32-bit coordinates");

  kel_path_array(&in, &out, o.copies[0], o.copies[1], o.gap[0], o.gap[1]);
  kel_write_path(&out, o.output.c_str());
  path_stage("wrote", o.output, out);
  return 0;
}

}  // namespace cli
