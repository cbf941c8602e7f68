#pragma once

// Row-to-column projections: each turns a sequence of result rows into one native vector per field, in
// row order, so the module can hand every column to NumPy without copying it again.

#include <cstdint>
#include <span>
#include <vector>

#include "execution/intrabar/result.hpp"
#include "execution/scenario_batch.hpp"

namespace corvane::execution {

// The nine fill columns of an intrabar bracket run. Values are copied bit for bit: the reason code goes
// unchanged into its 16-bit column, the side byte into its signed 8-bit column. The ambiguity column holds
// one byte per row, 0 or 1, which is the layout of a NumPy bool array.
std::vector<std::int64_t> intrabar_column_fill_bar(std::span<const intrabar::IntrabarFillRow> rows);
std::vector<std::int64_t> intrabar_column_fill_sequence(std::span<const intrabar::IntrabarFillRow> rows);
std::vector<std::int8_t> intrabar_column_fill_side(std::span<const intrabar::IntrabarFillRow> rows);
std::vector<double> intrabar_column_fill_qty(std::span<const intrabar::IntrabarFillRow> rows);
std::vector<double> intrabar_column_fill_price(std::span<const intrabar::IntrabarFillRow> rows);
std::vector<double> intrabar_column_fill_fee(std::span<const intrabar::IntrabarFillRow> rows);
std::vector<std::int16_t> intrabar_column_fill_reason(std::span<const intrabar::IntrabarFillRow> rows);
std::vector<std::uint8_t> intrabar_column_fill_ambiguity(std::span<const intrabar::IntrabarFillRow> rows);
std::vector<std::uint8_t> intrabar_column_fill_same_bar_policy(std::span<const intrabar::IntrabarFillRow> rows);

// The eight counter columns of a package scenario batch, one element per scenario. Counts keep their
// 64-bit width and signedness; the liquidated column holds one byte per row, 0 or 1.
std::vector<std::int64_t> package_scenario_column_fill_count(std::span<const PackageScenarioRow> rows);
std::vector<std::int64_t> package_scenario_column_rejected_count(std::span<const PackageScenarioRow> rows);
std::vector<std::uint8_t> package_scenario_column_liquidated(std::span<const PackageScenarioRow> rows);
std::vector<std::uint64_t> package_scenario_column_package_count(std::span<const PackageScenarioRow> rows);
std::vector<std::uint64_t> package_scenario_column_accepted_package_count(std::span<const PackageScenarioRow> rows);
std::vector<std::uint64_t> package_scenario_column_residual_package_count(std::span<const PackageScenarioRow> rows);
std::vector<double> package_scenario_column_residual_gross_notional_total(std::span<const PackageScenarioRow> rows);
std::vector<double> package_scenario_column_outstanding_residual_gross_notional_total(
    std::span<const PackageScenarioRow> rows);

}  // namespace corvane::execution
