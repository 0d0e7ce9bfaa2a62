// kel_cut_tabs: bridges left in the deep levels of a cut-out's outlines, so the board stays held.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"

namespace {

using grid_point = std::array<int32_t, 2>;

// One contour: the run of segments holding its levels, and its two-axis polyline.
struct ring {
  size_t first = 0, count = 0;  // its segments in the path's stored order
  uint32_t group = 0;
  std::vector<grid_point> points;  // as its first level holds them; closed: the last repeats the first
  std::vector<double> along;       // mm from the first point to each point
  bool closed = false, outline = false;
  double area = 0;                            // square grid steps, above 0 when clockwise with row 0 at the top
  int64_t low[2] = {0, 0}, high[2] = {0, 0};  // box, grid units
  std::vector<size_t> children;               // the closed contours it is the smallest one around
  std::vector<double> centres;                // the tabs' centres, mm along the contour from its first point
  double length() const { return along.empty() ? 0 : along.back(); }
};

// A gap's end or centre on a contour, mm along it.
struct mark {
  double at;
  int kind;  // 0 the gap's start, 1 its centre, 2 its end
  grid_point point;
};

int64_t cross(int64_t ax, int64_t ay, int64_t bx, int64_t by) { return ax * by - ay * bx; }

// Whether p lies on the segment from a to b.
bool on_edge(grid_point p, grid_point a, grid_point b) {
  if (cross(int64_t(b[0]) - a[0], int64_t(b[1]) - a[1], int64_t(p[0]) - a[0], int64_t(p[1]) - a[1]) != 0) return false;
  return std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) && std::min(a[1], b[1]) <= p[1] &&
         p[1] <= std::max(a[1], b[1]);
}

// Even-odd test of a point off the polygon's edges, in exact integer arithmetic.
bool inside(grid_point p, const std::vector<grid_point> &polygon) {
  bool in = false;
  for (size_t i = 0; i + 1 < polygon.size(); ++i) {
    const grid_point a = polygon[i], b = polygon[i + 1];
    if ((a[1] > p[1]) == (b[1] > p[1])) continue;
    // p lies left of the crossing point of the edge with its row.
    const int64_t side = cross(int64_t(b[0]) - a[0], int64_t(b[1]) - a[1], int64_t(p[0]) - a[0], int64_t(p[1]) - a[1]);
    if ((b[1] > a[1]) ? side > 0 : side < 0) in = !in;
  }
  return in;
}

// Whether ring a lies inside ring b: its box within b's, and its first point off b's edges inside.
bool within(const ring &a, const ring &b) {
  for (int k = 0; k < 2; ++k)
    if (a.low[k] < b.low[k] || a.high[k] > b.high[k]) return false;
  for (const grid_point &p : a.points) {
    bool edge = false;
    for (size_t i = 0; i + 1 < b.points.size() && !edge; ++i) edge = on_edge(p, b.points[i], b.points[i + 1]);
    if (!edge) return inside(p, b.points);
  }
  return false;
}

class tabber {
 public:
  tabber(double sx, double sy, double width) : sx_(sx), sy_(sy), width_(width) {}

  double length(grid_point a, grid_point b) const {
    return std::hypot((double(b[0]) - a[0]) * sx_, (double(b[1]) - a[1]) * sy_);
  }

  // The point at s mm along the ring (0 to its length), in grid units.
  std::array<double, 2> at(const ring &r, double s) const {
    const size_t m = r.points.size() - 1;
    size_t k = size_t(std::upper_bound(r.along.begin(), r.along.end(), s) - r.along.begin());
    k = k == 0 ? 0 : std::min(k - 1, m - 1);
    const double span = r.along[k + 1] - r.along[k];
    const double f = span > 0 ? std::clamp((s - r.along[k]) / span, 0.0, 1.0) : 0;
    const grid_point a = r.points[k], b = r.points[k + 1];
    return {a[0] + f * (double(b[0]) - a[0]), a[1] + f * (double(b[1]) - a[1])};
  }

  grid_point rounded(const ring &r, double s) const {
    const std::array<double, 2> p = at(r, s);
    return {int32_t(std::lround(p[0])), int32_t(std::lround(p[1]))};
  }

  // Runs of edges along one straight line, as [from, to] mm along the ring; a run over the
  // first point ends beyond the length.
  std::vector<std::array<double, 2>> stretches(const ring &r) const {
    std::vector<std::array<double, 2>> runs;
    std::vector<std::array<int64_t, 2>> ways;  // each run's direction
    for (size_t k = 0; k + 1 < r.points.size(); ++k) {
      const int64_t wx = int64_t(r.points[k + 1][0]) - r.points[k][0],
                    wy = int64_t(r.points[k + 1][1]) - r.points[k][1];
      if (!wx && !wy) continue;
      if (!ways.empty() && cross(ways.back()[0], ways.back()[1], wx, wy) == 0 &&
          ways.back()[0] * wx + ways.back()[1] * wy > 0) {
        runs.back()[1] = r.along[k + 1];
        continue;
      }
      runs.push_back({r.along[k], r.along[k + 1]});
      ways.push_back({wx, wy});
    }
    if (runs.size() > 1 && cross(ways.back()[0], ways.back()[1], ways[0][0], ways[0][1]) == 0 &&
        ways.back()[0] * ways[0][0] + ways.back()[1] * ways[0][1] > 0) {
      runs.back()[1] = r.length() + runs[0][1];
      runs.erase(runs.begin());
    }
    return runs;
  }

  // count centres spread evenly by length, each within its share of the ring at the point nearest
  // its even place where its gap lies on one straight stretch.
  void spread(ring &r, int count) const {
    const double L = r.length(), w = width_;
    const long n = std::min<long>(count, long(std::floor(L / (2 * w))));
    if (n < 1) return;
    const auto runs = stretches(r);
    for (long i = 0; i < n; ++i) {
      const double even = (double(i) + 0.5) * L / double(n);
      // The gap and half a gap's width on either side stay within the share.
      const double lo = even - L / (2 * double(n)) + w, hi = even + L / (2 * double(n)) - w;
      double best = even, off = HUGE_VAL;
      for (const auto &run : runs) {
        if (run[1] - run[0] < w) continue;
        for (double shift : {-L, 0.0, L}) {
          const double a = std::max(run[0] + w / 2 + shift, lo), b = std::min(run[1] - w / 2 + shift, hi);
          if (a > b) continue;
          const double t = std::clamp(even, a, b);
          if (std::fabs(t - even) < off) off = std::fabs(t - even), best = t;
        }
      }
      r.centres.push_back(std::fmod(best + L, L));
    }
  }

  // The centres of inner's tabs carried to r at its nearest points, each kept on the straight
  // stretch it lands on where its gap fits there; one closer than a gap's width to a kept one
  // is left out.
  void follow(ring &r, const ring &inner) const {
    const double L = r.length(), w = width_;
    const auto runs = stretches(r);
    std::vector<double> centres;
    for (double c : inner.centres) {
      const std::array<double, 2> p = at(inner, c);
      double best = HUGE_VAL, t = 0;
      for (size_t k = 0; k + 1 < r.points.size(); ++k) {
        const double ax = r.points[k][0] * sx_, ay = r.points[k][1] * sy_;
        const double bx = r.points[k + 1][0] * sx_, by = r.points[k + 1][1] * sy_;
        const double px = p[0] * sx_, py = p[1] * sy_;
        const double span = (bx - ax) * (bx - ax) + (by - ay) * (by - ay);
        const double f = span > 0 ? std::clamp(((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / span, 0.0, 1.0) : 0;
        const double d = std::hypot(ax + f * (bx - ax) - px, ay + f * (by - ay) - py);
        if (d < best) best = d, t = r.along[k] + f * (r.along[k + 1] - r.along[k]);
      }
      bool kept = false;
      for (const auto &run : runs)
        for (double shift : {-L, 0.0, L})
          if (!kept && run[1] - run[0] >= w && t >= run[0] + shift && t <= run[1] + shift) {
            t = std::clamp(t, run[0] + w / 2 + shift, run[1] - w / 2 + shift);
            kept = true;
          }
      centres.push_back(std::fmod(std::fmod(t, L) + L, L));
    }
    std::sort(centres.begin(), centres.end());
    for (double c : centres) {
      if (!r.centres.empty() && c - r.centres.back() < 2 * w) continue;
      if (!r.centres.empty() && r.centres.front() + L - c < 2 * w) continue;
      r.centres.push_back(c);
    }
    if (2 * w > L) r.centres.clear();
  }

 private:
  double sx_, sy_, width_;
};

// The ring's polyline split into the pieces of a deep level: gaps and the stretches between,
// from its first point round to it again, each a list of points without repeats.
struct piece {
  std::vector<grid_point> points;
  bool gap;
};

std::vector<piece> split(const ring &r, std::vector<mark> marks) {
  std::sort(marks.begin(), marks.end(), [](const mark &a, const mark &b) { return a.at < b.at; });
  // The first point lies in a gap that runs over it when the first end met is a gap's end.
  bool in_gap = false;
  for (const mark &m : marks)
    if (m.kind != 1) {
      in_gap = m.kind == 2;
      break;
    }
  std::vector<piece> pieces(1);
  pieces.back().gap = in_gap;
  auto add = [&](grid_point p) {
    std::vector<grid_point> &q = pieces.back().points;
    if (q.empty() || q.back() != p) q.push_back(p);
  };
  size_t next = 0;
  for (size_t k = 0; k < r.points.size(); ++k) {
    for (; k > 0 && next < marks.size() && marks[next].at <= r.along[k]; ++next) {
      const mark &m = marks[next];
      add(m.point);
      if (m.kind == 1) continue;
      pieces.push_back({{}, m.kind == 0});
      add(m.point);
    }
    add(r.points[k]);
  }
  std::vector<piece> kept;
  for (piece &p : pieces)
    if (p.points.size() >= 2) kept.push_back(std::move(p));
  return kept;
}

}  // namespace

kel_tabs kel_cut_tabs(kel_vars *v, kel_levels *levels, const kel_tab_settings *settings) {
  kel_tabs result;
  const kel_tab_settings defaults;
  const kel_tab_settings &o = settings ? *settings : defaults;
  if (!v->path || v->path->dof != 3 || !levels || o.count < 1 || !(o.width > 0) || v->nz < 2 || v->nx < 2 || v->ny < 2)
    return result;
  std::vector<kel_segment_type *> segments;
  kel::visit(v->path, [&](const kel_segment_type *s) { segments.push_back(const_cast<kel_segment_type *>(s)); });
  if (levels->group.size() != segments.size()) return result;

  // The z grid in micrometres: depth d from zmin = -dz in steps of g; the tab level lies h above zmin.
  const int64_t d = std::llround(v->dz * 1000);
  if (d < 1 || d % (int64_t(v->nz) - 1) != 0 || std::fabs(v->zmin + v->dz) > 1e-9) return result;
  const int64_t g = d / (int64_t(v->nz) - 1);
  const int64_t h = std::isfinite(o.height) ? std::llround(o.height * 1000) : 0;
  if (h < 1 || h >= d) return result;
  const int64_t fine = std::gcd(g, h), scale = g / fine;
  const int32_t tab_level = int32_t(h / fine);  // -(d - h) on the finer grid

  // The contours: runs of segments of one group value.
  std::vector<ring> rings;
  for (size_t i = 0; i < segments.size(); ++i) {
    const uint32_t group = levels->group[i];
    if (!rings.empty() && group && rings.back().group == group) {
      ++rings.back().count;
      continue;
    }
    ring r;
    r.first = i;
    r.count = 1;
    r.group = group;
    kel::visit(segments[i], [&](const kel_point_type *p) { r.points.push_back({kel::axis(p, 0), kel::axis(p, 1)}); });
    rings.push_back(std::move(r));
  }

  const double sx = v->dx / (double(v->nx) - 1), sy = v->dy / (double(v->ny) - 1);
  const tabber tabs(sx, sy, o.width);
  std::vector<size_t> closed;
  for (size_t c = 0; c < rings.size(); ++c) {
    ring &r = rings[c];
    if (r.points.empty()) continue;
    r.along.push_back(0);
    for (size_t k = 1; k < r.points.size(); ++k)
      r.along.push_back(r.along.back() + tabs.length(r.points[k - 1], r.points[k]));
    int64_t twice = 0;
    for (size_t k = 0; k + 1 < r.points.size(); ++k)
      twice += int64_t(r.points[k][0]) * r.points[k + 1][1] - int64_t(r.points[k + 1][0]) * r.points[k][1];
    r.area = double(twice) / 2;
    r.closed = r.group && r.points.size() >= 4 && r.points.front() == r.points.back() && twice != 0;
    r.outline = r.closed && twice > 0;
    r.low[0] = r.high[0] = r.points[0][0];
    r.low[1] = r.high[1] = r.points[0][1];
    for (const grid_point &p : r.points)
      for (int k = 0; k < 2; ++k)
        r.low[k] = std::min<int64_t>(r.low[k], p[k]), r.high[k] = std::max<int64_t>(r.high[k], p[k]);
    if (r.closed) closed.push_back(c);
  }
  // Each closed contour in the smallest one around it. Smaller first, so that an outline's
  // inner passes have their tabs before it.
  std::sort(closed.begin(), closed.end(), [&](size_t a, size_t b) {
    return std::fabs(rings[a].area) < std::fabs(rings[b].area) ||
           (std::fabs(rings[a].area) == std::fabs(rings[b].area) && a < b);
  });
  for (size_t i = 0; i < closed.size(); ++i)
    for (size_t j = i + 1; j < closed.size(); ++j) {
      ring &in = rings[closed[i]], &around = rings[closed[j]];
      if (std::fabs(in.area) < std::fabs(around.area) && within(in, around)) {
        around.children.push_back(closed[i]);
        break;
      }
    }
  for (size_t c : closed) {
    ring &r = rings[c];
    if (!r.outline) continue;
    long inner = -1, outlines = 0;
    for (size_t ch : r.children)
      if (rings[ch].outline) ++outlines, inner = long(ch);
    if (outlines == 1 && !rings[size_t(inner)].centres.empty())
      tabs.follow(r, rings[size_t(inner)]);
    else
      tabs.spread(r, o.count);
  }

  // The gaps' ends and centres on the grid; a gap whose ends meet there is left out.
  std::vector<std::vector<mark>> marks(rings.size());
  for (size_t c = 0; c < rings.size(); ++c) {
    ring &r = rings[c];
    const double L = r.length(), w = o.width;
    std::sort(r.centres.begin(), r.centres.end());
    std::vector<double> kept;
    for (double centre : r.centres) {
      const double a = std::fmod(centre - w / 2 + L, L), b = std::fmod(centre + w / 2, L);
      const grid_point pa = tabs.rounded(r, a), pb = tabs.rounded(r, b), pc = tabs.rounded(r, centre);
      if (pa == pb) continue;
      marks[c].push_back({a, 0, pa});
      marks[c].push_back({centre, 1, pc});
      marks[c].push_back({b, 2, pb});
      result.tabs.push_back({r.group, pc[0], pc[1]});
      kept.push_back(centre);
    }
    r.centres = kept;
  }

  // The path again: z indices rescaled, the deep levels of a tabbed contour in pieces.
  std::vector<uint32_t> group;
  std::vector<size_t> first_of(rings.size());
  v->nz = uint32_t(d / fine + 1);
  kel_path_start(v, 3);
  for (size_t c = 0; c < rings.size(); ++c) {
    const ring &r = rings[c];
    first_of[c] = group.size();
    const std::vector<piece> pieces = marks[c].empty() ? std::vector<piece>() : split(r, marks[c]);
    for (size_t i = r.first; i < r.first + r.count; ++i) {
      const kel_segment_type *s = segments[i];
      const int32_t level = s->first ? int32_t(kel::axis(s->first, 2) * scale) : 0;
      if (pieces.empty() || level >= tab_level) {
        kel_path_segment(v);
        kel::visit(s, [&](const kel_point_type *p) {
          const int32_t values[3] = {kel::axis(p, 0), kel::axis(p, 1), int32_t(kel::axis(p, 2) * scale)};
          kel::add_point(v, values, 3);
        });
        group.push_back(levels->group[i]);
        continue;
      }
      // The writers cut from the last segment back, each from its first point when climbing:
      // stored against the contour's way then, along it for a conventional cut.
      for (size_t k = 0; k < pieces.size(); ++k) {
        const piece &p = pieces[o.direction ? pieces.size() - 1 - k : k];
        kel_path_segment(v);
        for (const grid_point &q : p.points) {
          const int32_t values[3] = {q[0], q[1], p.gap ? tab_level : level};
          kel::add_point(v, values, 3);
        }
        group.push_back(levels->group[i]);
      }
    }
  }
  levels->group = std::move(group);
  for (size_t c = 0; c < rings.size(); ++c) {
    if (marks[c].empty()) continue;
    for (size_t ch : rings[c].children) result.rules.push_back({uint32_t(first_of[ch]), uint32_t(first_of[c])});
  }
  return result;
}
