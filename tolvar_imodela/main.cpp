// tolvar: converts a .path toolpath file into an RML command file for Roland Modela and
// iModela mills.
#include <cmath>
#include <cstdio>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/output.h"
#include "tolvar_imodela/rml.h"

#define TOLVAR_USAGE                                                                     \
  "command line: tolvar in.path out.rml [speed [xmin ymin [zmin [z_up [direction]]]]]\n" \
  "   in.path = input path file\n"                                                       \
  "   out.rml = output Roland Modela file\n"                                             \
  "   speed = cutting speed (optional, mm/s, default 4)\n"                               \
  "   xmin = left position (optional, mm, default path value)\n"                         \
  "   ymin = front position (optional, mm, default path value)\n"                        \
  "   zmin = bottom position (optional, -mm, default path value)\n"                      \
  "   z_up = toop up position (optional, mm, default 1)\n"                               \
  "   direction = machining direction (optional, 0 conventional/1 climb, default 1)\n"
#define TOLVAR_NOT_NUMBER "tolvar: %s \"%s\" is not a number\n"
#define TOLVAR_NOT_FINITE "tolvar: %s \"%s\" is not a finite number\n"
#define TOLVAR_NOT_ABOVE_ZERO "tolvar: %s \"%s\" is not above 0\n"
#define TOLVAR_SPEED_STALLS "tolvar: speed \"%s\" is written as 0.0 mm/s, which stalls the machine\n"
#define TOLVAR_SAME_FILE "tolvar: can't write %s: it is the input file\n"
#define TOLVAR_Z_UP_LOW "tolvar: z_up %g mm is below the cut depth zmin %g mm\n"

namespace {

// speed, z_up and direction must convert as numbers (the longest numeric prefix counts, as
// formatted input reads it); anything else is refused before a file is read.
float real(const char *what, const char *text) {
  float value;
  if (sscanf(text, "%f", &value) != 1) kel::fatal(TOLVAR_NOT_NUMBER, what, text);
  return value;
}

int whole(const char *what, const char *text) {
  int value;
  if (sscanf(text, "%d", &value) != 1) kel::fatal(TOLVAR_NOT_NUMBER, what, text);
  return value;
}

// A speed the machine can run: finite, above 0, and not written as 0.0 in the RML header.
float speed_of(const char *text) {
  float speed = real("speed", text);
  if (!std::isfinite(speed)) kel::fatal(TOLVAR_NOT_FINITE, "speed", text);
  if (!(speed > 0)) kel::fatal(TOLVAR_NOT_ABOVE_ZERO, "speed", text);
  if (kel_rml_speed_stalls(speed)) kel::fatal(TOLVAR_SPEED_STALLS, text);
  return speed;
}

}  // namespace

int main(int argc, char **argv) {
  kel_vars v = init_vars();
  int n = argc - 1;
  if (n != 2 && n != 3 && n != 5 && n != 6 && n != 7 && n != 8) kel::fatal("%s", TOLVAR_USAGE);
  // The RML goes down standard output: every other text goes to standard error, so that none
  // of it reaches the machine.
  if (kel::same_file(1, argv[2])) kel_text_streams(stderr, stderr);
  float speed = n >= 3 ? speed_of(argv[3]) : 4.0f;
  float z_up = n >= 7 ? real("z_up", argv[7]) : 1.0f;
  int direction = n >= 8 ? whole("direction", argv[8]) : 1;
  if (kel::same_file(argv[1], argv[2])) kel::fatal(TOLVAR_SAME_FILE, argv[2]);
  kel_read_path(&v, argv[1]);
  // An origin that does not convert leaves the path file's value in place.
  if (n >= 5) {
    sscanf(argv[4], "%lf", &v.xmin);
    sscanf(argv[5], "%lf", &v.ymin);
  }
  if (n >= 6) sscanf(argv[6], "%lf", &v.zmin);
  // Compared in single precision, so the same number given for both is not "below". A z_up or
  // zmin that is not finite is left to the writer, which refuses it.
  if (std::isfinite(z_up) && z_up < static_cast<float>(v.zmin))
    kel::fatal(TOLVAR_Z_UP_LOW, double(z_up), double(static_cast<float>(v.zmin)));
  kel_write_rml(&v, argv[2], speed, direction, z_up);
  return 0;
}
