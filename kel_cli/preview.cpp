// kel preview: a .path drawn into a raster and written as PNG, in grey or in colour over its
// artwork.
#include "kel/support/messages.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

// The width in pixels of the cut lines of a colour picture; travel is one pixel.
constexpr int cut_width = 3;

void job_preview(const kel_vars &job, const std::string &artwork, float dpi, bool invert, int direction,
                 const std::string &output) {
  kel_vars art = init_vars();
  if (artwork.empty()) {
    art.nx = job.nx;
    art.ny = job.ny;
    art.dx = job.dx;
    art.dy = job.dy;
    art.xmin = job.xmin;
    art.ymin = job.ymin;
    art.bit_depth = 8;
    kel::afford(kel::raster_bytes(art.nx, art.ny), MSG_NEED_RASTER, art.nx, art.ny);
    art.array = kel::rows<uint32_t>(&art, art.nx, art.ny);  // zero-filled: black
  } else {
    read_image(&art, artwork, dpi, invert);
    stage("read %s, %u x %u px", artwork.c_str(), art.nx, art.ny);
  }
  uint8_t **rows = kel_overlay_path(&art, &job, direction, cut_width);
  stage("drew %u x %u px", art.nx, art.ny);
  kel_write_png_rgb(&art, output.c_str(), rows);
  stage("wrote %s", output.c_str());
}

int preview(const preview_options &o) {
  distinct(o.output, {o.input, o.over});
  kel_vars v = init_vars();
  kel_read_path(&v, o.input.c_str());
  path_stage("read", o.input, v);
  if (!o.over.empty()) {
    job_preview(v, o.over, 0, false, 1, o.output);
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
