"""Configurations and data of the recorded reference results.

The reference file (fixtures/reference_results.npz) holds, for every case
below, the predictions, partition ids and coefficients of a fit on fixed
data. Optimisations must reproduce them bit for bit; regenerate the file
(python tests/python/make_reference_results.py) only for an intended change
of results, and say so in the commit.

The fixed data is recorded too (fixtures/reference_inputs.npz, written by
the same script from make_data) and the test reads it back instead of
calling make_data: make_data's normal draws and its sin are computed by
NumPy, whose last bits may change from one release to the next, and the
recorded results must not move with them.
"""

import pathlib

import numpy as np

import _tessaform_cpp as native
from conftest import make_cfg

INPUTS = pathlib.Path(__file__).with_name("fixtures") / "reference_inputs.npz"
# The arrays of make_data, by their names in INPUTS.
INPUT_NAMES = ("X", "y", "labels", "X_new")

# (name, estimator, settings different from the defaults). Five rounds keep the
# file small while every stage-to-stage mechanism is exercised.
BASE = {"n_rounds": 5}
CASES = [
    ("default", "regressor", {}),
    ("tira", "regressor", {"orma_model": "tira"}),
    ("fast_orma", "regressor", {"orma_model": "fast_orma"}),
    ("fast_tira", "regressor", {"orma_model": "fast_tira"}),
    ("pyramid_tira", "regressor", {"orma_model": "pyramid_tira"}),
    ("refit_interval_3", "regressor", {"refit_interval": 3}),
    ("inner_rounds_2", "regressor", {"orma_inner_rounds": 2}),
    ("refit_3_inner_2", "regressor", {"refit_interval": 3, "orma_inner_rounds": 2}),
    ("coop", "regressor", {"use_coop_weights": True}),
    ("t_feature", "regressor", {"use_t_feature": True}),
    ("coop_t_feature", "regressor", {"use_coop_weights": True, "use_t_feature": True}),
    ("ols", "regressor", {"base_learner": "ols"}),
    ("lasso", "regressor", {"base_learner": "lasso", "alpha": 0.5}),
    ("partition_inner_2", "regressor", {"partition_inner_rounds": 2}),
    ("sized", "regressor", {"orma_n_partitions": 12, "orma_min_samples_leaf": 8, "y_weight": 0.8}),
    ("tira_inner_2_t", "regressor", {"orma_model": "tira", "orma_inner_rounds": 2, "use_t_feature": True}),
    ("wide_fast_tira", "regressor", {"orma_model": "fast_tira", "refit_interval": 3}),
    ("clf_default", "classifier", {}),
    ("clf_tira", "classifier", {"orma_model": "tira"}),
    ("clf_pyramid_tira", "classifier", {"orma_model": "pyramid_tira", "use_coop_weights": True}),
    ("clf_refit_3", "classifier", {"refit_interval": 3, "orma_inner_rounds": 2}),
    ("clf_lasso", "classifier", {"base_learner": "lasso", "alpha": 0.05}),
    ("clf_ols_t", "classifier", {"base_learner": "ols", "use_t_feature": True}),
    ("clf_fast_orma", "classifier", {"orma_model": "fast_orma", "min_samples_partition": 30}),
]


def make_data():
    """Fixed training and new rows: a mix of continuous, two-valued and
    duplicated columns, and targets for both estimators."""
    rng = np.random.RandomState(20261217)
    n, n_new = 400, 120
    X = rng.normal(size=(n + n_new, 5))
    X[:, 3] = (X[:, 3] > 0.3).astype(float)  # two-valued
    X[:, 4] = np.round(X[:, 4] * 2.0) / 2.0  # heavily duplicated
    y = 1.5 * X[:, 0] + np.sin(2.0 * X[:, 1]) * X[:, 2] + X[:, 3] * X[:, 0] + 0.1 * rng.normal(size=n + n_new)
    labels = (y + 0.5 * rng.normal(size=n + n_new) > 0.2).astype(float)
    return X[:n], y[:n], labels[:n], X[n:]


def load_inputs():
    """The recorded data: make_data's arrays as they were stored in INPUTS."""
    with np.load(INPUTS) as stored:
        return tuple(stored[name] for name in INPUT_NAMES)


def fit_case(kind, settings, X, y, labels):
    cls = native.CppTessaformRegressor if kind == "regressor" else native.CppTessaformClassifier
    return cls(make_cfg(**{**BASE, **settings})).fit(X, y if kind == "regressor" else labels)


def results_of(model, kind, X, X_new):
    """Everything a fit produces that callers can see, as named arrays."""
    out = {}
    predict = model.predict if kind == "regressor" else model.predict_proba
    out["train_pred"] = predict(X)
    out["new_pred"] = predict(X_new)
    ids, new_ids, pid, coef, intercept, fallback, n_samples = [], [], [], [], [], [], []
    for k in range(model.n_stages()):
        ids.append(model.get_stage_partition_ids(k))
        new_ids.append(model.apply_stage(k, X_new))
        for pc in model.get_stage_coeffs(k):
            pid.append((k, pc.partition_id))
            coef.extend(pc.coef)
            intercept.append(pc.intercept)
            fallback.append(pc.fallback)
            n_samples.append(pc.n_samples)
    out["ids"] = np.asarray(ids, dtype=np.int64)
    out["new_ids"] = np.asarray(new_ids, dtype=np.int64)
    out["partition"] = np.asarray(pid, dtype=np.int64)
    out["coef"] = np.asarray(coef, dtype=np.float64)
    out["intercept"] = np.asarray(intercept, dtype=np.float64)
    out["fallback"] = np.asarray(fallback, dtype=bool)
    out["n_samples"] = np.asarray(n_samples, dtype=np.int64)
    return out
