"""Property-based tests over whatever can reach the native module from Python.

Random shapes (0 to 300 rows, 0 to 60 columns), awkward columns (constant,
two-valued, heavily duplicated, magnitudes from 1e-300 to 1e300, huge
offsets), random settings (every field, out-of-range values included) and
every accepted input form. For every draw: either a fitted model or a
ValueError with one of the documented messages, true of the inputs (inputs
with none of the documented faults are fitted); a second fit, from scratch
or over an earlier model, gives the identical outcome, and a refused one
keeps the earlier model; `apply_stage` on the training rows equals
`get_stage_partition_ids`; rows are predicted one by one; finite inputs of
moderate magnitude give finite predictions. Which message comes first when
the inputs have several faults is left to the tables of test_bad_inputs.py.

Loop counts are drawn small (a handful of rounds) so that no draw runs long;
their out-of-range values are the negative ones, zero and the extremes the
fit refuses at once.

Profiles (environment variable TESSAFORM_HYPOTHESIS_PROFILE): "ci" (the
default) and "sanitized" (the run under the sanitizers,
scripts/test_sanitized.sh) draw a fixed set of examples, the same in every
run; "thorough" draws ten times as many random ones, for a search by hand.
"""

import math
import os
import re
from typing import NamedTuple

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from sklearn.utils._param_validation import InvalidParameterError

from _tessaform_cpp import CppTessaformClassifier, CppTessaformRegressor
from conftest import (
    FLOAT32_MAX,
    INT32_MAX,
    INT32_MIN,
    MAX_ORMA_INNER_ROUNDS,
    MAX_PARTITION_INNER_ROUNDS,
    MAX_ROUNDS,
    TOO_MANY_IDS,
    UINT32_MAX,
    fixed_module_rules,
    make_cfg,
    native_twin,
    show,
    snapshot,
)
from tessaform import TessaformClassifier, TessaformRegressor

_COMMON = dict(
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("ci", max_examples=300, derandomize=True, **_COMMON)
settings.register_profile("sanitized", max_examples=300, derandomize=True, **_COMMON)
settings.register_profile("thorough", max_examples=3000, **_COMMON)
PROFILE = settings.get_profile(os.environ.get("TESSAFORM_HYPOTHESIS_PROFILE", "ci"))

# Inputs of moderate magnitude: see moderate().
MODERATE = (1e-6, 1e6)

# ---------------------------------------------------------------------------
# Data


# (kind, parameter) of one column; see make_column.
column_kinds = st.one_of(
    st.tuples(st.just("normal"), st.floats(-6.0, 6.0)),
    st.tuples(st.just("constant"), st.sampled_from([0.0, 1.0, -2.5, 1e-300, -1e300, 5e-324])),
    st.tuples(
        st.just("two_valued"),
        st.sampled_from([(0.0, 1.0), (-1e300, 1e300), (1.0, 1.0 + 2**-52), (3e-300, 1e-300)]),
    ),
    st.tuples(st.just("duplicated"), st.integers(3, 6)),
    st.tuples(st.just("magnitude"), st.integers(-300, 300)),
    st.tuples(st.just("offset"), st.integers(3, 300)),
    st.tuples(st.just("integers"), st.integers(1, 20)),
)


def make_column(kind, n, rng):
    name, p = kind
    if name == "normal":
        return rng.normal(size=n) * 10.0**p
    if name == "constant":
        return np.full(n, p)
    if name == "two_valued":
        return np.where(rng.random(n) < 0.3, p[0], p[1])
    if name == "duplicated":
        # One value in nine of ten rows, a few others in the rest.
        values = rng.normal(size=p)
        return np.where(rng.random(n) < 0.9, values[0], rng.choice(values, n))
    if name == "magnitude":
        return rng.normal(size=n) * 10.0**p
    if name == "offset":
        return np.sign(rng.normal()) * 10.0**p + rng.normal(size=n)
    return rng.integers(-p, p + 1, size=n).astype(float)


def make_target(kind, X, classifier, rng):
    n = len(X)
    name, p = kind
    if classifier:
        if name == "soft":
            return rng.random(n)
        if name == "constant":
            return np.full(n, float(p))
        if name == "outside":
            return rng.choice([-1.0, 0.0, 1.0, 2.0], n)
        if name == "huge":
            return rng.choice([0.0, 1.0, 1e300, -1e300], n)
        signal = X[:, 0] if X.shape[1] else rng.normal(size=n)
        return (signal > np.median(signal) if n else signal > 0).astype(float)
    if name == "normal":
        return rng.normal(size=n) * 10.0**p
    if name == "constant":
        return np.full(n, float(p))
    if name == "offset":
        return 10.0**p + rng.normal(size=n)
    # A target that depends on the first column, whatever its scale.
    signal = np.argsort(np.argsort(X[:, 0])) / max(n, 1) if X.shape[1] else rng.random(n)
    return np.sin(6.0 * signal) * 10.0**p


regression_targets = st.one_of(
    st.tuples(st.just("normal"), st.integers(-300, 300)),
    st.tuples(st.just("constant"), st.sampled_from([0.0, -3.0, 1e300])),
    st.tuples(st.just("offset"), st.integers(3, 300)),
    st.tuples(st.just("signal"), st.integers(-6, 6)),
)
class_targets = st.one_of(
    st.tuples(st.just("labels"), st.none()),
    st.tuples(st.just("soft"), st.none()),
    st.tuples(st.just("constant"), st.sampled_from([0, 1])),
    st.tuples(st.just("outside"), st.none()),
    st.tuples(st.just("huge"), st.none()),
)


@st.composite
def datasets(draw, classifier):
    n = draw(st.integers(0, 300))
    d = draw(st.integers(0, 60))
    kinds = draw(st.lists(column_kinds, min_size=d, max_size=d))
    target = draw(class_targets if classifier else regression_targets)
    rng = np.random.default_rng(draw(st.integers(0, UINT32_MAX)))
    X = np.empty((n, d))
    for j, kind in enumerate(kinds):
        X[:, j] = make_column(kind, n, rng)
    return X, make_target(target, X, classifier, rng)


def moderate(X, y=None):
    """Finite, no value above 1e6 in magnitude, and every column (and y) either
    all zero or with some value of magnitude 1e-6 or more."""
    lo, hi = MODERATE
    columns = [X[:, j] for j in range(X.shape[1])] + ([] if y is None else [y])
    for c in columns:
        if not np.all(np.isfinite(c)):
            return False
        largest = np.max(np.abs(c), initial=0.0)
        if largest > hi or 0.0 < largest < lo:
            return False
    return True


# ---------------------------------------------------------------------------
# Settings of the native estimators

# Values the fit accepts, the odd ones included, with loop counts kept small.
ACCEPTED = {
    "n_rounds": st.integers(0, 4),
    "learning_rate": st.one_of(st.floats(-1.0, 2.0), st.sampled_from([0.0, 5e-324, 1e300, -1e300])),
    "y_weight": st.one_of(st.floats(-1.0, 3.0), st.sampled_from([0.0, 1.0, FLOAT32_MAX, -FLOAT32_MAX, 1e-45])),
    "orma_min_samples_leaf": st.sampled_from([INT32_MIN, -1, 0, 1, 2, 5, 20, INT32_MAX]),
    "orma_n_partitions": st.sampled_from([INT32_MIN, -1, 0, 1, 2, 3, 50, INT32_MAX]),
    "base_learner": st.sampled_from(["ridge", "ols", "lasso", "LASSO", "", "ridge\x00"]),
    "alpha": st.one_of(st.floats(0.0, 10.0), st.sampled_from([0.0, 1e-8, 1e300, -1e-3, -1.0, 5e-324])),
    "min_samples_partition": st.sampled_from([INT32_MIN, -1, 0, 1, 5, 50, INT32_MAX]),
    "partition_inner_rounds": st.sampled_from([INT32_MIN, -1, 0, 1, 2, 3]),
    "orma_inner_rounds": st.sampled_from([0, 1, 1, 2, 3, MAX_ORMA_INNER_ROUNDS]),
    "refit_interval": st.sampled_from([INT32_MIN, -1, 0, 1, 2, INT32_MAX]),
    "orma_model": st.sampled_from(["orma", "tira", "fast_orma", "fast_tira", "pyramid_tira", "Orma", ""]),
    "use_coop_weights": st.booleans(),
    "use_t_feature": st.booleans(),
    "random_state": st.integers(INT32_MIN, INT32_MAX),
}
# Values the fit refuses before it does anything.
REFUSED = {
    "n_rounds": st.sampled_from([-1, INT32_MIN, MAX_ROUNDS + 1, INT32_MAX]),
    "orma_inner_rounds": st.sampled_from([-1, INT32_MIN, MAX_ORMA_INNER_ROUNDS + 1, INT32_MAX]),
    "partition_inner_rounds": st.sampled_from([MAX_PARTITION_INNER_ROUNDS + 1, INT32_MAX]),
    "learning_rate": st.sampled_from([math.nan, math.inf, -math.inf]),
    "alpha": st.sampled_from([math.nan, -math.inf, math.inf]),
    "y_weight": st.sampled_from([math.nan, math.inf, -1e39, 1e300, float(np.nextafter(FLOAT32_MAX, math.inf))]),
}


@st.composite
def native_settings(draw):
    fields = {name: draw(strategy) for name, strategy in ACCEPTED.items()}
    # One draw in four puts one or two fields out of range.
    n_refused = draw(st.sampled_from([0, 0, 0, 0, 0, 0, 1, 2]))
    for name in draw(st.lists(st.sampled_from(sorted(REFUSED)), min_size=n_refused, max_size=n_refused, unique=True)):
        fields[name] = draw(REFUSED[name])
    return fields


def moderate_settings(fields):
    return 0.0 <= fields["learning_rate"] <= 1.0 and 0.0 <= fields["alpha"] <= 1e6 and abs(fields["y_weight"]) <= 1e6


# ---------------------------------------------------------------------------
# Input forms: every form the binding layer accepts, and the float64 matrix
# it becomes (a one-dimensional input is one column).

X_FORMS = ["F64", "C64", "F32", "int64", "list", "strided", "read-only", "big-endian", "frame", "vector"]
Y_FORMS = ["F64", "list", "F32", "column", "strided", "big-endian"]


def x_form(form, X):
    if form == "C64":
        return np.ascontiguousarray(X)
    if form == "F32":
        with np.errstate(over="ignore"):
            return X.astype(np.float32)
    if form == "int64":
        return np.trunc(X).astype(np.int64) if np.all(np.abs(X) < 2.0**62) else X
    if form == "list":
        return X.tolist()
    if form == "strided":
        wide = np.zeros((X.shape[0], 2 * X.shape[1]))
        wide[:, ::2] = X
        return wide[:, ::2]
    if form == "read-only":
        view = np.asfortranarray(X).view()
        view.flags.writeable = False
        return view
    if form == "big-endian":
        return X.astype(">f8")
    if form == "frame":
        return pd.DataFrame(X)
    if form == "vector":
        return X[:, 0].copy() if X.shape[1] == 1 else X
    return np.asfortranarray(X)


def y_form(form, y):
    if form == "list":
        return y.tolist()
    if form == "F32":
        with np.errstate(over="ignore"):
            return y.astype(np.float32)
    if form == "column":
        return y[:, None]
    if form == "strided":
        return np.repeat(y, 2)[::2]
    if form == "big-endian":
        return y.astype(">f8")
    return y


def as_converted(value, vector):
    a = np.asarray(value, dtype=np.float64)
    if vector:
        return a.reshape(-1)
    return a.reshape(-1, 1) if a.ndim == 1 else a


# ---------------------------------------------------------------------------
# The native estimators


def outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the test compares what was raised
        return type(error), str(error)
    return None


def base_data(classifier):
    rng = np.random.default_rng(11)
    X = rng.normal(size=(60, 2))
    y = X[:, 0] * X[:, 1]
    return X, (y > 0).astype(float) if classifier else y


class FitInputs(NamedTuple):
    fields: dict  # configuration fields that differ from the defaults
    rows: int
    values: int  # of y
    cols: int
    X_finite: bool
    y_finite: bool


COUNT_LIMITS = {
    "n_rounds": MAX_ROUNDS,
    "orma_inner_rounds": MAX_ORMA_INNER_ROUNDS,
    "partition_inner_rounds": MAX_PARTITION_INNER_ROUNDS,
}


def _field(inputs, name):
    return inputs.fields.get(name, getattr(make_cfg(), name))


# The messages of the ValueErrors a native fit raises for its inputs, as
# (full-match pattern, whether the inputs have that fault, whether the
# message names the inputs' own values). A fit of inputs with one of these
# faults must fail; a fit that fails raises one of these messages, for a
# fault the inputs have. The combined partition ids (TOO_MANY_IDS) depend on
# the partitions found, so they are not a fault of the inputs alone.
FIT_ERRORS = [
    (
        r"X has (\d+) rows, more than a fit can take \((\d+)\)",
        lambda i: i.rows > INT32_MAX,
        lambda i, m: int(m[1]) == i.rows and int(m[2]) == INT32_MAX,
    ),
    (
        r"X has (\d+) rows but y has (\d+) values",
        lambda i: i.rows != i.values,
        lambda i, m: (int(m[1]), int(m[2])) == (i.rows, i.values),
    ),
    (
        r"(n_rounds|orma_inner_rounds) must be >= 0, got (-\d+)",
        lambda i: _field(i, "n_rounds") < 0 or _field(i, "orma_inner_rounds") < 0,
        lambda i, m: _field(i, m[1]) == int(m[2]),
    ),
    (
        r"(n_rounds|orma_inner_rounds|partition_inner_rounds) must be <= (\d+), got (\d+)",
        lambda i: any(_field(i, name) > limit for name, limit in COUNT_LIMITS.items()),
        lambda i, m: int(m[2]) == COUNT_LIMITS[m[1]] and _field(i, m[1]) == int(m[3]) > int(m[2]),
    ),
    (
        r"(learning_rate|alpha) must be finite, got (\S+)",
        lambda i: not (math.isfinite(_field(i, "learning_rate")) and math.isfinite(_field(i, "alpha"))),
        lambda i, m: not math.isfinite(_field(i, m[1])) and show(_field(i, m[1])) == m[2],
    ),
    (
        r"y_weight must be finite and within the range of a 32-bit float, got (\S+)",
        lambda i: not abs(_field(i, "y_weight")) <= FLOAT32_MAX,
        lambda i, m: show(_field(i, "y_weight")) == m[1],
    ),
    (r"Need at least 1 sample", lambda i: i.rows == 0 and _field(i, "n_rounds") == 0, lambda i, m: True),
    (r"Need at least 2 samples", lambda i: i.rows < 2 and _field(i, "n_rounds") >= 1, lambda i, m: True),
    (r"Need at least 1 feature", lambda i: i.cols < 1 and _field(i, "n_rounds") >= 1, lambda i, m: True),
    (r"X contains NaN or infinity", lambda i: not i.X_finite, lambda i, m: True),
    (r"y contains NaN or infinity", lambda i: not i.y_finite, lambda i, m: True),
]
TOO_MANY_IDS_ERROR = (
    r"the partitions of (\d+) partitioners per round combine to more than 2\^31 - 1 "
    rf"{re.escape(TOO_MANY_IDS)}"
)


def check_fit_outcome(got, inputs):
    """A fit's outcome against the documented errors, whatever their order."""
    faults = [pattern for pattern, present, _ in FIT_ERRORS if present(inputs)]
    if got is None:
        assert not faults, faults  # inputs with a fault are never fitted
        return
    kind, message = got
    assert kind is ValueError, got
    match = re.fullmatch(TOO_MANY_IDS_ERROR, message)
    if match:
        # Only several partitioners per round combine their partition ids.
        assert not faults and int(match[1]) == _field(inputs, "orma_inner_rounds") >= 2, got
        return
    matched = [(pattern, m, names) for pattern, _, names in FIT_ERRORS if (m := re.fullmatch(pattern, message))]
    assert len(matched) == 1, got
    pattern, m, names = matched[0]
    assert pattern in faults, (got, faults)
    assert names(inputs, m), (got, inputs)


@PROFILE
@pytest.mark.slow
@given(
    classifier=st.booleans(),
    data=st.data(),
    xf=st.sampled_from(X_FORMS),
    yf=st.sampled_from(Y_FORMS),
)
def test_native_fit_gives_a_model_or_a_documented_error(classifier, data, xf, yf):
    cls = CppTessaformClassifier if classifier else CppTessaformRegressor
    X_drawn, y_drawn = data.draw(datasets(classifier))
    fields = data.draw(native_settings())
    X_in, y_in = x_form(xf, X_drawn), y_form(yf, y_drawn)
    X, y = as_converted(X_in, vector=False), as_converted(y_in, vector=True)
    n, d = X.shape

    # The first fit: a model, or a documented error true of the inputs.
    model = cls(make_cfg(**fields))
    got = outcome(lambda: model.fit(X_in, y_in))
    inputs = FitInputs(fields, n, len(y), d, bool(np.all(np.isfinite(X))), bool(np.all(np.isfinite(y))))
    event(f"outcome: {'fitted' if got is None else got[1][:40]}")
    event(f"rows {n // 100 * 100}+, columns {d // 20 * 20}+")
    event(f"n_rounds {fields['n_rounds']}")
    check_fit_outcome(got, inputs)

    # A second fit, of the float64 matrix the input became, over a model
    # fitted on other data: the same model again, or the same refusal with
    # the earlier model kept whole.
    again = cls(make_cfg(**fields))
    X_base, y_base = base_data(classifier)
    outcome(lambda: again.fit(X_base, y_base))
    earlier = snapshot(again, X_base) if again.is_fitted() else None
    assert outcome(lambda: again.fit(X, y)) == got
    if got is not None:
        assert (snapshot(again, X_base) if again.is_fitted() else None) == earlier
        assert snapshot(model, X_base) == snapshot(cls(make_cfg(**fields)), X_base)
        return
    assert snapshot(again, X) == snapshot(model, X)

    # The stages replay the training rows' partitions.
    assert model.n_stages() == fields["n_rounds"]
    for k in range(model.n_stages()):
        ids = model.get_stage_partition_ids(k)
        assert model.apply_stage(k, X) == ids
        coeffs = model.get_stage_coeffs(k)
        assert sorted(set(ids)) == [c.partition_id for c in coeffs]
        assert sum(c.n_samples for c in coeffs) == n

    # Rows are predicted one by one: NaN and infinities in some rows raise
    # nothing and change nothing for the other rows.
    if n > 0 and d > 0:
        probe = X.copy()
        bad = np.arange(n) % 3 == 1
        probe[bad, np.arange(n)[bad] % d] = np.resize([np.nan, np.inf, -np.inf], int(bad.sum()))
        predict = model.predict_proba if classifier else model.predict
        assert predict(probe)[~bad].tobytes() == predict(X[~bad]).tobytes()
        for k in range(model.n_stages()):
            assert len(model.apply_stage(k, probe)) == n

    # Finite inputs of moderate magnitude give finite predictions, on the
    # training rows and on others.
    if moderate(X, y) and moderate_settings(fields):
        for rows in (X, X[::-1] * 1.5 + 0.25):
            pred = model.predict(rows)
            assert pred.shape == (len(rows),) and np.all(np.isfinite(pred))
            if classifier:
                proba = model.predict_proba(rows)
                assert np.all((proba >= 0.0) & (proba <= 1.0)) and np.all(np.isin(pred, (0.0, 1.0)))


# ---------------------------------------------------------------------------
# The scikit-learn estimators

PACKAGE_ACCEPTED = {
    "n_rounds": st.integers(0, 3),
    "learning_rate": st.floats(0.0, 2.0),
    "y_weight": st.floats(0.0, 1.0),
    "orma_min_samples_leaf": st.sampled_from([-1, 1, 5, INT32_MAX]),
    "orma_n_partitions": st.sampled_from([-1, 1, 4, INT32_MAX]),
    "base_learner": st.sampled_from(["ridge", "ols", "lasso"]),
    "alpha": st.sampled_from([0.0, 1e-8, 1.0, 1e300]),
    "min_samples_partition": st.sampled_from([1, 5, INT32_MAX]),
    "partition_inner_rounds": st.sampled_from([1, 2]),
    "orma_inner_rounds": st.sampled_from([1, 2, 3]),
    "refit_interval": st.sampled_from([0, 1, 2, INT32_MAX]),
    "orma_model": st.sampled_from(["orma", "tira", "fast_orma", "fast_tira", "pyramid_tira"]),
    "use_coop_weights": st.booleans(),
    "use_t_feature": st.booleans(),
    "split_thresholds": st.sampled_from(["bins", "distinct_quantiles"]),
    "bounded_extrapolation": st.booleans(),
    "random_state": st.sampled_from([None, 0, INT32_MAX]),
}
# Values outside the package's ranges: refused with InvalidParameterError.
PACKAGE_REFUSED = {
    "n_rounds": st.sampled_from([-1, INT32_MAX + 1, 1.5]),
    "learning_rate": st.sampled_from([-0.1, math.nan, math.inf]),
    "y_weight": st.sampled_from([-0.1, 1.5, math.nan]),
    "orma_n_partitions": st.sampled_from([0, -2]),
    "alpha": st.sampled_from([-1.0, math.inf]),
    "partition_inner_rounds": st.sampled_from([0, -1]),
    "base_learner": st.sampled_from(["Ridge", ""]),
    "split_thresholds": st.sampled_from(["Bins", "quantiles"]),
    "random_state": st.sampled_from([-1, INT32_MAX + 1]),
}
PACKAGE_FORMS = ["array", "list", "frame", "F32"]


# scikit-learn's finiteness check sums the columns: values near 1e300 overflow.
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@PROFILE
@pytest.mark.slow
@given(
    classifier=st.booleans(),
    data=st.data(),
    form=st.sampled_from(PACKAGE_FORMS),
    refused=st.sampled_from([None, None, None, *sorted(PACKAGE_REFUSED)]),
)
def test_package_fit_gives_a_model_or_a_documented_error(classifier, data, form, refused):
    cls = TessaformClassifier if classifier else TessaformRegressor
    X, y = data.draw(datasets(classifier))
    params = {name: data.draw(strategy) for name, strategy in PACKAGE_ACCEPTED.items()}
    if classifier:
        params["newton_steps"] = data.draw(st.booleans())
    if refused is not None:
        params[refused] = data.draw(PACKAGE_REFUSED[refused])
    if classifier:
        y = np.where(y > 0.5, "yes", "no")
    with np.errstate(over="ignore"):
        X_in = {"list": X.tolist, "frame": lambda: pd.DataFrame(X), "F32": lambda: X.astype(np.float32)}.get(
            form, lambda: X
        )()

    first, second = cls(**params), cls(**params)
    got = outcome(lambda: first.fit(X_in, y))
    if refused is not None:
        assert got is not None and got[0] is InvalidParameterError and f"'{refused}' parameter" in got[1], got
        return
    assert outcome(lambda: second.fit(X_in, y)) == got
    if got is not None:
        # Refused data: a ValueError from the input checks (too few rows or
        # columns, non-finite values, not two classes) or the native fit.
        assert issubclass(got[0], ValueError), got
        assert not hasattr(first, "booster_")
        return
    X_used = np.asarray(X_in, dtype=np.float64)
    assert first.predict(X_used).tobytes() == second.predict(X_used).tobytes()
    ids = first.apply(X_used)
    assert ids.shape == (len(X_used), params["n_rounds"])
    for k in range(params["n_rounds"]):
        # Routing the training rows sends each partition its training rows.
        coeffs = first.get_stage_coefficients(k)
        present, counts = np.unique(ids[:, k], return_counts=True)
        assert present.tolist() == coeffs["partition_id"].tolist()
        assert counts.tolist() == coeffs["n_samples"].tolist()
    if all(params.get(k) == v for k, v in fixed_module_rules(cls).items()):
        # The package's engine and the fixed module fit the same model.
        twin = native_twin(first, X_used, y)
        if classifier:
            assert first.predict_proba(X_used)[:, 1].tobytes() == twin.predict_proba(X_used).tobytes()
        else:
            assert first.predict(X_used).tobytes() == twin.predict(X_used).tobytes()
        for k in range(params["n_rounds"]):
            assert ids[:, k].tolist() == twin.get_stage_partition_ids(k)
    if moderate(X_used, None if classifier else np.asarray(y, dtype=np.float64)):
        outputs = first.predict_proba(X_used) if classifier else first.predict(X_used)
        assert np.all(np.isfinite(outputs))
