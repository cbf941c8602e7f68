import math
import re
import threading

import numpy as np
import pytest
from request_builders import command_tape, market_order, prepared_market, round_trip_tape, settings

from _corvane_native import (
    NativeAuditOutputV1,
    NativeCompactOutputV1,
    NativeExecutionRequestCore,
    NativeExecutionTemplateCore,
    NativeScoreOutputV1,
    NativeStrategyProgramCore,
)

BARS = 40
INSTRUMENTS = "native execution instrument table must match normalized market columns"
ACCOUNT = "native execution account model is invalid"
VIEW = "native execution template does not match the prepared market view"
PROFILE = "unsupported native execution output profile"
SHAPES = "invalid full tape shapes"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NOT_AN_ARRAY = "'ndarray' object is not an instance of 'ndarray'"
OUT_OF_RANGE = "out of range integral type conversion attempted"
SETTING_NAMES = (
    "contract_sizes",
    "leverages",
    "fee_rates",
    "initial_capital",
    "maintenance_ratio",
    "slippage_rate",
    "use_funding",
)
TAPE_NAMES = ("command_ptr", "command_codes", "command_values", "command_expiry")


@pytest.fixture(scope="module")
def market():
    return prepared_market(BARS)


@pytest.fixture(scope="module")
def template(market):
    return NativeExecutionTemplateCore.from_prepared(market, *settings())


def tape_arguments(**changes):
    arguments = dict(zip(TAPE_NAMES, round_trip_tape(BARS)))
    arguments.update(changes)
    return arguments


def setting_arguments(**changes):
    arguments = dict(zip(SETTING_NAMES, settings()))
    arguments.update(changes)
    return arguments


def from_command_tape(market, **changes):
    arguments = {**tape_arguments(), **setting_arguments()}
    arguments.update(changes)
    return NativeExecutionRequestCore.from_command_tape(market, **arguments)


def from_template_command_tape(template, **changes):
    return NativeExecutionRequestCore.from_template_command_tape(template, **tape_arguments(**changes))


def signal(bars=BARS):
    return np.sin(np.arange(bars, dtype=np.float64) / 3.0)


def from_strategy_ir(market, program=None, **changes):
    arguments = {"signal": signal(), **setting_arguments()}
    arguments.update(changes)
    return NativeExecutionRequestCore.from_strategy_ir(market, program or NativeStrategyProgramCore(0), **arguments)


def from_template_strategy_ir(template, program=None, **changes):
    arguments = {"signal": signal()}
    arguments.update(changes)
    return NativeExecutionRequestCore.from_template_strategy_ir(
        template, program or NativeStrategyProgramCore(0), **arguments
    )


def codes_with(**columns):
    codes, values, expiry = market_order(1, 1.0)
    names = ["action", "symbol", "side", "order_type", "tif", "reduce_only"]
    for name, value in columns.items():
        if name in names:
            codes[names.index(name)] = value
        elif name == "activation":
            codes[11] = value
        elif name == "qty":
            values[0] = value
        elif name == "price":
            values[1] = value
        elif name == "expiry":
            expiry = value
    return command_tape(BARS, {1: [(codes, values, expiry)]})


def bad_row(**columns):
    return dict(zip(TAPE_NAMES, codes_with(**columns)))


# The tape checks, shared by both tape constructors, in the order they run.
TAPE_REFUSALS = [
    ({"command_codes": np.zeros((3, 8), dtype=np.int64)}, SHAPES),
    ({"command_values": np.zeros((3, 4))}, SHAPES),
    ({"command_expiry": np.full(2, -1, dtype=np.int64)}, SHAPES),
    ({"command_ptr": np.zeros(BARS, dtype=np.int64)}, "command_ptr length does not match bars"),
    ({"command_ptr": np.full(BARS + 1, 1, dtype=np.int64)}, "legacy command offsets are not bounded"),
    (
        {"command_ptr": np.array([0, 2, 1] + [3] * (BARS - 2), dtype=np.int64)},
        "invalid command offset 1 at bar 2",
    ),
    (bad_row(action=5), "invalid action code 5"),
    (bad_row(symbol=1), "invalid command 0: symbol is outside prepared market"),
    (bad_row(side=0), "invalid side code 0"),
    (bad_row(order_type=-1), "invalid order_type code -1"),
    (bad_row(tif=4), "invalid time_in_force code 4"),
    (bad_row(activation=3), "invalid activation code 3"),
    (bad_row(qty=math.nan), "invalid command 0: quantity must be finite and positive"),
    (bad_row(order_type=1, price=0.0), "invalid command 0: order price or trigger is invalid"),
    (bad_row(expiry=4_294_967_296), "invalid command 0: expiry bar exceeds ABI 0.5 range"),
    # the tape is checked before the output profile
    ({"command_codes": np.zeros((3, 8), dtype=np.int64), "output_profile": 3}, SHAPES),
    ({"output_profile": 3}, PROFILE),
    ({"output_profile": 255}, PROFILE),
]
TAPE_IDS = [
    "codes_8_columns",
    "values_4_columns",
    "expiry_short",
    "ptr_short",
    "ptr_unbounded",
    "ptr_decreasing",
    "action",
    "symbol",
    "side",
    "order_type",
    "tif",
    "activation",
    "qty_nan",
    "limit_without_price",
    "expiry_beyond_32_bits",
    "tape_before_profile",
    "profile_3",
    "profile_255",
]

# The settings checks of from_command_tape, in order, ahead of the tape.
SETTING_REFUSALS = [
    ({"leverages": np.ones(2)}, INSTRUMENTS),
    ({"contract_sizes": np.ones(2), "leverages": np.ones(2), "fee_rates": np.zeros(2)}, VIEW),
    ({"fee_rates": np.array([-0.001])}, INSTRUMENTS),
    ({"leverages": np.ones(2), "initial_capital": 0.0}, INSTRUMENTS),
    ({"initial_capital": 0.0}, ACCOUNT),
    ({"initial_capital": math.nan}, ACCOUNT),
    ({"maintenance_ratio": -1.0, "event_contract_code": 4}, ACCOUNT),
    ({"event_contract_code": 4}, "unsupported native execution contract code 4"),
    ({"event_contract_code": -1}, "unsupported native execution contract code -1"),
    (
        {"event_contract_code": 4, "command_codes": np.zeros((3, 8), dtype=np.int64)},
        "unsupported native execution contract code 4",
    ),
    ({"contract_sizes": np.ones(2), "leverages": np.ones(2), "fee_rates": np.zeros(2), "output_profile": 3}, VIEW),
]
SETTING_IDS = [
    "instrument_lengths_differ",
    "instruments_exceed_symbols",
    "negative_fee",
    "instruments_before_account",
    "zero_capital",
    "nan_capital",
    "account_before_contract",
    "contract_4",
    "contract_negative",
    "contract_before_tape",
    "view_before_profile",
]


@pytest.mark.parametrize(("changes", "message"), SETTING_REFUSALS + TAPE_REFUSALS, ids=SETTING_IDS + TAPE_IDS)
def test_from_command_tape_refusals_in_order(market, changes, message):
    with pytest.raises(ValueError) as raised:
        from_command_tape(market, **changes)
    assert str(raised.value) == message


@pytest.mark.parametrize(("changes", "message"), TAPE_REFUSALS, ids=TAPE_IDS)
def test_from_template_command_tape_refusals_in_order(template, changes, message):
    with pytest.raises(ValueError) as raised:
        from_template_command_tape(template, **changes)
    assert str(raised.value) == message


STRATEGY_REFUSALS = [
    ({"leverages": np.ones(2)}, INSTRUMENTS),
    ({"initial_capital": -5.0, "event_contract_code": 9}, ACCOUNT),
    ({"event_contract_code": 9, "output_profile": 3}, "unsupported native execution contract code 9"),
    ({"event_contract_code": -2}, "unsupported native execution contract code -2"),
    # the profile is checked before the signal and the market view
    ({"output_profile": 3, "signal": signal(BARS - 1)}, PROFILE),
    (
        {"contract_sizes": np.ones(2), "leverages": np.ones(2), "fee_rates": np.zeros(2), "signal": signal(3)},
        VIEW,
    ),
    ({"program": NativeStrategyProgramCore(0, symbol_id=1)}, "native strategy IR symbol is outside prepared market"),
    ({"signal": signal(BARS - 1)}, "native strategy IR signal must match prepared market bars"),
    ({"parameters": np.ones(3)}, "native strategy IR parameters have an unsupported shape"),
    ({"parameters": np.array([1.0, math.nan, 0.0, 0.0])}, "native strategy IR parameters have an unsupported shape"),
]
STRATEGY_IDS = [
    "instruments",
    "account_before_contract",
    "contract_before_profile",
    "contract_negative",
    "profile_before_signal",
    "view_before_signal",
    "program_symbol",
    "signal_length",
    "parameter_width",
    "parameter_nan",
]


@pytest.mark.parametrize(("changes", "message"), STRATEGY_REFUSALS, ids=STRATEGY_IDS)
def test_from_strategy_ir_refusals_in_order(market, changes, message):
    program = changes.pop("program", None)
    with pytest.raises(ValueError) as raised:
        from_strategy_ir(market, program, **changes)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"output_profile": 3, "signal": signal(3)}, PROFILE),
        ({"program": NativeStrategyProgramCore(0, symbol_id=1)}, "native strategy IR symbol is outside prepared market"),
        ({"signal": signal(BARS + 1)}, "native strategy IR signal must match prepared market bars"),
        ({"parameters": np.ones(5)}, "native strategy IR parameters have an unsupported shape"),
    ],
    ids=["profile_before_signal", "program_symbol", "signal_length", "parameter_width"],
)
def test_from_template_strategy_ir_refusals_in_order(template, changes, message):
    program = changes.pop("program", None)
    with pytest.raises(ValueError) as raised:
        from_template_strategy_ir(template, program, **changes)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("build", "changes", "exception", "note", "message"),
    [
        (from_command_tape, {"output_profile": 256, "command_codes": np.zeros(3)}, TypeError, "command_codes",
         NOT_AN_ARRAY),
        (from_command_tape, {"output_profile": 256, "initial_capital": 0.0}, OverflowError, "output_profile",
         OUT_OF_RANGE),
        (from_command_tape, {"command_ptr": np.zeros(BARS + 1, dtype=np.int32)}, TypeError, "command_ptr",
         NOT_AN_ARRAY),
        (from_command_tape, {"use_funding": 0}, TypeError, "use_funding", "'int' object is not an instance of 'bool'"),
        (from_template_command_tape, {"output_profile": -1}, OverflowError, "output_profile", OUT_OF_RANGE),
        (from_strategy_ir, {"signal": signal(2 * BARS)[::2]}, TypeError, "signal", NOT_CONTIGUOUS),
        (from_strategy_ir, {"parameters": [1.0, 0.0, 0.0, 0.0]}, TypeError, "parameters",
         "'list' object is not an instance of 'ndarray'"),
        (from_template_strategy_ir, {"output_profile": 256}, OverflowError, "output_profile", OUT_OF_RANGE),
    ],
    ids=[
        "codes_one_dimensional",
        "profile_overflow_first",
        "ptr_int32",
        "funding_int",
        "template_profile_negative",
        "strided_signal",
        "parameters_list",
        "template_ir_profile_overflow",
    ],
)
def test_argument_errors_name_the_argument(market, template, build, changes, exception, note, message):
    with pytest.raises(exception, match=re.escape(message)) as raised:
        build(template if build in (from_template_command_tape, from_template_strategy_ir) else market, **changes)
    assert f"while processing '{note}'" in raised.value.__notes__


def test_strided_view_is_refused_and_its_copy_accepted(market):
    ptr = round_trip_tape(BARS)[0]
    strided = np.repeat(ptr, 2)[::2]
    with pytest.raises(TypeError, match=re.escape(NOT_CONTIGUOUS)):
        from_command_tape(market, command_ptr=strided)
    assert from_command_tape(market, command_ptr=strided.copy()).command_count == 3


@pytest.mark.parametrize(
    ("call", "given", "expected"),
    [
        (lambda market, template: from_command_tape(template), "NativeExecutionTemplateCore", "FullPreparedMarketCore"),
        (lambda market, template: from_template_command_tape(market), "FullPreparedMarketCore",
         "NativeExecutionTemplateCore"),
        (lambda market, template: NativeExecutionRequestCore.from_strategy_ir(market, template, signal(), *settings()),
         "NativeExecutionTemplateCore", "NativeStrategyProgramCore"),
    ],
    ids=["template_as_market", "market_as_template", "template_as_program"],
)
def test_wrong_class_arguments_are_type_errors(market, template, call, given, expected):
    with pytest.raises(TypeError, match=re.escape(f"'{given}' object is not an instance of '{expected}'")):
        call(market, template)


def test_column_major_codes_read_like_their_row_major_copy(market):
    ptr, codes, values, expiry = round_trip_tape(BARS)
    row_major = from_command_tape(market)
    column_major = from_command_tape(market, command_codes=np.asfortranarray(codes), command_values=np.asfortranarray(values))
    assert column_major.fingerprint == row_major.fingerprint


@pytest.mark.parametrize(
    ("build", "workload", "commands"),
    [
        (from_command_tape, "command_tape_v5", 3),
        (from_template_command_tape, "command_tape_v5", 3),
        (from_strategy_ir, "strategy_ir_v1", None),
        (from_template_strategy_ir, "strategy_ir_v1", None),
    ],
    ids=["command_tape", "template_command_tape", "strategy_ir", "template_strategy_ir"],
)
def test_request_getters(market, template, build, workload, commands):
    request = build(template if "template" in build.__name__ else market)
    assert request.request_version == 1
    assert request.protocol_version == 1
    assert re.fullmatch("[0-9a-f]{64}", request.fingerprint)
    assert request.template_fingerprint == template.fingerprint
    assert request.workload_kind == workload
    assert request.output_profile == "score"
    assert request.audit_detail_row_limit is None
    if commands is not None:
        assert request.command_count == commands
    assert request.command_count >= 1
    assert request.bars == BARS
    assert request.prepared_market_bytes == BARS * 57
    assert request.prepared_view_bytes == BARS * 57


@pytest.mark.parametrize(
    ("profile", "name", "limit", "output_class"),
    [
        (0, "score", None, NativeScoreOutputV1),
        (1, "compact", None, NativeCompactOutputV1),
        (2, "audit", 250_000, NativeAuditOutputV1),
    ],
    ids=["score", "compact", "audit"],
)
def test_profile_decides_name_limit_and_output_class(template, profile, name, limit, output_class):
    request = from_template_command_tape(template, output_profile=profile)
    assert (request.output_profile, request.audit_detail_row_limit) == (name, limit)
    assert type(request.execute_typed()) is output_class


def test_window_request_reports_window_and_whole_market_sizes(template):
    window = template.window(10, 30)
    request = NativeExecutionRequestCore.from_template_command_tape(window, *command_tape(20, {}))
    assert (request.bars, request.prepared_view_bytes, request.prepared_market_bytes) == (20, 20 * 57, BARS * 57)


def test_empty_tape_builds_a_request_without_commands(template):
    request = NativeExecutionRequestCore.from_template_command_tape(template, *command_tape(BARS, {}))
    assert request.command_count == 0
    assert request.execute_typed().fill_count == 0


@pytest.mark.parametrize(
    ("code", "expected_equal"),
    [(None, True), (2, True), (3, False)],
    ids=["omitted_is_2", "explicit_2", "next_open_3"],
)
def test_event_contract_code_defaults_to_2(market, code, expected_equal):
    default = from_command_tape(market)
    changes = {} if code is None else {"event_contract_code": code}
    assert (from_command_tape(market, **changes).template_fingerprint == default.template_fingerprint) is expected_equal


def test_fingerprint_follows_the_tape(market, template):
    first = from_template_command_tape(template)
    assert from_template_command_tape(template).fingerprint == first.fingerprint
    assert from_command_tape(market).fingerprint == first.fingerprint
    ptr, codes, values, expiry = round_trip_tape(BARS)
    values[0, 0] = 3.0
    assert from_template_command_tape(template, command_values=values).fingerprint != first.fingerprint


def test_fingerprint_follows_the_profile(template):
    fingerprints = {from_template_command_tape(template, output_profile=p).fingerprint for p in range(3)}
    assert len(fingerprints) == 3


def test_fingerprint_follows_signal_and_parameters(template):
    base = from_template_strategy_ir(template)
    assert from_template_strategy_ir(template).fingerprint == base.fingerprint
    assert from_template_strategy_ir(template, signal=signal() * 2).fingerprint != base.fingerprint
    assert from_template_strategy_ir(template, parameters=np.array([2.0, 0.1, 0.0, 0.0])).fingerprint != base.fingerprint
    assert from_template_strategy_ir(template, parameters=None).fingerprint == base.fingerprint


def test_with_audit_detail_limit_returns_a_new_request(template):
    audit = from_template_command_tape(template, output_profile=2)
    limited = audit.with_audit_detail_limit(10)
    assert limited is not audit
    assert limited.audit_detail_row_limit == 10
    assert limited.fingerprint != audit.fingerprint
    assert audit.audit_detail_row_limit == 250_000
    assert audit.with_audit_detail_limit(250_000).fingerprint == audit.fingerprint
    assert audit.with_audit_detail_limit(0).audit_detail_row_limit == 0
    assert limited.template_fingerprint == audit.template_fingerprint


@pytest.mark.parametrize("profile", [0, 1], ids=["score", "compact"])
def test_with_audit_detail_limit_refused_outside_audit(template, profile):
    request = from_template_command_tape(template, output_profile=profile)
    with pytest.raises(ValueError) as raised:
        request.with_audit_detail_limit(10)
    assert str(raised.value) == "audit detail limit is only valid for audit output"


def test_with_audit_detail_limit_refuses_negative_limits(template):
    audit = from_template_command_tape(template, output_profile=2)
    with pytest.raises(OverflowError) as raised:
        audit.with_audit_detail_limit(-1)
    assert "while processing 'detail_row_limit'" in raised.value.__notes__


def test_executing_twice_gives_identical_results(template):
    request = from_template_command_tape(template)
    first, second = request.execute_typed(), request.execute_typed()
    assert first is not second
    assert (first.fingerprint, first.template_fingerprint, first.terminal_fingerprint) == (
        second.fingerprint,
        second.template_fingerprint,
        second.terminal_fingerprint,
    )
    assert (first.final_equity, first.total_fee, first.fill_count) == (second.final_equity, second.total_fee, second.fill_count)


def test_strategy_ir_request_executes(template):
    output = from_template_strategy_ir(template, output_profile=2).execute_typed()
    assert output.workload_kind == "strategy_ir_v1"
    assert output.fill_count == len(output.fill_qty) > 0


def test_class_has_no_constructor_and_fixed_text_signatures():
    with pytest.raises(TypeError):
        NativeExecutionRequestCore()
    assert NativeExecutionRequestCore.from_command_tape.__text_signature__ == (
        "($cls, prepared, command_ptr, command_codes, command_values, command_expiry, contract_sizes, leverages, "
        "fee_rates, initial_capital, maintenance_ratio, slippage_rate, use_funding, event_contract_code=..., "
        "output_profile=0)"
    )
    assert NativeExecutionRequestCore.from_template_strategy_ir.__text_signature__ == (
        "($cls, template, program, signal, parameters=None, output_profile=0)"
    )
    assert NativeExecutionRequestCore.with_audit_detail_limit.__text_signature__ == "($self, detail_row_limit)"


def test_requests_share_the_template_instead_of_copying_it(market):
    template = NativeExecutionTemplateCore.from_prepared(market, *settings())
    market_holders = template.market_reference_count
    request = from_template_command_tape(template)
    assert template.template_reference_count == 2
    assert template.market_reference_count == market_holders
    del request
    assert template.template_reference_count == 1


def test_one_request_runs_on_several_threads_at_once(template):
    request = from_template_command_tape(template, output_profile=1)
    results = []

    def run():
        results.append(request.execute_typed())

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 4
    assert len({output.terminal_fingerprint for output in results}) == 1
    assert len({output.final_equity for output in results}) == 1
