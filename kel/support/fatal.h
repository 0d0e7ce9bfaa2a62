// The one way to fail: print one line on stdout, flush, and end the process with status -1,
// or throw kel_error when a test or fuzz target asked for it.
#ifndef KEL_SUPPORT_FATAL_H
#define KEL_SUPPORT_FATAL_H

#include <cstddef>

#include "kel/support/messages.h"

namespace kel {

// fmt is one of the MSG_ texts, ending with its line end.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Output files still being written, so that an exit through fatal removes their temporary
// files (unwinding does it through destructors when fatal throws).
struct pending_file {
  const char *temp;  // temporary name to remove, or null
  pending_file *next;
};
void register_pending(pending_file *f);
void unregister_pending(pending_file *f);

}  // namespace kel

#endif
