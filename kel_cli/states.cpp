// kel states: the pixel states the tracing sees, as grey levels.
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

int states(const states_options &o) {
  distinct(o.output, {o.trace.input});
  const kel_isolate_settings &t = o.trace;
  if (const std::optional<kel_setting_fault> f = kel_check_isolate(&t)) usage(*f);
  kel_vars v = init_vars();
  kel_read_copper(&v, &t);
  stage("read %s, %u x %u px", t.input.c_str(), v.nx, v.ny);
  if (o.grow) {
    kel_distances(&v);
    kel_offset(&v, t.offset ? *t.offset : t.tool / 2);
    stage("distances and offset");
  }
  kel_directions(&v);
  kel_shade_states(&v);
  v.bit_depth = 8;  // the levels are 0 to 255 whatever the image's depth
  kel_write_png_K(&v, o.output.c_str());
  stage("wrote %s", o.output.c_str());
  return 0;
}

}  // namespace cli
