// The writers' integer formatting prints exactly what "%d" prints.
#include "kel/support/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// The string's length comes from put_int's result, so no terminating zero is needed.
std::string put(int32_t v) {
  char buffer[16];
  return std::string(buffer, kel::put_int(buffer, v));
}

std::string printed(int32_t v) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%d", v);
  return buffer;
}

TEST(Format, MatchesPrintf) {
  // Values on both sides of a change in digit count, and INT32_MIN, whose negation does not fit in
  // 32 bits.
  for (int32_t v : {0, 1, 9, 10, 99, 100, 999, 1000, 999999999, 1000000000, INT32_MAX, -1, -9, -10, -100, INT32_MIN})
    EXPECT_EQ(put(v), printed(v));
  std::mt19937 random(3);
  for (int i = 0; i < 200000; ++i) {
    int32_t v = static_cast<int32_t>(random());
    ASSERT_EQ(put(v), printed(v));
    // Full-range values are mostly nine or ten digits long; the remainder keeps the sign and
    // leaves at most five.
    ASSERT_EQ(put(v % 100000), printed(v % 100000));
  }
}

}  // namespace
