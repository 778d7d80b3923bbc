"""One measurement: one system fitted and used on one case, in a fresh process.

The fresh process (multiprocessing's "spawn" start method) makes the memory
figures independent of what ran before: no allocator caches, libraries or
data left over from another system. The routine records

- fit time: wall-clock of ``fit`` alone; the best of FIT_REPEATS fits when the
  first one takes less than REPEAT_BELOW_S, otherwise that single fit;
- predict time: wall-clock of predicting the held-out rows (``predict`` for
  regression, ``predict_proba`` for classification), repeated until at least
  MIN_PREDICT_S has elapsed, as seconds per 10^6 rows;
- beside both, the process's CPU time over the same span: with one thread it
  matches the wall-clock time on an idle machine and stays near it when other
  work shares the cores, where the wall-clock time grows;
- peak memory added by fit: the resident set's high-water mark during the
  first fit minus the resident set just before it (Linux: the mark is reset by
  writing "5" to /proc/self/clear_refs and read as VmHWM);
- memory held after fit: resident set after the first fit minus before it,
  both after garbage collection and after returning free heap to the system;
- the held-out score: R² for regression, log-loss for classification;
- persistence: the size of the fitted estimator's pickle beside the bytes of
  its training data, and the best of LOAD_REPEATS times to load the pickle.
"""

from __future__ import annotations

import ctypes
import gc
import multiprocessing
import pickle
import resource
import time
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor
from typing import Any

from sklearn.metrics import log_loss, r2_score
from threadpoolctl import threadpool_limits

from cases import CASES, load
from systems import SYSTEMS

FIT_REPEATS = 3
REPEAT_BELOW_S = 10.0
MIN_PREDICT_S = 0.2
LOAD_REPEATS = 5

MIB = 2**20

try:
    _libc: ctypes.CDLL | None = ctypes.CDLL("libc.so.6")
except OSError:
    _libc = None


def _status_mib(key: str) -> float:
    """A memory line of /proc/self/status (reported there in KiB), in MiB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024 / MIB
    raise RuntimeError(f"{key} not found in /proc/self/status")


def _settle_memory() -> None:
    """Collect garbage and hand free heap pages back, so RSS shows live memory."""
    gc.collect()
    if _libc is not None and hasattr(_libc, "malloc_trim"):
        _libc.malloc_trim(0)


def _reset_peak() -> str:
    """Reset the resident high-water mark; name the way the peak will be read.

    When the kernel refuses the reset, the fallback is the process's lifetime
    peak (ru_maxrss), which over-states the fit's peak when building the data
    reached a higher one; the method used is kept with the results.
    """
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return "VmHWM"
    except OSError:
        return "ru_maxrss"


def _peak_mib(method: str) -> float:
    if method == "VmHWM":
        return _status_mib("VmHWM")
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / MIB


def _timed(call: Callable[..., Any], *args: Any) -> tuple[float, float]:
    """Wall-clock and process CPU seconds of one call."""
    cpu_start, start = time.process_time(), time.perf_counter()
    call(*args)
    return time.perf_counter() - start, time.process_time() - cpu_start


def measure(system_name: str, case_name: str, run: dict[str, Any]) -> dict[str, Any]:
    """Fit, time and score one system on one case; meant to run in a fresh process."""
    case, system = CASES[case_name], SYSTEMS[system_name]
    X_train, X_test, y_train, y_test = load(case)
    with threadpool_limits(limits=int(run.get("threads", 1))):
        est = system.make(case.task, run)
        _settle_memory()
        rss_before = _status_mib("VmRSS")
        peak_method = _reset_peak()
        fit_runs = [_timed(est.fit, X_train, y_train)]
        peak_fit_mib = _peak_mib(peak_method) - rss_before
        _settle_memory()
        held_mib = _status_mib("VmRSS") - rss_before

        if fit_runs[0][0] < REPEAT_BELOW_S:
            for _ in range(FIT_REPEATS - 1):
                est = system.make(case.task, run)
                fit_runs.append(_timed(est.fit, X_train, y_train))

        predict = est.predict if case.task == "regression" else est.predict_proba
        output = predict(X_test)  # first call: warm-up, and the score
        if case.task == "regression":
            metric, score = "R²", float(r2_score(y_test, output))
        else:
            metric, score = "log-loss", float(log_loss(y_test, output))
        reps, elapsed, cpu = 0, 0.0, 0.0
        while elapsed < MIN_PREDICT_S:
            wall_s, cpu_s = _timed(predict, X_test)
            reps, elapsed, cpu = reps + 1, elapsed + wall_s, cpu + cpu_s
        per_1e6 = 1e6 / (reps * len(X_test))

        blob = pickle.dumps(est, protocol=pickle.HIGHEST_PROTOCOL)
        load_s = min(_timed(pickle.loads, blob)[0] for _ in range(LOAD_REPEATS))

    return {
        "case": case.name,
        "system": system.name,
        "task": case.task,
        "n": case.n,
        "n_train": len(X_train),
        "n_test": len(X_test),
        "n_features": X_train.shape[1],
        "params": run.get("params", {}),
        "threads": int(run.get("threads", 1)),
        "fit_s": min(wall for wall, _ in fit_runs),
        "fit_cpu_s": min(cpu for _, cpu in fit_runs),
        "fit_s_runs": [wall for wall, _ in fit_runs],
        "fit_cpu_s_runs": [cpu for _, cpu in fit_runs],
        "predict_s_per_1e6": elapsed * per_1e6,
        "predict_cpu_s_per_1e6": cpu * per_1e6,
        "predict_reps": reps,
        "peak_fit_mib": peak_fit_mib,
        "held_mib": held_mib,
        "peak_method": peak_method,
        "metric": metric,
        "score": score,
        "pickle_bytes": len(blob),
        "pickle_load_s": load_s,
        "train_data_bytes": X_train.nbytes + y_train.nbytes,
        **system.describe(est),
    }


def measure_isolated(system_name: str, case_name: str, run: dict[str, Any]) -> dict[str, Any]:
    """Run ``measure`` in a fresh spawned process; a failure becomes an "error" entry."""
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        try:
            return pool.submit(measure, system_name, case_name, run).result()
        except Exception as exc:  # noqa: BLE001 -- a failing system must not stop the others
            return {
                "case": case_name,
                "system": system_name,
                "params": run.get("params", {}),
                "error": f"{type(exc).__name__}: {exc}",
            }
