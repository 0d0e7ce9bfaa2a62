// kel plot: a .path as a one-page PostScript file.
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

int plot(const plot_options &o) {
  distinct(o.output, {o.input});
  kel_vars v = init_vars();
  kel_read_path(&v, o.input.c_str());
  path_stage("read", o.input, v);
  kel_write_ps(&v, o.output.c_str());
  stage("wrote %s", o.output.c_str());
  return 0;
}

}  // namespace cli
