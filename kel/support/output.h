// Every writer writes through this: a temporary file beside the target, renamed over it only
// once the whole file has been written and closed without error, so a refused or failed write
// leaves no half-written file and never clobbers an existing one.
// - A target reached through symbolic links is the file at the end of them: the temporary file
//   goes beside that file and replaces it, and the links stay as they are.
// - A target that exists keeps its permission bits, and its owner and group where the system
//   lets the process give them (always as root).
// - A target that is not a regular file (a terminal, a pipe, a device, /dev/stdout on one of
//   these) is written directly, without a temporary file.
// - The temporary files of outputs still open are removed when the process ends through fatal
//   or on SIGINT or SIGTERM (where those still have their default action). A temporary file's
//   name holds its process's id (".NAME.PID.XXXXXX"), so one left by a killed run is removed by
//   the next output to the same target once that process is gone.
// - The temporary file is synced to the disk before it is renamed, and its folder after, so
//   that a power cut right after the write leaves the old file or the whole new one.
// - "-" is standard output, written directly.
#ifndef KEL_SUPPORT_OUTPUT_H
#define KEL_SUPPORT_OUTPUT_H

#include <cstdio>
#include <list>
#include <string>

#include "kel/support/fatal.h"

namespace kel {

class output {
 public:
  // Opens the target; "can't open" when it cannot be created, or when it exists and the
  // process may not write it, as a plain open would refuse. The failure lines begin with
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

  // Flushes, syncs and closes, checks every error, renames into place; "can't write" on any
  // failure, with the temporary file removed.
  void close();
  // "can't write", with the reason errno gives after kel's prefix (the converter's line stays
  // as it was).
  [[noreturn]] void failed();
  [[noreturn]] void failed(int error);

 private:
  std::string name_;    // as given, for the failure lines
  std::string target_;  // the file the temporary one replaces, links followed
  std::string temp_;    // empty when writing directly
  const char *prefix_;
  FILE *file_ = nullptr;
  int slot_ = -1;  // place in the list of temporary files to remove on a signal
  void discard();
  friend class output_set;
};

// Outputs that land together. While a set is open, every output closed on its thread is kept
// complete under its temporary name; commit() then renames them all into place, in the order
// they were closed. A set dropped uncommitted (a refusal, a failed write) removes them, so that
// every target stays as it was. An output written directly (not a regular file) lands at once.
class output_set {
 public:
  output_set();
  ~output_set();
  output_set(const output_set &) = delete;
  output_set &operator=(const output_set &) = delete;
  // "can't write" for a target that cannot be renamed into place, the rest removed.
  void commit();

 private:
  friend class output;
  struct held {
    std::string name, temp, target;
    const char *prefix;
    int slot;
  };
  std::list<held> held_;  // a list: the signal handler's list points at each temp's text
  output_set *outer_;
  void drop();
};

// True when a and b both exist and are one file: the same device and inode, symbolic links
// followed. So "a.path", "./a.path", a link to it and a hard link of it are all the same file
// as a.path. False when either cannot be reached, so a new output is never the same as its input.
bool same_file(const char *a, const char *b);
// The same for the file open on descriptor fd and the file named name; false when fd is not
// open. same_file(1, name) tells whether name is where standard output goes.
bool same_file(int fd, const char *name);

// True when a and b name one output: both "-", the same absolute path once symbolic links of
// the parts that exist are followed and "." and ".." are taken out, or the same file when both
// exist. For outputs that may not exist yet.
bool same_output(const std::string &a, const std::string &b);

// Removes the temporary files of every output still open; async-signal-safe (unlink only).
void remove_pending_outputs();

}  // namespace kel

#endif
