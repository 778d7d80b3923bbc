"""feature_importances_: shares of the variation of the stage outputs."""

import numpy as np
import pytest

from tessaform import TessaformClassifier, TessaformRegressor, _importances, load_model

ESTIMATORS = [TessaformRegressor, TessaformClassifier]


def known_answer(n=3000, seed=0):
    """y = 3 x0 + a step in x1 + noise; x2, x3, x4 are pure noise."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    y = 3.0 * X[:, 0] + np.where(X[:, 1] > 0.0, 4.0, 0.0) + 0.3 * rng.normal(size=n)
    return X, y


def targets(cls, y):
    return y if cls is TessaformRegressor else np.digitize(y, [-1.0, 2.0])


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_features_that_matter_get_the_importance(cls):
    X, y = known_answer()
    est = cls(n_rounds=20).fit(X, targets(cls, y))
    imp = est.feature_importances_
    assert imp.shape == (5,) and np.all(imp >= 0.0)
    assert imp.sum() == pytest.approx(1.0, abs=1e-12)
    # The linear feature and the step feature (used only by splits) matter,
    # the noise features hardly.
    assert imp[0] > 0.2 and imp[1] > 0.2
    assert np.all(imp[2:] < 0.01)


@pytest.mark.parametrize(
    "params, new_rows",
    [
        ({}, False),
        ({"missing_indicators": True}, False),
        # Rows beyond the training range, clipped to each partition's range.
        ({}, True),
    ],
    ids=["fitted rows", "indicator columns", "new rows"],
)
def test_the_credits_add_up_to_the_variation_of_the_stage_outputs(params, new_rows):
    X, y = known_answer(n=1500, seed=3)
    X[::17, 0] = np.nan  # filled with the partition's mean, as at prediction
    weight = np.arange(len(y)) % 3 + 1.0
    est = TessaformRegressor(n_rounds=4, **params).fit(X, y, sample_weight=weight)
    booster = est.booster_
    if new_rows:
        X = 3.0 * X
    sums = _importances.partition_sums(booster, X, weight, fitted_rows=not new_rows)
    credit = _importances.credits(booster, sums, 5)
    # The stage outputs as the model predicts them, one stage at a time.
    total = 0.0
    previous = np.full(len(y), booster.base_score)
    for k in range(booster.n_stages):
        current = booster.add_stages(X, k, k + 1, previous.copy())
        o = (current - previous) / est.learning_rate
        total += np.sum(weight * (o - np.average(o, weights=weight)) ** 2)
        previous = current
    assert credit.sum() == pytest.approx(total, rel=1e-8)


def test_importances_travel_with_the_model(tmp_path):
    X, y = known_answer(n=800)
    est = TessaformRegressor(n_rounds=3).fit(X, y)
    path = tmp_path / "model.tsf"
    est.save_model(path)
    np.testing.assert_array_equal(load_model(path).feature_importances_, est.feature_importances_)


def test_credits_of_sums_that_do_not_fit_the_model_are_refused():
    X, y = known_answer(n=800)
    booster = TessaformRegressor(n_rounds=3).fit(X, y).booster_
    sums = _importances.partition_sums(booster, X, None, fitted_rows=True)
    with pytest.raises(ValueError, match="3 stages"):
        booster.importance_credits(sums[:2])
    with pytest.raises(ValueError, match="stage 1"):
        booster.importance_credits([sums[0], sums[1][:, :-1], sums[2]])
