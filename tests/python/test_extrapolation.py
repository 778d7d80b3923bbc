"""Bounded extrapolation: a row far outside the training data gets a
prediction of the order of the training predictions, while rows the model
was fitted on are predicted exactly as without it."""

import numpy as np
import pytest

from tessaform import TessaformClassifier, TessaformRegressor


def diamonds_like(n=2000, seed=0):
    """Sizes (in mm) and weights of stones whose price grows with them, and
    one data error: a width of 58.9 mm among widths of 4 to 9."""
    rng = np.random.default_rng(seed)
    carat = rng.uniform(0.2, 2.5, n)
    size = 6.5 * carat ** (1 / 3) + rng.normal(0, 0.05, (3, n))
    X = np.column_stack([carat, *size])
    price = 4000 * carat**1.8 + 300 * rng.normal(size=n)
    return X, price


@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
def test_an_absurd_value_gets_a_bounded_prediction(cls):
    X, price = diamonds_like()
    y = price if cls is TessaformRegressor else np.where(price > np.median(price), "dear", "cheap")
    score = (lambda m, Z: m.predict(Z)) if cls is TessaformRegressor else (lambda m, Z: m.decision_function(Z))
    bounded = cls(n_rounds=60).fit(X, y)
    linear = cls(n_rounds=60, bounded_extrapolation=False).fit(X, y)

    train = score(bounded, X)
    spread = train.max() - train.min()
    for column in (1, 2, 3):
        for value in (58.9, 1e6, -1e6):
            row = X[:1].copy()
            row[0, column] = value
            got = score(bounded, row)[0]
            assert train.min() - spread <= got <= train.max() + spread, (column, value, got)
            # Unbounded, the regressor's linear models extrapolate far
            # beyond: the case the bound is for.
            if value == 1e6 and cls is TessaformRegressor:
                assert abs(score(linear, row)[0] - train.mean()) > 10 * spread


@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
@pytest.mark.parametrize("settings", [{}, dict(use_coop_weights=True, use_t_feature=True, orma_inner_rounds=2)])
def test_rows_within_the_training_ranges_are_predicted_as_without_the_bound(cls, settings):
    X, price = diamonds_like(800, seed=1)
    y = price if cls is TessaformRegressor else (price > np.median(price)).astype(int)
    bounded = cls(n_rounds=8, **settings).fit(X, y)
    linear = cls(n_rounds=8, bounded_extrapolation=False, **settings).fit(X, y)
    raw = (lambda m, Z: m.predict(Z)) if cls is TessaformRegressor else (lambda m, Z: m.decision_function(Z))
    # The bound changes nothing of the fit, and a training row lies within
    # its partitions' ranges: bit for bit the same scores.
    assert raw(bounded, X).tobytes() == raw(linear, X).tobytes()
    for k in range(8):
        a, b = bounded.get_stage_coefficients(k), linear.get_stage_coefficients(k)
        assert a["coef"].tobytes() == b["coef"].tobytes()
        assert np.isinf(b["design_min"]).all() and np.isinf(b["design_max"]).all()
        assert np.all(a["design_min"] <= a["design_max"])
    # Beyond the training ranges the two differ: training rows with one
    # feature moved below or above its range (rows scaled as a whole may all
    # reach combinations of two partitioners' partitions that no training
    # row reached, which add nothing with or without the bound).
    moved = []
    for j in range(X.shape[1]):
        for value in (X[:, j].min() - X[:, j].std(), X[:, j].max() + X[:, j].std()):
            rows = X[:100].copy()
            rows[:, j] = value
            moved.append(rows)
    far = np.vstack(moved)
    assert not np.array_equal(raw(bounded, far), raw(linear, far))
