"""Symmetric trees (`grow_policy="symmetric"`) and quantised gradients
(`use_quantized_grad`), tried as a user would: they train and predict, give
the same model on every pool size, survive the native formats and the
compact model, and keep the refusals of combinations that do not mix."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import VelmarindError

Booster = _native.Booster
CompactModel = _native.CompactModel
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def table(rows=4000, seed=0, missing=0.1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 6)).astype(np.float32)
    y = 2 * x[:, 0] - np.sin(x[:, 1] * 2) + (x[:, 2] > 0.3) + 0.2 * rng.normal(size=rows)
    x[rng.random(size=x.shape) < missing] = np.nan
    return DMatrix.dense(x, NAN, {"label": y.astype(np.float32)}), y


def fit(dtrain, rounds=10, **params):
    booster, _ = _native.train({"params": Params({"max_depth": 4, "eta": 0.3, **params}), "dtrain": dtrain,
                                "num_boost_round": rounds})
    return booster


@pytest.mark.parametrize("method", ["hist", "approx"])
def test_symmetric_trees_train_and_round_trip(method):
    dtrain, y = table()
    params = {"grow_policy": "symmetric", "tree_method": method, "colsample_bylevel": 0.8, "seed": 3}
    one = fit(dtrain, nthread=1, **params)
    assert fit(dtrain, nthread=4, **params).save("binary") == one.save("binary")
    assert fit(dtrain, nthread=1, tree_method=method).save("binary") != one.save("binary")
    predictions = one.predict(dtrain, "value")
    assert np.sqrt(np.mean((predictions - y) ** 2)) < 0.6 * np.std(y)
    compact = one.to_compact()
    assert compact.predict(dtrain, False).tobytes() == predictions.tobytes()
    assert CompactModel.load(compact.save()).predict(dtrain, False).tobytes() == predictions.tobytes()
    for format in ("binary", "json"):
        saved = one.save(format)
        loaded = Booster.load(saved, format)
        np.testing.assert_array_equal(loaded.predict(dtrain, "value"), predictions)


def test_symmetric_trees_with_linear_leaves_learn_a_slope():
    dtrain, y = table(missing=0.0)
    plain = fit(dtrain, grow_policy="symmetric", max_depth=2)
    linear = fit(dtrain, grow_policy="symmetric", max_depth=2, linear_tree=True)
    error = {name: np.mean((b.predict(dtrain, "value") - y) ** 2) for name, b in (("plain", plain), ("linear", linear))}
    assert error["linear"] < error["plain"]
    loaded = Booster.load(linear.save("binary"), "binary")
    np.testing.assert_array_equal(loaded.predict(dtrain, "value"), linear.predict(dtrain, "value"))


def test_symmetric_growth_refuses_categorical_columns():
    x = np.array([[0, 1.0], [1, 2.0], [2, 3.0]], dtype=np.float32)
    dtrain = DMatrix.dense(x, NAN, {"label": np.array([0, 1, 2], dtype=np.float32), "categorical": [0]})
    with pytest.raises(VelmarindError, match="`symmetric` growth does not support categorical features"):
        fit(dtrain, grow_policy="symmetric")


QUANTIZED = {
    "defaults": {"use_quantized_grad": True},
    "nearest, renewed leaves": {"use_quantized_grad": True, "stochastic_rounding": False,
                                "quant_train_renew_leaf": True},
    "many bins, lossguide": {"use_quantized_grad": True, "num_grad_quant_bins": 63, "grow_policy": "lossguide",
                             "max_leaves": 15},
    "approx": {"use_quantized_grad": True, "tree_method": "approx"},
}


@pytest.mark.parametrize("option", QUANTIZED)
def test_quantized_training_trains_and_round_trips(option):
    dtrain, y = table(rows=20000)
    params = {**QUANTIZED[option], "seed": 5, "subsample": 0.8}
    one = fit(dtrain, nthread=1, **params)
    assert fit(dtrain, nthread=4, **params).save("binary") == one.save("binary")
    plain = {k: v for k, v in params.items() if k not in ("use_quantized_grad", "stochastic_rounding",
                                                           "quant_train_renew_leaf", "num_grad_quant_bins")}
    assert fit(dtrain, nthread=1, **plain).save("binary") != one.save("binary")
    predictions = one.predict(dtrain, "value")
    assert np.sqrt(np.mean((predictions - y) ** 2)) < 0.6 * np.std(y)
    for format in ("binary", "json"):
        loaded = Booster.load(one.save(format), format)
        np.testing.assert_array_equal(loaded.predict(dtrain, "value"), predictions)


def test_the_seed_moves_stochastic_rounding_only():
    dtrain, _ = table(rows=5000)
    stochastic = [fit(dtrain, use_quantized_grad=True, seed=s).save("binary") for s in (1, 2)]
    assert stochastic[0] != stochastic[1]
    nearest = [fit(dtrain, use_quantized_grad=True, stochastic_rounding=False, seed=s).save("binary")
               for s in (1, 2)]
    assert nearest[0] == nearest[1]


@pytest.mark.parametrize("params, message", [
    ({"use_quantized_grad": True, "grow_policy": "symmetric"},
     "quantized training is not supported with `grow_policy=symmetric`"),
    ({"use_quantized_grad": True, "tree_method": "exact"},
     "quantized training needs a tree booster with `tree_method` hist, approx or auto"),
    ({"use_quantized_grad": True, "quant_train_renew_leaf": True, "path_smooth": 1.0},
     "leaf renewal is not supported with `path_smooth`"),
    ({"num_grad_quant_bins": 8}, "applies only with `use_quantized_grad=true`"),
])
def test_quantized_refusals_stay(params, message):
    dtrain, _ = table(rows=200)
    with pytest.raises(VelmarindError, match=message):
        fit(dtrain, **params)
