#include "kel/support/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

namespace kel {

namespace {
constexpr size_t buffer_size = 1 << 20;
}

output::output(const char *name, const char *prefix) : name_(name), prefix_(prefix) {
  struct stat st;
  int fd;
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
    fd = open(name, O_WRONLY | O_TRUNC | O_CLOEXEC);
  } else {
    std::string dir = name_, base = name_;
    size_t slash = name_.rfind('/');
    if (slash == std::string::npos) {
      dir = "";
    } else {
      dir = name_.substr(0, slash + 1);
      base = name_.substr(slash + 1);
    }
    temp_ = dir + "." + base + ".XXXXXX";
    fd = mkstemp(&temp_[0]);
    if (fd < 0) {
      temp_.clear();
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
  if (!temp_.empty()) {
    pending_.temp = temp_.c_str();
    register_pending(&pending_);
  }
}

output::~output() {
  if (file_) fclose(file_);
  file_ = nullptr;
  discard();
}

void output::discard() {
  if (!temp_.empty()) {
    unregister_pending(&pending_);
    unlink(temp_.c_str());
    temp_.clear();
  }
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
  if (ok && !temp_.empty()) {
    ok = rename(temp_.c_str(), name_.c_str()) == 0;
    if (ok) {
      unregister_pending(&pending_);
      temp_.clear();
    }
  }
  if (!ok) failed();
}

}  // namespace kel
