"""TessaformConfig and PartitionCoeffs as Python sees them."""

import numpy as np
import pytest

from _tessaform_cpp import PartitionCoeffs, TessaformConfig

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


def test_default_repr():
    assert repr(TessaformConfig()) == (
        "<TessaformConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=0.500000>"
    )


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({"learning_rate": 0.5}, "<TessaformConfig n_rounds=20 lr=0.500000 alpha=1.000000 y_weight=0.500000>"),
        ({"alpha": 1e-9}, "<TessaformConfig n_rounds=20 lr=0.100000 alpha=0.000000 y_weight=0.500000>"),
        ({"n_rounds": -3}, "<TessaformConfig n_rounds=-3 lr=0.100000 alpha=1.000000 y_weight=0.500000>"),
        ({"y_weight": 250}, "<TessaformConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=250.000000>"),
        # The other eleven fields never appear.
        ({"base_learner": "lasso", "random_state": 1, "use_t_feature": True, "orma_n_partitions": 9},
         "<TessaformConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=0.500000>"),
    ],
)
def test_repr_after_changes(changes, expected):
    cfg = TessaformConfig()
    for name, value in changes.items():
        setattr(cfg, name, value)
    assert repr(cfg) == expected
    for name, value in changes.items():
        assert getattr(cfg, name) == value  # the attribute keeps full precision


# (field kinds, value assigned, value read back); a value read back of TypeError
# means the assignment is refused.
ACCEPTED = [
    (INT_FIELDS, 7, 7),
    (INT_FIELDS, -2147483648, -2147483648),
    (INT_FIELDS, 2147483647, 2147483647),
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
REFUSED = [
    (INT_FIELDS, 2.5),
    (INT_FIELDS, 1.0),
    (INT_FIELDS, 2**31),
    (INT_FIELDS, -(2**31) - 1),
    (INT_FIELDS, "3"),
    (INT_FIELDS, None),
    (FLOAT_FIELDS, "0.5"),
    (FLOAT_FIELDS, None),
    (STR_FIELDS, 3),
    (STR_FIELDS, None),
    (BOOL_FIELDS, "True"),
    (BOOL_FIELDS, ""),
]


@pytest.mark.parametrize("fields, value, expected", ACCEPTED)
def test_assignment_converts(fields, value, expected):
    for name in fields:
        cfg = TessaformConfig()
        setattr(cfg, name, value)
        got = getattr(cfg, name)
        assert got == expected and type(got) is type(expected), name


@pytest.mark.parametrize("fields, value", REFUSED)
def test_assignment_refused_leaves_field_unchanged(fields, value):
    for name in fields:
        cfg = TessaformConfig()
        before = getattr(cfg, name)
        with pytest.raises(TypeError):
            setattr(cfg, name, value)
        assert getattr(cfg, name) == before, name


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


def test_partition_coeffs_has_no_constructor():
    with pytest.raises(TypeError):
        PartitionCoeffs()


@pytest.mark.parametrize("name", ["partition_id", "coef", "intercept", "fallback", "n_samples"])
def test_partition_coeffs_attributes_are_read_only(name):
    prop = vars(PartitionCoeffs)[name]
    assert isinstance(prop, property)
    assert prop.fset is None


def test_partition_coeffs_members_in_order():
    members = [k for k in vars(PartitionCoeffs) if not k.startswith("_")]
    assert members == ["partition_id", "coef", "intercept", "fallback", "n_samples"]
    assert "__repr__" in vars(PartitionCoeffs)
