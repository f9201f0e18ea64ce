"""Every split of a trained tree sends training rows both ways, also when
row weights span forty orders of magnitude and the rounding residues of
histogram subtraction outweigh real rows: every leaf is reached by a
training row, and growth without a depth limit ends."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velmarind import _native

DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def residue_data(seed=11, rows=2000, missing=False, categorical=False, targets=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    weight = (10.0 ** rng.uniform(-20, 20, size=rows)).astype(np.float32)
    if missing:
        x[rng.random(size=x.shape) < 0.3] = np.nan
    info = {"weight": weight}
    if categorical:
        x[:, 1] = np.floor(np.abs(x[:, 1]) * 4)
        x[:, 2] = np.floor(np.abs(x[:, 2]) * 1.5)
        info["feature_types"] = ["q", "c", "c", "q"]
    info["label"] = np.nan_to_num(x[:, :targets]).copy() if targets > 1 else np.nan_to_num(x[:, 0]).copy()
    return DMatrix.dense(x, NAN, info)


def unreached_leaves(booster, dtrain):
    trees = json.loads(booster.save("json"))["trees"]
    reached = np.asarray(booster.predict_leaf(dtrain)).reshape(dtrain.num_row, -1)
    out = []
    for t, tree in enumerate(trees):
        leaves = {i for i, node in enumerate(tree["nodes"]) if node["left"] == -1}
        out += [(t, leaf) for leaf in sorted(leaves - set(reached[:, t].tolist()))]
    return out


LOSSGUIDE = {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 4096}
GROWERS = [
    pytest.param({"max_depth": 40}, {}, id="depth-wise"),
    pytest.param(LOSSGUIDE, {}, id="loss-guided"),
    pytest.param({**LOSSGUIDE, "nthread": 1}, {}, id="loss-guided, one thread"),
    pytest.param({"max_depth": 40, "min_child_weight": 0}, {"missing": True}, id="missing values, no minimum"),
    pytest.param({"max_depth": 40}, {"categorical": True}, id="categorical"),
    pytest.param({**LOSSGUIDE, "path_smooth": 1.0}, {"missing": True}, id="path smoothing"),
    pytest.param({"max_depth": 40, "extra_trees": True}, {"missing": True}, id="extremely randomised"),
    pytest.param({**LOSSGUIDE, "use_quantized_grad": True}, {"missing": True}, id="quantised gradients"),
    pytest.param({"max_depth": 40, "toad_penalty_feature": 0.1, "toad_penalty_threshold": 0.1}, {},
                 id="reuse penalties"),
    pytest.param({"tree_method": "exact", "max_depth": 40}, {"missing": True}, id="exact"),
    pytest.param({"tree_method": "exact", "max_depth": 40}, {"categorical": True, "missing": True},
                 id="exact, categorical"),
    pytest.param({"tree_method": "approx", "max_depth": 40, "max_bin": 64}, {}, id="approx"),
    pytest.param({"grow_policy": "symmetric", "max_depth": 16}, {"missing": True}, id="symmetric"),
    pytest.param({"multi_strategy": "multi_output_tree", "max_depth": 40}, {"targets": 2}, id="vector leaves"),
    pytest.param({"multi_strategy": "multi_output_tree", **LOSSGUIDE}, {"targets": 2, "categorical": True},
                 id="vector leaves, loss-guided, categorical"),
    pytest.param({"max_depth": 40, "device": "wgpu"}, {"missing": True}, id="wgpu"),
]


@pytest.mark.parametrize("params, data", GROWERS)
def test_every_leaf_is_reached_by_a_training_row(params, data):
    if params.get("device") == "wgpu" and not _native.GpuModel.available("wgpu"):
        pytest.skip("no WebGPU device")
    dtrain = residue_data(**data)
    booster, _ = _native.train({"params": Params(params), "dtrain": dtrain, "num_boost_round": 2})
    assert unreached_leaves(booster, dtrain) == []


def test_growth_without_a_depth_limit_ends():
    """Weights of 10^-20 .. 10^20 (and 10^-30 .. 10^30) once made growth
    without a depth limit split residues for ever, until memory ran out."""
    code = textwrap.dedent("""
        import resource, numpy as np
        from velmarind import _native
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        for span in (20, 30):
            r = np.random.default_rng(1)
            x = r.normal(size=(2000, 4)).astype(np.float32)
            w = (10.0 ** r.uniform(-span, span, size=2000)).astype(np.float32)
            d = _native.DMatrix.dense(x, float("nan"), {"label": x[:, 0].copy(), "weight": w})
            for params in ({"max_depth": 0}, {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 65536}):
                b, _ = _native.train({"params": _native.Params(params), "dtrain": d, "num_boost_round": 2})
                assert b.num_trees == 2
        print("ended")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "VELMARIND_NUM_THREADS": "2"})
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ended"
