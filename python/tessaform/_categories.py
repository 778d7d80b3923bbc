"""Categorical features: which columns are categorical, their categories, and
the category codes the engine fits and predicts on.

The engine takes a categorical column as codes 0 ... K - 1 (NaN for a
missing value). The codes number the categories seen in training: for a
pandas ``category`` column in the order of its categories, otherwise in
sorted order. A value that is missing, or a category never seen in
training, becomes NaN, and so goes where the model sends missing values.

No column changes its type without a word: an object column of numbers
(with or without a few strings among them) is refused rather than taken
as categories, and at prediction a categorical column of another type
than in training (numbers for labels) is refused, one whose values are
mostly no category seen in training (labels spelt otherwise) warned about.
"""

from __future__ import annotations

import math
import numbers
import os
import warnings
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
    if isinstance(categorical_features, str) and categorical_features == "from_dtype":
        inferred = _column_names(X) or []  # from_dtype finds columns in DataFrames only
        for j in np.flatnonzero(mask).tolist():
            if getattr(X.dtypes.iloc[j], "name", "") != "category":
                _refuse_numbers(X.iloc[:, j], inferred[j])
    undeclared = labels & ~mask
    if np.any(undeclared):
        names = _column_names(X)
        j = int(np.flatnonzero(undeclared)[0])
        raise ValueError(
            f"column {names[j] if names else j!r} holds categories (dtype {X.dtypes.iloc[j]}) but is not "
            "among categorical_features; declare it there (or leave categorical_features='from_dtype')"
        )
    return mask if np.any(mask) else None


# Values a message shows of a column, at most.
_SHOWN = 5


def _shown(values: Sequence[Any]) -> str:
    return ", ".join(repr(v) for v in list(values)[:_SHOWN]) + (", ..." if len(values) > _SHOWN else "")


# At most this many distinct values, in at most this share of a column's
# rows, count as markers among numbers ('?', 'n/a', '-'): more, or more
# often, and the column is taken as labels, some of which read as numbers
# (sizes "10", "10.5", "XL").
_MARKERS = 3
_MARKER_SHARE = 0.05


def _is_number(value: Any) -> bool:
    """A real number (not a bool) or text that reads as a finite one
    ("nan" and "inf" are markers, not numbers)."""
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, numbers.Real):
        return True
    if isinstance(value, str):
        try:
            return math.isfinite(float(value))
        except ValueError:
            return False
    return False


def _refuse_numbers(column: Any, label: str) -> None:
    """Refuse a string or object column that ``"from_dtype"`` would take as
    categorical although it holds numbers: numbers (or text that reads as
    numbers) and besides them a few markers (at most ``_MARKERS`` distinct
    values, in at most ``_MARKER_SHARE`` of the rows, and fewer than the
    distinct numbers), as one ``'?'`` among numbers makes a whole column
    object; or nothing but numbers stored as objects (not as text). Text
    codes (postal codes, say), columns of labels and labels some of which
    read as numbers (sizes "10", "10.5", "XL") stay categorical."""
    values = np.asarray(column, dtype=object)
    rows = values[~_missing(values)].tolist()
    present = list(dict.fromkeys(rows))
    number = {v: _is_number(v) for v in present}
    others = [v for v in present if not number[v]]
    n_numbers = len(present) - len(others)
    marker_rows = sum(1 for v in rows if not number[v])
    if others and n_numbers > len(others) and len(others) <= _MARKERS and marker_rows <= _MARKER_SHARE * len(rows):
        what = "strings" if all(isinstance(v, str) for v in others) else "values"
        raise ValueError(
            f"column {label!r} holds numbers but also the {what} {_shown(others)} (dtype {column.dtype}), which "
            f"would make all of it categorical; replace those by NaN to fit it as numbers "
            f"(pandas.to_numeric(X[{label!r}], errors='coerce') does), or declare it in categorical_features or "
            "give it the 'category' dtype to fit its values as categories"
        )
    if present and not others and any(not isinstance(v, str) for v in present):
        raise ValueError(
            f"column {label!r} holds only numbers but has dtype {column.dtype}, which would make it "
            f"categorical; convert it (X[{label!r}].astype(float)) to fit it as numbers, or declare it in "
            "categorical_features or give it the 'category' dtype to fit its values as categories"
        )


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
    becomes a float64 array.

    Raises ValueError for a column none of whose values is a category and
    none of a type the categories have (numbers for labels, say); warns
    (UserWarning) when at least half of a column's values are no category.
    """
    names = _column_names(X)
    coded = {}
    for j, cats in enumerate(categories):
        if cats is not None:
            column = _column(X, j)
            coded[j] = _codes(column, cats)
            _check_known(column, coded[j], cats, names[j] if names else j)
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


def _kind(value: Any) -> str:
    """What a label is, as far as matching categories goes."""
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, numbers.Number):
        return "number"
    if isinstance(value, (str, bytes)):
        return "text"
    return type(value).__name__


def _check_known(column: Any, codes: NDArray[np.float64], categories: NDArray[Any], label: Any) -> None:
    """Refuse or warn about a column whose values are mostly no category
    (see ``encode``): read as missing values in every such row, they would
    change the predictions without a word."""
    unmatched = np.isnan(codes)
    if not np.any(unmatched):
        return
    values = np.asarray(column, dtype=object)
    missing = _missing(values)
    unknown = unmatched & ~missing
    n_unknown = int(np.count_nonzero(unknown))
    n_present = int(np.count_nonzero(~missing))
    if n_unknown == 0 or 2 * n_unknown < n_present:
        return
    strangers = list(dict.fromkeys(values[unknown].tolist()))
    types = ", ".join(sorted({type(v).__name__ for v in strangers}))
    known_types = ", ".join(sorted({type(v).__name__ for v in categories.tolist()}))
    if n_unknown == n_present and not {_kind(v) for v in strangers} & {_kind(v) for v in categories.tolist()}:
        raise ValueError(
            f"categorical feature {label!r} holds {_shown(strangers)} ({types}), where training had the "
            f"categories {_shown(categories.tolist())} ({known_types}): none of them is a category seen in "
            "training; give the column the labels it had at fit"
        )
    warnings.warn(
        f"categorical feature {label!r}: {n_unknown} of {n_present} values are no category seen in training "
        f"({_shown(strangers)}; training had {_shown(categories.tolist())}) and are read as missing values",
        UserWarning,
        skip_file_prefixes=(os.path.dirname(__file__),),
    )
