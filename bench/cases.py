"""The benchmark cases: data sets, each with one fixed train/test split.

Every system sees exactly the same split of a case: 80 % of the rows for
fitting, 20 % held out for prediction time and score, drawn with a fixed seed.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray
from sklearn import datasets
from sklearn.model_selection import train_test_split

Arrays = tuple[NDArray[Any], NDArray[Any]]

TEST_SIZE = 0.2
SPLIT_SEED = 0


@dataclass(frozen=True)
class Case:
    name: str
    task: str  # "regression" or "classification" (two or more classes)
    family: str  # cases of one family differ only in n; the fit-time plot is per family
    n: int
    make: Callable[[], Arrays]


def _friedman1(n: int) -> Callable[[], Arrays]:
    return lambda: datasets.make_friedman1(n_samples=n, n_features=10, noise=1.0, random_state=0)


def _classification(n: int) -> Callable[[], Arrays]:
    return lambda: datasets.make_classification(n_samples=n, n_features=20, n_informative=10, random_state=0)


def _bundled(loader: Callable[..., Arrays]) -> Callable[[], Arrays]:
    return lambda: loader(return_X_y=True)


CASES: dict[str, Case] = {
    case.name: case
    for case in [
        Case("friedman1-1e4", "regression", "friedman1", 10**4, _friedman1(10**4)),
        Case("friedman1-1e5", "regression", "friedman1", 10**5, _friedman1(10**5)),
        Case("friedman1-1e6", "regression", "friedman1", 10**6, _friedman1(10**6)),
        Case("classification-1e5", "classification", "classification", 10**5, _classification(10**5)),
        Case("diabetes", "regression", "diabetes", 442, _bundled(datasets.load_diabetes)),
        Case("breast-cancer", "classification", "breast-cancer", 569, _bundled(datasets.load_breast_cancer)),
        Case("digits", "classification", "digits", 1797, _bundled(datasets.load_digits)),
    ]
}


def load(case: Case) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[Any], NDArray[Any]]:
    """The case's (X_train, X_test, y_train, y_test), C-contiguous float64 features."""
    X, y = case.make()
    X_train, X_test, y_train, y_test = train_test_split(
        np.ascontiguousarray(X, dtype=np.float64), y, test_size=TEST_SIZE, random_state=SPLIT_SEED
    )
    return X_train, X_test, y_train, y_test
