"""The package's fits on the stored inputs must keep reproducing the recorded
model bytes and predictions bit for bit (engine_reference_cases.py says what
is recorded, and when to re-record)."""

import json
import pathlib

import numpy as np
import pytest

import tessaform
from engine_reference_cases import CASES, ESTIMATORS, estimator_of, fit_case, fit_inputs, results_of
from tessaform import _engine

REFERENCE = pathlib.Path(__file__).with_name("fixtures") / "engine_reference.npz"
INPUTS = "inputs/"


@pytest.fixture(scope="module")
def reference():
    with np.load(REFERENCE) as data:
        return {key: data[key] for key in data.files}


@pytest.fixture(scope="module")
def inputs(reference):
    # The stored inputs, never redrawn: their values do not depend on the
    # NumPy that runs the test.
    return fit_inputs({key[len(INPUTS) :]: value for key, value in reference.items() if key.startswith(INPUTS)})


def recorded(reference, case):
    prefix = case.name + "/"
    return {key[len(prefix) :]: value for key, value in reference.items() if key.startswith(prefix)}


def version_of(model):
    """The package version a model file names in its metadata."""
    _, meta = _engine.Booster.from_bytes(model.tobytes())
    return json.loads(meta)["tessaform_version"]


def sections(model):
    """The sections of a model file by tag (the layout of
    docs/model_format.md: a 24-byte header, then sections of a 4-byte tag,
    a u64 length and the payload, then a checksum)."""
    data, at, out = model.tobytes(), 24, {}
    while at + 12 <= len(data) - 4:
        end = at + 12 + int.from_bytes(data[at + 4 : at + 12], "little")
        out[data[at : at + 4].decode("ascii", "replace")] = data[at + 12 : end]
        at = end
    return out


def where_models_differ(got, want):
    """Which sections of two model files differ, and the versions that wrote them."""
    a, b = sections(got), sections(want)
    differ = sorted(tag for tag in a.keys() | b.keys() if a.get(tag) != b.get(tag))
    return (
        f"model bytes differ ({got.size} bytes against {want.size} recorded), in the sections {differ}; "
        f"written by tessaform {version_of(got)}, recorded by {version_of(want)}"
    )


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_results_are_unchanged(case, reference, inputs):
    est = fit_case(case, inputs)
    got = results_of(est, case, inputs)
    want = recorded(reference, case)
    assert sorted(got) == sorted(want)
    assert got["model"].tobytes() == want["model"].tobytes(), where_models_differ(got["model"], want["model"])
    for key, value in got.items():
        assert value.dtype == want[key].dtype, key
        assert value.shape == want[key].shape, key
        # Exact equality, bit for bit (array_equal treats -0.0 == 0.0, so
        # compare the raw bytes too).
        assert np.array_equal(value, want[key]), key
        assert value.tobytes() == want[key].tobytes(), key
    if est.early_stopping is True:
        # The case must go on exercising the stop, not only the scoring.
        assert est.n_iter_ < est.n_rounds


def test_the_recordings_are_of_this_package_version(reference):
    # The model bytes carry the package version: a release re-records the
    # file (engine_reference_cases.py), and this says that is why the model
    # bytes of every case differ.
    versions = {version_of(reference[f"{case.name}/model"]) for case in CASES}
    assert versions == {tessaform.__version__}, (
        f"recorded by tessaform {sorted(versions)}, this is {tessaform.__version__}: the model files name the "
        "version that writes them; re-record in the commit that raises it"
    )


def test_thread_counts_share_one_recording(reference):
    pairs = [(c, d) for c in CASES for d in CASES if c.settings.get("n_jobs") == 1 and d.settings.get("n_jobs") == 4]
    assert pairs
    for one, four in pairs:
        assert one._replace(name="", settings={}) == four._replace(name="", settings={})
        assert {k: v for k, v in one.settings.items() if k != "n_jobs"} == {
            k: v for k, v in four.settings.items() if k != "n_jobs"
        }
        a, b = recorded(reference, one), recorded(reference, four)
        assert sorted(a) == sorted(b)
        assert all(a[key].tobytes() == b[key].tobytes() for key in a), (one.name, four.name)


def test_the_cases_cover_the_documented_variants(inputs):
    params = {case.name: estimator_of(case).get_params() for case in CASES}
    kind = {case.name: ESTIMATORS[case.target] for case in CASES}

    def kinds(where):
        return {kind[case.name] for case in CASES if where(case)}

    # Every estimator at the package defaults.
    assert kinds(lambda c: not c.settings and not c.weighted and not c.parts and c.rows == "X") == {
        "regressor",
        "binary",
        "multiclass",
    }
    assert np.unique(inputs["classes"]).shape[0] >= 3
    # Sample weights, missing values and categories, each for the regressor
    # and a classifier.
    for where in (
        lambda c: c.weighted and not c.parts,
        lambda c: c.rows == "X_missing" and not c.parts,
        lambda c: c.rows == "X_categorical" and params[c.name]["categorical_features"] == [4],
    ):
        assert "regressor" in kinds(where) and kinds(where) & {"binary", "multiclass"}
    assert np.isnan(inputs["X_missing"]).any() and np.isnan(inputs["X_missing_new"]).any()
    # One and four threads, on enough rows for the threads to share them out.
    assert {p["n_jobs"] for p in params.values()} >= {1, 4}
    assert inputs["X_large"].shape[0] > 2**15
    # Early stopping on a seeded share of the rows; a fit over parts.
    assert any(p["early_stopping"] is True and isinstance(p["random_state"], int) for p in params.values())
    assert any(case.parts >= 2 for case in CASES)
    # The package's own options in both states (the classifier's defaults
    # differ from the regressor's).
    for option, values in {
        "split_thresholds": {"bins", "distinct_quantiles"},
        "standardize": {True, False},
        "prune_partitions": {True, False},
        "missing_indicators": {True, False},
    }.items():
        assert {p[option] for p in params.values()} == values, option
    classifiers = [params[name] for name in params if kind[name] != "regressor"]
    assert {p["newton_steps"] for p in classifiers} == {True, False}
    assert {p["constant_partitions"] for p in classifiers} == {True, False}
