"""Feature importances: each feature's share of the variation of the stage
outputs over the training rows.

A stage's output on a row is its partition's linear model. Its weighted sum
of squares about the mean splits exactly into two parts:

- between partitions: over the internal nodes of the stage's tree, the
  difference between the two children's mean outputs (n_L n_R / n times its
  square), credited to the feature the node splits on;
- within partitions: for every partition and design column j, the
  coefficient b_j times the covariance of column j with the output
  (which add up to the partition's sum of squares), credited to the
  feature behind column j (the interaction column is credited to none).

The credits are summed over stages (and classes), negative ones (possible
with correlated columns) count as 0, and the total is scaled to 1. Every
part is a sum over rows of a few per-partition sums, so blocks of rows can
be summed apart and added (the Dask estimators do).
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray


def partition_sums(
    booster: Any, X: NDArray[np.float64], weight: NDArray[np.float64] | None, fitted_rows: bool
) -> list[NDArray]:
    """Per stage, per partition: [weight, sum of w o, per design column the
    sum of w x and of w x o], o the stage's output (before the learning rate).
    `fitted_rows`: the rows are training rows of the model, which lie in
    their partitions' ranges and need no clipping. Summed by the engine."""
    # C order at aligned addresses (a block Dask received may start anywhere).
    X = np.require(X, dtype=np.float64, requirements=["C", "A"])
    w = None if weight is None else np.ascontiguousarray(weight, dtype=np.float64)
    return list(booster.importance_sums(X, w, fitted_rows))


def importances(booster: Any, sums: list[NDArray], n_features: int) -> NDArray[np.float64]:
    """The importances (summing to 1, or all 0 without any variation) from
    the partition sums of every stage."""
    credit = credits(booster, sums, n_features)
    total = credit.sum()
    return credit / total if total > 0 else credit


def credits(booster: Any, sums: list[NDArray], n_features: int) -> NDArray[np.float64]:
    """Every feature's credit, in squared output units, summed over stages."""
    credit = np.zeros(n_features)
    for k, s in enumerate(sums):
        p = booster.stage_partitions(k)
        design = booster.stage_design(k)
        credit += _within(s, p, _design_features(design, n_features, s.shape[1] // 2 - 1), n_features)
        credit += _between(booster.stage_trees(k), p["partition_id"], s[:, 0], s[:, 1], n_features)
    return credit


def _design_features(design: dict[str, Any], n_features: int, width: int) -> list[int | None]:
    """The feature behind every design column: the features, then the
    interaction column (none), then the missing indicators' features."""
    columns: list[int | None] = list(range(n_features))
    if design["interaction"]:
        columns.append(None)
    columns.extend(int(f) for f in design["missing_indicators"])
    assert len(columns) == width, "design columns the importances do not know"
    return columns


def _within(s: NDArray, p: dict[str, NDArray], columns: list[int | None], n_features: int) -> NDArray[np.float64]:
    width = len(columns)
    W, So = s[:, 0], s[:, 1]
    occupied = W > 0
    credit = np.zeros(n_features)
    for j, feature in enumerate(columns):
        if feature is None:
            continue
        Sx, Sxo = s[:, 2 + j], s[:, 2 + width + j]
        covariance = np.where(occupied, Sxo - Sx * np.divide(So, W, out=np.zeros_like(So), where=occupied), 0.0)
        share = np.where(p["fallback"], 0.0, p["coef"][:, j] * covariance)
        credit[feature] += max(float(share.sum()), 0.0)
    return credit


def _between(
    trees: list[dict[str, NDArray]], ids: NDArray, W: NDArray, So: NDArray, n_features: int
) -> NDArray[np.float64]:
    credit = np.zeros(n_features)
    digit_base = 1
    for tree in trees:
        radix = int(tree["radix"])
        leaf_of_partition = (ids // digit_base) % radix
        digit_base *= radix
        leaf_w = np.bincount(leaf_of_partition, weights=W, minlength=radix)
        leaf_s = np.bincount(leaf_of_partition, weights=So, minlength=radix)
        feature, left, right, leaf_id = tree["feature"], tree["left"], tree["right"], tree["leaf_id"]
        splits = np.flatnonzero(left >= 0)
        leaves = np.flatnonzero(left < 0)
        # Every node's depth: children come after their parents, so as many
        # passes as the tree is deep settle them all.
        depth = np.zeros(feature.shape[0], dtype=np.int64)
        while True:
            below = depth[splits] + 1
            if np.array_equal(depth[left[splits]], below) and np.array_equal(depth[right[splits]], below):
                break
            depth[left[splits]] = below
            depth[right[splits]] = below
        # Node totals from the leaves up, a level at a time.
        node_w = np.zeros(feature.shape[0])
        node_s = np.zeros(feature.shape[0])
        node_w[leaves] = leaf_w[leaf_id[leaves]]
        node_s[leaves] = leaf_s[leaf_id[leaves]]
        for d in range(int(depth.max()) - 1, -1, -1):
            v = splits[depth[splits] == d]
            node_w[v] = node_w[left[v]] + node_w[right[v]]
            node_s[v] = node_s[left[v]] + node_s[right[v]]
        a, b = left[splits], right[splits]
        both = (node_w[a] > 0) & (node_w[b] > 0)
        v, a, b = splits[both], a[both], b[both]
        gap = node_s[a] / node_w[a] - node_s[b] / node_w[b]
        term = node_w[a] * node_w[b] / node_w[v] * gap * gap
        # Added node by node from the last one back, as the credits of the
        # deeper splits come first.
        np.add.at(credit, feature[v[::-1]], term[::-1])
    return credit
