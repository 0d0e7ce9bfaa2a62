#include "kel/support/text.h"

#include <cstdarg>

#include "kel/kel.h"

namespace {
// Null stands for stdout, which is not a constant that a static could be initialised with.
FILE *report_stream = nullptr;
FILE *message_stream = nullptr;
kel_progress_function *progress_handler = nullptr;
void *progress_context = nullptr;

// Flushes the stream the text is not going to, when the two differ.
void before(FILE *to) {
  FILE *other = to == kel::reports() ? kel::messages() : kel::reports();
  if (other != to) fflush(other);
}
}  // namespace

void kel_text_streams(FILE *reports, FILE *messages) {
  fflush(kel::reports());
  fflush(kel::messages());
  report_stream = reports;
  message_stream = messages;
}

void kel_progress_handler(kel_progress_function *handler, void *context) {
  progress_handler = handler;
  progress_context = handler ? context : nullptr;
}

namespace kel {

FILE *reports() { return report_stream ? report_stream : stdout; }
FILE *messages() { return message_stream ? message_stream : stdout; }

namespace {
void print(FILE *to, const char *fmt, va_list ap) {
  before(to);
  vfprintf(to, fmt, ap);
}
}  // namespace

void report(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print(reports(), fmt, ap);
  va_end(ap);
}

void notice(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print(messages(), fmt, ap);
  va_end(ap);
}

void progress(const char *text, size_t size) {
  FILE *to = messages();
  before(to);
  fwrite(text, 1, size, to);
}

bool progress_fraction(const char *stage, double fraction) {
  if (!progress_handler) return false;
  progress_handler(stage, fraction, progress_context);
  return true;
}

}  // namespace kel
