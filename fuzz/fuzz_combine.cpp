// The path operations: two .path inputs joined, concatenated, appended and arrayed with small
// parameters, and every result written as .path, RML and PostScript, each with the normal
// block and with a small one. The input: four parameter bytes, the first .path text, a zero
// byte and the second (a missing or refused text stands for a record without a path).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"
#include "tolvar_imodela/rml.h"

namespace {

kel_vars read(const char *tag, const uint8_t *data, size_t size) {
  const std::string name = fuzzing::file_with(tag, data, size);
  kel_vars v = init_vars();
  try {
    kel_read_path(&v, name.c_str());
  } catch (const kel_error &) {
    v = init_vars();
  }
  return v;
}

void write_all(kel_vars *v, size_t small) {
  for (int direction : {1, 0})
    fuzzing::attempt(
        [&] { fuzzing::across_blocks(small, [&](const char *out) { kel_write_rml(v, out, 4.0f, direction, 1.0f); }); });
  fuzzing::attempt([&] { fuzzing::across_blocks(small, [&](const char *out) { kel_write_path(v, out); }); });
  fuzzing::attempt([&] { fuzzing::across_blocks(small, [&](const char *out) { kel_write_ps(v, out); }); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  if (size < 4) return 0;
  const uint8_t *text = data + 4;
  const size_t length = size - 4;
  const uint8_t *zero = static_cast<const uint8_t *>(memchr(text, 0, length));
  const size_t first = zero ? size_t(zero - text) : length;
  kel_vars a = read("a", text, first);
  kel_vars b = zero ? read("b", zero + 1, length - first - 1) : init_vars();

  // Offsets of -8 to 8 mm, 0 to 3 copies a side (0 is refused), gaps of -2 to 6 mm.
  const float x_offset = (data[0] - 128) / 16.0f, y_offset = (data[1] - 128) / 16.0f;
  const int x_count = data[2] % 4, y_count = data[2] / 4 % 4;
  const float x_gap = (data[3] % 16) / 2.0f - 2, y_gap = (data[3] / 16) / 2.0f - 2;

  kel_vars joined = init_vars();
  kel_path_join(&a, &b, &joined, x_offset, y_offset);
  write_all(&joined, size);
  kel_vars both = init_vars();
  kel_path_cat(&a, &b, &both);
  write_all(&both, size);
  kel_path_append(&a, &b);
  write_all(&b, size);
  kel_vars tiled = init_vars();
  fuzzing::attempt([&] { kel_path_array(&b, &tiled, x_count, y_count, x_gap, y_gap); });
  write_all(&tiled, size);
  return 0;
}
