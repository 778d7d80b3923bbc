"""Model files: a fitted estimator to bytes and back.

The engine writes and checks the binary format (the model, its options, a
checksum); the estimator's own facts that the engine does not know (its
class, ``random_state``, ``classes_``, feature names, the package version)
travel in the file's metadata section as UTF-8 JSON, checked here on load.
"""

from __future__ import annotations

import itertools
import json
import os
import tempfile
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _engine
from ._version import __version__

if TYPE_CHECKING:
    from ._base import _TessaformBase

# The objectives of each estimator class.
_OBJECTIVES = {"TessaformRegressor": {"squared_error"}, "TessaformClassifier": {"logistic", "softmax"}}

# dtype kinds of classes_ that a file can carry: bool, ints, floats, str, and
# objects that are all str, int, float or bool.
_CLASS_KINDS = {"b", "i", "u", "f", "U", "O"}
_OBJECT_LABEL_TYPES = (str, int, float, bool)


def _classes_entry(classes: np.ndarray) -> dict[str, Any]:
    if classes.dtype.kind not in _CLASS_KINDS or (
        classes.dtype.kind == "O" and not all(isinstance(c, _OBJECT_LABEL_TYPES) for c in classes)
    ):
        raise ValueError(
            f"class labels of dtype {classes.dtype} cannot be stored in a model file "
            "(labels must be bools, numbers or strings); pickle the estimator instead"
        )
    values = classes.tolist()
    if classes.dtype.kind in "fO" and not all(not isinstance(v, float) or np.isfinite(v) for v in values):
        raise ValueError("class labels that are not finite numbers cannot be stored in a model file")
    return {"dtype": "object" if classes.dtype.kind == "O" else classes.dtype.str, "values": values}


def _metadata(est: _TessaformBase) -> bytes:
    names = getattr(est, "feature_names_in_", None)
    meta: dict[str, Any] = {
        "estimator": type(est).__name__,
        "tessaform_version": __version__,
        "random_state": est.random_state,
        "n_features_in": int(est.n_features_in_),
        "feature_names_in": None if names is None else [str(n) for n in names],
    }
    if hasattr(est, "classes_"):
        meta["classes"] = _classes_entry(np.asarray(est.classes_))
    meta["params"] = _package_params(est)
    importances = getattr(est, "feature_importances_", None)
    if importances is not None:
        meta["feature_importances"] = [float(v) for v in importances]
    meta["categorical"] = _categorical_entry(est)
    meta["early_stopping"] = {
        "used": bool(est.do_early_stopping_),
        "train_score": _finite_or_none(est.train_score_),
        "validation_score": _finite_or_none(est.validation_score_),
    }
    return json.dumps(meta, allow_nan=False).encode("utf-8")


def _label(value: Any) -> Any:
    """A category as a JSON value: a string, a finite number or a boolean."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float) and np.isfinite(value):
        return value
    raise ValueError(f"a category of type {type(value).__name__} cannot be stored in a model file")


def _categorical_entry(est: _TessaformBase) -> dict[str, Any]:
    """The categorical_features parameter and the categories learnt per feature."""
    param = est.categorical_features
    if not (param is None or isinstance(param, str)):
        param = [_label(v) for v in np.asarray(param).tolist()]
    categories = getattr(est, "categories_", None)
    return {
        "param": param,
        "categories": None
        if categories is None
        else [None if c is None else [_label(v) for v in c.tolist()] for c in categories],
    }


def _restore_categorical(est: _TessaformBase, entry: Any, indices: list[int], n_features: int) -> None:
    """categorical_features, is_categorical_ and categories_ from the file;
    the categories must sit exactly on the engine's categorical features."""
    if entry is None:  # a file from before categorical features
        entry = {"param": "from_dtype", "categories": None}
    if not isinstance(entry, dict) or set(entry) != {"param", "categories"}:
        raise _bad("has no valid categorical record")
    param = entry["param"]
    if not (
        param is None
        or isinstance(param, str)
        or (isinstance(param, list) and all(isinstance(v, (str, int)) for v in param))
    ):
        raise _bad("has invalid parameters")
    est.categorical_features = param
    categories = entry["categories"]
    if categories is None:
        if indices:
            raise _bad("and the model disagree on the categorical features")
        est.is_categorical_ = None
        est.categories_ = None
        return
    if not isinstance(categories, list) or len(categories) != n_features:
        raise _bad("has no valid categorical record")
    mask = np.asarray([c is not None for c in categories], dtype=bool)
    if np.flatnonzero(mask).tolist() != indices:
        raise _bad("and the model disagree on the categorical features")
    restored: list[np.ndarray | None] = []
    for c in categories:
        if c is not None and (
            not isinstance(c, list)
            or not c
            or len(c) > _engine.MAX_CATEGORIES
            or not all(isinstance(v, (str, int, float)) for v in c)
            or len({(type(v), v) for v in c}) != len(c)
        ):
            raise _bad("has invalid categories")
        restored.append(None if c is None else np.asarray(c, dtype=object))
    est.is_categorical_ = mask
    est.categories_ = restored


def _package_params(est: _TessaformBase) -> dict[str, Any]:
    """The estimator's parameters that are not engine options. A callable
    ``scoring`` cannot be written down: the file holds the default instead."""
    scoring = est.scoring if est.scoring is None or isinstance(est.scoring, str) else "loss"
    return {
        "early_stopping": est.early_stopping,
        "scoring": scoring,
        "validation_fraction": est.validation_fraction,
        "n_iter_no_change": int(est.n_iter_no_change),
        "tol": float(est.tol),
        "verbose": int(est.verbose),
    }


def _finite_or_none(values: np.ndarray) -> list[float | None]:
    """Scores as JSON numbers; a score that is not finite (a scorer's NaN) as null."""
    return [float(v) if np.isfinite(v) else None for v in values]


def model_bytes(est: _TessaformBase) -> bytes:
    return est.booster_.to_bytes(_metadata(est))


def write_atomically(path: str | os.PathLike[str], data: bytes) -> None:
    """Write data to path through a temporary file in the same folder."""
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    fd, temporary = tempfile.mkstemp(prefix=".tessaform-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, target)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def _bad(what: str) -> ValueError:
    return ValueError(f"model file: metadata {what}")


class _NotWritten(ValueError):
    """A JSON number the package never writes."""


def _finite_float(text: str) -> float:
    value = float(text)
    if not np.isfinite(value):  # beyond the range of a double, such as 1e400
        raise _NotWritten(f"the number {text} is beyond the range of a double")
    return value


def _no_constant(name: str) -> float:
    raise _NotWritten(f"{name} is not a number the package writes")


def _read_metadata(raw: bytes) -> dict[str, Any]:
    # The package writes finite numbers only (json.dumps with allow_nan=False):
    # NaN, Infinity and numbers that overflow a double are refused.
    try:
        meta = json.loads(raw.decode("utf-8"), parse_float=_finite_float, parse_constant=_no_constant)
    except _NotWritten as exc:
        raise _bad(f"holds a value it cannot hold ({exc})") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise _bad(f"is not UTF-8 JSON ({exc})") from None
    except RecursionError:
        raise _bad("is nested too deeply") from None
    if not isinstance(meta, dict):
        raise _bad("is not a JSON object")
    return meta


def _restore_classes(entry: Any) -> np.ndarray:
    if (
        not isinstance(entry, dict)
        or not isinstance(entry.get("values"), list)
        or not isinstance(entry.get("dtype"), str)
    ):
        raise _bad("has no valid 'classes'")
    values = entry["values"]
    if entry["dtype"] == "object":
        if not all(isinstance(v, _OBJECT_LABEL_TYPES) for v in values):
            raise _bad("has class labels that are not bools, numbers or strings")
        classes = np.empty(len(values), dtype=object)
        classes[:] = values
    else:
        try:
            dtype = np.dtype(entry["dtype"])
            if dtype.kind not in _CLASS_KINDS - {"O"}:
                raise TypeError(dtype)
            classes = np.array(values, dtype=dtype)
        # NumPy's dtype parser raises SyntaxError for some malformed strings.
        except (TypeError, ValueError, OverflowError, SyntaxError):
            raise _bad(f"has class labels that are not of dtype {entry['dtype']!r}") from None
        # The labels are written as classes_.tolist(): they read back as the
        # same values of the same types (a conversion that changes one, such
        # as 1.5 to an integer 1 or "nan" and null to a float NaN, is refused).
        restored = classes.tolist()
        if not (
            isinstance(restored, list)
            and len(restored) == len(values)
            and all(type(a) is type(b) and a == b for a, b in zip(restored, values, strict=True))
        ):
            raise _bad(f"has class labels that are not of dtype {entry['dtype']!r}")
    # classes_ is sorted (np.unique), and a label's index is its class: the
    # labels ascend.
    labels = classes.tolist()
    try:
        ascending = all(a < b for a, b in itertools.pairwise(labels))
    except TypeError:  # labels of types without an order between them
        ascending = False
    if not ascending:
        raise _bad("has class labels that do not ascend")
    return classes


def estimator_from_bytes(data: bytes) -> _TessaformBase:
    from ._classifier import TessaformClassifier
    from ._regressor import TessaformRegressor

    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"a model is read from bytes, not from {type(data).__name__}")
    booster, raw_meta = _engine.Booster.from_bytes(bytes(data))
    meta = _read_metadata(raw_meta)
    classes_by_name: dict[str, type[_TessaformBase]] = {
        "TessaformRegressor": TessaformRegressor,
        "TessaformClassifier": TessaformClassifier,
    }
    name = meta.get("estimator")
    if not isinstance(name, str) or name not in classes_by_name:
        raise _bad(f"names no Tessaform estimator ({name!r})")
    options = booster.options.to_dict()
    # Threads are the loading user's choice, not the model's: n_jobs keeps
    # its default.
    del options["n_jobs"]
    if options.pop("objective") not in _OBJECTIVES[name]:
        raise _bad(f"names {name}, whose objective the model does not have")
    # The class count is classes_'s length, checked below; the categorical
    # features are restored with their categories.
    del options["n_classes"]
    categorical = options.pop("categorical_features")
    random_state = meta.get("random_state")
    if random_state is not None and (
        not isinstance(random_state, int) or isinstance(random_state, bool) or not 0 <= random_state < 2**31
    ):
        raise _bad("has an invalid random_state")
    n_features = meta.get("n_features_in")
    if type(n_features) is not int or n_features != booster.n_features:
        raise _bad("and the model disagree on the number of features")
    names = meta.get("feature_names_in")
    if names is not None and (
        not isinstance(names, list)
        or len(names) != n_features
        or not all(isinstance(n, str) for n in names)
        or len(set(names)) != len(names)
    ):
        raise _bad("has invalid feature names")

    cls = classes_by_name[name]
    # The engine's options that are parameters of this estimator (the
    # regressor has no newton_steps, for one).
    params = {key: value for key, value in options.items() if key in cls._get_param_names()}
    est = cls(**params, **_read_package_params(meta), random_state=random_state)
    _restore_categorical(est, meta.get("categorical"), list(categorical), n_features)
    try:
        est._validate_params()
    except (ValueError, TypeError):
        raise _bad("has invalid parameters") from None
    est._keep(booster)
    _restore_early_stopping(est, meta.get("early_stopping"), booster.n_rounds_done)
    est.n_features_in_ = n_features
    if names is not None:
        est.feature_names_in_ = np.array(names, dtype=object)
    importances = meta.get("feature_importances")
    if importances is not None:  # files from before them have none
        if (
            not isinstance(importances, list)
            or len(importances) != n_features
            or not all(isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0 for v in importances)
        ):
            raise _bad("has invalid feature importances")
        est.feature_importances_ = np.asarray(importances, dtype=np.float64)
    if name == "TessaformClassifier":
        classes = _restore_classes(meta.get("classes"))
        # The logistic model has one output for two classes, softmax one per class.
        expected = 2 if booster.n_outputs == 1 else booster.n_outputs
        if classes.shape != (expected,) or len(set(classes.tolist())) != expected:
            raise _bad(f"must name {expected} distinct classes, as the model has")
        est.classes_ = classes
    else:
        est.intercept_ = booster.base_score
    return est


def _read_package_params(meta: dict[str, Any]) -> dict[str, Any]:
    """The package's own parameters (files written before they existed
    have none: the defaults apply)."""
    params = meta.get("params", {})
    names = {"early_stopping", "scoring", "validation_fraction", "n_iter_no_change", "tol", "verbose"}
    if not isinstance(params, dict) or not set(params) <= names:
        raise _bad("has invalid parameters")
    return params


def _restore_early_stopping(est: _TessaformBase, entry: Any, n_stages: int) -> None:
    if entry is None:  # a file from before early stopping
        est.do_early_stopping_ = False
        est.train_score_ = np.asarray([], dtype=np.float64)
        est.validation_score_ = np.asarray([], dtype=np.float64)
        return
    if not isinstance(entry, dict) or not isinstance(entry.get("used"), bool):
        raise _bad("has no valid early stopping record")
    scores = {}
    for key in ("train_score", "validation_score"):
        values = entry.get(key)
        if not isinstance(values, list) or not all(
            v is None or (isinstance(v, (int, float)) and not isinstance(v, bool)) for v in values
        ):
            raise _bad("has no valid early stopping record")
        if values and len(values) != n_stages + 1:
            raise _bad("and the model disagree on the number of rounds scored")
        scores[key] = np.asarray([np.nan if v is None else v for v in values], dtype=np.float64)
    est.do_early_stopping_ = entry["used"]
    est.train_score_ = scores["train_score"]
    est.validation_score_ = scores["validation_score"]


def load_model_from_bytes(data: bytes) -> _TessaformBase:
    """A fitted estimator read back from ``to_bytes``.

    Parameters
    ----------
    data : bytes
        The bytes of a model file.

    Returns
    -------
    estimator : TessaformRegressor or TessaformClassifier
        The fitted estimator, of the class that wrote the bytes, with its
        parameters, ``n_features_in_`` (and ``feature_names_in_``,
        ``classes_`` where the original had them); it predicts bit for bit
        as the original.

    Raises
    ------
    ValueError
        If the bytes are not a complete, intact Tessaform model (the message
        says what is wrong), or were written by a newer format version.
    """
    return estimator_from_bytes(data)


def load_model(path: str | os.PathLike[str]) -> _TessaformBase:
    """A fitted estimator read back from a file written by ``save_model``.

    Parameters
    ----------
    path : str or path-like
        The model file.

    Returns
    -------
    estimator : TessaformRegressor or TessaformClassifier
        As from :func:`load_model_from_bytes`.

    Raises
    ------
    ValueError
        If the file is not a complete, intact Tessaform model (the message
        says what is wrong), or was written by a newer format version.
    """
    with open(path, "rb") as f:
        data = f.read()
    return estimator_from_bytes(data)
