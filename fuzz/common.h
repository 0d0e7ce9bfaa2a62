// What the fuzz targets share: fatal lines throw, reports go nowhere, and the input bytes
// are handed to the readers as a file.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kel/kel.h"

namespace fuzzing {

inline void quiet() {
  static bool done = false;
  if (done) return;
  done = true;
  kel_fatal_throw(true);
  if (!freopen("/dev/null", "w", stdout)) abort();
}

// The bytes as a file of this process, rewritten for every input.
inline const std::string &input_file(const uint8_t *data, size_t size) {
  static std::string name = "/tmp/kel-fuzz-" + std::to_string(getpid());
  FILE *f = fopen(name.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  return name;
}

}  // namespace fuzzing

#endif
