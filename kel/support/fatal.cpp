#include "kel/support/fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kel/kel.h"

namespace {
bool throwing = false;
kel::pending_file *pending = nullptr;
}  // namespace

void kel_fatal_throw(bool enable) { throwing = enable; }

namespace kel {

void register_pending(pending_file *f) {
  f->next = pending;
  pending = f;
}

void unregister_pending(pending_file *f) {
  for (pending_file **p = &pending; *p; p = &(*p)->next)
    if (*p == f) {
      *p = f->next;
      return;
    }
}

void fatal(const char *fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (throwing) throw kel_error(text);
  for (pending_file *f = pending; f; f = f->next)
    if (f->temp) unlink(f->temp);
  exit(-1);
}

}  // namespace kel
