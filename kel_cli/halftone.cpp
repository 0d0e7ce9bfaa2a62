// kel halftone: a grey image as a .path of circles.
#include <cmath>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

int halftone(const halftone_options &o) {
  // Compared before the artwork is opened, so naming the input as the output ends the run with the
  // image still intact.
  distinct(o.output, {o.input});
  require(std::isfinite(o.size) && o.size > 0, "--size", "a finite diameter above 0 mm", shown(o.size));
  require(std::isfinite(o.spacing) && o.spacing > 0, "--spacing", "a finite multiple above 0", shown(o.spacing));
  // A NaN fails both comparisons and an infinity fails one, so this closed range needs no
  // isfinite; the open-ended ranges of size, spacing and min_radius need it to keep infinity out.
  require(o.stagger >= 0 && o.stagger <= 1, "--stagger", "from 0 to 1", shown(o.stagger));
  require(o.points >= 2, "--points", "at least 2", std::to_string(o.points));
  require(std::isfinite(o.min_radius) && o.min_radius >= 0, "--min-radius", "a finite radius of at least 0 pixels",
          shown(o.min_radius));
  kel_vars v = init_vars();
  kel_read_artwork(&v, o.input.c_str(), o.dpi, o.invert ? 1 : 0);
  stage("read %s, %u x %u px", o.input.c_str(), v.nx, v.ny);
  kel_halftone(&v, o.min_radius, o.points, o.size, o.spacing, o.stagger, o.invert ? 1 : 0);
  path_stage("halftone for", o.output, v);
  kel_write_path(&v, o.output.c_str());
  stage("wrote %s", o.output.c_str());
  return 0;
}

}  // namespace cli
