"""TessaformClassifier: the scikit-learn face of the native boosted classifier."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.validation import validate_data

import _tessaform_cpp

from ._base import _PARAMETERS_DOC, _PERSISTENCE_NOTES, _fit_with_validation, _TessaformBase

# Probabilities are clipped to [_P_MIN, _P_MAX] before taking log-odds, so
# saturated probabilities (exactly 0 or 1) give finite scores.
_P_MIN = float(np.nextafter(0.0, 1.0))
_P_MAX = float(np.nextafter(1.0, 0.0))
_SMALLEST_POSITIVE = float(np.nextafter(0.0, 1.0))


class TessaformClassifier(ClassifierMixin, _TessaformBase):
    __doc__ = (
        """Gradient-boosted binary classifier with partition-local linear base learners.

    Boosting on the log-loss: every round partitions the training rows with an
    ORMA tree partitioner and fits one small weighted linear model per
    partition on the gradient of the log-loss; the round's outputs, scaled by
    ``learning_rate``, are added to the running raw scores, and the class
    probability is the logistic function of the raw score. This estimator
    wraps the native ``_tessaform_cpp.CppTessaformClassifier``.

    Any two class labels (ints, strings, booleans, ...) are accepted; they
    are sorted, ``classes_[0]`` becomes the negative class and
    ``classes_[1]`` the positive one. Targets with more than two classes are
    refused.
"""
        + _PARAMETERS_DOC
        + """
    Attributes
    ----------
    model_ : _tessaform_cpp.CppTessaformClassifier
        The fitted native model, trained on targets 0 (``classes_[0]``) and
        1 (``classes_[1]``).

    classes_ : ndarray of shape (2,)
        The two class labels, sorted.

    n_features_in_ : int
        Number of features seen during ``fit``.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during ``fit``. Defined only when X has
        feature names that are all strings (a pandas DataFrame, say).

    n_stages_ : int
        Number of fitted stages, equal to ``n_rounds``.

    See Also
    --------
    TessaformRegressor : The regressor with the same base learner.

    Notes
    -----
    Fitting is deterministic: equal data and parameters give the same model
    bit for bit, whatever ``random_state`` holds.

    The native model exposes class probabilities, not raw scores, so
    ``decision_function`` recovers the raw score as the log-odds
    ``log(p) - log(1 - p)`` of the positive-class probability ``p``. It is
    exact up to the rounding of ``p``: the error is a few 1e-16 for negative
    scores and scores near 0, and grows as about ``1e-16 * exp(score)`` for
    positive ones, where ``p`` nears 1 (about 1e-12 at 10, 1e-3 at 30).
    Where ``p`` is exactly 1 (raw scores above about 36.7) or exactly 0
    (below about -709) the score saturates at about 36.74 or -744.4. The
    scores order the rows as ``predict_proba(X)[:, 1]`` does, except that
    ties at a probability of exactly 0.5 are split by the predicted class.
"""
        + _PERSISTENCE_NOTES
        + """
    Examples
    --------
    >>> import numpy as np
    >>> from tessaform import TessaformClassifier
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 3))
    >>> y = np.where(X[:, 0] * X[:, 1] > 0, "same", "opposite")
    >>> model = TessaformClassifier(n_rounds=10).fit(X, y)
    >>> model.classes_
    array(['opposite', 'same'], dtype='<U8')
    >>> model.predict_proba(X[:2]).shape
    (2, 2)
"""
    )

    _native_class = _tessaform_cpp.CppTessaformClassifier
    model_: _tessaform_cpp.CppTessaformClassifier
    classes_: NDArray[Any]

    @_fit_with_validation
    def fit(self, X: ArrayLike, y: ArrayLike) -> TessaformClassifier:
        """Fit the boosted model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training rows; numeric and finite, at least 2 rows.

        y : array-like of shape (n_samples,)
            Class labels, exactly two distinct values.

        Returns
        -------
        self : TessaformClassifier
            The fitted estimator.

        Raises
        ------
        ValueError
            If y holds more than two classes, or only one.
        """
        X_given = X
        X, y = validate_data(self, X, y, dtype=np.float64, order="F", ensure_min_samples=2)
        check_classification_targets(y)
        y_type = type_of_target(y, input_name="y", raise_unknown=True)
        if y_type != "binary":
            raise ValueError(f"Only binary classification is supported. The type of the target is {y_type}.")
        classes, encoded = np.unique(y, return_inverse=True)
        if classes.shape[0] < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes in the data, "
                f"but the data contains only one class: {classes.tolist()[0]!r}"
            )
        self._fit_native(X, encoded.astype(np.float64), X_given)
        self.classes_ = classes
        return self

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """Predict class labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows, with the features seen during ``fit``.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            ``classes_[1]`` where the raw score is >= 0 (a probability of at
            least 0.5), else ``classes_[0]``.
        """
        X = self._validate_predict_X(X)
        labels = self.model_.predict(X)
        return self.classes_.take(labels.astype(np.intp))

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict class probabilities.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows, with the features seen during ``fit``.

        Returns
        -------
        proba : ndarray of shape (n_samples, 2)
            Column 1 holds the probability of ``classes_[1]`` (the logistic
            function of the raw score), column 0 its complement.
        """
        X = self._validate_predict_X(X)
        p = self.model_.predict_proba(X)
        return np.column_stack((1.0 - p, p))

    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]:
        """Raw boosted scores: the log-odds of ``classes_[1]``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows, with the features seen during ``fit``.

        Returns
        -------
        scores : ndarray of shape (n_samples,)
            Positive scores favour ``classes_[1]``. A score is ``> 0`` exactly
            where ``predict`` returns ``classes_[1]``: where the probability
            rounds to 0.5 the score is 0.0 for rows predicted as
            ``classes_[0]`` and the smallest positive double for rows
            predicted as ``classes_[1]``. See the Notes of the class for the
            accuracy and the saturation of the scores.
        """
        X = self._validate_predict_X(X)
        p = np.clip(self.model_.predict_proba(X), _P_MIN, _P_MAX)
        scores = np.log(p) - np.log1p(-p)
        # The native labels threshold the raw score at >= 0; keep the sign of
        # the score consistent with them where the log-odds round to 0 (only
        # those rows need their labels).
        tied = np.flatnonzero(scores == 0.0)
        if tied.size:
            labels = self.model_.predict(np.asfortranarray(X[tied]))
            scores[tied[labels == 1.0]] = _SMALLEST_POSITIVE
        return scores

    def _digest_outputs(self, X: NDArray[np.float64]) -> NDArray[np.float64]:
        return self.model_.predict_proba(X)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags
