// The two PNG readers on the input with its CRCs made right: kel_read_png, then the PNG and
// array writers on whatever it accepted, and kel_read_image (over black or white, at the file's
// resolution or a given one), then the same writers; the array writer with the normal block and
// with a small one. Images are held to a small memory limit, so a mutated size is refused
// rather than decoded at length.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/common.h"
#include "kel/kel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  kel_memory_limit(16 << 20);
  const std::vector<uint8_t> png = fuzzing::png_checked(data, size);
  const std::string &name = fuzzing::input_file(png.data(), png.size());
  kel_vars v = init_vars();
  try {
    kel_read_png(&v, name.c_str());
    fuzzing::across_blocks(size, [&](const char *out) { kel_write_array(&v, out); });
    kel_write_png_K(&v, "/dev/null");
  } catch (const kel_error &) {
  }
  kel_vars w = init_vars();
  try {
    kel_read_image(&w, name.c_str(), size & 2 ? 300.0f : 0.0f, int(size & 1));
    fuzzing::across_blocks(size, [&](const char *out) { kel_write_array(&w, out); });
    kel_write_png_K(&w, "/dev/null");
  } catch (const kel_error &) {
  }
  return 0;
}
