"""Checks an installed velmarind from outside the source tree (run by
scripts/packaging_check.sh in a fresh venv):

    check_install.py without-wgpu   the WebGPU backend names the package
                                    that it lacks
    check_install.py with-wgpu      a model trained on the WebGPU device is
                                    the CPU's, bit for bit

The last line printed is what the packaging suite reports.
"""

import os
import sys

import numpy as np

import velmarind
from velmarind import _native


def train(device):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 5)).astype(np.float32)
    y = (2 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=len(x))).astype(np.float32)
    params = {"max_depth": 4, "max_bin": 32, "eta": 0.3, "device": device}
    booster, _ = _native.train({"params": _native.Params(params),
                                "dtrain": _native.DMatrix.dense(x, float("nan"), {"label": y}),
                                "num_boost_round": 3})
    return booster.save("binary")


def main(mode):
    module = os.path.abspath(_native.__file__)
    site = os.path.join(os.path.abspath(sys.prefix), "lib")
    assert module.startswith(site) and "site-packages" in module, f"not the installed module: {module}"
    if mode == "without-wgpu":
        assert not _native.GpuModel.available("wgpu")
        try:
            train("wgpu")
        except velmarind.VelmarindError as error:
            assert "install the `wgpu` package" in str(error), str(error)
        else:
            raise AssertionError("training on wgpu without the wgpu package succeeded")
        print("installed", velmarind.__version__, "without wgpu: the backend asks for the package")
    else:
        assert _native.GpuModel.available("wgpu"), "the WebGPU device is unavailable"
        assert train("wgpu") == train("cpu"), "the model trained on wgpu differs from the CPU's"
        print("installed", velmarind.__version__, "with wgpu on", _native.GpuModel.device_name("wgpu") + ":",
              "trained bit-equal to the CPU")


if __name__ == "__main__":
    main(sys.argv[1])
