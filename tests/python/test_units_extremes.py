"""Features and targets in extreme units: a rescaling by a power of 2 is
exact, so it gives the same model (slopes and predictions in the new units)
from the smallest to the largest magnitudes a fit can square; decimal units
as far out fit as well as ordinary ones; beyond those magnitudes, a fit is
refused with a message naming the column (or y) and the problem."""

import numpy as np
import pytest
from sklearn.metrics import r2_score, roc_auc_score

from tessaform import TessaformClassifier, TessaformRegressor

N_ROUNDS = 10
SETTINGS = [dict(), dict(use_coop_weights=True, use_t_feature=True, orma_model="tira", base_learner="ols")]


def make_data(n, seed=0):
    """Friedman's first function on six uniform columns (the last pure
    noise), some values missing, and positive row weights."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 6))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    y = y + rng.normal(size=n)
    X[rng.uniform(size=X.shape) < 0.03] = np.nan
    weight = rng.uniform(0.5, 2.0, size=n)
    return X, y, weight


def targets_of(cls, y):
    return (y > np.median(y)).astype(int) if cls is TessaformClassifier else y


def scores(est, X):
    return est.decision_function(X) if isinstance(est, TessaformClassifier) else est.predict(X)


@pytest.mark.parametrize("settings", SETTINGS, ids=["defaults", "design_options"])
@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
def test_features_in_power_of_two_units_give_the_same_model(cls, settings):
    X, y, weight = make_data(400)
    X_new = make_data(100, seed=1)[0]
    y = targets_of(cls, y)
    reference = cls(n_rounds=N_ROUNDS, **settings).fit(X, y, sample_weight=weight)
    expected = scores(reference, X_new)
    first = reference.get_stage_coefficients(0)
    # 2^-399 and 2^399: the columns' values (at most 1) stay within 2^+-400.
    for k in (-399, -70, 60, 399):
        scale = 2.0**k
        est = cls(n_rounds=N_ROUNDS, **settings).fit(X * scale, y, sample_weight=weight)
        assert np.array_equal(scores(est, X_new * scale), expected), k
        assert np.array_equal(est.apply(X_new * scale), reference.apply(X_new)), k
        assert np.array_equal(est.feature_importances_, reference.feature_importances_), k
        # Slopes in the columns' units; the interaction column (last, with
        # use_t_feature) is made of whitened values, the same in any units.
        got = est.get_stage_coefficients(0)
        in_units = got["coef"].shape[1] - (1 if settings.get("use_t_feature") else 0)
        assert np.array_equal(got["coef"][:, :in_units] * scale, first["coef"][:, :in_units]), k
        assert np.array_equal(got["coef"][:, in_units:], first["coef"][:, in_units:]), k
        assert np.array_equal(got["intercept"], first["intercept"]), k


def test_targets_in_power_of_two_units_give_the_same_model():
    X, y, weight = make_data(400)
    X_new = make_data(100, seed=1)[0]
    reference = TessaformRegressor(n_rounds=N_ROUNDS).fit(X, y, sample_weight=weight)
    expected = reference.predict(X_new)
    # The targets (below 32 in magnitude) times 2^390 stay within 2^400.
    for k in (-399, -40, 40, 390):
        scale = 2.0**k
        est = TessaformRegressor(n_rounds=N_ROUNDS).fit(X, y * scale, sample_weight=weight)
        assert np.array_equal(est.predict(X_new), expected * scale), k
        assert np.array_equal(est.apply(X_new), reference.apply(X_new)), k
        assert np.array_equal(est.feature_importances_, reference.feature_importances_), k


def held_out(cls, X, y, **params):
    """The held-out R^2 (regressor) or AUC (classifier) of a fit on the
    first 1500 rows, and the fit's importances."""
    est = cls(**params).fit(X[:1500], y[:1500])
    if cls is TessaformClassifier:
        return roc_auc_score(y[1500:], est.predict_proba(X[1500:])[:, 1]), est.feature_importances_
    return r2_score(y[1500:], est.predict(X[1500:])), est.feature_importances_


@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
def test_features_in_decimal_units_fit_as_well_as_in_ordinary_ones(cls):
    X, y, _ = make_data(2000, seed=2)
    y = targets_of(cls, y)
    ordinary, _ = held_out(cls, X, y)
    assert ordinary > (0.85 if cls is TessaformRegressor else 0.95)
    for factor in (1e-30, 1e-20, 1e-10, 1e100, 1e120):
        score, importances = held_out(cls, X * factor, y)
        assert abs(score - ordinary) < 0.005, factor
        assert np.isfinite(importances).all(), factor


def test_targets_in_decimal_units_fit_as_well_as_in_ordinary_ones():
    X, y, _ = make_data(2000, seed=2)
    ordinary, _ = held_out(TessaformRegressor, X, y)
    for factor in (1e-12, 1e-9, 1e100, 1e118):
        score, importances = held_out(TessaformRegressor, X, y * factor)
        assert abs(score - ordinary) < 0.005, factor
        assert np.isfinite(importances).all(), factor


TOO_LARGE = (
    r": values beyond \+-2\^400 \(about 2\.6e\+120\) overflow the sums of squares a fit takes; rescale the feature$"
)
TOO_NARROW = (
    r": a spread below 2\^-400 \(about 3\.9e-121\) underflows the sums of squares a fit takes; rescale the feature$"
)
# (case, column or "y", the values put in, the message)
REFUSED = [
    ("features in units 1e154", 2, lambda v: v * 1e154, r"^feature 2 holds \d\.\d+e\+153" + TOO_LARGE),
    ("the largest double", 5, lambda v: np.where(np.arange(v.size) == 7, np.finfo(float).max, v), None),
    ("its negative", 5, lambda v: np.where(np.arange(v.size) == 7, -np.finfo(float).max, v), None),
    ("just above 2^400", 0, lambda v: np.where(np.arange(v.size) == 3, np.nextafter(2.0**400, np.inf), v), None),
    (
        "a spread of 2^-401",
        1,
        lambda v: np.where(np.arange(v.size) % 2 == 0, 0.0, 2.0**-401),
        r"^feature 1 spans only 1\.9362959574246591e-121 \(0 to 1\.9362959574246591e-121\)" + TOO_NARROW,
    ),
    (
        "targets in units 1e154",
        "y",
        lambda v: v * 1e154,
        r"^y holds \d\.\d+e\+15\d: targets beyond \+-2\^400 \(about 2\.6e\+120\) overflow the squared errors a fit "
        r"sums; rescale y$",
    ),
    (
        "targets of spread 2^-401",
        "y",
        lambda v: np.where(np.arange(v.size) % 2 == 0, 0.0, 2.0**-401),
        r"^y spans only 1\.9362959574246591e-121 \(0\.0 to 1\.9362959574246591e-121\): a spread below 2\^-400 "
        r"\(about 3\.9e-121\) underflows the squared errors a fit sums; rescale y$",
    ),
]
NAMED = {
    "the largest double": r"^feature 5 holds 1\.7976931348623157e\+308" + TOO_LARGE,
    "its negative": r"^feature 5 holds -1\.7976931348623157e\+308" + TOO_LARGE,
    "just above 2^400": r"^feature 0 holds 2\.582249878086909e\+120" + TOO_LARGE,
}


# Every case for the regressor, those of X for the classifier too (its
# targets are labels).
REFUSALS = [
    pytest.param(cls, *case, id=f"{cls.__name__}-{case[0]}")
    for case in REFUSED
    for cls in (TessaformRegressor, TessaformClassifier)
    if case[1] != "y" or cls is TessaformRegressor
]


@pytest.mark.parametrize(("cls", "case", "where", "change", "message"), REFUSALS)
def test_magnitudes_beyond_the_squares_of_a_double_are_refused_by_name(cls, case, where, change, message):
    X, y, _ = make_data(200)
    if where == "y":
        y = change(y)
    else:
        X[:, where] = change(X[:, where])
    with pytest.raises(ValueError, match=message or NAMED[case]):
        cls(n_rounds=2).fit(X, targets_of(cls, y))


def test_magnitudes_at_the_bounds_are_fitted():
    X, y, _ = make_data(200)
    X[3, 0] = 2.0**400
    X[:, 1] = np.where(np.arange(200) % 2 == 0, 0.0, 2.0**-400)
    est = TessaformRegressor(n_rounds=2).fit(X, np.where(np.arange(200) == 5, -(2.0**400), y))
    assert np.isfinite(est.predict(X)).all()
    assert np.isfinite(est.feature_importances_).all()
