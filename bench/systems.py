"""The compared systems: name -> factory building an unfitted estimator.

A factory takes the task ("regression" or "classification") and a dict of
per-run settings: "threads" (how many threads the system may use, 1 unless
given), "params" (parameter overrides, used by the memory runs) and, for the
LightGBM linear-tree systems, what Tessaform's fit on the same case used:
"n_partitions" (the partition count of its first stage), "leaf_size" (its
smallest partition size) and "alpha" (its ridge penalty).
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


def _threads(run: dict[str, Any]) -> int:
    return int(run.get("threads", 1))


def _tessaform(task: str, run: dict[str, Any]) -> Any:
    from tessaform import TessaformClassifier, TessaformRegressor

    cls = TessaformRegressor if task == "regression" else TessaformClassifier
    # As many rounds as LightGBM's linear trees get (the package's default is 100).
    return cls(**{"n_rounds": LINEAR_ROUNDS, "n_jobs": _threads(run), **run.get("params", {})})


def _tessaform_leaf_size(est: Any) -> int:
    """The smallest partition size Tessaform's partitioners used."""
    params, d = est.get_params(), est.n_features_in_
    if params["orma_n_partitions"] > 0:
        return params["orma_min_samples_leaf"] if params["orma_min_samples_leaf"] > 0 else 20
    return 20 if params["auto_sizing"] == "gain" else max(5, 80 * d // 3)


def _describe_tessaform(est: Any) -> dict[str, Any]:
    return {
        "n_rounds": est.n_stages_,
        # The partition count of the first stage: its partitioner's leaf count.
        "n_partitions": est.booster_.stage_trees(0)[0]["radix"] if est.n_stages_ else 1,
        "leaf_size": _tessaform_leaf_size(est),
        "alpha": est.get_params()["alpha"],
        "model_file_bytes": len(est.to_bytes()),
    }


def _lightgbm_linear(task: str, run: dict[str, Any]) -> Any:
    import lightgbm as lgb

    # The class picks the objective: regression, or binary or multiclass
    # by the number of labels.
    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    return cls(
        linear_tree=True,
        n_estimators=LINEAR_ROUNDS,
        # LightGBM needs at least two leaves.
        num_leaves=max(2, run["n_partitions"]),
        num_threads=_threads(run),
        verbose=-1,
    )


def _lightgbm_linear_matched(task: str, run: dict[str, Any]) -> Any:
    """Linear trees configured as Tessaform's partitioner is: 32 bins, its
    leaf size, depth 10, its partition count, and its ridge penalty."""
    import lightgbm as lgb

    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    return cls(
        linear_tree=True,
        n_estimators=LINEAR_ROUNDS,
        learning_rate=0.1,
        max_bin=32,
        min_data_in_leaf=run["leaf_size"],
        max_depth=10,
        linear_lambda=run["alpha"],
        num_leaves=max(2, run["n_partitions"]),
        num_threads=_threads(run),
        verbose=-1,
    )


def _lightgbm(task: str, run: dict[str, Any]) -> Any:
    import lightgbm as lgb

    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    return cls(n_estimators=PLAIN_ROUNDS, num_threads=_threads(run), verbose=-1)


def _describe_lightgbm(est: Any) -> dict[str, Any]:
    return {"num_leaves": est.get_params()["num_leaves"]}


def _xgboost(task: str, run: dict[str, Any]) -> Any:
    import xgboost as xgb

    cls = xgb.XGBRegressor if task == "regression" else xgb.XGBClassifier
    return cls(tree_method="hist", n_estimators=PLAIN_ROUNDS, n_jobs=_threads(run))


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
        System(
            "lightgbm-linear-matched",
            "LightGBM linear_tree like-for-like",
            _lightgbm_linear_matched,
            describe=_describe_lightgbm,
            needs_partitions=True,
        ),
        System("lightgbm", "LightGBM", _lightgbm),
        System("xgboost", "XGBoost hist", _xgboost),
        System("sklearn-hgb", "sklearn HistGB", _hist_gradient_boosting),
    ]
}
