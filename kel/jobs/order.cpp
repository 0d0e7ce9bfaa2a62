// kel_order_path: the order in which a job's segments are cut, chosen to shorten the moves with
// the tool up, under "cut before" constraints.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/rings.h"
#include "kel/paths/walk.h"
#include "kel/support/fatal.h"

namespace {

struct spot {
  double x, y;  // mm
};

double distance(spot a, spot b) { return std::hypot(a.x - b.x, a.y - b.y); }

// What moves as one: a closed contour that may be entered at any of its points, the levels of
// one closed contour (a group going round the same points), entered all at one point, or a run of
// segments cut as stored (an open segment, any other group).
struct unit {
  std::vector<kel_segment_type *> segments;  // in cut order
  std::vector<spot> points;                  // a rotatable unit's points, the closing one left out
  std::vector<size_t> shift;                 // where each segment's cycle has points[0]
  bool rotatable = false;
  size_t turn = 0;                      // a rotatable unit's first point
  spot entry, exit;                     // where the tool comes down and goes up, as stored
  double within = 0;                    // travel between a group's segments as stored, mm
  std::vector<uint32_t> before, after;  // units that must be cut earlier, later
  spot in() const { return rotatable ? points[turn] : entry; }
  spot out() const { return rotatable ? points[turn] : exit; }
  // A rotatable group's levels all start at one point: no travel between them.
  double within_now() const { return rotatable ? 0 : within; }
};

using kel::grid_xy;

// The x, y of a closed segment's points, the closing one left out.
std::vector<grid_xy> cycle_of(const kel_segment_type *s) {
  std::vector<grid_xy> xy = kel::ring_of(s).points;
  xy.pop_back();
  return xy;
}

// Where the cycle b starts within the cycle a: the least k with a[(k + j) % m] == b[j] for
// every j, or -1 when b is no rotation of a. A string search of b in a twice over, so the work
// stays linear in the points whatever repeats in them.
long start_in(const std::vector<grid_xy> &a, const std::vector<grid_xy> &b) {
  const size_t m = a.size();
  if (b.size() != m || !m) return -1;
  std::vector<size_t> fail(m, 0);  // longest proper border of b's first j + 1 points
  for (size_t j = 1, k = 0; j < m; ++j) {
    while (k && b[j] != b[k]) k = fail[k - 1];
    if (b[j] == b[k]) ++k;
    fail[j] = k;
  }
  for (size_t i = 0, k = 0; i + 1 < 2 * m; ++i) {
    while (k && a[i % m] != b[k]) k = fail[k - 1];
    if (a[i % m] == b[k]) ++k;
    if (k == m) return long(i + 1 - m);
  }
  return -1;
}

// A lower bound of distance(a, b), from the larger of the two differences and from their sum,
// held a little under them so that it stays below what hypot returns: a move or a place it
// shows to be no better is not worked out.
double at_least(spot a, spot b) {
  const double x = std::fabs(a.x - b.x), y = std::fabs(a.y - b.y);
  return std::max(std::max(x, y), (x + y) * 0.7071067811865) * (1 - 1e-12);
}

// Travel of units cut in the order given, the moves inside groups included: entered as stored,
// or where the units are turned now.
double travel(const std::vector<unit> &units, const std::vector<uint32_t> &order, bool as_stored) {
  double sum = 0;
  for (size_t i = 1; i < order.size(); ++i) {
    const unit &a = units[order[i - 1]], &b = units[order[i]];
    sum += as_stored ? distance(a.exit, b.entry) : distance(a.out(), b.in());
  }
  for (uint32_t u : order) sum += as_stored ? units[u].within : units[u].within_now();
  return sum;
}

// The places where available units may be entered, in square cells for nearest-point queries.
class places {
 public:
  struct place {
    spot at;
    uint32_t unit;
    uint32_t turn;  // the point of a rotatable contour, 0 for a fixed unit
  };

  places(const std::vector<unit> &units, spot low, spot high) : low_(low), high_(high) {
    for (uint32_t u = 0; u < units.size(); ++u) {
      first_.push_back(uint32_t(all_.size()));
      if (units[u].rotatable)
        for (uint32_t k = 0; k < units[u].points.size(); ++k) all_.push_back({units[u].points[k], u, k});
      else
        all_.push_back({units[u].entry, u, 0});
    }
    first_.push_back(uint32_t(all_.size()));
    size(all_.size());
  }

  void add(uint32_t u) {
    for (uint32_t c = first_[u]; c < first_[u + 1]; ++c) cells_[cell(all_[c].at)].push_back(c);
    live_ += first_[u + 1] - first_[u];
  }

  void remove(uint32_t u) {
    for (uint32_t c = first_[u]; c < first_[u + 1]; ++c) {
      std::vector<uint32_t> &in = cells_[cell(all_[c].at)];
      auto at = std::find(in.begin(), in.end(), c);
      *at = in.back();
      in.pop_back();
    }
    live_ -= first_[u + 1] - first_[u];
    // Far fewer places than cells: the rings of a query would mostly pass empty cells.
    if (cells_.size() > 1024 && live_ * 8 < cells_.size()) rebuild();
  }

  // The live place nearest to p; false when there is none.
  bool nearest(spot p, place *found) const {
    if (!live_) return false;
    const long cx = column(p.x), cy = row(p.y);
    double best = HUGE_VAL;
    uint32_t best_c = 0;
    for (long r = 0; r <= std::max(w_, h_); ++r) {
      for (long j = cy - r; j <= cy + r; ++j) {
        if (j < 0 || j >= h_) continue;
        const bool edge_row = j == cy - r || j == cy + r;
        for (long i = cx - r; i <= cx + r; i += edge_row ? 1 : 2 * r) {
          if (i >= 0 && i < w_)
            for (uint32_t c : cells_[size_t(j * w_ + i)]) {
              if (at_least(p, all_[c].at) > best) continue;
              double d = distance(p, all_[c].at);
              if (d < best || (d == best && c < best_c)) best = d, best_c = c;
            }
          if (r == 0) break;
        }
      }
      if (best <= double(r) * side_) break;
    }
    *found = all_[best_c];
    return true;
  }

 private:
  void size(size_t count) {
    const double width = high_.x - low_.x, height = high_.y - low_.y;
    side_ = std::sqrt(std::max(width * height, 1e-12) / double(std::max<size_t>(count, 1))) * 1.5;
    if (!(side_ > 0)) side_ = 1;
    w_ = std::min(4096L, long(width / side_) + 1);
    h_ = std::min(4096L, long(height / side_) + 1);
    side_ = std::max({side_, width / double(w_), height / double(h_)});
    cells_.assign(size_t(w_ * h_), {});
  }
  void rebuild() {
    std::vector<uint32_t> kept;
    for (const auto &in : cells_) kept.insert(kept.end(), in.begin(), in.end());
    std::sort(kept.begin(), kept.end());
    size(kept.size());
    for (uint32_t c : kept) cells_[cell(all_[c].at)].push_back(c);
  }
  long column(double x) const { return std::min(w_ - 1, std::max(0L, long((x - low_.x) / side_))); }
  long row(double y) const { return std::min(h_ - 1, std::max(0L, long((y - low_.y) / side_))); }
  size_t cell(spot p) const { return size_t(row(p.y) * w_ + column(p.x)); }

  spot low_, high_;
  std::vector<place> all_;
  std::vector<uint32_t> first_;
  std::vector<std::vector<uint32_t>> cells_;
  size_t live_ = 0;
  double side_ = 1;
  long w_ = 1, h_ = 1;
};

// Nearest next unit among those whose predecessors are all cut, from start.
std::vector<uint32_t> nearest_order(std::vector<unit> &units, spot start, spot low, spot high) {
  places free(units, low, high);
  std::vector<size_t> waiting(units.size());
  for (uint32_t u = 0; u < units.size(); ++u)
    if (!(waiting[u] = units[u].before.size())) free.add(u);
  std::vector<uint32_t> order;
  spot at = start;
  places::place next;
  while (free.nearest(at, &next)) {
    unit &u = units[next.unit];
    u.turn = next.turn;
    order.push_back(next.unit);
    free.remove(next.unit);
    for (uint32_t s : u.after)
      if (!--waiting[s]) free.add(s);
    at = u.out();
  }
  return order;
}

// Or-opt: a run of one to three units moved to a better place within a window of positions,
// keeping every constraint; then each rotatable contour turned to its best point between its
// neighbours. Stops when a round finds nothing or the work is spent.
void improve(std::vector<unit> &units, std::vector<uint32_t> &order, uint64_t work) {
  const long n = long(order.size()), window = 40;
  std::vector<long> pos(units.size());
  for (long i = 0; i < n; ++i) pos[order[size_t(i)]] = i;
  // Where the tool comes down on and goes up from the unit at each position, and the travel from
  // each position to the next (edge[j + 1] from j, 0 before the first and after the last).
  std::vector<spot> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
  std::vector<double> edge(static_cast<size_t>(n) + 1, 0.0);
  auto d = [&](long a, long b) {
    return a < 0 || b < 0 || a >= n || b >= n ? 0.0 : distance(out[size_t(a)], in[size_t(b)]);
  };
  auto low = [&](long a, long b) {
    return a < 0 || b < 0 || a >= n || b >= n ? 0.0 : at_least(out[size_t(a)], in[size_t(b)]);
  };
  // After the units at positions from to until changed.
  auto refresh = [&](long from, long until) {
    for (long k = from; k <= until; ++k) {
      const unit &u = units[order[size_t(k)]];
      in[size_t(k)] = u.in();
      out[size_t(k)] = u.out();
    }
    for (long j = std::max(from - 1, 0L); j <= std::min(until, n - 2); ++j) edge[size_t(j + 1)] = d(j, j + 1);
  };
  refresh(0, n - 1);
  // Every move is tried and counted in the work spent; the lower bounds only spare working out
  // the distances of moves that cannot be taken, so they change no move made.
  uint64_t spent = 0;
  for (bool better = true; better && spent < work;) {
    better = false;
    for (long i = 0; i < n && spent < work; ++i)
      for (long len = 1; len <= 3 && i + len <= n && spent < work; ++len) {
        // Where the run may go: after its units' latest predecessor, before their earliest successor.
        long lowest = -1, highest = n - 1;
        for (long k = i; k < i + len; ++k) {
          const unit &u = units[order[size_t(k)]];
          for (uint32_t p : u.before)
            if (pos[p] < i) lowest = std::max(lowest, pos[p]);
          for (uint32_t s : u.after)
            if (pos[s] >= i + len) highest = std::min(highest, pos[s] - 1);
        }
        const long last = i + len - 1;
        const double removed = edge[size_t(i)] + edge[size_t(last + 1)] - d(i - 1, last + 1);
        double best = 1e-9;
        long to = -2;
        // The run goes between the units at positions j and j + 1 (j = -1: first).
        for (long j = std::max(lowest, i - window); j <= std::min(highest, last + window); ++j) {
          if (j >= i - 1 && j <= last) continue;
          ++spent;
          const double between = edge[size_t(j + 1)];
          if (!(removed - (low(j, i) + low(last, j + 1) - between) > best)) continue;
          const double added = d(j, i) + d(last, j + 1) - between;
          if (removed - added > best) best = removed - added, to = j;
        }
        if (to == -2) continue;
        if (to < i)
          std::rotate(order.begin() + (to + 1), order.begin() + i, order.begin() + (last + 1));
        else
          std::rotate(order.begin() + i, order.begin() + (last + 1), order.begin() + (to + 1));
        const long from = std::min(to + 1, i), until = std::max(to, last);
        for (long k = from; k <= until; ++k) pos[order[size_t(k)]] = k;
        refresh(from, until);
        spent += uint64_t(until - from + 1);
        better = true;
      }
    for (long i = 0; i < n && spent < work; ++i) {
      unit &u = units[order[size_t(i)]];
      if (!u.rotatable) continue;
      const bool before = i > 0, after = i + 1 < n;
      const spot from = before ? out[size_t(i - 1)] : spot{0, 0}, to = after ? in[size_t(i + 1)] : spot{0, 0};
      double best = HUGE_VAL;
      for (size_t k = 0; k < u.points.size(); ++k) {
        const spot p = u.points[k];
        if (!((before ? at_least(from, p) : 0) + (after ? at_least(p, to) : 0) < best - 1e-12)) continue;
        double cost = (before ? distance(from, p) : 0) + (after ? distance(p, to) : 0);
        if (cost < best - 1e-12) best = cost, u.turn = k;
      }
      refresh(i, i);
      spent += u.points.size();
    }
  }
}

// Relinks a closed segment to start at its point turn (0 the first); the closing node takes the
// new first point's values.
void rotate(kel_segment_type *s, size_t turn) {
  if (!turn) return;
  std::vector<kel_point_type *> p;
  for (kel_point_type *q = s->first; q; q = q->next) p.push_back(q);
  const size_t m = p.size() - 1;  // p[m] closes the contour
  std::vector<kel_point_type *> linked;
  for (size_t k = turn; k < m; ++k) linked.push_back(p[k]);
  for (size_t k = 0; k < turn; ++k) linked.push_back(p[k]);
  linked.push_back(p[m]);
  for (kel_axis_type *a = p[m]->first, *b = p[turn]->first; a && b; a = a->next, b = b->next) a->value = b->value;
  for (size_t k = 0; k < linked.size(); ++k) {
    linked[k]->previous = k ? linked[k - 1] : nullptr;
    linked[k]->next = k + 1 < linked.size() ? linked[k + 1] : nullptr;
  }
  s->first = linked.front();
  s->last = s->current = linked.back();
}

// What the order works on: the path's segments as units in the stored cut order, with the
// constraints between them.
struct job {
  std::vector<kel_segment_type *> segments;  // in stored order
  std::vector<unit> units;                   // in the stored cut order: from the path's last segment
  std::vector<long> unit_of;                 // each segment's unit; -1 for one without points
  std::vector<kel_segment_type *> empty;     // segments without points, in stored order: cut last
  spot start, low, high;                     // the tool's start, and the box of it and every point
};

// Every rule names a segment of the path.
void check_rules(const kel_order_settings &o, size_t n) {
  for (size_t r = 0; r < o.rule_count; ++r)
    for (uint32_t named : {o.rules[r].before, o.rules[r].after})
      if (named >= n) kel::fatal(MSG_ORDER_RULE, (unsigned long)r, (unsigned long)named, (unsigned long)n);
}

// Grid positions in mm, by the grid's spacing; a step of 1 where the grid gives none.
struct millimetres {
  explicit millimetres(const kel_vars *v)
      : x(v->nx > 1 && v->dx > 0 ? kel_step_x(v) : 1), y(v->ny > 1 && v->dy > 0 ? kel_step_y(v) : 1) {}
  spot at(const kel_point_type *p) const { return {kel::axis(p, 0) * x, kel::axis(p, 1) * y}; }
  double x, y;
};

// Adds segment s, its points in mm, to the unit u it belongs to: where the tool enters and leaves
// it, and whether the unit still turns as one closed contour. first_cycle is the x, y cycle of
// u's first segment, filled when a second segment needs it.
void add_segment(unit &u, kel_segment_type *s, std::vector<spot> points, bool forward,
                 std::vector<grid_xy> &first_cycle) {
  const spot in = forward ? points.front() : points.back();
  if (u.segments.empty())
    u.entry = in;
  else
    u.within += distance(u.exit, in);
  u.exit = forward ? points.back() : points.front();
  u.segments.push_back(s);
  const bool closed = points.size() >= 3 && kel::closed(s);
  if (u.segments.size() == 1) {
    if (closed) {
      u.rotatable = true;
      u.shift = {0};
      points.pop_back();
      u.points = std::move(points);
    }
  } else if (u.rotatable) {
    // A further level turns with the first only when it goes round the same x, y, in the same
    // direction, from wherever it starts.
    if (u.segments.size() == 2) first_cycle = cycle_of(u.segments.front());
    const long k = closed ? start_in(cycle_of(s), first_cycle) : -1;
    if (k < 0) {
      u.rotatable = false;
      u.points.clear();
      u.shift.clear();
    } else {
      u.shift.push_back(size_t(k));
    }
  }
}

// The units in the stored cut order, from the path's last segment to its first: a run of
// segments of one group value other than 0 is one unit, any other segment with points one alone.
job build(const kel_vars *v, const kel_order_settings &o) {
  job j;
  kel::visit(v->path, [&](const kel_segment_type *s) { j.segments.push_back(const_cast<kel_segment_type *>(s)); });
  const size_t n = j.segments.size();
  check_rules(o, n);

  const millimetres mm(v);
  j.start = {0, (double(v->ny) - 1) * mm.y};
  j.low = j.high = j.start;
  j.unit_of.assign(n, -1);
  uint32_t group_before = 0;         // the group of the last segment with points
  std::vector<grid_xy> first_cycle;  // the x, y cycle of the last unit's first segment, once needed
  for (size_t i = n; i-- > 0;) {
    kel_segment_type *s = j.segments[i];
    if (!s->first) {
      j.empty.push_back(s);
      continue;
    }
    const uint32_t group = o.group ? o.group[i] : 0;
    if (!group || group != group_before) j.units.emplace_back();
    group_before = group;
    j.unit_of[i] = long(j.units.size() - 1);
    std::vector<spot> points;
    kel::visit(s, [&](const kel_point_type *p) { points.push_back(mm.at(p)); });
    for (spot p : points) {
      j.low = {std::min(j.low.x, p.x), std::min(j.low.y, p.y)};
      j.high = {std::max(j.high.x, p.x), std::max(j.high.y, p.y)};
    }
    add_segment(j.units.back(), s, std::move(points), o.direction != 0, first_cycle);
  }
  std::reverse(j.empty.begin(), j.empty.end());
  return j;
}

// Unit a before unit b, once; nothing for a segment without points or within one unit.
void constrain(std::vector<unit> &units, long a, long b) {
  if (a < 0 || b < 0 || a == b) return;
  std::vector<uint32_t> &later = units[size_t(a)].after;
  if (std::find(later.begin(), later.end(), uint32_t(b)) != later.end()) return;
  later.push_back(uint32_t(b));
  units[size_t(b)].before.push_back(uint32_t(a));
}

void add_rules(job &j, const kel_order_settings &o) {
  for (size_t r = 0; r < o.rule_count; ++r)
    constrain(j.units, j.unit_of[o.rules[r].before], j.unit_of[o.rules[r].after]);
}

// |x|, for the areas.
kel::exact_int magnitude(kel::exact_int x) { return x < 0 ? -x : x; }

// One closed contour inside another: its box within the other's, its area smaller (the strict
// area keeps the relation acyclic) and its first point inside.
bool nested_in(const kel::ring &in, const kel::ring &around) {
  return kel::box_within(in, around) && magnitude(in.twice_area) < magnitude(around.twice_area) &&
         kel::inside(in.points.front(), around);
}

// A closed contour inside another closed contour is cut before it.
void add_nesting(job &j) {
  struct contour {
    size_t segment;
    kel::ring ring;
  };
  std::vector<contour> closed;
  for (size_t i = 0; i < j.segments.size(); ++i)
    if (kel::closed(j.segments[i])) closed.push_back({i, kel::ring_of(j.segments[i])});
  // By the box's left side: the contours around one start no farther right, and the scan for
  // those inside one ends past its right side.
  std::sort(closed.begin(), closed.end(), [](const contour &a, const contour &b) {
    return a.ring.low[0] < b.ring.low[0] || (a.ring.low[0] == b.ring.low[0] && a.segment < b.segment);
  });
  for (size_t b = 0; b < closed.size(); ++b)
    for (size_t a = b + 1; a < closed.size() && closed[a].ring.low[0] <= closed[b].ring.high[0]; ++a)
      if (nested_in(closed[a].ring, closed[b].ring))
        constrain(j.units, j.unit_of[closed[a].segment], j.unit_of[closed[b].segment]);
  // Boxes that start at the same x: the one inside may sort either side of its surround.
  for (size_t b = 0; b < closed.size(); ++b)
    for (size_t a = b; a-- > 0 && closed[a].ring.low[0] == closed[b].ring.low[0];)
      if (nested_in(closed[a].ring, closed[b].ring))
        constrain(j.units, j.unit_of[closed[a].segment], j.unit_of[closed[b].segment]);
}

// Every constraint must be satisfiable before anything changes.
void check_acyclic(const std::vector<unit> &units) {
  std::vector<size_t> waiting(units.size());
  std::vector<uint32_t> ready;
  for (uint32_t u = 0; u < units.size(); ++u)
    if (!(waiting[u] = units[u].before.size())) ready.push_back(u);
  size_t done = 0;
  while (!ready.empty()) {
    uint32_t u = ready.back();
    ready.pop_back();
    ++done;
    for (uint32_t s : units[u].after)
      if (!--waiting[s]) ready.push_back(s);
  }
  if (done != units.size()) kel::fatal(MSG_ORDER_CYCLE);
}

// Whether the stored cut order keeps every constraint.
bool stored_keeps(const std::vector<unit> &units) {
  for (uint32_t u = 0; u < units.size(); ++u)
    for (uint32_t b : units[u].before)
      if (b >= u) return false;
  return true;
}

// The path relinked from its first segment: the empty segments, then the cut order backwards,
// each rotatable unit's segments turned to its chosen point.
void relink(kel_path_type *path, job &j, const std::vector<uint32_t> &order) {
  std::vector<kel_segment_type *> linked = j.empty;
  for (size_t k = order.size(); k-- > 0;) {
    unit &u = j.units[order[k]];
    if (u.rotatable)
      for (size_t i = 0; i < u.segments.size(); ++i) rotate(u.segments[i], (u.turn + u.shift[i]) % u.points.size());
    for (size_t i = u.segments.size(); i-- > 0;) linked.push_back(u.segments[i]);
  }
  for (size_t k = 0; k < linked.size(); ++k) {
    linked[k]->previous = k ? linked[k - 1] : nullptr;
    linked[k]->next = k + 1 < linked.size() ? linked[k + 1] : nullptr;
  }
  path->first = linked.front();
  path->last = path->current = linked.back();
}

}  // namespace

kel_order_travel kel_order_path(kel_vars *v, const kel_order_settings *settings) {
  const kel_order_settings defaults;
  const kel_order_settings &o = settings ? *settings : defaults;
  kel_order_travel result = {0, 0};
  if (!v->path) return result;
  job j = build(v, o);
  add_rules(j, o);
  if (o.nested) add_nesting(j);
  check_acyclic(j.units);

  std::vector<uint32_t> stored(j.units.size());
  for (uint32_t u = 0; u < j.units.size(); ++u) stored[u] = u;
  result.stored = result.ordered = travel(j.units, stored, true);
  if (j.units.empty()) return result;

  std::vector<uint32_t> order = nearest_order(j.units, j.start, j.low, j.high);
  improve(j.units, order, o.work);
  const double ordered = travel(j.units, order, false);
  // The stored order stays when it keeps every constraint and travels no farther.
  if (stored_keeps(j.units) && !(ordered < result.stored)) return result;
  result.ordered = ordered;
  relink(v->path, j, order);
  return result;
}
