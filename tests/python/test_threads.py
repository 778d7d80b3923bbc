"""n_jobs: threads for fitting and prediction, which never change a model."""

import os
import pickle

import numpy as np
import pytest

import tessaform
from conftest import make_data, targets
from tessaform import TessaformClassifier, TessaformRegressor, _engine

ESTIMATORS = [TessaformRegressor, TessaformClassifier]


@pytest.fixture(scope="module")
def large_data():
    # Enough rows for nodes whose work is shared out among threads.
    return make_data(n=40_000, d=5, seed=3)


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "params",
    [
        {},
        {"base_learner": "lasso", "orma_model": "fast_orma", "orma_inner_rounds": 2},
        {"use_t_feature": True, "refit_interval": 2, "orma_n_partitions": 64},
    ],
    ids=["defaults", "lasso_two_partitioners", "interaction_refit"],
)
def test_any_n_jobs_gives_the_same_model_bit_for_bit(cls, params, large_data):
    X, y = large_data
    y = targets(cls, y)
    one = cls(n_rounds=3, n_jobs=1, **params).fit(X, y)
    for n_jobs in [2, 3, -1, None]:
        other = cls(n_rounds=3, n_jobs=n_jobs, **params).fit(X, y)
        assert other.to_bytes() == one.to_bytes(), n_jobs
    # Predictions too, with the threads of prediction differing from the fit's.
    many = cls(n_rounds=3, n_jobs=3, **params).fit(X, y)
    score = "decision_function" if cls is TessaformClassifier else "predict"
    np.testing.assert_array_equal(getattr(many, score)(X), getattr(one, score)(X))
    np.testing.assert_array_equal(many.apply(X), one.apply(X))


def test_engine_n_jobs_defaults_to_every_core_and_travels_with_the_booster():
    assert _engine.Options().n_jobs == -1
    assert _engine.Options(n_jobs=None).n_jobs == -1
    assert _engine.Options(n_jobs=-2).n_jobs == -2
    X, y = make_data()
    booster = _engine.Booster(_engine.Options(n_rounds=2, n_jobs=3)).fit(X, y)
    # The model file has no thread count; pickling keeps the booster's.
    assert pickle.loads(pickle.dumps(booster)).options.n_jobs == 3
    assert _engine.Booster.from_bytes(booster.to_bytes())[0].options.n_jobs == -1


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_loaded_model_takes_the_loading_users_threads(cls, tmp_path):
    X, y = make_data()
    est = cls(n_rounds=2, n_jobs=1).fit(X, targets(cls, y))
    path = tmp_path / "model.tfm"
    est.save_model(path)
    loaded = tessaform.load_model(path)
    assert loaded.get_params()["n_jobs"] is None
    assert loaded.set_params(n_jobs=2).to_bytes() == est.to_bytes()
    np.testing.assert_array_equal(loaded.predict(X), est.predict(X))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_fits_after_the_parent_started_the_threads():
    # The pool's workers do not survive a fork: a child works on its own
    # thread and gives the parent's model.
    X, y = make_data(n=2000)
    parent = TessaformRegressor(n_rounds=2, n_jobs=2).fit(X, y).to_bytes()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through the pipe
        try:
            same = TessaformRegressor(n_rounds=2, n_jobs=2).fit(X, y).to_bytes() == parent
            os.write(write, b"1" if same else b"0")
        finally:
            os._exit(0)
    os.close(write)
    answer = os.read(read, 1)
    os.close(read)
    os.waitpid(pid, 0)
    assert answer == b"1"
