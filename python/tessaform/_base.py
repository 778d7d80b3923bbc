"""Machinery shared by the scikit-learn estimators.

Parameters and their validation, the translation of the estimator's
parameters into the engine's options, input validation, and what both
estimators offer on a fitted model: partition ids (``apply``), stage
inspection (``get_stage_coefficients``), model files (``save_model``,
``to_bytes``) and ``dump_model``.
"""

from __future__ import annotations

import functools
import operator
import os
from collections.abc import Callable, Iterator
from numbers import Integral, Real
from typing import Any, ClassVar, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, _fit_context
from sklearn.model_selection import train_test_split
from sklearn.utils._param_validation import Interval, Options, RealNotInt, StrOptions
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from . import _engine

# Integer parameters are 32-bit signed ints in the engine.
_INT32_MAX = 2**31 - 1

# The largest learning_rate. A rate above 1 takes more than the step a
# round has fitted, and above 2 an unpenalised round overshoots its
# residuals so that every further round magnifies them: rates beyond 1 can
# only make up for a learner that shrinks its fits (a large alpha), and
# 1e4 leaves that room by orders of magnitude. What it refuses are rates
# that make a single round's outputs overflow (1e308 times any output above
# 1.8 is infinite) and so give non-finite predictions from finite data.
_MAX_LEARNING_RATE = 1e4

# The parameters that become engine options, with the Python type each one is
# handed over as (random_state is the estimator's alone: fitting draws no
# random numbers).
_ENGINE_PARAMS: dict[str, type] = {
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
    "split_thresholds": str,
    "bounded_extrapolation": bool,
    "residual_target": str,
    "min_split_gain": float,
    "standardize": bool,
    "auto_sizing": str,
    "prune_partitions": bool,
    "constant_partitions": bool,
    "min_partition_hessian": float,
    "missing_indicators": bool,
}

_PARAMETERS_DOC = f"""
    Parameters
    ----------
    n_rounds : int, default=100
        Number of boosting rounds (at most {_engine.MAX_ROUNDS}); one stage is
        stored per round. With 0 the model is the constant initial score.
        (``_tessaform_cpp`` defaults to 20.)

    learning_rate : float, default=0.1
        Factor applied to the output of every stage (shrinkage), in
        [0, 1e4]; 0 keeps every prediction at the initial score. Rates above
        1 overshoot the step each round fits, and only make up for a
        learner that shrinks its fits (a large ``alpha``); above 2, the
        rounds of an unpenalised fit magnify its residuals, and the
        predictions grow without bound over the rounds.

    y_weight : float, default=1.0
        Weight in [0, 1] with which each round's partitioner blends the
        current residuals into its split target, which is otherwise computed
        from the features alone. 0 makes the partitions unsupervised; 1 (the
        default; ``_tessaform_cpp`` uses 0.5) splits on the residuals alone.

    orma_min_samples_leaf : int, default=-1
        Fewest training rows per partition. Takes effect only together with a
        positive ``orma_n_partitions``; -1 keeps the partitioner's default.

    orma_n_partitions : int, default=-1
        Largest number of partitions per partitioner. A positive value turns
        the partitioner's automatic sizing off; -1 keeps automatic sizing
        (see ``auto_sizing``).

    base_learner : {{"ridge", "ols", "lasso"}}, default="ridge"
        Linear model fitted inside each partition.

    alpha : float, default=5.0 (TessaformRegressor), 10.0 (TessaformClassifier)
        Penalty of the ridge and lasso learners (on standardised columns
        with ``standardize``). Must be non-negative. (``_tessaform_cpp``
        defaults to 1.0, on the columns as they come.)

    min_samples_partition : int, default=5
        Partitions with fewer training rows get no linear model and add
        nothing in that stage.

    partition_inner_rounds : int, default=1
        Number of successive fits inside a partition (at most
        {_engine.MAX_PARTITION_INNER_ROUNDS}), each on what the previous ones
        left unexplained; the partition's model is their sum.

    orma_inner_rounds : int, default=1
        Partitioners per boosting round (at most
        {_engine.MAX_ORMA_INNER_ROUNDS}). With more than one, every further
        partitioner splits what the ones before it leave unexplained, and the
        partitions combine; the product of their partition counts must stay
        below 2**31, otherwise ``fit`` raises ValueError.

    refit_interval : int, default=0
        0 learns a fresh partition every round; k > 0 learns one partition at
        the first round and relearns it every k rounds.

    orma_model : {{"orma", "tira", "fast_orma", "fast_tira", "pyramid_tira"}}, \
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

    split_thresholds : {{"bins", "distinct_quantiles"}}, default="bins"
        Where a partitioner divides a node at the split it chose. "bins" (the
        default): at the boundary of the feature's bins the split was scored
        on, so that the rows go exactly where the split's score counted them.
        With "bins", a feature of at most 32 distinct values gets a bin for
        each value, so that every division between two values can be scored
        (quantile bins would merge the rare values of a count, say 4, 5 and 6
        customer calls, with 3). "distinct_quantiles": quantile bins and
        thresholds at quantiles of the feature's distinct values, as
        ``_tessaform_cpp`` does; on columns with repeated values that
        divides a node otherwise than its split was scored, and the
        partitioner often makes no partitions at all.

    bounded_extrapolation : bool, default=True
        At prediction, clip every value a partition's linear model sees to
        the range of that partition's training rows, so that a row far
        outside the training data (a data error, say) gets a prediction of
        the order of the training predictions instead of a linear model's
        extrapolation. Training rows are unaffected. False extrapolates
        linearly, as ``_tessaform_cpp`` does.

    residual_target : {{"signed", "abs_deviation"}}, default="signed"
        How the residuals enter each partitioner's split target (at weight
        ``y_weight``): "signed", the residuals themselves, so that partitions
        separate rows the model over-predicts from rows it under-predicts;
        "abs_deviation", their distance from the median residual, as
        ``_tessaform_cpp`` does.

    min_split_gain : float, default=2.0 (TessaformRegressor), 4.0 (TessaformClassifier)
        A partitioner splits a node only where the split reduces the squared
        error of its split target by at least ``min_split_gain`` times the
        target's variance in the node (gain / variance counts rows, like a
        chi-square statistic): splits that noise alone could give are not
        made, and a stage has only as many partitions as the residuals call
        for. 0 takes any gain, as ``_tessaform_cpp`` does. Ignored by the
        absolute-deviation criterion of the "tira" variants. The classifier
        asks for more: once a classifier fits most rows well, its residuals
        are a few large values (the rows it still gets wrong) among many
        near 0, and a split that isolates a few of them scores high by
        chance (``min_partition_hessian`` undoes the rest of such splits).

    auto_sizing : {{"gain", "orma"}}, default="gain"
        The partitioners' automatic sizes. "gain": partitions of at least
        20 rows, as many as the rows allow (at most 1024 by the trees'
        depth), of which ``min_split_gain`` keeps the splits the residuals
        call for and ``prune_partitions`` those whose models earn their
        parameters. "orma": partitions of at least max(5, 80 n_features / 3)
        rows, at most max(30, min(1500, 3 n / (2 leaf size))) of them, as
        ``_tessaform_cpp`` sizes them.

    prune_partitions : bool, default=True
        After every round's partitioner has grown its tree, prune it back
        from the leaves: two sibling partitions (or the partitions below a
        node) become one where one ridge model on all their rows has a
        generalised cross-validation score (squared error / (rows -
        effective parameters)^2, each split counting one parameter) no worse
        than their models together. The partitions that remain are those
        whose linear models earn their parameters, which a split's gain on
        the split target alone cannot tell: on a target that is linear plus
        noise the tree folds back to few partitions, on a target whose slopes
        change it keeps them. Part of the automatic sizing (a positive
        ``orma_n_partitions`` keeps the trees as grown), for the ridge (with
        ``alpha`` > 0) and ols learners in rounds of one partitioner grown afresh
        (``orma_inner_rounds=1``, ``refit_interval=0``); not with the Dask
        estimators (whose default is False). False keeps every partition
        grown, as ``_tessaform_cpp`` does.

    constant_partitions : bool, default=False (TessaformRegressor), True (TessaformClassifier)
        With ``prune_partitions``: a partition of a round's pruned tree
        predicts one value, the weighted mean of its targets, where that has
        a better generalised cross-validation score than its ridge model, and
        the pruning counts it as one parameter (a round of one partition
        keeps its linear model). Where the linear models cannot earn their
        parameters (many columns, few rows, effects that are interactions
        rather than slopes), the partitions can still divide the rows as a
        regression tree's leaves do, at the cost of a tree's steps where
        slopes would have done (on small regression data sets that are
        linear plus noise, the ridge models alone generalise better).

    min_partition_hessian : float, default=0.0 (TessaformRegressor), 2.0 (TessaformClassifier)
        With ``prune_partitions``: the least sum of the row weights of a
        partition's fit (sample weights, times the log-loss's hessians
        p (1 - p) with ``newton_steps``), as XGBoost's ``min_child_weight``:
        a split with a lighter child is undone. A classifier's hessians are
        near 0 on the rows it already gets right with confidence, so a
        partition of such rows, or one that isolates a few misclassified
        rows, carries too little weight for a model however many rows it
        has. The sum scales with the sample weights.

    standardize : bool, default=True
        Fit every partition's penalised model on its columns standardised
        (weighted mean 0, standard deviation 1) and report the coefficients
        in the columns' own units, so that the penalty, and with it the
        model, does not depend on the units of the features. A column of two
        values in training (an indicator) is scaled by the distance between
        them instead: by its deviation, a level on 2 % of the rows would be
        penalised some 50 times less than a common one and fitted to noise.
        False penalises the columns as they come, as ``_tessaform_cpp``
        does.

    missing_indicators : bool, default=False
        Give every partition's linear model one more column per feature
        that had missing values (NaN) in training: 1 where the row's value
        is missing, else 0. Off by default: the partitioners already send
        missing values their own way at every split, and on values missing
        at random the extra columns only add variance to the partitions'
        fits. A missing value itself always takes the partition's mean of
        that feature (``docs/missing_values.md``).

    early_stopping : "auto" or bool, default=False
        Stop adding rounds once the validation score stops improving (see
        ``n_iter_no_change`` and ``tol``). "auto" turns it on for more than
        10,000 training rows or when ``fit`` is given an ``eval_set``. The
        model keeps every round run up to the stop.

    scoring : str, callable or None, default="loss"
        Score that early stopping watches: "loss" (the negative of the
        estimator's loss: half the squared error, or the log-loss), a
        scikit-learn scorer name or callable, or None for the estimator's
        ``score`` (R² or accuracy). Higher is better.

    validation_fraction : float, int or None, default=0.1
        Share (or, as an int, number) of the training rows set aside, before
        fitting, to score early stopping on; the split is seeded by
        ``random_state`` and, for the classifier, stratified by class. None
        scores on the training rows. Not used with ``eval_set``.

    n_iter_no_change : int, default=10
        Early stopping ends the fit when none of the last
        ``n_iter_no_change`` scores beats the score before them by more
        than ``tol``.

    tol : float, default=1e-7
        Smallest improvement of the score that counts as one.

    n_jobs : int or None, default=None
        Threads for fitting and prediction: None uses every core (as
        LightGBM and XGBoost do), a positive count that many threads, a
        negative one counts back from all of them as in joblib (-1 all, -2
        all but one). 0 is an error. The model is the same, bit for bit,
        whatever the count; ``_tessaform_cpp`` always runs on one thread.

    random_state : int or None, default=42
        Seeds the only random draws of a fit: early stopping's validation
        split (and the training rows a scorer is computed on). The boosting
        itself draws no random numbers: equal data and parameters always
        give the same model. Must lie in [0, 2**31 - 1] or be None.

    verbose : int, default=0
        0 prints nothing. 1 or more prints, for every round, one line to
        standard output: the round, the training loss (or score, with a
        scorer), the validation loss when early stopping holds rows out,
        and the seconds since the fit began; then one line for the whole
        fit.

    categorical_features : "from_dtype", None, array-like of bool, int or str, default="from_dtype"
        The categorical columns, as in scikit-learn's
        HistGradientBoostingRegressor: "from_dtype" takes a DataFrame's
        ``category``, string and object columns, None none; otherwise a
        boolean mask, column indices or column names. A categorical column
        may hold any labels (at most 255 distinct ones in training; missing
        values allowed). The partitioners split it into two sets of
        categories: at every node they order its categories by their mean
        split target and cut that order where the gain is largest. The
        partition models leave it out: its categories act through the
        partitions they lead to (each partition's intercept), not through
        a slope over arbitrary codes. A category never seen in training is
        treated as a missing value. Not with ``orma_model`` "tira",
        "fast_tira" or "pyramid_tira", ``use_coop_weights`` or
        ``use_t_feature``.
"""

_STAGES_ATTRIBUTES_DOC = """
    is_categorical_ : ndarray of shape (n_features_in_,) of bool, or None
        The categorical features (``categorical_features``), or None when
        there are none.

    categories_ : list of ndarray or None
        Per feature, the categories of a categorical feature as seen in
        training (their codes are their positions), None for the others;
        None when no feature is categorical.

    feature_importances_ : ndarray of shape (n_features_in_,)
        Each feature's share of the variation of the stages' outputs over
        the fitted rows (at most 10,000 of them, drawn with a fixed seed),
        summing to 1: the differences between the partitions credited to
        the features their splits use, the variation inside a partition
        credited to the features of its linear model by coefficient times
        covariance (``docs/feature_importances.md``). All 0 for a model
        without variation.

    n_stages_ : int
        Number of fitted stages: ``n_rounds``, or fewer when early stopping
        ended the fit. (A classifier of three or more classes fits one stage
        per class in every round; ``n_stages_`` counts rounds, and stage
        methods take the class as ``class_index``.)

    n_iter_ : int
        The same count, under HistGradientBoosting's name.

    do_early_stopping_ : bool
        Whether the fit used early stopping.

    train_score_ : ndarray of shape (n_iter_ + 1,)
        With early stopping, the score (``scoring``) on the training rows
        before the first round and after every round; empty otherwise.

    validation_score_ : ndarray of shape (n_iter_ + 1,)
        Likewise on the validation rows; empty without early stopping or
        with ``validation_fraction=None``.

"""

_PERSISTENCE_NOTES = """
    A fitted estimator holds its model and nothing of the data it was fitted
    on. ``save_model(path)`` writes the model to a file of Tessaform's own
    binary format (``docs/model_format.md``) and ``tessaform.load_model``
    reads it back as a fitted estimator that predicts bit for bit as the
    original; ``to_bytes`` and ``tessaform.load_model_from_bytes`` do the
    same in memory. ``pickle``, ``joblib`` and ``copy.deepcopy`` store the
    same model bytes. ``dump_model`` gives the model as plain Python data.
    Unpickling runs whatever code the pickle names, as with any pickle: load
    pickles only from sources you trust, and read models from elsewhere with
    ``tessaform.load_model`` or ``tessaform.load_model_from_bytes``, which
    read data only and check all of it.
"""


# Rows the feature importances are measured on, at most.
_IMPORTANCE_ROWS = 10_000


def _fit_with_validation[Fit: Callable[..., Any]](fit: Fit) -> Fit:
    """Wrap ``fit``: parameter validation first, and the fitted state
    published whole, at the end, or not at all.

    scikit-learn's ``_fit_context`` checks the parameters against
    ``_parameter_constraints`` (and skips the validation of nested
    estimators' parameters). The fit itself runs on a detached copy of the
    estimator (``_detached``), and only a fit that succeeds replaces the
    estimator's attribute dictionary by the copy's, in one assignment: a
    thread that predicts meanwhile sees the earlier model with all its
    attributes (categories, classes, feature names, ...) until then, and
    the new one with all of its own afterwards, never a mixture; a fit that
    fails, at validation or in the engine, leaves the estimator as it was,
    so an earlier fit stays whole. The wrapper is typed to keep ``fit``'s
    signature visible to type checkers.
    """
    validated = _fit_context(prefer_skip_nested_validation=True)(fit)

    @functools.wraps(fit)
    def atomic_fit(self: Any, *args: Any, **kwargs: Any) -> Any:
        work = self._detached()
        validated(work, *args, **kwargs)
        self.__dict__ = work.__dict__
        return self

    return cast(Fit, atomic_fit)


def _on_one_model[Method: Callable[..., Any]](method: Method) -> Method:
    """Wrap a method that reads the fitted model: it runs on a detached copy
    of the estimator as it is at the call, so that a fit another thread
    publishes meanwhile (see ``_fit_with_validation``) cannot hand it the
    categories of one model and the booster of the other."""

    @functools.wraps(method)
    def on_one_model(self: Any, *args: Any, **kwargs: Any) -> Any:
        return method(self._detached(), *args, **kwargs)

    return cast(Method, on_one_model)


def _in_place(X: NDArray[np.float64]) -> NDArray[np.float64]:
    """X as the engine reads it without a copy: float64 in any layout with
    non-negative strides (a reversed view is copied), its values at aligned
    addresses (a buffer received at an odd address, as Dask may hand over,
    is copied)."""
    if any(stride < 0 for stride in X.strides) or not X.flags.aligned:
        return np.asfortranarray(X) if X.flags.aligned else np.array(X, order="F")
    return X


def _positive_weight_rows(
    weight: NDArray[np.float64] | None, *arrays: NDArray[Any]
) -> tuple[NDArray[np.float64] | None, tuple[NDArray[Any], ...]]:
    """The weights and the rows of the arrays that have positive weight, as
    the engine fits them: a row of weight 0 adds nothing to any sum, so the
    fit leaves it out; weights that are all 1 are no weights."""
    if weight is None:
        return None, arrays
    keep = weight > 0
    if not np.all(keep):
        weight = weight[keep]
        arrays = tuple(a[keep] for a in arrays)
    return (None if np.all(weight == 1.0) else weight), arrays


def _stage_index(stage: int, n_stages: int) -> int:
    """Validate a stage index; negative values count from the last stage."""
    index = operator.index(stage)
    if not -n_stages <= index < n_stages:
        raise IndexError(f"stage index {index} out of range for a model with {n_stages} stages")
    return index + n_stages if index < 0 else index


class _TessaformBase(BaseEstimator):
    """Parameters, validation, model files and inspection of both estimators.

    Subclasses set ``_objective`` (the engine's loss; the classifier picks
    its own per fit through ``_engine_objective``) and implement ``fit``
    through ``_fit_boosted`` and their own prediction methods.
    """

    _objective: ClassVar[str]
    # Engine options of one estimator only (name -> type), beside _ENGINE_PARAMS.
    _own_engine_params: ClassVar[dict[str, type]] = {}

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        "n_rounds": [Interval(Integral, 0, _engine.MAX_ROUNDS, closed="both")],
        "learning_rate": [Interval(Real, 0, _MAX_LEARNING_RATE, closed="both")],
        "y_weight": [Interval(Real, 0, 1, closed="both")],
        "orma_min_samples_leaf": [Options(Integral, {-1}), Interval(Integral, 1, _INT32_MAX, closed="both")],
        "orma_n_partitions": [Options(Integral, {-1}), Interval(Integral, 1, _INT32_MAX, closed="both")],
        "base_learner": [StrOptions({"ridge", "ols", "lasso"})],
        "alpha": [Interval(Real, 0, None, closed="left")],
        "min_samples_partition": [Interval(Integral, 1, _INT32_MAX, closed="both")],
        "partition_inner_rounds": [Interval(Integral, 1, _engine.MAX_PARTITION_INNER_ROUNDS, closed="both")],
        "orma_inner_rounds": [Interval(Integral, 1, _engine.MAX_ORMA_INNER_ROUNDS, closed="both")],
        "refit_interval": [Interval(Integral, 0, _INT32_MAX, closed="both")],
        "orma_model": [StrOptions({"orma", "tira", "fast_orma", "fast_tira", "pyramid_tira"})],
        "use_coop_weights": ["boolean"],
        "use_t_feature": ["boolean"],
        "split_thresholds": [StrOptions({"bins", "distinct_quantiles"})],
        "bounded_extrapolation": ["boolean"],
        "residual_target": [StrOptions({"signed", "abs_deviation"})],
        "min_split_gain": [Interval(Real, 0, None, closed="left")],
        "standardize": ["boolean"],
        "auto_sizing": [StrOptions({"gain", "orma"})],
        "prune_partitions": ["boolean"],
        "constant_partitions": ["boolean"],
        "min_partition_hessian": [Interval(Real, 0, None, closed="left")],
        "missing_indicators": ["boolean"],
        "n_jobs": [
            Interval(Integral, -_INT32_MAX, -1, closed="both"),
            Interval(Integral, 1, _INT32_MAX, closed="both"),
            None,
        ],
        "early_stopping": [StrOptions({"auto"}), "boolean"],
        "scoring": [str, callable, None],
        "validation_fraction": [
            Interval(RealNotInt, 0, 1, closed="neither"),
            Interval(Integral, 1, None, closed="left"),
            None,
        ],
        "n_iter_no_change": [Interval(Integral, 1, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "random_state": [Interval(Integral, 0, _INT32_MAX, closed="both"), None],
        "verbose": ["verbose"],
        "categorical_features": [StrOptions({"from_dtype"}), "array-like", None],
    }

    def __init__(
        self,
        n_rounds: int = 100,
        learning_rate: float = 0.1,
        y_weight: float = 1.0,
        orma_min_samples_leaf: int = -1,
        orma_n_partitions: int = -1,
        base_learner: str = "ridge",
        alpha: float = 5.0,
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
        min_split_gain: float = 2.0,
        standardize: bool = True,
        auto_sizing: str = "gain",
        prune_partitions: bool = True,
        constant_partitions: bool = False,
        min_partition_hessian: float = 0.0,
        missing_indicators: bool = False,
        early_stopping: bool | str = False,
        scoring: str | Callable[..., float] | None = "loss",
        validation_fraction: float | int | None = 0.1,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        n_jobs: int | None = None,
        random_state: int | None = 42,
        verbose: int = 0,
        categorical_features: Any = "from_dtype",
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
        self.split_thresholds = split_thresholds
        self.bounded_extrapolation = bounded_extrapolation
        self.residual_target = residual_target
        self.min_split_gain = min_split_gain
        self.standardize = standardize
        self.auto_sizing = auto_sizing
        self.prune_partitions = prune_partitions
        self.constant_partitions = constant_partitions
        self.min_partition_hessian = min_partition_hessian
        self.missing_indicators = missing_indicators
        self.early_stopping = early_stopping
        self.scoring = scoring
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose
        self.categorical_features = categorical_features

    def _detached(self) -> Any:
        """A new estimator of the same class whose attributes are this one's
        at this moment (the same objects: nothing is copied deeply).

        Fitting the copy, or setting attributes on it, leaves this
        estimator untouched; reading this estimator's attribute dictionary
        is one step, so the copy holds one whole fitted state.
        """
        copy = object.__new__(type(self))
        copy.__dict__.update(self.__dict__)
        return copy

    # ------------------------------------------------------------------
    # Fitting

    def _engine_options(self, objective: tuple[str, int] | None = None) -> _engine.Options:
        """The current parameters as the engine's options (with another
        objective and class count, when given)."""
        values: dict[str, Any] = {}
        for name, kind in (_ENGINE_PARAMS | self._own_engine_params).items():
            value = getattr(self, name)
            # operator.index keeps a float out of an int option even when
            # parameter validation is switched off.
            values[name] = operator.index(value) if kind is int else kind(value)
        objective_name, n_classes = self._engine_objective() if objective is None else objective
        mask = getattr(self, "is_categorical_", None)
        categorical = [] if mask is None else np.flatnonzero(mask).tolist()
        return _engine.Options(
            objective=objective_name,
            n_classes=n_classes,
            n_jobs=self._n_jobs(),
            categorical_features=categorical,
            **values,
        )

    def _engine_objective(self) -> tuple[str, int]:
        """The engine's objective and its class count (0 unless softmax)."""
        return self._objective, 0

    def _n_jobs(self) -> int:
        """``n_jobs`` as the engine takes it: None (every core) is -1."""
        return -1 if self.n_jobs is None else operator.index(self.n_jobs)

    def _loss(self, y: NDArray[np.float64], raw: NDArray[np.float64], w: NDArray[np.float64] | None) -> float:
        """The estimator's loss of raw scores on encoded targets, for early
        stopping's "loss"."""
        raise NotImplementedError

    # Whether early stopping's validation split is stratified by class.
    _stratified_split: ClassVar[bool] = False

    def _encode_eval_targets(self, y: ArrayLike) -> NDArray[np.float64]:
        """Targets of an eval set as the engine fits them."""
        raise NotImplementedError

    def _fit_boosted(
        self,
        X: NDArray[np.float64],
        y: NDArray[Any],
        encoded: NDArray[np.float64],
        sample_weight: ArrayLike | None,
        eval_set: Any,
    ) -> None:
        """Fit a new model on validated float64 X (any memory layout), targets
        y as given and as the engine fits them, and row weights, with early
        stopping when it is on; sets booster_, n_stages_, n_iter_,
        do_early_stopping_, train_score_ and validation_score_.

        The engine reads X and the targets in place while it fits (without
        the GIL) and keeps nothing of them. Rows of weight 0 are left out of
        the fit altogether: the model is the one fitted without them.
        """
        from . import _early_stopping as es

        weight = None
        if sample_weight is not None:
            weight = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)

        eval_given = eval_set is not None
        if eval_given and self.early_stopping is False:
            raise ValueError(
                "fit was given an eval_set while early_stopping is False; set early_stopping "
                "to True or 'auto' to stop on it"
            )
        self.do_early_stopping_ = es.uses_early_stopping(self.early_stopping, X.shape[0], eval_given)
        booster = _engine.Booster(self._engine_options())
        self.train_score_ = np.asarray([], dtype=np.float64)
        self.validation_score_ = np.asarray([], dtype=np.float64)
        if not self.do_early_stopping_:
            weight, (X, encoded) = _positive_weight_rows(weight, X, encoded)
            progress = None
            if self.verbose:
                progress = es.Progress(self.n_rounds, lambda raw: self._loss(encoded, raw, weight))
            booster.fit(_in_place(X), np.ascontiguousarray(encoded, dtype=np.float64), weight, after_round=progress)
            self._keep(booster)
            self._measure_importances(X, weight)
            if progress is not None:
                progress.finish(booster.n_rounds_done)
            return

        X_val = y_val = encoded_val = weight_val = None
        if eval_given:
            X_val, y_val, weight_val = self._validate_eval_set(eval_set)
            encoded_val = self._encode_eval_targets(y_val)
        elif self.validation_fraction is not None:
            arrays = [X, y, encoded] + ([] if weight is None else [weight])
            parts = train_test_split(
                *arrays,
                test_size=self.validation_fraction,
                stratify=encoded if self._stratified_split else None,
                random_state=self.random_state,
            )
            X, X_val, y, y_val, encoded, encoded_val = parts[:6]
            if weight is not None:
                weight, weight_val = parts[6:]
        if weight_val is not None and not np.any(weight_val > 0):
            raise ValueError("the validation rows of early stopping all have weight 0")
        weight, (X, encoded, y) = _positive_weight_rows(weight, X, encoded, y)
        train = es.Scores(y=y, weight=weight, X=X)
        validation = None if X_val is None or y_val is None else es.Scores(y=y_val, weight=weight_val, X=X_val)
        monitor = es.Monitor(
            self,
            loss=self._loss,
            train=train,
            validation=validation,
            encoded_train_y=encoded,
            encoded_val_y=encoded_val,
        )
        after_round: Any = monitor
        if self.verbose:
            after_round = es.Progress(self.n_rounds, None, monitor)
        booster.fit(
            _in_place(X),
            np.ascontiguousarray(encoded, dtype=np.float64),
            weight,
            validation=None if X_val is None else _in_place(X_val),
            after_round=after_round,
        )
        self._keep(booster)
        self._measure_importances(X, weight)
        if self.verbose:
            after_round.finish(booster.n_rounds_done)
        self.train_score_ = np.asarray(train.history, dtype=np.float64)
        if validation is not None:
            self.validation_score_ = np.asarray(validation.history, dtype=np.float64)

    def _keep(self, booster: _engine.Booster) -> None:
        self.booster_ = booster
        self.n_stages_ = booster.n_rounds_done
        self.n_iter_ = booster.n_rounds_done

    def _measure_importances(self, X: NDArray[np.float64], weight: NDArray[np.float64] | None) -> None:
        """feature_importances_ over the fitted rows (at most
        _IMPORTANCE_ROWS of them, drawn with a fixed seed)."""
        from . import _importances

        if X.shape[0] > _IMPORTANCE_ROWS:
            rows = np.sort(np.random.default_rng(0).choice(X.shape[0], _IMPORTANCE_ROWS, replace=False))
            X = X[rows]
            weight = None if weight is None else weight[rows]
        sums = _importances.partition_sums(self.booster_, X, weight, fitted_rows=True)
        self.feature_importances_ = _importances.importances(self.booster_, sums, X.shape[1])

    def _validate_eval_set(self, eval_set: Any) -> tuple[NDArray[np.float64], NDArray[Any], NDArray[np.float64] | None]:
        """(X_val, y_val, sample_weight_val or None) of an eval set, X_val
        checked against the training columns."""
        if not isinstance(eval_set, (tuple, list)) or len(eval_set) not in (2, 3):
            raise ValueError("eval_set must be a pair (X_val, y_val) or a triple (X_val, y_val, sample_weight_val)")
        X_val, y_val = validate_data(
            self,
            self._coded(eval_set[0]),
            eval_set[1],
            dtype=np.float64,
            reset=False,
            y_numeric=not self._stratified_split,
            ensure_all_finite="allow-nan",
        )
        weight_val = None
        if len(eval_set) == 3 and eval_set[2] is not None:
            weight_val = _check_sample_weight(eval_set[2], X_val, dtype=np.float64, ensure_non_negative=True)
        return X_val, y_val, weight_val

    def _validate_fit_data(self, X: Any, y: Any, **checks: Any) -> tuple[NDArray[np.float64], NDArray[Any]]:
        """X and y validated for a new fit, X's categorical columns (which
        this sets, in ``is_categorical_`` and ``categories_``) as category
        codes."""
        from . import _categories

        X = _categories.as_table(X)
        mask = _categories.categorical_mask(self.categorical_features, X)
        self.is_categorical_ = mask
        self.categories_ = None if mask is None else _categories.learn_categories(X, mask)
        if self.categories_ is not None:
            X = _categories.encode(X, self.categories_)
        return validate_data(self, X, y, dtype=np.float64, ensure_all_finite="allow-nan", **checks)

    def _coded(self, X: Any) -> Any:
        """X with the fitted categorical columns as category codes."""
        from . import _categories

        categories = getattr(self, "categories_", None)
        if categories is None:
            return X
        X = _categories.as_table(X)
        if len(X.shape) != 2 or X.shape[1] != len(categories):
            return X  # validation rejects it with its own message
        return _categories.encode(X, categories)

    def _validate_predict_X(self, X: ArrayLike) -> NDArray[np.float64]:
        check_is_fitted(self)
        X = self._coded(X)
        return _in_place(validate_data(self, X, dtype=np.float64, reset=False, ensure_all_finite="allow-nan"))

    def _raw_predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """Raw boosted scores of the rows of X.

        On the stand-in that early stopping hands a scorer (never on the
        estimator itself), these are the running scores of the rows being
        scored instead.
        """
        override = getattr(self, "_raw_override", None)
        if override is not None:
            return override
        X = self._validate_predict_X(X)
        return self.booster_.predict_raw(X, n_jobs=self._n_jobs())

    def _staged_raw(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Raw scores after each stage; after the last, ``_raw_predict``'s bit for bit."""
        X = self._validate_predict_X(X)
        outputs = self.booster_.n_outputs
        base = self.booster_.base_score
        raw = np.full(X.shape[0], base) if outputs == 1 else np.tile(base, (X.shape[0], 1))
        # A round's stages, one per output, are added together.
        for k in range(self.n_stages_):
            raw = self.booster_.add_stages(X, k * outputs, (k + 1) * outputs, raw, n_jobs=self._n_jobs())
            yield raw

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        return tags

    # ------------------------------------------------------------------
    # Inspection

    @_on_one_model
    def apply(self, X: ArrayLike) -> NDArray[np.int32]:
        """Partition ids of the rows of X in every stage.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        ids : ndarray of shape (n_samples, n_stages_) or (n_samples, n_stages_, n_classes), dtype int32
            The second shape for a classifier of three or more classes.
            ``ids[i, k]`` is the partition id that stage ``k`` gives row ``i``
            (``ids[i, k, c]``: the stage of round ``k`` for class
            ``classes_[c]``, as scikit-learn's gradient boosting indexes its
            trees); it matches ``partition_id`` in
            ``get_stage_coefficients(k)`` (``get_stage_coefficients(k, c)``)
            unless that combination of partitions never occurred among the
            training rows (the stage then adds nothing for the row).
        """
        X = self._validate_predict_X(X)
        ids = np.ascontiguousarray(self.booster_.apply(X, n_jobs=self._n_jobs()))
        outputs = self.booster_.n_outputs
        # Stages are stored round after round, the classes of a round in order.
        return ids if outputs == 1 else ids.reshape(X.shape[0], self.n_stages_, outputs)

    def _stored_stage(self, stage: int, class_index: int | None) -> int:
        """The engine's index of a round's stage (of one class for softmax)."""
        index = _stage_index(stage, self.n_stages_)
        outputs = self.booster_.n_outputs
        if outputs == 1:
            if class_index is not None:
                raise ValueError(
                    "class_index is for classifiers of three or more classes, whose rounds have a stage per "
                    "class; this model has one stage per round"
                )
            return index
        if class_index is None:
            raise ValueError(
                f"the model has a stage per class in every round: give class_index, 0 to {outputs - 1} "
                "(the position of the class in classes_)"
            )
        k = operator.index(class_index)
        if not -outputs <= k < outputs:
            raise IndexError(f"class_index {k} out of range for a model of {outputs} classes")
        return index * outputs + (k + outputs if k < 0 else k)

    @_on_one_model
    def get_stage_coefficients(self, stage: int, class_index: int | None = None) -> dict[str, Any]:
        """Linear models of the partitions of one stage, and how they see a row.

        Parameters
        ----------
        stage : int
            Stage index, 0 for the first boosting round; negative values
            count from the last stage, as for a sequence.

        class_index : int or None, default=None
            For a classifier of three or more classes, whose every round has
            one stage per class, the class's position in ``classes_`` (its
            column in ``decision_function``); required there. None for the
            regressor and the binary classifier.

        Returns
        -------
        coefficients : dict
            One entry per partition of the stage, in ascending partition id:

            - ``"partition_id"``: int32 array of shape (n_partitions,);
            - ``"coef"``: float64 array of shape (n_partitions, n_columns),
              one slope per design column (``n_features_in_`` columns, plus
              the interaction column when ``use_t_feature`` is set);
            - ``"intercept"``: float64 array of shape (n_partitions,);
            - ``"fallback"``: bool array of shape (n_partitions,), True where
              the partition had too few rows or no usable fit and adds
              nothing (its coefficients are zero);
            - ``"n_samples"``: int32 array of shape (n_partitions,), the
              training rows of each partition in that stage;
            - ``"design_min"``, ``"design_max"``: float64 arrays of the shape
              of ``"coef"``, the range of each design value over the
              partition's training rows, to which a row's design values are
              clipped before the coefficients apply (with
              ``bounded_extrapolation``; otherwise -inf and inf);
            - ``"fill"``: float64 array of the shape of ``"coef"``, the value
              a missing (NaN) design value takes in the partition: the mean
              of the partition's training values of that column (where the
              partition had none, the feature's overall centre).

            And the stage's design transform, which turns a row ``x`` of
            features into the design row ``d`` the coefficients apply to:

            - ``"feature_weights"``: float64 array of shape
              (n_features_in_,): ``d[:n_features_in_] = x * feature_weights``
              (all ones unless ``use_coop_weights`` is set);
            - ``"whitening_center"``, ``"whitening_scale"``: float64 arrays
              of shape (n_features_in_,), the whitening
              ``z = (x - whitening_center) / whitening_scale`` shared by the
              model's partitioners;
            - ``"interaction_mean"``, ``"interaction_std"``: floats; with
              ``use_t_feature`` the last design column is
              ``((z.sum() ** 2 - (z ** 2).sum()) - interaction_mean) /
              interaction_std``, missing values of z counting as 0
              (otherwise 0.0 and 1.0, unused);
            - ``"missing_indicators"``: int array, the features that had
              missing values in training; each adds one design column, after
              the interaction column: 1.0 where the row's value of that
              feature is missing, else 0.0.

            A row's contribution to the stage is ``learning_rate`` times
            ``np.clip(np.where(np.isnan(d), fill, d), design_min, design_max)
            @ coef + intercept`` of its partition.

        Raises
        ------
        IndexError
            If ``stage`` (or ``class_index``) does not name a stage (or a
            class) of the fitted model.
        ValueError
            If ``class_index`` is given for a model with one stage per round,
            or missing for one with a stage per class.
        """
        check_is_fitted(self)
        index = self._stored_stage(stage, class_index)
        out: dict[str, Any] = dict(self.booster_.stage_partitions(index))
        out["design_min"] = out.pop("lower")
        out["design_max"] = out.pop("upper")
        design = self.booster_.stage_design(index)
        weights = design["coop_weights"]
        center, scale = self.booster_.whitening()
        out["feature_weights"] = (
            np.ones(self.n_features_in_) if weights is None else np.asarray(weights, dtype=np.float64)
        )
        out["whitening_center"] = np.asarray(center, dtype=np.float64)
        out["whitening_scale"] = np.asarray(scale, dtype=np.float64)
        out["interaction_mean"] = float(design["interaction_mean"])
        out["interaction_std"] = float(design["interaction_std"])
        out["missing_indicators"] = np.asarray(design["missing_indicators"], dtype=np.int64)
        return out

    @_on_one_model
    def dump_model(self) -> dict[str, Any]:
        """The fitted model as plain Python data (JSON-serialisable).

        Returns
        -------
        model : dict
            Base score, learning rate, whitening, and per stage its
            partitioners (tree nodes with feature index and threshold, the
            threshold also in the feature's own units), its design transform
            and its partition models (ids, coefficients, intercept, fallback,
            training rows). The layout is documented in
            ``docs/model_format.md``.
        """
        from ._model_dump import dump_model

        check_is_fitted(self)
        return dump_model(self)

    # ------------------------------------------------------------------
    # Model files

    @_on_one_model
    def to_bytes(self) -> bytes:
        """The fitted model in Tessaform's model file format.

        ``tessaform.load_model_from_bytes`` reads it back as a fitted
        estimator of the same class that predicts bit for bit as this one.
        """
        from ._model_file import model_bytes

        check_is_fitted(self)
        return model_bytes(self)

    def save_model(self, path: str | os.PathLike[str]) -> None:
        """Write the fitted model to a file; ``tessaform.load_model`` reads it.

        The file is written next to ``path`` under a temporary name and then
        renamed, so ``path`` never holds a partly written model.
        """
        from ._model_file import write_atomically

        write_atomically(path, self.to_bytes())
