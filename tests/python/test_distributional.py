"""The distributional objectives ("dist:*") and their "nll" and "crps"
metrics from Python: each family trains with its metrics falling on
held-out data and round-trips through the native formats; a normal model
of heteroscedastic data learns a scale that follows the noise; XGBoost
documents cannot carry these objectives.
"""

import numpy as np
import pytest

_native = pytest.importorskip("velmarind._native")
if not hasattr(_native, "Booster"):
    pytest.skip("this build has no Booster", allow_module_level=True)

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def matrix(x, y=None):
    meta = {} if y is None else {"label": np.asarray(y, dtype=np.float32)}
    return DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), NAN, meta)


def data(objective, rows=1500, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    signal = 0.8 * x[:, 0] - 0.4 * x[:, 1]
    scale = np.exp(0.6 * x[:, 2])
    if objective == "dist:normal":
        y = signal + scale * rng.normal(size=rows)
    elif objective == "dist:lognormal":
        y = np.exp(0.5 * signal + 0.3 * scale * rng.normal(size=rows))
    elif objective == "dist:gamma":
        y = rng.gamma(shape=2.0 / scale, scale=np.exp(signal) * scale / 2.0)
    elif objective == "dist:poisson":
        y = rng.poisson(np.exp(signal))
    else:
        y = rng.negative_binomial(n=2.0, p=2.0 / (2.0 + np.exp(signal + 1)))
    return x, np.maximum(y, 1e-3) if objective in ("dist:lognormal", "dist:gamma") else y


def train(params, x, y, rounds=30, evals=(), on_round=None):
    request = {"params": Params({"max_depth": 3, "eta": 0.2, **params}), "dtrain": matrix(x, y),
               "num_boost_round": rounds}
    if evals:
        request["evals"] = list(evals)
    if on_round:
        request["on_round"] = on_round
    return _native.train(request)


OBJECTIVES = ["dist:normal", "dist:lognormal", "dist:gamma", "dist:poisson", "dist:negbinomial"]
WIDTH = {"dist:poisson": 1}


@pytest.mark.parametrize("objective", OBJECTIVES)
def test_each_family_trains_and_its_metrics_fall(objective):
    x, y = data(objective)
    held_out = matrix(x[1000:], y[1000:])
    scores = []
    booster, _ = train({"objective": objective, "eval_metric": ["nll", "crps"]}, x[:1000], y[:1000],
                       evals=[(held_out, "test")], on_round=lambda it, s: scores.append(s))
    assert len(scores) == 30
    for i, name in enumerate(["nll", "crps"]):
        curve = [round_scores[i][2] for round_scores in scores]
        assert [round_scores[i][1] for round_scores in scores] == [name] * 30
        assert all(np.isfinite(curve)) and curve[-1] < curve[0], (name, curve)

    width = WIDTH.get(objective, 2)
    values = np.asarray(booster.predict(matrix(x), "value")).reshape(len(x), width)
    margins = np.asarray(booster.predict(matrix(x), "margin")).reshape(len(x), width)
    # Values are the parameters: exp of the clamped margin but for the
    # normal and log-normal means.
    first = 1 if objective in ("dist:normal", "dist:lognormal") else 0
    np.testing.assert_array_equal(values[:, first:],
                                  np.exp(np.clip(margins[:, first:].astype(np.float64), -30, 30)).astype(np.float32))
    for fmt in ("binary", "json"):
        again = Booster.load(booster.save(fmt), fmt)
        np.testing.assert_array_equal(np.asarray(again.predict(matrix(x), "value")),
                                      np.asarray(booster.predict(matrix(x), "value")))


def test_default_metric_is_nll():
    x, y = data("dist:gamma", rows=300)
    scores = []
    train({"objective": "dist:gamma"}, x, y, rounds=2, evals=[(matrix(x, y), "train")],
          on_round=lambda it, s: scores.append(s))
    assert [name for _, name, _ in scores[0]] == ["nll"]


def test_normal_scale_follows_the_noise():
    """Heteroscedastic data: the noise grows with feature 2. The model's
    standard deviation must rise with it, and its held-out nll must beat a
    constant-scale fit of the same means."""
    x, y = data("dist:normal", rows=4000, seed=4)
    train_x, train_y, test_x, test_y = x[:3000], y[:3000], x[3000:], y[3000:]
    booster, _ = train({"objective": "dist:normal", "eval_metric": "nll"}, train_x, train_y, rounds=60)
    params = np.asarray(booster.predict(matrix(test_x), "value")).reshape(-1, 2)
    mean, sd = params[:, 0].astype(np.float64), params[:, 1].astype(np.float64)
    true_sd = np.exp(0.6 * test_x[:, 2])
    assert np.corrcoef(np.log(sd), np.log(true_sd))[0, 1] > 0.8
    nll = np.mean(0.5 * ((test_y - mean) / sd) ** 2 + np.log(sd))
    pooled = np.std(test_y - mean)
    constant = np.mean(0.5 * ((test_y - mean) / pooled) ** 2 + np.log(pooled))
    assert nll < constant - 0.05


def test_refusals():
    x, y = data("dist:gamma", rows=100)
    with pytest.raises(Exception, match="a scalar cannot set the several parameters of a `dist:\\*` objective"):
        train({"objective": "dist:gamma", "base_score": 0.5}, x, y, rounds=1)
    train({"objective": "dist:poisson", "base_score": 0.5}, x, np.round(y), rounds=1)
    y[3] = 0
    with pytest.raises(Exception, match="outside the objective's valid domain"):
        train({"objective": "dist:gamma"}, x, y, rounds=1)
    with pytest.raises(Exception, match="objective `dist:normal` supports one target per row, got 2"):
        train({"objective": "dist:normal"}, x, np.stack([y, y], axis=1), rounds=1)


@pytest.mark.parametrize("fmt", ["xgboost-json", "xgboost-ubjson"])
def test_xgboost_documents_cannot_carry_them(fmt):
    x, y = data("dist:normal", rows=100)
    booster, _ = train({"objective": "dist:normal"}, x, y, rounds=2)
    with pytest.raises(Exception) as error:
        booster.save(fmt)
    assert str(error.value) == (
        "model format error: objective `dist:normal` is a velmarind extension that XGBoost models cannot carry; "
        "save the model in the native binary or JSON format")
