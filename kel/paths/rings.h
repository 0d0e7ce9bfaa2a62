// Contours as rings of grid positions: what makes a segment closed, a ring's box and signed area,
// and whether a point lies inside it. Every job that asks whether one contour lies inside another
// asks here, in exact integer arithmetic.
#ifndef KEL_PATHS_RINGS_H
#define KEL_PATHS_RINGS_H

#include <array>
#include <cstdint>
#include <vector>

#include "kel/kel.h"

namespace kel {

using grid_xy = std::array<int32_t, 2>;  // x column, y row (row 0 at the top)

// Products of differences of grid positions and their sums: beyond 64 bits for the widest grids.
__extension__ typedef __int128 exact_int;

// Closed: two points or more, the first equal to the last in every value. A drill's plunge, which
// starts and ends at one x, y at different depths, is not closed.
bool closed(const kel_segment_type *s);

struct ring {
  std::vector<grid_xy> points;          // x, y of the segment's points; a closed one's last repeats its first
  grid_xy low = {0, 0}, high = {0, 0};  // box of the points (0 for a ring without points)
  exact_int twice_area = 0;             // shoelace sum over the consecutive points: twice the signed area,
                                        // above 0 when the ring runs clockwise with row 0 at the top
};

// The ring of a segment's points (none for a null segment).
ring ring_of(const kel_segment_type *s);

// a's box within b's (sides may touch).
bool box_within(const ring &a, const ring &b);

// Even-odd test of p against the closed ring r: the edges crossed by the ray from p towards
// larger x, each edge half-open in y. A point on the boundary is placed by the same count: a box
// holds the points of its low sides, not those of its high ones.
bool inside(grid_xy p, const ring &r);

// p lies on one of r's edges (its vertices included).
bool on_boundary(grid_xy p, const ring &r);

}  // namespace kel

#endif
