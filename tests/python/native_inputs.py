"""What the native fit accepts, shared by the bad-input and property tests.

The limits of the settings, the ValueError message a native fit raises for a
given input (the checks run in a fixed order, before anything changes), and
a bit-exact snapshot of everything observable about a native model.
"""

import math
import struct

import numpy as np

from _tessaform_cpp import CppTessaformClassifier, CppTessaformRegressor, TessaformConfig

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
FLOAT32_MAX = float(np.finfo(np.float32).max)

# Largest counts a native fit accepts.
MAX_ROUNDS = 1_000_000
MAX_ORMA_INNER_ROUNDS = 30
MAX_PARTITION_INNER_ROUNDS = 10_000

# The combined partition ids of several partitioners per round overflow.
TOO_MANY_IDS = "partition ids; lower orma_inner_rounds or orma_n_partitions"


def make_cfg(**fields):
    cfg = TessaformConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def show(value):
    """A double as the messages print it: the shortest digits that read back
    as the same value, nan and inf by name (a NaN with its sign bit set is
    -nan)."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return repr(float(value))


def fit_error(fields, n_rows, n_targets, n_cols, X_finite=True, y_finite=True):
    """The message of the ValueError a native fit raises, or None.

    `fields` are the configuration fields that differ from the defaults. The
    only other error a fit can raise is the data-dependent TOO_MANY_IDS, with
    more than one partitioner per round.
    """
    cfg = make_cfg(**fields)
    if n_rows > INT32_MAX:
        return f"X has {n_rows} rows, more than a fit can take ({INT32_MAX})"
    if n_rows != n_targets:
        return f"X has {n_rows} rows but y has {n_targets} values"
    if cfg.n_rounds < 0:
        return f"n_rounds must be >= 0, got {cfg.n_rounds}"
    if cfg.orma_inner_rounds < 0:
        return f"orma_inner_rounds must be >= 0, got {cfg.orma_inner_rounds}"
    for name, limit in (
        ("n_rounds", MAX_ROUNDS),
        ("orma_inner_rounds", MAX_ORMA_INNER_ROUNDS),
        ("partition_inner_rounds", MAX_PARTITION_INNER_ROUNDS),
    ):
        if getattr(cfg, name) > limit:
            return f"{name} must be <= {limit}, got {getattr(cfg, name)}"
    for name in ("learning_rate", "alpha"):
        if not math.isfinite(getattr(cfg, name)):
            return f"{name} must be finite, got {show(getattr(cfg, name))}"
    if not abs(cfg.y_weight) <= FLOAT32_MAX:
        return f"y_weight must be finite and within the range of a 32-bit float, got {show(cfg.y_weight)}"
    if n_rows == 0 and cfg.n_rounds == 0:
        return "Need at least 1 sample"
    if not X_finite:
        return "X contains NaN or infinity"
    if not y_finite:
        return "y contains NaN or infinity"
    if cfg.n_rounds >= 1 and n_rows < 2:
        return "Need at least 2 samples"
    if cfg.n_rounds >= 1 and n_cols < 1:
        return "Need at least 1 feature"
    return None


def _bits(values):
    return np.asarray(values, dtype=np.float64).tobytes()


def snapshot(model, X_probe):
    """Everything observable about a native model, bit for bit (NaN included)."""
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
