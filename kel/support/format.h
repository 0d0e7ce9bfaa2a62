// Decimal formatting of integers into a caller's buffer: what "%d" prints, without printf's
// per-call cost in the writers' hot loops.
#ifndef KEL_SUPPORT_FORMAT_H
#define KEL_SUPPORT_FORMAT_H

#include <cstdint>
#include <cstring>

namespace kel {

// Writes v in decimal at p and returns the end; at most 11 characters.
inline char *put_int(char *p, int32_t v) {
  static const char pairs[201] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  uint32_t u = static_cast<uint32_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0u - u;
  }
  char tmp[10];
  char *t = tmp + 10;
  while (u >= 100) {
    uint32_t r = u % 100;
    u /= 100;
    t -= 2;
    memcpy(t, pairs + 2 * r, 2);
  }
  if (u >= 10) {
    t -= 2;
    memcpy(t, pairs + 2 * u, 2);
  } else {
    *--t = static_cast<char>('0' + u);
  }
  size_t n = static_cast<size_t>(tmp + 10 - t);
  memcpy(p, t, n);
  return p + n;
}

}  // namespace kel

#endif
