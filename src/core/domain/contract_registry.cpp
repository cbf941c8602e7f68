/*
 * Resolves bar-event contract codes to their identifiers and builds full capability names. It also
 * holds the capability table, whose entry order is the order capabilities are reported in.
 * event_contract_name scans kEventContractIds. capability_name joins the product word and the part
 * for prefixed entries and returns the bare part otherwise.
 */
#include "domain/contract_registry.hpp"

namespace corvane::domain {

// A linear scan of the two-entry table in which the first entry with a matching code wins. Codes 0
// and 1, negative codes and any code beyond the table all give nothing, so a caller cannot tell an
// unknown code from a known code that has no identifier.
std::optional<std::string_view> event_contract_name(std::int64_t code) {
  for (const EventContractId& id : kEventContractIds) {
    // The view refers to a string literal held by a constant table, so it stays valid after the
    // call returns.
    if (id.code == code) return id.name;
  }
  return std::nullopt;
}

// For {true, "batched_tape"} the result is "corvane_batched_tape". For {false, "reactive_session"}
// it is "reactive_session" unchanged. A new string is built on every call and nothing is cached.
std::string capability_name(const Capability& capability) {
  std::string name;
  if (capability.prefixed) {
    // Reserves the whole length before appending: 7 + 1 + 12 = 20 characters for the batched_tape
    // example, so the three appends need no regrowth. The unprefixed path skips this because its
    // single append sizes the string itself.
    name.reserve(kProductWord.size() + 1 + capability.part.size());
    name += kProductWord;
    name += '_';
  }
  // Runs on both paths, so an unprefixed entry yields exactly its part.
  name += capability.part;
  return name;
}

// Table order is the order the capabilities are reported in.
const std::array<Capability, kCapabilityCount> kCapabilities = {{
    {false, "r0_import_smoke"},
    {false, "reactive_session"},
    {false, "reactive_numeric_coruntime_r1"},
    {false, "reactive_sparse_wake_r2"},
    {false, "reactive_block_intent_r3"},
    {false, "reactive_candidate_batch_r3b"},
    {false, "r1_single_symbol"},
    {false, "r1_place_cancel_market_limit_gtc"},
    {false, "r2_stop_amend_replace_reduce_only_constraints"},
    {false, "prepared_market_core"},
    {true, "batched_tape"},
    {true, "batched_tape_score"},
    {true, "batched_tape_audit"},
    {true, "batched_tape_sparse"},
    {false, "native_event_v2_full_contract"},
    {false, "native_event_v2_multisymbol"},
    {false, "native_event_v2_funding"},
    {false, "native_event_v2_liquidation"},
    {false, "native_event_v2_cancel_all_oco"},
    {false, "native_event_v2_tif_expiry"},
    {false, "native_event_v2_relationships"},
    {false, "native_event_v2_quantity_preflight"},
    {false, "event_contract_registry_v1"},
    {false, "event_lifecycle_v2_next_bar_close"},
    {false, "event_lifecycle_v3_next_open"},
    {false, "bar_fill_reason_v1"},
    {false, "lifecycle_transition_schema_v1"},
    {false, "semantic_descriptor_v1"},
    {false, "deterministic_quantization_v1"},
    {false, "core_abi_0_5"},
    {false, "generation_safe_order_arena"},
    {false, "flat_static_tape_output"},
    {false, "static_tape_compact"},
    {false, "native_strategy_ir_v1"},
    {false, "native_strategy_ir_signal_target"},
    {false, "native_strategy_ir_grid_level"},
    {false, "native_strategy_ir_dca_periodic"},
    {false, "native_strategy_ir_fixed_bracket"},
    {false, "native_strategy_ir_batch_v1"},
    {false, "native_wfo_runtime_v2"},
    {false, "native_wfo_prepared_signal_v2"},
    {false, "native_wfo_metric_matrix_v2"},
    {false, "native_wfo_audit_rerun_v2"},
    {false, "native_wfo_worker_pool_v2"},
    {true, "direct_target_v1"},
    {true, "direct_target_units_v1"},
    {true, "direct_target_notional_v1"},
    {true, "direct_target_weight_v1"},
    {true, "direct_target_equity_fraction_v1"},
    {true, "direct_target_pct_equity_transition_v1"},
    {true, "shared_portfolio_target_v1"},
    {true, "shared_portfolio_target_units_v1"},
    {true, "shared_portfolio_target_notional_v1"},
    {true, "shared_portfolio_target_weight_v1"},
    {true, "shared_portfolio_target_equity_fraction_v1"},
    {false, "native_static_dca_target_tape_v1"},
    {false, "native_wfo_prepared_target_v1"},
    {false, "native_wfo_direct_target_score_v1"},
    {false, "native_wfo_direct_target_audit_v1"},
    {false, "native_wfo_shared_portfolio_target_v1"},
    {false, "native_portfolio_target_preflight_v1"},
    {false, "native_package_transaction_preflight_v1"},
    {false, "native_portfolio_target_market_v1"},
    {false, "native_package_atomic_market_v1"},
    {false, "native_package_market_v2"},
    {false, "native_package_atomic_bar_v2"},
    {false, "native_package_sequential_v2"},
    {false, "native_package_best_effort_v2"},
    {false, "native_package_actual_fill_hedge_v2"},
    {false, "native_package_residual_unwind_v2"},
    {false, "native_package_scenario_batch_v2"},
    {true, "intrabar_bracket_v1"},
    {true, "intrabar_session_bracket_v1"},
    {true, "intrabar_audit_soa_v1"},
    {true, "intrabar_prepared_market_v1"},
}};

}  // namespace corvane::domain
