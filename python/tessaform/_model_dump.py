"""``dump_model``: a fitted model as plain Python data.

The layout is documented in docs/model_format.md. Every number is a Python
int or float and every sequence a list, so ``json.dumps`` takes the result
as it is.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from ._version import __version__

if TYPE_CHECKING:
    from ._base import _TessaformBase

# The version of this layout: it changes when a key changes meaning or goes.
DUMP_VERSION = 1


def _nodes(
    tree: dict[str, Any], feature_names: list[str] | None, categories: list[list[Any] | None]
) -> list[dict[str, Any]]:
    nodes: list[dict[str, Any]] = []
    for i, (feature, threshold, raw, left, right, leaf, missing_left, categorical, codes) in enumerate(
        zip(
            tree["feature"].tolist(),
            tree["threshold"].tolist(),
            tree["raw_threshold"].tolist(),
            tree["left"].tolist(),
            tree["right"].tolist(),
            tree["leaf_id"].tolist(),
            tree["missing_left"].tolist(),
            tree["categorical"].tolist(),
            tree["left_categories"],
            strict=True,
        )
    ):
        if leaf >= 0:
            nodes.append({"node": i, "leaf": leaf})
            continue
        node = {
            "node": i,
            "feature": feature,
            "threshold": threshold,
            "raw_threshold": raw,
            "left": left,
            "right": right,
            "missing": "left" if missing_left else "right",
        }
        if categorical:
            # A set of categories goes left, not the values up to a threshold.
            labels = categories[feature]
            node["threshold"] = node["raw_threshold"] = None
            # (Codes beyond the learnt categories reach no row: left out.)
            node["left_categories"] = list(codes) if labels is None else [labels[c] for c in codes if c < len(labels)]
        if feature_names is not None:
            node["feature_name"] = feature_names[feature]
        nodes.append(node)
    return nodes


def _stage(booster: Any, k: int, feature_names: list[str] | None, categories: list[list[Any] | None]) -> dict[str, Any]:
    outputs = booster.n_outputs
    design = booster.stage_design(k)
    table = booster.stage_partitions(k)
    # Partitions without training ranges have unbounded ones: shown as None.
    bounded = bool(np.isfinite(table["lower"]).all()) and table["lower"].size > 0
    # Likewise partitions without fill values (missing values stay missing).
    filled = bool(np.isfinite(table["fill"]).all()) and table["fill"].size > 0
    partitions = [
        {
            "id": pid,
            "rows": rows,
            "fallback": fallback,
            "intercept": intercept,
            "coef": coef,
            "lower": lower if bounded else None,
            "upper": upper if bounded else None,
            "fill": fill if filled else None,
        }
        for pid, rows, fallback, intercept, coef, lower, upper, fill in zip(
            table["partition_id"].tolist(),
            table["n_samples"].tolist(),
            table["fallback"].tolist(),
            table["intercept"].tolist(),
            table["coef"].tolist(),
            table["lower"].tolist(),
            table["upper"].tolist(),
            table["fill"].tolist(),
            strict=True,
        )
    ]
    return {
        "round": k // outputs,
        "class_index": None if outputs == 1 else k % outputs,
        "partitioners": [
            {"leaves": tree["radix"], "nodes": _nodes(tree, feature_names, categories)}
            for tree in booster.stage_trees(k)
        ],
        "design": {
            "feature_weights": None if design["coop_weights"] is None else list(design["coop_weights"]),
            "interaction": (
                {"mean": design["interaction_mean"], "std": design["interaction_std"]}
                if design["interaction"]
                else None
            ),
            "missing_indicators": [int(j) for j in design["missing_indicators"]],
            "categorical": [int(j) for j in design["categorical"]],
        },
        "partitions": partitions,
    }


def dump_model(est: _TessaformBase) -> dict[str, Any]:
    booster = est.booster_
    names = getattr(est, "feature_names_in_", None)
    feature_names = None if names is None else [str(n) for n in names]
    center, scale = booster.whitening()
    learnt = getattr(est, "categories_", None) or [None] * booster.n_features
    categories = [None if c is None else _param_value(c) for c in learnt]
    dump: dict[str, Any] = {
        "dump_version": DUMP_VERSION,
        "tessaform_version": __version__,
        "estimator": type(est).__name__,
        "objective": booster.options.objective,
        "params": {k: _param_value(v) for k, v in est.get_params().items()},
        "n_features": int(booster.n_features),
        "feature_names": feature_names,
        "base_score": (
            float(booster.base_score) if booster.n_outputs == 1 else [float(v) for v in np.asarray(booster.base_score)]
        ),
        "learning_rate": float(booster.learning_rate),
        "whitening": {"center": [float(c) for c in center], "scale": [float(s) for s in scale]},
        "categories": categories,
        "stages": [_stage(booster, k, feature_names, categories) for k in range(booster.n_stages)],
    }
    if hasattr(est, "classes_"):
        dump["classes"] = np.asarray(est.classes_).tolist()
    dump["early_stopping"] = {
        "used": bool(est.do_early_stopping_),
        "n_iter": int(est.n_iter_),
        "train_score": [float(v) for v in est.train_score_],
        "validation_score": [float(v) for v in est.validation_score_],
    }
    return dump


def _param_value(value: Any) -> Any:
    """A parameter as plain data: NumPy scalars as Python ones, a callable
    (a scorer) by its repr."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return [_param_value(v) for v in value.tolist()]
    return repr(value) if callable(value) else value
