"""Missing values (NaN in X) at fit and at prediction, on both estimators.

The rule: a missing value has a bin of its own in every partitioner, every
split sends missing values to the side that scores better (the larger side
where training had none), and a partition's linear model sees, for a missing
value, the mean of the partition's training values of that feature, plus an
indicator column for every feature that had missing values in training.
The expectations come from NumPy on the fitted partitions and from models
fitted without the missing values' information.
"""

import pickle

import numpy as np
import pytest
from sklearn.impute import SimpleImputer
from sklearn.pipeline import make_pipeline

from tessaform import TessaformClassifier, TessaformRegressor, load_model_from_bytes

ESTIMATORS = [TessaformRegressor, TessaformClassifier]


def target(cls, y):
    return y if cls is TessaformRegressor else np.where(y > np.median(y), "high", "low")


def raw(est, X):
    return est.predict(X) if isinstance(est, TessaformRegressor) else est.decision_function(X)


@pytest.fixture(scope="module")
def holey():
    """Rows with 15 % of their values missing at random, and a fresh set."""
    rng = np.random.default_rng(0)
    n = 1500
    X = rng.normal(size=(2 * n, 4))
    y = 2.0 * X[:, 0] + np.where(X[:, 1] > 0, X[:, 2], -X[:, 2]) + 0.3 * rng.normal(size=2 * n)
    X[rng.random(X.shape) < 0.15] = np.nan
    return X[:n], y[:n], X[n:], y[n:]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_missing_values_fit_and_predict(cls, holey):
    X, y, X_new, _ = holey
    est = cls(n_rounds=10).fit(X, target(cls, y))
    scores = raw(est, X_new)
    assert np.isfinite(scores).all()
    assert est.apply(X_new).shape == (len(X_new), 10)
    assert est.get_stage_coefficients(0)["missing_indicators"].size == 0
    # With indicators, every feature (each had missing values) has its column.
    with_indicators = cls(n_rounds=10, missing_indicators=True).fit(X, target(cls, y))
    assert np.isfinite(raw(with_indicators, X_new)).all()
    coeffs = with_indicators.get_stage_coefficients(0)
    assert coeffs["missing_indicators"].tolist() == [0, 1, 2, 3]
    assert coeffs["coef"].shape[1] == 4 + 4


@pytest.mark.parametrize("indicators", [False, True])
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_stage_formula_with_fill_values_rebuilds_the_predictions(cls, indicators, holey):
    # The documented contribution of a stage, computed with NumPy from the
    # stage coefficients: missing design values take the partition's fill.
    X, y, X_new, _ = holey
    est = cls(n_rounds=4, missing_indicators=indicators).fit(X, target(cls, y))
    total = np.full(len(X_new), est.booster_.base_score)
    ids = est.apply(X_new)
    for k in range(4):
        c = est.get_stage_coefficients(k)
        indicators = np.isnan(X_new[:, c["missing_indicators"]]).astype(float)
        design = np.hstack([X_new * c["feature_weights"], indicators])
        at = np.searchsorted(c["partition_id"], ids[:, k])
        filled = np.where(np.isnan(design), c["fill"][at], design)
        clipped = np.clip(filled, c["design_min"][at], c["design_max"][at])
        total += est.learning_rate * ((clipped * c["coef"][at]).sum(axis=1) + c["intercept"][at])
    np.testing.assert_allclose(raw(est, X_new), total, rtol=1e-10, atol=1e-10)


def test_fill_values_are_the_partition_means_of_the_training_values(holey):
    X, y, _, _ = holey
    est = TessaformRegressor(n_rounds=2, missing_indicators=True).fit(X, y)
    ids = est.apply(X)[:, 1]
    c = est.get_stage_coefficients(1)
    for p, pid in enumerate(c["partition_id"]):
        rows = X[ids == pid]
        for j in range(4):
            if np.isnan(rows[:, j]).all():
                continue
            assert c["fill"][p, j] == pytest.approx(np.nanmean(rows[:, j]), rel=1e-12, abs=1e-12)
        # Indicator columns (never missing themselves): the share of the
        # partition's rows missing each feature.
        assert c["fill"][p, 4:] == pytest.approx(np.isnan(rows).mean(axis=0), rel=1e-12, abs=1e-12)


def test_missingness_that_predicts_the_target_is_learnt():
    # x0 is missing exactly where it is large: mean imputation puts those
    # rows among typical values of x0; the native handling sends them their
    # own way and learns their level.
    rng = np.random.default_rng(1)
    n = 6000
    X = rng.normal(size=(n, 3))
    y = X[:, 0] + 0.5 * X[:, 1] + 0.2 * rng.normal(size=n)
    X[X[:, 0] > 1.0, 0] = np.nan
    train, test = slice(0, n // 2), slice(n // 2, n)
    native = TessaformRegressor(n_rounds=30).fit(X[train], y[train])
    imputed = make_pipeline(SimpleImputer(), TessaformRegressor(n_rounds=30)).fit(X[train], y[train])
    mse_native = np.mean((native.predict(X[test]) - y[test]) ** 2)
    mse_imputed = np.mean((imputed.predict(X[test]) - y[test]) ** 2)
    assert mse_native < 0.95 * mse_imputed


def rows_reaching(tree, Z):
    """How many of the whitened rows Z reach each node of a stage tree."""
    counts = np.zeros(len(tree["feature"]), dtype=np.int64)
    rows = np.arange(len(Z))
    at = np.zeros(len(Z), dtype=np.int64)
    while rows.size:
        np.add.at(counts, at, 1)
        split = tree["leaf_id"][at] < 0
        rows, at = rows[split], at[split]
        go_left = Z[rows, tree["feature"][at]] <= tree["threshold"][at]
        at = np.where(go_left, tree["left"][at], tree["right"][at])
    return counts


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_a_value_missing_only_at_prediction_takes_the_larger_side(cls, holey):
    X, y, _, _ = holey
    complete = np.nan_to_num(X, nan=0.0)
    est = cls(n_rounds=3).fit(complete, target(cls, y))
    assert est.get_stage_coefficients(0)["missing_indicators"].size == 0
    row = complete[:1].copy()
    row[0, 0] = np.nan
    assert np.isfinite(raw(est, row)).all()
    # At every split on x0, missing values go to the side that held more of
    # the training rows reaching the split (routed here with NumPy).
    center, scale = (np.asarray(a) for a in est.booster_.whitening())
    Z = (complete - center) / scale
    checked = 0
    for k in range(3):
        for tree in est.booster_.stage_trees(k):
            reaching = rows_reaching(tree, Z)
            for node in np.flatnonzero(tree["feature"] == 0):
                left, right = reaching[tree["left"][node]], reaching[tree["right"][node]]
                assert tree["missing_left"][node] == (left > right)
                checked += 1
    assert checked > 0


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_models_with_missing_values_round_trip_and_ignore_threads(cls, holey):
    X, y, X_new, _ = holey
    one = cls(n_rounds=4, n_jobs=1).fit(X, target(cls, y))
    two = cls(n_rounds=4, n_jobs=2).fit(X, target(cls, y))
    assert one.to_bytes() == two.to_bytes()
    for copy in (load_model_from_bytes(one.to_bytes()), pickle.loads(pickle.dumps(one))):
        assert np.array_equal(raw(copy, X_new), raw(one, X_new))
        assert np.array_equal(copy.apply(X_new), one.apply(X_new))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_weighted_rows_with_missing_values_fit_as_repeated_rows(cls, holey):
    X, y, X_new, _ = holey
    t = target(cls, y)
    w = np.random.default_rng(2).integers(0, 3, size=len(y)).astype(float)
    weighted = cls(n_rounds=5).fit(X, t, sample_weight=w)
    copies = np.repeat(np.arange(len(y)), w.astype(int))
    repeated = cls(n_rounds=5).fit(X[copies], t[copies])
    np.testing.assert_allclose(raw(weighted, X_new), raw(repeated, X_new), rtol=1e-9, atol=1e-9)


def test_native_handling_is_as_good_as_mean_imputation_when_values_are_missing_at_random(holey):
    X, y, X_new, y_new = holey
    native = TessaformRegressor(n_rounds=30).fit(X, y)
    imputed = make_pipeline(SimpleImputer(), TessaformRegressor(n_rounds=30)).fit(X, y)
    mse_native = np.mean((native.predict(X_new) - y_new) ** 2)
    mse_imputed = np.mean((imputed.predict(X_new) - y_new) ** 2)
    assert mse_native <= 1.02 * mse_imputed
