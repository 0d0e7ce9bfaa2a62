// kel_read_png and kel_png_array: a PNG file into raw row buffers, then into the raster.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "kel/files/png_errors.h"
#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/threads.h"

namespace {

// 1000 pixels per inch, the usual resolution of board artwork, for files without pHYs.
constexpr png_uint_32 default_resolution = 39370;

using failure = kel::png_failure;
using kel::png_on_error;
using kel::png_on_warning;

inline uint32_t mean(uint32_t a, uint32_t b, uint32_t c) { return (a + b + c) / 3; }

// The seven combinations of bit depth and colour type that convert to grey.
bool supported(int depth, int type) {
  bool palette = type == PNG_COLOR_TYPE_PALETTE;
  return (depth == 1 && palette) ||
         (depth == 8 && (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA ||
                         type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA || palette)) ||
         (depth == 16 && type == PNG_COLOR_TYPE_GRAY);
}

}  // namespace

void kel_read_png(kel_vars *v, const char *name) {
  kel::file_closer in{fopen(name, "rb")};
  if (!in.file) kel::fatal(MSG_CANT_OPEN, name);
  setvbuf(in.file, nullptr, _IOFBF, 1 << 16);

  // Everything is built in a copy that shares the record's store and is committed only once
  // the whole read has succeeded, so a refused file leaves the record as it was.
  kel::store(v);
  kel_vars s = *v;
  failure fail{};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &fail, png_on_error, png_on_warning);
  if (!png) kel::fatal(MSG_PNG_ERROR, name, "can't create a read handle");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    kel::fatal(MSG_PNG_ERROR, name, "can't create an info handle");
  }
  kel::on_release(&s, [png, info]() mutable { png_destroy_read_struct(&png, &info, nullptr); });
  s.png_ptr = png;
  s.info_ptr = info;
  if (!kel::png_read_header(png, info, in.file)) kel::fatal(MSG_PNG_ERROR, name, fail.message);

  s.nx = png_get_image_width(png, info);
  s.ny = png_get_image_height(png, info);
  s.bit_depth = png_get_bit_depth(png, info);
  png_uint_32 res_x = 0, res_y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &res_x, &res_y, &unit) == 0) {
    kel::notice(MSG_PNG_NO_RESOLUTION);
    res_x = res_y = default_resolution;
    unit = PNG_RESOLUTION_METER;
  }
  if (unit != PNG_RESOLUTION_METER) kel::notice(MSG_PNG_UNITS);
  if (res_x == 0 || res_y == 0) kel::fatal(MSG_PNG_ZERO_RESOLUTION, name);
  s.dx = 1000.0 * s.nx / res_x;
  s.dy = 1000.0 * s.ny / res_y;

  // Type and size are settled from the header, before a row is decoded.
  if (!supported(png_get_bit_depth(png, info), png_get_color_type(png, info))) kel::fatal(MSG_PNG_TYPE);
  size_t row_bytes = png_get_rowbytes(png, info);
  kel::afford(double(s.ny) * (sizeof(uint8_t *) + double(row_bytes)) + kel::raster_bytes(s.nx, s.ny), MSG_NEED_IMAGE,
              name, s.nx, s.ny);
  s.png_rows = static_cast<uint8_t **>(kel::block(&s, s.ny ? s.ny : 1, sizeof(uint8_t *)));
  uint8_t *data = static_cast<uint8_t *>(kel::block(&s, s.ny, row_bytes));
  for (uint32_t i = 0; i < s.ny; ++i) s.png_rows[i] = data + size_t(i) * row_bytes;
  // libpng fills the rows on this thread alone; their pages are faulted in by all of them.
  kel::touch(data, size_t(s.ny) * row_bytes);
  // While libpng decodes (chunk 0, on whichever thread takes it), the other threads fault in
  // the raster's pages, which nothing reads or writes until the decode is done.
  s.array = kel::rows<uint32_t>(&s, s.nx, s.ny);
  const size_t raster = s.ny ? size_t(s.nx) * s.ny * sizeof(uint32_t) : 0;
  bool decoded = false;
  kel::parallel(1 + kel::touch_pieces(raster), kel::threads(), [&](size_t i, unsigned) {
    if (i == 0)
      decoded = kel::png_read_rows(png, s.png_rows);
    else
      kel::touch_piece(s.array[0], raster, i - 1);
  });
  if (!decoded) kel::fatal(MSG_PNG_ERROR, name, fail.message);

  s.nz = 1;
  s.dz = s.xmin = s.ymin = s.zmin = 0.0;
  kel_png_array(&s);
  fclose(in.file);
  in.file = nullptr;
  *v = s;

  kel::report("read %s\n", name);
  kel::report("   bit depth: %d\n", int(v->bit_depth));
  kel::report("   x pixels: %d, y pixels: %d\n", int(v->nx), int(v->ny));
  kel::report("   x pixels/m: %d, y pixels/m: %d\n", int(res_x), int(res_y));
  kel::report("   dx: %f mm, dy: %f mm\n", v->dx, v->dy);
}

void kel_png_array(kel_vars *v) {
  png_structp png = v->png_ptr;
  png_infop info = v->info_ptr;
  int depth = png_get_bit_depth(png, info);
  int type = png_get_color_type(png, info);
  bool palette = type == PNG_COLOR_TYPE_PALETTE;
  if (!supported(depth, type)) kel::fatal(MSG_PNG_TYPE);

  // Grey levels of the palette entries; an index beyond the palette gives 0.
  uint32_t level[256] = {};
  if (palette) {
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &entries, &count) == 0) count = 0;
    if (count > 256) count = 256;
    for (int k = 0; k < count; ++k) level[k] = mean(entries[k].red, entries[k].green, entries[k].blue);
  }

  const uint32_t width = v->nx;
  kel::row_bands(width, v->ny, [&](uint32_t i0, uint32_t i1) {
    // Copies the loops read, which a write into the raster cannot alias: the loops vectorise.
    const uint32_t nx = width;
    const int bits = depth, kind = type;
    for (uint32_t i = i0; i < i1; ++i) {
      const uint8_t *r = v->png_rows[i];
      uint32_t *out = v->array[i];
      if (bits == 1) {
        for (uint32_t j = 0; j < nx; ++j) out[j] = level[(r[j >> 3] >> (7 - (j & 7))) & 1];
      } else if (bits == 16) {
        for (uint32_t j = 0; j < nx; ++j) out[j] = uint32_t(r[2 * j]) << 8 | r[2 * j + 1];
      } else if (kind == PNG_COLOR_TYPE_GRAY) {
        for (uint32_t j = 0; j < nx; ++j) out[j] = r[j];
      } else if (kind == PNG_COLOR_TYPE_GRAY_ALPHA) {
        for (uint32_t j = 0; j < nx; ++j) out[j] = r[2 * j];
      } else if (kind == PNG_COLOR_TYPE_RGB) {
        for (uint32_t j = 0; j < nx; ++j) out[j] = mean(r[3 * j], r[3 * j + 1], r[3 * j + 2]);
      } else if (kind == PNG_COLOR_TYPE_RGB_ALPHA) {
        for (uint32_t j = 0; j < nx; ++j) out[j] = mean(r[4 * j], r[4 * j + 1], r[4 * j + 2]);
      } else {
        for (uint32_t j = 0; j < nx; ++j) out[j] = level[r[j]];
      }
    }
  });
  // A one-bit palette image holds its palette's levels, 0 to 255, under bit_depth 1.
  if (depth < 8) kel::eight_bit_levels(v);
}
