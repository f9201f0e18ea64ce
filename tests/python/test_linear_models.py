"""Linear leaves (`linear_tree`) and the linear booster (`gblinear`), as a
user meets them: training, prediction, saving and loading, the XGBoost
export's refusals, and gblinear against XGBoost's coordinate descent."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import ModelFormatError, VelmarindError

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def regression(rows=600, cols=4, seed=0, missing=0.05):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = 2 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 0] + 0.1 * rng.normal(size=rows)
    x[rng.random(size=x.shape) < missing] = np.nan
    return x, y.astype(np.float32)


def train(params, x, y, rounds, **extra):
    booster, _ = _native.train({"params": Params(params), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
                                "num_boost_round": rounds, **extra})
    return booster


MODELS = {
    "linear leaves": ({"linear_tree": True, "max_depth": 3, "linear_lambda": 0.1}, 8),
    "linear leaves, loss-guided": ({"linear_tree": True, "max_depth": 0, "max_leaves": 8,
                                    "grow_policy": "lossguide"}, 8),
    "gblinear": ({"booster": "gblinear", "eta": 0.5}, 20),
    "gblinear, binary": ({"booster": "gblinear", "objective": "binary:logistic"}, 10),
}


@pytest.mark.parametrize("name", MODELS)
def test_train_predict_save_and_load(name):
    params, rounds = MODELS[name]
    x, y = regression()
    if "binary" in name:
        y = (y > 0).astype(np.float32)
    booster = train(params, x, y, rounds)
    data = DMatrix.dense(x, NAN, {})
    values = booster.predict(data, "value")
    assert values.shape == (len(x),) and np.all(np.isfinite(values))
    if "binary" not in name:
        assert np.sqrt(np.mean((values - y) ** 2)) < 0.8 * np.std(y)
    for format in ("binary", "json"):
        loaded = Booster.load(booster.save(format), "auto")
        assert loaded.save(format) == booster.save(format)
        for kind in ("value", "margin"):
            np.testing.assert_array_equal(loaded.predict(data, kind), booster.predict(data, kind))
    # Small batches, predicted on the calling thread, give the same values.
    np.testing.assert_array_equal(booster.predict(DMatrix.dense(x[5:9], NAN, {}), "value"), values[5:9])


def test_models_do_not_depend_on_the_thread_count():
    x, y = regression(rows=3000)
    for params, rounds in MODELS.values():
        one = train({**params, "nthread": 1}, x, y if "objective" not in params else (y > 0).astype(np.float32), rounds)
        four = train({**params, "nthread": 4}, x, y if "objective" not in params else (y > 0).astype(np.float32), rounds)
        assert one.save("binary") == four.save("binary")


@pytest.mark.parametrize("name,message", [
    ("linear leaves", "cannot represent linear-leaf trees (`linear_tree`)"),
    ("gblinear", "XGBoost model export does not support gblinear models"),
])
def test_xgboost_export_refuses_both(name, message):
    params, rounds = MODELS[name]
    x, y = regression(rows=200)
    booster = train(params, x, y, rounds)
    for format in ("xgboost-json", "xgboost-ubjson"):
        with pytest.raises(ModelFormatError) as info:
            booster.save(format)
        assert message in str(info.value)


def test_gblinear_refuses_evaluation_sets():
    x, y = regression(rows=100)
    with pytest.raises(VelmarindError) as info:
        train({"booster": "gblinear"}, x, y, 3, evals=[(DMatrix.dense(x, NAN, {"label": y}), "train")])
    assert str(info.value) == ("invalid parameter `booster`: gblinear does not yet support evaluation sets or "
                               "early stopping")


def test_gblinear_continues_and_counts_callback_rounds_from_zero():
    x, y = regression(rows=300, missing=0.0)
    first = train({"booster": "gblinear"}, x, y, 4)
    seen = []
    more = train({"booster": "gblinear"}, x, y, 3, init_model=first,
                 on_round=lambda it, scores: seen.append((it, scores)))
    assert seen == [(0, []), (1, []), (2, [])]
    whole = train({"booster": "gblinear"}, x, y, 7)
    data = DMatrix.dense(x, NAN, {})
    np.testing.assert_allclose(more.predict(data, "margin"), whole.predict(data, "margin"), atol=1e-4)


# --- XGBoost's coordinate descent as the oracle ---------------------------------------------------

# XGBoost forms its products and carries margins between rounds in other
# widths; measured differences stay below 8e-6 over 50 rounds.
XGB_TOLERANCE = 2e-5


@pytest.mark.parametrize("eta,rounds", [(1.0, 1), (0.5, 10), (0.3, 50)])
@pytest.mark.parametrize("objective", ["reg:squarederror", "binary:logistic"])
def test_gblinear_matches_xgboost_coordinate_descent(objective, eta, rounds):
    xgb = pytest.importorskip("xgboost")
    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 5)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.1] = 0.0
    y = x @ np.array([1.0, -2.0, 0.5, 0.0, 3.0], dtype=np.float32) + 0.3 * rng.normal(size=400)
    base = 0.5
    if objective == "binary:logistic":
        y = (y > 0).astype(np.float32)
    y = y.astype(np.float32)
    common = {"booster": "gblinear", "objective": objective, "eta": eta, "lambda": 0.0, "alpha": 0.0,
              "base_score": base}
    ours = train(common, x, y, rounds)
    theirs = xgb.train({**common, "updater": "coord_descent", "feature_selector": "cyclic", "nthread": 1},
                       xgb.DMatrix(x, label=y, missing=NAN), num_boost_round=rounds)
    data = DMatrix.dense(x, NAN, {})
    np.testing.assert_allclose(ours.predict(data, "margin"), theirs.predict(xgb.DMatrix(x, missing=NAN),
                                                                                output_margin=True),
                               rtol=XGB_TOLERANCE, atol=XGB_TOLERANCE)
