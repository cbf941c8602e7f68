#pragma once

// The plain bracket-route account shared by the intrabar and prepared evaluation tests.

#include "execution/intrabar/request.hpp"

namespace corvane::execution::intrabar::testing {

// 10000 of capital at leverage 1 on unit contracts, sized in units, with no costs, margins or
// minimums; a case changes what it tests.
inline IntrabarAccountConfig plain_account() {
  return {.initial_capital = 10000.0,
          .leverage = 1.0,
          .maintenance_ratio = 0.0,
          .margin_buffer = 0.0,
          .contract_size = 1.0,
          .fee_rate = 0.0,
          .slippage_rate = 0.0,
          .fixed_notional = 0.0,
          .equity_fraction = 0.0,
          .risk_fraction = 0.0,
          .qty_step = 0.0,
          .min_qty = 0.0,
          .min_notional = 0.0,
          .tick_size = 0.0,
          .sizing_mode = kSizingUnits};
}

}  // namespace corvane::execution::intrabar::testing
