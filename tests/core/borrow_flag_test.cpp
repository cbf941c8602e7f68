/*
 * Checks that a BorrowFlag grants or refuses shared and exclusive borrows according to what is
 * already held. Each case starts from a free flag (0), replays its setup steps, then makes one
 * attempt. The expected values show shared borrows counting up from 1 and an exclusive borrow
 * holding -1. A refused attempt leaves the flag value unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/binding/borrow_flag.hpp"

namespace corvane::py::binding {
namespace {

// Setup steps replayed on a fresh flag before a case's final attempt.
enum class Step { Shared, Exclusive, ReleaseShared, ReleaseExclusive };

struct BorrowCase {
  std::string name;
  std::vector<Step> before;
  Step attempt;
  bool granted;
  std::intptr_t flag_after;
};

// ASSERT_TRUE inside a void helper returns only from this helper, so a refused setup borrow is
// reported as a failure but the case still runs on.
void apply(BorrowFlag& flag, Step step) {
  switch (step) {
    case Step::Shared:
      ASSERT_TRUE(try_borrow_shared(flag));
      break;
    case Step::Exclusive:
      ASSERT_TRUE(try_borrow_exclusive(flag));
      break;
    case Step::ReleaseShared:
      release_shared(flag);
      break;
    case Step::ReleaseExclusive:
      release_exclusive(flag);
      break;
  }
}

TEST(BorrowFlag, GrantsOrRefusesBorrowsByTheHeldState) {
  const std::vector<BorrowCase> cases = {
      {"shared on free", {}, Step::Shared, true, 1},
      {"shared beside shared", {Step::Shared}, Step::Shared, true, 2},
      {"shared under exclusive", {Step::Exclusive}, Step::Shared, false, -1},
      {"exclusive on free", {}, Step::Exclusive, true, -1},
      {"exclusive beside shared", {Step::Shared}, Step::Exclusive, false, 1},
      {"exclusive under exclusive", {Step::Exclusive}, Step::Exclusive, false, -1},
      {"exclusive after shared released", {Step::Shared, Step::ReleaseShared}, Step::Exclusive, true, -1},
      {"shared after exclusive released", {Step::Exclusive, Step::ReleaseExclusive}, Step::Shared, true, 1},
      {"exclusive while one of two shared remains",
       {Step::Shared, Step::Shared, Step::ReleaseShared},
       Step::Exclusive,
       false,
       1},
  };
  for (const BorrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins from a free flag, so no state leaks between cases.
    BorrowFlag flag{0};
    for (Step step : c.before) apply(flag, step);
    // Any attempt other than Shared is tried as exclusive; cases only use Shared or Exclusive
    // here.
    const bool granted = c.attempt == Step::Shared ? try_borrow_shared(flag) : try_borrow_exclusive(flag);
    EXPECT_EQ(granted, c.granted);
    EXPECT_EQ(flag.load(), c.flag_after);
  }
}

}  // namespace
}  // namespace corvane::py::binding
