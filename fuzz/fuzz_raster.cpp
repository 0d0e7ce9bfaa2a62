// The raster chain: an array file or a PNG thresholded, grown by an offset, marked and traced,
// and the path written as .path, RML and PostScript and the marks as an array file, each with
// the normal block and with a small one. The input: four parameter bytes (bit 0 of the first
// picks PNG over an array file, whose CRCs are made right), then the file; rasters beyond 2^16
// pixels are passed over.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/common.h"
#include "kel/kel.h"
#include "tolvar_imodela/rml.h"

namespace {

constexpr uint64_t most_pixels = uint64_t(1) << 16;

uint32_t little(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t big(const uint8_t *p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// The raster's size from the array header or the PNG's IHDR, before the reader allocates it.
bool small_enough(bool png, const uint8_t *file, size_t size) {
  if (png) return size < 24 || uint64_t(big(file + 16)) * big(file + 20) <= most_pixels;
  return size < 8 || (uint64_t(little(file)) * little(file + 4) <= most_pixels && little(file + 4) <= most_pixels);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  if (size < 4) return 0;
  const bool png = data[0] & 1;
  const std::vector<uint8_t> file =
      png ? fuzzing::png_checked(data + 4, size - 4) : std::vector<uint8_t>(data + 4, data + size);
  if (!small_enough(png, file.data(), file.size())) return 0;
  const std::string name = fuzzing::file_with("input", file.data(), file.size());
  kel_vars v = init_vars();
  try {
    if (png) {
      kel_read_png(&v, name.c_str());
    } else {
      kel_read_array(&v, name.c_str());
      v.bit_depth = 8;
    }
  } catch (const kel_error &) {
    return 0;
  }
  // Threshold 0 to 1, offset 0 to 3.875 mm, thinning 0 to 3.75 pixels at z 0 to 15.
  fuzzing::attempt([&] {
    kel_threshold(&v, data[1] / 255.0f);
    kel_distances(&v);
    kel_offset(&v, (data[2] % 32) / 8.0f);
    kel_directions(&v);
    kel_path_start(&v, 3);
    kel_vectorize(&v, (data[3] % 16) / 4.0f, data[3] / 16);
  });
  for (int direction : {1, 0})
    fuzzing::attempt(
        [&] { fuzzing::across_blocks(size, [&](const char *out) { kel_write_rml(&v, out, 4.0f, direction, 1.0f); }); });
  fuzzing::attempt([&] { fuzzing::across_blocks(size, [&](const char *out) { kel_write_path(&v, out); }); });
  fuzzing::attempt([&] { fuzzing::across_blocks(size, [&](const char *out) { kel_write_ps(&v, out); }); });
  fuzzing::attempt([&] { fuzzing::across_blocks(size, [&](const char *out) { kel_write_array(&v, out); }); });
  return 0;
}
