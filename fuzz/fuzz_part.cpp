// The part job: a binary STL read, rendered into a small height map, roughed and finished by
// kel_part, and the path written as RML, G-code and .path, each with the normal block and with a
// small one. The STL header's first bytes (free text to the reader) pick the job: byte 0 the
// resolution, byte 1 the view, byte 2 the phases and the finish, byte 3 the stock over the part
// and the threads (one or two, so that an input runs the same whatever KEL_THREADS says).
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"
#include "tolvar_imodela/rml.h"

namespace {

// The larger side of the height map at most, so that a run stays within milliseconds.
constexpr double most_side = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  if (size < 4) return 0;
  kel_threads(data[3] & 4 ? 2 : 1);
  const std::string &name = fuzzing::input_file(data, size);
  kel_vars v = init_vars();
  try {
    kel_read_stl(&v, name.c_str());
  } catch (const kel_error &) {
    return 0;
  }

  // 2 to 10 pixels per mm, seen along one of the six views; a wide mesh is scaled down to the
  // map's largest side (not rendered coarser, which would leave pixels wider than the tools).
  const char view = "zZxXyY"[data[1] % 6];
  const int c = view == 'x' || view == 'X' ? 1 : view == 'y' || view == 'Y' ? 2 : 0, r = (c + 1) % 3;
  const kel_mesh_type *m = v.mesh;
  const double wide = double(m->max[c]) - double(m->min[c]), high = double(m->max[r]) - double(m->min[r]);
  const double extent = std::max(wide, high), resolution = 2 + data[0] % 9;
  const double scale = extent * resolution > most_side ? most_side / (extent * resolution) : 1;
  try {
    kel_shade_mesh(&v, float(scale), float(resolution), view);
  } catch (const kel_error &) {
    return 0;
  }

  // Both phases, the rough alone or the finish alone; a ball or a flat finish along x, y or both;
  // at most eight rough levels.
  kel_part_settings s;
  const int phases = data[2] % 3;
  s.rough = phases != 2;
  s.finish = phases != 1;
  s.finish_shape = data[2] / 3 % 2 ? kel_tool_flat : kel_tool_ball;
  s.finish_direction = kel_part_direction(kel_part_x + data[2] / 6 % 3);
  s.stock_top = (data[3] % 4) * 0.5;
  s.step = std::max(s.step, (v.dz + s.stock_top) / 8);
  fuzzing::attempt([&] { kel_part(&v, &s); });
  if (!v.path) return 0;

  fuzzing::write_job_files(v, size);
  return 0;
}
