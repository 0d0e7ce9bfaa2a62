// Exact Euclidean distance transform (Meijster, Roerdink and Hesselink): a pass along each row,
// then per column the lower envelope of one parabola per row, and the offset that turns the
// distances back into a two-valued raster.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/format.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/text.h"
#include "kel/support/threads.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KEL_VECTOR_READ 1
#endif

namespace {

// Columns taken together in the column pass: one cache line of row distances per row, and
// independent envelopes for the processor to overlap.
constexpr uint32_t band = 16;
// Rows fetched ahead: each row of a band is a cache line far from the last.
constexpr uint32_t ahead = 16;

// One parabola of a column's lower envelope: the first row of its range, its vertex row q,
// and g(q)^2 + q^2 of W bits (the largest squared distance formed fits them). Kept together,
// so that the envelope's top is one cache line.
template <class W>
struct entry {
  uint32_t start, minimum;
  W height;
};

// Whether a raster of nx by ny pixels forms squared distances of 64 bits: (ny - 1)^2 plus the
// square of the largest row distance, which is at most the sentinel 3 nx / 2.
bool wide(uint32_t nx, uint32_t ny) {
  const uint64_t far = uint64_t(nx) * 3 / 2 + 1, rows = ny ? ny - 1 : 0;
  return rows * rows + far * far >= (uint64_t(1) << 32);
}

// 32-bit words of an entry for a raster of nx by ny pixels.
size_t entry_words(uint32_t nx, uint32_t ny) {
  return (wide(nx, ny) ? sizeof(entry<uint64_t>) : sizeof(entry<uint32_t>)) / sizeof(uint32_t);
}

// Work area after the ny entries of starts, in the same block: the envelope of each column of
// a band (the last column's is copied to starts and minimums at the end), then the halves of
// reciprocals, 1 / (2 d) for d < ny, as doubles.
size_t work_size(uint32_t nx, uint32_t ny) { return entry_words(nx, ny) * band * ny + 1 + size_t(2) * ny; }

// Allocates the absent buffers, after dropping all five when the raster's size has changed
// since they were allocated, or when they are not the ones allocated here for that size (a
// copy of the record holding older ones); the old ones stay with the store, unused.
void buffers(kel_vars *v) {
  kel_store &s = kel::store(v);
  const uint32_t nx = v->nx, ny = v->ny;
  if (s.distance_nx != nx || s.distance_ny != ny || v->row_distances != s.distance_rows) {
    v->row_distances = v->distances = nullptr;
    v->spare_rows = nullptr;
    v->starts = v->minimums = nullptr;
    s.distance_nx = nx;
    s.distance_ny = ny;
  }
  // The row distances and the distances are filled; the spare rows are never touched.
  if (!v->row_distances || !v->distances)
    kel::afford(2 * kel::raster_bytes(nx, ny) + double(ny + work_size(nx, ny) + ny) * sizeof(uint32_t),
                MSG_NEED_DISTANCES, nx, ny);
  if (!v->row_distances) {
    s.distance_rows = v->row_distances = kel::rows<uint32_t>(v, nx, ny);
    // The row pass faults in the pages of its bands on each thread; alone, it takes them
    // filled in one call.
    if (kel::threads() == 1 && nx && ny) kel::touch(v->row_distances[0], size_t(nx) * ny * sizeof(uint32_t));
  }
  if (!v->spare_rows) v->spare_rows = kel::rows<int32_t>(v, nx, ny);
  if (!v->distances) {
    // Filled a band of columns at a time, every thread writing into every page: the pages are
    // faulted in beforehand, spread over the threads.
    v->distances = kel::rows<uint32_t>(v, nx, ny);
    if (nx && ny) kel::touch(v->distances[0], size_t(nx) * ny * sizeof(uint32_t));
  }
  if (!v->starts) v->starts = static_cast<uint32_t *>(kel::block(v, ny + work_size(nx, ny), sizeof(uint32_t)));
  if (!v->minimums) v->minimums = static_cast<uint32_t *>(kel::block(v, ny, sizeof(uint32_t)));
}

// Horizontal distance to the nearest interior pixel of the row, with the sentinels j + nx
// (none to the left) and 2 nx - j (none to the right). Unsigned arithmetic wraps as intended.
// The row is taken a run at a time: a gap between two interior pixels (or a sentinel) is filled
// with the smaller of its two distances in one loop the compiler vectorises, and the search for
// the next interior pixel tests eight samples at once.
void row_pass(kel_vars *v, uint32_t i0, uint32_t i1) {
  const uint32_t nx = v->nx, in = v->interior;
  for (uint32_t i = i0; i < i1; ++i) {
    const uint32_t *a = v->array[i];
    uint32_t *r = v->row_distances[i];
    uint32_t last = 0u - nx;  // the interior pixel before the gap, or the left sentinel
    for (uint32_t j = 0; j < nx;) {
      uint32_t q = j;
      while (q + 8 <= nx) {
        uint32_t any = 0;
        for (uint32_t k = 0; k < 8; ++k) any |= uint32_t(a[q + k] == in);
        if (any) break;
        q += 8;
      }
      while (q < nx && a[q] != in) ++q;
      const uint32_t next = q < nx ? q : 2 * nx;
      for (uint32_t t = j; t < q; ++t) {
        const uint32_t left = t - last, right = next - t;
        r[t] = left < right ? left : right;
      }
      while (q < nx && a[q] == in) r[q++] = 0;
      last = q - 1;
      j = q;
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

// The lower envelope of one column c, with g(r) = row_distances[r][c]. W holds every squared
// distance formed: 32 bits when (ny - 1)^2 + (largest row distance)^2 fits, else 64.
template <class W>
struct envelope {
  entry<W> *e;
  const double *halves;              // halves[d] = 1 / (2 d)
  int64_t k;                         // top of the envelope
  int64_t top;                       // top once built
  uint64_t r;                        // read back: integer square root at the row last read
  bool narrow;                       // every squared distance formed is below 2^31
  const uint64_t *packed = nullptr;  // the entries, if built packed (start, row, height)

  // distance(x, entry p): (x - q)^2 + g(q)^2 for the parabola of row q = p.minimum.
  static uint64_t distance(uint32_t x, const entry<W> &p) {
    return uint64_t(int64_t(p.height) + int64_t(x) * (int64_t(x) - 2 * int64_t(p.minimum)));
  }

  // The last row where the parabola of row q is not above that of row u > q, truncated toward
  // zero, from n = (g(u)^2 + u^2) - (g(q)^2 + q^2) >= 0.
  int64_t intersection(int64_t n, int64_t q, uint32_t u) const {
    // Next to the row above (the usual case) the quotient is a halving.
    if (q + 1 == u) return n >> 1;
    const int64_t d = 2 * (int64_t(u) - q);
    if (sizeof(W) == 8) return n / d;
    // In the 32-bit case n < 2^32, so the product with the rounded reciprocal is within 2^-19
    // of the quotient and its truncation off by at most one; the remainder corrects it.
    int64_t s = static_cast<int64_t>(double(n) * halves[u - q]);
    const int64_t r = n - s * d;
    return s + int64_t(r >= d) - int64_t(r < 0);
  }

  void start(uint32_t g) {
    k = 0;
    e[0] = {0, 0, W(W(g) * g)};
  }

  // Adds the parabola of row u, whose row distance is g; above is that of row u - 1.
  void add(uint32_t u, uint32_t g, uint32_t above, uint32_t ny) {
    const W height = W(W(g) * g + W(u) * u);
    // Within a run of interior pixels the parabola of the row above is on top (one whose value
    // is 0 at its own row always is), covers the run up to row u - 1, and the new one takes
    // over from row u.
    if ((g | above) == 0) {
      e[++k] = {u, u, height};
      return;
    }
    // The top parabola (row q, from row s on) is dropped while the new one is strictly lower
    // at s: (s - q)^2 + g(q)^2 > (s - u)^2 + g^2, that is n < 2 s (u - q) with n as below.
    // On equality the older parabola stays.
    for (;;) {
      const entry<W> &p = e[k];
      const int64_t q = p.minimum;
      const int64_t n = int64_t(height) - int64_t(p.height);
      if (n >= 2 * int64_t(p.start) * (int64_t(u) - q)) {
        const int64_t t = intersection(n, q, u) + 1;
        if (t < int64_t(ny)) e[++k] = {static_cast<uint32_t>(t), u, height};
        return;
      }
      if (--k < 0) {
        k = 0;
        e[0] = {0, u, height};
        return;
      }
    }
  }

  // Rows are read from the bottom up. The envelope at row i is the squared distance from
  // (i, 0) to the nearest of the points (q, g(q)), whose square root moves by at most 1 from
  // row to row; so does its integer square root, and one step either way lands on it exactly.
  void first(uint32_t i) {
    top = k;
    r = isqrt(distance(i, e[k]));
  }
  uint32_t read(uint32_t i) {
    const entry<W> &p = e[k];
    const uint64_t d = distance(i, p);
    r -= r * r > d;
    r += (r + 1) * (r + 1) <= d;
    k -= i == p.start;
    return static_cast<uint32_t>(r);
  }
};

// Prints the progress text of columns c0 .. c0 + n - 1 in one write, or hands the caller's
// handler the fraction of the nx columns done before them.
void progress(uint32_t c0, uint32_t n, uint32_t nx) {
  if (kel::progress_fraction("distances", double(c0) / nx)) return;
  char text[band * 24];
  char *p = text;
  for (uint32_t b = 0; b < n; ++b) {
    memcpy(p, "\b\b\b\b\b\b\b\b   ", 11);
    p = kel::put_int(p + 11, static_cast<int32_t>(c0 + b));
  }
  kel::progress(text, size_t(p - text));
}

#ifdef KEL_VECTOR_READ
// Whether this processor runs the band below.
bool vector_band() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// A full band of 16 columns, eight to a vector, when every squared distance is below 2^31:
// then rows fit 16 bits, each product formed fits 32 (a remainder, which is small, is exact
// modulo 2^32), and an entry packs into 64 bits: its start and vertex row over g(q)^2 + q^2.
// The steps and tie rules are envelope::add's and envelope::read's. Each column's current
// entry is kept in the vectors and fetched again only when it changes; a new entry is written
// above the top of every column and counts only where it is pushed (it always fits: at most u
// entries lie below it at row u).
struct packed_band {
  uint64_t *base;  // column b's entries from base + b ny
  __m256i lane[2], k[2], start[2], row[2], height[2];

  __attribute__((target("avx2"))) static uint64_t pack(uint32_t start, uint32_t row, uint32_t height) {
    return uint64_t(start) << 48 | uint64_t(row) << 32 | height;
  }

  // Fetches entry k of the columns in mask (32-bit lanes) into start, row and height.
  __attribute__((target("avx2"))) void fetch(int h, __m256i mask) {
    const __m256i at = _mm256_add_epi32(lane[h], k[h]);
    const __m256i zero = _mm256_setzero_si256();
    const long long *from = reinterpret_cast<const long long *>(base);
    const __m256i a = _mm256_mask_i32gather_epi64(zero, from, _mm256_castsi256_si128(at),
                                                  _mm256_cvtepi32_epi64(_mm256_castsi256_si128(mask)), 8);
    const __m256i b = _mm256_mask_i32gather_epi64(zero, from, _mm256_extracti128_si256(at, 1),
                                                  _mm256_cvtepi32_epi64(_mm256_extracti128_si256(mask, 1)), 8);
    const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    const __m256i low = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0x88)), 0xD8);
    const __m256i high = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0xDD)), 0xD8);
    height[h] = _mm256_blendv_epi8(height[h], low, mask);
    start[h] = _mm256_blendv_epi8(start[h], _mm256_srli_epi32(high, 16), mask);
    row[h] = _mm256_blendv_epi8(row[h], _mm256_and_si256(high, _mm256_set1_epi32(0xFFFF)), mask);
  }

  __attribute__((target("avx2"))) void build(uint32_t **rows, uint32_t c0, uint32_t ny, const double *halves) {
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1), count = _mm256_set1_epi32(int(ny));
    for (int h = 0; h < 2; ++h) {
      lane[h] = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(int(ny)));
      lane[h] = _mm256_add_epi32(lane[h], _mm256_set1_epi32(int(8 * h * ny)));
      const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[0] + c0 + 8 * h));
      k[h] = start[h] = row[h] = zero;
      height[h] = _mm256_mullo_epi32(g, g);
      alignas(32) uint32_t heights[8];
      _mm256_store_si256(reinterpret_cast<__m256i *>(heights), height[h]);
      for (uint32_t b = 0; b < 8; ++b) base[(8 * h + b) * size_t(ny)] = pack(0, 0, heights[b]);
    }
    for (uint32_t u = 1; u < ny; ++u) {
      if (u + ahead < ny) __builtin_prefetch(rows[u + ahead] + c0);
      const __m256i x = _mm256_set1_epi32(int(u)), squared = _mm256_set1_epi32(int(u * u));
      for (int h = 0; h < 2; ++h) {
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[u] + c0 + 8 * h));
        const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[u - 1] + c0 + 8 * h));
        const __m256i here = _mm256_add_epi32(_mm256_mullo_epi32(g, g), squared);
        // Columns inside a run of interior pixels push without a search.
        const __m256i run = _mm256_cmpeq_epi32(_mm256_or_si256(g, above), zero);
        __m256i searching = _mm256_andnot_si256(run, _mm256_cmpeq_epi32(zero, zero));
        __m256i emptied = zero, n;
        for (;;) {
          // Drop the top where n < 2 s (u - q), that is floor(n / 2) < s (u - q).
          n = _mm256_sub_epi32(here, height[h]);
          const __m256i reach = _mm256_mullo_epi32(start[h], _mm256_sub_epi32(x, row[h]));
          const __m256i drop = _mm256_and_si256(searching, _mm256_cmpgt_epi32(reach, _mm256_srai_epi32(n, 1)));
          if (_mm256_testz_si256(drop, drop)) break;
          k[h] = _mm256_add_epi32(k[h], drop);
          const __m256i none = _mm256_and_si256(drop, _mm256_cmpgt_epi32(zero, k[h]));
          emptied = _mm256_or_si256(emptied, none);
          searching = _mm256_andnot_si256(none, searching);
          fetch(h, _mm256_andnot_si256(none, drop));
        }
        // Where the top stays, the new parabola starts after the last row where the top is
        // not above it: floor(n / 2 d) with d = u - q, a halving next to the row above.
        const __m256i d = _mm256_sub_epi32(x, row[h]);
        __m256i s = _mm256_srai_epi32(n, 1);
        const __m256i far = _mm256_andnot_si256(_mm256_cmpeq_epi32(d, one), searching);
        if (!_mm256_testz_si256(far, far)) {
          const __m256d m0 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(far)));
          const __m256d m1 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(far, 1)));
          const __m256d r0 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), halves, _mm256_castsi256_si128(d), m0, 8);
          const __m256d r1 =
              _mm256_mask_i32gather_pd(_mm256_setzero_pd(), halves, _mm256_extracti128_si256(d, 1), m1, 8);
          const __m128i q0 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(n)), r0));
          const __m128i q1 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(n, 1)), r1));
          __m256i quotient = _mm256_inserti128_si256(_mm256_castsi128_si256(q0), q1, 1);
          // The product's truncation is off by at most one; the remainder corrects it.
          const __m256i twice = _mm256_add_epi32(d, d);
          const __m256i rest = _mm256_sub_epi32(n, _mm256_mullo_epi32(quotient, twice));
          quotient = _mm256_add_epi32(quotient, _mm256_add_epi32(one, _mm256_cmpgt_epi32(twice, rest)));
          quotient = _mm256_add_epi32(quotient, _mm256_cmpgt_epi32(zero, rest));
          s = _mm256_blendv_epi8(s, quotient, far);
        }
        const __m256i t = _mm256_add_epi32(s, one);
        const __m256i fits = _mm256_and_si256(searching, _mm256_cmpgt_epi32(count, t));
        const __m256i push = _mm256_or_si256(_mm256_or_si256(run, emptied), fits);
        const __m256i first = _mm256_blendv_epi8(_mm256_blendv_epi8(t, zero, emptied), x, run);
        alignas(32) uint32_t where[8], starts[8], heights[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(where), _mm256_add_epi32(lane[h], _mm256_add_epi32(k[h], one)));
        _mm256_store_si256(reinterpret_cast<__m256i *>(starts), first);
        _mm256_store_si256(reinterpret_cast<__m256i *>(heights), here);
        for (int b = 0; b < 8; ++b) base[where[b]] = pack(starts[b], u, heights[b]);
        k[h] = _mm256_sub_epi32(k[h], push);
        start[h] = _mm256_blendv_epi8(start[h], first, push);
        row[h] = _mm256_blendv_epi8(row[h], x, push);
        height[h] = _mm256_blendv_epi8(height[h], here, push);
      }
    }
  }

  // Reads the envelopes back from the bottom row up, into the band's columns of out; leaves
  // each column's top in tops.
  __attribute__((target("avx2"))) void read(uint32_t **out, uint32_t c0, uint32_t ny, int64_t *tops) {
    const __m256i bias = _mm256_set1_epi32(INT32_MIN), one = _mm256_set1_epi32(1);
    __m256i r[2];
    alignas(32) int32_t top[band], root[band];
    _mm256_store_si256(reinterpret_cast<__m256i *>(top), k[0]);
    _mm256_store_si256(reinterpret_cast<__m256i *>(top + 8), k[1]);
    for (uint32_t b = 0; b < band; ++b) {
      tops[b] = top[b];
      const uint64_t p = base[b * size_t(ny) + uint32_t(top[b])];
      const int64_t x = int64_t(ny - 1), q = int64_t(p >> 32 & 0xFFFF);
      root[b] = int32_t(isqrt(uint64_t(int64_t(uint32_t(p)) + x * (x - 2 * q))));
    }
    for (int h = 0; h < 2; ++h) r[h] = _mm256_load_si256(reinterpret_cast<const __m256i *>(root + 8 * h));
    for (uint32_t i = ny - 1;; --i) {
      if (i >= ahead) __builtin_prefetch(out[i - ahead] + c0, 1);
      const __m256i x = _mm256_set1_epi32(int(i));
      for (int h = 0; h < 2; ++h) {
        // (i - q)^2 + g(q)^2 as height + i (i - 2 q), exact modulo 2^32, compared unsigned.
        const __m256i d = _mm256_xor_si256(
            _mm256_add_epi32(height[h], _mm256_mullo_epi32(x, _mm256_sub_epi32(x, _mm256_add_epi32(row[h], row[h])))),
            bias);
        r[h] = _mm256_add_epi32(r[h], _mm256_cmpgt_epi32(_mm256_xor_si256(_mm256_mullo_epi32(r[h], r[h]), bias), d));
        const __m256i next = _mm256_add_epi32(r[h], one);
        r[h] = _mm256_add_epi32(next, _mm256_cmpgt_epi32(_mm256_xor_si256(_mm256_mullo_epi32(next, next), bias), d));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[i] + c0 + 8 * h), r[h]);
      }
      if (i == 0) break;
      for (int h = 0; h < 2; ++h) {
        const __m256i ends = _mm256_cmpeq_epi32(x, start[h]);
        if (_mm256_testz_si256(ends, ends)) continue;
        k[h] = _mm256_add_epi32(k[h], ends);
        fetch(h, ends);
      }
    }
  }
};
#endif

// Columns c0 .. c0 + n - 1, their envelopes built and read back side by side.
template <class W, uint32_t n>
void columns(kel_vars *v, uint32_t c0, envelope<W> *e) {
  const uint32_t ny = v->ny;
  uint32_t **rows = v->row_distances, **out = v->distances;
#ifdef KEL_VECTOR_READ
  if constexpr (sizeof(W) == 4 && n == band) {
    if (vector_band() && e[0].narrow) {
      // The packed entries start on an 8-byte boundary of the first column's area.
      packed_band p;
      p.base = reinterpret_cast<uint64_t *>((reinterpret_cast<uintptr_t>(e[0].e) + 7) & ~uintptr_t(7));
      p.build(rows, c0, ny, e[0].halves);
      int64_t tops[band];
      p.read(out, c0, ny, tops);
      for (uint32_t b = 0; b < n; ++b) {
        e[b].top = tops[b];
        e[b].packed = p.base + b * size_t(ny);
      }
      return;
    }
  }
#endif
  for (uint32_t b = 0; b < n; ++b) e[b].start(rows[0][c0 + b]);
  for (uint32_t u = 1; u < ny; ++u) {
    if (u + ahead < ny) __builtin_prefetch(rows[u + ahead] + c0);
    const uint32_t *g = rows[u] + c0, *above = rows[u - 1] + c0;
#pragma GCC unroll 16
    for (uint32_t b = 0; b < n; ++b) e[b].add(u, g[b], above[b], ny);
  }
  for (uint32_t b = 0; b < n; ++b) e[b].first(ny - 1);
  for (uint32_t i = ny; i-- > 0;) {
    if (i >= ahead) __builtin_prefetch(out[i - ahead] + c0, 1);
    uint32_t *d = out[i] + c0;
#pragma GCC unroll 16
    for (uint32_t b = 0; b < n; ++b) d[b] = e[b].read(i);
  }
}

template <class W, uint32_t n>
void columns_upto(kel_vars *v, uint32_t c0, uint32_t count, envelope<W> *e) {
  if constexpr (n > 1) {
    if (count < n) return columns_upto<W, n - 1>(v, c0, count, e);
  }
  columns<W, n>(v, c0, e);
}

// The envelope work area of each slot: slot 0's after starts, as one thread has always used
// it; the others' from the store, made once for the most slots asked for at this height.
template <class W>
entry<W> *envelopes(kel_vars *v, unsigned slots) {
  kel_store &s = kel::store(v);
  const uint32_t ny = v->ny;
  if (slots > 1 && (s.envelope_ny != ny || s.envelope_slots < slots)) {
    // Left out of the memory limit's estimate, which is the same for any thread count: only
    // the depth the envelopes reach is ever touched, a few pages each.
    s.envelopes = kel::block(v, size_t(slots - 1) * band * ny, sizeof(entry<uint64_t>), kel::fill::sparse);
    s.envelope_slots = slots;
    s.envelope_ny = ny;
  }
  return static_cast<entry<W> *>(s.envelopes);
}

template <class W>
void column_pass(kel_vars *v) {
  const uint32_t nx = v->nx, ny = v->ny;
  uint32_t *work = v->starts + ny;
  const size_t words = sizeof(entry<W>) / sizeof(uint32_t) * band * ny;
  double *halves = reinterpret_cast<double *>(work + words + ((ny + words) & 1));
  for (uint32_t d = 1; d < ny; ++d) halves[d] = 1.0 / (2.0 * d);
  const uint64_t far = uint64_t(nx) * 3 / 2 + 1;
  const bool narrow = uint64_t(ny - 1) * (ny - 1) + far * far < (uint64_t(1) << 31);
  const size_t bands = (size_t(nx) + band - 1) / band;
  const unsigned slots = unsigned(std::min<size_t>(kel::threads(), bands));
  entry<W> *others = envelopes<W>(v, slots);
  // Bands of columns are independent; each slot keeps its own envelopes, and the band holding
  // the last column leaves starts and minimums as that column left them.
  kel::chunk_work work_on = [&](size_t chunk, unsigned slot) {
    const uint32_t c0 = uint32_t(chunk * band);
    const uint32_t n = nx - c0 < band ? nx - c0 : band;
    entry<W> *area = slot == 0 ? reinterpret_cast<entry<W> *>(work) : others + size_t(slot - 1) * band * ny;
    envelope<W> e[band];
    for (uint32_t b = 0; b < n; ++b) {
      e[b].e = area + size_t(b) * ny;
      e[b].halves = halves;
      e[b].narrow = narrow;
    }
    columns_upto<W, band>(v, c0, n, e);
    if (c0 + n < nx) return;
    const envelope<W> &last = e[n - 1];
    for (int64_t p = 0; p <= last.top; ++p) {
      v->starts[p] = last.packed ? uint32_t(last.packed[p] >> 48) : last.e[p].start;
      v->minimums[p] = last.packed ? uint32_t(last.packed[p] >> 32 & 0xFFFF) : last.e[p].minimum;
    }
  };
  const std::function<void(size_t)> tell = [&](size_t chunk) {
    const uint32_t c0 = uint32_t(chunk * band);
    progress(c0, nx - c0 < band ? nx - c0 : band, nx);
  };
  kel::parallel(bands, slots, work_on, &tell);
}

}  // namespace

void kel_distances(kel_vars *v) {
  buffers(v);
  const uint32_t nx = v->nx, ny = v->ny;
  if (ny == 0) return;
  kel::row_bands(nx, ny, [v](uint32_t i0, uint32_t i1) { row_pass(v, i0, i1); });
  if (wide(nx, ny))
    column_pass<uint64_t>(v);
  else
    column_pass<uint32_t>(v);
  if (!kel::progress_fraction("distances", 1)) kel::progress("\n", 1);
}

int kel_offset(kel_vars *v, float offset) {
  // Pixels per mm times the offset, held in single precision.
  const float limit = static_cast<float>(double(v->nx) * double(offset) / v->dx);
  // distance <= limit exactly when distance <= floor(limit); nothing qualifies below 0 or NaN.
  const bool none = !(limit >= 0);
  const uint64_t most = none ? 0 : limit >= 4294967296.0f ? UINT32_MAX : static_cast<uint64_t>(limit);
  const uint32_t interior = v->interior, empty = v->empty, nx = v->nx;
  const uint32_t rows = kel::band_rows(nx);
  std::vector<uint64_t> counts((size_t(v->ny) + rows - 1) / rows);
  uint32_t **const array = v->array, **const distances = v->distances;
  kel::row_bands(nx, v->ny, [&](uint32_t i0, uint32_t i1) {
    // Copies the loop reads, which a write into the raster cannot alias, and a comparison in 32
    // bits (most is at most UINT32_MAX): the loop vectorises.
    const uint32_t width = nx, inside = interior, outside = empty;
    const bool nothing = none;
    const uint32_t within = uint32_t(most);
    uint64_t count = 0;
    for (uint32_t i = i0; i < i1; ++i) {
      const uint32_t *d = distances[i];
      uint32_t *a = array[i];
      uint32_t n = 0;
      for (uint32_t j = 0; j < width; ++j) {
        const bool in = !nothing && d[j] <= within;
        a[j] = in ? inside : outside;
        n += !in;
      }
      count += n;
    }
    counts[i0 / rows] = count;
  });
  uint64_t count = 0;
  for (uint64_t n : counts) count += n;
  return static_cast<int>(count);
}
