"""TessaformConfig and PartitionCoeffs as Python sees them: fields, types,
conversions and representations."""

import numpy as np
import pytest

from _tessaform_cpp import CppTessaformRegressor, PartitionCoeffs, TessaformConfig
from conftest import INT32_MAX, INT32_MIN, make_cfg, make_data, snapshot

DEFAULTS = [
    ("n_rounds", int, 20),
    ("learning_rate", float, 0.1),
    ("y_weight", float, 0.5),
    ("orma_min_samples_leaf", int, -1),
    ("orma_n_partitions", int, -1),
    ("base_learner", str, "ridge"),
    ("alpha", float, 1.0),
    ("min_samples_partition", int, 5),
    ("orma_inner_rounds", int, 1),
    ("partition_inner_rounds", int, 1),
    ("refit_interval", int, 0),
    ("orma_model", str, "orma"),
    ("use_coop_weights", bool, False),
    ("use_t_feature", bool, False),
    ("random_state", int, 42),
]
FIELDS = [name for name, _, _ in DEFAULTS]
INT_FIELDS = [n for n, t, _ in DEFAULTS if t is int]
FLOAT_FIELDS = [n for n, t, _ in DEFAULTS if t is float]
STR_FIELDS = [n for n, t, _ in DEFAULTS if t is str]
BOOL_FIELDS = [n for n, t, _ in DEFAULTS if t is bool]


@pytest.mark.parametrize("name, kind, default", DEFAULTS)
def test_defaults_and_types(name, kind, default):
    value = getattr(TessaformConfig(), name)
    assert type(value) is kind
    assert value == default


def test_attributes_are_registered_in_order():
    attrs = [k for k in vars(TessaformConfig) if not k.startswith("_")]
    assert attrs == FIELDS


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({}, "<TessaformConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=0.500000>"),
        ({"learning_rate": 0.5}, "<TessaformConfig n_rounds=20 lr=0.500000 alpha=1.000000 y_weight=0.500000>"),
        ({"alpha": 1e-9}, "<TessaformConfig n_rounds=20 lr=0.100000 alpha=0.000000 y_weight=0.500000>"),
        ({"n_rounds": -3}, "<TessaformConfig n_rounds=-3 lr=0.100000 alpha=1.000000 y_weight=0.500000>"),
        ({"y_weight": 250}, "<TessaformConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=250.000000>"),
        # The other eleven fields never appear.
        (
            {"base_learner": "lasso", "random_state": 1, "use_t_feature": True, "orma_n_partitions": 9},
            "<TessaformConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=0.500000>",
        ),
    ],
)
def test_repr(changes, expected):
    cfg = make_cfg(**changes)
    assert repr(cfg) == expected
    for name, value in changes.items():
        assert getattr(cfg, name) == value  # the attribute keeps full precision


# (field kinds, value assigned, value read back). Assignments refused with
# TypeError are bad inputs (test_bad_inputs.py).
ACCEPTED = [
    (INT_FIELDS, 7, 7),
    (INT_FIELDS, INT32_MIN, INT32_MIN),
    (INT_FIELDS, INT32_MAX, INT32_MAX),
    (INT_FIELDS, np.int64(3), 3),
    (INT_FIELDS, np.int32(-4), -4),
    (FLOAT_FIELDS, 0.25, 0.25),
    (FLOAT_FIELDS, 1, 1.0),
    (FLOAT_FIELDS, np.float32(0.5), 0.5),
    (FLOAT_FIELDS, float("inf"), float("inf")),
    (STR_FIELDS, "LASSO", "LASSO"),
    (STR_FIELDS, "caf\u00e9", "caf\u00e9"),
    (STR_FIELDS, b"ols", "ols"),
    (STR_FIELDS, bytearray(b"tira"), "tira"),
    (BOOL_FIELDS, True, True),
    (BOOL_FIELDS, np.bool_(True), True),
    (BOOL_FIELDS, None, False),
    (BOOL_FIELDS, 0, False),
    (BOOL_FIELDS, 2.5, True),
]


@pytest.mark.parametrize("fields, value, expected", ACCEPTED)
def test_assignment_converts(fields, value, expected):
    for name in fields:
        cfg = TessaformConfig()
        setattr(cfg, name, value)
        got = getattr(cfg, name)
        assert got == expected and type(got) is type(expected), name


def test_records_are_independent():
    a, b = TessaformConfig(), TessaformConfig()
    a.n_rounds = 3
    a.base_learner = "ols"
    assert (b.n_rounds, b.base_learner) == (20, "ridge")


def test_no_extra_attributes_and_no_constructor_arguments():
    cfg = TessaformConfig()
    with pytest.raises(AttributeError):
        cfg.n_round = 3  # a misspelt field must not be silently accepted
    with pytest.raises(TypeError):
        TessaformConfig(n_rounds=3)


# ---------------------------------------------------------------------------
# PartitionCoeffs, as get_stage_coeffs hands them out


@pytest.fixture(scope="module")
def records():
    """The records of a stage with fitted and fallback partitions, and the
    regressor they come from."""
    X, y = make_data()
    model = CppTessaformRegressor(
        make_cfg(n_rounds=3, orma_n_partitions=5, orma_min_samples_leaf=15, min_samples_partition=40)
    ).fit(X, y)
    records = model.get_stage_coeffs(0)
    assert any(c.fallback for c in records) and not all(c.fallback for c in records)
    return model, X, records


def test_partition_coeffs_members_in_order():
    members = [k for k in vars(PartitionCoeffs) if not k.startswith("_")]
    assert members == ["partition_id", "coef", "intercept", "fallback", "n_samples"]


def test_partition_coeffs_fields_and_repr(records):
    _, _, records = records
    for c in records:
        assert type(c.partition_id) is int and type(c.n_samples) is int
        assert type(c.intercept) is float and type(c.fallback) is bool
        assert type(c.coef) is list and len(c.coef) == 3 and all(type(v) is float for v in c.coef)
        assert repr(c) == f"<PartitionCoeffs pid={c.partition_id} n={c.n_samples} fallback={c.fallback}>"
    assert {repr(c).rpartition(" ")[2] for c in records} == {"fallback=True>", "fallback=False>"}


@pytest.mark.parametrize(
    "name, value",
    [("partition_id", 99), ("coef", [0.0]), ("intercept", 1.0), ("fallback", True), ("n_samples", 1), ("extra", 1)],
)
def test_partition_coeffs_are_read_only(name, value, records):
    model, X, records = records
    before = snapshot(model, X)
    record = records[0]
    old = getattr(record, name, None)
    with pytest.raises(AttributeError):
        setattr(record, name, value)
    assert getattr(record, name, None) == old
    assert snapshot(model, X) == before


def test_partition_coeffs_are_copies(records):
    model, X, records = records
    before = snapshot(model, X)
    c = records[0]
    first, second = c.coef, c.coef
    assert first == second and first is not second
    first[0] = 1e300
    first.append(5.0)
    assert c.coef == second
    assert snapshot(model, X) == before


def test_partition_coeffs_outlive_their_estimator():
    X, y = make_data()
    model = CppTessaformRegressor(make_cfg(n_rounds=1)).fit(X, y)
    kept = model.get_stage_coeffs(0)[0]
    coef, intercept = kept.coef, kept.intercept
    del model
    assert kept.coef == coef and kept.intercept == intercept
