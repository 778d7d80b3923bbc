"""Every kind of bad input, and exactly what the user gets for it, from the
native classes and from the scikit-learn estimators. Each row of the table
in docs/bad_inputs.md names the tests here that back it (with the tests
whose names extend those names).

A refused fit changes nothing: an estimator fitted before keeps its model bit
for bit, an unfitted one stays unfitted.
"""

import math
import re
import warnings

import numpy as np
import pytest
from numpy.exceptions import ComplexWarning
from sklearn.exceptions import DataConversionWarning, NotFittedError
from sklearn.utils._param_validation import InvalidParameterError

from _tessaform_cpp import CppTessaformClassifier, CppTessaformRegressor, PartitionCoeffs, TessaformConfig
from conftest import (
    CONVERSION_FAILED,
    FLOAT32_MAX,
    INT32_MAX,
    INT32_MIN,
    MAX_ORMA_INNER_ROUNDS,
    MAX_PARTITION_INNER_ROUNDS,
    MAX_ROUNDS,
    TOO_MANY_IDS,
    classifier_start_score,
    fixed_module_rules,
    make_cfg,
    make_data,
    snapshot,
    targets,
    with_value,
)
from tessaform import TessaformClassifier, TessaformRegressor, _engine

NATIVE = [CppTessaformRegressor, CppTessaformClassifier]
PACKAGE = [TessaformRegressor, TessaformClassifier]
SMALL = dict(n_rounds=2, orma_n_partitions=4, orma_min_samples_leaf=8)


@pytest.fixture(scope="module")
def data():
    return make_data(n=40, seed=3)


def fitted_native(cls, X, y, **fields):
    return cls(make_cfg(**{**SMALL, **fields})).fit(X, targets(cls, y))


def fitted_package(cls, X, y, **params):
    return cls(**{**SMALL, **params}).fit(X, targets(cls, y))


def prediction_ops(model, stage=0):
    """The native model's operations that take rows: predict, predict_proba
    (classifier) and apply_stage of one stage."""
    ops = [model.predict, lambda Z: model.apply_stage(stage, Z)]
    if isinstance(model, CppTessaformClassifier):
        ops.append(model.predict_proba)
    return ops


def package_prediction_ops(est):
    ops = [est.predict, est.apply]
    if isinstance(est, TessaformClassifier):
        ops += [est.predict_proba, est.decision_function]
    return ops


def native_refuses(cls, fields, X, y, exc, message, data):
    """The native fit raises exactly `exc` with `message` (a regex when it is a
    compiled pattern), leaving an unfitted and a fitted estimator unchanged."""
    X0, y0 = data
    unfitted = cls(make_cfg(**fields))
    fitted = cls(make_cfg(**fields))
    try:
        fitted.fit(X0, targets(cls, y0))
    except ValueError:
        fitted = None  # settings refused whatever the data: no model to keep
    before = None if fitted is None else snapshot(fitted, X0)
    for model in (unfitted, fitted):
        if model is None:
            continue
        with pytest.raises(exc) as info:
            model.fit(X, y)
        if isinstance(message, re.Pattern):
            assert message.search(str(info.value)), str(info.value)
        else:
            assert str(info.value) == message
    assert snapshot(unfitted, X0) == snapshot(cls(make_cfg(**fields)), X0)
    with pytest.raises(RuntimeError, match=r"^model not fitted$"):
        unfitted.predict(X0)
    if fitted is not None:
        assert snapshot(fitted, X0) == before


def package_message(cls, field):
    """The start of the InvalidParameterError message for a bad `field`."""
    return f"The '{field}' parameter of {cls.__name__} must be {PACKAGE_CONSTRAINTS[field]}"


def package_refuses(cls, params, X, y, exc, message, data, **fit_kwargs):
    """The package's fit raises `exc` whose message starts with `message`,
    leaving an unfitted and a fitted estimator unchanged."""
    X0, y0 = data
    unfitted = cls(**params)
    fitted = fitted_package(cls, X0, y0)
    before = fitted.predict(X0)
    fitted.set_params(**params)
    for model in (unfitted, fitted):
        with pytest.raises(exc) as info:
            model.fit(X, y, **fit_kwargs)
        assert str(info.value).startswith(message), str(info.value)
    assert not hasattr(unfitted, "booster_")
    assert np.array_equal(fitted.predict(X0), before)


# ---------------------------------------------------------------------------
# Wrong shapes

# X that no native method can take as a matrix: TypeError from the binding.
UNCONVERTIBLE_X = {
    "three-dimensional": lambda X: X[:, :, None],
    "four-dimensional": lambda X: np.zeros((4, 3, 2, 2)),
    "scalar": lambda X: 1.5,
    "string": lambda X: "X",
    "None": lambda X: None,
    "dict": lambda X: {"X": 1},
}


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("make_X", UNCONVERTIBLE_X.values(), ids=UNCONVERTIBLE_X.keys())
def test_x_neither_vector_nor_matrix(cls, make_X, data):
    X, y = data
    native_refuses(cls, SMALL, make_X(X), targets(cls, y), TypeError, re.compile(CONVERSION_FAILED), data)
    model = fitted_native(cls, X, y)
    before = snapshot(model, X)
    for op in prediction_ops(model):
        with pytest.raises(TypeError, match=CONVERSION_FAILED):
            op(make_X(X))
    assert snapshot(model, X) == before


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_x_neither_vector_nor_matrix(cls, data):
    X, y = data
    package_refuses(
        cls,
        SMALL,
        X[:, :, None],
        targets(cls, y),
        ValueError,
        f"Found array with dim 3, while dim <= 2 is required by {cls.__name__}.",
        data,
    )


@pytest.mark.parametrize("cls", NATIVE)
def test_one_dimensional_x_is_one_column(cls, data):
    X, y = data
    column = X[:, 0].copy()
    from_vector = fitted_native(cls, column, y)
    from_matrix = fitted_native(cls, column[:, None], y)
    assert snapshot(from_vector, column[:, None]) == snapshot(from_matrix, column[:, None])
    # A one-feature model takes a vector at prediction too.
    assert snapshot(from_matrix, column) == snapshot(from_matrix, column[:, None])
    # A model of three features refuses a vector: it is one feature.
    with pytest.raises(ValueError, match=r"^X has 1 features, but the model was fitted on 3 features$"):
        fitted_native(cls, X, y).predict(X[0])


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_one_dimensional_x_is_refused(cls, data):
    X, y = data
    package_refuses(cls, SMALL, X[:, 0], targets(cls, y), ValueError, "Expected 2D array, got 1D array instead:", data)
    model = fitted_package(cls, X, y)
    with pytest.raises(ValueError, match=r"^Expected 2D array, got 1D array instead:"):
        model.predict(X[0])


# y that the native fit cannot take as a vector.
UNCONVERTIBLE_Y = {
    "two columns": lambda y: np.c_[y, y],
    "one row": lambda y: y[None, :],
    "three-dimensional": lambda y: y.reshape(2, -1, 1),
    "string": lambda y: "abc",
    "None": lambda y: None,
}


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("make_y", UNCONVERTIBLE_Y.values(), ids=UNCONVERTIBLE_Y.keys())
def test_y_not_a_vector(cls, make_y, data):
    X, y = data
    native_refuses(cls, SMALL, X, make_y(targets(cls, y)), TypeError, re.compile(CONVERSION_FAILED), data)


@pytest.mark.parametrize("cls", NATIVE)
def test_y_not_a_vector_but_one_column_is(cls, data):
    X, y = data
    column = fitted_native(cls, X, targets(cls, y)[:, None])
    assert snapshot(column, X) == snapshot(fitted_native(cls, X, y), X)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_y_not_a_vector(cls, data):
    X, y = data
    labels = targets(cls, y)
    package_refuses(
        cls,
        SMALL,
        X,
        np.c_[labels, labels],
        ValueError,
        "y should be a 1d array, got an array of shape (40, 2) instead.",
        data,
    )
    with pytest.warns(DataConversionWarning, match="A column-vector y was passed when a 1d array was expected"):
        column = fitted_package(cls, X, labels[:, None])
    assert np.array_equal(column.predict(X), fitted_package(cls, X, labels).predict(X))


# ---------------------------------------------------------------------------
# Wrong dtype

# X of a dtype the binding cannot convert to float64.
UNCONVERTIBLE_DTYPES = {
    "letters": lambda X: np.full(X.shape, "a"),
    "a letter in a list": lambda X: [[1.0, "a", 2.0]] * len(X),
    "nested list": lambda X: [[1.0, [2.0], 3.0]] * len(X),
    "ragged": lambda X: [[1.0, 2.0], [3.0]] * (len(X) // 2),
}

# X of another dtype, and the float64 matrix of its values: converted, it
# gives the same model and the same predictions as that matrix.
CONVERTED_DTYPES = {
    "strings of numbers": lambda X: (X.astype(str), X),
    "long double": lambda X: (X.astype(np.longdouble), X),
    "big-endian": lambda X: (X.astype(">f8"), X),
    "float32": lambda X: (X.astype(np.float32), X.astype(np.float32).astype(np.float64)),
    "int32": lambda X: (np.round(X * 10).astype(np.int32), np.round(X * 10)),
    "int64": lambda X: (np.round(X * 10).astype(np.int64), np.round(X * 10)),
    "bool": lambda X: (X > 0, (X > 0).astype(np.float64)),
}


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("make_X", UNCONVERTIBLE_DTYPES.values(), ids=UNCONVERTIBLE_DTYPES.keys())
def test_wrong_dtype(cls, make_X, data):
    X, y = data
    native_refuses(cls, SMALL, make_X(X), targets(cls, y), TypeError, re.compile(CONVERSION_FAILED), data)
    model = fitted_native(cls, X, y)
    for op in prediction_ops(model):
        with pytest.raises(TypeError, match=CONVERSION_FAILED):
            op(make_X(X))


@pytest.mark.parametrize("cls", NATIVE)
def test_wrong_dtype_objects_and_complex_values(cls, data):
    X, y = data
    labels = targets(cls, y)
    # Objects that convert to NaN are caught as NaN.
    native_refuses(cls, SMALL, np.full(X.shape, None), labels, ValueError, "X contains NaN or infinity", data)
    # Complex values lose their imaginary part, with NumPy's warning; as an
    # error the warning makes the conversion fail.
    with pytest.warns(ComplexWarning):
        assert snapshot(fitted_native(cls, X + 1j, y), X) == snapshot(fitted_native(cls, X, y), X)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ComplexWarning)
        native_refuses(cls, SMALL, X + 1j, labels, TypeError, re.compile(CONVERSION_FAILED), data)


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("convert", CONVERTED_DTYPES.values(), ids=CONVERTED_DTYPES.keys())
def test_wrong_dtype_other_dtypes_are_converted(cls, convert, data):
    X, y = data
    X_in, X_float = convert(X)
    model = fitted_native(cls, X_in, y)
    reference = fitted_native(cls, X_float, y)
    assert snapshot(model, X_float) == snapshot(reference, X_float)
    for op, ref_op in zip(prediction_ops(model), prediction_ops(reference), strict=True):
        result = op(X_in)
        assert np.asarray(result).tobytes() == np.asarray(ref_op(X_float)).tobytes()


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize(
    "make_X, message",
    [
        (lambda X: np.full(X.shape, "a"), "could not convert string to float:"),
        (lambda X: np.full(X.shape, "a", dtype=object), "could not convert string to float: 'a'"),
        (lambda X: X + 1j, "Complex data not supported"),
        # None is a missing value; a column without any other has no values.
        (lambda X: np.full(X.shape, None), "feature 0 has no values: it is missing (NaN) in every row"),
    ],
    ids=["letters", "letter objects", "complex", "None"],
)
def test_package_wrong_dtype(cls, make_X, message, data):
    X, y = data
    package_refuses(cls, SMALL, make_X(X), targets(cls, y), ValueError, message, data)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_wrong_dtype_strings_of_numbers_are_converted(cls, data):
    X, y = data
    reference = fitted_package(cls, X, y).predict(X)
    assert np.array_equal(fitted_package(cls, X.astype(str), y).predict(X), reference)


# ---------------------------------------------------------------------------
# NaN and infinity


NON_FINITE = [np.nan, np.inf, -np.inf]


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("value", NON_FINITE, ids=str)
def test_non_finite_at_fit(cls, value, data):
    X, y = data
    labels = targets(cls, y)
    X_wide = np.hstack([X, X[:, :1]])
    for fields, X_bad, y_bad, message in [
        (SMALL, with_value(X, (5, 1), value), labels, "X contains NaN or infinity"),
        (SMALL, X, with_value(labels, 7, value), "y contains NaN or infinity"),
        # Also with no rounds, where nothing else would look at the values.
        ({"n_rounds": 0}, X, with_value(labels, 7, value), "y contains NaN or infinity"),
        # A refused fit of another column count keeps the model's column count.
        (SMALL, X_wide, with_value(labels, 2, value), "y contains NaN or infinity"),
    ]:
        native_refuses(cls, fields, X_bad, y_bad, ValueError, message, data)


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("value", NON_FINITE, ids=str)
def test_package_non_finite_at_fit(cls, value, data):
    # NaN in X is a missing value (tests/python/test_missing_values.py).
    X, y = data
    labels = targets(cls, y)
    what = "NaN" if math.isnan(value) else "infinity or a value too large for dtype('float64')"
    if not math.isnan(value):
        package_refuses(cls, SMALL, with_value(X, (5, 1), value), labels, ValueError, f"Input X contains {what}.", data)
    package_refuses(cls, SMALL, X, with_value(labels, 7, value), ValueError, f"Input y contains {what}.", data)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_column_without_values(cls, data):
    X, y = data
    X_bad = X.copy()
    X_bad[:, 2] = np.nan
    package_refuses(
        cls,
        SMALL,
        X_bad,
        targets(cls, y),
        ValueError,
        "feature 2 has no values: it is missing (NaN) in every row",
        data,
    )


@pytest.mark.parametrize("cls", NATIVE)
def test_non_finite_at_prediction_is_not_checked(cls, data):
    X, y = data
    model = fitted_native(cls, X, y)
    probe = X[:8].copy()
    bad_rows = {1: np.nan, 4: np.inf, 6: -np.inf}
    for row, value in bad_rows.items():
        probe[row, row % 3] = value
    good = [i for i in range(8) if i not in bad_rows]
    # Rows without a bad value are predicted as they would be alone.
    pred = model.predict(probe)
    assert np.array_equal(pred[good], model.predict(X[good]))
    if cls is CppTessaformRegressor:
        assert not np.any(np.isfinite(pred[list(bad_rows)]))
    else:
        proba = model.predict_proba(probe)
        assert np.array_equal(proba[good], model.predict_proba(X[good]))
        assert np.isnan(proba[1]) and pred[1] == 0.0  # NaN: no probability, label 0
        for row in (4, 6):
            assert np.isnan(proba[row]) or proba[row] in (0.0, 1.0)
            assert pred[row] in (0.0, 1.0)
    # Every row still gets a partition of the stage: NaN goes to the right.
    for k in range(model.n_stages()):
        known = {c.partition_id for c in model.get_stage_coeffs(k)}
        assert set(model.apply_stage(k, probe)) <= known


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("value", [np.inf, -np.inf], ids=str)
def test_package_non_finite_at_prediction(cls, value, data):
    X, y = data
    model = fitted_package(cls, X, y)
    what = "NaN" if math.isnan(value) else "infinity or a value too large for dtype('float64')"
    for method in package_prediction_ops(model):
        with pytest.raises(ValueError, match=re.escape(f"Input X contains {what}.")):
            method(with_value(X[:5], (2, 0), value))


@pytest.mark.parametrize("cls", NATIVE)
def test_huge_magnitudes_fit_without_error(cls, data):
    X, y = data
    X_huge = X.copy()
    X_huge[:, 1] *= 1e300  # finite, but its sums of squares overflow
    model = fitted_native(cls, X_huge, y)
    pred = model.predict(X_huge)
    assert pred.shape == (40,)
    # Overflowed sums make the linear models NaN; the partitions stay sound.
    if cls is CppTessaformRegressor:
        assert np.all(np.isnan(pred))
    for k in range(model.n_stages()):
        assert model.apply_stage(k, X_huge) == model.get_stage_partition_ids(k)


@pytest.mark.parametrize("cls", PACKAGE)
def test_huge_magnitudes_are_refused_by_the_package(cls, data):
    # The same column: the package names it instead of fitting NaN models.
    X, y = data
    X_huge = X.copy()
    X_huge[:, 1] *= 1e300
    with pytest.raises(ValueError, match=r"^feature 1 holds -?\d\.\d+e\+30\d: values beyond \+-2\^400 "):
        fitted_package(cls, X_huge, y, **fixed_module_rules(cls))


# ---------------------------------------------------------------------------
# Empty data

# (settings, rows, columns, message) of the native fit.
EMPTY_DATA = [
    ({"n_rounds": 2}, 0, 3, "Need at least 2 samples"),
    ({"n_rounds": 2}, 1, 3, "Need at least 2 samples"),
    ({"n_rounds": 2}, 40, 0, "Need at least 1 feature"),
    ({"n_rounds": 0}, 0, 3, "Need at least 1 sample"),
    ({"n_rounds": 0}, 0, 0, "Need at least 1 sample"),
]


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("fields, rows, cols, message", EMPTY_DATA)
def test_empty_data(cls, fields, rows, cols, message, data):
    X, y = data
    native_refuses(cls, fields, X[:rows, :cols], targets(cls, y)[:rows], ValueError, message, data)


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("rows, cols", [(1, 3), (40, 0)])
def test_empty_data_without_rounds_one_row_or_no_column_is_enough(cls, rows, cols, data):
    X, y = data
    labels = targets(cls, y)
    model = cls(make_cfg(n_rounds=0)).fit(X[:rows, :cols], labels[:rows])
    assert model.is_fitted() and model.n_stages() == 0
    if cls is CppTessaformRegressor:  # the model of the mean
        assert np.allclose(model.predict(X[:5, :cols]), np.mean(labels[:rows]), rtol=1e-15, atol=0.0)


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("n_rounds", [0, 2])
def test_empty_data_at_prediction_gives_empty_results(cls, n_rounds, data):
    X, y = data
    model = fitted_native(cls, X, y, n_rounds=n_rounds)
    empty = np.empty((0, 3))
    for name, op in [("predict", model.predict), ("predict_proba", getattr(model, "predict_proba", None))]:
        if op is None:
            continue
        out = op(empty)
        assert type(out) is np.ndarray and out.shape == (0,) and out.dtype == np.float64, name
    if n_rounds:
        assert model.apply_stage(n_rounds - 1, empty) == []


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_empty_data(cls, data):
    X, y = data
    labels = targets(cls, y)
    name = cls.__name__
    for rows, cols, message in [
        (0, 3, f"Found array with 0 sample(s) (shape=(0, 3)) while a minimum of 2 is required by {name}."),
        (1, 3, f"Found array with 1 sample(s) (shape=(1, 3)) while a minimum of 2 is required by {name}."),
        (40, 0, f"Found array with 0 feature(s) (shape=(40, 0)) while a minimum of 1 is required by {name}."),
    ]:
        package_refuses(cls, {"n_rounds": 0}, X[:rows, :cols], labels[:rows], ValueError, message, data)
    message = f"Found array with 0 sample(s) (shape=(0, 3)) while a minimum of 1 is required by {name}."
    for method in package_prediction_ops(fitted_package(cls, X, y)):
        with pytest.raises(ValueError, match=re.escape(message)):
            method(X[:0])


@pytest.mark.parametrize("cls", NATIVE)
def test_more_rows_than_a_fit_can_index(cls):
    # Fits index rows with 32-bit ints. Without columns, 2**31 rows hold no memory.
    n = INT32_MAX + 1
    X = np.empty((n, 0))
    for rounds in (0, 1):
        model = cls(make_cfg(n_rounds=rounds))
        with pytest.raises(ValueError) as info:
            model.fit(X, np.empty(0))
        assert str(info.value) == "X has 2147483648 rows, more than a fit can take (2147483647)"
        assert not model.is_fitted()


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_more_rows_than_a_fit_can_index(cls):
    # The package refuses the matrix for its missing columns first.
    message = (
        f"Found array with 0 feature(s) (shape=(2147483648, 0)) while a minimum of 1 is required by {cls.__name__}."
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        cls().fit(np.empty((INT32_MAX + 1, 0)), np.zeros(INT32_MAX + 1, dtype=np.bool_))


# ---------------------------------------------------------------------------
# Mismatched lengths


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize(
    "fields, rows, targets_kept, message",
    [
        (SMALL, 40, 39, "X has 40 rows but y has 39 values"),
        (SMALL, 10, 40, "X has 10 rows but y has 40 values"),
        ({"n_rounds": 0}, 0, 3, "X has 0 rows but y has 3 values"),
    ],
)
def test_mismatched_lengths(cls, fields, rows, targets_kept, message, data):
    X, y = data
    native_refuses(cls, fields, X[:rows], targets(cls, y)[:targets_kept], ValueError, message, data)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_mismatched_lengths(cls, data):
    X, y = data
    labels = targets(cls, y)
    message = "Found input variables with inconsistent numbers of samples: [40, 39]"
    package_refuses(cls, SMALL, X, labels[:-1], ValueError, message, data)


# ---------------------------------------------------------------------------
# Wrong column count at prediction

# (columns of the model, probe rows, columns the message names)
WRONG_COLUMNS = {
    "no column": (3, lambda X: np.zeros((5, 0)), 0),
    "one column": (3, lambda X: np.zeros((5, 1)), 1),
    "two columns": (3, lambda X: X[:, :2], 2),
    "four columns": (3, lambda X: np.hstack([X, X[:, :1]]), 4),
    "sixty columns": (3, lambda X: np.zeros((5, 60)), 60),
    "vector": (3, lambda X: X[:, 0].copy(), 1),
    "list": (3, lambda X: list(X[:, 0]), 1),
    "no rows of two columns": (3, lambda X: np.empty((0, 2)), 2),
    "model of no column": (0, lambda X: np.zeros((5, 1)), 1),
    "model of no column, three columns": (0, lambda X: X, 3),
}


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("fit_cols, make_probe, got", WRONG_COLUMNS.values(), ids=WRONG_COLUMNS.keys())
def test_wrong_column_count_at_prediction(cls, fit_cols, make_probe, got, data):
    X, y = data
    # A model without columns has no rounds, so no stage to apply.
    model = fitted_native(cls, X[:, :fit_cols], y, n_rounds=2 if fit_cols else 0)
    before = snapshot(model, X[:, :fit_cols])
    ops = prediction_ops(model, stage=1) if fit_cols else [model.predict]
    for op in ops:
        with pytest.raises(ValueError) as info:
            op(make_probe(X))
        assert str(info.value) == f"X has {got} features, but the model was fitted on {fit_cols} features"
    assert snapshot(model, X[:, :fit_cols]) == before


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_wrong_column_count_at_prediction(cls, data):
    X, y = data
    model = fitted_package(cls, X, y)
    for cols in (1, 2, 4):
        for method in package_prediction_ops(model):
            with pytest.raises(ValueError) as info:
                method(np.zeros((5, cols)))
            assert str(info.value) == f"X has {cols} features, but {cls.__name__} is expecting 3 features as input."


# ---------------------------------------------------------------------------
# Out-of-range configuration values

# (field, value, message) refused by the native fit before anything changes.
# The package refuses all of these values itself, at parameter validation.
REFUSED_SETTINGS = [
    ("n_rounds", -1, "n_rounds must be >= 0, got -1"),
    ("n_rounds", INT32_MIN, f"n_rounds must be >= 0, got {INT32_MIN}"),
    ("n_rounds", MAX_ROUNDS + 1, f"n_rounds must be <= {MAX_ROUNDS}, got {MAX_ROUNDS + 1}"),
    ("n_rounds", INT32_MAX, f"n_rounds must be <= {MAX_ROUNDS}, got {INT32_MAX}"),
    ("orma_inner_rounds", -1, "orma_inner_rounds must be >= 0, got -1"),
    (
        "orma_inner_rounds",
        MAX_ORMA_INNER_ROUNDS + 1,
        f"orma_inner_rounds must be <= {MAX_ORMA_INNER_ROUNDS}, got {MAX_ORMA_INNER_ROUNDS + 1}",
    ),
    ("orma_inner_rounds", INT32_MAX, f"orma_inner_rounds must be <= {MAX_ORMA_INNER_ROUNDS}, got {INT32_MAX}"),
    (
        "partition_inner_rounds",
        MAX_PARTITION_INNER_ROUNDS + 1,
        f"partition_inner_rounds must be <= {MAX_PARTITION_INNER_ROUNDS}, got {MAX_PARTITION_INNER_ROUNDS + 1}",
    ),
    (
        "partition_inner_rounds",
        INT32_MAX,
        f"partition_inner_rounds must be <= {MAX_PARTITION_INNER_ROUNDS}, got {INT32_MAX}",
    ),
    ("learning_rate", math.nan, "learning_rate must be finite, got nan"),
    ("learning_rate", -math.nan, "learning_rate must be finite, got -nan"),
    ("learning_rate", math.inf, "learning_rate must be finite, got inf"),
    ("learning_rate", -math.inf, "learning_rate must be finite, got -inf"),
    ("alpha", math.nan, "alpha must be finite, got nan"),
    ("alpha", math.inf, "alpha must be finite, got inf"),
    ("alpha", -math.inf, "alpha must be finite, got -inf"),
    ("y_weight", math.nan, "y_weight must be finite and within the range of a 32-bit float, got nan"),
    ("y_weight", math.inf, "y_weight must be finite and within the range of a 32-bit float, got inf"),
    ("y_weight", 1e300, "y_weight must be finite and within the range of a 32-bit float, got 1e+300"),
    ("y_weight", -1e39, "y_weight must be finite and within the range of a 32-bit float, got -1e+39"),
    # The double just above the largest float.
    (
        "y_weight",
        float(np.nextafter(FLOAT32_MAX, math.inf)),
        "y_weight must be finite and within the range of a 32-bit float, got 3.402823466385289e+38",
    ),
]
REFUSED_IDS = [f"{field}={value}" for field, value, _ in REFUSED_SETTINGS]


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("field, value, message", REFUSED_SETTINGS, ids=REFUSED_IDS)
def test_out_of_range_settings_are_refused(cls, field, value, message, data):
    X, y = data
    labels = targets(cls, y)
    native_refuses(cls, {field: value}, X, labels, ValueError, message, data)
    # Refused before the data is looked at, whatever the data.
    native_refuses(cls, {field: value}, X[:0], labels[:0], ValueError, message, data)
    native_refuses(cls, {field: value}, with_value(X, (3, 0), np.nan), labels, ValueError, message, data)
    # And whatever the rounds.
    if field != "n_rounds":
        native_refuses(cls, {field: value, "n_rounds": 0}, X, labels, ValueError, message, data)


@pytest.mark.parametrize("cls", NATIVE)
def test_largest_accepted_settings(cls, data):
    X, y = data
    labels = targets(cls, y)
    # Thirty partitioners per round on rows too few to split: one partition each.
    model = cls(make_cfg(n_rounds=1, orma_inner_rounds=MAX_ORMA_INNER_ROUNDS)).fit(X[:20], labels[:20])
    assert model.get_stage_partition_ids(0) == [0] * 20
    model = fitted_native(cls, X, y, n_rounds=1, partition_inner_rounds=MAX_PARTITION_INNER_ROUNDS)
    assert np.all(np.isfinite(model.predict(X)))
    # The largest y_weight a float holds, and the largest finite rates.
    largest = float(np.finfo(np.float64).max)
    for fields in (
        {"y_weight": FLOAT32_MAX},
        {"y_weight": -FLOAT32_MAX},
        {"learning_rate": largest},
        {"alpha": largest},
    ):
        assert fitted_native(cls, X, y, **fields).n_stages() == 2
    # The most rounds: accepted, then the one-row data stops the fit.
    most = cls(make_cfg(n_rounds=MAX_ROUNDS))
    with pytest.raises(ValueError, match=r"^Need at least 2 samples$"):
        most.fit(X[:1], labels[:1])


# The start of the package's InvalidParameterError message for each parameter:
# "The '<field>' parameter of <class> must be <constraint>". The ranges of the
# limited counts are the native limits.
PACKAGE_CONSTRAINTS = {
    "n_rounds": f"an int in the range [0, {MAX_ROUNDS}]",
    "learning_rate": "a float in the range [0.0, 10000.0]",
    "y_weight": "a float in the range [0.0, 1.0]",
    "orma_min_samples_leaf": f"a int among {{-1}} or an int in the range [1, {INT32_MAX}]",
    "orma_n_partitions": f"a int among {{-1}} or an int in the range [1, {INT32_MAX}]",
    "base_learner": "a str among",
    "alpha": "a float in the range [0.0, inf)",
    "min_samples_partition": f"an int in the range [1, {INT32_MAX}]",
    "partition_inner_rounds": f"an int in the range [1, {MAX_PARTITION_INNER_ROUNDS}]",
    "orma_inner_rounds": f"an int in the range [1, {MAX_ORMA_INNER_ROUNDS}]",
    "refit_interval": f"an int in the range [0, {INT32_MAX}]",
    "orma_model": "a str among",
    "use_coop_weights": "an instance of 'bool' or an instance of 'numpy.bool'",
    "use_t_feature": "an instance of 'bool' or an instance of 'numpy.bool'",
    "split_thresholds": "a str among",
    "bounded_extrapolation": "an instance of 'bool' or an instance of 'numpy.bool'",
    "residual_target": "a str among",
    "min_split_gain": "a float in the range [0.0, inf)",
    "standardize": "an instance of 'bool' or an instance of 'numpy.bool'",
    "auto_sizing": "a str among",
    "missing_indicators": "an instance of 'bool' or an instance of 'numpy.bool'",
    "early_stopping": "a str among {'auto'} or an instance of 'bool'",
    "scoring": "an instance of 'str', a callable or None",
    "validation_fraction": "a float in the range (0.0, 1.0), an int in the range [1, inf) or None",
    "n_iter_no_change": "an int in the range [1, inf)",
    "tol": "a float in the range [0.0, inf)",
    "random_state": f"an int in the range [0, {INT32_MAX}] or None",
    "verbose": "an int in the range [0, inf), an instance of 'bool' or an instance of 'numpy.bool'",
}


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("field, value, message", REFUSED_SETTINGS, ids=REFUSED_IDS)
def test_package_out_of_range_settings(cls, field, value, message, data):
    X, y = data
    package_refuses(cls, {field: value}, X, targets(cls, y), InvalidParameterError, package_message(cls, field), data)


# (field, value) the package refuses at parameter validation although the
# native fit takes them or has no such field (besides REFUSED_SETTINGS and
# ACTING_LIKE, which it refuses too).
PACKAGE_REFUSED = [
    ("n_rounds", 2.0),
    ("learning_rate", -0.1),
    ("learning_rate", 10_001.0),
    ("learning_rate", 1e308),
    ("y_weight", 1.5),
    ("orma_n_partitions", -2),
    ("alpha", -1.0),
    ("base_learner", "Ridge"),
    ("partition_inner_rounds", 0),
    ("orma_model", "ORMA"),
    ("use_coop_weights", "yes"),
    ("use_t_feature", 1),
    ("split_thresholds", "Bins"),
    ("bounded_extrapolation", "yes"),
    ("residual_target", "abs"),
    ("min_split_gain", -1.0),
    ("standardize", 1),
    ("auto_sizing", "GAIN"),
    ("missing_indicators", "yes"),
    ("random_state", -1),
    ("random_state", INT32_MAX + 1),
    ("random_state", np.random.RandomState(0)),
    ("early_stopping", "yes"),
    ("scoring", 1),
    ("validation_fraction", 0.0),
    ("validation_fraction", 1.0),
    ("n_iter_no_change", 0),
    ("tol", -1e-3),
    ("verbose", -1),
    ("verbose", "yes"),
]


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("field, value", PACKAGE_REFUSED, ids=[f"{f}={v!r}" for f, v in PACKAGE_REFUSED])
def test_package_invalid_parameters(cls, field, value, data):
    X, y = data
    package_refuses(cls, {field: value}, X, targets(cls, y), InvalidParameterError, package_message(cls, field), data)


# (field, value, the value it acts like, other fields): values the native fit
# accepts although they lie outside what the setting means. The package
# refuses every one of them with InvalidParameterError naming the field.
ACTING_LIKE = [
    ("orma_n_partitions", 0, -1, {}),
    ("orma_n_partitions", INT32_MIN, -1, {}),
    ("orma_min_samples_leaf", 0, 20, {"orma_n_partitions": 4}),
    ("orma_min_samples_leaf", -7, 20, {"orma_n_partitions": 4}),
    ("min_samples_partition", 0, 1, {}),
    ("min_samples_partition", INT32_MIN, 1, {}),
    ("refit_interval", -1, 0, {}),
    ("refit_interval", INT32_MIN, 0, {}),
    ("orma_inner_rounds", 0, 1, {}),
    ("base_learner", "Lasso", "ridge", {}),
    ("base_learner", "", "ridge", {}),
    ("orma_model", "TIRA", "orma", {}),
    ("y_weight", -0.5, 0.0, {}),
    ("random_state", INT32_MIN, 0, {}),
]
ACTING_IDS = [f"{field}={value!r}" for field, value, _, _ in ACTING_LIKE]


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("field, value, same, others", ACTING_LIKE, ids=ACTING_IDS)
def test_odd_settings_act_like_valid_ones(cls, field, value, same, others, data):
    X, y = data
    odd = fitted_native(cls, X, y, **others, **{field: value})
    assert snapshot(odd, X) == snapshot(fitted_native(cls, X, y, **others, **{field: same}), X)


@pytest.mark.parametrize("cls", NATIVE)
def test_odd_settings_with_their_own_meaning(cls, data):
    X, y = data
    # No inner round: every partition's model is zero, no prediction moves.
    for rounds in (0, -1, INT32_MIN):
        model = fitted_native(cls, X, y, partition_inner_rounds=rounds)
        assert all(
            c.coef == [0.0] * 3 and c.intercept == 0.0 and not c.fallback
            for k in range(2)
            for c in model.get_stage_coeffs(k)
        )
        assert np.array_equal(model.predict(X), fitted_native(cls, X, y, n_rounds=0).predict(X))
    # A negative learning rate steps against the gradient, a negative alpha
    # loosens the fit instead of tightening it, a y_weight above 1 weighs the
    # synthetic split target negatively. Each gives a model.
    for fields in (
        {"learning_rate": -0.5},
        {"alpha": -0.5},
        {"alpha": -0.5, "base_learner": "lasso"},
        {"y_weight": 3.0},
    ):
        model = fitted_native(cls, X, y, **fields)
        assert model.n_stages() == 2 and np.all(np.isfinite(model.predict(X)))


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("field, value, same, others", ACTING_LIKE, ids=ACTING_IDS)
def test_package_refuses_odd_settings(cls, field, value, same, others, data):
    X, y = data
    package_refuses(
        cls, {**others, field: value}, X, targets(cls, y), InvalidParameterError, package_message(cls, field), data
    )


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("n_jobs", [0, 1.5, "2"])
def test_package_refuses_bad_n_jobs(cls, n_jobs, data):
    # Threads are the package's and the engine's alone (the native classes
    # run on one thread); 0 threads means nothing.
    X, y = data
    message = (
        f"The 'n_jobs' parameter of {cls.__name__} must be an int in the range [-2147483647, -1], "
        f"an int in the range [1, 2147483647] or None. Got {n_jobs!r} instead."
    )
    fitted = fitted_package(cls, X, y)
    before = fitted.to_bytes()
    for model in (cls(n_jobs=n_jobs), fitted.set_params(n_jobs=n_jobs)):
        with pytest.raises(InvalidParameterError) as info:
            model.fit(X, targets(cls, y))
        assert str(info.value) == message
    assert fitted.to_bytes() == before
    with pytest.raises(ValueError, match=r"^n_jobs must be None, >= 1 or <= -1, got 0$"):
        _engine.Options(n_jobs=0)
    booster = _engine.Booster(_engine.Options(n_rounds=1)).fit(X, y)
    with pytest.raises(ValueError, match=r"^n_jobs must be None, >= 1 or <= -1, got 0$"):
        booster.predict_raw(X, n_jobs=0)


# (Python type of the field, a value of another type) that assigning to a
# TessaformConfig field of that type refuses.
WRONG_TYPES = [
    (int, 2.5),
    (int, 1.0),
    (int, INT32_MAX + 1),
    (int, INT32_MIN - 1),
    (int, "3"),
    (int, None),
    (float, "0.5"),
    (float, None),
    (str, 3),
    (str, None),
    (bool, "True"),
    (bool, ""),
]
CONFIG_FIELDS = [name for name in dir(TessaformConfig()) if not name.startswith("_")]
FIELDS_OF_TYPE = {
    kind: [name for name in CONFIG_FIELDS if type(getattr(TessaformConfig(), name)) is kind]
    for kind in (int, float, str, bool)
}


@pytest.mark.parametrize("kind, value", WRONG_TYPES, ids=[f"{k.__name__}={v!r}" for k, v in WRONG_TYPES])
def test_settings_of_the_wrong_type(kind, value):
    assert FIELDS_OF_TYPE[kind]
    for field in FIELDS_OF_TYPE[kind]:
        cfg = make_cfg()
        before = repr(cfg), getattr(cfg, field)
        with pytest.raises(TypeError, match=CONVERSION_FAILED):
            setattr(cfg, field, value)
        assert (repr(cfg), getattr(cfg, field)) == before, field


@pytest.mark.parametrize("cls", PACKAGE)
def test_settings_of_the_wrong_type_in_the_package(cls):
    message = f"{package_message(cls, 'n_rounds')}. Got 2.5 instead."
    with pytest.raises(InvalidParameterError, match=re.escape(message)):
        cls(n_rounds=2.5).fit(np.eye(4), [0, 1, 0, 1])


# ---------------------------------------------------------------------------
# Too many combined partition ids

# Six partitioners per round with up to 50 partitions each: 50**6 > 2**31.
# On 40 rows (at most 20 partitions each, 20**6 < 2**31) a fit succeeds.
TOO_MANY = dict(n_rounds=2, orma_inner_rounds=6, orma_n_partitions=50, orma_min_samples_leaf=2)


@pytest.mark.parametrize("cls", NATIVE)
def test_too_many_combined_partition_ids_are_refused(cls, data):
    X, y = make_data(n=300, seed=5)
    message = (
        "the partitions of 6 partitioners per round combine to more than 2^31 - 1 partition ids; "
        "lower orma_inner_rounds or orma_n_partitions"
    )
    assert TOO_MANY_IDS in message
    native_refuses(cls, TOO_MANY, X, targets(cls, y), ValueError, message, data)
    assert fitted_native(cls, *data, **TOO_MANY).n_stages() == 2


@pytest.mark.parametrize("cls", NATIVE)
def test_combined_ids_just_below_the_limit_are_accepted(cls):
    # Five partitioners of up to 50 partitions: 50**5 < 2**31 - 1.
    X, y = make_data(n=300, seed=5)
    model = cls(make_cfg(n_rounds=1, orma_inner_rounds=5, orma_n_partitions=50, orma_min_samples_leaf=2))
    model.fit(X, targets(cls, y))
    ids = model.get_stage_partition_ids(0)
    assert max(ids) >= 50**4  # the top digit is in use
    assert model.apply_stage(0, X) == ids
    assert np.all(np.isfinite(model.predict(X)))


def test_failure_in_a_later_round_leaves_regressor_unchanged():
    # With ten partitioners per round and residual-driven primaries, the
    # combined ids of this data stay below 2^31 in rounds 0 and 1 and exceed
    # it in round 2: the fit fails after two stages were already built.
    fields = dict(
        orma_inner_rounds=10, orma_n_partitions=1000, orma_min_samples_leaf=4, y_weight=1.0, learning_rate=1.0
    )
    rng = np.random.default_rng(1)
    X = rng.normal(size=(100, 2))
    y = 3.0 * np.sin(3.0 * X[:, 0]) + rng.normal(size=100)
    assert CppTessaformRegressor(make_cfg(n_rounds=2, **fields)).fit(X, y).n_stages() == 2

    X_other = np.random.default_rng(7).normal(size=(30, 2))
    native_refuses(
        CppTessaformRegressor,
        dict(n_rounds=3, **fields),
        X,
        y,
        ValueError,
        re.compile(re.escape(TOO_MANY_IDS)),
        (X_other, X_other[:, 0]),
    )


# ---------------------------------------------------------------------------
# Stage index out of range

# (stage index, what a model of 2 stages does with it: None for accepted,
# else the exception and its message)
NATIVE_STAGE_INDICES = [
    (1, None),
    (np.int64(1), None),
    (2, (IndexError, "^stage_idx out of range$")),
    (3, (IndexError, "^stage_idx out of range$")),
    (-1, (IndexError, "^stage_idx out of range$")),
    (-5, (IndexError, "^stage_idx out of range$")),
    (INT32_MIN, (IndexError, "^stage_idx out of range$")),
    (INT32_MAX, (IndexError, "^stage_idx out of range$")),
    (1.0, (TypeError, CONVERSION_FAILED)),
    ("0", (TypeError, CONVERSION_FAILED)),
    (None, (TypeError, CONVERSION_FAILED)),
    (INT32_MAX + 1, (TypeError, CONVERSION_FAILED)),
    (INT32_MIN - 1, (TypeError, CONVERSION_FAILED)),
]


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("k, refusal", NATIVE_STAGE_INDICES, ids=[repr(k) for k, _ in NATIVE_STAGE_INDICES])
def test_stage_index_out_of_range(cls, k, refusal, data):
    X, y = data
    model = fitted_native(cls, X, y)
    before = snapshot(model, X)
    if refusal is None:
        operations = [model.get_stage_coeffs, model.get_stage_partition_ids, lambda k: model.apply_stage(k, X)]
        for operation in operations:
            assert repr(operation(k)) == repr(operation(int(k)))
    else:
        # A probe of the wrong column count: the stage index is checked first.
        narrow = X[:, :1]
        operations = [model.get_stage_coeffs, model.get_stage_partition_ids, lambda k: model.apply_stage(k, narrow)]
        for operation in operations:
            with pytest.raises(refusal[0], match=refusal[1]):
                operation(k)
    assert snapshot(model, X) == before


@pytest.mark.parametrize("cls", NATIVE)
def test_stage_index_out_of_range_without_stages(cls, data):
    X, y = data
    model = fitted_native(cls, X, y, n_rounds=0)
    assert model.is_fitted() and model.n_stages() == 0
    for operation in (model.get_stage_coeffs, model.get_stage_partition_ids, lambda k: model.apply_stage(k, X)):
        with pytest.raises(IndexError, match=r"^stage_idx out of range$"):
            operation(0)


# (stage index, what a model of 2 stages does with it: the stage it names,
# or the exception and its message)
PACKAGE_STAGE_INDICES = [
    (-1, 1),
    (np.int64(-2), 0),
    (2, (IndexError, "^stage index 2 out of range for a model with 2 stages$")),
    (-3, (IndexError, "^stage index -3 out of range for a model with 2 stages$")),
    (2**40, (IndexError, f"^stage index {2**40} out of range for a model with 2 stages$")),
    (1.0, (TypeError, "^'float' object cannot be interpreted as an integer$")),
]


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("k, outcome", PACKAGE_STAGE_INDICES, ids=[repr(k) for k, _ in PACKAGE_STAGE_INDICES])
def test_package_stage_index_out_of_range(cls, k, outcome, data):
    X, y = data
    model = fitted_package(cls, X, y)
    if isinstance(outcome, int):
        got, want = model.get_stage_coefficients(k), model.get_stage_coefficients(outcome)
        assert got.keys() == want.keys()
        assert all(np.array_equal(got[name], want[name]) for name in got)
    else:
        with pytest.raises(outcome[0], match=outcome[1]):
            model.get_stage_coefficients(k)


# ---------------------------------------------------------------------------
# Use before fit


@pytest.mark.parametrize("cls", NATIVE)
def test_use_before_fit(cls, data):
    X, _ = data
    model = cls()
    assert not model.is_fitted() and model.n_stages() == 0
    # Probes of the wrong column count too: the fitted state is checked first.
    for probe in (X, X[:, :1]):
        predictions = [model.predict] + ([model.predict_proba] if cls is CppTessaformClassifier else [])
        for method in predictions:
            with pytest.raises(RuntimeError, match=r"^model not fitted$"):
                method(probe)
        for operation in (
            model.get_stage_coeffs,
            model.get_stage_partition_ids,
            lambda k, probe=probe: model.apply_stage(k, probe),
        ):
            with pytest.raises(IndexError, match=r"^stage_idx out of range$"):
                operation(0)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_use_before_fit(cls, data):
    X, _ = data
    model = cls()
    methods = package_prediction_ops(model) + [lambda X: model.get_stage_coefficients(0)]
    message = (
        f"This {cls.__name__} instance is not fitted yet. Call 'fit' with appropriate arguments "
        "before using this estimator."
    )
    for method in methods:
        with pytest.raises(NotFittedError) as info:
            method(X)
        assert str(info.value) == message


@pytest.mark.parametrize("cls", [*NATIVE, TessaformConfig])
def test_object_created_without_init(cls, data):
    X, y = data
    message = f"^_tessaform_cpp.{cls.__name__} object was created without __init__ and holds no value$"
    blank = cls.__new__(cls)
    uses = [repr]
    if cls is TessaformConfig:
        uses += [
            lambda c: c.n_rounds,
            lambda c: c.base_learner,
            lambda c: setattr(c, "alpha", 2.0),
            lambda c: CppTessaformRegressor(c),
        ]
    else:
        uses += [
            lambda m: m.fit(X, targets(cls, y)),
            lambda m: m.predict(X),
            lambda m: m.is_fitted(),
            lambda m: m.n_stages(),
            lambda m: m.get_stage_coeffs(0),
            lambda m: m.apply_stage(0, X),
        ]
    for use in uses:
        with pytest.raises(TypeError, match=message):
            use(blank)
    # Initialised late, the object works like any other.
    blank.__init__()
    assert repr(blank) == repr(cls())


def test_coefficient_record_created_without_init(data):
    record = PartitionCoeffs.__new__(PartitionCoeffs)
    message = "^_tessaform_cpp.PartitionCoeffs object was created without __init__ and holds no value$"
    for use in (repr, lambda r: r.coef, lambda r: r.partition_id, lambda r: r.fallback):
        with pytest.raises(TypeError, match=message):
            use(record)
    # It has no constructor, called directly or late.
    for construct in (PartitionCoeffs, record.__init__):
        with pytest.raises(TypeError, match="No constructor defined"):
            construct()


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_object_created_without_init(cls, data):
    X, _ = data
    blank = cls.__new__(cls)
    with pytest.raises(NotFittedError):
        blank.predict(X)


# ---------------------------------------------------------------------------
# Classifier targets


@pytest.mark.parametrize("label", [0.3, 0.02, 5.0, -3.0])
def test_classifier_targets_native_any_finite(label, data):
    # Without rounds the probability is the start score's: the logit of the
    # mean target, the mean clamped to (0, 1) and the logit to [-4, 4].
    X, _ = data
    labels = np.full(40, label)
    model = CppTessaformClassifier(make_cfg(n_rounds=0)).fit(X, labels)
    expected = 1.0 / (1.0 + math.exp(-classifier_start_score(labels)))
    np.testing.assert_allclose(model.predict_proba(X), expected, rtol=1e-12)
    assert model.predict(X).tolist() == [1.0 if expected >= 0.5 else 0.0] * 40


def test_classifier_targets_native_soft_labels(data):
    X, y = data
    soft = np.clip(0.5 + 0.2 * y, 0.0, 1.0)
    soft[:10] = 0.3
    model = CppTessaformClassifier(make_cfg(**SMALL)).fit(X, soft)
    proba = model.predict_proba(X)
    assert model.is_fitted() and model.n_stages() == 2
    assert np.all((proba >= 0.0) & (proba <= 1.0))


@pytest.mark.parametrize(
    "make_y, message",
    [
        (
            lambda y: np.zeros(40),
            "TessaformClassifier needs samples of at least 2 classes in the data, but the "
            "data contains only one class: 0.0",
        ),
        (
            lambda y: np.full(40, "only"),
            "TessaformClassifier needs samples of at least 2 classes in the data, "
            "but the data contains only one class: 'only'",
        ),
        (
            lambda y: np.full(40, 4),
            "TessaformClassifier needs samples of at least 2 classes in the data, but the "
            "data contains only one class: 4",
        ),
        (lambda y: np.r_[np.arange(39) % 3, np.nan], "Input y contains NaN."),
        (lambda y: np.array(["a", "b", "c"] * 13 + [np.nan], dtype=object), "Input contains NaN"),
        (lambda y: np.arange(40).reshape(20, 2) % 3, "y should be a 1d array, got an array of shape (20, 2) instead."),
        (lambda y: y, "Unknown label type: continuous."),
    ],
    ids=[
        "one class",
        "one string class",
        "one int class",
        "NaN among three classes",
        "NaN among strings",
        "two columns",
        "continuous",
    ],
)
def test_classifier_targets(make_y, message, data):
    X, y = data
    package_refuses(TessaformClassifier, SMALL, X, make_y(y), ValueError, message, (X, targets(TessaformClassifier, y)))


# (make the eval set from X and the targets, early_stopping, message): eval
# sets fit refuses before it fits anything.
EVAL_SET_REFUSALS = {
    "early stopping off": (
        lambda X, t: (X, t),
        False,
        "fit was given an eval_set while early_stopping is False; set early_stopping to True or 'auto' to stop on it",
    ),
    "not a pair": (
        lambda X, t: (X,),
        True,
        "eval_set must be a pair (X_val, y_val) or a triple (X_val, y_val, sample_weight_val)",
    ),
    "another column count": (
        lambda X, t: (X[:, :2], t),
        True,
        "X has 2 features, but {cls} is expecting 3 features as input.",
    ),
    "lengths differ": (
        lambda X, t: (X, t[:-1]),
        True,
        "Found input variables with inconsistent numbers of samples: [40, 39]",
    ),
    "infinity in X_val": (
        lambda X, t: (with_value(X, (0, 0), np.inf), t),
        True,
        "Input X contains infinity or a value too large for dtype('float64').",
    ),
    "NaN label": (lambda X, t: (X, with_value(t.astype(np.float64), 0, np.nan)), True, "Input y contains NaN."),
}


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("make_eval, early_stopping, message", EVAL_SET_REFUSALS.values(), ids=EVAL_SET_REFUSALS.keys())
def test_package_bad_eval_set(cls, make_eval, early_stopping, message, data):
    X, y = data
    t = targets(cls, y)
    package_refuses(
        cls,
        {**SMALL, "early_stopping": early_stopping},
        X,
        t,
        ValueError,
        message.format(cls=cls.__name__),
        data,
        eval_set=make_eval(X, t),
    )


def test_package_bad_eval_set_unknown_label(data):
    X, y = data
    t = targets(TessaformClassifier, y)
    package_refuses(
        TessaformClassifier,
        {**SMALL, "early_stopping": True},
        X,
        t,
        ValueError,
        "eval_set has labels the training data does not have: [7.0]",
        data,
        eval_set=(X, with_value(t, 0, 7.0)),
    )


# (make the weights from the row count, message): sample weights fit refuses.
SAMPLE_WEIGHT_REFUSALS = {
    "negative": (lambda n: np.full(n, -1.0), "Negative values in data passed to `sample_weight`."),
    "NaN": (lambda n: with_value(np.ones(n), 0, np.nan), "Input sample_weight contains NaN."),
    "infinity": (
        lambda n: with_value(np.ones(n), 0, np.inf),
        "Input sample_weight contains infinity or a value too large for dtype('float64').",
    ),
    "all zero": (lambda n: np.zeros(n), "Sample weights must contain at least one non-zero number."),
    "wrong length": (lambda n: np.ones(n - 1), "sample_weight.shape == (39,), expected (40,)!"),
    "two columns": (lambda n: np.ones((n, 2)), "Sample weights must be 1D array or scalar, got 2D array."),
}


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("make_w, message", SAMPLE_WEIGHT_REFUSALS.values(), ids=SAMPLE_WEIGHT_REFUSALS.keys())
def test_package_bad_sample_weight(cls, make_w, message, data):
    X, y = data
    package_refuses(cls, SMALL, X, targets(cls, y), ValueError, message, data, sample_weight=make_w(len(y)))


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.zeros(40), "sample_weight must be positive and finite (drop the rows of weight 0)"),
        (with_value(np.ones(40), 3, np.nan), "sample_weight must be positive and finite (drop the rows of weight 0)"),
        (np.ones(39), "X has 40 rows but sample_weight has 39 values"),
    ],
    ids=["zero", "NaN", "wrong length"],
)
def test_engine_bad_sample_weight(weights, message, data):
    X, y = data
    booster = _engine.Booster(_engine.Options(n_rounds=2))
    with pytest.raises(ValueError) as info:
        booster.fit(X, y, weights)
    assert str(info.value) == message
    assert not booster.fitted
