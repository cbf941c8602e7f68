// Proves that a warmed-up narrow step, rows kept, allocates nothing: the engine sink and the narrow
// row lists keep their capacity from bar to bar. The global allocation functions of this binary count
// every call while counting is switched on.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "alloc_counter.hpp"
#include "engine/legacy_batch.hpp"
#include "engine/legacy_session.hpp"
#include "engine_fixtures.hpp"

namespace corvane::engine {
namespace {

using namespace testing;

// Narrow rows of bar b: a market round trip, a limit order that the next bar amends and cancels, and an
// unknown action that the engine rejects. (A replacement is left out: the engine gathers the ids of the
// replaced order into a fresh list.)
std::vector<std::int64_t> codes_of_bar(std::int64_t b) {
  const std::int64_t id = b * 100;
  std::vector<std::int64_t> codes{
      0,  1,  0, 0, id + 1, -1, 0, 0,  // market buy
      0,  -1, 0, 0, id + 2, -1, 0, 0,  // market sell
      0,  1,  1, 0, id + 3, -1, 0, 0,  // limit buy at 50
      -1, 1,  0, 0, id + 4, -1, 0, 0,  // unknown action
  };
  if (b > 0) {
    const std::int64_t previous = id - 100 + 3;
    codes.insert(codes.end(), {
                                  2,
                                  0,
                                  0,
                                  0,
                                  -1,
                                  previous,
                                  1,
                                  0,  // amend the previous limit buy's qty
                                  1,
                                  0,
                                  0,
                                  0,
                                  -1,
                                  previous,
                                  0,
                                  0,  // cancel it
                              });
  }
  return codes;
}

TEST(LegacyStepAllocation, WarmedUpNarrowStepsKeepRowsWithoutAllocating) {
  constexpr std::uint64_t kBars = 64;
  constexpr std::uint64_t kWarmUpBars = 16;
  std::vector<double> closes;
  for (std::uint64_t b = 0; b < kBars; ++b) closes.push_back(b % 2 == 0 ? 100.0 : 101.0);
  FullSession session =
      build_reactive_session(one_symbol_market(closes), false, 1.0, 10.0, 0.0005, 10000.0, 0.0, 0.0).value();
  std::vector<std::int64_t> ptr{0};
  std::vector<std::int64_t> codes;
  for (std::uint64_t b = 0; b < kBars; ++b) {
    const std::vector<std::int64_t> bar = codes_of_bar(static_cast<std::int64_t>(b));
    codes.insert(codes.end(), bar.begin(), bar.end());
    ptr.push_back(static_cast<std::int64_t>(codes.size() / kLegacyBatchCodeColumns));
  }
  const std::size_t n = codes.size() / kLegacyBatchCodeColumns;
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) values.insert(values.end(), {1.0, 50.0, 0.0});
  const std::vector<std::int64_t> expiry(n, -1);
  const LegacyTapeView view{.command_ptr = ptr,
                            .command_codes = codes,
                            .codes_shape = {n, kLegacyBatchCodeColumns},
                            .command_values = values,
                            .values_shape = {n, 3},
                            .command_expiry = expiry};
  const LegacyBarCommands commands = convert_legacy_bars(check_legacy_tape_copy(kBars, view).value(), 0, kBars);

  StepColumns columns;
  LegacyStepResult result;
  std::int64_t fills = 0;
  std::int64_t events = 0;
  for (std::uint64_t b = 0; b < kBars; ++b) {
    const std::size_t first = commands.offsets[b];
    const std::size_t count = commands.offsets[b + 1] - first;
    counting = b >= kWarmUpBars;
    auto stepped =
        step_converted_legacy_rows(session, b, std::span(commands.rows.codes).subspan(16 * first, 16 * count),
                                   std::span(commands.rows.values).subspan(3 * first, 3 * count),
                                   std::span(commands.rows.expiry).subspan(first, count), count, true, columns, result);
    counting = false;
    ASSERT_TRUE(stepped) << domain::domain_error_text(stepped.error());
    fills += result.fill_count;
    events += static_cast<std::int64_t>(result.events.size());
  }

  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_GT(fills, 0);
  EXPECT_GT(events, 0);
  EXPECT_EQ(result.fills.size(), 2u);
  EXPECT_EQ(session.last_bar, std::optional<std::uint64_t>(kBars - 1));

  // The counter does see allocations: the one-call step builds its rows and scratch afresh.
  reset_full_session(session);
  counting = true;
  auto one_call = step_legacy_command_batch(session, 0, std::span(codes).first(32), std::span(values).first(12),
                                            std::span(expiry).first(4), 4, true);
  counting = false;
  ASSERT_TRUE(one_call);
  EXPECT_GT(allocations.load(), 0u);
}

}  // namespace
}  // namespace corvane::engine
