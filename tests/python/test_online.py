"""Online models: update modes, training and wrapping, in-place updates with
their report, and the admission rules that keep concurrent use failing fast."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
OnlineModel = _native.OnlineModel
OnlineParams = _native.OnlineParams
NAN = float("nan")
BEING_UPDATED = ("the online model is being updated (from another thread or this update's callback); "
                 "its model, data and updates are available once the update returns")
PARAMS = {"max_depth": 3, "eta": 0.3, "seed": 3}


def rows(n, seed, cols=4):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, cols)).astype(np.float32)
    y = (2 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return x, y


def matrix(x, y):
    return DMatrix.dense(x, NAN, {"label": y})


def online(mode, n=300, rounds=4):
    x, y = rows(n, 0)
    # Widen the training range so that added rows fall inside its bins.
    x[0] = 2.0
    x[1] = -2.0
    return OnlineModel.train(Params(PARAMS), matrix(x, y), rounds, mode), x, y


def no_deletions():
    return np.array([], dtype=np.int64)


def saved(booster):
    return booster.save("binary")


@pytest.mark.parametrize("tolerance", [1.0, 0.25, 1e-9])
def test_approximate_accepts_tolerances_in_the_unit_interval(tolerance):
    assert isinstance(OnlineParams.approximate(tolerance), OnlineParams)


@pytest.mark.parametrize("tolerance, text", [(0.0, "0"), (-0.5, "-0.5"), (1.0000001, "1.0000001"), (NAN, "NaN"),
                                             (1e-30 - 1, "-1")])
def test_approximate_refuses_tolerances_outside_the_unit_interval(tolerance, text):
    with pytest.raises(VelmarindError) as e:
        OnlineParams.approximate(tolerance)
    assert str(e.value) == f"invalid parameter `tolerance`: must be in (0, 1], got {text}"


def test_classes_cannot_be_instantiated_and_document_their_methods():
    for cls in (OnlineModel, OnlineParams):
        with pytest.raises(TypeError):
            cls()
    assert OnlineModel.update.__text_signature__ == "($self, additions, deletions, on_round=None)"
    assert OnlineModel.update.__doc__.startswith("Adds `additions`' rows and deletes the rows `deletions`")
    assert OnlineParams.__doc__ == "An update mode (`online::OnlineParams`): `exact()` or `approximate(tolerance)`."


def test_exact_update_equals_a_fresh_training_on_the_composed_rows():
    om, x, y = online(OnlineParams.exact())
    ax, ay = rows(20, 5)
    deletions = np.array([3, 0, 150], dtype=np.int64)
    iterations = []
    report = om.update(matrix(ax, ay), deletions, lambda i, scores: iterations.append((i, scores)))
    assert iterations == [(i, []) for i in range(4)]
    keep = np.setdiff1d(np.arange(300), deletions)
    composed = matrix(np.vstack([x[keep], ax]), np.concatenate([y[keep], ay]))
    fresh, _ = _native.train({"params": Params(PARAMS), "dtrain": composed, "num_boost_round": 4})
    assert saved(om.model) == saved(fresh)
    assert report[1:] == (4, 317)
    assert om.num_row == 317
    np.testing.assert_array_equal(om.data.label, composed.label)


def test_approximate_no_op_update_keeps_every_node_and_the_model():
    om, _, _ = online(OnlineParams.approximate(0.5))
    before = saved(om.model)
    report = om.update(None, no_deletions())
    assert report[1:] == (0, 0) and report[0] > 0
    assert saved(om.model) == before
    assert om.num_row == 300


def test_approximate_update_adds_and_deletes_rows():
    om, _, _ = online(OnlineParams.approximate(0.1))
    ax, ay = rows(30, 7)
    kept, regrown, rederived = om.update(matrix(ax, ay), np.arange(0, 300, 7, dtype=np.int64))
    assert om.num_row == 300 - 43 + 30
    assert rederived >= 30 and kept >= 0 and regrown >= 0
    assert om.model.predict(om.data, "value").shape == (287,)


def test_from_model_wraps_a_booster_and_refuses_an_early_stopped_one():
    x, y = rows(200, 1)
    dtrain = matrix(x, y)
    valid = matrix(*rows(100, 2))
    booster, _ = _native.train({"params": Params(PARAMS), "dtrain": dtrain, "num_boost_round": 20,
                                "evals": [(valid, "valid")], "early_stopping_rounds": 2})
    if booster.best_iteration is not None and booster.best_iteration + 1 < booster.num_boosted_rounds:
        with pytest.raises(IncompatibleModelError, match=r"early-stopped model .* `slice\(\.\.\d+, 1\)`"):
            OnlineModel.from_model(booster, Params(PARAMS), dtrain, OnlineParams.exact())
    plain, _ = _native.train({"params": Params(PARAMS), "dtrain": dtrain, "num_boost_round": 3})
    om = OnlineModel.from_model(plain, Params(PARAMS), dtrain, OnlineParams.approximate(1.0))
    assert saved(om.model) == saved(plain)


def test_train_refuses_unsupported_settings_before_training():
    x, y = rows(50, 1)
    with pytest.raises(VelmarindError, match="in-place updates need tree_method = hist"):
        OnlineModel.train(Params({"tree_method": "exact"}), matrix(x, y), 2, OnlineParams.exact())


@pytest.mark.parametrize("deletions, error, text", [
    (np.array([3, -1], dtype=np.int64), VelmarindError, "deletions: negative row index -1"),
    (np.arange(8, dtype=np.int64)[::2], TypeError, "deletions must be a C-contiguous array"),
    (np.array([1, 2], dtype=np.int32), TypeError, None),
    (np.array([5, 5], dtype=np.int64), VelmarindError, "invalid parameter `deletions`: row 5 is deleted twice"),
])
def test_bad_deletions_are_refused_and_leave_the_model_updatable(deletions, error, text):
    om, _, _ = online(OnlineParams.approximate(0.5))
    with pytest.raises(error) as e:
        om.update(None, deletions)
    if text is not None:
        assert str(e.value) == text
    assert om.update(None, no_deletions()) is not None


def test_additions_beyond_the_bins_are_refused_in_the_approximate_mode():
    om, _, _ = online(OnlineParams.approximate(0.5))
    ax, ay = rows(3, 9)
    ax[2, 1] = 5.0
    with pytest.raises(InvalidDataError, match=r"^invalid additions: added row 2 has feature 1 = 5, beyond"):
        om.update(matrix(ax, ay), no_deletions())
    assert om.num_row == 300


def test_deleting_every_row_is_refused():
    om, _, _ = online(OnlineParams.exact(), n=10, rounds=2)
    with pytest.raises(VelmarindError, match="an update must leave at least one row"):
        om.update(None, np.arange(10, dtype=np.int64))


@pytest.mark.parametrize("mode", [OnlineParams.exact(), OnlineParams.approximate(0.5)], ids=["exact", "approx"])
def test_on_round_stopping_returns_none_and_changes_nothing(mode):
    om, _, _ = online(mode)
    before = saved(om.model)
    ax, ay = rows(10, 4)
    assert om.update(matrix(ax, ay), np.array([1], dtype=np.int64), lambda i, s: i == 3) is None
    assert saved(om.model) == before and om.num_row == 300 and om.data.num_row == 300


@pytest.mark.parametrize("mode", [OnlineParams.exact(), OnlineParams.approximate(0.5)], ids=["exact", "approx"])
def test_an_exception_in_on_round_is_raised_and_changes_nothing(mode):
    om, _, _ = online(mode)
    before = saved(om.model)

    def on_round(iteration, scores):
        raise ValueError("from the callback")

    with pytest.raises(ValueError, match="from the callback"):
        om.update(None, np.array([1], dtype=np.int64), on_round)
    assert saved(om.model) == before and om.num_row == 300
    assert om.update(None, np.array([1], dtype=np.int64)) is not None
    assert om.num_row == 299


@pytest.mark.parametrize("reentry", ["update", "model", "data"])
def test_using_the_model_from_its_own_update_fails_fast(reentry):
    om, _, _ = online(OnlineParams.approximate(0.5))
    before = saved(om.model)
    seen = []

    def on_round(iteration, scores):
        try:
            if reentry == "update":
                om.update(None, no_deletions())
            else:
                getattr(om, reentry)
        except VelmarindError as e:
            seen.append(str(e))
            raise

    with pytest.raises(VelmarindError) as e:
        om.update(None, np.array([2], dtype=np.int64), on_round)
    assert str(e.value) == BEING_UPDATED
    assert seen == [BEING_UPDATED]
    assert saved(om.model) == before


def test_num_row_is_readable_from_another_thread_during_an_update():
    om, _, _ = online(OnlineParams.approximate(0.5))
    read = []

    def on_round(iteration, scores):
        t = threading.Thread(target=lambda: read.append(om.num_row))
        t.start()
        t.join()

    om.update(None, np.array([4, 5], dtype=np.int64), on_round)
    assert read == [300] * 4
    assert om.num_row == 298


SIGINT_CHILD = textwrap.dedent("""
    import os, signal
    import numpy as np
    from velmarind import _native

    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, size=(200, 3)).astype(np.float32)
    y = (x[:, 0] + 0.1 * rng.normal(size=200)).astype(np.float32)
    d = _native.DMatrix.dense(x, float("nan"), {"label": y})
    om = _native.OnlineModel.train(_native.Params({"max_depth": 3}), d, 3, MODE)
    before = om.model.save("binary")

    def on_round(iteration, scores):
        if iteration == 2:
            os.kill(os.getpid(), signal.SIGINT)

    try:
        om.update(None, np.array([0, 1], dtype=np.int64), on_round)
        print("committed")
    except KeyboardInterrupt:
        same = om.model.save("binary") == before and om.num_row == 200 and om.data.num_row == 200
        print("interrupted", same)
        print(om.update(None, np.array([0], dtype=np.int64)) is not None, om.num_row)
""")


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="needs POSIX signals")
@pytest.mark.parametrize("mode", ["_native.OnlineParams.exact()", "_native.OnlineParams.approximate(0.5)"])
def test_a_signal_before_the_verdict_aborts_the_update(mode):
    out = subprocess.run([sys.executable, "-c", SIGINT_CHILD.replace("MODE", mode)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["interrupted True", "True 199"]


def test_the_cache_limit_comes_from_the_environment(monkeypatch):
    x, y = rows(100, 1)
    dtrain = matrix(x, y)
    monkeypatch.setenv("VELMARIND_ONLINE_CACHE_BYTES", "1000")
    with pytest.raises(IncompatibleModelError,
                       match=r"statistics cache would take \d+ bytes, above the limit of 1000 bytes; use the exact "
                             r"mode \(`OnlineParams.exact\(\)`\)"):
        OnlineModel.train(Params(PARAMS), dtrain, 2, OnlineParams.approximate(0.5))
    assert OnlineModel.train(Params(PARAMS), dtrain, 2, OnlineParams.exact()).num_row == 100
    monkeypatch.setenv("VELMARIND_ONLINE_CACHE_BYTES", "12x")
    with pytest.raises(VelmarindError, match="VELMARIND_ONLINE_CACHE_BYTES"):
        OnlineModel.train(Params(PARAMS), dtrain, 2, OnlineParams.approximate(0.5))
    monkeypatch.delenv("VELMARIND_ONLINE_CACHE_BYTES")
    assert OnlineModel.train(Params(PARAMS), dtrain, 2, OnlineParams.approximate(0.5)).num_row == 100
