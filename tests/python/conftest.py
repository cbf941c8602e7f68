import importlib.util
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy
import pytest

ROOT = Path(__file__).resolve().parents[2]
PROBE_DIR = ROOT / "build" / "binding_probe"
PROBE_SOURCES = [
    Path(__file__).parent / "binding_probe" / "probe.cpp",
    *sorted((ROOT / "src" / "module" / "binding").glob("*.cpp")),
    ROOT / "src" / "core" / "domain" / "error.cpp",
]
PROBE_HEADERS = [*(ROOT / "src" / "module" / "binding").glob("*.hpp"), ROOT / "src" / "core" / "domain" / "error.hpp"]


def build_probe() -> Path:
    """Compiles the binding layer with a test-only module; rebuilt only when a source is newer."""
    target = PROBE_DIR / ("_corvane_binding_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    newest = max(path.stat().st_mtime for path in [*PROBE_SOURCES, *PROBE_HEADERS])
    if not target.exists() or target.stat().st_mtime < newest:
        PROBE_DIR.mkdir(parents=True, exist_ok=True)
        command = [
            "c++", "-std=c++23", "-O1", "-shared", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra", "-Werror",
            "-ffp-contract=off", "-DNPY_NO_DEPRECATED_API=NPY_1_7_API_VERSION",
            f"-I{ROOT / 'src' / 'module'}", f"-I{ROOT / 'src' / 'core'}",
            f"-I{sysconfig.get_paths()['include']}", f"-I{numpy.get_include()}",
            *map(str, PROBE_SOURCES), "-o", str(target),
        ]
        subprocess.run(command, check=True)
    return target


@pytest.fixture(scope="session")
def probe():
    target = build_probe()
    spec = importlib.util.spec_from_file_location("_corvane_binding_probe", target)
    module = importlib.util.module_from_spec(spec)
    sys.modules["_corvane_binding_probe"] = module
    spec.loader.exec_module(module)
    return module
