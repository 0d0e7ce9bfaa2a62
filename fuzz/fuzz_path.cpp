// The .path reader, then the RML and .path writers on whatever it accepted.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"
#include "tolvar_imodela/rml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  const std::string &name = fuzzing::input_file(data, size);
  kel_vars v = init_vars();
  try {
    kel_read_path(&v, name.c_str());
    kel_write_rml(&v, "/dev/null", 4.0f, 1, 1.0f);
    kel_write_rml(&v, "/dev/null", 4.0f, 0, 1.0f);
    kel_write_path(&v, "/dev/null");
  } catch (const kel_error &) {
  }
  return 0;
}
