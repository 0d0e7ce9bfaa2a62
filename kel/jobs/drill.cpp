// The drill job: holes drilled with the bits the user owns, the rest and the slots milled with
// the end mill, one job per tool.
#include "kel/jobs/drill.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kel/jobs/measure.h"
#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/output.h"

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double epsilon = 1e-9;  // mm: sizes this close are one size

// fmt must take exactly one double. Text past 63 characters is cut off by snprintf rather than
// overrunning the buffer.
std::string printed(const char *fmt, double a) {
  char text[64];
  snprintf(text, sizeof text, fmt, a);
  return text;
}

std::string at(double x, double y) { return "(" + printed("%.3f", x) + ", " + printed("%.3f", y) + ") mm"; }

// Drills given in the settings replace the machine's list, they don't add to it. The result rises
// in size without near duplicates, and a bit's index here is also its index in drilled and its
// tool number less one.
std::vector<double> bits_of(const kel_drill_settings *s) {
  std::vector<double> bits = s->drills.empty() ? s->machine.drills : s->drills;
  std::sort(bits.begin(), bits.end());
  // The sort has to come first: unique only compares neighbours, and b - a needs no fabs because b
  // is never the smaller.
  bits.erase(std::unique(bits.begin(), bits.end(), [](double a, double b) { return b - a < epsilon; }), bits.end());
  return bits;
}

std::string list_of(const std::vector<double> &bits) {
  std::string out;
  for (size_t i = 0; i < bits.size(); ++i) out += (i ? ", " : "") + printed("%g", bits[i]);
  return out;
}

// The common grid of every job: one machine unit per position, a margin of two around the
// holes and slots with their radii, z levels of one unit from -depth to 0.
struct grid {
  // Mm per position, then the file coordinates in mm of column 0, of the bottom row and of level
  // 0.
  double unit = 0.001, xmin = 0, ymin = 0, zmin = 0;
  uint32_t nx = 2, ny = 2, nz = 2;

  kel_vars record() const {
    kel_vars v = init_vars();
    v.nx = nx;
    v.ny = ny;
    v.nz = nz;
    // The extent spans the gaps between positions, one fewer than the positions: 2001 columns of
    // 0.001 mm are 2 mm.
    v.dx = (double(nx) - 1) * unit;
    v.dy = (double(ny) - 1) * unit;
    v.dz = (double(nz) - 1) * unit;
    v.xmin = xmin;
    v.ymin = ymin;
    v.zmin = zmin;
    return v;
  }
  int32_t col(double x) const { return int32_t(std::llround((x - xmin) / unit)); }
  // Rows count down from the top, so y runs against them: with ny 101, ymin 0 and a unit of 0.01
  // mm, y 0 is row 100 and y 0.25 is row 75.
  int32_t row(double y) const { return int32_t(int64_t(ny) - 1 - std::llround((y - ymin) / unit)); }
  // Level 0 is the full depth and nz - 1 is z 0, the top of the board.
  int32_t level(double z) const { return int32_t(std::llround((z - zmin) / unit)); }
};

// A tool centre position in mm of the drill files' coordinates, z negative below the board's top.
// add_segment turns it into grid positions.
struct point {
  double x, y, z;
};

// Appends one segment of points given in cutting order, stored so that the writers cut it in
// that order in direction (0 walks a segment from its last point).
void add_segment(kel_vars *v, const grid &g, std::vector<point> points, int direction) {
  // points is the function's own copy, so the caller's list keeps its cutting order.
  if (!direction) std::reverse(points.begin(), points.end());
  kel_path_segment(v);
  for (const point &p : points) {
    kel_path_point(v);
    kel_path_axis(v, g.col(p.x));
    kel_path_axis(v, g.row(p.y));
    kel_path_axis(v, g.level(p.z));
  }
}

// Sides of a polygon whose sides stay within a micrometre of a circle of radius r, per turn.
int sides(double r) {
  // Below 0.0005 mm the acos in the next step would get an argument under -1 and give NaN, and 0
  // would divide by zero, so tiny radii take a fixed count.
  if (r <= 0.001) return 4;
  // A chord of an n-sided polygon departs from its circle by r(1 - cos(pi/n)) at most; solving
  // that for 0.001 mm gives n. For r of 1 mm, pi / acos(0.999) is about 70.2, so 71 sides.
  return std::max(8, int(std::ceil(pi / std::acos(1 - 0.001 / r))));
}

// A helix of centre radius r around (x, y), down by step per turn to depth and once round there;
// counter-clockwise for climb (the wall on the tool's right, as a clockwise spindle climbs it).
// r of 0 is a plunge in steps.
std::vector<point> helix(double x, double y, double r, double depth, double step, bool climb) {
  std::vector<point> out{{x + r, y, 0}};
  // The epsilon keeps a quotient that rounding leaves a hair above a whole number from costing
  // another turn. Depth 1.7 at step 0.5 gives 3.4, so 4 turns.
  const int turns = std::max(1, int(std::ceil(depth / step - epsilon)));
  if (r < epsilon) {
    // A plunge takes full steps and a shorter last one: depth 1.7 at step 0.5 stops at -0.5, -1.0,
    // -1.5 and -1.7. This is the case of a hole as wide as the end mill.
    for (int t = 1; t <= turns; ++t) out.push_back({x, y, -std::min(depth, t * step)});
    return out;
  }
  const int n = sides(r);
  const double sense = climb ? 1 : -1;
  // The extra turn runs flat at full depth, because the descending turn before it leaves a ramp on
  // the floor.
  for (int i = 1; i <= (turns + 1) * n; ++i) {
    const double a = sense * 2 * pi * i / n;
    // The descent is spread evenly over the turns, so a turn may go less than step: 1.7 mm in 4
    // turns is 0.425 mm each. From the end of the last descending turn z is exactly -depth, free
    // of rounding.
    const double z = i >= turns * n ? -depth : -depth * i / (turns * n);
    out.push_back({x + r * std::cos(a), y + r * std::sin(a), z});
  }
  return out;
}

// Passes of a slot: along its centre line and back at each level, then stadium-shaped rings
// out to the width, level by level down to depth.
std::vector<point> slot_passes(const kel_drill_slot &s, double tool, double depth, double step, bool climb) {
  const double lx = s.x[1] - s.x[0], ly = s.y[1] - s.y[0], length = std::hypot(lx, ly);
  // A slot whose ends coincide has no direction; taking +x avoids dividing by zero, and its rings
  // come out as circles.
  const double ux = length > epsilon ? lx / length : 1, uy = length > epsilon ? ly / length : 0;
  const double nx = -uy, ny = ux;  // to the left of the centre line
  // The farthest the tool's centre may move off the centre line with its edge still on the slot's
  // wall. The max absorbs a width that the caller's epsilon let pass just under the tool's.
  const double widest = std::max(0.0, (s.width - tool) / 2);
  // Rings lie at most half a tool width apart, so neighbouring passes overlap. Width 2.0 with a
  // 0.8 mm tool gives a widest of 0.6, and 0.6 / 0.4 rounds up to 2 rings, at 0.3 and 0.6 mm.
  const int rings = widest < epsilon ? 0 : std::max(1, int(std::ceil(widest / (tool / 2) - epsilon)));
  const int levels = std::max(1, int(std::ceil(depth / step - epsilon)));
  std::vector<point> out{{s.x[0], s.y[0], 0}};
  for (int l = 1; l <= levels; ++l) {
    const double z = -std::min(depth, l * step);
    // Goes back to the start of the centre line at the depth already cut, and only then straight
    // down. Without this point the tool would slant down from the end of the last ring through
    // uncut material. At the first level it merely repeats the starting point.
    out.push_back({s.x[0], s.y[0], out.back().z});
    out.push_back({s.x[0], s.y[0], z});
    out.push_back({s.x[1], s.y[1], z});
    out.push_back({s.x[0], s.y[0], z});
    for (int k = 1; k <= rings; ++k) {
      const double o = widest * k / rings;
      // Counter-clockwise from the right of the start: along the line, round the far end,
      // back, round the start.
      std::vector<point> ring;
      const int half = std::max(2, sides(o) / 2);
      const double ends[2][2] = {{s.x[1], s.y[1]}, {s.x[0], s.y[0]}};
      // The far end's arc starts on the right of the line and the near end's on the left. Each
      // sweeps half a turn counter-clockwise around the outside, and the straight sides arise from
      // joining the arcs' ends.
      const double from[2] = {std::atan2(-ny, -nx), std::atan2(ny, nx)};
      ring.push_back({s.x[0] - o * nx, s.y[0] - o * ny, z});
      for (int e = 0; e < 2; ++e)
        for (int i = 0; i <= half; ++i) {
          const double a = from[e] + pi * i / half;
          ring.push_back({ends[e][0] + o * std::cos(a), ends[e][1] + o * std::sin(a), z});
        }
      // The ring ends where it began, to the right of the start, so reversing it changes the sense
      // of travel but not the entry point.
      if (!climb) std::reverse(ring.begin(), ring.end());
      out.insert(out.end(), ring.begin(), ring.end());
    }
  }
  return out;
}

// The job's segments in cutting order: the writers cut the last stored segment first.
std::vector<const kel_segment_type *> cutting_order(const kel_vars &v) {
  std::vector<const kel_segment_type *> out;
  // Walks the list backwards from its last segment; a job without a path gives an empty list.
  for (const kel_segment_type *s = v.path ? v.path->last : nullptr; s; s = s->previous) out.push_back(s);
  return out;
}

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int kel_drill_bit(double diameter, const std::vector<double> &drills, double tolerance) {
  int best = -1, smallest = -1;
  for (size_t i = 0; i < drills.size(); ++i) {
    if (drills[i] <= diameter + epsilon && (best < 0 || drills[i] > drills[size_t(best)])) best = int(i);
    if (smallest < 0 || drills[i] < drills[size_t(smallest)]) smallest = int(i);
  }
  if (best >= 0) return diameter - drills[size_t(best)] <= tolerance + epsilon ? best : -1;
  if (smallest >= 0 && drills[size_t(smallest)] - diameter <= tolerance + epsilon) return smallest;
  return -1;
}

// Returns the first fault met, or nothing if the settings can be planned. Comparisons are written
// as !(x > 0) so that NaN fails them too.
std::optional<kel_setting_fault> kel_check_drill(const kel_drill_settings *s) {
  auto fault = [](const char *setting, const std::string &text) {
    return std::optional<kel_setting_fault>(kel_setting_fault{setting, text, false});
  };
  // Units come first because the planning divides by them to get the grid's unit.
  if (!(s->machine.units > 0) || !std::isfinite(s->machine.units))
    return fault("machine", "{machine} has no units per mm: give a machine read by kel_find_machine");
  // The given diameters are checked before bits_of sorts them, since a NaN would break the
  // ordering that std::sort relies on.
  for (const double d : s->drills)
    if (!std::isfinite(d) || !(d > 0))
      return fault("drills", "{drills} must be diameters above 0 mm, not " + printed("%g", d));
  const std::vector<double> bits = bits_of(s);
  if (bits.empty()) return fault("drills", "no {drills} are given and the machine file lists none");
  // Job names and file suffixes print diameters with two decimals, so 0.801 and 0.804 would both
  // become drill-0.80. The list is sorted, so comparing neighbours finds every such pair.
  for (size_t i = 1; i < bits.size(); ++i)
    if (printed("%.2f", bits[i]) == printed("%.2f", bits[i - 1]))
      return fault("drills", "{drills} " + printed("%g", bits[i - 1]) + " and " + printed("%g", bits[i]) +
                                 " are one bit to the hundredth of a mm");
  if (!std::isfinite(s->drill_tolerance) || !(s->drill_tolerance >= 0))
    return fault("drill_tolerance",
                 "{drill_tolerance} must be a finite width of 0 mm or more, not " + printed("%g", s->drill_tolerance));
  if (!std::isfinite(s->mill_tool) || !(s->mill_tool > 0))
    return fault("mill_tool", "{mill_tool} must be a finite diameter above 0 mm, not " + printed("%g", s->mill_tool));
  if (!std::isfinite(s->depth) || !(s->depth > 0))
    return fault("depth", "{depth} must be a finite depth above 0 mm, not " + printed("%g", s->depth));
  // An unset step is valid and means the whole depth in one go. The lower limit bounds the number
  // of steps a depth is divided into.
  if (s->step && (!std::isfinite(*s->step) || !(*s->step >= 0.001)))
    return fault("step", "{step} must be a finite step of at least 0.001 mm, not " + printed("%g", *s->step));
  if (!std::isfinite(s->mill_step) || !(s->mill_step >= 0.001))
    return fault("mill_step",
                 "{mill_step} must be a finite step of at least 0.001 mm, not " + printed("%g", s->mill_step));
  if (!std::isfinite(s->speed) || !(s->speed > 0))
    return fault("speed", "{speed} must be a finite speed above 0 mm/s, not " + printed("%g", s->speed));
  // A fastest of 0 or less sets no limit.
  if (s->machine.fastest > 0 && s->speed > s->machine.fastest)
    return fault("speed", "{speed} " + printed("%g", s->speed) + " mm/s is above the " + s->machine.name +
                              "'s fastest, " + printed("%g", s->machine.fastest) + " mm/s");
  if (!s->machine.gcode() && kel_rml_speed_stalls(s->speed))
    return fault("speed",
                 "{speed} " + printed("%g", s->speed) + " mm/s is written as 0.0 mm/s, which stalls the machine");
  if (s->z_up && (!std::isfinite(*s->z_up) || !(*s->z_up > 0)))
    return fault("z_up", "{z_up} " + printed("%g", *s->z_up) + " mm runs rapids " + (*s->z_up < 0 ? "below" : "at") +
                             " the work surface: give a height above 0");
  return std::nullopt;
}

// Sorts each hole to a bit or to the end mill, lays one grid around everything, then builds a job
// for each bit in use, smallest first, and last one for the end mill. Settings are checked here as
// well, so a caller may come without having called kel_check_drill. An unusable hole or slot ends
// the run through kel::fatal.
std::vector<kel_drill_job> kel_plan_drill(const std::vector<kel_drill_file> &files, const kel_drill_settings *s) {
  if (const std::optional<kel_setting_fault> f = kel_check_drill(s)) kel::fatal(MSG_DRILL, kel_fault_line(*f).c_str());
  const std::vector<double> bits = bits_of(s);
  const double tool = s->mill_tool;
  // Runs parallel to bits: drilled[b] holds what bits[b] drills.
  std::vector<std::vector<kel_drill_hole>> drilled(bits.size());
  std::vector<kel_drill_hole> milled;
  std::vector<kel_drill_slot> slots;
  std::string names;
  for (const kel_drill_file &f : files) {
    names += (names.empty() ? "" : ", ") + f.file;
    for (const kel_drill_hole &h : f.holes) {
      const int bit = kel_drill_bit(h.diameter, bits, s->drill_tolerance);
      if (bit >= 0) {
        drilled[size_t(bit)].push_back(h);
        continue;
      }
      // No bit fits and the end mill is too wide. A hole of exactly the mill's width passes and
      // becomes a plunge.
      if (h.diameter < tool - epsilon)
        kel::fatal(MSG_DRILL, ("the " + printed("%.2f", h.diameter) + " mm hole at " + at(h.x, h.y) +
                               " is narrower than the " + printed("%.2f", tool) + " mm end mill and no bit is within " +
                               printed("%.2f", s->drill_tolerance) + " mm of it (bits " + list_of(bits) + ")")
                                  .c_str());
      milled.push_back(h);
    }
    // Slots are never matched to a bit; they need the end mill whatever their width.
    for (const kel_drill_slot &l : f.slots) {
      if (l.width < tool - epsilon)
        kel::fatal(MSG_DRILL, ("the " + printed("%.2f", l.width) + " mm slot from " + at(l.x[0], l.y[0]) + " to " +
                               at(l.x[1], l.y[1]) + " is narrower than the " + printed("%.2f", tool) + " mm end mill")
                                  .c_str());
      slots.push_back(l);
    }
  }
  // Past this point something is cut, so the bounds below become finite and the returned list has
  // at least one job.
  if (milled.empty() && slots.empty() &&
      std::all_of(drilled.begin(), drilled.end(), [](const std::vector<kel_drill_hole> &d) { return d.empty(); }))
    kel::fatal(MSG_DRILL, ("no holes or slots in " + names).c_str());

  // The grid around everything cut, with the tool's reach.
  grid g;
  g.unit = 1 / s->machine.units;
  double low[2] = {HUGE_VAL, HUGE_VAL}, high[2] = {-HUGE_VAL, -HUGE_VAL};
  auto reach = [&](double x, double y, double r) {
    low[0] = std::min(low[0], x - r);
    low[1] = std::min(low[1], y - r);
    high[0] = std::max(high[0], x + r);
    high[1] = std::max(high[1], y + r);
  };
  // A drill only visits centres, so drilled holes add no radius. Milled shapes add half their
  // width, which is more than the tool's centre ever strays.
  for (const std::vector<kel_drill_hole> &d : drilled)
    for (const kel_drill_hole &h : d) reach(h.x, h.y, 0);
  for (const kel_drill_hole &h : milled) reach(h.x, h.y, h.diameter / 2);
  for (const kel_drill_slot &l : slots)
    for (int e = 0; e < 2; ++e) reach(l.x[e], l.y[e], l.width / 2);
  // With both ends of an axis within 2^30 units of zero, the span is about 2^31 units at most and
  // the position counts below still fit in uint32_t. At 0.001 mm a unit the limit is about
  // 1,073,742 mm.
  for (int k = 0; k < 2; ++k)
    if (std::max(std::fabs(low[k]), std::fabs(high[k])) / g.unit > 1 << 30)
      kel::fatal(MSG_DRILL, ("the holes reach " +
                             at(std::fabs(low[0]) > std::fabs(high[0]) ? low[0] : high[0],
                                std::fabs(low[1]) > std::fabs(high[1]) ? low[1] : high[1]) +
                             ", beyond the coordinates of a machine file")
                                .c_str());
  // The corner lands on a whole multiple of the unit, two positions below the lowest cut: a low of
  // 1.2345 mm at 0.001 mm becomes 1.232.
  g.xmin = (std::floor(low[0] / g.unit) - 2) * g.unit;
  g.ymin = (std::floor(low[1] / g.unit) - 2) * g.unit;
  g.nx = uint32_t(std::ceil((high[0] - g.xmin) / g.unit)) + 3;
  g.ny = uint32_t(std::ceil((high[1] - g.ymin) / g.unit)) + 3;
  // The depth is rounded to whole machine units, at least one: 1.79 mm at 40 units per mm is 71.6,
  // so 72 units or 1.8 mm. The passes below use this rounded depth, not s->depth, so that their
  // floor is level 0.
  const int64_t depth_units = std::max<int64_t>(1, std::llround(s->depth / g.unit));
  g.nz = uint32_t(depth_units + 1);
  g.zmin = -double(depth_units) * g.unit;
  const double depth = -g.zmin;

  const int direction = s->direction == kel_climb ? 1 : 0;
  const double z_up = s->z_up ? double(*s->z_up) : s->machine.z_up;
  std::vector<kel_drill_job> jobs;
  // order_of: what each stored segment cuts, in stored order (an index into holes, or into
  // slots past the holes' count); the job's lists come out in cutting order.
  auto finish = [&](kel_drill_job &j, const std::vector<kel_drill_hole> &holes_of,
                    const std::vector<size_t> &order_of) {
    // Ordering may rearrange the list, so each segment's origin is remembered by its address
    // beforehand. The segments must stay the same objects, or of.at throws below.
    std::map<const kel_segment_type *, size_t> of;
    size_t k = 0;
    // Needs order_of to have an entry for every stored segment, in stored order.
    for (const kel_segment_type *seg = j.job.path->first; seg; seg = seg->next) of[seg] = order_of[k++];
    if (s->order) {
      kel_order_settings o;
      o.direction = direction;
      kel_order_path(&j.job, &o);
    }
    kel_drop_repeated_points(&j.job, s->machine.units);
    std::vector<kel_drill_hole> holes;
    std::vector<kel_drill_slot> cut_slots;
    for (const kel_segment_type *seg : cutting_order(j.job)) {
      const size_t what = of.at(seg);
      // With 3 milled holes, 0 to 2 are holes and 3 is slots[0]. Drill jobs pass only hole indices
      // and never reach the slots.
      if (what < holes_of.size())
        holes.push_back(holes_of[what]);
      else
        cut_slots.push_back(slots[what - holes_of.size()]);
    }
    j.holes = holes;
    j.slots = cut_slots;
    // Measured after ordering, so that the figures and the time belong to the path as it will be
    // written.
    const kel_job_measure m = kel_measure_job(&j.job, s->direction, s->machine.units, z_up);
    j.figures = m.phases[0];
    j.seconds = kel_job_seconds(j.figures, s->machine, s->speed);
  };

  for (size_t b = 0; b < bits.size(); ++b) {
    if (drilled[b].empty()) continue;
    kel_drill_job j;
    j.diameter = bits[b];
    // Numbers follow the list of bits, not the jobs: with bits 0.6, 0.8 and 1.0 and holes for 1.0
    // alone, the drill is T3 and the end mill would be T4.
    j.number = int(b) + 1;
    j.tool = printed("%.2f", bits[b]) + " mm drill";
    j.suffix = "drill-" + printed("%.2f", bits[b]);
    j.job = g.record();
    kel_path_start(&j.job, 3);
    std::vector<kel_hole> holes;
    std::vector<size_t> order_of;
    for (const kel_drill_hole &h : drilled[b]) {
      kel_hole c{};
      c.x = g.col(h.x);
      c.y = g.row(h.y);
      order_of.push_back(holes.size());
      holes.push_back(c);
    }
    // Without a step the depth itself is the step, one plunge per hole.
    kel_drill_holes(&j.job, holes, depth, s->step ? *s->step : depth, direction);
    finish(j, drilled[b], order_of);
    j.lines.push_back("T" + std::to_string(j.number) + " " + j.tool + ": " + plural(j.holes.size(), "hole", "holes"));
    jobs.push_back(std::move(j));
  }
  if (!milled.empty() || !slots.empty()) {
    kel_drill_job j;
    j.diameter = tool;
    j.number = int(bits.size()) + 1;
    j.tool = printed("%.2f", tool) + " mm end mill";
    j.suffix = "mill-holes";
    j.milled = true;
    j.job = g.record();
    kel_path_start(&j.job, 3);
    std::vector<size_t> order_of;
    const bool climb = s->direction == kel_climb;
    // Holes go in before slots because finish reads indices from milled.size() on as slots.
    for (const kel_drill_hole &h : milled) {
      // The centre runs at half the difference of the diameters: a 3.0 mm hole with a 0.8 mm tool
      // has radius 1.1. The max keeps a hole that passed within epsilon from giving a negative
      // radius.
      add_segment(&j.job, g, helix(h.x, h.y, std::max(0.0, (h.diameter - tool) / 2), depth, s->mill_step, climb),
                  direction);
      order_of.push_back(order_of.size());
    }
    for (const kel_drill_slot &l : slots) {
      add_segment(&j.job, g, slot_passes(l, tool, depth, s->mill_step, climb), direction);
      order_of.push_back(order_of.size());
    }
    finish(j, milled, order_of);
    std::string what = plural(j.holes.size(), "hole", "holes");
    if (!j.slots.empty()) what += " and " + plural(j.slots.size(), "slot", "slots");
    j.lines.push_back("T" + std::to_string(j.number) + " " + j.tool + ": " + what);
    // j.holes and j.slots were refilled by finish, so these lines come in cutting order. They must
    // follow the summary, which kel_drill prints from lines[0].
    for (const kel_drill_hole &h : j.holes)
      j.lines.push_back("milled: " + printed("%.2f", h.diameter) + " mm hole at " + at(h.x, h.y));
    for (const kel_drill_slot &l : j.slots)
      j.lines.push_back("milled: " + printed("%.2f", l.width) + " mm slot from " + at(l.x[0], l.y[0]) + " to " +
                        at(l.x[1], l.y[1]));
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// Every job's segments in one path on their common grid, so that the work area is checked for
// all the tools together.
kel_vars kel::all_drill_jobs(const std::vector<kel_drill_job> &jobs) {
  // Takes the grid from the first job, so the list mustn't be empty. The path pointer is cleared
  // before the new path is started, so that nothing is appended to that job's own.
  kel_vars all = jobs.front().job;
  all.path = nullptr;
  kel_path_start(&all, 3);
  for (const kel_drill_job &j : jobs)
    for (const kel_segment_type *seg = j.job.path->first; seg; seg = seg->next) {
      kel_path_segment(&all);
      for (const kel_point_type *p = seg->first; p; p = p->next) {
        kel_path_point(&all);
        // Values are copied without conversion, which holds only because the jobs share a grid.
        for (const kel_axis_type *a = p->first; a; a = a->next) kel_path_axis(&all, a->value);
      }
    }
  return all;
}

// Checks the jobs of all tools as one area. A null origin means the lower left corner of what is
// cut.
void kel::check_drill_area(const std::vector<kel_drill_job> &jobs, const kel_drill_settings *s,
                           const std::array<double, 2> *origin) {
  // Needed because all_drill_jobs reads the first job.
  if (jobs.empty()) return;
  const double z_up = s->z_up ? double(*s->z_up) : s->machine.z_up;
  kel_vars all = kel::all_drill_jobs(jobs);
  const kel_job_measure m = kel_measure_job(&all, s->direction, s->machine.units, z_up);
  // The job's origin is the lower left corner of what it cuts, unless given.
  const double pad[2] = {all.xmin - (origin ? (*origin)[0] : m.low[0]), all.ymin - (origin ? (*origin)[1] : m.low[1])};
  kel::check_area(all, m, s->direction, s->machine, pad, z_up, s->force);
}

// Writes the jobs and records in each the file it went to, which kel_drill reports afterwards.
void kel::write_drill_jobs(std::vector<kel_drill_job> &jobs, const kel_drill_settings *s) {
  const size_t slash = s->output.rfind('/');
  const size_t dot = s->output.rfind('.');
  // A dot in a folder's name doesn't count, nor does a file name that is only an extension.
  // Without a slash, npos + 1 wraps to 0, so a bare .nc is refused as well as out/.nc.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    kel::fatal(MSG_DRILL, ("the output " + s->output + " needs an extension (" + s->output +
                           (s->machine.gcode() ? ".nc" : ".rml") + ")")
                              .c_str());
  std::vector<kel_tool_job> tools;
  for (kel_drill_job &j : jobs) {
    kel_tool_job t;
    // Points into jobs, so the vector mustn't grow or move before the files are written.
    t.v = &j.job;
    t.tool = j.tool;
    t.number = j.number;
    t.name = j.suffix;
    t.setup = "zero it on the board's top";
    tools.push_back(t);
  }
  for (const kel_tool_job &t : tools) {
    // G-code machines and single jobs use the output's name as it is; otherwise each tool has its
    // own file named after its suffix. Every name is compared with the inputs before the first
    // file is written.
    const std::string file = s->machine.gcode() || tools.size() == 1 ? s->output : kel_tool_job_file(s->output, t.name);
    for (const std::string &input : s->inputs)
      if (kel::same_file(input.c_str(), file.c_str())) kel_refuse("can't write " + file + ": it is an input file");
  }
  const double z_up = s->z_up ? double(*s->z_up) : s->machine.z_up;
  const std::vector<std::string> files =
      kel_write_tool_jobs(tools.data(), tools.size(), s->output, &s->machine, s->speed, s->direction, z_up);
  // One file is shared by all the jobs; otherwise files and jobs go by the same index.
  for (size_t k = 0; k < jobs.size(); ++k) jobs[k].output = files.size() == 1 ? files[0] : files[k];
}

// Checks the settings before it reads any file, then plans, checks the area, writes and reports,
// in that order, so the area check comes before any output.
std::vector<kel_drill_job> kel_drill(const kel_drill_settings *s) {
  if (const std::optional<kel_setting_fault> f = kel_check_drill(s)) kel::fatal(MSG_DRILL, kel_fault_line(*f).c_str());
  std::vector<kel_drill_file> files;
  std::string names;
  for (const std::string &input : s->inputs) {
    files.push_back(kel_read_excellon(input.c_str()));
    names += (names.empty() ? "" : ", ") + input;
  }
  if (s->origin) {
    // The files' coordinates moved so that the lower left corner of what the jobs cut lies at
    // the origin.
    std::vector<kel_drill_job> first = kel_plan_drill(files, s);
    // What the jobs cut is known only after planning, so a first plan is made just for its lower
    // left corner. Its height of 0 for rapids doesn't matter, as only m.low is used.
    kel_vars all = kel::all_drill_jobs(first);
    const kel_job_measure m = kel_measure_job(&all, s->direction, s->machine.units, 0);
    // The shift from the present corner to the wanted one: a corner at (12.5, 8) and an origin of
    // (0, 0) give (-12.5, -8).
    const double by[2] = {(*s->origin)[0] - m.low[0], (*s->origin)[1] - m.low[1]};
    for (kel_drill_file &f : files) {
      for (kel_drill_hole &h : f.holes) h.x += by[0], h.y += by[1];
      for (kel_drill_slot &l : f.slots)
        for (int e = 0; e < 2; ++e) l.x[e] += by[0], l.y[e] += by[1];
    }
  }
  // Planned afresh from the moved coordinates, since the first plan's grid and paths still lie at
  // the old place.
  std::vector<kel_drill_job> jobs = kel_plan_drill(files, s);
  kel::check_drill_area(jobs, s);
  kel::write_drill_jobs(jobs, s);
  size_t holes = 0, slots = 0;
  double seconds = 0;
  for (const kel_drill_job &j : jobs) {
    holes += j.holes.size();
    slots += j.slots.size();
    seconds += j.seconds;
  }
  kel_report("drill: %s and %s from %s\n", plural(holes, "hole", "holes").c_str(),
             plural(slots, "slot", "slots").c_str(), names.c_str());
  for (const kel_drill_job &j : jobs) {
    kel_report("   %s, %s\n", j.lines[0].c_str(), j.output.c_str());
    for (size_t k = 1; k < j.lines.size(); ++k) kel_report("   %s\n", j.lines[k].c_str());
  }
  kel_report("   estimated time: %s\n", kel_time_text(seconds, s->speed, s->machine.rapid).c_str());
  return jobs;
}
