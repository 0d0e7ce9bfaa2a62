// How the kel command talks: see talk.h.
#include "kel_cli/talk.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <string>

namespace cli {

namespace {

using clock = std::chrono::steady_clock;
clock::time_point last = clock::now();
bool loud = false;
FILE *report_stream = stdout;  // where the toolkit's reports go: stdout, or nowhere when quiet

// The progress line: "kel: STAGE  42 %", redrawn only when the percentage changes and wiped
// when the stage ends, so that the next line starts on a clean row.
void draw(const char *stage, double fraction, void *) {
  static int shown = -1;
  static int width = 0;
  if (fraction >= 1) {
    fprintf(stderr, "\r%*s\r", width, "");
    shown = -1;
    return;
  }
  const int percent = static_cast<int>(fraction * 100);
  if (percent == shown) return;
  shown = percent;
  width = fprintf(stderr, "\rkel: %s %3d %%", stage, percent) - 1;
}

void silent(const char *, double, void *) {}

// The toolkit's stages, shown as the command's own.
void shown(const char *text, void *) { stage("%s", text); }

// printf's text of fmt, of any length.
std::string formatted(const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

}  // namespace

void talk_plainly() {
  kel_text_streams(stdout, stderr);
  report_stream = stdout;
  // Without a handler the toolkit would print its column counter; on a file or a pipe nothing
  // at all is shown.
  kel_progress_handler(isatty(2) ? draw : silent, nullptr);
}

void be_quiet() {
  kel_text_streams(nowhere(), stderr);
  report_stream = nowhere();
  kel_progress_handler(silent, nullptr);
}

void be_verbose() {
  loud = true;
  kel_stage_handler(shown, nullptr);
}

bool verbose() { return loud; }

void stage(const char *fmt, ...) {
  if (!loud) return;
  const clock::time_point now = clock::now();
  va_list ap;
  va_start(ap, fmt);
  char text[512];
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  kel_notice("kel: %s (%.2f s)\n", text, std::chrono::duration<double>(now - last).count());
  last = clock::now();
}

void report(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = formatted(fmt, ap);
  va_end(ap);
  kel_report("%s", text.c_str());
}

void notice(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = formatted(fmt, ap);
  va_end(ap);
  kel_notice("%s", text.c_str());
}

std::string refusal(const std::function<void()> &f) {
  // Put back on the way out, whatever f throws.
  struct restore {
    ~restore() {
      kel_fatal_throw(false);
      kel_text_streams(report_stream, stderr);
    }
  } streams;
  kel_text_streams(report_stream, nowhere());
  kel_fatal_throw(true);
  try {
    f();
  } catch (const kel_error &e) {
    const std::string line = e.what(), oops = "kel: oops -- ";
    return line.compare(0, oops.size(), oops) == 0 ? line.substr(oops.size()) : line;
  }
  return "";
}

void path_stage(const char *verb, const std::string &name, const kel_vars &v) {
  if (!loud) return;
  unsigned long segments, points;
  count(v.path, &segments, &points);
  stage("%s %s, %lu segments, %lu points", verb, name.c_str(), segments, points);
}

FILE *nowhere() {
  static FILE *sink = fopen("/dev/null", "w");
  return sink;
}

void count(const kel_path_type *path, unsigned long *segments, unsigned long *points) {
  *segments = *points = 0;
  if (!path) return;
  for (const kel_segment_type *s = path->first; s; s = s->next) {
    *segments += s->first != nullptr;
    for (const kel_point_type *p = s->first; p; p = p->next) ++*points;
  }
}

}  // namespace cli
