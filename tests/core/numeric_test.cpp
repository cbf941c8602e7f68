#include "domain/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using corvane::domain::at_least_zero;
using corvane::domain::count_at_least_zero;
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

// A signed count below 0 reads as 0, as a signed and as an unsigned count; others are kept.
TEST(Numeric, CountsReadAsAtLeastZero) {
  struct Case {
    std::int64_t count;
    std::int64_t at_least_zero;
  };
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {-1, 0},
                        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
                        {std::numeric_limits<std::int64_t>::min(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(at_least_zero(c.count), c.at_least_zero);
    EXPECT_EQ(count_at_least_zero(c.count), static_cast<std::uint64_t>(c.at_least_zero));
  }
}

}  // namespace
