// Grid positions to machine coordinates: the one mapping of the machine-file writers and of
// every check of a job against a machine, so that a check judges exactly what is written.
#ifndef KEL_SUPPORT_GRID_MAP_H
#define KEL_SUPPORT_GRID_MAP_H

#include <cstdint>

#include "kel/kel.h"

namespace kel {

// A machine coordinate truncated toward zero; false when value is not finite or leaves int32.
inline bool machine_coordinate(double value, int32_t *out) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

struct grid_map {
  // Steps and origins in machine units (units per mm), each formed in double and held in single
  // precision as the machine's header expects; the counts subtract 1 in floating point. The
  // steps of a grid with nx or ny below 2 mean nothing: the writers refuse such a grid.
  grid_map(const kel_vars *v, double units, kel_row_placement rows)
      : step_x(static_cast<float>(v->dx * units / (double(v->nx) - 1))),
        step_y(static_cast<float>(v->dy * units / (double(v->ny) - 1))),
        step_z(v->nz > 1 ? static_cast<float>(v->dz * units / (double(v->nz) - 1)) : 0.0f),
        origin_x(static_cast<float>(v->xmin * units)),
        origin_y(static_cast<float>(v->ymin * units)),
        origin_z(static_cast<float>(v->zmin * units)),
        // The row whose index lands on origin_y: ny for tolvar's placement, ny - 1 for the true.
        bottom(rows == kel_rows_true ? int64_t(v->ny) - 1 : int64_t(v->ny)),
        units(units) {}

  // X and Y of grid position (x, y), the row counted up from the bottom row as an exact integer
  // and each coordinate truncated toward zero once, from the whole sum: a point lies less than
  // one unit from where the held steps and origins put it, on either placement.
  bool xy(int32_t x, int32_t y, int32_t *X, int32_t *Y) const {
    return machine_coordinate(double(x) * step_x + origin_x, X) &&
           machine_coordinate(double(bottom - y) * step_y + origin_y, Y);
  }
  bool z(int32_t level, int32_t *Z) const { return machine_coordinate(double(level) * step_z + origin_z, Z); }

  double mm(int32_t coordinate) const { return coordinate / units; }

  float step_x, step_y, step_z, origin_x, origin_y, origin_z;
  int64_t bottom;
  double units;
};

}  // namespace kel

#endif
