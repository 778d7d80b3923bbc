"""Model files that are not what they claim: every one is refused with ValueError.

The tests read and edit files through their own reader of the documented
layout (docs/model_format.md): `walk` finds every field of a real file, so a
test can set any count or field to a value it may not hold and seal the file
again with a CRC computed by zlib, so that the reader's own checks, not the
checksum, have to catch the damage. Truncations, bit flips, inflated counts,
garbage after a valid header and hostile metadata must all give ValueError
(the engine's messages start with "model file:"), never another exception, a
crash, a hang or a huge allocation.

Profiles (environment variable TESSAFORM_HYPOTHESIS_PROFILE): "ci" (the
default) and "sanitized" (the run under the sanitizers,
scripts/test_sanitized.sh) draw a fixed set of examples, the same in every
run; "thorough" draws many more random ones, for a search by hand.
"""

import functools
import json
import math
import os
import resource
import struct
import subprocess
import sys
import warnings
import zlib
from dataclasses import dataclass, field

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import INT32_MAX, INT32_MIN, UINT32_MAX, UINT64_MAX
from tessaform import TessaformClassifier, TessaformRegressor, _engine, load_model, load_model_from_bytes

_COMMON = dict(
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
# Settings objects of this module's own (not registered globally, so that the
# example counts of other modules' profiles stay as they are).
_PROFILES = {
    "ci": settings(max_examples=250, derandomize=True, **_COMMON),
    "sanitized": settings(max_examples=250, derandomize=True, **_COMMON),
    "thorough": settings(max_examples=5000, **_COMMON),
}
PROFILE = _PROFILES[os.environ.get("TESSAFORM_HYPOTHESIS_PROFILE", "ci")]

MAGIC = b"\x89TFM\r\n\x1a\n"
HEADER = 24

# Enumerations of the options section, in the order of their codes.
OBJECTIVES = ["squared_error", "logistic", "softmax"]
LEARNERS = ["ridge", "ols", "lasso"]
ORMA_MODELS = ["orma", "tira", "fast_orma", "fast_tira", "pyramid_tira"]
SPLIT_THRESHOLDS = ["bins", "distinct_quantiles"]
RESIDUAL_TARGETS = ["signed", "abs_deviation"]

# ---------------------------------------------------------------------------
# The documented layout


@dataclass(frozen=True)
class Field:
    kind: str  # what the field is, e.g. "node count"
    offset: int
    fmt: str  # struct format of the field
    value: object
    ctx: dict = field(default_factory=dict, compare=False)


@dataclass
class Layout:
    fields: list
    sections: list  # (tag, payload) in file order
    options: dict
    model: dict
    metadata: bytes
    crc: int


class _Cursor:
    def __init__(self, data, start, end, fields):
        self.data, self.at, self.end, self.fields = data, start, end, fields

    def read(self, kind, fmt, **ctx):
        size = struct.calcsize(fmt)
        assert self.at + size <= self.end, f"{kind} runs past its section"
        (value,) = struct.unpack_from(fmt, self.data, self.at)
        self.fields.append(Field(kind, self.at, fmt, value, ctx))
        self.at += size
        return value

    def doubles(self, kind, n):
        return [self.read(kind, "<d", index=i) for i in range(n)]


def _walk_options(c):
    names = [
        ("objective", "<I"),
        ("n_rounds", "<i"),
        ("learning_rate", "<d"),
        ("y_weight", "<d"),
        ("orma_min_samples_leaf", "<i"),
        ("orma_n_partitions", "<i"),
        ("base_learner", "<I"),
        ("alpha", "<d"),
        ("min_samples_partition", "<i"),
        ("partition_inner_rounds", "<i"),
        ("orma_inner_rounds", "<i"),
        ("refit_interval", "<i"),
        ("orma_model", "<I"),
        ("use_coop_weights", "<B"),
        ("use_t_feature", "<B"),
        ("split_thresholds", "<I"),
        ("bounded_extrapolation", "<B"),
        ("newton_steps", "<B"),
        ("residual_target", "<I"),
        ("min_split_gain", "<d"),
        ("standardize", "<B"),
        ("auto_sizing", "<I"),
        ("missing_indicators", "<B"),
        ("n_classes", "<i"),
    ]
    options = {name: c.read(f"OPTS {name}", fmt) for name, fmt in names}
    options["categorical_features"] = _walk_features(c, "OPTS categorical")
    options["prune_partitions"] = c.read("OPTS prune_partitions", "<B")
    options["constant_partitions"] = c.read("OPTS constant_partitions", "<B")
    options["min_partition_hessian"] = c.read("OPTS min_partition_hessian", "<d")
    return options


def _walk_features(c, kind):
    """A count, then that many feature indices (which must ascend)."""
    count = c.read(f"{kind} feature count", "<I")
    features = [c.read(f"{kind} feature", "<i") for _ in range(count)]
    for j, f in enumerate(c.fields[len(c.fields) - count :]):
        f.ctx.update(prev=features[j - 1] if j > 0 else -1)
    return features


def _walk_tree(c, stage, tree, d, radices):
    radix = c.read("leaf count", "<i", stage=stage, tree=tree)
    n_nodes = c.read("node count", "<I")
    nodes = []
    for i in range(n_nodes):
        start = len(c.fields)
        feature = c.read("node feature", "<i")
        threshold = c.read("node threshold", "<d")
        left = c.read("node child", "<i")
        leaf = c.read("node leaf id", "<i")
        flags = c.read("node flags", "<B")
        # Bit 1: a categorical split, its category set in four 64-bit words.
        words = [c.read("node categories", "<Q") for _ in range(4)] if flags & 2 else None
        left_categories = None
        if words is not None:
            left_categories = [k for k in range(256) if words[k // 64] >> (k % 64) & 1]
        for f in c.fields[start:]:
            f.ctx.update(index=i, n_nodes=n_nodes, is_leaf=leaf >= 0, radix=radix, d=d)
        nodes.append((feature, threshold, left, leaf, flags & 1, left_categories))
    radices.append(radix)
    return {"leaves": radix, "nodes": nodes}


def _walk_model(c):
    m = {"objective": c.read("MODL objective", "<I")}
    d = m["n_features"] = c.read("feature count", "<I")
    m["learning_rate"] = c.read("MODL learning rate", "<d")
    m["base_scores"] = c.doubles("base score", c.read("output count", "<I"))
    bounded = m["bounded"] = c.read("bounded flag", "<B")
    filled = m["filled"] = c.read("fill flag", "<B")
    w = c.read("whitening count", "<I")
    m["center"] = c.doubles("whitening centre", w)
    m["scale"] = c.doubles("whitening scale", w)
    m["stages"] = []
    for k in range(c.read("stage count", "<I")):
        radices, trees = [], []
        for t in range(c.read("partitioner count", "<I")):
            trees.append(_walk_tree(c, k, t, d, radices))
        bound = math.prod(radices)
        flags = c.read("design flags", "<B")
        coop = c.doubles("cooperation weight", d) if flags & 1 else None
        interaction = None
        if flags & 2:
            interaction = (c.read("interaction mean", "<d"), c.read("interaction std", "<d"))
        indicators = []
        if flags & 4:
            count = c.read("missing indicator count", "<I")
            for _ in range(count):
                indicators.append(c.read("missing indicator feature", "<i"))
            for j, f in enumerate(c.fields[-count:]):
                f.ctx.update(d=d, prev=indicators[j - 1] if j > 0 else -1)
        categorical = _walk_features(c, "design categorical") if flags & 8 else []
        width = d + (1 if flags & 2 else 0) + len(indicators)
        partitions, id_fields = [], []
        for _ in range(c.read("partition count", "<I")):
            pid = c.read("partition id", "<i")
            id_fields.append(c.fields[-1])
            rows = c.read("partition rows", "<i")
            fallback = c.read("partition fallback", "<B")
            intercept = c.read("partition intercept", "<d")
            coef = c.doubles("partition coefficient", width)
            lower = c.doubles("partition lower bound", width) if bounded else None
            upper = c.doubles("partition upper bound", width) if bounded else None
            fill = c.doubles("partition fill value", width) if filled else None
            partitions.append((pid, rows, fallback, intercept, coef, lower, upper, fill))
        ids = [p[0] for p in partitions]
        for j, f in enumerate(id_fields):
            f.ctx.update(prev=ids[j - 1] if j > 0 else -1, next=ids[j + 1] if j + 1 < len(ids) else bound)
        m["stages"].append(
            {
                "trees": trees,
                "flags": flags,
                "coop": coop,
                "interaction": interaction,
                "indicators": indicators,
                "categorical": categorical,
                "partitions": partitions,
            }
        )
    return m


def walk(data):
    """Every field of a model file, read by the documented layout."""
    fields = []
    top = _Cursor(data, 0, len(data), fields)
    assert top.read("magic", "8s") == MAGIC
    top.read("version", "<I")
    n_sections = top.read("section count", "<I")
    body = top.read("body length", "<Q")
    assert len(data) == HEADER + body + 4
    sections, payloads = [], {}
    for _ in range(n_sections):
        tag = top.read("section tag", "4s")
        length = top.read("section length", "<Q", tag=tag)
        payloads[tag] = (top.at, top.at + length)
        sections.append((tag, data[top.at : top.at + length]))
        top.at += length
    assert top.at == HEADER + body, "the sections do not fill the body"
    crc = top.read("checksum", "<I")
    out = {}
    for tag, walker in ((b"OPTS", _walk_options), (b"MODL", _walk_model)):
        c = _Cursor(data, *payloads[tag], fields)
        out[tag] = walker(c)
        assert c.at == c.end, f"{tag} has bytes the layout does not account for"
    start, end = payloads[b"META"]
    return Layout(fields, sections, out[b"OPTS"], out[b"MODL"], data[start:end], crc)


def assemble(sections, version=_engine.MODEL_FORMAT_VERSION, n_sections=None):
    """A model file of these sections, with a correct body length and CRC."""
    body = b"".join(tag + struct.pack("<Q", len(payload)) + payload for tag, payload in sections)
    head = MAGIC + struct.pack("<IIQ", version, len(sections) if n_sections is None else n_sections, len(body))
    return seal(head + body + b"\0\0\0\0")


def seal(data):
    """data with its last four bytes replaced by the CRC-32 of the others."""
    data = bytes(data)
    return data[:-4] + struct.pack("<I", zlib.crc32(data[:-4]))


def patch(data, fld, raw):
    """data with the field's bytes replaced by raw (or the value packed), sealed."""
    if not isinstance(raw, bytes):
        raw = struct.pack(fld.fmt, raw)
    out = bytearray(data)
    out[fld.offset : fld.offset + len(raw)] = raw
    return seal(out)


# ---------------------------------------------------------------------------
# Models


def _data(n=240, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) * [1.0, 30.0, 0.2] + [0.0, 100.0, -5.0]
    signal = X[:, 0] + 0.05 * (X[:, 1] - 100.0) * X[:, 2]
    return X, signal


@functools.cache
def model_files():
    """Small files of different structure: a regressor with several
    partitions, and a classifier with the augmented design, two partitioners
    per round, feature names, string labels and missing values in training."""
    X, signal = _data()
    reg = TessaformRegressor(n_rounds=3, orma_n_partitions=4, orma_min_samples_leaf=10).fit(X, signal)
    X_missing = X.copy()
    X_missing[::11, 2] = np.nan
    frame = pd.DataFrame(X_missing, columns=["a", "b", "c"])
    clf = TessaformClassifier(
        n_rounds=2,
        orma_n_partitions=3,
        orma_min_samples_leaf=10,
        orma_inner_rounds=2,
        use_coop_weights=True,
        use_t_feature=True,
        missing_indicators=True,
    ).fit(frame, np.where(signal > 0, "yes", "no"))
    # Three classes: a softmax model, a stage per class in every round.
    softmax = TessaformClassifier(n_rounds=2, orma_n_partitions=3, orma_min_samples_leaf=10).fit(
        X, np.digitize(signal, np.quantile(signal, [0.3, 0.6]))
    )
    # A categorical column of integer labels (some missing), declared by index.
    X_cat = X.copy()
    X_cat[:, 1] = np.asarray([50.0, 3.0, 20.0, 7.0, 10.0])[np.arange(X.shape[0]) % 5]
    X_cat[::13, 1] = np.nan
    cat = TessaformRegressor(n_rounds=3, orma_n_partitions=4, orma_min_samples_leaf=10, categorical_features=[1]).fit(
        X_cat, signal + 2.0 * (np.arange(X.shape[0]) % 5 == 2)
    )
    return {
        "regressor": (reg, reg.to_bytes()),
        "categorical": (cat, cat.to_bytes()),
        "classifier": (clf, clf.to_bytes()),
        "multiclass": (softmax, softmax.to_bytes()),
    }


@functools.cache
def layout(name):
    return walk(model_files()[name][1])


FILE_NAMES = ["regressor", "classifier", "multiclass", "categorical"]


def refuse(data):
    """Loading data fails with the reader's ValueError; returns its message."""
    with pytest.raises(ValueError) as info:
        load_model_from_bytes(data)
    message = str(info.value)
    assert message.startswith("model file:"), message
    return message


# ---------------------------------------------------------------------------
# Real files against the documented layout


@pytest.mark.parametrize("name", FILE_NAMES)
def test_a_written_file_follows_the_documented_layout(name):
    est, data = model_files()[name]
    lay = layout(name)
    dump = est.dump_model()
    head = {f.kind: f.value for f in lay.fields[:4]}
    assert head == {
        "magic": MAGIC,
        "version": _engine.MODEL_FORMAT_VERSION,
        "section count": 3,
        "body length": len(data) - 28,
    }
    assert [tag for tag, _ in lay.sections] == [b"OPTS", b"MODL", b"META"]

    params = est.get_params()
    opts = dict(lay.options)
    assert OBJECTIVES[opts.pop("objective")] == dump["objective"]
    assert LEARNERS[opts.pop("base_learner")] == params["base_learner"]
    assert ORMA_MODELS[opts.pop("orma_model")] == params["orma_model"]
    assert SPLIT_THRESHOLDS[opts.pop("split_thresholds")] == params["split_thresholds"]
    # The regressor has no newton_steps parameter; its file holds the default.
    assert opts.pop("newton_steps") == params.get("newton_steps", True)
    assert RESIDUAL_TARGETS[opts.pop("residual_target")] == params["residual_target"]
    assert ["gain", "orma"][opts.pop("auto_sizing")] == params["auto_sizing"]
    # A class count for softmax models only.
    assert opts.pop("n_classes") == (len(est.classes_) if OBJECTIVES[lay.options["objective"]] == "softmax" else 0)
    # The categorical features as the fit resolved them.
    mask = est.is_categorical_
    assert opts.pop("categorical_features") == ([] if mask is None else np.flatnonzero(mask).tolist())
    assert opts == {k: params[k] for k in opts}

    m = lay.model
    assert OBJECTIVES[m["objective"]] == dump["objective"]
    assert (m["n_features"], m["learning_rate"], m["base_scores"]) == (
        dump["n_features"],
        dump["learning_rate"],
        np.atleast_1d(dump["base_score"]).tolist(),
    )
    assert m["center"] == dump["whitening"]["center"] and m["scale"] == dump["whitening"]["scale"]
    assert len(m["stages"]) == len(dump["stages"]) == est.n_stages_ * len(m["base_scores"])
    for stage, expected in zip(m["stages"], dump["stages"], strict=True):
        for tree, tree_dump in zip(stage["trees"], expected["partitioners"], strict=True):
            assert tree["leaves"] == tree_dump["leaves"]
            for (feature, threshold, left, leaf, missing, codes), node in zip(
                tree["nodes"], tree_dump["nodes"], strict=True
            ):
                if "leaf" in node:
                    assert (feature, threshold, left, leaf, missing, codes) == (-1, 0.0, -1, node["leaf"], 0, None)
                elif codes is not None:
                    # A categorical split: its category set, no threshold.
                    labels = est.categories_[feature]
                    assert [labels[k] for k in codes] == node["left_categories"]
                    assert (feature, left, leaf) == (node["feature"], node["left"], -1)
                    assert node["threshold"] is None and missing == (node["missing"] == "left")
                else:
                    assert (feature, threshold, left, leaf) == (node["feature"], node["threshold"], node["left"], -1)
                    assert node["right"] == left + 1
                    assert missing == (node["missing"] == "left")
        assert stage["indicators"] == expected["design"]["missing_indicators"]
        design = expected["design"]
        assert stage["flags"] == (
            (design["feature_weights"] is not None)
            | 2 * (design["interaction"] is not None)
            | 4 * bool(design["missing_indicators"])
            | 8 * bool(design["categorical"])
        )
        assert stage["categorical"] == design["categorical"] == lay.options["categorical_features"]
        assert stage["coop"] == design["feature_weights"]
        if design["interaction"] is not None:
            assert stage["interaction"] == (design["interaction"]["mean"], design["interaction"]["std"])
        got = [(pid, rows, bool(fb), *rest) for pid, rows, fb, *rest in stage["partitions"]]
        assert got == [
            (p["id"], p["rows"], p["fallback"], p["intercept"], p["coef"], p["lower"], p["upper"], p["fill"])
            for p in expected["partitions"]
        ]
    assert m["bounded"] == est.bounded_extrapolation
    assert m["filled"] == 1

    meta = json.loads(lay.metadata.decode("utf-8"))
    assert meta["estimator"] == type(est).__name__
    assert meta["n_features_in"] == est.n_features_in_
    assert meta["random_state"] == est.random_state
    assert set(meta) >= {"tessaform_version", "feature_names_in"}
    if name == "classifier":
        assert meta["feature_names_in"] == ["a", "b", "c"]
        assert meta["classes"]["values"] == ["no", "yes"]
        # Both trees of a round really are in the file.
        assert all(len(s["trees"]) == 2 for s in m["stages"])
    elif name == "multiclass":
        assert meta["classes"]["values"] == [0, 1, 2]
        assert lay.options["n_classes"] == 3 and len(m["base_scores"]) == 3
    else:
        assert meta["feature_names_in"] is None and "classes" not in meta


@pytest.mark.parametrize("name", FILE_NAMES)
def test_the_stored_checksum_is_the_crc32_of_header_and_body(name):
    data = model_files()[name][1]
    (body,) = struct.unpack_from("<Q", data, 16)
    assert struct.unpack_from("<I", data, HEADER + body)[0] == zlib.crc32(data[: HEADER + body])
    # The whole file is rebuilt from its sections alone.
    assert assemble(layout(name).sections) == data


# Random rows hold no category of the categorical model's column: they are
# read as missing, with the warning that says so.
@pytest.mark.filterwarnings("ignore:categorical feature 1:UserWarning")
@pytest.mark.parametrize("name", FILE_NAMES)
def test_sections_in_another_order_give_the_same_model(name):
    est, data = model_files()[name]
    tags = layout(name).sections
    reordered = load_model_from_bytes(assemble([tags[2], tags[0], tags[1]]))
    X = _data(n=50, seed=9)[0]
    if name == "classifier":
        X = pd.DataFrame(X, columns=["a", "b", "c"])
        assert reordered.decision_function(X).tobytes() == est.decision_function(X).tobytes()
    assert reordered.predict(X).tobytes() == est.predict(X).tobytes()
    assert reordered.to_bytes() == data


# ---------------------------------------------------------------------------
# Header


@pytest.mark.parametrize(
    "prefix",
    [b"", b"\x89TF", b"\x89TFM\r\n\x1a", b"PK\x03\x04" + bytes(40), b"\x89PNG\r\n\x1a\n" + bytes(40), b"\x80\x04\x95"],
)
def test_wrong_magic_is_not_a_tessaform_model(prefix):
    data = model_files()["regressor"][1]
    assert "not a Tessaform model" in refuse(prefix)
    # A correct file under a foreign signature, resealed.
    assert "not a Tessaform model" in refuse(seal(prefix[:8].ljust(8, b"\0") + data[8:]))


def test_a_newer_version_names_both_versions():
    data = bytearray(model_files()["regressor"][1])
    newer = _engine.MODEL_FORMAT_VERSION + 1
    struct.pack_into("<I", data, 8, newer)
    message = refuse(seal(data))
    assert f"version {newer}" in message and f"up to {_engine.MODEL_FORMAT_VERSION}" in message


def test_version_zero_is_refused():
    data = bytearray(model_files()["regressor"][1])
    struct.pack_into("<I", data, 8, 0)
    assert "version 0" in refuse(seal(data))


@pytest.mark.parametrize("name", FILE_NAMES)
@pytest.mark.parametrize("extra", [b"\0", b"\0" * 4, b"garbage at the end", None])
def test_bytes_after_the_model_are_refused(name, extra):
    data = model_files()[name][1]
    extra = data if extra is None else extra
    assert "follow the end of the model" in refuse(data + extra)
    # Counted into the body (header and CRC agree): then the sections do not
    # account for them.
    (body,) = struct.unpack_from("<Q", data, 16)
    grown = bytearray(data[:-4] + extra + b"\0\0\0\0")
    struct.pack_into("<Q", grown, 16, body + len(extra))
    refuse(seal(grown))


def test_a_damaged_file_on_disk_is_refused_by_load_model(tmp_path):
    data = model_files()["regressor"][1]
    path = tmp_path / "model.tfm"
    path.write_bytes(data[:-1])
    with pytest.raises(ValueError, match=r"^model file: truncated"):
        load_model(path)
    path.write_bytes(data[:100] + bytes([data[100] ^ 0x10]) + data[101:])
    with pytest.raises(ValueError, match=r"^model file: checksum mismatch"):
        load_model(path)


@pytest.mark.parametrize("data", ["a model", None, 12, [137, 84, 70, 77], np.frombuffer(b"\x89TFM", np.uint8)])
def test_a_model_is_read_from_bytes_only(data):
    with pytest.raises(TypeError):
        load_model_from_bytes(data)


@pytest.mark.parametrize("wrap", [bytearray, memoryview])
def test_bytes_like_objects_are_read(wrap):
    _, data = model_files()["regressor"]
    assert load_model_from_bytes(wrap(data)).to_bytes() == data


# ---------------------------------------------------------------------------
# Truncation, bit flips, garbage


@pytest.mark.parametrize("name", FILE_NAMES)
def test_every_truncation_is_refused(name):
    data = model_files()[name][1]
    for n in range(len(data)):
        refuse(data[:n])


@pytest.mark.parametrize("name", FILE_NAMES)
def test_every_truncation_with_a_matching_header_and_checksum_is_refused(name):
    # The header's body length and the CRC agree with the cut body, so the
    # section reader must find the missing bytes.
    data = model_files()[name][1]
    for cut in range(HEADER, len(data) - 4):
        head = bytearray(data[:HEADER])
        struct.pack_into("<Q", head, 16, cut - HEADER)
        refuse(seal(bytes(head) + data[HEADER:cut] + b"\0\0\0\0"))


@PROFILE
@pytest.mark.slow
@given(name=st.sampled_from(FILE_NAMES), data=st.data())
def test_bit_flips_are_refused(name, data):
    raw = model_files()[name][1]
    bits = data.draw(st.sets(st.integers(0, 8 * len(raw) - 1), min_size=1, max_size=8), label="bits")
    flipped = bytearray(raw)
    for bit in bits:
        flipped[bit // 8] ^= 1 << (bit % 8)
    refuse(bytes(flipped))


@PROFILE
@pytest.mark.slow
@given(name=st.sampled_from(FILE_NAMES), data=st.data())
def test_bit_flips_under_a_correct_checksum_load_or_are_refused(name, data):
    # A flip in a coefficient or a threshold makes another valid model; any
    # other damage must be found by the reader, and a model it accepts must
    # work.
    _, raw = model_files()[name]
    bits = data.draw(st.sets(st.integers(0, 8 * (len(raw) - 4) - 1), min_size=1, max_size=4), label="bits")
    flipped = bytearray(raw)
    for bit in bits:
        flipped[bit // 8] ^= 1 << (bit % 8)
    try:
        loaded = load_model_from_bytes(seal(flipped))
    except ValueError as exc:
        assert str(exc).startswith("model file:"), str(exc)
        return
    X = np.random.default_rng(3).normal(size=(20, loaded.n_features_in_)) * 50.0
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "X does not have valid feature names")
        warnings.filterwarnings("ignore", "categorical feature", UserWarning)
        assert loaded.predict(X).shape == (20,)
        classes = len(getattr(loaded, "classes_", ()))
        assert loaded.apply(X).shape == (20, loaded.n_stages_) + ((classes,) if classes > 2 else ())
    json.dumps(loaded.dump_model())


section_tags = st.one_of(st.sampled_from([b"OPTS", b"MODL", b"META"]), st.binary(min_size=4, max_size=4))


@st.composite
def garbage_bodies(draw):
    """Random bytes, or sections of real tags and random lengths and payloads."""
    if draw(st.booleans()):
        return draw(st.binary(max_size=300))
    body = b""
    for _ in range(draw(st.integers(0, 4))):
        payload = draw(st.binary(max_size=120))
        length = draw(st.one_of(st.just(len(payload)), st.integers(0, UINT64_MAX)))
        body += draw(section_tags) + struct.pack("<Q", length) + payload
    return body


@PROFILE
@pytest.mark.slow
@given(
    body=garbage_bodies(),
    n_sections=st.one_of(st.integers(0, 5), st.integers(0, UINT32_MAX)),
    version=st.sampled_from([1, 1, 1, 0, 2, UINT32_MAX]),
)
def test_garbage_after_a_valid_header_is_refused(body, n_sections, version):
    head = MAGIC + struct.pack("<IIQ", version, n_sections, len(body))
    refuse(seal(head + body + b"\0\0\0\0"))


# ---------------------------------------------------------------------------
# Counts and fields set to values they may not hold (CRC recomputed)

# Fields whose value says how many records, or bytes, follow: any other value
# puts every later byte out of place.
COUNT_KINDS = {
    "section count",
    "body length",
    "section length",
    "feature count",
    "whitening count",
    "stage count",
    "partitioner count",
    "node count",
    "partition count",
    "OPTS categorical feature count",
    "design categorical feature count",
}


@functools.cache
def count_fields(name):
    return [f for f in layout(name).fields if f.kind in COUNT_KINDS]


def _largest(fmt):
    return UINT64_MAX if fmt == "<Q" else UINT32_MAX


@PROFILE
@pytest.mark.slow
@given(name=st.sampled_from(FILE_NAMES), data=st.data())
def test_any_other_count_is_refused(name, data):
    fld = data.draw(st.sampled_from(count_fields(name)), label="field")
    top = _largest(fld.fmt)
    v = fld.value
    value = data.draw(
        st.one_of(
            st.integers(0, top),
            st.sampled_from([v + 1, v - 1, 2 * v, v + 2**16, 2**24, INT32_MAX, INT32_MAX + 1, UINT32_MAX, top]),
            st.integers(max(v - 40, 0), v + 40),
        ).filter(lambda x: x != v and 0 <= x <= top),
        label="value",
    )
    refuse(patch(model_files()[name][1], fld, value))


def _nan_bits():
    return st.builds(
        lambda sign, mantissa: struct.pack("<Q", sign << 63 | 0x7FF << 52 | mantissa),
        st.integers(0, 1),
        st.integers(1, 2**52 - 1),
    )


def _not_finite():
    return st.one_of(_nan_bits(), st.sampled_from([struct.pack("<d", math.inf), struct.pack("<d", -math.inf)]))


def _i32(lo, hi):
    return st.integers(lo, hi).map(lambda v: struct.pack("<i", v))


def _u(fmt, lo, hi):
    return st.integers(lo, hi).map(lambda v: struct.pack(fmt, v))


def _doubles(**kw):
    return st.floats(**kw).map(lambda v: struct.pack("<d", v))


def invalid_values(fld):
    """Values this field may not hold by the documented layout, as bytes, or
    None for fields every value of which is allowed."""
    k, ctx = fld.kind, fld.ctx
    if k in ("OPTS objective", "MODL objective"):
        # Unknown, or the other objective: OPTS and MODL must agree.
        return _u("<I", 0, UINT32_MAX).filter(lambda b: b != struct.pack("<I", fld.value))
    if k == "OPTS n_classes":
        # Not the model's class count (0 unless softmax).
        return _i32(INT32_MIN, INT32_MAX).filter(lambda b: b != struct.pack("<i", fld.value))
    if k == "output count":
        # Not the number of outputs the options call for.
        return _u("<I", 0, UINT32_MAX).filter(lambda b: b != struct.pack("<I", fld.value))
    if k == "OPTS base_learner":
        return _u("<I", len(LEARNERS), UINT32_MAX)
    if k == "OPTS orma_model":
        return _u("<I", len(ORMA_MODELS), UINT32_MAX)
    if k == "OPTS split_thresholds":
        return _u("<I", len(SPLIT_THRESHOLDS), UINT32_MAX)
    if k == "OPTS auto_sizing":
        return _u("<I", 2, UINT32_MAX)
    if k == "OPTS residual_target":
        return _u("<I", len(RESIDUAL_TARGETS), UINT32_MAX)
    if k in ("OPTS min_split_gain", "OPTS min_partition_hessian"):
        return st.one_of(_not_finite(), _doubles(max_value=-5e-324))
    if k in (
        "OPTS use_coop_weights",
        "OPTS use_t_feature",
        "OPTS bounded_extrapolation",
        "OPTS newton_steps",
        "OPTS standardize",
        "partition fallback",
        "bounded flag",
        "fill flag",
        "OPTS missing_indicators",
        "OPTS prune_partitions",
        "OPTS constant_partitions",
    ):
        return _u("<B", 2, 255)
    if k == "node flags":
        # A leaf sends nothing anywhere; a split knows bits 0 and 1 only.
        return _u("<B", 1 if ctx["is_leaf"] else 4, 255)
    if k == "design flags":
        return _u("<B", 16, 255)
    if k in ("OPTS categorical feature", "design categorical feature"):
        # Features ascend strictly within 0 ... d - 1 (a stage's are the options').
        return st.one_of(_i32(INT32_MIN, ctx["prev"]), _i32(3, INT32_MAX))
    if k == "missing indicator feature":
        # Features ascend strictly within 0 ... d - 1.
        return st.one_of(_i32(INT32_MIN, ctx["prev"]), _i32(ctx["d"], INT32_MAX))
    if k in (
        "partition fill value",
        "partition coefficient",
        "partition intercept",
        "partition lower bound",
        "partition upper bound",
        "cooperation weight",
        "interaction mean",
    ):
        # A fit on finite data gives finite values.
        return _not_finite()
    if k == "interaction std":
        # A spread plus a positive floor.
        return st.one_of(_not_finite(), _doubles(max_value=0.0))
    if k == "OPTS n_rounds":
        return st.one_of(_i32(INT32_MIN, -1), _i32(_engine.MAX_ROUNDS + 1, INT32_MAX))
    if k == "OPTS orma_inner_rounds":
        return st.one_of(_i32(INT32_MIN, 0), _i32(_engine.MAX_ORMA_INNER_ROUNDS + 1, INT32_MAX))
    if k == "OPTS partition_inner_rounds":
        return st.one_of(_i32(INT32_MIN, 0), _i32(_engine.MAX_PARTITION_INNER_ROUNDS + 1, INT32_MAX))
    if k in ("OPTS orma_min_samples_leaf", "OPTS orma_n_partitions"):
        return _i32(INT32_MIN, 0).filter(lambda b: b != struct.pack("<i", -1))
    if k == "OPTS min_samples_partition":
        return _i32(INT32_MIN, 0)
    if k == "OPTS refit_interval":
        return _i32(INT32_MIN, -1)
    if k in ("OPTS learning_rate", "MODL learning rate"):
        # The model's learning rate is the one of its options.
        return st.one_of(_not_finite(), _doubles()).filter(lambda b: struct.unpack("<d", b)[0] != fld.value)
    if k == "OPTS alpha":
        return st.one_of(_not_finite(), _doubles(max_value=-5e-324))
    if k == "OPTS y_weight":
        return st.one_of(_not_finite(), _doubles(max_value=-5e-324), _doubles(min_value=1.0000000000000002))
    if k in ("base score", "whitening centre"):
        return _not_finite()
    if k == "whitening scale":
        return st.one_of(_not_finite(), _doubles(max_value=0.0))
    if k == "leaf count":
        # The leaf count is the number of the tree's leaves, exactly.
        return _i32(INT32_MIN, INT32_MAX).filter(lambda b: b != struct.pack("<i", fld.value))
    if k == "node feature" and not ctx["is_leaf"]:
        return st.one_of(_i32(INT32_MIN, -1), _i32(ctx["d"], INT32_MAX))
    if k == "node child" and not ctx["is_leaf"]:
        # Outside the tree, before the node, or any other node inside: every
        # node of a tree has exactly one parent, so another child gives two
        # nodes a second parent and leaves two without one.
        return _i32(INT32_MIN, INT32_MAX).filter(lambda b: b != struct.pack("<i", fld.value))
    if k == "node threshold" and not ctx["is_leaf"]:
        return _nan_bits()
    if k in ("node feature", "node child") and ctx["is_leaf"]:
        return _i32(INT32_MIN, INT32_MAX).filter(lambda b: b != struct.pack("<i", -1))
    if k == "node threshold" and ctx["is_leaf"]:
        return st.binary(min_size=8, max_size=8).filter(lambda b: b != struct.pack("<d", 0.0))
    if k == "node leaf id":
        # A leaf's id is its own among 0 ... R - 1: any other repeats one or
        # leaves the range; a split's is -1.
        return _i32(INT32_MIN, INT32_MAX).filter(lambda b: b != struct.pack("<i", fld.value))
    if k == "partition id":
        # Ids ascend strictly and stay below the product of the leaf counts.
        return st.one_of(_i32(INT32_MIN, ctx["prev"]), _i32(ctx["next"], INT32_MAX))
    if k == "partition rows":
        return _i32(INT32_MIN, -1)
    if k == "magic":
        return st.binary(min_size=8, max_size=8).filter(lambda b: b != MAGIC)
    if k == "version":
        return _u("<I", _engine.MODEL_FORMAT_VERSION + 1, UINT32_MAX) | st.just(struct.pack("<I", 0))
    return None


@functools.cache
def checked_fields(name):
    return [f for f in layout(name).fields if invalid_values(f) is not None]


@PROFILE
@pytest.mark.slow
@given(name=st.sampled_from(FILE_NAMES), data=st.data())
def test_a_field_holding_a_value_it_may_not_hold_is_refused(name, data):
    fld = data.draw(st.sampled_from(checked_fields(name)), label="field")
    raw = data.draw(invalid_values(fld), label="value")
    refuse(patch(model_files()[name][1], fld, raw))


def _first(name, kind, **ctx):
    return next(f for f in layout(name).fields if f.kind == kind and all(f.ctx.get(k) == v for k, v in ctx.items()))


# (file, field, value, words the message must contain)
NAMED_FAULTS = [
    ("regressor", "stage count", UINT32_MAX, "stage count"),
    ("regressor", "partitioner count", UINT32_MAX, "partitioner count"),
    ("regressor", "partitioner count", 0, "partitioners"),
    ("regressor", "node count", UINT32_MAX, "node count"),
    ("regressor", "node count", 0, "without nodes"),
    ("regressor", "partition count", UINT32_MAX, "partition count"),
    ("regressor", "whitening count", UINT32_MAX, "whitening count"),
    ("regressor", "whitening count", 2, "whitening"),
    ("regressor", "body length", UINT64_MAX, "truncated"),
    ("regressor", "section length", UINT64_MAX, "announces"),
    ("regressor", "section count", 2, "unread bytes"),
    ("regressor", "feature count", UINT32_MAX, "feature count"),
    ("classifier", "leaf count", INT32_MAX, "leaf nodes"),
    ("classifier", "leaf count", 0, "leaves"),
    ("regressor", "node child", 0, "children"),
    ("regressor", "node feature", 3, "node feature"),
    ("regressor", "node threshold", math.nan, "not a number"),
    ("regressor", "node leaf id", INT32_MAX, "leaf id"),
    ("regressor", "partition id", -1, "partition ids"),
    ("regressor", "partition rows", -1, "negative row count"),
    ("regressor", "whitening scale", 0.0, "whitening scale"),
    ("regressor", "base score", math.inf, "base score"),
    ("classifier", "MODL objective", 0, "different objectives"),
    ("classifier", "design flags", 31, "design flags"),
    ("regressor", "OPTS n_rounds", -1, "n_rounds"),
    ("regressor", "OPTS y_weight", 1.5, "y_weight"),
    ("regressor", "OPTS orma_model", 5, "orma_model"),
    # The root's children become nodes 3 and 4, which node 1 has already:
    # two nodes with two parents, two with none.
    ("regressor", "node child", 3, "parent"),
    ("regressor", "node leaf id", 1, "leaf id"),
    ("regressor", "leaf count", 5, "leaves"),
    ("regressor", "partition coefficient", math.nan, "coefficient"),
    ("regressor", "partition intercept", math.inf, "intercept"),
    ("regressor", "partition lower bound", -math.inf, "bound"),
    ("regressor", "partition upper bound", math.inf, "bound"),
    ("classifier", "cooperation weight", math.nan, "cooperation weight"),
    ("classifier", "interaction mean", -math.inf, "interaction"),
    ("classifier", "interaction std", 0.0, "interaction"),
    ("regressor", "OPTS learning_rate", 0.5, "learning rate"),
    ("regressor", "MODL learning rate", 0.2, "learning rate"),
]


# Node fields are edited in the first node they apply to: a split's feature,
# child and threshold, a leaf's id.
_NODE_KIND = {"node child": False, "node feature": False, "node threshold": False, "node leaf id": True}


@pytest.mark.parametrize("name, kind, value, words", NAMED_FAULTS, ids=[f"{f[1]}={f[2]}" for f in NAMED_FAULTS])
def test_the_message_names_what_is_wrong(name, kind, value, words):
    ctx = {"is_leaf": _NODE_KIND[kind]} if kind in _NODE_KIND else {}
    fld = _first(name, kind, **ctx)
    assert fld.value != value
    assert words in refuse(patch(model_files()[name][1], fld, value))


@pytest.mark.parametrize(
    "kind, is_leaf, value",
    [
        # A leaf is written with feature -1, threshold 0.0 and child -1 ...
        ("node feature", True, 0),
        ("node child", True, 4),
        ("node threshold", True, 0.5),
        ("node threshold", True, -0.0),
        # ... and a split with leaf id -1.
        ("node leaf id", False, -2),
    ],
)
def test_nodes_hold_only_what_a_leaf_or_a_split_is_written_with(kind, is_leaf, value):
    fld = _first("regressor", kind, is_leaf=is_leaf)
    words = "leaf " if is_leaf else "leaf id"
    assert words in refuse(patch(model_files()["regressor"][1], fld, value))


def _peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# Counts large enough that records allocated for them before the bytes are
# checked would take hundreds of megabytes (or fail to allocate at all).
@pytest.mark.parametrize("count", [2**24, 2**26, UINT32_MAX])
@pytest.mark.parametrize(
    "kind", ["whitening count", "stage count", "partitioner count", "node count", "partition count", "feature count"]
)
def test_an_inflated_count_allocates_nothing_for_it(kind, count):
    data = model_files()["classifier"][1]
    files = [patch(data, f, count) for f in layout("classifier").fields if f.kind == kind][:4]
    before = _peak_rss_bytes()
    for hostile in files:
        refuse(hostile)
    assert _peak_rss_bytes() - before < 64 * 2**20


# A fresh interpreter loads a model file and predicts; it reports how far a
# predict call raised its peak resident memory, in bytes.
_PREDICT_PEAK = """
import resource, sys
import numpy as np
from tessaform import load_model_from_bytes

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

est = load_model_from_bytes(open(sys.argv[1], "rb").read())
X = np.load(sys.argv[2])
est.predict(X[:8])
before = peak()
est.predict(X)
print(peak() - before)
"""


def test_predict_needs_memory_for_the_partitions_the_model_holds(tmp_path):
    # Five partitioners of 20 leaves combine to 3.2 million partition ids a
    # stage, of which some thousand occur. The model file is below 3 MiB;
    # predicting 3000 rows needs memory of that order, not of the ids'.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 4))
    y = X[:, 0] + np.sin(3 * X[:, 1])
    est = TessaformRegressor(n_rounds=20, orma_inner_rounds=5, orma_n_partitions=20, orma_min_samples_leaf=20)
    data = est.fit(X, y).to_bytes()
    assert len(data) < 3 * 2**20
    assert min(len(s["partitions"]) for s in est.dump_model()["stages"]) > 500
    (tmp_path / "model.tfm").write_bytes(data)
    np.save(tmp_path / "X.npy", X)
    run = subprocess.run(
        [sys.executable, "-c", _PREDICT_PEAK, str(tmp_path / "model.tfm"), str(tmp_path / "X.npy")],
        capture_output=True,
        text=True,
        check=True,
    )
    assert int(run.stdout.split()[-1]) < 48 * 2**20


def test_an_inflated_leaf_count_allocates_nothing_for_it():
    # A tree's leaves are counted against its nodes before anything is
    # allocated for the leaf ids.
    data = model_files()["classifier"][1]
    first = [f for f in layout("classifier").fields if f.kind == "leaf count" and f.ctx["tree"] == 0]
    files = [patch(data, f, INT32_MAX) for f in first]
    before = _peak_rss_bytes()
    for hostile in files:
        assert "leaf nodes" in refuse(hostile)
    assert _peak_rss_bytes() - before < 64 * 2**20


# ---------------------------------------------------------------------------
# Sections


def _sections(name):
    return dict(layout(name).sections)


@pytest.mark.parametrize(
    "tags, words",
    [
        ([b"MODL", b"META"], "options section is missing"),
        ([b"OPTS", b"META"], "model section is missing"),
        ([b"OPTS", b"MODL", b"MODL", b"META"], "appears twice"),
        ([b"OPTS", b"OPTS", b"MODL", b"META"], "appears twice"),
        ([b"OPTS", b"MODL", b"META", b"XTRA"], "unknown section"),
        ([b"OPTS", b"MODL", b"meta"], "unknown section"),
    ],
)
def test_missing_repeated_and_unknown_sections_are_refused(tags, words):
    payloads = _sections("regressor")
    sections = [(t, payloads.get(t, b"{}")) for t in tags]
    assert words in refuse(assemble(sections))


@pytest.mark.parametrize("tag", [b"OPTS", b"XTRA", b"\xc1\x81\xd9\xbf", b"\xff\xff\xff\xff", b"\0\0\0\0"])
def test_a_section_longer_than_the_body_is_refused(tag):
    # The message quotes the tag, which need not be text.
    sections = layout("regressor").sections
    body = b"".join(t + struct.pack("<Q", len(p)) + p for t, p in sections[:2])
    body += tag + struct.pack("<Q", 2**56 + 4) + b"{}"
    head = MAGIC + struct.pack("<IIQ", 1, 3, len(body))
    assert "announces" in refuse(seal(head + body + b"\0\0\0\0"))


def test_a_file_without_metadata_is_refused():
    payloads = _sections("regressor")
    refuse(assemble([(b"OPTS", payloads[b"OPTS"]), (b"MODL", payloads[b"MODL"])]))


@pytest.mark.parametrize("section", [b"OPTS", b"MODL"])
@pytest.mark.parametrize("change", ["one byte more", "one byte less"])
def test_a_section_with_a_byte_too_many_or_too_few_is_refused(section, change):
    sections = [
        (t, (p + b"\0" if change == "one byte more" else p[:-1]) if t == section else p)
        for t, p in layout("classifier").sections
    ]
    refuse(assemble(sections))


def _with_metadata(name, meta):
    raw = meta if isinstance(meta, bytes) else json.dumps(meta).encode("utf-8")
    return assemble([(t, raw if t == b"META" else p) for t, p in layout(name).sections])


def _meta(name):
    return json.loads(layout(name).metadata)


def _edit(name, **changes):
    meta = _meta(name)
    for key, value in changes.items():
        if value is ...:
            del meta[key]
        else:
            meta[key] = value
    return meta


def _classes(dtype, values):
    return {"dtype": dtype, "values": values}


# (file, metadata): each is refused by the package's own checks.
BAD_METADATA = {
    "empty": ("regressor", b""),
    "not json": ("regressor", b'{"estimator": "TessaformRegressor"'),
    "not utf-8": ("regressor", b'{"estimator": "\xff\xfe"}'),
    "a list": ("regressor", b"[]"),
    "null": ("regressor", b"null"),
    "no estimator": ("regressor", _edit("regressor", estimator=...)),
    "foreign estimator": ("regressor", _edit("regressor", estimator="LinearRegression")),
    "estimator a list": ("regressor", _edit("regressor", estimator=["TessaformRegressor"])),
    "estimator an object": ("classifier", _edit("classifier", estimator={"name": "TessaformClassifier"})),
    "classifier name on a regression model": ("regressor", _edit("regressor", estimator="TessaformClassifier")),
    "regressor name on a classification model": ("classifier", _edit("classifier", estimator="TessaformRegressor")),
    "duplicate feature names": ("classifier", _edit("classifier", feature_names_in=["a", "b", "a"])),
    "too few feature names": ("classifier", _edit("classifier", feature_names_in=["a", "b"])),
    "feature names not strings": ("classifier", _edit("classifier", feature_names_in=["a", "b", 3])),
    "feature names a string": ("classifier", _edit("classifier", feature_names_in="abc")),
    "feature count wrong": ("regressor", _edit("regressor", n_features_in=4)),
    "feature count missing": ("regressor", _edit("regressor", n_features_in=...)),
    "feature count a string": ("regressor", _edit("regressor", n_features_in="3")),
    "feature count a float": ("regressor", _edit("regressor", n_features_in=3.0)),
    "random_state negative": ("regressor", _edit("regressor", random_state=-1)),
    "random_state too large": ("regressor", _edit("regressor", random_state=INT32_MAX + 1)),
    "random_state a string": ("regressor", _edit("regressor", random_state="42")),
    "random_state a bool": ("regressor", _edit("regressor", random_state=True)),
    "random_state a float": ("regressor", _edit("regressor", random_state=42.0)),
    "classes missing": ("classifier", _edit("classifier", classes=...)),
    "one class": ("classifier", _edit("classifier", classes=_classes("<U3", ["no"]))),
    "three classes": ("classifier", _edit("classifier", classes=_classes("<U3", ["a", "b", "c"]))),
    "equal classes": ("classifier", _edit("classifier", classes=_classes("<U3", ["no", "no"]))),
    "classes not of their dtype": ("classifier", _edit("classifier", classes=_classes("<i8", ["no", "yes"]))),
    "classes of an unknown dtype": ("classifier", _edit("classifier", classes=_classes("<U3x", ["no", "yes"]))),
    "classes of a malformed dtype": ("classifier", _edit("classifier", classes=_classes(",U3", ["no", "yes"]))),
    "classes of a datetime dtype": ("classifier", _edit("classifier", classes=_classes("<M8[D]", [0, 1]))),
    "classes of a void dtype": ("classifier", _edit("classifier", classes=_classes("|V8", [0, 1]))),
    "object classes holding a list": ("classifier", _edit("classifier", classes=_classes("object", ["a", [1]]))),
    "object classes holding null": ("classifier", _edit("classifier", classes=_classes("object", ["a", None]))),
    "classes without dtype": ("classifier", _edit("classifier", classes={"values": ["no", "yes"]})),
    "classes a list": ("classifier", _edit("classifier", classes=["no", "yes"])),
    "two classes on a three-class model": ("multiclass", _edit("multiclass", classes=_classes("<i8", [0, 1]))),
    "four classes on a three-class model": ("multiclass", _edit("multiclass", classes=_classes("<i8", [0, 1, 2, 3]))),
    "equal classes among three": ("multiclass", _edit("multiclass", classes=_classes("<i8", [0, 1, 1]))),
    # The labels of classes_ ascend: another order would swap the classes.
    "classes in descending order": ("classifier", _edit("classifier", classes=_classes("<U3", ["yes", "no"]))),
    "classes out of order": ("multiclass", _edit("multiclass", classes=_classes("<i8", [0, 2, 1]))),
    "object classes out of order": ("classifier", _edit("classifier", classes=_classes("object", ["yes", "no"]))),
    "object classes of mixed types": ("classifier", _edit("classifier", classes=_classes("object", ["no", 1]))),
    "a class NaN": ("classifier", _edit("classifier", classes=_classes("<f8", [0.0, math.nan]))),
    "a class infinite": ("classifier", _edit("classifier", classes=_classes("<f8", [0.0, math.inf]))),
    "an object class NaN": ("classifier", _edit("classifier", classes=_classes("object", [0.0, math.nan]))),
    "a class NaN from text": ("classifier", _edit("classifier", classes=_classes("<f8", [0.0, "nan"]))),
    "a class NaN from null": ("classifier", _edit("classifier", classes=_classes("<f8", [None, 1.0]))),
    "a class beyond a double": (
        "classifier",
        json.dumps(_edit("classifier", classes=_classes("<f8", [0.0, 2.5]))).replace("2.5", "1e400").encode(),
    ),
    "integer classes from fractions": ("multiclass", _edit("multiclass", classes=_classes("<i8", [0, 1.5, 2]))),
    "a feature importance infinite": ("regressor", _edit("regressor", feature_importances=[math.inf, 0.0, 0.0])),
    "deeply nested": (
        "regressor",
        b'{"estimator": "TessaformRegressor", "x": ' + b"[" * 200_000 + b"]" * 200_000 + b"}",
    ),
    "deeply nested objects": ("regressor", b'{"x": ' * 200_000 + b"1" + b"}" * 200_000),
    # The categorical file's feature 1 has the categories 3, 7, 10, 20, 50.
    "categorical record a list": ("categorical", _edit("categorical", categorical=[1])),
    "categorical record with another key": (
        "categorical",
        _edit("categorical", categorical={**_meta("categorical")["categorical"], "codes": [0, 1]}),
    ),
    "no categories for a categorical model": ("categorical", _edit("categorical", categorical=...)),
    "categories on a model without categorical features": (
        "regressor",
        _edit("regressor", categorical={"param": [0], "categories": [[1.0, 2.0], None, None]}),
    ),
    "categories on another feature": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [[3.0, 7.0], None, None]}),
    ),
    "categories for too few features": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [None, [3.0, 7.0]]}),
    ),
    "equal categories": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [None, [3.0, 3.0, 7.0], None]}),
    ),
    "categories a string": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [None, "37", None]}),
    ),
    "a category a list": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [None, [3.0, [7.0]], None]}),
    ),
    "a category NaN": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [None, [3.0, math.nan, 7.0], None]}),
    ),
    "a category infinite": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [None, [3.0, -math.inf, 7.0], None]}),
    ),
    "no categories in the list": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [None, [], None]}),
    ),
    "more categories than a feature takes": (
        "categorical",
        _edit("categorical", categorical={"param": [1], "categories": [None, [float(k) for k in range(256)], None]}),
    ),
    "categorical_features of the wrong type": (
        "categorical",
        _edit("categorical", categorical={"param": {"columns": [1]}, "categories": [None, [3.0, 7.0], None]}),
    ),
}


@pytest.mark.parametrize("case", BAD_METADATA)
def test_metadata_that_does_not_fit_the_model_is_refused(case):
    name, meta = BAD_METADATA[case]
    with pytest.raises(ValueError, match=r"^model file: metadata"):
        load_model_from_bytes(_with_metadata(name, meta))


@pytest.mark.parametrize(
    "name, changes",
    [
        ("regressor", {"random_state": None}),
        ("regressor", {"random_state": INT32_MAX, "tessaform_version": "0.0.1"}),
        ("classifier", {"feature_names_in": None}),
        ("classifier", {"feature_names_in": ["é", "名前", ""]}),
    ],
)
def test_metadata_edits_that_fit_the_model_are_read(name, changes):
    # The counterpart of the refusals above: the checks refuse what is wrong,
    # not everything that differs from what the package writes.
    loaded = load_model_from_bytes(_with_metadata(name, _edit(name, **changes)))
    assert loaded.random_state == _edit(name, **changes)["random_state"]
    names = _edit(name, **changes)["feature_names_in"]
    if names is None:
        assert not hasattr(loaded, "feature_names_in_")
    else:
        assert loaded.feature_names_in_.tolist() == names


# The fields each format version added, and the oldest version without them.
ADDED_IN_VERSION_6 = {"OPTS constant_partitions", "OPTS min_partition_hessian"}
ADDED_IN_VERSION_5 = {"OPTS prune_partitions"}
ADDED_IN_VERSION_4 = {"OPTS categorical feature count"}
ADDED_IN_VERSION_3 = {"OPTS n_classes", "output count"}
ADDED_IN_VERSION_2 = {"OPTS missing_indicators", "fill flag", "node flags", "partition fill value"}


@pytest.mark.parametrize(
    "version, added",
    [
        (1, ADDED_IN_VERSION_2 | ADDED_IN_VERSION_3 | ADDED_IN_VERSION_4 | ADDED_IN_VERSION_5 | ADDED_IN_VERSION_6),
        (2, ADDED_IN_VERSION_3 | ADDED_IN_VERSION_4 | ADDED_IN_VERSION_5 | ADDED_IN_VERSION_6),
        (3, ADDED_IN_VERSION_4 | ADDED_IN_VERSION_5 | ADDED_IN_VERSION_6),
        (4, ADDED_IN_VERSION_5 | ADDED_IN_VERSION_6),
        (5, ADDED_IN_VERSION_6),
    ],
    ids=["version 1", "version 2", "version 3", "version 4", "version 5"],
)
def test_a_file_of_an_older_format_version_is_read(version, added):
    # Version 1 had no side for missing values at the nodes and no fill
    # values, versions 1 and 2 one base score and no class count: the
    # regressor's file without those fields is a file of that version of the
    # same model.
    est, data = model_files()["regressor"]
    lay = layout("regressor")
    dropped = sorted((f for f in lay.fields if f.kind in added), key=lambda f: f.offset)

    def without_added(start, payload):
        out, at = bytearray(), start
        for f in (f for f in dropped if start <= f.offset < start + len(payload)):
            out += data[at : f.offset]
            at = f.offset + struct.calcsize(f.fmt)
        return bytes(out + data[at : start + len(payload)])

    starts = {f.ctx["tag"]: f.offset + 8 for f in lay.fields if f.kind == "section length"}
    sections = [(tag, without_added(starts[tag], p)) for tag, p in lay.sections]
    old = load_model_from_bytes(assemble(sections, version=version))
    X, _ = _data(seed=4)
    assert np.array_equal(old.predict(X), est.predict(X))
    assert np.array_equal(old.apply(X), est.apply(X))
