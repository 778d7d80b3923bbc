"""Early stopping on noisy data: where it stops, what it costs and saves.

Friedman #1 with heavy noise (and its median split for the classifier),
1,000 rounds: the full fit beside the early-stopped one (validation share
0.1, patience 10), held-out score and fit time of each, one thread.

    python bench/early_stopping.py [--out DIR]

Writes early_stopping.md and early_stopping.json to the output folder.
"""

import real_data  # noqa: F401  (sets the one-thread environment first)

# isort: split
import argparse
import sys
import time
from pathlib import Path

import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.metrics import log_loss, r2_score

from real_data import ROOT, write_results
from run_bench import machine_info
from tessaform import TessaformClassifier, TessaformRegressor

ROUNDS = 1000


def cases():
    X, y = make_friedman1(n_samples=40_000, noise=5.0, random_state=0)
    X_fit, y_fit, X_test, y_test = X[:20_000], y[:20_000], X[20_000:], y[20_000:]
    cut = np.median(y_fit)
    yield "regressor (R²)", TessaformRegressor, X_fit, y_fit, X_test, y_test
    yield "classifier (log-loss)", TessaformClassifier, X_fit, y_fit > cut, X_test, y_test > cut


def score(est, X, y):
    if isinstance(est, TessaformRegressor):
        return r2_score(y, est.predict(X))
    return log_loss(y, est.predict_proba(X))


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    args = parser.parse_args(argv)
    rows = []
    for name, cls, X_fit, y_fit, X_test, y_test in cases():
        for early in (False, True):
            est = cls(n_rounds=ROUNDS, early_stopping=early, n_jobs=1)
            start = time.perf_counter()
            est.fit(X_fit, y_fit)
            seconds = time.perf_counter() - start
            rows.append(
                {
                    "case": name,
                    "early_stopping": early,
                    "rounds": int(est.n_iter_),
                    "held_out": float(score(est, X_test, y_test)),
                    "fit_seconds": seconds,
                }
            )
            print(rows[-1], flush=True)
    info = machine_info(["bench/early_stopping.py", *argv])
    lines = [
        "# Early stopping on noisy data",
        "",
        f"Machine: {info['cpu']}. Friedman #1 (noise 5), 20,000 training and 20,000 held-out rows, "
        f"{ROUNDS} rounds, one thread; early stopping with the defaults (validation share 0.1, "
        "n_iter_no_change 10, scoring 'loss').",
        "",
        "| case | early stopping | rounds kept | held-out score | fit (s) |",
        "|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r['case']} | {r['early_stopping']} | {r['rounds']} | {r['held_out']:.4f} | {r['fit_seconds']:.2f} |"
        )
    write_results(args.out, "early_stopping", lines, info, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
