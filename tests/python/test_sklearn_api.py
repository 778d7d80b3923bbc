"""scikit-learn face of the estimators: parameters and what reaches the engine,
agreement with the native estimators, feature names, labels, inspection and
scikit-learn tooling. Bad parameters and inputs are in test_bad_inputs.py."""

import doctest
import re
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import _tessaform_cpp
from conftest import (
    FIXED_MODULE_RULES,
    INT32_MAX,
    classifier_start_score,
    fixed_module_params,
    fixed_module_rules,
    make_cfg,
    native_twin,
)
from tessaform import TessaformClassifier, TessaformRegressor, _engine

ESTIMATORS = [TessaformRegressor, TessaformClassifier]
CONFIG_FIELDS = [name for name in dir(_tessaform_cpp.TessaformConfig()) if not name.startswith("_")]

# Settings that reach every code path of the native fit: defaults, the
# augmented design with lasso, and several partitioners with refits.
SETTINGS = [
    {},
    dict(
        n_rounds=7,
        learning_rate=0.3,
        y_weight=0.2,
        base_learner="lasso",
        alpha=0.05,
        use_coop_weights=True,
        use_t_feature=True,
    ),
    dict(
        n_rounds=6,
        orma_n_partitions=6,
        orma_min_samples_leaf=8,
        min_samples_partition=12,
        partition_inner_rounds=2,
        orma_inner_rounds=2,
        refit_interval=3,
        orma_model="tira",
        base_learner="ols",
    ),
]


@pytest.fixture(scope="module")
def reg_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(240, 4))
    y = 2.0 * X[:, 0] + X[:, 1] ** 2 + 0.5 * X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=240)
    return X, y


@pytest.fixture(scope="module")
def clf_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(240, 4))
    y = (X[:, 0] + 0.5 * X[:, 2] + 0.5 * X[:, 1] * X[:, 3] > 0).astype(int)
    return X, y


def data_for(cls, reg_data, clf_data):
    return reg_data if cls is TessaformRegressor else clf_data


def replay_raw_scores(est, X, base_score):
    """Raw boosted scores rebuilt from apply() and the stage coefficients."""
    ids = est.apply(X)
    raw = np.full(X.shape[0], base_score)
    for stage in range(est.n_stages_):
        coeffs = est.get_stage_coefficients(stage)
        where = {pid: j for j, pid in enumerate(coeffs["partition_id"])}
        for i in range(X.shape[0]):
            j = where.get(ids[i, stage])
            if j is None or coeffs["fallback"][j]:
                continue
            x = np.clip(X[i], coeffs["design_min"][j], coeffs["design_max"][j])
            raw[i] += est.learning_rate * (x @ coeffs["coef"][j] + coeffs["intercept"][j])
    return raw


# ---------------------------------------------------------------------------
# Parameters


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_parameters_are_the_config_fields_with_their_defaults(cls):
    defaults = _tessaform_cpp.TessaformConfig()
    assert len(CONFIG_FIELDS) == 15
    # The fifteen fields of the fixed module's configuration, and where the
    # engine divides nodes (the fixed module's own rule is "distinct_quantiles").
    expected = {name: getattr(defaults, name) for name in CONFIG_FIELDS} | {
        # Where the package's defaults differ from the fixed module's.
        "n_rounds": 100,
        "y_weight": 1.0,
        "alpha": 5.0 if cls is TessaformRegressor else 10.0,
        "split_thresholds": "bins",
        "bounded_extrapolation": True,
        "residual_target": "signed",
        # The classifier's residuals ask for more (see the docstring).
        "min_split_gain": 2.0 if cls is TessaformRegressor else 4.0,
        "standardize": True,
        "auto_sizing": "gain",
        "prune_partitions": True,
        # A classifier's partitions may be constants, and must carry weight.
        "constant_partitions": cls is TessaformClassifier,
        "min_partition_hessian": 0.0 if cls is TessaformRegressor else 2.0,
        "missing_indicators": False,
        # Threads: every core unless told otherwise.
        "n_jobs": None,
        # Early stopping, off, with HistGradientBoosting's settings for when
        # it is on.
        "early_stopping": False,
        "scoring": "loss",
        "validation_fraction": 0.1,
        "n_iter_no_change": 10,
        "tol": 1e-7,
        # Silent unless asked.
        "verbose": 0,
        # Categorical columns as their dtypes say, as in HistGradientBoosting.
        "categorical_features": "from_dtype",
    }
    if cls is TessaformClassifier:
        expected["newton_steps"] = True
    assert cls().get_params() == expected


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_every_parameter_reaches_the_engine_options(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    # Every field away from its default, ints and floats given as NumPy scalars.
    params = dict(
        n_rounds=np.int64(3),
        learning_rate=np.float32(0.25),
        y_weight=0.75,
        orma_min_samples_leaf=np.int32(7),
        orma_n_partitions=9,
        base_learner="ols",
        alpha=2.5,
        min_samples_partition=6,
        partition_inner_rounds=2,
        orma_inner_rounds=2,
        refit_interval=4,
        orma_model="fast_tira",
        use_coop_weights=np.True_,
        use_t_feature=True,
        **fixed_module_rules(cls),
        missing_indicators=True,
        n_jobs=np.int64(2),
        random_state=123,
    )
    est = cls(**params).fit(X, y)
    options = est.booster_.options.to_dict()
    objective = "squared_error" if cls is TessaformRegressor else "logistic"
    expected = {name: params[name] for name in CONFIG_FIELDS if name != "random_state"}
    # The regressor has no newton_steps; its engine keeps the default.
    assert options == {
        "objective": objective,
        **expected,
        **FIXED_MODULE_RULES,
        "missing_indicators": True,
        "n_jobs": 2,
        "n_classes": 0,
        "categorical_features": [],
    } | ({"newton_steps": True} if cls is TessaformRegressor else {})
    defaults = _tessaform_cpp.TessaformConfig()
    assert [type(options[name]) for name in expected] == [type(getattr(defaults, name)) for name in expected]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_get_set_params_and_clone(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    est = cls(n_rounds=4, orma_model="tira")
    assert est.set_params(alpha=0.5, use_t_feature=True) is est
    assert est.get_params()["alpha"] == 0.5 and est.get_params()["use_t_feature"] is True
    with pytest.raises(ValueError, match="Invalid parameter 'n_round'"):
        est.set_params(n_round=3)

    est.fit(X, y)
    copy = clone(est)
    assert copy.get_params() == est.get_params()
    assert not hasattr(copy, "booster_")
    with pytest.raises(NotFittedError):
        copy.predict(X)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_fit_returns_self_and_sets_fitted_attributes(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    est = cls(n_rounds=3)
    assert est.fit(X, y) is est
    assert est.n_features_in_ == 4
    assert est.n_stages_ == 3
    assert isinstance(est.booster_, _engine.Booster)
    assert est.booster_.fitted and est.booster_.n_stages == 3
    assert not hasattr(est, "feature_names_in_")


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("use_t_feature", [False, True])
@pytest.mark.parametrize("extras", ["none", "missing values", "missing values and weights"])
def test_the_memory_layout_of_X_changes_nothing(cls, use_t_feature, extras, reg_data, clf_data):
    # The engine reads X in place in any layout: the same model from a
    # Fortran-ordered copy, a C-ordered one, strided views and float32 data;
    # also where missing values make partitions fit on their rows (grouped
    # row by row for a C-ordered X, column by column otherwise), with
    # sample weights.
    X, y = data_for(cls, reg_data, clf_data)
    weight = None
    if extras != "none":
        X = X.copy()
        X[::7, 1] = np.nan
        X[3::11, 0] = np.nan
    if extras == "missing values and weights":
        weight = 1.0 + (np.arange(X.shape[0]) % 3)
    wide = np.zeros((2 * X.shape[0], 3 * X.shape[1]))
    wide[::2, ::3] = X
    layouts = {
        "C": np.ascontiguousarray(X),
        "rows and columns strided": wide[::2, ::3],
        "reversed columns": np.asfortranarray(X[:, ::-1])[:, ::-1],
        "float32": X.astype(np.float32).astype(np.float64).astype(np.float32),
        # At an odd address, as buffers Dask receives can be (the sanitized
        # run checks that every load is aligned).
        "unaligned": np.ndarray(X.shape, dtype=np.float64, buffer=np.zeros(X.size * 8 + 1, dtype=np.uint8), offset=1),
    }
    layouts["unaligned"][...] = X
    assert not layouts["unaligned"].flags.aligned
    est = cls(n_rounds=3, use_t_feature=use_t_feature)
    reference = clone(est).fit(np.asfortranarray(X), y, sample_weight=weight)
    want = reference.to_bytes()
    want32 = clone(est).fit(np.asfortranarray(layouts["float32"], dtype=np.float64), y, sample_weight=weight).to_bytes()
    score = "decision_function" if cls is TessaformClassifier else "predict"
    for name, layout in layouts.items():
        got = clone(est).fit(layout, y, sample_weight=weight).to_bytes()
        assert got == (want32 if name == "float32" else want), name
        # Prediction reads every layout as well.
        np.testing.assert_array_equal(
            getattr(reference, score)(layout), getattr(reference, score)(np.asfortranarray(layout)), err_msg=name
        )
        np.testing.assert_array_equal(reference.apply(layout), reference.apply(np.asfortranarray(layout)))


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "params", [{}, {"bounded_extrapolation": False}, {"orma_inner_rounds": 2, "use_coop_weights": True}]
)
def test_a_few_rows_predict_as_in_a_batch(cls, params, reg_data, clf_data):
    # Rows fewer than a stage's partitions are predicted without packing the
    # partition models; the results are the batch's, bit for bit, also for
    # rows far outside the training range (clipped) and for combinations of
    # partitions never seen in training.
    X, y = data_for(cls, reg_data, clf_data)
    est = cls(n_rounds=5, **params).fit(X, y)
    assert est.booster_.stage_partitions(0)["partition_id"].size > 3
    rows = np.vstack([X[:40], 5.0 * X[:40]])
    score = "decision_function" if cls is TessaformClassifier else "predict"
    batch = getattr(est, score)(rows)
    one_by_one = np.concatenate([getattr(est, score)(rows[i : i + 1]) for i in range(rows.shape[0])])
    np.testing.assert_array_equal(one_by_one, batch)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_boundary_parameters_are_accepted(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    for params in [
        dict(n_rounds=0),
        dict(n_rounds=1, learning_rate=0.0, y_weight=0.0, alpha=0.0, refit_interval=0),
        dict(n_rounds=1, y_weight=1.0, orma_n_partitions=1, orma_min_samples_leaf=1, min_samples_partition=1),
        dict(n_rounds=1, random_state=INT32_MAX),
        dict(n_rounds=1, random_state=0),
    ]:
        est = cls(**params).fit(X, y)
        assert est.n_stages_ == params["n_rounds"], params


def test_zero_rounds_predict_the_initial_score(reg_data, clf_data):
    X, y = reg_data
    reg = TessaformRegressor(n_rounds=0).fit(X, y)
    assert reg.intercept_ == pytest.approx(np.mean(y), rel=1e-15)
    assert np.all(reg.predict(X) == reg.intercept_)
    assert reg.apply(X).shape == (240, 0)

    X, y = clf_data
    clf = TessaformClassifier(n_rounds=0).fit(X, y)
    expected = classifier_start_score(y)
    np.testing.assert_allclose(clf.decision_function(X), expected, rtol=1e-12)


def test_a_failed_refit_keeps_the_earlier_fit(reg_data):
    X, y = reg_data
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    est = TessaformRegressor(n_rounds=2).fit(frame, y)
    before = est.predict(frame)
    state = dict(vars(est))
    # Too many partitioners per round: their combined partition ids overflow.
    est.set_params(n_rounds=1, orma_inner_rounds=12, orma_n_partitions=20, orma_min_samples_leaf=1, min_split_gain=0.0)
    with pytest.raises(ValueError, match=re.escape("more than 2^31 - 1 partition ids")):
        est.fit(X[:, :3], y)
    X_inf = X.copy()
    X_inf[0, 0] = np.inf
    with pytest.raises(ValueError, match="Input X contains infinity"):
        est.fit(X_inf[:, :3], y)
    assert vars(est).keys() == state.keys()
    for name in ("booster_", "n_features_in_", "feature_names_in_", "n_stages_"):
        assert vars(est)[name] is state[name], name
    np.testing.assert_array_equal(est.predict(frame), before)


# ---------------------------------------------------------------------------
# Agreement with the native estimators


@pytest.mark.parametrize("settings", SETTINGS, ids=["defaults", "augmented-lasso", "inner-refit-tira"])
def test_regressor_predicts_exactly_as_the_native_model(settings, reg_data):
    X, y = reg_data
    native = _tessaform_cpp.CppTessaformRegressor(make_cfg(**settings)).fit(X, y)
    est = TessaformRegressor(**fixed_module_params(TessaformRegressor, **settings)).fit(X.tolist(), y.tolist())
    X_new = X[::3] + 0.25
    np.testing.assert_array_equal(est.predict(X_new), native.predict(X_new))
    assert est.intercept_ == native.intercept()
    for stage in range(native.n_stages()):
        assert est.apply(X_new)[:, stage].tolist() == native.apply_stage(stage, X_new)


@pytest.mark.parametrize("settings", SETTINGS, ids=["defaults", "augmented-lasso", "inner-refit-tira"])
def test_classifier_predicts_exactly_as_the_native_model(settings, clf_data):
    X, y = clf_data
    labels = np.where(y == 1, "yes", "no")
    native = _tessaform_cpp.CppTessaformClassifier(make_cfg(**settings)).fit(X, y.astype(float))
    est = TessaformClassifier(**fixed_module_params(TessaformClassifier, **settings)).fit(X, labels)
    X_new = X[::3] + 0.25
    proba = est.predict_proba(X_new)
    np.testing.assert_array_equal(proba[:, 1], native.predict_proba(X_new))
    np.testing.assert_array_equal(est.predict(X_new), np.where(native.predict(X_new) == 1.0, "yes", "no"))


# ---------------------------------------------------------------------------
# Feature names


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_dataframe_feature_names(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    est = cls(n_rounds=3).fit(frame, y)
    np.testing.assert_array_equal(est.feature_names_in_, ["a", "b", "c", "d"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        from_frame = est.predict(frame)
    np.testing.assert_array_equal(from_frame, cls(n_rounds=3).fit(X, y).predict(X))
    with pytest.raises(
        ValueError, match=re.escape("The feature names should match those that were passed during fit.")
    ):
        est.predict(frame[["b", "a", "c", "d"]])
    with pytest.warns(
        UserWarning,
        match=f"X does not have valid feature names, but {cls.__name__} was fitted with feature names",
    ):
        est.predict(X)


# ---------------------------------------------------------------------------
# Classifier labels and scores


@pytest.mark.parametrize(
    "negative, positive",
    [(0, 1), (-1, 1), (7, 3), ("cat", "dog"), ("b", "a"), (False, True), (0.0, 2.0)],
)
def test_classifier_maps_any_two_labels(negative, positive, clf_data):
    X, y = clf_data
    labels = np.array([negative, positive], dtype=object if isinstance(negative, str) else None)
    y_labels = labels[y]
    est = TessaformClassifier(**fixed_module_params(TessaformClassifier, n_rounds=5)).fit(X, y_labels.tolist())
    expected_classes = sorted([negative, positive])
    assert est.classes_.tolist() == expected_classes
    # The sorted-second label is the native class 1.
    native_y = (y_labels == expected_classes[1]).astype(float)
    native = _tessaform_cpp.CppTessaformClassifier(make_cfg(n_rounds=5)).fit(X, native_y)
    predicted = est.predict(X)
    assert predicted.tolist() == [expected_classes[int(v)] for v in native.predict(X)]
    assert type(predicted.tolist()[0]) is type(negative)
    np.testing.assert_array_equal(est.predict_proba(X)[:, 1], native.predict_proba(X))


def test_predict_proba_and_decision_function_agree_with_predict(clf_data):
    X, y = clf_data
    est = TessaformClassifier(n_rounds=10, learning_rate=0.3).fit(X, np.where(y == 1, "pos", "neg"))
    X_new = np.vstack([X, X[:40] * 1.7 - 0.2])
    proba = est.predict_proba(X_new)
    assert proba.shape == (len(X_new), 2)
    assert np.all((proba >= 0) & (proba <= 1))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    scores = est.decision_function(X_new)
    assert scores.shape == (len(X_new),)
    predicted = est.predict(X_new)
    np.testing.assert_array_equal(scores > 0, predicted == "pos")
    np.testing.assert_array_equal(proba[:, 1] >= 0.5, predicted == "pos")
    # Both classes occur, so the agreement above is not vacuous.
    assert set(predicted) == {"neg", "pos"}


def test_decision_function_is_the_raw_boosted_score(clf_data):
    X, y = clf_data
    est = TessaformClassifier(n_rounds=8, learning_rate=0.5).fit(X, y)
    X_new = np.vstack([X, X[:30] * 2.0])
    raw = replay_raw_scores(est, X_new, classifier_start_score(y))
    assert np.abs(raw).max() > 2  # scores well away from 0 occur
    # The replay sums in another order than the engine: rounding only.
    np.testing.assert_allclose(est.decision_function(X_new), raw, rtol=1e-12, atol=1e-12)


def test_decision_function_goes_beyond_where_the_probabilities_saturate():
    # Separable data and a huge learning rate push the raw scores far beyond
    # the range where the logistic function is distinguishable from 0 and 1;
    # the scores keep telling the rows apart.
    X = np.linspace(-1, 1, 60).reshape(-1, 1)
    y = (X[:, 0] > 0).astype(int)
    est = TessaformClassifier(n_rounds=3, learning_rate=1e4, min_samples_partition=2).fit(X, y)
    proba = est.predict_proba(X)[:, 1]
    scores = est.decision_function(X)
    assert proba.min() == 0.0 and proba.max() == 1.0
    assert scores.min() < -800 and scores.max() > 800  # beyond exp's range either way
    np.testing.assert_allclose(scores, replay_raw_scores(est, X, classifier_start_score(y)), rtol=1e-12)
    np.testing.assert_array_equal(scores > 0, est.predict(X) == 1)


def test_a_zero_raw_score_predicts_the_first_class():
    # Balanced classes without rounds: the raw score is exactly 0 everywhere,
    # a probability of 0.5 for both classes; ties go to classes_[0], as in
    # scikit-learn's classifiers.
    X = np.arange(20.0).reshape(10, 2)
    y = np.array(["a", "b"] * 5)
    est = TessaformClassifier(n_rounds=0).fit(X, y)
    np.testing.assert_array_equal(est.decision_function(X), 0.0)
    np.testing.assert_array_equal(est.predict_proba(X), 0.5)
    assert est.predict(X).tolist() == ["a"] * 10


# ---------------------------------------------------------------------------
# Inspection


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_apply_gives_every_stage_partition_ids(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    est = cls(**fixed_module_params(cls, n_rounds=4, orma_inner_rounds=2)).fit(X, y)
    ids = est.apply(X)
    assert ids.shape == (len(X), 4) and ids.dtype == np.int32
    X_new = X[:25] * 1.5
    new_ids = est.apply(X_new.tolist())
    twin = native_twin(est, X, y)
    for stage in range(4):
        # On the training rows: the ids the stage was fitted with.
        assert ids[:, stage].tolist() == twin.get_stage_partition_ids(stage)
        assert new_ids[:, stage].tolist() == twin.apply_stage(stage, X_new)
        assert set(ids[:, stage]) == set(est.get_stage_coefficients(stage)["partition_id"])


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("split_thresholds", ["bins", "distinct_quantiles"])
def test_apply_routes_the_training_rows_to_the_partitions_they_were_fitted_in(
    cls, split_thresholds, reg_data, clf_data
):
    X, y = data_for(cls, reg_data, clf_data)
    # Rounded features: many repeated values, where the two rules differ.
    X = np.round(X, 1)
    est = cls(n_rounds=4, orma_inner_rounds=2, split_thresholds=split_thresholds).fit(X, y)
    ids = est.apply(X)
    for stage in range(4):
        coeffs = est.get_stage_coefficients(stage)
        present, counts = np.unique(ids[:, stage], return_counts=True)
        # Every partition's training row count is the number of training
        # rows that routing sends to it.
        np.testing.assert_array_equal(present, coeffs["partition_id"])
        np.testing.assert_array_equal(counts, coeffs["n_samples"])


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("use_t_feature", [False, True])
def test_stage_coefficients_are_arrays_of_the_native_records(cls, use_t_feature, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    # Many small partitions, so that some of them fall back.
    params = dict(orma_n_partitions=8, orma_min_samples_leaf=5, min_samples_partition=25)
    est = cls(**fixed_module_params(cls, n_rounds=3, use_t_feature=use_t_feature, **params)).fit(X, y)
    twin = native_twin(est, X, y)
    width = 4 + use_t_feature
    for stage in (0, 1, 2):
        coeffs = est.get_stage_coefficients(stage)
        records = twin.get_stage_coeffs(stage)
        k = len(records)
        arrays = {name: (a.shape, a.dtype) for name, a in coeffs.items() if isinstance(a, np.ndarray)}
        assert arrays == {
            "partition_id": ((k,), np.int32),
            "coef": ((k, width), np.float64),
            "design_min": ((k, width), np.float64),
            "design_max": ((k, width), np.float64),
            "fill": ((k, width), np.float64),
            "intercept": ((k,), np.float64),
            "fallback": ((k,), np.bool_),
            "n_samples": ((k,), np.int32),
            "feature_weights": ((4,), np.float64),
            "whitening_center": ((4,), np.float64),
            "whitening_scale": ((4,), np.float64),
            "missing_indicators": ((0,), np.int64),
        }
        assert {type(coeffs["interaction_mean"]), type(coeffs["interaction_std"])} == {float}
        for j, record in enumerate(records):
            assert coeffs["partition_id"][j] == record.partition_id
            assert coeffs["coef"][j].tolist() == record.coef
            assert coeffs["intercept"][j] == record.intercept
            assert coeffs["fallback"][j] == record.fallback
            assert coeffs["n_samples"][j] == record.n_samples
        assert coeffs["n_samples"].sum() == len(X)
        assert np.all(np.diff(coeffs["partition_id"]) > 0)
        np.testing.assert_array_equal(coeffs["fallback"], coeffs["n_samples"] < 25)
        assert 0 < coeffs["fallback"].sum() < k
        assert not coeffs["coef"][coeffs["fallback"]].any()
        assert not coeffs["intercept"][coeffs["fallback"]].any()
    last = est.get_stage_coefficients(-1)
    np.testing.assert_array_equal(last["coef"], est.get_stage_coefficients(2)["coef"])


def test_regressor_prediction_is_the_sum_of_the_inspected_stages(reg_data):
    X, y = reg_data
    est = TessaformRegressor(n_rounds=6, learning_rate=0.4, min_samples_partition=20).fit(X, y)
    X_new = np.vstack([X, X[:30] * 1.3 + 0.1])
    replay = replay_raw_scores(est, X_new, est.intercept_)
    np.testing.assert_allclose(est.predict(X_new), replay, rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------------------
# scikit-learn tooling


def test_pipeline_and_grid_search(reg_data):
    X, y = reg_data
    pipe = make_pipeline(StandardScaler(), TessaformRegressor(n_rounds=4))
    pipe.fit(X, y)
    scaled = StandardScaler().fit(X).transform(X)
    np.testing.assert_array_equal(pipe.predict(X), TessaformRegressor(n_rounds=4).fit(scaled, y).predict(scaled))

    grid = {"tessaformregressor__n_rounds": [1, 6], "tessaformregressor__learning_rate": [0.05, 0.5]}
    search = GridSearchCV(pipe, grid, cv=3).fit(X, y)
    assert np.all(np.isfinite(search.cv_results_["mean_test_score"]))
    best = search.best_params_
    assert search.cv_results_["mean_test_score"].max() == search.best_score_
    # The refitted best pipeline carries the chosen parameters into its fit.
    assert search.best_estimator_[-1].n_stages_ == best["tessaformregressor__n_rounds"]
    expected = clone(pipe).set_params(**best).fit(X, y).predict(X)
    np.testing.assert_array_equal(search.predict(X), expected)


def test_cross_val_score_matches_manual_folds(clf_data):
    X, y = clf_data
    cv = KFold(n_splits=3, shuffle=True, random_state=0)
    scores = cross_val_score(TessaformClassifier(n_rounds=5), X, y, cv=cv, scoring="accuracy")
    manual = []
    for train, test in cv.split(X):
        est = TessaformClassifier(n_rounds=5).fit(X[train], y[train])
        manual.append(np.mean(est.predict(X[test]) == y[test]))
    np.testing.assert_array_equal(scores, manual)
    assert np.mean(scores) > 0.6


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_docstring_examples_run(cls):
    module = sys.modules[cls.__module__]
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
