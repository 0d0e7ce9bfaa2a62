#include "kel/support/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>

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

// The folder part of a path, with its slash; empty for a name in the working folder.
std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Syncs the folder that holds path, so that a rename in it is on the disk; the error number, or
// 0 (also where the file system cannot sync a folder).
int sync_folder(const std::string &path) {
  const std::string dir = folder_of(path);
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;  // a folder one may write but not read: nothing to sync it through
  const int error = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP ? 0 : errno;
  ::close(fd);
  return error;
}

// Removes the temporary files of target (".BASE.PID.XXXXXX" in its folder) whose process is
// gone: what a killed run left. Those of live processes, and every other file, stay.
void remove_stale(const std::string &dir, const std::string &base) {
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const std::string start = "." + base + ".";
  while (const dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    // The process id: digits, then a dot and the six characters mkstemp made.
    if (n.size() < start.size() + 8 || n.compare(0, start.size(), start) != 0) continue;
    const size_t end = n.size() - 7;
    if (n[end] != '.' || end <= start.size()) continue;
    const std::string digits = n.substr(start.size(), end - start.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stol(digits));
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string file = dir + n;
    struct stat st;
    if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(file.c_str());
  }
  closedir(d);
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

bool same_output(const std::string &a, const std::string &b) {
  if (a == "-" || b == "-") return a == b;
  if (same_file(a.c_str(), b.c_str())) return true;
  // The last link followed by hand: weakly_canonical leaves a link to a file not made yet as it is.
  auto where = [](const std::string &name, std::error_code &e) {
    const std::string end = resolve(name);
    return std::filesystem::weakly_canonical(std::filesystem::absolute(end.empty() ? name : end, e), e);
  };
  std::error_code ea, eb;
  const std::filesystem::path pa = where(a, ea), pb = where(b, eb);
  return !ea && !eb && pa == pb;
}

output::output(const char *name, const char *prefix) : name_(name), prefix_(prefix) {
  if (name_ == "-") {
    const int fd = dup(STDOUT_FILENO);
    if (fd < 0 || !(file_ = fdopen(fd, "w"))) {
      if (fd >= 0) ::close(fd);
      fatal(MSG_OUTPUT_CANT_OPEN, prefix, name);
    }
    setvbuf(file_, nullptr, _IOFBF, buffer_size);
    return;
  }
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
    const std::string dir = folder_of(target_), base = target_.substr(dir.size());
    remove_stale(dir, base);
    temp_ = dir + "." + base + "." + std::to_string(getpid()) + ".XXXXXX";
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

void output::failed() { failed(errno); }

namespace {
[[noreturn]] void cant_write(const char *prefix, const char *name, int error) {
  if (error && strcmp(prefix, KEL_OOPS) == 0) fatal(MSG_OUTPUT_CANT_WRITE_WHY, prefix, name, strerror(error));
  fatal(MSG_OUTPUT_CANT_WRITE, prefix, name);
}
}  // namespace

void output::failed(int error) {
  if (file_) fclose(file_);
  file_ = nullptr;
  discard();
  cant_write(prefix_, name_.c_str(), error);
}

void output::close() {
  errno = 0;
  bool ok = fflush(file_) == 0 && !ferror(file_);
  // A temporary file reaches the disk before its name replaces the target's.
  if (ok && slot_ >= 0 && fsync(fileno(file_)) != 0) ok = false;
  int error = ok ? 0 : errno;
  FILE *f = file_;
  file_ = nullptr;
  if (fclose(f) != 0 && ok) {
    ok = false;
    error = errno;
  }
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
      error = sync_folder(target_);
      ok = error == 0;
    } else {
      error = errno;
    }
  }
  if (!ok) failed(error);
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
      const int error = errno;
      const std::string name = h.name;
      const char *prefix = h.prefix;
      drop();
      cant_write(prefix, name.c_str(), error);
    }
    pending[h.slot].store(nullptr);
    const std::string name = h.name, target = h.target;
    const char *prefix = h.prefix;
    held_.pop_front();
    if (const int error = sync_folder(target)) cant_write(prefix, name.c_str(), error);
  }
}

}  // namespace kel

bool kel_same_file(const char *a, const char *b) { return kel::same_file(a, b); }
