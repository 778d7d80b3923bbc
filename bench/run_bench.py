"""Tessaform benchmark: every case with every system side by side, one thread each.

Each (system, case) measurement runs in a fresh process (see measure.py); the
results go to results.md, results.json and fit_time.png in the output folder,
and the markdown tables are printed. Run through ``bash scripts/bench.sh``,
which installs the peer libraries first; ``--help`` lists the options.
"""

import os

# One thread everywhere: set before NumPy, the peers or their OpenMP runtimes
# load. The worker processes inherit the environment.
THREAD_ENV = {
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
    "BLIS_NUM_THREADS": "1",
    "VECLIB_MAXIMUM_THREADS": "1",
    "NUMEXPR_NUM_THREADS": "1",
}
os.environ.update(THREAD_ENV)

import argparse
import contextlib
import datetime
import platform
import subprocess
import sys
from importlib import metadata
from pathlib import Path
from typing import Any

from cases import CASES
from measure import measure_isolated
from report import write_reports
from systems import SYSTEMS

ROOT = Path(__file__).resolve().parent.parent
MEMORY = "memory"  # the name selecting the memory runs in --cases
THREADS = "threads"  # the name selecting the two-thread and all-core runs in --cases
THREAD_CASES, QUICK_THREAD_CASES = ("friedman1-1e5", "friedman1-1e6"), ("friedman1-1e5",)
MEMORY_CASE, MEMORY_ROUNDS = "friedman1-1e6", (1, 20, 100)
QUICK_MEMORY_CASE, QUICK_MEMORY_ROUNDS = "friedman1-1e5", (1, 20)
QUICK_MAX_N = 10**5
DEFAULT_ROUNDS = 20  # Tessaform's default n_rounds
VERSIONED = ["tessaform", "numpy", "scikit-learn", "lightgbm", "xgboost-cpu", "xgboost", "matplotlib", "threadpoolctl"]


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Benchmark Tessaform against LightGBM, XGBoost and scikit-learn.")
    parser.add_argument(
        "--quick",
        action="store_true",
        help=f"skip the n = 10^6 cases; memory runs on {QUICK_MEMORY_CASE} with n_rounds "
        + " and ".join(map(str, QUICK_MEMORY_ROUNDS)),
    )
    parser.add_argument(
        "--cases",
        nargs="+",
        choices=[*CASES, MEMORY, THREADS],
        default=[*CASES, MEMORY, THREADS],
        metavar="CASE",
        help=f"cases to run (default: all): {', '.join([*CASES, MEMORY, THREADS])}",
    )
    parser.add_argument(
        "--systems",
        nargs="+",
        choices=list(SYSTEMS),
        default=list(SYSTEMS),
        metavar="SYSTEM",
        help=f"systems to run (default: all): {', '.join(SYSTEMS)}; the lightgbm-linear systems also run tessaform",
    )
    parser.add_argument(
        "--out", type=Path, default=ROOT / "bench" / "results", help="results folder (default: bench/results)"
    )
    return parser.parse_args(argv)


def _git(*args: str) -> str:
    try:
        return subprocess.run(
            ["git", "-C", str(ROOT), *args], capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def machine_info(argv: list[str]) -> dict[str, Any]:
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            cpu = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), cpu)
    except OSError:
        pass
    commit = _git("rev-parse", "--short", "HEAD") or "unknown"
    # Earlier results in the output folder do not make the code differ.
    if _git("status", "--porcelain", "--untracked-files=no", "--", ".", ":(exclude)bench/results"):
        commit += " (with uncommitted changes)"
    versions = {}
    for name in VERSIONED:
        with contextlib.suppress(metadata.PackageNotFoundError):
            versions[name] = metadata.version(name)
    return {
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit,
        "cpu": cpu,
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "versions": versions,
        "thread_env": THREAD_ENV,
        "command": " ".join(["bench/run_bench.py", *argv]),
    }


def _progress(r: dict[str, Any]) -> None:
    if "error" in r:
        text = f"FAILED {r['error']}"
    else:
        text = (
            f"fit {r['fit_s']:.3g} s, predict {r['predict_s_per_1e6']:.3g} s/1e6 rows, "
            f"peak {r['peak_fit_mib']:.1f} MiB, {r['metric']} {r['score']:.4f}"
        )
    params = "".join(f" {k}={v}" for k, v in r["params"].items())
    if r.get("threads", 1) != 1:
        params += f" threads={r['threads']}"
    print(f"[bench] {r['case']:<19} {r['system']:<16}{params}  {text}", file=sys.stderr, flush=True)


# What the LightGBM linear-tree systems take from Tessaform's fit on a case.
_FROM_TESSAFORM = ("n_partitions", "leaf_size", "alpha")


def run_cases(case_names: list[str], system_names: list[str], threads: int = 1) -> list[dict[str, Any]]:
    """Every selected system on every selected case with the given threads;
    Tessaform first in each case."""
    results = []
    for case in case_names:
        tessaform: dict[str, Any] | None = None
        for system in system_names:
            run: dict[str, Any] = {"threads": threads}
            if SYSTEMS[system].needs_partitions:
                if tessaform is None:
                    results.append(
                        {"case": case, "system": system, "params": {}, "error": "no Tessaform partition count"}
                    )
                    _progress(results[-1])
                    continue
                run.update({key: tessaform[key] for key in _FROM_TESSAFORM})
            results.append(measure_isolated(system, case, run))
            _progress(results[-1])
            if system == "tessaform" and "error" not in results[-1]:
                tessaform = results[-1]
    return results


def run_memory(case: str, rounds: tuple[int, ...], results: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """Tessaform on one case for each n_rounds; the default-rounds fit is reused from the main runs."""
    memory = []
    for n_rounds in rounds:
        reused = next(
            (
                r
                for r in results
                if n_rounds == DEFAULT_ROUNDS
                and r["case"] == case
                and r["system"] == "tessaform"
                and not r["params"]
                and "error" not in r
            ),
            None,
        )
        if reused is None:
            reused = measure_isolated("tessaform", case, {"params": {"n_rounds": n_rounds}})
            _progress(reused)
        memory.append(reused)
    return memory


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    case_names = [c for c in CASES if c in args.cases and not (args.quick and CASES[c].n > QUICK_MAX_N)]
    systems = set(args.systems)
    if any(SYSTEMS[s].needs_partitions for s in systems) and "tessaform" not in systems:
        print(
            "[bench] the lightgbm-linear systems take their sizes from Tessaform's fit: running tessaform too",
            file=sys.stderr,
        )
        systems.add("tessaform")
    system_names = [s for s in SYSTEMS if s in systems]

    results = run_cases(case_names, system_names)
    all_cores = []
    if THREADS in args.cases:
        thread_cases = list(QUICK_THREAD_CASES if args.quick else THREAD_CASES)
        # Two threads, and all cores where the machine has more.
        for threads in sorted({min(2, os.cpu_count() or 1), os.cpu_count() or 1} - {1}):
            all_cores += run_cases(thread_cases, system_names, threads=threads)
    memory = []
    if MEMORY in args.cases and "tessaform" in systems:
        case, rounds = (QUICK_MEMORY_CASE, QUICK_MEMORY_ROUNDS) if args.quick else (MEMORY_CASE, MEMORY_ROUNDS)
        memory = run_memory(case, rounds, results)

    markdown = write_reports(args.out, machine_info(argv), results, memory, all_cores)
    print(markdown)
    print(f"[bench] results written to {args.out}", file=sys.stderr)
    failed = [r for r in results + memory + all_cores if "error" in r]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
