// The one way to fail: print one line on the messages stream, flush, and end the process with
// status -1, or throw kel_error when a test or fuzz target asked for it.
#ifndef KEL_SUPPORT_FATAL_H
#define KEL_SUPPORT_FATAL_H

#include <cstddef>

#include "kel/support/messages.h"
#include "kel/support/text.h"

namespace kel {

// fmt is one of the MSG_ texts, ending with its line end. Before the process ends, the
// temporary files of outputs still being written are removed (unwinding does it through
// their destructors when fatal throws).
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kel

#endif
