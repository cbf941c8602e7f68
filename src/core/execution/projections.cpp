/*
 * Copies one field of every result row into its own vector, through a single template that reads
 * the field by member pointer and casts it to the column's element type. Each public function
 * picks one field and one element width; the output's order and length match the input span, and
 * an empty span yields an empty vector.
 */
#include "execution/projections.hpp"

namespace corvane::execution {

namespace {

using intrabar::IntrabarFillRow;

// One allocation of exactly one element per row (none for no rows), then one strided pass.
template <class T, class Row, class Field>
std::vector<T> gather(std::span<const Row> rows, Field Row::* field) {
  std::vector<T> column;
  column.reserve(rows.size());
  // The cast changes no value that the target type can hold; a field of the column's own type is
  // copied as is.
  for (const Row& row : rows) column.push_back(static_cast<T>(row.*field));
  return column;
}

}  // namespace

// Row i of the span supplies element i, so rows at bars 3, 3 and 5 give the column {3, 3, 5}.
std::vector<std::int64_t> intrabar_column_fill_bar(std::span<const IntrabarFillRow> rows) {
  return gather<std::int64_t>(rows, &IntrabarFillRow::fill_bar);
}

std::vector<std::int64_t> intrabar_column_fill_sequence(std::span<const IntrabarFillRow> rows) {
  return gather<std::int64_t>(rows, &IntrabarFillRow::fill_sequence);
}

std::vector<std::int8_t> intrabar_column_fill_side(std::span<const IntrabarFillRow> rows) {
  return gather<std::int8_t>(rows, &IntrabarFillRow::fill_side);
}

std::vector<double> intrabar_column_fill_qty(std::span<const IntrabarFillRow> rows) {
  return gather<double>(rows, &IntrabarFillRow::fill_qty);
}

std::vector<double> intrabar_column_fill_price(std::span<const IntrabarFillRow> rows) {
  return gather<double>(rows, &IntrabarFillRow::fill_price);
}

std::vector<double> intrabar_column_fill_fee(std::span<const IntrabarFillRow> rows) {
  return gather<double>(rows, &IntrabarFillRow::fill_fee);
}

std::vector<std::int16_t> intrabar_column_fill_reason(std::span<const IntrabarFillRow> rows) {
  return gather<std::int16_t>(rows, &IntrabarFillRow::fill_reason);
}

std::vector<std::uint8_t> intrabar_column_fill_ambiguity(std::span<const IntrabarFillRow> rows) {
  return gather<std::uint8_t>(rows, &IntrabarFillRow::fill_ambiguity);
}

// Same layout as the ambiguity column: one unsigned byte per row.
std::vector<std::uint8_t> intrabar_column_fill_same_bar_policy(std::span<const IntrabarFillRow> rows) {
  return gather<std::uint8_t>(rows, &IntrabarFillRow::fill_same_bar_policy);
}

// Each column call walks the whole span again, so building all eight counter columns costs eight
// passes over the rows.
std::vector<std::int64_t> package_scenario_column_fill_count(std::span<const PackageScenarioRow> rows) {
  return gather<std::int64_t>(rows, &PackageScenarioRow::fill_count);
}

std::vector<std::int64_t> package_scenario_column_rejected_count(std::span<const PackageScenarioRow> rows) {
  return gather<std::int64_t>(rows, &PackageScenarioRow::rejected_count);
}

std::vector<std::uint8_t> package_scenario_column_liquidated(std::span<const PackageScenarioRow> rows) {
  return gather<std::uint8_t>(rows, &PackageScenarioRow::liquidated);
}

std::vector<std::uint64_t> package_scenario_column_package_count(std::span<const PackageScenarioRow> rows) {
  return gather<std::uint64_t>(rows, &PackageScenarioRow::package_count);
}

std::vector<std::uint64_t> package_scenario_column_accepted_package_count(std::span<const PackageScenarioRow> rows) {
  return gather<std::uint64_t>(rows, &PackageScenarioRow::accepted_package_count);
}

std::vector<std::uint64_t> package_scenario_column_residual_package_count(std::span<const PackageScenarioRow> rows) {
  return gather<std::uint64_t>(rows, &PackageScenarioRow::residual_package_count);
}

// Converted to double by the cast; a double field passes through unchanged.
std::vector<double> package_scenario_column_residual_gross_notional_total(std::span<const PackageScenarioRow> rows) {
  return gather<double>(rows, &PackageScenarioRow::residual_gross_notional_total);
}

// Element k of the result belongs to scenario row k, as in every other counter column.
std::vector<double> package_scenario_column_outstanding_residual_gross_notional_total(
    std::span<const PackageScenarioRow> rows) {
  return gather<double>(rows, &PackageScenarioRow::outstanding_residual_gross_notional_total);
}

}  // namespace corvane::execution
