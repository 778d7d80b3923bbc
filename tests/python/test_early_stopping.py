"""Early stopping and staged predictions.

The scores are recomputed here from the staged predictions on the rows a
scikit-learn split (or the eval set) gives, with NumPy's losses and
scikit-learn's metrics; the kept model is compared with a plain fit of as
many rounds on the same rows.
"""

import re

import numpy as np
import pytest
from sklearn.datasets import make_friedman1
from sklearn.metrics import accuracy_score, r2_score, roc_auc_score
from sklearn.model_selection import train_test_split

from tessaform import TessaformClassifier, TessaformRegressor

ESTIMATORS = [TessaformRegressor, TessaformClassifier]


@pytest.fixture(scope="module")
def noisy():
    X, y = make_friedman1(n_samples=1200, noise=3.0, random_state=0)
    return X, y


def target(cls, y):
    """Regression targets, or string labels of the upper and lower halves."""
    if cls is TessaformRegressor:
        return y
    return np.where(y > np.median(y), "high", "low")


def encoded(cls, t):
    return t if cls is TessaformRegressor else (t == "low").astype(np.float64)


def raw_stages(est, X):
    """Raw scores of the initial model and after every stage."""
    staged = est.staged_predict(X) if isinstance(est, TessaformRegressor) else est.staged_decision_function(X)
    return [np.full(X.shape[0], est.booster_.base_score)] + list(staged)


def neg_loss(cls, y, raw):
    if cls is TessaformRegressor:
        return -0.5 * np.mean((y - raw) ** 2)
    p = 1.0 / (1.0 + np.exp(-raw))
    return np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p))


def stopped_by_the_rule(scores, n_iter_no_change, tol):
    """Where HistGradientBoosting's rule stops: the first round after which none
    of the last n_iter_no_change scores beats the one before them by > tol."""
    for end in range(n_iter_no_change + 1, len(scores) + 1):
        window = scores[end - n_iter_no_change - 1 : end]
        if not np.any(window[1:] > window[0] + tol):
            return end - 1
    return None


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_stops_where_the_validation_loss_stops_improving(cls, noisy):
    X, y = noisy
    t = target(cls, y)
    est = cls(n_rounds=400, early_stopping=True, validation_fraction=0.25, n_iter_no_change=4, random_state=7)
    est.fit(X, t)

    # The same split, stratified for the classifier.
    X_tr, X_val, t_tr, t_val = train_test_split(
        X, t, test_size=0.25, random_state=7, stratify=None if cls is TessaformRegressor else t
    )
    expected_val = [neg_loss(cls, encoded(cls, t_val), raw) for raw in raw_stages(est, X_val)]
    expected_train = [neg_loss(cls, encoded(cls, t_tr), raw) for raw in raw_stages(est, X_tr)]
    assert est.do_early_stopping_
    assert est.n_iter_ == est.n_stages_ < 400
    np.testing.assert_allclose(est.validation_score_, expected_val, rtol=1e-10)
    np.testing.assert_allclose(est.train_score_, expected_train, rtol=1e-10)
    assert stopped_by_the_rule(est.validation_score_, 4, est.tol) == est.n_iter_

    # The model keeps exactly the rounds up to the stop, fitted on the
    # training part of the split.
    plain = cls(n_rounds=est.n_iter_).fit(X_tr, t_tr)
    assert plain.n_stages_ == est.n_stages_
    if cls is TessaformRegressor:
        assert np.array_equal(plain.predict(X), est.predict(X))
    else:
        assert np.array_equal(plain.decision_function(X), est.decision_function(X))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_eval_set_is_scored_and_all_training_rows_are_fitted(cls, noisy):
    X, y = noisy
    t = target(cls, y)
    X_fit, t_fit, X_val, t_val = X[:900], t[:900], X[900:], t[900:]
    est = cls(n_rounds=400, early_stopping="auto", n_iter_no_change=3).fit(X_fit, t_fit, eval_set=(X_val, t_val))
    assert est.do_early_stopping_ and est.n_iter_ < 400
    expected = [neg_loss(cls, encoded(cls, t_val), raw) for raw in raw_stages(est, X_val)]
    np.testing.assert_allclose(est.validation_score_, expected, rtol=1e-10)
    assert stopped_by_the_rule(est.validation_score_, 3, est.tol) == est.n_iter_
    plain = cls(n_rounds=est.n_iter_).fit(X_fit, t_fit)
    assert np.array_equal(plain.predict(X_val), est.predict(X_val))


SCORERS = [
    (TessaformRegressor, "r2", lambda est, X, t: r2_score(t, est.predict(X))),
    (TessaformRegressor, None, lambda est, X, t: r2_score(t, est.predict(X))),
    (TessaformClassifier, "roc_auc", lambda est, X, t: roc_auc_score(t == "high", est.predict_proba(X)[:, 0])),
    (TessaformClassifier, None, lambda est, X, t: accuracy_score(t, est.predict(X))),
]


@pytest.mark.parametrize("cls, scoring, metric", SCORERS)
def test_scorers_score_the_model_of_each_round(cls, scoring, metric, noisy):
    X, y = noisy
    t = target(cls, y)
    est = cls(n_rounds=40, early_stopping=True, scoring=scoring, n_iter_no_change=40).fit(X[:600], t[:600])
    X_tr, X_val, t_tr, t_val = train_test_split(
        X[:600], t[:600], test_size=0.1, random_state=42, stratify=None if cls is TessaformRegressor else t[:600]
    )
    assert est.n_iter_ == 40  # never stops: 40 rounds cannot show 40 without improvement
    # The last entries are the scores of the final model, the first ones of
    # a model truncated after one round.
    assert est.validation_score_[-1] == pytest.approx(metric(est, X_val, t_val), rel=1e-12)
    assert est.train_score_[-1] == pytest.approx(metric(est, X_tr, t_tr), rel=1e-12)
    one_round = cls(n_rounds=1).fit(X_tr, t_tr)
    assert est.validation_score_[1] == pytest.approx(metric(one_round, X_val, t_val), rel=1e-12)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_without_validation_rows_the_training_score_decides(cls, noisy):
    X, y = noisy
    t = target(cls, y)
    est = cls(n_rounds=300, early_stopping=True, validation_fraction=None, n_iter_no_change=2, tol=1e-3)
    est.fit(X[:500], t[:500])
    assert est.validation_score_.shape == (0,)
    expected = [neg_loss(cls, encoded(cls, t[:500]), raw) for raw in raw_stages(est, X[:500])]
    np.testing.assert_allclose(est.train_score_, expected, rtol=1e-10)
    assert stopped_by_the_rule(est.train_score_, 2, 1e-3) == est.n_iter_ < 300


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "early_stopping, rows, eval_set, on",
    [
        (False, 200, False, False),
        (True, 200, False, True),
        ("auto", 10_000, False, False),
        ("auto", 10_001, False, True),
        ("auto", 200, True, True),
    ],
)
def test_when_early_stopping_is_on(cls, early_stopping, rows, eval_set, on):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(rows, 2))
    t = target(cls, X[:, 0] + rng.normal(size=rows))
    kwargs = {"eval_set": (X[:50], t[:50])} if eval_set else {}
    est = cls(n_rounds=2, early_stopping=early_stopping).fit(X, t, **kwargs)
    assert est.do_early_stopping_ is on
    assert est.n_iter_ == est.n_stages_ == 2
    assert est.train_score_.shape == ((3,) if on else (0,))
    assert est.validation_score_.shape == ((3,) if on else (0,))


def test_the_split_follows_random_state(noisy):
    X, y = noisy
    scores = [
        TessaformRegressor(n_rounds=3, early_stopping=True, random_state=seed).fit(X, y).validation_score_
        for seed in (0, 0, 1)
    ]
    assert np.array_equal(scores[0], scores[1])
    assert not np.array_equal(scores[0], scores[2])


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_staged_predictions_are_the_models_of_the_first_stages(cls, noisy):
    X, y = noisy
    t = target(cls, y)
    est = cls(n_rounds=4).fit(X[:300], t[:300])
    X_new = X[300:400]
    methods = ["staged_predict"]
    if cls is TessaformClassifier:
        methods += ["staged_predict_proba", "staged_decision_function"]
    for method in methods:
        staged = list(getattr(est, method)(X_new))
        assert len(staged) == 4
        final = getattr(est, method.removeprefix("staged_"))(X_new)
        assert np.array_equal(staged[-1], final)
        for k in (1, 2, 3):
            shorter = cls(n_rounds=k).fit(X[:300], t[:300])
            assert np.array_equal(staged[k - 1], getattr(shorter, method.removeprefix("staged_"))(X_new))


def progress_lines(out, n_rounds):
    """(round, train, val or None) of every round's verbose line, and the closing line."""
    *rounds, last = out.splitlines()
    parsed = []
    for line in rounds:
        m = re.fullmatch(
            rf"\[(\d+)/{n_rounds}\] train (?:loss|score): (\S+)(?:, val (?:loss|score): (\S+))?, in \S+s", line
        )
        assert m, line
        parsed.append((int(m.group(1)), float(m.group(2)), None if m.group(3) is None else float(m.group(3))))
    return parsed, last


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_verbose_prints_every_round_with_its_training_loss(cls, noisy, capsys):
    X, y = noisy
    t = target(cls, y)
    cls(n_rounds=3).fit(X, t)
    assert capsys.readouterr().out == ""
    weight = np.arange(len(y)) % 3 + 1.0
    est = cls(n_rounds=6, verbose=1).fit(X, t, sample_weight=weight)
    parsed, last = progress_lines(capsys.readouterr().out, 6)
    assert last.startswith("Fit 6 rounds in ")
    assert [r for r, _, _ in parsed] == list(range(1, 7))
    # The weighted loss: every row counted as often as its weight says.
    repeat = np.repeat(np.arange(len(y)), weight.astype(int))
    losses = [-neg_loss(cls, encoded(cls, t)[repeat], raw[repeat]) for raw in raw_stages(est, X)[1:]]
    np.testing.assert_allclose([train for _, train, _ in parsed], losses, atol=1e-5)
    assert all(val is None for _, _, val in parsed)


def test_verbose_with_early_stopping_prints_the_scores_it_watches(noisy, capsys):
    X, y = noisy
    t = target(TessaformClassifier, y)
    est = TessaformClassifier(n_rounds=300, learning_rate=0.5, early_stopping=True, n_iter_no_change=2, verbose=1).fit(
        X, t
    )
    parsed, last = progress_lines(capsys.readouterr().out, 300)
    assert est.n_iter_ < 300 and last.startswith(f"Fit {est.n_iter_} rounds in ")
    assert len(parsed) == est.n_iter_
    np.testing.assert_allclose([train for _, train, _ in parsed], -est.train_score_[1:], atol=1e-5)
    np.testing.assert_allclose([val for _, _, val in parsed], -est.validation_score_[1:], atol=1e-5)
    # A scorer's values are shown as scores.
    TessaformRegressor(n_rounds=300, early_stopping=True, scoring="r2", n_iter_no_change=2, verbose=1).fit(X, y)
    assert "train score: " in capsys.readouterr().out
