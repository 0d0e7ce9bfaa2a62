// kel_write_gcode: the path as metric G-code for GRBL-class and LinuxCNC machines.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/block.h"
#include "kel/support/fatal.h"
#include "kel/support/format.h"
#include "kel/support/grid_map.h"
#include "kel/support/output.h"

namespace {

// Positions are integer micrometres, so every number is written exactly by integer formatting.
constexpr double micrometres = 1000.0;

// The longest move: "G1" with X, Y, Z and F words of 12 characters each ("-2147483.648"), and
// the line end.
constexpr size_t longest = 2 + 4 * (2 + 12) + 1;
// The longest arc, "G2" with X, Y, I, J and F words, without its line end.
constexpr size_t longest_arc_line = 2 + 5 * (2 + 12);

// Writes thousandths as a decimal with three places ("-1.005", "0.000"); at most 12 characters.
// Zero has no sign, so "-0.000" is never written.
char *put_fixed(char *p, int32_t thousandths) {
  int64_t u = thousandths;
  if (u < 0) {
    *p++ = '-';
    u = -u;
  }
  p = kel::put_int(p, static_cast<int32_t>(u / 1000));
  const int f = static_cast<int>(u % 1000);
  p[0] = '.';
  p[1] = static_cast<char>('0' + f / 100);
  p[2] = static_cast<char>('0' + f / 10 % 10);
  p[3] = static_cast<char>('0' + f % 10);
  return p + 4;
}

// A speed, rpm or time in thousandths, rounded; refused unless from least to 2147483.647.
int32_t thousandths(const char *what, double value, double least, const char *least_text) {
  if (!(value >= least && value <= 2147483.647)) kel::fatal(MSG_GCODE_VALUE, what, value, least_text);
  return static_cast<int32_t>(std::llround(value * 1000.0));
}

// Refuses a start or end text with a line past the machine's line length or a character outside
// printable ASCII, so that the copied text cannot break the one-move-per-line layout.
void check_text(const char *which, const char *text, size_t line_length) {
  if (!text) return;
  unsigned long line = 1;
  size_t length = 0;
  for (const char *c = text; *c; ++c) {
    if (*c == '\n') {
      ++line;
      length = 0;
      continue;
    }
    if (*c < 0x20 || *c > 0x7e)
      kel::fatal(MSG_GCODE_TEXT, which, line, "holds a character that is not printable ASCII");
    if (++length > line_length) {
      char what[64];
      snprintf(what, sizeof what, "is longer than %lu characters", static_cast<unsigned long>(line_length));
      kel::fatal(MSG_GCODE_TEXT, which, line, what);
    }
  }
}

// Copies a checked text, ending its last line.
void put_text(kel::output &out, const char *text) {
  if (!text || !*text) return;
  const size_t n = strlen(text);
  out.write(text, n);
  if (text[n - 1] != '\n') out.write("\n", 1);
}

// A tool's text as comment lines: "(" + lead + words + ")", the words wrapped so that no line
// passes line_length (a word longer than a line broken where it must be).
void put_comment(kel::output &out, const char *lead, const std::string &text, size_t line_length) {
  const size_t room = line_length - 2 - strlen(lead);
  std::string line;
  auto flush = [&]() {
    if (line.empty()) return;
    out.print("(%s%s)\n", lead, line.c_str());
    line.clear();
  };
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    at = end;
    while (!word.empty()) {
      if (!line.empty() && line.size() + 1 + word.size() > room) flush();
      const size_t take = std::min(word.size(), room - (line.empty() ? 0 : line.size() + 1));
      if (!line.empty()) line += ' ';
      line += word.substr(0, take);
      word.erase(0, take);
      if (!word.empty()) flush();
    }
  }
  flush();
}

// A text copied into a comment: printable ASCII, no parenthesis that would end the comment.
bool comment_text(const char *text) {
  for (const char *c = text ? text : ""; *c; ++c)
    if (*c < 0x20 || *c > 0x7e || *c == '(' || *c == ')') return false;
  return true;
}

constexpr double pi = 3.14159265358979323846;

// A point of a run of feeds at one height, in micrometres.
struct spot_xy {
  int32_t x, y;
};

// An arc of a run of points: its centre and its turn (1 anticlockwise, G3; -1 clockwise, G2).
struct arc_fit {
  int32_t cx, cy;
  int turn;
};

// Whether points p[0..n-1] (at least 4) lie on one arc from p[0] to p[n-1] turning one way by
// less than a full turn, its radius from 10 micrometres to 100 m, the arc (at either end's
// radius, as a controller may blend them) within tol of every point and of every chord between
// neighbouring points, and curved by more than tol over its chord (else the chords are as good).
// The centre, on the bisector of the end points, is placed to make the worst point's radial
// error least, then rounded to the micrometre it is written in; the checks use the rounded one.
bool fit_arc(const spot_xy *p, size_t n, double tol, arc_fit *out) {
  const double ax = p[0].x, ay = p[0].y, bx = p[n - 1].x, by = p[n - 1].y;
  const double mx = (ax + bx) / 2, my = (ay + by) / 2, vx = bx - ax, vy = by - ay;
  const double chord = std::hypot(vx, vy);
  if (chord < 1) return false;
  const double nx = -vy / chord, ny = vx / chord;
  auto worst = [&](double cx, double cy) {
    const double r = std::hypot(ax - cx, ay - cy);
    double e = 0;
    for (size_t k = 1; k + 1 < n; ++k) e = std::max(e, std::fabs(std::hypot(p[k].x - cx, p[k].y - cy) - r));
    return e;
  };
  // The circle through the ends and the middle point, then refined along the bisector.
  const spot_xy &m = p[n / 2];
  const double wx = m.x - mx, wy = m.y - my, along = wx * nx + wy * ny;
  if (std::fabs(along) < 1e-9) return false;
  // Centre c = mid + s n with |c - a| = |c - m|: s from the squared distances.
  const double h2 = chord * chord / 4, w2 = wx * wx + wy * wy;
  double s = (w2 - h2) / (2 * along);
  double span = std::fabs(s) * 0.05 + 4 * tol + 1;
  for (int k = 0; k < 60 && span > 1e-3; ++k) {
    const double s1 = s - span / 3, s2 = s + span / 3;
    const double e0 = worst(mx + s * nx, my + s * ny), e1 = worst(mx + s1 * nx, my + s1 * ny),
                 e2 = worst(mx + s2 * nx, my + s2 * ny);
    if (e1 < e0 && e1 <= e2)
      s = s1;
    else if (e2 < e0)
      s = s2;
    else
      span *= 0.6;
  }
  const double cx = std::round(mx + s * nx), cy = std::round(my + s * ny);
  if (std::fabs(cx) > 2147483647.0 || std::fabs(cy) > 2147483647.0) return false;
  const double r0 = std::hypot(ax - cx, ay - cy), r1 = std::hypot(bx - cx, by - cy);
  if (r0 < 10 || r0 > 1e8 || std::fabs(r1 - r0) > 1) return false;
  const double lo = std::min(r0, r1), hi = std::max(r0, r1);
  int turn = 0;
  double sweep = 0;
  for (size_t k = 0; k + 1 < n; ++k) {
    const double px = p[k].x - cx, py = p[k].y - cy, qx = p[k + 1].x - cx, qy = p[k + 1].y - cy;
    const double rp = std::hypot(px, py), rq = std::hypot(qx, qy);
    const double angle = std::atan2(px * qy - py * qx, px * qx + py * qy);
    const int t = angle > 0 ? 1 : angle < 0 ? -1 : 0;
    if (t == 0 || (turn != 0 && t != turn) || std::fabs(angle) > pi / 2) return false;
    turn = t;
    sweep += std::fabs(angle);
    if (std::fabs(rq - lo) > tol || std::fabs(rq - hi) > tol) return false;
    // Between the two points the arc keeps within hi - min(rp, rq) cos(angle / 2) inside the
    // chord and max(rp, rq) - lo outside it.
    if (hi - std::min(rp, rq) * std::cos(angle / 2) > tol || std::max(rp, rq) - lo > tol) return false;
  }
  if (sweep >= 2 * pi - 1e-3 || lo * (1 - std::cos(std::min(sweep, pi) / 2)) <= tol) return false;
  *out = {int32_t(cx), int32_t(cy), turn};
  return true;
}
}  // namespace

double kel_gcode_arc_tolerance(const kel_vars *v) {
  const double step =
      std::max(v->nx > 1 ? v->dx / (double(v->nx) - 1) : 0.0, v->ny > 1 ? v->dy / (double(v->ny) - 1) : 0.0);
  return 0.001 + std::min(step, kel_gcode_arc_most - 0.001);
}

void kel_write_gcode(kel_vars *v, const char *name, const kel_gcode_settings *s, int direction) {
  const kel_gcode_tool job = {v, 1, nullptr, nullptr};
  kel_write_gcode_tools(&job, 1, name, s, direction, false);
}

void kel_write_gcode_tools(const kel_gcode_tool *jobs, size_t count, const char *name, const kel_gcode_settings *s,
                           int direction, bool changer) {
  if (count == 0) kel::fatal(MSG_GCODE_NO_JOB, name);
  int32_t up = 0, clearance = 0;
  for (size_t k = 0; k < count; ++k) {
    const kel_vars *v = jobs[k].v;
    if (v->nx < 2 || v->ny < 2) kel::fatal(MSG_GCODE_GRID, v->nx, v->ny);
    const kel::grid_map grid(v, micrometres, kel_rows_true);
    int32_t depth = 0;
    if (!kel::machine_coordinate(grid.origin_z, &depth) || !kel::machine_coordinate(s->z_up * micrometres, &up))
      kel::fatal(MSG_GCODE_HEIGHTS, v->zmin, s->z_up);
  }
  if (!(s->clearance > 0) || !kel::machine_coordinate(s->clearance * micrometres, &clearance) || clearance == 0)
    kel::fatal(MSG_GCODE_VALUE, "clearance", s->clearance, "0.001");
  const int32_t feed = thousandths("feed", s->feed, 0.001, "0.001");
  const int32_t plunge = thousandths("plunge", s->plunge, 0.001, "0.001");
  const int32_t spindle = thousandths("spindle", s->spindle, 0.0, "0");
  const int32_t dwell = thousandths("dwell", s->dwell, 0.0, "0");
  if (s->line_length < longest - 1)
    kel::fatal(MSG_GCODE_LINE_LENGTH, static_cast<unsigned long>(s->line_length),
               static_cast<unsigned long>(longest - 1));
  if (!(s->arc_tolerance >= 0 && s->arc_tolerance <= 1)) kel::fatal(MSG_GCODE_ARC_TOLERANCE, s->arc_tolerance);
  if (s->arc_tolerance > 0 && s->line_length < longest_arc_line)
    kel::fatal(MSG_GCODE_LINE_LENGTH, static_cast<unsigned long>(s->line_length),
               static_cast<unsigned long>(longest_arc_line));
  const bool arcs = s->arc_tolerance > 0;
  const double tolerance = s->arc_tolerance * micrometres;
  check_text("start", s->start, s->line_length);
  check_text("end", s->end, s->line_length);
  for (size_t k = 0; k < count; ++k) {
    if (count > 1 || changer) {
      if (jobs[k].number < 1 || jobs[k].number > 99999)
        kel::fatal(MSG_GCODE_TOOL_NUMBER, static_cast<unsigned long>(k + 1), jobs[k].number);
      if (!comment_text(jobs[k].tool)) kel::fatal(MSG_GCODE_TOOL_TEXT, static_cast<unsigned long>(k + 1), "tool");
      if (!comment_text(jobs[k].setup)) kel::fatal(MSG_GCODE_TOOL_TEXT, static_cast<unsigned long>(k + 1), "setup");
    }
  }

  // The spots the tool comes down at (a segment's ends, and a place it moves straight down
  // at), each with the deepest z cut there so far by the job's own tool: the column above it
  // is clear, so the tool comes down to the clearance above it at rapid speed. Another tool
  // may be wider, so each job keeps its own.
  auto spot = [](int32_t x, int32_t y) { return uint64_t(uint32_t(x)) << 32 | uint32_t(y); };
  std::vector<std::unordered_map<uint64_t, int32_t>> deepest_of(count);
  constexpr int32_t uncut = INT32_MAX;
  // Every point is mapped once before anything is opened, so a refused job writes no spindle-on
  // to a pipe or a terminal.
  for (size_t k = 0; k < count; ++k) {
    const kel_vars *v = jobs[k].v;
    const kel::grid_map grid(v, micrometres, kel_rows_true);
    const int dof = v->path ? v->path->dof : 0;
    int32_t X = 0, Y = 0, Z = 0;
    kel::visit(v->path, [&](const kel_segment_type *segment) {
      bool first = true;
      int32_t lastX = 0, lastY = 0;
      kel::visit(segment, [&](const kel_point_type *p) {
        if (dof != 2 && dof != 3) kel::fatal(MSG_GCODE_DOF);
        const int32_t x = kel::axis(p, 0), y = kel::axis(p, 1), z = dof == 3 ? kel::axis(p, 2) : 0;
        if (!grid.xy(x, y, &X, &Y) || (dof == 3 && !grid.z(z, &Z))) {
          if (dof == 3) kel::fatal(MSG_GCODE_RANGE3, x, y, z);
          kel::fatal(MSG_GCODE_RANGE2, x, y);
        }
        if (first || (X == lastX && Y == lastY) || p == segment->last) deepest_of[k].emplace(spot(X, Y), uncut);
        first = false;
        lastX = X, lastY = Y;
      });
    });
  }

  kel::output out(name);
  char number[12];
  out.write("G21 G90 G17 G94\n", 16);
  if (arcs) out.write("G91.1\n", 6);
  put_text(out, s->start);

  unsigned long segments = 0, points = 0, arc_moves = 0;
  // Moves are formatted into one block written straight through to the file; there is room for
  // the longest move before each one is formatted.
  kel::command_block block(out, arcs ? longest_arc_line + 1 : longest);
  char *q = block.begin();
  char *const limit = block.limit();
  auto command = [&](const char *code) {
    if (q > limit) q = block.flush(q);
    memcpy(q, code, 2);
    q += 2;
  };
  auto word = [&](char letter, int32_t value) {
    *q++ = ' ';
    *q++ = letter;
    q = put_fixed(q, value);
  };
  int32_t written_feed = -1;  // the F last written; none yet
  auto feed_word = [&](int32_t f) {
    if (f == written_feed) return;
    word('F', f);
    written_feed = f;
  };
  int32_t tool = up;  // the z of the tool after the first lift
  auto travel_height = [&]() {
    command("G0");
    word('Z', up);
    *q++ = '\n';
    tool = up;
  };
  std::unordered_map<uint64_t, int32_t> *deepest = nullptr;
  // Before a move straight down at (x, y) to z: a rapid to the clearance above the higher of z
  // and the deepest cut at that spot (the surface where nothing is cut yet), when the tool is
  // above it.
  auto come_down = [&](int32_t x, int32_t y, int32_t z) {
    const auto at = deepest->find(spot(x, y));
    const int32_t floor = at == deepest->end() ? 0 : std::min<int32_t>(0, at->second);
    const int64_t above = int64_t(std::max(floor, z)) + clearance;
    if (above >= tool) return;
    command("G0");
    word('Z', static_cast<int32_t>(above));
    *q++ = '\n';
    tool = static_cast<int32_t>(above);
  };
  auto reached = [&](int32_t x, int32_t y, int32_t z) {
    const auto at = deepest->find(spot(x, y));
    if (at != deepest->end() && z < at->second) at->second = z;
    tool = z;
  };
  // The travel height and the spindle started with its dwell.
  auto start_spindle = [&]() {
    travel_height();
    block.flush(q);
    q = block.begin();
    if (spindle > 0) {
      out.print("M3 S%.*s\n", int(put_fixed(number, spindle) - number), number);
    } else {
      out.write("M3\n", 3);
    }
    if (dwell > 0) out.print("G4 P%.*s\n", int(put_fixed(number, dwell) - number), number);
  };
  // The spindle stopped, then at the travel height back to the work origin.
  auto stop_at_origin = [&]() {
    block.flush(q);
    out.write("M5\n", 3);
    q = block.begin();
    travel_height();
    command("G0");
    memcpy(q, " X0.000 Y0.000\n", 15);
    block.flush(q + 15);
  };
  // A job's tool named in comments: for the operator to set it by hand (MSG, which LinuxCNC
  // shows and GRBL skips), or as the changer loads it (T n M6, then its length offset G43 H n).
  auto name_tool = [&](const kel_gcode_tool &job, bool by_hand) {
    std::string text = "tool " + std::to_string(job.number);
    if (job.tool && *job.tool) text += ", the " + std::string(job.tool);
    if (by_hand) {
      if (job.setup && *job.setup) text += "; " + std::string(job.setup);
      text += "; then resume";
      put_comment(out, "MSG, ", "change to " + text, s->line_length);
      return;
    }
    put_comment(out, "", text, s->line_length);
    if (changer) out.print("T%d M6\nG43 H%d\n", job.number, job.number);
  };

  // The first tool is in place at the start (loaded by the changer where there is one); a
  // program of one tool names none.
  if (count > 1 || changer) name_tool(jobs[0], false);
  // The travel height before the spindle starts: the start text may have changed the tool, and
  // Z was zeroed on the work.
  start_spindle();

  for (size_t k = 0; k < count; ++k) {
    const kel_vars *v = jobs[k].v;
    if (k > 0 && jobs[k].number != jobs[k - 1].number) {
      // The change: spindle off, up, to the work origin (the stock's corner, outside the part);
      // by hand a message and a program stop, then the tool rezeroed; the spindle restarted.
      stop_at_origin();
      name_tool(jobs[k], !changer);
      if (!changer) out.write("M0\n", 2 + 1);
      q = block.begin();
      start_spindle();
    }
    deepest = &deepest_of[k];
    const kel::grid_map grid(v, micrometres, kel_rows_true);
    kel_path_type *path = v->path;
    const int dof = path ? path->dof : 0;
    int32_t X = 0, Y = 0, Z = 0;
    kel::machine_coordinate(grid.origin_z, &Z);
    // Maps a point to X, Y and (dof 3) Z, as checked above; a dof-2 path cuts at the depth
    // zmin maps to.
    auto map = [&](const kel_point_type *p) {
      grid.xy(kel::axis(p, 0), kel::axis(p, 1), &X, &Y);
      if (dof == 3) grid.z(kel::axis(p, 2), &Z);
    };

    // Segments from the last back to the first, each in the chosen order, as the RML writer
    // has them; a segment without points writes nothing. Every move down is at the plunge
    // speed, every other feed at the cutting speed.
    int32_t lastX = 0, lastY = 0;
    // With arcs, the feeds at the tool's height are held as a run from the tool's place, and
    // written as arcs where the run allows and lines elsewhere.
    std::vector<spot_xy> run;
    auto write_run = [&]() {
      size_t i = 0;
      const size_t n = run.size();
      while (i + 1 < n) {
        arc_fit best{0, 0, 0}, fit{0, 0, 0};
        size_t end = i + 1;
        // An end that fails may come before one that fits (a point rounded off the radius):
        // the run is given up after 8 failing ends in a row.
        for (size_t j = i + 3, misses = 0; j < n && j - i <= 1024 && misses < 8; ++j) {
          if (!fit_arc(&run[i], j - i + 1, tolerance, &fit)) {
            ++misses;
            continue;
          }
          best = fit;
          end = j;
          misses = 0;
        }
        if (end == i + 1) {
          command("G1");
          word('X', run[i + 1].x);
          word('Y', run[i + 1].y);
          if (dof == 3) word('Z', tool);
        } else {
          if (q > limit) q = block.flush(q);
          memcpy(q, best.turn > 0 ? "G3" : "G2", 2);
          q += 2;
          word('X', run[end].x);
          word('Y', run[end].y);
          word('I', best.cx - run[i].x);
          word('J', best.cy - run[i].y);
          ++arc_moves;
        }
        feed_word(feed);
        *q++ = '\n';
        for (size_t k = i + 1; k <= end; ++k) reached(run[k].x, run[k].y, tool);
        i = end;
      }
      run.clear();
    };
    kel::walk_job(
        path, direction,
        [&](kel_point_type *p, bool first) {
          map(p);
          if (!first) {
            ++points;
            if (arcs && Z == tool && !(X == lastX && Y == lastY)) {
              if (run.empty()) run.push_back({lastX, lastY});
              run.push_back({X, Y});
              lastX = X, lastY = Y;
              return;
            }
            write_run();
            if (X == lastX && Y == lastY && Z < tool) come_down(X, Y, Z);
            const bool down = Z < tool;
            command("G1");
            word('X', X);
            word('Y', Y);
            if (dof == 3) word('Z', Z);
            feed_word(down ? plunge : feed);
            *q++ = '\n';
            reached(X, Y, Z);
            lastX = X, lastY = Y;
            return;
          }
          write_run();
          ++segments;
          command("G0");
          word('X', X);
          word('Y', Y);
          *q++ = '\n';
          come_down(X, Y, Z);
          const bool down = Z < tool;
          command("G1");
          word('Z', Z);
          feed_word(down ? plunge : feed);
          *q++ = '\n';
          reached(X, Y, Z);
          lastX = X, lastY = Y;
        },
        [&]() {
          write_run();
          travel_height();
        });
  }
  // Back to the work origin at the travel height, then the end text and the program end.
  stop_at_origin();
  put_text(out, s->end);
  out.write("M2\n", 3);
  out.close();
  kel::report("wrote %s\n", name);
  if (arcs)
    kel::report("   segments: %lu, points: %lu, arcs: %lu\n", segments, points, arc_moves);
  else
    kel::report("   segments: %lu, points: %lu\n", segments, points);
}
