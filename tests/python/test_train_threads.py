"""Where training runs: Ctrl-C stops it within a round plus 50 ms, training
from inside a callback runs inline, forked children train on pools of their
own, and concurrent Python threads train side by side."""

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

from forking import in_child

DMatrix = _native.DMatrix
Params = _native.Params
train = _native.train
NAN = float("nan")


def data(rows=200, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 5)).astype(np.float32)
    y = (x[:, 0] - 2 * x[:, 1] + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return DMatrix.dense(x, NAN, {"label": y})


def request(dtrain, rounds=5, **extra):
    return {"params": Params({"max_depth": 3}), "dtrain": dtrain, "num_boost_round": rounds, **extra}


# --- Ctrl-C -------------------------------------------------------------------------

INTERRUPTED_CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    from velmarind import _native

    # A suite started with SIGINT ignored (`nohup ... &`) passes that on.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    rng = np.random.default_rng(0)
    x = rng.normal(size=(60_000, 20)).astype(np.float32)
    y = (x[:, 0] + rng.normal(size=60_000)).astype(np.float32)
    dtrain = _native.DMatrix.dense(x, float("nan"), {"label": y})
    rounds = []

    def on_round(iteration, scores):
        rounds.append(time.monotonic())
        if len(rounds) == 3:
            print("training", flush=True)

    try:
        _native.train({"params": _native.Params(PARAMS), "dtrain": dtrain,
                       "num_boost_round": 100_000, "on_round": on_round})
    except KeyboardInterrupt:
        done = time.monotonic()
        gaps = [b - a for a, b in zip(rounds, rounds[1:])]
        print(f"interrupted {done!r} {max(gaps)!r} {len(rounds)}", flush=True)
        sys.exit(0)
    print("finished", flush=True)
    sys.exit(1)
""")


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="needs POSIX signals")
@pytest.mark.parametrize("params", [{"max_depth": 8}, {"max_depth": 8, "nthread": 2}])
def test_ctrl_c_stops_training_within_a_round_plus_50_ms(params):
    script = INTERRUPTED_CHILD.replace("PARAMS", repr(params))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "VELMARIND_NUM_THREADS": "2"})
    try:
        ready, _, _ = select.select([child.stdout], [], [], 60)
        assert ready, "the child did not start training within 60 s"
        assert child.stdout.readline().strip() == "training"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out
    word, done, longest_round, _ = out.split()
    assert word == "interrupted"
    # one round plus the 50 ms poll, with room for a loaded machine
    assert float(done) - sent < float(longest_round) + 0.05 + 0.25


def test_a_signal_handler_exception_is_raised_by_train():
    if threading.current_thread() is not threading.main_thread() or not hasattr(signal, "SIGUSR1"):
        pytest.skip("signal handlers run on the main thread only")

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGUSR1, handler)
    rounds = []

    def on_round(iteration, scores):
        rounds.append(iteration)
        if iteration == 1:
            os.kill(os.getpid(), signal.SIGUSR1)

    try:
        with pytest.raises(Stop):
            train(request(data(), rounds=10_000, on_round=on_round))
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert 2 <= len(rounds) < 10_000


# --- nested training -----------------------------------------------------------------

@pytest.mark.parametrize("outer_params", [{"max_depth": 2}, {"max_depth": 2, "nthread": 2}])
def test_training_from_inside_on_round_returns_normally(outer_params):
    dtrain = data()
    inner = []

    def on_round(iteration, scores):
        booster, best = train(request(dtrain, rounds=3))
        inner.append(booster.num_boosted_rounds)

    outer, _ = train({"params": Params(outer_params), "dtrain": dtrain, "num_boost_round": 3,
                      "on_round": on_round})
    assert inner == [3, 3, 3] and outer.num_boosted_rounds == 3
    alone, _ = train(request(dtrain, rounds=3))
    nested, _ = train(request(dtrain, rounds=3, on_round=lambda *a: train(request(dtrain, rounds=1)) and None))
    np.testing.assert_array_equal(nested.predict(dtrain, "value"), alone.predict(dtrain, "value"))


def test_an_exception_of_a_nested_training_reaches_the_outer_caller():
    dtrain = data()

    def inner_round(iteration, scores):
        raise LookupError("inner")

    def outer_round(iteration, scores):
        train(request(dtrain, on_round=inner_round))

    with pytest.raises(LookupError, match="inner"):
        train(request(dtrain, on_round=outer_round))


# --- threads and forks ----------------------------------------------------------------

def test_python_threads_train_concurrently_with_identical_results():
    dtrain = data(400)
    expected = train(request(dtrain, rounds=8))[0].predict(dtrain, "value")
    results = [None] * 4

    def work(i):
        results[i] = train(request(dtrain, rounds=8, on_round=lambda *a: None))[0].predict(dtrain, "value")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    for r in results:
        np.testing.assert_array_equal(r, expected)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_forked_child_trains_after_its_parent_trained():
    dtrain = data(2000)
    expected = train(request(dtrain, rounds=6))[0].predict(dtrain, "value")

    def child():
        rounds = []
        booster, _ = train(request(dtrain, rounds=6, on_round=lambda it, s: rounds.append(it)))
        same = np.array_equal(booster.predict(dtrain, "value"), expected)
        grandchild = in_child(lambda: 0 if train(request(dtrain, rounds=2))[0].num_trees == 2 else 1)
        return 0 if same and rounds == list(range(6)) and grandchild == 0 else 1

    assert in_child(child) == 0
    # the parent's pool still works
    np.testing.assert_array_equal(train(request(dtrain, rounds=6))[0].predict(dtrain, "value"), expected)
