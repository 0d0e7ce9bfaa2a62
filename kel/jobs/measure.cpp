// What a job does at the machine coordinates written, its time, and its check against a machine.
#include "kel/jobs/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kel/jobs/settings.h"
#include "kel/paths/walk.h"
#include "kel/support/fatal.h"
#include "kel/support/grid_map.h"
#include "kel/support/text.h"

namespace {

// Every job is written with the grid's last row at ymin, so jobs of one board at different
// resolutions register; the measure reads those coordinates.
constexpr kel_row_placement rows = kel_rows_true;

}  // namespace

kel_job_measure kel_measure_job(const kel_vars *v, kel_cut_direction direction, double units, double z_up,
                                const std::vector<uint32_t> *phase, uint32_t phases) {
  kel_job_measure j;
  j.phases.resize(phase ? phases : 1);
  const kel::grid_map grid(v, units, rows);
  const int dof = v->path ? v->path->dof : 0;
  const bool writable = v->nx >= 2 && v->ny >= 2 && (dof == 2 || dof == 3);  // what the writers take
  uint32_t index = 0;  // counted down to each segment's stored index
  for (const kel_segment_type *s = v->path ? v->path->first : nullptr; s; s = s->next) ++index;
  kel_job_figures *f = &j.phases[0];
  bool moved = false;
  double last[3] = {0, 0, 0};
  auto point = [&](const kel_point_type *p, bool first) {
    if (!j.complete) return;
    int32_t X, Y, Z;
    j.complete =
        writable && grid.xy(kel::axis(p, 0), kel::axis(p, 1), &X, &Y) && (dof == 2 || grid.z(kel::axis(p, 2), &Z));
    if (!j.complete) return;
    // A two-axis job cuts at zmin throughout, as written.
    if (dof == 2) j.complete = kel::machine_coordinate(grid.origin_z, &Z);
    if (!j.complete) return;
    const double at[3] = {grid.mm(X), grid.mm(Y), grid.mm(Z)};
    for (int k = 0; k < 3; ++k) {
      j.low[k] = std::fmin(j.low[k], at[k]);
      j.high[k] = std::fmax(j.high[k], at[k]);
    }
    if (first) {
      if (phase) f = &j.phases[(*phase)[index]];
      ++f->segments;
      if (moved) f->up += z_up - last[2];
      f->travel += moved ? std::hypot(at[0] - last[0], at[1] - last[1]) : 0;
      f->down += z_up - at[2];
    } else {
      f->cutting += std::sqrt((at[0] - last[0]) * (at[0] - last[0]) + (at[1] - last[1]) * (at[1] - last[1]) +
                              (at[2] - last[2]) * (at[2] - last[2]));
    }
    moved = true;
    ++f->points;
    for (int k = 0; k < 3; ++k) last[k] = at[k];
  };
  // Segments and points in the order the writers emit them (kel::visit_job's), each segment's
  // stored index known for its phase.
  kel::visit(
      v->path,
      [&](const kel_segment_type *s) {
        --index;
        bool first = true;
        kel::visit(
            s,
            [&](const kel_point_type *p) {
              point(p, first);
              first = false;
            },
            direction ? kel::from::first : kel::from::last);
      },
      kel::from::last);
  if (moved) f->up += z_up - last[2];
  return j;
}

unsigned long kel_drop_repeated_points(kel_vars *v, double units) {
  const int dof = v->path ? v->path->dof : 0;
  if (v->nx < 2 || v->ny < 2 || (dof != 2 && dof != 3)) return 0;
  const kel::grid_map grid(v, units, rows);
  auto map = [&](const kel_point_type *p, int32_t at[3]) {
    at[2] = 0;
    return grid.xy(kel::axis(p, 0), kel::axis(p, 1), &at[0], &at[1]) && (dof == 2 || grid.z(kel::axis(p, 2), &at[2]));
  };
  unsigned long dropped = 0;
  for (kel_segment_type *s = v->path->first; s; s = s->next) {
    int32_t kept[3] = {0, 0, 0};
    bool mapped = s->first && map(s->first, kept);
    for (kel_point_type *p = s->first ? s->first->next : nullptr; p;) {
      kel_point_type *const next = p->next;
      int32_t at[3] = {0, 0, 0};
      const bool here = map(p, at);
      if (mapped && here && at[0] == kept[0] && at[1] == kept[1] && at[2] == kept[2]) {
        // Unlinked only: the path's nodes live in its arena.
        p->previous->next = next;
        if (next)
          next->previous = p->previous;
        else
          s->last = p->previous;
        if (s->current == p) s->current = p->previous;
        ++dropped;
      } else {
        mapped = here;
        std::copy(at, at + 3, kept);
      }
      p = next;
    }
  }
  return dropped;
}

double kel_job_seconds(const kel_job_figures &f, const kel_machine &m, double speed) {
  if (m.rapid > 0)
    return f.cutting / speed + f.down / (m.gcode() ? std::fmin(speed, m.plunge) : speed) + (f.travel + f.up) / m.rapid;
  return (f.cutting + f.travel + f.down + f.up) / speed;
}

std::string kel_duration(double seconds) {
  const long whole = std::lround(seconds);
  char text[64];
  snprintf(text, sizeof text, "%ld s (%ld min %02ld s)", whole, whole / 60, whole % 60);
  return text;
}

std::string kel_time_text(double seconds, double speed, double rapid) {
  char text[128];
  if (rapid > 0)
    snprintf(text, sizeof text, "%s at %.1f mm/s, rapids at %.1f mm/s", kel_duration(seconds).c_str(), speed, rapid);
  else
    snprintf(text, sizeof text, "%s at %.1f mm/s", kel_duration(seconds).c_str(), speed);
  return text;
}

// Each axis that leaves the area moved by the least that brings it in, the text read back and the
// job measured there as it would be written (one unit further in at a time, for the truncation of
// the written coordinates).
std::string kel_fitting_origin(kel_vars v, const kel_job_measure &j, kel_cut_direction direction, const kel_machine &m,
                               const double pad[2]) {
  double base[2] = {v.xmin - pad[0], v.ymin - pad[1]}, shift[2], inward[2];
  for (int k = 0; k < 2; ++k) {
    if (j.high[k] - j.low[k] > m.area[k]) return "";
    shift[k] = j.low[k] < 0 ? -j.low[k] : j.high[k] > m.area[k] ? m.area[k] - j.high[k] : 0;
    inward[k] = shift[k] > 0 ? 1 / m.units : shift[k] < 0 ? -1 / m.units : 0;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string text[2];
    for (int k = 0; k < 2; ++k) text[k] = kel::mm_text(base[k] + shift[k] + attempt * inward[k]);
    v.xmin = std::strtod(text[0].c_str(), nullptr) + pad[0];
    v.ymin = std::strtod(text[1].c_str(), nullptr) + pad[1];
    const kel_job_measure there = kel_measure_job(&v, direction, m.units, 0);
    if (there.complete && kel::inside(there, m)) return text[0] + "," + text[1];
  }
  return "";
}

namespace kel {

bool inside(const kel_job_measure &j, const kel_machine &m) {
  return j.low[0] >= 0 && j.low[1] >= 0 && j.high[0] <= m.area[0] && j.high[1] <= m.area[1];
}

std::string mm_text(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.3f", value);
  std::string t = text;
  t.erase(t.find_last_not_of('0') + 1);
  if (t.back() == '.') t.pop_back();
  return t == "-0" ? "0" : t;
}

std::string exact(double value, int decimals) {
  char text[64];
  if (value == 0) value = 0;  // no "-0"
  // A setting held in single precision reads back as that float.
  const bool single = double(static_cast<float>(value)) == value;
  auto reads_back = [&] {
    const double back = std::strtod(text, nullptr);
    return back == value || (single && static_cast<float>(back) == static_cast<float>(value));
  };
  // Fixed decimals for the lengths and speeds of machines; %g's exponent for huge values.
  for (int d = decimals; d <= 6 && !(std::fabs(value) >= 1e9); ++d) {
    snprintf(text, sizeof text, "%.*f", d, value);
    if (!std::isfinite(value) || reads_back()) return text;
  }
  for (int digits = 1; digits < 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, value);
    if (reads_back()) return text;
  }
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

double written_depth(double zmin, const kel_machine &m) {
  int32_t at = 0;
  // The grid's origin, held in single precision, truncated.
  if (!machine_coordinate(double(static_cast<float>(zmin * m.units)), &at)) return NAN;
  return at / m.units;
}

double written_height(double z_up, const kel_machine &m) {
  int32_t at = 0;
  // RML takes the height in single precision, G-code in double.
  const double units = m.gcode() ? z_up * m.units : double(static_cast<float>(z_up)) * m.units;
  if (!machine_coordinate(units, &at)) return NAN;
  return at / m.units;
}

std::string machine_unit(const kel_machine &m) {
  char text[64];
  snprintf(text, sizeof text, " (%g mm a unit)", 1 / m.units);
  return "the " + m.name + text;
}

void report_written(const std::string &output, const kel_machine &m, const kel_vars &v) {
  if (kel::is_path_file(output))
    report("wrote %s for the %s (a .path on a grid of %u x %u x %u)\n", output.c_str(), m.name.c_str(), v.nx, v.ny,
           v.nz);
  else if (m.gcode())
    report("wrote %s for the %s (G-code, mm)\n", output.c_str(), m.name.c_str());
  else
    report("wrote %s for the %s (%g mm per unit)\n", output.c_str(), m.name.c_str(), 1 / m.units);
}

void machine_limit(bool force, bool ok, const std::string &what, const std::string &hint) {
  if (ok) return;
  if (force) {
    notice("kel: %s; writing anyway (--force)\n", what.c_str());
    return;
  }
  kel_refuse(what + hint);
}

void check_speeds(const kel_machine &m, double speed, double z_up, bool force) {
  // The machine file is the one word on how fast the machine goes: a faster speed is refused
  // even with force, which passes only what the job's own geometry asks of the machine.
  const std::string above_file = " (the machine file's limit; --force does not pass it)";
  const std::string above = "speed " + exact(speed, 1) + " mm/s is above the " + m.name + "'s fastest";
  if (!(speed <= m.fastest)) kel_refuse(above + ", " + exact(m.fastest, 1) + " mm/s" + above_file);
  // RML plunges at the cutting speed; G-code at the machine's plunge speed where that is slower.
  if (!m.gcode() && !(speed <= m.plunge)) kel_refuse(above + " plunge, " + exact(m.plunge, 1) + " mm/s" + above_file);
  machine_limit(force, z_up >= 0, "travel height " + exact(z_up, 3) + " mm is below the surface (0)");
}

void check_area(const kel_vars &v, const kel_job_measure &j, kel_cut_direction direction, const kel_machine &m,
                const double pad[2], double z_up, bool force) {
  const bool points = !j.phases.empty() && [&] {
    for (const kel_job_figures &f : j.phases)
      if (f.points) return true;
    return false;
  }();
  // A job with a point the writer cannot map is left to the writer's refusal.
  if (points && j.complete && !kel::inside(j, m)) {
    const std::string line = "job leaves the work area of the " + m.name + " (" + exact(m.area[0], 1) + " x " +
                             exact(m.area[1], 1) + " mm): x " + exact(j.low[0], 2) + " to " + exact(j.high[0], 2) +
                             " mm, y " + exact(j.low[1], 2) + " to " + exact(j.high[1], 2) + " mm";
    const std::string fits = kel_fitting_origin(v, j, direction, m, pad);
    machine_limit(force, false, line,
                  fits.empty() ? forced : " (--origin " + fits + " would fit it; --force to write anyway)");
  }
  check_z_travel(v.zmin, z_up, m, force);
}

void check_z_travel(double zmin, double z_up, const kel_machine &m, bool force) {
  const double deepest = written_depth(zmin, m), up = written_height(z_up, m);
  machine_limit(force, up - deepest <= m.area[2],
                "depth " + exact(deepest, 3) + " mm to " + exact(up, 3) + " mm leaves the " + m.name + "'s " +
                    exact(m.area[2], 1) + " mm of z travel");
}

// A length over a limit, rounded up to a tenth so that it never reads as less.
std::string over(double mm) {
  char text[64];
  snprintf(text, sizeof text, "%.1f", std::ceil(mm * 10 - 1e-9) / 10);
  return text;
}

void check_machine(const kel_vars &v, const kel_job_measure &j, kel_cut_direction direction, const kel_machine &m,
                   const double pad[2], std::optional<double> z_up, bool force) {
  const bool points = !j.phases.empty() && [&] {
    for (const kel_job_figures &f : j.phases)
      if (f.points) return true;
    return false;
  }();
  const double up = written_height(z_up.value_or(m.z_up), m), deepest = written_depth(v.zmin, m);
  // A job with a point the writer cannot map is left to the writer's refusal.
  if (!points || !j.complete || !std::isfinite(deepest) || !std::isfinite(up)) return;
  const double need[3] = {j.high[0] - j.low[0], j.high[1] - j.low[1], up - deepest};
  std::vector<std::string> faults;
  if (need[0] > m.area[0]) faults.push_back("too wide by " + over(need[0] - m.area[0]) + " mm in x");
  if (need[1] > m.area[1]) faults.push_back("too wide by " + over(need[1] - m.area[1]) + " mm in y");
  if (need[2] > m.area[2]) faults.push_back("too deep by " + over(need[2] - m.area[2]) + " mm");
  std::string fits;
  // Where x and y would fit but the job lies outside: the origin that fits, where one does.
  const bool sized = !faults.empty();
  if (need[0] <= m.area[0] && need[1] <= m.area[1] && !inside(j, m)) {
    faults.push_back("placed outside its work area");
    fits = kel_fitting_origin(v, j, direction, m, pad);
  }
  if (faults.empty()) return;
  char text[512];
  snprintf(text, sizeof text, "the job needs %.1f x %.1f x %.1f mm (x %.2f to %.2f, y %.2f to %.2f, z %.3f to %.3f mm)",
           need[0], need[1], need[2], j.low[0], j.high[0], j.low[1], j.high[1], deepest, up);
  auto area = [](const kel_machine &k) {
    return mm_text(k.area[0]) + " x " + mm_text(k.area[1]) + " x " + mm_text(k.area[2]) + " mm";
  };
  std::string line = text + std::string("; the ") + m.name + " gives " + area(m) + ": ";
  for (size_t k = 0; k < faults.size(); ++k) line += (k ? ", " : "") + faults[k];
  // The installed machines that would hold it, each at its own travel height unless one is given.
  std::string others;
  for (const auto &file :
       sized ? kel_data_files(kel_machine_folders(), ".toml", "machine") : std::map<std::string, std::string>{}) {
    const kel_machine o = kel_read_machine(file.second.c_str());
    if (o.key == m.key) continue;
    const double depth = written_height(z_up.value_or(o.z_up), o) - written_depth(v.zmin, o);
    if (need[0] <= o.area[0] && need[1] <= o.area[1] && depth <= o.area[2])
      others += "; the " + o.name + " gives " + area(o) + ": --machine " + o.key;
  }
  line += others;
  machine_limit(force, false, line,
                fits.empty() ? forced : " (--origin " + fits + " would fit it; --force to write anyway)");
}

kel_gcode_settings gcode_settings(const kel_machine &m, double speed, double z_up, const kel_vars *v) {
  return {speed * 60,
          std::fmin(speed, m.plunge) * 60,
          m.spindle,
          m.dwell,
          z_up,
          m.start.empty() ? nullptr : m.start.c_str(),
          m.end.empty() ? nullptr : m.end.c_str(),
          m.clearance,
          m.line_length,
          m.arcs ? kel_gcode_arc_tolerance(v) : 0};
}

}  // namespace kel
