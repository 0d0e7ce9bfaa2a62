/*
 * Sizes the block once, at construction, so a later set_block_size leaves existing blocks alone.
 */
#include "kel/support/block.h"

namespace kel {

namespace {
constexpr size_t default_size = size_t(1) << 20;
size_t chosen = default_size;
}  // namespace

size_t block_size() { return chosen; }

void set_block_size(size_t bytes) { chosen = bytes ? bytes : default_size; }

command_block::command_block(output &out, size_t longest) : out_(out), data_(chosen > longest ? chosen : longest) {
  // With 100 bytes and longest 30, the limit is offset 70, leaving 30 for the command.
  limit_ = data_.data() + (data_.size() - longest);
}

char *command_block::flush(char *q) {
  out_.write(data_.data(), size_t(q - data_.data()));
  return data_.data();
}

}  // namespace kel
