"""Categorical features: which columns are categorical, their categories, and
the category codes the engine fits and predicts on.

The engine takes a categorical column as codes 0 ... K - 1 (NaN for a
missing value). The codes number the categories seen in training: for a
pandas ``category`` column in the order of its categories, otherwise in
sorted order. A value that is missing, or a category never seen in
training, becomes NaN, and so goes where the model sends missing values.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _engine

# Categories a column may have: each takes a one-byte code of the
# partitioner's, and one more code marks missing values.
MAX_CATEGORIES = _engine.MAX_CATEGORIES


def _is_frame(X: Any) -> bool:
    return hasattr(X, "dtypes") and hasattr(X, "columns") and hasattr(X, "iloc")


def holds_labels(dtype: Any) -> bool:
    """Whether a pandas column of this dtype holds categories: ``category``,
    the string dtypes, and object columns (strings, as a table reads them)."""
    kind = getattr(dtype, "name", str(dtype))
    return kind == "category" or kind.startswith("string") or kind == "str" or dtype == object  # noqa: E721 (a dtype against NumPy's object dtype)


def _column_names(X: Any) -> list[str] | None:
    if not _is_frame(X):
        return None
    return [str(c) for c in X.columns]


def categorical_mask(categorical_features: Any, X: Any) -> NDArray[np.bool_] | None:
    """The categorical columns of X as a boolean mask, or None for none.

    ``categorical_features`` is "from_dtype" (a DataFrame's ``category``,
    string and object columns), None, a boolean mask, column indices, or
    column names (X must then be a DataFrame). Raises ValueError for a
    mask of the wrong length, an index out of range, an unknown name, or
    a string or object column left out of the declaration.
    """
    n_features = X.shape[1] if hasattr(X, "shape") and len(X.shape) == 2 else None
    if n_features is None:
        return None  # validation rejects X with its own message
    labels = np.zeros(n_features, dtype=bool)
    if _is_frame(X):
        labels = np.asarray([holds_labels(dtype) for dtype in X.dtypes], dtype=bool)
    if isinstance(categorical_features, str) and categorical_features == "from_dtype":
        mask = labels
    elif categorical_features is None:
        mask = np.zeros(n_features, dtype=bool)
    else:
        mask = _declared_mask(categorical_features, X, n_features)
    undeclared = labels & ~mask
    if np.any(undeclared):
        names = _column_names(X)
        j = int(np.flatnonzero(undeclared)[0])
        raise ValueError(
            f"column {names[j] if names else j!r} holds categories (dtype {X.dtypes.iloc[j]}) but is not "
            "among categorical_features; declare it there (or leave categorical_features='from_dtype')"
        )
    return mask if np.any(mask) else None


def _declared_mask(declared: Any, X: Any, n_features: int) -> NDArray[np.bool_]:
    values = np.asarray(declared)
    if values.ndim != 1:
        raise ValueError(f"categorical_features must be 'from_dtype', None or a 1-D array-like, got {declared!r}")
    if values.size == 0:
        return np.zeros(n_features, dtype=bool)
    if values.dtype.kind == "b":
        if values.shape[0] != n_features:
            raise ValueError(
                f"categorical_features as a boolean mask needs one entry per feature ({n_features}), "
                f"got {values.shape[0]}"
            )
        return values.astype(bool)
    mask = np.zeros(n_features, dtype=bool)
    if values.dtype.kind in "iu":
        for j in values.tolist():
            if not -n_features <= j < n_features:
                raise ValueError(f"categorical_features: column index {j} outside the {n_features} features")
            mask[j] = True
        return mask
    if values.dtype.kind in "UO":
        names = _column_names(X)
        if names is None:
            raise ValueError("categorical_features names columns, which needs X as a DataFrame with column names")
        for name in values.tolist():
            if str(name) not in names:
                raise ValueError(f"categorical_features: {name!r} is not a column of X")
            mask[names.index(str(name))] = True
        return mask
    raise ValueError(
        f"categorical_features must be 'from_dtype', None, a boolean mask, column indices or column names, "
        f"got {declared!r}"
    )


def as_table(X: Any) -> Any:
    """X as a DataFrame or a NumPy array (lists become an object array)."""
    return X if _is_frame(X) or hasattr(X, "shape") else np.asarray(X, dtype=object)


def _column(X: Any, j: int) -> Any:
    return X.iloc[:, j] if _is_frame(X) else np.asarray(X)[:, j]


def _pandas() -> Any:
    try:
        import pandas
    except ImportError:
        return None
    return pandas


def _missing(values: NDArray[Any]) -> NDArray[np.bool_]:
    """Missing entries of an object array: None, NaN and pandas' NA/NaT."""
    pd = _pandas()
    if pd is not None:
        return np.asarray(pd.isna(values), dtype=bool)
    return np.asarray([v is None or v != v for v in values.tolist()], dtype=bool)


def learn_categories(X: Any, mask: NDArray[np.bool_]) -> list[NDArray[Any] | None]:
    """Per feature, the categories of a categorical column seen in X (None
    for the others). Raises ValueError for a column of more than
    MAX_CATEGORIES categories."""
    names = _column_names(X)
    out: list[NDArray[Any] | None] = [None] * mask.shape[0]
    for j in np.flatnonzero(mask).tolist():
        column = _column(X, j)
        dtype = getattr(column, "dtype", None)
        if getattr(dtype, "name", "") == "category":
            present = set(column.cat.codes[column.cat.codes >= 0].tolist())
            categories = np.asarray([c for k, c in enumerate(column.cat.categories) if k in present], dtype=object)
        else:
            values = np.asarray(column, dtype=object)
            values = values[~_missing(values)]
            try:
                categories = np.asarray(sorted(set(values.tolist())), dtype=object)
            except TypeError:
                # Labels of mixed types: ordered by their text.
                categories = np.asarray(sorted(set(values.tolist()), key=str), dtype=object)
        if categories.shape[0] > MAX_CATEGORIES:
            label = names[j] if names else j
            raise ValueError(
                f"categorical feature {label!r} has {categories.shape[0]} categories; at most {MAX_CATEGORIES} "
                "are supported (merge the rare ones, or pass the column as a number)"
            )
        if categories.shape[0] == 0:
            label = names[j] if names else j
            raise ValueError(f"categorical feature {label!r} has no values: it is missing in every row")
        out[j] = categories
    return out


def encode(X: Any, categories: Sequence[NDArray[Any] | None]) -> Any:
    """X with every categorical column replaced by its category codes (NaN
    for a missing value or a category not among the learnt ones): a
    DataFrame stays a DataFrame with the same columns, anything else
    becomes a float64 array."""
    coded = {j: _codes(_column(X, j), cats) for j, cats in enumerate(categories) if cats is not None}
    if _is_frame(X):
        out = X.copy(deep=False)
        for j, codes in coded.items():
            out.isetitem(j, codes)
        return out
    raw = np.asarray(X)
    result = np.empty(raw.shape, dtype=np.float64)
    for j in range(raw.shape[1]):
        result[:, j] = coded[j] if j in coded else raw[:, j].astype(np.float64)
    return result


def _codes(column: Any, categories: NDArray[Any]) -> NDArray[np.float64]:
    values = np.asarray(column, dtype=object)
    pd = _pandas()
    if pd is not None:
        # Position -1: missing, or not among the categories.
        codes = pd.Index(categories, dtype=object).get_indexer(values)
        return np.where(codes >= 0, codes, np.nan).astype(np.float64)
    missing = _missing(values)
    lookup = {c: float(k) for k, c in enumerate(categories.tolist())}
    return np.asarray(
        [np.nan if m else lookup.get(v, np.nan) for v, m in zip(values.tolist(), missing, strict=True)],
        dtype=np.float64,
    )
