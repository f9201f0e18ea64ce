"""The forest generator classes: `ForestParams` requests and presets, and
`ForestModel` fitting, sampling, imputation, encoding and decoding."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import (IncompatibleModelError, InvalidDataError, ModelFormatError,
                                   VelmarindError)

NAN = float("nan")
ForestParams = _native.ForestParams
ForestModel = _native.ForestModel
DIFFUSION = '{"diffusion":{"beta_min":0.1,"beta_max":8.0}}'


def request(**change):
    r = {
        "method": DIFFUSION,
        "n_t": 3,
        "duplicate_k": 2,
        "column_kinds": ["continuous", "integer", "categorical"],
        "training": _native.Params({"max_depth": 3, "max_bin": 16}),
        "num_boost_round": 3,
        "seed": 0,
    }
    r.update(change)
    return r


def table(rows=30, labels=None):
    rng = np.random.default_rng(0)
    a = rng.normal(size=rows)
    x = np.stack([a, np.round(2 * a) % 4, np.arange(rows) % 3], axis=1).astype(np.float32)
    info = None if labels is None else {"label": np.asarray(labels, np.float32)}
    return _native.DMatrix.dense(x, NAN, info)


@pytest.fixture(scope="module")
def model():
    return ForestModel.fit(ForestParams(request()), table(labels=np.arange(30) % 2))


@pytest.fixture(scope="module")
def flow():
    return ForestModel.fit(ForestParams(request(method='"flow"', column_kinds=None)), table())


def test_presets():
    flow_preset = ForestParams.preset("forest_flow")
    assert list(flow_preset) == ["method", "n_t", "duplicate_k", "column_kinds", "training",
                                 "num_boost_round", "seed"]
    assert flow_preset["method"] == '"flow"'
    assert (flow_preset["n_t"], flow_preset["duplicate_k"], flow_preset["num_boost_round"],
            flow_preset["seed"], flow_preset["column_kinds"]) == (50, 100, 100, 0, None)
    training = flow_preset["training"]
    assert (training["max_depth"], training["lambda"], training["tree_method"]) == (7, 0.0, "hist")
    assert ForestParams.preset("forest_diffusion")["method"] == DIFFUSION
    flow_preset["training"] = _native.Params(training)
    ForestParams(flow_preset)
    with pytest.raises(ValueError) as e:
        ForestParams.preset("Forest_flow")
    assert str(e.value) == 'unknown forest preset "Forest_flow"; expected "forest_flow" or "forest_diffusion"'
    assert ForestParams.__doc__ == "A validated fit configuration."
    assert ForestParams.preset.__doc__.startswith('The preset `name` (`"forest_flow"`')


@pytest.mark.parametrize("name", ["forest_flow", "forest_diffusion"])
def test_presets_are_accepted_unchanged(name):
    preset = ForestParams.preset(name)
    ForestParams(preset)
    # Its training dict is the configuration it came from.
    assert _native.Params(preset["training"]).to_dict() == preset["training"]


def test_training_dict_fits_as_its_params_does():
    training = ForestParams.preset("forest_flow")["training"]
    small = request(method='"flow"', column_kinds=None, training=dict(training, max_depth=3))
    wrapped = dict(small, training=_native.Params(small["training"]))
    a, b = (ForestModel.fit(ForestParams(r), table()) for r in (small, wrapped))
    assert a.encode("binary") == b.encode("binary")


@pytest.mark.parametrize("change, error, message", [
    ({"n_t": 1}, VelmarindError, "invalid parameter `n_t`: needs at least 2 noise levels, got 1"),
    ({"training": 3}, TypeError, "failed to extract field ForestRequest.training"),
    ({"training": {"max_dept": 3}}, VelmarindError, "unknown parameter `max_dept` (did you mean `max_depth`?)"),
    ({"duplicate_k": 0}, VelmarindError, "duplicate_k must be at least 1, got 0"),
    ({"num_boost_round": 0}, VelmarindError, "num_boost_round must be at least 1, got 0"),
    ({"column_kinds": ["Categorical"]}, VelmarindError,
     'invalid column kind "Categorical"; expected "continuous", "integer" or "categorical"'),
    ({"column_kinds": "categorical"}, TypeError, "failed to extract field ForestRequest.column_kinds"),
    ({"method": '{"diffusion":{"beta_min":8,"beta_max":0.1}}'}, VelmarindError,
     "invalid parameter `method`: the minimum (8) must be below the maximum (0.1)"),
])
def test_request_refusals(change, error, message):
    with pytest.raises(error) as e:
        ForestParams(request(**change))
    assert str(e.value) == message


def test_method_text_refusal():
    with pytest.raises(VelmarindError) as e:
        ForestParams(request(method='{"diffusion":{"beta_min":0.1}}'))
    assert str(e.value).startswith(
        'invalid forest method {"diffusion":{"beta_min":0.1}}: missing field `beta_max`')


def test_sampling(model, flow):
    values, labels = flow.sample(5, 0)
    assert values.shape == (5, 3) and values.dtype == np.float32 and labels is None
    values, labels = model.sample(5, 0)
    assert values.shape == (5, 3) and labels.shape == (5,) and labels.dtype == np.float32
    assert set(labels) <= {0.0, 1.0}
    np.testing.assert_array_equal(model.classes, [0.0, 1.0])
    assert flow.classes.dtype == np.float64 and flow.classes.shape == (0,)
    assert (model.n_t, model.n_columns, model.method) == (3, 3, DIFFUSION)
    # Both zeros name the class 0.
    values, labels = model.sample_for_labels(np.array([1, 0, -0.0], np.float32), 3)
    np.testing.assert_array_equal(labels, [1, 0, 0])
    with pytest.raises(TypeError):
        model.sample_for_labels(np.array([1.0]), 3)
    with pytest.raises(TypeError) as info:
        model.sample_for_labels(np.array([1, 0, 1, 0], np.float32)[::2], 3)
    assert str(info.value) == "labels must be a C-contiguous array"
    with pytest.raises(IncompatibleModelError):
        flow.sample_for_labels(np.array([1], np.float32), 3)
    with pytest.raises(InvalidDataError, match="was not a training class"):
        model.sample_for_labels(np.array([0.5], np.float32), 3)
    with pytest.raises(VelmarindError, match="^invalid parameter `n_rows`: must be at least 1$"):
        model.sample(0, 3)


def test_impute(model, flow):
    x = np.array([[0.2, NAN, 1], [NAN, NAN, NAN]], np.float32)
    data = _native.DMatrix.dense(x, NAN, {"label": np.array([0, 1], np.float32)})
    out = model.impute(data, 2, None, 1)
    assert out.shape == (2, 2, 3) and out.dtype == np.float32
    assert out[0, 0, 2] == 1 and out[1, 0, 2] == 1
    np.testing.assert_array_equal(out, model.impute(data, 2, (1, 0.5), 1))
    with pytest.raises(VelmarindError) as e:
        model.impute(data, 2, (0, 0.5), 1)
    assert str(e.value) == "repaint.resample must be at least 1, got 0"
    with pytest.raises(VelmarindError) as e:
        model.impute(data, 2, (1, 1.5), 1)
    assert str(e.value) == "invalid parameter `repaint.jump`: must be in (0, 1], got 1.5"
    with pytest.raises(IncompatibleModelError):
        flow.impute(data, 1, None, 1)
    seen = _native.DMatrix.dense(np.array([[0.2, 1, 7]], np.float32), NAN, {"label": np.zeros(1, np.float32)})
    with pytest.raises(InvalidDataError, match="column 2 has category 7, unseen in training"):
        model.impute(seen, 1, None, 1)


def test_encode_decode(model, flow):
    for m in [model, flow]:
        for fmt in ["binary", "json"]:
            data = m.encode(fmt)
            back = ForestModel.decode(data, "auto")
            assert back.encode("binary") == m.encode("binary")
            assert (back.n_t, back.n_columns, back.method) == (m.n_t, m.n_columns, m.method)
            np.testing.assert_array_equal(back.classes, m.classes)
            np.testing.assert_array_equal(back.sample(4, 2)[0], m.sample(4, 2)[0])
    with pytest.raises(ModelFormatError, match="^model format error: invalid forest model header$"):
        ForestModel.decode(b"VLDM" + b"\0" * 20, "auto")
    with pytest.raises(ModelFormatError, match="unrecognized model format"):
        ForestModel.decode(b"\x0b{}", "auto")
    with pytest.raises(ValueError):
        model.encode("auto")
    with pytest.raises(ModelFormatError, match=r"needs at least 2 noise levels, got 1 at line 3"):
        ForestModel.decode(flow.encode("json").replace(b'"n_t": 3', b'"n_t": 1'), "json")
    assert ForestModel.sample.__text_signature__ == "($self, n_rows, seed)"
    assert ForestModel.impute.__text_signature__ == "($self, data, n_imputations, repaint, seed)"
    assert ForestModel.__doc__ == "A fitted ForestFlow / ForestDiffusion model."
    with pytest.raises(TypeError):
        ForestModel()


def test_fit_refusals():
    with pytest.raises(InvalidDataError, match="forest models do not support instance weights"):
        ForestModel.fit(ForestParams(request()), _native.DMatrix.dense(
            np.ones((3, 3), np.float32), NAN, {"weight": np.ones(3, np.float32)}))
    with pytest.raises(VelmarindError, match=r"column_kinds \(expected 2, got 3\)"):
        ForestModel.fit(ForestParams(request()), _native.DMatrix.dense(np.ones((3, 2), np.float32), NAN, None))
