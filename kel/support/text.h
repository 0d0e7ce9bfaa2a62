// The toolkit's text settings: where reports, notices, progress and fatal lines go, and who
// takes progress as numbers instead. Reports
// ("read %s", "write %s" and their indented lines) go to the reports stream; notices, progress
// and fatal lines to the messages stream. Both are stdout unless kel_text_streams says
// otherwise; there, bytes and order are those of plain printf calls on stdout.
#ifndef KEL_SUPPORT_TEXT_H
#define KEL_SUPPORT_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "kel/kel.h"

namespace kel {

FILE *reports();
FILE *messages();

// printf to the reports or to the messages stream. While the two are different streams, the
// other one is flushed first, so that on a shared terminal the texts appear in the order made.
void print_to(FILE *to, const char *fmt, va_list ap);
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// size bytes of progress text (no line end of its own) to the messages stream.
void progress(const char *text, size_t size);
// Hands the fraction done of stage to the caller's progress handler; false when none is set,
// and the operation prints its progress text instead.
bool progress_fraction(const char *stage, double fraction);

// printf's text of fmt, of any length.
std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A number as the refusals show it ("%g": 0.04, nan, 1e+30).
std::string shown(double value);

// Whether a stage handler is set (kel_stage_handler), and a stage's line handed to it.
bool staging();
void stage(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs f with the reports dropped (notices and fatal lines still shown), for a step whose own
// report the job replaces with its own.
template <class F>
void without_reports(F f);
void drop_reports(bool drop);

template <class F>
void without_reports(F f) {
  FILE *kept = reports();
  struct restore {
    FILE *kept;
    ~restore() { kel_text_streams(kept, messages()); }
  } r{kept};
  drop_reports(true);
  f();
}

}  // namespace kel

#endif
