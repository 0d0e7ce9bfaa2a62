// The block every buffered writer formats its commands into before handing them to its output.
// A writer names the longest command it puts into the block in one piece and asks for room
// before every command, so no input, however long its numbers, can run past the block.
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
  // Where a command of at most longest bytes may go when the block's fill ends at q: q itself
  // when it fits, otherwise the block's start after the fill has been written out.
  char *room(char *q) { return q <= limit_ ? q : flush(q); }
  char *flush(char *q);  // writes begin() to q; returns begin()

 private:
  output &out_;
  std::vector<char> data_;
  char *limit_;  // the last place a command may start
};

}  // namespace kel

#endif
