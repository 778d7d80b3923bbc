"""Categorical features: which columns are categorical, how their categories
reach the model, and what happens to categories the fit never saw."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaform import TessaformClassifier, TessaformRegressor, load_model_from_bytes

LABELS = np.array(["red", "green", "blue", "cyan", "plum", "sand", "teal", "gold"])


def _table(n=1200, seed=0, missing=False):
    """A DataFrame of a string column "colour" (8 labels, an effect each), a
    number "x" and a category column "size" (3 labels); the target and a
    DataFrame with the same rows whose labels are renamed."""
    rng = np.random.default_rng(seed)
    colour = LABELS[rng.integers(0, len(LABELS), n)]
    size = np.array(["S", "M", "L"])[rng.integers(0, 3, n)]
    x = rng.normal(size=n)
    effect = dict(zip(LABELS, [3.0, -2.0, 0.5, 6.0, -4.0, 1.0, -1.0, 2.5], strict=True))
    y = np.array([effect[c] for c in colour]) + 1.5 * x * (size == "L") + 0.2 * rng.normal(size=n)
    colour = colour.astype(object)
    if missing:
        colour[::17] = None
        y[::17] += 3.0
    frame = pd.DataFrame({"colour": colour, "x": x, "size": pd.Categorical(size, categories=["S", "M", "L"])})
    return frame, y


def _fit(cls, X, y, **params):
    return cls(n_rounds=30, n_jobs=1, **params).fit(X, y)


# ---------------------------------------------------------------------------
# Which columns are categorical


def test_from_dtype_takes_category_string_and_object_columns():
    X, y = _table()
    X = X.assign(x_text=X["colour"].astype("string"))
    est = _fit(TessaformRegressor, X, y)
    assert est.is_categorical_.tolist() == [True, False, True, True]
    assert est.categories_[0].tolist() == sorted(LABELS.tolist())
    # A category column keeps the order of its categories.
    assert est.categories_[2].tolist() == ["S", "M", "L"]
    assert est.categories_[1] is None


@pytest.mark.parametrize(
    "declared",
    [[0, 2], ["colour", "size"], [True, False, True], np.array([0, -1])],
    ids=["indices", "names", "mask", "negative index"],
)
def test_every_way_of_declaring_the_columns_gives_the_same_model(declared):
    X, y = _table()
    by_dtype = _fit(TessaformRegressor, X, y)
    declared_est = _fit(TessaformRegressor, X, y, categorical_features=declared)
    assert declared_est.is_categorical_.tolist() == [True, False, True]
    assert np.array_equal(declared_est.predict(X), by_dtype.predict(X))


def test_numeric_columns_declared_categorical_use_their_values_as_labels():
    X, y = _table()
    codes = {c: v for v, c in enumerate([7.5, -3.0, 11.0, 2.0, 0.0, 100.0, 4.0, 9.0])}
    as_numbers = np.column_stack(
        [X["colour"].map(dict(zip(LABELS, codes, strict=True))).to_numpy(float), X["x"], X["size"].cat.codes]
    )
    est = _fit(TessaformRegressor, as_numbers, y, categorical_features=[0, 2])
    assert est.categories_[0].tolist() == sorted(codes)
    strings = _fit(TessaformRegressor, X, y)
    # The labels' names and order do not matter: the same divisions, the same model.
    assert np.allclose(est.predict(as_numbers), strings.predict(X), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "declared, words",
    [
        ([True, False], "one entry per feature (3)"),
        ([5], "column index 5 outside the 3 features"),
        (["colour", "shade"], "'shade' is not a column of X"),
        ([0.5], "must be 'from_dtype', None, a boolean mask"),
        (None, "column 'colour' holds categories"),
        ([2], "column 'colour' holds categories"),
    ],
)
def test_declarations_that_do_not_fit_the_table_are_refused(declared, words):
    X, y = _table()
    with pytest.raises(ValueError, match=r"categorical|column") as info:
        _fit(TessaformRegressor, X, y, categorical_features=declared)
    assert words in str(info.value)


def test_names_need_a_table_with_column_names():
    X, y = _table()
    with pytest.raises(ValueError, match="needs X as a DataFrame"):
        _fit(TessaformRegressor, X["x"].to_numpy()[:, None], y, categorical_features=["x"])


def test_a_column_of_more_categories_than_the_partitioner_encodes_is_refused():
    rng = np.random.default_rng(1)
    X = pd.DataFrame({"id": pd.Categorical([f"c{k}" for k in np.arange(1000) % 300]), "x": rng.normal(size=1000)})
    with pytest.raises(ValueError, match="'id' has 300 categories; at most 255"):
        _fit(TessaformRegressor, X, rng.normal(size=1000))
    # 255 are fine, more than the partitioner's 32 bins of a number.
    X["id"] = pd.Categorical([f"c{k}" for k in np.arange(1000) % 255])
    est = _fit(TessaformRegressor, X, rng.normal(size=1000))
    assert len(est.categories_[0]) == 255


@pytest.mark.parametrize(
    "params, words",
    [
        ({"orma_model": "tira"}, "squared-error split criterion"),
        ({"use_coop_weights": True}, "use_coop_weights"),
    ],
)
def test_options_that_cannot_split_categories_are_refused(params, words):
    X, y = _table()
    with pytest.raises(ValueError, match=words):
        _fit(TessaformRegressor, X, y, **params)


# ---------------------------------------------------------------------------
# What the model learns from them


def test_the_model_learns_each_category_s_own_level():
    # One categorical feature, no numbers: the predictions approach the
    # category means, in whatever order the labels' effects lie.
    rng = np.random.default_rng(2)
    effects = rng.normal(scale=3.0, size=12)
    codes = rng.integers(0, 12, 3000)
    y = effects[codes] + 0.1 * rng.normal(size=3000)
    X = pd.DataFrame({"c": pd.Categorical([f"k{c:02d}" for c in codes]), "noise": rng.normal(size=3000)})
    est = TessaformRegressor(n_rounds=100, n_jobs=1).fit(X, y)
    means = np.array([y[codes == c].mean() for c in range(12)])
    assert np.abs(est.predict(X) - means[codes]).max() < 0.1
    # Its splits earn the category its importance; the noise column has next to none.
    assert est.feature_importances_[0] > 0.95


def test_categorical_columns_take_no_part_in_the_partition_models():
    X, y = _table()
    est = _fit(TessaformRegressor, X, y)
    for stage in range(est.n_stages_):
        coef = est.get_stage_coefficients(stage)["coef"]
        assert np.all(coef[:, [0, 2]] == 0.0)
    dump = est.dump_model()
    assert dump["stages"][0]["design"]["categorical"] == [0, 2]
    splits = [n for s in dump["stages"] for p in s["partitioners"] for n in p["nodes"] if "left_categories" in n]
    assert splits and all(n["threshold"] is None for n in splits)
    assert all(set(n["left_categories"]) < set(est.categories_[n["feature"]]) for n in splits)


def test_unknown_categories_go_where_missing_values_go():
    X, y = _table(missing=True)
    est = _fit(TessaformRegressor, X, y)
    probe = X.head(40).copy()
    unknown = probe.assign(colour="mauve", size=pd.Categorical(["XL"] * 40, categories=["XL"]))
    missing = probe.assign(colour=None, size=pd.Categorical([None] * 40, categories=["S", "M", "L"]))
    # (Rows of nothing but unknown categories get a warning that says so.)
    with pytest.warns(UserWarning, match="no category seen in training") as caught:
        assert np.array_equal(est.predict(unknown), est.predict(missing))
        assert np.array_equal(est.apply(unknown), est.apply(missing))
    assert {w.filename for w in caught} == {__file__}
    # Neither is read as a known category (the first one, say): missing
    # colours had a level of their own in training.
    first = probe.assign(colour=est.categories_[0][0])
    assert np.all(np.abs(est.predict(first) - est.predict(missing)) > 0.5)


@pytest.mark.parametrize("n_classes", [2, 3])
def test_the_classifier_takes_categorical_features(n_classes):
    X, y = _table()
    labels = np.digitize(y, np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]))
    est = _fit(TessaformClassifier, X, labels)
    proba = est.predict_proba(X)
    assert proba.shape == (len(X), n_classes)
    # The categories carry most of the signal: far better than the prior.
    assert est.score(X, labels) > 0.8


# ---------------------------------------------------------------------------
# Storage


def test_model_files_and_pickles_keep_the_categories():
    X, y = _table(missing=True)
    est = _fit(TessaformRegressor, X, y, categorical_features=["colour", "size"])
    probe = pd.concat([X.head(30), X.head(5).assign(colour="mauve")])
    for copy in (load_model_from_bytes(est.to_bytes()), pickle.loads(pickle.dumps(est))):
        assert np.array_equal(copy.predict(probe), est.predict(probe))
        assert copy.is_categorical_.tolist() == est.is_categorical_.tolist()
        assert [None if c is None else c.tolist() for c in copy.categories_] == [
            None if c is None else c.tolist() for c in est.categories_
        ]
        assert copy.get_params()["categorical_features"] == ["colour", "size"]
        assert copy.dump_model()["stages"] == est.dump_model()["stages"]


def test_categories_a_model_file_cannot_hold_are_refused_when_saving():
    X, y = _table()
    X["day"] = pd.Categorical(pd.to_datetime(["2026-01-01", "2026-01-02"] * (len(X) // 2)))
    est = _fit(TessaformRegressor, X, y)
    with pytest.raises(ValueError, match="category of type Timestamp cannot be stored"):
        est.to_bytes()
    # A pickle keeps them as Python objects.
    assert np.array_equal(pickle.loads(pickle.dumps(est)).predict(X), est.predict(X))


def test_lists_and_eval_sets_are_encoded_like_the_training_table():
    X, y = _table()
    rows = X.to_numpy(dtype=object)
    est = _fit(TessaformRegressor, rows.tolist(), y, categorical_features=[0, 2])
    assert est.categories_[2].tolist() == ["L", "M", "S"]
    assert np.array_equal(est.predict(rows[:50].tolist()), est.predict(rows[:50]))
    # Early stopping scores an eval set whose labels it encodes the same way
    # (an unknown one as missing).
    X_val = X.tail(200).assign(colour=["mauve"] * 10 + X["colour"].tail(190).tolist())
    stopped = TessaformRegressor(n_rounds=30, n_jobs=1, early_stopping=True).fit(X, y, eval_set=(X_val, y[-200:]))
    assert stopped.validation_score_.shape[0] == stopped.n_iter_ + 1
    assert stopped.validation_score_[-1] > stopped.validation_score_[0]


def test_the_model_is_the_same_on_any_number_of_threads():
    # Large enough that nodes share out their features and rows among threads.
    X, y = _table(n=40_000, seed=3, missing=True)
    weight = np.random.default_rng(4).uniform(0.2, 2.0, len(y))
    fits = [TessaformRegressor(n_rounds=5, n_jobs=n_jobs).fit(X, y, sample_weight=weight) for n_jobs in (1, 2, 3)]
    for other in fits[1:]:
        assert np.array_equal(other.predict(X), fits[0].predict(X))
        assert np.array_equal(other.apply(X), fits[0].apply(X))


# ---------------------------------------------------------------------------
# Columns whose type is not what it seems


@pytest.mark.parametrize(
    "column, words",
    [
        # A DataFrame built from numbers and a marker of a missing value.
        (lambda v: [*v[:-1].tolist(), "?"], "'v' holds numbers but also the strings '?'"),
        # What read_csv gives for a column of numbers with two markers.
        (lambda v: [*(f"{x:.3f}" for x in v[:-2]), "n/a", "?"], "the strings 'n/a', '?'"),
        # Numbers as objects, the markers replaced by None: still no category.
        (lambda v: [*v[:-1].tolist(), None], "'v' holds only numbers but has dtype object"),
    ],
    ids=["one_marker", "numbers_as_text", "numbers_as_objects"],
)
def test_a_column_of_numbers_is_not_silently_read_as_categories(column, words):
    rng = np.random.default_rng(4)
    v = rng.normal(size=400)
    y = 2.0 * v + rng.normal(size=400)
    X = pd.DataFrame({"x": rng.normal(size=400), "v": pd.Series(column(v), dtype=object)})
    # 400 distinct values, more than a categorical column may have: the
    # message is about the strings, not the count.
    with pytest.raises(ValueError) as info:
        _fit(TessaformRegressor, X, y)
    assert words in str(info.value) and "at most 255" not in str(info.value)
    # Either remedy the message names fits: the markers made missing, the
    # column is a number ...
    numbers = _fit(TessaformRegressor, X.assign(v=pd.to_numeric(X["v"], errors="coerce")), y)
    assert numbers.is_categorical_ is None and numbers.n_features_in_ == 2
    # ... and a declaration keeps the column categorical (capped at 255 labels here).
    few = X.head(200).assign(v=X["v"].head(200).map(lambda s: s if isinstance(s, str) or s is None else round(s)))
    declared = _fit(TessaformRegressor, few, y[:200], categorical_features=["v"])
    assert declared.is_categorical_.tolist() == [False, True]
    as_category = _fit(TessaformRegressor, few.assign(v=few["v"].astype("category")), y[:200])
    assert as_category.is_categorical_.tolist() == [False, True]


@pytest.mark.parametrize(
    "labels",
    [
        ["02139", "10001", "94103"],
        ["red", "green", "blue", "7"],
        [True, False, "unknown"],
        # Labels some of which read as numbers, the others in many rows.
        ["10", "10.5", "11", "XL"],
        ["1", "2", "3", "4+"],
        ["0", "1", "nan"],
    ],
    ids=["codes_as_text", "mostly_labels", "booleans_and_a_label", "sizes", "ordinal_codes", "nan_as_a_label"],
)
def test_columns_of_labels_stay_categorical(labels):
    rng = np.random.default_rng(5)
    column = np.asarray(labels, dtype=object)[rng.integers(0, len(labels), 300)]
    X = pd.DataFrame({"x": rng.normal(size=300), "v": column})
    est = _fit(TessaformRegressor, X, rng.normal(size=300))
    assert est.is_categorical_.tolist() == [False, True]
    assert len(est.categories_[1]) == len(labels)


@pytest.mark.parametrize(
    "change, words",
    [
        (lambda X: X.assign(colour=X["colour"].map({c: float(k) for k, c in enumerate(LABELS)})), "float"),
        (lambda X: X.assign(size=X["size"].cat.codes), "'size'"),
    ],
    ids=["numbers_for_strings", "codes_for_a_category_column"],
)
def test_a_categorical_column_of_another_type_at_prediction_is_refused(change, words):
    X, y = _table()
    est = _fit(TessaformRegressor, X, y)
    with pytest.raises(ValueError, match="categorical feature") as info:
        est.predict(change(X.head(50)))
    assert words in str(info.value) and "none of them is a category seen in training" in str(info.value)
    # An eval set is read the same way.
    stopping = TessaformRegressor(n_rounds=5, n_jobs=1, early_stopping=True)
    with pytest.raises(ValueError, match="none of them is a category seen in training"):
        stopping.fit(X, y, eval_set=(change(X.tail(100)), y[-100:]))


def test_labels_of_other_spellings_at_prediction_are_warned_about():
    X, y = _table()
    est = _fit(TessaformRegressor, X, y)
    upper = X.head(60).assign(colour=X["colour"].head(60).str.upper())
    with pytest.warns(
        UserWarning, match=r"categorical feature 'colour': .*'(RED|GREEN|BLUE|CYAN|PLUM|SAND|TEAL|GOLD)'"
    ):
        predicted = est.predict(upper)
    # They are read as missing values, as the warning says.
    missing = X.head(60).assign(colour=None)
    assert np.array_equal(predicted, est.predict(missing))
    # A few labels never seen among known ones are no reason for a warning.
    mostly_known = X.head(60).assign(colour=["mauve"] * 5 + X["colour"].head(55).tolist())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est.predict(mostly_known)
        est.predict(missing)
