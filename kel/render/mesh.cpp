// kel_shade_mesh: the mesh rendered into a 16-bit height map seen along one axis, the raster
// being its own depth buffer.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/threads.h"

namespace {

// What the internal steps share during one call: the view's axes and sign, and the grid.
struct context {
  kel_vars *v;
  kel_mesh_type *mesh;
  int c, r, h;                                   // column, row and height axis (0 x, 1 y, 2 z)
  int sigma;                                     // +1 seen from the positive side, -1 from the negative
  double col_factor, row_factor, height_factor;  // (nx - 1) x scale, (ny - 1) x scale, sigma x 65535
  double height_base;                            // 0 or 65535
};

// A mapped value rounded to single precision and truncated, or -1 when it falls outside
// (-1, limit): only a coordinate that is not a number (which the bounds never include) does
// that, and the triangle holding it is left out rather than drawn out of the raster.
inline int64_t inside(double value, double limit) {
  float f = static_cast<float>(value);
  return f > -1 && f < limit ? static_cast<int64_t>(f) : -1;
}

inline int64_t col(const context &k, float x) {
  return inside(k.col_factor * (double(x) - double(k.mesh->min[k.c])) / k.v->dx + 0.5, double(k.v->nx));
}

inline int64_t row(const context &k, float y) {
  return inside(k.row_factor * (double(y) - double(k.mesh->min[k.r])) / k.v->dy + 0.5, double(k.v->ny));
}

inline int64_t height(const context &k, float z) {
  double range = double(k.mesh->max[k.h]) - double(k.mesh->min[k.h]);
  return inside(k.height_base + k.height_factor * (double(z) - double(k.mesh->min[k.h])) / range, 65536.0);
}

struct vertex {
  int64_t c, r, h;
};

// Integer products and quotients of the scan are formed in 64 bits: the 32-bit ones overflow on
// rasters beyond about 32768 rows, and agree everywhere below.
void span(const context &k, int64_t y, int64_t xa, int64_t za, int64_t xb, int64_t zb, int64_t d) {
  float slope = xa == xb ? 0.0f : static_cast<float>(double(zb - za) / double(xb - xa));
  uint32_t *line = k.v->array[int64_t(k.v->ny) - 1 - y];
  for (int64_t x = xa; (xb - x) * d >= 0; x += d) {
    uint32_t z = static_cast<uint32_t>(static_cast<int64_t>(double(za) + double(x - xa) * double(slope)));
    if (z > line[x]) line[x] = z;
  }
}

// Rows y from lo to hi (values of row, so raster rows ny - 1 - hi to ny - 1 - lo) of one band:
// each row of a triangle is drawn from the triangle alone, so a band draws its rows exactly as
// a draw of the whole triangle does.
struct window {
  int64_t lo, hi;
};

void draw(const context &k, const kel_triangle_type *t, window w) {
  const float *p[3] = {t->vertex1, t->vertex2, t->vertex3};
  vertex q[3];
  for (int i = 0; i < 3; ++i) {
    q[i] = {col(k, p[i][k.c]), row(k, p[i][k.r]), height(k, p[i][k.h])};
    if (q[i].c < 0 || q[i].r < 0 || q[i].h < 0) return;
  }
  vertex a = q[0], b = q[1], c = q[2];
  int64_t facing = (b.c - a.c) * (b.r - c.r) + (b.c - c.c) * (a.r - b.r);
  if (k.sigma * facing >= 0) return;
  if (b.r > c.r) std::swap(b, c);
  if (a.r > b.r) std::swap(a, b);
  if (b.r > c.r) std::swap(b, c);
  const vertex &p0 = a, &p1 = b, &p2 = c;
  int64_t cm = p0.c + (p2.c - p0.c) * (p1.r - p0.r) / (p2.r - p0.r);
  int64_t d = cm > p1.c ? 1 : -1;
  if (p2.r != p1.r)
    for (int64_t y = std::min(p2.r, w.hi); y >= std::max(p1.r, w.lo); --y) {
      int64_t xa = p1.c + (p2.c - p1.c) * (y - p1.r) / (p2.r - p1.r);
      int64_t za = p1.h + (p2.h - p1.h) * (y - p1.r) / (p2.r - p1.r);
      int64_t xb = p0.c + (p2.c - p0.c) * (y - p0.r) / (p2.r - p0.r);
      int64_t zb = p0.h + (p2.h - p0.h) * (y - p0.r) / (p2.r - p0.r);
      span(k, y, xa, za, xb, zb, d);
    }
  if (p1.r != p0.r)
    for (int64_t y = std::min(p1.r, w.hi); y >= std::max(p0.r, w.lo); --y) {
      int64_t xa = p0.c + (p1.c - p0.c) * (y - p0.r) / (p1.r - p0.r);
      int64_t za = p0.h + (p1.h - p0.h) * (y - p0.r) / (p1.r - p0.r);
      int64_t xb = p0.c + (p2.c - p0.c) * (y - p0.r) / (p2.r - p0.r);
      int64_t zb = p0.h + (p2.h - p0.h) * (y - p0.r) / (p2.r - p0.r);
      span(k, y, xa, za, xb, zb, d);
    }
}

// The rows a triangle may draw into, as row values; empty (lo > hi) when it draws nothing.
window rows_of(const context &k, const kel_triangle_type *t) {
  const int64_t a = row(k, t->vertex1[k.r]), b = row(k, t->vertex2[k.r]), c = row(k, t->vertex3[k.r]);
  if (a < 0 || b < 0 || c < 0) return {1, 0};
  return {std::min(a, std::min(b, c)), std::max(a, std::max(b, c))};
}

// Bands of raster rows on the thread pool: the triangles are sorted into the bands they reach
// (in list order within each), and each band draws its own. Every sample ends as the largest
// height drawn into it, so the raster is the one a walk over the whole list gives. False, and
// nothing drawn, when one thread is to be used or the lists would not fit the memory limit.
bool draw_in_bands(const context &k) {
  kel_vars *v = k.v;
  const uint32_t rows = kel::band_rows(v->nx);
  const size_t bands = (size_t(v->ny) + rows - 1) / rows;
  if (kel::threads() <= 1 || bands <= 1) return false;
  size_t count = 0;
  for (const kel_triangle_type *t = k.mesh->first; t; t = t->next) ++count;
  // A pointer, a reach and about one band entry per triangle.
  const double lists = double(count) * (sizeof(void *) + sizeof(window) + 2 * sizeof(uint32_t));
  if (count >= UINT32_MAX || !kel::affordable(kel::raster_bytes(v->nx, v->ny) + lists)) return false;
  std::vector<const kel_triangle_type *> list;
  list.reserve(count);
  for (const kel_triangle_type *t = k.mesh->first; t; t = t->next) list.push_back(t);
  // Band b holds raster rows b rows .. (b + 1) rows - 1, that is row values ny - 1 - b rows down.
  auto band_of = [&](int64_t y) { return size_t((int64_t(v->ny) - 1 - y) / rows); };
  std::vector<window> reach(list.size());
  std::vector<size_t> starts(bands + 1, 0);
  for (size_t i = 0; i < list.size(); ++i) {
    reach[i] = rows_of(k, list[i]);
    if (reach[i].lo > reach[i].hi) continue;
    for (size_t b = band_of(reach[i].hi); b <= band_of(reach[i].lo); ++b) ++starts[b + 1];
  }
  for (size_t b = 0; b < bands; ++b) starts[b + 1] += starts[b];
  std::vector<uint32_t> members(starts[bands]);
  std::vector<size_t> fill(starts.begin(), starts.end() - 1);
  for (size_t i = 0; i < list.size(); ++i) {
    if (reach[i].lo > reach[i].hi) continue;
    for (size_t b = band_of(reach[i].hi); b <= band_of(reach[i].lo); ++b) members[fill[b]++] = uint32_t(i);
  }
  kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
    const window w{int64_t(v->ny) - int64_t((b + 1) * rows), int64_t(v->ny) - 1 - int64_t(b * rows)};
    for (size_t m = starts[b]; m < starts[b + 1]; ++m) draw(k, list[members[m]], w);
  });
  return true;
}

}  // namespace

void kel_shade_mesh(kel_vars *v, float scale, float resolution, char view) {
  context k{};
  switch (view) {
    case 'x':
    case 'X': k.c = 1, k.r = 2, k.h = 0; break;
    case 'y':
    case 'Y': k.c = 2, k.r = 0, k.h = 1; break;
    case 'z':
    case 'Z': k.c = 0, k.r = 1, k.h = 2; break;
    default: kel::fatal(MSG_MESH_VIEW);
  }
  k.sigma = view >= 'a' ? 1 : -1;
  kel_mesh_type *m = v->mesh;
  if (!m) kel::fatal(MSG_MESH_NONE);
  for (int axis : {k.c, k.r, k.h})
    if (!(double(m->max[axis]) - double(m->min[axis]) > 0)) kel::fatal(MSG_MESH_FLAT, "xyz"[axis]);
  double dx = (double(m->max[k.c]) - double(m->min[k.c])) * double(scale);
  double dy = (double(m->max[k.r]) - double(m->min[k.r])) * double(scale);
  double dz = (double(m->max[k.h]) - double(m->min[k.h])) * double(scale);
  double nx = double(resolution) * dx, ny = double(resolution) * dy;
  if (!(nx >= 1 && ny >= 1 && nx < 2147483648.0 && ny < 2147483648.0))
    kel::fatal(MSG_MESH_SIZE, std::trunc(nx), std::trunc(ny));
  kel::afford(kel::raster_bytes(uint32_t(nx), uint32_t(ny)), MSG_NEED_HEIGHT_MAP, uint32_t(nx), uint32_t(ny));

  v->dx = dx;
  v->dy = dy;
  v->dz = dz;
  v->nx = static_cast<uint32_t>(nx);
  v->ny = static_cast<uint32_t>(ny);
  v->nz = 1;
  v->xmin = double(m->min[k.c]) * double(scale);
  v->ymin = double(m->min[k.r]) * double(scale);
  v->zmin = double(m->min[k.h]) * double(scale);
  v->bit_depth = 16;
  v->array = kel::rows<uint32_t>(v, v->nx, v->ny);  // zero-filled: the lowest height

  k.v = v;
  k.mesh = m;
  k.col_factor = double(v->nx - 1) * double(scale);
  k.row_factor = double(v->ny - 1) * double(scale);
  k.height_factor = k.sigma * 65535.0;
  k.height_base = k.sigma > 0 ? 0.0 : 65535.0;
  if (draw_in_bands(k)) {
    m->current = nullptr;
    return;
  }
  const window all{INT64_MIN, INT64_MAX};
  for (m->current = m->first; m->current; m->current = m->current->next) draw(k, m->current, all);
}
