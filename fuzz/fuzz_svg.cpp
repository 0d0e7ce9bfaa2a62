// The SVG reader (libxml2, then librsvg and cairo in its child process), at 100 or 200 dpi over black or white as the
// input's size picks, then the PNG and array writers on whatever it accepted; the array writer with the normal block
// and with a small one. Drawings are held to a small memory limit, so a mutated size is refused rather than rendered at
// length.
#include <cstdint>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  kel_memory_limit(4 << 20);
  const std::string &name = fuzzing::input_file(data, size);
  kel_vars v = init_vars();
  try {
    kel_read_svg(&v, name.c_str(), size & 1 ? 200.0f : 100.0f, int(size & 2));
    fuzzing::across_blocks(size, [&](const char *out) { kel_write_array(&v, out); });
    kel_write_png_K(&v, "/dev/null");
  } catch (const kel_error &) {
  }
  return 0;
}
