/*
 * Serves reads from one heap buffer: pos_ to end_ is the unread part, and refill overwrites it, so
 * it must be used up first.
 */
#include "kel/support/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kel/support/fatal.h"

namespace kel {

namespace {
constexpr size_t buffer_size = 256 * 1024;
}

input::input(const char *name) : name_(name) {
  fd_ = open(name, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fatal(MSG_CANT_OPEN, name);
  buffer_ = static_cast<char *>(malloc(buffer_size));
  // The destructor does not run when a constructor throws, so the descriptor is closed before
  // fatal.
  if (!buffer_) {
    ::close(fd_);
    fatal(MSG_NO_MEMORY, buffer_size);
  }
  pos_ = end_ = buffer_;
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

input::~input() {
  ::close(fd_);
  free(buffer_);
}

bool input::refill() {
  ssize_t n;
  do {
    n = ::read(fd_, buffer_, buffer_size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fatal(MSG_CANT_READ, name_.c_str());
  pos_ = buffer_;
  end_ = buffer_ + n;
  return n > 0;
}

size_t input::read(void *data, size_t size) {
  char *out = static_cast<char *>(data);
  size_t done = 0;
  while (done < size) {
    if (pos_ == end_ && !refill()) break;
    size_t n = static_cast<size_t>(end_ - pos_);
    // Starting empty, a 300 KiB request takes 256 KiB from a full buffer, then 44 KiB after
    // another refill.
    if (n > size - done) n = size - done;
    memcpy(out + done, pos_, n);
    pos_ += n;
    done += n;
  }
  return done;
}

}  // namespace kel
