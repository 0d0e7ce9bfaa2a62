// kel array: copies of a .path in rows and columns (panelising a board).
#include <cmath>
#include <cstdint>

#include "kel/support/convert.h"
#include "kel_cli/commands.h"

namespace cli {

namespace {

// Whether each of count copies of n positions over d mm starts after the one before, with the
// gap in positions that kel_path_array takes.
bool advances(uint32_t n, double d, int count, float gap) {
  return count == 1 || double(n) + kel::whole<int32_t>(n * double(gap) / d) >= 1;
}

}  // namespace

int array(const array_options &o) {
  const std::string copies = std::to_string(o.copies[0]) + "," + std::to_string(o.copies[1]);
  const std::string gap = shown(o.gap[0]) + "," + shown(o.gap[1]);
  require(o.copies[0] >= 1 && o.copies[1] >= 1, "--copies", "at least 1 along x and y", copies);
  require(std::isfinite(o.gap[0]) && std::isfinite(o.gap[1]), "--gap", "finite, in mm", gap);
  kel_vars in = init_vars(), out = init_vars();
  kel_read_path(&in, o.input.c_str());
  if (!advances(in.nx, in.dx, o.copies[0], o.gap[0]) || !advances(in.ny, in.dy, o.copies[1], o.gap[1]))
    refuse("--gap must be above minus a copy's size (-" + shown(in.dx) + ",-" + shown(in.dy) + " mm), not " + gap);
  kel_path_array(&in, &out, o.copies[0], o.copies[1], o.gap[0], o.gap[1]);
  kel_write_path(&out, o.output.c_str());
  return 0;
}

}  // namespace cli
