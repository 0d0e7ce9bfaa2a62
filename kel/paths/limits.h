// What a .path file holds: the limits its reader takes back, shared by the reader, the writer
// and every caller that works out a grid before it is built.
#ifndef KEL_PATHS_LIMITS_H
#define KEL_PATHS_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace kel {

constexpr uint32_t max_path_positions = INT32_MAX;     // nx and nz, as "%d" writes them
constexpr uint32_t max_path_rows = uint32_t(1) << 24;  // ny: each row costs a row pointer
constexpr size_t max_path_token = 254;                 // characters of one header number

}  // namespace kel

#endif
