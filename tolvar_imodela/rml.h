// The converter's output stage: RML command files for Roland Modela and iModela mills.
#ifndef TOLVAR_RML_H
#define TOLVAR_RML_H

#include "kel/kel.h"

// Writes the path of v as RML in units of 0.01 mm and prints "wrote %s" with the counts of
// segments and of moves after each segment's first point. Reads nx, ny, nz, dx, dy, dz, xmin,
// ymin, zmin and path; leaves the path's current on its first segment. direction 0 walks each
// segment from its last point (conventional), any other value from its first (climb).
// Fatal, with nothing written: "tolvar: can't open %s", "tolvar: can't write %s", a grid with
// nx or ny below 2, a dof other than 2 or 3, a point that maps outside 32-bit RML coordinates.
void kel_write_rml(kel_vars *v, const char *name, float speed, int direction, float z_up);

#endif
