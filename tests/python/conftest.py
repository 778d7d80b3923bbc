"""Helpers shared by the Python tests."""

import numpy as np

import _tessaform_cpp
from native_inputs import make_cfg
from tessaform import TessaformClassifier, TessaformRegressor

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
    is the package's model when est divides nodes by the fixed module's rule
    (split_thresholds="distinct_quantiles"); the twin also knows the training
    partition ids.
    """
    params = {k: v for k, v in est.get_params().items() if k not in ("random_state", "split_thresholds")}
    assert est.split_thresholds == "distinct_quantiles", "the fixed module splits at distinct quantiles only"
    if isinstance(est, TessaformClassifier):
        y = (np.asarray(y) == est.classes_[1]).astype(np.float64)
    twin = NATIVE_TWIN_CLASS[type(est)](make_cfg(**params))
    return twin.fit(np.asarray(X, dtype=np.float64), np.asarray(y, dtype=np.float64))
