"""Fits of the package's estimators whose results are recorded.

The reference file (fixtures/engine_reference.npz) holds the inputs of
every fit below and, per case, its model bytes (``to_bytes()``) and its
predictions on the training rows and on new rows: ``predict`` of the
regressor, ``predict_proba`` and ``decision_function`` of the classifiers.
``TessaformRegressor`` and ``TessaformClassifier`` must keep reproducing
them bit for bit: every stage of the package's path (bin thresholds, split
search, pruning, constant partitions, standardised fits, Newton steps,
missing values, categories, softmax, early stopping, the fit over parts)
shows in those bytes, so a change that moves every model the same way fails
here although every relative check passes.

Re-record (python tests/python/make_engine_reference.py) only for an
intended change of results, in the commit that makes it, and say in that
commit which cases moved and why.

The model bytes carry, besides the model, the estimator's metadata (see
docs/model_format.md): its parameters, random_state, classes_, the
categories, feature_importances_, early stopping's scores and the package
version (``tessaform_version``). The version is part of the file the
package writes and changes only with a release: a release re-records this
file too (every case's ``model`` moves, nothing else), and
test_engine_reference.py says so when the version is what differs.

The inputs are stored in the reference file, not recomputed: the generator
draws them once (np.random.RandomState and plain arithmetic), and the test
reads them back, so that no third-party function's last bit (NumPy's
``exp`` changed in one release) can move the data under the recording.
The fits' arrays are copies of them (fit_inputs): with NaN where the stored
mask says, with the stored categories in a column. The one exception is
the large rows of the thread cases, which would be most of the file: they
are made from integers alone (large_rows), which no library rounds.

What else a recording depends on, outside the package: early stopping's
validation rows are drawn by scikit-learn's train_test_split (as the
package draws them), and its scores are NumPy sums.
"""

import itertools
from typing import NamedTuple

import numpy as np

from tessaform import TessaformClassifier, TessaformRegressor, _engine, _importances

# Few rounds keep the file small; five are enough for every stage-to-stage
# mechanism (residuals, Newton steps, shrinkage) to act several times.
N_ROUNDS = 5

# Rows of the large inputs (made, not stored: see large_rows): more than the
# engine's row tasks (2**15 rows) and its threaded split search (2**14 rows
# in a node) take, so that the threads share out the rows of the fit, not
# only its features and nodes.
N_LARGE = 33_000


class Case(NamedTuple):
    name: str
    target: str  # the targets fitted (see ESTIMATORS)
    rows: str  # the training rows (and new rows) of the fit (see fit_inputs)
    settings: dict
    weighted: bool = False  # fitted with the stored sample weights
    parts: int = 0  # > 0: fitted over that many in-process parts of the rows


# The estimator each target is fitted by.
ESTIMATORS = {
    "y": "regressor",
    "y_categorical": "regressor",
    "y_large": "regressor",
    "labels": "binary",
    "labels_categorical": "binary",
    "classes": "multiclass",
}

CATEGORICAL = {"categorical_features": [4]}

CASES = [
    # The package defaults.
    Case("regressor", "y", "X", {}),
    Case("binary", "labels", "X", {}),
    Case("multiclass", "classes", "X", {}),
    # Sample weights (some 0: those rows are left out).
    Case("regressor_weighted", "y", "X", {}, weighted=True),
    Case("binary_weighted", "labels", "X", {}, weighted=True),
    # Missing values, in training and in the new rows.
    Case("regressor_missing", "y", "X_missing", {}),
    Case("multiclass_missing", "classes", "X_missing", {}),
    Case("regressor_missing_indicators", "y", "X_missing", {"missing_indicators": True}),
    # A categorical column (missing in one training row; in the new rows
    # once missing and once a category training never saw).
    Case("regressor_categorical", "y_categorical", "X_categorical", CATEGORICAL),
    Case("binary_categorical", "labels_categorical", "X_categorical", CATEGORICAL),
    # Threads: the same recording for any count.
    Case("regressor_n_jobs_1", "y_large", "X_large", {"n_jobs": 1}),
    Case("regressor_n_jobs_4", "y_large", "X_large", {"n_jobs": 4}),
    # Early stopping on a share of the rows drawn with a fixed seed; it
    # stops before its last round. (The regressor's loss is plain
    # arithmetic; a classifier's scores, written into the model bytes,
    # would tie the recording to NumPy's exp and log.)
    Case(
        "regressor_early_stopping",
        "y",
        "X",
        {
            "early_stopping": True,
            "random_state": 7,
            "n_rounds": 40,
            "learning_rate": 0.5,
            "n_iter_no_change": 2,
        },
    ),
    # The fit over parts that the Dask estimators drive, over three parts of
    # the rows in this process (it keeps every partition it grows).
    Case("regressor_parts", "y", "X_missing", {"prune_partitions": False}, weighted=True, parts=3),
    # Options of the package's path away from their defaults.
    Case("regressor_quantile_thresholds", "y", "X", {"split_thresholds": "distinct_quantiles"}),
    Case("regressor_unstandardised", "y", "X", {"standardize": False}),
    Case("regressor_unpruned", "y", "X", {"prune_partitions": False}),
    Case("binary_linear_partitions", "labels", "X", {"constant_partitions": False}),
    Case("binary_gradient_steps", "labels", "X", {"newton_steps": False}),
]


def make_inputs():
    """The stored inputs, drawn once: training and new rows of five columns
    (one of two values, one of many repeated values), where they are missing,
    a categorical column to put in place of the last, targets of every
    estimator and sample weights. Only the RandomState's draws and
    arithmetic that IEEE 754 rounds exactly (+, -, *, /, comparisons) make
    them; they are stored anyway."""
    rng = np.random.RandomState(20260311)
    n, n_new = 240, 60
    X = rng.normal(size=(n + n_new, 5))
    X[:, 3] = (X[:, 3] > 0.3).astype(float)  # two-valued
    X[:, 4] = np.round(X[:, 4] * 2.0) / 2.0  # heavily duplicated
    # Slopes that change across the rows (x1 * x2, the indicator times x0),
    # a kink and noise.
    kink = np.where(X[:, 1] > 0.0, X[:, 1], -0.5 * X[:, 1])
    y = 1.5 * X[:, 0] + X[:, 1] * X[:, 2] + X[:, 3] * X[:, 0] + kink + 0.1 * rng.normal(size=n + n_new)
    noisy = y + 0.5 * rng.normal(size=n + n_new)
    labels = (noisy > 0.2).astype(np.int64)
    classes = (noisy > -0.6).astype(np.int64) + (noisy > 0.6).astype(np.int64)

    missing = rng.uniform(size=X.shape) < 0.08

    # Seven categories with levels of their own; a training row has none
    # (NaN), and of the new rows one has none and one a category never seen
    # in training (7).
    codes = rng.randint(0, 7, size=n + n_new).astype(float)
    codes[5] = np.nan
    codes[n + 2] = np.nan
    codes[n + 3] = 7.0
    levels = np.array([0.0, 1.25, -0.75, 0.5, 2.0, -1.5, 0.25, 0.0])
    level = np.where(np.isnan(codes), 0.0, levels[np.where(np.isnan(codes), 0, codes).astype(np.int64)])
    y_categorical = 1.5 * X[:, 0] + X[:, 1] * X[:, 2] + level + 0.1 * rng.normal(size=n + n_new)
    labels_categorical = (y_categorical + 0.5 * rng.normal(size=n + n_new) > 0.3).astype(np.int64)

    weight = rng.randint(0, 5, size=n) * 0.5  # 0, 0.5, ..., 2

    return {
        "X": X[:n],
        "X_new": X[n:],
        "missing": missing[:n],
        "missing_new": missing[n:],
        "categories": codes[:n],
        "categories_new": codes[n:],
        "y": y[:n],
        "labels": labels[:n],
        "classes": classes[:n],
        "y_categorical": y_categorical[:n],
        "labels_categorical": labels_categorical[:n],
        "weight": weight,
    }


def fit_inputs(stored):
    """The arrays the cases fit and predict on, from the stored inputs: the
    rows as they are, with NaN where they are missing, and with the
    categories in the last column; and the large inputs (large_rows)."""
    out = dict(stored)
    for new in ("", "_new"):
        X = stored["X" + new]
        out["X_missing" + new] = np.where(stored["missing" + new], np.nan, X)
        categorical = X.copy()
        categorical[:, 4] = stored["categories" + new]
        out["X_categorical" + new] = categorical
    out["X_large"], out["y_large"] = large_rows(N_LARGE)
    out["X_large_new"] = stored["X_new"]
    return out


def _uniform(count, stream):
    """count numbers in [0, 1) from SplitMix64 (wrapping unsigned 64-bit
    integer arithmetic, then the top 53 bits as a binary fraction): exact
    on any machine and any NumPy, as the RandomState's normals (which go
    through a logarithm) are not."""
    with np.errstate(over="ignore"):
        z = (np.arange(1, count + 1, dtype=np.uint64) + np.uint64(stream << 32)) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    return (z >> np.uint64(11)).astype(np.float64) * 2.0**-53


def large_rows(n):
    """n rows of five columns in [-2, 2) (one of two values, one of halves)
    and a target linear in them but for one change of slope, with noise.
    Made here rather than stored (the rows would be most of the file), from
    integers alone."""
    u = _uniform(6 * n, stream=1).reshape(n, 6)
    X = 4.0 * u[:, :5] - 2.0
    X[:, 3] = (X[:, 3] > 0.5).astype(float)
    X[:, 4] = np.round(X[:, 4] * 2.0) / 2.0
    y = 1.5 * X[:, 0] - X[:, 2] + X[:, 3] * X[:, 0] + (2.0 * u[:, 5] - 1.0)
    return X, y


def estimator_of(case):
    cls = TessaformRegressor if ESTIMATORS[case.target] == "regressor" else TessaformClassifier
    return cls(**{"n_rounds": N_ROUNDS, **case.settings})


def fit_case(case, inputs):
    """The estimator of the case fitted on the inputs (fit_inputs's)."""
    est = estimator_of(case)
    X, target = inputs[case.rows], inputs[case.target]
    weight = inputs["weight"] if case.weighted else None
    if case.parts:
        return fit_over_parts(est, X, target, weight, case.parts)
    return est.fit(X, target, sample_weight=weight)


def fit_over_parts(est, X, y, weight, n_parts):
    """The regressor fitted by the engine's fit over parts, as the Dask
    driver does (tessaform/dask.py), with the parts in this process: every
    part a RowPart of a block of rows (uneven blocks, rows of weight 0 left
    out), the driver's requests answered by every part in block order, the
    importances summed over the blocks."""
    assert isinstance(est, TessaformRegressor), "the classes of a classifier are not encoded here"
    est._validate_params()
    _engine.check_parts_options(est._engine_options())
    # Uneven blocks: a fifth of the rows, then the rest in equal shares.
    n, first = X.shape[0], X.shape[0] // 5
    edges = [0] + [first + (n - first) * k // (n_parts - 1) for k in range(n_parts)]
    bounds = list(itertools.pairwise(edges))
    weighted = weight is not None and not np.all(weight == 1.0)
    parts = []
    for begin, end in bounds:
        Xb, yb = X[begin:end], y[begin:end]
        if weighted:
            wb = weight[begin:end]
            keep = wb > 0
            parts.append(
                _engine.RowPart(
                    np.ascontiguousarray(Xb[keep]), np.ascontiguousarray(yb[keep]), np.ascontiguousarray(wb[keep])
                )
            )
        else:
            parts.append(_engine.RowPart(np.ascontiguousarray(Xb), np.ascontiguousarray(yb), np.empty(0)))

    def ask(kind, request):
        return [part.handle(kind, request) for part in parts]

    booster = _engine.fit_parts(est._engine_options(), weighted, ask)
    est._keep(booster)
    sums = [_importances.partition_sums(booster, X[b:e], weight[b:e] if weighted else None, False) for b, e in bounds]
    totals = [sum(stage) for stage in zip(*sums, strict=True)]
    est.feature_importances_ = _importances.importances(booster, totals, X.shape[1])
    est.n_features_in_ = X.shape[1]
    est.do_early_stopping_ = False
    est.train_score_ = np.asarray([], dtype=np.float64)
    est.validation_score_ = np.asarray([], dtype=np.float64)
    est.intercept_ = booster.base_score
    return est


def results_of(est, case, inputs):
    """What the fit produced, as named arrays: the model bytes, and the
    predictions on the training rows and on the new rows."""
    X, X_new = inputs[case.rows], inputs[case.rows + "_new"]
    if case.rows == "X_large":
        X = X[::128]  # a few hundred of the training rows
    out = {"model": np.frombuffer(est.to_bytes(), dtype=np.uint8)}
    for rows, values in (("train", X), ("new", X_new)):
        if isinstance(est, TessaformRegressor):
            out[f"{rows}_predict"] = est.predict(values)
        else:
            out[f"{rows}_proba"] = est.predict_proba(values)
            out[f"{rows}_decision"] = est.decision_function(values)
    return out
