"""Regenerates fixtures/reference_results.npz (see reference_cases.py)."""

import pathlib

import numpy as np

from reference_cases import CASES, fit_case, make_data, results_of

OUT = pathlib.Path(__file__).with_name("fixtures") / "reference_results.npz"


def main():
    X, y, labels, X_new = make_data()
    arrays = {}
    for name, kind, settings in CASES:
        model = fit_case(kind, settings, X, y, labels)
        for key, value in results_of(model, kind, X, X_new).items():
            arrays[f"{name}/{key}"] = value
    OUT.parent.mkdir(exist_ok=True)
    np.savez_compressed(OUT, **arrays)
    print(f"wrote {OUT} ({OUT.stat().st_size} bytes, {len(CASES)} cases)")


if __name__ == "__main__":
    main()
