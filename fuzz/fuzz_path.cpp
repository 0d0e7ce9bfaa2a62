// The .path reader, then the RML, G-code and .path writers on whatever it accepted, each with the
// normal block and with a small one.
#include <cstdint>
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
  } catch (const kel_error &) {
    return 0;
  }
  fuzzing::write_job_files(v, size);
  return 0;
}
