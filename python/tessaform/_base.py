"""Machinery shared by the scikit-learn estimators.

Parameters and their validation, the translation of the estimator's
parameters into a native ``TessaformConfig``, input validation, the rebuild
of the native model when a pickled estimator is loaded, and the inspection
helpers (``apply``, ``get_stage_coefficients``).
"""

from __future__ import annotations

import functools
import hashlib
import operator
import warnings
from collections.abc import Callable
from numbers import Integral, Real
from typing import Any, ClassVar, TypeVar, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, _fit_context
from sklearn.utils._param_validation import Interval, Options, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

import _tessaform_cpp

# Integer fields of TessaformConfig are 32-bit signed ints.
_INT32_MAX = 2**31 - 1

# The largest counts the native fit accepts; larger ones could only keep a fit
# running for days or exhaust memory (see docs/bad_inputs.md).
_MAX_ROUNDS = 1_000_000
_MAX_ORMA_INNER_ROUNDS = 30
_MAX_PARTITION_INNER_ROUNDS = 10_000

# The native default of random_state, used when the estimator gets None.
_DEFAULT_RANDOM_STATE = 42

# The fifteen TessaformConfig fields, in declaration order, with the Python
# type each one is handed to the native record as.
_CONFIG_FIELDS: dict[str, type] = {
    "n_rounds": int,
    "learning_rate": float,
    "y_weight": float,
    "orma_min_samples_leaf": int,
    "orma_n_partitions": int,
    "base_learner": str,
    "alpha": float,
    "min_samples_partition": int,
    "partition_inner_rounds": int,
    "orma_inner_rounds": int,
    "refit_interval": int,
    "orma_model": str,
    "use_coop_weights": bool,
    "use_t_feature": bool,
    "random_state": int,
}

_PARAMETERS_DOC = """
    Parameters
    ----------
    n_rounds : int, default=20
        Number of boosting rounds (at most 1000000); one stage is stored per
        round. With 0 the model is the constant initial score.

    learning_rate : float, default=0.1
        Factor applied to the output of every stage (shrinkage). Must be
        non-negative; 0 keeps every prediction at the initial score.

    y_weight : float, default=0.5
        Weight in [0, 1] with which each round's partitioner blends the
        current residuals into its split target, which is otherwise computed
        from the features alone. 0 makes the partitions unsupervised.

    orma_min_samples_leaf : int, default=-1
        Fewest training rows per partition. Takes effect only together with a
        positive ``orma_n_partitions``; -1 keeps the partitioner's default.

    orma_n_partitions : int, default=-1
        Largest number of partitions per partitioner. A positive value turns
        the partitioner's automatic sizing off; -1 keeps automatic sizing.

    base_learner : {"ridge", "ols", "lasso"}, default="ridge"
        Linear model fitted inside each partition.

    alpha : float, default=1.0
        Penalty of the ridge and lasso learners. Must be non-negative.

    min_samples_partition : int, default=5
        Partitions with fewer training rows get no linear model and add
        nothing in that stage.

    partition_inner_rounds : int, default=1
        Number of successive fits inside a partition (at most 10000), each on
        what the previous ones left unexplained; the partition's model is
        their sum.

    orma_inner_rounds : int, default=1
        Partitioners per boosting round (at most 30). With more than one,
        every further partitioner splits what the ones before it leave
        unexplained, and the partitions combine; the product of their
        partition counts must stay below 2**31, otherwise ``fit`` raises
        ValueError.

    refit_interval : int, default=0
        0 learns a fresh partition every round; k > 0 learns one partition at
        the first round and relearns it every k rounds.

    orma_model : {"orma", "tira", "fast_orma", "fast_tira", "pyramid_tira"}, \
default="orma"
        Partitioner variant. "orma" whitens with mean and standard deviation
        and splits on squared error; the "tira" variants whiten with median
        and median absolute deviation and split on absolute deviation; the
        "fast" variants use the row sum of the whitened features as split
        target and "pyramid_tira" the sign agreement of the features.

    use_coop_weights : bool, default=False
        Scale every feature column seen by the partition-local models by how
        strongly the feature, whitened, moves with the sum of the others.

    use_t_feature : bool, default=False
        Append an interaction column (the standardised sum of the pairwise
        products of the whitened features) to the columns seen by the
        partition-local models; their coefficients then have
        ``n_features_in_ + 1`` entries.

    random_state : int or None, default=42
        Kept for compatibility with scikit-learn tooling and handed to the
        native configuration, but read by no computation: fitting draws no
        random numbers, so equal data and parameters always give the same
        model. None stands for 42. Must lie in [0, 2**31 - 1].
"""

_PERSISTENCE_NOTES = """
    The native model cannot be pickled. A fitted estimator therefore keeps a
    private float64 copy of the training matrix and targets it was fitted on,
    and pickling (``pickle``, ``joblib``, ``copy.deepcopy``) stores them in
    place of the native model together with the parameters of that fit;
    loading refits the native model from them. Fitting is deterministic, so
    the rebuilt model is identical bit for bit to the original. The cost: the
    fitted estimator holds about ``8 * n_samples * (n_features_in_ + 1)``
    bytes of training data in memory, its pickle is that much larger than
    the parameters alone, and loading takes about as long as one ``fit``.
    Pickling also stores a digest of the model's outputs on its training
    rows (one prediction pass over them); when the rebuilt model does not
    reproduce it, as with a build of the native module whose fit gives
    another model, loading warns with a ``UserWarning``.
"""


_Fit = TypeVar("_Fit", bound=Callable[..., Any])


def _fit_with_validation(fit: _Fit) -> _Fit:
    """Wrap ``fit``: parameter validation first, and no trace of a failed fit.

    scikit-learn's ``_fit_context`` checks the parameters against
    ``_parameter_constraints`` (and skips the validation of nested
    estimators' parameters). When the fit fails, at validation or in the
    native model, the estimator's attributes are put back as they were, so
    an earlier fit stays whole: input validation would otherwise already have
    replaced ``n_features_in_`` and ``feature_names_in_``. The wrapper is
    typed to keep ``fit``'s signature visible to type checkers.
    """
    validated = _fit_context(prefer_skip_nested_validation=True)(fit)

    @functools.wraps(fit)
    def atomic_fit(self: Any, *args: Any, **kwargs: Any) -> Any:
        saved = dict(self.__dict__)
        try:
            return validated(self, *args, **kwargs)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(saved)
            raise

    return cast(_Fit, atomic_fit)


def _native_stage_index(stage: int, n_stages: int) -> int:
    """Validate a stage index; negative values count from the last stage."""
    index = operator.index(stage)
    if not -n_stages <= index < n_stages:
        raise IndexError(f"stage index {index} out of range for a model with {n_stages} stages")
    return index + n_stages if index < 0 else index


class _TessaformBase(BaseEstimator):
    """Parameters, validation, persistence and inspection of both estimators.

    Subclasses set ``_native_class`` and implement ``fit`` through
    ``_fit_native`` and their own prediction methods.
    """

    _native_class: ClassVar[type]

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        "n_rounds": [Interval(Integral, 0, _MAX_ROUNDS, closed="both")],
        "learning_rate": [Interval(Real, 0, None, closed="left")],
        "y_weight": [Interval(Real, 0, 1, closed="both")],
        "orma_min_samples_leaf": [Options(Integral, {-1}), Interval(Integral, 1, _INT32_MAX, closed="both")],
        "orma_n_partitions": [Options(Integral, {-1}), Interval(Integral, 1, _INT32_MAX, closed="both")],
        "base_learner": [StrOptions({"ridge", "ols", "lasso"})],
        "alpha": [Interval(Real, 0, None, closed="left")],
        "min_samples_partition": [Interval(Integral, 1, _INT32_MAX, closed="both")],
        "partition_inner_rounds": [Interval(Integral, 1, _MAX_PARTITION_INNER_ROUNDS, closed="both")],
        "orma_inner_rounds": [Interval(Integral, 1, _MAX_ORMA_INNER_ROUNDS, closed="both")],
        "refit_interval": [Interval(Integral, 0, _INT32_MAX, closed="both")],
        "orma_model": [StrOptions({"orma", "tira", "fast_orma", "fast_tira", "pyramid_tira"})],
        "use_coop_weights": ["boolean"],
        "use_t_feature": ["boolean"],
        "random_state": [Interval(Integral, 0, _INT32_MAX, closed="both"), None],
    }

    def __init__(
        self,
        n_rounds: int = 20,
        learning_rate: float = 0.1,
        y_weight: float = 0.5,
        orma_min_samples_leaf: int = -1,
        orma_n_partitions: int = -1,
        base_learner: str = "ridge",
        alpha: float = 1.0,
        min_samples_partition: int = 5,
        partition_inner_rounds: int = 1,
        orma_inner_rounds: int = 1,
        refit_interval: int = 0,
        orma_model: str = "orma",
        use_coop_weights: bool = False,
        use_t_feature: bool = False,
        random_state: int | None = 42,
    ) -> None:
        self.n_rounds = n_rounds
        self.learning_rate = learning_rate
        self.y_weight = y_weight
        self.orma_min_samples_leaf = orma_min_samples_leaf
        self.orma_n_partitions = orma_n_partitions
        self.base_learner = base_learner
        self.alpha = alpha
        self.min_samples_partition = min_samples_partition
        self.partition_inner_rounds = partition_inner_rounds
        self.orma_inner_rounds = orma_inner_rounds
        self.refit_interval = refit_interval
        self.orma_model = orma_model
        self.use_coop_weights = use_coop_weights
        self.use_t_feature = use_t_feature
        self.random_state = random_state

    # ------------------------------------------------------------------
    # Configuration and fitting

    def _native_params(self) -> dict[str, Any]:
        """The current parameters as plain Python values for TessaformConfig."""
        params: dict[str, Any] = {}
        for name, kind in _CONFIG_FIELDS.items():
            value = getattr(self, name)
            if name == "random_state" and value is None:
                value = _DEFAULT_RANDOM_STATE
            # operator.index keeps a float out of an int field even when
            # parameter validation is switched off.
            params[name] = operator.index(value) if kind is int else kind(value)
        return params

    @staticmethod
    def _make_config(params: dict[str, Any]) -> _tessaform_cpp.TessaformConfig:
        cfg = _tessaform_cpp.TessaformConfig()
        for name, value in params.items():
            setattr(cfg, name, value)
        return cfg

    def _fit_native(self, X: NDArray[np.float64], y: NDArray[np.float64], X_given: Any) -> None:
        """Fit a new native model on validated X and float targets y.

        ``X_given`` is the argument ``fit`` received; X is its validated form.
        """
        params = self._native_params()
        # Own, read-only copies: the caller's arrays may change after fit,
        # and the rebuild on unpickling needs exactly the data of this fit.
        # Validation that had to convert X already made a fresh array of our
        # own; only an X that may still be the caller's memory is copied.
        fresh = X is not X_given and X.flags.owndata
        X_fit = X if fresh else np.array(X, dtype=np.float64, order="F", copy=True)
        y_fit = np.array(y, dtype=np.float64, copy=True)
        X_fit.flags.writeable = False
        y_fit.flags.writeable = False
        model = self._native_class(self._make_config(params))
        model.fit(X_fit, y_fit)
        self.model_ = model
        self.n_stages_ = model.n_stages()
        self._fit_params = params
        self._fit_X = X_fit
        self._fit_y = y_fit

    def _validate_predict_X(self, X: ArrayLike) -> NDArray[np.float64]:
        check_is_fitted(self)
        return validate_data(self, X, dtype=np.float64, order="F", reset=False)

    # ------------------------------------------------------------------
    # Persistence

    def _training_digest(self) -> str:
        """Digest of the native model's outputs on its own training rows."""
        return hashlib.sha256(self._digest_outputs(self._fit_X).tobytes()).hexdigest()

    def _digest_outputs(self, X: NDArray[np.float64]) -> NDArray[np.float64]:
        return self.model_.predict(X)

    def __getstate__(self) -> dict[str, Any]:
        # BaseEstimator may hand back the live __dict__: copy before editing.
        state = dict(super().__getstate__())
        if state.pop("model_", None) is not None:
            state["_fit_digest"] = self._training_digest()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        digest = state.pop("_fit_digest", None)
        super().__setstate__(state)
        if "_fit_X" not in state:
            return
        self._fit_X.flags.writeable = False
        self._fit_y.flags.writeable = False
        model = self._native_class(self._make_config(self._fit_params))
        model.fit(self._fit_X, self._fit_y)
        self.model_ = model
        if digest is not None and self._training_digest() != digest:
            warnings.warn(
                f"The {type(self).__name__} rebuilt on loading does not reproduce the "
                "predictions of the saved one; the native module differs from the one "
                "it was saved with.",
                UserWarning,
                stacklevel=2,
            )

    # ------------------------------------------------------------------
    # Inspection

    def apply(self, X: ArrayLike) -> NDArray[np.int32]:
        """Partition ids of the rows of X in every stage.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        ids : ndarray of shape (n_samples, n_stages_), dtype int32
            ``ids[i, k]`` is the partition id that stage ``k`` gives row ``i``;
            it matches ``partition_id`` in ``get_stage_coefficients(k)``
            unless that combination of partitions never occurred among the
            training rows (the stage then adds nothing for the row).
        """
        X = self._validate_predict_X(X)
        ids = np.empty((X.shape[0], self.n_stages_), dtype=np.int32)
        for stage in range(self.n_stages_):
            ids[:, stage] = self.model_.apply_stage(stage, X)
        return ids

    def get_stage_coefficients(self, stage: int) -> dict[str, NDArray[Any]]:
        """Linear models of the partitions of one stage.

        Parameters
        ----------
        stage : int
            Stage index, 0 for the first boosting round; negative values
            count from the last stage, as for a sequence.

        Returns
        -------
        coefficients : dict of str to ndarray
            One entry per partition of the stage, in ascending partition id:

            - ``"partition_id"``: int32 array of shape (n_partitions,);
            - ``"coef"``: float64 array of shape (n_partitions, n_columns),
              one slope per column the partition models saw
              (``n_features_in_`` columns, plus one interaction column when
              ``use_t_feature`` is set);
            - ``"intercept"``: float64 array of shape (n_partitions,);
            - ``"fallback"``: bool array of shape (n_partitions,), True where
              the partition had too few rows or no usable fit and adds
              nothing (its coefficients are zero);
            - ``"n_samples"``: int32 array of shape (n_partitions,), the
              training rows of each partition in that stage.

            A row's contribution to the stage is ``learning_rate`` times
            ``x @ coef + intercept`` of its partition.

        Raises
        ------
        IndexError
            If ``stage`` does not name a stage of the fitted model.
        """
        check_is_fitted(self)
        index = _native_stage_index(stage, self.n_stages_)
        records = self.model_.get_stage_coeffs(index)
        n_columns = self.n_features_in_ + int(self._fit_params["use_t_feature"])
        return {
            "partition_id": np.array([r.partition_id for r in records], dtype=np.int32),
            "coef": np.array([r.coef for r in records], dtype=np.float64).reshape(len(records), n_columns),
            "intercept": np.array([r.intercept for r in records], dtype=np.float64),
            "fallback": np.array([r.fallback for r in records], dtype=bool),
            "n_samples": np.array([r.n_samples for r in records], dtype=np.int32),
        }
