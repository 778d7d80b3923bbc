"""Helpers shared by the Python tests: limits, settings, data, targets and
bit-exact snapshots of native models, and the bridge between the package's
estimators and the fixed module's."""

import math
import struct

import numpy as np

import _tessaform_cpp
from _tessaform_cpp import CppTessaformClassifier, CppTessaformRegressor, TessaformConfig
from tessaform import TessaformClassifier, TessaformRegressor, _engine

# ---------------------------------------------------------------------------
# Limits

# Bounds of the 32-bit integers the settings, row counts and stage indices
# are held in, and of the unsigned fields of a model file.
INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
UINT32_MAX = 2**32 - 1
UINT64_MAX = 2**64 - 1
# The largest y_weight a native fit takes: the largest 32-bit float.
FLOAT32_MAX = float(np.finfo(np.float32).max)

# Largest counts a fit accepts; the fixed module and the engine share them.
MAX_ROUNDS = _engine.MAX_ROUNDS
MAX_ORMA_INNER_ROUNDS = _engine.MAX_ORMA_INNER_ROUNDS
MAX_PARTITION_INNER_ROUNDS = _engine.MAX_PARTITION_INNER_ROUNDS

# Part of the message of a fit whose combined partition ids (several
# partitioners per round) would overflow.
TOO_MANY_IDS = "partition ids; lower orma_inner_rounds or orma_n_partitions"
# Part of pybind11's message for an argument it cannot convert.
CONVERSION_FAILED = "incompatible function arguments"

# ---------------------------------------------------------------------------
# Settings, data and targets


def make_cfg(**fields):
    """A TessaformConfig with `fields` set and the defaults elsewhere."""
    cfg = TessaformConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def make_data(n=200, d=3, seed=0):
    """Normal features and a smooth target with an interaction, a little noise."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = 2.0 * X[:, 0] + np.sin(2.0 * X[:, 1 % d]) + X[:, 0] * X[:, d - 1] + 0.1 * rng.normal(size=n)
    return X, y


def above_median(y):
    """0/1 labels: 1.0 where y lies above its median."""
    return (y > np.median(y)).astype(float)


def targets(cls, y):
    """Regression targets as they are, 0/1 labels (above_median) for a classifier class."""
    return above_median(y) if cls in (CppTessaformClassifier, TessaformClassifier) else y


def with_value(a, index, value):
    """A float copy of a with `value` at `index`."""
    a = np.array(a, dtype=float)
    a[index] = value
    return a


def classifier_start_score(y):
    """The boosted classifier's start score: the logit of the mean label,
    the mean clamped to [1e-6, 0.999999] and the logit to [-4, 4]."""
    p = min(max(float(np.mean(y)), 1e-6), 0.999999)
    return min(max(math.log(p / (1.0 - p)), -4.0), 4.0)


def show(value):
    """A double as the native messages print it: the shortest digits that
    read back as the same value, nan and inf by name (a NaN with its sign bit
    set is -nan)."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return repr(float(value))


# ---------------------------------------------------------------------------
# Snapshots


def _bits(values):
    return np.asarray(values, dtype=np.float64).tobytes()


def snapshot(model, X_probe):
    """Everything observable about a native model, bit for bit (NaN and the
    sign of zero included); prediction on X_probe also shows the column
    count the model takes."""
    state = {
        "repr": repr(model),
        "fitted": model.is_fitted(),
        "stages": [
            (
                [
                    (c.partition_id, _bits(c.coef), struct.pack("<d", c.intercept), c.fallback, c.n_samples)
                    for c in model.get_stage_coeffs(k)
                ],
                model.get_stage_partition_ids(k),
                model.apply_stage(k, X_probe),
            )
            for k in range(model.n_stages())
        ],
    }
    if isinstance(model, CppTessaformRegressor):
        state["intercept"] = struct.pack("<d", model.intercept())
    if model.is_fitted():
        state["predict"] = _bits(model.predict(X_probe))
        if isinstance(model, CppTessaformClassifier):
            state["proba"] = _bits(model.predict_proba(X_probe))
    return state


# ---------------------------------------------------------------------------
# The package's estimators and the fixed module

# The package's parameters that select the fixed module's own rules where the
# engine does otherwise by default.
FIXED_MODULE_RULES = {
    "split_thresholds": "distinct_quantiles",
    "bounded_extrapolation": False,
    "newton_steps": False,
    "residual_target": "abs_deviation",
    "min_split_gain": 0.0,
    "standardize": False,
    "auto_sizing": "orma",
    "prune_partitions": False,
    "constant_partitions": False,
    "min_partition_hessian": 0.0,
}


# Estimator parameters that have no configuration field: settings that
# change no model, early stopping's, which change none while it is off, and
# the missing-value indicators, which change none without missing values.
PACKAGE_ONLY_SETTINGS = (
    "random_state",
    "n_jobs",
    "missing_indicators",
    "categorical_features",
    "early_stopping",
    "scoring",
    "validation_fraction",
    "n_iter_no_change",
    "tol",
    "verbose",
)


def fixed_module_rules(cls):
    """FIXED_MODULE_RULES as parameters of the estimator class cls."""
    return {k: v for k, v in FIXED_MODULE_RULES.items() if k in cls._get_param_names()}


def fixed_module_params(cls, **fields):
    """Parameters of the package estimator cls that fit the model the fixed
    module fits with the configuration fields `fields` (its defaults
    elsewhere): every configuration field and the fixed module's rules."""
    cfg = make_cfg(**fields)
    names = [name for name in dir(cfg) if not name.startswith("_") and name != "random_state"]
    return {name: getattr(cfg, name) for name in names} | fixed_module_rules(cls)


# The _tessaform_cpp class that fits the same model as each package estimator.
NATIVE_TWIN_CLASS = {
    TessaformRegressor: _tessaform_cpp.CppTessaformRegressor,
    TessaformClassifier: _tessaform_cpp.CppTessaformClassifier,
}


def native_twin(est, X, y):
    """A _tessaform_cpp estimator fitted with est's parameters on X and y.

    For a classifier, y holds its labels; the twin gets 1.0 for classes_[1]
    and 0.0 otherwise (classes_ is taken from est, which must be fitted).
    Since the package and the fixed module share one core, the twin's model
    is the package's model when est follows the fixed module's rules
    (FIXED_MODULE_RULES); the twin also knows the training partition ids.
    """
    params = est.get_params()
    rules = fixed_module_rules(type(est))
    assert all(params.pop(k) == v for k, v in rules.items()), "est must follow FIXED_MODULE_RULES"
    assert params["early_stopping"] is False, "est must fit every round"
    for name in PACKAGE_ONLY_SETTINGS:
        del params[name]
    if isinstance(est, TessaformClassifier):
        y = (np.asarray(y) == est.classes_[1]).astype(np.float64)
    twin = NATIVE_TWIN_CLASS[type(est)](make_cfg(**params))
    return twin.fit(np.asarray(X, dtype=np.float64), np.asarray(y, dtype=np.float64))
