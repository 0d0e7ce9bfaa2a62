// What the PNG readers and writer hand libpng for its errors and warnings: an error keeps
// libpng's message and jumps back to the caller's setjmp; a warning is dropped. And the
// readers' steps that can raise one.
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

// The libpng steps that can raise an error, each in a frame of its own (never inlined) with
// nothing but trivial locals, so that the jump back from png_on_error skips no destructor.
__attribute__((noinline)) inline bool png_read_header(png_structp png, png_infop info, FILE *file) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  return true;
}

__attribute__((noinline)) inline bool png_read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// Closes the file on every way out of a reader.
struct file_closer {
  FILE *file;
  ~file_closer() {
    if (file) fclose(file);
  }
};

}  // namespace kel

#endif
