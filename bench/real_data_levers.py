"""What each default of Tessaform does on the real data sets: the package
defaults, and the defaults with one lever set back to the fixed module's
choice at a time (5-fold cross-validation as in real_data.py, Tessaform only).

    python bench/real_data_levers.py [--out DIR]

Writes real_data_levers.md and real_data_levers.json to the output folder.
"""

import real_data  # noqa: F401  (sets the one-thread environment first)

# isort: split
import argparse
import json
import sys
from pathlib import Path

from real_cases import REAL_CASES
from real_data import ROOT, cross_validate
from run_bench import machine_info

# name -> parameters that set one lever back (the levers whose default is
# the fixed module's choice for the regressor run on the classifiers only).
LEVERS = {
    "defaults": {},
    "split_thresholds=distinct_quantiles": {"split_thresholds": "distinct_quantiles"},
    "bounded_extrapolation=False": {"bounded_extrapolation": False},
    "newton_steps=False": {"newton_steps": False},
    "residual_target=abs_deviation": {"residual_target": "abs_deviation"},
    "min_split_gain=0": {"min_split_gain": 0.0},
    "prune_partitions=False": {"prune_partitions": False},
    "constant_partitions=False": {"constant_partitions": False},
    "min_partition_hessian=0": {"min_partition_hessian": 0.0},
    "auto_sizing=orma": {"auto_sizing": "orma"},
    "standardize=False": {"standardize": False},
    "alpha=1": {"alpha": 1.0},
    "y_weight=0.5": {"y_weight": 0.5},
    "n_rounds=20": {"n_rounds": 20},
}
CLASSIFIER_ONLY = {"newton_steps=False", "constant_partitions=False", "min_partition_hessian=0"}


def cell(r: dict, base: dict | None) -> str:
    """R², or ROC AUC / log-loss, and the change from the defaults' row."""
    keys = ["r2"] if "r2" in r else ["auc", "log_loss"]
    value = " / ".join(f"{r[k]:.4f}" for k in keys)
    if base is None or base is r:
        return value
    return value + " (" + " / ".join(f"{r[k] - base[k]:+.4f}" for k in keys) + ")"


def table(rows: list[dict], levers: list[str]) -> str:
    cases = list(REAL_CASES)
    by = {(r["lever"], r["case"]): r for r in rows}
    lines = [
        "# What each default does (real data, Tessaform, 5-fold CV)",
        "",
        f"Commit {machine_info([])['commit']}. Each row sets one lever back to the _tessaform_cpp choice; "
        "cells: R² (regression) or ROC AUC / log-loss (classification), the mean over the folds, and the "
        "change from the defaults' row.",
        "",
        "| lever set back | " + " | ".join(cases) + " |",
        "|---|" + "---:|" * len(cases),
    ]
    for lever in levers:
        cells = []
        for case in cases:
            r = by.get((lever, case))
            cells.append("" if r is None else cell(r, by.get(("defaults", case))))
        lines.append(f"| {lever} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    parser.add_argument("--levers", nargs="+", choices=list(LEVERS), default=list(LEVERS))
    args = parser.parse_args(argv)

    rows = []
    for lever in args.levers:
        for case in REAL_CASES.values():
            params = dict(LEVERS[lever])
            if case.task == "regression" and lever in CLASSIFIER_ONLY:
                continue
            r = cross_validate(case, "tessaform", params)
            rows.append({"lever": lever, **{k: v for k, v in r.items() if k != "folds"}})
            print(f"[levers] {lever:<36} {case.name:<14} {r.get('r2', r.get('auc')):.4f}", file=sys.stderr, flush=True)

    markdown = table(rows, args.levers)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "real_data_levers.md").write_text(markdown)
    (args.out / "real_data_levers.json").write_text(json.dumps(rows, indent=2) + "\n")
    print(markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
