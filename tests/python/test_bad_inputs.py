"""Every kind of bad input, and exactly what the user gets for it, from the
native classes and from the scikit-learn estimators. Each row of the table
in docs/bad_inputs.md names the tests here that back it.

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
from conftest import FIXED_MODULE_RULES, fixed_module_rules, native_twin
from native_inputs import (
    FLOAT32_MAX,
    INT32_MAX,
    INT32_MIN,
    MAX_ORMA_INNER_ROUNDS,
    MAX_PARTITION_INNER_ROUNDS,
    MAX_ROUNDS,
    fit_error,
    make_cfg,
    snapshot,
)
from tessaform import TessaformClassifier, TessaformRegressor

NATIVE = [CppTessaformRegressor, CppTessaformClassifier]
PACKAGE = [TessaformRegressor, TessaformClassifier]
SMALL = dict(n_rounds=2, orma_n_partitions=4, orma_min_samples_leaf=8)
CONVERSION_FAILED = "incompatible function arguments"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 3))
    y = X[:, 0] + np.sin(2.0 * X[:, 1]) + 0.1 * rng.normal(size=40)
    return X, y


def targets(cls, y):
    """Regression targets as they are, 0/1 labels for the classifiers."""
    return (y > np.median(y)).astype(float) if cls in (CppTessaformClassifier, TessaformClassifier) else y


def fitted_native(cls, X, y, **fields):
    return cls(make_cfg(**{**SMALL, **fields})).fit(X, targets(cls, y))


def fitted_package(cls, X, y, **params):
    return cls(**{**SMALL, **params}).fit(X, targets(cls, y))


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
    assert not unfitted.is_fitted() and unfitted.n_stages() == 0
    if fitted is not None:
        assert snapshot(fitted, X0) == before


def package_refuses(cls, params, X, y, exc, message, data):
    """The package's fit raises `exc` whose message starts with `message`,
    leaving an unfitted and a fitted estimator unchanged."""
    X0, y0 = data
    unfitted = cls(**params)
    fitted = fitted_package(cls, X0, y0)
    before = fitted.predict(X0)
    fitted.set_params(**params)
    for model in (unfitted, fitted):
        with pytest.raises(exc) as info:
            model.fit(X, y)
        assert str(info.value).startswith(message), str(info.value)
    assert not hasattr(unfitted, "booster_")
    assert np.array_equal(fitted.predict(X0), before)


# ---------------------------------------------------------------------------
# Wrong shapes


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize(
    "make_X",
    [lambda X: X[:, :, None], lambda X: 1.5, lambda X: "X"],
    ids=["three-dimensional", "scalar", "string"],
)
def test_x_neither_vector_nor_matrix(cls, make_X, data):
    X, y = data
    native_refuses(cls, SMALL, make_X(X), targets(cls, y), TypeError, re.compile(CONVERSION_FAILED), data)
    model = fitted_native(cls, X, y)
    with pytest.raises(TypeError, match=CONVERSION_FAILED):
        model.predict(make_X(X))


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
    # A model of three features refuses a vector: it is one feature.
    with pytest.raises(ValueError, match="^X has 1 features, but the model was fitted on 3 features$"):
        fitted_native(cls, X, y).predict(X[0])


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_one_dimensional_x_is_refused(cls, data):
    X, y = data
    package_refuses(cls, SMALL, X[:, 0], targets(cls, y), ValueError, "Expected 2D array, got 1D array instead:", data)
    model = fitted_package(cls, X, y)
    with pytest.raises(ValueError, match="^Expected 2D array, got 1D array instead:"):
        model.predict(X[0])


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize(
    "make_y", [lambda y: np.c_[y, y], lambda y: y[None, :]], ids=["two columns", "one row"]
)
def test_y_not_a_vector(cls, make_y, data):
    X, y = data
    native_refuses(cls, SMALL, X, make_y(targets(cls, y)), TypeError, re.compile(CONVERSION_FAILED), data)
    # A single column is a vector.
    column = fitted_native(cls, X, targets(cls, y)[:, None])
    assert snapshot(column, X) == snapshot(fitted_native(cls, X, y), X)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_y_not_a_vector(cls, data):
    X, y = data
    labels = targets(cls, y)
    package_refuses(
        cls, SMALL, X, np.c_[labels, labels], ValueError,
        "y should be a 1d array, got an array of shape (40, 2) instead.", data,
    )
    with pytest.warns(DataConversionWarning, match="A column-vector y was passed when a 1d array was expected"):
        column = fitted_package(cls, X, labels[:, None])
    assert np.array_equal(column.predict(X), fitted_package(cls, X, labels).predict(X))


# ---------------------------------------------------------------------------
# Wrong dtype


@pytest.mark.parametrize("cls", NATIVE)
def test_wrong_dtype(cls, data):
    X, y = data
    labels = targets(cls, y)
    for bad in (np.full(X.shape, "a"), [[1.0, "a", 2.0]] * 40, [[1.0, [2.0], 3.0]] * 40):
        native_refuses(cls, SMALL, bad, labels, TypeError, re.compile(CONVERSION_FAILED), data)
    # Objects that convert to NaN are caught as NaN.
    native_refuses(cls, SMALL, np.full(X.shape, None), labels, ValueError, "X contains NaN or infinity", data)
    # Numbers of any dtype, and strings of numbers, are converted to float64.
    reference = snapshot(fitted_native(cls, X, y), X)
    for same in (X.astype(np.float64).astype(str), X.astype(np.longdouble), X.astype(">f8")):
        assert snapshot(fitted_native(cls, same, y), X) == reference
    ints = np.round(X * 10).astype(np.int32)
    assert snapshot(fitted_native(cls, ints, y), X) == snapshot(fitted_native(cls, ints.astype(float), y), X)
    # Complex values lose their imaginary part, with NumPy's warning; as an
    # error the warning makes the conversion fail.
    with pytest.warns(ComplexWarning):
        assert snapshot(fitted_native(cls, X + 1j, y), X) == reference
    with warnings.catch_warnings():
        warnings.simplefilter("error", ComplexWarning)
        native_refuses(cls, SMALL, X + 1j, labels, TypeError, re.compile(CONVERSION_FAILED), data)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_wrong_dtype(cls, data):
    X, y = data
    labels = targets(cls, y)
    package_refuses(cls, SMALL, np.full(X.shape, "a"), labels, ValueError, "could not convert string to float:", data)
    package_refuses(cls, SMALL, X + 1j, labels, ValueError, "Complex data not supported", data)
    package_refuses(cls, SMALL, np.full(X.shape, None), labels, ValueError, "Input X contains NaN.", data)
    reference = fitted_package(cls, X, y).predict(X)
    assert np.array_equal(fitted_package(cls, X.astype(str), y).predict(X), reference)


# ---------------------------------------------------------------------------
# NaN and infinity


NON_FINITE = [np.nan, np.inf, -np.inf]


def _with(a, index, value):
    a = np.array(a, dtype=float)
    a[index] = value
    return a


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("value", NON_FINITE, ids=str)
def test_non_finite_at_fit(cls, value, data):
    X, y = data
    labels = targets(cls, y)
    native_refuses(cls, SMALL, _with(X, (5, 1), value), labels, ValueError, "X contains NaN or infinity", data)
    native_refuses(cls, SMALL, X, _with(labels, 7, value), ValueError, "y contains NaN or infinity", data)
    # Also with no rounds, where nothing else would look at the values.
    native_refuses(cls, {"n_rounds": 0}, X, _with(labels, 7, value), ValueError, "y contains NaN or infinity", data)


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("value", NON_FINITE, ids=str)
def test_package_non_finite_at_fit(cls, value, data):
    X, y = data
    labels = targets(cls, y)
    what = "NaN" if math.isnan(value) else "infinity or a value too large for dtype('float64')"
    package_refuses(cls, SMALL, _with(X, (5, 1), value), labels, ValueError, f"Input X contains {what}.", data)
    package_refuses(cls, SMALL, X, _with(labels, 7, value), ValueError, f"Input y contains {what}.", data)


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
@pytest.mark.parametrize("value", NON_FINITE, ids=str)
def test_package_non_finite_at_prediction(cls, value, data):
    X, y = data
    model = fitted_package(cls, X, y)
    what = "NaN" if math.isnan(value) else "infinity or a value too large for dtype('float64')"
    methods = [model.predict, model.apply]
    if cls is TessaformClassifier:
        methods += [model.predict_proba, model.decision_function]
    for method in methods:
        with pytest.raises(ValueError, match=re.escape(f"Input X contains {what}.")):
            method(_with(X[:5], (2, 0), value))


@pytest.mark.parametrize("cls", NATIVE + PACKAGE)
def test_huge_magnitudes_fit_without_error(cls, data):
    X, y = data
    X_huge = X.copy()
    X_huge[:, 1] *= 1e300  # finite, but its sums of squares overflow
    model = fitted_native(cls, X_huge, y) if cls in NATIVE else fitted_package(
        cls, X_huge, y, **fixed_module_rules(cls))
    pred = model.predict(X_huge)
    assert pred.shape == (40,)
    # Overflowed sums make the linear models NaN; the partitions stay sound.
    if cls is CppTessaformRegressor:
        assert np.all(np.isnan(pred))
    native = model if cls in NATIVE else native_twin(model, X_huge, targets(cls, y))
    for k in range(native.n_stages()):
        assert native.apply_stage(k, X_huge) == native.get_stage_partition_ids(k)
    if cls in PACKAGE:
        assert model.apply(X_huge).T.tolist() == [native.get_stage_partition_ids(k) for k in range(2)]


# ---------------------------------------------------------------------------
# Empty data


@pytest.mark.parametrize("cls", NATIVE)
def test_empty_data(cls, data):
    X, y = data
    labels = targets(cls, y)
    for fields, rows, cols, message in [
        ({"n_rounds": 2}, 0, 3, "Need at least 2 samples"),
        ({"n_rounds": 2}, 1, 3, "Need at least 2 samples"),
        ({"n_rounds": 2}, 40, 0, "Need at least 1 feature"),
        ({"n_rounds": 0}, 0, 3, "Need at least 1 sample"),
        ({"n_rounds": 0}, 0, 0, "Need at least 1 sample"),
    ]:
        assert fit_error(fields, rows, rows, cols) == message
        native_refuses(cls, fields, X[:rows, :cols], labels[:rows], ValueError, message, data)
    # Without rounds one row, or no column, is enough: the model of the mean.
    for rows, cols in [(1, 3), (40, 0)]:
        model = cls(make_cfg(n_rounds=0)).fit(X[:rows, :cols], labels[:rows])
        assert model.is_fitted() and model.n_stages() == 0
        if cls is CppTessaformRegressor:
            assert np.allclose(model.predict(X[:5, :cols]), np.mean(labels[:rows]), rtol=1e-15, atol=0.0)
    # Predicting no rows gives empty results.
    model = fitted_native(cls, X, y)
    empty = np.empty((0, 3))
    assert model.predict(empty).shape == (0,) and model.apply_stage(0, empty) == []
    if cls is CppTessaformClassifier:
        assert model.predict_proba(empty).shape == (0,)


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
    with pytest.raises(ValueError, match=re.escape(message)):
        fitted_package(cls, X, y).predict(X[:0])


@pytest.mark.parametrize("cls", NATIVE)
def test_more_rows_than_a_fit_can_index(cls):
    # Fits index rows with 32-bit ints. Without columns, 2**31 rows hold no memory.
    X = np.empty((2**31, 0))
    for rounds in (0, 1):
        model = cls(make_cfg(n_rounds=rounds))
        with pytest.raises(ValueError, match=r"^X has 2147483648 rows, more than a fit can take \(2147483647\)$"):
            model.fit(X, np.empty(0))
        assert not model.is_fitted()


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_more_rows_than_a_fit_can_index(cls):
    # The package refuses the matrix for its missing columns first.
    message = (f"Found array with 0 feature(s) (shape=(2147483648, 0)) while a minimum of 1 is required "
               f"by {cls.__name__}.")
    with pytest.raises(ValueError, match=re.escape(message)):
        cls().fit(np.empty((2**31, 0)), np.zeros(2**31, dtype=np.bool_))


# ---------------------------------------------------------------------------
# Mismatched lengths


@pytest.mark.parametrize("cls", NATIVE)
def test_mismatched_lengths(cls, data):
    X, y = data
    labels = targets(cls, y)
    native_refuses(cls, SMALL, X, labels[:-1], ValueError, "X has 40 rows but y has 39 values", data)
    native_refuses(cls, SMALL, X[:10], labels, ValueError, "X has 10 rows but y has 40 values", data)
    native_refuses(cls, {"n_rounds": 0}, X[:0], labels[:3], ValueError, "X has 0 rows but y has 3 values", data)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_mismatched_lengths(cls, data):
    X, y = data
    labels = targets(cls, y)
    message = "Found input variables with inconsistent numbers of samples: [40, 39]"
    package_refuses(cls, SMALL, X, labels[:-1], ValueError, message, data)


# ---------------------------------------------------------------------------
# Wrong column count at prediction


@pytest.mark.parametrize("cls", NATIVE)
def test_wrong_column_count_at_prediction(cls, data):
    X, y = data
    model = fitted_native(cls, X, y)
    before = snapshot(model, X)
    methods = [model.predict, lambda Z: model.apply_stage(1, Z)]
    if cls is CppTessaformClassifier:
        methods.append(model.predict_proba)
    for cols in (0, 1, 2, 4, 60):
        probe = np.zeros((5, cols))
        for method in methods:
            with pytest.raises(ValueError) as info:
                method(probe)
            assert str(info.value) == f"X has {cols} features, but the model was fitted on 3 features"
    assert snapshot(model, X) == before


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_wrong_column_count_at_prediction(cls, data):
    X, y = data
    model = fitted_package(cls, X, y)
    methods = [model.predict, model.apply]
    if cls is TessaformClassifier:
        methods += [model.predict_proba, model.decision_function]
    for cols in (1, 2, 4):
        for method in methods:
            with pytest.raises(ValueError) as info:
                method(np.zeros((5, cols)))
            assert str(info.value) == f"X has {cols} features, but {cls.__name__} is expecting 3 features as input."


# ---------------------------------------------------------------------------
# Out-of-range configuration values

# (field, value, message) refused by the native fit before anything changes.
# The package refuses all of these values itself, at parameter validation.
REFUSED_SETTINGS = [
    ("n_rounds", -1, "n_rounds must be >= 0, got -1"),
    ("n_rounds", INT32_MIN, "n_rounds must be >= 0, got -2147483648"),
    ("n_rounds", MAX_ROUNDS + 1, "n_rounds must be <= 1000000, got 1000001"),
    ("n_rounds", INT32_MAX, "n_rounds must be <= 1000000, got 2147483647"),
    ("orma_inner_rounds", -1, "orma_inner_rounds must be >= 0, got -1"),
    ("orma_inner_rounds", MAX_ORMA_INNER_ROUNDS + 1, "orma_inner_rounds must be <= 30, got 31"),
    ("orma_inner_rounds", INT32_MAX, "orma_inner_rounds must be <= 30, got 2147483647"),
    ("partition_inner_rounds", MAX_PARTITION_INNER_ROUNDS + 1, "partition_inner_rounds must be <= 10000, got 10001"),
    ("partition_inner_rounds", INT32_MAX, "partition_inner_rounds must be <= 10000, got 2147483647"),
    ("learning_rate", math.nan, "learning_rate must be finite, got nan"),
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
    ("y_weight", float(np.nextafter(FLOAT32_MAX, math.inf)),
     "y_weight must be finite and within the range of a 32-bit float, got 3.402823466385289e+38"),
]
# The package's ranges of the limited counts: the native limits.
PACKAGE_RANGES = {"n_rounds": (0, MAX_ROUNDS), "orma_inner_rounds": (1, MAX_ORMA_INNER_ROUNDS),
                  "partition_inner_rounds": (1, MAX_PARTITION_INNER_ROUNDS)}
REFUSED_IDS = [f"{field}={value}" for field, value, _ in REFUSED_SETTINGS]


@pytest.mark.parametrize("cls", NATIVE)
@pytest.mark.parametrize("field, value, message", REFUSED_SETTINGS, ids=REFUSED_IDS)
def test_out_of_range_settings_are_refused(cls, field, value, message, data):
    X, y = data
    native_refuses(cls, {field: value}, X, targets(cls, y), ValueError, message, data)
    # Refused before the data is looked at, whatever the data.
    native_refuses(cls, {field: value}, X[:0], targets(cls, y)[:0], ValueError, message, data)
    assert fit_error({field: value}, 40, 40, 3) == message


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
    for fields in ({"y_weight": FLOAT32_MAX}, {"y_weight": -FLOAT32_MAX}, {"learning_rate": largest},
                   {"alpha": largest}):
        assert fitted_native(cls, X, y, **fields).n_stages() == 2
    # The most rounds: accepted, then the one-row data stops the fit.
    most = cls(make_cfg(n_rounds=MAX_ROUNDS))
    with pytest.raises(ValueError, match="^Need at least 2 samples$"):
        most.fit(X[:1], labels[:1])


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("field, value, message", REFUSED_SETTINGS, ids=REFUSED_IDS)
def test_package_out_of_range_settings(cls, field, value, message, data):
    X, y = data
    low, high = PACKAGE_RANGES.get(field, (1, 0))
    if low <= value <= high:
        exc = ValueError  # the native message passes through
    else:
        exc, message = InvalidParameterError, f"The '{field}' parameter of {cls.__name__} must be"
    package_refuses(cls, {field: value}, X, targets(cls, y), exc, message, data)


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
        assert all(c.coef == [0.0] * 3 and c.intercept == 0.0 and not c.fallback
                   for k in range(2) for c in model.get_stage_coeffs(k))
        assert np.array_equal(model.predict(X), fitted_native(cls, X, y, n_rounds=0).predict(X))
    # A negative learning rate steps against the gradient, a negative alpha
    # loosens the fit instead of tightening it, a y_weight above 1 weighs the
    # synthetic split target negatively. Each gives a model.
    for fields in ({"learning_rate": -0.5}, {"alpha": -0.5}, {"alpha": -0.5, "base_learner": "lasso"},
                   {"y_weight": 3.0}):
        model = fitted_native(cls, X, y, **fields)
        assert model.n_stages() == 2 and np.all(np.isfinite(model.predict(X)))


@pytest.mark.parametrize("cls", PACKAGE)
@pytest.mark.parametrize("field, value, same, others", ACTING_LIKE, ids=ACTING_IDS)
def test_package_refuses_odd_settings(cls, field, value, same, others, data):
    X, y = data
    message = f"The '{field}' parameter of {cls.__name__} must be"
    package_refuses(cls, {**others, field: value}, X, targets(cls, y), InvalidParameterError, message, data)


def test_settings_of_the_wrong_type():
    cfg = make_cfg()
    before = repr(cfg), cfg.n_rounds, cfg.alpha
    for field, value in [("n_rounds", 2.5), ("n_rounds", 2**31), ("n_rounds", -(2**31) - 1), ("n_rounds", "3"),
                         ("alpha", "1"), ("alpha", None), ("use_t_feature", "yes"), ("base_learner", 1)]:
        with pytest.raises(TypeError, match=CONVERSION_FAILED):
            setattr(cfg, field, value)
    assert (repr(cfg), cfg.n_rounds, cfg.alpha) == before
    for cls in PACKAGE:
        message = (f"The 'n_rounds' parameter of {cls.__name__} must be an int in the range "
                   "[0, 1000000]. Got 2.5 instead.")
        with pytest.raises(InvalidParameterError, match=re.escape(message)):
            cls(n_rounds=2.5).fit(np.eye(4), [0, 1, 0, 1])


# ---------------------------------------------------------------------------
# Stage index out of range


@pytest.mark.parametrize("cls", NATIVE)
def test_stage_index_out_of_range(cls, data):
    X, y = data
    model = fitted_native(cls, X, y)
    operations = [model.get_stage_coeffs, model.get_stage_partition_ids, lambda k: model.apply_stage(k, X)]
    for operation in operations:
        for k in (2, 3, -1, INT32_MIN, INT32_MAX):
            with pytest.raises(IndexError, match="^stage_idx out of range$"):
                operation(k)
        for k in (1.0, 2**31, "0", None):
            with pytest.raises(TypeError, match=CONVERSION_FAILED):
                operation(k)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_stage_index_out_of_range(cls, data):
    X, y = data
    model = fitted_package(cls, X, y)
    for k in (2, -3, 2**40):
        with pytest.raises(IndexError, match=f"^stage index {k} out of range for a model with 2 stages$"):
            model.get_stage_coefficients(k)
    assert np.array_equal(model.get_stage_coefficients(-1)["partition_id"],
                          model.get_stage_coefficients(1)["partition_id"])
    with pytest.raises(TypeError, match="^'float' object cannot be interpreted as an integer$"):
        model.get_stage_coefficients(1.0)


# ---------------------------------------------------------------------------
# Use before fit


@pytest.mark.parametrize("cls", NATIVE)
def test_use_before_fit(cls, data):
    X, _ = data
    model = cls()
    assert not model.is_fitted() and model.n_stages() == 0
    assert repr(model) == f"<{cls.__name__} fitted=False stages=0>"
    predictions = [model.predict] + ([model.predict_proba] if cls is CppTessaformClassifier else [])
    for method in predictions:
        with pytest.raises(RuntimeError, match="^model not fitted$"):
            method(X)
    for operation in (model.get_stage_coeffs, model.get_stage_partition_ids, lambda k: model.apply_stage(k, X)):
        with pytest.raises(IndexError, match="^stage_idx out of range$"):
            operation(0)


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_use_before_fit(cls, data):
    X, _ = data
    model = cls()
    methods = [model.predict, model.apply, lambda X: model.get_stage_coefficients(0)]
    if cls is TessaformClassifier:
        methods += [model.predict_proba, model.decision_function]
    message = (f"This {cls.__name__} instance is not fitted yet. Call 'fit' with appropriate arguments "
               "before using this estimator.")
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
        uses += [lambda c: c.n_rounds, lambda c: c.base_learner, lambda c: setattr(c, "alpha", 2.0),
                 lambda c: CppTessaformRegressor(c)]
    else:
        uses += [lambda m: m.fit(X, targets(cls, y)), lambda m: m.predict(X), lambda m: m.is_fitted(),
                 lambda m: m.n_stages(), lambda m: m.get_stage_coeffs(0), lambda m: m.apply_stage(0, X)]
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
    with pytest.raises(TypeError, match="No constructor defined"):
        record.__init__()


@pytest.mark.parametrize("cls", PACKAGE)
def test_package_object_created_without_init(cls, data):
    X, _ = data
    blank = cls.__new__(cls)
    with pytest.raises(NotFittedError):
        blank.predict(X)


# ---------------------------------------------------------------------------
# Classifier targets


def test_classifier_targets(data):
    X, y = data
    # The native classifier takes any finite targets: soft labels fit, and
    # the mean behind the start score is clamped to (0, 1).
    soft = CppTessaformClassifier(make_cfg(n_rounds=0)).fit(X, np.full(40, 0.3))
    assert np.allclose(soft.predict_proba(X), 0.3, rtol=1e-12)
    outside = CppTessaformClassifier(make_cfg(n_rounds=0)).fit(X, np.full(40, 5.0))
    assert np.allclose(outside.predict_proba(X), 1.0 / (1.0 + math.exp(-4.0)), rtol=1e-12)
    # The package wants exactly two classes.
    labels = targets(TessaformClassifier, y)
    for bad, message in [
        (np.zeros(40), "TessaformClassifier needs samples of at least 2 classes in the data, but the data contains "
                       "only one class: 0.0"),
        (np.arange(40) % 3, "Only binary classification is supported. The type of the target is multiclass."),
        (y, "Unknown label type: continuous."),
    ]:
        package_refuses(TessaformClassifier, SMALL, X, bad, ValueError, message, (X, labels))
