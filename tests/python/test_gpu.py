"""GpuModel and Booster.to_gpu: device parsing, availability, resident models
on the WebGPU device (predictions bit-identical to the Booster's), and
training with device "wgpu". Device tests skip, with the reason, where no
WebGPU adapter is available."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import VelmarindError

Booster = _native.Booster
DMatrix = _native.DMatrix
GpuModel = _native.GpuModel
Params = _native.Params
NAN = float("nan")

WGPU = GpuModel.available("wgpu")


def unavailable_reason():
    """Why WebGPU prediction is unavailable: the context's stored failure or
    addition-order note, as building a resident model reports it."""
    x = np.zeros((8, 1), dtype=np.float32)
    booster, _ = _native.train({"params": Params({}), "dtrain": DMatrix.dense(x, NAN, {"label": x[:, 0]}),
                                "num_boost_round": 1})
    try:
        booster.to_gpu("wgpu")
    except VelmarindError as e:
        return f"no WebGPU device: {e}"
    return "WebGPU is available"


needs_wgpu = pytest.mark.skipif(not WGPU, reason=unavailable_reason() if not WGPU else "")


def dataset(rows=400, seed=0, classes=None):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 5)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    y = np.nan_to_num(2 * x[:, 0] - x[:, 1]) + 0.1 * rng.normal(size=rows)
    if classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    return x, y.astype(np.float32)


def fit(params=None, rounds=6, classes=None, rows=400, **extra):
    x, y = dataset(rows=rows, classes=classes)
    booster, _ = _native.train({"params": Params({"max_depth": 3, **(params or {})}),
                                "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": rounds,
                                **extra})
    return booster, DMatrix.dense(x, NAN, {})


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


@pytest.mark.parametrize("device", [None, "metal", "wgpu", "cuda", "gpu", "cuda:3"])
def test_available_and_device_name(device):
    answer = GpuModel.available(device)
    assert isinstance(answer, bool)
    name = GpuModel.device_name(device)
    if device in ("metal", "cuda", "gpu", "cuda:3"):
        assert answer is False
        assert name is None
    else:  # None is WebGPU off macOS
        assert answer == WGPU
        if WGPU:
            assert isinstance(name, str) and name


@pytest.mark.parametrize("device", ["cpu", "Metal", "cuda:", "wgpu "])
def test_unknown_devices_are_refused(device):
    expected = f'unknown GPU device "{device}"; expected "metal", "wgpu", "cuda" or "cuda:<ordinal>"'
    for call in (GpuModel.available, GpuModel.device_name):
        with pytest.raises(VelmarindError) as e:
            call(device)
        assert str(e.value) == expected
    booster, _ = fit(rounds=1)
    with pytest.raises(VelmarindError, match="unknown GPU device"):
        booster.to_gpu(device)


def test_wrong_argument_types():
    with pytest.raises(TypeError) as e:
        GpuModel.available(3)
    assert "while processing 'device'" in getattr(e.value, "__notes__", [])
    with pytest.raises(TypeError):
        GpuModel()


def test_to_gpu_refusals():
    booster, _ = fit(rounds=1)
    with pytest.raises(VelmarindError) as e:
        booster.to_gpu("cuda:1")
    assert str(e.value) == ('CUDA GPU prediction (device "cuda:1") is unavailable: this library has no CUDA '
                            'backend (it predicts on GPUs with "wgpu" and "metal")')
    with pytest.raises(VelmarindError, match="no system default Metal device"):
        booster.to_gpu("metal")
    if not WGPU:
        with pytest.raises(VelmarindError, match="GPU backend error: "):
            booster.to_gpu("wgpu")


def test_metal_training_passes_validation_then_fails_without_a_device():
    # A machine without Metal: the parameters are accepted, the run's
    # preparation reports the context's failure, every time.
    for _ in range(2):
        with pytest.raises(VelmarindError) as e:
            fit({"device": "metal"}, rounds=1)
        assert str(e.value) == "GPU backend error: no system default Metal device"


@needs_wgpu
def test_resident_predictions_equal_the_boosters():
    booster, data = fit()
    gpu = booster.to_gpu(None)
    assert gpu.device == "wgpu"
    for kind in ("value", "margin"):
        got = gpu.predict(data, kind)
        assert got.shape == (400,)
        assert got.dtype == np.float32
        assert np.array_equal(bits(got), bits(booster.predict(data, kind)))
    rounds = booster.num_boosted_rounds
    for rng in [(0, 0), (0, rounds), (2, 0), (1, 3)]:
        assert np.array_equal(bits(gpu.predict(data, "margin", rng)),
                              bits(booster.predict(data, "margin", rng)))
    assert np.array_equal(bits(gpu.predict(data, "margin", (0, 0))), bits(gpu.predict(data, "margin", (0, rounds))))
    with pytest.raises(ValueError) as e:
        gpu.predict(data, "margins")
    assert str(e.value) == 'unknown prediction kind "margins"'


@needs_wgpu
@pytest.mark.parametrize("objective, width", [("multi:softprob", 3), ("multi:softmax", 1)])
def test_multiclass_shapes(objective, width):
    booster, data = fit({"objective": objective, "num_class": 3}, classes=3)
    gpu = booster.to_gpu("wgpu")
    value = gpu.predict(data, "value")
    assert value.shape == ((400, 3) if width == 3 else (400,))
    assert np.array_equal(bits(value), bits(booster.predict(data, "value")))
    assert gpu.predict(data, "margin").shape == (400, 3)


@needs_wgpu
def test_best_iteration_is_the_default_range():
    x, y = dataset()
    dtrain = DMatrix.dense(x[:300], NAN, {"label": y[:300]})
    dvalid = DMatrix.dense(x[300:], NAN, {"label": y[300:]})
    booster, _ = _native.train({"params": Params({"max_depth": 3, "eta": 1.0}), "dtrain": dtrain,
                                "num_boost_round": 30, "evals": [(dvalid, "valid")],
                                "early_stopping_rounds": 2})
    assert booster.best_iteration is not None
    gpu = booster.to_gpu("wgpu")
    assert np.array_equal(bits(gpu.predict(dvalid, "margin")), bits(booster.predict(dvalid, "margin")))


@needs_wgpu
def test_training_on_wgpu_writes_the_cpus_model():
    params = {"max_depth": 4, "max_bin": 32, "eta": 0.3}
    cpu, _ = fit(params, rows=20000, rounds=3)
    gpu, _ = fit({**params, "device": "wgpu"}, rows=20000, rounds=3)
    assert gpu.save("binary") == cpu.save("binary")


def test_a_missing_wgpu_package_is_asked_for():
    """Without the `wgpu` package (hidden from the import system in the
    child) and with nothing on the loader's search path, the WebGPU backend
    names the package to install; no path of the build machine stands in."""
    code = textwrap.dedent("""
        import sys
        sys.modules["wgpu"] = None  # find_spec answers None, as if not installed
        import numpy as np
        from velmarind import _native
        x = np.zeros((8, 1), dtype=np.float32)
        assert not _native.GpuModel.available("wgpu")
        try:
            _native.train({"params": _native.Params({"device": "wgpu"}),
                           "dtrain": _native.DMatrix.dense(x, float("nan"), {"label": x[:, 0]}),
                           "num_boost_round": 1})
        except Exception as error:
            print(type(error).__name__, error)
    """)
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    child = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert "install the `wgpu` package" in child.stdout, child.stdout
