import importlib
import subprocess
import sys

import pytest

import _corvane_native

# Every name the module registers, in registration order: __version__, the functions, the classes.
REGISTRATION_ORDER = [
    "__version__",
    "version",
    "api_version",
    "core_abi_version",
    "capabilities",
    "semantic_descriptor",
    "product_descriptor",
    "run_fill_replay_v2_native",
    "native_portfolio_target_preflight",
    "native_package_transaction_preflight",
    "quantize_price_v1",
    "quantize_quantity_v1",
    "quantize_order_value_v1",
    "contract_registry_fingerprint",
    "event_contract_ids",
    "PreparedMarketCore",
    "BatchedScoreResultCore",
    "ReactiveSessionCore",
    "FullStepResultCore",
    "FullPreparedMarketCore",
    "NativeScoreOutputV1",
    "NativeCompactOutputV1",
    "NativeAuditOutputV1",
    "NativeIntrabarRequestCore",
    "NativePreparedEvaluationBindingCore",
    "NativePreparedEvaluationRuntimeCore",
    "NativePreparedEvaluationMatrixCore",
    "NativeExecutionTemplateCore",
    "NativeExecutionRequestCore",
    "NativePackageScenarioBatchCore",
    "NativeTargetExecutionRequestCore",
    "NativeSharedPortfolioTargetRequestCore",
    "NativeExecutionRunnerCore",
    "NativeWfoMetricMatrixV2",
    "NativeWfoPreparedSignalBatchV2",
    "NativeWfoRuntimeV2",
    "NativeWfoPreparedTargetBatchV1",
    "NativeTargetWfoRuntimeV2",
    "NativeStrategyProgramCore",
    "FullReactiveSessionCore",
    "ReactiveContextBufferV1",
    "ReactiveCommandBufferV2",
    "ReactiveCancellationTokenV1",
    "ReactiveNumericRunOutputV1",
    "ReactiveNumericRunnerCore",
    "ReactiveCandidateBatchContextV1",
    "ReactiveCandidateCommandBatchV1",
    "ReactiveCandidateBatchRunOutputV1",
    "ReactiveCandidateBatchRunnerCore",
]

BUILT_FUNCTIONS = [
    "version",
    "api_version",
    "core_abi_version",
    "capabilities",
    "semantic_descriptor",
    "product_descriptor",
    "run_fill_replay_v2_native",
    "native_portfolio_target_preflight",
    "native_package_transaction_preflight",
    "quantize_price_v1",
    "quantize_quantity_v1",
    "quantize_order_value_v1",
    "contract_registry_fingerprint",
    "event_contract_ids",
]

TEXT_SIGNATURES = [
    ("version", "()"),
    ("api_version", "()"),
    ("core_abi_version", "()"),
    ("capabilities", "()"),
    ("semantic_descriptor", "()"),
    ("product_descriptor", "()"),
    ("quantize_price_v1", "(price, tick_size, side, order_type)"),
    (
        "quantize_quantity_v1",
        "(qty, price, qty_step, min_qty=0.0, max_qty=0.0, min_notional=0.0, contract_size=1.0)",
    ),
    (
        "quantize_order_value_v1",
        "(price, qty, tick_size, qty_step, side, order_type, min_qty=0.0, max_qty=0.0, min_notional=0.0,"
        " contract_size=1.0)",
    ),
    ("contract_registry_fingerprint", "()"),
    ("event_contract_ids", "()"),
]


def test_all_lists_registered_names_in_registration_order():
    assert len(REGISTRATION_ORDER) == 1 + 14 + 34
    registered = [name for name in REGISTRATION_ORDER if hasattr(_corvane_native, name)]
    assert _corvane_native.__all__ == registered


def test_all_starts_with_version_and_the_built_functions():
    assert _corvane_native.__all__[: 1 + len(BUILT_FUNCTIONS)] == ["__version__", *BUILT_FUNCTIONS]


def test_every_name_in_all_is_a_module_attribute():
    for name in _corvane_native.__all__:
        assert hasattr(_corvane_native, name), name


def test_version_attribute_matches_version_function():
    assert _corvane_native.__version__ == "0.4.2"
    assert _corvane_native.version() == "0.4.2"


def test_module_has_empty_docstring():
    assert _corvane_native.__doc__ == ""


@pytest.mark.parametrize("name, signature", TEXT_SIGNATURES, ids=[name for name, _ in TEXT_SIGNATURES])
def test_function_text_signature(name, signature):
    assert getattr(_corvane_native, name).__text_signature__ == signature


@pytest.mark.parametrize("name", BUILT_FUNCTIONS)
def test_function_is_bound_to_the_module(name):
    function = getattr(_corvane_native, name)
    assert function.__module__ == "_corvane_native"
    assert function.__self__ is _corvane_native
    assert function.__name__ == name


@pytest.mark.parametrize(
    "name, doc",
    [
        ("version", None),
        ("quantize_price_v1", None),
        ("product_descriptor", "Product ABI metadata, separate from the frozen API 0.4 semantics."),
    ],
)
def test_docstring_prose_follows_the_signature(name, doc):
    assert getattr(_corvane_native, name).__doc__ == doc


def test_core_abi_version_doc_names_the_public_api():
    assert "API 0.4" in _corvane_native.core_abi_version.__doc__


@pytest.mark.parametrize(
    "name",
    ["version", "api_version", "core_abi_version", "capabilities", "semantic_descriptor", "product_descriptor",
     "contract_registry_fingerprint", "event_contract_ids"],
)
def test_no_argument_function_refuses_arguments(name):
    with pytest.raises(TypeError):
        getattr(_corvane_native, name)(1)


# The class table: name, module part of the qualified type name, whether Python can call the class.
CLASSES = [
    ("PreparedMarketCore", "builtins", True),
    ("BatchedScoreResultCore", "builtins", False),
    ("ReactiveSessionCore", "builtins", True),
    ("FullStepResultCore", "builtins", False),
    ("FullPreparedMarketCore", "builtins", True),
    ("NativeScoreOutputV1", "_corvane_native", False),
    ("NativeCompactOutputV1", "_corvane_native", False),
    ("NativeAuditOutputV1", "_corvane_native", False),
    ("NativeIntrabarRequestCore", "builtins", False),
    ("NativePreparedEvaluationBindingCore", "builtins", False),
    ("NativePreparedEvaluationRuntimeCore", "builtins", True),
    ("NativePreparedEvaluationMatrixCore", "builtins", False),
    ("NativeExecutionTemplateCore", "builtins", False),
    ("NativeExecutionRequestCore", "builtins", False),
    ("NativePackageScenarioBatchCore", "builtins", False),
    ("NativeTargetExecutionRequestCore", "builtins", False),
    ("NativeSharedPortfolioTargetRequestCore", "builtins", False),
    ("NativeExecutionRunnerCore", "builtins", False),
    ("NativeWfoMetricMatrixV2", "_corvane_native", False),
    ("NativeWfoPreparedSignalBatchV2", "_corvane_native", False),
    ("NativeWfoRuntimeV2", "_corvane_native", False),
    ("NativeWfoPreparedTargetBatchV1", "_corvane_native", False),
    ("NativeTargetWfoRuntimeV2", "_corvane_native", False),
    ("NativeStrategyProgramCore", "builtins", True),
    ("FullReactiveSessionCore", "builtins", True),
    ("ReactiveContextBufferV1", "builtins", False),
    ("ReactiveCommandBufferV2", "builtins", True),
    ("ReactiveCancellationTokenV1", "_corvane_native", False),
    ("ReactiveNumericRunOutputV1", "_corvane_native", False),
    ("ReactiveNumericRunnerCore", "builtins", False),
    ("ReactiveCandidateBatchContextV1", "builtins", False),
    ("ReactiveCandidateCommandBatchV1", "builtins", False),
    ("ReactiveCandidateBatchRunOutputV1", "_corvane_native", False),
    ("ReactiveCandidateBatchRunnerCore", "builtins", False),
]
REGISTERED_CLASSES = [row for row in CLASSES if hasattr(_corvane_native, row[0])]
Py_TPFLAGS_SEQUENCE = 1 << 5
Py_TPFLAGS_MAPPING = 1 << 6


def test_class_table_follows_the_registration_order():
    assert [name for name, _, _ in CLASSES] == REGISTRATION_ORDER[1 + 14:]


@pytest.mark.parametrize("name, module, constructible", REGISTERED_CLASSES, ids=[row[0] for row in REGISTERED_CLASSES])
def test_class_flags(name, module, constructible):
    cls = getattr(_corvane_native, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__, cls.__bases__) == (module, name, name, (object,))
    assert (cls.__dictoffset__, cls.__weakrefoffset__) == (0, 0)
    assert cls.__flags__ & (Py_TPFLAGS_SEQUENCE | Py_TPFLAGS_MAPPING) == 0
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if constructible:
        assert cls.__text_signature__ is not None
    else:
        with pytest.raises(TypeError, match="cannot create"):
            cls()


def test_import_loads_no_numpy_and_starts_no_thread():
    # The NumPy interface is set up on first use of an array, never at import.
    script = "import sys, threading, _corvane_native; print('numpy' in sys.modules, threading.active_count())"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False 1\n", "")


def test_second_import_builds_a_new_module_object():
    first = sys.modules.pop("_corvane_native")
    try:
        second = importlib.import_module("_corvane_native")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.quantize_price_v1 is not first.quantize_price_v1
        assert second.quantize_price_v1.__self__ is second
        for name, _, _ in REGISTERED_CLASSES:
            assert getattr(second, name) is getattr(first, name), name
    finally:
        sys.modules["_corvane_native"] = first
