// Decimal formatting of integers into a caller's buffer: what "%d" prints, without printf's
// per-call cost in the writers' hot loops.
#ifndef KEL_SUPPORT_FORMAT_H
#define KEL_SUPPORT_FORMAT_H

#include <cstdint>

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
  // Digits from the bit length: 1233 / 4096 approximates log10(2), corrected by one compare.
  static const uint32_t powers[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  int estimate = (32 - __builtin_clz(u | 1)) * 1233 >> 12;
  int n = estimate + ((u | 1) >= powers[estimate]);  // u | 1: zero has one digit
  char *end = p + n, *t = end;
  while (u >= 100) {
    uint32_t r = u % 100;
    u /= 100;
    t -= 2;
    t[0] = pairs[2 * r];
    t[1] = pairs[2 * r + 1];
  }
  if (u >= 10) {
    t[-2] = pairs[2 * u];
    t[-1] = pairs[2 * u + 1];
  } else {
    t[-1] = static_cast<char>('0' + u);
  }
  return end;
}

}  // namespace kel

#endif
