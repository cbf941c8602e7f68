#include "domain/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using corvane::domain::finite_non_negative;
using corvane::domain::finite_positive;
using Limits = std::numeric_limits<double>;

// The comparison-only forms must agree with the isfinite definition on every class of double,
// signed zeros, subnormals and the largest finite value included.
TEST(Numeric, FinitenessTestsAgreeWithIsfinite) {
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          Limits::denorm_min(),
                          -Limits::denorm_min(),
                          Limits::min(),
                          Limits::max(),
                          Limits::lowest(),
                          Limits::infinity(),
                          -Limits::infinity(),
                          Limits::quiet_NaN(),
                          -Limits::quiet_NaN(),
                          Limits::signaling_NaN()};
  for (const double value : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(finite_positive(value), std::isfinite(value) && value > 0.0);
    EXPECT_EQ(finite_non_negative(value), std::isfinite(value) && value >= 0.0);
  }
}

}  // namespace
