"""TessaformRegressor: boosted partition-local linear models for regression."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import RegressorMixin
from sklearn.utils.validation import validate_data

from ._base import _PARAMETERS_DOC, _PERSISTENCE_NOTES, _fit_with_validation, _TessaformBase


class TessaformRegressor(RegressorMixin, _TessaformBase):
    __doc__ = (
        """Gradient-boosted regressor with partition-local linear base learners.

    Every boosting round partitions the training rows with an ORMA tree
    partitioner and fits one small linear model per partition on the current
    residuals (squared error); the round's predictions, scaled by
    ``learning_rate``, are added to the running scores.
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

    n_stages_ : int
        Number of fitted stages, equal to ``n_rounds``.

    intercept_ : float
        Initial score of the boosted sum: the mean of the training targets.

    See Also
    --------
    TessaformClassifier : The binary classifier with the same base learner.

    Notes
    -----
    Fitting is deterministic: equal data and parameters give the same model
    bit for bit, whatever ``random_state`` holds.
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
    intercept_: float

    @_fit_with_validation
    def fit(self, X: ArrayLike, y: ArrayLike) -> TessaformRegressor:
        """Fit the boosted model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training rows; numeric and finite, at least 2 rows.

        y : array-like of shape (n_samples,)
            Target values; numeric and finite.

        Returns
        -------
        self : TessaformRegressor
            The fitted estimator.
        """
        X, y = validate_data(self, X, y, dtype=np.float64, ensure_min_samples=2, y_numeric=True)
        self._fit_engine(X, y)
        self.intercept_ = self.booster_.base_score
        return self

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
        X = self._validate_predict_X(X)
        return self.booster_.predict_raw(X, n_jobs=self._n_jobs())
