// Gerber RS-274X layers: parsed by libgerbv, drawn by its cairo renderer into an 8-bit raster on a
// frame in mm; X2 file attributes read from the text; the outline layer's draws joined into loops.
#include "kel/files/gerber.h"

#include <cairo.h>
#include <gerbv.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/text.h"

namespace {

constexpr double mm_per_inch = 25.4;

// libgerbv's messages, kept while a layer is parsed instead of being printed by GLib: every
// domain's messages go to the default handler, which is swapped for the time of the parse.
struct quiet_glib {
  std::vector<std::string> said;
  GLogFunc before;
  gpointer before_data = nullptr;
  static void keep(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
    if (message) static_cast<quiet_glib *>(self)->said.emplace_back(message);
  }
  quiet_glib() { before = g_log_set_default_handler(keep, this); }
  ~quiet_glib() { g_log_set_default_handler(before, before_data); }
  quiet_glib(const quiet_glib &) = delete;
  quiet_glib &operator=(const quiet_glib &) = delete;
};

// A message on one line, without libgerbv's own naming of the file ("NAME: ..." and "... in
// file "NAME""), which the refusal gives once.
std::string one_line(std::string m, const char *name) {
  const std::string n = name;
  if (m.compare(0, n.size() + 2, n + ": ") == 0) m.erase(0, n.size() + 2);
  for (char &c : m)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  const size_t in = m.find(" in file \"");
  if (in != std::string::npos) m.erase(in);
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m;
}

// libgerbv's complaints that are not faults: an X2 attribute command (TF, TA, TO, TD), which it
// does not know and skips whole (the attributes are read from the text instead, kel_gerber_file),
// and Eagle's format statement without its zero suppression, which libgerbv takes as leading
// zeros omitted, as Eagle writes them.
bool harmless(const char *message) {
  for (const char *m : {"Unknown RS-274X extension found %T", "EagleCad bug detected"})
    if (strncmp(message, m, strlen(m)) == 0) return true;
  return false;
}

// A layer opened as a project of one file: libgerbv's reader names the file in its messages
// only when it is opened this way (its RS-274X entry point alone crashes on the first unknown
// command, X2 attributes among them).
struct parsed {
  gerbv_project_t *project = nullptr;
  gerbv_image_t *image = nullptr;
  gerbv_fileinfo_t *file = nullptr;
  parsed() = default;
  parsed(const parsed &) = delete;
  parsed &operator=(const parsed &) = delete;
  ~parsed() {
    if (project) gerbv_destroy_project(project);
  }
};

// The layer parsed, or a refusal naming the file with libgerbv's first complaint of an error.
void parse(parsed *p, const char *name) {
  FILE *f = fopen(name, "rb");
  if (!f) kel::fatal(MSG_CANT_OPEN, name);
  fclose(f);
  quiet_glib quiet;
  p->project = gerbv_create_project();
  gerbv_open_layer_from_filename(p->project, name);
  if (p->project->last_loaded >= 0 && p->project->file[0]) {
    p->file = p->project->file[0];
    p->image = p->file->image;
  }
  // The fault told: the one naming the earliest line of the file, else any.
  std::string fault;
  long first_line = LONG_MAX;
  if (p->image && p->image->gerbv_stats)
    for (const gerbv_error_list_t *e = p->image->gerbv_stats->error_list; e; e = e->next) {
      // An entry without text is the list's empty head, whose type libgerbv leaves unset.
      if (!e->error_text) continue;
      if ((e->type != GERBV_MESSAGE_FATAL && e->type != GERBV_MESSAGE_ERROR) || harmless(e->error_text)) continue;
      const char *at = strstr(e->error_text, " at line ");
      const long line = at ? strtol(at + strlen(" at line "), nullptr, 10) : LONG_MAX - 1;
      if (fault.empty() || line < first_line) {
        fault = one_line(e->error_text, name);
        first_line = line;
      }
    }
  if (p->image && p->image->layertype != GERBV_LAYERTYPE_RS274X) fault = "not a Gerber layer";
  if (!p->image && fault.empty())
    fault = quiet.said.empty() ? "not a Gerber layer" : one_line(quiet.said.front(), name);
  if (p->image && fault.empty() && !p->image->netlist) fault = "not a Gerber layer";
  if (!fault.empty()) kel_refuse(std::string(name) + ": " + fault);
}

// The layer's own box in mm (libgerbv's, in inches, covers the apertures' extent).
kel_gerber_frame own_box(const gerbv_image_t *image) {
  const gerbv_image_info_t *i = image->info;
  if (!(i->max_x >= i->min_x) || !(i->max_y >= i->min_y) || !std::isfinite(i->min_x) || !std::isfinite(i->max_x))
    return {0, 0, 0, 0};
  return {i->min_x * mm_per_inch, i->min_y * mm_per_inch, i->max_x * mm_per_inch, i->max_y * mm_per_inch};
}

// Pixels covering a length of mm at res pixels per inch, at least 1: the whole length, a part of
// a pixel beyond a micrometre's worth counted as one.
uint32_t pixels(double mm, double res, const char *name) {
  const double n = std::ceil((mm - 0.001) / mm_per_inch * res);
  if (!(n < 2147483647.0)) kel_refuse(std::string(name) + ": the frame is beyond 2147483647 pixels a side");
  return n < 1 ? 1 : uint32_t(n);
}

// A new 8-bit raster of the frame at res; draw paints it (white on black) through a cairo
// context whose user space is inches of the layer, without antialiasing: a pixel is painted when
// its centre is inside what is drawn.
template <class Draw>
void raster_of(kel_vars *v, const char *name, double res, const kel_gerber_frame &frame, Draw draw) {
  const double w = frame.right - frame.left, h = frame.top - frame.bottom;
  if (!std::isfinite(w) || !std::isfinite(h) || !(w >= 0) || !(h >= 0))
    kel_refuse(std::string(name) + ": the frame has no extent");
  const uint32_t nx = pixels(w, res, name), ny = pixels(h, res, name);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, int(std::min<uint32_t>(nx, INT32_MAX)));
  if (stride < 0 || nx > 32767 || ny > 32767) kel_refuse(std::string(name) + ": the frame is too large for cairo");
  const double bytes = kel::raster_bytes(nx, ny) + double(stride) * ny;
  kel::afford(bytes, MSG_NEED_IMAGE, name, nx, ny);
  std::vector<unsigned char> a8(size_t(stride) * ny);
  cairo_surface_t *surface = cairo_image_surface_create_for_data(a8.data(), CAIRO_FORMAT_A8, int(nx), int(ny), stride);
  cairo_t *cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  gerbv_render_info_t info{};
  info.scaleFactorX = info.scaleFactorY = res;
  info.lowerLeftX = frame.left / mm_per_inch;
  info.lowerLeftY = frame.bottom / mm_per_inch;
  info.renderType = GERBV_RENDER_TYPE_CAIRO_NORMAL;
  info.displayWidth = int(nx);
  info.displayHeight = int(ny);
  draw(cr, &info);
  cairo_surface_flush(surface);
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    kel_refuse(std::string("can't draw ") + name + ": " + cairo_status_to_string(status));

  kel_vars s = kel::drawing_grid(v, nx, ny, res);
  for (uint32_t i = 0; i < ny; ++i) {
    const unsigned char *in = a8.data() + size_t(i) * stride;
    uint32_t *out = s.array[i];
    for (uint32_t j = 0; j < nx; ++j) out[j] = in[j] >= 128 ? 255 : 0;
  }
  *v = s;
}

// The whole text of a file, or a refusal.
std::string text_of(const char *name) {
  FILE *f = fopen(name, "rb");
  if (!f) kel::fatal(MSG_CANT_OPEN, name);
  std::string t;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) t.append(buffer, n);
  fclose(f);
  return t;
}

double resolution(float dpi) { return dpi > 0 && std::isfinite(dpi) ? double(dpi) : 1000.0; }

void report(const char *name, const kel_vars *v, double res, const kel_gerber_frame &f) {
  kel::report("read %s\n", name);
  kel::report("   Gerber layer: %.3f x %.3f mm from (%.3f, %.3f)\n", f.right - f.left, f.top - f.bottom, f.left,
              f.bottom);
  kel::report("   x pixels: %u, y pixels: %u\n", v->nx, v->ny);
  kel::report("   resolution: %g dpi\n", res);
  kel::report("   dx: %f mm, dy: %f mm\n", v->dx, v->dy);
}

using point = std::array<double, 2>;

double distance(const point &a, const point &b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// The drawn lines and arcs of an outline layer as polylines in mm; arcs flattened so that no
// chord strays more than a micrometre from its arc.
std::vector<std::vector<point>> outline_pieces(const gerbv_image_t *image) {
  std::vector<std::vector<point>> pieces;
  bool region = false;
  for (const gerbv_net_t *n = image->netlist; n; n = n->next) {
    if (n->interpolation == GERBV_INTERPOLATION_PAREA_START) region = true;
    if (n->interpolation == GERBV_INTERPOLATION_PAREA_END) region = false;
    if (region || n->aperture_state != GERBV_APERTURE_STATE_ON) continue;
    const point a = {n->start_x * mm_per_inch, n->start_y * mm_per_inch};
    const point b = {n->stop_x * mm_per_inch, n->stop_y * mm_per_inch};
    if (n->interpolation == GERBV_INTERPOLATION_CW_CIRCULAR || n->interpolation == GERBV_INTERPOLATION_CCW_CIRCULAR) {
      if (!n->cirseg) continue;
      const gerbv_cirseg_t &c = *n->cirseg;
      const double r = c.width / 2 * mm_per_inch, cx = c.cp_x * mm_per_inch, cy = c.cp_y * mm_per_inch;
      const double a1 = c.angle1 * M_PI / 180, a2 = c.angle2 * M_PI / 180;
      const double sweep = a2 - a1;
      const double step = r > 0.001 ? 2 * std::acos(std::max(-1.0, 1 - 0.001 / r)) : M_PI / 2;
      const int count = std::max(1, int(std::ceil(std::fabs(sweep) / step)));
      std::vector<point> p;
      p.push_back(a);
      for (int k = 1; k < count; ++k) {
        const double t = a1 + sweep * k / count;
        p.push_back({cx + r * std::cos(t), cy + r * std::sin(t)});
      }
      p.push_back(b);
      pieces.push_back(std::move(p));
    } else if (n->interpolation <= GERBV_INTERPOLATION_LINEARx001) {
      if (distance(a, b) > 0) pieces.push_back({a, b});
    }
  }
  return pieces;
}

double area(const std::vector<point> &loop) {
  double s = 0;
  for (size_t k = 0, n = loop.size(); k < n; ++k) {
    const point &p = loop[k], &q = loop[(k + 1) % n];
    s += p[0] * q[1] - q[0] * p[1];
  }
  return s / 2;
}

bool inside(const point &p, const std::vector<point> &loop) {
  bool in = false;
  for (size_t k = 0, n = loop.size(), m = n - 1; k < n; m = k++) {
    const point &a = loop[k], &b = loop[m];
    if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < (b[0] - a[0]) * (p[1] - a[1]) / (b[1] - a[1]) + a[0]) in = !in;
  }
  return in;
}

std::string at(const point &p) {
  char t[64];
  snprintf(t, sizeof t, "(%.3f, %.3f)", p[0], p[1]);
  return t;
}

}  // namespace

bool kel_is_gerber(const char *name) {
  static const char *const tails[] = {".gbr", ".ger", ".gbx", ".grb", ".pho", ".art", ".gtl", ".gbl",
                                      ".gto", ".gbo", ".gts", ".gbs", ".gtp", ".gbp", ".gko", ".gm1",
                                      ".gml", ".g1",  ".g2",  ".gg1", ".gpt", ".gpb"};
  const std::string n = name;
  for (const char *t : tails) {
    const size_t k = strlen(t);
    if (n.size() > k && std::equal(n.end() - long(k), n.end(), t,
                                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
  }
  FILE *f = fopen(name, "rb");
  if (!f) return false;
  char head[256];
  const size_t got = fread(head, 1, sizeof head, f);
  fclose(f);
  size_t i = 0;
  while (i < got && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  const std::string h(head + i, got - i);
  return h.compare(0, 3, "%FS") == 0 || h.compare(0, 3, "G04") == 0 || h.compare(0, 3, "%TF") == 0 ||
         h.compare(0, 3, "%MO") == 0;
}

namespace {

// The value of the file attribute %TF.<attribute>,VALUE*% in text, or empty.
std::string file_attribute(const std::string &t, const char *attribute) {
  const std::string key = std::string("%TF.") + attribute + ",";
  const size_t at = t.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size(), end = t.find('*', from);
  return end == std::string::npos ? "" : t.substr(from, end - from);
}

}  // namespace

kel_gerber_layer kel_gerber_file(const char *name) {
  const std::string t = text_of(name);
  kel_gerber_layer l;
  l.function = file_attribute(t, "FileFunction");
  l.polarity = file_attribute(t, "FilePolarity");
  parsed p;
  parse(&p, name);
  l.box = own_box(p.image);
  return l;
}

void kel::read_gerber_artwork(kel_vars *v, const char *name, float dpi) {
  const std::string text = text_of(name);
  if (file_attribute(text, "FileFunction").compare(0, 7, "Profile") != 0) {
    kel_read_gerber(v, name, dpi, nullptr);
    // A negative layer draws where the material is absent.
    if (file_attribute(text, "FilePolarity") == "Negative")
      for (uint32_t i = 0; i < v->ny; ++i)
        for (uint32_t j = 0; j < v->nx; ++j) v->array[i][j] = 255 - v->array[i][j];
    return;
  }
  const kel_outline o = kel_read_outline(name, 0.01);
  kel_outline_raster(v, &o, name, dpi, nullptr);
}

void kel_read_gerber(kel_vars *v, const char *name, float dpi, const kel_gerber_frame *frame) {
  parsed p;
  parse(&p, name);
  const double res = resolution(dpi);
  const kel_gerber_frame f = frame ? *frame : own_box(p.image);
  gerbv_fileinfo_t &file = *p.file;
  file.color.red = file.color.green = file.color.blue = 65535;
  file.alpha = 65535;
  file.isVisible = TRUE;
  raster_of(v, name, res, f, [&](cairo_t *cr, gerbv_render_info_t *info) {
    quiet_glib quiet;
    // Without libgerbv's alignment to whole pixels (what its own export uses), which moves
    // shapes' edges: a shape covers exactly the pixels whose centres it contains.
    gerbv_render_cairo_set_scale_and_translation(cr, info);
    gerbv_render_layer_to_cairo_target_without_transforming(cr, &file, info, FALSE);
  });
  report(name, v, res, f);
}

kel_outline kel_read_outline(const char *name, double tolerance) {
  if (!std::isfinite(tolerance) || !(tolerance >= 0)) tolerance = 0.01;
  parsed p;
  parse(&p, name);
  std::vector<std::vector<point>> pieces = outline_pieces(p.image);
  if (pieces.empty()) kel_refuse(std::string(name) + ": the outline draws no lines or arcs");
  std::vector<char> used(pieces.size(), 0);
  std::vector<std::vector<point>> loops;
  for (size_t first = 0; first < pieces.size(); ++first) {
    if (used[first]) continue;
    used[first] = 1;
    std::vector<point> loop = pieces[first];
    // Extend the chain by the piece whose end lies nearest its end, until it meets its start.
    for (;;) {
      const point &end = loop.back();
      const double closing = distance(end, loop.front());
      double best = INFINITY;
      size_t which = 0;
      bool reversed = false;
      for (size_t k = 0; k < pieces.size(); ++k) {
        if (used[k]) continue;
        const double d0 = distance(end, pieces[k].front()), d1 = distance(end, pieces[k].back());
        if (d0 < best) best = d0, which = k, reversed = false;
        if (d1 < best) best = d1, which = k, reversed = true;
      }
      if (loop.size() > 2 && closing <= tolerance && !(best < closing)) break;
      if (!(best <= tolerance)) {
        const bool to_start = loop.size() > 2 && !(best < closing);
        const point other = to_start ? loop.front() : reversed ? pieces[which].back() : pieces[which].front();
        const double gap = to_start ? closing : best;
        char t[96];
        snprintf(t, sizeof t, "%.2f", gap);
        if (!std::isfinite(gap))
          kel_refuse(std::string(name) + ": the outline does not close: it ends at " + ::at(end));
        kel_refuse(std::string(name) + ": the outline does not close: a gap of " + t + " mm between " + ::at(end) +
                   " and " + ::at(other));
      }
      used[which] = 1;
      std::vector<point> next = pieces[which];
      if (reversed) std::reverse(next.begin(), next.end());
      loop.insert(loop.end(), next.begin() + 1, next.end());
    }
    loop.pop_back();  // the last point meets the first
    loops.push_back(std::move(loop));
  }
  size_t board = 0;
  for (size_t k = 1; k < loops.size(); ++k)
    if (std::fabs(area(loops[k])) > std::fabs(area(loops[board]))) board = k;
  kel_outline o;
  o.loops.push_back(loops[board]);
  for (size_t k = 0; k < loops.size(); ++k) {
    if (k == board) continue;
    if (!inside(loops[k].front(), loops[board]))
      kel_refuse(std::string(name) + ": a loop of the outline through " + ::at(loops[k].front()) +
                 " lies outside the board");
    o.loops.push_back(loops[k]);
  }
  o.box = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const point &q : o.loops[0]) {
    o.box.left = std::min(o.box.left, q[0]);
    o.box.right = std::max(o.box.right, q[0]);
    o.box.bottom = std::min(o.box.bottom, q[1]);
    o.box.top = std::max(o.box.top, q[1]);
  }
  return o;
}

void kel_outline_raster(kel_vars *v, const kel_outline *o, const char *name, float dpi, const kel_gerber_frame *frame) {
  const double res = resolution(dpi);
  const kel_gerber_frame f = frame ? *frame : o->box;
  raster_of(v, name, res, f, [&](cairo_t *cr, gerbv_render_info_t *info) {
    // The same placement as the layers': inches of the design, y up, frame's corner at the
    // raster's lower left.
    cairo_translate(cr, -info->lowerLeftX * res, info->displayHeight + info->lowerLeftY * res);
    cairo_scale(cr, res / mm_per_inch, -res / mm_per_inch);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    for (const std::vector<point> &loop : o->loops) {
      cairo_move_to(cr, loop[0][0], loop[0][1]);
      for (size_t k = 1; k < loop.size(); ++k) cairo_line_to(cr, loop[k][0], loop[k][1]);
      cairo_close_path(cr);
    }
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
  });
  report(name, v, res, f);
}
