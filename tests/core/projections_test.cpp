/*
 * Checks the projection functions that turn a span of intrabar fill rows or package scenario rows
 * into one vector per field, in row order. Each column's element type is pinned at compile time,
 * and the tests check its values for ordinary and extreme inputs. An empty span must give a column
 * with no allocation, and a non-empty one must reserve exactly one slot per row. Floating columns
 * are compared by bit pattern, so NaN, negative zero and subnormals must come through unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "execution/intrabar/result.hpp"
#include "execution/projections.hpp"
#include "execution/scenario_batch.hpp"

namespace corvane::execution {
namespace {

using intrabar::IntrabarFillReason;
using intrabar::IntrabarFillRow;
using Rows = std::span<const IntrabarFillRow>;

// Each column's element type is the one of the NumPy array made from it without copying.
static_assert(std::is_same_v<decltype(intrabar_column_fill_bar(Rows{})), std::vector<std::int64_t>>);
static_assert(std::is_same_v<decltype(intrabar_column_fill_sequence(Rows{})), std::vector<std::int64_t>>);
// Side stays a signed byte, so values down to -128 pass through unchanged, as
// ValuesAreCopiedBitForBit checks.
static_assert(std::is_same_v<decltype(intrabar_column_fill_side(Rows{})), std::vector<std::int8_t>>);
static_assert(std::is_same_v<decltype(intrabar_column_fill_qty(Rows{})), std::vector<double>>);
static_assert(std::is_same_v<decltype(intrabar_column_fill_price(Rows{})), std::vector<double>>);
static_assert(std::is_same_v<decltype(intrabar_column_fill_fee(Rows{})), std::vector<double>>);
// The reason enum comes out as int16. Its underlying values therefore appear as plain numbers, for
// example 1, 5 and 8 for entry, stop_loss and end_of_run in the first test.
static_assert(std::is_same_v<decltype(intrabar_column_fill_reason(Rows{})), std::vector<std::int16_t>>);
// Ambiguity is a bool in the row but a uint8 column, so it reads as 0 or 1.
static_assert(std::is_same_v<decltype(intrabar_column_fill_ambiguity(Rows{})), std::vector<std::uint8_t>>);
static_assert(std::is_same_v<decltype(intrabar_column_fill_same_bar_policy(Rows{})), std::vector<std::uint8_t>>);

// Designated initialisers put each argument into its named field, even though the parameter order
// differs from the field order: side, policy and ambiguity come last here.
IntrabarFillRow fill(std::int64_t bar, std::int64_t sequence, double qty, double price, double fee,
                     IntrabarFillReason reason, std::int8_t side, std::uint8_t same_bar_policy, bool ambiguity) {
  return {.fill_bar = bar,
          .fill_sequence = sequence,
          .fill_qty = qty,
          .fill_price = price,
          .fill_fee = fee,
          .fill_reason = reason,
          .fill_side = side,
          .fill_same_bar_policy = same_bar_policy,
          .fill_ambiguity = ambiguity};
}

// An entry, its protective exit in the same ambiguous bar, and an end-of-run close.
std::vector<IntrabarFillRow> three_fills() {
  // The stop fill shares bar 1 with the entry at the next sequence, and it is the only ambiguous
  // row. The last row uses the end-of-run sequence constant, which the first test expects to read
  // as 99.
  return {fill(1, 0, 1.5, 100.0, 0.25, IntrabarFillReason::entry, 1, 0, false),
          fill(1, 1, 1.5, 95.0, 0.125, IntrabarFillReason::stop_loss, -1, 2, true),
          fill(4, intrabar::kEndOfRunSequence, 2.0, 101.0, 0.0, IntrabarFillReason::end_of_run, -1, 1, false)};
}

// Each double becomes its 64-bit pattern, because == on doubles treats NaN as unequal to itself
// and -0.0 as equal to 0.0.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (const double value : values) bits.push_back(std::bit_cast<std::uint64_t>(value));
  return bits;
}

TEST(IntrabarFillColumns, EachColumnHoldsItsFieldInRowOrder) {
  const std::vector<IntrabarFillRow> rows = three_fills();
  EXPECT_EQ(intrabar_column_fill_bar(rows), (std::vector<std::int64_t>{1, 1, 4}));
  // The 99 is intrabar::kEndOfRunSequence from the third row.
  EXPECT_EQ(intrabar_column_fill_sequence(rows), (std::vector<std::int64_t>{0, 1, 99}));
  EXPECT_EQ(intrabar_column_fill_side(rows), (std::vector<std::int8_t>{1, -1, -1}));
  EXPECT_EQ(intrabar_column_fill_qty(rows), (std::vector<double>{1.5, 1.5, 2.0}));
  EXPECT_EQ(intrabar_column_fill_price(rows), (std::vector<double>{100.0, 95.0, 101.0}));
  EXPECT_EQ(intrabar_column_fill_fee(rows), (std::vector<double>{0.25, 0.125, 0.0}));
  // These are the int16 values of entry, stop_loss and end_of_run.
  EXPECT_EQ(intrabar_column_fill_reason(rows), (std::vector<std::int16_t>{1, 5, 8}));
  EXPECT_EQ(intrabar_column_fill_ambiguity(rows), (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(intrabar_column_fill_same_bar_policy(rows), (std::vector<std::uint8_t>{0, 2, 1}));
}

TEST(IntrabarFillColumns, RunWithoutFillsYieldsNineEmptyColumnsWithoutAllocating) {
  // A default span has a size of zero.
  const Rows none;
  const auto expect_unallocated = [](const auto& column) {
    EXPECT_TRUE(column.empty());
    // A capacity of zero means the projection must not reserve anything when there are no rows.
    EXPECT_EQ(column.capacity(), 0u);
  };
  expect_unallocated(intrabar_column_fill_bar(none));
  expect_unallocated(intrabar_column_fill_sequence(none));
  expect_unallocated(intrabar_column_fill_side(none));
  expect_unallocated(intrabar_column_fill_qty(none));
  expect_unallocated(intrabar_column_fill_price(none));
  expect_unallocated(intrabar_column_fill_fee(none));
  expect_unallocated(intrabar_column_fill_reason(none));
  expect_unallocated(intrabar_column_fill_ambiguity(none));
  expect_unallocated(intrabar_column_fill_same_bar_policy(none));
}

TEST(IntrabarFillColumns, ColumnsAllocateExactlyOneElementPerRow) {
  const std::vector<IntrabarFillRow> rows = three_fills();
  // Capacity must equal size, which rules out any spare slots left by growing the vector. Three
  // rows must give a capacity of exactly 3.
  EXPECT_EQ(intrabar_column_fill_bar(rows).capacity(), rows.size());
  EXPECT_EQ(intrabar_column_fill_qty(rows).capacity(), rows.size());
  EXPECT_EQ(intrabar_column_fill_ambiguity(rows).capacity(), rows.size());
}

TEST(IntrabarFillColumns, ValuesAreCopiedBitForBit) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Every field holds an extreme: the int64 limits swapped between bar and sequence, negative
  // zero, NaN, the smallest subnormal, infinity, a policy of 255, and a reason value outside the
  // named enumerators.
  const std::vector<IntrabarFillRow> rows = {fill(kMin, kMax, -0.0, kNaN, std::numeric_limits<double>::denorm_min(),
                                                  IntrabarFillReason::exit_signal, -1, 255, true),
                                             fill(kMax, kMin, std::numeric_limits<double>::infinity(), -0.0, kNaN,
                                                  static_cast<IntrabarFillReason>(-32768), -128, 0, false)};
  EXPECT_EQ(intrabar_column_fill_bar(rows), (std::vector<std::int64_t>{kMin, kMax}));
  EXPECT_EQ(intrabar_column_fill_sequence(rows), (std::vector<std::int64_t>{kMax, kMin}));
  EXPECT_EQ(intrabar_column_fill_side(rows), (std::vector<std::int8_t>{-1, -128}));
  // exit_signal reads as 2, and the cast value -32768 comes out as the int16 minimum.
  EXPECT_EQ(intrabar_column_fill_reason(rows), (std::vector<std::int16_t>{2, -32768}));
  EXPECT_EQ(intrabar_column_fill_same_bar_policy(rows), (std::vector<std::uint8_t>{255, 0}));
  EXPECT_EQ(intrabar_column_fill_ambiguity(rows), (std::vector<std::uint8_t>{1, 0}));
  // Each double column is paired with a pointer to its field, so the expected values are read back
  // from the same rows. Bits are compared because plain EXPECT_EQ would fail on the NaN entries.
  for (const auto& [column, field] : {std::pair{intrabar_column_fill_qty(rows), &IntrabarFillRow::fill_qty},
                                      std::pair{intrabar_column_fill_price(rows), &IntrabarFillRow::fill_price},
                                      std::pair{intrabar_column_fill_fee(rows), &IntrabarFillRow::fill_fee}}) {
    std::vector<double> expected;
    for (const IntrabarFillRow& row : rows) expected.push_back(row.*field);
    EXPECT_EQ(bits_of(column), bits_of(expected));
  }
}

using ScenarioRows = std::span<const PackageScenarioRow>;

// Scenario counts keep their signed or unsigned 64-bit width, liquidated becomes uint8, and the
// notional totals stay double.
static_assert(std::is_same_v<decltype(package_scenario_column_fill_count(ScenarioRows{})), std::vector<std::int64_t>>);
static_assert(
    std::is_same_v<decltype(package_scenario_column_rejected_count(ScenarioRows{})), std::vector<std::int64_t>>);
static_assert(std::is_same_v<decltype(package_scenario_column_liquidated(ScenarioRows{})), std::vector<std::uint8_t>>);
static_assert(
    std::is_same_v<decltype(package_scenario_column_package_count(ScenarioRows{})), std::vector<std::uint64_t>>);
static_assert(std::is_same_v<decltype(package_scenario_column_accepted_package_count(ScenarioRows{})),
                             std::vector<std::uint64_t>>);
static_assert(std::is_same_v<decltype(package_scenario_column_residual_package_count(ScenarioRows{})),
                             std::vector<std::uint64_t>>);
static_assert(std::is_same_v<decltype(package_scenario_column_residual_gross_notional_total(ScenarioRows{})),
                             std::vector<double>>);
static_assert(
    std::is_same_v<decltype(package_scenario_column_outstanding_residual_gross_notional_total(ScenarioRows{})),
                   std::vector<double>>);

// Only the fields the columns read are set, plus scenario_id and a final_equity derived from it
// (10000 + id, so 10002 for id 2). Every other field is value-initialised by {}.
PackageScenarioRow scenario_row(std::uint64_t id, std::int64_t fills, std::int64_t rejected, std::uint64_t packages,
                                std::uint64_t accepted, std::uint64_t residual, double gross, double outstanding,
                                bool liquidated) {
  PackageScenarioRow row{};
  row.scenario_id = id;
  row.final_equity = 10000.0 + static_cast<double>(id);
  row.fill_count = fills;
  row.rejected_count = rejected;
  row.package_count = packages;
  row.accepted_package_count = accepted;
  row.residual_package_count = residual;
  row.residual_gross_notional_total = gross;
  row.outstanding_residual_gross_notional_total = outstanding;
  row.liquidated = liquidated;
  return row;
}

TEST(PackageScenarioColumns, ThreeScenariosGiveColumnsOfThreeInScenarioOrder) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Scenario 1 carries the uint64 maximum as its package count, a negative-zero gross total and a
  // NaN outstanding total. Scenario 2 carries the int64 maximum fill count, a rejected count of -1
  // and the uint64 maximum residual count. No column may clamp, widen or change sign.
  const std::vector<PackageScenarioRow> rows = {
      scenario_row(0, 4, 0, 2, 2, 2, 250.0, 200.0, false), scenario_row(1, 1, 3, kU64Max, 1, 0, -0.0, kNaN, true),
      scenario_row(2, std::numeric_limits<std::int64_t>::max(), -1, 7, 0, kU64Max, 1e300, 0.5, false)};
  EXPECT_EQ(package_scenario_column_fill_count(rows),
            (std::vector<std::int64_t>{4, 1, std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(package_scenario_column_rejected_count(rows), (std::vector<std::int64_t>{0, 3, -1}));
  EXPECT_EQ(package_scenario_column_liquidated(rows), (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(package_scenario_column_package_count(rows), (std::vector<std::uint64_t>{2, kU64Max, 7}));
  EXPECT_EQ(package_scenario_column_accepted_package_count(rows), (std::vector<std::uint64_t>{2, 1, 0}));
  EXPECT_EQ(package_scenario_column_residual_package_count(rows), (std::vector<std::uint64_t>{2, 0, kU64Max}));
  // Bits are compared because these columns hold -0.0 and NaN.
  EXPECT_EQ(bits_of(package_scenario_column_residual_gross_notional_total(rows)), bits_of({250.0, -0.0, 1e300}));
  EXPECT_EQ(bits_of(package_scenario_column_outstanding_residual_gross_notional_total(rows)),
            bits_of({200.0, kNaN, 0.5}));
  // Only the package count column's capacity is checked here, against three rows.
  EXPECT_EQ(package_scenario_column_package_count(rows).capacity(), rows.size());
}

// Same empty-input rule as for the intrabar columns, applied to all eight scenario columns.
TEST(PackageScenarioColumns, NoScenariosGiveEmptyUnallocatedColumns) {
  const ScenarioRows none;
  const auto expect_unallocated = [](const auto& column) {
    EXPECT_TRUE(column.empty());
    EXPECT_EQ(column.capacity(), 0u);
  };
  expect_unallocated(package_scenario_column_fill_count(none));
  expect_unallocated(package_scenario_column_rejected_count(none));
  expect_unallocated(package_scenario_column_liquidated(none));
  expect_unallocated(package_scenario_column_package_count(none));
  expect_unallocated(package_scenario_column_accepted_package_count(none));
  expect_unallocated(package_scenario_column_residual_package_count(none));
  expect_unallocated(package_scenario_column_residual_gross_notional_total(none));
  expect_unallocated(package_scenario_column_outstanding_residual_gross_notional_total(none));
}

}  // namespace
}  // namespace corvane::execution
