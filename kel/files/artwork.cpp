// A board image or drawing read as the jobs read it, and what they tell the user about its copper.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kel/files/gerber.h"
#include "kel/kel.h"
#include "kel/raster/regions.h"
#include "kel/support/fatal.h"
#include "kel/support/text.h"

namespace {

enum class kind { png, svg, other };

bool ends_with(const std::string &name, const char *tail) {
  size_t n = strlen(tail);
  if (name.size() < n) return false;
  for (size_t k = 0; k < n; ++k)
    if (std::tolower(static_cast<unsigned char>(name[name.size() - n + k])) != tail[k]) return false;
  return true;
}

// The PNG signature, gzip's (a compressed SVG), or an XML or SVG start after white space.
kind sniff(const std::string &name) {
  FILE *f = fopen(name.c_str(), "rb");
  if (!f) kel::fatal(MSG_CANT_OPEN, name.c_str());
  char head[512];
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  std::string h(head, n);
  if (h.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return kind::png;
  if (h.compare(0, 2, "\x1f\x8b") == 0) return kind::svg;
  size_t at = h.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
  while (at < h.size() && std::isspace(static_cast<unsigned char>(h[at]))) ++at;
  if (h.compare(at, 5, "<?xml") == 0 || h.compare(at, 4, "<svg") == 0 || h.compare(at, 4, "<!--") == 0 ||
      h.compare(at, 9, "<!DOCTYPE") == 0)
    return kind::svg;
  return kind::other;
}

// Whether the raster reads as light copper drilled dark: more dark dots enclosed by copper (drill
// holes in its pads) than light dots enclosed by the background (drill holes in dark copper).
// Dots are regions away from the border of less than a disc of 3 mm; a light dot inside a dark
// one (a ring: a small dark pad drilled, or a drill mark in light copper) tells neither way, and
// holes that take a fifth of the copper's area and more are not drilled copper (a copper frame).
bool drilled_copper(const kel_vars *v) {
  const double radius = 1.5 * kel_pixels_per_mm(v), dot = M_PI * radius * radius;
  if (!(dot > 1)) return false;
  const kel::regions r = kel::find_regions(v);
  auto is_dot = [&](const kel::region &g) { return !g.border && double(g.pixels) < dot; };
  std::vector<char> ring(r.list.size(), 0);
  uint64_t dark = 0, light = 0, holes = 0, copper = 0;
  for (const kel::region &g : r.list) copper += g.copper ? g.pixels : 0;
  for (const kel::region &g : r.list)
    if (g.copper && is_dot(g) && g.around != UINT32_MAX) {
      if (is_dot(r.list[g.around]))
        ring[g.around] = 1;
      else
        ++light;
    }
  for (size_t k = 0; k < r.list.size(); ++k)
    if (!r.list[k].copper && is_dot(r.list[k]) && !ring[k]) {
      ++dark;
      holes += r.list[k].pixels;
    }
  return dark > light && holes * 4 < copper;
}

}  // namespace

bool kel_read_artwork(kel_vars *v, const char *file, float dpi, int over_white) {
  const std::string name = file;
  kind k = ends_with(name, ".png")                               ? kind::png
           : ends_with(name, ".svg") || ends_with(name, ".svgz") ? kind::svg
                                                                 : sniff(name);
  if (k == kind::other && kel_is_gerber(file)) {
    kel::read_gerber_artwork(v, file, dpi);
    return true;
  }
  if (k == kind::other) kel_refuse("can't read " + name + ": not a PNG image or an SVG drawing");
  if (k == kind::png)
    kel_read_image(v, file, dpi, over_white);
  else
    kel_read_svg(v, file, dpi, over_white);
  return k == kind::svg;
}

void kel_copper_notices(const kel_vars *v, const char *name, bool invert, float tool, bool drawing, bool board,
                        bool transparent) {
  const char *hint = transparent ? invert ? "if the copper is what is painted, leave out --invert"
                                          : "if the copper is what is transparent, use --invert"
                     : invert    ? "if the copper is light, leave out --invert"
                                 : "if the copper is dark, use --invert";
  const uint32_t nx = v->nx, ny = v->ny;
  double copper = 0;
  // Copper along each border: top, bottom, left, right.
  double border[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) {
      if (v->array[i][j] != v->interior) continue;
      ++copper;
      if (i == 0) ++border[0];
      if (i == ny - 1) ++border[1];
      if (j == 0) ++border[2];
      if (j == nx - 1) ++border[3];
    }
  const double pixels = double(nx) * ny;
  bool framed = nx && ny && border[0] * 2 > nx && border[1] * 2 > nx && border[2] * 2 > ny && border[3] * 2 > ny;
  if (pixels > 0 && copper == 0) {
    if (board)
      kel::notice("kel: no board in %s\n", name);
    else
      kel::notice("kel: no copper in %s: %s\n", name, hint);
  } else if (!board && (copper * 2 > pixels || framed) && !drilled_copper(v)) {
    kel::notice("kel: copper covers %.0f %% of %s: %s\n", std::floor(100 * copper / pixels + 0.5), name, hint);
  }

  // A pixel more than a sixth of the tool shows in the cut; a tenth is what to aim for.
  if (!nx || !ny || !(tool > 0)) return;
  double pixel = std::fmax(v->dx / nx, v->dy / ny);
  if (pixel * 6 <= tool) return;
  double aim = std::ceil(25.4 / (tool / 10.0) / 100) * 100;
  char advice[64];
  if (drawing)
    snprintf(advice, sizeof advice, "give --dpi %.0f or more", aim);
  else
    snprintf(advice, sizeof advice, "export the board at %.0f dpi or more", aim);
  kel::notice("kel: a pixel of %s is %.3f mm, %.0f %% of the %g mm tool: %s for a closer trace\n", name, pixel,
              std::floor(100 * pixel / tool + 0.5), double(tool), advice);
}
