"""The target encoder classes: settings and their refusals, fitting,
transform, single lookups and the JSON bytes."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import InvalidDataError, ModelFormatError, VelmarindError

NAN = float("nan")
SETTINGS = dict(prior_weight=1.0, prior=0.5, permutations=2, seed=3, target="regression")


def matrix(rows=60, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3)).astype(np.float32)
    x[:, 0] = rng.integers(0, 5, size=rows)
    y = (x[:, 0] > 2).astype(np.float32)
    return _native.DMatrix.dense(x, NAN, {"label": y, "categorical": [0]})


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        _native.OrderedTargetEncoder(1.0, None, 1, 0, "regression")
    settings = dict(SETTINGS)
    del settings["prior"]
    with pytest.raises(TypeError):
        _native.OrderedTargetEncoder(**settings)
    _native.OrderedTargetEncoder(**dict(SETTINGS, prior=None))


@pytest.mark.parametrize("change, message", [
    ({"prior_weight": 0.0}, "invalid parameter `prior_weight`: must be > 0, got 0"),
    ({"prior_weight": -1}, "invalid parameter `prior_weight`: must be > 0, got -1"),
    ({"prior_weight": NAN}, "invalid parameter `prior_weight`: must be > 0, got NaN"),
    ({"prior": 1e39}, "invalid parameter `prior`: must be finite and within the f32 range, got "
                      "1000000000000000000000000000000000000000"),
    ({"permutations": 0}, "invalid parameter `permutations`: must be >= 1, got 0"),
    ({"target": "Binary"}, 'target must be "regression" or "binary", got "Binary"'),
])
def test_setting_refusals(change, message):
    with pytest.raises(VelmarindError) as e:
        _native.OrderedTargetEncoder(**dict(SETTINGS, **change))
    assert str(e.value) == message


def test_setting_bounds_accepted():
    _native.OrderedTargetEncoder(**dict(SETTINGS, prior=3.4028234663852886e38, prior_weight=5e-324))


def test_fit_transform_and_lookups():
    d = matrix()
    enc = _native.OrderedTargetEncoder(**SETTINGS)
    encoded, fitted = enc.fit_transform(d, [0])
    assert isinstance(encoded, _native.DMatrix)
    assert encoded.categorical == []
    assert fitted.columns == [0]
    assert fitted.prior == 0.5
    assert fitted.encoding(1, 0) is None
    assert fitted.encoding(0, 99) == 0.5
    seen = fitted.encoding(0, 4)
    assert seen != 0.5
    again = fitted.transform(d)
    assert again.categorical == []
    with pytest.raises(VelmarindError) as e:
        fitted.transform(_native.DMatrix.dense(np.zeros((2, 4), np.float32), NAN, {"categorical": [0]}))
    assert str(e.value) == "dimension mismatch: target encoder feature count (expected 3, got 4)"


def test_fit_transform_label_argument():
    d = matrix()
    enc = _native.OrderedTargetEncoder(**SETTINGS)
    with pytest.raises(VelmarindError) as e:
        enc.fit_transform(d, [0], np.zeros(59, np.float32))
    assert str(e.value) == "dimension mismatch: target statistics labels (expected 60, got 59)"
    label = np.zeros(60, np.float32)
    label[2] = NAN
    with pytest.raises(InvalidDataError) as e:
        enc.fit_transform(d, [0], label)
    assert str(e.value) == "invalid labels: ordered target statistics need finite labels"
    with pytest.raises(TypeError) as e:
        enc.fit_transform(d, [0], np.zeros(120, np.float32)[::2])
    assert str(e.value) == "label must be a C-contiguous array"
    with pytest.raises(TypeError):
        enc.fit_transform(d, "0")
    with pytest.raises(VelmarindError) as e:
        enc.fit_transform(d, [0, 0])
    assert str(e.value) == "invalid parameter `columns`: column 0 is listed twice"
    _, fitted = enc.fit_transform(d, [0], label=np.full(60, 7.0, np.float32))
    assert 6 < fitted.encoding(0, 1) < 7  # fitted on the given labels, not the matrix's


def test_encode_decode_round_trip():
    d = matrix()
    _, fitted = _native.OrderedTargetEncoder(**SETTINGS).fit_transform(d, [0])
    data = fitted.encode()
    assert isinstance(data, bytes) and data.startswith(b'{"n_cols":3,"prior":0.5,"columns":[{"column":0,')
    back = _native.FittedTargetEncoder.decode(data)
    assert back.prior == fitted.prior and back.columns == fitted.columns
    assert all(back.encoding(0, c) == fitted.encoding(0, c) for c in range(6))
    assert back.encode() == data
    assert _native.FittedTargetEncoder.decode(data[:-1] + b',"more":1}').columns == [0]


@pytest.mark.parametrize("data, message", [
    (b'{"n_cols":2,"prior":0,"columns":[]}', "model format error: target encoder: no encoded columns"),
    (b'{"n_cols":2,"prior":0,"columns":[[1,[1,1],[0,0]]]}',
     "model format error: target encoder: categories must be strictly ascending"),
    (b'{"n_cols":2,"columns":[]}', "missing field `prior` at line 1 column 25"),
    (b'{"n_cols":2,"prior":0,"columns":[]} x', "trailing characters at line 1 column 37"),
])
def test_decode_refusals(data, message):
    with pytest.raises(ModelFormatError) as e:
        _native.FittedTargetEncoder.decode(data)
    assert str(e.value) == message


def test_decode_takes_bytes_only():
    for wrong in (bytearray(b"{}"), memoryview(b"{}"), "{}"):
        with pytest.raises(TypeError) as e:
            _native.FittedTargetEncoder.decode(wrong)
        assert "while processing 'data'" in e.value.__notes__
    with pytest.raises(TypeError):
        _native.FittedTargetEncoder()
