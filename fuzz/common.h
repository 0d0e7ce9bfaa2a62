// What the fuzz targets share: fatal lines throw, reports go nowhere, the input bytes are handed
// to the readers as a file, and every writer runs with the normal block and with one of a few
// bytes. The files live in the temporary folder, one set per process, and go when it exits.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/block.h"
#include "tolvar_imodela/rml.h"

namespace fuzzing {

inline std::vector<std::string> &scratch_names() {
  static std::vector<std::string> names;
  return names;
}

// A file of this process in the temporary folder, removed at exit with the others.
inline std::string scratch_file(const std::string &tag) {
  static const std::string stem =
      (std::filesystem::temp_directory_path() / "kel-fuzz-").string() + std::to_string(getpid()) + "-";
  std::vector<std::string> &names = scratch_names();
  if (names.empty())
    atexit([] {
      for (const std::string &name : scratch_names()) unlink(name.c_str());
    });
  const std::string name = stem + tag;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return name;
}

// The bytes as the scratch file of the tag, rewritten for every input.
inline std::string file_with(const std::string &tag, const uint8_t *data, size_t size) {
  const std::string name = scratch_file(tag);
  FILE *f = fopen(name.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  return name;
}

inline void quiet() {
  static bool done = false;
  if (done) return;
  done = true;
  kel_fatal_throw(true);
  if (!freopen("/dev/null", "w", stdout)) abort();
}

// The bytes as a file of this process, rewritten for every input.
inline const std::string &input_file(const uint8_t *data, size_t size) {
  static std::string name;
  name = file_with("input", data, size);
  return name;
}

inline std::string contents(const std::string &name) {
  std::string bytes;
  FILE *f = fopen(name.c_str(), "rb");
  if (!f) abort();
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

// Runs write(name) with the normal block and again with one of 1 + small % 64 bytes (which each
// writer raises to its longest command), so that every output of more than a few commands
// crosses it; aborts unless both refuse or both write the same bytes. A refusal is thrown on.
template <class Write>
void across_blocks(size_t small, Write write) {
  const std::string normal = scratch_file("normal"), tiny = scratch_file("small");
  bool refused = false;
  try {
    kel::set_block_size(0);
    write(normal.c_str());
  } catch (const kel_error &) {
    refused = true;
  }
  try {
    kel::set_block_size(1 + small % 64);
    write(tiny.c_str());
    kel::set_block_size(0);
  } catch (const kel_error &) {
    kel::set_block_size(0);
    if (!refused) abort();
    throw;
  }
  if (refused || contents(normal) != contents(tiny)) abort();
}

// The bytes of a PNG with every whole chunk's CRC recomputed and the IHDR's length set to 13, so
// that a mutation reaches the decoder rather than the CRC check. A chunk cut short by the end of
// the input is left as it is.
inline std::vector<uint8_t> png_checked(const uint8_t *data, size_t size) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::vector<uint8_t> png(data, data + size);
  auto word = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
  };
  if (size >= 16 && memcmp(&png[12], "IHDR", 4) == 0) {
    png[8] = png[9] = png[10] = 0;
    png[11] = 13;
  }
  for (size_t at = 8; at + 12 <= size && word(at) <= size - at - 12; at += 12 + word(at)) {
    const size_t end = at + 8 + word(at);
    uint32_t c = 0xffffffffu;
    for (size_t k = at + 4; k < end; ++k) c = table[(c ^ png[k]) & 255] ^ (c >> 8);
    c ^= 0xffffffffu;
    for (int k = 0; k < 4; ++k) png[end + k] = uint8_t(c >> (24 - 8 * k));
  }
  return png;
}

// Runs f, taking a refusal as a result.
template <class F>
void attempt(F f) {
  try {
    f();
  } catch (const kel_error &) {
  }
}

// The path of v as RML and G-code in both directions and as a .path, each across blocks.
inline void write_job_files(kel_vars &v, size_t size) {
  for (int direction : {1, 0})
    attempt([&] { across_blocks(size, [&](const char *out) { kel_write_rml(&v, out, 4.0f, direction, 1.0f); }); });
  const kel_gcode_settings gcode{600, 100, 12000, 1, 1, "G54", "M9"};
  for (int direction : {1, 0})
    attempt([&] { across_blocks(size, [&](const char *out) { kel_write_gcode(&v, out, &gcode, direction); }); });
  attempt([&] { across_blocks(size, [&](const char *out) { kel_write_path(&v, out); }); });
}

}  // namespace fuzzing

#endif
