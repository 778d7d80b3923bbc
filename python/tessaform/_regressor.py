"""TessaformRegressor: boosted partition-local linear models for regression."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import RegressorMixin

from ._base import (
    _PARAMETERS_DOC,
    _PERSISTENCE_NOTES,
    _STAGES_ATTRIBUTES_DOC,
    _fit_with_validation,
    _on_one_model,
    _TessaformBase,
)
from ._early_stopping import half_squared_error

# Targets whose values reach beyond +-2**_MAGNITUDE_EXPONENT, or whose values
# differ by less than 2**-_MAGNITUDE_EXPONENT, have squared errors (and
# products with the features) beyond what a double holds: the engine's bound
# for the columns of X, applied to y.
_MAGNITUDE_EXPONENT = 400


def _check_target_magnitudes(y: NDArray[np.float64]) -> None:
    """Refuses targets too large, or spread too narrowly, to square."""
    if y.size == 0:
        return
    lo, hi = float(np.min(y)), float(np.max(y))
    largest = 2.0**_MAGNITUDE_EXPONENT
    if max(abs(lo), abs(hi)) > largest:
        value = lo if abs(lo) > abs(hi) else hi
        raise ValueError(
            f"y holds {value!r}: targets beyond +-2^{_MAGNITUDE_EXPONENT} (about {largest:.2g}) overflow "
            "the squared errors a fit sums; rescale y"
        )
    narrowest = 2.0**-_MAGNITUDE_EXPONENT
    if lo < hi and hi - lo < narrowest:
        raise ValueError(
            f"y spans only {hi - lo!r} ({lo!r} to {hi!r}): a spread below 2^-{_MAGNITUDE_EXPONENT} "
            f"(about {narrowest:.2g}) underflows the squared errors a fit sums; rescale y"
        )


class TessaformRegressor(RegressorMixin, _TessaformBase):
    __doc__ = (
        """Gradient-boosted regressor with partition-local linear base learners.

    Every boosting round partitions the training rows with an ORMA tree
    partitioner and fits one small linear model per partition on the current
    residuals (squared error); the round's predictions, scaled by
    ``learning_rate``, are added to the running scores.

    Missing values (NaN) are taken at fit and at prediction, rows may be
    weighted (``sample_weight``), and the fit can stop early on a validation
    score (``early_stopping``); ``docs/missing_values.md`` gives the rules.
"""
        + _PARAMETERS_DOC
        + """
    Attributes
    ----------
    booster_ : tessaform._engine.Booster
        The fitted engine model.

    n_features_in_ : int
        Number of features seen during ``fit``.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during ``fit``. Defined only when X has
        feature names that are all strings (a pandas DataFrame, say).

"""
        + _STAGES_ATTRIBUTES_DOC
        + """
    intercept_ : float
        Initial score of the boosted sum: the mean of the training targets.

    See Also
    --------
    TessaformClassifier : The classifier with the same base learner.

    Notes
    -----
    Fitting is deterministic: equal data and parameters give the same model
    bit for bit. ``random_state`` matters only with early stopping, whose
    validation split it seeds.

    Predictions may be asked of one estimator from several threads at once,
    also while another thread fits it again: a fit takes over all its
    fitted attributes at once, when it succeeds, so every call uses the
    model before that fit or the one after it, whole.
"""
        + _PERSISTENCE_NOTES
        + """
    Examples
    --------
    >>> import numpy as np
    >>> from tessaform import TessaformRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 3))
    >>> y = X[:, 0] * np.where(X[:, 1] > 0, 2.0, -1.0)
    >>> model = TessaformRegressor(n_rounds=10).fit(X, y)
    >>> model.predict(X[:2]).shape
    (2,)
"""
    )

    _objective = "squared_error"

    def _loss(self, y: NDArray[np.float64], raw: NDArray[np.float64], w: NDArray[np.float64] | None) -> float:
        return half_squared_error(y, raw, w)

    intercept_: float

    @_fit_with_validation
    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: ArrayLike | None = None,
        *,
        eval_set: tuple[ArrayLike, ...] | None = None,
    ) -> TessaformRegressor:
        """Fit the boosted model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training rows; numeric, at least 2 rows. NaN marks a missing
            value (see docs/missing_values.md); infinity is refused.

        y : array-like of shape (n_samples,)
            Target values; numeric and finite.

        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative row weights (None: every row 1). A row enters every
            sum over the training rows with its weight: a row of integer
            weight k fits as k copies of it, a row of weight 0 as no row.
            Sizes (``min_samples_partition``, the partitioners' leaf sizes)
            are weight sums, so weights are best kept on the scale of row
            counts (a mean of 1, say).

        eval_set : tuple (X_val, y_val) or (X_val, y_val, sample_weight_val), default=None
            Rows that early stopping scores the model on after every round,
            instead of a share of the training rows. Needs
            ``early_stopping`` True or "auto".

        Returns
        -------
        self : TessaformRegressor
            The fitted estimator.
        """
        X, y = self._validate_fit_data(X, y, ensure_min_samples=2, y_numeric=True)
        _check_target_magnitudes(y)
        self._fit_boosted(X, y, y, sample_weight, eval_set)
        self.intercept_ = float(self.booster_.base_score)
        return self

    def _encode_eval_targets(self, y: ArrayLike) -> NDArray[np.float64]:
        return np.asarray(y, dtype=np.float64)

    @_on_one_model
    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict target values.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows, with the features seen during ``fit``.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            The boosted sum: ``intercept_`` plus ``learning_rate`` times the
            output of each stage's partition model for the row.
        """
        return self._raw_predict(X)

    @_on_one_model
    def staged_predict(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Predicted target values after each stage.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows, with the features seen during ``fit``.

        Yields
        ------
        y_pred : ndarray of shape (n_samples,)
            The predictions of the model's first k stages, k = 1, 2, ...,
            ``n_stages_``; the last equals ``predict(X)``.
        """
        yield from self._staged_raw(X)
