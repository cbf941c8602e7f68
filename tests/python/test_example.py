import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
EXAMPLE = EXAMPLES / "ma_crossover.py"


@pytest.mark.parametrize("example", sorted(EXAMPLES.glob("*.py")), ids=lambda path: path.name)
def test_every_example_runs_to_completion(example):
    # Each example asserts what it shows, so a change that makes the guide wrong fails here.
    run = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout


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


def load_example():
    found = importlib.util.spec_from_file_location("ma_crossover", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_example_daily_figures_follow_the_calendar_days_of_hourly_bars(capsys):
    example = load_example()
    n_bars = 2_400
    market = list(example.synthetic_market(n_bars=n_bars, n_symbols=2, seed=3))
    # Hourly bars from 05:00 UTC: the first day holds 19 bars, the next ones 24 each, the last what is left.
    market[0] = np.datetime64("2024-03-01T05:00", "ns").astype(np.int64) + np.arange(n_bars) * 3_600_000_000_000
    result = example.run(market)
    example.report(result, market[0], 2)
    report = {line[:20].strip(): line[20:].strip() for line in capsys.readouterr().out.splitlines()[1:]}

    equity = np.asarray(result.equity)
    day_ends = np.append(np.arange(18, n_bars, 24), n_bars - 1)  # each day's 23:00 bar, then the last bar
    assert len(day_ends) == 101
    closes = np.concatenate([[example.CAPITAL], equity[day_ends]])
    daily = np.diff(closes) / closes[:-1]
    sharpe = daily.mean() / daily.std(ddof=1) * np.sqrt(365.0)
    drawdown = 1.0 - equity / np.maximum.accumulate(np.maximum(equity, example.CAPITAL))
    assert daily.std() > 0.0, "the strategy trades on this market"
    assert report["bars"] == "2,400 (100.0 days, 2 symbols)"
    assert report["sharpe (daily, 365)"] == f"{sharpe:.2f} (returns of 101 UTC calendar days)"
    assert report["max drawdown"] == f"{drawdown.max():.2%}"
    assert report["total return"] == f"{equity[-1] / example.CAPITAL - 1.0:.2%}"
