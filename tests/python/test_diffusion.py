"""The generative diffusion classes: `DiffusionParams` requests and presets,
`DiffusionModel` fitting and sampling, the sample statistics, and an end to
end check of the draws' calibration."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import InvalidDataError, VelmarindError

NAN = float("nan")
DiffusionParams = _native.DiffusionParams
DiffusionModel = _native.DiffusionModel

FLOW = ('{"flow_matching":{"path":"linear","time_sampling":"uniform",'
        '"solver":"euler"}}')


def request(**change):
    r = {
        "method": FLOW,
        "n_repeats": 2,
        "n_steps": 3,
        "training": _native.Params({"max_depth": 3, "max_bin": 32}),
        "num_boost_round": 5,
        "early_stopping": None,
        "residualizer": None,
        "seed": 0,
    }
    r.update(change)
    return r


def data(rows=40, outputs=1, seed=0, **info):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(rows, 2)).astype(np.float32)
    y = (1 + 2 * x[:, :1] + 0.1 * rng.normal(size=(rows, outputs))).astype(np.float32)
    return _native.DMatrix.dense(x, NAN, {"label": y, **info})


def features(rows=5, seed=1):
    x = np.random.default_rng(seed).uniform(size=(rows, 2)).astype(np.float32)
    return _native.DMatrix.dense(x, NAN, None)


# --- DiffusionParams ----------------------------------------------------------

def test_request_keys_are_read_in_order():
    # KeyError for "seed" only after the seven other values converted.
    r = request()
    del r["seed"]
    with pytest.raises(KeyError) as e:
        DiffusionParams(r)
    assert e.value.args == ("seed",)
    assert e.value.__notes__ == ["while processing 'request'"]
    r["early_stopping"] = [50, 0.1]
    with pytest.raises(TypeError) as e:
        DiffusionParams(r)
    assert str(e.value) == "failed to extract field ParamsRequest.early_stopping"
    r["method"] = 5
    with pytest.raises(TypeError) as e:
        DiffusionParams(r)
    assert str(e.value) == "failed to extract field ParamsRequest.method"
    assert e.value.__cause__ is not None
    assert e.value.__notes__ == ["while processing 'request'"]


@pytest.mark.parametrize("change, error, message", [
    ({"training": [("max_depth", 3)]}, TypeError, "failed to extract field ParamsRequest.training"),
    ({"training": {"max_dept": 3}}, VelmarindError, "unknown parameter `max_dept` (did you mean `max_depth`?)"),
    ({"residualizer": (5, {"max_bin": 1}, 10)}, VelmarindError, "invalid parameter `max_bin`: must be >= 2, got 1"),
    ({"early_stopping": [50, 0.1]}, TypeError, "failed to extract field ParamsRequest.early_stopping"),
    ({"early_stopping": (50,)}, TypeError, "failed to extract field ParamsRequest.early_stopping"),
    ({"residualizer": [5, _native.Params({}), 10]}, TypeError, "failed to extract field ParamsRequest.residualizer"),
    ({"n_repeats": -1}, TypeError, "failed to extract field ParamsRequest.n_repeats"),
    ({"seed": 2 ** 64}, TypeError, "failed to extract field ParamsRequest.seed"),
    ({"n_steps": 0}, VelmarindError, "n_steps must be at least 1, got 0"),
    ({"n_steps": 0, "method": "{}"}, VelmarindError, "invalid diffusion method {}: expected value at line 1 column 1"),
    ({"n_repeats": 0}, VelmarindError, "n_repeats must be at least 1, got 0"),
    ({"num_boost_round": 0}, VelmarindError, "num_boost_round must be at least 1, got 0"),
    ({"early_stopping": (0, 0.1)}, VelmarindError, "early_stopping.rounds must be at least 1, got 0"),
    ({"early_stopping": (50, 1.0)}, VelmarindError,
     "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 1"),
    ({"residualizer": (1, _native.Params({}), 100)}, VelmarindError,
     "invalid parameter `residualizer.folds`: must be at least 2, got 1"),
    ({"residualizer": (5, _native.Params({}), 0)}, VelmarindError,
     "residualizer.num_boost_round must be at least 1, got 0"),
    ({"method": FLOW + " x"}, VelmarindError,
     f"invalid diffusion method {FLOW} x: trailing characters at line 1 column {len(FLOW) + 2}"),
    ({"training": _native.Params({"objective": "reg:absoluteerror"})}, VelmarindError,
     "invalid parameter `training`: the diffusion targets are regressed with squared error: objective must be "
     "`reg:squarederror` with `scale_pos_weight = 1`, got `reg:absoluteerror`"),
])
def test_request_refusals(change, error, message):
    with pytest.raises(error) as e:
        DiffusionParams(request(**change))
    assert str(e.value) == message
    assert type(e.value) is error or error is TypeError


def test_request_accepts_tuples_subclasses_and_whitespace():
    class Pair(tuple):
        pass

    class Mine(_native.Params):
        pass

    DiffusionParams(request(early_stopping=Pair((50, 0.1)), method="  " + FLOW + "\n",
                            training=Mine({"max_depth": 2}), seed=np.uint64(3)))
    DiffusionParams(request=request(residualizer=(5, _native.Params({}), 10)))


@pytest.mark.parametrize("name", ["default", "treeffuser", "flow_matching"])
def test_presets_go_back_through_the_constructor(name):
    p = DiffusionParams.preset(name)
    assert list(p) == ["method", "n_repeats", "n_steps", "training", "num_boost_round", "early_stopping",
                       "residualizer", "seed"]
    assert p["early_stopping"] == (50, 0.1)
    assert p["training"]["eta"] == 0.1 and p["training"]["grow_policy"] == "lossguide"
    p["training"] = _native.Params(p["training"])
    if p["residualizer"] is not None:
        folds, training, rounds = p["residualizer"]
        assert (folds, rounds, training["eta"]) == (5, 100, 0.05)
        p["residualizer"] = (folds, _native.Params(training), rounds)
    DiffusionParams(p)


@pytest.mark.parametrize("name", ["default", "treeffuser", "flow_matching"])
def test_presets_are_accepted_unchanged(name):
    p = DiffusionParams.preset(name)
    DiffusionParams(p)
    # Its training dicts are the configurations they came from.
    trainings = [p["training"]] + ([p["residualizer"][1]] if p["residualizer"] else [])
    for training in trainings:
        assert _native.Params(training).to_dict() == training


def test_training_dicts_fit_as_their_params_do():
    preset = DiffusionParams.preset("default")
    small = dict(preset, n_repeats=2, num_boost_round=4, early_stopping=None, n_steps=3,
                 residualizer=(2, preset["residualizer"][1], 3))
    wrapped = dict(small, training=_native.Params(small["training"]),
                   residualizer=(2, _native.Params(small["residualizer"][1]), 3))
    a, b = (DiffusionModel.fit(DiffusionParams(r), data(rows=90)) for r in (small, wrapped))
    assert a.encode("binary") == b.encode("binary")


def test_preset_details_and_refusals():
    assert DiffusionParams.preset("treeffuser")["residualizer"] is None
    assert DiffusionParams.preset("flow_matching")["n_steps"] == 5
    with pytest.raises(ValueError) as e:
        DiffusionParams.preset("Default")
    assert str(e.value) == ('unknown diffusion preset "Default"; expected "default", "treeffuser" or '
                            '"flow_matching"')
    with pytest.raises(TypeError):
        DiffusionParams.preset(1)
    assert DiffusionParams.__doc__ == "A validated fit configuration."
    assert DiffusionParams.__text_signature__ == "(request)"


# --- DiffusionModel -------------------------------------------------------------

def test_model_has_no_constructor_and_fits_from_the_class():
    with pytest.raises(TypeError):
        DiffusionModel()
    m = DiffusionModel.fit(DiffusionParams(request()), data())
    assert (m.n_features, m.n_outputs, m.n_steps, m.is_residualized) == (2, 1, 3, False)
    assert m.method == FLOW
    assert DiffusionModel.__doc__ == "A fitted conditional diffusion or flow-matching model."


def test_method_property_reads_back_through_the_request():
    default = DiffusionParams.preset("default")["method"]
    m = DiffusionModel.fit(DiffusionParams(request(method=default)), data())
    assert m.method == default


def test_fit_refusals():
    params = DiffusionParams(request())
    with pytest.raises(InvalidDataError) as e:
        DiffusionModel.fit(params, data(weight=np.ones(40, np.float32)))
    assert str(e.value) == "invalid weights: diffusion models do not support instance weights"
    with pytest.raises(InvalidDataError, match="needs labels"):
        DiffusionModel.fit(params, features())
    with pytest.raises(TypeError):
        DiffusionModel.fit(request(), data())
    with pytest.raises(TypeError):
        DiffusionModel.fit(params, np.zeros((3, 2), np.float32))
    residualized = DiffusionParams(request(residualizer=(2, _native.Params({"max_bin": 16}), 3)))
    with pytest.raises(InvalidDataError) as e:
        DiffusionModel.fit(residualized, data(rows=79))
    assert str(e.value) == ("invalid data: cross-fitted residualization needs at least 80 rows, got 79; "
                            "set `residualizer` to `None`")
    assert DiffusionModel.fit(residualized, data(rows=80)).is_residualized


def test_sample_shapes_and_refusals():
    m = DiffusionModel.fit(DiffusionParams(request()), data(outputs=2))
    s = m.sample(features(), 4, 11)
    assert s.shape == (5, 4, 2) and s.dtype == np.float32
    np.testing.assert_array_equal(m.sample(data=features(), n_samples=4, seed=11, n_steps=None), s)
    np.testing.assert_array_equal(m.sample(features(), 4, 11, 3), s)
    with pytest.raises(VelmarindError) as e:
        m.sample(features(), 0, 11)
    assert str(e.value) == "invalid parameter `n_samples`: must be at least 1"
    with pytest.raises(VelmarindError) as e:
        m.sample(features(), 5, 11, n_steps=0)
    assert str(e.value) == "n_steps must be at least 1, got 0"
    wrong = _native.DMatrix.dense(np.zeros((2, 3), np.float32), NAN, None)
    with pytest.raises(VelmarindError) as e:
        m.sample(wrong, 2, 0)
    assert str(e.value) == "dimension mismatch: sampling feature count (expected 2, got 3)"
    with pytest.raises(OverflowError):
        m.sample(features(), -1, 0)
    with pytest.raises(TypeError):
        m.sample(features(), 1.5, 0)


def test_fit_and_sample_do_not_depend_on_the_pool_size():
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import numpy as np, sys
        sys.path[:0] = %r
        from velmarind import _native
        rng = np.random.default_rng(0)
        x = rng.uniform(size=(120, 2)).astype(np.float32)
        y = (x[:, :1] + 0.1 * rng.normal(size=(120, 1))).astype(np.float32)
        p = _native.DiffusionParams.preset("default")
        p.update(num_boost_round=6, n_repeats=3, n_steps=4, training=_native.Params(p["training"]),
                 residualizer=(2, _native.Params(p["residualizer"][1]), 3))
        m = _native.DiffusionModel.fit(_native.DiffusionParams(p), _native.DMatrix.dense(x, float("nan"), {"label": y}))
        s = m.sample(_native.DMatrix.dense(x[:7], float("nan"), None), 9, 5)
        sys.stdout.write(s.tobytes().hex())
    """ % (sys.path,))
    outputs = []
    for threads in ("1", "4"):
        env = dict(__import__("os").environ, VELMARIND_NUM_THREADS=threads)
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout)
    assert outputs[0] == outputs[1] and outputs[0]


# --- Sample statistics -------------------------------------------------------------

def draws(rows=3, samples=4, outputs=2, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, samples, outputs)).astype(np.float32)


def test_statistics_shapes():
    s = draws()
    labels = np.zeros((3, 2), np.float32)
    assert _native.samples_mean(s).shape == (3, 2)
    assert _native.samples_crps(s, labels).shape == (3, 2)
    np.testing.assert_array_equal(_native.samples_crps(s, labels), _native.samples_crps(s, labels.ravel()))
    assert _native.samples_quantiles(s, [0.5]).shape == (3, 1, 2)
    assert _native.samples_quantiles(s, []).shape == (3, 0, 2)
    assert _native.samples_quantiles(samples=s, levels=(0.0, 1.0)).dtype == np.float64
    np.testing.assert_allclose(_native.samples_mean(s), s.astype(np.float64).mean(axis=1))
    q = _native.samples_quantiles(s, np.array([0.0, 0.25, 1.0]))
    np.testing.assert_allclose(q, np.quantile(s.astype(np.float64), [0.0, 0.25, 1.0], axis=1).transpose(1, 0, 2))
    assert _native.samples_mean(np.zeros((0, 3, 2), np.float32)).shape == (0, 2)


def test_statistics_refusals():
    s = draws()
    with pytest.raises(TypeError):
        _native.samples_mean(s.astype(np.float64))
    with pytest.raises(VelmarindError) as e:
        _native.samples_mean(np.zeros((4, 10), np.float32))
    assert str(e.value) == "samples must be a (rows, samples, outputs) array, got shape [4, 10]"
    with pytest.raises(TypeError) as e:
        _native.samples_mean(draws(samples=8)[:, ::2, :])
    assert str(e.value) == "samples must be a C-contiguous array"
    with pytest.raises(TypeError) as e:
        _native.samples_crps(s, np.zeros((2, 6), np.float32)[:, ::2])
    assert str(e.value) == "labels must be a C-contiguous array"
    with pytest.raises(VelmarindError) as e:
        _native.samples_crps(s, np.zeros(7, np.float32))
    assert str(e.value) == "dimension mismatch: crps labels (expected 6, got 7)"
    with pytest.raises(VelmarindError) as e:
        _native.samples_quantiles(s, [0.5, 1.5])
    assert str(e.value) == "invalid parameter `levels`: quantile levels must be in [0, 1], got 1.5"
    with pytest.raises(TypeError):
        _native.samples_quantiles(s, "0.5")
    bad = s.copy()
    bad[1, 2, 0] = np.nan
    with pytest.raises(InvalidDataError) as e:
        _native.samples_mean(bad)
    assert str(e.value) == "invalid samples: all draws must be finite"
    with pytest.raises(InvalidDataError) as e:
        _native.samples_mean(np.zeros((2, 0, 2), np.float32))
    assert str(e.value) == "invalid samples: needs at least one sample and one output, got 0 and 2"


def test_sample_output_feeds_the_statistics():
    m = DiffusionModel.fit(DiffusionParams(request()), data())
    s = m.sample(features(), 6, 2)
    labels = np.ones(5, np.float32)
    assert _native.samples_crps(s, labels).shape == (5, 1)
    assert _native.samples_quantiles(s, [0.1, 0.9]).shape == (5, 2, 1)


# --- End to end --------------------------------------------------------------------

@pytest.mark.parametrize("preset", ["default", "flow_matching"])
def test_draws_follow_the_conditional_distribution(preset):
    rng = np.random.default_rng(7)
    x = rng.uniform(size=(2000, 1)).astype(np.float32)
    y = (3 + 2 * x[:, 0] + 0.5 * rng.normal(size=2000)).astype(np.float32)
    p = DiffusionParams.preset(preset)
    p.update(num_boost_round=200, n_repeats=10, training=_native.Params(p["training"]),
             residualizer=(5, _native.Params(p["residualizer"][1]), 100))
    m = DiffusionModel.fit(DiffusionParams(p), _native.DMatrix.dense(x, NAN, {"label": y}))

    held = rng.uniform(size=(50, 1)).astype(np.float32)
    truth = (3 + 2 * held[:, 0]).astype(np.float32)
    s = m.sample(_native.DMatrix.dense(held, NAN, None), 200, 11)
    mean = _native.samples_mean(s)[:, 0]
    assert np.mean(np.abs(mean - truth) <= 0.15) >= 0.9
    assert 0.35 <= np.std(s[:, :, 0] - truth[:, None]) <= 0.65
    unconditional = np.broadcast_to(rng.choice(y, 200)[None, :, None], s.shape).copy()
    assert _native.samples_crps(s, truth).mean() < _native.samples_crps(unconditional, truth).mean()
