// What a workspace record owns. Path and mesh nodes come from an arena of large chunks, rasters
// and buffers are owned blocks, libpng handles are released through registered callbacks.
// Everything goes when the last copy of the record does; nothing is released before.
#ifndef KEL_SUPPORT_STORE_H
#define KEL_SUPPORT_STORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "kel/kel.h"

struct kel_store {
  struct chunk {
    char *base;
    size_t size;
  };
  std::vector<chunk> chunks;  // arena chunks, then owned blocks
  std::vector<chunk> blocks;
  char *cursor = nullptr;  // bump pointer into the newest arena chunk
  char *limit = nullptr;
  size_t next_chunk = 64 * 1024;
  std::vector<std::function<void()>> releases;
  // The distance buffers last allocated here (known by their row_distances) and their size, so
  // buffers are reused only by the record copy that holds them, at the size they have.
  const void *distance_rows = nullptr;
  uint32_t distance_nx = 0, distance_ny = 0;

  kel_store() = default;
  kel_store(const kel_store &) = delete;
  kel_store &operator=(const kel_store &) = delete;
  ~kel_store();

  void *grow(size_t bytes);  // slow path of the arena
};

namespace kel {

kel_store &new_store(kel_vars *v);  // for a record made without init_vars
inline kel_store &store(kel_vars *v) { return v->store ? *v->store : new_store(v); }

// Arena memory, 8-byte aligned, zero-filled.
inline void *arena(kel_vars *v, size_t bytes) {
  kel_store &s = store(v);
  bytes = (bytes + 7) & ~size_t(7);
  if (static_cast<size_t>(s.limit - s.cursor) < bytes) return s.grow(bytes);
  void *p = s.cursor;
  s.cursor += bytes;
  return p;
}

template <class T>
inline T *node(kel_vars *v) {
  return new (arena(v, sizeof(T))) T();
}

// An owned block of count * size bytes, zero-filled; large blocks are fresh pages that cost
// no resident memory until touched, with huge pages advised.
void *block(kel_vars *v, size_t count, size_t size);

// ny row pointers into one contiguous block of ny * nx values.
template <class T>
inline T **rows(kel_vars *v, uint32_t nx, uint32_t ny) {
  T **r = static_cast<T **>(block(v, ny ? ny : 1, sizeof(T *)));
  size_t cells = size_t(nx) * ny;
  T *data = static_cast<T *>(block(v, cells ? cells : 1, sizeof(T)));
  for (uint32_t i = 0; i < ny; ++i) r[i] = data + size_t(i) * nx;
  return r;
}

// Runs release when the store goes away (libpng handles).
void on_release(kel_vars *v, std::function<void()> release);

}  // namespace kel

#endif
