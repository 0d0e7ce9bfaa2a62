// The direction rules behind kel_directions, open to the tests: the rule table and the
// neighbourhood code of one pixel.
#ifndef KEL_VECTORIZE_RULES_H
#define KEL_VECTORIZE_RULES_H

#include <cstdint>

#include "kel/kel.h"

namespace kel {

// Number of entries of the rule table: one per neighbourhood code, nine base-4 digits.
constexpr uint32_t rule_entries = 1u << 18;

// The rule table, filled with the 39 rules in four orientations: entry [code] is the direction
// code (a field of v) for that neighbourhood, or 0. Built once in the record's store and reused
// while the record's direction codes stay those it was built with.
const int32_t *rules(kel_vars *v);

// Neighbourhood code of the pixel at (row, column): the digits of NW, N, NE, W, centre, E, SW,
// S, SE with weights 4^0 to 4^8; digit 0 not interior, 1 interior, 2 outside the raster.
uint32_t state(const kel_vars *v, int row, int column);

}  // namespace kel

#endif
