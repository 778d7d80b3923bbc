"""Multiclass accuracy: Tessaform's softmax booster beside the tree boosters.

iris, wine and digits (bundled with scikit-learn), 5-fold stratified
cross-validation shuffled with seed 0, every system on the same folds, one
thread each: Tessaform with 100 rounds and otherwise its defaults,
HistGradientBoosting and LightGBM with their defaults. Mean accuracy and
log-loss over the folds, and the mean fit time per fold.

    python bench/multiclass.py [--out DIR]

Writes multiclass.md and multiclass.json to the output folder.
"""

import real_data  # noqa: F401  (sets the one-thread environment first)

# isort: split
import argparse
import sys
import time
from pathlib import Path

import numpy as np
from sklearn import datasets
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.metrics import accuracy_score, log_loss
from sklearn.model_selection import StratifiedKFold

from real_data import ROOT, write_results
from run_bench import machine_info
from tessaform import TessaformClassifier

CASES = {"iris": datasets.load_iris, "wine": datasets.load_wine, "digits": datasets.load_digits}


def systems():
    import lightgbm as lgb

    return {
        "Tessaform (100 rounds)": lambda: TessaformClassifier(n_rounds=100, n_jobs=1),
        "sklearn HistGB": lambda: HistGradientBoostingClassifier(random_state=0),
        "LightGBM": lambda: lgb.LGBMClassifier(n_jobs=1, verbose=-1),
    }


def cross_validate(make, X, y):
    folds = StratifiedKFold(n_splits=5, shuffle=True, random_state=0)
    accuracy, loss, seconds = [], [], []
    for fit, test in folds.split(X, y):
        est = make()
        start = time.perf_counter()
        est.fit(X[fit], y[fit])
        seconds.append(time.perf_counter() - start)
        proba = est.predict_proba(X[test])
        accuracy.append(accuracy_score(y[test], est.classes_[np.argmax(proba, axis=1)]))
        loss.append(log_loss(y[test], proba, labels=est.classes_))
    return {
        "accuracy": float(np.mean(accuracy)),
        "log_loss": float(np.mean(loss)),
        "fit_seconds": float(np.mean(seconds)),
    }


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    args = parser.parse_args(argv)
    rows = []
    for case, load in CASES.items():
        X, y = load(return_X_y=True)
        for name, make in systems().items():
            rows.append(
                {
                    "case": case,
                    "n": len(y),
                    "d": X.shape[1],
                    "classes": len(np.unique(y)),
                    "system": name,
                    **cross_validate(make, X, y),
                }
            )
            print(rows[-1], flush=True)
    info = machine_info(["bench/multiclass.py", *argv])
    lines = [
        "# Multiclass accuracy",
        "",
        f"Machine: {info['cpu']}. 5-fold stratified cross-validation (shuffled, seed 0), one thread per system; "
        "means over the folds. Tessaform: 100 rounds, its other defaults; the peers: library defaults.",
        "",
        "| case | n | features | classes | system | accuracy | log-loss | fit s per fold |",
        "|---|---:|---:|---:|---|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['case']} | {r['n']} | {r['d']} | {r['classes']} | {r['system']} | {r['accuracy']:.4f} | "
            f"{r['log_loss']:.4f} | {r['fit_seconds']:.3f} |"
        )
    write_results(args.out, "multiclass", lines, info, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
