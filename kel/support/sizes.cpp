#include "kel/support/sizes.h"

#include <algorithm>

#include "kel/support/store.h"

namespace kel {

uint32_t full_scale(const kel_vars *v) {
  if (v->bit_depth < 8 && v->store && v->array) {
    const std::vector<const void *> &levels = v->store->level_rasters;
    if (std::find(levels.begin(), levels.end(), v->array) != levels.end()) return 255;
  }
  if (v->bit_depth >= 32) return UINT32_MAX;
  return (uint32_t(1) << v->bit_depth) - 1;
}

void eight_bit_levels(kel_vars *v) { store(v).level_rasters.push_back(v->array); }

}  // namespace kel
