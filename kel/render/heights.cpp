// kel_mesh_heights: the part job's height map, each pixel the highest the mesh reaches over the
// pixel's whole square, whatever the triangles' winding, so that a tool kept above it never cuts
// into the mesh.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/text.h"
#include "kel/support/threads.h"

#define MSG_HEIGHTS_VERTEX \
  KEL_OOPS "triangle %u of the mesh has a vertex that is not a finite number: fix the mesh or export it again\n"
#define MSG_HEIGHTS_AREA KEL_OOPS "the mesh has no area seen along %c: give another view or a mesh with a surface\n"
#define MSG_HEIGHTS_SIZE                                                                             \
  KEL_OOPS                                                                                           \
  "the mesh seen along %c is %g x %g mm: at %g pixels per mm a height map of %.10g x %.10g pixels: " \
  "give a lower resolution or scale\n"
#define MSG_HEIGHTS_DEGENERATE "kel: %u of %u triangles are degenerate (no area): the height map leaves them out\n"
#define MSG_HEIGHTS_WOUND                                                                        \
  "kel: %u of %u triangles are wound against their neighbours: the height map takes the top of " \
  "the mesh whatever the winding\n"

namespace {

// A corner of a triangle in grid units (column, row, both at pixel centres) and its height in
// mm above the map's floor.
struct corner {
  double x, y, u;
};

// A triangle as the grid sees it.
struct flat_triangle {
  corner p[3];
  int64_t row0, row1;  // the rows whose squares it may reach
};

// The part of polygon in (n corners) on one side of a line x = bound (axis 0) or y = bound
// (axis 1): above it when above is set, else below; the line itself is kept. At most n + 1
// corners come out.
int clip(const corner *in, int n, corner *out, int axis, double bound, bool above) {
  auto value = [axis](const corner &c) { return axis ? c.y : c.x; };
  auto keep = [&](const corner &c) { return above ? value(c) >= bound : value(c) <= bound; };
  int m = 0;
  for (int k = 0; k < n; ++k) {
    const corner &a = in[k], &b = in[(k + 1) % n];
    const bool ka = keep(a), kb = keep(b);
    if (ka) out[m++] = a;
    if (ka != kb) {
      const double t = (bound - value(a)) / (value(b) - value(a));
      corner c{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.u + (b.u - a.u) * t};
      if (axis)
        c.y = bound;
      else
        c.x = bound;
      out[m++] = c;
    }
  }
  return m;
}

struct heights {
  kel_vars *v;
  std::vector<flat_triangle> list;
  double full = 0;  // samples per mm of height

  // Draws the triangle into the rows from lo to hi (inclusive) of the raster.
  void draw(const flat_triangle &t, int64_t lo, int64_t hi) const {
    const int64_t nx = v->nx;
    corner strip[8], a[8], cell[8];
    for (int64_t i = std::max(lo, t.row0); i <= std::min(hi, t.row1); ++i) {
      int n = clip(t.p, 3, a, 1, double(i) - 0.5, true);
      n = clip(a, n, strip, 1, double(i) + 0.5, false);
      if (n == 0) continue;
      double x0 = strip[0].x, x1 = strip[0].x;
      for (int k = 1; k < n; ++k) x0 = std::min(x0, strip[k].x), x1 = std::max(x1, strip[k].x);
      const int64_t j0 = std::max<int64_t>(0, int64_t(std::ceil(x0 - 0.5)));
      const int64_t j1 = std::min<int64_t>(nx - 1, int64_t(std::floor(x1 + 0.5)));
      uint32_t *row = v->array[i];
      for (int64_t j = j0; j <= j1; ++j) {
        int c = clip(strip, n, a, 0, double(j) - 0.5, true);
        c = clip(a, c, cell, 0, double(j) + 0.5, false);
        if (c == 0) continue;
        double top = cell[0].u;
        for (int k = 1; k < c; ++k) top = std::max(top, cell[k].u);
        // Rounded up, so that the map is never below the mesh.
        const double s = std::ceil(top * full);
        const uint32_t sample = s >= 65535 ? 65535u : s > 0 ? uint32_t(s) : 0u;
        if (sample > row[j]) row[j] = sample;
      }
    }
  }
};

// The vertex's three coordinates as one key: -0 and 0 alike.
struct vertex_key {
  uint32_t bits[3];
  uint32_t triangle;
  bool operator<(const vertex_key &o) const { return std::memcmp(bits, o.bits, sizeof bits) < 0; }
  bool same(const vertex_key &o) const { return std::memcmp(bits, o.bits, sizeof bits) == 0; }
};

// The triangles with an edge that another triangle also runs in the same direction: neighbours
// wound against each other. Degenerate triangles take no part.
uint32_t against_neighbours(const std::vector<const kel_triangle_type *> &kept) {
  const size_t n = kept.size();
  std::vector<vertex_key> keys(3 * n);
  for (size_t t = 0; t < n; ++t) {
    const float *p[3] = {kept[t]->vertex1, kept[t]->vertex2, kept[t]->vertex3};
    for (int k = 0; k < 3; ++k) {
      vertex_key &key = keys[3 * t + size_t(k)];
      for (int i = 0; i < 3; ++i) {
        const float f = p[k][i] + 0.0f;
        std::memcpy(&key.bits[i], &f, sizeof f);
      }
      key.triangle = uint32_t(3 * t + size_t(k));
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> id(3 * n);
  uint32_t next = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k && !keys[k].same(keys[k - 1])) ++next;
    id[keys[k].triangle] = next;
  }
  struct edge {
    uint32_t a, b, t;
  };
  std::vector<edge> edges;
  edges.reserve(3 * n);
  for (size_t t = 0; t < n; ++t)
    for (int k = 0; k < 3; ++k) {
      const uint32_t a = id[3 * t + size_t(k)], b = id[3 * t + size_t((k + 1) % 3)];
      if (a != b) edges.push_back({a, b, uint32_t(t)});
    }
  std::sort(edges.begin(), edges.end(), [](const edge &x, const edge &y) {
    return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.t < y.t;
  });
  std::vector<char> wound(n, 0);
  for (size_t k = 0; k < edges.size();) {
    size_t e = k + 1;
    while (e < edges.size() && edges[e].a == edges[k].a && edges[e].b == edges[k].b) ++e;
    if (e - k > 1)
      for (size_t m = k; m < e; ++m) wound[edges[m].t] = 1;
    k = e;
  }
  return uint32_t(std::count(wound.begin(), wound.end(), 1));
}

}  // namespace

void kel_mesh_heights(kel_vars *v, float scale, float resolution, char view) {
  int c, r, h;
  switch (view) {
    case 'x':
    case 'X': c = 1, r = 2, h = 0; break;
    case 'y':
    case 'Y': c = 2, r = 0, h = 1; break;
    case 'z':
    case 'Z': c = 0, r = 1, h = 2; break;
    default: kel::fatal(MSG_MESH_VIEW);
  }
  const bool from_above = view >= 'a';
  const kel_mesh_type *m = v->mesh;
  if (!m) kel::fatal(MSG_MESH_NONE);

  // The bounds and the triangles that bound a surface, from the vertices themselves.
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  uint32_t count = 0, degenerate = 0;
  double area = 0;  // seen along the view, in the mesh's units squared
  std::vector<const kel_triangle_type *> kept;
  for (const kel_triangle_type *t = m->first; t; t = t->next) {
    ++count;
    const float *p[3] = {t->vertex1, t->vertex2, t->vertex3};
    for (const float *q : p)
      for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(q[i])) kel::fatal(MSG_HEIGHTS_VERTEX, count);
        low[i] = std::min(low[i], double(q[i]));
        high[i] = std::max(high[i], double(q[i]));
      }
    double e[2][3];
    for (int i = 0; i < 3; ++i) e[0][i] = double(p[1][i]) - p[0][i], e[1][i] = double(p[2][i]) - p[0][i];
    const double n[3] = {e[0][1] * e[1][2] - e[0][2] * e[1][1], e[0][2] * e[1][0] - e[0][0] * e[1][2],
                         e[0][0] * e[1][1] - e[0][1] * e[1][0]};
    if (n[0] == 0 && n[1] == 0 && n[2] == 0) {
      ++degenerate;
      continue;
    }
    area += std::fabs(n[h]);
    kept.push_back(t);
  }
  if (!(area > 0)) kel::fatal(MSG_HEIGHTS_AREA, view);

  // Pixels of exactly 1 / resolution mm, the grid centred on the part's box.
  const double s = double(scale), pixel = 1 / double(resolution);
  const double width = (high[c] - low[c]) * s, depth = (high[r] - low[r]) * s, dz = (high[h] - low[h]) * s;
  // A part narrower than a pixel takes one.
  const double nx = std::max(1.0, std::ceil(width * double(resolution) - 1e-9));
  const double ny = std::max(1.0, std::ceil(depth * double(resolution) - 1e-9));
  if (!(nx >= 1 && ny >= 1 && nx < 2147483648.0 && ny < 2147483648.0 && std::isfinite(pixel) && pixel > 0 &&
        std::isfinite(dz) && dz >= 0))
    kel::fatal(MSG_HEIGHTS_SIZE, view, width, depth, double(resolution), nx, ny);
  const uint32_t cols = uint32_t(nx), rows = uint32_t(ny);
  // The raster, the grid's triangles and the winding check's keys and edges.
  const double scratch = double(kept.size()) * (sizeof(flat_triangle) + 3 * (sizeof(vertex_key) + 4 + 12) + 8);
  kel::afford(kel::raster_bytes(cols, rows) + scratch, MSG_NEED_HEIGHT_MAP, cols, rows);

  if (degenerate) kel::notice(MSG_HEIGHTS_DEGENERATE, degenerate, count);
  if (const uint32_t wound = against_neighbours(kept)) kel::notice(MSG_HEIGHTS_WOUND, wound, count);

  const double xmin = (low[c] + high[c]) / 2 * s - (nx - 1) / 2 * pixel;
  const double ymin = (low[r] + high[r]) / 2 * s - (ny - 1) / 2 * pixel;
  const double ytop = ymin + (ny - 1) * pixel;
  heights k{v, {}, dz > 0 ? 65535 / dz : 0};
  k.list.reserve(kept.size());
  for (const kel_triangle_type *t : kept) {
    flat_triangle f;
    const float *p[3] = {t->vertex1, t->vertex2, t->vertex3};
    double y0 = HUGE_VAL, y1 = -HUGE_VAL;
    for (int i = 0; i < 3; ++i) {
      const double z = double(p[i][h]) * s;
      f.p[i] = {(double(p[i][c]) * s - xmin) / pixel, (ytop - double(p[i][r]) * s) / pixel,
                from_above ? z - low[h] * s : high[h] * s - z};
      y0 = std::min(y0, f.p[i].y);
      y1 = std::max(y1, f.p[i].y);
    }
    f.row0 = std::max<int64_t>(0, int64_t(std::ceil(y0 - 0.5)));
    f.row1 = std::min<int64_t>(int64_t(rows) - 1, int64_t(std::floor(y1 + 0.5)));
    if (f.row0 <= f.row1) k.list.push_back(f);
  }
  // Bands of rows on the pool, each drawing every triangle that reaches it: a sample ends as the
  // highest any triangle gives it, whatever the order, so any number of threads gives one map.
  constexpr int64_t band = 16;
  const size_t bands = (size_t(rows) + band - 1) / band;
  std::vector<size_t> starts(bands + 1, 0);
  for (const flat_triangle &f : k.list)
    for (int64_t b = f.row0 / band; b <= f.row1 / band; ++b) ++starts[size_t(b) + 1];
  for (size_t b = 0; b < bands; ++b) starts[b + 1] += starts[b];
  kel::afford(kel::raster_bytes(cols, rows) + scratch + double(starts[bands]) * sizeof(uint32_t), MSG_NEED_HEIGHT_MAP,
              cols, rows);
  std::vector<uint32_t> members(starts[bands]);
  std::vector<size_t> fill(starts.begin(), starts.end() - 1);
  for (size_t t = 0; t < k.list.size(); ++t)
    for (int64_t b = k.list[t].row0 / band; b <= k.list[t].row1 / band; ++b) members[fill[size_t(b)]++] = uint32_t(t);
  v->nx = cols;
  v->ny = rows;
  v->nz = 1;
  v->dx = (nx - 1) * pixel;
  v->dy = (ny - 1) * pixel;
  v->dz = dz;
  v->xmin = xmin;
  v->ymin = ymin;
  v->zmin = low[h] * s;
  v->bit_depth = 16;
  v->array = kel::rows<uint32_t>(v, cols, rows);  // zero-filled: the floor
  v->mesh->current = nullptr;

  kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
    const int64_t lo = int64_t(b) * band, hi = std::min<int64_t>(int64_t(rows), lo + band) - 1;
    for (size_t e = starts[b]; e < starts[b + 1]; ++e) k.draw(k.list[members[e]], lo, hi);
  });
}
