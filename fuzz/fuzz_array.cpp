// The array file reader, then the array and PNG writers on whatever it accepted; the array
// writer with the normal block and with a small one.
#include <cstdint>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  const std::string &name = fuzzing::input_file(data, size);
  kel_vars v = init_vars();
  try {
    kel_read_array(&v, name.c_str());
    fuzzing::across_blocks(size, [&](const char *out) { kel_write_array(&v, out); });
    v.bit_depth = 8;
    kel_write_png_K(&v, "/dev/null");
  } catch (const kel_error &) {
  }
  return 0;
}
