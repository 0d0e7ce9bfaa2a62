// Buffered sequential reading of a file by name, in fixed-size blocks, so a large input costs
// no more resident memory than its buffer. Closed on every path.
#ifndef KEL_SUPPORT_INPUT_H
#define KEL_SUPPORT_INPUT_H

#include <cstddef>
#include <string>

namespace kel {

class input {
 public:
  // Opens name; fatal "can't open %s" when it cannot be opened.
  explicit input(const char *name);
  ~input();
  input(const input &) = delete;
  input &operator=(const input &) = delete;

  // Next character, or -1 at the end of the file.
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_++);
  }
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  void unget() { --pos_; }  // only directly after a get() that returned a character

  // Up to size bytes into data; returns the number read (short only at the end of the file).
  size_t read(void *data, size_t size);

  const char *&pos() { return pos_; }  // for hot loops: the unread part of the buffer
  const char *end() const { return end_; }
  bool refill();  // false at the end of the file; fatal "can't read %s" on a read error

 private:
  std::string name_;
  int fd_ = -1;
  char *buffer_;
  const char *pos_, *end_;
};

}  // namespace kel

#endif
