"""An interpreter that exits while a daemon thread is inside the extension
(training, a Python callback of a training, a prediction) exits normally:
the finalising interpreter ends such threads as they take the interpreter
lock back, and nothing of ours may turn that into an abort."""

import os
import subprocess
import sys
import textwrap

import pytest

SETUP = textwrap.dedent("""
    import threading, time
    import numpy as np
    from velmarind import _native

    rng = np.random.default_rng(0)
    x = rng.normal(size=(20_000, 10)).astype(np.float32)
    y = (x[:, 0] - x[:, 1] + rng.normal(size=20_000)).astype(np.float32)
    dtrain = _native.DMatrix.dense(x, float("nan"), {"label": y})
    inside = threading.Event()

    def request(**extra):
        return {"params": _native.Params({"max_depth": 4}), "dtrain": dtrain,
                "num_boost_round": 10**9, **extra}
""")

WORK = {
    "training": """
        def work():
            inside.set()
            _native.train(request())
    """,
    "a custom objective": """
        def objective(preds):
            inside.set()
            time.sleep(0.5)
            return (preds - y).astype(np.float32), np.ones_like(preds)

        def work():
            _native.train(request(obj=objective))
    """,
    "an on_round callback": """
        def on_round(iteration, scores):
            inside.set()
            time.sleep(0.5)

        def work():
            _native.train(request(on_round=on_round))
    """,
    "prediction": """
        booster, _ = _native.train({**request(), "num_boost_round": 50})

        def work():
            inside.set()
            while True:  # predictions on the pool, each taking the lock back
                booster.predict(dtrain, "value")
    """,
}

EXIT = textwrap.dedent("""
    threading.Thread(target=work, daemon=True).start()
    inside.wait()
    time.sleep(1)
    print("exiting", flush=True)
""")


@pytest.mark.skipif(os.name != "posix", reason="needs POSIX threads")
@pytest.mark.parametrize("work", sorted(WORK))
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_is_inside(work):
    script = SETUP + textwrap.dedent(WORK[work]) + EXIT
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "VELMARIND_NUM_THREADS": "2"})
    try:
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out.strip()) == (0, "exiting"), err
    assert "terminate" not in err
