"""Missing values: native handling against mean imputation, beside
HistGradientBoosting on the same data.

Two cases, 30,000 rows each (half to fit, half held out), one thread:
- Friedman #1 with 20 % of the values missing completely at random;
- a case where missingness itself predicts the target: x0 is missing exactly
  where it is large (above 1), y = x0 + x1 / 2 + noise.

Tessaform (package defaults) with NaN as it is, and in a pipeline after
SimpleImputer(strategy="mean"); HistGradientBoostingRegressor likewise.

    python bench/missing_values.py [--out DIR]

Writes missing_values.md and missing_values.json to the output folder.
"""

import real_data  # noqa: F401  (sets the one-thread environment first)

# isort: split
import argparse
import sys
from pathlib import Path

import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.impute import SimpleImputer
from sklearn.metrics import r2_score
from sklearn.pipeline import make_pipeline

from real_data import ROOT, write_results
from run_bench import machine_info
from tessaform import TessaformRegressor

N = 30_000


def friedman_mcar():
    X, y = make_friedman1(n_samples=N, noise=1.0, random_state=0)
    rng = np.random.default_rng(0)
    X[rng.random(X.shape) < 0.2] = np.nan
    return X, y


def missing_where_large():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(N, 3))
    y = X[:, 0] + 0.5 * X[:, 1] + 0.2 * rng.normal(size=N)
    X[X[:, 0] > 1.0, 0] = np.nan
    return X, y


CASES = {
    "Friedman #1, 20 % missing at random": friedman_mcar,
    "x0 missing where it is large": missing_where_large,
}

SYSTEMS = {
    "tessaform (NaN as is)": lambda: TessaformRegressor(n_jobs=1),
    "tessaform (NaN as is, missing_indicators=True)": lambda: TessaformRegressor(n_jobs=1, missing_indicators=True),
    "tessaform after mean imputation": lambda: make_pipeline(SimpleImputer(), TessaformRegressor(n_jobs=1)),
    "HistGradientBoosting (NaN as is)": lambda: HistGradientBoostingRegressor(random_state=0),
    "HistGradientBoosting after mean imputation": lambda: make_pipeline(
        SimpleImputer(), HistGradientBoostingRegressor(random_state=0)
    ),
}


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    args = parser.parse_args(argv)
    rows = []
    for case, make in CASES.items():
        X, y = make()
        half = N // 2
        for system, build in SYSTEMS.items():
            model = build().fit(X[:half], y[:half])
            rows.append({"case": case, "system": system, "r2": float(r2_score(y[half:], model.predict(X[half:])))})
            print(rows[-1], flush=True)
    info = machine_info(["bench/missing_values.py", *argv])
    lines = [
        "# Missing values",
        "",
        f"Machine: {info['cpu']}. {N:,} rows per case, half fitted and half held out; package defaults, "
        "one thread. Held-out R².",
        "",
        "| case | system | held-out R² |",
        "|---|---|---|",
    ]
    lines += [f"| {r['case']} | {r['system']} | {r['r2']:.4f} |" for r in rows]
    write_results(args.out, "missing_values", lines, info, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
