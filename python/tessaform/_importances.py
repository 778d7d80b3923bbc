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
    """Every feature's credit, in squared output units, summed over stages.
    Computed by the engine."""
    credit = np.asarray(booster.importance_credits(sums), dtype=np.float64)
    assert credit.shape == (n_features,), "credits of another feature count"
    return credit
