// The Gerber reader as kel_read_artwork takes a layer.
#ifndef KEL_FILES_GERBER_H
#define KEL_FILES_GERBER_H

#include "kel/kel.h"

namespace kel {

// A layer on its own box (kel_read_gerber), its levels mirrored when its X2 file polarity is
// Negative, or for an outline layer (X2 file function Profile) the board's interior on the
// board's box (kel_read_outline, kel_outline_raster).
void read_gerber_artwork(kel_vars *v, const char *name, float dpi);

}  // namespace kel

#endif
