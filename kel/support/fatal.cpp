/*
 * Ends a failed run: the message is measured, formatted and printed, then either thrown as
 * kel_error or followed by cleanup and exit.
 */
#include "kel/support/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kel/kel.h"
#include "kel/support/output.h"

namespace {
bool throwing = false;
}  // namespace

void kel_fatal_throw(bool enable) { throwing = enable; }

namespace kel {

void fatal(const char *fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the formatting pass needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  FILE *to = messages();
  // Pending report text goes out ahead of the failure message.
  if (reports() != to) fflush(reports());
  fputs(text.c_str(), to);
  fflush(to);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (throwing) throw kel_error(text);
  remove_pending_outputs();
  exit(-1);
}

}  // namespace kel

// Passed through %s, a percent sign in line prints as itself.
void kel_refuse(const std::string &line) { kel::fatal(KEL_OOPS "%s\n", line.c_str()); }
