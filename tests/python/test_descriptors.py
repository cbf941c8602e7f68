import re

import _corvane_native as native

PREFIX = "corvane"
PREFIXED = {
    "batched_tape", "batched_tape_score", "batched_tape_audit", "batched_tape_sparse", "direct_target_v1",
    "direct_target_units_v1", "direct_target_notional_v1", "direct_target_weight_v1",
    "direct_target_equity_fraction_v1", "direct_target_pct_equity_transition_v1", "shared_portfolio_target_v1",
    "shared_portfolio_target_units_v1", "shared_portfolio_target_notional_v1", "shared_portfolio_target_weight_v1",
    "shared_portfolio_target_equity_fraction_v1", "intrabar_bracket_v1", "intrabar_session_bracket_v1",
    "intrabar_audit_soa_v1", "intrabar_prepared_market_v1",
}
CAPABILITY_PARTS = """
r0_import_smoke reactive_session reactive_numeric_coruntime_r1 reactive_sparse_wake_r2 reactive_block_intent_r3
reactive_candidate_batch_r3b r1_single_symbol r1_place_cancel_market_limit_gtc
r2_stop_amend_replace_reduce_only_constraints prepared_market_core batched_tape batched_tape_score
batched_tape_audit batched_tape_sparse native_event_v2_full_contract native_event_v2_multisymbol
native_event_v2_funding native_event_v2_liquidation native_event_v2_cancel_all_oco native_event_v2_tif_expiry
native_event_v2_relationships native_event_v2_quantity_preflight event_contract_registry_v1
event_lifecycle_v2_next_bar_close event_lifecycle_v3_next_open bar_fill_reason_v1 lifecycle_transition_schema_v1
semantic_descriptor_v1 deterministic_quantization_v1 core_abi_0_5 generation_safe_order_arena
flat_static_tape_output static_tape_compact native_strategy_ir_v1 native_strategy_ir_signal_target
native_strategy_ir_grid_level native_strategy_ir_dca_periodic native_strategy_ir_fixed_bracket
native_strategy_ir_batch_v1 native_wfo_runtime_v2 native_wfo_prepared_signal_v2 native_wfo_metric_matrix_v2
native_wfo_audit_rerun_v2 native_wfo_worker_pool_v2 direct_target_v1 direct_target_units_v1
direct_target_notional_v1 direct_target_weight_v1 direct_target_equity_fraction_v1
direct_target_pct_equity_transition_v1 shared_portfolio_target_v1 shared_portfolio_target_units_v1
shared_portfolio_target_notional_v1 shared_portfolio_target_weight_v1 shared_portfolio_target_equity_fraction_v1
native_static_dca_target_tape_v1 native_wfo_prepared_target_v1 native_wfo_direct_target_score_v1
native_wfo_direct_target_audit_v1 native_wfo_shared_portfolio_target_v1 native_portfolio_target_preflight_v1
native_package_transaction_preflight_v1 native_portfolio_target_market_v1 native_package_atomic_market_v1
native_package_market_v2 native_package_atomic_bar_v2 native_package_sequential_v2 native_package_best_effort_v2
native_package_actual_fill_hedge_v2 native_package_residual_unwind_v2 native_package_scenario_batch_v2
intrabar_bracket_v1 intrabar_session_bracket_v1 intrabar_audit_soa_v1 intrabar_prepared_market_v1
""".split()
CAPABILITIES = [f"{PREFIX}_{part}" if part in PREFIXED else part for part in CAPABILITY_PARTS]
CONTRACTS = ["event_lifecycle_v2_next_bar_close", "event_lifecycle_v3_next_open"]
HEX64 = re.compile(r"[0-9a-f]{64}")


def test_version_strings():
    assert (native.version(), native.api_version(), native.core_abi_version()) == ("0.4.2", "0.4", "0.5")


def test_capabilities_map_75_names_in_table_order_to_true():
    capabilities = native.capabilities()
    assert len(CAPABILITIES) == 75
    assert list(capabilities) == CAPABILITIES
    assert all(value is True for value in capabilities.values())


def test_nineteen_capabilities_carry_the_product_prefix():
    assert sum(name.startswith(PREFIX + "_") for name in native.capabilities()) == 19


def test_event_contract_ids_in_code_order():
    assert native.event_contract_ids() == CONTRACTS


def test_product_descriptor_keys_and_values():
    fingerprint = native.contract_registry_fingerprint()
    descriptor = native.product_descriptor()
    assert list(descriptor.items()) == [
        ("descriptor_version", "native-event-product-v1"),
        ("product_registry_fingerprint", descriptor["product_registry_fingerprint"]),
        ("lifecycle_registry_fingerprint", fingerprint),
        ("core_package_version", "1.1.1"),
        ("native_package_version", native.version()),
        ("native_protocol_min", 1),
        ("native_protocol_max", 1),
        ("command_abi", "full-command-v1"),
        ("result_abi", "native-event-result-v1"),
        ("trace_schema", "canonical-execution-trace-v1"),
        ("strategy_ir", "native-strategy-ir-v1"),
    ]
    assert HEX64.fullmatch(descriptor["product_registry_fingerprint"])
    assert descriptor["product_registry_fingerprint"] != fingerprint


def test_semantic_descriptor_keys_and_values():
    assert native.semantic_descriptor() == {
        "descriptor_version": "native-event-semantics-v1",
        "native_api": "0.4",
        "core_protocol_min": 1,
        "core_protocol_max": 1,
        "contract_registry_fingerprint": native.contract_registry_fingerprint(),
        "trace_schema": "canonical-execution-trace-v1",
        "command_abi": "full-command-v1",
        "contracts": CONTRACTS,
        "orders": {
            "types": ["market", "limit", "stop_market", "stop_limit"],
            "partial_fill": False,
            "volume_model": "infinite_bar_liquidity",
            "gap_policy": ["legacy_trigger", "open_worse_than_trigger"],
        },
        "account": {
            "pnl_models": ["linear_quote_settled"],
            "margin_models": ["gross_cross"],
            "liquidation_models": ["zero_equity_legacy"],
        },
        "portfolio": {
            "package_atomicity": "bar_transaction_atomic_market_v1",
            "package_execution_v2": "same_account_linear_deterministic_bar_scenarios",
            "package_scenario_batch_v2": "score_only_isolated_same_account_v1",
            "target_execution": "target_units_market_v1_all_or_none_v2",
        },
    }


def test_semantic_descriptor_key_order():
    descriptor = native.semantic_descriptor()
    assert list(descriptor) == [
        "descriptor_version", "native_api", "core_protocol_min", "core_protocol_max",
        "contract_registry_fingerprint", "trace_schema", "command_abi", "contracts", "orders", "account",
        "portfolio",
    ]
    assert list(descriptor["orders"]) == ["types", "partial_fill", "volume_model", "gap_policy"]
    assert list(descriptor["account"]) == ["pnl_models", "margin_models", "liquidation_models"]
    assert list(descriptor["portfolio"]) == [
        "package_atomicity", "package_execution_v2", "package_scenario_batch_v2", "target_execution",
    ]


def test_registry_fingerprint_is_64_lower_hex_and_agrees_everywhere():
    fingerprint = native.contract_registry_fingerprint()
    assert HEX64.fullmatch(fingerprint)
    assert native.semantic_descriptor()["contract_registry_fingerprint"] == fingerprint
    assert native.product_descriptor()["lifecycle_registry_fingerprint"] == fingerprint


def test_every_call_returns_a_fresh_object():
    for function in (native.capabilities, native.semantic_descriptor, native.product_descriptor,
                     native.event_contract_ids):
        first = function()
        assert function() is not first
    capabilities = native.capabilities()
    capabilities.clear()
    assert len(native.capabilities()) == 75
    descriptor = native.semantic_descriptor()
    descriptor["orders"]["types"].append("iceberg")
    descriptor["contracts"].clear()
    assert native.semantic_descriptor()["orders"]["types"] == ["market", "limit", "stop_market", "stop_limit"]
    assert native.semantic_descriptor()["contracts"] == CONTRACTS
    ids = native.event_contract_ids()
    ids.pop()
    assert native.event_contract_ids() == CONTRACTS
