// kel_read_image: any PNG that libpng reads, expanded by libpng, into a grey raster.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kel/files/png_errors.h"
#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace {

using failure = kel::png_failure;

// 1000 pixels per inch, the usual resolution of board artwork, for files without one in metres.
constexpr double default_dpi = 1000;

// A libpng step that can raise an error, in a frame of its own as those of png_errors.h.
__attribute__((noinline)) bool update(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_update_info(png, info);
  return true;
}

// The read and info handles, destroyed when the read ends, refused or not.
struct handles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~handles() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

struct freer {
  void operator()(void *p) const { free(p); }
};

const char *type_name(int type) {
  switch (type) {
    case PNG_COLOR_TYPE_GRAY: return "grey";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "grey and alpha";
    case PNG_COLOR_TYPE_RGB: return "colour";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "colour and alpha";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    default: return "unknown";
  }
}

// A grey level g of full scale `full` with opacity a, over the background level bg, rounded.
inline uint32_t over(uint64_t g, uint64_t a, uint64_t bg, uint64_t full) {
  return uint32_t((g * a + bg * (full - a) + full / 2) / full);
}

// One decoded row (8-bit samples unless sixteen) of channels per pixel into grey values.
void convert(const uint8_t *r, uint32_t *out, uint32_t nx, int channels, bool sixteen, bool white) {
  if (sixteen) {
    const uint64_t full = 65535, bg = white ? full : 0;
    for (uint32_t j = 0; j < nx; ++j) {
      const uint8_t *p = r + size_t(j) * 2 * channels;
      uint32_t g = uint32_t(p[0]) << 8 | p[1];
      out[j] = channels == 2 ? over(g, uint32_t(p[2]) << 8 | p[3], bg, full) : g;
    }
    return;
  }
  const uint64_t full = 255, bg = white ? full : 0;
  for (uint32_t j = 0; j < nx; ++j) {
    const uint8_t *p = r + size_t(j) * channels;
    switch (channels) {
      case 1: out[j] = p[0]; break;
      case 2: out[j] = over(p[0], p[1], bg, full); break;
      case 3: out[j] = (uint32_t(p[0]) + p[1] + p[2]) / 3; break;
      default: out[j] = over((uint32_t(p[0]) + p[1] + p[2]) / 3, p[3], bg, full); break;
    }
  }
}

// A resolution as the report shows it: to a tenth of a pixel per inch, so that 39370 pixels
// per metre reads as 1000.
double shown(double dpi) { return std::round(dpi * 10) / 10; }

}  // namespace

void kel_read_image(kel_vars *v, const char *name, float dpi, int over_white) {
  kel::file_closer in{fopen(name, "rb")};
  if (!in.file) kel::fatal(MSG_CANT_OPEN, name);
  setvbuf(in.file, nullptr, _IOFBF, 1 << 16);

  failure fail{};
  handles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &fail, kel::png_on_error, kel::png_on_warning);
  if (!h.png) kel::fatal(MSG_PNG_ERROR, name, "can't create a read handle");
  h.info = png_create_info_struct(h.png);
  if (!h.info) kel::fatal(MSG_PNG_ERROR, name, "can't create an info handle");
  if (!kel::png_read_header(h.png, h.info, in.file)) kel::fatal(MSG_PNG_ERROR, name, fail.message);

  const uint32_t nx = png_get_image_width(h.png, h.info), ny = png_get_image_height(h.png, h.info);
  const int depth = png_get_bit_depth(h.png, h.info), type = png_get_color_type(h.png, h.info);
  const bool interlaced = png_get_interlace_type(h.png, h.info) != PNG_INTERLACE_NONE;
  const bool transparency = png_get_valid(h.png, h.info, PNG_INFO_tRNS) != 0;

  // Every type becomes grey or colour, with alpha when the file has any, at 8 bits, or grey
  // (and alpha) at 16.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(h.png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(h.png);
  if (transparency) png_set_tRNS_to_alpha(h.png);
  if (depth == 16 && (type & PNG_COLOR_MASK_COLOR)) png_set_strip_16(h.png);
  png_set_interlace_handling(h.png);
  if (!update(h.png, h.info)) kel::fatal(MSG_PNG_ERROR, name, fail.message);
  const int channels = png_get_channels(h.png, h.info);
  const bool sixteen = png_get_bit_depth(h.png, h.info) == 16;
  const size_t row_bytes = png_get_rowbytes(h.png, h.info);

  double res_x, res_y;  // pixels per inch
  png_uint_32 per_x = 0, per_y = 0;
  int unit = PNG_RESOLUTION_UNKNOWN;
  bool metres =
      png_get_pHYs(h.png, h.info, &per_x, &per_y, &unit) != 0 && unit == PNG_RESOLUTION_METER && per_x > 0 && per_y > 0;
  if (dpi > 0) {
    res_x = res_y = dpi;
  } else if (metres) {
    res_x = per_x * 0.0254;
    res_y = per_y * 0.0254;
  } else {
    kel::notice(MSG_IMAGE_NO_RESOLUTION, name);
    res_x = res_y = default_dpi;
  }

  // Size settled from the header, before a row is decoded: the decoded rows and the raster.
  kel::afford(double(ny) * (sizeof(png_bytep) + double(row_bytes)) + kel::raster_bytes(nx, ny), MSG_NEED_IMAGE, name,
              nx, ny);
  std::unique_ptr<png_bytep[]> rows(new png_bytep[ny ? ny : 1]);
  std::unique_ptr<uint8_t, freer> data(static_cast<uint8_t *>(malloc(ny && row_bytes ? size_t(ny) * row_bytes : 1)));
  if (!data) kel::fatal(MSG_NO_MEMORY, size_t(ny) * row_bytes);
  for (uint32_t i = 0; i < ny; ++i) rows[i] = data.get() + size_t(i) * row_bytes;
  if (!kel::png_read_rows(h.png, rows.get())) kel::fatal(MSG_PNG_ERROR, name, fail.message);

  // Built in a copy that shares the record's store, committed once the read has succeeded.
  kel::store(v);
  kel_vars s = *v;
  s.nx = nx;
  s.ny = ny;
  s.nz = 1;
  s.bit_depth = sixteen ? 16 : 8;
  // Resolutions from the file keep the metre form, so the size is what kel_read_png gives.
  s.dx = dpi <= 0 && metres ? 1000.0 * nx / per_x : 25.4 * nx / res_x;
  s.dy = dpi <= 0 && metres ? 1000.0 * ny / per_y : 25.4 * ny / res_y;
  s.dz = s.xmin = s.ymin = s.zmin = 0.0;
  s.array = kel::rows<uint32_t>(&s, nx, ny);
  for (uint32_t i = 0; i < ny; ++i) convert(rows[i], s.array[i], nx, channels, sixteen, over_white != 0);
  fclose(in.file);
  in.file = nullptr;
  *v = s;

  kel::report("read %s\n", name);
  kel::report("   PNG: %s of %d bit%s%s%s\n", type_name(type), depth, depth == 1 ? "" : "s",
              transparency ? ", transparency" : "", interlaced ? ", interlaced" : "");
  kel::report("   bit depth: %d\n", int(v->bit_depth));
  kel::report("   x pixels: %u, y pixels: %u\n", v->nx, v->ny);
  if (shown(res_x) == shown(res_y))
    kel::report("   resolution: %g dpi\n", shown(res_x));
  else
    kel::report("   resolution: %g dpi in x, %g dpi in y\n", shown(res_x), shown(res_y));
  kel::report("   dx: %f mm, dy: %f mm\n", v->dx, v->dy);
}
