/*
 * Delegates RML writing with a fixed scale and message prefix.
 */
#include "tolvar_imodela/rml.h"

void kel_write_rml(kel_vars *v, const char *name, float speed, int direction, float z_up) {
  // 100 units per mm makes one unit 0.01 mm.
  kel_write_rml_units(v, name, speed, direction, z_up, 100.0, "tolvar: ");
}
