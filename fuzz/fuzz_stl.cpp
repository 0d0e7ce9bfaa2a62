// The STL readers, then every view of the height-map renderer and of the part job's height map on
// whatever they accepted.
#include <cstdint>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  const std::string &name = fuzzing::input_file(data, size);
  kel_vars v = init_vars();
  try {
    kel_read_stl(&v, name.c_str());
  } catch (const kel_error &) {
    return 0;
  }
  // Small maps only: the resolution is chosen so that the larger side has about 64 pixels.
  for (char view : {'x', 'y', 'z', 'X', 'Y', 'Z'}) {
    try {
      kel_mesh_type *m = v.mesh;
      int c = view == 'x' || view == 'X' ? 1 : view == 'y' || view == 'Y' ? 2 : 0;
      int r = (c + 1) % 3;
      double wide = double(m->max[c]) - double(m->min[c]), high = double(m->max[r]) - double(m->min[r]);
      double extent = wide > high ? wide : high;
      float resolution = extent > 0 ? float(64 / extent) : 1.0f;
      kel_shade_mesh(&v, 1.0f, resolution, view);
    } catch (const kel_error &) {
    }
  }
  kel_vars w = init_vars();
  try {
    kel_read_mesh(&w, name.c_str());
  } catch (const kel_error &) {
    return 0;
  }
  for (char view : {'x', 'y', 'z', 'X', 'Y', 'Z'}) {
    try {
      kel_mesh_type *m = w.mesh;
      int c = view == 'x' || view == 'X' ? 1 : view == 'y' || view == 'Y' ? 2 : 0;
      int r = (c + 1) % 3;
      double wide = double(m->max[c]) - double(m->min[c]), high = double(m->max[r]) - double(m->min[r]);
      double extent = wide > high ? wide : high;
      float resolution = extent > 0 ? float(64 / extent) : 1.0f;
      kel_mesh_heights(&w, 1.0f, resolution, view);
    } catch (const kel_error &) {
    }
  }
  return 0;
}
