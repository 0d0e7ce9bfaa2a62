// kel_smooth_contours: the iso-line of the exact distance to the copper's pixel squares, traced by
// marching squares over the pixel centres with every crossing refined on its cell edge, then
// thinned to chords that keep within the tolerance and never come nearer the copper than the offset.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/messages.h"
#include "kel/support/sizes.h"
#include "kel/support/threads.h"

namespace {

constexpr uint32_t none = UINT32_MAX;
constexpr int sub = kel_smooth_steps;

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

// The nearest copper pixel centre of every pixel centre (exact, by the separable lower envelope),
// and the exact distance to the copper squares near any point, from the features around it; and
// which pixel centres lie nearer the copper's squares than a level.
class field {
 public:
  field(const kel_vars *v, double level)
      : nx_(v->nx), ny_(v->ny), a_(v->array), in_(v->interior), inverse_(1.0 / v->nx) {
    // Every entry is written by columns(), whose bands of columns share pages: the pages are
    // touched first by bands of rows instead of being filled.
    feature_.reset(new uint32_t[size_t(nx_) * ny_]);
    kel::touch(feature_.get(), size_t(nx_) * ny_ * sizeof(uint32_t));
    columns();
    below_.reset(new uint8_t[size_t(nx_) * ny_]);
    rows(level);
  }

  // Whether pixel centre (x, y) lies nearer the copper's squares than the level.
  bool below(uint32_t x, uint32_t y) const { return below_[size_t(y) * nx_ + x]; }

  bool copper(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < nx_ && y < ny_ && a_[y][x] == in_; }
  uint32_t feature(uint32_t x, uint32_t y) const { return feature_[size_t(y) * nx_ + x]; }
  uint32_t nx() const { return nx_; }
  uint32_t ny() const { return ny_; }

  // The column and row of pixel f, by a product with the reciprocal of the width corrected to
  // the exact quotient (a division costs more).
  void place(uint32_t f, uint32_t &x, uint32_t &y) const {
    uint32_t q = uint32_t(double(f) * inverse_);
    if (uint64_t(q) * nx_ > f)
      --q;
    else if (uint64_t(q + 1) * nx_ <= f)
      ++q;
    y = q;
    x = f - q * nx_;
  }

  // Squared distance from p to the square of copper pixel f.
  double square(point p, uint32_t f) const {
    uint32_t x, y;
    place(f, x, y);
    const double gx = std::max(std::fabs(p.x - double(x)) - 0.5, 0.0);
    const double gy = std::max(std::fabs(p.y - double(y)) - 0.5, 0.0);
    return gx * gx + gy * gy;
  }

  // The distinct features of the pixel centres from column x0 - 1 to x1 + 1 and row y0 - 1 to
  // y1 + 1 (at most 16), into f; returns their count.
  int gather(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t f[16]) const {
    int n = 0;
    for (int64_t y = std::max<int64_t>(y0 - 1, 0); y <= std::min<int64_t>(y1 + 1, ny_ - 1); ++y)
      for (int64_t x = std::max<int64_t>(x0 - 1, 0); x <= std::min<int64_t>(x1 + 1, nx_ - 1); ++x) {
        const uint32_t g = feature_[size_t(y) * nx_ + size_t(x)];
        if (g != none && std::find(f, f + n, g) == f + n) f[n++] = g;
      }
    return n;
  }

  // Distance from p to the nearest of the n squares of f.
  double nearest(point p, const uint32_t *f, int n) const {
    double best = HUGE_VAL;
    for (int k = 0; k < n; ++k) best = std::min(best, square(p, f[k]));
    return std::sqrt(best);
  }

  // Distance from p to the copper squares, over the features of the pixel centres from column
  // x0 - 1 to x1 + 1 and row y0 - 1 to y1 + 1.
  double near(point p, int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
    uint32_t f[16];
    return nearest(p, f, gather(x0, y0, x1, y1, f));
  }

  // Distance from p to the copper squares, over the features around the cell holding p.
  double at(point p) const {
    const int64_t x = int64_t(std::floor(p.x)), y = int64_t(std::floor(p.y));
    return near(p, x, y, x + 1, y + 1);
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
      const uint32_t *row = a_[y];
      for (int64_t x = x0; x <= x1; ++x) {
        if (row[x] != in_) continue;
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
  // Per column, the row of the nearest copper pixel in it, into feature_ (none without one).
  void columns() {
    constexpr uint32_t band = 64;
    const size_t chunks = (nx_ + band - 1) / band;
    kel::parallel(chunks, kel::threads(), [&](size_t c, unsigned) {
      const uint32_t j0 = uint32_t(c) * band, j1 = std::min(nx_, j0 + band);
      std::vector<uint32_t> last(j1 - j0, none);
      for (uint32_t i = 0; i < ny_; ++i)
        for (uint32_t j = j0; j < j1; ++j) {
          if (a_[i][j] == in_) last[j - j0] = i;
          feature_[size_t(i) * nx_ + j] = last[j - j0];
        }
      std::fill(last.begin(), last.end(), none);
      for (uint32_t i = ny_; i-- > 0;)
        for (uint32_t j = j0; j < j1; ++j) {
          if (a_[i][j] == in_) last[j - j0] = i;
          uint32_t &f = feature_[size_t(i) * nx_ + j];
          if (last[j - j0] != none && (f == none || last[j - j0] - i < i - f)) f = last[j - j0];
        }
    });
  }

  // Per row, the nearest of the columns' nearest: the lower envelope of their parabolas. Each
  // pixel centre is classified as its feature is found; where the square's distance decides it,
  // once all features are there.
  void rows(double level) {
    const uint32_t rows = kel::band_rows(nx_), bands = (ny_ + rows - 1) / rows;
    std::vector<std::vector<uint32_t>> open(bands);  // per band: the pixels left undecided
    // The squares lie between 0.5 and 0.71 nearer than their centres.
    const double in2 = (level + 0.5) * (level + 0.5), out2 = (level + 0.7072) * (level + 0.7072);
    kel::row_bands(nx_, ny_, [&](uint32_t i0, uint32_t i1) {
      std::vector<uint32_t> &undecided = open[i0 / rows];
      std::vector<int64_t> g(nx_);
      std::vector<uint32_t> s(nx_), t(nx_), row(nx_);
      const int64_t far = 4 * (int64_t(nx_) + ny_);  // beyond any distance on the raster
      for (uint32_t i = i0; i < i1; ++i) {
        uint32_t *f = &feature_[size_t(i) * nx_];
        std::copy(f, f + nx_, row.begin());
        for (uint32_t u = 0; u < nx_; ++u) g[u] = row[u] == none ? far : int64_t(row[u]) - int64_t(i);
        auto value = [&](int64_t x, uint32_t u) { return (x - u) * (x - u) + g[u] * g[u]; };
        auto sep = [&](uint32_t a, uint32_t b) {
          const int64_t n = int64_t(b) * b - int64_t(a) * a + g[b] * g[b] - g[a] * g[a], d = 2 * (int64_t(b) - a);
          return n >= 0 ? n / d : -((-n + d - 1) / d);
        };
        int64_t q = 0;
        s[0] = 0;
        t[0] = 0;
        for (uint32_t u = 1; u < nx_; ++u) {
          while (q >= 0 && value(t[q], s[q]) > value(t[q], u)) --q;
          if (q < 0) {
            q = 0;
            s[0] = u;
            t[0] = 0;
          } else {
            const int64_t w = 1 + sep(s[q], u);
            if (w < int64_t(nx_)) {
              ++q;
              s[q] = u;
              t[q] = uint32_t(w);
            }
          }
        }
        uint8_t *in = &below_[size_t(i) * nx_];
        for (uint32_t u = nx_; u-- > 0;) {
          const uint32_t c = s[q];
          if (row[c] == none) {
            f[u] = none;
            in[u] = 0;
          } else {
            f[u] = row[c] * nx_ + c;
            const double centre2 = double(value(u, c));
            in[u] = centre2 < in2;
            if (!in[u] && centre2 < out2) undecided.push_back(i * nx_ + u);
          }
          if (u == t[q]) --q;
        }
      }
    });
    kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
      for (const uint32_t p : open[b]) {
        const uint32_t j = p % nx_, i = p / nx_;
        below_[p] = near({double(j), double(i)}, j, i, j, i) < level;
      }
    });
  }

  uint32_t nx_, ny_;
  uint32_t **a_;
  uint32_t in_;
  double inverse_;
  std::unique_ptr<uint32_t[]> feature_;
  std::unique_ptr<uint8_t[]> below_;
};

// Iso-line chains: crossings on cell edges, linked cell by cell with the offset region on the left
// (as seen on the raster, row 0 at the top).
struct tracer {
  const field &d;
  double level;   // pixels: the iso-line's distance
  double below2;  // the squared distances whose root is below level
  // Links from an entry edge to the exit edge of its cell, in row-major order of the cells.
  std::vector<uint64_t> from, to;
  std::vector<uint32_t> column;  // per link: its cell's column
  std::vector<uint32_t> first;   // per row of cells: its first link (one more: the count)

  uint32_t nx() const { return d.nx(); }

  bool in(uint32_t x, uint32_t y) const { return d.below(x, y); }

  // Edges: 2 (row nx + column) for the one to the right of a pixel centre, + 1 for the one below.
  uint64_t right(uint32_t x, uint32_t y) const { return 2 * (uint64_t(y) * nx() + x); }
  uint64_t down(uint32_t x, uint32_t y) const { return 2 * (uint64_t(y) * nx() + x) + 1; }

  // For each link, the link its exit edge enters (none at the raster's edge): the one of the
  // cell across that edge whose entry it is, among that cell's row's links, sorted by column.
  std::vector<uint32_t> successors() const {
    std::vector<uint32_t> next(from.size(), none);
    const uint32_t nx = d.nx(), ny = d.ny();
    if (nx < 2 || ny < 2) return next;
    const uint32_t rows = kel::band_rows(nx), bands = (ny - 1 + rows - 1) / rows;
    kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
      const uint32_t y0 = uint32_t(b) * rows, y1 = std::min(ny - 1, y0 + rows);
      for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t i = first[y]; i < first[y + 1]; ++i) {
          const uint32_t x = column[i];
          const uint64_t e = to[i];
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
          const uint32_t *lo = column.data() + first[cy], *hi = column.data() + first[cy + 1];
          for (const uint32_t *k = std::lower_bound(lo, hi, uint32_t(cx)); k < hi && *k == cx; ++k)
            if (from[size_t(k - column.data())] == e) next[i] = uint32_t(k - column.data());
        }
    });
    return next;
  }

  // The links of every cell, by bands of rows of cells joined in order.
  void cells() {
    const uint32_t nx = d.nx(), ny = d.ny();
    if (nx < 2 || ny < 2) return;
    const uint32_t rows = kel::band_rows(nx), bands = (ny - 1 + rows - 1) / rows;
    std::vector<std::vector<uint64_t>> froms(bands), tos(bands);
    std::vector<std::vector<uint32_t>> columns(bands);
    first.assign(size_t(ny), 0);
    kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
      const uint32_t y0 = uint32_t(b) * rows, y1 = std::min(ny - 1, y0 + rows);
      cells(y0, y1, froms[b], tos[b], columns[b]);
    });
    size_t count = 0;
    for (const std::vector<uint64_t> &f : froms) count += f.size();
    from.reserve(count);
    to.reserve(count);
    column.reserve(count);
    for (uint32_t b = 0; b < bands; ++b) {
      from.insert(from.end(), froms[b].begin(), froms[b].end());
      to.insert(to.end(), tos[b].begin(), tos[b].end());
      column.insert(column.end(), columns[b].begin(), columns[b].end());
    }
    // first[y] held the count of row y's links: made the start of each row.
    uint32_t sum = 0;
    for (uint32_t y = 0; y < ny; ++y) {
      const uint32_t c = first[y];
      first[y] = sum;
      sum += c;
    }
    first.push_back(sum);
  }

  // The links of the cells of rows y0 to y1 - 1 into from, to and column, counted in first.
  void cells(uint32_t y0, uint32_t y1, std::vector<uint64_t> &from, std::vector<uint64_t> &to,
             std::vector<uint32_t> &column) {
    const uint32_t nx = d.nx();
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = 0; x + 1 < nx; ++x) {
        // Corners in turn around the cell (top left, top right, bottom right, bottom left) and
        // the edges after each.
        const bool c[4] = {in(x, y), in(x + 1, y), in(x + 1, y + 1), in(x, y + 1)};
        const int count = c[0] + c[1] + c[2] + c[3];
        if (count == 0 || count == 4) continue;
        const uint64_t e[4] = {right(x, y), down(x + 1, y), right(x, y + 1), down(x, y)};
        int entries[2], n = 0;
        for (int k = 0; k < 4; ++k)
          if (!c[k] && c[(k + 1) % 4]) entries[n++] = (k + 0) % 4;  // edge k runs from outside in
        // An entry edge k (corner k outside, k + 1 inside) goes on to the next exit edge around the
        // cell; for a saddle whose centre lies inside the region, to the one before.
        bool joined = false;
        if (n == 2) joined = d.at({x + 0.5, y + 0.5}) < level;
        for (int m = 0; m < n; ++m) {
          const int k = entries[m];
          int exit = -1;
          if (n == 1) {
            for (int j = 0; j < 4; ++j)
              if (c[j] && !c[(j + 1) % 4]) exit = j;
          } else {
            exit = joined ? (k + 3) % 4 : (k + 1) % 4;
          }
          from.push_back(e[k]);
          to.push_back(e[exit]);
          column.push_back(x);
          ++first[y];
        }
      }
  }

  // The crossing on edge e: bisection on the exact distance between its two pixel centres.
  point crossing(uint64_t e) const {
    const uint64_t cell = e / 2;
    const uint32_t x = uint32_t(cell % nx()), y = uint32_t(cell / nx());
    point a{double(x), double(y)}, b = e & 1 ? point{double(x), double(y) + 1} : point{double(x) + 1, double(y)};
    if (!in(x, y)) std::swap(a, b);
    const int64_t x1 = e & 1 ? x : x + 1, y1 = e & 1 ? y + 1 : y;
    uint32_t f[16];
    const int n = d.gather(x, y, x1, y1, f);
    double fx[16], fy[16];
    for (int k = 0; k < n; ++k) {
      uint32_t u, w;
      d.place(f[k], u, w);
      fx[k] = u;
      fy[k] = w;
    }
    double lo = 0, hi = 1;
    for (int k = 0; k < 14; ++k) {
      const double t = (lo + hi) / 2;
      const point p{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
      double best = HUGE_VAL;
      for (int m = 0; m < n; ++m) {
        const double gx = std::max(std::fabs(p.x - fx[m]) - 0.5, 0.0);
        const double gy = std::max(std::fabs(p.y - fy[m]) - 0.5, 0.0);
        best = std::min(best, gx * gx + gy * gy);
      }
      (best < below2 ? lo : hi) = t;
    }
    const double t = (lo + hi) / 2;
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
  }
};

point on_grid(point p) { return {std::round(p.x * sub) / sub, std::round(p.y * sub) / sub}; }

double segment_distance(point p, point a, point b) {
  const double vx = b.x - a.x, vy = b.y - a.y, l2 = vx * vx + vy * vy;
  double t = l2 > 0 ? ((p.x - a.x) * vx + (p.y - a.y) * vy) / l2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * vx - p.x, ey = a.y + t * vy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

// The chord from a to b made clear of the copper: points of the iso-line (at level, then further
// out where rounding to the grid still leaves them too near) put between until every piece is.
// With bound, ea and eb are the ends' distances from the copper (d.at), else unused.
void clear_piece(const field &d, point a, point b, double ea, double eb, double r, double level, int depth, bool bound,
                 std::vector<point> &out) {
  // Along a chord of length l whose ends lie at least e from a convex set, the distance to it
  // stays at least sqrt(e^2 - l^2 / 4): so a short chord between points beyond the level needs
  // no measuring square by square (the thinned moves are measured exactly all the same).
  const double e = std::min(ea, eb);
  const double l2 = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
  if ((bound && e * e - l2 / 4 >= r * r && e >= r) || d.clear(a, b, r) || depth > 12) {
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
  const point q = on_grid({m.x + hi * n.x, m.y + hi * n.y});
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
  auto fits = [&](size_t i, size_t j) {
    for (size_t k = i + 1; k < j; ++k)
      if (segment_distance(p[k], p[i], p[j]) > band) return false;
    return d.clear(p[i], p[j], r);
  };
  size_t i = 0;
  while (i + 1 < n) {
    size_t good = i + 1, bad = n;
    for (size_t stride = 2; i + stride < n; stride *= 2) {
      if (!fits(i, i + stride)) {
        bad = i + stride;
        break;
      }
      good = i + stride;
    }
    if (bad == n && good != n - 1 && fits(i, n - 1))
      good = n - 1;
    else {
      if (bad == n) bad = n - 1;
      while (bad - good > 1) {
        const size_t mid = good + (bad - good) / 2;
        (fits(i, mid) ? good : bad) = mid;
      }
    }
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
    double sweep = 0;
    int turn = 0;
    for (size_t k = a; k <= b; ++k) {
      if (std::fabs(std::hypot(c[k].x - cx, c[k].y - cy) - radius) > fit) return false;
      if (k == b) break;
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
    for (size_t k = 0; k <= pieces; ++k) {
      const double angle = start + o.sweep * double(k) / double(pieces);
      const point q = on_grid({o.cx + radius * std::cos(angle), o.cy + radius * std::sin(angle)});
      if (!out.empty() && q.x == out.back().x && q.y == out.back().y) continue;
      if (!out.empty() && !d.clear(out.back(), q, r)) return {};
      out.push_back(q);
    }
    if (out.size() < 4) return {};
    *end = good;
    return out;
  }
};
}  // namespace

int kel_smooth_contours(kel_vars *v, float offset, float tolerance, int z, bool arcs) {
  if (v->nx < 2 || v->ny < 2) return 0;
  kel::afford(double(v->nx) * double(v->ny) * (sizeof(uint32_t) + 1), MSG_NEED_SMOOTH, v->nx, v->ny);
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
  field d(v, level);
  // The least square whose root reaches the level: a square below it has its root below.
  double below2 = level * level;
  while (below2 > 0 && std::sqrt(std::nextafter(below2, 0.0)) >= level) below2 = std::nextafter(below2, 0.0);
  while (std::sqrt(below2) < level) below2 = std::nextafter(below2, HUGE_VAL);
  tracer t{d, level, below2, {}, {}, {}, {}};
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
    auto add = [&](uint64_t edge) {
      const point q = on_grid(t.crossing(edge));
      if (p.empty() || q.x != p.back().x || q.y != p.back().y) p.push_back(q);
    };
    for (size_t k = pieces[i].first; k < pieces[i].end; ++k) add(t.from[links[k]]);
    // The piece ends where the next begins: the next link's entry, the first link's for a closed
    // chain's last piece, the exit edge at the raster's edge for an open chain's.
    if (pieces[i].end < links.size())
      add(t.from[links[pieces[i].end]]);
    else
      add(closed ? t.from[links[0]] : t.to[links.back()]);
    std::vector<point> cleared{p[0]};
    double before = d.at(p[0]);
    for (size_t k = 1; k < p.size(); ++k) {
      const double here = d.at(p[k]);
      clear_piece(d, p[k - 1], p[k], before, here, r, t.level, 0, true, cleared);
      before = here;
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
