// What the PNG reader and writer hand libpng for its errors and warnings: an error keeps
// libpng's message and jumps back to the caller's setjmp; a warning is dropped.
#ifndef KEL_FILES_PNG_ERRORS_H
#define KEL_FILES_PNG_ERRORS_H

#include <png.h>

#include <cstdio>

namespace kel {

struct png_failure {
  char message[256];
};

inline void png_on_error(png_structp png, png_const_charp message) {
  png_failure *f = static_cast<png_failure *>(png_get_error_ptr(png));
  snprintf(f->message, sizeof f->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

inline void png_on_warning(png_structp, png_const_charp) {}

}  // namespace kel

#endif
