"""Symmetric trees (`grow_policy="symmetric"`), tried as a user would: they
train and predict, give the same model on every pool size, survive the
native formats and the compact model, and refuse categorical columns."""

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
