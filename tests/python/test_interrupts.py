"""Ctrl-C (SIGINT) during a long fit or prediction ends it with a
KeyboardInterrupt long before the call would have finished, and leaves the
estimator as it was; the polling that makes this possible changes no result.

Every interrupted call runs in a child process, so that the test runner's
own SIGINT handling is left alone. The child sizes the call from the
measured cost of a short one (the uninterrupted call would run for about
FULL seconds), sends itself SIGINT from a timer thread shortly after the
call starts and reports how long after the signal the KeyboardInterrupt
arrived. The bound checked is a tenth of the call's estimated length:
without polling, the interrupt arrives only once the call has returned.
"""

import json
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from conftest import make_data
from tessaform import TessaformClassifier, TessaformRegressor

CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import numpy as np
    from tessaform import TessaformClassifier, TessaformRegressor, _engine

    # Ctrl-C raises KeyboardInterrupt, as in a terminal, even where this
    # process was started with SIGINT ignored (a background job of a shell
    # without job control, as CI may run the tests).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    FULL = 30.0   # seconds the uninterrupted call is sized to take
    DELAY = 0.3   # seconds from the call's start to the signal
    case = sys.argv[1]
    rng = np.random.default_rng(0)
    X = rng.standard_normal((100_000, 5))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.1 * rng.standard_normal(len(X))
    labels = np.digitize(y, [-0.5, 0.5])  # three classes

    def seconds(call):
        start = time.perf_counter()
        call()
        return time.perf_counter() - start

    def per_unit(call, small, large):
        # The cost of one more unit (a round, a row), without the fixed costs.
        return max((seconds(lambda: call(large)) - seconds(lambda: call(small))) / (large - small), 1e-9)

    def interrupted(call):
        # Seconds from SIGINT to KeyboardInterrupt; None when the call returned.
        sent = []

        def send():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(DELAY, send)
        timer.start()
        try:
            call()
        except KeyboardInterrupt:
            return time.perf_counter() - sent[0]
        finally:
            timer.cancel()
        return None

    def fit_case(make, fit_y, earlier, fit_kw):
        # A fit of about FULL seconds, on an unfitted estimator or over an
        # earlier fit of 3 rounds, whose predictions must survive bit for bit.
        unit = per_unit(lambda r: make(r).fit(X, fit_y, **fit_kw), 5, 25)
        rounds = int(min(_engine.MAX_ROUNDS, FULL / unit))
        est = make(3)
        before = None
        if earlier:
            est.fit(X, fit_y, **fit_kw)
            method = est.predict_proba if hasattr(est, "predict_proba") else est.predict
            before = method(X[:2000])
        est.set_params(n_rounds=rounds)
        latency = interrupted(lambda: est.fit(X, fit_y, **fit_kw))
        if earlier:
            kept = est.n_stages_ == 3 and np.array_equal(method(X[:2000]), before)
        else:
            kept = not hasattr(est, "booster_")
        return latency, rounds * unit, kept

    def engine_fit_case():
        options = lambda r: TessaformRegressor(n_rounds=r, n_jobs=1, early_stopping=False)._engine_options()
        unit = per_unit(lambda r: _engine.Booster(options(r)).fit(X, y), 5, 25)
        rounds = int(min(_engine.MAX_ROUNDS, FULL / unit))
        booster = _engine.Booster(options(rounds))
        latency = interrupted(lambda: booster.fit(X, y))
        return latency, rounds * unit, not booster.fitted

    def predict_cases():
        # Per method: a model of many stages and as many rows as make about
        # FULL seconds (at most 10^6); the model predicts as before afterwards.
        est = TessaformClassifier(n_rounds=400, n_jobs=1).fit(X[:3000], labels[:3000])
        booster = est.booster_
        calls = {
            "predict": est.predict,
            "predict_proba": est.predict_proba,
            "decision_function": est.decision_function,
            "predict_raw": lambda rows: booster.predict_raw(rows),
            "add_stages": lambda rows: booster.add_stages(
                rows, 0, booster.n_stages, np.tile(booster.base_score, (len(rows), 1))
            ),
        }
        probe = rng.standard_normal((20_000, 5))
        before = est.predict_proba(probe[:2000])
        Z = rng.standard_normal((1_000_000, 5))
        results = {}
        for name, method in calls.items():
            unit = per_unit(lambda n: method(probe[:n]), 5_000, 20_000)
            rows = int(min(len(Z), FULL / unit))
            latency = interrupted(lambda: method(Z[:rows]))
            results[name] = latency, rows * unit, np.array_equal(est.predict_proba(probe[:2000]), before)
        return results

    if case == "regressor fit":
        result = fit_case(lambda r: TessaformRegressor(n_rounds=r, n_jobs=1, early_stopping=False), y, False, {})
    elif case == "regressor refit":
        result = fit_case(lambda r: TessaformRegressor(n_rounds=r, n_jobs=1, early_stopping=False), y, True, {})
    elif case == "softmax refit, two threads":
        result = fit_case(lambda r: TessaformClassifier(n_rounds=r, n_jobs=2, early_stopping=False), labels, True, {})
    elif case == "weighted logistic fit":
        weight = rng.uniform(0.5, 2.0, len(X))
        result = fit_case(
            lambda r: TessaformClassifier(n_rounds=r, n_jobs=1, early_stopping=False),
            labels > 0,
            False,
            {"sample_weight": weight},
        )
    elif case == "engine fit":
        result = engine_fit_case()
    if case == "predictions":
        results = predict_cases()
    else:
        results = {case: result}
    print(json.dumps({name: {"latency": r[0], "full": r[1], "kept": bool(r[2])} for name, r in results.items()}))
    """
)

CASES = [
    "regressor fit",
    "regressor refit",
    "softmax refit, two threads",
    "weighted logistic fit",
    "engine fit",
    # One child: the estimator's predict, predict_proba and decision_function,
    # the engine's predict_raw and add_stages (all stages at once).
    "predictions",
]


def run_child(script, *args, timeout=600):
    run = subprocess.run(
        [sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=timeout, check=False
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_ends_the_call_long_before_it_would_finish_and_keeps_the_estimator(case):
    results = run_child(CHILD, case)
    assert results
    for name, result in results.items():
        # The call is long enough for the bound to mean something.
        assert result["full"] >= 5.0, (name, result)
        assert result["latency"] is not None, f"{name} returned without a KeyboardInterrupt: {result}"
        assert result["latency"] < result["full"] / 10, (name, result)
        assert result["kept"], (name, result)


DASK_CHILD = textwrap.dedent(
    """
    import json, os, signal, threading, time
    import numpy as np
    import dask.array as da
    import distributed
    from tessaform.dask import DaskTessaformRegressor

    if __name__ == "__main__":
        signal.signal(signal.SIGINT, signal.default_int_handler)  # as in the child above
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50
        )
        client = distributed.Client(cluster)
        rng = np.random.default_rng(0)
        X = rng.standard_normal((20_000, 5))
        y = X[:, 0] * X[:, 1] + np.sin(X[:, 2])
        dX, dy = da.from_array(X, chunks=(5_000, 5)), da.from_array(y, chunks=5_000)

        def seconds(rounds):
            start = time.perf_counter()
            DaskTessaformRegressor(n_rounds=rounds, client=client, early_stopping=False).fit(dX, dy)
            return time.perf_counter() - start

        unit = max((seconds(13) - seconds(3)) / 10, 1e-9)
        rounds = int(30.0 / unit)
        est = DaskTessaformRegressor(n_rounds=rounds, client=client, early_stopping=False)
        sent = []

        def send():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(1.0, send)
        timer.start()
        latency = None
        try:
            est.fit(dX, dy)
        except KeyboardInterrupt:
            latency = time.perf_counter() - sent[0]
        timer.cancel()
        unfitted = not hasattr(est, "booster_")
        # The client and its workers serve the next fit.
        again = DaskTessaformRegressor(n_rounds=3, client=client).fit(dX, dy)
        next_fit_ok = again.n_stages_ == 3
        client.close()
        cluster.close()
        print(json.dumps({"latency": latency, "full": rounds * unit, "kept": unfitted and next_fit_ok}))
    """
)


@pytest.mark.slow
def test_ctrl_c_ends_a_distributed_fit_and_the_cluster_serves_the_next():
    result = run_child(DASK_CHILD)
    assert result["full"] >= 5.0, result
    assert result["latency"] is not None, f"the fit returned without a KeyboardInterrupt: {result}"
    assert result["latency"] < result["full"] / 10, result
    assert result["kept"], result


def in_thread(call):
    """call() on another thread than the main one, where no signal handler
    runs and calls are not polled."""
    out = []
    worker = threading.Thread(target=lambda: out.append(call()))
    worker.start()
    worker.join()
    return out[0]


@pytest.fixture(scope="module")
def models():
    X, y = make_data(n=3000, d=4, seed=5)
    labels = np.digitize(y, np.quantile(y, [0.3, 0.7]))
    return {
        "regressor": TessaformRegressor(n_rounds=8, n_jobs=2, early_stopping=False).fit(X, y),
        "logistic": TessaformClassifier(n_rounds=8, n_jobs=2, early_stopping=False).fit(X, labels > 0),
        "softmax": TessaformClassifier(n_rounds=8, n_jobs=2, early_stopping=False).fit(X, labels),
    }


@pytest.mark.parametrize("kind", ["regressor", "logistic", "softmax"])
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_polled_predictions_are_the_unpolled_ones_bit_for_bit(models, kind, layout):
    # The main thread predicts block by block (several blocks for these
    # rows, the last one partial); another thread all rows at once.
    booster = models[kind].booster_
    rows = make_data(n=2 * 150_001, d=4, seed=6)[0]
    X = {"C": rows[:150_001], "F": np.asfortranarray(rows[:150_001]), "strided": rows[::2]}[layout]
    start = np.tile(booster.base_score, (len(X), 1)) if booster.n_outputs > 1 else np.full(len(X), booster.base_score)
    calls = {
        "predict_raw": lambda: booster.predict_raw(X, n_jobs=3),
        "apply": lambda: booster.apply(X, n_jobs=3),
        "add_stages": lambda: booster.add_stages(X, 2, booster.n_stages, start, n_jobs=3),
    }
    if kind != "regressor":
        calls["predict_proba"] = lambda: booster.predict_proba(X, n_jobs=3)
    for name, call in calls.items():
        main, other = call(), in_thread(call)
        assert main.shape == other.shape and main.dtype == other.dtype, name
        assert np.array_equal(main, other), name


def test_fits_on_the_main_thread_and_on_another_are_the_same_bit_for_bit():
    X, y = make_data(n=20_000, d=4, seed=7)
    labels = np.digitize(y, np.quantile(y, [0.3, 0.7]))
    for make, target in [
        (lambda: TessaformRegressor(n_rounds=6, n_jobs=3, early_stopping=False), y),
        (lambda: TessaformClassifier(n_rounds=6, n_jobs=3, early_stopping=False), labels),
    ]:
        main = make().fit(X, target).to_bytes()
        assert in_thread(lambda: make().fit(X, target).to_bytes()) == main  # noqa: B023


def test_predictions_of_no_rows_and_refusals_stay_as_they_were(models):
    booster = models["softmax"].booster_
    empty = np.empty((0, 4))
    assert booster.predict_raw(empty).shape == (0, 3)
    assert booster.predict_proba(empty).shape == (0, 3)
    assert booster.apply(empty).shape == (0, booster.n_stages)
    with pytest.raises(ValueError, match="X has 3 features, but the model was fitted on 4 features"):
        booster.predict_raw(np.empty((0, 3)))
    with pytest.raises(ValueError, match="X has 3 features, but the model was fitted on 4 features"):
        booster.apply(np.ones((200_000, 3)))
    with pytest.raises(ValueError, match="but the scores are 5 by 3"):
        booster.add_stages(np.ones((200_000, 4)), 0, 1, np.zeros((5, 3)))
    with pytest.raises(IndexError, match="out of range"):
        booster.add_stages(np.ones((200_000, 4)), 0, booster.n_stages + 1, np.zeros((200_000, 3)))
