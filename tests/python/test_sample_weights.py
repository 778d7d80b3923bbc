"""Sample weights: a row of integer weight k fits as k copies of the row, a
row of weight 0 as no row, on both estimators and through every kind of
partitioner, learner and design.

The expectations are the models fitted on the repeated (or remaining) rows.
Sums run in another order there, so predictions agree to rounding, and the
partitions are the same.
"""

import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from tessaform import TessaformClassifier, TessaformRegressor

ESTIMATORS = [TessaformRegressor, TessaformClassifier]

# Options that reach different weighted computations: the default path, the
# robust (median) whitening with the absolute-deviation split criterion, the
# row-sum target with several partitioners per round, the fixed module's
# sizing and residual target, and the lasso on the augmented design.
SETTINGS = {
    "defaults": {},
    "tira": {"orma_model": "tira"},
    "fast_tira, 2 partitioners": {"orma_model": "fast_tira", "orma_inner_rounds": 2},
    "orma sizing, abs deviation": {"auto_sizing": "orma", "residual_target": "abs_deviation"},
    "lasso, augmented design": {"base_learner": "lasso", "alpha": 1.0, "use_coop_weights": True, "use_t_feature": True},
    "refit, fixed sizes, ols": {
        "refit_interval": 3,
        "orma_n_partitions": 6,
        "orma_min_samples_leaf": 15,
        "base_learner": "ols",
    },
}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    n = 300
    X = rng.normal(size=(n, 4))
    X[:, 3] = np.round(X[:, 3])  # repeated values, as in real columns
    y = X[:, 0] * np.where(X[:, 1] > 0, 2.0, -1.0) + 0.5 * X[:, 3] + 0.3 * rng.normal(size=n)
    weights = rng.integers(0, 4, size=n).astype(np.float64)
    return X, y, weights


def target(cls, y):
    return y if cls is TessaformRegressor else np.where(y > 0, "pos", "neg")


def raw(est, X):
    return est.predict(X) if isinstance(est, TessaformRegressor) else est.decision_function(X)


def assert_same_model(a, b, X):
    np.testing.assert_allclose(raw(a, X), raw(b, X), rtol=1e-9, atol=1e-9)
    assert np.array_equal(a.apply(X), b.apply(X))


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_integer_weights_fit_as_repeated_rows(cls, setting, data):
    X, y, weights = data
    t = target(cls, y)
    params = dict(n_rounds=8, **SETTINGS[setting])
    weighted = cls(**params).fit(X, t, sample_weight=weights)
    copies = np.repeat(np.arange(len(y)), weights.astype(int))
    repeated = cls(**params).fit(X[copies], t[copies])
    assert_same_model(weighted, repeated, X)
    # The weights matter: the unweighted model differs.
    assert not np.allclose(raw(cls(**params).fit(X, t), X), raw(weighted, X))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_zero_weight_fits_as_a_dropped_row(cls, data):
    X, y, weights = data
    t = target(cls, y)
    w = np.where(weights > 0, 1.0 + 0.25 * weights, 0.0)  # fractional weights and zeros
    kept = w > 0
    with_zeros = cls(n_rounds=8).fit(X, t, sample_weight=w)
    dropped = cls(n_rounds=8).fit(X[kept], t[kept], sample_weight=w[kept])
    # The same rows in the same order: the same model bit for bit.
    assert np.array_equal(raw(with_zeros, X), raw(dropped, X))
    # However wild the values of the rows of weight 0.
    X_wild = X.copy()
    X_wild[~kept] = 1e6
    wild = cls(n_rounds=8).fit(X_wild, t, sample_weight=w)
    assert np.array_equal(raw(wild, X), raw(dropped, X))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_unit_weights_are_no_weights(cls, data):
    X, y, _ = data
    t = target(cls, y)
    plain = cls(n_rounds=5).fit(X, t)
    ones = cls(n_rounds=5).fit(X, t, sample_weight=np.ones(len(y)))
    assert ones.to_bytes() == plain.to_bytes()


def test_weighted_initial_scores(data):
    X, y, weights = data
    w = weights + 0.5
    reg = TessaformRegressor(n_rounds=0).fit(X, y, sample_weight=w)
    assert reg.intercept_ == pytest.approx(np.sum(w * y) / np.sum(w), rel=1e-12)
    labels = target(TessaformClassifier, y)
    clf = TessaformClassifier(n_rounds=0).fit(X, labels, sample_weight=w)
    p = np.sum(w * (labels == "pos")) / np.sum(w)
    assert clf.booster_.base_score == pytest.approx(np.log(p / (1.0 - p)), rel=1e-12)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_partition_sizes_are_weight_sums(cls, data):
    # Rows of weight 3 in partitions of under 5 rows: with the weights, they
    # are large enough for a model; with unit weights every partition of
    # fewer than 5 rows falls back.
    X, y, _ = data
    t = target(cls, y)
    params = dict(
        n_rounds=1, orma_n_partitions=64, orma_min_samples_leaf=2, min_samples_partition=5, min_split_gain=0.0
    )
    stage = cls(**params).fit(X, t, sample_weight=np.full(len(y), 3.0)).get_stage_coefficients(0)
    small = stage["n_samples"] < 5
    assert small.any()
    assert not stage["fallback"][small & (3 * stage["n_samples"] >= 5)].any()
    unweighted = cls(**params).fit(X, t).get_stage_coefficients(0)
    assert unweighted["fallback"][unweighted["n_samples"] < 5].all()


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_early_stopping_scores_weigh_the_rows(cls, data):
    X, y, weights = data
    t = target(cls, y)
    w = weights + 1.0
    est = cls(n_rounds=3, early_stopping=True, validation_fraction=None).fit(X, t, sample_weight=w)
    raws = [np.full(len(y), est.booster_.base_score)] + list(
        est.staged_predict(X) if cls is TessaformRegressor else est.staged_decision_function(X)
    )
    if cls is TessaformRegressor:
        expected = [-np.average(0.5 * (y - r) ** 2, weights=w) for r in raws]
    else:
        positive = (t == "pos").astype(float)
        expected = [np.average(positive * r - np.log1p(np.exp(r)), weights=w) for r in raws]
    np.testing.assert_allclose(est.train_score_, expected, rtol=1e-10)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_weighted_fits_are_the_same_on_any_thread_count(cls):
    # Enough rows for the root's histograms and division to be shared out.
    rng = np.random.default_rng(3)
    n = 70_000
    X = rng.normal(size=(n, 3))
    y = X[:, 0] * np.sign(X[:, 1]) + X[:, 2] + 0.3 * rng.normal(size=n)
    w = rng.uniform(0.1, 3.0, size=n)
    t = target(cls, y)
    one = cls(n_rounds=2, n_jobs=1).fit(X, t, sample_weight=w)
    two = cls(n_rounds=2, n_jobs=2).fit(X, t, sample_weight=w)
    assert one.to_bytes() == two.to_bytes()
    assert len(one.get_stage_coefficients(0)["partition_id"]) > 1


def test_an_eval_set_with_weights_is_scored_with_them(data):
    X, y, weights = data
    w_val = weights[200:] + 0.5
    est = TessaformRegressor(n_rounds=3, early_stopping=True).fit(X[:200], y[:200], eval_set=(X[200:], y[200:], w_val))
    raws = [np.full(100, est.booster_.base_score)] + list(est.staged_predict(X[200:]))
    expected = [-np.average(0.5 * (y[200:] - r) ** 2, weights=w_val) for r in raws]
    np.testing.assert_allclose(est.validation_score_, expected, rtol=1e-10)


def test_validation_rows_all_of_weight_zero_are_refused(data):
    X, y, _ = data
    rows = np.arange(len(y))
    _, validation_rows = train_test_split(rows, test_size=0.1, random_state=42)
    w = np.ones(len(y))
    w[validation_rows] = 0.0
    est = TessaformRegressor(n_rounds=3, early_stopping=True)
    with pytest.raises(ValueError, match=r"^the validation rows of early stopping all have weight 0$"):
        est.fit(X, y, sample_weight=w)
    assert not hasattr(est, "booster_")
