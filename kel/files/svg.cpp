// kel_read_svg: an SVG drawing rendered by librsvg into a grey raster at its physical size, in a
// child process, so that a crash or a hang of the renderer becomes a refusal of the drawing.
#include <cairo.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/svg_document.h"
#include "kel/support/text.h"

namespace {

constexpr double default_dpi = 1000;
constexpr double css_dpi = 96;        // CSS pixels per inch
constexpr uint32_t tile_side = 2048;  // drawn in tiles, so cairo's surfaces stay small
constexpr double most_pixels = 2147483647;
constexpr double default_seconds = 60;  // the renderer's time, unless KEL_SVG_TIME_LIMIT says otherwise
// Address space the renderer may take beyond the memory limit: what libraries, thread stacks and
// malloc arenas reserve without filling. Images are counted against the limit from their headers.
constexpr double reserved_beyond = 512.0 * 1024 * 1024;

struct handle {
  RsvgHandle *svg = nullptr;
  ~handle() {
    if (svg) g_object_unref(svg);
  }
};

struct error {
  GError *e = nullptr;
  ~error() {
    if (e) g_error_free(e);
  }
  const char *message() const { return e && e->message ? e->message : "unknown error"; }
};

struct surface {
  cairo_surface_t *s = nullptr;
  cairo_t *cr = nullptr;
  ~surface() {
    if (cr) cairo_destroy(cr);
    if (s) cairo_surface_destroy(s);
  }
};

// A length of the root element in mm; false for units without a physical size (%, em, ex).
// in_pixels is set when the length is in CSS pixels.
bool millimetres(const RsvgLength &l, double *mm, bool *in_pixels) {
  switch (l.unit) {
    case RSVG_UNIT_MM: *mm = l.length; return true;
    case RSVG_UNIT_CM: *mm = l.length * 10; return true;
    case RSVG_UNIT_IN: *mm = l.length * 25.4; return true;
    case RSVG_UNIT_PT: *mm = l.length * 25.4 / 72; return true;
    case RSVG_UNIT_PC: *mm = l.length * 25.4 / 6; return true;
    case RSVG_UNIT_PX:
      *mm = l.length * 25.4 / css_dpi;
      *in_pixels = true;
      return true;
    default: return false;
  }
}

// Width and height in mm from the root element, with the viewBox's aspect where one is missing.
bool size_of(RsvgHandle *svg, double *w, double *h, bool *in_pixels) {
  gboolean has_w = false, has_h = false, has_box = false;
  RsvgLength lw{}, lh{};
  RsvgRectangle box{};
  rsvg_handle_get_intrinsic_dimensions(svg, &has_w, &lw, &has_h, &lh, &has_box, &box);
  bool w_ok = has_w && millimetres(lw, w, in_pixels);
  bool h_ok = has_h && millimetres(lh, h, in_pixels);
  if (w_ok && h_ok) return true;
  if (!has_box || !(box.width > 0) || !(box.height > 0)) return false;
  if (w_ok) {
    *h = *w * box.height / box.width;
  } else if (h_ok) {
    *w = *h * box.width / box.height;
  } else {
    // The viewBox in user units, which are CSS pixels.
    *w = box.width * 25.4 / css_dpi;
    *h = box.height * 25.4 / css_dpi;
    *in_pixels = true;
  }
  return true;
}

// The raster's size at res for a drawing of w x h mm, and the tiles it is drawn in.
struct geometry {
  double wide = 0, high = 0;  // exact pixels
  bool fits = false;          // within most_pixels a side
  uint32_t nx = 0, ny = 0, tw = 0, th = 0;
  int stride = 0;
};

geometry geometry_of(double w, double h, double res) {
  geometry g;
  g.wide = w / 25.4 * res;
  g.high = h / 25.4 * res;
  g.fits = g.wide + 0.5 < most_pixels && g.high + 0.5 < most_pixels;
  if (!g.fits) return g;
  g.nx = std::max<uint32_t>(1, uint32_t(g.wide + 0.5));
  g.ny = std::max<uint32_t>(1, uint32_t(g.high + 0.5));
  g.tw = std::min(g.nx, tile_side);
  g.th = std::min(g.ny, tile_side);
  g.stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(g.tw));
  return g;
}

// What the renderer sends on its channel, each a kind byte and its fields.
enum record : char {
  refused = 'R',  // a refusal line: its length (uint32) and text
  sized = 'H',    // the drawing's size (header below)
  tile = 'T',     // x, y, columns, rows (uint32), then columns x rows grey bytes
  done = 'D',
};

struct header {
  uint8_t has_size, in_pixels;
  double w, h;  // mm
  double image_bytes;
  uint32_t image_w, image_h;
};

// --- The child -------------------------------------------------------------------------------

void send(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    p += n;
    size -= size_t(n);
  }
}

void send_refusal(int fd, const std::string &line) {
  const char k = refused;
  const uint32_t n = uint32_t(line.size());
  send(fd, &k, 1);
  send(fd, &n, sizeof n);
  send(fd, line.data(), n);
}

// The drawing's bytes, a gzip-compressed one (.svgz) decompressed; false when unreadable.
bool drawing_bytes(const char *name, std::string *out) {
  FILE *f = fopen(name, "rb");
  if (!f) return false;
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  const bool read_ok = !ferror(f);
  fclose(f);
  if (!read_ok) return false;
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b) {
    *out = std::move(bytes);
    return true;
  }
  GInputStream *raw = g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr);
  GZlibDecompressor *z = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream *in = g_converter_input_stream_new(raw, G_CONVERTER(z));
  gssize got;
  out->clear();
  while ((got = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr)) > 0) out->append(buf, size_t(got));
  g_object_unref(in);
  g_object_unref(z);
  g_object_unref(raw);
  // A broken stream is librsvg's to judge: it gets the bytes as they are.
  if (got < 0) *out = std::move(bytes);
  return true;
}

// Address space the process holds now, in bytes.
double address_space() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  if (fscanf(f, "%lu", &pages) != 1) pages = 0;
  fclose(f);
  return double(pages) * double(sysconf(_SC_PAGESIZE));
}

// Parses and renders name in the child: sends its size, waits until go is closed, then sends
// every tile and done; or sends one refusal.
void render(int out, int go, const char *name, double res, int over_white, double limit) {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  struct rlimit none {
    0, 0
  };
  setrlimit(RLIMIT_CORE, &none);
  if (limit > 0) {
    const double most = address_space() + limit + reserved_beyond;
    if (most < double(RLIM_INFINITY)) {
      struct rlimit as {
        rlim_t(most), rlim_t(most)
      };
      setrlimit(RLIMIT_AS, &as);
    }
  }
  std::string bytes;
  if (!drawing_bytes(name, &bytes)) {
    send_refusal(out, kel::printed(MSG_CANT_OPEN, name));
    return;
  }
  kel::svg_document d = kel::prepare_svg(name, bytes);
  bytes = std::string();
  if (d.parsed && !d.refusal.empty()) {
    send_refusal(out, d.refusal);
    return;
  }
  handle h;
  {
    error e;
    GInputStream *in = g_memory_input_stream_new_from_data(d.text.data(), gssize(d.text.size()), nullptr);
    GFile *base = g_file_new_for_path(name);
    h.svg = rsvg_handle_new_from_stream_sync(in, base, RSVG_HANDLE_FLAGS_NONE, nullptr, &e.e);
    g_object_unref(base);
    g_object_unref(in);
    if (!h.svg) {
      send_refusal(out, kel::printed(MSG_SVG_ERROR, name, e.message()));
      return;
    }
  }
  // What libxml2 alone could not read was not checked: refused, though librsvg took it.
  if (!d.parsed) {
    send_refusal(out, kel::printed(MSG_SVG_ERROR, name, d.refusal.c_str()));
    return;
  }
  // Lengths inside the drawing (a stroke width of 0.2mm) keep their CSS meaning; the raster's
  // resolution comes from the viewport alone.
  rsvg_handle_set_dpi(h.svg, css_dpi);
  header hd{};
  bool in_pixels = false;
  hd.has_size =
      size_of(h.svg, &hd.w, &hd.h, &in_pixels) && hd.w > 0 && hd.h > 0 && std::isfinite(hd.w) && std::isfinite(hd.h);
  hd.in_pixels = in_pixels;
  hd.image_bytes = d.image_bytes;
  hd.image_w = d.image_w;
  hd.image_h = d.image_h;
  const char k = sized;
  send(out, &k, 1);
  send(out, &hd, sizeof hd);
  char c;
  while (read(go, &c, 1) < 0 && errno == EINTR) {
  }
  if (!hd.has_size) return;
  const geometry g = geometry_of(hd.w, hd.h, res);
  if (!g.fits) return;

  const RsvgRectangle viewport{0, 0, g.wide, g.high};
  const uint32_t lift = over_white ? 255 : 0;  // what a transparent pixel adds to each channel
  std::vector<unsigned char> grey(size_t(g.tw) * g.th);
  for (uint32_t ty = 0; ty < g.ny; ty += g.th) {
    for (uint32_t tx = 0; tx < g.nx; tx += g.tw) {
      surface t;
      t.s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(g.tw), int(g.th));
      t.cr = cairo_create(t.s);
      if (cairo_status(t.cr) != CAIRO_STATUS_SUCCESS) {
        send_refusal(out, kel::printed(MSG_SVG_CAIRO, name, cairo_status_to_string(cairo_status(t.cr))));
        return;
      }
      cairo_translate(t.cr, -double(tx), -double(ty));
      error e;
      if (!rsvg_handle_render_document(h.svg, t.cr, &viewport, &e.e)) {
        send_refusal(out, kel::printed(MSG_SVG_ERROR, name, e.message()));
        return;
      }
      cairo_surface_flush(t.s);
      const unsigned char *data = cairo_image_surface_get_data(t.s);
      const uint32_t rows = std::min(g.th, g.ny - ty), cols = std::min(g.tw, g.nx - tx);
      for (uint32_t i = 0; i < rows; ++i) {
        // Premultiplied ARGB in native order: over black a channel is as stored, over white it
        // gains what the alpha leaves uncovered.
        const uint32_t *p = reinterpret_cast<const uint32_t *>(data + size_t(i) * g.stride);
        unsigned char *o = grey.data() + size_t(i) * cols;
        for (uint32_t j = 0; j < cols; ++j) {
          uint32_t px = p[j], a = px >> 24, add = lift ? 255 - a : 0;
          o[j] =
              static_cast<unsigned char>((((px >> 16) & 255) + add + ((px >> 8) & 255) + add + (px & 255) + add) / 3);
        }
      }
      const char tk = tile;
      const uint32_t place[4] = {tx, ty, cols, rows};
      send(out, &tk, 1);
      send(out, place, sizeof place);
      send(out, grey.data(), size_t(cols) * rows);
    }
  }
  const char dk = done;
  send(out, &dk, 1);
}

// The child's whole life. An exception (a panic of the renderer unwinding) must not reach the
// caller's frames, which the child shares: it ends the child as an abort does.
[[noreturn]] void render_child(int out, int go, const char *name, double res, int over_white, double limit) {
  try {
    render(out, go, name, res, over_white, limit);
  } catch (...) {
    signal(SIGABRT, SIG_DFL);
    abort();
  }
  _exit(0);
}

// --- The parent ------------------------------------------------------------------------------

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double time_limit() {
  const char *s = getenv("KEL_SVG_TIME_LIMIT");
  if (s && *s) {
    char *end = nullptr;
    double t = strtod(s, &end);
    if (*end == '\0' && t > 0 && std::isfinite(t)) return t;
  }
  return default_seconds;
}

// The renderer as the parent sees it: its channel, its standard error (passed on to ours as it
// comes), the go it waits for, and the time it has. Stopped (killed and reaped) before any
// refusal, and when unwound.
struct renderer {
  const char *name;
  pid_t pid = -1;
  int data = -1, err = -1, go = -1;
  double deadline = 0, limit = 0;

  ~renderer() { stop(); }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    drain(false);
    for (int *fd : {&data, &err, &go}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  // Passes on what the renderer wrote to standard error: what is there now, or with to_end
  // everything until it closes.
  void drain(bool to_end) {
    while (err >= 0) {
      pollfd p{err, POLLIN, 0};
      if (!to_end && poll(&p, 1, 0) <= 0) return;
      if (!forward()) return;
    }
  }

  bool forward() {
    char buf[4096];
    ssize_t n = read(err, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      close(err);
      err = -1;
      return false;
    }
    fflush(kel::reports());
    fflush(kel::messages());
    fwrite(buf, 1, size_t(n), stderr);
    fflush(stderr);
    return true;
  }

  // Fills size bytes from the channel; refuses on the time limit and when the renderer ends
  // without finishing.
  void take(void *to, size_t size) {
    char *p = static_cast<char *>(to);
    while (size > 0) {
      const double left = deadline - seconds_now();
      if (left <= 0) {
        stop();
        kel::fatal(MSG_SVG_TIME, name, limit);
      }
      pollfd fds[2] = {{data, POLLIN, 0}, {err, POLLIN, 0}};
      int ready = poll(fds, err >= 0 ? 2 : 1, int(std::ceil(std::min(left, 3600.0) * 1000)));
      if (ready < 0 && errno != EINTR) ended();
      if (ready <= 0) continue;
      if (err >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) forward();
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(data, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended();
      p += n;
      size -= size_t(n);
    }
  }

  // The renderer closed its channel early: it crashed, or ended on its own.
  [[noreturn]] void ended() {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    drain(true);
    stop();
    if (WIFSIGNALED(status)) kel::fatal(MSG_SVG_SIGNAL, name, WTERMSIG(status));
    kel::fatal(MSG_SVG_EXIT, name, WIFEXITED(status) ? WEXITSTATUS(status) : status);
  }

  [[noreturn]] void refuse_with(const std::string &line) {
    stop();
    kel::fatal("%s", line.c_str());
  }

  // The renderer's own refusal: its length, then its line.
  [[noreturn]] void refused_line() {
    uint32_t n = 0;
    take(&n, sizeof n);
    std::string line(n, '\0');
    take(&line[0], n);
    refuse_with(line);
  }
};

}  // namespace

void kel_read_svg(kel_vars *v, const char *name, float dpi, int over_white) {
  FILE *probe = fopen(name, "rb");
  if (!probe) kel::fatal(MSG_CANT_OPEN, name);
  fclose(probe);
  const double res = dpi > 0 ? double(dpi) : default_dpi;

  renderer r;
  r.name = name;
  r.limit = time_limit();
  int data[2], err[2], go[2];
  if (pipe2(data, O_CLOEXEC) != 0) kel::fatal(MSG_SVG_CHILD, name, strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(data[0]);
    close(data[1]);
    kel::fatal(MSG_SVG_CHILD, name, strerror(errno));
  }
  if (pipe2(go, O_CLOEXEC) != 0) {
    for (int fd : {data[0], data[1], err[0], err[1]}) close(fd);
    kel::fatal(MSG_SVG_CHILD, name, strerror(errno));
  }
  const double memory = kel::memory_limit();
  fflush(nullptr);
  r.pid = fork();
  if (r.pid == 0) {
    close(data[0]);
    close(err[0]);
    close(go[1]);
    dup2(err[1], 2);
    close(err[1]);
    render_child(data[1], go[0], name, res, over_white, memory);
  }
  const int fork_error = errno;
  close(data[1]);
  close(err[1]);
  close(go[0]);
  r.data = data[0];
  r.err = err[0];
  r.go = go[1];
  if (r.pid < 0) {
    r.stop();
    kel::fatal(MSG_SVG_CHILD, name, strerror(fork_error));
  }
  r.deadline = seconds_now() + r.limit;

  char k = 0;
  r.take(&k, 1);
  if (k == refused) r.refused_line();
  if (k != sized) r.ended();
  header hd{};
  r.take(&hd, sizeof hd);
  r.drain(false);
  if (!hd.has_size) r.refuse_with(kel::printed(MSG_SVG_NO_SIZE, name));
  const double w = hd.w, hgt = hd.h;
  if (hd.in_pixels) kel::notice(MSG_SVG_PIXELS, name, w, hgt);

  // The drawing's size in pixels at res, exact, then rounded to whole pixels.
  const geometry g = geometry_of(w, hgt, res);
  if (!g.fits) {
    r.stop();
    kel::fatal(MSG_SVG_RASTER, name, res, g.wide, g.high);
  }
  const uint32_t nx = g.nx, ny = g.ny;
  const double raster = kel::raster_bytes(nx, ny) + double(g.stride) * g.th;
  if (!kel::affordable(raster)) r.stop();
  kel::afford(raster, MSG_NEED_IMAGE, name, nx, ny);
  if (!kel::affordable(raster + hd.image_bytes)) r.stop();
  kel::afford(raster + hd.image_bytes, MSG_NEED_SVG_IMAGES, name, nx, ny, hd.image_w, hd.image_h);

  kel_vars s = kel::drawing_grid(v, nx, ny, res);

  close(r.go);
  r.go = -1;
  std::vector<unsigned char> grey(size_t(g.tw) * g.th);
  for (;;) {
    r.take(&k, 1);
    if (k == done) break;
    if (k == refused) r.refused_line();
    uint32_t place[4];
    if (k != tile) r.ended();
    r.take(place, sizeof place);
    const uint32_t tx = place[0], ty = place[1], cols = place[2], rows = place[3];
    if (tx >= nx || ty >= ny || cols > std::min(g.tw, nx - tx) || rows > std::min(g.th, ny - ty)) r.ended();
    r.take(grey.data(), size_t(cols) * rows);
    for (uint32_t i = 0; i < rows; ++i) {
      uint32_t *out = s.array[ty + i] + tx;
      const unsigned char *in = grey.data() + size_t(i) * cols;
      for (uint32_t j = 0; j < cols; ++j) out[j] = in[j];
    }
  }
  int status = 0;
  while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.pid = -1;
  r.drain(true);
  r.stop();
  *v = s;

  kel::report("read %s\n", name);
  kel::report("   drawing: %g x %g mm\n", w, hgt);
  kel::report("   bit depth: %d\n", int(v->bit_depth));
  kel::report("   x pixels: %u, y pixels: %u\n", v->nx, v->ny);
  kel::report("   resolution: %g dpi\n", res);
  kel::report("   dx: %f mm, dy: %f mm\n", v->dx, v->dy);
}
