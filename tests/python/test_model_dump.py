"""dump_model and get_stage_coefficients: the model as data, complete enough
to predict from.

An independent NumPy implementation of the prediction rules of
docs/model_format.md, reading nothing but the dump, reproduces predict,
decision_function, predict_proba and apply; a reconstruction from
get_stage_coefficients alone reproduces the boosted sum.
"""

import functools
import json

import numpy as np
import pandas as pd
import pytest

import tessaform
from tessaform import TessaformClassifier, TessaformRegressor

ESTIMATORS = [TessaformRegressor, TessaformClassifier]

# Every combination of the design options, two partitioners per round (with
# combined ids that the training rows never reached), and partitions too
# small for a model of their own.
BASE = dict(n_rounds=4, orma_n_partitions=6, orma_min_samples_leaf=10)
SETTINGS = {
    "plain": dict(BASE),
    "coop": dict(BASE, use_coop_weights=True),
    "t_feature": dict(BASE, use_t_feature=True),
    "coop+t_feature": dict(BASE, use_coop_weights=True, use_t_feature=True),
    "inner2": dict(
        BASE,
        orma_inner_rounds=2,
        orma_n_partitions=4,
        use_coop_weights=True,
        use_t_feature=True,
        min_split_gain=0.0,
        y_weight=0.5,
        residual_target="abs_deviation",
    ),
    "fallbacks": dict(BASE, orma_n_partitions=8, orma_min_samples_leaf=3, min_samples_partition=30),
    "unbounded": dict(BASE, use_t_feature=True, bounded_extrapolation=False),
}
DESIGN_SETTINGS = ["plain", "coop", "t_feature", "coop+t_feature", "inner2"]

N_TRAIN = 300


def make_data(cls, n=N_TRAIN, seed=0):
    # Columns of different scales and offsets, so that whitening matters.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)) * [1.0, 20.0, 0.05, 3.0] + [0.0, 50.0, -1.0, 7.0]
    signal = X[:, 0] + 0.05 * (X[:, 1] - 50.0) * np.sin(X[:, 3]) + 10.0 * (X[:, 2] + 1.0)
    if cls is TessaformRegressor:
        return X, signal + 0.1 * rng.normal(size=n)
    return X, np.where(signal > np.median(signal), "hi", "lo")


def new_rows(n=400, seed=7):
    X, _ = make_data(TessaformRegressor, n=n, seed=seed)
    X[: n // 4] = X[: n // 4] * 1.5 - 2.0  # some beyond the training range
    return X


@functools.cache
def fitted(cls, setting):
    X, y = make_data(cls)
    return cls(**SETTINGS[setting]).fit(X, y)


# ---------------------------------------------------------------------------
# Prediction from the dump alone


def route(partitioner, Z):
    """The leaf id each row of Z (whitened) reaches in one partition tree."""
    nodes = partitioner["nodes"]
    assert [node["node"] for node in nodes] == list(range(len(nodes)))
    leaf = np.array([node.get("leaf", -1) for node in nodes])
    feature = np.array([node.get("feature", 0) for node in nodes])
    threshold = np.array([node.get("threshold", 0.0) for node in nodes])
    left = np.array([node.get("left", -1) for node in nodes])
    right = np.array([node.get("right", -1) for node in nodes])
    at = np.zeros(len(Z), dtype=np.int64)
    for _ in range(len(nodes)):
        rows = np.flatnonzero(leaf[at] < 0)
        if rows.size == 0:
            break
        here = at[rows]
        # A NaN compares false and goes right.
        at[rows] = np.where(Z[rows, feature[here]] <= threshold[here], left[here], right[here])
    assert np.all(leaf[at] >= 0), "routing did not end at a leaf"
    return leaf[at]


def predict_from_dump(dump, X):
    """(raw scores, combined partition ids per stage) for the rows of X."""
    center = np.array(dump["whitening"]["center"])
    scale = np.array(dump["whitening"]["scale"])
    score = np.full(len(X), dump["base_score"])
    all_ids = []
    for stage in dump["stages"]:
        Z = (X - center) / scale
        ids = np.zeros(len(X), dtype=np.int64)
        radix = 1
        for partitioner in stage["partitioners"]:
            ids += route(partitioner, Z) * radix
            radix *= partitioner["leaves"]
        all_ids.append(ids)

        design = stage["design"]
        D = X if design["feature_weights"] is None else X * np.array(design["feature_weights"])
        if design["interaction"] is not None:
            t = Z.sum(axis=1) ** 2 - (Z**2).sum(axis=1)
            t = (t - design["interaction"]["mean"]) / design["interaction"]["std"]
            D = np.column_stack([D, t])
        by_id = {p["id"]: p for p in stage["partitions"]}
        for i, pid in enumerate(ids):
            p = by_id.get(int(pid))
            if p is not None and not p["fallback"]:
                d = D[i] if p["lower"] is None else np.clip(D[i], p["lower"], p["upper"])
                score[i] += dump["learning_rate"] * (d @ np.array(p["coef"]) + p["intercept"])
    return score, np.column_stack(all_ids) if all_ids else np.empty((len(X), 0), dtype=np.int64)


def assert_close(got, expected):
    scale = max(1.0, float(np.max(np.abs(expected))))
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9 * scale)


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_dump_alone_predicts_what_the_estimator_predicts(cls, setting):
    est = fitted(cls, setting)
    dump = json.loads(json.dumps(est.dump_model()))
    X = new_rows()
    score, ids = predict_from_dump(dump, X)
    assert ids.tolist() == est.apply(X).tolist()
    if cls is TessaformRegressor:
        assert_close(score, est.predict(X))
    else:
        assert_close(score, est.decision_function(X))
        p = 1.0 / (1.0 + np.exp(-score))
        assert_close(np.column_stack([1.0 - p, p]), est.predict_proba(X))
        clear = np.abs(score) > 1e-9
        assert est.predict(X)[clear].tolist() == np.array(dump["classes"])[(score[clear] > 0).astype(int)].tolist()
    # The settings reach what they are there for.
    if setting == "inner2":
        assert any(not set(ids[:, k]) <= {p["id"] for p in s["partitions"]} for k, s in enumerate(dump["stages"]))
    if setting == "fallbacks":
        assert any(p["fallback"] for s in dump["stages"] for p in s["partitions"])
    bounded = all(p["lower"] is not None for s in dump["stages"] for p in s["partitions"])
    assert bounded == (setting != "unbounded")


def test_a_model_without_stages_dumps_its_base_score():
    X, y = make_data(TessaformRegressor)
    est = TessaformRegressor(n_rounds=0).fit(X, y)
    dump = est.dump_model()
    assert dump["stages"] == [] and dump["whitening"] == {"center": [], "scale": []}
    assert dump["base_score"] == pytest.approx(y.mean(), rel=1e-12)
    score, _ = predict_from_dump(dump, new_rows())
    assert score.tobytes() == est.predict(new_rows()).tobytes()


# ---------------------------------------------------------------------------
# The dump's contents


PLAIN_TYPES = (dict, list, str, int, float, bool, type(None))


def plain_leaves(value, path="dump"):
    """(path, type) of every value that is not plain Python data."""
    if type(value) not in PLAIN_TYPES:
        yield path, type(value)
    elif isinstance(value, dict):
        for k, v in value.items():
            if type(k) is not str:
                yield f"{path} key {k!r}", type(k)
            yield from plain_leaves(v, f"{path}[{k!r}]")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from plain_leaves(v, f"{path}[{i}]")


@pytest.mark.parametrize("setting", ["coop+t_feature", "inner2", "fallbacks"])
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_dump_is_plain_data_that_json_takes_as_it_is(cls, setting):
    dump = fitted(cls, setting).dump_model()
    assert list(plain_leaves(dump)) == []
    assert json.loads(json.dumps(dump, allow_nan=False)) == dump


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_dump_describes_the_fitted_estimator(cls, setting):
    est = fitted(cls, setting)
    dump = est.dump_model()
    params = est.get_params()
    assert dump["dump_version"] == 1
    assert dump["tessaform_version"] == tessaform.__version__
    assert dump["estimator"] == cls.__name__
    assert dump["objective"] == ("squared_error" if cls is TessaformRegressor else "logistic")
    assert dump["params"] == params
    assert dump["n_features"] == est.n_features_in_ == 4
    assert dump["feature_names"] is None
    assert dump["learning_rate"] == params["learning_rate"]
    assert len(dump["whitening"]["center"]) == len(dump["whitening"]["scale"]) == 4
    if cls is TessaformRegressor:
        assert dump["base_score"] == est.intercept_
        assert "classes" not in dump
    else:
        assert dump["classes"] == est.classes_.tolist() == ["hi", "lo"]
    assert len(dump["stages"]) == est.n_stages_
    width = 4 + (1 if params["use_t_feature"] else 0)
    for stage in dump["stages"]:
        assert len(stage["partitioners"]) == params["orma_inner_rounds"]
        design = stage["design"]
        assert (design["feature_weights"] is not None) == params["use_coop_weights"]
        assert (design["interaction"] is not None) == params["use_t_feature"]
        ids = [p["id"] for p in stage["partitions"]]
        assert ids == sorted(set(ids))
        assert ids[0] >= 0 and ids[-1] < np.prod([t["leaves"] for t in stage["partitioners"]])
        assert all(len(p["coef"]) == width for p in stage["partitions"])
        # Every training row lies in exactly one partition of each stage.
        assert sum(p["rows"] for p in stage["partitions"]) == N_TRAIN
    assert dump["early_stopping"] == {
        "used": False,
        "n_iter": est.n_stages_,
        "train_score": [],
        "validation_score": [],
    }


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_dump_records_early_stopping(cls):
    X, y = make_data(cls)
    est = cls(n_rounds=200, early_stopping=True, n_iter_no_change=2, scoring=None).fit(X, y)
    dump = est.dump_model()
    assert json.loads(json.dumps(dump, allow_nan=False)) == dump
    assert dump["params"]["scoring"] is None and dump["params"]["early_stopping"] is True
    record = dump["early_stopping"]
    assert record["used"] is True and record["n_iter"] == len(dump["stages"]) == est.n_iter_ < 200
    assert record["train_score"] == est.train_score_.tolist()
    assert record["validation_score"] == est.validation_score_.tolist()
    assert len(record["validation_score"]) == est.n_iter_ + 1


@pytest.mark.parametrize("setting", ["plain", "inner2"])
def test_raw_thresholds_are_the_thresholds_in_the_features_units(setting):
    dump = fitted(TessaformRegressor, setting).dump_model()
    center, scale = dump["whitening"]["center"], dump["whitening"]["scale"]
    splits = [n for s in dump["stages"] for t in s["partitioners"] for n in t["nodes"] if "leaf" not in n]
    assert len(splits) > 10
    for node in splits:
        j = node["feature"]
        expected = node["threshold"] * scale[j] + center[j]
        # Equal up to the rounding of a fused multiply-add.
        bound = 2 * np.finfo(float).eps * (abs(node["threshold"] * scale[j]) + abs(center[j]))
        assert abs(node["raw_threshold"] - expected) <= bound, node


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_split_nodes_name_their_feature_when_the_model_has_names(cls):
    X, y = make_data(cls)
    names = ["alpha", "beta", "gamma", "delta"]
    est = cls(**SETTINGS["inner2"]).fit(pd.DataFrame(X, columns=names), y)
    dump = est.dump_model()
    assert dump["feature_names"] == names
    nodes = [n for s in dump["stages"] for t in s["partitioners"] for n in t["nodes"]]
    splits = [n for n in nodes if "leaf" not in n]
    assert splits and all(n["feature_name"] == names[n["feature"]] for n in splits)
    assert all("feature_name" not in n for n in nodes if "leaf" in n)
    # Without names no node carries one.
    unnamed = fitted(cls, "inner2").dump_model()
    assert all("feature_name" not in n for s in unnamed["stages"] for t in s["partitioners"] for n in t["nodes"])


# ---------------------------------------------------------------------------
# get_stage_coefficients


@pytest.mark.parametrize("setting", DESIGN_SETTINGS + ["fallbacks", "unbounded"])
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_stage_coefficients_rebuild_the_boosted_sum(cls, setting):
    # From the arrays of get_stage_coefficients, the partition ids of apply
    # and the learning rate alone: d = [x * feature_weights, interaction],
    # contribution = learning_rate * (clip(d, design_min, design_max) @ coef
    # + intercept).
    est = fitted(cls, setting)
    X = new_rows()
    ids = est.apply(X)
    rate = est.get_params()["learning_rate"]
    total = np.zeros(len(X))
    for k in range(est.n_stages_):
        sc = est.get_stage_coefficients(k)
        D = X * sc["feature_weights"]
        if sc["coef"].shape[1] == X.shape[1] + 1:
            Z = (X - sc["whitening_center"]) / sc["whitening_scale"]
            t = Z.sum(axis=1) ** 2 - (Z**2).sum(axis=1)
            D = np.column_stack([D, (t - sc["interaction_mean"]) / sc["interaction_std"]])
        # A fallback partition adds nothing: its coefficients are zero.
        assert not sc["coef"][sc["fallback"]].any() and not sc["intercept"][sc["fallback"]].any()
        row_of = {int(pid): j for j, pid in enumerate(sc["partition_id"])}
        for i, pid in enumerate(ids[:, k]):
            j = row_of.get(int(pid))
            if j is not None:
                d = np.clip(D[i], sc["design_min"][j], sc["design_max"][j])
                total[i] += rate * (d @ sc["coef"][j] + sc["intercept"][j])
    if cls is TessaformRegressor:
        expected = est.predict(X)
        base = est.intercept_
    else:
        expected = est.decision_function(X)
        base = expected[0] - total[0]
    assert_close(base + total, expected)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_stage_coefficients_and_the_dump_agree(cls):
    est = fitted(cls, "coop+t_feature")
    dump = est.dump_model()
    for k, stage in enumerate(dump["stages"]):
        sc = est.get_stage_coefficients(k)
        assert sc["partition_id"].tolist() == [p["id"] for p in stage["partitions"]]
        assert sc["n_samples"].tolist() == [p["rows"] for p in stage["partitions"]]
        assert sc["coef"].tolist() == [p["coef"] for p in stage["partitions"]]
        assert sc["intercept"].tolist() == [p["intercept"] for p in stage["partitions"]]
        assert sc["design_min"].tolist() == [p["lower"] for p in stage["partitions"]]
        assert sc["design_max"].tolist() == [p["upper"] for p in stage["partitions"]]
        assert sc["feature_weights"].tolist() == stage["design"]["feature_weights"]
        assert sc["interaction_mean"] == stage["design"]["interaction"]["mean"]
        assert sc["whitening_center"].tolist() == dump["whitening"]["center"]
        assert sc["whitening_scale"].tolist() == dump["whitening"]["scale"]
