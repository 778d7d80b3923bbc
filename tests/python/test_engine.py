"""The engine module tessaform._engine: options, fits, and its agreement with
the fixed module _tessaform_cpp, which shares its core."""

import pickle
import re
import threading
import time

import numpy as np
import pytest

import _tessaform_cpp
from conftest import FIXED_MODULE_RULES, above_median, make_cfg
from tessaform import _engine

# Names and defaults of the options, as the fixed module's configuration
# record has them (plus the objective).
CONFIG = _tessaform_cpp.TessaformConfig()
OPTION_NAMES = [name for name in dir(CONFIG) if not name.startswith("_") and name != "random_state"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(300, 4))
    y = X[:, 0] * np.where(X[:, 1] > 0, 2.0, -1.0) + 0.5 * X[:, 2] ** 2 + 0.1 * rng.normal(size=300)
    return X, y


# ---------------------------------------------------------------------------
# Options


def test_default_options_are_the_configuration_defaults():
    options = _engine.Options()
    assert options.to_dict() == {
        "objective": "squared_error",
        **{n: getattr(CONFIG, n) for n in OPTION_NAMES},
        # Where the engine's defaults differ from the fixed module's.
        "n_rounds": 100,
        "y_weight": 1.0,
        "alpha": 5.0,
        "split_thresholds": "bins",
        "bounded_extrapolation": True,
        "newton_steps": True,
        "residual_target": "signed",
        "min_split_gain": 10.0,
        "standardize": True,
        "missing_indicators": False,
        "auto_sizing": "gain",
        "prune_partitions": True,
        "constant_partitions": False,
        "min_partition_hessian": 0.0,
        # Softmax only: the number of classes.
        "n_classes": 0,
        # Not a configuration field: threads, every core by default.
        "n_jobs": -1,
        # Nor are categorical features: none by default.
        "categorical_features": [],
    }
    for name, value in options.to_dict().items():
        assert getattr(options, name) == value
    assert _engine.Options(objective="logistic").objective == "logistic"


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("objective", "binary", "objective must be one of 'squared_error', 'logistic', 'softmax', got 'binary'"),
        ("n_classes", 3, "n_classes is for the softmax objective only; the squared_error objective takes 0, got 3"),
        ("base_learner", "Lasso", "base_learner must be one of 'ridge', 'ols', 'lasso', got 'Lasso'"),
        ("base_learner", "", "base_learner must be one of 'ridge', 'ols', 'lasso', got ''"),
        (
            "orma_model",
            "fast_orma ",
            "orma_model must be one of 'orma', 'tira', 'fast_orma', 'fast_tira', 'pyramid_tira', got 'fast_orma '",
        ),
        ("split_thresholds", "Bins", "split_thresholds must be one of 'bins', 'distinct_quantiles', got 'Bins'"),
        ("residual_target", "abs", "residual_target must be one of 'signed', 'abs_deviation', got 'abs'"),
        ("min_split_gain", -1.0, "min_split_gain must be >= 0, got -1"),
        ("min_split_gain", float("inf"), "min_split_gain must be finite, got inf"),
        ("n_rounds", -1, "n_rounds must be >= 0, got -1"),
        ("n_jobs", 0, "n_jobs must be None, >= 1 or <= -1, got 0"),
        ("n_rounds", _engine.MAX_ROUNDS + 1, f"n_rounds must be <= {_engine.MAX_ROUNDS}, got {_engine.MAX_ROUNDS + 1}"),
        ("learning_rate", -0.5, "learning_rate must be >= 0, got -0.5"),
        ("learning_rate", float("nan"), "learning_rate must be finite, got nan"),
        ("alpha", float("inf"), "alpha must be finite, got inf"),
        ("alpha", -1e-9, "alpha must be >= 0, got -1e-09"),
        ("y_weight", 1.5, "y_weight must lie in [0, 1], got 1.5"),
        ("y_weight", -0.25, "y_weight must lie in [0, 1], got -0.25"),
        ("orma_min_samples_leaf", 0, "orma_min_samples_leaf must be -1 or >= 1, got 0"),
        ("orma_n_partitions", -2, "orma_n_partitions must be -1 or >= 1, got -2"),
        ("min_samples_partition", 0, "min_samples_partition must be >= 1, got 0"),
        ("partition_inner_rounds", 0, "partition_inner_rounds must be >= 1, got 0"),
        (
            "partition_inner_rounds",
            _engine.MAX_PARTITION_INNER_ROUNDS + 1,
            f"partition_inner_rounds must be <= {_engine.MAX_PARTITION_INNER_ROUNDS}, "
            f"got {_engine.MAX_PARTITION_INNER_ROUNDS + 1}",
        ),
        ("orma_inner_rounds", 0, "orma_inner_rounds must be >= 1, got 0"),
        (
            "orma_inner_rounds",
            _engine.MAX_ORMA_INNER_ROUNDS + 1,
            f"orma_inner_rounds must be <= {_engine.MAX_ORMA_INNER_ROUNDS}, got {_engine.MAX_ORMA_INNER_ROUNDS + 1}",
        ),
        ("refit_interval", -1, "refit_interval must be >= 0, got -1"),
    ],
)
def test_options_refuse_unknown_names_and_values_out_of_range(name, value, message):
    # The fixed module would take each of these (a name as the default, a
    # value with a meaning of its own); the engine refuses them.
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _engine.Options(**{name: value})


def test_the_limits_of_the_counts_are_the_documented_ones():
    # docs/bad_inputs.md explains these values; every other test takes them
    # from the engine module.
    assert (_engine.MAX_ROUNDS, _engine.MAX_ORMA_INNER_ROUNDS, _engine.MAX_PARTITION_INNER_ROUNDS) == (
        1_000_000,
        30,
        10_000,
    )


def test_options_boundaries_are_accepted():
    _engine.Options(n_rounds=0, learning_rate=0.0, y_weight=0.0, alpha=0.0, refit_interval=0)
    _engine.Options(
        n_rounds=_engine.MAX_ROUNDS,
        y_weight=1.0,
        orma_min_samples_leaf=1,
        orma_n_partitions=1,
        min_samples_partition=1,
        partition_inner_rounds=_engine.MAX_PARTITION_INNER_ROUNDS,
        orma_inner_rounds=_engine.MAX_ORMA_INNER_ROUNDS,
    )


def test_options_take_keywords_of_the_right_types_only():
    with pytest.raises(TypeError):
        _engine.Options("squared_error")  # keywords only
    with pytest.raises(TypeError):
        _engine.Options(n_round=3)
    with pytest.raises(TypeError):
        _engine.Options(n_rounds=2.5)
    with pytest.raises(TypeError):
        _engine.Options(base_learner=None)
    with pytest.raises(AttributeError):
        _engine.Options().n_rounds = 3  # read-only record


def test_options_round_trip_through_dict_and_pickle():
    options = _engine.Options(
        objective="logistic",
        n_rounds=7,
        alpha=0.25,
        base_learner="lasso",
        orma_model="pyramid_tira",
        use_t_feature=True,
    )
    assert _engine.Options(**options.to_dict()) == options
    assert pickle.loads(pickle.dumps(options)) == options
    assert options != _engine.Options()
    assert repr(options).startswith("Options(objective='logistic', n_rounds=7, ")


# ---------------------------------------------------------------------------
# The same model as the fixed module


IDENTITY_CASES = [
    dict(),
    dict(orma_model="tira", base_learner="ols"),
    dict(orma_model="fast_orma", base_learner="lasso", alpha=0.05),
    dict(orma_model="fast_tira", refit_interval=2),
    dict(orma_model="pyramid_tira", partition_inner_rounds=2),
    dict(orma_inner_rounds=2, orma_n_partitions=6, orma_min_samples_leaf=10),
    dict(refit_interval=3, orma_inner_rounds=3, orma_n_partitions=4, orma_min_samples_leaf=12),
    dict(use_coop_weights=True),
    dict(use_t_feature=True, base_learner="lasso", alpha=0.1),
    dict(use_coop_weights=True, use_t_feature=True, partition_inner_rounds=3, min_samples_partition=30),
    dict(y_weight=0.0, learning_rate=0.7, orma_n_partitions=9, orma_min_samples_leaf=5),
    dict(y_weight=1.0, n_rounds=0),
]


@pytest.mark.parametrize("objective", ["squared_error", "logistic"])
@pytest.mark.parametrize("settings", IDENTITY_CASES, ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()))
def test_engine_fits_the_model_of_the_fixed_module_bit_for_bit(objective, settings, data):
    X, y = data
    settings = {"n_rounds": 5, **settings}
    target = y if objective == "squared_error" else above_median(y)
    native_cls = (
        _tessaform_cpp.CppTessaformRegressor
        if objective == "squared_error"
        else (_tessaform_cpp.CppTessaformClassifier)
    )
    native = native_cls(make_cfg(**settings)).fit(X, target)
    cfg = make_cfg(**settings)
    fields = {name: getattr(cfg, name) for name in OPTION_NAMES}
    options = _engine.Options(objective=objective, **FIXED_MODULE_RULES, **fields)
    booster = _engine.Booster(options).fit(np.asfortranarray(X), target)

    X_new = np.vstack([X[::4], np.random.default_rng(12).normal(size=(40, 4)) * 2.5])
    if objective == "squared_error":
        assert booster.predict_raw(X_new).tobytes() == native.predict(X_new).tobytes()
        assert booster.base_score == native.intercept()
    else:
        assert booster.predict_proba(X_new).tobytes() == native.predict_proba(X_new).tobytes()
    assert booster.n_stages == native.n_stages()
    ids = booster.apply(X_new)
    train_ids = booster.apply(X)
    for k in range(booster.n_stages):
        assert ids[:, k].tolist() == native.apply_stage(k, X_new)
        assert train_ids[:, k].tolist() == native.get_stage_partition_ids(k)
        table = booster.stage_partitions(k)
        records = native.get_stage_coeffs(k)
        assert table["partition_id"].tolist() == [r.partition_id for r in records]
        assert table["coef"].tolist() == [r.coef for r in records]
        assert table["intercept"].tolist() == [r.intercept for r in records]
        assert table["fallback"].tolist() == [r.fallback for r in records]
        assert table["n_samples"].tolist() == [r.n_samples for r in records]


def test_classifier_raw_scores_are_the_log_odds_of_its_probabilities(data):
    X, y = data
    options = _engine.Options(objective="logistic", n_rounds=6, learning_rate=0.8, min_split_gain=0.0)
    booster = _engine.Booster(options).fit(X, above_median(y))
    raw = booster.predict_raw(X)
    assert np.abs(raw).max() > 1.0
    # The engine's probability is 1 / (exp(-raw) + 1) with the C library's
    # exp; NumPy's exp is another implementation, and the two agree to
    # rounding only. Each exp is within an ulp of e^-raw, so they differ by
    # at most one ulp; adding 1 and taking the reciprocal pass that relative
    # difference on without growing it (one ulp of the exp, relatively, is
    # at most 2 ulps of the result), and the two roundings after the exp (the
    # sum and the quotient) add at most an ulp each between the sides: 4.
    np.testing.assert_array_max_ulp(booster.predict_proba(X), 1.0 / (np.exp(-raw) + 1.0), maxulp=4)


# ---------------------------------------------------------------------------
# Errors


def test_booster_errors(data):
    X, y = data
    unfitted = _engine.Booster(_engine.Options(n_rounds=2))
    assert not unfitted.fitted
    for use in (lambda b: b.predict_raw(X), lambda b: b.apply(X), lambda b: b.n_stages, lambda b: b.to_bytes()):
        with pytest.raises(RuntimeError, match=r"^this Booster is not fitted$"):
            use(unfitted)
    booster = _engine.Booster(_engine.Options(n_rounds=2)).fit(X, y)
    with pytest.raises(ValueError, match=r"^X has 3 features, but the model was fitted on 4 features$"):
        booster.predict_raw(X[:, :3])
    for stage in (-1, 2):
        with pytest.raises(IndexError, match=f"^stage {stage} out of range for a model with 2 stages$"):
            booster.stage_partitions(stage)
    with pytest.raises(RuntimeError, match="not a classifier"):
        booster.predict_proba(X)
    with pytest.raises(ValueError, match=r"^X contains infinity$"):
        _engine.Booster(_engine.Options()).fit(np.where(X > 2, np.inf, X), y)
    with pytest.raises(ValueError, match=r"^feature 1 has no values: it is missing \(NaN\) in every row$"):
        _engine.Booster(_engine.Options()).fit(np.where(np.arange(X.shape[1]) == 1, np.nan, X), y)
    with pytest.raises(ValueError, match=r"^X has 300 rows but y has 299 values$"):
        _engine.Booster(_engine.Options()).fit(X, y[1:])


@pytest.mark.parametrize("cls", [_engine.Options, _engine.Booster])
def test_objects_created_without_init_are_refused(cls, data):
    blank = cls.__new__(cls)
    message = f"^tessaform._engine.{cls.__name__} object was created without __init__ and holds no value$"
    use = (lambda o: o.to_dict()) if cls is _engine.Options else (lambda b: b.fit(*data))
    with pytest.raises(TypeError, match=message):
        use(blank)


# ---------------------------------------------------------------------------
# The GIL


@pytest.mark.parametrize("operation", ["fit", "predict_raw", "apply"])
def test_long_calls_let_other_threads_run(operation):
    """While a fit or a prediction runs in one thread, another thread keeps
    running Python code: the engine releases the GIL while it computes."""
    rng = np.random.default_rng(3)
    n = 60_000 if operation == "fit" else 400_000
    X = np.asfortranarray(rng.normal(size=(n, 6)))
    y = X[:, 0] * X[:, 1] + X[:, 2]
    # One thread: on a machine with many cores the call would be over too
    # soon to tell.
    booster = _engine.Booster(_engine.Options(n_rounds=40 if operation == "fit" else 30, n_jobs=1))
    if operation != "fit":
        booster.fit(X[:20_000], y[:20_000])
    call = {}

    def work():
        call["start"] = time.perf_counter()
        if operation == "fit":
            booster.fit(X, y)
        else:
            getattr(booster, operation)(X, n_jobs=1)
        call["end"] = time.perf_counter()

    worker = threading.Thread(target=work)
    worker.start()
    ticks = []
    steps = 0
    while worker.is_alive():
        steps += 1
        if steps % 64 == 0:
            ticks.append(time.perf_counter())
    worker.join()
    # This thread's ticks that fall well inside the call (margins of 20 ms
    # cover the bytecodes around it, where the interpreter may switch
    # threads every 5 ms). Holding the GIL, the call would leave none.
    start, end = call["start"] + 0.02, call["end"] - 0.02
    assert end - start > 0.05, "the call was too short to tell"
    inside = sum(start < t < end for t in ticks)
    assert inside > 100
