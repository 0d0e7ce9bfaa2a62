// Exact Euclidean distance transform (Meijster, Roerdink and Hesselink): a pass along each row,
// then per column the lower envelope of one parabola per row, and the offset that turns the
// distances back into a two-valued raster.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kel/kel.h"
#include "kel/support/format.h"
#include "kel/support/store.h"

namespace {

// Columns taken together in the column pass: one cache line of row distances per row.
constexpr uint32_t band = 16;

// Work area for one band, after the ny entries of starts in the same block: the band's row
// distances copied out column by column, and the column results before they go back.
size_t work_size(uint32_t ny) { return size_t(2) * band * ny; }

// Allocates the absent buffers, after dropping all five when the raster's size has changed
// since they were allocated (the old ones stay with the store, unused).
void buffers(kel_vars *v) {
  kel_store &s = kel::store(v);
  const uint32_t nx = v->nx, ny = v->ny;
  if (s.distance_nx != nx || s.distance_ny != ny) {
    v->row_distances = v->distances = nullptr;
    v->spare_rows = nullptr;
    v->starts = v->minimums = nullptr;
    s.distance_nx = nx;
    s.distance_ny = ny;
  }
  if (!v->row_distances) v->row_distances = kel::rows<uint32_t>(v, nx, ny);
  if (!v->spare_rows) v->spare_rows = kel::rows<int32_t>(v, nx, ny);
  if (!v->distances) v->distances = kel::rows<uint32_t>(v, nx, ny);
  if (!v->starts) v->starts = static_cast<uint32_t *>(kel::block(v, ny + work_size(ny), sizeof(uint32_t)));
  if (!v->minimums) v->minimums = static_cast<uint32_t *>(kel::block(v, ny, sizeof(uint32_t)));
}

// Horizontal distance to the nearest interior pixel of the row, with the sentinels j + nx
// (none to the left) and 2 nx - j (none to the right). Unsigned arithmetic wraps as intended.
void row_pass(kel_vars *v) {
  const uint32_t nx = v->nx, in = v->interior;
  for (uint32_t i = 0; i < v->ny; ++i) {
    const uint32_t *a = v->array[i];
    uint32_t *r = v->row_distances[i];
    uint32_t last = 0u - nx;
    for (uint32_t j = 0; j < nx; ++j) {
      if (a[j] == in) last = j;
      r[j] = j - last;
    }
    uint32_t next = 2 * nx;
    for (uint32_t j = nx; j-- > 0;) {
      if (a[j] == in) next = j;
      const uint32_t ahead = next - j;
      if (r[j] > ahead) r[j] = ahead;
    }
  }
}

// Integer square root: the largest r with r * r <= d.
inline uint64_t isqrt(uint64_t d) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(d)));
  while (r * r > d) --r;
  while ((r + 1) * (r + 1) <= d) ++r;
  return r;
}

// One column c, with g(r) = row_distances[r][c] copied out to g[r]. W holds every squared
// distance formed: 32 bits when (ny - 1)^2 + (largest row distance)^2 fits, else 64.
template <class W>
struct column {
  const uint32_t *g;

  // (x - y)^2 + g(y)^2: row x's squared distance through row y's nearest interior pixel.
  W distance(uint32_t x, uint32_t y) const {
    const W d = x > y ? x - y : y - x;
    return d * d + W(g[y]) * g[y];
  }

  // The last row where q's parabola is not above u's (q < u), truncated toward zero.
  int64_t intersection(uint32_t q, uint32_t u) const {
    const int64_t n = int64_t(W(g[u]) * g[u]) + int64_t(u) * u - int64_t(W(g[q]) * g[q]) - int64_t(q) * q;
    const int64_t d = 2 * (int64_t(u) - q);
    // In the 32-bit case |n| < 2^34: the double quotient truncates to the exact one.
    if (sizeof(W) == 4) return static_cast<int64_t>(double(n) / double(d));
    return n / d;
  }

  void run(uint32_t ny, uint32_t *starts, uint32_t *minimums, uint32_t *out) const {
    int64_t k = 0;
    starts[0] = 0;
    minimums[0] = 0;
    for (uint32_t u = 1; u < ny; ++u) {
      // On equality the older parabola stays.
      while (k >= 0 && distance(starts[k], minimums[k]) > distance(starts[k], u)) --k;
      if (k < 0) {
        k = 0;
        minimums[0] = u;
      } else {
        const int64_t t = intersection(minimums[k], u) + 1;
        if (t < int64_t(ny)) {
          ++k;
          minimums[k] = u;
          starts[k] = static_cast<uint32_t>(t);
        }
      }
    }
    // The envelope read back from the bottom row up. The distance to a set of points moves
    // by at most 1 from row to row, so its integer square root does too: r is stepped, and
    // recomputed in full should the step ever not land.
    uint64_t r = isqrt(distance(ny - 1, minimums[k]));
    for (uint32_t i = ny; i-- > 0;) {
      const uint64_t d = distance(i, minimums[k]);
      r -= r * r > d;
      r += (r + 1) * (r + 1) <= d;
      if (__builtin_expect(r * r > d || (r + 1) * (r + 1) <= d, 0)) r = isqrt(d);
      out[i] = static_cast<uint32_t>(r);
      if (i == starts[k]) --k;
    }
  }
};

// Prints the progress text of columns c0 .. c0 + n - 1 in one write.
void progress(uint32_t c0, uint32_t n) {
  char text[band * 24];
  char *p = text;
  for (uint32_t b = 0; b < n; ++b) {
    memcpy(p, "\b\b\b\b\b\b\b\b   ", 11);
    p = kel::put_int(p + 11, static_cast<int32_t>(c0 + b));
  }
  fwrite(text, 1, size_t(p - text), stdout);
}

template <class W>
void column_pass(kel_vars *v) {
  const uint32_t nx = v->nx, ny = v->ny;
  uint32_t *g = v->starts + ny, *out = g + size_t(band) * ny;
  for (uint32_t c0 = 0; c0 < nx; c0 += band) {
    const uint32_t n = nx - c0 < band ? nx - c0 : band;
    // The band's columns copied out, so that each column's envelope walks contiguous memory.
    for (uint32_t u = 0; u < ny; ++u) {
      const uint32_t *r = v->row_distances[u] + c0;
      for (uint32_t b = 0; b < n; ++b) g[size_t(b) * ny + u] = r[b];
    }
    for (uint32_t b = 0; b < n; ++b) {
      progress(c0 + b, 1);
      column<W>{g + size_t(b) * ny}.run(ny, v->starts, v->minimums, out + size_t(b) * ny);
    }
    for (uint32_t i = 0; i < ny; ++i) {
      uint32_t *d = v->distances[i] + c0;
      for (uint32_t b = 0; b < n; ++b) d[b] = out[size_t(b) * ny + i];
    }
  }
}

}  // namespace

void kel_distances(kel_vars *v) {
  buffers(v);
  const uint32_t nx = v->nx, ny = v->ny;
  if (ny == 0) return;
  row_pass(v);
  // The largest squared distance formed: (ny - 1)^2 plus the square of the largest row
  // distance, which is at most the sentinel 3 nx / 2.
  const uint64_t far = uint64_t(nx) * 3 / 2 + 1;
  if (uint64_t(ny - 1) * (ny - 1) + far * far < (uint64_t(1) << 32))
    column_pass<uint32_t>(v);
  else
    column_pass<uint64_t>(v);
  fputc('\n', stdout);
}

int kel_offset(kel_vars *v, float offset) {
  // Pixels per mm times the offset, held in single precision.
  const float limit = static_cast<float>(double(v->nx) * double(offset) / v->dx);
  // distance <= limit exactly when distance <= floor(limit); nothing qualifies below 0 or NaN.
  const bool none = !(limit >= 0);
  const uint64_t most = none ? 0 : limit >= 4294967296.0f ? UINT32_MAX : static_cast<uint64_t>(limit);
  const uint32_t interior = v->interior, empty = v->empty;
  uint64_t count = 0;
  for (uint32_t i = 0; i < v->ny; ++i) {
    const uint32_t *d = v->distances[i];
    uint32_t *a = v->array[i];
    uint32_t n = 0;
    for (uint32_t j = 0; j < v->nx; ++j) {
      const bool in = !none && d[j] <= most;
      a[j] = in ? interior : empty;
      n += !in;
    }
    count += n;
  }
  return static_cast<int>(count);
}
