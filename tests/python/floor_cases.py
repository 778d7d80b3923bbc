"""Fits whose columns sit where a spread floor decides what a column is:
a discrete column of large values (constant within partitions, whose
weighted means round), a constant column of a large value, a column of
mostly zeros below 1 (its median absolute deviation is 0, so the robust
partitioners' floor is its scale) and a column below 1 that varies by less
than the fixed floor. Columns in ordinary units keep the fixed floors: the
predictions recorded in fixtures/floor_cases.npz were made before the
relative floors for small units existed, and must not move.
"""

import numpy as np

from tessaform import TessaformClassifier, TessaformRegressor

CASES = {
    "discrete_large_weighted": ("X", "y", True, TessaformRegressor, {}),
    "discrete_large_classifier": ("X", "y", False, TessaformClassifier, {}),
    "constant_large_weighted": ("X_constant", "y", True, TessaformRegressor, {}),
    "mostly_zero_tira": ("Z", "yz", False, TessaformRegressor, {"orma_model": "tira"}),
    "mostly_zero_tira_t_feature": ("Z", "yz", False, TessaformRegressor, {"orma_model": "tira", "use_t_feature": True}),
    "mostly_zero_tira_coop": ("Z", "yz", False, TessaformRegressor, {"orma_model": "tira", "use_coop_weights": True}),
    "nearly_constant_below_one": ("Q", "yq", False, TessaformRegressor, {}),
}


def make_inputs():
    """The inputs (stored in the fixture with the predictions)."""
    rng = np.random.RandomState(5)
    n = 600
    X = np.column_stack([rng.normal(size=n), 45000 + rng.randint(0, 4, n), rng.normal(size=n)])
    y = X[:, 0] * (X[:, 1] - 45001.5) + X[:, 2] + 0.1 * rng.normal(size=n)
    w = rng.uniform(0.5, 2.0, n)
    X_constant = X.copy()
    X_constant[:, 1] = 12345678.9
    Z = rng.normal(size=(n, 3))
    Z[:, 1] = np.where(rng.uniform(size=n) < 0.7, 0.0, rng.uniform(0, 0.5, n))
    yz = Z[:, 0] + 3 * Z[:, 1] + 0.1 * rng.normal(size=n)
    Q = rng.normal(size=(n, 2))
    Q[:, 1] = 0.5 + rng.uniform(0, 3e-9, n)
    yq = Q[:, 0] + 0.1 * rng.normal(size=n)
    return {"X": X, "y": y, "w": w, "X_constant": X_constant, "Z": Z, "yz": yz, "Q": Q, "yq": yq}


def fit_case(name, inputs):
    """The case's predictions on its training rows (probabilities for the
    classifier)."""
    rows, target, weighted, cls, settings = CASES[name]
    X, y = inputs[rows], inputs[target]
    if cls is TessaformClassifier:
        y = y > 0
    est = cls(n_rounds=8, **settings).fit(X, y, sample_weight=inputs["w"] if weighted else None)
    return est.predict_proba(X) if cls is TessaformClassifier else est.predict(X)
