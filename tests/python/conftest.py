import importlib.util
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# Built by CMake next to the extension when the C++ tests are on (`make test` does so).
PROBE_DIR = Path(os.environ.get("CORVANE_BINDING_PROBE_DIR", ROOT / "build" / "py" / "binding_probe"))


def find_probe() -> Path:
    found = sorted(PROBE_DIR.glob("_corvane_binding_probe*.so"))
    if not found:
        raise RuntimeError(f"the binding probe module is not built in {PROBE_DIR}; run `make test`")
    return found[0]


def load_probe():
    target = find_probe()
    spec = importlib.util.spec_from_file_location("_corvane_binding_probe", target)
    module = importlib.util.module_from_spec(spec)
    sys.modules["_corvane_binding_probe"] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def probe():
    return load_probe()
