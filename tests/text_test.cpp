// The number formats of records and of the state file must stay those of
// printf's "%f" and "%d", whatever shortcut produces them.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/text.h"

namespace {

std::string printf_f(double value) {
  // Reference output: the C library's own "%f", which format_real must match byte for byte; 512
  // bytes holds the 309 integer digits of the largest finite double plus sign, point and six
  // decimals.
  char buffer[512];
  snprintf(buffer, sizeof(buffer), "%f", value);
  return buffer;
}

TEST(FormatReal, SameAsPrintfF) {
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          0.5,
                          -0.5,
                          1e-7,
                          -1e-7,
                          12000.0,
                          2097152000.0,
                          1797008151.0,
                          123456789012345.0,
                          9007199254740991.0,   // 2^53 - 1
                          9007199254740992.0,   // 2^53: printf's way
                          -9007199254740991.0,
                          -9007199254740992.0,
                          1e300,
                          -1e300,
                          static_cast<double>(LLONG_MAX),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::denorm_min(),
                          7.726021,
                          9.0239345};
  // Streaming the value names the failing input in the message.
  for (double value : cases) EXPECT_EQ(format_real(value), printf_f(value)) << value;

  // Whole and fractional values of every magnitude, both signs.
  std::mt19937_64 random(20261211);
  // The fixed seed makes the same 200000 values come back on every run.
  for (int i = 0; i < 200000; i++) {
    double value;
    switch (i % 4) {
      case 0:
        // Shifting by 0 to 63 bits spreads whole numbers over every magnitude; the int64_t cast
        // turns values with the top bit set negative.
        value = static_cast<double>(static_cast<int64_t>(random() >> (random() % 64)));
        break;
      case 1:
        // A 53-bit mantissa, exact in a double, scaled by 2^-60 to 2^59 gives fractions as well as
        // large values.
        value = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 60);
        break;
      case 2:
        // Whole numbers up to about 2^72, beyond the range of int64_t.
        value = std::floor(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 20)));
        break;
      default: {
        // A random bit pattern can land on infinities, NaNs and subnormals.
        uint64_t bits = random();
        memcpy(&value, &bits, sizeof(value));
        break;
      }
    }
    // Three and four share no factor, so each of the four kinds gets both signs.
    if (i % 3 == 0) value = -value;
    // ASSERT stops at the first mismatch rather than reporting thousands.
    ASSERT_EQ(format_real(value), printf_f(value)) << value;
  }
}

TEST(FormatInt, SameAsPrintfD) {
  const int cases[] = {0, 1, -1, 9, 10, -10, 2595, INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1};
  for (int value : cases) {
    // 16 bytes fits "-2147483648", eleven characters plus the terminator.
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%d", value);
    EXPECT_EQ(format_int(value), buffer);
  }
}

}  // namespace
