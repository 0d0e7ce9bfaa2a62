// kel heightmap: a binary STL mesh as a 16-bit height map.
#include <cmath>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

// Draws a mesh as a height map through one kel_vars record, which holds the mesh first and then
// the raster shaded from it, so the read, shade and write must stay in this order.
int heightmap(const heightmap_options &o) {
  distinct(o.output, {o.input});
  // The length test comes first so that view[0] is read only from a one-letter value.
  if (o.view.size() != 1 || std::string("xXyYzZ").find(o.view[0]) == std::string::npos)
    usage("--view must be one of x, X, y, Y, z, Z");
  require(std::isfinite(o.scale) && o.scale > 0, "--scale", "a finite factor above 0", shown(o.scale));
  require(std::isfinite(o.resolution) && o.resolution > 0, "--resolution", "a finite number above 0 pixels per mm",
          shown(o.resolution));
  kel_vars v = init_vars();
  kel_read_stl(&v, o.input.c_str());
  // The mesh pointer is tested because this line must not read a count through null.
  stage("read %s, %u triangles", o.input.c_str(), v.mesh ? v.mesh->number : 0);
  kel_shade_mesh(&v, o.scale, o.resolution, o.view[0]);
  stage("drew %u x %u px", v.nx, v.ny);
  kel_write_png_K(&v, o.output.c_str());
  stage("wrote %s", o.output.c_str());
  return 0;
}

}  // namespace cli
