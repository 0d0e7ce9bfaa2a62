#include "kel/support/store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "kel/support/fatal.h"

namespace {

constexpr size_t map_threshold = 256 * 1024;
constexpr size_t max_chunk = 64u << 20;

constexpr size_t huge_page = 2u << 20;

// Large blocks are mapped directly, except in a sanitizer build, where only what is never
// touched is: AddressSanitizer sees overruns of heap blocks alone. A block to be filled is
// placed on a huge-page boundary, where a kernel that gives huge pages unasked may use them.
// They are not asked for: where the kernel compacts memory to find huge pages for the asking
// process, a first touch costs several times what it costs in small pages.
kel_store::chunk take(size_t bytes, kel::fill how = kel::fill::zeroed) {
  if (bytes >= map_threshold && (how == kel::fill::untouched || !kel::sanitized)) {
    const bool huge = how == kel::fill::zeroed && bytes >= huge_page;
    const size_t mapped = huge ? bytes + huge_page : bytes;
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) kel::fatal(MSG_NO_MEMORY, bytes);
    char *base = static_cast<char *>(p);
    if (huge) {
      // Trim the mapping to the aligned part.
      char *aligned = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(base) + huge_page - 1) & ~(huge_page - 1));
      if (aligned > base) munmap(base, size_t(aligned - base));
      const size_t page = size_t(sysconf(_SC_PAGESIZE)), kept = (bytes + page - 1) & ~(page - 1);
      const size_t tail = size_t(base + mapped - (aligned + kept));
      if (tail) munmap(aligned + kept, tail);
      base = aligned;
    }
#ifdef MADV_NOHUGEPAGE
    if (how == kel::fill::sparse) madvise(base, bytes, MADV_NOHUGEPAGE);
#endif
    return {base, bytes, true};
  }
  void *p = calloc(1, bytes);
  if (!p) kel::fatal(MSG_NO_MEMORY, bytes);
  return {static_cast<char *>(p), bytes, false};
}

void give(const kel_store::chunk &c) {
  if (c.mapped)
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
  chunk c = take(size);
  chunks.push_back(c);
  char *base = c.base;
  cursor = base + bytes;
  limit = base + size;
  return base;
}

namespace kel {

kel_store &new_store(kel_vars *v) {
  v->store = std::make_shared<kel_store>();
  return *v->store;
}

void *block(kel_vars *v, size_t count, size_t size, fill how) {
  if (size && count > SIZE_MAX / size) fatal(MSG_NO_MEMORY, SIZE_MAX);
  size_t bytes = count * size;
  if (bytes == 0) bytes = 1;
  kel_store &s = store(v);
  kel_store::chunk c = take(bytes, how);
  s.blocks.push_back(c);
  return c.base;
}

void on_release(kel_vars *v, std::function<void()> release) { store(v).releases.push_back(std::move(release)); }

}  // namespace kel
