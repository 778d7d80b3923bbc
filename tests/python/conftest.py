"""Helpers shared by the Python tests."""

import numpy as np

import _tessaform_cpp
from native_inputs import make_cfg
from tessaform import TessaformClassifier, TessaformRegressor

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
}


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
    del params["random_state"]
    if isinstance(est, TessaformClassifier):
        y = (np.asarray(y) == est.classes_[1]).astype(np.float64)
    twin = NATIVE_TWIN_CLASS[type(est)](make_cfg(**params))
    return twin.fit(np.asarray(X, dtype=np.float64), np.asarray(y, dtype=np.float64))
