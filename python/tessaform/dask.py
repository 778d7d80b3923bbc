"""Distributed fitting on Dask: the training rows stay on the workers.

``DaskTessaformRegressor`` and ``DaskTessaformClassifier`` take the local
estimators' parameters and a ``client``. ``fit`` takes Dask arrays or Dask
DataFrames: every block of rows becomes a part, held on the worker that
holds the block by that worker's Dask actor, and the engine's fit over parts
(``tessaform._engine.fit_parts``) drives the fit from this process, asking
the parts for sums over their rows and telling them what it decided; only
those sums and decisions travel (``docs/distributed.md``). The fitted model
is an ordinary local estimator (``to_local()``); ``predict``,
``predict_proba`` and ``apply`` on Dask input run it block by block on the
workers.

Needs ``dask`` and ``distributed`` (``pip install tessaform[dask]``).
"""

from __future__ import annotations

import contextlib
import inspect
import numbers
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, cast

import numpy as np
from numpy.typing import NDArray

from . import _early_stopping as es
from . import _engine, _importances
from ._base import _TessaformBase
from ._classifier import TessaformClassifier
from ._regressor import TessaformRegressor

try:
    import dask.array as da
    import dask.dataframe as dd
    from dask import delayed
    from distributed import default_client, wait
except ImportError as exc:  # pragma: no cover - the extra is installed with the tests
    raise ImportError("tessaform.dask needs dask and distributed: pip install tessaform[dask]") from exc

__all__ = ["DaskTessaformClassifier", "DaskTessaformRegressor"]

# Distinct values of a column that a part sends as they are; a part with
# more sends a sketch of this many weighted points instead, and the bin edges
# become approximate quantiles (docs/distributed.md).
EXACT_COLUMN_VALUES = 10_000

# Seconds between the looks a waiting fit takes at the workers holding its
# parts. A part lives on one worker: the task that makes it is bound to that
# worker and, once the worker is gone, waits for it for ever (Dask keeps the
# task for that worker alone), and so may a call on its actor. Every wait on
# them is therefore a loop of waits this long that, between them, asks the
# scheduler whether each worker still holds what the fit left with it; a
# lost worker ends the fit within about this long (and an interrupt is
# never held up by an endless wait).
WORKER_CHECK_INTERVAL = 0.5


class _Parts:
    """A Dask actor holding the blocks of training rows on one worker, each
    as a part of its own (rows of weight 0 left out, as the local fit leaves
    them out), and answering the driver for every part.

    With early stopping, each block holds out a share of its rows, drawn
    from a generator seeded by the fit's seed and the block's index: they
    take no part in the fit and are scored after every round.
    """

    def __init__(
        self,
        X: list[np.ndarray],
        y: list[np.ndarray],
        weight: list[np.ndarray | None],
        blocks: list[int],
        held_out: tuple[float, int] | None,
        threads: int,
    ) -> None:
        self.parts = []
        # Blocks received from other workers may start at any address: the
        # engine reads them aligned.
        aligned = lambda a: np.require(a, dtype=np.float64, requirements=["A"])  # noqa: E731
        for Xb, yb, wb, index in zip(X, y, weight, blocks, strict=True):
            Xb, yb = aligned(Xb), aligned(yb)
            wb = None if wb is None else aligned(wb)
            held = np.zeros(Xb.shape[0], dtype=bool)
            if held_out is not None:
                fraction, seed = held_out
                count = round(fraction * Xb.shape[0])
                held[np.random.default_rng([seed, index]).permutation(Xb.shape[0])[:count]] = True
            keep = ~held if wb is None else ~held & (wb > 0)
            train = (Xb[keep], yb[keep], np.empty(0) if wb is None else wb[keep])
            if held_out is None:
                self.parts.append(_engine.RowPart(*train))
            else:
                held_weight = np.empty(0) if wb is None else wb[held]
                self.parts.append(_engine.RowPart(*train, Xb[held], yb[held], held_weight))
        # The parts answer side by side on the worker's threads (RowPart
        # releases the GIL); each answer is its part's alone.
        self.pool = ThreadPoolExecutor(threads) if threads > 1 and len(self.parts) > 1 else None

    def handle(self, ask: int, request: tuple[np.ndarray, np.ndarray]) -> list[tuple[np.ndarray, np.ndarray]]:
        # Requests and answers travel packed, one array of values and one of
        # lengths: Dask serialises every array of a list on its own, which
        # for the many small arrays of an answer costs more than the values.
        answer = lambda part: part.handle(ask, request)  # noqa: E731
        return list(self.pool.map(answer, self.parts)) if self.pool is not None else [answer(p) for p in self.parts]

    def __del__(self) -> None:
        pool = getattr(self, "pool", None)
        if pool is not None:
            pool.shutdown(wait=False)


class _LossMonitor:
    """Early stopping and ``verbose`` lines of a fit over parts: the scores
    are the negative mean losses the parts report (over the held-out rows,
    or over the fitted rows without them), the rule is the local
    estimators'."""

    def __init__(self, est: Any, stopping: bool, validating: bool) -> None:
        self.n_iter_no_change = est.n_iter_no_change
        self.tol = est.tol
        self.stopping = stopping
        self.validating = validating
        self.progress = es.Progress(est.n_rounds, None) if est.verbose else None
        self.train: list[float] = []
        self.validation: list[float] = []

    def __call__(self, rounds_done: int, loss: float, held_out_loss: float, held_out_weight: float) -> bool:
        if self.validating and held_out_weight == 0:
            raise ValueError("the validation rows of early stopping all have weight 0")
        self.train.append(-loss)
        if self.validating:
            self.validation.append(-held_out_loss)
        if self.progress is not None:
            self.progress.report(rounds_done, "loss", loss, held_out_loss if self.validating else None)
        history = self.validation if self.validating else self.train
        return self.stopping and es.no_improvement(history, self.n_iter_no_change, self.tol)


def _as_dask_array(data: Any, name: str) -> tuple[Any, list[str] | None]:
    """A Dask array of the data and, for a DataFrame, its column names."""
    if isinstance(data, (dd.DataFrame, dd.Series)):
        names = [str(c) for c in data.columns] if isinstance(data, dd.DataFrame) else None
        return data.to_dask_array(lengths=True), names
    if isinstance(data, da.Array):
        return data, None
    raise TypeError(f"{name} must be a Dask array or a Dask DataFrame, not {type(data).__name__}")


def _check_blocks(X: Any, y: Any, weight: Any | None) -> None:
    """Refuse, before any work, data whose blocks cannot be fitted part by part."""
    if X.ndim != 2:
        raise ValueError(f"X must be 2-dimensional, got {X.ndim} dimensions")
    if y.ndim != 1:
        raise ValueError(f"y must be 1-dimensional, got {y.ndim} dimensions")
    for name, arr in (("X", X), ("y", y)) + ((("sample_weight", weight),) if weight is not None else ()):
        if any(np.isnan(c) for c in arr.chunks[0]):
            raise ValueError(
                f"{name} has blocks of unknown size; compute them first ({name}.compute_chunk_sizes(), "
                "or to_dask_array(lengths=True) for a DataFrame)"
            )
    if np.isnan(X.shape[1]):
        raise ValueError("X has an unknown number of columns")
    for name, arr in (("y", y),) + ((("sample_weight", weight),) if weight is not None else ()):
        if arr.chunks[0] != X.chunks[0]:
            raise ValueError(
                f"X and {name} are split into blocks of different rows: X {X.chunks[0]}, {name} {arr.chunks[0]}; "
                f"rechunk {name} like X"
            )
    if X.shape[0] < 2:
        raise ValueError(f"Need at least 2 samples, got {X.shape[0]}")


def _worker_lost(worker: str, blocks: list[int], cause: str) -> RuntimeError:
    # The parts' rows went with their worker: a model of the other rows would
    # be a wrong model.
    return RuntimeError(
        f"the worker {worker} holding blocks {blocks} of the training rows was lost ({cause}); the fit cannot "
        "go on without those rows: fit again"
    )


def _place_blocks(client: Any, x_blocks: list[Any], keep: list[int]) -> list[tuple[str, list[int]]]:
    """The workers holding the computed blocks of rows, each with the
    positions of its blocks in ``x_blocks``, in the order of their first block.

    The blocks are computed wherever Dask likes (a worker lost meanwhile
    has them computed again elsewhere); a block whose worker leaves before
    the scheduler is asked where it is has no holder, and the fit ends.
    """
    wait(x_blocks)
    holders = client.who_has(x_blocks)
    by_worker: dict[str, list[int]] = {}
    orphans = []
    for k, future in enumerate(x_blocks):
        held = sorted(holders.get(future.key, ()))
        if held:
            by_worker.setdefault(held[0], []).append(k)
        else:
            orphans.append(keep[k])
    if orphans:
        raise RuntimeError(
            f"the worker holding blocks {orphans} of the training rows was lost before their parts were made; fit again"
        )
    return sorted(by_worker.items(), key=lambda item: item[1][0])


def _let_go(client: Any, futures: list[Any]) -> None:
    """Cancel the futures of a fit that ends with an error, which a scheduler
    out of reach (a further error) must not hide."""
    with contextlib.suppress(OSError):
        client.cancel(futures)


class _Watch:
    """Waits on the workers that hold the parts, each watched for the loss
    of its worker: a worker that no longer holds the futures the fit left
    with it (its blocks of rows, then its actor) was lost."""

    def __init__(self, client: Any, groups: list[tuple[str, list[int]]], keep: list[int]) -> None:
        self.client = client
        self.groups = groups
        self.keep = keep
        self.held: list[list[Any]] = [[] for _ in groups]

    def lost(self, g: int, cause: str) -> RuntimeError:
        worker, blocks = self.groups[g]
        return _worker_lost(worker, [self.keep[k] for k in blocks], cause)

    def check(self) -> None:
        """Raise the lost-worker error if a worker no longer holds its futures."""
        futures = [f for held in self.held for f in held]
        holders = self.client.who_has(futures) if futures else {}
        for g, (worker, _) in enumerate(self.groups):
            if any(worker not in holders.get(f.key, ()) for f in self.held[g]):
                raise self.lost(g, "it left the cluster")

    def wait(self, futures: list[Any]) -> None:
        """Wait for tasks bound to these workers."""
        while True:
            try:
                wait(futures, timeout=WORKER_CHECK_INTERVAL)
                return
            except TimeoutError:
                self.check()

    def result(self, g: int, call: Any) -> Any:
        """The answer of a call on the actor of group g."""
        while True:
            try:
                # An answer already there (a value or the actor's error) is
                # taken without a timeout, so that an error of the call
                # itself is never taken for a wait that timed out.
                return call.result() if call.done() else call.result(timeout=WORKER_CHECK_INTERVAL)
            except TimeoutError:
                if call.done():
                    raise
                self.check()
            except OSError as exc:
                raise self.lost(g, str(exc)) from exc


def _refuse_categories(categorical_features: Any, X: Any) -> None:
    """Categorical features are fitted on one machine only: refuse them, and
    columns of categories, before any work."""
    from . import _categories

    declared = not (
        categorical_features is None
        or (isinstance(categorical_features, str) and categorical_features == "from_dtype")
        or len(np.asarray(categorical_features)) == 0
        or (np.asarray(categorical_features).dtype.kind == "b" and not np.any(categorical_features))
    )
    labels = isinstance(X, dd.DataFrame) and any(_categories.holds_labels(dtype) for dtype in X.dtypes)
    if declared or labels:
        raise ValueError(
            "the Dask estimators do not take categorical features (yet): encode them as numbers, "
            "or fit TessaformRegressor / TessaformClassifier on one machine"
        )


class _DaskFit:
    """The fit shared by both Dask estimators."""

    _local_class: type[_TessaformBase]
    client: Any
    # Provided by the local estimator class that the fit is mixed into.
    categorical_features: Any
    early_stopping: bool | str
    scoring: str | Callable[..., float] | None

    if TYPE_CHECKING:

        def __init__(self, client: Any = None, **params: Any) -> None: ...

        def get_params(self, deep: bool = True) -> dict[str, Any]: ...

        @staticmethod
        def _encode_targets(y: Any, local: Any, client: Any) -> tuple[Any, dict[str, Any]]: ...

    def _client(self) -> Any:
        return self.client if self.client is not None else default_client()

    def __sklearn_clone__(self) -> Any:
        # A client is a live connection that cannot be copied: the clone
        # shares it (its other parameters are cloned as usual).
        from sklearn.base import clone

        params = {k: clone(v, safe=False) for k, v in self.get_params(deep=False).items() if k != "client"}
        return type(self)(client=self.client, **params)

    def __getstate__(self) -> dict[str, Any]:
        # Pickles and deep copies leave the client behind (None: the current
        # client when fitting again); the fitted model travels as usual.
        # (The next __getstate__ in the estimator's method order is BaseEstimator's: a dict.)
        state = dict(cast(dict[str, Any], super().__getstate__()))
        state["client"] = None
        return state

    def _fit_parts(self, X: Any, y: Any, sample_weight: Any | None) -> Any:
        """The local estimator fitted over the parts of the rows."""
        _refuse_categories(self.categorical_features, X)
        X, names = _as_dask_array(X, "X")
        y, _ = _as_dask_array(y, "y")
        weight = None if sample_weight is None else _as_dask_array(sample_weight, "sample_weight")[0]
        _check_blocks(X, y, weight)
        do_early_stopping = es.uses_early_stopping(self.early_stopping, X.shape[0], eval_set_given=False)
        if do_early_stopping and self.scoring != "loss":
            raise ValueError("a distributed fit stops early on the loss only: set scoring='loss'")
        X = X.rechunk({1: -1}).astype(np.float64)
        client = self._client()
        local = self._local_class(**{k: v for k, v in self.get_params().items() if k != "client"})
        local._validate_params()
        # The options a fit over parts takes, checked before any work (the
        # objective, not known before the labels are, does not change them).
        _engine.check_parts_options(local._engine_options(("squared_error", 0)))
        # Early stopping's held-out share of every block and the seed of its draws.
        held_out = None
        if do_early_stopping and local.validation_fraction is not None:
            v = local.validation_fraction
            fraction = v / X.shape[0] if isinstance(v, numbers.Integral) else float(v)
            if not 0.0 < fraction < 1.0:
                raise ValueError(f"validation_fraction={v!r} leaves no rows to fit or none to validate on")
            # A SeedSequence made without entropy draws its own: an int.
            seed = local.random_state if local.random_state is not None else cast(int, np.random.SeedSequence().entropy)
            held_out = (fraction, int(seed) % 2**63)
        encoded, extra = self._encode_targets(y, local, client)
        weighted = False
        if weight is not None:
            weight = weight.astype(np.float64)
            low, high, finite = client.compute([weight.min(), weight.max(), da.isfinite(weight).all()], sync=True)
            if not finite or low < 0:
                raise ValueError("sample_weight must be non-negative and finite")
            if high == 0:
                raise ValueError("sample_weight is 0 everywhere: there is nothing to fit")
            weighted = not (low == 1.0 and high == 1.0)
            if not weighted:
                weight = None  # weights that are all 1 are no weights
        options = local._engine_options()
        # Every block of rows becomes a part, on the worker that computes the
        # block; blocks without rows hold no part. One actor per worker holds
        # that worker's parts: a request is one call per worker.
        keep = [k for k, size in enumerate(X.chunks[0]) if size > 0]
        x_blocks = client.compute([X.to_delayed().ravel()[k] for k in keep])
        y_blocks = client.compute([encoded.to_delayed().ravel()[k] for k in keep])
        w_blocks = (
            client.compute([weight.to_delayed().ravel()[k] for k in keep]) if weight is not None else [None] * len(keep)
        )
        groups = _place_blocks(client, x_blocks, keep)
        threads = client.nthreads()
        watch = _Watch(client, groups, keep)
        watch.held = [[x_blocks[k] for k in blocks] for _, blocks in groups]
        made = [
            client.submit(
                _Parts,
                [x_blocks[k] for k in blocks],
                [y_blocks[k] for k in blocks],
                [w_blocks[k] for k in blocks],
                [keep[k] for k in blocks],
                held_out,
                threads.get(worker, 1),
                actor=True,
                workers=[worker],
                allow_other_workers=False,
            )
            for worker, blocks in groups
        ]
        try:
            watch.wait(made)
            actors = [future.result() for future in made]
        except BaseException:
            # A part bound to a lost worker would wait for it on the
            # scheduler for ever (and the error's traceback keeps the
            # futures): let go of them all.
            _let_go(client, made)
            raise
        # From here on, a worker holding its actor holds its part.
        watch.held = [[future] for future in made]
        del x_blocks, y_blocks, w_blocks

        def ask(kind: int, request: tuple[np.ndarray, np.ndarray]) -> list[tuple[np.ndarray, np.ndarray]]:
            calls = []
            for g, actor in enumerate(actors):
                try:
                    calls.append(actor.handle(kind, request))
                except RuntimeError as exc:  # Dask's word that the actor's worker was lost
                    raise watch.lost(g, str(exc)) from exc
            # The answers in block order, whichever worker holds a block.
            answers: list[tuple[np.ndarray, np.ndarray]] = [None] * len(keep)  # type: ignore[list-item]
            for g, ((_, blocks), call) in enumerate(zip(groups, calls, strict=True)):
                for k, answer in zip(blocks, watch.result(g, call), strict=True):
                    answers[k] = answer
            return answers

        monitor = None
        if do_early_stopping or local.verbose:
            monitor = _LossMonitor(local, stopping=do_early_stopping, validating=held_out is not None)
        try:
            booster = _engine.fit_parts(options, weighted, ask, exact_values=EXACT_COLUMN_VALUES, after_round=monitor)
        except BaseException:
            # The error's traceback keeps the futures: let go of the parts
            # now, the lost worker's as the others'.
            _let_go(client, made)
            raise
        # Let go of the actors, so that their workers free the parts' rows (the
        # lists are emptied rather than deleted: ask, done with them, still names them).
        actors.clear()
        watch.held = [[] for _ in groups]
        made.clear()
        if monitor is not None and monitor.progress is not None:
            monitor.progress.finish(booster.n_rounds_done)
        local._keep(booster)
        # The importances' sums over every block, on the workers, added in block order.
        x_parts = X.to_delayed().ravel()
        w_parts = weight.to_delayed().ravel() if weight is not None else [None] * len(x_parts)
        block_sums = client.compute(
            [delayed(_importances.partition_sums)(booster, x_parts[k], w_parts[k], False) for k in keep], sync=True
        )
        totals = cast(list[NDArray], [sum(stage) for stage in zip(*block_sums, strict=True)])
        local.feature_importances_ = _importances.importances(booster, totals, int(X.shape[1]))
        local.n_features_in_ = int(X.shape[1])
        if names is not None:
            local.feature_names_in_ = np.asarray(names, dtype=object)
        local.do_early_stopping_ = do_early_stopping
        scored = monitor if do_early_stopping else None  # the scores are kept with early stopping only
        local.train_score_ = np.asarray(scored.train if scored is not None else [], dtype=np.float64)
        local.validation_score_ = np.asarray(scored.validation if scored is not None else [], dtype=np.float64)
        for key, value in extra.items():
            setattr(local, key, value)
        return local

    def _keep_local(self, local: Any) -> None:
        self._local = local
        for key in (
            "booster_",
            "n_stages_",
            "n_iter_",
            "n_features_in_",
            "do_early_stopping_",
            "train_score_",
            "validation_score_",
            "classes_",
            "intercept_",
            "feature_names_in_",
            "feature_importances_",
        ):
            if hasattr(local, key):
                setattr(self, key, getattr(local, key))

    def to_local(self) -> Any:
        """The equivalent fitted local estimator."""
        from sklearn.utils.validation import check_is_fitted

        check_is_fitted(self, "booster_")
        return self._local

    def _blocks(self, X: Any, method: str, trailing: tuple[int, ...]) -> Any:
        """The local estimator's method on every block of X, on the workers."""
        X, _ = _as_dask_array(X, "X")
        local = self.to_local()
        X = X.rechunk({1: -1})

        dtype: np.dtype[Any]
        if method == "apply":
            dtype = np.dtype(np.int32)
        elif method == "predict" and hasattr(local, "classes_"):
            dtype = local.classes_.dtype
        else:
            dtype = np.dtype(np.float64)

        def run(block: np.ndarray) -> np.ndarray:
            if block.shape[0] == 0:  # an empty block has nothing to predict
                return np.empty((0, *trailing), dtype=dtype)
            return getattr(local, method)(block)

        chunks = (X.chunks[0],) + tuple((t,) for t in trailing)
        meta = np.empty((0,) * (1 + len(trailing)), dtype=dtype)
        new_axis = list(range(1, 1 + len(trailing))) or None
        return X.map_blocks(run, dtype=dtype, chunks=chunks, drop_axis=1, new_axis=new_axis, meta=meta)

    def predict(self, X: Any) -> Any:
        """Predictions of the rows of X (a Dask array, computed block by block on the workers)."""
        return self._blocks(X, "predict", ())

    def apply(self, X: Any) -> Any:
        """Partition ids of the rows of X in every stage, as the local estimator's ``apply``."""
        local = self.to_local()
        outputs = local.booster_.n_outputs
        return self._blocks(X, "apply", (local.n_stages_,) if outputs == 1 else (local.n_stages_, outputs))


# The fit over parts does not prune partitions (yet): its defaults are those
# that suit partition trees kept as grown. The classifier's partitioners then
# take only the splits its residuals clearly call for (see min_split_gain).
_REGRESSOR_DEFAULTS = {"prune_partitions": False}
_CLASSIFIER_DEFAULTS = {"prune_partitions": False, "min_split_gain": 10.0, "alpha": 5.0}


def _with_client(local_class: type[_TessaformBase], defaults: dict[str, Any]) -> inspect.Signature:
    """The local estimator's parameters with these defaults, and ``client``."""
    parameters = [
        p.replace(default=defaults[name]) if name in defaults else p
        for name, p in inspect.signature(local_class.__init__).parameters.items()
    ]
    return inspect.Signature(parameters + [inspect.Parameter("client", inspect.Parameter.KEYWORD_ONLY, default=None)])


class DaskTessaformRegressor(_DaskFit, TessaformRegressor):
    """TessaformRegressor fitted on Dask arrays or DataFrames without moving the rows off the workers.

    The parameters are TessaformRegressor's, and ``client`` (default: the
    current Dask client). The fit over parts takes: the "orma" partitioner
    with split thresholds at the bins, signed residuals and ``y_weight=1``,
    one partitioner and one inner fit per round, ridge or ols learners,
    missing values and sample weights; it does not prune partitions
    (``prune_partitions`` defaults to False here). Other settings are refused with
    ValueError before any work is done.

    Early stopping watches the loss (``scoring="loss"``; a scorer would need
    the rows in one place): with ``validation_fraction``, every block holds
    out that share of its rows (drawn per block from ``random_state`` and
    the block's index, not stratified), else the loss of the fitted rows.
    ``fit`` takes no ``eval_set``.
    """

    _local_class = TessaformRegressor

    def __init__(self, client: Any = None, **params: Any) -> None:
        params = _REGRESSOR_DEFAULTS | params
        TessaformRegressor.__init__(self, **params)
        self.client = client

    # The distributed fit takes no eval_set: its rows would have to be in one place.
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> DaskTessaformRegressor:  # type: ignore[override]
        """Fit on Dask X (n, d) and y (n,), split into the same blocks of rows."""
        local = self._fit_parts(X, y, sample_weight)
        local.intercept_ = local.booster_.base_score
        self._keep_local(local)
        return self

    @staticmethod
    def _encode_targets(y: Any, local: Any, client: Any) -> tuple[Any, dict[str, Any]]:
        return y.astype(np.float64), {}


class DaskTessaformClassifier(_DaskFit, TessaformClassifier):
    """TessaformClassifier fitted on Dask arrays or DataFrames without moving the rows off the workers.

    The parameters are TessaformClassifier's, and ``client``; any number of
    classes; the same settings as DaskTessaformRegressor. Without pruning,
    ``min_split_gain`` defaults to 10 and ``alpha`` to 5 here (the partition
    trees are kept as grown, so only the splits the residuals clearly call
    for are made).
    """

    _local_class = TessaformClassifier

    def __init__(self, client: Any = None, **params: Any) -> None:
        params = _CLASSIFIER_DEFAULTS | params
        TessaformClassifier.__init__(self, **params)
        self.client = client

    # The distributed fit takes no eval_set (see DaskTessaformRegressor.fit).
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> DaskTessaformClassifier:  # type: ignore[override]
        """Fit on Dask X (n, d) and labels y (n,), split into the same blocks of rows."""
        self._keep_local(self._fit_parts(X, y, sample_weight))
        return self

    @staticmethod
    def _encode_targets(y: Any, local: Any, client: Any) -> tuple[Any, dict[str, Any]]:
        classes = np.asarray(client.compute(da.unique(y), sync=True))
        if classes.dtype.kind == "f" and np.isnan(classes).any():
            raise ValueError("Input y contains NaN.")
        if classes.shape[0] < 2:
            raise ValueError(
                f"{type(local).__name__} needs samples of at least 2 classes in the data, but the data contains "
                f"only one class: {classes.tolist()[0]!r}"
            )
        local.classes_ = classes
        encoded = y.map_blocks(lambda b: np.searchsorted(classes, b).astype(np.float64), dtype=np.float64)
        return encoded, {"classes_": classes}

    def predict_proba(self, X: Any) -> Any:
        """Class probabilities (n, n_classes) of the rows of X, block by block on the workers."""
        return self._blocks(X, "predict_proba", (len(self.classes_),))


DaskTessaformRegressor.__init__.__signature__ = _with_client(  # type: ignore[attr-defined]
    TessaformRegressor, _REGRESSOR_DEFAULTS
)
DaskTessaformClassifier.__init__.__signature__ = _with_client(  # type: ignore[attr-defined]
    TessaformClassifier, _CLASSIFIER_DEFAULTS
)
