import math
import re

import pytest

from _corvane_native import NativeStrategyProgramCore

LIMITS_16 = "strategy IR program limits resource limit 16 exceeded"
PARAMETERS = "strategy parameters must be finite with quantity > 0 and threshold >= 0"
DCA = "periodic DCA requires dca_period and max_levels > 0"
BRACKET = "fixed bracket requires positive take-profit and stop-loss percentages"
OUT_OF_RANGE = "out of range integral type conversion attempted"


def test_signal_target_with_defaults_lists_three_instructions():
    program = NativeStrategyProgramCore(0)
    assert (program.kind, program.version, program.symbol_id, program.parameter_width) == (
        "signal_target",
        1,
        0,
        4,
    )
    assert program.disassemble() == [
        "000 LOAD_SIGNAL dst=0 a=0 b=0 imm=0",
        "001 THRESHOLD_TARGET dst=1 a=0 b=0 imm=0",
        "002 EMIT_MARKET_DELTA dst=0 a=1 b=0 imm=0",
    ]


@pytest.mark.parametrize(
    ("kind", "name", "second"),
    [
        (1, "grid_level", "001 GRID_TARGET dst=1 a=0 b=0 imm=0"),
        (2, "dca_periodic", "001 DCA_STATE dst=1 a=0 b=0 imm=0"),
    ],
    ids=["grid_level", "dca_periodic"],
)
def test_each_kind_names_itself_and_its_target_instruction(kind, name, second):
    program = NativeStrategyProgramCore(kind, symbol_id=7)
    assert program.kind == name
    assert program.symbol_id == 7
    assert program.disassemble()[1] == second


def test_fixed_bracket_adds_the_bracket_instruction():
    program = NativeStrategyProgramCore(3, take_profit_pct=0.02, stop_loss_pct=0.01)
    lines = program.disassemble()
    assert len(lines) == 4
    assert lines[3] == "003 EMIT_BRACKET dst=0 a=1 b=0 imm=0"


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"kind": 4}, "invalid strategy_kind code 4"),
        ({"kind": 255}, "invalid strategy_kind code 255"),
        ({"kind": 0, "max_commands_per_bar": 0}, LIMITS_16),
        ({"kind": 0, "max_commands_per_bar": 9}, LIMITS_16),
        ({"kind": 0, "max_instructions_per_bar": 0}, LIMITS_16),
        ({"kind": 0, "max_instructions_per_bar": 17}, LIMITS_16),
        ({"kind": 0, "state_slots": 9}, LIMITS_16),
        # limits are checked before the parameters
        ({"kind": 0, "state_slots": 9, "quantity": 0.0}, LIMITS_16),
        ({"kind": 0, "quantity": 0.0}, PARAMETERS),
        ({"kind": 0, "quantity": math.inf}, PARAMETERS),
        ({"kind": 0, "threshold": -0.5}, PARAMETERS),
        ({"kind": 0, "stop_loss_pct": math.nan}, PARAMETERS),
        # parameters are checked before the kind's own rules
        ({"kind": 2, "dca_period": 0, "quantity": -1.0}, PARAMETERS),
        ({"kind": 2, "dca_period": 0}, DCA),
        ({"kind": 2, "max_levels": 0}, DCA),
        ({"kind": 3}, BRACKET),
        ({"kind": 3, "take_profit_pct": 0.02}, BRACKET),
        (
            {"kind": 3, "take_profit_pct": 0.02, "stop_loss_pct": 0.01, "max_instructions_per_bar": 3},
            "strategy IR instructions per bar resource limit 3 exceeded",
        ),
    ],
    ids=[
        "kind_4",
        "kind_255",
        "commands_0",
        "commands_9",
        "instructions_0",
        "instructions_17",
        "state_slots_9",
        "limits_before_parameters",
        "quantity_zero",
        "quantity_inf",
        "threshold_negative",
        "stop_loss_nan",
        "parameters_before_dca",
        "dca_period_zero",
        "dca_levels_zero",
        "bracket_defaults",
        "bracket_without_stop",
        "bracket_needs_four_instructions",
    ],
)
def test_construction_refusals_in_order(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        NativeStrategyProgramCore(**kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "kwargs, kind, target",
    [
        ({"kind": 0, "max_instructions_per_bar": 3}, "signal_target", "THRESHOLD_TARGET"),
        ({"kind": 1, "dca_period": 0}, "grid_level", "GRID_TARGET"),
        ({"kind": 0, "state_slots": 0}, "signal_target", "THRESHOLD_TARGET"),
        ({"kind": 0, "threshold": 0.0, "quantity": 1e-9}, "signal_target", "THRESHOLD_TARGET"),
    ],
    ids=["exact_instruction_budget", "grid_ignores_dca_period", "no_state_slots", "tiny_quantity"],
)
def test_boundary_values_build(kwargs, kind, target):
    program = NativeStrategyProgramCore(**kwargs)
    assert program.kind == kind
    # Three instructions: exactly the budget of the first case.
    assert program.disassemble() == [
        "000 LOAD_SIGNAL dst=0 a=0 b=0 imm=0",
        f"001 {target} dst=1 a=0 b=0 imm=0",
        "002 EMIT_MARKET_DELTA dst=0 a=1 b=0 imm=0",
    ]


@pytest.mark.parametrize(
    ("args", "kwargs", "exception", "note", "message"),
    [
        ((), {}, TypeError, None, "NativeStrategyProgramCore.__new__() missing 1 required positional argument: 'kind'"),
        # None: the interpreter's own conversion error, whose text is its own.
        (("signal_target",), {}, TypeError, "kind", None),
        ((256,), {}, OverflowError, "kind", OUT_OF_RANGE),
        ((-1,), {}, OverflowError, "kind", OUT_OF_RANGE),
        ((0,), {"symbol_id": -1}, OverflowError, "symbol_id", OUT_OF_RANGE),
        ((0,), {"max_commands_per_bar": 65536}, OverflowError, "max_commands_per_bar", OUT_OF_RANGE),
        ((0,), {"quantity": "1"}, TypeError, "quantity", None),
        ((0,), {"colour": 1}, TypeError, None,
         "NativeStrategyProgramCore.__new__() got an unexpected keyword argument 'colour'"),
    ],
    ids=[
        "missing_kind",
        "kind_by_name",
        "kind_256",
        "kind_negative",
        "symbol_negative",
        "commands_beyond_16_bits",
        "quantity_str",
        "unknown_keyword",
    ],
)
def test_argument_conversion_errors_name_the_argument(args, kwargs, exception, note, message):
    with pytest.raises(exception, match=None if message is None else re.escape(message)) as raised:
        NativeStrategyProgramCore(*args, **kwargs)
    if note is not None:
        assert f"while processing '{note}'" in getattr(raised.value, "__notes__", [])


def test_every_argument_may_be_given_by_position():
    program = NativeStrategyProgramCore(3, 2, 2.0, 0.5, 0.03, 0.02, 4, 5, 8, 4, 0)
    keyword = NativeStrategyProgramCore(
        kind=3,
        symbol_id=2,
        quantity=2.0,
        threshold=0.5,
        take_profit_pct=0.03,
        stop_loss_pct=0.02,
        dca_period=4,
        max_levels=5,
        max_instructions_per_bar=8,
        max_commands_per_bar=4,
        state_slots=0,
    )
    assert program.fingerprint == keyword.fingerprint


def test_fingerprint_is_deterministic_and_covers_parameters():
    first = NativeStrategyProgramCore(0, threshold=0.1)
    again = NativeStrategyProgramCore(0, threshold=0.1)
    other = NativeStrategyProgramCore(0, threshold=0.2)
    assert re.fullmatch("[0-9a-f]{64}", first.fingerprint)
    assert first.fingerprint == again.fingerprint
    assert first.fingerprint != other.fingerprint


def test_class_is_final_and_attributes_are_read_only():
    program = NativeStrategyProgramCore(0)
    with pytest.raises(AttributeError):
        program.kind = "grid_level"
    with pytest.raises(TypeError):

        class Derived(NativeStrategyProgramCore):  # noqa: F841
            pass


def test_text_signatures():
    assert NativeStrategyProgramCore.__text_signature__ == (
        "(kind, symbol_id=0, quantity=1.0, threshold=0.0, take_profit_pct=0.0, stop_loss_pct=0.0, "
        "dca_period=1, max_levels=1, max_instructions_per_bar=16, max_commands_per_bar=8, state_slots=3)"
    )
    assert NativeStrategyProgramCore.disassemble.__text_signature__ == "($self)"
