#pragma once

// The arguments a numeric runner is built from, after the prepared market: the six per-symbol arrays and
// the runner settings, declared once for every entry that builds runners (a candidate batch builds one
// per candidate from the same arguments).

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "module/binding/binding.hpp"
#include "reactive/numeric_runner.hpp"

namespace corvane::py::reactive {

struct RunnerArguments {
  binding::ArrayRef<double> contract_sizes;
  binding::ArrayRef<double> leverages;
  binding::ArrayRef<double> fee_rates;
  binding::ArrayRef<double> qty_step;
  binding::ArrayRef<double> min_qty;
  binding::ArrayRef<double> min_notional;
  corvane::reactive::RunnerSettings settings;
};

// The declared parameters of the RunnerArguments member `Runner` of an entry's argument struct, in the
// order of from_prepared after `prepared`.
template <auto Runner>
auto runner_params() {
  using binding::arg;
  using binding::array_arg;
  using R = RunnerArguments;
  using S = corvane::reactive::RunnerSettings;
  return binding::group({
      array_arg<Runner, &R::contract_sizes>("contract_sizes", 1),
      array_arg<Runner, &R::leverages>("leverages", 1),
      array_arg<Runner, &R::fee_rates>("fee_rates", 1),
      array_arg<Runner, &R::qty_step>("qty_step", 1),
      array_arg<Runner, &R::min_qty>("min_qty", 1),
      array_arg<Runner, &R::min_notional>("min_notional", 1),
      arg<Runner, &R::settings, &S::initial_capital>("initial_capital"),
      arg<Runner, &R::settings, &S::maintenance_ratio>("maintenance_ratio"),
      arg<Runner, &R::settings, &S::slippage_rate>("slippage_rate"),
      arg<Runner, &R::settings, &S::use_funding>("use_funding"),
      arg<Runner, &R::settings, &S::market_mask>("market_mask"),
      arg<Runner, &R::settings, &S::account_mask>("account_mask"),
      arg<Runner, &R::settings, &S::positions_enabled>("positions_enabled"),
      arg<Runner, &R::settings, &S::need_context_fills>("need_context_fills"),
      arg<Runner, &R::settings, &S::need_context_events>("need_context_events"),
      arg<Runner, &R::settings, &S::need_context_active_orders>("need_context_active_orders"),
      arg<Runner, &R::settings, &S::retain_fills>("retain_fills"),
      arg<Runner, &R::settings, &S::retain_events>("retain_events"),
      arg<Runner, &R::settings, &S::command_initial_capacity>("command_initial_capacity"),
      arg<Runner, &R::settings, &S::command_hard_limit>("command_hard_limit"),
      arg<Runner, &R::settings, &S::retain_account_paths>("retain_account_paths", true),
      arg<Runner, &R::settings, &S::retain_command_rows>("retain_command_rows", true),
      arg<Runner, &R::settings, &S::retain_callback_trace>("retain_callback_trace", true),
      arg<Runner, &R::settings, &S::retain_terminal_active_orders>("retain_terminal_active_orders", true),
      arg<Runner, &R::settings, &S::scalar_metrics>("scalar_metrics", false),
      arg<Runner, &R::settings, &S::score_trading_days>("score_trading_days", std::int64_t{365}),
      arg<Runner, &R::settings, &S::score_bar_annualization>("score_bar_annualization", 365.0),
  });
}

// Copies the six arrays in argument order, each after its layout step; false with TypeError set.
inline bool copy_runner_instruments(RunnerArguments& args, corvane::reactive::InstrumentVectors& out) {
  const std::array<std::pair<binding::ArrayRef<double>*, std::vector<double>*>, 6> arrays{{
      {&args.contract_sizes, &out.contract_sizes},
      {&args.leverages, &out.leverages},
      {&args.fee_rates, &out.fee_rates},
      {&args.qty_step, &out.qty_step},
      {&args.min_qty, &out.min_qty},
      {&args.min_notional, &out.min_notional},
  }};
  for (const auto& [array, vector] : arrays) {
    if (!array->check_layout()) return false;
    array->copy_to(*vector);
  }
  return true;
}

}  // namespace corvane::py::reactive
