// kel preview: a .path drawn into a raster and written as PNG, in grey or in colour over its
// artwork.
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

int preview(const preview_options &o) {
  distinct(o.output, {o.input, o.over});
  kel_vars v = init_vars();
  kel_read_path(&v, o.input.c_str());
  path_stage("read", o.input, v);
  if (!o.over.empty()) {
    kel_write_job_preview(&v, o.over.c_str(), 0, false, kel_climb, o.output.c_str(), nullptr);
    return 0;
  }
  if (o.oblique)
    kel_shade_path_displace(&v);
  else
    kel_shade_path(&v);
  stage("drew %u x %u px", v.nx, v.ny);
  kel_write_png_K(&v, o.output.c_str());
  stage("wrote %s", o.output.c_str());
  return 0;
}

}  // namespace cli
