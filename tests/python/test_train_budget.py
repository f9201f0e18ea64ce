"""Budget-mode training from Python: `train_with_budget` returns a Booster,
its limits reach the library, and the library's refusals arrive as
`VelmarindError`."""


import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def regression(rows=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    y = (2 * x[:, 0] - np.sin(3 * x[:, 1]) + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return DMatrix.dense(x, NAN, {"label": y}), y


def test_budget_returns_a_booster_that_learns():
    d, y = regression()
    booster = _native.train_with_budget(Params({}), d, 2.5)
    assert isinstance(booster, _native.Booster)
    assert booster.num_boosted_rounds >= 1
    p = booster.predict(d, "value")
    assert np.all(np.isfinite(p))
    assert float(np.mean((p - y) ** 2)) < 0.5 * float(np.var(y))


def test_iteration_limit_caps_the_rounds_and_arguments_go_by_keyword():
    d, _ = regression()
    booster = _native.train_with_budget(params=Params({}), dtrain=d, budget=2.0, iteration_limit=3,
                                        stopping_rounds=None)
    assert booster.num_boosted_rounds == 3
    same = _native.train_with_budget(Params({}), d, 2.0, 3, None)
    assert same.save("json") == booster.save("json")
    # Patience 1 stops at the first round without improvement, never later
    # than the limit.
    assert _native.train_with_budget(Params({}), d, 2.0, 40, 1).num_boosted_rounds <= 40


@pytest.mark.parametrize("budget", [5.0, 0.0, -1.0, NAN])
def test_budget_outside_the_range_is_refused(budget):
    d, _ = regression(60)
    with pytest.raises(VelmarindError) as e:
        _native.train_with_budget(Params({}), d, budget)
    assert str(e.value).startswith("invalid parameter `budget`: must be in (0, 5), got ")


@pytest.mark.parametrize("params, message", [
    ({"eta": 0.1}, "invalid parameter `budget`: budget mode derives the learning rate, tree shape, and round "
                   "count itself; leave `eta` at the default"),
    ({"objective": "reg:absoluteerror"}, "invalid parameter `objective`: `reg:absoluteerror` is not supported by "
                                         "budget mode (it needs a single-output objective with a pointwise loss)"),
])
def test_library_refusals(params, message):
    d, _ = regression(60)
    with pytest.raises(VelmarindError) as e:
        _native.train_with_budget(Params(params), d, 2.0)
    assert str(e.value) == message


def test_limits_of_zero_are_refused():
    d, _ = regression(60)
    for kwargs, key in [({"iteration_limit": 0}, "iteration_limit"), ({"stopping_rounds": 0}, "stopping_rounds")]:
        with pytest.raises(VelmarindError) as e:
            _native.train_with_budget(Params({}), d, 2.0, **kwargs)
        assert str(e.value) == f"invalid parameter `{key}`: must be at least 1"


def test_a_non_finite_starting_loss_is_an_error_about_the_labels():
    # exp(800) overflows the Poisson deviance at the starting margins.
    x = np.zeros((20, 1), dtype=np.float32)
    y = np.ones(20, dtype=np.float32)
    d = DMatrix.dense(x, NAN, {"label": y, "base_margin": np.full(20, 800, dtype=np.float32)})
    with pytest.raises(InvalidDataError) as e:
        _native.train_with_budget(Params({"objective": "count:poisson"}), d, 2.0)
    assert str(e.value) == ("invalid labels: the training loss at the starting margins is not finite (inf); check "
                            "the labels, weights and base margins")


def test_argument_conversion():
    d, _ = regression(60)
    with pytest.raises(TypeError) as e:
        _native.train_with_budget({}, d, 2.0)
    assert "while processing 'params'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        _native.train_with_budget(Params({}), d, "2")
    assert "while processing 'budget'" in e.value.__notes__
    with pytest.raises(OverflowError) as e:
        _native.train_with_budget(Params({}), d, 2.0, -1)
    assert "while processing 'iteration_limit'" in e.value.__notes__
    with pytest.raises(TypeError):
        _native.train_with_budget(Params({}), d)


def test_signature_and_docstring():
    f = _native.train_with_budget
    assert f.__text_signature__ == "(params, dtrain, budget, iteration_limit=None, stopping_rounds=None)"
    assert f.__doc__ == ("Trains in budget mode (`velmarind::training::budget`). There is no\n"
                         "round hook; Ctrl-C stops it like any long call.")
