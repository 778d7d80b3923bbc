"""The report writer: results.json, results.md and fit_time.png."""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

from cases import CASES
from systems import SYSTEMS

PLOT_FAMILY = "friedman1"
BASELINE, PEERS = "tessaform", ("lightgbm-linear", "lightgbm-linear-matched")


def _label(system: str) -> str:
    return SYSTEMS[system].label if system in SYSTEMS else system


def _table(header: list[str], align: str, rows: list[list[str]]) -> list[str]:
    """Markdown table; align holds one 'l' or 'r' per column."""
    rule = ["---:" if a == "r" else "---" for a in align]
    return ["| " + " | ".join(cells) + " |" for cells in [header, rule, *rows]]


def _notes(r: dict[str, Any]) -> str:
    if "error" in r:
        return f"failed: {r['error']}"
    notes = []
    if "n_partitions" in r:
        notes.append(f"stage-0 partitions: {r['n_partitions']}")
    if r["system"] in PEERS:
        notes.append(f"num_leaves={r['num_leaves']}")
    if len(r["fit_s_runs"]) > 1:
        notes.append(f"fit best of {len(r['fit_s_runs'])}")
    # Process CPU time well above wall-clock time means fit used several threads.
    wall, cpu = r["fit_s_runs"][0], r["fit_cpu_s_runs"][0]
    if wall > 0.05 and cpu > 1.2 * wall:
        notes.append(f"fit CPU/wall {cpu / wall:.2f}")
    if r["peak_method"] != "VmHWM":
        notes.append(f"peak from {r['peak_method']}")
    return "; ".join(notes)


def _main_table(results: list[dict[str, Any]]) -> list[str]:
    rows = []
    for r in results:
        n = f"{CASES[r['case']].n:,}" if r["case"] in CASES else ""
        if "error" in r:
            rows.append([r["case"], n, _label(r["system"]), "", "", "", "", "", "", _notes(r)])
            continue
        rows.append(
            [
                r["case"],
                n,
                _label(r["system"]),
                f"{r['fit_s']:.3g}",
                f"{r['fit_cpu_s']:.3g}",
                f"{r['predict_s_per_1e6']:.3g}",
                f"{r['predict_cpu_s_per_1e6']:.3g}",
                f"{r['peak_fit_mib']:.1f}",
                f"{r['metric']} {r['score']:.4f}",
                _notes(r),
            ]
        )
    header = [
        "case",
        "n",
        "system",
        "fit s",
        "fit CPU s",
        "predict s / 10⁶ rows",
        "predict CPU s / 10⁶ rows",
        "peak fit MiB",
        "held-out score",
        "notes",
    ]
    return _table(header, "lrlrrrrrrl", rows)


def _ok(results: list[dict[str, Any]], case: str, system: str) -> dict[str, Any] | None:
    return next((r for r in results if r["case"] == case and r["system"] == system and "error" not in r), None)


_PEER_KEYS = ["fit_s", "fit_cpu_s", "predict_s_per_1e6", "predict_cpu_s_per_1e6"]


def _peer_table(results: list[dict[str, Any]]) -> list[str]:
    rows = []
    for case in dict.fromkeys(r["case"] for r in results):
        for peer in PEERS:
            ours, theirs = _ok(results, case, BASELINE), _ok(results, case, peer)
            if ours and theirs:
                ratios = [f"{ours[k] / theirs[k]:.2f}" if theirs[k] > 0 else "" for k in _PEER_KEYS]
                memory = f"{ours['peak_fit_mib'] / theirs['peak_fit_mib']:.2f}" if theirs["peak_fit_mib"] > 0 else ""
                rows.append([case, _label(peer), *ratios, memory])
    if not rows:
        return []
    return [
        f"## {_label(BASELINE)} relative to LightGBM linear_tree",
        "",
        (
            "Ratios of Tessaform's time and peak fit memory to LightGBM linear_tree's on the same case (below 1: "
            "Tessaform faster or leaner), wall-clock and CPU; beside LightGBM's default binning, the like-for-like "
            "configuration (32 bins, Tessaform's leaf size, depth 10, its partition count, linear_lambda = alpha)."
        ),
        "",
        *_table(["case", "peer", "fit", "fit CPU", "predict", "predict CPU", "peak fit memory"], "llrrrrr", rows),
        "",
    ]


def _threads_table(results: list[dict[str, Any]], threaded: list[dict[str, Any]]) -> list[str]:
    """Every system's fit and predict times with one thread (the main table)
    beside its runs with more threads: two, and all cores where the machine
    has more."""
    counts = sorted({r.get("threads", 1) for r in threaded})
    if not counts:
        return []
    by_key = {(r["case"], r["system"], r.get("threads", 1)): r for r in threaded}
    rows = []
    for case, system in dict.fromkeys((r["case"], r["system"]) for r in threaded):
        one = _ok(results, case, system)
        fit = [f"{one['fit_s']:.3g}" if one else ""]
        predict = [f"{one['predict_s_per_1e6']:.3g}" if one else ""]
        notes = []
        for t in counts:
            r = by_key.get((case, system, t))
            if r is None or "error" in r:
                fit += ["", ""]
                predict.append("")
                if r is not None:
                    notes.append(f"{t} threads failed: {r['error']}")
                continue
            fit += [f"{r['fit_s']:.3g}", f"{r['fit_s'] / one['fit_s']:.2f}" if one else ""]
            predict.append(f"{r['predict_s_per_1e6']:.3g}")
        rows.append([case, _label(system), *fit, *predict, "; ".join(notes)])
    header = ["case", "system", "fit s, 1 thread"]
    for t in counts:
        header += [f"fit s, {t} threads", f"ratio to 1, {t} threads"]
    header += ["predict s / 10⁶, 1 thread", *[f"predict s / 10⁶, {t} threads" for t in counts], "notes"]
    all_cores = counts[-1]
    return [
        "## One thread, two threads and all cores",
        "",
        (
            f"Every system with one thread (the main table), with two threads and with all {all_cores} cores "
            "(Tessaform's n_jobs, LightGBM's num_threads, XGBoost's n_jobs, HistGradientBoosting through "
            "threadpoolctl). The ratios are to the same system's one-thread fit time."
        ),
        "",
        *_table(header, "llr" + "rr" * len(counts) + "r" * (len(counts) + 1) + "l", rows),
        "",
    ]


def _family_series(results: list[dict[str, Any]], key: str = "fit_s") -> dict[str, list[tuple[int, float]]]:
    """Fit seconds (wall-clock, or CPU with key="fit_cpu_s") against n per system, on Friedman #1."""
    series: dict[str, list[tuple[int, float]]] = {}
    for r in results:
        if r["case"] in CASES and CASES[r["case"]].family == PLOT_FAMILY and "error" not in r:
            series.setdefault(r["system"], []).append((CASES[r["case"]].n, r[key]))
    return {system: sorted(points) for system, points in series.items()}


def _nlogn(n: float) -> float:
    return n * math.log(n)


def _growth_table(results: list[dict[str, Any]]) -> list[str]:
    rows = []
    cpu_series = _family_series(results, "fit_cpu_s")
    for system, points in _family_series(results).items():
        if len(points) < 2:
            continue
        (n0, t0), (n1, t1) = points[0], points[-1]
        (_, c0), (_, c1) = cpu_series[system][0], cpu_series[system][-1]
        rows.append(
            [
                _label(system),
                f"{n0:,} → {n1:,}",
                f"{t1 / t0:.1f}",
                f"{c1 / c0:.1f}",
                f"{_nlogn(n1) / _nlogn(n0):.1f}",
                f"{math.log(t1 / t0) / math.log(n1 / n0):.2f}",
                f"{math.log(c1 / c0) / math.log(n1 / n0):.2f}",
            ]
        )
    if not rows:
        return []
    return [
        "## Fit-time growth with n (Friedman #1)",
        "",
        (
            "Fit-time ratio between the smallest and the largest n (wall-clock and CPU), beside the n·log n "
            "ratio over the same range, and the log-log slopes (1 is linear; n·log n is slightly above 1)."
        ),
        "",
        *_table(["system", "n", "fit ratio", "fit CPU ratio", "n·log n ratio", "slope", "CPU slope"], "llrrrrr", rows),
        "",
    ]


def _persistence_table(results: list[dict[str, Any]]) -> list[str]:
    rows = []
    for r in results:
        if "error" in r or "pickle_bytes" not in r:
            continue
        rows.append(
            [
                r["case"],
                _label(r["system"]),
                f"{r['pickle_bytes'] / 2**10:,.1f}",
                f"{100 * r['pickle_bytes'] / r['train_data_bytes']:.2f}",
                f"{1e3 * r['pickle_load_s']:.3g}",
                f"{100 * r['pickle_load_s'] / r['fit_s']:.3f}",
            ]
        )
    if not rows:
        return []
    header = ["case", "system", "pickle KiB", "% of training data", "load ms", "load % of fit"]
    return [
        "## Persistence",
        "",
        (
            "Size of the fitted estimator's pickle, as a share of the bytes of its training data (X and y), and "
            "the best of 5 times to load it, also as a share of the fit time."
        ),
        "",
        *_table(header, "llrrrr", rows),
        "",
    ]


def _memory_table(memory: list[dict[str, Any]]) -> list[str]:
    if not memory:
        return []
    first = next((m for m in memory if "error" not in m), memory[0])
    case = CASES[first["case"]]
    rows = []
    for m in memory:
        rounds = str(m.get("n_rounds", m["params"].get("n_rounds", 20)))
        if "error" in m:
            rows.append([rounds, "", "", "", "", "", "", f"failed: {m['error']}"])
            continue
        rows.append(
            [
                rounds,
                f"{m['fit_s']:.3g}",
                f"{m['fit_cpu_s']:.3g}",
                f"{m['peak_fit_mib']:.1f}",
                f"{m['held_mib']:.1f}",
                f"{m['pickle_bytes'] / 2**20:.2f}",
                str(m["n_partitions"]),
                "" if m["peak_method"] == "VmHWM" else f"peak from {m['peak_method']}",
            ]
        )
    header = [
        "n_rounds",
        "fit s",
        "fit CPU s",
        "peak fit MiB",
        "held after fit MiB",
        "pickle MiB",
        "stage-0 partitions",
        "notes",
    ]
    n_train = first.get("n_train")
    training_rows = f", {n_train:,} training rows" if n_train else ""
    return [
        f"## Tessaform memory by n_rounds (Friedman #1, n = {case.n:,}{training_rows}, d = 10)",
        "",
        (
            "Peak memory added by fit, and memory still held once fit returns (RSS after fit minus RSS before, "
            "both after garbage collection): the fitted model, which keeps nothing of the training data. The "
            "pickle column gives the size of the stored model."
        ),
        "",
        *_table(header, "rrrrrrrl", rows),
        "",
    ]


def _machine_lines(machine: dict[str, Any]) -> list[str]:
    versions = ", ".join(f"{name} {version}" for name, version in machine["versions"].items())
    rows = [
        ["date", machine["date"]],
        ["commit", machine["commit"]],
        ["CPU", f"{machine['cpu']}, {machine['cores']} logical cores"],
        ["Python", machine["python"]],
        ["libraries", versions],
        ["threads", "1 per system (" + ", ".join(f"{k}={v}" for k, v in machine["thread_env"].items()) + ")"],
        ["command", machine["command"]],
    ]
    return _table(["", ""], "ll", rows)


def _plot(results: list[dict[str, Any]], path: Path) -> bool:
    series = _family_series(results)
    if not any(len(points) >= 2 for points in series.values()):
        return False
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 5))
    for system, points in series.items():
        ns, ts = zip(*points, strict=True)
        ax.plot(ns, ts, marker="o", label=_label(system))
    # n·log n through the first point of Tessaform (or of the first system).
    anchor = series.get(BASELINE) or next(iter(series.values()))
    n0, t0 = anchor[0]
    grid = sorted({n for points in series.values() for n, _ in points})
    ax.plot(grid, [t0 * _nlogn(n) / _nlogn(n0) for n in grid], "k--", linewidth=1, label="∝ n·log n")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n (rows; 80 % used for fitting)")
    ax.set_ylabel("fit time (s, single thread)")
    ax.set_title("Fit time on Friedman #1 (d = 10)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def write_reports(
    out: Path,
    machine: dict[str, Any],
    results: list[dict[str, Any]],
    memory: list[dict[str, Any]],
    all_cores: list[dict[str, Any]] | None = None,
) -> str:
    """Write results.json, results.md and fit_time.png to out; return the markdown."""
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(
        json.dumps(
            {"machine": machine, "results": results, "memory": memory, "all_cores": all_cores or []},
            indent=2,
            ensure_ascii=False,
        )
        + "\n"
    )
    plotted = _plot(results, out / "fit_time.png")
    if not plotted:  # no Friedman #1 series in this run: drop a plot of an earlier one
        (out / "fit_time.png").unlink(missing_ok=True)
    lines = [
        "# Tessaform benchmark",
        "",
        *_machine_lines(machine),
        "",
        "## Fit time, predict time, fit memory and held-out score",
        "",
        (
            "Fit: wall-clock seconds of fit alone. Predict: seconds per 10⁶ held-out rows (predict_proba for "
            "classification). CPU: the process's CPU seconds over the same span; every system runs one thread, "
            "so CPU below wall-clock means other work shared the cores. Peak fit MiB: resident-memory peak "
            "during fit minus resident memory before it, in a fresh process. Score: R² (higher is better) or "
            "log-loss (lower is better) on the 20 % held out."
        ),
        "",
        *_main_table(results),
        "",
        *_peer_table(results),
        *_threads_table(results, all_cores or []),
        *_growth_table(results),
        *_persistence_table(results),
        *_memory_table(memory),
    ]
    if plotted:
        lines += ["![Fit time against n](fit_time.png)", ""]
    markdown = "\n".join(lines)
    (out / "results.md").write_text(markdown)
    return markdown
