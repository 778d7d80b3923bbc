"""Ctrl-C during a long fit or prediction: how long after SIGINT the
KeyboardInterrupt arrives.

Every case runs in a child process that starts the call, sends itself
SIGINT from a timer thread after a delay and reports the seconds from the
signal to the KeyboardInterrupt (or to the call's end, when none came), and
how long the call would have run without the signal.

    python bench/interrupts.py [--cases CASE ...] [--delay SECONDS]

Prints one line per case.
"""

import argparse
import json
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import numpy as np
    from tessaform import TessaformClassifier, TessaformRegressor

    case, delay = sys.argv[1], float(sys.argv[2])
    rng = np.random.default_rng(0)

    def data(n, d=10):
        X = rng.standard_normal((n, d))
        return X, X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.1 * rng.standard_normal(n)

    if case == "fit":
        X, y = data(300_000)
        est = TessaformRegressor(n_rounds=4000)
        call = lambda: est.fit(X, y)
    elif case == "softmax-fit":
        X, y = data(200_000)
        est = TessaformClassifier(n_rounds=1000)
        labels = np.digitize(y, np.quantile(y, [0.2, 0.4, 0.6, 0.8]))
        call = lambda: est.fit(X, labels)
    elif case == "predict":
        X, y = data(5_000)
        est = TessaformRegressor(n_rounds=2000).fit(X, y)
        X = rng.standard_normal((10_000_000, X.shape[1]))
        call = lambda: est.predict(X)
    else:
        raise SystemExit("unknown case " + case)

    sent = []
    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, interrupt)
    start = time.perf_counter()
    timer.start()
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    end = time.perf_counter()
    timer.cancel()
    print(json.dumps({"case": case, "outcome": outcome, "after_signal": end - sent[0] if sent else None,
                      "elapsed": end - start}))
    """
)

CASES = ("fit", "softmax-fit", "predict")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", nargs="+", choices=CASES, default=list(CASES))
    parser.add_argument("--delay", type=float, default=2.0)
    args = parser.parse_args()
    for case in args.cases:
        run = subprocess.run(
            [sys.executable, "-c", CHILD, case, str(args.delay)], capture_output=True, text=True, check=False
        )
        if run.returncode != 0:
            print(f"{case}: failed\n{run.stderr}")
            continue
        result = json.loads(run.stdout.strip().splitlines()[-1])
        if result["after_signal"] is None:
            print(f"{case:12s} finished in {result['elapsed']:.2f} s, before the signal")
            continue
        print(
            f"{case:12s} {result['outcome']:18s} {result['after_signal']:8.3f} s after SIGINT "
            f"({result['elapsed']:.2f} s in the call, signal at {args.delay:.1f} s)"
        )


if __name__ == "__main__":
    main()
