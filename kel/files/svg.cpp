// kel_read_svg: an SVG drawing rendered by librsvg into a grey raster at its physical size.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace {

constexpr double default_dpi = 1000;
constexpr double css_dpi = 96;        // CSS pixels per inch
constexpr uint32_t tile_side = 2048;  // drawn in tiles, so cairo's surfaces stay small
constexpr double most_pixels = 2147483647;

struct handle {
  RsvgHandle *svg = nullptr;
  ~handle() {
    if (svg) g_object_unref(svg);
  }
};

struct error {
  GError *e = nullptr;
  ~error() {
    if (e) g_error_free(e);
  }
  const char *message() const { return e && e->message ? e->message : "unknown error"; }
};

struct surface {
  cairo_surface_t *s = nullptr;
  cairo_t *cr = nullptr;
  ~surface() {
    if (cr) cairo_destroy(cr);
    if (s) cairo_surface_destroy(s);
  }
};

// A length of the root element in mm; false for units without a physical size (%, em, ex).
// in_pixels is set when the length is in CSS pixels.
bool millimetres(const RsvgLength &l, double *mm, bool *in_pixels) {
  switch (l.unit) {
    case RSVG_UNIT_MM: *mm = l.length; return true;
    case RSVG_UNIT_CM: *mm = l.length * 10; return true;
    case RSVG_UNIT_IN: *mm = l.length * 25.4; return true;
    case RSVG_UNIT_PT: *mm = l.length * 25.4 / 72; return true;
    case RSVG_UNIT_PC: *mm = l.length * 25.4 / 6; return true;
    case RSVG_UNIT_PX:
      *mm = l.length * 25.4 / css_dpi;
      *in_pixels = true;
      return true;
    default: return false;
  }
}

// Width and height in mm from the root element, with the viewBox's aspect where one is missing.
bool size_of(RsvgHandle *svg, double *w, double *h, bool *in_pixels) {
  gboolean has_w = false, has_h = false, has_box = false;
  RsvgLength lw{}, lh{};
  RsvgRectangle box{};
  rsvg_handle_get_intrinsic_dimensions(svg, &has_w, &lw, &has_h, &lh, &has_box, &box);
  bool w_ok = has_w && millimetres(lw, w, in_pixels);
  bool h_ok = has_h && millimetres(lh, h, in_pixels);
  if (w_ok && h_ok) return true;
  if (!has_box || !(box.width > 0) || !(box.height > 0)) return false;
  if (w_ok) {
    *h = *w * box.height / box.width;
  } else if (h_ok) {
    *w = *h * box.width / box.height;
  } else {
    // The viewBox in user units, which are CSS pixels.
    *w = box.width * 25.4 / css_dpi;
    *h = box.height * 25.4 / css_dpi;
    *in_pixels = true;
  }
  return true;
}

}  // namespace

void kel_read_svg(kel_vars *v, const char *name, float dpi, int over_white) {
  FILE *probe = fopen(name, "rb");
  if (!probe) kel::fatal(MSG_CANT_OPEN, name);
  fclose(probe);
  const double res = dpi > 0 ? double(dpi) : default_dpi;

  handle h;
  {
    error e;
    h.svg = rsvg_handle_new_from_file(name, &e.e);
    if (!h.svg) kel::fatal(MSG_SVG_ERROR, name, e.message());
  }
  // Lengths inside the drawing (a stroke width of 0.2mm) keep their CSS meaning; the raster's
  // resolution comes from the viewport alone.
  rsvg_handle_set_dpi(h.svg, css_dpi);
  double w = 0, hgt = 0;
  bool in_pixels = false;
  if (!size_of(h.svg, &w, &hgt, &in_pixels) || !(w > 0) || !(hgt > 0) || !std::isfinite(w) || !std::isfinite(hgt))
    kel::fatal(MSG_SVG_NO_SIZE, name);
  if (in_pixels) kel::notice(MSG_SVG_PIXELS, name, w, hgt);

  // The drawing's size in pixels at res, exact, then rounded to whole pixels.
  const double wide = w / 25.4 * res, high = hgt / 25.4 * res;
  if (!(wide + 0.5 < most_pixels && high + 0.5 < most_pixels)) kel::fatal(MSG_SVG_RASTER, name, res, wide, high);
  const uint32_t nx = std::max<uint32_t>(1, uint32_t(wide + 0.5)), ny = std::max<uint32_t>(1, uint32_t(high + 0.5));
  const uint32_t tw = std::min(nx, tile_side), th = std::min(ny, tile_side);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(tw));
  kel::afford(kel::raster_bytes(nx, ny) + double(stride) * th, MSG_NEED_IMAGE, name, nx, ny);

  kel::store(v);
  kel_vars s = *v;
  s.nx = nx;
  s.ny = ny;
  s.nz = 1;
  s.bit_depth = 8;
  s.dx = 25.4 * nx / res;
  s.dy = 25.4 * ny / res;
  s.dz = s.xmin = s.ymin = s.zmin = 0.0;
  s.array = kel::rows<uint32_t>(&s, nx, ny);

  const RsvgRectangle viewport{0, 0, wide, high};
  const uint32_t lift = over_white ? 255 : 0;  // what a transparent pixel adds to each channel
  for (uint32_t ty = 0; ty < ny; ty += th) {
    for (uint32_t tx = 0; tx < nx; tx += tw) {
      surface t;
      t.s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(tw), int(th));
      t.cr = cairo_create(t.s);
      if (cairo_status(t.cr) != CAIRO_STATUS_SUCCESS)
        kel::fatal(MSG_SVG_CAIRO, name, cairo_status_to_string(cairo_status(t.cr)));
      cairo_translate(t.cr, -double(tx), -double(ty));
      error e;
      if (!rsvg_handle_render_document(h.svg, t.cr, &viewport, &e.e)) kel::fatal(MSG_SVG_ERROR, name, e.message());
      cairo_surface_flush(t.s);
      const unsigned char *data = cairo_image_surface_get_data(t.s);
      const uint32_t rows = std::min(th, ny - ty), cols = std::min(tw, nx - tx);
      for (uint32_t i = 0; i < rows; ++i) {
        // Premultiplied ARGB in native order: over black a channel is as stored, over white it
        // gains what the alpha leaves uncovered.
        const uint32_t *p = reinterpret_cast<const uint32_t *>(data + size_t(i) * stride);
        uint32_t *out = s.array[ty + i] + tx;
        for (uint32_t j = 0; j < cols; ++j) {
          uint32_t px = p[j], a = px >> 24, add = lift ? 255 - a : 0;
          out[j] = (((px >> 16) & 255) + add + ((px >> 8) & 255) + add + (px & 255) + add) / 3;
        }
      }
    }
  }
  *v = s;

  kel::report("read %s\n", name);
  kel::report("   drawing: %g x %g mm\n", w, hgt);
  kel::report("   bit depth: %d\n", int(v->bit_depth));
  kel::report("   x pixels: %u, y pixels: %u\n", v->nx, v->ny);
  kel::report("   resolution: %g dpi\n", res);
  kel::report("   dx: %f mm, dy: %f mm\n", v->dx, v->dy);
}
