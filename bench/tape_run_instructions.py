"""Instructions per bar of the typed tape runs in bench/tape_run_bench.cpp, counted by callgrind.

Times on a shared machine move with its load; instruction counts do not. For each case this runs the
C++ benchmark binary once under valgrind's callgrind, collecting only inside the run itself (not the
market and tape set-up), and prints the count divided by the 1,000,000 bars.

Run after `make bench` (which builds the binary and calls this script):
    .venv/bin/python bench/tape_run_instructions.py [path/to/corvane_bench_tape_run_bench]
Skipped, with a line saying why, when valgrind or the binary is missing.
"""

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BARS = 1_000_000
DEFAULT_BINARY = Path(__file__).resolve().parent.parent / "build" / "bench" / "corvane_bench_tape_run_bench"
CASES = [
    ("(a) one symbol, market order every 100 bars", "BM_ScoreSparseMarketOrders$"),
    ("(a') as (a) with ten far resting limits", "BM_ScoreRestingFarOrders$"),
    ("(b) resting limit filled every bar", "BM_ScoreRestingLimitFillEveryBar$"),
    ("(c) 8 symbols, OCO brackets", "BM_ScoreEightSymbolOcoBrackets$"),
]


def instructions(binary: Path, pattern: str) -> int:
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "callgrind.out"
        completed = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--toggle-collect=*run_tape_score_output*",
             str(binary), f"--benchmark_filter={pattern}", "--benchmark_min_time=0.000001"],
            capture_output=True, text=True, check=True)
        found = re.search(r"Collected : (\d+)", completed.stderr)
        if found is None:
            raise RuntimeError(f"callgrind printed no total for {pattern}")
        return int(found.group(1))


def main() -> None:
    binary = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_BINARY
    if shutil.which("valgrind") is None:
        print("skipped: valgrind is not installed")
        return
    if not binary.exists():
        print(f"skipped: {binary} is not built (make bench builds it)")
        return
    print(f"callgrind instructions per bar, score profile, {BARS:,} bars (one run each)")
    for label, pattern in CASES:
        print(f"  {label:<48} {instructions(binary, pattern) / BARS:8.0f}")


if __name__ == "__main__":
    main()
