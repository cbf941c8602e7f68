// Proves that stepping a warmed-up session allocates nothing when rows are not materialised. The
// global allocation functions of this binary count every call while counting is switched on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "alloc_counter.hpp"
#include "engine/step.hpp"
#include "engine_fixtures.hpp"

namespace corvane::engine {
namespace {

using namespace testing;

// The commands of bar b: an order that expires at the next bar, one that the next bar cancels, a
// round trip of market orders, a parent with a child, a one-cancels-other pair, and an order that
// the next bar replaces; the bar after that amends the replacement through the first order's id.
CommandBatch commands_of_bar(std::int64_t b) {
  const std::int64_t id = b * 100;
  std::vector<Command> commands{
      Command{.order_type = kLimit, .order_id = id + 1, .price = 50, .expiry = b + 1},
      Command{.order_type = kLimit, .order_id = id + 2, .price = 50},
      Command{.order_id = id + 3, .qty = 2},
      Command{.side = -1, .order_id = id + 4, .qty = 2},
      Command{.order_type = kLimit, .order_id = id + 5, .price = 101},
      Command{.side = -1, .order_id = id + 6, .parent_id = id + 5, .activation = 1},
      Command{.order_type = kLimit, .order_id = id + 7, .oco_id = id + 7, .price = 101},
      Command{.order_type = kLimit, .order_id = id + 8, .oco_id = id + 7, .price = 101},
      Command{.side = -1, .order_id = id + 9},
      Command{.order_type = kLimit, .tif = kIoc, .order_id = id + 10, .price = 50},
      Command{.order_type = kLimit, .order_id = id + 11, .price = 50},
  };
  if (b > 0) {
    commands.push_back(Command{.action = kCancel, .target_id = id - 100 + 2});
    commands.push_back(Command{.action = kReplace,
                               .order_type = kLimit,
                               .order_id = id + 12,
                               .target_id = id - 100 + 11,
                               .price = 49,
                               .expiry = b + 2});
  }
  if (b > 1) {
    commands.push_back(Command{.action = kAmend, .target_id = id - 200 + 11, .qty = 2, .price = 48});
  }
  return batch_of(commands);
}

TEST(StepAllocation, WarmedUpSessionStepsWithoutAllocating) {
  constexpr std::int64_t kBars = 64;
  constexpr std::int64_t kWarmUpBars = 16;
  std::vector<double> closes;
  for (std::int64_t b = 0; b < kBars; ++b) {
    closes.push_back(b % 2 == 0 ? 100.0 : 101.0);
  }
  FullSession session = session_over(one_symbol_market(closes), SessionParams{.fee_rate = 0.0005});
  std::vector<CommandBatch> batches;
  for (std::int64_t b = 0; b < kBars; ++b) {
    batches.push_back(commands_of_bar(b));
  }
  StepColumns columns;
  const std::uint8_t mask = kOutputFills | kOutputEvents | kOutputOrders;
  std::uint64_t fills = 0;
  std::uint64_t canceled = 0;
  std::uint64_t replaced = 0;
  std::uint64_t rejected = 0;
  std::uint64_t amended = 0;
  std::uint64_t expired_or_canceled_before = 0;

  for (std::int64_t b = 0; b + 1 < kBars; ++b) {
    const CommandBatch& batch = batches[static_cast<std::size_t>(b)];
    if (b == kWarmUpBars) {
      expired_or_canceled_before = canceled;
      counting = true;
    }
    auto outcome = step_bar(session, static_cast<std::uint64_t>(b), batch.codes, batch.values, batch.expiry,
                            batch.count, mask, false, columns);
    counting = false;
    ASSERT_TRUE(outcome) << domain::domain_error_text(outcome.error());
    fills += outcome->fill_count;
    canceled += outcome->canceled_count;
    replaced += outcome->replaced_count;
    rejected += outcome->rejected_count;
    amended += static_cast<std::uint64_t>(std::count(columns.events.kind.begin(), columns.events.kind.end(), 3));
    if (b >= kWarmUpBars) {
      counting = true;
    }
  }
  counting = false;

  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_GT(fills, 0u);
  EXPECT_GT(canceled, expired_or_canceled_before);
  EXPECT_EQ(replaced, static_cast<std::uint64_t>(kBars - 2));
  EXPECT_EQ(amended, static_cast<std::uint64_t>(kBars - 3));
  EXPECT_EQ(rejected, 0u);
  EXPECT_FALSE(columns.events.kind.empty());
  EXPECT_FALSE(session.liquidated);

  // The counter does see allocations: materialised rows are allocated for the outcome.
  const CommandBatch& last = batches.back();
  allocations = 0;
  counting = true;
  auto materialised =
      step_bar(session, kBars - 1, last.codes, last.values, last.expiry, last.count, mask, true, columns);
  counting = false;
  ASSERT_TRUE(materialised);
  EXPECT_GT(allocations.load(), 0u);
}

}  // namespace
}  // namespace corvane::engine
