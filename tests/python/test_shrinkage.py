"""Models trained with model shrinkage, as a user meets them: training with
either mode, early stopping, prefixes, saving and loading in every format,
and the XGBoost export, which folds the coefficients into the leaves."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import VelmarindError

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")
FORMATS = ["binary", "json", "xgboost-json", "xgboost-ubjson"]


def dataset(rows=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    y = (np.nan_to_num(2 * x[:, 0] - x[:, 1]) + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def fit(params, rounds=10, **extra):
    x, y = dataset()
    booster, best = _native.train({"params": Params({"max_depth": 3, **params}),
                                   "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": rounds,
                                   **extra})
    return booster, best


def rows(n=40, seed=7):
    x, _ = dataset(n, seed)
    return DMatrix.dense(x, NAN, {})


@pytest.mark.parametrize("params", [
    {"model_shrink_rate": 0.5, "eta": 0.3},
    {"model_shrink_rate": 0.2, "model_shrink_mode": "decreasing"},
    {"model_shrink_rate": 0.3, "objective": "multi:softprob", "num_class": 3},
])
def test_shrunk_models_train_and_predict_consistently(params):
    if "num_class" in params:
        x, y = dataset()
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(np.float32)
        booster, _ = _native.train({"params": Params({"max_depth": 3, **params}),
                                    "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": 6})
    else:
        booster, _ = fit(params)
    data = rows()
    margins = booster.predict(data, "margin")
    # Single rows give the batch's bits.
    x, _ = dataset(40, 7)
    for r in range(0, 40, 13):
        one = booster.predict(DMatrix.dense(x[r:r + 1], NAN, {}), "margin")
        np.testing.assert_array_equal(one[0], margins[r])
    # A prefix predicts what the model predicts over its first iterations.
    for k in (1, 3, booster.num_boosted_rounds):
        np.testing.assert_array_equal(booster.slice(0, k, 1).predict(data, "margin"),
                                      booster.predict(data, "margin", (0, k)))


def test_ranges_must_start_at_zero_and_slices_must_be_prefixes():
    booster, _ = fit({"model_shrink_rate": 0.5})
    with pytest.raises(VelmarindError, match="has no meaning; use a range starting at 0"):
        booster.predict(rows(), "margin", (1, 3))
    with pytest.raises(VelmarindError, match=r"slices to prefixes only \(`..k`, step 1\)"):
        booster.slice(0, 6, 2)


def test_early_stopping_cuts_the_model_to_its_best_iteration():
    x, y = dataset()
    calls = []

    def distance(preds, labels, weights):
        calls.append(1)
        return abs(len(calls) - 1 - 4)

    stopped, best = fit({"model_shrink_rate": 0.5}, rounds=50,
                        evals=[(DMatrix.dense(x, NAN, {"label": y}), "train")],
                        custom_metric={"function": distance, "name": "distance", "maximize": False},
                        early_stopping_rounds=5)
    assert (stopped.best_iteration, stopped.num_boosted_rounds, best) == (4, 5, 0.0)
    full, _ = fit({"model_shrink_rate": 0.5}, rounds=10)
    data = rows()
    np.testing.assert_array_equal(stopped.predict(data, "margin"), full.slice(0, 5, 1).predict(data, "margin"))


@pytest.mark.parametrize("format", FORMATS)
def test_formats_round_trip(format):
    booster, _ = fit({"model_shrink_rate": 0.5, "eta": 0.5})
    saved = booster.save(format)
    loaded = Booster.load(saved, format)
    data = rows()
    if format.startswith("xgboost"):
        # The export folds the weights into the leaves: XGBoost sums
        # weighted trees where we replay the coefficients.
        np.testing.assert_allclose(loaded.predict(data, "margin"), booster.predict(data, "margin"),
                                   rtol=1e-5, atol=1e-5)
        return
    assert loaded.save(format) == saved
    np.testing.assert_array_equal(loaded.predict(data, "margin"), booster.predict(data, "margin"))
    np.testing.assert_array_equal(loaded.slice(0, 4, 1).predict(data, "margin"),
                                  booster.slice(0, 4, 1).predict(data, "margin"))


def test_xgboost_predicts_the_export_as_we_predict_the_model():
    xgb = pytest.importorskip("xgboost")
    booster, _ = fit({"model_shrink_rate": 0.4, "eta": 0.5}, rounds=20)
    theirs = xgb.Booster()
    theirs.load_model(bytearray(booster.save("xgboost-json")))
    x, _ = dataset(200, 11)
    expected = booster.predict(DMatrix.dense(x, NAN, {}), "margin")
    got = theirs.predict(xgb.DMatrix(x, missing=np.nan), output_margin=True)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("params", [
    {"langevin": True},
    {"posterior_sampling": True, "eta": 0.3},
    {"model_shrink_rate": 0.1},
    {"langevin": True, "diffusion_temperature": 100.0, "objective": "binary:logistic"},
])
def test_sglb_settings_train_and_learn(params):
    x, y = dataset()
    if params.get("objective") == "binary:logistic":
        y = (y > 0).astype(np.float32)
    booster, _ = _native.train({"params": Params({"max_depth": 3, **params}),
                                "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": 20})
    predictions = booster.predict(DMatrix.dense(x, NAN, {}), "value")
    if params.get("objective") == "binary:logistic":
        assert np.mean((predictions > 0.5) == (y > 0.5)) > 0.8
    else:
        assert np.sqrt(np.mean((predictions - y) ** 2)) < 0.6 * np.std(y)
    again, _ = _native.train({"params": Params({"max_depth": 3, **params}),
                              "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": 20})
    assert again.save("binary") == booster.save("binary")
