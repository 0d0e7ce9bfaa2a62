// tolvar: converts a .path toolpath file into an RML command file for Roland Modela and
// iModela mills.
#include <cstdio>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "tolvar_imodela/rml.h"

namespace {

// speed, z_up and direction must convert as numbers (the longest numeric prefix counts, as
// formatted input reads it); anything else is refused before a file is read.
float real(const char *what, const char *text) {
  float value;
  if (sscanf(text, "%f", &value) != 1) kel::fatal(MSG_TOLVAR_NOT_NUMBER, what, text);
  return value;
}

int whole(const char *what, const char *text) {
  int value;
  if (sscanf(text, "%d", &value) != 1) kel::fatal(MSG_TOLVAR_NOT_NUMBER, what, text);
  return value;
}

}  // namespace

int main(int argc, char **argv) {
  kel_vars v = init_vars();
  int n = argc - 1;
  if (n != 2 && n != 3 && n != 5 && n != 6 && n != 7 && n != 8) kel::fatal(MSG_TOLVAR_USAGE);
  float speed = n >= 3 ? real("speed", argv[3]) : 4.0f;
  float z_up = n >= 7 ? real("z_up", argv[7]) : 1.0f;
  int direction = n >= 8 ? whole("direction", argv[8]) : 1;
  kel_read_path(&v, argv[1]);
  // An origin that does not convert leaves the path file's value in place.
  if (n >= 5) {
    sscanf(argv[4], "%lf", &v.xmin);
    sscanf(argv[5], "%lf", &v.ymin);
  }
  if (n >= 6) sscanf(argv[6], "%lf", &v.zmin);
  kel_write_rml(&v, argv[2], speed, direction, z_up);
  return 0;
}
