"""The boosting numerics of CppTessaformRegressor and CppTessaformClassifier,
checked against independent NumPy computations.

The partitions come from the native partitioner and are read back through
get_stage_partition_ids; everything else (start score, pseudo-residuals,
weights, design matrix, per-partition fits, the boosted sum) is recomputed
here from the training data and compared with what the estimators store and
predict."""

import math

import numpy as np
import pytest

from _tessaform_cpp import CppTessaformClassifier, CppTessaformRegressor
from conftest import INT32_MAX, classifier_start_score, make_cfg, make_data, snapshot, targets

ESTIMATORS = [CppTessaformRegressor, CppTessaformClassifier]
N, D = 300, 3
PARTS = dict(orma_n_partitions=6, orma_min_samples_leaf=15)  # a handful of mid-sized partitions


def sigmoid(z):
    with np.errstate(over="ignore"):  # very negative scores give exactly 0
        return 1.0 / (np.exp(-z) + 1.0)


def start_score(model, y):
    if isinstance(model, CppTessaformRegressor):
        assert model.intercept() == pytest.approx(np.mean(y), rel=1e-13, abs=1e-13)
        return model.intercept()
    return classifier_start_score(y)


def whiten(X):
    """Standard whitening: mean and population standard deviation per column."""
    centre = X.mean(axis=0)
    scale = np.sqrt(((X - centre) ** 2).mean(axis=0))
    scale[scale < 1e-8] = 1.0
    return (X - centre) / scale


def design(X, coop=False, t_feature=False):
    """The stage design matrix built from the training rows."""
    n = len(X)
    Z = whiten(X)
    s = Z.sum(axis=1)
    Dm = X.copy()
    if coop:
        c = np.empty(X.shape[1])
        for j in range(X.shape[1]):
            a = Z[:, j] - Z[:, j].mean()
            others = s - Z[:, j]
            b = others - others.mean()
            corr = (a @ b / n) / ((np.sqrt(a @ a / n) + 1e-8) * (np.sqrt(b @ b / n) + 1e-8))
            c[j] = corr**2
        weights = c / c.max() + 0.1 if c.max() > 0 else np.ones_like(c)
        Dm = Dm * weights
    if t_feature:
        t = s**2 - (Z**2).sum(axis=1)
        t_std = np.sqrt(((t - t.mean()) ** 2).mean()) + 1e-8
        Dm = np.column_stack([Dm, (t - t.mean()) / t_std])
    return Dm


def weighted_ridge(Dp, r, w, alpha):
    """Weighted ridge with an unpenalised intercept, solved on centred data."""
    W = w.sum()
    x_mean = w @ Dp / W
    y_mean = w @ r / W
    Xc = Dp - x_mean
    A = Xc.T @ (w[:, None] * Xc) + alpha * np.eye(Dp.shape[1])
    beta = np.linalg.solve(A, Xc.T @ (w * (r - y_mean)))
    return beta, y_mean - x_mean @ beta


def weighted_lstsq(Dp, r, w):
    """Weighted least squares with an intercept, by lstsq on centred data."""
    W = w.sum()
    x_mean = w @ Dp / W
    y_mean = w @ r / W
    s = np.sqrt(w)
    beta = np.linalg.lstsq(s[:, None] * (Dp - x_mean), s * (r - y_mean), rcond=None)[0]
    return beta, y_mean - x_mean @ beta


def reference_fit(learner, Dp, r, w, alpha, inner_rounds):
    """A partition's summed inner fits."""
    coef, intercept = np.zeros(Dp.shape[1]), 0.0
    target = r.copy()
    # "ols" is ridge with a fixed penalty of 1e-8 (the configured alpha is ignored).
    penalty = 1e-8 if learner == "ols" else alpha
    for _ in range(inner_rounds):
        b, c = weighted_ridge(Dp, target, w, penalty)
        target = target - (Dp @ b + c)
        coef, intercept = coef + b, intercept + c
    return coef, intercept


def check_lasso_optimality(Dp, r, w, alpha, coef, intercept):
    """Optimality conditions of 1/2 sum w (yc - Xc b)^2 + alpha |b|_1."""
    W = w.sum()
    x_mean = w @ Dp / W
    y_mean = w @ r / W
    s = np.sqrt(w)
    Xw = s[:, None] * (Dp - x_mean)
    yw = s * (r - y_mean)
    grad = Xw.T @ (yw - Xw @ coef)
    tol = 1e-4 * max(1.0, (Xw**2).sum(axis=0).max())
    for j, b in enumerate(coef):
        if b != 0.0:
            assert abs(grad[j] - alpha * np.sign(b)) <= tol, (j, grad[j], b)
        else:
            assert abs(grad[j]) <= alpha + tol, (j, grad[j])
    assert intercept == pytest.approx(y_mean - x_mean @ coef, rel=1e-9, abs=1e-12)


def stage_output(coeffs, ids, Dm):
    """The stage's output for rows with the given partition ids (0 for a
    fallback or an id the stage has no model for)."""
    by_id = {c.partition_id: c for c in coeffs}
    out = np.zeros(len(ids))
    for i, pid in enumerate(ids):
        c = by_id.get(pid)
        if c is not None and not c.fallback:
            out[i] = Dm[i] @ np.array(c.coef) + c.intercept
    return out


def check_stage_structure(model, k, n):
    ids = model.get_stage_partition_ids(k)
    coeffs = model.get_stage_coeffs(k)
    pids = [c.partition_id for c in coeffs]
    distinct, counts = np.unique(ids, return_counts=True)
    assert len(ids) == n
    assert pids == sorted(pids) and pids == distinct.tolist()
    assert [c.n_samples for c in coeffs] == counts.tolist()
    assert sum(c.n_samples for c in coeffs) == n
    assert len({len(c.coef) for c in coeffs}) == 1
    return np.array(ids), coeffs


def replay(model, X, y, fields):
    """Re-runs the boosting loop in NumPy on the model's own partitions: checks
    every stored partition model against a NumPy fit on that round's
    residuals and weights, and returns the final training scores."""
    classifier = isinstance(model, CppTessaformClassifier)
    cfg = make_cfg(**fields)
    learner = cfg.base_learner if cfg.base_learner in ("ols", "lasso") else "ridge"
    Dm = design(X, cfg.use_coop_weights, cfg.use_t_feature)
    F = np.full(len(X), start_score(model, y))
    assert model.n_stages() == cfg.n_rounds
    for k in range(model.n_stages()):
        ids, coeffs = check_stage_structure(model, k, len(X))
        if classifier:
            p = sigmoid(F)
            r, w = y - p, p * (1.0 - p)
        else:
            r, w = y - F, np.ones(len(X))
        for c in coeffs:
            rows = ids == c.partition_id
            assert len(c.coef) == Dm.shape[1]
            if rows.sum() < cfg.min_samples_partition or w[rows].sum() < 1e-10:
                assert c.fallback and c.coef == [0.0] * Dm.shape[1] and c.intercept == 0.0
                continue
            assert not c.fallback
            if learner == "lasso":
                check_lasso_optimality(Dm[rows], r[rows], w[rows], cfg.alpha, np.array(c.coef), c.intercept)
                continue
            coef, intercept = reference_fit(learner, Dm[rows], r[rows], w[rows], cfg.alpha, cfg.partition_inner_rounds)
            np.testing.assert_allclose(c.coef, coef, rtol=1e-8, atol=1e-9)
            assert c.intercept == pytest.approx(intercept, rel=1e-8, abs=1e-9)
        F = F + cfg.learning_rate * stage_output(coeffs, ids, Dm)
    return F


def check_labels(labels, F, rtol, atol):
    """The classifier's labels follow the sign of its raw scores (1.0 from 0 up),
    checked on the rows where the replayed scores F tell that sign.

    F comes from NumPy's dot products, and its last bits are NumPy's. Once
    predict_proba matched sigmoid(F) to rtol and atol, the model's own score
    lies within 4 (rtol + atol) of F near 0, where the logistic's slope is
    1/4; on rows further from 0 than that its sign is F's. A score of exactly
    0 is that of a row no stage moved from a start score of 0 (the logit of
    balanced labels: log 1 is exactly 0), the same on both sides: the tie.
    """
    clear = (np.abs(F) > 4.0 * (rtol + atol)) | (F == 0.0)
    assert clear.sum() >= 0.9 * len(F)
    assert np.array_equal(labels[clear], np.where(F[clear] >= 0.0, 1.0, 0.0))


def check_training_predictions(model, X, F, rtol):
    """predict (and predict_proba) of the training rows against the replayed scores."""
    if isinstance(model, CppTessaformClassifier):
        np.testing.assert_allclose(model.predict_proba(X), sigmoid(F), rtol=rtol, atol=1e-14)
        check_labels(model.predict(X), F, rtol, 1e-14)
    else:
        np.testing.assert_allclose(model.predict(X), F, rtol=rtol, atol=1e-12)


_TRAIN = make_data(N)


# ---------------------------------------------------------------------------
# Start score


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_no_rounds_predicts_the_start_score(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    model = cls(make_cfg(n_rounds=0)).fit(X, y)
    X_new, _ = make_data(n=40, seed=9)
    assert model.is_fitted() and model.n_stages() == 0
    if cls is CppTessaformRegressor:
        assert model.intercept() == pytest.approx(np.mean(y), rel=1e-14)
        assert np.all(model.predict(X_new) == model.intercept())
    else:
        base = classifier_start_score(y)
        np.testing.assert_allclose(model.predict_proba(X_new), sigmoid(base), rtol=1e-13)
        assert np.all(model.predict(X_new) == (1.0 if base >= 0 else 0.0))


@pytest.mark.parametrize(
    "y, base",
    [
        ([0.0, 0.0, 0.0, 0.0], -4.0),  # logit of 1e-6 is about -13.8, clamped
        ([1.0, 1.0, 1.0, 1.0], 4.0),
        ([0.0, 1.0, 1.0, 0.0], 0.0),
        ([1.0, 0.0, 0.0, 0.0], math.log(1.0 / 3.0)),
        ([1.0, 1.0, 1.0, 0.0], math.log(3.0)),
        ([0.02] * 4, math.log(0.02 / 0.98)),
    ],
)
def test_classifier_start_score(y, base):
    X = np.arange(8.0).reshape(4, 2)
    model = CppTessaformClassifier(make_cfg(n_rounds=0)).fit(X, y)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba, 1.0 / (1.0 + math.exp(-base)), rtol=1e-12)
    # The label rule is on the raw score: a score of exactly 0 gives 1.0.
    assert model.predict(X).tolist() == [1.0 if base >= 0 else 0.0] * 4
    if base == 0.0:
        assert proba.tolist() == [0.5] * 4


def test_regressor_start_score_is_the_mean():
    X = np.arange(8.0).reshape(4, 2)
    model = CppTessaformRegressor(make_cfg(n_rounds=0)).fit(X, [1.0, 2.0, 3.0, 4.0])
    assert model.intercept() == 2.5
    assert model.predict(X).tolist() == [2.5] * 4
    single = CppTessaformRegressor(make_cfg(n_rounds=0)).fit([[1.0, 2.0]], [7.5])
    assert single.predict([[0.0, 0.0], [9.0, 9.0]]).tolist() == [7.5, 7.5]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_zero_learning_rate_keeps_the_start_score(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    model = cls(make_cfg(n_rounds=4, learning_rate=0.0, **PARTS)).fit(X, y)
    assert model.n_stages() == 4
    X_new, _ = make_data(n=50, seed=8)
    if cls is CppTessaformRegressor:
        assert np.all(model.predict(X) == model.intercept())
        assert np.all(model.predict(X_new) == model.intercept())
    else:
        base = classifier_start_score(y)
        np.testing.assert_allclose(model.predict_proba(X_new), sigmoid(base), rtol=1e-13)
    # The scores never move, so every round fits the same residuals on the
    # same partition.
    first = [(c.partition_id, c.coef, c.intercept) for c in model.get_stage_coeffs(0)]
    assert any(c.coef != [0.0] * D for c in model.get_stage_coeffs(0))
    for k in range(1, 4):
        assert model.get_stage_partition_ids(k) == model.get_stage_partition_ids(0)
        assert [(c.partition_id, c.coef, c.intercept) for c in model.get_stage_coeffs(k)] == first


# ---------------------------------------------------------------------------
# Partition-local fits against NumPy


def test_one_round_regressor_is_ridge_per_partition():
    X, y = _TRAIN
    fields = dict(n_rounds=1, learning_rate=1.0, alpha=2.5, **PARTS)
    model = CppTessaformRegressor(make_cfg(**fields)).fit(X, y)
    ids = np.array(model.get_stage_partition_ids(0))
    expected = np.empty(len(X))
    coeffs = model.get_stage_coeffs(0)
    assert len(coeffs) >= 3
    for c in coeffs:
        rows = ids == c.partition_id
        Xp, rp = X[rows], y[rows] - np.mean(y)
        Xc = Xp - Xp.mean(axis=0)
        beta = np.linalg.solve(Xc.T @ Xc + 2.5 * np.eye(D), Xc.T @ (rp - rp.mean()))
        intercept = rp.mean() - Xp.mean(axis=0) @ beta
        np.testing.assert_allclose(c.coef, beta, rtol=1e-9, atol=1e-12)
        assert c.intercept == pytest.approx(intercept, rel=1e-9, abs=1e-12)
        assert c.fallback is False
        expected[rows] = np.mean(y) + Xp @ beta + intercept
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_ols_is_weighted_least_squares_per_partition(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    model = cls(make_cfg(n_rounds=2, learning_rate=0.5, base_learner="ols", alpha=1e6, **PARTS)).fit(X, y)
    F = np.full(len(X), start_score(model, y))
    for k in range(2):
        ids = np.array(model.get_stage_partition_ids(k))
        if cls is CppTessaformClassifier:
            p = sigmoid(F)
            r, w = y - p, p * (1.0 - p)
        else:
            r, w = y - F, np.ones(len(X))
        coeffs = model.get_stage_coeffs(k)
        for c in coeffs:
            rows = ids == c.partition_id
            coef, intercept = weighted_lstsq(X[rows], r[rows], w[rows])
            # The configured alpha is ignored; 1e-8 barely moves the solution.
            np.testing.assert_allclose(c.coef, coef, rtol=1e-6, atol=1e-9)
            assert c.intercept == pytest.approx(intercept, rel=1e-6, abs=1e-9)
        F = F + 0.5 * stage_output(coeffs, ids, X)
    check_training_predictions(model, X, F, rtol=1e-12)


REPLAY_CASES = [
    ("ridge", dict(n_rounds=4, learning_rate=0.3, alpha=2.5)),
    ("ridge with fallbacks", dict(n_rounds=4, learning_rate=0.5, min_samples_partition=40)),
    ("small alpha", dict(n_rounds=3, learning_rate=0.5, alpha=1e-3)),
    ("ols", dict(n_rounds=3, learning_rate=0.5, base_learner="ols", alpha=50.0)),
    ("two inner fits", dict(n_rounds=3, learning_rate=0.5, partition_inner_rounds=2, alpha=3.0)),
    ("three inner fits, ols", dict(n_rounds=2, learning_rate=0.5, partition_inner_rounds=3, base_learner="ols")),
    ("unknown learner is ridge", dict(n_rounds=3, learning_rate=0.5, base_learner="LASSO", alpha=5.0)),
    ("lasso", dict(n_rounds=3, learning_rate=0.5, base_learner="lasso", alpha=8.0)),
    ("two partitioners", dict(n_rounds=3, learning_rate=0.5, orma_inner_rounds=2)),
    ("persistent partitioner", dict(n_rounds=4, learning_rate=0.5, refit_interval=2, y_weight=0.9)),
    ("automatic partition sizes", dict(n_rounds=3, learning_rate=0.5, orma_n_partitions=-1)),
    ("cooperation weights", dict(n_rounds=3, learning_rate=0.5, use_coop_weights=True)),
    ("interaction feature", dict(n_rounds=3, learning_rate=0.5, use_t_feature=True)),
    ("both design options", dict(n_rounds=3, learning_rate=0.5, use_coop_weights=True, use_t_feature=True)),
    (
        "both design options, ols",
        dict(n_rounds=2, learning_rate=0.5, use_coop_weights=True, use_t_feature=True, base_learner="ols"),
    ),
]


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("label, fields", REPLAY_CASES, ids=[c[0] for c in REPLAY_CASES])
def test_boosting_replay(cls, label, fields):
    X, y = _TRAIN
    y = targets(cls, y)
    fields = {**PARTS, **fields}
    model = cls(make_cfg(**fields)).fit(X, y)
    F = replay(model, X, y, fields)
    augmented = fields.get("use_coop_weights") or fields.get("use_t_feature")
    # The plain design is replayed exactly as the estimator sums it; the
    # augmented one differs only by the whitening's rounding.
    check_training_predictions(model, X, F, rtol=1e-9 if augmented else 1e-12)


def test_saturated_classifier_partitions_fall_back():
    # A huge learning rate drives the scores far past the logistic's range:
    # partitions whose weights p(1 - p) sum to (almost) nothing fall back.
    X, y = _TRAIN
    y = targets(CppTessaformClassifier, y)
    fields = dict(n_rounds=4, learning_rate=1000.0, **PARTS)
    model = CppTessaformClassifier(make_cfg(**fields)).fit(X, y)
    assert not any(c.fallback for c in model.get_stage_coeffs(0))
    assert any(c.fallback for k in range(1, 4) for c in model.get_stage_coeffs(k))
    F = replay(model, X, y, fields)
    check_training_predictions(model, X, F, rtol=1e-12)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_lasso_with_huge_alpha_fits_partition_means(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    fields = dict(n_rounds=2, learning_rate=1.0, base_learner="lasso", alpha=1e12, **PARTS)
    model = cls(make_cfg(**fields)).fit(X, y)
    F = np.full(len(X), start_score(model, y))
    for k in range(2):
        ids = np.array(model.get_stage_partition_ids(k))
        if cls is CppTessaformClassifier:
            p = sigmoid(F)
            r, w = y - p, p * (1.0 - p)
        else:
            r, w = y - F, np.ones(len(X))
        for c in model.get_stage_coeffs(k):
            rows = ids == c.partition_id
            assert c.coef == [0.0] * D and not c.fallback
            assert c.intercept == pytest.approx(w[rows] @ r[rows] / w[rows].sum(), rel=1e-12, abs=1e-14)
            F[rows] += c.intercept
    check_training_predictions(model, X, F, rtol=1e-12)


def test_lasso_replay_has_zero_and_nonzero_coefficients():
    # Makes the lasso replay case meaningful: its penalty both zeroes some
    # slopes and leaves others.
    X, y = _TRAIN
    fields = {**PARTS, **dict(REPLAY_CASES)["lasso"]}
    model = CppTessaformRegressor(make_cfg(**fields)).fit(X, y)
    coefs = np.array([c.coef for k in range(model.n_stages()) for c in model.get_stage_coeffs(k)])
    assert np.any(coefs == 0.0) and np.any(coefs != 0.0)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_learner_name_is_case_sensitive(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    ridge = cls(make_cfg(n_rounds=3, alpha=5.0, **PARTS)).fit(X, y)
    for name in ("LASSO", "Lasso", "lasso ", "OLS", "", "ridge"):
        other = cls(make_cfg(n_rounds=3, alpha=5.0, base_learner=name, **PARTS)).fit(X, y)
        assert snapshot(other, X) == snapshot(ridge, X), name
    for name in ("lasso", "ols"):
        other = cls(make_cfg(n_rounds=3, alpha=5.0, base_learner=name, **PARTS)).fit(X, y)
        assert snapshot(other, X) != snapshot(ridge, X), name


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_no_inner_fits_gives_zero_models(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    for inner in (0, -2):
        model = cls(make_cfg(n_rounds=3, partition_inner_rounds=inner, **PARTS)).fit(X, y)
        for k in range(3):
            for c in model.get_stage_coeffs(k):
                assert c.coef == [0.0] * D and c.intercept == 0.0 and c.fallback is False
        if cls is CppTessaformRegressor:
            assert np.all(model.predict(X) == model.intercept())
        else:
            np.testing.assert_allclose(model.predict_proba(X), sigmoid(classifier_start_score(y)), rtol=1e-13)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_two_inner_fits_differ_from_one(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    one = cls(make_cfg(n_rounds=2, alpha=20.0, **PARTS)).fit(X, y)
    two = cls(make_cfg(n_rounds=2, alpha=20.0, partition_inner_rounds=2, **PARTS)).fit(X, y)
    assert one.get_stage_partition_ids(0) == two.get_stage_partition_ids(0)
    # A classifier partition whose labels all agree has a constant residual and
    # zero slopes either way; every other partition gains from the second fit.
    pairs = [(a, b) for a, b in zip(one.get_stage_coeffs(0), two.get_stage_coeffs(0), strict=True) if any(a.coef)]
    assert len(pairs) >= 3
    for a, b in pairs:
        assert a.coef != b.coef and a.intercept != b.intercept
    assert not np.array_equal(one.predict(X), two.predict(X))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_partitions_below_the_minimum_fall_back(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    model = cls(make_cfg(n_rounds=3, min_samples_partition=N + 1, **PARTS)).fit(X, y)
    for k in range(3):
        coeffs = model.get_stage_coeffs(k)
        assert sum(c.n_samples for c in coeffs) == N
        for c in coeffs:
            assert c.fallback is True and c.coef == [0.0] * D and c.intercept == 0.0
    X_new, _ = make_data(n=30, seed=3)
    if cls is CppTessaformRegressor:
        assert np.all(model.predict(X) == model.intercept())
        assert np.all(model.predict(X_new) == model.intercept())
    else:
        np.testing.assert_allclose(model.predict_proba(X_new), sigmoid(classifier_start_score(y)), rtol=1e-13)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_partition_of_exactly_the_minimum_is_fitted(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    # Round 0's partition does not depend on min_samples_partition.
    sizes = [c.n_samples for c in cls(make_cfg(n_rounds=1, **PARTS)).fit(X, y).get_stage_coeffs(0)]
    smallest = min(sizes)
    at = cls(make_cfg(n_rounds=1, min_samples_partition=smallest, **PARTS)).fit(X, y).get_stage_coeffs(0)
    above = cls(make_cfg(n_rounds=1, min_samples_partition=smallest + 1, **PARTS)).fit(X, y).get_stage_coeffs(0)
    assert [c.n_samples for c in at] == sizes == [c.n_samples for c in above]
    assert not any(c.fallback for c in at)
    assert [c.fallback for c in above] == [n == smallest for n in sizes]


# ---------------------------------------------------------------------------
# Prediction on new rows


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "fields",
    [dict(n_rounds=4), dict(n_rounds=3, orma_inner_rounds=3), dict(n_rounds=3, min_samples_partition=40)],
    ids=["plain", "three partitioners", "fallbacks"],
)
def test_new_rows_are_scored_by_their_stage_partitions(cls, fields):
    X, y = _TRAIN
    y = targets(cls, y)
    fields = dict(learning_rate=0.5, **PARTS, **fields)
    model = cls(make_cfg(**fields)).fit(X, y)
    X_new = 1.5 * make_data(n=200, seed=11)[0]
    F = np.full(len(X_new), start_score(model, y))
    unseen = 0
    for k in range(model.n_stages()):
        ids = model.apply_stage(k, X_new)
        coeffs = model.get_stage_coeffs(k)
        unseen += len(set(ids) - {c.partition_id for c in coeffs})
        F += fields["learning_rate"] * stage_output(coeffs, ids, X_new)
    if fields.get("orma_inner_rounds") == 3:
        assert unseen > 0  # combinations no training row had contribute nothing
    if cls is CppTessaformRegressor:
        np.testing.assert_allclose(model.predict(X_new), F, rtol=1e-12, atol=1e-12)
    else:
        np.testing.assert_allclose(model.predict_proba(X_new), sigmoid(F), rtol=1e-12, atol=1e-14)
        check_labels(model.predict(X_new), F, 1e-12, 1e-14)


# ---------------------------------------------------------------------------
# Stage structure


STRUCTURE_CASES = [
    dict(),
    dict(**PARTS),
    dict(orma_inner_rounds=2, **PARTS),
    dict(orma_inner_rounds=3, orma_n_partitions=12, orma_min_samples_leaf=5),
    dict(refit_interval=2, y_weight=0.9, **PARTS),
    dict(use_coop_weights=True, use_t_feature=True, **PARTS),
    dict(min_samples_partition=60, **PARTS),
    dict(orma_model="tira", **PARTS),
    dict(orma_model="pyramid_tira", use_t_feature=True, **PARTS),
]


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("fields", STRUCTURE_CASES, ids=[str(i) for i in range(len(STRUCTURE_CASES))])
def test_stage_structure(cls, fields):
    X, y = _TRAIN
    model = cls(make_cfg(n_rounds=3, **fields)).fit(X, targets(cls, y))
    width = D + (1 if fields.get("use_t_feature") else 0)
    assert model.n_stages() == 3
    for k in range(3):
        ids, coeffs = check_stage_structure(model, k, N)
        assert all(len(c.coef) == width for c in coeffs)
        assert ids.min() >= 0
        # The stage's partitioners route the training rows to the ids the
        # boosting loop used.
        assert model.apply_stage(k, X) == ids.tolist()
        assert model.apply_stage(k, X[::-1]) == ids[::-1].tolist()
        assert model.apply_stage(k, X[:1]) == ids[:1].tolist()


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "coop, t_feature, width",
    [(False, False, D), (True, False, D), (False, True, D + 1), (True, True, D + 1)],
)
def test_design_width(cls, coop, t_feature, width):
    X, y = _TRAIN
    model = cls(make_cfg(n_rounds=2, use_coop_weights=coop, use_t_feature=t_feature, **PARTS))
    model.fit(X, targets(cls, y))
    for k in range(2):
        assert {len(c.coef) for c in model.get_stage_coeffs(k)} == {width}
    assert np.all(np.isfinite(model.predict(make_data(n=20, seed=4)[0])))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_design_options_with_one_feature(cls):
    X, y = make_data(N, d=1)
    y = targets(cls, y)
    fields = dict(n_rounds=3, **PARTS)
    plain = cls(make_cfg(**fields)).fit(X, y)
    # One feature cooperates with nothing: its weight is 1 and the design is X.
    coop = cls(make_cfg(use_coop_weights=True, **fields)).fit(X, y)
    assert snapshot(coop, X) == snapshot(plain, X)
    # The interaction of one feature is 0 on every row: a zero column with a
    # zero slope, the rest as without it.
    with_t = cls(make_cfg(use_t_feature=True, **fields)).fit(X, y)
    X_new = make_data(n=25, d=1, seed=6)[0]
    for k in range(3):
        assert with_t.get_stage_partition_ids(k) == plain.get_stage_partition_ids(k)
        for a, b in zip(with_t.get_stage_coeffs(k), plain.get_stage_coeffs(k), strict=True):
            assert a.coef[1] == 0.0
            assert a.coef[0] == pytest.approx(b.coef[0], rel=1e-10)
            assert a.intercept == pytest.approx(b.intercept, rel=1e-10, abs=1e-12)
    if cls is CppTessaformRegressor:
        np.testing.assert_allclose(with_t.predict(X_new), plain.predict(X_new), rtol=1e-10)
    else:
        np.testing.assert_allclose(with_t.predict_proba(X_new), plain.predict_proba(X_new), rtol=1e-10)


# ---------------------------------------------------------------------------
# Partitioners: variants, refits, several per round


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_partitioner_variants(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    fields = dict(n_rounds=2, **PARTS)
    default_model = cls(make_cfg(**fields)).fit(X, y)
    default = snapshot(default_model, X)
    # Exact names only: any other spelling is the default partitioner.
    for name in ("orma", "FAST_ORMA", "Fast_Orma", "fast_orma ", "Tira", "bogus", ""):
        model = cls(make_cfg(orma_model=name, **fields)).fit(X, y)
        assert snapshot(model, X) == default, name
    for name in ("tira", "fast_orma", "fast_tira", "pyramid_tira"):
        model = cls(make_cfg(orma_model=name, **fields)).fit(X, y)
        for k in range(2):
            check_stage_structure(model, k, N)
            assert model.apply_stage(k, X) == model.get_stage_partition_ids(k)
        assert model.get_stage_partition_ids(0) != default_model.get_stage_partition_ids(0), name


def _stage_ids(model):
    return [model.get_stage_partition_ids(k) for k in range(model.n_stages())]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_persistent_partitioner_without_residuals(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    fields = dict(n_rounds=5, y_weight=0.0, learning_rate=0.5, **PARTS)
    fresh = cls(make_cfg(**fields)).fit(X, y)
    ids = _stage_ids(fresh)
    # Without the residuals every round partitions alike ...
    assert all(i == ids[0] for i in ids)
    # ... so a persistent partitioner changes nothing.
    for interval in (1, 3):
        persistent = cls(make_cfg(refit_interval=interval, **fields)).fit(X, y)
        assert snapshot(persistent, X) == snapshot(fresh, X), interval


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_persistent_partitioner_is_relearnt_every_interval(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    fields = dict(n_rounds=6, y_weight=0.9, learning_rate=0.5, **PARTS)
    fresh = _stage_ids(cls(make_cfg(**fields)).fit(X, y))
    assert fresh[1] != fresh[0] and fresh[2] != fresh[0]  # the residuals move the partition
    every_third = _stage_ids(cls(make_cfg(refit_interval=3, **fields)).fit(X, y))
    assert every_third[0] == fresh[0]
    assert every_third[1] == every_third[2] == every_third[0]
    assert every_third[4] == every_third[5] == every_third[3]
    assert every_third[3] != every_third[0]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_refit_every_round_equals_a_fresh_partitioner_every_round(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    fields = dict(n_rounds=5, y_weight=0.9, learning_rate=0.5, **PARTS)
    fresh = snapshot(cls(make_cfg(**fields)).fit(X, y), X)
    for interval in (1, 0, -4):
        model = cls(make_cfg(refit_interval=interval, **fields)).fit(X, y)
        assert snapshot(model, X) == fresh, interval


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_zero_or_one_partitioner_per_round_are_alike(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    one = cls(make_cfg(n_rounds=3, orma_inner_rounds=1, **PARTS)).fit(X, y)
    zero = cls(make_cfg(n_rounds=3, orma_inner_rounds=0, **PARTS)).fit(X, y)
    assert snapshot(zero, X) == snapshot(one, X)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_several_partitioners_combine_in_mixed_radix(cls):
    X, y = _TRAIN
    y = targets(cls, y)
    X_new = 1.3 * make_data(n=150, seed=12)[0]
    # Without residuals the primary partitioner is the same in every round and
    # in every model below, so its digit can be read off the one-partitioner model.
    fields = dict(n_rounds=3, y_weight=0.0, **PARTS)
    single = cls(make_cfg(orma_inner_rounds=1, **fields)).fit(X, y)
    double = cls(make_cfg(orma_inner_rounds=2, **fields)).fit(X, y)
    triple = cls(make_cfg(orma_inner_rounds=3, **fields)).fit(X, y)
    for k in range(3):
        a0 = np.array(single.get_stage_partition_ids(k))
        r0 = a0.max() + 1
        ids2 = np.array(double.get_stage_partition_ids(k))
        assert np.all((ids2 - a0) % r0 == 0)
        a1 = (ids2 - a0) // r0
        r1 = a1.max() + 1
        assert a1.min() == 0 and r1 > 1
        assert np.array_equal(np.unique(a1), np.arange(r1))  # every digit value has rows
        assert ids2.max() < r0 * r1
        assert len(np.unique(ids2)) > len(np.unique(a0))
        # The third partitioner is the most significant digit; the second is
        # the same as in the two-partitioner model.
        ids3 = np.array(triple.get_stage_partition_ids(k))
        assert np.all((ids3 - a0) % r0 == 0)
        rest = (ids3 - a0) // r0
        assert np.array_equal(rest % r1, a1)
        a2 = rest // r1
        assert a2.min() == 0 and a2.max() >= 1
        assert len(np.unique(ids3)) > len(np.unique(ids2))
        # New rows are combined with the same radices.
        new0 = np.array(single.apply_stage(k, X_new))
        new2 = np.array(double.apply_stage(k, X_new))
        new3 = np.array(triple.apply_stage(k, X_new))
        assert np.array_equal(new2 % r0, new0)
        assert np.all(new2 // r0 < r1)
        assert np.array_equal(new3 % r0, new0)
        assert np.array_equal((new3 // r0) % r1, new2 // r0)
        for model, ids in ((double, ids2), (triple, ids3)):
            assert model.apply_stage(k, X) == ids.tolist()


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_first_round_primary_partitioner_sees_the_residuals_alike(cls):
    # With residuals blended in, only round 0 is shared between models with
    # one and with two partitioners (later rounds see different residuals).
    X, y = _TRAIN
    y = targets(cls, y)
    fields = dict(n_rounds=1, y_weight=0.5, **PARTS)
    a0 = np.array(cls(make_cfg(**fields)).fit(X, y).get_stage_partition_ids(0))
    ids2 = np.array(cls(make_cfg(orma_inner_rounds=2, **fields)).fit(X, y).get_stage_partition_ids(0))
    assert np.array_equal(ids2 % (a0.max() + 1), a0)


# ---------------------------------------------------------------------------
# Determinism


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "fields",
    [
        dict(n_rounds=4),
        dict(
            n_rounds=4,
            refit_interval=2,
            orma_inner_rounds=2,
            use_t_feature=True,
            use_coop_weights=True,
            base_learner="lasso",
            alpha=0.5,
        ),
    ],
    ids=["default", "everything on"],
)
def test_fits_are_deterministic(cls, fields):
    X, y = _TRAIN
    y = targets(cls, y)
    fields = {**PARTS, **fields}
    first = snapshot(cls(make_cfg(**fields)).fit(X, y), X)
    assert snapshot(cls(make_cfg(**fields)).fit(X, y), X) == first
    # A refit of a fitted model starts from scratch, also after other data.
    model = cls(make_cfg(**fields)).fit(X, y)
    model.fit(X, y)
    assert snapshot(model, X) == first
    X_other, y_other = make_data(n=120, d=D, seed=21)
    model.fit(X_other, targets(cls, y_other))
    assert snapshot(model, X) != first
    model.fit(X, y)
    assert snapshot(model, X) == first
    # random_state is read by nothing.
    for seed in (0, 7, -1, INT32_MAX):
        other = cls(make_cfg(random_state=seed, **fields)).fit(X, y)
        assert snapshot(other, X) == first, seed
