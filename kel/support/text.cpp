/*
 * Keeps the process-wide choice of output streams and handlers, and formats the text sent to them.
 * The print functions of both interfaces meet in print_to, which flushes the other stream before
 * writing; progress does the same for raw bytes. Progress fractions and stage lines go to a
 * handler instead, if one is set.
 */
#include "kel/support/text.h"

#include <cstdarg>

#include "kel/kel.h"

namespace {
// Null stands for stdout, which is not a constant that a static could be initialised with.
FILE *report_stream = nullptr;
FILE *message_stream = nullptr;
kel_progress_function *progress_handler = nullptr;
kel_stage_function *stage_handler = nullptr;
void *stage_context = nullptr;
void *progress_context = nullptr;

// Flushes the stream the text is not going to, when the two differ.
void before(FILE *to) {
  // With both on stdout, other equals to and nothing is flushed.
  FILE *other = to == kel::reports() ? kel::messages() : kel::reports();
  if (other != to) fflush(other);
}
}  // namespace

void kel_text_streams(FILE *reports, FILE *messages) {
  // Text buffered for the old streams must leave before anything is written to the new ones.
  // Passing null puts a stream back to stdout.
  fflush(kel::reports());
  fflush(kel::messages());
  report_stream = reports;
  message_stream = messages;
}

void kel_progress_handler(kel_progress_function *handler, void *context) {
  progress_handler = handler;
  // Removing the handler drops its context too, so no stale pointer is kept.
  progress_context = handler ? context : nullptr;
}

void kel_stage_handler(kel_stage_function *handler, void *context) {
  stage_handler = handler;
  stage_context = handler ? context : nullptr;
}

void kel_report(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kel::print_to(kel::reports(), fmt, ap);
  va_end(ap);
}

void kel_notice(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kel::print_to(kel::messages(), fmt, ap);
  va_end(ap);
}

namespace kel {

FILE *reports() { return report_stream ? report_stream : stdout; }
FILE *messages() { return message_stream ? message_stream : stdout; }

// vfprintf uses up ap, so a caller may do nothing more with it than va_end.
void print_to(FILE *to, const char *fmt, va_list ap) {
  before(to);
  vfprintf(to, fmt, ap);
}

void report(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_to(reports(), fmt, ap);
  va_end(ap);
}

void notice(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_to(messages(), fmt, ap);
  va_end(ap);
}

void progress(const char *text, size_t size) {
  FILE *to = messages();
  before(to);
  // The text is sized and is not a format, so it needs no closing null and a percent sign prints
  // as itself.
  fwrite(text, 1, size, to);
}

bool progress_fraction(const char *stage, double fraction) {
  if (!progress_handler) return false;
  progress_handler(stage, fraction, progress_context);
  return true;
}

std::string printed(const char *fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the writing pass needs its own copy. For "%d" with 123 the
  // first gives 3; the second is allowed 4 bytes, the last for the closing null. An error or empty
  // text gives an empty string.
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(&s[0], s.size() + 1, fmt, again);
  va_end(again);
  return s;
}

std::string shown(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

bool staging() { return stage_handler != nullptr; }

void stage(const char *fmt, ...) {
  if (!stage_handler) return;
  va_list ap;
  va_start(ap, fmt);
  char text[512];
  // A longer line is cut to 511 characters. The buffer is local, so the handler must copy what it
  // wants to keep.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  stage_handler(text, stage_context);
}

void drop_reports(bool drop) {
  // Opened once and kept open for later calls. Passing false changes nothing: without_reports puts
  // the former stream back itself.
  static FILE *sink = fopen("/dev/null", "w");
  if (drop) kel_text_streams(sink, messages());
}

}  // namespace kel
