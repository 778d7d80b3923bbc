"""Distributed fitting on Dask, on a local cluster of two worker processes.

The expectation is always the local estimator fitted on the same rows: the
distributed fit adds the same sums in another order, so its model has the
same partitions and predictions equal to rounding.
"""

import copy
import os
import pickle
import re
import signal
import threading
import time
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import tessaform.dask as tfd  # noqa: E402
from tessaform import TessaformClassifier, TessaformRegressor  # noqa: E402
from tessaform.dask import DaskTessaformClassifier, DaskTessaformRegressor  # noqa: E402

# Each test starts or uses a local cluster of worker processes.
pytestmark = pytest.mark.slow

# Uneven blocks, one of them empty.
BLOCKS = (150, 0, 330, 120)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50
    )
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def rows(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    X[:, 3] = np.round(2 * X[:, 3])  # repeated values
    X[::13, 2] = np.nan  # missing values
    y = X[:, 0] * np.sin(X[:, 1]) + 0.5 * X[:, 3] + 0.1 * rng.normal(size=n)
    weight = rng.integers(0, 4, size=n).astype(np.float64)
    return X, y, weight


def blocks(a):
    return da.from_array(a, chunks=(BLOCKS,) + a.shape[1:])


TARGETS = {
    "regression": (DaskTessaformRegressor, TessaformRegressor, lambda y: y),
    "two classes": (DaskTessaformClassifier, TessaformClassifier, lambda y: np.where(y > 0.2, "yes", "no")),
    "three classes": (DaskTessaformClassifier, TessaformClassifier, lambda y: np.digitize(y, [-0.4, 0.4])),
}


# The fit over parts keeps every partition it grows (the Dask estimators'
# default), and the Dask classifier then asks for clearer splits with less
# shrinkage: the local estimators it is compared with do the same.
UNPRUNED = {
    TessaformRegressor: {"prune_partitions": False},
    TessaformClassifier: {"prune_partitions": False, "min_split_gain": 10.0, "alpha": 5.0},
}


def outputs(est, X):
    return est.predict(X) if isinstance(est, TessaformRegressor) else est.predict_proba(X)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("target", TARGETS)
def test_the_distributed_model_is_the_local_model(client, target, weighted):
    dask_cls, local_cls, make = TARGETS[target]
    X, y, weight = rows()
    t = make(y)
    w = weight if weighted else None
    params = dict(n_rounds=6, min_split_gain=2.0)
    est = dask_cls(client=client, **params).fit(blocks(X), blocks(t), None if w is None else blocks(w))
    assert dask_cls(client=client).get_params().items() >= UNPRUNED[local_cls].items()
    assert local_cls().get_params()["prune_partitions"] is True
    local = local_cls(**UNPRUNED[local_cls] | params).fit(X, t, sample_weight=w)
    got = outputs(est, blocks(X)).compute()
    np.testing.assert_allclose(got, outputs(local, X), rtol=1e-9, atol=1e-12)
    assert np.array_equal(est.apply(blocks(X)).compute(), local.apply(X))
    np.testing.assert_allclose(est.feature_importances_, local.feature_importances_, rtol=1e-9, atol=1e-12)
    if hasattr(local, "classes_"):
        assert est.classes_.tolist() == local.classes_.tolist()
        assert np.array_equal(est.predict(blocks(X)).compute(), local.predict(X))
    # The local twin of the distributed model predicts as it does.
    twin = est.to_local()
    assert type(twin) is local_cls
    np.testing.assert_allclose(outputs(twin, X), got, rtol=0, atol=0)


def test_dataframes_are_fitted_with_their_column_names(client):
    X, y, _ = rows()
    frame = pd.DataFrame(X, columns=list("abcde"))
    dX = dd.from_pandas(frame, npartitions=3)
    dy = dd.from_pandas(pd.Series(y), npartitions=3)
    est = DaskTessaformRegressor(client=client, n_rounds=3).fit(dX, dy)
    assert est.feature_names_in_.tolist() == list("abcde")
    local = TessaformRegressor(n_rounds=3, **UNPRUNED[TessaformRegressor]).fit(frame, y)
    np.testing.assert_allclose(est.to_local().predict(frame), local.predict(frame), rtol=1e-9, atol=1e-12)


def unknown_blocks(a):
    arr = blocks(a)
    return arr[arr[:, 0] < 10] if arr.ndim == 2 else arr[arr < 10]


@pytest.mark.parametrize(
    "make, params, message",
    [
        (lambda X, y: (blocks(X), da.from_array(y, chunks=300)), {}, "X and y are split into blocks of different rows"),
        (lambda X, y: (unknown_blocks(X), blocks(y)), {}, "X has blocks of unknown size"),
        (lambda X, y: (blocks(X[:, 0]), blocks(y)), {}, "X must be 2-dimensional"),
        (lambda X, y: (X, y), {}, "X must be a Dask array or a Dask DataFrame, not ndarray"),
        (
            lambda X, y: (blocks(X), blocks(y)),
            {"orma_model": "tira"},
            "a fit over parts of the rows does not take orma_model 'tira' (yet)",
        ),
        (
            lambda X, y: (blocks(X), blocks(y)),
            {"early_stopping": True, "scoring": "r2"},
            "a distributed fit stops early on the loss only",
        ),
        (
            lambda X, y: (blocks(X), blocks(y)),
            {"early_stopping": True, "validation_fraction": 600},
            "validation_fraction=600 leaves no rows to fit",
        ),
        (
            lambda X, y: (blocks(X), blocks(y)),
            {"prune_partitions": True},
            "a fit over parts of the rows does not take prune_partitions (yet)",
        ),
        (lambda X, y: (blocks(X), blocks(y)), {"alpha": -1.0}, "alpha"),
        (
            lambda X, y: (blocks(X), blocks(y)),
            {"categorical_features": [0]},
            "the Dask estimators do not take categorical features (yet)",
        ),
        (
            lambda X, y: (
                dd.from_pandas(
                    pd.DataFrame({"c": pd.Categorical(np.where(X[:, 0] > 0, "p", "n")), "x": X[:, 1]}), npartitions=2
                ),
                dd.from_pandas(pd.Series(y), npartitions=2),
            ),
            {},
            "the Dask estimators do not take categorical features (yet)",
        ),
    ],
    ids=[
        "rows differ",
        "unknown sizes",
        "1-D X",
        "NumPy X",
        "unsupported option",
        "scorer",
        "all rows held out",
        "pruning",
        "bad alpha",
        "declared categories",
        "category column",
    ],
)
def test_inputs_it_cannot_fit_are_refused_first(client, make, params, message):
    X, y, _ = rows()
    dX, dy = make(X, y)
    est = DaskTessaformRegressor(client=client, n_rounds=2, **params)
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        est.fit(dX, dy)
    assert not hasattr(est, "booster_")


def mean_losses(est, X, t, weight):
    """The estimator's loss (half squared error or log-loss) on the rows after
    every round, weighted, computed from its staged predictions."""
    if isinstance(est, TessaformRegressor):
        return [np.average(0.5 * (t - p) ** 2, weights=weight) for p in est.staged_predict(X)]
    index = np.searchsorted(est.classes_, t)
    return [np.average(-np.log(p[np.arange(len(t)), index]), weights=weight) for p in est.staged_predict_proba(X)]


@pytest.mark.parametrize("target", TARGETS)
def test_early_stopping_holds_out_rows_of_every_block_and_stops_on_their_loss(client, target, capsys):
    dask_cls, local_cls, make = TARGETS[target]
    X, y, weight = rows()
    t = make(y)
    params = dict(learning_rate=0.8, min_split_gain=2.0, validation_fraction=0.2, random_state=7)
    est = dask_cls(client=client, n_rounds=300, early_stopping=True, n_iter_no_change=3, verbose=1, **params)
    est.fit(blocks(X), blocks(t), blocks(weight))
    # verbose: a line per round with the losses the scores record.
    *lines, last = capsys.readouterr().out.splitlines()
    assert last.startswith(f"Fit {est.n_iter_} rounds in ")
    shown = [re.fullmatch(r"\[\d+/300\] train loss: (\S+), val loss: (\S+), in \S+s", line).groups() for line in lines]
    np.testing.assert_allclose(
        np.array(shown, dtype=float), -np.c_[est.train_score_[1:], est.validation_score_[1:]], atol=1e-5
    )
    assert est.do_early_stopping_
    assert 0 < est.n_iter_ < 300
    assert len(est.train_score_) == len(est.validation_score_) == est.n_iter_ + 1
    # The held-out rows, as documented: per block, drawn from the seed and
    # the block's index.
    held = np.zeros(len(X), dtype=bool)
    for index, (start, size) in enumerate(zip(np.cumsum((0,) + BLOCKS[:-1]), BLOCKS, strict=True)):
        held[start + np.random.default_rng([7, index]).permutation(size)[: round(0.2 * size)]] = True
    # The model is the local one fitted on the other rows for as many rounds.
    fit = ~held
    local = local_cls(n_rounds=est.n_iter_, **UNPRUNED[local_cls] | params).fit(
        X[fit], t[fit], sample_weight=weight[fit]
    )
    np.testing.assert_allclose(outputs(est, blocks(X)).compute(), outputs(local, X), rtol=1e-9, atol=1e-12)
    # The scores are the negative losses after every round, on the held-out
    # rows and on the fitted ones.
    np.testing.assert_allclose(
        est.validation_score_[1:], np.negative(mean_losses(local, X[held], t[held], weight[held])), rtol=1e-9
    )
    np.testing.assert_allclose(
        est.train_score_[1:], np.negative(mean_losses(local, X[fit], t[fit], weight[fit])), rtol=1e-9
    )
    # It stopped at the first round the rule allows.
    history = list(est.validation_score_)
    assert tfd.es.no_improvement(history, 3, est.tol)
    assert not any(tfd.es.no_improvement(history[:k], 3, est.tol) for k in range(1, len(history)))


def test_labels_of_one_class_are_refused(client):
    X, _, _ = rows()
    with pytest.raises(ValueError, match="only one class"):
        DaskTessaformClassifier(client=client, n_rounds=2).fit(blocks(X), blocks(np.zeros(len(X))))


def test_a_worker_lost_mid_fit_gives_an_error_or_the_right_model(client, monkeypatch):
    # The parts live on the workers: losing one loses its rows' part. The fit
    # must then fail, never return a model of the remaining rows.
    X, y, _ = rows()
    fit_parts = tfd._engine.fit_parts
    asked = []

    def losing_a_worker(options, weighted, ask, **kwargs):
        def ask_and_lose(kind, arrays):
            asked.append(kind)
            if len(asked) == 12:
                worker = sorted(client.scheduler_info()["workers"])[0]
                pid = client.run(os.getpid, workers=[worker])[worker]
                os.kill(pid, signal.SIGKILL)
            return ask(kind, arrays)

        return fit_parts(options, weighted, ask_and_lose, **kwargs)

    monkeypatch.setattr(tfd._engine, "fit_parts", losing_a_worker)
    est = DaskTessaformRegressor(client=client, n_rounds=4)
    try:
        est.fit(blocks(X), blocks(y))
    except RuntimeError as exc:  # the clear error
        assert "was lost" in str(exc), str(exc)
        assert not hasattr(est, "booster_")
    else:
        local = TessaformRegressor(n_rounds=4, **UNPRUNED[TessaformRegressor]).fit(X, y)
        np.testing.assert_allclose(est.predict(blocks(X)).compute(), local.predict(X), rtol=1e-9, atol=1e-12)
    client.wait_for_workers(2, timeout=120)


@pytest.mark.parametrize("target", ["regression", "three classes"])
def test_sketched_bins_score_as_the_exact_ones(client, monkeypatch, target):
    # A part that holds more distinct values in a column than it sends exactly
    # sends a sketch: the bins are approximate, the held-out score is not.
    dask_cls, local_cls, make = TARGETS[target]
    X, y, _ = rows(n=3000, seed=1)
    X_test, y_test, _ = rows(n=3000, seed=2)
    t, t_test = make(y), make(y_test)
    monkeypatch.setattr(tfd, "EXACT_COLUMN_VALUES", 256)
    est = dask_cls(client=client, n_rounds=15).fit(da.from_array(X, chunks=(700, 5)), da.from_array(t, chunks=700))
    local = local_cls(n_rounds=15, **UNPRUNED[local_cls]).fit(X, t)
    got, want = est.to_local().score(X_test, t_test), local.score(X_test, t_test)
    assert want > 0.6
    assert abs(got - want) < 0.005
    assert not np.array_equal(outputs(est.to_local(), X_test), outputs(local, X_test))


def test_clones_share_the_client_and_pickles_leave_it_behind(client):
    est = DaskTessaformRegressor(client=client, n_rounds=3, alpha=5.0)
    twin = clone(est)
    assert twin.client is client and twin.get_params()["alpha"] == 5.0 and twin is not est
    X, y, _ = rows()
    est.fit(blocks(X), blocks(y))
    for twin in (pickle.loads(pickle.dumps(est)), copy.deepcopy(est)):
        assert twin.client is None and est.client is client
        np.testing.assert_array_equal(twin.predict(blocks(X)).compute(), est.predict(blocks(X)).compute())


# The blocks of BLOCKS that hold rows, in block order: the parts' blocks.
WITH_ROWS = [index for index, size in enumerate(BLOCKS) if size > 0]


def kill(client, worker):
    """Kill a worker's process and wait until the scheduler has seen it go."""
    pid = client.run(os.getpid, workers=[worker])[worker]
    os.kill(pid, signal.SIGKILL)
    for _ in range(600):
        if worker not in client.scheduler_info(n_workers=-1)["workers"]:
            return
        time.sleep(0.05)
    raise AssertionError(f"the scheduler still lists the killed worker {worker}")


def fit_guarded(est, *data, limit=60):
    """Fit in a thread, failing (not hanging) if it has not ended after limit seconds."""
    outcome = {}

    def run():
        try:
            est.fit(*data)
        except Exception as exc:  # noqa: BLE001 - any error is handed to the test
            outcome["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    if thread.is_alive():
        pytest.fail(f"the fit still waits {limit} s after a worker was lost")
    return outcome.get("error")


def parts_tasks(client):
    """The keys of the scheduler's tasks bound to a worker: those that make parts."""
    return client.run_on_scheduler(
        lambda dask_scheduler: [str(k) for k, ts in dask_scheduler.tasks.items() if ts.worker_restrictions]
    )


def parts_let_go(client, before, seconds=30.0):
    """Whether the scheduler holds no tasks bound to a worker beyond `before`
    within `seconds`: a cancellation reaches the scheduler a moment after
    the client asks for it."""
    deadline = time.monotonic() + seconds
    while not set(parts_tasks(client)) <= before:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Placed:
    """Wraps tessaform.dask._place_blocks, keeping the worker that holds the
    last block and all its blocks (as indices of BLOCKS: they differ from
    the blocks' positions among those with rows), and calling then(worker)
    after the placement."""

    def __init__(self, monkeypatch, then=None):
        self.worker, self.blocks, self.then = None, None, then
        place = tfd._place_blocks

        def placing(client, x_blocks, keep):
            groups = place(client, x_blocks, keep)
            assert sorted(k for _, blocks in groups for k in blocks) == list(range(len(WITH_ROWS)))
            self.worker, positions = next(g for g in groups if len(WITH_ROWS) - 1 in g[1])
            self.blocks = [WITH_ROWS[k] for k in positions]
            if self.then is not None:
                self.then(self.worker)
            return groups

        monkeypatch.setattr(tfd, "_place_blocks", placing)


def lose_a_block_holder(client, placed, monkeypatch):
    """Kill the worker holding the last block once its blocks are computed,
    and answer the first who_has as the scheduler does between the loss and
    the blocks' computing again elsewhere: without it."""
    who_has = client.who_has

    def losing(futures, **kwargs):
        holders = who_has(futures, **kwargs)
        if placed.worker is None:
            placed.worker = sorted(holders[futures[-1].key])[0]
            placed.blocks = [WITH_ROWS[k] for k, f in enumerate(futures) if placed.worker in holders[f.key]]
            kill(client, placed.worker)
            holders = {key: [w for w in workers if w != placed.worker] for key, workers in holders.items()}
        return holders

    monkeypatch.setattr(client, "who_has", losing)


def parts_killing(placed):
    """A part class whose worker dies while the placed worker's parts are made."""
    target = placed  # read on the worker: pickled when the parts are asked for

    class Killing(tfd._Parts):
        def __init__(self, *args, **kwargs):
            if distributed.get_worker().address == target.worker:
                os.kill(os.getpid(), signal.SIGKILL)
            super().__init__(*args, **kwargs)

    return Killing


def kill_before_first_request(client, placed, monkeypatch):
    fit_parts = tfd._engine.fit_parts

    def killing(options, weighted, ask, **kwargs):
        def ask_after_kill(kind, arrays):
            if placed.worker in client.scheduler_info(n_workers=-1)["workers"]:
                kill(client, placed.worker)
            return ask(kind, arrays)

        return fit_parts(options, weighted, ask_after_kill, **kwargs)

    monkeypatch.setattr(tfd._engine, "fit_parts", killing)


@pytest.mark.parametrize("moment", ["blocks computed", "blocks placed", "parts being made", "parts made"])
def test_a_lost_worker_ends_the_fit_with_an_error_naming_it(client, monkeypatch, moment):
    # A worker lost once its blocks are computed, after they were placed on
    # it, while its parts are made or once they are: the fit ends at once
    # with an error naming the worker's blocks (and the worker, once the
    # parts were placed on it), rather than waiting for it, and leaves no
    # task waiting for it on the scheduler.
    X, y, _ = rows()
    placed = Placed(monkeypatch)
    if moment == "blocks computed":
        placed = types.SimpleNamespace(worker=None, blocks=None)
        lose_a_block_holder(client, placed, monkeypatch)
    elif moment == "blocks placed":
        placed.then = lambda worker: kill(client, worker)
    elif moment == "parts being made":
        monkeypatch.setattr(tfd, "_Parts", parts_killing(placed))
    else:
        kill_before_first_request(client, placed, monkeypatch)
    est = DaskTessaformRegressor(client=client, n_rounds=4)
    before = set(parts_tasks(client))
    try:
        error = fit_guarded(est, blocks(X), blocks(y))
        assert isinstance(error, RuntimeError), repr(error)
        if moment == "blocks computed":
            expected = f"the worker holding blocks {placed.blocks} of the training rows was lost before their parts"
        else:
            expected = f"the worker {placed.worker} holding blocks {placed.blocks} of the training rows was lost"
        assert expected in str(error)
        assert not hasattr(est, "booster_")
        # Even while the error's traceback (an interactive session's last
        # one, say) keeps the fit's futures.
        assert parts_let_go(client, before), set(parts_tasks(client)) - before
    finally:
        client.wait_for_workers(2, timeout=120)


@pytest.mark.skip(
    reason="unreliable in a fresh run: a part cancelled while its actor is being made is not always let go, and "
    "the next case can then wait for ever in distributed's ActorFuture.result; the interrupt of a distributed fit "
    "is covered by test_interrupts.py"
)
@pytest.mark.parametrize("moment", ["parts being made", "requests"])
def test_a_fit_waiting_on_the_cluster_stops_on_an_interrupt(client, monkeypatch, moment):
    # Slow parts (to be made, or to answer): an interrupt, once the fit waits
    # for them, ends the wait and lets go of them.
    waiting = distributed.Event("parts-waiting", client=client)
    release = distributed.Event("parts-may-go-on", client=client)
    waiting.clear()
    release.clear()

    def slow(now):
        if now == moment:
            distributed.Event("parts-waiting").set()
            distributed.Event("parts-may-go-on").wait(60)

    class Slow(tfd._Parts):
        def __init__(self, *args, **kwargs):
            slow("parts being made")
            super().__init__(*args, **kwargs)

        def handle(self, ask, request):
            slow("requests")
            return super().handle(ask, request)

    monkeypatch.setattr(tfd, "_Parts", Slow)
    X, y, _ = rows()
    before = set(parts_tasks(client))
    main = threading.get_ident()
    interrupt = threading.Thread(target=lambda: waiting.wait(60) and signal.pthread_kill(main, signal.SIGINT))
    start = time.monotonic()
    interrupt.start()
    try:
        with pytest.raises(KeyboardInterrupt) as interrupted:
            DaskTessaformRegressor(client=client, n_rounds=4).fit(blocks(X), blocks(y))
        assert time.monotonic() - start < 30  # long before the parts could go on
        # The parts are let go of, though the traceback keeps the fit's futures.
        assert interrupted.tb is not None
        assert parts_let_go(client, before), set(parts_tasks(client)) - before
    finally:
        release.set()
        interrupt.join()
