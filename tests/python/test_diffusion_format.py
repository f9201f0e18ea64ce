"""Saving and loading diffusion models: `DiffusionModel.encode` and
`DiffusionModel.decode` in both formats and with detection."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import ModelFormatError, VelmarindError

NAN = float("nan")
DiffusionModel = _native.DiffusionModel
UNRECOGNIZED = ("unrecognized model format: the bytes match none of the binary and JSON "
                "formats of diffusion and forest models; pass an explicit format to "
                "decode them as one")


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(40, 2)).astype(np.float32)
    y = (x[:, :1] + 0.1 * rng.normal(size=(40, 1))).astype(np.float32)
    request = {
        "method": ('{"score":{"sde":{"variance_preserving":{"beta_min":0.1,"beta_max":20.0}},'
                   '"parameterization":"noise","noise_level_feature":false,'
                   '"time_sampling":"uniform"}}'),
        "n_repeats": 2, "n_steps": 3,
        "training": _native.Params({"max_depth": 3, "max_bin": 16}),
        "num_boost_round": 4, "early_stopping": None, "residualizer": None, "seed": 0,
    }
    return DiffusionModel.fit(_native.DiffusionParams(request),
                              _native.DMatrix.dense(x, NAN, {"label": y}))


def draws(m):
    x = np.random.default_rng(1).uniform(size=(3, 2)).astype(np.float32)
    return m.sample(_native.DMatrix.dense(x, NAN, None), 4, 5)


@pytest.mark.parametrize("fmt", ["binary", "json"])
@pytest.mark.parametrize("read_as", ["given", "auto"])
def test_round_trip(model, fmt, read_as):
    data = model.encode(fmt)
    assert type(data) is bytes
    back = DiffusionModel.decode(data, fmt if read_as == "given" else "auto")
    assert type(back) is DiffusionModel
    assert back.encode(fmt) == data
    assert back.encode("binary") == model.encode("binary")
    assert (back.method, back.n_steps, back.n_features, back.n_outputs, back.is_residualized) == (
        model.method, model.n_steps, model.n_features, model.n_outputs, model.is_residualized)
    np.testing.assert_array_equal(draws(back), draws(model))


def test_docstrings():
    assert DiffusionModel.encode.__text_signature__ == "($self, format)"
    assert DiffusionModel.encode.__doc__ == "The model encoded in `format`."
    assert DiffusionModel.decode.__text_signature__ == "(data, format)"
    assert DiffusionModel.decode.__doc__ == 'Decodes a model in `format` (`"auto"` detects it from the bytes).'


@pytest.mark.parametrize("data", [b"", b"{", b"  {  \n", b"{ 1}", b"\x0b{\"method\": 1}", b"[1]", b"VLD"])
def test_auto_refuses_what_it_cannot_recognize(data):
    with pytest.raises(ModelFormatError) as e:
        DiffusionModel.decode(data, "auto")
    assert str(e.value) == UNRECOGNIZED


def test_detected_but_refused(model):
    with pytest.raises(ModelFormatError, match=r"^missing field `method` at line 1 column 3$"):
        DiffusionModel.decode(b"{ }", "auto")
    with pytest.raises(ModelFormatError, match="^trailing characters"):
        DiffusionModel.decode(b"{ } x", "auto")
    # Form feed counts as whitespace for detection, not for the JSON reader.
    with pytest.raises(ModelFormatError):
        DiffusionModel.decode(b"\x0c" + model.encode("json"), "auto")
    booster, _ = _native.train({"params": _native.Params({}), "num_boost_round": 1, "dtrain": _native.DMatrix.dense(
        np.ones((4, 1), np.float32), NAN, {"label": np.arange(4, dtype=np.float32)})})
    with pytest.raises(ModelFormatError, match=r"^model format error: invalid diffusion model header$"):
        DiffusionModel.decode(booster.save("binary"), "auto")


def test_argument_refusals(model):
    for fmt in ["auto", "JSON", "ubjson"]:
        with pytest.raises(ValueError) as e:
            model.encode(fmt)
        assert str(e.value) == f'unknown model format "{fmt}"; expected "binary" or "json"'
    with pytest.raises(ValueError):
        DiffusionModel.decode(model.encode("json"), "Json")
    for data in [bytearray(model.encode("binary")), memoryview(model.encode("binary"))]:
        with pytest.raises(TypeError):
            DiffusionModel.decode(data, "binary")

    class Sub(bytes):
        pass
    assert DiffusionModel.decode(Sub(model.encode("binary")), "binary").n_steps == model.n_steps
    with pytest.raises(TypeError):
        DiffusionModel.decode(model.encode("binary"), 1)


def test_damaged_file_is_a_model_format_error(model):
    data = model.encode("binary")
    with pytest.raises(ModelFormatError, match="^model format error: zstd"):
        DiffusionModel.decode(data[:-3], "binary")
    with pytest.raises(ModelFormatError):
        DiffusionModel.decode(model.encode("json").replace(b'"n_steps": 3', b'"n_steps": 0'), "json")
    assert issubclass(ModelFormatError, VelmarindError)
