// kel_write_png_K and kel_write_png_rgb: the raster as an 8- or 16-bit grey PNG, or rows of
// 8-bit colour, with the size in a pHYs chunk.
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "kel/files/png_errors.h"
#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/output.h"
#include "kel/support/store.h"

namespace {

using failure = kel::png_failure;
using kel::png_on_error;
using kel::png_on_warning;

struct header {
  png_uint_32 width, height, res_x, res_y;
  int bit_depth, colour_type;
};

// Every libpng step that can raise an error, in a frame with nothing but trivial locals, so
// that the jump back from on_error skips no destructor.
bool encode(png_structp png, png_infop info, FILE *file, const header *h, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, h->width, h->height, h->bit_depth, h->colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, h->res_x, h->res_y, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Pixels per metre for n pixels over extent mm, truncated; 0 when there is none that PNG can
// carry (an extent of 0 or below, not a number, or a resolution outside 1 to 2^31 - 1).
png_uint_32 resolution(uint32_t n, double extent) {
  if (!(extent > 0)) return 0;
  double r = 1000.0 * n / extent;
  if (!(r >= 1) || r > double(PNG_UINT_31_MAX)) return 0;
  return static_cast<png_uint_32>(r);
}

// The header of an nx by ny image over dx by dy mm; fatal, before anything is created, for a
// size of 0 or an extent that gives no resolution.
header checked(const kel_vars *v, const char *name, int bit_depth, int colour_type) {
  if (v->nx == 0 || v->ny == 0) kel::fatal(MSG_PNG_SIZE, name, v->nx, v->ny);
  header h{v->nx, v->ny, resolution(v->nx, v->dx), resolution(v->ny, v->dy), bit_depth, colour_type};
  if (h.res_x == 0 || h.res_y == 0) kel::fatal(MSG_PNG_EXTENT, name, v->dx, v->dy);
  return h;
}

// Opens the target, creates the handles (kept in png_ptr and info_ptr, released with the
// store), encodes rows and closes the file, then prints the report.
void write(kel_vars *v, const char *name, const header &h, png_bytepp rows) {
  kel::output out(name);
  failure fail{};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &fail, png_on_error, png_on_warning);
  if (!png) kel::fatal(MSG_PNG_ERROR, name, "can't create a write handle");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    kel::fatal(MSG_PNG_ERROR, name, "can't create an info handle");
  }
  kel::on_release(v, [png, info]() mutable { png_destroy_write_struct(&png, &info); });
  v->png_ptr = png;
  v->info_ptr = info;

  if (!encode(png, info, out.file(), &h, rows)) {
    // libpng reports a failed fwrite as its own error; say what it is.
    if (ferror(out.file())) out.failed();
    kel::fatal(MSG_PNG_ERROR, name, fail.message);
  }
  out.close();

  kel::report("write %s\n", name);
  kel::report("   x pixels: %d, y pixels: %d\n", int(v->nx), int(v->ny));
  kel::report("   x pixels/m: %d, y pixels/m: %d\n", int(h.res_x), int(h.res_y));
  kel::report("   dx: %f mm, dy: %f mm\n", v->dx, v->dy);
}

}  // namespace

void kel_write_png_K(kel_vars *v, const char *name) {
  if (v->bit_depth != 8 && v->bit_depth != 16) kel::fatal(MSG_PNG_BIT_DEPTH, int(v->bit_depth));
  const header h = checked(v, name, int(v->bit_depth), PNG_COLOR_TYPE_GRAY);

  // Samples are taken mod 2^bit_depth, most significant byte first at 16 bits.
  const uint32_t nx = v->nx;
  const size_t row_bytes = size_t(nx) * (h.bit_depth / 8);
  v->png_rows = static_cast<uint8_t **>(kel::block(v, v->ny, sizeof(uint8_t *)));
  uint8_t *data = static_cast<uint8_t *>(kel::block(v, v->ny, row_bytes));
  for (uint32_t i = 0; i < v->ny; ++i) {
    uint8_t *r = data + size_t(i) * row_bytes;
    const uint32_t *a = v->array[i];
    v->png_rows[i] = r;
    if (h.bit_depth == 8) {
      for (uint32_t j = 0; j < nx; ++j) r[j] = static_cast<uint8_t>(a[j]);
    } else {
      for (uint32_t j = 0; j < nx; ++j) {
        r[2 * j] = static_cast<uint8_t>(a[j] >> 8);
        r[2 * j + 1] = static_cast<uint8_t>(a[j]);
      }
    }
  }
  write(v, name, h, v->png_rows);
}

void kel_write_png_rgb(kel_vars *v, const char *name, const uint8_t *const *rows_rgb) {
  const header h = checked(v, name, 8, PNG_COLOR_TYPE_RGB);
  // libpng reads the rows and never writes them; its prototype only lacks the const.
  write(v, name, h, const_cast<png_bytepp>(rows_rgb));
}
