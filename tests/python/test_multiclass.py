"""Classification with three or more classes: a softmax booster.

Expectations come from NumPy (softmax, log priors, the documented way a
stage's coefficients make a row's score), from scikit-learn's metrics, and
from identities: relabelling the classes permutes the columns, the first
round of each class is the binary model's first round on that class's
indicator, a row of weight k fits as k copies.
"""

import copy
import pickle

import numpy as np
import pytest
from sklearn.metrics import accuracy_score, log_loss

from tessaform import TessaformClassifier, _engine, load_model_from_bytes

LABELS = np.array(["ash", "birch", "cedar", "damson"])


def class_data(n=360, k=3, seed=0):
    """Rows of four features; k classes cut from a smooth score, unequal in
    size, as string labels."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[:, 3] = np.round(X[:, 3])  # repeated values, as in real columns
    score = X[:, 0] + np.sin(2 * X[:, 1]) + 0.5 * X[:, 0] * X[:, 2] + 0.3 * rng.normal(size=n)
    cuts = np.quantile(score, np.linspace(0, 1, k + 1)[1:-1] ** 0.8)
    return X, LABELS[np.searchsorted(cuts, score)]


@pytest.fixture(scope="module")
def data():
    return class_data()


@pytest.fixture(scope="module")
def model(data):
    X, y = data
    return TessaformClassifier(n_rounds=6).fit(X, y)


def numpy_softmax(scores):
    e = np.exp(scores - scores.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def test_probabilities_are_the_softmax_of_the_scores_in_class_order(model, data):
    X, y = data
    assert model.classes_.tolist() == ["ash", "birch", "cedar"]
    scores = model.decision_function(X)
    proba = model.predict_proba(X)
    assert scores.shape == proba.shape == (len(X), 3)
    np.testing.assert_allclose(proba, numpy_softmax(scores), rtol=1e-14, atol=1e-16)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-14)
    assert np.array_equal(model.predict(X), model.classes_[np.argmax(proba, axis=1)])
    # The initial scores are the log of each class's share of the rows.
    shares = np.array([np.mean(y == c) for c in model.classes_])
    np.testing.assert_allclose(model.booster_.base_score, np.log(shares), rtol=1e-15)
    # Six rounds learn: the training log-loss is well below the priors'.
    assert log_loss(y, proba) < 0.7 * log_loss(y, np.tile(shares, (len(y), 1)))


def test_relabelling_the_classes_permutes_the_columns(model, data):
    X, y = data
    # Names that sort in another order: ash -> zinc, birch -> alder, cedar -> maple.
    renamed = {"ash": "zinc", "birch": "alder", "cedar": "maple"}
    other = TessaformClassifier(n_rounds=6).fit(X, np.array([renamed[v] for v in y]))
    assert other.classes_.tolist() == ["alder", "maple", "zinc"]
    order = [other.classes_.tolist().index(renamed[c]) for c in model.classes_]
    np.testing.assert_allclose(other.predict_proba(X)[:, order], model.predict_proba(X), rtol=1e-12, atol=1e-15)
    assert [renamed[v] for v in model.predict(X)] == other.predict(X).tolist()


@pytest.mark.parametrize("k", [0, 1, 2])
def test_each_class_starts_as_the_binary_model_of_its_indicator(data, k):
    # In the first round every row has the prior probabilities, so class k's
    # residual and hessian are those of a binary model of "class k or not"
    # started at the same probability: the same partitions and models, up to
    # the rounding of the probability.
    X, y = data
    codes = np.unique(y, return_inverse=True)[1].astype(np.float64)
    softmax = _engine.Booster(_engine.Options(objective="softmax", n_classes=3, n_rounds=1, n_jobs=1))
    softmax.fit(X, codes)
    binary = _engine.Booster(_engine.Options(objective="logistic", n_rounds=1, n_jobs=1))
    binary.fit(X, (codes == k).astype(np.float64))
    assert softmax.n_stages == 3 and softmax.n_rounds_done == 1 and softmax.n_outputs == 3
    for got, want in zip(softmax.stage_trees(k), binary.stage_trees(0), strict=True):
        assert got["feature"].tolist() == want["feature"].tolist()
        np.testing.assert_allclose(got["threshold"], want["threshold"], rtol=1e-12)
    got, want = softmax.stage_partitions(k), binary.stage_partitions(0)
    assert got["partition_id"].tolist() == want["partition_id"].tolist()
    np.testing.assert_allclose(got["coef"], want["coef"], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got["intercept"], want["intercept"], rtol=1e-9, atol=1e-12)


def test_stage_coefficients_and_partition_ids_rebuild_the_scores(data):
    # The documented recipe, per round and class: the stage adds
    # learning_rate * (clip(x, design_min, design_max) @ coef + intercept)
    # of the row's partition to that class's score.
    X, y = data
    est = TessaformClassifier(n_rounds=4, learning_rate=0.3).fit(X, y)
    ids = est.apply(X)
    assert ids.shape == (len(X), 4, 3) and ids.dtype == np.int32
    scores = np.tile(est.booster_.base_score, (len(X), 1))
    for r in range(est.n_stages_):
        for c in range(3):
            stage = est.get_stage_coefficients(r, c)
            slot = {pid: i for i, pid in enumerate(stage["partition_id"].tolist())}
            for i in range(len(X)):
                p = slot.get(int(ids[i, r, c]))
                if p is None or stage["fallback"][p]:
                    continue
                d = np.clip(X[i], stage["design_min"][p], stage["design_max"][p])
                scores[i, c] += est.learning_rate * (d @ stage["coef"][p] + stage["intercept"][p])
    np.testing.assert_allclose(scores, est.decision_function(X), rtol=1e-12, atol=1e-12)
    # Negative indices count from the end, as for a sequence.
    last = est.get_stage_coefficients(-1, -1)
    assert np.array_equal(last["coef"], est.get_stage_coefficients(3, 2)["coef"])


@pytest.mark.parametrize(
    "k, class_index, error, message",
    [
        (3, None, ValueError, "give class_index, 0 to 2"),
        (3, 3, IndexError, "class_index 3 out of range for a model of 3 classes"),
        (3, -4, IndexError, "class_index -4 out of range"),
        (2, 0, ValueError, "class_index is for classifiers of three or more classes"),
    ],
)
def test_class_index_names_a_class_of_a_model_with_a_stage_per_class(k, class_index, error, message):
    X, y = class_data(n=120, k=k)
    est = TessaformClassifier(n_rounds=2).fit(X, y)
    with pytest.raises(error, match=message):
        est.get_stage_coefficients(0, class_index)


def test_staged_predictions_end_at_the_final_ones(model, data):
    X, y = data
    staged = list(model.staged_predict_proba(X))
    assert len(staged) == 6
    assert np.array_equal(staged[-1], model.predict_proba(X))
    assert np.array_equal(list(model.staged_predict(X))[-1], model.predict(X))
    # Stage k is the model of k rounds, bit for bit.
    two = TessaformClassifier(n_rounds=2).fit(X, y)
    assert np.array_equal(list(model.staged_decision_function(X))[1], two.decision_function(X))


def test_weights_count_rows_and_thread_counts_change_nothing():
    X, y = class_data(n=300, k=4, seed=1)
    X[::13, 2] = np.nan  # missing values take their own paths
    weights = np.random.default_rng(1).integers(0, 4, size=len(y)).astype(np.float64)
    weighted = TessaformClassifier(n_rounds=5, n_jobs=1).fit(X, y, sample_weight=weights)
    assert weighted.classes_.shape == (4,)
    copies = np.repeat(np.arange(len(y)), weights.astype(int))
    repeated = TessaformClassifier(n_rounds=5, n_jobs=1).fit(X[copies], y[copies])
    np.testing.assert_allclose(weighted.decision_function(X), repeated.decision_function(X), rtol=1e-9, atol=1e-9)
    # (Partition ids are not compared: nodes whose rows are all of one class
    # have a constant residual, every split ties at gain 0, and the order of
    # the sums picks among them; such splits do not change a prediction.)
    # Several threads fit the classes side by side: the same model, byte for byte.
    for n_jobs in (2, 3):
        other = TessaformClassifier(n_rounds=5, n_jobs=n_jobs).fit(X, y, sample_weight=weights)
        assert other.to_bytes() == weighted.to_bytes()


@pytest.mark.parametrize("scoring", ["loss", "accuracy"])
def test_early_stopping_scores_every_round_on_the_eval_set(scoring):
    X, y = class_data(n=500, seed=2)
    fit, val = slice(0, 400), slice(400, 500)
    est = TessaformClassifier(n_rounds=40, learning_rate=0.5, early_stopping=True, scoring=scoring, n_iter_no_change=3)
    est.fit(X[fit], y[fit], eval_set=(X[val], y[val]))
    assert 0 < est.n_iter_ < 40
    assert est.validation_score_.shape == (est.n_iter_ + 1,)
    staged = list(est.staged_predict_proba(X[val]))
    if scoring == "loss":
        expected = [-log_loss(y[val], p, labels=est.classes_) for p in staged]
    else:
        expected = [accuracy_score(y[val], est.classes_[np.argmax(p, axis=1)]) for p in staged]
    np.testing.assert_allclose(est.validation_score_[1:], expected, rtol=1e-9)
    # Stopped where the rule says: no gain over the score n_iter_no_change rounds before.
    scores = est.validation_score_
    assert not np.any(scores[-3:] > scores[-4] + est.tol)


def test_a_class_of_one_row(data):
    X, y = data
    y = y.copy()
    y[0] = "damson"
    # Fitted as HistGradientBoosting fits it: the class starts at its share.
    est = TessaformClassifier(n_rounds=3).fit(X, y)
    assert est.classes_.tolist() == ["ash", "birch", "cedar", "damson"]
    assert est.predict_proba(X).shape == (len(X), 4)
    np.testing.assert_allclose(est.booster_.base_score[3], np.log(1 / len(X)))
    # A stratified validation split cannot hold a class of one row: refused
    # before anything is fitted, and an earlier fit stays as it was.
    before = est.booster_.to_bytes()
    with pytest.raises(ValueError, match="least populated class"):
        est.set_params(early_stopping=True).fit(X, y)
    assert est.booster_.to_bytes() == before and est.n_iter_ == 3


def test_model_files_pickles_and_dumps_carry_every_class(model, data):
    X, _ = data
    expected = model.predict_proba(X)
    for restored in (
        load_model_from_bytes(model.to_bytes()),
        pickle.loads(pickle.dumps(model)),
        copy.deepcopy(model),
    ):
        assert restored.classes_.tolist() == model.classes_.tolist()
        assert np.array_equal(restored.predict_proba(X), expected)
        assert restored.n_stages_ == 6
    dump = model.dump_model()
    assert dump["objective"] == "softmax" and dump["classes"] == ["ash", "birch", "cedar"]
    assert dump["base_score"] == model.booster_.base_score.tolist()
    assert [(s["round"], s["class_index"]) for s in dump["stages"]] == [(r, c) for r in range(6) for c in range(3)]
