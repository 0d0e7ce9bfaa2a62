// The block every buffered writer formats its commands into before handing them to its output.
// A writer names the longest command it puts into the block in one piece and makes room before
// every command, so no input, however long its numbers, can run past the block:
//   if (q > limit) q = block.flush(q);
#ifndef KEL_SUPPORT_BLOCK_H
#define KEL_SUPPORT_BLOCK_H

#include <cstddef>
#include <vector>

#include "kel/support/output.h"

namespace kel {

// Bytes of a writer's block: 1 MiB, or what set_block_size chose. Tests and fuzz targets choose
// a few bytes, so that every output crosses many blocks; 0 restores the default. Not for
// library users: the setting is read when a writer starts.
size_t block_size();
void set_block_size(size_t bytes);

class command_block {
 public:
  // A block of block_size() bytes, or of longest when that is more.
  command_block(output &out, size_t longest);
  command_block(const command_block &) = delete;
  command_block &operator=(const command_block &) = delete;

  char *begin() { return data_.data(); }
  // The last place a command may start: a writer whose fill has gone past it flushes before
  // the next command. Writers keep it in a local, as stores through their char pointer could
  // otherwise change it as far as the compiler knows, and it would be reloaded every time.
  char *limit() const { return limit_; }
  char *flush(char *q);  // writes begin() to q; returns begin()

 private:
  output &out_;
  std::vector<char> data_;
  char *limit_;  // the last place a command may start
};

}  // namespace kel

#endif
