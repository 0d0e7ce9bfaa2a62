// The machine file reader, then a small job written for the machine it accepted, in its dialect,
// with the normal block and with a small one (its start and end texts reach the G-code file).
#include <cstdint>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  const std::string name = fuzzing::file_with("machine.toml", data, size);
  kel_machine m;
  try {
    m = kel_read_machine(name.c_str());
  } catch (const kel_error &) {
    return 0;
  }
  // A square of 3 x 3 grid positions over 2 x 2 mm, cut at -0.1 mm.
  kel_vars v = init_vars();
  v.nx = v.ny = 3;
  v.nz = 1;
  v.dx = v.dy = 2;
  v.zmin = -0.1;
  kel_path_start(&v, 2);
  kel_path_segment(&v);
  for (int corner : {0, 1, 3, 2, 0}) {
    kel_path_point(&v);
    kel_path_axis(&v, corner & 1 ? 2 : 0);
    kel_path_axis(&v, corner & 2 ? 2 : 0);
  }
  fuzzing::attempt([&] {
    fuzzing::across_blocks(size, [&](const char *out) { kel_write_machine_file(&v, out, &m, 1, kel_climb, m.z_up); });
  });
  return 0;
}
