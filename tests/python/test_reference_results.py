"""Fits on fixed data must keep reproducing the recorded results bit for bit."""

import pathlib

import numpy as np
import pytest

from reference_cases import CASES, fit_case, load_inputs, results_of

REFERENCE = pathlib.Path(__file__).with_name("fixtures") / "reference_results.npz"


@pytest.fixture(scope="module")
def reference():
    with np.load(REFERENCE) as data:
        return {key: data[key] for key in data.files}


@pytest.fixture(scope="module")
def data():
    # The recorded inputs, not make_data's: those would follow the last bits
    # of NumPy's arithmetic (see reference_cases.py).
    return load_inputs()


@pytest.mark.parametrize("name, kind, settings", CASES, ids=[c[0] for c in CASES])
def test_results_are_unchanged(name, kind, settings, reference, data):
    X, y, labels, X_new = data
    got = results_of(fit_case(kind, settings, X, y, labels), kind, X, X_new)
    for key, value in got.items():
        want = reference[f"{name}/{key}"]
        assert value.dtype == want.dtype, key
        assert value.shape == want.shape, key
        # Exact equality, bit for bit (array_equal treats -0.0 == 0.0, so
        # compare the raw bytes too).
        assert np.array_equal(value, want), key
        assert value.tobytes() == want.tobytes(), key


def test_reference_covers_the_documented_variants():
    settings = [s for _, _, s in CASES]
    assert {s.get("orma_model", "orma") for s in settings} == {"orma", "tira", "fast_orma", "fast_tira", "pyramid_tira"}
    assert {s.get("base_learner", "ridge") for s in settings} == {"ridge", "ols", "lasso"}
    assert {s.get("refit_interval", 0) for s in settings} == {0, 3}
    assert {s.get("orma_inner_rounds", 1) for s in settings} == {1, 2}
    assert {(s.get("use_coop_weights", False), s.get("use_t_feature", False)) for s in settings} == {
        (False, False),
        (True, False),
        (False, True),
        (True, True),
    }
    assert {kind for _, kind, _ in CASES} == {"regressor", "classifier"}
