"""Pickling and joblib persistence of the estimators: exact round trips."""

import copy
import pickle
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import KFold, cross_validate

from tessaform import TessaformClassifier, TessaformRegressor

ESTIMATORS = [TessaformRegressor, TessaformClassifier]

# Defaults, the augmented design, and a persistent partitioner with several
# partitioners per round: each keeps different native state.
SETTINGS = [
    dict(n_rounds=6),
    dict(n_rounds=5, use_coop_weights=True, use_t_feature=True, base_learner="lasso", alpha=0.1),
    dict(n_rounds=5, refit_interval=2, orma_inner_rounds=2, orma_model="fast_tira", partition_inner_rounds=2),
]
SETTING_IDS = ["defaults", "augmented", "refit-inner"]


def make_data(cls, n=200, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    signal = X[:, 0] + 0.5 * X[:, 1] * X[:, 2]
    if cls is TessaformRegressor:
        return X, signal + 0.1 * rng.normal(size=n)
    return X, np.where(signal > 0, "up", "down")


def outputs(est, X):
    """Everything a fitted estimator computes from X, as arrays."""
    out = {"predict": est.predict(X), "apply": est.apply(X)}
    if isinstance(est, TessaformClassifier):
        out["predict_proba"] = est.predict_proba(X)
        out["decision_function"] = est.decision_function(X)
    for stage in range(est.n_stages_):
        for name, values in est.get_stage_coefficients(stage).items():
            out[f"stage{stage}_{name}"] = values
    return out


def assert_same_outputs(loaded, original, X):
    expected = outputs(original, X)
    got = outputs(loaded, X)
    assert got.keys() == expected.keys()
    for name, values in expected.items():
        assert got[name].dtype == values.dtype, name
        # Bit for bit, not merely equal as numbers.
        assert got[name].tobytes() == values.tobytes(), name


def round_trips(tmp_path):
    def with_pickle(est):
        return pickle.loads(pickle.dumps(est))

    def with_joblib(est):
        path = tmp_path / "model.joblib"
        joblib.dump(est, path)
        return joblib.load(path)

    return {"pickle": with_pickle, "joblib": with_joblib, "deepcopy": copy.deepcopy}


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("settings", SETTINGS, ids=SETTING_IDS)
def test_loaded_estimator_computes_exactly_what_the_original_does(cls, settings, tmp_path):
    X, y = make_data(cls)
    original = cls(**settings).fit(X, y)
    X_new = np.vstack([X[:50], np.random.default_rng(5).normal(size=(50, 4)) * 2])
    for how, round_trip in round_trips(tmp_path).items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            loaded = round_trip(original)
        assert loaded.model_ is not original.model_, how
        assert loaded.get_params() == original.get_params(), how
        assert loaded.n_features_in_ == 4 and loaded.n_stages_ == original.n_stages_, how
        if cls is TessaformClassifier:
            assert loaded.classes_.tolist() == ["down", "up"]
        else:
            assert loaded.intercept_ == original.intercept_
        assert_same_outputs(loaded, original, X_new)


def test_feature_names_survive_a_round_trip():
    X, y = make_data(TessaformRegressor)
    frame = pd.DataFrame(X, columns=["w", "x", "y", "z"])
    loaded = pickle.loads(pickle.dumps(TessaformRegressor(n_rounds=3).fit(frame, y)))
    assert loaded.feature_names_in_.tolist() == ["w", "x", "y", "z"]
    with pytest.raises(ValueError, match="The feature names should match those that were passed during fit."):
        loaded.predict(frame[["z", "y", "x", "w"]])


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_unfitted_estimator_round_trips_without_training_data(cls):
    est = cls(n_rounds=7, orma_model="tira", random_state=None)
    state = est.__getstate__()
    assert not any(key.startswith("_fit") or key.endswith("_") for key in state)
    loaded = pickle.loads(pickle.dumps(est))
    assert loaded.get_params() == est.get_params()
    with pytest.raises(NotFittedError):
        loaded.predict(np.zeros((2, 3)))
    X, y = make_data(cls)
    np.testing.assert_array_equal(
        loaded.fit(X, y).predict(X), cls(n_rounds=7, orma_model="tira").fit(X, y).predict(X)
    )


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_pickling_keeps_the_live_estimator_intact(cls):
    X, y = make_data(cls)
    est = cls(n_rounds=4).fit(X, y)
    model = est.model_
    state = est.__getstate__()
    assert "model_" not in state
    assert est.model_ is model
    assert state["_fit_X"].tolist() == X.tolist()


# Input layouts: validation hands a Fortran-ordered float64 array (or an
# F-ordered view into a larger one) through as the caller's own memory, and
# converts the others into fresh arrays.
LAYOUTS = {
    "fortran": np.asfortranarray,
    "fortran_view": lambda X: np.asfortranarray(np.hstack([X, X]))[:, : X.shape[1]],
    "c_order": np.ascontiguousarray,
    "float32": lambda X: X.astype(np.float32),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_loading_refits_with_the_parameters_of_the_fit(layout):
    # Parameters changed after fit (and the caller's arrays changed in place)
    # must not leak into the model rebuilt on loading.
    X, y = make_data(TessaformRegressor)
    X = LAYOUTS[layout](X)
    X_caller, y_caller = X.copy(order="A") if layout != "fortran_view" else X, y.copy()
    X = np.array(X)  # an untouched copy for the comparisons
    original = TessaformRegressor(n_rounds=4, learning_rate=0.3).fit(X_caller, y_caller)
    reference = outputs(original, X)
    original.set_params(n_rounds=9, learning_rate=0.05, use_t_feature=True)
    X_caller[:] = 0.0
    y_caller[:] = 1.0
    loaded = pickle.loads(pickle.dumps(original))
    assert loaded.get_params()["n_rounds"] == 9
    assert loaded.n_stages_ == 4
    got = outputs(loaded, X)
    for name, values in reference.items():
        assert got[name].tobytes() == values.tobytes(), name


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_pickle_size_grows_by_the_training_data(cls):
    d = 5
    sizes = {}
    for n in (200, 600):
        X, y = make_data(cls, n=n, d=d)
        sizes[n] = len(pickle.dumps(cls(n_rounds=3).fit(X, y)))
    # 8 bytes per stored float64: n x d features and n targets.
    expected_growth = 8 * (600 - 200) * (d + 1)
    assert abs((sizes[600] - sizes[200]) - expected_growth) <= 0.02 * expected_growth
    assert sizes[200] > 8 * 200 * (d + 1)


def test_a_rebuilt_model_that_differs_warns():
    X, y = make_data(TessaformClassifier)
    est = TessaformClassifier(n_rounds=3).fit(X, y)
    state = est.__getstate__()
    state["_fit_digest"] = "0" * 64
    loaded = TessaformClassifier.__new__(TessaformClassifier)
    with pytest.warns(
        UserWarning, match="rebuilt on loading does not reproduce the predictions of the saved one"
    ):
        loaded.__setstate__(state)
    # The model is still rebuilt from the stored data.
    np.testing.assert_array_equal(loaded.predict_proba(X), est.predict_proba(X))


def test_fitted_estimators_come_back_from_joblib_workers():
    # cross_validate with n_jobs=2 fits in worker processes and ships the
    # fitted estimators back through pickling.
    X, y = make_data(TessaformClassifier, n=150)
    cv = KFold(n_splits=2)
    result = cross_validate(TessaformClassifier(n_rounds=4), X, y, cv=cv, n_jobs=2, return_estimator=True)
    for (train, _), est in zip(cv.split(X), result["estimator"], strict=True):
        local = TessaformClassifier(n_rounds=4).fit(X[train], y[train])
        assert est.predict_proba(X).tobytes() == local.predict_proba(X).tobytes()
