"""Regenerates fixtures/engine_reference.npz: the inputs and the recorded
results of the package's fits (see engine_reference_cases.py).

Re-record only for an intended change of results, in the commit that makes
it, and say in that commit which cases moved and why.

The results are recorded on the inputs already in the file, so that a
re-recording moves only what the change moved. ``--new-inputs`` draws the
inputs anew with make_inputs() (also the default when there is no file
yet): their values then depend on this NumPy's random normals, and every
case moves.

    python tests/python/make_engine_reference.py [--new-inputs]
"""

import pathlib
import sys

import numpy as np

from engine_reference_cases import CASES, fit_case, fit_inputs, make_inputs, results_of

OUT = pathlib.Path(__file__).with_name("fixtures") / "engine_reference.npz"
INPUTS = "inputs/"


def stored_inputs(path):
    """The inputs stored in a reference file, by name."""
    with np.load(path) as data:
        return {key[len(INPUTS) :]: data[key] for key in data.files if key.startswith(INPUTS)}


def main(argv):
    stored = make_inputs() if "--new-inputs" in argv or not OUT.exists() else stored_inputs(OUT)
    inputs = fit_inputs(stored)
    arrays = {INPUTS + key: value for key, value in stored.items()}
    for case in CASES:
        for key, value in results_of(fit_case(case, inputs), case, inputs).items():
            arrays[f"{case.name}/{key}"] = value
    OUT.parent.mkdir(exist_ok=True)
    np.savez_compressed(OUT, **arrays)
    print(f"wrote {OUT} ({OUT.stat().st_size} bytes, {len(CASES)} cases)")


if __name__ == "__main__":
    main(sys.argv[1:])
