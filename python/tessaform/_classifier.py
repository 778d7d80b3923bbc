"""TessaformClassifier: boosted partition-local linear models for classification."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any, ClassVar

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets, type_of_target

from . import _engine
from ._base import (
    _PARAMETERS_DOC,
    _PERSISTENCE_NOTES,
    _STAGES_ATTRIBUTES_DOC,
    _fit_with_validation,
    _on_one_model,
    _TessaformBase,
)
from ._early_stopping import log_loss, multinomial_log_loss

_NEWTON_DOC = """
    newton_steps : bool, default=True
        Fit each round's partition models to the Newton step of the log-loss
        (gradient divided by hessian, with the hessians as row weights), as
        the tree boosters do, rather than to the gradient alone (False, as
        ``_tessaform_cpp`` does), which takes many more rounds to reach
        confident probabilities.
"""


class TessaformClassifier(ClassifierMixin, _TessaformBase):
    __doc__ = (
        """Gradient-boosted classifier with partition-local linear base learners.

    Boosting on the log-loss: every round partitions the training rows with an
    ORMA tree partitioner and fits one small weighted linear model per
    partition on the Newton step of the log-loss; the round's outputs, scaled by
    ``learning_rate``, are added to the running raw scores.

    Any class labels (ints, strings, booleans, ...) are accepted; they are
    sorted into ``classes_``. With two classes the model has one raw score
    per row, the log-odds of ``classes_[1]`` (the positive class), and the
    probability is its logistic function. With K >= 3 classes it is a
    softmax (multinomial) booster: one raw score per class, starting from the
    log of the class's share of the training rows, and every round fits, for
    each class, its own partitioners and partition models on that class's
    residual (1 for the rows of the class, 0 for the others, minus the
    class's probability); the probabilities are the softmax of a row's K
    scores. The work that depends on the features alone (whitening,
    sorting, binning) is done once per fit and shared by all classes.

    Missing values (NaN) are taken at fit and at prediction, rows may be
    weighted (``sample_weight``), and the fit can stop early on a validation
    score (``early_stopping``); ``docs/missing_values.md`` gives the rules.
"""
        + _PARAMETERS_DOC.rstrip("\n")
        + "\n"
        + _NEWTON_DOC
        + """
    Attributes
    ----------
    booster_ : tessaform._engine.Booster
        The fitted engine model, trained on class indices (``classes_[k]``
        as k): the logistic objective for two classes, softmax for more.

    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.

    n_features_in_ : int
        Number of features seen during ``fit``.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during ``fit``. Defined only when X has
        feature names that are all strings (a pandas DataFrame, say).

"""
        + _STAGES_ATTRIBUTES_DOC
        + """
    See Also
    --------
    TessaformRegressor : The regressor with the same base learner.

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

    _objective = "logistic"
    _stratified_split = True
    _own_engine_params: ClassVar[dict[str, type]] = {"newton_steps": bool}
    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        **_TessaformBase._parameter_constraints,
        "newton_steps": ["boolean"],
    }
    classes_: NDArray[Any]

    def __init__(
        self,
        n_rounds: int = 100,
        learning_rate: float = 0.1,
        y_weight: float = 1.0,
        orma_min_samples_leaf: int = -1,
        orma_n_partitions: int = -1,
        base_learner: str = "ridge",
        alpha: float = 10.0,
        min_samples_partition: int = 5,
        partition_inner_rounds: int = 1,
        orma_inner_rounds: int = 1,
        refit_interval: int = 0,
        orma_model: str = "orma",
        use_coop_weights: bool = False,
        use_t_feature: bool = False,
        split_thresholds: str = "bins",
        bounded_extrapolation: bool = True,
        residual_target: str = "signed",
        min_split_gain: float = 4.0,
        standardize: bool = True,
        auto_sizing: str = "gain",
        prune_partitions: bool = True,
        constant_partitions: bool = True,
        min_partition_hessian: float = 2.0,
        missing_indicators: bool = False,
        early_stopping: bool | str = False,
        scoring: str | Callable[..., float] | None = "loss",
        validation_fraction: float | int | None = 0.1,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        newton_steps: bool = True,
        n_jobs: int | None = None,
        random_state: int | None = 42,
        verbose: int = 0,
        categorical_features: Any = "from_dtype",
    ) -> None:
        super().__init__(
            n_rounds=n_rounds,
            learning_rate=learning_rate,
            y_weight=y_weight,
            orma_min_samples_leaf=orma_min_samples_leaf,
            orma_n_partitions=orma_n_partitions,
            base_learner=base_learner,
            alpha=alpha,
            min_samples_partition=min_samples_partition,
            partition_inner_rounds=partition_inner_rounds,
            orma_inner_rounds=orma_inner_rounds,
            refit_interval=refit_interval,
            orma_model=orma_model,
            use_coop_weights=use_coop_weights,
            use_t_feature=use_t_feature,
            split_thresholds=split_thresholds,
            bounded_extrapolation=bounded_extrapolation,
            residual_target=residual_target,
            min_split_gain=min_split_gain,
            standardize=standardize,
            auto_sizing=auto_sizing,
            prune_partitions=prune_partitions,
            constant_partitions=constant_partitions,
            min_partition_hessian=min_partition_hessian,
            missing_indicators=missing_indicators,
            early_stopping=early_stopping,
            scoring=scoring,
            validation_fraction=validation_fraction,
            n_iter_no_change=n_iter_no_change,
            tol=tol,
            n_jobs=n_jobs,
            random_state=random_state,
            verbose=verbose,
            categorical_features=categorical_features,
        )
        self.newton_steps = newton_steps

    @_fit_with_validation
    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: ArrayLike | None = None,
        *,
        eval_set: tuple[ArrayLike, ...] | None = None,
    ) -> TessaformClassifier:
        """Fit the boosted model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training rows; numeric, at least 2 rows. NaN marks a missing
            value (see docs/missing_values.md); infinity is refused.

        y : array-like of shape (n_samples,)
            Class labels, at least two distinct values (any hashable labels
            NumPy can sort; NaN is not a label).

        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative row weights (None: every row 1). A row enters every
            sum over the training rows with its weight: a row of integer
            weight k fits as k copies of it, a row of weight 0 as no row.
            Sizes (``min_samples_partition``, the partitioners' leaf sizes)
            are weight sums, so weights are best kept on the scale of row
            counts (a mean of 1, say).

        eval_set : tuple (X_val, y_val) or (X_val, y_val, sample_weight_val), default=None
            Rows that early stopping scores the model on after every round,
            instead of a share of the training rows; their labels must be
            among the training labels. Needs ``early_stopping`` True or
            "auto".

        Returns
        -------
        self : TessaformClassifier
            The fitted estimator.

        Raises
        ------
        ValueError
            If y holds only one class, or labels that are not classes
            (continuous or multi-output targets, NaN).
        """
        X, y = self._validate_fit_data(X, y, ensure_min_samples=2)
        check_classification_targets(y)
        y_type = type_of_target(y, input_name="y", raise_unknown=True)
        if y_type not in ("binary", "multiclass"):
            raise ValueError(f"Only binary and multiclass targets are supported. The type of the target is {y_type}.")
        classes, encoded = np.unique(y, return_inverse=True)
        if classes.shape[0] < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes in the data, "
                f"but the data contains only one class: {classes.tolist()[0]!r}"
            )
        # Set first: early stopping's scorers predict labels while fitting.
        self.classes_ = classes
        self._fit_boosted(X, y, encoded.astype(np.float64), sample_weight, eval_set)
        return self

    def _encode_eval_targets(self, y: ArrayLike) -> NDArray[np.float64]:
        labels = np.asarray(y)
        index = np.searchsorted(self.classes_, labels)
        known = (index < self.classes_.shape[0]) & (
            self.classes_.take(np.minimum(index, self.classes_.shape[0] - 1)) == labels
        )
        if not np.all(known):
            unknown = np.unique(labels[~known]).tolist()
            raise ValueError(f"eval_set has labels the training data does not have: {unknown!r}")
        return index.astype(np.float64)

    @_on_one_model
    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """Predict class labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows, with the features seen during ``fit``.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            Two classes: ``classes_[1]`` where the raw score
            (``decision_function``) is positive, else ``classes_[0]``: a
            score of exactly 0 (a probability of 0.5) gives ``classes_[0]``,
            as in scikit-learn. More: the class of the highest raw score,
            the first in ``classes_`` among equal ones.
        """
        return self._labels(self._raw_predict(X))

    def _engine_objective(self) -> tuple[str, int]:
        n_classes = self.classes_.shape[0]
        return ("logistic", 0) if n_classes == 2 else ("softmax", n_classes)

    def _loss(self, y: NDArray[np.float64], raw: NDArray[np.float64], w: NDArray[np.float64] | None) -> float:
        return log_loss(y, raw, w) if raw.ndim == 1 else multinomial_log_loss(y, raw, w)

    @_on_one_model
    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict class probabilities.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows, with the features seen during ``fit``.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            The probability of each class, in ``classes_`` order; every row
            sums to 1. Two classes: column 1 holds the probability of
            ``classes_[1]`` (the logistic function of the raw score), column
            0 its complement. More: the softmax of the row's raw scores.
        """
        return self._probabilities(self._raw_predict(X))

    @_on_one_model
    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]:
        """Raw boosted scores: the log-odds of ``classes_[1]``, or one score
        per class.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows, with the features seen during ``fit``.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            The initial score plus ``learning_rate`` times each stage's
            output. Two classes: one score, the log-odds of ``classes_[1]``;
            ``predict`` gives ``classes_[1]`` exactly where it is positive.
            More: column k is the score of ``classes_[k]``, the sum of that
            class's stages, and ``predict`` gives the class of the highest.
        """
        return self._raw_predict(X)

    @_on_one_model
    def staged_predict(self, X: ArrayLike) -> Iterator[NDArray[Any]]:
        """Predicted class labels after each stage (k = 1, ..., ``n_stages_``);
        the last equals ``predict(X)``."""
        for raw in self._staged_raw(X):
            yield self._labels(raw)

    @_on_one_model
    def staged_predict_proba(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Class probabilities (n_samples, n_classes) after each stage; the
        last equals ``predict_proba(X)``."""
        for raw in self._staged_raw(X):
            yield self._probabilities(raw)

    @_on_one_model
    def staged_decision_function(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Raw scores, shaped as ``decision_function``'s, after each stage;
        the last equals ``decision_function(X)``."""
        yield from self._staged_raw(X)

    def _labels(self, raw: NDArray[np.float64]) -> NDArray[Any]:
        if raw.ndim == 2:
            return self.classes_.take(np.argmax(raw, axis=1))
        return self.classes_.take((raw > 0.0).astype(np.intp))

    @staticmethod
    def _probabilities(raw: NDArray[np.float64]) -> NDArray[np.float64]:
        if raw.ndim == 2:
            return _engine.softmax(raw)
        p = _engine.sigmoid(raw)
        return np.column_stack((1.0 - p, p))
