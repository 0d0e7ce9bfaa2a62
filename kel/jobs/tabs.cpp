// kel_cut_tabs: bridges left in the deep levels of a cut-out's outlines, so the board stays held.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/rings.h"
#include "kel/paths/walk.h"
#include "kel/support/fatal.h"

namespace {

using kel::grid_xy;

// One contour: the run of segments holding its levels, and its two-axis polyline.
struct contour {
  size_t first = 0, count = 0;  // its segments in the path's stored order
  uint32_t group = 0;
  kel::ring ring;             // as its first level holds it
  std::vector<double> along;  // mm from the first point to each point
  bool closed = false, outline = false;
  double area = 0;               // square grid steps, above 0 when clockwise with row 0 at the top
  std::vector<size_t> children;  // the closed contours it is the smallest one around
  std::vector<double> centres;   // the tabs' centres, mm along the contour from its first point
  double length() const { return along.empty() ? 0 : along.back(); }
};

// A gap's end or centre on a contour, mm along it.
struct mark {
  double at;
  int kind;  // 0 the gap's start, 1 its centre, 2 its end
  grid_xy point;
};

// The cross product of two directions along a contour, 0 when they are parallel.
int64_t cross(int64_t ax, int64_t ay, int64_t bx, int64_t by) { return ax * by - ay * bx; }

// Whether contour a lies inside contour b: its box within b's, and its first point off b's edges
// inside.
bool within(const contour &a, const contour &b) {
  if (!kel::box_within(a.ring, b.ring)) return false;
  for (const grid_xy &p : a.ring.points)
    if (!kel::on_boundary(p, b.ring)) return kel::inside(p, b.ring);
  return false;
}

class tabber {
 public:
  tabber(double sx, double sy, double width) : sx_(sx), sy_(sy), width_(width) {}

  double length(grid_xy a, grid_xy b) const {
    return std::hypot((double(b[0]) - a[0]) * sx_, (double(b[1]) - a[1]) * sy_);
  }

  // The point at s mm along the ring (0 to its length), in grid units.
  std::array<double, 2> at(const contour &r, double s) const {
    const size_t m = r.ring.points.size() - 1;
    size_t k = size_t(std::upper_bound(r.along.begin(), r.along.end(), s) - r.along.begin());
    k = k == 0 ? 0 : std::min(k - 1, m - 1);
    const double span = r.along[k + 1] - r.along[k];
    const double f = span > 0 ? std::clamp((s - r.along[k]) / span, 0.0, 1.0) : 0;
    const grid_xy a = r.ring.points[k], b = r.ring.points[k + 1];
    return {a[0] + f * (double(b[0]) - a[0]), a[1] + f * (double(b[1]) - a[1])};
  }

  grid_xy rounded(const contour &r, double s) const {
    const std::array<double, 2> p = at(r, s);
    return {int32_t(std::lround(p[0])), int32_t(std::lround(p[1]))};
  }

  // The smaller grid step, mm.
  double step() const { return std::min(sx_, sy_); }

  // Whether the ring runs straight for w mm from a (mm along it, round past its first point).
  bool straight(const contour &r, double a, double w) const {
    const double L = r.length();
    std::array<std::array<double, 2>, 5> p;
    for (size_t k = 0; k < p.size(); ++k) {
      const std::array<double, 2> q = at(r, std::fmod(a + w * double(k) / 4, L));
      p[k] = {q[0] * sx_, q[1] * sy_};
    }
    const double ux = p[4][0] - p[0][0], uy = p[4][1] - p[0][1];
    for (size_t k = 1; k < 4; ++k)
      if (std::fabs(ux * (p[k][1] - p[0][1]) - uy * (p[k][0] - p[0][0])) > 1e-9 * (ux * ux + uy * uy)) return false;
    return ux * ux + uy * uy > 0;
  }

  // Runs of edges along one straight line, as [from, to] mm along the ring; a run over the
  // first point ends beyond the length.
  std::vector<std::array<double, 2>> stretches(const contour &r) const {
    std::vector<std::array<double, 2>> runs;
    std::vector<std::array<int64_t, 2>> ways;  // each run's direction
    for (size_t k = 0; k + 1 < r.ring.points.size(); ++k) {
      const int64_t wx = int64_t(r.ring.points[k + 1][0]) - r.ring.points[k][0],
                    wy = int64_t(r.ring.points[k + 1][1]) - r.ring.points[k][1];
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
  void spread(contour &r, int count) const {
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
  void follow(contour &r, const contour &inner) const {
    const double L = r.length(), w = width_;
    const auto runs = stretches(r);
    std::vector<double> centres;
    for (double c : inner.centres) {
      const std::array<double, 2> p = at(inner, c);
      double best = HUGE_VAL, t = 0;
      for (size_t k = 0; k + 1 < r.ring.points.size(); ++k) {
        const double ax = r.ring.points[k][0] * sx_, ay = r.ring.points[k][1] * sy_;
        const double bx = r.ring.points[k + 1][0] * sx_, by = r.ring.points[k + 1][1] * sy_;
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

// One deep level of a tabbed ring as one closed run of points from its first point round to it
// again: at the tab level within the gaps, at level elsewhere, the tool going straight up at each
// gap's start and straight down at its end. Each value is x, y, z; no point repeats the one before.
std::vector<std::array<int32_t, 3>> tabbed_level(const contour &r, std::vector<mark> marks, int32_t level,
                                                 int32_t tab) {
  std::sort(marks.begin(), marks.end(), [](const mark &a, const mark &b) { return a.at < b.at; });
  // The first point lies in a gap that runs over it when the first end met is a gap's end.
  bool in_gap = false;
  for (const mark &m : marks)
    if (m.kind != 1) {
      in_gap = m.kind == 2;
      break;
    }
  std::vector<std::array<int32_t, 3>> points;
  auto add = [&](grid_xy p, int32_t z) {
    const std::array<int32_t, 3> q = {p[0], p[1], z};
    if (points.empty() || points.back() != q) points.push_back(q);
  };
  size_t next = 0;
  for (size_t k = 0; k < r.ring.points.size(); ++k) {
    for (; k > 0 && next < marks.size() && marks[next].at <= r.along[k]; ++next) {
      const mark &m = marks[next];
      add(m.point, in_gap ? tab : level);
      if (m.kind == 1) continue;
      in_gap = m.kind == 0;
      add(m.point, in_gap ? tab : level);
    }
    add(r.ring.points[k], in_gap ? tab : level);
  }
  return points;
}

// What keeps v's path from being the levels kel_cut_levels makes, or empty when nothing does:
// three axis values per point, one group value per segment, a grid of 2 x 2 positions at least
// and a z grid from zmin = -dz in whole micrometre steps.
std::string levels_fault(const kel_vars *v, const kel_levels *levels) {
  char text[160];
  if (!v->path) return "there is no path";
  if (v->path->dof != 3) {
    snprintf(text, sizeof text, "axis values per point: %d, not 3", v->path->dof);
    return text;
  }
  if (!levels) return "there are no groups";
  size_t segments = 0;
  kel::visit(v->path, [&](const kel_segment_type *) { ++segments; });
  if (levels->group.size() != segments) {
    snprintf(text, sizeof text, "group values: %zu for %zu segments", levels->group.size(), segments);
    return text;
  }
  if (v->nx < 2 || v->ny < 2) {
    snprintf(text, sizeof text, "grid: nx %u, ny %u", v->nx, v->ny);
    return text;
  }
  const int64_t d = std::fabs(v->dz) < 1e15 ? std::llround(v->dz * 1000) : 0;
  if (v->nz < 2 || d < 1 || d % (int64_t(v->nz) - 1) != 0 || !(std::fabs(v->zmin + v->dz) <= 1e-9)) {
    snprintf(text, sizeof text, "z grid: nz %u, dz %g mm, zmin %g mm", v->nz, v->dz, v->zmin);
    return text;
  }
  return "";
}

// The z grid in micrometres: depth d from zmin = -dz in steps of g; the tab level lies h above
// zmin. The new grid's step is fine, an old step is scale new ones, and the tab level is a whole
// level of the new grid.
struct tab_grid {
  tab_grid(const kel_vars *v, double height)
      : d(std::llround(v->dz * 1000)),
        g(d / (int64_t(v->nz) - 1)),
        h(std::llround(height * 1000)),
        fine(std::gcd(g, h)),
        scale(g / fine),
        tab_level(int32_t(h / fine)) {}
  int64_t d, g, h, fine, scale;
  int32_t tab_level;  // -(d - h) on the finer grid
};

// The contours: runs of segments of one group value other than 0 (any other segment alone), each
// measured along its first level; a group's contour is closed when that level is and goes round
// an area.
std::vector<contour> contours_of(const std::vector<kel_segment_type *> &segments, const std::vector<uint32_t> &group,
                                 const tabber &tabs) {
  std::vector<contour> contours;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!contours.empty() && group[i] && contours.back().group == group[i]) {
      ++contours.back().count;
      continue;
    }
    contour r;
    r.first = i;
    r.count = 1;
    r.group = group[i];
    r.ring = kel::ring_of(segments[i]);
    const std::vector<grid_xy> &points = r.ring.points;
    if (!points.empty()) {
      r.along.push_back(0);
      for (size_t k = 1; k < points.size(); ++k)
        r.along.push_back(r.along.back() + tabs.length(points[k - 1], points[k]));
      r.area = double(r.ring.twice_area) / 2;
      r.closed = r.group && points.size() >= 4 && kel::closed(segments[i]) && r.ring.twice_area != 0;
      r.outline = r.closed && r.ring.twice_area > 0;
    }
    contours.push_back(std::move(r));
  }
  return contours;
}

// Each closed contour among the children of the smallest one around it; returns the closed
// contours, smaller first.
std::vector<size_t> nest(std::vector<contour> &contours) {
  std::vector<size_t> closed;
  for (size_t c = 0; c < contours.size(); ++c)
    if (contours[c].closed) closed.push_back(c);
  std::sort(closed.begin(), closed.end(), [&](size_t a, size_t b) {
    return std::fabs(contours[a].area) < std::fabs(contours[b].area) ||
           (std::fabs(contours[a].area) == std::fabs(contours[b].area) && a < b);
  });
  for (size_t i = 0; i < closed.size(); ++i)
    for (size_t j = i + 1; j < closed.size(); ++j) {
      contour &in = contours[closed[i]], &around = contours[closed[j]];
      if (std::fabs(in.area) < std::fabs(around.area) && within(in, around)) {
        around.children.push_back(closed[i]);
        break;
      }
    }
  return closed;
}

// The tabs' centres on each outline, smaller outlines first so that an outline's inner passes
// have theirs before it: an outline around exactly one other takes that one's, any other gets
// count spread along it.
void place_centres(std::vector<contour> &contours, const std::vector<size_t> &closed, const tabber &tabs, int count) {
  for (size_t c : closed) {
    contour &r = contours[c];
    if (!r.outline) continue;
    long inner = -1, outlines = 0;
    for (size_t ch : r.children)
      if (contours[ch].outline) ++outlines, inner = long(ch);
    if (outlines == 1 && !contours[size_t(inner)].centres.empty())
      tabs.follow(r, contours[size_t(inner)]);
    else
      tabs.spread(r, count);
  }
}

// The gaps' ends and centres on the grid, one list per contour, and the tabs they make; a gap
// whose ends meet there is left out.
std::vector<std::vector<mark>> gap_marks(std::vector<contour> &contours, const tabber &tabs, double width,
                                         std::vector<kel_tab> *placed) {
  std::vector<std::vector<mark>> marks(contours.size());
  for (size_t c = 0; c < contours.size(); ++c) {
    contour &r = contours[c];
    const double L = r.length(), w = width;
    std::sort(r.centres.begin(), r.centres.end());
    std::vector<double> kept;
    for (double centre : r.centres) {
      const double a = std::fmod(centre - w / 2 + L, L);
      double b = std::fmod(centre + w / 2, L);
      const grid_xy pa = tabs.rounded(r, a), pc = tabs.rounded(r, centre);
      grid_xy pb = tabs.rounded(r, b);
      // On a straight stretch the gap's end is the grid point nearby that makes it nearest to w
      // long from its start, so the bridge is off by half a grid step at most, not a whole one.
      if (tabs.straight(r, a, w)) {
        const double h = tabs.step() / 2, at_b = b;
        double off = std::fabs(tabs.length(pa, pb) - w);
        for (int k = -2; k <= 2; ++k) {
          const double t = std::fmod(at_b + k * h + L, L);
          if (!tabs.straight(r, a, std::fmod(t - a + L, L))) continue;
          const grid_xy q = tabs.rounded(r, t);
          if (std::fabs(tabs.length(pa, q) - w) < off - 1e-12) off = std::fabs(tabs.length(pa, q) - w), pb = q, b = t;
        }
      }
      if (pa == pb) continue;
      marks[c].push_back({a, 0, pa});
      marks[c].push_back({centre, 1, pc});
      marks[c].push_back({b, 2, pb});
      placed->push_back({r.group, pc[0], pc[1]});
      kept.push_back(centre);
    }
    r.centres = kept;
  }
  return marks;
}

// The path again, on the finer z grid: every level's z index rescaled, each deep level of a tabbed
// contour rising to the tab level over its gaps, and one group value per segment. Returns where
// each contour's segments start in the new stored order.
std::vector<size_t> rebuild(kel_vars *v, kel_levels *levels, const std::vector<kel_segment_type *> &segments,
                            const std::vector<contour> &contours, const std::vector<std::vector<mark>> &marks,
                            const tab_grid &z) {
  std::vector<uint32_t> group;
  std::vector<size_t> first_of(contours.size());
  v->nz = uint32_t(z.d / z.fine + 1);
  kel_path_start(v, 3);
  for (size_t c = 0; c < contours.size(); ++c) {
    const contour &r = contours[c];
    first_of[c] = group.size();
    for (size_t i = r.first; i < r.first + r.count; ++i) {
      const kel_segment_type *s = segments[i];
      const int32_t level = s->first ? int32_t(kel::axis(s->first, 2) * z.scale) : 0;
      if (marks[c].empty() || level >= z.tab_level) {
        kel_path_segment(v);
        kel::visit(s, [&](const kel_point_type *p) {
          const int32_t values[3] = {kel::axis(p, 0), kel::axis(p, 1), int32_t(kel::axis(p, 2) * z.scale)};
          kel::add_point(v, values, 3);
        });
        group.push_back(levels->group[i]);
        continue;
      }
      // One closed segment along the contour's way, as the levels above it: the writers go round
      // it either way from its first point.
      kel_path_segment(v);
      for (const auto &q : tabbed_level(r, marks[c], level, z.tab_level)) kel::add_point(v, q.data(), 3);
      group.push_back(levels->group[i]);
    }
  }
  levels->group = std::move(group);
  return first_of;
}

}  // namespace

std::optional<kel_setting_fault> kel_check_tab_settings(const kel_tab_settings *s, double depth) {
  const kel_tab_settings defaults;
  const kel_tab_settings &o = s ? *s : defaults;
  char text[160];
  if (o.count < 1) {
    snprintf(text, sizeof text, MSG_TAB_COUNT, o.count);
    return kel_setting_fault{"count", text};
  }
  if (!(std::isfinite(o.width) && o.width > 0)) {
    snprintf(text, sizeof text, MSG_TAB_WIDTH, o.width);
    return kel_setting_fault{"width", text};
  }
  if (!(std::isfinite(o.tool) && o.tool >= 0)) {
    snprintf(text, sizeof text, MSG_TAB_TOOL, o.tool);
    return kel_setting_fault{"tool", text};
  }
  // The height and the depth in whole micrometres, as kel_cut_levels takes the depth.
  const double h = std::round(o.height * 1000);
  if (!(std::isfinite(o.height) && h >= 1 && h < std::round(depth * 1000))) {
    snprintf(text, sizeof text, MSG_TAB_HEIGHT, depth, o.height);
    return kel_setting_fault{"height", text};
  }
  return std::nullopt;
}

kel_tabs kel_cut_tabs(kel_vars *v, kel_levels *levels, const kel_tab_settings *settings) {
  const kel_tab_settings defaults;
  const kel_tab_settings &o = settings ? *settings : defaults;
  const std::string fault = levels_fault(v, levels);
  if (!fault.empty()) kel::fatal(MSG_TABS_PATH, fault.c_str());
  if (const auto bad = kel_check_tab_settings(&o, v->dz)) kel::fatal(MSG_TABS_SETTING, kel_fault_line(*bad).c_str());

  const tab_grid z(v, o.height);
  std::vector<kel_segment_type *> segments;
  kel::visit(v->path, [&](const kel_segment_type *s) { segments.push_back(const_cast<kel_segment_type *>(s)); });
  // The tool centre's gap: the bridge left between the tool's edges is the width asked.
  const double gap = o.width + o.tool;
  const tabber tabs(kel_step_x(v), kel_step_y(v), gap);
  std::vector<contour> contours = contours_of(segments, levels->group, tabs);
  place_centres(contours, nest(contours), tabs, o.count);

  kel_tabs result;
  const std::vector<std::vector<mark>> marks = gap_marks(contours, tabs, gap, &result.tabs);
  const std::vector<size_t> first_of = rebuild(v, levels, segments, contours, marks, z);
  // A contour inside a tabbed one goes before it, whether or not the order's nesting is on.
  for (size_t c = 0; c < contours.size(); ++c) {
    if (marks[c].empty()) continue;
    for (size_t ch : contours[c].children) result.rules.push_back({uint32_t(first_of[ch]), uint32_t(first_of[c])});
  }
  return result;
}
