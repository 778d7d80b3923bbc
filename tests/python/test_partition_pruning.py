"""Pruning the rounds' partition trees (prune_partitions), and the bins of
columns of few values that the partitions are cut from."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.metrics import r2_score

from tessaform import TessaformClassifier, TessaformRegressor


def partitions_per_stage(est):
    return np.array([len(stage["partitions"]) for stage in est.dump_model()["stages"]])


def linear_rows(n, seed, piecewise):
    """Rows whose target is linear plus noise, or whose slope on column 1
    changes sign with column 0 (piecewise)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    slope = np.where(X[:, 0] > 0, 3.0, -3.0) if piecewise else 3.0
    return X, slope * X[:, 1] + X[:, 2:] @ [1.0, -0.5, 0.25] + rng.normal(size=n)


def test_trees_grown_on_noise_fold_back_and_the_model_predicts_better():
    # Without a gain threshold the partitioners split the noise of a linear
    # target into many partitions; pruned, the rounds keep one or two, and
    # the held-out error is lower.
    X, y = linear_rows(3000, 0, piecewise=False)
    X_test, y_test = linear_rows(3000, 1, piecewise=False)
    fits = {
        prune: TessaformRegressor(n_rounds=10, min_split_gain=0.0, prune_partitions=prune, n_jobs=1).fit(X, y)
        for prune in (True, False)
    }
    assert partitions_per_stage(fits[False]).mean() > 20
    assert partitions_per_stage(fits[True]).mean() < 3
    assert r2_score(y_test, fits[True].predict(X_test)) > r2_score(y_test, fits[False].predict(X_test)) + 0.005


def test_partitions_whose_slopes_differ_are_kept():
    # The slope on column 1 changes sign with column 0: one linear model
    # cannot follow it, the partitions do, and pruning keeps them.
    X, y = linear_rows(3000, 2, piecewise=True)
    X_test, y_test = linear_rows(3000, 5, piecewise=True)
    est = TessaformRegressor(n_rounds=10, n_jobs=1).fit(X, y)
    assert partitions_per_stage(est).mean() >= 4
    linear = LinearRegression().fit(X, y)
    assert r2_score(y_test, est.predict(X_test)) > r2_score(y_test, linear.predict(X_test)) + 0.3


@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
def test_pruned_models_are_the_same_on_any_thread_count(cls):
    X, y = linear_rows(4000, 3, piecewise=True)
    target = y if cls is TessaformRegressor else (y > 0).astype(int)
    models = [cls(n_rounds=5, n_jobs=n).fit(X, target).to_bytes() for n in (1, 2)]
    assert models[0] == models[1]


def count_rows(n, seed):
    """A count skewed like a support-call count (rows of 4 and more are 8 %
    of all) and a target that jumps from 3 to 4 calls."""
    rng = np.random.default_rng(seed)
    calls = rng.choice(10, size=n, p=[0.2, 0.36, 0.22, 0.14, 0.05, 0.02, 0.005, 0.003, 0.001, 0.001])
    X = np.column_stack([calls, rng.normal(size=n)])
    return X, np.where(calls >= 4, 2.0, 0.0) + 0.1 * X[:, 1] + 0.3 * rng.normal(size=n)


def root_threshold(est):
    return est.dump_model()["stages"][0]["partitioners"][0]["nodes"][0].get("raw_threshold")


def test_a_count_is_split_between_any_two_of_its_values():
    # With a bin per value the partitioner divides 3 calls from 4, where the
    # target jumps; quantile bins put 3 and every rarer count in one bin, so
    # that division cannot be scored.
    X, y = count_rows(4000, 4)
    assert np.mean(X[:, 0] >= 4) < 0.1
    by_value = TessaformRegressor(n_rounds=1, n_jobs=1).fit(X, y)
    assert 3.0 < root_threshold(by_value) < 4.0
    quantiles = TessaformRegressor(n_rounds=1, split_thresholds="distinct_quantiles", n_jobs=1).fit(X, y)
    assert not 3.0 < (root_threshold(quantiles) or 0.0) < 4.0


def test_without_a_penalty_the_trees_are_kept_as_grown():
    # The effective parameters of a ridge model need a positive penalty:
    # with alpha 0 the ridge learner does not prune (nor do fixed partition
    # counts), and predicts as without pruning.
    X, y = linear_rows(2000, 6, piecewise=True)
    for params in ({"alpha": 0.0}, {"orma_n_partitions": 40}):
        pruned, kept = (
            TessaformRegressor(n_rounds=4, prune_partitions=prune, n_jobs=1, **params).fit(X, y)
            for prune in (True, False)
        )
        assert np.all(np.isfinite(pruned.predict(X)))
        assert np.array_equal(pruned.predict(X), kept.predict(X))


def step_rows(n, seed, missing=False):
    """A target of three steps on column 0 plus noise, and 40 columns that
    the target does not depend on (with missing values in one of them)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 41))
    if missing:
        X[rng.random(n) < 0.1, 5] = np.nan
    return X, np.digitize(X[:, 0], [-0.5, 0.5]) * 1.0 + 0.5 * rng.normal(size=n)


@pytest.mark.parametrize("missing", [False, True], ids=["complete rows", "missing values"])
def test_a_constant_partition_predicts_its_rows_mean_residual(missing):
    # Three steps and 40 noise columns: partitions of 20 to a few hundred
    # rows cannot pay for 41-parameter models, and become constants. In the
    # first round the residual is y minus its mean, so a constant partition's
    # value is the mean of y over its rows minus the mean of y.
    X, y = step_rows(1500, 7, missing)
    est = TessaformRegressor(n_rounds=1, constant_partitions=True, n_jobs=1).fit(X, y)
    stage = est.booster_.stage_partitions(0)
    ids = est.apply(X)[:, 0]
    constant = ~stage["fallback"] & np.all(stage["coef"] == 0.0, axis=1)
    assert constant.sum() >= 3
    for k in np.flatnonzero(constant):
        rows = ids == stage["partition_id"][k]
        assert stage["intercept"][k] == pytest.approx(y[rows].mean() - y.mean(), rel=1e-9, abs=1e-12)
    # Without constants the same rows keep linear models everywhere.
    linear = TessaformRegressor(n_rounds=1, n_jobs=1).fit(X, y).booster_.stage_partitions(0)
    assert not np.any(~linear["fallback"] & np.all(linear["coef"] == 0.0, axis=1))


def test_constant_partitions_do_better_where_the_columns_are_noise():
    X, y = step_rows(1500, 8)
    X_test, y_test = step_rows(3000, 9)
    scores = {
        constant: r2_score(
            y_test, TessaformRegressor(n_rounds=30, constant_partitions=constant, n_jobs=1).fit(X, y).predict(X_test)
        )
        for constant in (True, False)
    }
    assert scores[True] > scores[False] + 0.01


@pytest.mark.parametrize("min_hessian, weight", [(0.0, 1.0), (25.0, 1.0), (25.0, 0.5), (60.0, 1.0)])
def test_every_partition_carries_the_least_hessian_weight(min_hessian, weight):
    # Classes of about equal shares: in the first round every row's hessian
    # is p (1 - p) with p the positive share, so a partition's weight is
    # its rows times that, times the sample weight.
    rng = np.random.default_rng(10)
    X = rng.normal(size=(3000, 4))
    y = (X[:, 0] + X[:, 1] * X[:, 2] + 0.5 * rng.normal(size=3000) > 0).astype(int)
    est = TessaformClassifier(n_rounds=1, min_partition_hessian=min_hessian, n_jobs=1)
    est.fit(X, y, sample_weight=np.full(len(y), weight))
    share = y.mean()
    counts = np.bincount(est.apply(X)[:, 0])
    counts = counts[counts > 0]
    assert len(counts) > 1
    assert counts.min() * weight * share * (1 - share) >= min_hessian
    if min_hessian == 0.0:
        # Without the minimum some partition is lighter than 25.
        assert counts.min() * share * (1 - share) < 25.0
