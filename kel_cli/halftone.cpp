// kel halftone: a grey image as a .path of circles.
#include "kel_cli/commands.h"

namespace cli {

int halftone(const halftone_options &o) {
  kel_vars v = init_vars();
  kel_read_png(&v, o.input.c_str());
  kel_halftone(&v, o.min_radius, o.points, o.size, o.spacing, o.stagger, o.invert ? 1 : 0);
  kel_write_path(&v, o.output.c_str());
  return 0;
}

}  // namespace cli
