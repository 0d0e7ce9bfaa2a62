#include "kel/support/store.h"

#include <sys/mman.h>

#include <cstdlib>

#include "kel/support/fatal.h"

namespace {

constexpr size_t map_threshold = 256 * 1024;
constexpr size_t max_chunk = 64u << 20;

char *take(size_t bytes) {
  if (bytes >= map_threshold) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) kel::fatal(MSG_NO_MEMORY, bytes);
#ifdef MADV_HUGEPAGE
    if (bytes >= (2u << 20)) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<char *>(p);
  }
  void *p = calloc(1, bytes);
  if (!p) kel::fatal(MSG_NO_MEMORY, bytes);
  return static_cast<char *>(p);
}

void give(const kel_store::chunk &c) {
  if (c.size >= map_threshold)
    munmap(c.base, c.size);
  else
    free(c.base);
}

}  // namespace

kel_store::~kel_store() {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
  for (const chunk &c : chunks) give(c);
  for (const chunk &c : blocks) give(c);
}

void *kel_store::grow(size_t bytes) {
  size_t size = next_chunk;
  while (size < bytes) size *= 2;
  if (next_chunk < max_chunk) next_chunk *= 2;
  char *base = take(size);
  chunks.push_back({base, size});
  cursor = base + bytes;
  limit = base + size;
  return base;
}

namespace kel {

kel_store &new_store(kel_vars *v) {
  v->store = std::make_shared<kel_store>();
  return *v->store;
}

void *block(kel_vars *v, size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) fatal(MSG_NO_MEMORY, SIZE_MAX);
  size_t bytes = count * size;
  if (bytes == 0) bytes = 1;
  kel_store &s = store(v);
  char *p = take(bytes);
  s.blocks.push_back({p, bytes});
  return p;
}

void on_release(kel_vars *v, std::function<void()> release) { store(v).releases.push_back(std::move(release)); }

}  // namespace kel
