// Every writer writes through this: a temporary file beside the target, renamed over it only
// once the whole file has been written and closed without error, so a refused or failed write
// leaves no half-written file and never clobbers an existing one. A target that is not a
// regular file (a terminal, a pipe, /dev/stdout) is written directly.
#ifndef KEL_SUPPORT_OUTPUT_H
#define KEL_SUPPORT_OUTPUT_H

#include <cstdio>
#include <string>

#include "kel/support/fatal.h"

namespace kel {

class output {
 public:
  // Opens the target; "can't open" when it cannot be created. The failure lines begin with
  // prefix: the toolkit's "kel: oops -- " by default, the converter's "tolvar: ".
  explicit output(const char *name, const char *prefix = KEL_OOPS);
  ~output();  // an output never closed is removed
  output(const output &) = delete;
  output &operator=(const output &) = delete;

  FILE *file() { return file_; }  // fully buffered
  void write(const void *data, size_t size) {
    if (fwrite(data, 1, size, file_) != size) failed();
  }
  void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  // Flushes and closes, checks every error, renames into place; "can't write" on any failure,
  // with the temporary file removed.
  void close();
  [[noreturn]] void failed();

 private:
  std::string name_, temp_;
  const char *prefix_;
  FILE *file_ = nullptr;
  pending_file pending_{nullptr, nullptr};
  void discard();
};

}  // namespace kel

#endif
