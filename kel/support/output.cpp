#include "kel/support/output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace kel {

namespace {

constexpr size_t buffer_size = 1 << 20;

// Temporary files being written, by name, for the signal handler: a fixed list so that
// removing them needs nothing but loads and unlink. A free slot holds null.
constexpr int slots = 64;
std::atomic<const char *> pending[slots];
static_assert(std::atomic<const char *>::is_always_lock_free, "the signal handler reads the list");

// The set open on this thread, which the outputs closed on it join.
thread_local output_set *open_set = nullptr;

extern "C" void on_signal(int sig) {
  remove_pending_outputs();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Takes over SIGINT and SIGTERM where they still have their default action; a program that
// ignores or handles them keeps its choice.
void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction act = {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, SIGINT);
    sigaddset(&act.sa_mask, SIGTERM);
    sigaction(sig, &act, nullptr);
  }
}

// SIGINT and SIGTERM held back while a temporary file is created and entered in the list, so
// that no signal finds it made but not listed.
struct hold_signals {
  sigset_t saved;
  hold_signals() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
  }
  ~hold_signals() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
};

int claim(const char *temp) {
  for (int i = 0; i < slots; ++i) {
    const char *free_slot = nullptr;
    if (pending[i].compare_exchange_strong(free_slot, temp)) return i;
  }
  return -1;
}

// The file that name leads to through symbolic links (it need not exist); a relative link is
// read from the link's folder. Empty when the links cannot be read or go round in a loop.
std::string resolve(const std::string &name) {
  std::string at = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    char link[PATH_MAX];
    ssize_t n = readlink(at.c_str(), link, sizeof link);
    if (n <= 0 || size_t(n) == sizeof link) return "";
    std::string to(link, size_t(n));
    size_t slash = at.rfind('/');
    if (to[0] != '/' && slash != std::string::npos) to = at.substr(0, slash + 1) + to;
    at = to;
  }
  return "";
}

}  // namespace

void remove_pending_outputs() {
  for (int i = 0; i < slots; ++i)
    if (const char *temp = pending[i].load()) unlink(temp);
}

bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool same_file(int fd, const char *name) {
  struct stat sa, sb;
  return fstat(fd, &sa) == 0 && stat(name, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

output::output(const char *name, const char *prefix) : name_(name), prefix_(prefix) {
  struct stat st;
  const bool exists = stat(name, &st) == 0;
  bool direct = exists && !S_ISREG(st.st_mode);
  if (!direct) {
    target_ = resolve(name_);
    if (target_.empty()) fatal(MSG_OUTPUT_CANT_OPEN, prefix, name);
    struct stat at;
    // A link whose end is no longer the file it leads to (/proc/self/fd/1 on a deleted file)
    // leaves no name to replace: that file is written directly.
    if (exists && (stat(target_.c_str(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino)) direct = true;
  }
  int fd;
  if (direct) {
    fd = open(name, O_WRONLY | O_TRUNC | O_CLOEXEC);
  } else {
    if (exists && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
      fatal(MSG_OUTPUT_CANT_OPEN, prefix, name);
    size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    temp_ = dir + "." + base + ".XXXXXX";
    {
      hold_signals hold;
      install_handlers();
      fd = -1;
      slot_ = claim(temp_.c_str());
      if (slot_ >= 0) fd = mkstemp(&temp_[0]);
    }
    if (fd < 0) {
      // Nothing was made: the name left in the template is not ours to remove.
      if (slot_ >= 0) pending[slot_].store(nullptr);
      slot_ = -1;
      temp_.clear();
    } else if (exists) {
      // Owner and group first: a change of owner clears the set-id bits that fchmod then sets.
      if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not ours to give: the new file stays the process's own.
      }
      fchmod(fd, st.st_mode & 07777);
    } else {
      mode_t mask = umask(0);
      umask(mask);
      fchmod(fd, 0666 & ~mask);
    }
  }
  if (fd < 0) fatal(MSG_OUTPUT_CANT_OPEN, prefix, name);
  file_ = fdopen(fd, "w");
  if (!file_) {
    ::close(fd);
    discard();
    fatal(MSG_OUTPUT_CANT_OPEN, prefix, name);
  }
  setvbuf(file_, nullptr, _IOFBF, buffer_size);
}

output::~output() {
  if (file_) fclose(file_);
  file_ = nullptr;
  discard();
}

// Removes the temporary file, then takes it off the list (a signal in between only removes a
// name that is already gone).
void output::discard() {
  if (slot_ < 0) return;
  unlink(temp_.c_str());
  pending[slot_].store(nullptr);
  slot_ = -1;
  temp_.clear();
}

void output::print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(file_, fmt, ap);
  va_end(ap);
  if (n < 0) failed();
}

void output::failed() {
  if (file_) fclose(file_);
  file_ = nullptr;
  discard();
  fatal(MSG_OUTPUT_CANT_WRITE, prefix_, name_.c_str());
}

void output::close() {
  bool ok = fflush(file_) == 0 && !ferror(file_);
  FILE *f = file_;
  file_ = nullptr;
  if (fclose(f) != 0) ok = false;
  if (ok && slot_ >= 0 && open_set) {
    // Kept for the set: the signal handler's entry moves to the set's copy of the name.
    output_set::held &h = open_set->held_.emplace_back(output_set::held{name_, temp_, target_, prefix_, slot_});
    pending[slot_].store(h.temp.c_str());
    slot_ = -1;
    temp_.clear();
    return;
  }
  if (ok && slot_ >= 0) {
    ok = rename(temp_.c_str(), target_.c_str()) == 0;
    if (ok) {
      pending[slot_].store(nullptr);
      slot_ = -1;
      temp_.clear();
    }
  }
  if (!ok) failed();
}

output_set::output_set() : outer_(open_set) { open_set = this; }

output_set::~output_set() {
  open_set = outer_;
  drop();
}

// Removes each kept file, then takes it off the signal handler's list.
void output_set::drop() {
  for (held &h : held_) {
    unlink(h.temp.c_str());
    pending[h.slot].store(nullptr);
  }
  held_.clear();
}

void output_set::commit() {
  open_set = outer_;
  while (!held_.empty()) {
    held &h = held_.front();
    if (rename(h.temp.c_str(), h.target.c_str()) != 0) {
      const std::string name = h.name;
      const char *prefix = h.prefix;
      drop();
      fatal(MSG_OUTPUT_CANT_WRITE, prefix, name.c_str());
    }
    pending[h.slot].store(nullptr);
    held_.pop_front();
  }
}

}  // namespace kel

bool kel_same_file(const char *a, const char *b) { return kel::same_file(a, b); }
