import subprocess
import sys
from pathlib import Path

import numpy as np

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "ma_crossover.py"


def write_csv(path, timestamps, closes):
    lines = ["timestamp,open,high,low,close,volume"]
    for t, close in zip(timestamps, closes):
        lines.append(f"{t},{close},{close * 1.001},{close * 0.999},{close},1000")
    path.write_text("\n".join(lines) + "\n")


def test_example_runs_on_csv_bars_of_two_symbols(tmp_path):
    n_bars = 4_000
    timestamps = 1_704_067_200 + 60 * np.arange(n_bars)  # epoch seconds
    waves = [100.0 + 10.0 * np.sin(np.arange(n_bars) / 300.0 + phase) for phase in (0.0, 1.0)]
    paths = [tmp_path / f"symbol{i}.csv" for i in range(2)]
    for path, closes in zip(paths, waves):
        write_csv(path, timestamps, closes)
    run = subprocess.run([sys.executable, str(EXAMPLE), *map(str, paths)], capture_output=True, text=True, check=True)
    report = {line[:20].strip(): line[20:].strip() for line in run.stdout.splitlines()[1:]}
    assert report["bars"] == "4,000 (2.8 days, 2 symbols)"
    assert report["liquidated"] == "False"
    assert float(report["final equity"].replace(",", "")) > 0.0
