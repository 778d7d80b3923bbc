"""Distributed fitting: fit time against the number of Dask workers.

Friedman #1 at 10^6 rows (d = 10, 800,000 fitted, 200,000 held out), on a
LocalCluster of 1 and then 2 worker processes of one thread each, the
training rows in two blocks per worker: Tessaform's DaskTessaformRegressor
(20 rounds, its other defaults), LightGBM's DaskLGBMRegressor with linear
trees (20 rounds) and XGBoost's Dask regressor (hist, 100 rounds). Fit
seconds (the data already persisted on the workers) and held-out R².

    python bench/dask_scaling.py [--rows N] [--out DIR]

Writes dask_scaling.md and dask_scaling.json to the output folder.
"""

import real_data  # noqa: F401  (sets the one-thread environment first)

# isort: split
import argparse
import sys
import time
from pathlib import Path

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait
from sklearn.datasets import make_friedman1
from sklearn.metrics import r2_score

from real_data import ROOT, write_results
from run_bench import machine_info


def systems(client):
    import lightgbm as lgb
    import xgboost.dask as xgb_dask

    from tessaform.dask import DaskTessaformRegressor

    return {
        "Tessaform (20 rounds)": lambda: DaskTessaformRegressor(n_rounds=20, client=client),
        "LightGBM linear_tree (20 rounds)": lambda: lgb.DaskLGBMRegressor(
            client=client, linear_tree=True, n_estimators=20, verbose=-1
        ),
        "XGBoost hist (100 rounds)": lambda: xgb_dask.DaskXGBRegressor(tree_method="hist", n_estimators=100),
    }


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    args = parser.parse_args(argv)
    X, y = make_friedman1(n_samples=args.rows, n_features=10, noise=1.0, random_state=0)
    cut = int(0.8 * args.rows)
    rows = []
    for workers in (1, 2):
        with (
            LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50
            ) as cluster,
            Client(cluster) as client,
        ):
            block = -(-cut // (2 * workers))
            dX = da.from_array(X[:cut], chunks=(block, 10)).persist()
            dy = da.from_array(y[:cut], chunks=(block,)).persist()
            wait([dX, dy])
            for name, make in systems(client).items():
                est = make()
                start = time.perf_counter()
                est.fit(dX, dy)
                seconds = time.perf_counter() - start
                if hasattr(est, "to_local"):
                    pred = np.asarray(est.to_local().predict(X[cut:]))
                else:
                    pred = np.asarray(est.predict(da.from_array(X[cut:], chunks=(block, 10))).compute())
                rows.append(
                    {
                        "workers": workers,
                        "system": name,
                        "fit_seconds": seconds,
                        "held_out_r2": float(r2_score(y[cut:], pred)),
                    }
                )
                print(rows[-1], flush=True)
    info = machine_info(["bench/dask_scaling.py", *argv])
    lines = [
        "# Distributed fitting",
        "",
        f"Machine: {info['cpu']}. Friedman #1, {args.rows:,} rows (80 % fitted, 20 % held out), LocalCluster of "
        "worker processes with one thread each, two blocks of rows per worker, the data persisted on the workers "
        "before the timed fit.",
        "",
        "| workers | system | fit (s) | held-out R² |",
        "|---:|---|---:|---:|",
    ]
    for r in rows:
        lines.append(f"| {r['workers']} | {r['system']} | {r['fit_seconds']:.2f} | {r['held_out_r2']:.4f} |")
    write_results(args.out, "dask_scaling", lines, info, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
