"""What the estimators are for: on data that is linear within regions but not
overall, their defaults predict held-out rows clearly better than a linear
model does; and at a small learning rate no boosting round raises the
training loss.

The data: y = x0 * (2 if x1 > 0 else -1) + x2, so the slope of x0 changes
sign across x1 = 0 and no single linear model fits both halves. The
regression targets add noise of variance 0.09; the class labels are drawn
with probability sigmoid(2 y).
"""

import functools

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.metrics import log_loss

from tessaform import TessaformClassifier, TessaformRegressor

N_TRAIN, N_TEST = 3000, 1000


def piecewise_linear(seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_TRAIN + N_TEST, 3))
    signal = X[:, 0] * np.where(X[:, 1] > 0, 2.0, -1.0) + X[:, 2]
    return X, signal, rng


@functools.cache
def regression():
    X, signal, rng = piecewise_linear(seed=0)
    y = signal + 0.3 * rng.normal(size=len(X))
    return X[:N_TRAIN], y[:N_TRAIN], X[N_TRAIN:], y[N_TRAIN:]


@functools.cache
def classification():
    """Training and test rows, their labels, and the true probabilities of
    the test rows."""
    X, signal, rng = piecewise_linear(seed=1)
    p = 1.0 / (1.0 + np.exp(-2.0 * signal))
    labels = (rng.random(len(X)) < p).astype(int)
    return X[:N_TRAIN], labels[:N_TRAIN], X[N_TRAIN:], labels[N_TRAIN:], p[N_TRAIN:]


def mse(y, pred):
    return float(np.mean((y - pred) ** 2))


# ---------------------------------------------------------------------------
# Better than a linear model on held-out rows


@pytest.mark.parametrize("linear", [LinearRegression(), Ridge(alpha=1.0)], ids=["LinearRegression", "Ridge"])
def test_regressor_beats_a_linear_model_on_held_out_rows(linear):
    X, y, X_test, y_test = regression()
    ours = mse(y_test, TessaformRegressor().fit(X, y).predict(X_test))
    theirs = mse(y_test, clone(linear).fit(X, y).predict(X_test))
    # A linear model leaves the x0 * x1-sign part unexplained (variance 2.25
    # above the noise's 0.09); the partitions separate the two halves.
    assert ours < 0.25 * theirs, (ours, theirs)


def test_classifier_beats_logistic_regression_on_held_out_rows():
    X, labels, X_test, labels_test, p_test = classification()
    ours = log_loss(labels_test, TessaformClassifier().fit(X, labels).predict_proba(X_test))
    theirs = log_loss(labels_test, LogisticRegression().fit(X, labels).predict_proba(X_test))
    # The log-loss of the true probabilities: what no model can beat on average.
    best = log_loss(labels_test, np.column_stack([1.0 - p_test, p_test]))
    # At least a quarter of the way from the linear model to the best possible.
    assert ours < theirs - 0.25 * (theirs - best), (ours, theirs, best)


# ---------------------------------------------------------------------------
# The training loss over the rounds

LEARNING_RATE = 0.05
N_ROUNDS = 15


@functools.cache
def fits_by_rounds(cls):
    """Models of 0, 1, ..., N_ROUNDS rounds at a small learning rate, with
    their training rows and targets."""
    if cls is TessaformRegressor:
        X, y, _, _ = regression()
    else:
        X, y, _, _, _ = classification()
    models = [cls(n_rounds=k, learning_rate=LEARNING_RATE).fit(X, y) for k in range(N_ROUNDS + 1)]
    return models, X, y


def training_loss(model, X, y):
    if isinstance(model, TessaformClassifier):
        return log_loss(y, model.predict_proba(X))
    return mse(y, model.predict(X))


@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
def test_a_model_of_k_rounds_is_the_first_k_stages_of_a_longer_one(cls):
    # Fitting is deterministic and round k depends on the rounds before it
    # only: the k-round model is where the longer fit stood after k rounds.
    models, _, _ = fits_by_rounds(cls)
    longest = models[-1]
    for k, model in enumerate(models):
        assert model.n_stages_ == k
        for stage in range(k):
            got, want = model.get_stage_coefficients(stage), longest.get_stage_coefficients(stage)
            assert got.keys() == want.keys()
            for name, value in want.items():
                assert np.asarray(got[name]).tobytes() == np.asarray(value).tobytes(), (k, stage, name)


@pytest.mark.parametrize("cls", [TessaformRegressor, TessaformClassifier])
def test_the_training_loss_never_rises_from_round_to_round(cls):
    # By the identity above, losses[k] is the training loss of one fit after
    # its k-th round (squared error for the regressor, log-loss for the
    # classifier).
    models, X, y = fits_by_rounds(cls)
    losses = [training_loss(model, X, y) for model in models]
    rises = [(k, losses[k - 1], losses[k]) for k in range(1, len(losses)) if losses[k] > losses[k - 1]]
    assert not rises, rises
    # And the rounds make real progress from the start score.
    assert losses[-1] < 0.9 * losses[0], losses
