"""CppTessaformRegressor and CppTessaformClassifier as Python sees them:
members, docstrings, construction, keyword arguments, representations, the
input forms fit and prediction take, and what they return. Bad inputs and the
errors they give are in test_bad_inputs.py."""

import numpy as np
import pytest

from _tessaform_cpp import (
    CppTessaformClassifier,
    CppTessaformRegressor,
    PartitionCoeffs,
    TessaformConfig,
)
from conftest import make_cfg, make_data, snapshot, targets

ESTIMATORS = [CppTessaformRegressor, CppTessaformClassifier]


def small_cfg(**fields):
    return make_cfg(**{"n_rounds": 3, "orma_n_partitions": 5, "orma_min_samples_leaf": 15, **fields})


def prediction_ops(model):
    ops = [("predict", model.predict), ("apply_stage", lambda X: model.apply_stage(0, X))]
    if isinstance(model, CppTessaformClassifier):
        ops.append(("predict_proba", model.predict_proba))
    return ops


# ---------------------------------------------------------------------------
# Members and docstrings


# (member, docstring given at registration or None)
REGRESSOR_MEMBERS = [
    ("__init__", None),
    ("fit", "Fit the boosted partition-local Ridge model."),
    ("predict", "Predict continuous values. Returns ndarray (n,)."),
    ("is_fitted", None),
    ("intercept", None),
    ("n_stages", None),
    ("get_stage_coeffs", None),
    ("get_stage_partition_ids", None),
    ("apply_stage", None),
    ("__repr__", None),
]
CLASSIFIER_MEMBERS = [
    ("__init__", None),
    ("fit", "Fit the boosted logistic classifier (y must be 0/1 float)."),
    ("predict", "Predict 0/1 labels. Returns ndarray (n,)."),
    ("predict_proba", "Predict class-1 probabilities (sigmoid of raw scores). Returns ndarray (n,)."),
    ("is_fitted", None),
    ("n_stages", None),
    ("get_stage_coeffs", None),
    ("get_stage_partition_ids", None),
    ("apply_stage", None),
    ("__repr__", None),
]
CLASS_MEMBERS = [(CppTessaformRegressor, REGRESSOR_MEMBERS), (CppTessaformClassifier, CLASSIFIER_MEMBERS)]


@pytest.mark.parametrize("cls, members", CLASS_MEMBERS)
def test_members_in_registration_order(cls, members):
    # pybind11 adds __doc__, __module__ and its own conduit hook; the rest is ours.
    names = [k for k in vars(cls) if k not in ("__doc__", "__module__") and not k.startswith("_pybind11")]
    assert names == [name for name, _ in members]
    assert cls.__module__ == "_tessaform_cpp"


@pytest.mark.parametrize(
    "cls, name, text",
    [(cls, *member) for cls, members in CLASS_MEMBERS for member in members],
)
def test_docstrings(cls, name, text):
    # The binding's generated signature line comes first; the text given at
    # registration, if any, follows it.
    _, _, rest = getattr(cls, name).__doc__.partition("\n")
    assert rest.strip() == ("" if text is None else text)


def test_classifier_has_no_intercept_and_regressor_no_predict_proba():
    with pytest.raises(AttributeError):
        _ = CppTessaformClassifier().intercept
    with pytest.raises(AttributeError):
        _ = CppTessaformRegressor().predict_proba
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
    y = targets(cls, y)
    a = cls().fit(X, y)
    b = cls(TessaformConfig()).fit(X, y)
    c = cls(cfg=TessaformConfig()).fit(X, y)
    assert a.n_stages() == 20
    assert snapshot(a, X) == snapshot(b, X) == snapshot(c, X)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_config_is_copied_at_construction(cls):
    X, y = make_data()
    y = targets(cls, y)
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
    assert type(model.n_stages()) is int and model.n_stages() == 0
    if cls is CppTessaformRegressor:
        assert type(model.intercept()) is float and model.intercept() == 0.0


# ---------------------------------------------------------------------------
# fit returns itself; keyword arguments; representations


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_fit_returns_the_same_object_and_chains(cls):
    X, y = make_data()
    y = targets(cls, y)
    model = cls(small_cfg())
    assert model.fit(X, y) is model
    chained = cls(small_cfg()).fit(X, y).predict(X)
    assert np.array_equal(chained, model.predict(X))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_keyword_arguments(cls):
    X, y = make_data()
    y = targets(cls, y)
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


@pytest.mark.parametrize(
    "cls, fields, fit, expected",
    [
        (CppTessaformRegressor, {}, False, "<CppTessaformRegressor fitted=False stages=0>"),
        (CppTessaformRegressor, {"n_rounds": 5}, True, "<CppTessaformRegressor fitted=True stages=5>"),
        (CppTessaformRegressor, {"n_rounds": 0}, True, "<CppTessaformRegressor fitted=True stages=0>"),
        (CppTessaformClassifier, {}, False, "<CppTessaformClassifier fitted=False stages=0>"),
        (CppTessaformClassifier, {}, True, "<CppTessaformClassifier fitted=True stages=20>"),
    ],
)
def test_representations(cls, fields, fit, expected):
    X, y = make_data()
    model = cls(make_cfg(**fields))
    if fit:
        model.fit(X, targets(cls, y))
    assert repr(model) == expected


# ---------------------------------------------------------------------------
# Input forms


def _x_forms(X):
    return [
        ("C-ordered", np.ascontiguousarray(X)),
        ("F-ordered", np.asfortranarray(X)),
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
    # Layouts and containers of the same values (X's other dtypes are in
    # test_bad_inputs.py); targets in eighths, which float32 holds exactly.
    X, y = make_data()
    y = targets(cls, np.round(y * 8.0) / 8.0)
    reference = cls(small_cfg()).fit(X, y)
    expected = snapshot(reference, X)
    for label, X_form in _x_forms(X):
        model = cls(small_cfg()).fit(X_form, y)
        assert snapshot(model, X) == expected, label
        assert np.array_equal(model.predict(X_form), reference.predict(X)), label
        assert model.apply_stage(2, X_form) == reference.apply_stage(2, X), label
    for label, y_form in _y_forms(y):
        model = cls(small_cfg()).fit(X, y_form)
        assert snapshot(model, X) == expected, label


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_input_arrays_are_not_modified(cls):
    X, y = make_data()
    y = targets(cls, y)
    X_f = np.asfortranarray(X)
    X_copy, y_copy = X_f.copy(), y.copy()
    model = cls(small_cfg()).fit(X_f, y)
    model.predict(X_f)
    model.apply_stage(0, X_f)
    assert np.array_equal(X_f, X_copy) and np.array_equal(y, y_copy)


# ---------------------------------------------------------------------------
# Results


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_prediction_results_are_new_writable_arrays(cls):
    X, y = make_data()
    model = cls(small_cfg()).fit(X, targets(cls, y))
    before = snapshot(model, X)
    for name, op in prediction_ops(model):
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
    model = cls(small_cfg()).fit(X, targets(cls, y))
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
