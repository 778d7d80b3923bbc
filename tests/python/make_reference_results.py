"""Regenerates fixtures/reference_inputs.npz and fixtures/reference_results.npz
(see reference_cases.py)."""

import pathlib

import numpy as np

from reference_cases import CASES, INPUT_NAMES, INPUTS, fit_case, load_inputs, make_data, results_of

OUT = pathlib.Path(__file__).with_name("fixtures") / "reference_results.npz"


def save_inputs():
    """Stores the arrays of make_data in INPUTS and returns them as read back."""
    INPUTS.parent.mkdir(exist_ok=True)
    np.savez_compressed(INPUTS, **dict(zip(INPUT_NAMES, make_data(), strict=True)))
    print(f"wrote {INPUTS} ({INPUTS.stat().st_size} bytes)")
    return load_inputs()


def main():
    # The results are those of the stored inputs, which the test reads.
    X, y, labels, X_new = save_inputs()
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
