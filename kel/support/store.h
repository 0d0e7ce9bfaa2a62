// What a workspace record owns. Path and mesh nodes come from an arena of large chunks, rasters
// and buffers are owned blocks, libpng handles are released through registered callbacks.
// Everything goes when the last copy of the record does; nothing is released before.
#ifndef KEL_SUPPORT_STORE_H
#define KEL_SUPPORT_STORE_H

// AddressSanitizer builds take every touched block from the C heap, where overruns are seen.
#if defined(__SANITIZE_ADDRESS__)
#define KEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_ADDRESS_SANITIZER 1
#endif
#endif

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
    bool mapped;  // from mmap, else from calloc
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
  // Envelope work areas of the distance transform's threads beyond the first, for rasters of
  // envelope_ny rows: touched only as deep as the envelopes grow.
  void *envelopes = nullptr;
  uint32_t envelope_slots = 0, envelope_ny = 0;
  // Rasters whose samples are 8-bit levels whatever their bit_depth says (see kel::full_scale).
  std::vector<const void *> level_rasters;
  // The direction rule table, built once for the codes it was built with (kel::rules).
  std::vector<int32_t> rule_table;
  uint8_t rule_codes[6] = {};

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

// True in an AddressSanitizer build, where blocks come from the C heap.
#ifdef KEL_ADDRESS_SANITIZER
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// How a block is taken: zero-filled memory that will be written (large blocks are fresh pages
// on a 2 MiB boundary, or heap memory in a sanitizer build); zero-filled
// memory of which only a little will be touched (the same in small pages, so what is never
// touched costs nothing); or memory whose contents stay undefined and untouched by its owner,
// always fresh pages, so it costs no resident memory in any build whatever its size. Fresh
// pages are backed where they are first written: a buffer filled by several threads is touched
// by each in its own part.
enum class fill { zeroed, sparse, untouched };

// An owned block of count * size bytes.
void *block(kel_vars *v, size_t count, size_t size, fill how = fill::zeroed);

// ny row pointers into one contiguous block of ny * nx values; the row pointers are always
// written, the values are taken as how says.
template <class T>
inline T **rows(kel_vars *v, uint32_t nx, uint32_t ny, fill how = fill::zeroed) {
  T **r = static_cast<T **>(block(v, ny ? ny : 1, sizeof(T *)));
  size_t cells = size_t(nx) * ny;
  T *data = static_cast<T *>(block(v, cells ? cells : 1, sizeof(T), how));
  for (uint32_t i = 0; i < ny; ++i) r[i] = data + size_t(i) * nx;
  return r;
}

// A copy of v with a new 8-bit raster of nx x ny pixels at dpi from v's store, its lower left
// corner at 0, 0 and no depth: the grid a drawing (SVG, a Gerber layer) is rendered into.
inline kel_vars drawing_grid(kel_vars *v, uint32_t nx, uint32_t ny, double dpi) {
  store(v);
  kel_vars s = *v;
  s.nx = nx;
  s.ny = ny;
  s.nz = 1;
  s.bit_depth = 8;
  s.dx = 25.4 * nx / dpi;
  s.dy = 25.4 * ny / dpi;
  s.dz = s.xmin = s.ymin = s.zmin = 0.0;
  s.array = rows<uint32_t>(&s, nx, ny);
  return s;
}

// Runs release when the store goes away (libpng handles).
void on_release(kel_vars *v, std::function<void()> release);

}  // namespace kel

#endif
