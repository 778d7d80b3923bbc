"""Columns in ordinary units keep the fixed spread floors: fits whose
columns sit where a floor decides (see floor_cases.py) reproduce, bit for
bit, the predictions recorded before the relative floors for small units
were added."""

import pathlib

import numpy as np
import pytest

from floor_cases import CASES, fit_case

RECORDED = pathlib.Path(__file__).with_name("fixtures") / "floor_cases.npz"


@pytest.fixture(scope="module")
def recorded():
    with np.load(RECORDED) as data:
        return {key: data[key] for key in data.files}


@pytest.mark.parametrize("name", list(CASES))
def test_the_fixed_floors_keep_ordinary_models(name, recorded):
    inputs = {key.split("/", 1)[1]: value for key, value in recorded.items() if key.startswith("input/")}
    got = fit_case(name, inputs)
    want = recorded[f"{name}/pred"]
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()
