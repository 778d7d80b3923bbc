"""Real-data benchmark: Tessaform's defaults beside a linear model and the
tree boosters on data sets shipped inside packages (see real_cases.py).

Fixed 5-fold cross-validation (shuffled with seed 0; stratified for
classification), every system on the same folds, one thread each. Scores:
R² for regression, ROC AUC and log-loss for classification, averaged over
the folds; beside them the mean fit time per fold. Writes real_data.md,
real_data.json and real_data.png to the output folder and prints the tables.

    python bench/real_data.py [--cases ...] [--systems ...] [--tessaform-params JSON] [--out DIR]

``--tessaform-params`` fits Tessaform with parameters other than the
package defaults (for trying a lever), e.g. '{"n_rounds": 100}'.
"""

import os

THREAD_ENV = {
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
    "BLIS_NUM_THREADS": "1",
    "VECLIB_MAXIMUM_THREADS": "1",
    "NUMEXPR_NUM_THREADS": "1",
}
os.environ.update(THREAD_ENV)

import argparse
import json
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from sklearn.metrics import log_loss, r2_score, roc_auc_score
from sklearn.model_selection import KFold, StratifiedKFold
from threadpoolctl import threadpool_limits

from real_cases import REAL_CASES, RealCase
from run_bench import machine_info

ROOT = Path(__file__).resolve().parent.parent


def write_results(out: Path, name: str, lines: list[str], machine: dict[str, Any], rows: list[Any]) -> None:
    """A focused benchmark's table (name.md) and raw numbers (name.json) in the results folder."""
    out.mkdir(parents=True, exist_ok=True)
    (out / f"{name}.md").write_text("\n".join(lines) + "\n", encoding="utf-8")
    (out / f"{name}.json").write_text(json.dumps({"machine": machine, "rows": rows}, indent=2) + "\n")


FOLDS = 5
SEED = 0
PEERS = ("lightgbm", "xgboost", "sklearn-hgb")  # the tree boosters Tessaform is measured against


def _tessaform(task: str, params: dict[str, Any]) -> Any:
    from tessaform import TessaformClassifier, TessaformRegressor

    return (TessaformRegressor if task == "regression" else TessaformClassifier)(**params)


def _linear(task: str, params: dict[str, Any]) -> Any:
    from sklearn.linear_model import LogisticRegression, Ridge
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    model = Ridge() if task == "regression" else LogisticRegression(max_iter=5000)
    return make_pipeline(StandardScaler(), model)


def _lightgbm(task: str, params: dict[str, Any], linear_tree: bool = False) -> Any:
    import lightgbm as lgb

    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    return cls(n_jobs=1, verbose=-1, linear_tree=linear_tree)


def _xgboost(task: str, params: dict[str, Any]) -> Any:
    import xgboost as xgb

    return (xgb.XGBRegressor if task == "regression" else xgb.XGBClassifier)(n_jobs=1)


def _hist_gradient_boosting(task: str, params: dict[str, Any]) -> Any:
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    return (HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier)()


# name -> (label, factory). Every peer runs with its library's defaults.
SYSTEMS: dict[str, tuple[str, Callable[[str, dict[str, Any]], Any]]] = {
    "tessaform": ("Tessaform", _tessaform),
    "linear": ("Ridge / LogisticRegression", _linear),
    "lightgbm-linear": ("LightGBM linear_tree", lambda task, params: _lightgbm(task, params, linear_tree=True)),
    "lightgbm": ("LightGBM", _lightgbm),
    "xgboost": ("XGBoost", _xgboost),
    "sklearn-hgb": ("sklearn HistGB", _hist_gradient_boosting),
}


def cross_validate(case: RealCase, system: str, params: dict[str, Any]) -> dict[str, Any]:
    X_frame, y = case.load()
    X = X_frame.to_numpy(np.float64)
    splitter = (StratifiedKFold if case.task == "classification" else KFold)(FOLDS, shuffle=True, random_state=SEED)
    folds: list[dict[str, float]] = []
    make = SYSTEMS[system][1]
    for train, test in splitter.split(X, y):
        est = make(case.task, params if system == "tessaform" else {})
        with threadpool_limits(limits=1):
            start = time.perf_counter()
            est.fit(X[train], y[train])
            fit_s = time.perf_counter() - start
            if case.task == "regression":
                folds.append({"fit_s": fit_s, "r2": float(r2_score(y[test], est.predict(X[test])))})
            else:
                proba = est.predict_proba(X[test])[:, 1]
                folds.append(
                    {
                        "fit_s": fit_s,
                        "auc": float(roc_auc_score(y[test], proba)),
                        "log_loss": float(log_loss(y[test], proba, labels=[0, 1])),
                    }
                )
    means = {key: float(np.mean([f[key] for f in folds])) for key in folds[0]}
    return {"case": case.name, "system": system, "n": len(y), "d": X.shape[1], **means, "folds": folds}


def _cell(r: dict[str, Any] | None, key: str, digits: int = 4) -> str:
    return "" if r is None else f"{r[key]:.{digits}f}"


def _tables(results: list[dict[str, Any]], systems: list[str]) -> list[str]:
    by = {(r["case"], r["system"]): r for r in results}
    cases = list(dict.fromkeys(r["case"] for r in results))
    lines: list[str] = []
    for task, metrics in (
        ("regression", [("r2", "R²", True)]),
        ("classification", [("auc", "ROC AUC", True), ("log_loss", "log-loss", False)]),
    ):
        task_cases = [c for c in cases if REAL_CASES[c].task == task]
        if not task_cases:
            continue
        for key, title, higher in metrics:
            lines += [f"### {title} ({task}; {'higher' if higher else 'lower'} is better)", ""]
            header = ["data set", "n", "d", *(SYSTEMS[s][0] for s in systems), "Tessaform − best tree booster"]
            lines.append("| " + " | ".join(header) + " |")
            lines.append("|" + "---|" * 3 + "---:|" * (len(systems) + 1))
            for case in task_cases:
                any_r = next(r for r in results if r["case"] == case)
                row = [case, f"{any_r['n']:,}", str(any_r["d"])]
                row += [_cell(by.get((case, s)), key) for s in systems]
                ours = by.get((case, "tessaform"))
                peers = [by[(case, p)][key] for p in PEERS if (case, p) in by]
                if ours and peers:
                    best = max(peers) if higher else min(peers)
                    row.append(f"{ours[key] - best:+.4f}")
                else:
                    row.append("")
                lines.append("| " + " | ".join(row) + " |")
            lines.append("")
    lines += ["### Mean fit seconds per fold", ""]
    lines.append("| " + " | ".join(["data set", *(SYSTEMS[s][0] for s in systems)]) + " |")
    lines.append("|---|" + "---:|" * len(systems))
    for case in cases:
        lines.append("| " + " | ".join([case, *(_cell(by.get((case, s)), "fit_s", 3) for s in systems)]) + " |")
    lines.append("")
    return lines


def _plot(results: list[dict[str, Any]], systems: list[str], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    by = {(r["case"], r["system"]): r for r in results}
    cases = list(dict.fromkeys(r["case"] for r in results))
    fig, ax = plt.subplots(figsize=(max(7, 1.3 * len(cases)), 4.5))
    width = 0.8 / len(systems)
    for k, system in enumerate(systems):
        values = []
        for case in cases:
            key = "r2" if REAL_CASES[case].task == "regression" else "auc"
            peers = [by[(case, p)][key] for p in PEERS if (case, p) in by]
            r = by.get((case, system))
            values.append(np.nan if r is None or not peers else r[key] - max(peers))
        ax.bar(np.arange(len(cases)) + (k - (len(systems) - 1) / 2) * width, values, width, label=SYSTEMS[system][0])
    ax.axhline(0.0, color="k", linewidth=0.8)
    ax.set_xticks(np.arange(len(cases)), cases, rotation=20)
    ax.set_ylabel("score − best tree booster (R² or ROC AUC)")
    ax.set_ylim(bottom=max(ax.get_ylim()[0], -0.15))
    ax.set_title("Real data, 5-fold cross-validation")
    ax.legend(fontsize=8)
    ax.grid(True, axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="+", choices=list(REAL_CASES), default=list(REAL_CASES))
    parser.add_argument("--systems", nargs="+", choices=list(SYSTEMS), default=list(SYSTEMS))
    parser.add_argument("--tessaform-params", type=json.loads, default={})
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    args = parser.parse_args(argv)

    results = []
    for case_name in args.cases:
        for system in args.systems:
            r = cross_validate(REAL_CASES[case_name], system, args.tessaform_params)
            results.append(r)
            scores = ", ".join(f"{k} {r[k]:.4f}" for k in ("r2", "auc", "log_loss") if k in r)
            print(f"[real] {case_name:<14} {system:<16} {scores}, fit {r['fit_s']:.3f} s", file=sys.stderr, flush=True)

    machine = machine_info(["bench/real_data.py", *argv])
    params = json.dumps(args.tessaform_params) if args.tessaform_params else "package defaults"
    lines = [
        "# Real-data benchmark",
        "",
        f"Commit {machine['commit']}, {machine['date']}; CPU {machine['cpu']} ({machine['cores']} logical cores), "
        f"one thread per system; {', '.join(f'{k} {v}' for k, v in machine['versions'].items())}.",
        "",
        f"5-fold cross-validation (shuffled, seed {SEED}; stratified for classification), mean over the folds. "
        f"Tessaform: {params}; every other system: its library's defaults. Categorical columns: ordered "
        "factors as ranks, others one indicator per level; rows with missing values dropped.",
        "",
        *_tables(results, args.systems),
        "![Scores against the best tree booster](real_data.png)",
        "",
    ]
    markdown = "\n".join(lines)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "real_data.md").write_text(markdown)
    (args.out / "real_data.json").write_text(
        json.dumps({"machine": machine, "tessaform_params": args.tessaform_params, "results": results}, indent=2) + "\n"
    )
    _plot(results, args.systems, args.out / "real_data.png")
    print(markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
