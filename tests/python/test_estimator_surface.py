"""CppTessaformRegressor and CppTessaformClassifier as Python sees them:
members, signatures, docstrings, argument conversion, results, errors, and
the all-or-nothing behaviour of fit."""

import math
import re

import numpy as np
import pytest

from _tessaform_cpp import (
    CppTessaformClassifier,
    CppTessaformRegressor,
    PartitionCoeffs,
    TessaformConfig,
)

ESTIMATORS = [CppTessaformRegressor, CppTessaformClassifier]
DEFAULT_CFG_REPR = "<TessaformConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=0.500000>"


def make_cfg(**fields):
    cfg = TessaformConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def make_data(n=200, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = 1.5 * X[:, 0] + np.sin(2.0 * X[:, 1 % d]) + 0.1 * rng.normal(size=n)
    return X, y


def targets_for(cls, y):
    """Regression targets as they are, 0/1 labels for the classifier."""
    return (y > np.median(y)).astype(float) if cls is CppTessaformClassifier else y


def small_cfg(**fields):
    base = dict(n_rounds=3, orma_n_partitions=5, orma_min_samples_leaf=15)
    base.update(fields)
    return make_cfg(**base)


def snapshot(model, X_probe):
    """Everything observable about a model, for exact comparison."""
    state = {
        "repr": repr(model),
        "fitted": model.is_fitted(),
        "n_stages": model.n_stages(),
        "stages": [
            (
                [(c.partition_id, c.coef, c.intercept, c.fallback, c.n_samples) for c in model.get_stage_coeffs(k)],
                model.get_stage_partition_ids(k),
                model.apply_stage(k, X_probe),
            )
            for k in range(model.n_stages())
        ],
    }
    if isinstance(model, CppTessaformRegressor):
        state["intercept"] = model.intercept()
    if model.is_fitted():
        state["predict"] = model.predict(X_probe).tobytes()
        if isinstance(model, CppTessaformClassifier):
            state["proba"] = model.predict_proba(X_probe).tobytes()
    else:
        with pytest.raises(RuntimeError, match="^model not fitted$"):
            model.predict(X_probe)
    return state


# ---------------------------------------------------------------------------
# Members, signatures and docstrings


# (member, argument names after self, docstring given at registration or None)
REGRESSOR_MEMBERS = [
    ("__init__", ["cfg"], None),
    ("fit", ["X", "y"], "Fit the boosted partition-local Ridge model."),
    ("predict", ["X"], "Predict continuous values. Returns ndarray (n,)."),
    ("is_fitted", [], None),
    ("intercept", [], None),
    ("n_stages", [], None),
    ("get_stage_coeffs", ["stage_idx"], None),
    ("get_stage_partition_ids", ["stage_idx"], None),
    ("apply_stage", ["stage_idx", "X"], None),
    ("__repr__", [], None),
]
CLASSIFIER_MEMBERS = [
    ("__init__", ["cfg"], None),
    ("fit", ["X", "y"], "Fit the boosted logistic classifier (y must be 0/1 float)."),
    ("predict", ["X"], "Predict 0/1 labels. Returns ndarray (n,)."),
    (
        "predict_proba",
        ["X"],
        "Predict class-1 probabilities (sigmoid of raw scores). Returns ndarray (n,).",
    ),
    ("is_fitted", [], None),
    ("n_stages", [], None),
    ("get_stage_coeffs", ["stage_idx"], None),
    ("get_stage_partition_ids", ["stage_idx"], None),
    ("apply_stage", ["stage_idx", "X"], None),
    ("__repr__", [], None),
]
RETURNS = {
    "__init__": "None",
    "is_fitted": "bool",
    "intercept": "float",
    "n_stages": "int",
    "get_stage_coeffs": "list[_tessaform_cpp.PartitionCoeffs]",
    "get_stage_partition_ids": "list[int]",
    "apply_stage": "list[int]",
    "__repr__": "str",
}
CLASS_MEMBERS = [(CppTessaformRegressor, REGRESSOR_MEMBERS), (CppTessaformClassifier, CLASSIFIER_MEMBERS)]


@pytest.mark.parametrize("cls, members", CLASS_MEMBERS)
def test_members_in_registration_order(cls, members):
    # pybind11 adds __doc__, __module__ and its own conduit hook; the rest is ours.
    names = [k for k in vars(cls) if k not in ("__doc__", "__module__") and not k.startswith("_pybind11")]
    assert names == [name for name, _, _ in members]
    assert cls.__module__ == "_tessaform_cpp"


@pytest.mark.parametrize(
    "cls, name, args, text",
    [(cls, *member) for cls, members in CLASS_MEMBERS for member in members],
)
def test_signature_and_docstring(cls, name, args, text):
    doc = getattr(cls, name).__doc__
    signature, _, rest = doc.partition("\n")
    # The generated signature: the method name, self typed as the class, the
    # declared argument names in order, then the return type.
    assert signature.startswith(f"{name}(self: _tessaform_cpp.{cls.__name__}")
    assert re.findall(r"(?:\(|, )(\w+): ", signature) == ["self", *args]
    # The text given at registration follows the signature after a blank line.
    assert rest == ("" if text is None else f"\n{text}\n")
    returns = signature.rpartition(") -> ")[2]
    if name == "fit":
        assert returns == f"_tessaform_cpp.{cls.__name__}"
    elif name in ("predict", "predict_proba"):
        assert "NDArray[numpy.float64]" in returns
    else:
        assert returns == RETURNS[name]
    if "X" in args:
        x_annotation = signature.split("X: ", 1)[1]
        assert '"[m, n]"' in x_annotation and '"flags.f_contiguous"' in x_annotation
        assert "numpy.float64" in x_annotation
    if "y" in args:
        assert '"[m, 1]"' in signature.split("y: ", 1)[1]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_init_signature_shows_default_config(cls):
    signature = cls.__init__.__doc__.partition("\n")[0]
    assert signature == (
        f"__init__(self: _tessaform_cpp.{cls.__name__}, "
        f"cfg: _tessaform_cpp.TessaformConfig = {DEFAULT_CFG_REPR}) -> None"
    )


def test_classifier_has_no_intercept_and_regressor_no_predict_proba():
    with pytest.raises(AttributeError):
        CppTessaformClassifier().intercept
    with pytest.raises(AttributeError):
        CppTessaformRegressor().predict_proba
    assert not hasattr(CppTessaformClassifier, "intercept")
    assert not hasattr(CppTessaformRegressor, "predict_proba")


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_instances_accept_no_extra_attributes(cls):
    model = cls()
    with pytest.raises(AttributeError):
        model.n_rounds = 3
    with pytest.raises(AttributeError):
        model.anything = 1


# ---------------------------------------------------------------------------
# Construction and configuration


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_default_and_explicit_default_config_build_equal_models(cls):
    X, y = make_data()
    y = targets_for(cls, y)
    a = cls().fit(X, y)
    b = cls(TessaformConfig()).fit(X, y)
    c = cls(cfg=TessaformConfig()).fit(X, y)
    assert a.n_stages() == 20
    assert snapshot(a, X) == snapshot(b, X) == snapshot(c, X)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_config_is_copied_at_construction(cls):
    X, y = make_data()
    y = targets_for(cls, y)
    cfg = small_cfg(n_rounds=2)
    model = cls(cfg=cfg)
    reference = cls(small_cfg(n_rounds=2)).fit(X, y)
    cfg.n_rounds = 7
    cfg.learning_rate = 0.9
    cfg.base_learner = "lasso"
    model.fit(X, y)
    assert model.n_stages() == 2
    assert snapshot(model, X) == snapshot(reference, X)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_config_argument_must_be_a_config(cls):
    for bad in (None, 3, {"n_rounds": 2}):
        with pytest.raises(TypeError):
            cls(bad)
    with pytest.raises(TypeError):
        cls(config=TessaformConfig())  # the argument is called cfg


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_new_estimator_state(cls):
    model = cls(small_cfg())
    assert model.is_fitted() is False
    assert model.n_stages() == 0
    if cls is CppTessaformRegressor:
        assert model.intercept() == 0.0
    assert repr(model) == f"<{cls.__name__} fitted=False stages=0>"


# ---------------------------------------------------------------------------
# fit returns itself; keyword arguments; representations


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_fit_returns_the_same_object_and_chains(cls):
    X, y = make_data()
    y = targets_for(cls, y)
    model = cls(small_cfg())
    assert model.fit(X, y) is model
    chained = cls(small_cfg()).fit(X, y).predict(X)
    assert np.array_equal(chained, model.predict(X))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_keyword_arguments(cls):
    X, y = make_data()
    y = targets_for(cls, y)
    by_position = cls(small_cfg()).fit(X, y)
    by_keyword = cls(small_cfg()).fit(X=X, y=y)
    by_keyword_reversed = cls(small_cfg()).fit(y=y, X=X)
    assert snapshot(by_position, X) == snapshot(by_keyword, X) == snapshot(by_keyword_reversed, X)
    assert np.array_equal(by_keyword.predict(X=X), by_position.predict(X))
    assert by_keyword.apply_stage(stage_idx=1, X=X) == by_position.apply_stage(1, X)
    assert by_keyword.apply_stage(X=X, stage_idx=2) == by_position.apply_stage(2, X)
    assert by_keyword.get_stage_partition_ids(stage_idx=0) == by_position.get_stage_partition_ids(0)
    assert [c.coef for c in by_keyword.get_stage_coeffs(stage_idx=0)] == [
        c.coef for c in by_position.get_stage_coeffs(0)
    ]
    if cls is CppTessaformClassifier:
        assert np.array_equal(by_keyword.predict_proba(X=X), by_position.predict_proba(X))
    with pytest.raises(TypeError):
        by_keyword.apply_stage(idx=0, X=X)


def test_representations():
    X, y = make_data()
    regressor = CppTessaformRegressor(make_cfg(n_rounds=5))
    assert repr(regressor) == "<CppTessaformRegressor fitted=False stages=0>"
    regressor.fit(X, y)
    assert repr(regressor) == "<CppTessaformRegressor fitted=True stages=5>"
    assert repr(CppTessaformRegressor(make_cfg(n_rounds=0)).fit(X, y)) == (
        "<CppTessaformRegressor fitted=True stages=0>"
    )
    classifier = CppTessaformClassifier()
    assert repr(classifier) == "<CppTessaformClassifier fitted=False stages=0>"
    classifier.fit(X, targets_for(CppTessaformClassifier, y))
    assert repr(classifier) == "<CppTessaformClassifier fitted=True stages=20>"


# ---------------------------------------------------------------------------
# Errors of the stage and prediction operations


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_stage_index_conversion_and_range(cls):
    X, y = make_data()
    model = cls(small_cfg(n_rounds=5)).fit(X, targets_for(cls, y))
    for op in (model.get_stage_coeffs, model.get_stage_partition_ids, lambda k: model.apply_stage(k, X)):
        for bad_type in (1.0, "1", None, 2**31, -(2**31) - 1):
            with pytest.raises(TypeError):
                op(bad_type)
        for out_of_range in (5, 6, 2**31 - 1, -1, -5, -(2**31)):
            with pytest.raises(IndexError, match="^stage_idx out of range$"):
                op(out_of_range)
        # Integer-like objects are accepted; the last stage is 4.
        assert repr(op(np.int64(4))) == repr(op(4))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_unfitted_estimator_errors(cls):
    X, _ = make_data()
    model = cls()
    with pytest.raises(RuntimeError, match="^model not fitted$"):
        model.predict(X)
    if cls is CppTessaformClassifier:
        with pytest.raises(RuntimeError, match="^model not fitted$"):
            model.predict_proba(X)
    for op in (model.get_stage_coeffs, model.get_stage_partition_ids, lambda k: model.apply_stage(k, X)):
        with pytest.raises(IndexError, match="^stage_idx out of range$"):
            op(0)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_zero_round_model_has_no_stages(cls):
    X, y = make_data()
    model = cls(make_cfg(n_rounds=0)).fit(X, targets_for(cls, y))
    assert model.is_fitted() and model.n_stages() == 0
    for op in (model.get_stage_coeffs, model.get_stage_partition_ids, lambda k: model.apply_stage(k, X)):
        with pytest.raises(IndexError, match="^stage_idx out of range$"):
            op(0)


def _prediction_ops(model):
    ops = [("predict", model.predict), ("apply_stage", lambda X: model.apply_stage(0, X))]
    if isinstance(model, CppTessaformClassifier):
        ops.append(("predict_proba", model.predict_proba))
    return ops


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "make_x, got",
    [
        (lambda X: X[:, :1], 1),
        (lambda X: X[:, :2], 2),
        (lambda X: np.hstack([X, X[:, :1]]), 4),
        (lambda X: X[:, 0].copy(), 1),  # one-dimensional: one column
        (lambda X: list(X[:, 0]), 1),
        (lambda X: np.empty((0, 2)), 2),
        (lambda X: np.empty((len(X), 0)), 0),
    ],
)
def test_wrong_column_count_is_refused(cls, make_x, got):
    X, y = make_data()
    model = cls(small_cfg()).fit(X, targets_for(cls, y))
    before = snapshot(model, X)
    bad = make_x(X)
    for name, op in _prediction_ops(model):
        with pytest.raises(ValueError) as info:
            op(bad)
        assert str(info.value) == f"X has {got} features, but the model was fitted on 3 features", name
    assert snapshot(model, X) == before


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_checks_before_the_column_count(cls):
    X, y = make_data()
    narrow = X[:, :1]
    unfitted = cls(small_cfg())
    with pytest.raises(RuntimeError, match="^model not fitted$"):
        unfitted.predict(narrow)
    with pytest.raises(IndexError, match="^stage_idx out of range$"):
        unfitted.apply_stage(0, narrow)
    fitted = cls(small_cfg()).fit(X, targets_for(cls, y))
    for k in (3, -1):
        with pytest.raises(IndexError, match="^stage_idx out of range$"):
            fitted.apply_stage(k, narrow)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_one_dimensional_x_on_a_one_feature_model(cls):
    X, y = make_data(d=1)
    model = cls(small_cfg()).fit(X[:, 0], targets_for(cls, y))
    reference = cls(small_cfg()).fit(X, targets_for(cls, y))
    assert snapshot(model, X) == snapshot(reference, X)
    assert np.array_equal(model.predict(X[:, 0]), reference.predict(X))
    assert model.apply_stage(1, X[:, 0]) == reference.apply_stage(1, X)


# ---------------------------------------------------------------------------
# Input forms


def _x_forms(X):
    return [
        ("C-ordered", np.ascontiguousarray(X)),
        ("F-ordered", np.asfortranarray(X)),
        ("float32", X.astype(np.float32)),
        ("int64", X.astype(np.int64)),
        ("int32", X.astype(np.int32)),
        ("nested list", X.tolist()),
        ("sliced rows", np.repeat(X, 2, axis=0)[::2]),
        ("sliced columns", np.repeat(X, 2, axis=1)[:, ::2]),
        ("reversed twice", X[::-1][::-1]),
        ("negative strides", np.ascontiguousarray(X[::-1, ::-1])[::-1, ::-1]),
    ]


def _y_forms(y):
    return [
        ("float64", y),
        ("list", y.tolist()),
        ("float32", y.astype(np.float32)),
        ("column", y.reshape(-1, 1)),
        ("strided", np.repeat(y, 2)[::2]),
    ]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_input_forms_give_identical_models(cls):
    # Values representable exactly in every dtype used, so that every form
    # carries the same numbers.
    rng = np.random.default_rng(3)
    X = rng.integers(-20, 21, size=(200, 3)).astype(np.float64) / 4.0
    y = targets_for(cls, X[:, 0] - 0.5 * X[:, 1] ** 2 + rng.integers(-4, 5, size=200) / 8.0)
    X_int = rng.integers(-50, 51, size=(200, 3))
    reference = cls(small_cfg()).fit(X, y)
    expected = snapshot(reference, X)
    for label, X_form in _x_forms(X):
        if label in ("int64", "int32"):
            continue
        model = cls(small_cfg()).fit(X_form, y)
        assert snapshot(model, X) == expected, label
        assert np.array_equal(model.predict(X_form), reference.predict(X)), label
        assert model.apply_stage(2, X_form) == reference.apply_stage(2, X), label
    for label, y_form in _y_forms(y):
        model = cls(small_cfg()).fit(X, y_form)
        assert snapshot(model, X) == expected, label
    # Integer matrices are converted to the same doubles.
    int_reference = cls(small_cfg()).fit(X_int.astype(np.float64), y)
    for dtype in (np.int64, np.int32):
        model = cls(small_cfg()).fit(X_int.astype(dtype), y)
        assert snapshot(model, X_int.astype(np.float64)) == snapshot(int_reference, X_int.astype(np.float64))
        assert np.array_equal(model.predict(X_int.astype(dtype)), int_reference.predict(X_int.astype(np.float64)))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_input_arrays_are_not_modified(cls):
    X, y = make_data()
    y = targets_for(cls, y)
    X_f = np.asfortranarray(X)
    X_copy, y_copy = X_f.copy(), y.copy()
    model = cls(small_cfg()).fit(X_f, y)
    model.predict(X_f)
    model.apply_stage(0, X_f)
    assert np.array_equal(X_f, X_copy) and np.array_equal(y, y_copy)


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "bad_x",
    [
        np.zeros((4, 3, 2)),
        np.zeros((2, 2, 2, 2)),
        "abc",
        [["a", "b", "c"]],
        [[1.0, 2.0], [3.0]],  # ragged
        None,
        {"X": 1},
    ],
    ids=["3-D", "4-D", "string", "strings", "ragged", "None", "dict"],
)
def test_unconvertible_x_is_refused(cls, bad_x):
    X, y = make_data()
    fitted = cls(small_cfg()).fit(X, targets_for(cls, y))
    before = snapshot(fitted, X)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fitted.fit(bad_x, targets_for(cls, y)[:4])
    for _, op in _prediction_ops(fitted):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            op(bad_x)
    assert snapshot(fitted, X) == before


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_unconvertible_y_is_refused(cls):
    X, y = make_data(n=20)
    model = cls(small_cfg())
    for bad_y in ("abc", np.zeros((20, 2)), np.zeros((2, 10, 1)), None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            model.fit(X, bad_y)
    assert not model.is_fitted()


# ---------------------------------------------------------------------------
# Results


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_prediction_results_are_new_writable_arrays(cls):
    X, y = make_data()
    model = cls(small_cfg()).fit(X, targets_for(cls, y))
    before = snapshot(model, X)
    for name, op in _prediction_ops(model):
        if name == "apply_stage":
            continue
        a, b = op(X), op(X)
        assert a is not b and not np.shares_memory(a, b), name
        for out in (a, b):
            assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.ndim == 1, name
            assert out.shape == (len(X),) and out.flags.writeable, name
        a[:] = 123.0  # writing into a result changes nothing in the estimator
        assert np.array_equal(op(X), b), name
        del b
    assert snapshot(model, X) == before


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_list_results(cls):
    X, y = make_data()
    model = cls(small_cfg()).fit(X, targets_for(cls, y))
    ids = model.get_stage_partition_ids(0)
    applied = model.apply_stage(0, X[:7])
    coeffs = model.get_stage_coeffs(0)
    for result in (ids, applied):
        assert type(result) is list and all(type(v) is int for v in result)
    assert len(ids) == len(X) and len(applied) == 7
    assert type(coeffs) is list and all(type(c) is PartitionCoeffs for c in coeffs)
    # Each call builds new lists: changing one changes nothing later.
    ids.clear()
    coeffs.clear()
    assert len(model.get_stage_partition_ids(0)) == len(X)
    assert len(model.get_stage_coeffs(0)) > 0


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("n_rounds", [0, 2])
def test_zero_row_prediction(cls, n_rounds):
    X, y = make_data()
    model = cls(small_cfg(n_rounds=n_rounds)).fit(X, targets_for(cls, y))
    empty = np.empty((0, 3))
    for name, op in _prediction_ops(model):
        if name == "apply_stage" and n_rounds == 0:
            continue
        out = op(empty)
        if name == "apply_stage":
            assert out == []
        else:
            assert isinstance(out, np.ndarray) and out.shape == (0,) and out.dtype == np.float64


# ---------------------------------------------------------------------------
# PartitionCoeffs handed out by get_stage_coeffs


def test_partition_coeffs_records():
    X, y = make_data()
    model = CppTessaformRegressor(small_cfg(min_samples_partition=40)).fit(X, y)
    before = snapshot(model, X)
    records = model.get_stage_coeffs(0)
    assert any(c.fallback for c in records) and not all(c.fallback for c in records)
    for c in records:
        assert type(c.partition_id) is int and type(c.n_samples) is int
        assert type(c.intercept) is float and type(c.fallback) is bool
        assert type(c.coef) is list and len(c.coef) == 3 and all(type(v) is float for v in c.coef)
        assert repr(c) == f"<PartitionCoeffs pid={c.partition_id} n={c.n_samples} fallback={c.fallback}>"
        first, second = c.coef, c.coef
        assert first == second and first is not second
        first[0] = 1e300
        first.append(5.0)
        assert c.coef == second
        for name, value in [("partition_id", 99), ("coef", [0.0]), ("intercept", 1.0), ("fallback", True),
                            ("n_samples", 1)]:
            with pytest.raises(AttributeError):
                setattr(c, name, value)
        with pytest.raises(AttributeError):
            c.extra = 1
    fallback = next(c for c in records if c.fallback)
    assert repr(fallback).endswith(" fallback=True>")
    assert snapshot(model, X) == before
    # A record outlives its estimator: it is a snapshot, not a view.
    kept = records[0]
    coef, intercept = kept.coef, kept.intercept
    del model
    assert kept.coef == coef and kept.intercept == intercept


# ---------------------------------------------------------------------------
# fit input checks, all or nothing

# (label, X and y from the training data (X, y), config fields, message)
BAD_INPUTS = [
    ("length mismatch", lambda X, y: (X[:5], y[:4]), {}, "X has 5 rows but y has 4 values"),
    ("y longer", lambda X, y: (X[:4], y[:5]), {}, "X has 4 rows but y has 5 values"),
    ("NaN in X", lambda X, y: (_with(X, (3, 1), np.nan), y), {}, "X contains NaN or infinity"),
    ("inf in X", lambda X, y: (_with(X, (0, 2), np.inf), y), {}, "X contains NaN or infinity"),
    ("-inf in X", lambda X, y: (_with(X, (7, 0), -np.inf), y), {}, "X contains NaN or infinity"),
    ("NaN in y", lambda X, y: (X, _with(y, 5, np.nan)), {}, "y contains NaN or infinity"),
    ("inf in y", lambda X, y: (X, _with(y, 0, np.inf)), {}, "y contains NaN or infinity"),
    ("one row", lambda X, y: (X[:1], y[:1]), {}, "Need at least 2 samples"),
    ("zero rows", lambda X, y: (X[:0], y[:0]), {}, "Need at least 2 samples"),
    ("zero columns", lambda X, y: (X[:, :0], y), {}, "Need at least 1 feature"),
    ("zero rows, no rounds", lambda X, y: (X[:0], y[:0]), {"n_rounds": 0}, "Need at least 1 sample"),
]


def _with(a, index, value):
    a = np.array(a, dtype=float)
    a[index] = value
    return a


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("label, make_bad, fields, message", BAD_INPUTS, ids=[b[0] for b in BAD_INPUTS])
def test_bad_fit_input_leaves_estimator_unchanged(cls, label, make_bad, fields, message):
    X, y = make_data()
    y = targets_for(cls, y)
    bad_X, bad_y = make_bad(X, y)

    unfitted = cls(small_cfg(**fields))
    with pytest.raises(ValueError) as info:
        unfitted.fit(bad_X, bad_y)
    assert str(info.value) == message
    assert not unfitted.is_fitted() and unfitted.n_stages() == 0
    assert snapshot(unfitted, X) == snapshot(cls(small_cfg(**fields)), X)

    fitted = cls(small_cfg(**fields)).fit(X, y)
    before = snapshot(fitted, X)
    with pytest.raises(ValueError) as info:
        fitted.fit(bad_X, bad_y)
    assert str(info.value) == message
    # Bit for bit the model of the earlier fit, including the column count
    # that prediction accepts.
    assert snapshot(fitted, X) == before


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_bad_fit_with_another_column_count_keeps_the_fitted_column_count(cls):
    X, y = make_data(d=3)
    y = targets_for(cls, y)
    model = cls(small_cfg()).fit(X, y)
    before = snapshot(model, X)
    X4 = np.hstack([X, X[:, :1]])
    with pytest.raises(ValueError, match="^y contains NaN or infinity$"):
        model.fit(X4, _with(y, 2, np.nan))
    assert snapshot(model, X) == before
    with pytest.raises(ValueError, match="^X has 4 features, but the model was fitted on 3 features$"):
        model.predict(X4)


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "fields, message",
    [
        ({"n_rounds": -3}, "n_rounds must be >= 0, got -3"),
        ({"n_rounds": -(2**31)}, f"n_rounds must be >= 0, got {-(2**31)}"),
        ({"orma_inner_rounds": -1}, "orma_inner_rounds must be >= 0, got -1"),
        ({"orma_inner_rounds": -7, "n_rounds": 0}, "orma_inner_rounds must be >= 0, got -7"),
    ],
)
def test_negative_counts_are_refused(cls, fields, message):
    X, y = make_data()
    model = cls(small_cfg(**fields))
    for _ in range(2):  # refused again, nothing half-done the first time
        with pytest.raises(ValueError) as info:
            model.fit(X, targets_for(cls, y))
        assert str(info.value) == message
        assert not model.is_fitted() and model.n_stages() == 0
        with pytest.raises(RuntimeError, match="^model not fitted$"):
            model.predict(X)


def _too_many_ids_cfg(**fields):
    # Six partitioners per round with up to 50 partitions each: 50**6 > 2**31.
    return make_cfg(n_rounds=2, orma_inner_rounds=6, orma_n_partitions=50, orma_min_samples_leaf=2, **fields)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_too_many_combined_partition_ids_is_refused(cls):
    X_small, y_small = make_data(n=30, seed=4)  # at most 15 partitions each: 15**6 < 2**31
    X, y = make_data(n=300, seed=5)
    model = cls(_too_many_ids_cfg()).fit(X_small, targets_for(cls, y_small))
    product_ok = max(max(model.get_stage_partition_ids(k)) for k in range(2))
    assert 0 < product_ok < 2**31 - 1
    before = snapshot(model, X_small)

    with pytest.raises(ValueError) as info:
        model.fit(X, targets_for(cls, y))
    assert "2^31 - 1" in str(info.value) and "orma_inner_rounds" in str(info.value)
    assert snapshot(model, X_small) == before

    fresh = cls(_too_many_ids_cfg())
    with pytest.raises(ValueError, match=r"2\^31 - 1"):
        fresh.fit(X, targets_for(cls, y))
    assert not fresh.is_fitted() and fresh.n_stages() == 0


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_combined_ids_just_below_the_limit_are_accepted(cls):
    # Five partitioners of up to 50 partitions: 50**5 < 2**31 - 1.
    X, y = make_data(n=300, seed=5)
    model = cls(make_cfg(n_rounds=1, orma_inner_rounds=5, orma_n_partitions=50, orma_min_samples_leaf=2))
    model.fit(X, targets_for(cls, y))
    ids = model.get_stage_partition_ids(0)
    assert max(ids) >= 50**4  # the top digit is in use
    assert model.apply_stage(0, X) == ids
    assert np.all(np.isfinite(model.predict(X)))


# ---------------------------------------------------------------------------
# Left as documented: soft labels, NaN at prediction


def test_classifier_accepts_soft_labels():
    X, y = make_data()
    soft = np.clip(0.5 + 0.2 * y, 0.0, 1.0)
    soft[:10] = 0.3
    model = CppTessaformClassifier(small_cfg()).fit(X, soft)
    proba = model.predict_proba(X)
    assert model.is_fitted() and model.n_stages() == 3
    assert np.all((proba >= 0.0) & (proba <= 1.0))
    # Constant soft labels give the logit of their value as the start score.
    constant = CppTessaformClassifier(make_cfg(n_rounds=0)).fit(X, np.full(len(X), 0.3))
    assert np.allclose(constant.predict_proba(X), 0.3, rtol=1e-12)
    assert np.all(constant.predict(X) == 0.0)
    # Targets outside 0 ... 1 are accepted too (the mean is clamped).
    outside = CppTessaformClassifier(make_cfg(n_rounds=0)).fit(X, np.full(len(X), 2.0))
    assert np.allclose(outside.predict_proba(X), 1.0 / (1.0 + math.exp(-4.0)), rtol=1e-12)


def test_nan_at_prediction_propagates():
    X, y = make_data()
    labels = targets_for(CppTessaformClassifier, y)
    regressor = CppTessaformRegressor(small_cfg()).fit(X, y)
    classifier = CppTessaformClassifier(small_cfg()).fit(X, labels)
    probe = X[:6].copy()
    probe[1, 0] = np.nan
    probe[4, 2] = np.nan
    nan_rows = [1, 4]
    clean_rows = [0, 2, 3, 5]

    pred = regressor.predict(probe)
    assert np.all(np.isnan(pred[nan_rows]))
    assert np.array_equal(pred[clean_rows], regressor.predict(X[clean_rows]))

    proba = classifier.predict_proba(probe)
    labels_out = classifier.predict(probe)
    assert np.all(np.isnan(proba[nan_rows]))
    assert np.all(labels_out[nan_rows] == 0.0)
    assert np.array_equal(proba[clean_rows], classifier.predict_proba(X[clean_rows]))
    assert np.array_equal(labels_out[clean_rows], classifier.predict(X[clean_rows]))


def test_failure_in_a_later_round_leaves_regressor_unchanged():
    # With ten partitioners per round and residual-driven primaries, the
    # combined ids of this data stay below 2^31 in rounds 0 and 1 and exceed
    # it in round 2: the fit fails after two stages were already built.
    fields = dict(orma_inner_rounds=10, orma_n_partitions=1000, orma_min_samples_leaf=4, y_weight=1.0,
                  learning_rate=1.0)
    rng = np.random.default_rng(1)
    X = rng.normal(size=(100, 2))
    y = 3.0 * np.sin(3.0 * X[:, 0]) + rng.normal(size=100)
    assert CppTessaformRegressor(make_cfg(n_rounds=2, **fields)).fit(X, y).n_stages() == 2

    unfitted = CppTessaformRegressor(make_cfg(n_rounds=3, **fields))
    with pytest.raises(ValueError, match=r"2\^31 - 1"):
        unfitted.fit(X, y)
    assert not unfitted.is_fitted() and unfitted.n_stages() == 0 and unfitted.intercept() == 0.0
    assert repr(unfitted) == "<CppTessaformRegressor fitted=False stages=0>"

    X_other = np.random.default_rng(7).normal(size=(30, 2))
    fitted = CppTessaformRegressor(make_cfg(n_rounds=3, **fields)).fit(X_other, X_other[:, 0])
    before = snapshot(fitted, X_other)
    with pytest.raises(ValueError, match=r"2\^31 - 1"):
        fitted.fit(X, y)
    assert snapshot(fitted, X_other) == before
