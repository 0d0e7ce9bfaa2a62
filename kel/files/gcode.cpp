// kel_write_gcode: the path as metric G-code for GRBL-class and LinuxCNC machines.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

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

}  // namespace

void kel_write_gcode(kel_vars *v, const char *name, const kel_gcode_settings *s, int direction) {
  if (v->nx < 2 || v->ny < 2) kel::fatal(MSG_GCODE_GRID, v->nx, v->ny);
  const kel::grid_map grid(v, micrometres, kel_rows_true);
  int32_t depth = 0, up = 0, clearance = 0;
  if (!kel::machine_coordinate(grid.origin_z, &depth) || !kel::machine_coordinate(s->z_up * micrometres, &up))
    kel::fatal(MSG_GCODE_HEIGHTS, v->zmin, s->z_up);
  if (!(s->clearance > 0) || !kel::machine_coordinate(s->clearance * micrometres, &clearance) || clearance == 0)
    kel::fatal(MSG_GCODE_VALUE, "clearance", s->clearance, "0.001");
  const int32_t feed = thousandths("feed", s->feed, 0.001, "0.001");
  const int32_t plunge = thousandths("plunge", s->plunge, 0.001, "0.001");
  const int32_t spindle = thousandths("spindle", s->spindle, 0.0, "0");
  const int32_t dwell = thousandths("dwell", s->dwell, 0.0, "0");
  if (s->line_length < longest - 1)
    kel::fatal(MSG_GCODE_LINE_LENGTH, static_cast<unsigned long>(s->line_length),
               static_cast<unsigned long>(longest - 1));
  check_text("start", s->start, s->line_length);
  check_text("end", s->end, s->line_length);

  kel_path_type *path = v->path;
  const int dof = path ? path->dof : 0;
  int32_t X = 0, Y = 0, Z = depth;
  // Maps a point to X, Y and (dof 3) Z; a dof-2 path cuts at the depth zmin maps to.
  auto map = [&](const kel_point_type *p) {
    int32_t x = kel::axis(p, 0), y = kel::axis(p, 1), z = dof == 3 ? kel::axis(p, 2) : 0;
    if (!grid.xy(x, y, &X, &Y) || (dof == 3 && !grid.z(z, &Z))) {
      if (dof == 3) kel::fatal(MSG_GCODE_RANGE3, x, y, z);
      kel::fatal(MSG_GCODE_RANGE2, x, y);
    }
  };
  // The spots the tool comes down at (a segment's ends, and a place it moves straight down
  // at), each with the deepest z cut there so far: the column above it is clear, so the tool
  // comes down to the clearance above it at rapid speed.
  auto spot = [](int32_t x, int32_t y) { return uint64_t(uint32_t(x)) << 32 | uint32_t(y); };
  std::unordered_map<uint64_t, int32_t> deepest;
  constexpr int32_t uncut = INT32_MAX;
  // Every point is mapped once before anything is opened, so a refused job writes no spindle-on
  // to a pipe or a terminal.
  kel::visit(path, [&](const kel_segment_type *segment) {
    bool first = true;
    int32_t lastX = 0, lastY = 0;
    kel::visit(segment, [&](const kel_point_type *p) {
      if (dof != 2 && dof != 3) kel::fatal(MSG_GCODE_DOF);
      map(p);
      if (first || (X == lastX && Y == lastY) || p == segment->last) deepest.emplace(spot(X, Y), uncut);
      first = false;
      lastX = X, lastY = Y;
    });
  });

  kel::output out(name);
  char number[12];
  out.write("G21 G90 G17 G94\n", 16);
  put_text(out, s->start);

  unsigned long segments = 0, points = 0;
  // Moves are formatted into one block written straight through to the file; there is room for
  // the longest move before each one is formatted.
  kel::command_block block(out, longest);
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
  // Before a move straight down at (x, y) to z: a rapid to the clearance above the higher of z
  // and the deepest cut at that spot (the surface where nothing is cut yet), when the tool is
  // above it.
  auto come_down = [&](int32_t x, int32_t y, int32_t z) {
    const auto at = deepest.find(spot(x, y));
    const int32_t floor = at == deepest.end() ? 0 : std::min<int32_t>(0, at->second);
    const int64_t above = int64_t(std::max(floor, z)) + clearance;
    if (above >= tool) return;
    command("G0");
    word('Z', static_cast<int32_t>(above));
    *q++ = '\n';
    tool = static_cast<int32_t>(above);
  };
  auto reached = [&](int32_t x, int32_t y, int32_t z) {
    const auto at = deepest.find(spot(x, y));
    if (at != deepest.end() && z < at->second) at->second = z;
    tool = z;
  };

  // The travel height before the spindle starts: the start text may have changed the tool, and
  // Z was zeroed on the work.
  travel_height();
  block.flush(q);
  q = block.begin();
  if (spindle > 0) {
    out.print("M3 S%.*s\n", int(put_fixed(number, spindle) - number), number);
  } else {
    out.write("M3\n", 3);
  }
  if (dwell > 0) out.print("G4 P%.*s\n", int(put_fixed(number, dwell) - number), number);

  // Segments from the last back to the first, each in the chosen order, as the RML writer has
  // them; a segment without points writes nothing. Every move down is at the plunge speed,
  // every other feed at the cutting speed.
  int32_t lastX = 0, lastY = 0;
  kel::walk_job(
      path, direction,
      [&](kel_point_type *p, bool first) {
        map(p);
        if (!first) {
          ++points;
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
      travel_height);
  block.flush(q);
  out.write("M5\n", 3);
  // Back to the work origin at the travel height, then the end text and the program end.
  q = block.begin();
  travel_height();
  command("G0");
  memcpy(q, " X0.000 Y0.000\n", 15);
  block.flush(q + 15);
  put_text(out, s->end);
  out.write("M2\n", 3);
  out.close();
  kel::report("wrote %s\n", name);
  kel::report("   segments: %lu, points: %lu\n", segments, points);
}
