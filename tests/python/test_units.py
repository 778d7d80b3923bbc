"""The units of the features do not matter: rescaling or shifting a column
changes the predictions only by rounding, for every learner and design
option, while coefficients come out in the columns' own units."""

import numpy as np
import pytest

from tessaform import TessaformClassifier, TessaformRegressor

LEARNERS = [dict(base_learner="ridge"), dict(base_learner="ols"), dict(base_learner="lasso", alpha=2.0)]
DESIGNS = [
    dict(),
    dict(use_coop_weights=True),
    dict(use_t_feature=True),
    dict(use_coop_weights=True, use_t_feature=True, orma_inner_rounds=2),
]
# (column, factor, shift): a column in thousands, in thousandths, and moved.
CHANGES = [(0, 1000.0, 0.0), (1, 1e-3, 0.0), (2, 1.0, 250.0), (3, 37.5, -4.0)]


def make_data(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)) * [1.0, 3.0, 0.5, 2.0]
    y = X[:, 0] * np.where(X[:, 1] > 0, 2.0, -1.0) + np.sin(X[:, 2]) + 0.3 * X[:, 3] + 0.1 * rng.normal(size=n)
    return X, y


@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
@pytest.mark.parametrize("design", DESIGNS, ids=lambda d: "+".join(d) or "plain")
@pytest.mark.parametrize("learner", LEARNERS, ids=lambda d: d["base_learner"])
def test_rescaled_columns_give_the_same_predictions(cls, learner, design):
    X, y = make_data()
    if cls is TessaformClassifier:
        y = (y > np.median(y)).astype(int)
    params = dict(n_rounds=8, **learner, **design)
    X_new = make_data(200, seed=1)[0] * 1.3
    reference = cls(**params).fit(X, y)
    score = (lambda m, Z: m.predict(Z)) if cls is TessaformRegressor else (lambda m, Z: m.decision_function(Z))
    expected = score(reference, X_new)
    for column, factor, shift in CHANGES:
        moved = X.copy()
        moved[:, column] = moved[:, column] * factor + shift
        moved_new = X_new.copy()
        moved_new[:, column] = moved_new[:, column] * factor + shift
        est = cls(**params).fit(moved, y)
        # Rounding only (least squares without a penalty amplifies it most).
        np.testing.assert_allclose(score(est, moved_new), expected, rtol=1e-5, atol=1e-5 * np.abs(expected).max())
        # The same partitions, and slopes in the column's own units.
        assert (est.apply(moved_new) == reference.apply(X_new)).all()
        first, ref_first = est.get_stage_coefficients(0), reference.get_stage_coefficients(0)
        live = ~ref_first["fallback"]
        slopes = ref_first["coef"][live, column]
        np.testing.assert_allclose(
            first["coef"][live, column] * factor, slopes, rtol=1e-5, atol=1e-6 * np.abs(slopes).max()
        )


def test_without_standardizing_the_penalty_depends_on_the_units():
    # The case the standardisation is for: a ridge penalty on columns as
    # they come shrinks a column in small units far more.
    X, y = make_data()
    moved = X.copy()
    moved[:, 0] *= 1e-3
    first = TessaformRegressor(n_rounds=8, standardize=False).fit(X, y)
    second = TessaformRegressor(n_rounds=8, standardize=False).fit(moved, y)
    difference = first.predict(X) - second.predict(moved)
    assert np.abs(difference).max() > 0.1
