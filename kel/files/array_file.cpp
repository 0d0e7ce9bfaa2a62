// kel_write_array and kel_read_array: the raw raster file. A 36-byte header (nx, ny, nz as
// little-endian 32-bit integers, then dx, dy, dz, xmin, ymin, zmin as little-endian IEEE
// single floats) and one byte per pixel, row 0 first.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kel/kel.h"
#include "kel/support/block.h"
#include "kel/support/fatal.h"
#include "kel/support/input.h"
#include "kel/support/output.h"
#include "kel/support/store.h"

namespace {

constexpr size_t header_bytes = 36;
// A file without columns holds no pixels whatever its row count, so the file's size cannot
// bound the row pointers; this does.
constexpr uint32_t max_empty_rows = 1u << 20;

inline void put_u32(uint8_t *p, uint32_t u) {
  p[0] = uint8_t(u);
  p[1] = uint8_t(u >> 8);
  p[2] = uint8_t(u >> 16);
  p[3] = uint8_t(u >> 24);
}

inline uint32_t get_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put_real(uint8_t *p, double d) {
  float f = static_cast<float>(d);
  uint32_t u;
  memcpy(&u, &f, 4);
  put_u32(p, u);
}

inline double get_real(const uint8_t *p) {
  uint32_t u = get_u32(p);
  float f;
  memcpy(&f, &u, 4);
  return f;
}

void report(const kel_vars *v) {
  kel::report("   nx: %d, ny: %d, nz: %d\n", int(v->nx), int(v->ny), int(v->nz));
  kel::report("   dx: %f, dy: %f, dz: %f\n", v->dx, v->dy, v->dz);
  kel::report("   xmin: %f, ymin: %f, zmin: %f\n", v->xmin, v->ymin, v->zmin);
}

}  // namespace

void kel_write_array(kel_vars *v, const char *name) {
  // A file its reader would refuse is not written.
  if (v->nx == 0 && v->ny > max_empty_rows) kel::fatal(MSG_ARRAY_WRITE_ROWS, name, v->nx, v->ny);
  kel::output out(name);
  uint8_t head[header_bytes];
  put_u32(head, v->nx);
  put_u32(head + 4, v->ny);
  put_u32(head + 8, v->nz);
  const double reals[6] = {v->dx, v->dy, v->dz, v->xmin, v->ymin, v->zmin};
  for (int k = 0; k < 6; ++k) put_real(head + 12 + 4 * k, reals[k]);
  out.write(head, sizeof head);

  // The pixels go through one block, filled up to its end and written out when full.
  std::vector<uint8_t> block(kel::block_size());
  uint8_t *const buffer = block.data();
  size_t used = 0;
  for (uint32_t i = 0; i < v->ny; ++i) {
    const uint32_t *a = v->array[i];
    for (uint32_t j = 0; j < v->nx;) {
      size_t n = block.size() - used;
      if (n > v->nx - j) n = v->nx - j;
      for (size_t k = 0; k < n; ++k) buffer[used + k] = static_cast<uint8_t>(a[j + k]);
      used += n;
      j += uint32_t(n);
      if (used == block.size()) {
        out.write(buffer, used);
        used = 0;
      }
    }
  }
  out.write(buffer, used);
  out.close();

  kel::report("write %s\n", name);
  report(v);
}

void kel_read_array(kel_vars *v, const char *name) {
  kel::input in(name);
  uint8_t head[header_bytes];
  if (in.read(head, sizeof head) != sizeof head) kel::fatal(MSG_ARRAY_HEADER, name);
  uint32_t nx = get_u32(head), ny = get_u32(head + 4);
  unsigned long long pixels = static_cast<unsigned long long>(nx) * ny;
  // A regular file's size says at once whether the pixels are all there, before a raster of
  // the header's size is allocated.
  struct stat st;
  if (stat(name, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_size) - header_bytes < pixels)
    kel::fatal(MSG_ARRAY_SHORT, name, nx, ny);
  if (nx == 0 && ny > max_empty_rows) kel::fatal(MSG_ARRAY_ROWS, name, nx, ny);

  uint32_t **array = kel::rows<uint32_t>(v, nx, ny);
  uint32_t *cell = ny ? array[0] : nullptr;
  unsigned long long left = pixels;
  while (left > 0) {
    const char *&p = in.pos();
    if (p == in.end() && !in.refill()) kel::fatal(MSG_ARRAY_SHORT, name, nx, ny);
    size_t n = static_cast<size_t>(in.end() - p);
    if (n > left) n = static_cast<size_t>(left);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
    for (size_t k = 0; k < n; ++k) cell[k] = b[k];
    cell += n;
    p += n;
    left -= n;
  }

  v->nx = nx;
  v->ny = ny;
  v->nz = get_u32(head + 8);
  v->dx = get_real(head + 12);
  v->dy = get_real(head + 16);
  v->dz = get_real(head + 20);
  v->xmin = get_real(head + 24);
  v->ymin = get_real(head + 28);
  v->zmin = get_real(head + 32);
  v->array = array;

  kel::report("read %s\n", name);
  report(v);
}
