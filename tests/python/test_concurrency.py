"""A fitted estimator used from several threads while one of them fits it
again: every prediction comes from one whole model, the one before the fit
or the one after it.

Each test fits the two models on their own first, then refits a shared
estimator in one thread while another predicts in a loop, and counts the
predictions that are neither model's. The thread switch interval is made
short so that the predicting thread runs between any two steps of the fit.
"""

import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from conftest import make_data
from tessaform import TessaformClassifier, TessaformRegressor

# How long the predicting thread keeps going (it also stops when the fits
# are done): enough for some dozens of fits, never a bound on their speed.
_SECONDS = 0.5


@pytest.fixture
def frequent_switches():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    yield
    sys.setswitchinterval(before)


def _race(est, fits, predict, expected):
    """Run fits() in one thread while predict() runs in this one until fits
    are done; the predictions that equal none of the expected arrays (or
    raised), and how many there were in all."""
    done = threading.Event()
    failures = []

    def fit_loop():
        try:
            fits()
        except BaseException as error:  # noqa: BLE001 (reported by the main thread)
            failures.append(error)
        finally:
            done.set()

    thread = threading.Thread(target=fit_loop)
    thread.start()
    wrong = []
    total = 0
    while not done.is_set() or total == 0:
        total += 1
        try:
            got = predict()
        except Exception as error:  # noqa: BLE001 (a prediction that fails counts as wrong)
            wrong.append(error)
            continue
        if not any(got.shape == e.shape and np.array_equal(got, e) for e in expected):
            wrong.append(got)
        time.sleep(0)  # let the fitting thread take the interpreter at once
    thread.join()
    assert not failures, failures
    return wrong, total


def _until(seconds, step):
    """Call step() again and again for about that long (at least twice)."""
    start = time.monotonic()
    k = 0
    while k < 2 or time.monotonic() - start < seconds:
        step(k)
        k += 1


@pytest.mark.parametrize(
    "cls, scoring, method",
    [
        (TessaformRegressor, "r2", "predict"),
        (TessaformClassifier, "roc_auc", "predict"),
    ],
)
def test_an_early_stopping_scorer_leaves_other_threads_the_published_model(cls, scoring, method, frequent_switches):
    X, y = make_data(n=300, d=3, seed=5)
    if cls is TessaformClassifier:
        y = np.where(y > np.median(y), "up", "down")
    rows = make_data(n=97, d=3, seed=6)[0]
    # Many cheap rounds, each scored by the scorer on the held-out rows
    # (the fit never stops: no score is ever more than 1e9 better).
    params = dict(n_rounds=30, n_jobs=1, early_stopping=True, scoring=scoring, n_iter_no_change=100)
    before = cls(n_rounds=5, n_jobs=1).fit(X, y)
    after = cls(**params).fit(X, y)
    assert after.n_iter_ == 30 and after.validation_score_.shape == (31,)
    expected = [getattr(before, method)(rows), getattr(after, method)(rows)]
    assert not np.array_equal(*expected)

    shared = clone(before).fit(X, y)

    def fits():
        def step(k):
            shared.set_params(**(params if k % 2 == 0 else dict(n_rounds=5, early_stopping=False)))
            shared.fit(X, y)

        _until(_SECONDS, step)

    wrong, total = _race(shared, fits, lambda: getattr(shared, method)(rows), expected)
    assert total > 10
    assert not wrong, f"{len(wrong)} of {total} predictions were neither model's"


def _categorical_tables():
    """Two tables of a string column whose categories differ (B has labels
    A does not and lacks some of A's) and a number; each target has its own
    effects of the labels."""
    rng = np.random.default_rng(11)

    def table(labels, effects, n):
        colour = np.asarray(labels, dtype=object)[rng.integers(0, len(labels), n)]
        x = rng.normal(size=n)
        y = np.array([effects[c] for c in colour]) + x + 0.1 * rng.normal(size=n)
        return pd.DataFrame({"colour": colour, "x": x}), y

    a = table(["ash", "bay", "cob", "dun"], {"ash": 4.0, "bay": -3.0, "cob": 1.0, "dun": -1.0}, 400)
    b = table(["aqua", "bay", "dun", "elm", "fir"], {"aqua": 2.0, "bay": 5.0, "dun": -4.0, "elm": 0.0, "fir": 3.0}, 500)
    return a, b


@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
def test_a_categorical_refit_publishes_categories_and_model_together(cls, frequent_switches):
    (Xa, ya), (Xb, yb) = _categorical_tables()
    if cls is TessaformClassifier:
        ya, yb = ya > 0, yb > 0
    # Rows of every label of either table: each is coded differently by the
    # two fits' categories.
    labels = ["ash", "bay", "cob", "dun", "aqua", "elm", "fir"]
    rows = pd.DataFrame({"colour": labels * 3, "x": np.linspace(-1.5, 1.5, 21)})
    model_a = cls(n_rounds=20, n_jobs=1).fit(Xa, ya)
    model_b = cls(n_rounds=20, n_jobs=1).fit(Xb, yb)
    method = "predict" if cls is TessaformRegressor else "predict_proba"
    expected = [getattr(model_a, method)(rows), getattr(model_b, method)(rows)]
    assert not np.array_equal(*expected)

    shared = cls(n_rounds=20, n_jobs=1).fit(Xa, ya)

    def fits():
        _until(_SECONDS, lambda k: shared.fit(*((Xb, yb) if k % 2 == 0 else (Xa, ya))))

    wrong, total = _race(shared, fits, lambda: getattr(shared, method)(rows), expected)
    assert total > 10
    assert not wrong, f"{len(wrong)} of {total} predictions were neither model's"


def test_a_scorer_scores_a_stand_in_and_the_estimator_keeps_predicting_its_model():
    # No threads: the scorer itself asks the estimator being refitted for
    # its predictions, which must still be those of the model before, while
    # what the scorer is handed already has the new fit's classes.
    X, y = make_data(n=300, d=3, seed=5)
    old_labels = np.where(y > np.median(y), "up", "down")
    new_labels = np.where(y > np.median(y), 1, 0)
    rows = make_data(n=31, d=3, seed=6)[0]
    shared = TessaformClassifier(n_rounds=5, n_jobs=1).fit(X, old_labels)
    expected = shared.predict_proba(rows)
    seen = []

    def scorer(est, X_score, y_score):
        seen.append((est is shared, est.classes_.tolist(), shared.predict_proba(rows), X_score, est.predict(X_score)))
        return float(np.mean(est.predict(X_score) == y_score))

    shared.set_params(n_rounds=8, early_stopping=True, scoring=scorer, n_iter_no_change=100)
    shared.fit(X, new_labels)
    assert len(seen) == 2 * 9  # the training and the validation rows, before the first round and after each
    for is_shared, classes, during, _, _ in seen:
        assert not is_shared and classes == [0, 1]
        assert np.array_equal(during, expected)
    # The last call scored the fitted model on the validation rows: the
    # stand-in predicted them as the fitted estimator now does.
    X_last, predicted = seen[-1][3:]
    assert np.array_equal(predicted, shared.predict(X_last))


def test_a_fit_that_fails_late_leaves_every_attribute_as_it_was():
    # The eval set's unknown label is found after the new fit has learnt its
    # categories and classes: none of them may reach the estimator.
    (Xa, ya), (Xb, yb) = _categorical_tables()
    est = TessaformClassifier(n_rounds=5, n_jobs=1).fit(Xa, ya > 0)
    before = dict(est.__dict__)
    saved = est.to_bytes()
    est.set_params(early_stopping=True)
    with pytest.raises(ValueError, match="labels the training data does not have"):
        est.fit(Xb, np.where(yb > 0, "up", "down"), eval_set=(Xb.head(50), ["sideways"] * 50))
    after = dict(est.__dict__)
    assert after.pop("early_stopping") is True and before.pop("early_stopping") is False
    assert after.keys() == before.keys()
    assert all(after[k] is before[k] for k in before)
    # (The model file holds the parameters too.)
    assert est.set_params(early_stopping=False).to_bytes() == saved
