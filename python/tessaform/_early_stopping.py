"""Early stopping: the validation rows, the scores after every round, the rule.

The meanings are HistGradientBoosting's: the scores are "higher is better"
(the negative loss, or a scorer's value), the first entry is the score of the
initial model, and the fit stops once none of the last ``n_iter_no_change``
scores beats the one before them by more than ``tol``.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray
from sklearn.metrics import check_scoring
from sklearn.utils import resample

if TYPE_CHECKING:
    from ._base import _TessaformBase

# Rows of the training data on which a scorer scores the training fit
# (HistGradientBoosting's figure): a scorer predicts, the loss does not.
_SCORER_TRAIN_ROWS = 10_000
# Rows above which early_stopping="auto" turns early stopping on.
_AUTO_MIN_ROWS = 10_000


def uses_early_stopping(early_stopping: bool | str, n_samples: int, eval_set_given: bool) -> bool:
    if early_stopping == "auto":
        return n_samples > _AUTO_MIN_ROWS or eval_set_given
    return bool(early_stopping)


def half_squared_error(y: NDArray[np.float64], raw: NDArray[np.float64], w: NDArray[np.float64] | None) -> float:
    return float(np.average(0.5 * (y - raw) ** 2, weights=w))


def log_loss(y: NDArray[np.float64], raw: NDArray[np.float64], w: NDArray[np.float64] | None) -> float:
    """Binomial log-loss of raw scores (log-odds) against 0/1 targets:
    log(1 + e^raw) - y raw, computed without overflow."""
    return float(np.average(np.logaddexp(0.0, raw) - y * raw, weights=w))


def multinomial_log_loss(y: NDArray[np.float64], raw: NDArray[np.float64], w: NDArray[np.float64] | None) -> float:
    """Multinomial log-loss of raw scores (n, K) against class indices:
    logsumexp(raw_i) - raw_i[y_i], computed without overflow."""
    top = raw.max(axis=1)
    logsumexp = top + np.log(np.exp(raw - top[:, None]).sum(axis=1))
    return float(np.average(logsumexp - raw[np.arange(raw.shape[0]), y.astype(np.intp)], weights=w))


@dataclass
class Scores:
    """The rows a score is computed on: targets (as the loss or the scorer
    takes them), weights, and for a scorer the rows themselves."""

    y: NDArray[Any]
    weight: NDArray[np.float64] | None
    X: NDArray[np.float64] | None = None
    rows: Any = slice(None)  # the subset of the running scores that belongs to them
    history: list[float] = field(default_factory=list)


class Monitor:
    """The engine's ``after_round`` callback: scores the model after every
    round and says when to stop.

    ``loss(y, raw, w)`` is the estimator's loss on encoded targets;
    ``scoring`` is "loss" or anything ``check_scoring`` takes. A scorer is
    called on a stand-in for the estimator (``scoring_stand_in``) whose
    predictions come from the running raw scores.
    """

    def __init__(
        self,
        est: _TessaformBase,
        *,
        loss: Callable[[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64] | None], float],
        train: Scores,
        validation: Scores | None,
        encoded_train_y: NDArray[np.float64],
        encoded_val_y: NDArray[np.float64] | None,
    ) -> None:
        self.est = est
        self.loss = loss
        self.n_iter_no_change = est.n_iter_no_change
        self.tol = est.tol
        self.train = train
        self.validation = validation
        self.encoded_train_y = encoded_train_y
        self.encoded_val_y = encoded_val_y
        self.scorer = None if est.scoring == "loss" else check_scoring(est, est.scoring)
        if self.scorer is not None and train.X is not None and train.X.shape[0] > _SCORER_TRAIN_ROWS:
            indices = resample(
                np.arange(train.X.shape[0]),
                n_samples=_SCORER_TRAIN_ROWS,
                replace=False,
                random_state=est.random_state,
                stratify=train.y if est._stratified_split else None,
            )
            train.rows = indices
            train.X = train.X[indices]
            train.y = train.y[indices]
            self.encoded_train_y = encoded_train_y[indices]
            if train.weight is not None:
                train.weight = train.weight[indices]

    def _score(self, scores: Scores, encoded_y: NDArray[np.float64], raw: NDArray[np.float64]) -> float:
        if self.scorer is None:
            return -self.loss(encoded_y, raw, scores.weight)
        stand_in = scoring_stand_in(self.est, np.array(raw[scores.rows]))
        kwargs = {} if scores.weight is None else {"sample_weight": scores.weight}
        return float(self.scorer(stand_in, scores.X, scores.y, **kwargs))

    def __call__(self, rounds_done: int, train_raw: NDArray[np.float64], val_raw: NDArray[np.float64] | None) -> bool:
        self.train.history.append(self._score(self.train, self.encoded_train_y, train_raw))
        if self.validation is None:
            return self._should_stop(self.train.history)
        assert val_raw is not None and self.encoded_val_y is not None
        self.validation.history.append(self._score(self.validation, self.encoded_val_y, val_raw))
        return self._should_stop(self.validation.history)

    def _should_stop(self, history: list[float]) -> bool:
        return no_improvement(history, self.n_iter_no_change, self.tol)


class Progress:
    """The ``verbose`` lines: one per round, then one for the fit.

    Called as the engine's ``after_round``: with ``monitor`` (early
    stopping), the line shows the scores the monitor records (as losses
    when it scores the loss) and the monitor decides when to stop; without,
    ``train_loss(raw)`` gives the training loss and the fit never stops.
    """

    def __init__(
        self,
        n_rounds: int,
        train_loss: Callable[[NDArray[np.float64]], float] | None,
        monitor: Monitor | None = None,
    ) -> None:
        self.n_rounds = n_rounds
        self.train_loss = train_loss
        self.monitor = monitor
        self.start = time.perf_counter()

    def __call__(self, rounds_done: int, train_raw: NDArray[np.float64], val_raw: NDArray[np.float64] | None) -> bool:
        stop = False
        if self.monitor is not None:
            stop = self.monitor(rounds_done, train_raw, val_raw)
            validation = self.monitor.validation
            train = self.monitor.train.history[-1]
            val = validation.history[-1] if validation is not None else None
            if self.monitor.scorer is None:
                self.report(rounds_done, "loss", -train, None if val is None else -val)
            else:
                self.report(rounds_done, "score", train, val)
        else:
            assert self.train_loss is not None
            self.report(rounds_done, "loss", self.train_loss(train_raw), None)
        return stop

    def report(self, rounds_done: int, what: str, train: float, validation: float | None) -> None:
        if rounds_done == 0:
            return
        line = f"[{rounds_done}/{self.n_rounds}] train {what}: {train:.5f}"
        if validation is not None:
            line += f", val {what}: {validation:.5f}"
        print(f"{line}, in {time.perf_counter() - self.start:.3f}s", flush=True)

    def finish(self, rounds: int) -> None:
        print(f"Fit {rounds} rounds in {time.perf_counter() - self.start:.3f} s", flush=True)


def no_improvement(history: list[float], n_iter_no_change: int, tol: float) -> bool:
    """No improvement by more than tol over the score n_iter_no_change
    rounds back in any of the rounds since."""
    reference = n_iter_no_change + 1
    if len(history) < reference:
        return False
    bar = history[-reference] + tol
    return not any(score > bar for score in history[-reference + 1 :])


def scoring_stand_in(est: _TessaformBase, raw: NDArray[np.float64]) -> _TessaformBase:
    """What a scorer is given while early stopping scores the model under
    construction: a detached copy of the estimator, with its fitted
    attributes (``classes_`` for a classifier's scorers), whose predictions
    on any rows are the given raw scores (the rows the scorer passes are
    the ones they belong to). The estimator itself is left as it is, so
    that other callers of it never see these scores."""
    stand_in = est._detached()
    stand_in._raw_override = raw
    return stand_in
