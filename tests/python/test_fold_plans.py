"""Fold plans of both walk-forward runtimes: every fold is checked in plan order, causality first, then
its id against the ids of the folds before it."""

import re

import numpy as np
import pytest
from target_fixtures import template_of

from _corvane_native import NativeStrategyProgramCore, NativeTargetWfoRuntimeV2, NativeWfoRuntimeV2

BARS = 12
FOLDS = 3_000
NOT_CAUSAL = "fold plan is not causal or exceeds the prepared market tape"
TEMPLATE = template_of([100.0 + bar for bar in range(BARS)])

RUNTIMES = {
    "signal": (lambda folds: NativeWfoRuntimeV2.from_template(TEMPLATE, NativeStrategyProgramCore(0), folds),
               "native WFO fold IDs must be unique"),
    "target": (lambda folds: NativeTargetWfoRuntimeV2.from_template(TEMPLATE, folds),
               "native target WFO fold IDs must be unique"),
}


def plan(repeats=(), not_causal=()):
    """FOLDS causal folds with ids 0, 1, ...; `repeats` gives (position, id) pairs, `not_causal` positions."""
    folds = np.array([[fold, 0, 0, 2, 2, BARS] for fold in range(FOLDS)], dtype=np.uint32)
    for position, fold_id in repeats:
        folds[position, 0] = fold_id
    for position in not_causal:
        folds[position, 5] = BARS + 1
    return folds


CASES = [
    ("repeat", dict(repeats=[(2000, 5)]), "unique"),
    ("repeat before a non-causal fold", dict(repeats=[(2000, 5)], not_causal=[2500]), "unique"),
    ("non-causal fold before a repeat", dict(repeats=[(2000, 5)], not_causal=[1500]), NOT_CAUSAL),
    ("non-causal repeat", dict(repeats=[(2000, 5)], not_causal=[2000]), NOT_CAUSAL),
    # Fold 2100 takes the id of fold 2500, which therefore repeats it at 2500, before fold 2600 repeats
    # fold 3: the plan fails at 2500, so a non-causal fold at 2550 is never reached, one at 2450 is.
    ("earliest repeat wins", dict(repeats=[(2100, 2500), (2600, 3)], not_causal=[2550]), "unique"),
    ("earliest repeat after a non-causal fold", dict(repeats=[(2100, 2500), (2600, 3)], not_causal=[2450]),
     NOT_CAUSAL),
]


@pytest.mark.parametrize("runtime", RUNTIMES)
@pytest.mark.parametrize("changes, message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_fold_ids_are_checked_in_plan_order(runtime, changes, message):
    build, unique = RUNTIMES[runtime]
    with pytest.raises(ValueError, match=re.escape(unique if message == "unique" else message)):
        build(plan(**changes))


@pytest.mark.parametrize("runtime", RUNTIMES)
def test_a_plan_of_unique_ids_in_any_order_builds(runtime):
    folds = plan()
    folds[:, 0] = np.random.default_rng(3).permutation(FOLDS) * 7
    build, _ = RUNTIMES[runtime]
    opened = build(folds)
    assert opened.diagnostics()["fold_count"] == FOLDS
    opened.close()
