"""The compared systems: name -> factory building an unfitted estimator.

A factory takes the task ("regression" or "classification") and a dict of
per-run settings: "n_partitions" (the partition count of Tessaform's first
stage on the same case, for LightGBM's linear trees) and "params" (parameter
overrides, used by the memory runs). Every system runs on one thread.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

# Rounds of the plain-tree systems (LightGBM, XGBoost, HistGradientBoosting).
PLAIN_ROUNDS = 100
# Rounds of the partition-local linear systems (Tessaform, LightGBM linear_tree).
LINEAR_ROUNDS = 20


@dataclass(frozen=True)
class System:
    name: str
    label: str
    make: Callable[[str, dict[str, Any]], Any]
    # Extra facts about a fitted estimator, kept with its results.
    describe: Callable[[Any], dict[str, Any]] = field(default=lambda est: {})
    # Whether the system needs Tessaform's partition count on the case.
    needs_partitions: bool = False


def _tessaform(task: str, run: dict[str, Any]) -> Any:
    from tessaform import TessaformClassifier, TessaformRegressor

    cls = TessaformRegressor if task == "regression" else TessaformClassifier
    return cls(**run.get("params", {}))


def _describe_tessaform(est: Any) -> dict[str, Any]:
    return {
        "n_rounds": est.n_stages_,
        # The partition count of the first stage: its partitioner's leaf count.
        "n_partitions": est.booster_.stage_trees(0)[0]["radix"] if est.n_stages_ else 1,
        "model_file_bytes": len(est.to_bytes()),
    }


def _lightgbm_linear(task: str, run: dict[str, Any]) -> Any:
    import lightgbm as lgb

    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    return cls(
        objective="regression" if task == "regression" else "binary",
        linear_tree=True,
        n_estimators=LINEAR_ROUNDS,
        # LightGBM needs at least two leaves.
        num_leaves=max(2, run["n_partitions"]),
        num_threads=1,
        verbose=-1,
    )


def _lightgbm(task: str, run: dict[str, Any]) -> Any:
    import lightgbm as lgb

    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    return cls(n_estimators=PLAIN_ROUNDS, num_threads=1, verbose=-1)


def _describe_lightgbm(est: Any) -> dict[str, Any]:
    return {"num_leaves": est.get_params()["num_leaves"]}


def _xgboost(task: str, run: dict[str, Any]) -> Any:
    import xgboost as xgb

    cls = xgb.XGBRegressor if task == "regression" else xgb.XGBClassifier
    return cls(tree_method="hist", n_estimators=PLAIN_ROUNDS, n_jobs=1)


def _hist_gradient_boosting(task: str, run: dict[str, Any]) -> Any:
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
    # Early stopping is off so that every case gets the full PLAIN_ROUNDS
    # iterations (by default it switches on above 10,000 rows). Threads are
    # limited by threadpoolctl around fit and predict.
    return cls(max_iter=PLAIN_ROUNDS, early_stopping=False)


SYSTEMS: dict[str, System] = {
    system.name: system
    for system in [
        System("tessaform", "Tessaform", _tessaform, describe=_describe_tessaform),
        System(
            "lightgbm-linear",
            "LightGBM linear_tree",
            _lightgbm_linear,
            describe=_describe_lightgbm,
            needs_partitions=True,
        ),
        System("lightgbm", "LightGBM", _lightgbm),
        System("xgboost", "XGBoost hist", _xgboost),
        System("sklearn-hgb", "sklearn HistGB", _hist_gradient_boosting),
    ]
}
