// kel_read_path and kel_write_path: the .path text format.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/limits.h"
#include "kel/paths/walk.h"
#include "kel/support/block.h"
#include "kel/support/fatal.h"
#include "kel/support/format.h"
#include "kel/support/input.h"
#include "kel/support/output.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace {

using kel::max_path_rows;
using kel::max_path_token;

// White space as formatted input knows it: blank, and tab to carriage return (9 to 13).
inline bool blank(int c) { return c == ' ' || unsigned(c - '\t') <= 4; }

// The tokenizer of the format, counting lines for its messages.
struct scanner {
  kel::input in;
  const char *name;
  unsigned long line = 1;
  unsigned long token_line = 1;  // where the last token began: the end of the file is reported there

  explicit scanner(const char *n) : in(n), name(n) {}

  [[noreturn]] void fail(const char *what) { kel::fatal(MSG_PATH_SYNTAX, name, line, what); }
  [[noreturn]] void fail_at(unsigned long at, const char *what) { kel::fatal(MSG_PATH_SYNTAX, name, at, what); }

  void skip() {
    for (;;) {
      const char *&p = in.pos();
      const char *e = in.end();
      while (p < e && blank(static_cast<unsigned char>(*p))) {
        if (*p == '\n') ++line;
        ++p;
      }
      if (p < e || !in.refill()) return;
    }
  }

  // A decimal integer as formatted input reads it: optional sign, then digits; it must fit a
  // signed 32-bit integer. what names the value in the message.
  int32_t integer(const char *what) {
    int c = in.get();
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      c = in.get();
    }
    if (c < '0' || c > '9') {
      std::string m = std::string("expected an integer for ") + what;
      if (c < 0) fail_at(token_line, (m + ", found the end of the file").c_str());
      fail(m.c_str());
    }
    token_line = line;
    int64_t value = 0;
    while (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > int64_t(1) << 31) fail((std::string(what) + " does not fit 32 bits").c_str());
      c = in.get();
    }
    if (c >= 0) in.unget();
    if (negative) value = -value;
    if (value > INT32_MAX) fail((std::string(what) + " does not fit 32 bits").c_str());
    return static_cast<int32_t>(value);
  }

  std::string token(const char *what) {
    std::string t;
    int c;
    for (c = in.get(); c >= 0 && !blank(c); c = in.get()) {
      if (t.size() == max_path_token) fail((std::string(what) + " is longer than 254 characters").c_str());
      t.push_back(static_cast<char>(c));
    }
    if (c >= 0) in.unget();
    if (t.empty()) fail_at(token_line, (std::string("expected ") + what + ", found the end of the file").c_str());
    token_line = line;
    return t;
  }

  double real(const char *what) {
    std::string t = token(what);
    char *end = nullptr;
    double d = strtod(t.c_str(), &end);
    if (*end != '\0' || !std::isfinite(d)) fail((std::string(what) + " is not a number: " + t).c_str());
    return d;
  }

  uint32_t count(const char *what) {
    int32_t n = integer(what);
    if (n < 0) fail((std::string(what) + " is negative").c_str());
    return static_cast<uint32_t>(n);
  }
};

// The common case of a point, parsed straight out of the input buffer: up to 8 values of at
// most 10 digits, well inside the buffer. Returns false, consuming nothing, on anything else,
// which the general path then reads (and refuses where it must).
bool quick_point(scanner &s, int32_t dof, int32_t *values) {
  const char *p = s.in.pos();
  const char *const limit = s.in.end() - 16;
  if (dof > 8 || p >= limit) return false;
  unsigned long lines = 0;
  for (int32_t k = 0; k < dof; ++k) {
    while (p < limit && blank(static_cast<unsigned char>(*p))) lines += *p++ == '\n';
    if (p >= limit) return false;
    bool negative = *p == '-';
    if (negative || *p == '+') ++p;
    unsigned digit = static_cast<unsigned char>(*p) - '0';
    if (digit > 9) return false;
    uint64_t value = 0;
    const char *start = p;
    do {
      value = value * 10 + digit;
      digit = static_cast<unsigned char>(*++p) - '0';
    } while (digit <= 9 && p - start < 10);
    if (digit <= 9 || value > uint64_t(INT32_MAX) + negative) return false;
    values[k] = static_cast<int32_t>(negative ? -int64_t(value) : int64_t(value));
  }
  while (p < limit && blank(static_cast<unsigned char>(*p))) lines += *p++ == '\n';
  if (p >= limit) return false;
  s.in.pos() = p;
  s.line += lines;
  s.token_line = s.line;
  return true;
}

}  // namespace

void kel_read_path(kel_vars *v, const char *name) {
  scanner s(name);
  kel::report("read %s\n", name);
  // The path and grid are built in a copy that shares the record's store and are committed
  // only once the whole file has been read, so a refused file leaves the record as it was.
  kel_vars w = *v;
  s.skip();
  int32_t dof = s.integer("degrees of freedom");
  if (dof < 1) s.fail("degrees of freedom must be at least 1");
  s.skip();
  kel::report("   degrees of freedom: %d\n", dof);
  // The units are echoed once all are read, so a refusal among them stands on its own line.
  std::string units;
  for (int32_t i = 0; i < dof; ++i) {
    units += s.token("a unit");
    units += ' ';
    s.skip();
  }
  kel::report("   units: %s\n", units.c_str());
  kel_path_start(&w, dof);
  uint32_t nx = s.count("nx");
  s.skip();
  uint32_t ny = s.count("ny");
  // Every row of the path's raster costs a row pointer that must be written; beyond 2^24 rows
  // (1.6 km at 0.1 mm a row) that alone would exhaust memory.
  if (ny > max_path_rows) s.fail("ny is beyond 16777216 rows");
  kel::afford(double(ny) * sizeof(uint32_t *), MSG_NEED_PATH_ROWS, name, ny);
  s.skip();
  uint32_t nz = s.count("nz");
  s.skip();
  double dx = s.real("dx");
  s.skip();
  double dy = s.real("dy");
  s.skip();
  double dz = s.real("dz");
  s.skip();
  double xmin = s.real("xmin");
  s.skip();
  double ymin = s.real("ymin");
  s.skip();
  double zmin = s.real("zmin");
  s.skip();
  w.nx = nx;
  w.ny = ny;
  w.nz = nz;
  w.dx = dx;
  w.dy = dy;
  w.dz = dz;
  w.xmin = xmin;
  w.ymin = ymin;
  w.zmin = zmin;

  // Body: markers and points. Values are parsed straight out of the input buffer; a point and
  // its values are one arena block.
  unsigned long segments = 0, points = 0;
  bool open_segment = false;  // the current segment has no point yet
  unsigned long marker_line = 0;
  std::vector<int32_t> values;
  for (;;) {
    int c = s.in.get();
    if (c < 0) break;
    if (c == '.') {
      if (open_segment) s.fail_at(marker_line, "segment marker without a point");
      marker_line = s.line;
      kel_path_segment(&w);
      ++segments;
      open_segment = true;
      continue;
    }
    s.in.unget();
    if (segments == 0) s.fail("point before the first segment marker");
    int32_t quick[8];
    if (quick_point(s, dof, quick)) {
      kel::add_point(&w, quick, dof);
      open_segment = false;
      ++points;
      continue;
    }
    values.clear();
    for (int32_t k = 0; k < dof; ++k) {
      s.skip();
      if (k == 0 && open_segment) {
        int n = s.in.peek();
        if (n < 0 || n == '.') s.fail_at(marker_line, "segment marker without a point");
      }
      values.push_back(s.integer(k == 0 ? "x" : k == 1 ? "y" : k == 2 ? "z" : "an axis value"));
      s.skip();
    }
    kel::add_point(&w, values.data(), dof);
    open_segment = false;
    ++points;
  }
  if (open_segment) s.fail_at(marker_line, "segment marker without a point");

  // The raster's samples are left undefined and never touched here.
  w.array = kel::rows<uint32_t>(&w, nx, ny, kel::fill::untouched);
  *v = w;
  kel::report("   segments: %lu, points: %lu\n", segments, points);
  kel::report("   nx: %d, ny: %d, nz: %d\n", int(nx), int(ny), int(nz));
  kel::report("   dx: %f, dy: %f, dz: %f\n", dx, dy, dz);
  kel::report("   xmin: %f, ymin: %f, zmin: %f\n", xmin, ymin, zmin);
}

namespace {

// The longest piece of a body: one value as "%d " (11 characters and the blank).
constexpr size_t longest_value = 12;

// Refuses, before anything is opened, a header that kel_read_path would refuse.
void check_header(const kel_vars *v, const char *name, int dof) {
  char fault[128];
  auto refuse = [&]() { kel::fatal(MSG_PATH_WRITE, name, fault); };
  if (dof < 1) {
    snprintf(fault, sizeof fault, "degrees of freedom must be at least 1, not %d", dof);
    refuse();
  }
  const struct {
    const char *what;
    uint32_t n, most;
  } counts[] = {
      {"nx", v->nx, kel::max_path_positions}, {"ny", v->ny, max_path_rows}, {"nz", v->nz, kel::max_path_positions}};
  for (const auto &c : counts)
    if (c.n > c.most) {
      snprintf(fault, sizeof fault, "%s %u is beyond %u", c.what, c.n, c.most);
      refuse();
    }
  const struct {
    const char *what;
    double value;
  } reals[] = {{"dx", v->dx}, {"dy", v->dy}, {"dz", v->dz}, {"xmin", v->xmin}, {"ymin", v->ymin}, {"zmin", v->zmin}};
  for (const auto &r : reals) {
    // The reader takes a number of up to max_path_token characters, as "%f" writes it.
    if (!std::isfinite(r.value))
      snprintf(fault, sizeof fault, "%s %g is not finite", r.what, r.value);
    else if (snprintf(nullptr, 0, "%f", r.value) > int(max_path_token))
      snprintf(fault, sizeof fault, "%s %g takes more than %zu characters", r.what, r.value, max_path_token);
    else
      continue;
    refuse();
  }
}

}  // namespace

void kel_write_path(kel_vars *v, const char *name) {
  kel_path_type *path = v->path;
  int dof = path ? path->dof : 0;
  check_header(v, name, dof);
  // A point of another number of values than dof would be misread; refused before opening.
  unsigned long segment = 0;
  kel::visit(path, [&](const kel_segment_type *s) {
    if (s->first) ++segment;
    unsigned long point = 0;
    kel::visit(s, [&](const kel_point_type *p) {
      ++point;
      int count = kel::axes(p);
      if (count != dof) kel::fatal(MSG_PATH_WRITE_POINT, name, point, segment, count, dof);
    });
  });
  kel::output out(name);
  out.print("%d\n", dof);
  for (int i = 0; i < dof; ++i) out.print("mm ");
  out.print("\n%d %d %d\n%f %f %f\n%f %f %f\n", int(v->nx), int(v->ny), int(v->nz), v->dx, v->dy, v->dz, v->xmin,
            v->ymin, v->zmin);
  unsigned long segments = 0, points = 0;
  // The body is formatted into one block, with room for the longest piece before each.
  kel::command_block block(out, longest_value);
  char *q = block.begin();
  char *const limit = block.limit();
  auto room = [&]() {
    if (q > limit) q = block.flush(q);
  };
  kel::each_segment(path, [&](kel_segment_type *s) {
    if (!s->first) return;  // a segment without points would not read back
    room();
    *q++ = '.';
    *q++ = '\n';
    ++segments;
    kel::each_point(s, [&](kel_point_type *p) {
      kel::each_value(p, [&](kel_axis_type *a) {
        room();
        q = kel::put_int(q, a->value);
        *q++ = ' ';
      });
      room();
      *q++ = '\n';
      ++points;
    });
  });
  block.flush(q);
  out.close();
  kel::report("write %s\n", name);
  kel::report("   degrees of freedom: %d\n", dof);
  kel::report("   units: ");
  for (int i = 0; i < dof; ++i) kel::report("mm ");
  kel::report("\n");
  kel::report("   segments: %lu, points: %lu\n", segments, points);
  kel::report("   nx: %d, ny: %d, nz: %d\n", int(v->nx), int(v->ny), int(v->nz));
  kel::report("   dx: %f, dy: %f, dz: %f\n", v->dx, v->dy, v->dz);
  kel::report("   xmin: %f, ymin: %f, zmin: %f\n", v->xmin, v->ymin, v->zmin);
}
