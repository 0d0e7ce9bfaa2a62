// kel_read_stl: binary STL meshes.
#include "kel/files/stl.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/input.h"
#include "kel/support/store.h"

namespace {

constexpr size_t header_size = 80, record_size = 50;

// Little-endian values assembled from bytes, whatever the machine's order.
inline uint32_t u32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline float f32(const unsigned char *p) {
  uint32_t bits = u32(p);
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

inline void vector3(float *to, const unsigned char *p) {
  for (int i = 0; i < 3; ++i) to[i] = f32(p + 4 * i);
}

// Widens the bounds by one vertex; strict comparisons, so a coordinate that is not a number
// changes nothing.
void limits(kel_mesh_type *m, const float *vertex) {
  for (int i = 0; i < 3; ++i) {
    if (vertex[i] > m->max[i]) m->max[i] = vertex[i];
    if (vertex[i] < m->min[i]) m->min[i] = vertex[i];
  }
}

// The header as text ends at its first zero byte or after its 80 bytes.
bool holds_facet(const unsigned char *header, size_t size) {
  const void *zero = memchr(header, 0, size);
  size_t n = zero ? size_t(static_cast<const unsigned char *>(zero) - header) : size;
  for (size_t i = 0; i + 5 <= n; ++i)
    if (memcmp(header + i, "facet", 5) == 0) return true;
  return false;
}

}  // namespace

namespace kel {

uint32_t stl_count(const unsigned char *head) { return u32(head + header_size); }

kel_triangle_type *stl_triangle(kel_vars *v, kel_mesh_type *m) {
  kel_triangle_type *t = kel::node<kel_triangle_type>(v);
  t->previous = m->last;
  if (m->last)
    m->last->next = t;
  else
    m->first = t;
  m->last = t;
  return t;
}

void stl_records(kel_vars *v, kel::input &in, kel_mesh_type *m, uint32_t count, const char *short_text,
                 const char *name) {
  unsigned char chunk[256 * record_size];
  for (uint32_t done = 0; done < count;) {
    uint32_t n = count - done < 256 ? count - done : 256;
    if (in.read(chunk, n * record_size) != n * record_size) kel::fatal(short_text, name, count);
    for (uint32_t i = 0; i < n; ++i) {
      const unsigned char *p = chunk + i * record_size;
      kel_triangle_type *t = stl_triangle(v, m);
      vector3(t->normal, p);
      vector3(t->vertex1, p + 12);
      vector3(t->vertex2, p + 24);
      vector3(t->vertex3, p + 36);
      t->attribute = static_cast<uint16_t>(p[48] | p[49] << 8);
    }
    done += n;
  }
}

void stl_report(const kel_mesh_type *m, const char *name) {
  kel::report("read %s\n", name);
  kel::report("   number of triangles: %u\n", m->number);
  kel::report("   xmin, xmax: %f %f\n", double(m->min[0]), double(m->max[0]));
  kel::report("   ymin, ymax: %f %f\n", double(m->min[1]), double(m->max[1]));
  kel::report("   zmin, zmax: %f %f\n", double(m->min[2]), double(m->max[2]));
}

}  // namespace kel

void kel_read_stl(kel_vars *v, const char *name) {
  kel::input in(name);
  unsigned char head[header_size + 4];
  size_t got = in.read(head, sizeof head);
  // A regular file's size tells whether every counted record is there before anything is built;
  // for other inputs a record cut short is caught while reading, before the mesh is hung on v.
  struct stat st;
  bool regular = stat(name, &st) == 0 && S_ISREG(st.st_mode);
  uint64_t counted = got == sizeof head ? sizeof head + uint64_t(u32(head + header_size)) * record_size : 0;
  // A file exactly as long as its count says is binary, whatever text its header holds.
  bool exact = regular && got == sizeof head && uint64_t(st.st_size) == counted;
  if (!exact && holds_facet(head, got < header_size ? got : header_size)) kel::fatal(MSG_STL_TEXT, name);
  if (got < sizeof head) kel::fatal(MSG_STL_HEADER, name);
  uint32_t count = u32(head + header_size);
  if (regular && uint64_t(st.st_size) < counted) kel::fatal(MSG_STL_SHORT, name, count);

  kel_mesh_type *m = kel::node<kel_mesh_type>(v);
  kel::stl_records(v, in, m, count, MSG_STL_SHORT, name);

  for (int i = 0; i < 3; ++i) {
    m->min[i] = 1e10f;
    m->max[i] = -1e10f;
  }
  for (m->current = m->first; m->current; m->current = m->current->next) {
    limits(m, m->current->vertex1);
    limits(m, m->current->vertex2);
    limits(m, m->current->vertex3);
  }
  m->number = count;
  v->mesh = m;

  kel::stl_report(m, name);
}
