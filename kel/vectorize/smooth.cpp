// kel_smooth_contours: the iso-line of the exact distance to the copper's pixel squares, traced by
// marching squares over the pixel centres with every crossing refined on its cell edge, then
// thinned to chords that keep within the tolerance and never come nearer the copper than the offset.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/fatal.h"
#include "kel/support/messages.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/threads.h"

namespace {

constexpr uint32_t none = UINT32_MAX;
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr int sub = kel_smooth_steps;

// An array left unfilled when made: its pages are first touched by the threads that fill it.
template <class T>
struct array {
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  void make(size_t n) {
    data_.reset(new T[n ? n : 1]);
    size_ = n;
  }
  T &operator[](size_t i) { return data_[i]; }
  const T &operator[](size_t i) const { return data_[i]; }
  T *data() { return data_.get(); }
  const T *data() const { return data_.get(); }
  size_t size() const { return size_; }
};

struct point {
  double x, y;  // pixels: column, row (row 0 at the top), pixel centres at whole numbers
};

// Squared distance from the segment a-b to the pixel square of centre c.
double square_distance2(double ax, double ay, double bx, double by, double cx, double cy) {
  const double x0 = cx - 0.5, x1 = cx + 0.5, y0 = cy - 0.5, y1 = cy + 0.5;
  // The segment meets the square: clip it to the square (Liang-Barsky).
  double t0 = 0, t1 = 1;
  const double dx = bx - ax, dy = by - ay;
  bool meets = true;
  const double p[4] = {-dx, dx, -dy, dy}, q[4] = {ax - x0, x1 - ax, ay - y0, y1 - ay};
  for (int k = 0; k < 4 && meets; ++k) {
    if (p[k] == 0) {
      if (q[k] < 0) meets = false;
    } else {
      const double t = q[k] / p[k];
      if (p[k] < 0)
        t0 = std::max(t0, t);
      else
        t1 = std::min(t1, t);
      if (t0 > t1) meets = false;
    }
  }
  if (meets) return 0;
  // Apart, two convex shapes are nearest at a corner of one of them.
  auto box = [&](double x, double y) {
    const double gx = std::max({x0 - x, 0.0, x - x1}), gy = std::max({y0 - y, 0.0, y - y1});
    return gx * gx + gy * gy;
  };
  double best = std::min(box(ax, ay), box(bx, by));
  const double l2 = dx * dx + dy * dy;
  for (const double cxk : {x0, x1})
    for (const double cyk : {y0, y1}) {
      const double t = l2 > 0 ? std::clamp(((cxk - ax) * dx + (cyk - ay) * dy) / l2, 0.0, 1.0) : 0;
      const double ex = ax + t * dx - cxk, ey = ay + t * dy - cyk;
      best = std::min(best, ex * ex + ey * ey);
    }
  return best;
}

// Squared distance from the segment a-b to the point (cx, cy).
double centre_distance2(point a, point b, double cx, double cy) {
  const double vx = b.x - a.x, vy = b.y - a.y, l2 = vx * vx + vy * vy;
  const double t = l2 > 0 ? std::clamp(((cx - a.x) * vx + (cy - a.y) * vy) / l2, 0.0, 1.0) : 0;
  const double ex = a.x + t * vx - cx, ey = a.y + t * vy - cy;
  return ex * ex + ey * ey;
}

// The exact distance to the copper's pixel squares near any point, from the job's distance
// transform: its row pass gives each row's copper pixel nearest a column, and a row's nearest
// square to a point lies at the column nearest the point's; its distances (the centres', rounded
// down) settle most pixel centres against the level alone, the squares lying 0.5 to 0.71 nearer.
class field {
 public:
  field(const kel_vars *v, double level, double below2)
      : nx_(v->nx),
        ny_(v->ny),
        h0_(v->row_distances[0]),
        e_(v->distances),
        below2_(below2),
        cap2_((level + 4) * (level + 4)) {
    // Below for certain from a centre distance of at most level - 0.5 (below nx: a larger one
    // may stand for a row without copper), above from level + 0.71 on.
    in_most_ = level - 0.5 - 1e-7 >= 0 ? uint32_t(std::floor(level - 0.5 - 1e-7)) : 0;
    in_most_ = std::min(in_most_, nx_ - 1);
    out_least_ = uint32_t(std::min(std::ceil(level + 0.7072), 4294967295.0));
    // A pixel centre k rows from a row whose nearest copper pixel lies h columns from it: the
    // square there is below the level for h up to most_[k] (-1: for none).
    auto square = [](int64_t h, uint32_t k) {
      const double gx = h > 0 ? double(h) - 0.5 : 0, gy = k > 0 ? double(k) - 0.5 : 0;
      return gx * gx + gy * gy;
    };
    // A square a gap of g whole pixels (less a half) across from an edge of the grid: below the
    // level along the edge within stretch_[g] of its centre (0: nowhere).
    for (uint32_t g = 0; square(0, g) < below2; ++g) stretch_.push_back(0.5 + std::sqrt(below2 - square(0, g)));
    for (uint32_t k = 0; square(0, k) < below2; ++k) {
      int64_t h = -1;
      while (h + 1 < int64_t(nx_) && square(h + 1, k) < below2) ++h;
      most_.push_back(h);
    }
  }

  uint32_t nx() const { return nx_; }
  uint32_t ny() const { return ny_; }

  // Row i's distance from column j to its nearest copper pixel (nx or more: none in the row).
  uint32_t run(uint32_t i, uint32_t j) const { return h0_[size_t(i) * nx_ + j]; }

  // The columns of row i's copper pixels nearest any point from column j to j + 1 (j + 1 < nx),
  // into c; returns their count (0 without copper in the row). From the row distances at j and
  // j + 1 alone: one more at j + 1 puts the nearest at j's left, one less at its right, the same
  // distance d at both means copper at j - d and j + 1 + d.
  int nearest(uint32_t i, uint32_t j, int64_t c[2]) const {
    const uint32_t *h = h0_ + size_t(i) * nx_ + j;
    const int64_t d0 = h[0], d1 = h[1];
    if (d0 >= nx_) return 0;
    if (d1 == d0 + 1) {
      c[0] = int64_t(j) - d0;
      return 1;
    }
    if (d1 + 1 == d0) {
      c[0] = int64_t(j) + d0;
      return 1;
    }
    c[0] = int64_t(j) - d0;
    c[1] = int64_t(j) + 1 + d0;
    return 2;
  }

  // Squared distance from p to the copper squares, or cap2 where none is nearer: row by row out
  // from p's row, the nearest squares of each row, until a row's own distance reaches the best.
  // With centre, the centre of the square found nearest (left as it is where none is).
  double square2(point p, double cap2, point *centre = nullptr) const {
    const double fx = std::floor(p.x);
    // Left of the raster the nearest copper of a row lies right of column 0, right of it left of
    // the last column; between, among the nearest to the columns either side.
    const int side = fx < 0 ? -1 : fx >= double(nx_ - 1) ? 1 : 0;
    const uint32_t a = side < 0 ? 0 : side > 0 ? nx_ - 1 : uint32_t(fx);
    const double ry = std::round(p.y);
    const uint32_t i0 = ry < 0 ? 0 : ry >= double(ny_ - 1) ? ny_ - 1 : uint32_t(ry);
    double best = cap2;
    auto row = [&](uint32_t i) {
      const double gy = std::max(std::fabs(p.y - double(i)) - 0.5, 0.0), gy2 = gy * gy;
      if (gy2 >= best) return false;
      int64_t c[2];
      int n = 0;
      if (side == 0) {
        n = nearest(i, a, c);
      } else if (run(i, a) < nx_) {
        c[0] = int64_t(a) - side * int64_t(run(i, a));
        n = 1;
      }
      for (int k = 0; k < n; ++k) {
        const double gx = std::max(std::fabs(p.x - double(c[k])) - 0.5, 0.0);
        if (gx * gx + gy2 < best) {
          best = gx * gx + gy2;
          if (centre) *centre = {double(c[k]), double(i)};
        }
      }
      return true;
    };
    for (uint32_t i = i0 + 1; i-- > 0;)
      if (!row(i)) break;
    for (uint32_t i = i0 + 1; i < ny_; ++i)
      if (!row(i)) break;
    return best;
  }

  // Distance from p to the copper squares (at most a few pixels beyond the level).
  double at(point p) const { return std::sqrt(square2(p, cap2_)); }

  // Whether p lies nearer the copper's squares than the level.
  bool below(point p) const { return square2(p, below2_) < below2_; }

  // Whether each pixel centre of row y lies below the level, into in (nx bytes, 1 below).
  void classify(uint32_t y, uint8_t *in) const {
    // 1 below, 0 above, 2 left open. Distances stay far below 2^31 (at most the raster's
    // diagonal and twice its width): compared as signed, the loop takes the vector form.
    const int32_t lo = int32_t(in_most_), hi = int32_t(std::min<uint32_t>(out_least_, INT32_MAX));
    const int32_t *e = reinterpret_cast<const int32_t *>(e_[y]);
    // Within hi and not within lo: 2 - 0; within both: 2 - 1; within neither: 0.
    const uint32_t nx = nx_;  // held apart from the bytes written, which may alias it
    for (uint32_t x = 0; x < nx; ++x) in[x] = uint8_t(2 * int32_t(e[x] < hi) - int32_t(e[x] <= lo));
    if (std::memchr(in, 2, nx_))
      for (uint32_t x = 0; x < nx_; ++x)
        if (in[x] == 2) in[x] = centre_below(x, y);
  }

  // Whether pixel centre (x, y) lies below the level, measured: row by row out from its own, each
  // row's square nearest its column, until one is below or the rows are beyond the level.
  bool centre_below(uint32_t x, uint32_t y) const {
    const uint32_t *h = h0_ + x;
    const size_t nx = nx_;
    if (int64_t(h[y * nx]) <= most_[0]) return true;
    for (uint32_t k = 1; k < most_.size(); ++k)
      if ((y >= k && int64_t(h[(y - k) * nx]) <= most_[k]) || (y + k < ny_ && int64_t(h[(y + k) * nx]) <= most_[k]))
        return true;
    return false;
  }

  // The crossing of the level on the edge from inside pixel centre a to outside b, one step
  // apart along a row or a column: where the part of the edge below the level that holds a
  // ends. Each square within reach leaves an open stretch of the edge below the level.
  point crossing(point a, point b, bool *on_level) const {
    const bool along_x = a.y == b.y;
    const double u0 = along_x ? a.x : a.y, u1 = along_x ? b.x : b.y, dir = u1 > u0 ? 1 : -1;
    const double lo = std::min(u0, u1), hi = std::max(u0, u1);
    const uint32_t x = uint32_t(std::min(a.x, b.x)), y = uint32_t(std::min(a.y, b.y));
    const size_t nx = nx_;
    const int64_t reach = int64_t(stretch_.size()) - 1;
    // At most two stretches a row: on the stack for the levels of a few tens of pixels, else on
    // the heap.
    const size_t most = 2 * size_t(2 * reach + 2);
    double stack[2 * 128];
    std::unique_ptr<double[]> heap(most > 128 ? new double[2 * most] : nullptr);
    double *from = heap ? heap.get() : stack, *to = from + std::max<size_t>(most, 128);
    int n = 0;
    if (along_x) {
      // Each row's nearest squares to the edge: one at the left where the distance grows from
      // x to x + 1 or stays, one at the right where it falls or stays.
      const int64_t r0 = std::max<int64_t>(int64_t(y) - reach, 0), r1 = std::min<int64_t>(int64_t(y) + reach, ny_ - 1);
      for (int64_t i = r0; i <= r1; ++i) {
        const double w = stretch_[size_t(std::abs(i - int64_t(y)))];
        const uint32_t *h = h0_ + size_t(i) * nx + x;
        const int64_t d0 = h[0], d1 = h[1];
        if (d0 >= int64_t(nx)) continue;
        if (d1 >= d0 && w > double(d0)) {
          from[n] = double(int64_t(x) - d0) - w;
          to[n++] = double(int64_t(x) - d0) + w;
        }
        if (d1 <= d0 && w > double(d1)) {
          from[n] = double(int64_t(x) + 1 + d1) - w;
          to[n++] = double(int64_t(x) + 1 + d1) + w;
        }
      }
    } else {
      // On a column the row distance alone gives the gap across.
      const int64_t r0 = std::max<int64_t>(int64_t(y) - reach, 0),
                    r1 = std::min<int64_t>(int64_t(y) + 1 + reach, ny_ - 1);
      const uint32_t *h = h0_ + x;
      for (int64_t i = r0; i <= r1; ++i) {
        const uint32_t g = h[size_t(i) * nx];
        if (g >= nx || g > uint32_t(reach)) continue;
        const double w = stretch_[g], c = double(i);
        if (c + w > double(y) && c - w < double(y) + 1) {
          from[n] = c - w;
          to[n++] = c + w;
        }
      }
    }
    // From the inside end, on over every stretch that holds the point reached.
    double u = u0;
    for (bool moved = true; moved;) {
      moved = false;
      for (int k = 0; k < n; ++k)
        if (from[k] < u && u < to[k]) {
          const double end = dir > 0 ? to[k] : from[k];
          if ((end - u) * dir > 0) {
            u = end;
            moved = true;
          }
        }
    }
    // Strictly between the ends the point lies on the level; else it is only the end reached.
    *on_level = u > lo && u < hi;
    u = std::clamp(u, lo, hi);
    return along_x ? point{u, a.y} : point{a.x, u};
  }

  // Whether the segment from a to b keeps at least r from every copper square: each copper pixel
  // whose square lies within reach of the segment is measured exactly.
  bool clear(point a, point b, double r) const {
    const double reach = r + 0.5;
    const int64_t y0 = std::max<int64_t>(int64_t(std::floor(std::min(a.y, b.y) - reach)), 0);
    const int64_t y1 = std::min<int64_t>(int64_t(std::ceil(std::max(a.y, b.y) + reach)), int64_t(ny_) - 1);
    const double r2 = r * r;
    const double far2 = (r + 0.7072) * (r + 0.7072) + 1e-9;
    // Nearer than this the square is certainly within r (from 1.5 px, where even a meeting missed
    // by rounding leaves a corner within r).
    const double near2 = r >= 1.5 ? (r + 0.5 - 1e-6) * (r + 0.5 - 1e-6) : 0;
    for (int64_t y = y0; y <= y1; ++y) {
      // The part of the segment within reach of this row, widened by the reach.
      double lo = std::min(a.x, b.x), hi = std::max(a.x, b.x);
      if (a.y != b.y) {
        const double t0 = (double(y) - reach - a.y) / (b.y - a.y), t1 = (double(y) + reach - a.y) / (b.y - a.y);
        const double u0 = std::clamp(std::min(t0, t1), 0.0, 1.0), u1 = std::clamp(std::max(t0, t1), 0.0, 1.0);
        const double xa = a.x + u0 * (b.x - a.x), xb = a.x + u1 * (b.x - a.x);
        lo = std::min(xa, xb);
        hi = std::max(xa, xb);
      }
      const int64_t x0 = std::max<int64_t>(int64_t(std::floor(lo - reach)), 0);
      const int64_t x1 = std::min<int64_t>(int64_t(std::ceil(hi + reach)), int64_t(nx_) - 1);
      // The distance from the segment to the square of column c of this row is convex in c, so
      // the row's nearest copper square lies next to the column of the segment's point nearest
      // the row, on one side or the other.
      double m = a.x;
      if (a.y != b.y) m += std::clamp((double(y) - a.y) / (b.y - a.y), 0.0, 1.0) * (b.x - a.x);
      const double fm = std::floor(m), cm = std::ceil(m);
      const uint32_t left = fm < 0 ? none : before(uint32_t(y), int64_t(std::min(fm, double(nx_ - 1))), x0);
      const uint32_t right = cm > double(nx_ - 1) ? none : after(uint32_t(y), int64_t(std::max(cm, 0.0)), x1);
      for (const uint32_t x : {left, right}) {
        if (x == none) continue;
        // The square lies between 0.5 and 0.71 nearer than its centre: only where that leaves
        // the answer open (with a margin over rounding) is it measured exactly.
        const double c2 = centre_distance2(a, b, double(x), double(y));
        if (c2 >= far2) continue;
        if (c2 < near2 || square_distance2(a.x, a.y, b.x, b.y, double(x), double(y)) < r2) return false;
      }
    }
    return true;
  }

 private:
  // The last copper column of row i at most j and at least lo, or none. The distance d at j and
  // the one at j + 1 tell whether j's nearest copper pixel lies at its left (one more, or the
  // same); else it lies right, and none lies left nearer than j - d.
  uint32_t before(uint32_t i, int64_t j, int64_t lo) const {
    const uint32_t *h = h0_ + size_t(i) * nx_;
    while (j >= lo) {
      const int64_t d = h[j];
      if (d >= nx_) return none;
      if (d == 0 || j + 1 == nx_ || int64_t(h[j + 1]) != d - 1) return uint32_t(j - d);
      j -= d;
    }
    return none;
  }

  // The first copper column of row i at least j and at most hi, or none (as before, mirrored).
  uint32_t after(uint32_t i, int64_t j, int64_t hi) const {
    const uint32_t *h = h0_ + size_t(i) * nx_;
    while (j <= hi) {
      const int64_t d = h[j];
      if (d >= nx_) return none;
      if (d == 0 || j == 0 || int64_t(h[j - 1]) != d - 1) return uint32_t(j + d);
      j += d;
    }
    return none;
  }

  uint32_t nx_, ny_;
  const uint32_t *h0_;  // the row distances, rows one after the other
  uint32_t **e_;
  double below2_, cap2_;
  uint32_t in_most_ = 0, out_least_ = 0;
  std::vector<int64_t> most_;
  std::vector<double> stretch_;
};

// Iso-line chains: crossings on cell edges, linked cell by cell with the offset region on the left
// (as seen on the raster, row 0 at the top).
struct tracer {
  const field &d;
  double level;  // pixels: the iso-line's distance
  // Links from an entry edge to the exit edge of its cell, in row-major order of the cells. An
  // edge is kept as 2 x its number + 1 where its first pixel centre (left or top) lies inside.
  array<uint64_t> from, to;
  array<uint32_t> column;       // per link: its cell's column
  std::vector<uint32_t> first;  // per row of cells: its first link (one more: the count)

  uint32_t nx() const { return d.nx(); }

  // Edges: 2 (row nx + column) for the one to the right of a pixel centre, + 1 for the one below.
  uint64_t right(uint32_t x, uint32_t y) const { return 2 * (uint64_t(y) * nx() + x); }
  uint64_t down(uint32_t x, uint32_t y) const { return 2 * (uint64_t(y) * nx() + x) + 1; }

  // For each link, the link its exit edge enters (none at the raster's edge): the one of the
  // cell across that edge whose entry it is. A row's links go by column, so the cell beside
  // lies a few links away, and the cells above and below are found by a cursor in each of those
  // rows that only moves on.
  std::vector<uint32_t> successors() const {
    std::vector<uint32_t> next(from.size(), none);
    const uint32_t nx = d.nx(), ny = d.ny();
    if (nx < 2 || ny < 2) return next;
    const uint32_t rows = std::min(kel::band_rows(nx), 16u), bands = (ny - 1 + rows - 1) / rows;
    kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
      const uint32_t y0 = uint32_t(b) * rows, y1 = std::min(ny - 1, y0 + rows);
      for (uint32_t y = y0; y < y1; ++y) {
        uint32_t above = y > 0 ? first[y - 1] : 0, below = first[y + 1];
        for (uint32_t i = first[y]; i < first[y + 1]; ++i) {
          const uint32_t x = column[i];
          const uint64_t e = to[i] >> 1;
          int64_t cx = x, cy = y;
          if (e == right(x, y))
            --cy;
          else if (e == down(x + 1, y))
            ++cx;
          else if (e == right(x, y + 1))
            ++cy;
          else
            --cx;
          if (cx < 0 || cy < 0 || cx + 1 >= nx || cy + 1 >= ny) continue;
          if (cy == y) {
            // The cell beside: its links lie next to this cell's own (at most two a cell).
            if (cx > x) {
              for (uint32_t k = i + 1; k < first[y + 1] && column[k] <= cx; ++k)
                if (column[k] == cx && from[k] == to[i]) next[i] = k;
            } else {
              for (uint32_t k = i; k-- > first[y] && column[k] >= cx;)
                if (column[k] == cx && from[k] == to[i]) next[i] = k;
            }
            continue;
          }
          uint32_t &cursor = cy < y ? above : below;
          const uint32_t row_end = first[cy + 1];
          while (cursor < row_end && column[cursor] < cx) ++cursor;
          for (uint32_t k = cursor; k < row_end && column[k] == cx; ++k)
            if (from[k] == to[i]) next[i] = k;
        }
      }
    });
    return next;
  }

  // The links of every cell, by bands of rows of cells joined in order.
  void cells() {
    const uint32_t nx = d.nx(), ny = d.ny();
    if (nx < 2 || ny < 2) return;
    // Short bands: the work lies along the contours, unevenly over the rows.
    const uint32_t rows = std::min(kel::band_rows(nx), 16u), bands = (ny - 1 + rows - 1) / rows;
    std::vector<std::vector<uint64_t>> froms(bands), tos(bands);
    std::vector<std::vector<uint32_t>> columns(bands);
    first.assign(size_t(ny), 0);
    kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
      const uint32_t y0 = uint32_t(b) * rows, y1 = std::min(ny - 1, y0 + rows);
      cells(y0, y1, froms[b], tos[b], columns[b]);
    });
    // The bands' links one after the other, each band copied on a thread of its own.
    std::vector<size_t> start(bands + 1, 0);
    for (uint32_t b = 0; b < bands; ++b) start[b + 1] = start[b] + froms[b].size();
    // What the links need from here on (joined, their successors, the chains), once counted.
    kel::afford(double(start[bands]) * 32, MSG_NEED_SMOOTH, nx, ny);
    from.make(start[bands]);
    to.make(start[bands]);
    column.make(start[bands]);
    kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
      std::copy(froms[b].begin(), froms[b].end(), from.data() + start[b]);
      std::copy(tos[b].begin(), tos[b].end(), to.data() + start[b]);
      std::copy(columns[b].begin(), columns[b].end(), column.data() + start[b]);
      std::vector<uint64_t>().swap(froms[b]);
      std::vector<uint64_t>().swap(tos[b]);
      std::vector<uint32_t>().swap(columns[b]);
    });
    // first[y] held the count of row y's links: made the start of each row.
    uint32_t sum = 0;
    for (uint32_t y = 0; y < ny; ++y) {
      const uint32_t c = first[y];
      first[y] = sum;
      sum += c;
    }
    first.push_back(sum);
  }

  // The links of the cells of rows y0 to y1 - 1 into from, to and column, counted in first; the
  // pixel centres of two rows classified at a time.
  void cells(uint32_t y0, uint32_t y1, std::vector<uint64_t> &from, std::vector<uint64_t> &to,
             std::vector<uint32_t> &column) {
    const uint32_t nx = d.nx();
    // Each row one byte longer, so that eight cells are looked at with two loads a row.
    std::vector<uint8_t> upper(size_t(nx) + 8), lower(size_t(nx) + 8);
    d.classify(y0, upper.data());
    for (uint32_t y = y0; y < y1; ++y) {
      d.classify(y + 1, lower.data());
      const uint8_t *top = upper.data(), *bottom = lower.data();
      for (uint32_t x = 0; x + 1 < nx; ++x) {
        // Eight cells at a time: byte k of the corners' differences is nonzero for a cell x + k
        // whose corners are not all inside or all outside; on to the first such.
        if (x + 9 <= nx) {
          uint64_t t0, t1, b0, b1;
          std::memcpy(&t0, top + x, 8);
          std::memcpy(&t1, top + x + 1, 8);
          std::memcpy(&b0, bottom + x, 8);
          std::memcpy(&b1, bottom + x + 1, 8);
          const uint64_t mixed = (t0 ^ t1) | (b0 ^ b1) | (t0 ^ b0);
          if (!mixed) {
            x += 7;
            continue;
          }
          // Bytes in memory order: the lowest byte is cell x on a little-endian machine.
          if (little_endian) x += uint32_t(__builtin_ctzll(mixed)) / 8;
        }
        // Corners in turn around the cell (top left, top right, bottom right, bottom left) and
        // the edges after each.
        const bool c[4] = {top[x] != 0, top[x + 1] != 0, bottom[x + 1] != 0, bottom[x] != 0};
        const int count = c[0] + c[1] + c[2] + c[3];
        if (count == 0 || count == 4) continue;
        const uint64_t e[4] = {right(x, y), down(x + 1, y), right(x, y + 1), down(x, y)};
        int entries[2], n = 0;
        for (int k = 0; k < 4; ++k)
          if (!c[k] && c[(k + 1) % 4]) entries[n++] = (k + 0) % 4;  // edge k runs from outside in
        // An entry edge k (corner k outside, k + 1 inside) goes on to the next exit edge around the
        // cell; for a saddle whose centre lies inside the region, to the one before. An entry's
        // inside centre comes first on edges 2 and 3, an exit's on edges 0 and 1.
        bool joined = false;
        if (n == 2) joined = d.below(point{x + 0.5, y + 0.5});
        for (int m = 0; m < n; ++m) {
          const int k = entries[m];
          int exit = -1;
          if (n == 1) {
            for (int j = 0; j < 4; ++j)
              if (c[j] && !c[(j + 1) % 4]) exit = j;
          } else {
            exit = joined ? (k + 3) % 4 : (k + 1) % 4;
          }
          from.push_back(2 * e[k] + (k >= 2));
          to.push_back(2 * e[exit] + (exit < 2));
          column.push_back(x);
          ++first[y];
        }
      }
      std::swap(upper, lower);
    }
  }

  // The crossing on edge e (as the links keep it), and whether it lies on the level.
  point crossing(uint64_t e, bool *on_level) const {
    const uint64_t edge = e >> 1, cell = edge / 2;
    const uint32_t x = uint32_t(cell % nx()), y = uint32_t(cell / nx());
    point a{double(x), double(y)}, b = edge & 1 ? point{double(x), double(y) + 1} : point{double(x) + 1, double(y)};
    if (!(e & 1)) std::swap(a, b);
    return d.crossing(a, b, on_level);
  }
};

point on_grid(point p) { return {std::round(p.x * sub) / sub, std::round(p.y * sub) / sub}; }

// Squared distance from p to the segment a-b.
double segment_distance2(point p, point a, point b) {
  const double vx = b.x - a.x, vy = b.y - a.y, l2 = vx * vx + vy * vy;
  double t = l2 > 0 ? ((p.x - a.x) * vx + (p.y - a.y) * vy) / l2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * vx - p.x, ey = a.y + t * vy - p.y;
  return ex * ex + ey * ey;
}

// The least square whose root reaches d: a square below it has its root below d.
double least_square_reaching(double d) {
  double s = d * d;
  while (s > 0 && std::sqrt(std::nextafter(s, 0.0)) >= d) s = std::nextafter(s, 0.0);
  while (std::sqrt(s) < d) s = std::nextafter(s, HUGE_VAL);
  return s;
}

// Along a chord of length l whose ends lie at least e from a convex set (so from every copper
// square), the distance to it stays at least sqrt(e^2 - l^2 / 4): whether that keeps r.
bool provably_clear(point a, point b, double ea, double eb, double r) {
  const double e = std::min(ea, eb);
  const double l2 = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
  return e * e - l2 / 4 >= r * r && e >= r;
}

// The chord from a to b made clear of the copper: points of the iso-line (at level, then further
// out where rounding to the grid still leaves them too near) put between until every piece is.
// With bound, ea and eb are the ends' distances from the copper (d.at), else unused.
void clear_piece(const field &d, point a, point b, double ea, double eb, double r, double level, int depth, bool bound,
                 std::vector<point> &out) {
  // A short chord between points beyond the level needs no measuring square by square (the
  // thinned moves are measured exactly all the same).
  if ((bound && provably_clear(a, b, ea, eb, r)) || d.clear(a, b, r) || depth > 12) {
    out.push_back(b);
    return;
  }
  const double vx = b.x - a.x, vy = b.y - a.y, l = std::sqrt(vx * vx + vy * vy);
  // Outward: the region lies on the left, so away from the copper is to the right.
  const point m{(a.x + b.x) / 2, (a.y + b.y) / 2};
  const point n = l > 0 ? point{-vy / l, vx / l} : point{0, 0};
  const double target = level + (depth > 6 ? 0.02 * (depth - 6) : 0);
  // The first crossing of the level out along the normal, in steps of a twentieth of a pixel, so
  // that the line of a neighbouring feature further out is never taken.
  double lo = 0, hi = 0;
  while (hi < 1.5 && d.at({m.x + hi * n.x, m.y + hi * n.y}) < target) lo = hi, hi += 0.05;
  for (int k = 0; k < 12 && hi > lo; ++k) {
    const double s = (lo + hi) / 2;
    (d.at({m.x + s * n.x, m.y + s * n.y}) < target ? lo : hi) = s;
  }
  point q = {m.x + hi * n.x, m.y + hi * n.y};
  if (d.at(q) < target) {
    // The steps found no point at the level: the region of another square lay closer than a
    // step beyond this one's. The point at the level straight out from the nearest square
    // instead, where no other square comes nearer.
    point c{0, 0};
    if (d.square2(m, HUGE_VAL, &c) < HUGE_VAL) {
      const point near{std::clamp(m.x, c.x - 0.5, c.x + 0.5), std::clamp(m.y, c.y - 0.5, c.y + 0.5)};
      const double ux = m.x - near.x, uy = m.y - near.y, u = std::sqrt(ux * ux + uy * uy);
      const point out{near.x + target * ux / u, near.y + target * uy / u};
      if (u > 0 && d.at(out) >= target) q = out;
    }
  }
  q = on_grid(q);
  const double eq = bound ? d.at(q) : 0;
  clear_piece(d, a, q, ea, eq, r, level, depth + 1, bound, out);
  clear_piece(d, q, b, eq, eb, r, level, depth + 1, bound, out);
}

// Thins chain p (on the grid) to chords within band of its points that keep r from the copper:
// from each kept point, the farthest point reached by doubling and halving the stride. measured:
// per chord, whether it was found clear (else it joins neighbouring points, untested).
std::vector<point> thin(const field &d, const std::vector<point> &p, double r, double band,
                        std::vector<char> &measured) {
  std::vector<point> out;
  measured.clear();
  if (p.empty()) return out;
  out.push_back(p[0]);
  const size_t n = p.size();
  // A root beyond band reaches the next double after it.
  const double beyond2 = least_square_reaching(std::nextafter(band, HUGE_VAL));
  // The farthest chord within the band is found first and measured once; only where it is not
  // clear is the search made again with the measuring.
  auto farthest = [&](size_t i, const auto &ok) {
    size_t good = i + 1, bad = n;
    for (size_t stride = 2; i + stride < n; stride *= 2) {
      if (!ok(i, i + stride)) {
        bad = i + stride;
        break;
      }
      good = i + stride;
    }
    if (bad == n && good != n - 1 && ok(i, n - 1)) return n - 1;
    if (bad == n) bad = n - 1;
    while (bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      (ok(i, mid) ? good : bad) = mid;
    }
    return good;
  };
  auto within = [&](size_t i, size_t j) {
    for (size_t k = i + 1; k < j; ++k)
      if (segment_distance2(p[k], p[i], p[j]) >= beyond2) return false;
    return true;
  };
  auto fits = [&](size_t i, size_t j) { return within(i, j) && d.clear(p[i], p[j], r); };
  size_t i = 0;
  while (i + 1 < n) {
    size_t good = farthest(i, within);
    if (good > i + 1 && !d.clear(p[i], p[good], r)) good = farthest(i, fits);
    out.push_back(p[good]);
    measured.push_back(good > i + 1);
    i = good;
  }
  return out;
}

// Runs of a chain that follow a circle, emitted as points on it: so a writer of arcs takes each
// as one.
struct arc_finder {
  const field &d;
  const std::vector<point> &c;  // the chain's points, on the iso-line
  double r;                     // pixels: the least distance from the copper
  double band;                  // pixels: the moves keep within half of it of the chain's points
  double sag;                   // pixels: the most the emitted chords fall inside their arc
  double fit;                   // pixels: the most a chain's point lies off the circle fitted

  struct circle {
    double cx, cy, radius, sweep;  // sweep: signed, radians, positive as x turns toward y
  };

  // The circle through c[a], c[(a + b) / 2] and c[b], if every point from a to b lies within
  // fit of it, turning one way by less than a full turn in steps under a quarter turn, with a
  // radius from 2 to 4000 pixels.
  bool fits(size_t a, size_t b, circle &o) const {
    const point p = c[a], q = c[(a + b) / 2], e = c[b];
    const double bx = q.x - p.x, by = q.y - p.y, ex = e.x - p.x, ey = e.y - p.y;
    const double den = 2 * (bx * ey - by * ex);
    if (std::fabs(den) < 1e-12) return false;
    const double b2 = bx * bx + by * by, e2 = ex * ex + ey * ey;
    const double ux = (ey * b2 - by * e2) / den, uy = (bx * e2 - ex * b2) / den;
    const double cx = p.x + ux, cy = p.y + uy, radius = std::hypot(ux, uy);
    if (radius < 2 || radius > 4000) return false;
    // Every point near the circle first: most runs that fail, fail there, before any angle.
    for (size_t k = a; k <= b; ++k)
      if (std::fabs(std::hypot(c[k].x - cx, c[k].y - cy) - radius) > fit) return false;
    double sweep = 0;
    int turn = 0;
    for (size_t k = a; k < b; ++k) {
      const double px = c[k].x - cx, py = c[k].y - cy, nx = c[k + 1].x - cx, ny = c[k + 1].y - cy;
      const double step = std::atan2(px * ny - py * nx, px * nx + py * ny);
      const int t = step > 0 ? 1 : step < 0 ? -1 : 0;
      if (t == 0 || (turn && t != turn) || std::fabs(step) > 1.5) return false;
      turn = t;
      sweep += step;
    }
    if (std::fabs(sweep) > 6.0) return false;
    o = {cx, cy, radius, sweep};
    return true;
  }

  // The longest run from c[a] (to c[n - 2] at most, so the last point stays) that fits a
  // circle bulging more than half the band from its chord, as points on that circle moved
  // outward as far as the clearance needs, every chord of them clear of the copper by r and
  // within half the band of the run's points; its last point of the chain into end. Empty
  // where none is.
  std::vector<point> from(size_t a, size_t *end, size_t *skip) const {
    constexpr size_t least = 6, most = 4096;
    const size_t n = c.size();
    *skip = 0;
    if (a + least + 1 >= n) return {};
    circle o{};
    if (!fits(a, a + least, o)) return {};
    size_t good = a + least, bad = 0;
    for (size_t stride = 2 * least; !bad; stride *= 2) {
      const size_t b = std::min(a + stride, std::min(n - 2, a + most));
      if (b <= good) break;
      if (fits(a, b, o))
        good = b;
      else
        bad = b;
      if (b == std::min(n - 2, a + most)) break;
    }
    while (bad && bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      (fits(a, mid, o) ? good : bad) = mid;
    }
    fits(a, good, o);
    const double turned = std::min(std::fabs(o.sweep), 3.14159265358979323846);
    if (o.radius * (1 - std::cos(turned / 2)) <= band / 2) {
      // Too flat to gain from an arc: the run's first half goes on as lines.
      *skip = (good - a) / 2;
      return {};
    }
    // Which side the copper lies: the distance grows outward from it.
    const double mid_angle = std::atan2(c[a].y - o.cy, c[a].x - o.cx) + o.sweep / 2;
    const double mx = std::cos(mid_angle), my = std::sin(mid_angle);
    const bool inside = d.at({o.cx + (o.radius - 0.25) * mx, o.cy + (o.radius - 0.25) * my}) <
                        d.at({o.cx + (o.radius + 0.25) * mx, o.cy + (o.radius + 0.25) * my});
    const double grid = 0.71 / sub;
    const double shift = std::max(0.0, fit + sag + 2 * grid - band / 2);
    if (fit + shift + sag + grid > band / 2) return {};
    const double radius = o.radius + (inside ? shift : -shift);
    const double step = 2 * std::acos(1 - sag / radius);
    const size_t pieces = std::max<size_t>(3, size_t(std::ceil(std::fabs(o.sweep) / step)));
    const double start = std::atan2(c[a].y - o.cy, c[a].x - o.cx);
    std::vector<point> out;
    // The chords are short: each point's distance from the copper mostly proves them clear.
    double before = 0;
    for (size_t k = 0; k <= pieces; ++k) {
      const double angle = start + o.sweep * double(k) / double(pieces);
      const point q = on_grid({o.cx + radius * std::cos(angle), o.cy + radius * std::sin(angle)});
      if (!out.empty() && q.x == out.back().x && q.y == out.back().y) continue;
      const double here = d.at(q);
      if (!out.empty() && !provably_clear(out.back(), q, before, here, r) && !d.clear(out.back(), q, r)) return {};
      out.push_back(q);
      before = here;
    }
    if (out.size() < 4) return {};
    *end = good;
    return out;
  }
};
}  // namespace

int kel_smooth_contours(kel_vars *v, float offset, float tolerance, int z, bool arcs) {
  if (v->nx < 2 || v->ny < 2) return 0;
  const kel_store &s = kel::store(v);
  if (!v->distances || !v->row_distances || v->row_distances != s.distance_rows || s.distance_nx != v->nx ||
      s.distance_ny != v->ny)
    kel::fatal(MSG_SMOOTH_DISTANCES);
  const double per_mm = kel_pixels_per_mm(v);
  // With arcs, the moves keep a margin beyond the offset: the arc tolerance a G-code writer takes runs of
  // them as arcs with on this grid (kel_gcode_arc_tolerance), so its arcs keep the offset too.
  const double position = std::max(v->dx / (double(v->nx - 1) * sub), v->dy / (double(v->ny - 1) * sub));
  const double margin = arcs ? 0.001 + std::min(position, kel_gcode_arc_most - 0.001) : 0;
  const double r = std::max(double(offset) * per_mm, 0.0) + margin * per_mm;
  // The band the moves keep to: the tolerance, at most a quarter pixel; never narrower than the
  // grid's rounding leaves room for.
  const double band = std::max(std::min(double(tolerance) * per_mm, 0.25), 2.0 / sub);
  // The most an arc's chords fall inside it: a third of a micrometre, so that a writer finds the
  // arc within its tolerance, and a sixteenth of the band.
  const double sag = std::min(band / 16, 0.0003 * per_mm);
  const double level = r + band / 2;
  const double below2 = least_square_reaching(level);
  const field d(v, level, below2);
  tracer t{d, level, {}, {}, {}, {}};
  t.cells();
  const std::vector<uint32_t> next = t.successors();
  std::vector<char> entered(next.size(), 0), done(next.size(), 0);
  for (const uint32_t n : next)
    if (n != none) entered[n] = 1;
  // The chains, as their links in order: open chains from the raster's edge first, then the
  // closed ones, each in row-major order of the cell it starts in. A closed chain's last link
  // leads back to its first.
  std::vector<std::vector<uint32_t>> chains;
  auto walk = [&](uint32_t start) {
    chains.emplace_back();
    for (uint32_t e = start; e != none && !done[e]; e = next[e]) {
      done[e] = 1;
      chains.back().push_back(e);
    }
  };
  for (uint32_t e = 0; e < next.size(); ++e)
    if (!entered[e] && !done[e]) walk(e);
  for (uint32_t e = 0; e < next.size(); ++e)
    if (!done[e]) walk(e);
  // Each chain in pieces of a fixed number of links, whose ends stay points of the contour: the
  // pieces' moves are made on as many threads as there are, the same for any count.
  constexpr size_t piece = 2048;
  struct work {
    size_t chain, first, end;  // links first to end - 1 of the chain
  };
  std::vector<work> pieces;
  for (size_t c = 0; c < chains.size(); ++c)
    for (size_t k = 0; k < chains[c].size(); k += piece)
      pieces.push_back({c, k, std::min(k + piece, chains[c].size())});
  std::vector<std::vector<point>> parts(pieces.size());
  kel::parallel(pieces.size(), kel::threads(), [&](size_t i, unsigned) {
    const std::vector<uint32_t> &links = chains[pieces[i].chain];
    const bool closed = next[links.back()] != none;
    std::vector<point> p;
    std::vector<char> on_level;
    auto add = [&](uint64_t edge) {
      bool level = false;
      const point q = on_grid(t.crossing(edge, &level));
      if (p.empty() || q.x != p.back().x || q.y != p.back().y) {
        p.push_back(q);
        on_level.push_back(level);
      }
    };
    for (size_t k = pieces[i].first; k < pieces[i].end; ++k) add(t.from[links[k]]);
    // The piece ends where the next begins: the next link's entry, the first link's for a closed
    // chain's last piece, the exit edge at the raster's edge for an open chain's.
    if (pieces[i].end < links.size())
      add(t.from[links[pieces[i].end]]);
    else
      add(closed ? t.from[links[0]] : t.to[links.back()]);
    // A crossing on the level, rounded to the grid, lies at least low from the copper: its
    // distance is measured only where that bound leaves its chords open.
    const double low = t.level - 0.72 / sub;
    auto distance = [&](size_t k, bool *exact) {
      *exact = !on_level[k];
      return on_level[k] ? low : d.at(p[k]);
    };
    std::vector<point> cleared{p[0]};
    bool before_exact = false, here_exact = false;
    double before = distance(0, &before_exact);
    for (size_t k = 1; k < p.size(); ++k) {
      double here = distance(k, &here_exact);
      if (!(before_exact && here_exact) && !provably_clear(p[k - 1], p[k], before, here, r)) {
        if (!before_exact) before = d.at(p[k - 1]);
        if (!here_exact) here = d.at(p[k]);
        here_exact = true;
      }
      clear_piece(d, p[k - 1], p[k], before, here, r, t.level, 0, true, cleared);
      before = here;
      before_exact = here_exact;
    }
    std::vector<point> &kept = parts[i];
    kept.push_back(cleared[0]);
    // The stretches between arcs thinned to chords.
    std::vector<char> measured;
    auto lines = [&](const std::vector<point> &stretch) {
      if (stretch.size() < 2) return;
      const std::vector<point> thinned = thin(d, stretch, r, band / 2, measured);
      // A kept chord between neighbouring points passed the bound alone: measured exactly now.
      for (size_t k = 1; k < thinned.size(); ++k)
        if (measured[k - 1] || d.clear(thinned[k - 1], thinned[k], r))
          kept.push_back(thinned[k]);
        else
          clear_piece(d, thinned[k - 1], thinned[k], 0, 0, r, t.level, 0, false, kept);
    };
    const arc_finder circles{d, cleared, r, band, sag, band / 8};
    std::vector<point> stretch{cleared[0]};
    for (size_t k = 0; k + 1 < cleared.size();) {
      size_t end = 0, skip = 0;
      const std::vector<point> arc = arcs ? circles.from(k, &end, &skip) : std::vector<point>();
      if (arc.empty()) {
        for (size_t m = 0; m < std::max<size_t>(skip, 1); ++m) stretch.push_back(cleared[++k]);
        continue;
      }
      if (arc[0].x != stretch.back().x || arc[0].y != stretch.back().y) stretch.push_back(arc[0]);
      lines(stretch);
      for (size_t m = 1; m < arc.size(); ++m) kept.push_back(arc[m]);
      stretch = {arc.back()};
      k = end;
    }
    lines(stretch);
  });
  std::vector<std::vector<point>> moves(chains.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<point> &m = moves[pieces[i].chain];
    for (const point &q : parts[i])
      if (m.empty() || q.x != m.back().x || q.y != m.back().y) m.push_back(q);
  }
  for (std::vector<point> &m : moves) {
    if (m.size() < 2) m.clear();
    // Traced with the region on the left; the tracer's contours have it on the right.
    std::reverse(m.begin(), m.end());
  }
  int contours = 0;
  for (const std::vector<point> &kept : moves) {
    if (kept.empty()) continue;
    kel_path_segment(v);
    for (const point &q : kept) {
      const int32_t values[3] = {int32_t(std::lround(q.x * sub)), int32_t(std::lround(q.y * sub)), z};
      kel::add_point(v, values, 3);
    }
    ++contours;
  }
  return contours;
}
