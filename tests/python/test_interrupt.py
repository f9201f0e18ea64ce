"""Ctrl-C during long calls: every call that hands its work to the pool
answers a signal within half a second with the handler's exception, drops
its work, and leaves the objects it used as they were."""

import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from velmarind import _native

pytestmark = pytest.mark.skipif(os.name != "posix", reason="needs POSIX signals")

NAN = float("nan")

# The child builds its objects, computes a small reference result, starts a
# timer that sends SIGINT after DELAY seconds, runs the long call, and then
# computes the reference again: the interrupted call must have changed
# nothing and left the pool usable.
CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    from velmarind import _native

    # A suite started with SIGINT ignored (`nohup ... &`) passes that on.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    NAN = float("nan")
    rng = np.random.default_rng(0)

    SETUP
    before = REFERENCE
    sent = []

    def fire():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    print("ready", flush=True)
    timer = threading.Timer(DELAY, fire)
    timer.start()
    try:
        CALL
        outcome = {"outcome": "finished"}
    except KeyboardInterrupt:
        outcome = {"outcome": "interrupted", "latency": time.monotonic() - sent[0]}
    timer.cancel()
    outcome["unchanged"] = bool(np.array_equal(before, REFERENCE, equal_nan=True))
    print(json.dumps(outcome), flush=True)
""")

FLOW = '{"flow_matching":{"path":"linear","time_sampling":"uniform","solver":"euler"}}'


def diffusion_setup(method):
    """`method` is an expression of the child."""
    return f"""
x = rng.uniform(size=(40, 2)).astype(np.float32)
y = (1 + 2 * x[:, :1]).astype(np.float32)
params = _native.DiffusionParams({{"method": {method}, "n_repeats": 2, "n_steps": 3,
    "training": _native.Params({{"max_depth": 3, "max_bin": 32}}), "num_boost_round": 5,
    "early_stopping": None, "residualizer": None, "seed": 0}})
model = _native.DiffusionModel.fit(params, _native.DMatrix.dense(x, NAN, {{"label": y}}))
rows = _native.DMatrix.dense(x[:3], NAN, None)
"""


# A model file whose step count is the largest the readers accept: sampling
# with the model's own step count would run for ever.
HOSTILE_DIFFUSION = diffusion_setup(repr(FLOW)) + """
document = json.loads(model.encode("json"))
document["n_steps"] = 2 ** 64 - 1
model = _native.DiffusionModel.decode(json.dumps(document).encode(), "json")
assert model.n_steps == 2 ** 64 - 1
"""

FOREST = """
a = rng.normal(size=30)
x = np.stack([a, np.round(2 * a) % 4, np.arange(30) % 3], axis=1).astype(np.float32)
params = _native.ForestParams({"method": '{"diffusion":{"beta_min":0.1,"beta_max":8.0}}', "n_t": 10,
    "duplicate_k": 2, "column_kinds": ["continuous", "integer", "categorical"],
    "training": _native.Params({"max_depth": 3, "max_bin": 16}), "num_boost_round": 3, "seed": 0})
model = _native.ForestModel.fit(params, _native.DMatrix.dense(x, NAN, None))
holes = _native.DMatrix.dense(np.array([[0.2, NAN, 1]], np.float32), NAN, None)
"""

# A model of many trees and a matrix large enough that one prediction call
# takes seconds.
BOOSTER = """
x = rng.normal(size=(2_000, 8)).astype(np.float32)
y = (x[:, 0] + np.sin(x[:, 1])).astype(np.float32)
train = _native.DMatrix.dense(x, NAN, {"label": y})
booster, _ = _native.train({"params": _native.Params({"max_depth": 6, "eta": 0.05}), "dtrain": train,
                            "num_boost_round": 400})
small = _native.DMatrix.dense(x[:100], NAN, None)
big = _native.DMatrix.dense(np.tile(x, (ROWS // 2_000, 1)), NAN, None)
"""

# A model file of one tree: a chain of 60,000 splits, each left child the
# next split. A row of -1s walks all of it, and its SHAP interactions cost
# the square of the depth (seconds for one row); a row of 1s stops at the
# first split.
CHAIN = """
x = rng.normal(size=(50, 2)).astype(np.float32)
booster, _ = _native.train({"params": _native.Params({"max_depth": 1}), "num_boost_round": 1,
                            "dtrain": _native.DMatrix.dense(x, NAN, {"label": x[:, 0].copy()})})
document = json.loads(booster.save("json"))
leaf = {"split_feature": 0, "split_cond": 0.0, "default_left": True, "left": -1, "right": -1,
        "leaf_value": 0.5, "sum_hess": 1.0, "split_gain": 0.0, "is_categorical": False, "cat_begin": 0, "cat_end": 0}
nodes = []
for k in range(60_000):
    nodes += [dict(leaf, split_feature=k % 2, split_cond=float(k), left=2 * k + 2, right=2 * k + 1, sum_hess=2.0), leaf]
document["trees"][0]["nodes"] = nodes + [leaf]
chain = _native.Booster.load(json.dumps(document).encode(), "json")
deep = _native.DMatrix.dense(np.full((1, 2), -1, np.float32), NAN, None)
shallow = _native.DMatrix.dense(np.ones((1, 2), np.float32), NAN, None)
"""

CASES = {
    "diffusion sample, model file of 2^64-1 steps": (
        HOSTILE_DIFFUSION, "model.sample(rows, 1, 0, None)", "model.sample(rows, 2, 0, 3)"),
    "diffusion sample, score method": (
        diffusion_setup('_native.DiffusionParams.preset("default")["method"]'), "model.sample(rows, 2, 0, 10 ** 12)", "model.sample(rows, 2, 0, 3)"),
    "forest impute, huge repaint count": (
        FOREST, "model.impute(holes, 1, (10 ** 15, 0.1), 1)", "model.impute(holes, 2, None, 1)"),
    "forest impute, many imputations": (
        FOREST, "model.impute(holes, 10 ** 7, None, 1)", "model.impute(holes, 2, None, 1)"),
    "predict values": (
        BOOSTER.replace("ROWS", "4_000_000"), "booster.predict(big, 'value', None)",
        "booster.predict(small, 'value', None)"),
    "predict contributions": (
        BOOSTER.replace("ROWS", "200_000"), "booster.predict(big, 'contribs', None)",
        "booster.predict(small, 'contribs', None)"),
    "predict interactions": (
        BOOSTER.replace("ROWS", "200_000"), "booster.predict(big, 'interactions', None)",
        "booster.predict(small, 'interactions', None)"),
    "predict interactions, one row through a deep chain tree": (
        CHAIN, "chain.predict(deep, 'interactions', None)", "chain.predict(shallow, 'interactions', None)"),
    "cross-validation": (
        BOOSTER.replace("ROWS", "2_000"),
        "_native.cv({'params': _native.Params({'max_depth': 3}), 'dtrain': train, 'num_boost_round': 10 ** 9,"
        " 'folds': _native.k_fold(2_000, 3, 0)})",
        "booster.predict(small, 'value', None)"),
    "boulevard inference fit": ("""
x = rng.uniform(-1, 1, size=(8_000, 3)).astype(np.float32)
y = (np.sin(3 * x[:, 0]) + x[:, 1]).astype(np.float32)
train = _native.DMatrix.dense(x, NAN, {"label": y})
booster, _ = _native.train({"params": _native.Params({"booster": "boulevard", "max_depth": 3, "eta": 0.5}),
                            "dtrain": train, "num_boost_round": 20})
small = _native.DMatrix.dense(x[:100], NAN, None)
""", "_native.BoulevardInference.fit(booster, train, None, 1.0, None, 0)", "booster.predict(small, 'value', None)"),
    "sample quantiles": (
        "draws = rng.normal(size=(2_000, 20_000, 1)).astype(np.float32)",
        "_native.samples_quantiles(draws, [0.5])", "_native.samples_quantiles(draws[:10], [0.5])"),
    # A long call made from a training callback runs on a pool worker and
    # shares the training's cancel token.
    "a call from a training callback": (
        BOOSTER.replace("ROWS", "4_000_000") + """
def on_round(iteration, scores):
    booster.predict(big, 'value', None)
""", "_native.train({'params': _native.Params({'max_depth': 3}), 'dtrain': train, 'num_boost_round': 10,"
     " 'on_round': on_round})", "booster.predict(small, 'value', None)"),
}

DELAY = 0.3


@pytest.mark.parametrize("name", list(CASES))
def test_a_signal_stops_a_long_call_within_half_a_second(name):
    setup, call, reference = CASES[name]
    script = CHILD.replace("SETUP", setup).replace("REFERENCE", reference).replace("CALL", call)
    script = script.replace("DELAY", repr(DELAY))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        ready, _, _ = select.select([child.stdout], [], [], 120)
        assert ready, "the child did not get ready within 120 s"
        assert child.stdout.readline().strip() == "ready"
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    outcome = json.loads(out)
    assert outcome["outcome"] == "interrupted"
    assert outcome["latency"] < 0.5
    assert outcome["unchanged"]


@contextlib.contextmanager
def sigusr1_after(seconds, handler):
    """Handles SIGUSR1 with `handler` and sends it to this process after
    `seconds`; the timer is yielded."""
    if threading.current_thread() is not threading.main_thread() or not hasattr(signal, "SIGUSR1"):
        pytest.skip("signal handlers run on the main thread only")
    previous = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGUSR1))
    timer.start()
    try:
        yield timer
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)


def test_the_exception_of_the_signal_handler_is_raised_and_the_model_still_works():
    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop()

    rng = np.random.default_rng(0)
    x = rng.uniform(size=(40, 2)).astype(np.float32)
    y = (1 + 2 * x[:, :1]).astype(np.float32)
    params = _native.DiffusionParams({
        "method": FLOW, "n_repeats": 2, "n_steps": 3,
        "training": _native.Params({"max_depth": 3, "max_bin": 32}), "num_boost_round": 5,
        "early_stopping": None, "residualizer": None, "seed": 0})
    model = _native.DiffusionModel.fit(params, _native.DMatrix.dense(x, NAN, {"label": y}))
    rows = _native.DMatrix.dense(x[:3], NAN, None)
    before = model.sample(rows, 4, 1, 5)
    with sigusr1_after(0.2, stop):
        start = time.monotonic()
        with pytest.raises(Stop):
            model.sample(rows, 1, 0, 10 ** 15)
        assert time.monotonic() - start < 0.2 + 0.5
    np.testing.assert_array_equal(model.sample(rows, 4, 1, 5), before)


def test_a_signal_whose_handler_returns_lets_the_call_finish():
    seen = []
    draws = np.random.default_rng(0).normal(size=(300, 20_000, 1)).astype(np.float32)
    with sigusr1_after(0.05, lambda signum, frame: seen.append(signum)) as timer:
        got = _native.samples_quantiles(draws, [0.25, 0.5])
        timer.join()
    assert seen == [signal.SIGUSR1]
    np.testing.assert_allclose(got[:, 1, 0], np.median(draws[:, :, 0].astype(np.float64), axis=1), rtol=1e-12)
