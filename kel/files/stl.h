// What the two STL readers share: the binary records and the mesh they are hung on.
#ifndef KEL_FILES_STL_H
#define KEL_FILES_STL_H

#include <cstdint>

#include "kel/kel.h"
#include "kel/support/input.h"

namespace kel {

constexpr uint64_t stl_header_size = 80, stl_record_size = 50;

// The little-endian count after the 80-byte header.
uint32_t stl_count(const unsigned char *head);

// Appends a new triangle to the mesh's list, built in v's store.
kel_triangle_type *stl_triangle(kel_vars *v, kel_mesh_type *m);

// Reads count binary records from in onto m; a record cut short is fatal with short_text, which
// takes name and count.
void stl_records(kel_vars *v, kel::input &in, kel_mesh_type *m, uint32_t count, const char *short_text,
                 const char *name);

// The report both readers print once the mesh is on v.
void stl_report(const kel_mesh_type *m, const char *name);

}  // namespace kel

#endif
