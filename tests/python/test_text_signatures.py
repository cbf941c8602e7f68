"""Every registered callable keeps the text signature callers see, now rendered from declared parameters."""

import pathlib

import _corvane_native as native
import pytest

RECORDED = pathlib.Path(__file__).with_name("text_signatures.txt").read_text().splitlines()


def rendered(path):
    """'Cls.method' or 'function' or 'Cls' -> the name followed by its __text_signature__."""
    target = native
    for part in path.split("."):
        target = getattr(target, part)
    return f"{path}{target.__text_signature__}"


@pytest.mark.parametrize("line", RECORDED, ids=[line.split("(")[0] for line in RECORDED])
def test_text_signature_is_unchanged(line):
    assert rendered(line.split("(")[0]) == line
