// Conversion of a real value to an integer by truncation toward zero, for values that may lie
// outside the operations' domain: beyond the target's range they saturate instead of being
// undefined, and NaN gives 0. Inside the range it is a plain truncating conversion.
#ifndef KEL_SUPPORT_CONVERT_H
#define KEL_SUPPORT_CONVERT_H

#include <limits>

namespace kel {

template <class T>
inline T whole(double d) {
  if (d != d) return 0;
  if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(d);
}

}  // namespace kel

#endif
