// The converter's output stage: RML command files for Roland Modela and iModela mills.
#ifndef TOLVAR_RML_H
#define TOLVAR_RML_H

#include <cstdio>
#include <cstring>

#include "kel/kel.h"

// Writes the path of v as RML in units of 0.01 mm and prints "wrote %s" with the counts of
// segments and of moves after each segment's first point. Reads nx, ny, nz, dx, dy, dz, xmin,
// ymin, zmin and path; leaves the path's current on its first segment. direction 0 walks each
// segment from its last point (conventional), any other value from its first (climb).
// Fatal, with nothing written: "tolvar: can't open %s", "tolvar: can't write %s", a grid with
// nx or ny below 2, a dof other than 2 or 3, a point that maps outside 32-bit RML coordinates.
void kel_write_rml(kel_vars *v, const char *name, float speed, int direction, float z_up);

// The same with another number of RML units per mm (100 for the iModela, 40 for the
// Modela MDX-15/20); the unit factor is the only change to the bytes. prefix begins every
// fatal line: "tolvar: " for the converter, "kel: oops -- " for the kel command.
void kel_write_rml_units(kel_vars *v, const char *name, float speed, int direction, float z_up, double units_per_mm,
                         const char *prefix);

// The same on a chosen row placement (kel/kel.h); kel_write_rml_units is this on
// kel_rows_tolvar, tolvar's placement. kel mill writes on kel_rows_true.
void kel_write_rml_mapped(kel_vars *v, const char *name, float speed, int direction, float z_up, double units_per_mm,
                          const char *prefix, kel_row_placement rows);

// True when the header's "VS%.1f;" writes speed as zero ("0.0" or "-0.0", below 0.05 mm/s as
// printf rounds it): the machine does not move at that speed.
inline bool kel_rml_speed_stalls(float speed) {
  char text[64];
  snprintf(text, sizeof text, "%.1f", double(speed));
  return strcmp(text, "0.0") == 0 || strcmp(text, "-0.0") == 0;
}

#endif
