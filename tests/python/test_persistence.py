"""Persistence of the estimators: exact round trips through pickle, joblib,
copy.deepcopy, model files (save_model / load_model) and model bytes
(to_bytes / load_model_from_bytes).

A fitted estimator holds its model and nothing of its training data: what
comes back computes bit for bit what the original computes, and what is
stored does not grow with the number of training rows.
"""

import copy
import errno
import functools
import os
import pickle
import re
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import KFold, cross_validate

from tessaform import TessaformClassifier, TessaformRegressor, load_model, load_model_from_bytes

ESTIMATORS = [TessaformRegressor, TessaformClassifier]

# Defaults, the augmented design with lasso, and a persistent partitioner with
# several partitioners per round and several fits per partition: each stores
# different parts of a model. random_state differs so that its round trip is
# seen too.
SETTINGS = {
    "defaults": dict(n_rounds=6),
    "augmented": dict(
        n_rounds=5, use_coop_weights=True, use_t_feature=True, base_learner="lasso", alpha=0.1, random_state=None
    ),
    "refit-inner": dict(
        n_rounds=5,
        refit_interval=2,
        orma_inner_rounds=2,
        orma_model="fast_tira",
        partition_inner_rounds=2,
        orma_n_partitions=4,
        random_state=123,
    ),
}


def make_data(cls, n=200, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    signal = X[:, 0] + 0.5 * X[:, 1] * X[:, 2]
    if cls is TessaformRegressor:
        return X, signal + 0.1 * rng.normal(size=n)
    return X, np.where(signal > 0, "up", "down")


def new_rows(X, seed=5):
    """Training rows and rows beyond the training range."""
    wide = np.random.default_rng(seed).normal(size=(50, X.shape[1])) * 3.0
    return np.vstack([X[:50], wide])


@functools.cache
def fitted(cls, setting):
    X, y = make_data(cls)
    return cls(**SETTINGS[setting]).fit(X, y), X


def outputs(est, X):
    """Everything a fitted estimator computes from X."""
    out = {"predict": est.predict(X), "apply": est.apply(X)}
    if isinstance(est, TessaformClassifier):
        out["predict_proba"] = est.predict_proba(X)
        out["decision_function"] = est.decision_function(X)
    for stage in range(est.n_stages_):
        for name, values in est.get_stage_coefficients(stage).items():
            out[f"stage{stage}_{name}"] = values
    return out


def assert_identical(got, expected, what=""):
    """Bit for bit: same type, dtype and bytes (object arrays: same elements
    of the same types)."""
    assert type(got) is type(expected), what
    if isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype and got.shape == expected.shape, what
        if expected.dtype == object:
            assert [(type(v), v) for v in got.tolist()] == [(type(v), v) for v in expected.tolist()], what
        else:
            assert got.tobytes() == expected.tobytes(), what
    else:
        assert np.asarray(got).tobytes() == np.asarray(expected).tobytes(), what


def assert_same_outputs(loaded, original, X):
    expected = outputs(original, X)
    got = outputs(loaded, X)
    assert got.keys() == expected.keys()
    for name, values in expected.items():
        assert_identical(got[name], values, name)


def _pickle(est, tmp_path):
    return pickle.loads(pickle.dumps(est))


def _joblib(est, tmp_path):
    path = tmp_path / "model.joblib"
    joblib.dump(est, path)
    return joblib.load(path)


def _deepcopy(est, tmp_path):
    return copy.deepcopy(est)


def _model_file(est, tmp_path):
    path = tmp_path / "model.tfm"
    est.save_model(path)
    return load_model(str(path))


def _model_bytes(est, tmp_path):
    return load_model_from_bytes(est.to_bytes())


ROUND_TRIPS = {
    "pickle": _pickle,
    "joblib": _joblib,
    "deepcopy": _deepcopy,
    "save_model": _model_file,
    "to_bytes": _model_bytes,
}


def round_trip(how, est, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return ROUND_TRIPS[how](est, tmp_path)


# ---------------------------------------------------------------------------
# Exact round trips


@pytest.mark.parametrize("how", ROUND_TRIPS)
@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_a_loaded_estimator_computes_exactly_what_the_original_does(cls, setting, how, tmp_path):
    original, X = fitted(cls, setting)
    loaded = round_trip(how, original, tmp_path)
    assert type(loaded) is cls
    assert loaded.booster_ is not original.booster_
    assert loaded.get_params() == original.get_params()
    assert loaded.random_state == SETTINGS[setting].get("random_state", 42)
    assert type(loaded.n_features_in_) is int and loaded.n_features_in_ == 4
    assert loaded.n_stages_ == original.n_stages_ == SETTINGS[setting]["n_rounds"]
    assert not hasattr(loaded, "feature_names_in_")
    if cls is TessaformClassifier:
        assert_identical(loaded.classes_, original.classes_)
        assert not hasattr(loaded, "intercept_")
    else:
        assert type(loaded.intercept_) is float and loaded.intercept_ == original.intercept_
        assert not hasattr(loaded, "classes_")
    assert_same_outputs(loaded, original, new_rows(X))
    # And it stores the same model again.
    assert loaded.to_bytes() == original.to_bytes()


EARLY_STOPPING = dict(
    n_rounds=300,
    early_stopping=True,
    scoring="neg_mean_absolute_error",
    validation_fraction=0.3,
    n_iter_no_change=2,
    tol=1e-4,
    verbose=1,
)


@functools.cache
def early_stopped(cls):
    X, y = make_data(cls)
    params = EARLY_STOPPING | ({"scoring": "neg_log_loss"} if cls is TessaformClassifier else {})
    est = cls(**params).fit(X, y)
    assert est.n_iter_ < 300 and len(est.validation_score_) == est.n_iter_ + 1
    return est, X


@pytest.mark.parametrize("how", ROUND_TRIPS)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_an_early_stopped_fit_comes_back_with_its_scores(cls, how, tmp_path):
    original, X = early_stopped(cls)
    loaded = round_trip(how, original, tmp_path)
    assert loaded.get_params() == original.get_params()
    assert loaded.do_early_stopping_ is True
    assert loaded.n_iter_ == loaded.n_stages_ == original.n_iter_
    assert_identical(loaded.train_score_, original.train_score_)
    assert_identical(loaded.validation_score_, original.validation_score_)
    assert_same_outputs(loaded, original, new_rows(X))


def largest_error_scorer(est, X, y):
    return -float(np.max(np.abs(est.predict(X) - y)))


def test_a_model_file_holds_the_default_in_place_of_a_callable_scoring():
    X, y = make_data(TessaformRegressor)
    est = TessaformRegressor(n_rounds=4, early_stopping=True, scoring=largest_error_scorer).fit(X, y)
    assert pickle.loads(pickle.dumps(est)).scoring is largest_error_scorer
    loaded = load_model_from_bytes(est.to_bytes())
    assert loaded.scoring == "loss"
    assert_identical(loaded.validation_score_, est.validation_score_)


@pytest.mark.parametrize("how", ROUND_TRIPS)
def test_a_fit_without_early_stopping_comes_back_with_empty_scores(how, tmp_path):
    original, _ = fitted(TessaformRegressor, "defaults")
    loaded = round_trip(how, original, tmp_path)
    assert loaded.do_early_stopping_ is False and loaded.n_iter_ == 6
    assert loaded.train_score_.shape == loaded.validation_score_.shape == (0,)


# Labels of every kind a model file carries, with the dtype of classes_.
LABELS = {
    "int64": np.array([3, 7]),
    "int32": np.array([-1, 1], dtype=np.int32),
    "uint8": np.array([0, 255], dtype=np.uint8),
    "str": np.array(["down", "up"]),
    "bool": np.array([False, True]),
    "float": np.array([-1.0, 2.0]),
    "float32": np.array([0.0, 1.0], dtype=np.float32),
    "object str": np.array(["no", "yes"], dtype=object),
}


@functools.cache
def fitted_with_labels(kind):
    X, signal = make_data(TessaformRegressor)
    y = LABELS[kind][(signal > 0).astype(int)]
    return TessaformClassifier(n_rounds=3).fit(X, y), X


@pytest.mark.parametrize("how", ROUND_TRIPS)
@pytest.mark.parametrize("kind", LABELS)
def test_class_labels_come_back_with_their_dtype(kind, how, tmp_path):
    original, X = fitted_with_labels(kind)
    assert original.classes_.dtype == LABELS[kind].dtype
    loaded = round_trip(how, original, tmp_path)
    assert_identical(loaded.classes_, original.classes_)
    assert_identical(loaded.predict(X), original.predict(X))
    assert_identical(loaded.predict_proba(X), original.predict_proba(X))


@pytest.mark.parametrize("how", ROUND_TRIPS)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_feature_names_survive_a_round_trip(cls, how, tmp_path):
    X, y = make_data(cls)
    frame = pd.DataFrame(X, columns=["w", "x", "y", "z"])
    original = cls(n_rounds=3).fit(frame, y)
    loaded = round_trip(how, original, tmp_path)
    assert_identical(loaded.feature_names_in_, original.feature_names_in_)
    assert loaded.feature_names_in_.tolist() == ["w", "x", "y", "z"]
    assert_identical(loaded.predict(frame), original.predict(frame))
    with pytest.raises(
        ValueError, match=re.escape("The feature names should match those that were passed during fit.")
    ):
        loaded.predict(frame[["z", "y", "x", "w"]])


@pytest.mark.parametrize("how", ROUND_TRIPS)
def test_columns_without_string_names_give_no_feature_names(how, tmp_path):
    X, y = make_data(TessaformRegressor)
    loaded = round_trip(how, TessaformRegressor(n_rounds=2).fit(pd.DataFrame(X), y), tmp_path)
    assert not hasattr(loaded, "feature_names_in_")
    assert loaded.n_features_in_ == 4


# ---------------------------------------------------------------------------
# Unfitted and live estimators


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_an_unfitted_estimator_round_trips_as_unfitted(cls, tmp_path):
    est = cls(n_rounds=7, orma_model="tira", random_state=None)
    for how in ("pickle", "joblib", "deepcopy"):
        loaded = round_trip(how, est, tmp_path)
        assert loaded.get_params() == est.get_params()
        assert vars(loaded).keys() == vars(est).keys()
        with pytest.raises(NotFittedError):
            loaded.predict(np.zeros((2, 3)))
    X, y = make_data(cls)
    assert loaded.fit(X, y).to_bytes() == cls(n_rounds=7, orma_model="tira", random_state=None).fit(X, y).to_bytes()


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_an_unfitted_estimator_writes_no_model(cls, tmp_path):
    est = cls()
    for write in (est.to_bytes, est.dump_model, lambda: est.save_model(tmp_path / "model.tfm")):
        with pytest.raises(NotFittedError):
            write()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_storing_keeps_the_live_estimator_intact(cls, tmp_path):
    X, y = make_data(cls)
    est = cls(n_rounds=4, use_t_feature=True).fit(X, y)
    before = outputs(est, X)
    attributes = dict(vars(est))
    pickle.dumps(est)
    joblib.dump(est, tmp_path / "model.joblib")
    copy.deepcopy(est)
    est.save_model(tmp_path / "model.tfm")
    est.to_bytes()
    est.dump_model()
    assert vars(est).keys() == attributes.keys()
    assert all(vars(est)[k] is v for k, v in attributes.items())
    after = outputs(est, X)
    for name, values in before.items():
        assert_identical(after[name], values, name)


def test_parameters_set_after_fit_stay_out_of_the_model(tmp_path):
    # pickle keeps the estimator as it is, a model file the options of the
    # fit; both predict with the fitted model.
    X, y = make_data(TessaformRegressor)
    est = TessaformRegressor(n_rounds=4, learning_rate=0.3).fit(X, y)
    expected = outputs(est, X)
    est.set_params(n_rounds=9, learning_rate=0.05, use_t_feature=True)
    pickled = round_trip("pickle", est, tmp_path)
    from_file = round_trip("save_model", est, tmp_path)
    assert pickled.get_params() == est.get_params()
    assert from_file.get_params() == dict(est.get_params(), n_rounds=4, learning_rate=0.3, use_t_feature=False)
    for loaded in (pickled, from_file):
        assert loaded.n_stages_ == 4
        got = outputs(loaded, X)
        for name, values in expected.items():
            assert_identical(got[name], values, name)


# ---------------------------------------------------------------------------
# What is stored


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_stored_model_does_not_grow_with_the_training_rows(cls):
    # A fixed number of partitions per stage (any split gain is taken): the
    # model has the same size however many rows it was fitted on.
    sizes = {}
    for n in (400, 4000):
        X, y = make_data(cls, n=n)
        est = cls(n_rounds=4, orma_n_partitions=8, orma_min_samples_leaf=10, min_split_gain=0.0).fit(X, y)
        sizes[n] = {"pickle": len(pickle.dumps(est)), "file": len(est.to_bytes()), "data": X.nbytes + y.nbytes}
    small, large = sizes[400], sizes[4000]
    for kind in ("pickle", "file"):
        assert abs(large[kind] - small[kind]) <= 0.1 * small[kind], sizes
        assert large[kind] < large["data"] / 20, sizes
    # The pickle is the model and the parameters, nothing more.
    assert large["pickle"] < large["file"] + 2000, sizes


def test_deterministic_fits_store_identical_bytes():
    X, y = make_data(TessaformClassifier)
    first = TessaformClassifier(n_rounds=4, use_coop_weights=True).fit(X, y)
    second = TessaformClassifier(n_rounds=4, use_coop_weights=True).fit(X.copy(), y.copy())
    assert first.to_bytes() == second.to_bytes() == first.to_bytes()


# ---------------------------------------------------------------------------
# save_model


def test_save_model_replaces_an_existing_file(tmp_path):
    path = tmp_path / "model.tfm"
    path.write_bytes(b"an older file, longer than nothing" * 100)
    reg, X = fitted(TessaformRegressor, "defaults")
    reg.save_model(path)
    assert path.read_bytes() == reg.to_bytes()
    loaded = load_model(path)
    assert type(loaded) is TessaformRegressor
    assert_identical(loaded.predict(X), reg.predict(X))

    clf, _ = fitted(TessaformClassifier, "augmented")
    clf.save_model(str(path))
    assert path.read_bytes() == clf.to_bytes()
    assert type(load_model(path)) is TessaformClassifier
    assert [p.name for p in tmp_path.iterdir()] == ["model.tfm"]


class _FailingFile:
    """A file object whose write stores part of the data, then raises."""

    def __init__(self, f, error):
        self.f, self.error = f, error

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.f.close()

    def write(self, data):
        self.f.write(data[: len(data) // 2])
        raise self.error


def _disk_full(monkeypatch, path):
    real = os.fdopen
    monkeypatch.setattr(
        os, "fdopen", lambda fd, mode: _FailingFile(real(fd, mode), OSError(errno.ENOSPC, "No space left on device"))
    )
    return OSError


def _interrupted(monkeypatch, path):
    real = os.fdopen
    monkeypatch.setattr(os, "fdopen", lambda fd, mode: _FailingFile(real(fd, mode), KeyboardInterrupt()))
    return KeyboardInterrupt


def _rename_refused(monkeypatch, path):
    def refuse(src, dst):
        raise PermissionError(errno.EACCES, "Permission denied", dst)

    monkeypatch.setattr(os, "replace", refuse)
    return PermissionError


def _target_is_a_folder(monkeypatch, path):
    path.unlink()
    path.mkdir()
    (path / "inside").write_bytes(b"kept")
    return OSError


@pytest.mark.parametrize("failure", [_disk_full, _interrupted, _rename_refused, _target_is_a_folder])
def test_a_failed_save_leaves_no_temporary_file_and_the_old_file_whole(failure, tmp_path, monkeypatch):
    est, _ = fitted(TessaformRegressor, "defaults")
    path = tmp_path / "model.tfm"
    path.write_bytes(b"the previous model")
    other = tmp_path / "unrelated.txt"
    other.write_bytes(b"unrelated")
    error = failure(monkeypatch, path)
    listing = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(error):
        est.save_model(path)
    monkeypatch.undo()
    assert sorted(p.name for p in tmp_path.iterdir()) == listing
    if path.is_dir():
        assert (path / "inside").read_bytes() == b"kept"
    else:
        assert path.read_bytes() == b"the previous model"
    assert other.read_bytes() == b"unrelated"


# ---------------------------------------------------------------------------
# Worker processes


def test_fitted_estimators_come_back_from_joblib_workers():
    # cross_validate with n_jobs=2 fits in worker processes and ships the
    # fitted estimators back through pickling.
    X, y = make_data(TessaformClassifier, n=150)
    cv = KFold(n_splits=2)
    result = cross_validate(TessaformClassifier(n_rounds=4), X, y, cv=cv, n_jobs=2, return_estimator=True)
    for (train, _), est in zip(cv.split(X), result["estimator"], strict=True):
        local = TessaformClassifier(n_rounds=4).fit(X[train], y[train])
        assert_identical(est.predict_proba(X), local.predict_proba(X))
        assert_identical(est.classes_, local.classes_)
        assert est.to_bytes() == local.to_bytes()
