// kel_compensate: where a tool's tip may sit above each pixel of a height raster without cutting
// into the surface under its footprint. The footprint is a union of horizontal runs, one per row
// offset; each output row takes, offset by offset, the higher of its two source rows that far
// above and below and dilates it once by the run (a sliding maximum for the flat end mill, an
// upper envelope of circle arcs for the ball), so a pixel costs time linear in the radius, not in
// the footprint's area. A ball's run is passed over on blocks of columns where a bound shows it
// cannot reach the result. Bands of output rows run on the thread pool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/threads.h"

namespace {

// Beyond this radius the sphere's curvature would drown in the rounding of its own profile.
constexpr double largest_radius = 1048576;
// The output rows of a band of work; the rows for each thread the scratch is weighed for, and
// the most threads the pool runs.
constexpr int64_t band_rows = 16;
constexpr int64_t min_band = 64;
constexpr size_t most_threads = 256;
// The columns of a block whose bound decides whether a ball's run is dilated there.
constexpr int64_t block_width = 32;

// The largest w with w^2 + dy^2 <= r2 (squares formed exactly in integers, compared in double),
// which is the half-width of the footprint's run dy rows away; dy^2 <= r2 is assumed.
int64_t half_width(double r2, int64_t dy) {
  auto inside = [&](int64_t w) { return double(w * w + dy * dy) <= r2; };
  int64_t w = static_cast<int64_t>(std::sqrt(std::max(0.0, r2 - double(dy * dy))));
  while (w > 0 && !inside(w)) --w;
  while (inside(w + 1)) ++w;
  return w;
}

// The flat tool's run: o[x] = the larger of o[x] and the largest f over [x - w, x + w] within
// the row, by van Herk and Gil-Werman: the row is cut into blocks of 2w + 1, and a window is the
// suffix maximum of one block and the prefix maximum of the next. Windows cut by the row's ends
// take what is left of that, so the work is the same for any w. f comes in suffix.
struct sliding {
  std::vector<uint32_t> prefix, suffix;

  void dilate(int64_t n, int64_t w, uint32_t *o) {
    uint32_t *f = suffix.data();
    const int64_t k = 2 * w + 1, whole = n / k * k;
    // Each block's maxima are a chain of dependent steps; taking the blocks side by side lets the
    // processor run their chains together. The suffix maxima replace f once the prefix has it.
    for (int64_t b = 0; b < whole; b += k) prefix[b] = f[b];
    for (int64_t i = 1; i < k; ++i)
      for (int64_t b = 0; b < whole; b += k) prefix[b + i] = std::max(prefix[b + i - 1], f[b + i]);
    for (int64_t i = 1; i < k; ++i)
      for (int64_t b = 0; b < whole; b += k) f[b + k - 1 - i] = std::max(f[b + k - i], f[b + k - 1 - i]);
    if (whole < n) {
      prefix[whole] = f[whole];
      for (int64_t i = whole + 1; i < n; ++i) prefix[i] = std::max(prefix[i - 1], f[i]);
      for (int64_t i = n - 2; i >= whole; --i) f[i] = std::max(f[i + 1], f[i]);
    }
    // A window from the row's start lies within the first block; one up to its end starts in the
    // last block or in the one before.
    const int64_t left = std::min(w + 1, n), right = std::max(left, n - w), last = (n - 1) / k * k;
    for (int64_t x = 0; x < left; ++x) o[x] = std::max(o[x], prefix[std::min(x + w, n - 1)]);
    for (int64_t x = left; x < right; ++x) o[x] = std::max(o[x], std::max(f[x - w], prefix[x + w]));
    for (int64_t x = right; x < n; ++x)
      o[x] = std::max(o[x], x - w >= last ? f[x - w] : std::max(f[x - w], prefix[n - 1]));
  }
};

// The ball's run dy rows away: g[x] = the largest h[j] - p[x - j] over |x - j| <= w, where p
// (from -w to w) is the sphere's profile along the run, an arc of radius rho = sqrt(r2 - dy^2)
// pixels scaled by pixel mm. Two candidates j1 < j2 are copies of one concave arc shifted
// apart (each lowest beyond its run), so once j2 is at least j1 it stays so further right: the
// envelope is a stack of candidates, each the largest from its start until the next one's
// start. A start is found where the two arcs (circles of equal radius) cross, then settled by
// comparing the very values a direct maximum compares, so the result is the same double. Those
// comparisons change sign once because the profile's second differences (at least pixel / rho)
// dwarf the rounding of the heights.
struct envelope {
  std::vector<int64_t> stack, start, owner, kept_list;
  const double *h = nullptr, *p = nullptr;
  int64_t n = 0, w = 0, b = 0;  // b: the end of the columns dilated
  double rho2 = 0, pixel = 0;

  double value(int64_t j, int64_t x) const { return h[j] - p[x - j]; }

  // The first x from lo on at which j2 is at least j1 (i < j2 = j), j1 counting as lowest beyond
  // its run; below says that j2 is known to be below j1 at lo.
  int64_t handover(int64_t i, int64_t j, int64_t lo, bool below) const {
    const int64_t hi = std::min(i + w, b - 1);
    if (lo > hi || (!below && value(j, lo) >= value(i, lo))) return lo;
    // On a smooth surface each candidate leads for a pixel or two: try those first.
    for (const int64_t near = std::min(lo + 2, hi); lo < near;) {
      ++lo;
      if (value(j, lo) >= value(i, lo)) return lo;
    }
    if (lo == hi || value(j, hi) < value(i, hi)) return hi + 1;
    // The crossing lies in (lo, hi]: the upper meeting point of the two circles, centred at
    // (i, h[i] / pixel) and (j, h[j] / pixel), lies on their perpendicular bisector.
    const double rise = (h[j] - h[i]) / pixel, apart = double(j - i);
    const double c = rho2 / (apart * apart + rise * rise) - 0.25;
    int64_t e = lo + 1;
    if (c > 0) {
      const double x = 0.5 * double(i + j) - rise * std::sqrt(c);
      if (x > double(lo + 1)) e = x < double(hi) ? static_cast<int64_t>(std::ceil(x)) : hi;
    }
    while (e - 1 > lo && value(j, e - 1) >= value(i, e - 1)) --e;
    while (value(j, e) < value(i, e)) ++e;
    return e;
  }

  // Enters candidate next into the envelope of the tail candidates on the stack, for columns from
  // a on, and returns the new tail: the last candidate goes when next is at least it from its
  // start on (one comparison, as the order never turns back); otherwise next starts where it wins.
  int64_t enter(int64_t next, int64_t a, int64_t tail) {
    const int64_t lo = std::max(next - w, a);
    while (tail > 0) {
      const int64_t i = stack[tail - 1], from = start[tail - 1];
      const bool entered = from >= lo;
      if (entered && value(next, from) >= value(i, from)) {
        --tail;
        continue;
      }
      start[tail] = entered ? handover(i, next, from, true) : handover(i, next, lo, false);
      break;
    }
    if (tail == 0) start[tail] = lo;
    owner[start[tail]] = next;
    stack[tail++] = next;
    return tail;
  }

  // g[x] for the columns [a, end) only, from the candidates that reach them, entered left to
  // right; with raise, g[x] becomes the larger of g[x] and that. A candidate outside the columns
  // is left out when even its value at the nearest of them is below left (for those before a) or
  // right (after): those are at most the result there over its whole reach.
  template <bool raise>
  void dilate(double *g, int64_t a, int64_t end, double left = -INFINITY, double right = -INFINITY) {
    b = end;
    std::fill(owner.begin() + a, owner.begin() + b, int64_t(-1));
    int64_t tail = 0;
    // The candidates kept on either side are listed first, without branches.
    const int64_t first = std::max<int64_t>(a - w, 0), last = std::min(b - 1 + w, n - 1);
    int64_t kept = 0;
    for (int64_t next = first; next < a; ++next) {
      kept_list[kept] = next;
      kept += !(h[next] - p[a - next] < left);
    }
    for (int64_t k = 0; k < kept; ++k) tail = enter(kept_list[k], a, tail);
    for (int64_t next = a; next < b; ++next) tail = enter(next, a, tail);
    kept = 0;
    for (int64_t next = b; next <= last; ++next) {
      kept_list[kept] = next;
      kept += !(h[next] - p[next - b + 1] < right);
    }
    for (int64_t k = 0; k < kept; ++k) tail = enter(kept_list[k], a, tail);
    // The candidate leading at x is the latest one recorded at or before x: one whose start a
    // later candidate took over is outweighed by that later one, recorded no further right.
    int64_t j = -1;
    for (int64_t x = a; x < b; ++x) {
      j = std::max(j, owner[x]);
      const double v = h[j] - p[x - j];
      g[x] = raise ? std::max(g[x], v) : v;
    }
  }
};

// A thread's scratch: the flat tool's prefix and suffix maxima and its output row in samples, or
// the ball's source row, block bounds, the source rows of its band (see source) and its envelope.
struct worker {
  std::vector<double> heights, bounds, rows;
  std::vector<int64_t> held;
  std::vector<uint32_t> samples;
  sliding flat;
  envelope arcs;
};

// One call's compensation, in the order kel_compensate takes its steps: the arguments checked,
// the footprint's runs laid out, the memory weighed and allocated, then (for the ball) each
// row's floors and height tables, and last the dilation of every band of output rows.
struct compensation {
  kel_vars *v;
  bool ball;
  double radius, pixel, r2;
  int64_t nx, ny;
  // Row offsets and run half-widths, cut to the raster: farther pixels are never inside it. The
  // ball's profiles lie at offsets[dy], each 2 widths[dy] + 1 long.
  int64_t reach;
  std::vector<int64_t> widths, offsets;
  // Bands of output rows run on the pool: each output row is made by one thread, from the source
  // rows above and below it in one order, so it is the same whatever the number of threads. The
  // scratch is weighed for a number of threads that depends on the raster alone.
  int64_t bands;
  size_t most_slots;
  // The ball's blocks of columns over a row, and the levels of its tables of spans of blocks.
  int64_t blocks, levels = 1;
  // A height is zmin + dz x sample / full scale, which rounds monotonically in the sample (with
  // dz finite: rising for dz of 0 or more, falling below), so the highest of several heights is
  // that of the sample with the largest key: the sample itself, or its complement.
  double full = 0, zmin = 0, dz = 0;
  uint32_t flip = 0;

  double **out = nullptr;
  // The profile of each run: how far the sphere's surface lies above its tip, in mm, from -w to
  // w, so that an offset is looked up with its sign and a candidate's pixels in one loop.
  std::vector<double> profile;
  unsigned slots = 0;
  std::vector<worker> workers;
  // For the ball, per output row: the floor of each block, the source row's table of highest
  // heights over spans of blocks, and whether its heights are all finite.
  std::vector<double> floors, tables;
  std::vector<char> finite;
  bool skipping = false;

  static void validate(int shape, double radius, double pixel) {
    if (shape != kel_tool_flat && shape != kel_tool_ball) kel::fatal(MSG_COMPENSATE_SHAPE, shape);
    if (!(radius >= 0 && radius <= largest_radius)) kel::fatal(MSG_COMPENSATE_RADIUS, radius);
    if (shape == kel_tool_ball && !(pixel > 0 && std::isfinite(pixel))) kel::fatal(MSG_COMPENSATE_PIXEL, pixel);
  }

  compensation(kel_vars *v, bool ball, double radius, double pixel)
      : v(v),
        ball(ball),
        radius(radius),
        pixel(pixel),
        r2(radius * radius),
        nx(v->nx),
        ny(v->ny),
        reach(ny ? std::min(static_cast<int64_t>(radius), ny - 1) : 0),
        widths(size_t(reach) + 1),
        offsets(size_t(reach) + 2),
        bands((ny + band_rows - 1) / band_rows),
        most_slots(std::min<size_t>(size_t(ny + min_band - 1) / min_band, most_threads)),
        blocks((nx + block_width - 1) / block_width) {
    for (int64_t dy = 0; dy <= reach; ++dy) {
      widths[dy] = nx ? std::min(half_width(r2, dy), nx - 1) : 0;
      offsets[dy + 1] = offsets[dy] + (ball ? 2 * widths[dy] + 1 : 0);
    }
    while ((int64_t(1) << levels) <= blocks) ++levels;
  }

  // The memory limit for the result and the scratch: each thread's worker (for the ball also its
  // stack, starts and owners, and its band's source rows with their row numbers), and the ball's
  // profiles, floors, tables and flags.
  void afford() const {
    const double per_slot = ball ? double((1 + 2 * band_rows) * nx + blocks) * sizeof(double) +
                                       double(4 * nx + 1 + 2 * band_rows) * sizeof(int64_t)
                                 : double(3 * nx) * sizeof(uint32_t);
    const double bounding = ball ? double(ny) * (double((levels + 1) * blocks) * sizeof(double) + 1) : 0;
    const double scratch = double(offsets[reach + 1]) * sizeof(double) + double(most_slots) * per_slot + bounding;
    kel::afford(double(ny) * sizeof(double *) + double(nx) * double(ny) * sizeof(double) + scratch,
                MSG_NEED_COMPENSATION, v->nx, v->ny);
  }

  // The height scale and the scratch afford weighed, for a raster that is not empty.
  void allocate() {
    full = double(kel::full_scale(v));
    zmin = v->zmin;
    dz = v->dz;
    flip = dz < 0 ? UINT32_MAX : 0;
    profile.resize(static_cast<size_t>(offsets[reach + 1]));
    if (ball)
      for (int64_t dy = 0; dy <= reach; ++dy)
        for (int64_t d = 0; d <= widths[dy]; ++d)
          profile[offsets[dy] + widths[dy] + d] = profile[offsets[dy] + widths[dy] - d] =
              pixel * (radius - std::sqrt(r2 - double(d * d + dy * dy)));
    slots = unsigned(std::min<size_t>(kel::threads(), most_slots));
    workers.resize(slots);
    for (worker &k : workers) {
      if (ball) {
        k.heights.resize(nx);
        k.arcs.stack.resize(nx);
        k.arcs.start.resize(nx);
        k.arcs.owner.resize(nx + 1);  // and a start at the columns' end
        k.arcs.kept_list.resize(nx);
        k.arcs.h = k.heights.data();
        k.arcs.n = nx;
        k.arcs.pixel = pixel;
        k.bounds.resize(size_t(blocks));
        k.rows.resize(size_t(2 * band_rows) * size_t(nx));
        k.held.resize(size_t(2 * band_rows));
      } else {
        k.samples.resize(nx);
        k.flat.prefix.resize(nx);
        k.flat.suffix.resize(nx);
      }
    }
    if (ball) {
      floors.resize(size_t(ny) * size_t(blocks));
      tables.resize(size_t(ny) * size_t(levels) * size_t(blocks));
      finite.resize(size_t(ny));
    }
  }

  // The heights of a row of samples.
  void to_heights(const uint32_t *row, double *h) const {
    const int64_t n = nx;
    const double z0 = zmin, scale = dz, range = full;
    for (int64_t x = 0; x < n; ++x) h[x] = z0 + scale * double(row[x]) / range;
  }

  // The least of o over block c of columns: that block's floor.
  double block_least(const double *o, int64_t c) const {
    const int64_t x0 = c * block_width, x1 = std::min(nx, x0 + block_width);
    double least = o[x0];
    for (int64_t x = x0 + 1; x < x1; ++x) least = std::min(least, o[x]);
    return least;
  }

  // The highest height over blocks c0 to c1 of a row's table: two lookups.
  double highest(const double *top, int64_t c0, int64_t c1) const {
    int l = 0;
    while ((int64_t(2) << l) <= c1 - c0 + 1) ++l;
    return std::max(top[l * blocks + c0], top[l * blocks + c1 - (int64_t(1) << l) + 1]);
  }

  double *table(int64_t y) { return &tables[size_t(y) * size_t(levels * blocks)]; }

  // The ball's run dy rows away, for the envelope of thread k.
  void set_arc(worker &k, int64_t dy) const {
    k.arcs.p = profile.data() + offsets[dy] + widths[dy];
    k.arcs.w = widths[dy];
    k.arcs.rho2 = r2 - double(dy * dy);
  }

  // The ball's skipping: the centre row's run gives each output pixel a value its maximum is at
  // least, and a run dy rows away gives a block of columns at most the highest source height it
  // reaches less the profile's least value (at its centre). A block whose bound is below every
  // pixel's floor cannot raise the result, nor tie with it, and is not dilated. Heights that are
  // not all finite keep every block. The centre row's run is the output row's first value.
  void centre_rows(int64_t y0, int64_t y1, worker &k) {
    for (int64_t y = y0; y < y1; ++y) {
      to_heights(v->array[y], k.heights.data());
      bool all = true;
      for (int64_t x = 0; x < nx; ++x) all = all && std::isfinite(k.heights[x]);
      finite[y] = all;
      set_arc(k, 0);
      k.arcs.dilate<false>(out[y], 0, nx);
      // The highest height of the source row over each block of columns, then over runs of 2^l
      // blocks, so that the highest over any span of blocks is two lookups.
      double *top = table(y);
      for (int64_t c = 0; c < blocks; ++c) {
        const int64_t x0 = c * block_width, x1 = std::min(nx, x0 + block_width);
        double most = k.heights[x0];
        for (int64_t x = x0 + 1; x < x1; ++x) most = std::max(most, k.heights[x]);
        floors[y * blocks + c] = block_least(out[y], c);
        top[c] = most;
      }
      for (int64_t l = 1; l < levels; ++l)
        for (int64_t c = 0; c + (int64_t(1) << l) <= blocks; ++c)
          top[l * blocks + c] =
              std::max(top[(l - 1) * blocks + c], top[(l - 1) * blocks + c + (int64_t(1) << (l - 1))]);
    }
  }

  // Each thread keeps the heights of the source rows its band of output rows reads at one offset,
  // the rows above and the rows below, each in the place of its row number modulo the band's.
  const double *source(worker &k, int64_t s, bool below) const {
    const size_t place = size_t(s % band_rows) + (below ? size_t(band_rows) : 0);
    double *h = k.rows.data() + place * size_t(nx);
    if (k.held[place] != s) {
      to_heights(v->array[s], h);
      k.held[place] = s;
    }
    return h;
  }

  // The ball's output rows y0 to y1 - 1, offset by offset over the band's rows, so that the
  // source rows stay in the cache from one offset to the next.
  void ball_rows(int64_t y0, int64_t y1, worker &k) {
    std::fill(k.held.begin(), k.held.end(), -1);
    for (int64_t dy = 1; dy <= reach; ++dy) {
      set_arc(k, dy);
      for (int64_t y = y0; y < y1; ++y) ball_row(y, dy, k);
    }
  }

  // The higher of source rows a and b (when there is a b) over the columns from done to x1, into
  // the row the envelope reads; done becomes at least x1.
  static void take(const double *a, const double *b, double *m, int64_t &done, int64_t x1) {
    if (b)
      for (int64_t x = done; x < x1; ++x) m[x] = std::max(a[x], b[x]);
    done = std::max(done, x1);
  }

  // Output row y from the source rows dy above and below it: the two rows' higher heights,
  // dilated once, give what the two would give dilated apart.
  void ball_row(int64_t y, int64_t dy, worker &k) {
    double *o = out[y];
    const bool above = y - dy >= 0, below = y + dy < ny;
    if (!above && !below) return;
    const double *a = source(k, above ? y - dy : y + dy, !above),
                 *b = above && below ? source(k, y + dy, true) : nullptr;
    int64_t done = 0;  // the source heights taken so far
    k.arcs.h = b ? k.heights.data() : a;
    if (!skipping) {
      take(a, b, k.heights.data(), done, nx);
      k.arcs.dilate<true>(o, 0, nx);
      return;
    }
    const int64_t w = widths[dy];
    const double *ta = table(above ? y - dy : y + dy), *tb = b ? table(y + dy) : ta;
    block_bounds(ta, tb, w, k);
    double *floor = &floors[y * blocks];
    for (int64_t c = 0; c < blocks;) {
      if (k.bounds[c] < floor[c]) {
        ++c;
        continue;
      }
      int64_t e = c + 1;
      while (e < blocks && !(k.bounds[e] < floor[e])) ++e;
      const int64_t x0 = c * block_width, x1 = std::min(nx, e * block_width);
      done = std::max(done, x0 - w);
      take(a, b, k.heights.data(), done, std::min(nx, x1 + w));
      // The least floor over the columns a candidate beyond either end can reach: those less
      // than w from it.
      const int64_t lc = std::min(x1 - 1, x0 + w - 1) / block_width, rc = std::max(x0, x1 - w) / block_width;
      double left = floor[c], right = floor[e - 1];
      for (int64_t f = c + 1; f <= lc; ++f) left = std::min(left, floor[f]);
      for (int64_t f = rc; f < e - 1; ++f) right = std::min(right, floor[f]);
      k.arcs.dilate<true>(o, x0, x1, left, right);
      // The pixels just raised lift their blocks' floors for the offsets still to come.
      for (int64_t f = c; f < e; ++f) floor[f] = block_least(o, f);
      c = e;
    }
  }

  // Each block's bound, into k's bounds, for the run of half-width w over the source rows whose
  // tables are ta and tb: the source blocks k0 apart lie at least (k0 - 1) x block_width + 1
  // columns away, so a ring of them is bounded by its highest height less the profile there;
  // rings widen twofold, a few lookups a block.
  void block_bounds(const double *ta, const double *tb, int64_t w, worker &k) const {
    const double *p = k.arcs.p;
    for (int64_t c = 0; c < blocks; ++c) {
      const int64_t c0 = std::max<int64_t>(c * block_width - w, 0) / block_width;
      const int64_t c1 = std::min(nx - 1, (c + 1) * block_width - 1 + w) / block_width;
      double bound = std::max(ta[c], tb[c]) - p[0];
      for (int64_t k0 = 1; c - k0 >= c0 || c + k0 <= c1; k0 *= 2) {
        const int64_t k1 = 2 * k0 - 1;
        const double there = p[(k0 - 1) * block_width + 1];
        if (c - k0 >= c0) {
          const int64_t s0 = std::max(c0, c - k1), s1 = c - k0;
          bound = std::max(bound, std::max(highest(ta, s0, s1), highest(tb, s0, s1)) - there);
        }
        if (c + k0 <= c1) {
          const int64_t s0 = c + k0, s1 = std::min(c1, c + k1);
          bound = std::max(bound, std::max(highest(ta, s0, s1), highest(tb, s0, s1)) - there);
        }
      }
      k.bounds[c] = bound;
    }
  }

  // Output row y of the flat tool, in keys: the offsets whose runs are equally wide take the
  // highest of their source rows first and are dilated once, then the keys become heights.
  void flat_row(int64_t y, worker &k) const {
    const int64_t n = nx;
    const uint32_t key = flip;
    uint32_t *o = k.samples.data(), *m = k.flat.suffix.data();
    std::fill(o, o + n, 0u);
    for (int64_t dy = 0; dy <= reach;) {
      const int64_t w = widths[dy];
      bool first = true;
      for (; dy <= reach && widths[dy] == w; ++dy)
        for (int64_t side = dy == 0; side < 2; ++side) {
          const int64_t s = side ? y + dy : y - dy;
          if (s < 0 || s >= ny) continue;
          const uint32_t *row = v->array[s];
          if (first)
            for (int64_t x = 0; x < n; ++x) m[x] = row[x] ^ key;
          else
            for (int64_t x = 0; x < n; ++x) m[x] = std::max(m[x], row[x] ^ key);
          first = false;
        }
      if (first) continue;
      if (w == 0)
        for (int64_t x = 0; x < n; ++x) o[x] = std::max(o[x], m[x]);
      else
        k.flat.dilate(n, w, o);
    }
    const double z0 = zmin, scale = dz, range = full;
    double *row = out[y];
    for (int64_t x = 0; x < n; ++x) row[x] = z0 + scale * double(o[x] ^ key) / range;
  }

  // The ball's floors, tables and flags for every row, then whether blocks may be passed over.
  void find_floors() {
    kel::parallel(size_t(bands), slots, [this](size_t band, unsigned slot) {
      const int64_t y0 = int64_t(band) * band_rows;
      centre_rows(y0, std::min(ny, y0 + band_rows), workers[slot]);
    });
    skipping = std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; });
  }

  // Every band of output rows, dilated by the footprint's runs.
  void dilate() {
    kel::parallel(size_t(bands), slots, [this](size_t band, unsigned slot) {
      const int64_t y0 = int64_t(band) * band_rows, y1 = std::min(ny, y0 + band_rows);
      if (ball)
        ball_rows(y0, y1, workers[slot]);
      else
        for (int64_t y = y0; y < y1; ++y) flat_row(y, workers[slot]);
    });
  }
};

}  // namespace

double **kel_compensate(kel_vars *v, int shape, double radius, double pixel) {
  compensation::validate(shape, radius, pixel);
  compensation c(v, shape == kel_tool_ball, radius, pixel);
  c.afford();
  c.out = kel::rows<double>(v, v->nx, v->ny);
  if (c.nx == 0 || c.ny == 0) return c.out;
  c.allocate();
  if (c.ball) c.find_floors();
  c.dilate();
  return c.out;
}
