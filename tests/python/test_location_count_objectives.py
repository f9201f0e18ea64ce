"""The median, quantile, expectile, Poisson, gamma and Tweedie objectives
with XGBoost as the oracle: XGBoost's models load and give its margins bit
for bit (both add f32 leaf values in tree order) and its predictions within
TOLERANCE; our models load into XGBoost and give our margins; the first
round's gradients agree where the loss is XGBoost's own. From Python each
objective trains with its default metric falling on held-out data, and
native round trips predict the same.
"""

import json

import numpy as np
import pytest

_native = pytest.importorskip("velmarind._native")
if not hasattr(_native, "Booster"):
    pytest.skip("this build has no Booster", allow_module_level=True)

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")
TOLERANCE = 1e-6
FORMATS = {"xgboost-json": "json", "xgboost-ubjson": "ubj"}


def data(kind, rows=400, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 5)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.1] = np.nan
    signal = np.nan_to_num(x[:, 1]) - 0.5 * np.nan_to_num(x[:, 2], nan=0.5)
    noise = rng.normal(size=rows)
    if kind == "count":
        y = rng.poisson(np.exp(signal * 0.5)).astype(np.float32)
    elif kind == "positive":
        y = np.exp(signal * 0.4 + noise * 0.3).astype(np.float32)
    elif kind == "two":
        y = np.stack([signal + noise, 2 - signal + rng.standard_t(2, size=rows)], axis=1)
    else:
        y = signal + rng.standard_t(3, size=rows)  # heavy tails
    return x, np.asarray(y, dtype=np.float32)


CASES = {
    "absolute": ({"objective": "reg:absoluteerror"}, "reg"),
    "absolute two targets": ({"objective": "reg:absoluteerror"}, "two"),
    "quantile": ({"objective": "reg:quantileerror", "quantile_alpha": [0.5]}, "reg"),
    "quantiles": ({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9]}, "reg"),
    "poisson": ({"objective": "count:poisson"}, "count"),
    "gamma": ({"objective": "reg:gamma"}, "positive"),
    "tweedie": ({"objective": "reg:tweedie", "tweedie_variance_power": 1.3}, "count"),
}

DEFAULT_METRIC = {
    "reg:absoluteerror": "mae",
    "reg:quantileerror": "quantile",
    "reg:expectileerror": "expectile",
    "count:poisson": "poisson-nloglik",
    "reg:gamma": "gamma-nloglik",
    "reg:tweedie": "tweedie-nloglik@1.3",
}


def ours_matrix(x, y=None):
    meta = {} if y is None else {"label": y}
    return DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), NAN, meta)


def train(params, x, y, rounds=8, evals=(), on_round=None, **extra):
    request = {"params": Params({"max_depth": 3, **params}), "dtrain": ours_matrix(x, y),
               "num_boost_round": rounds, **extra}
    if evals:
        request["evals"] = list(evals)
    if on_round:
        request["on_round"] = on_round
    return _native.train(request)


def sorted_rows(values, width):
    return np.sort(np.asarray(values).reshape(-1, width), axis=1) if width > 1 else np.asarray(values)


# ---- XGBoost as oracle


def xgboost_model(case):
    xgb = pytest.importorskip("xgboost")
    params, kind = CASES[case]
    x, y = data(kind)
    train_set = xgb.DMatrix(x, label=y, nthread=1)
    booster = xgb.train({"max_depth": 4, "seed": 7, "tree_method": "hist", "nthread": 1, **params},
                        train_set, 10)
    return xgb, booster, x


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("case", CASES)
def test_xgboost_models_predict_alike_here(case, format):
    xgb, booster, x = xgboost_model(case)
    theirs = xgb.DMatrix(x, nthread=1)
    margins = booster.predict(theirs, output_margin=True)
    values = booster.predict(theirs)
    width = 1 if values.ndim == 1 else values.shape[1]
    sort = CASES[case][0].get("objective") == "reg:quantileerror"
    loaded = Booster.load(bytes(booster.save_raw(FORMATS[format])), format)
    np.testing.assert_array_equal(loaded.predict(ours_matrix(x), "margin").reshape(margins.shape), margins)
    ours = loaded.predict(ours_matrix(x), "value").reshape(values.shape)
    if sort:  # our transform sorts each row, XGBoost's does not
        values = sorted_rows(values, width)
    np.testing.assert_allclose(ours, values, rtol=TOLERANCE, atol=TOLERANCE)


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("case", [*CASES, "expectile"])
def test_our_models_load_into_xgboost(case, format):
    if case == "expectile":
        params, kind = {"objective": "reg:expectileerror", "expectile_alpha": [0.2, 0.8]}, "reg"
    else:
        params, kind = CASES[case]
    x, y = data(kind)
    ours, _ = train(params, x, y)
    exported = ours.save(format)
    again = Booster.load(exported, format)
    np.testing.assert_array_equal(again.predict(ours_matrix(x), "value"), ours.predict(ours_matrix(x), "value"))
    if case == "expectile":
        return  # XGBoost has no expectile loss to load it with
    xgb = pytest.importorskip("xgboost")
    theirs = xgb.Booster({"nthread": 1})
    theirs.load_model(bytearray(exported))
    margins = ours.predict(ours_matrix(x), "margin")
    np.testing.assert_array_equal(theirs.predict(xgb.DMatrix(x, nthread=1), output_margin=True).ravel(),
                                  np.asarray(margins).ravel())


def leaf_stats(document):
    """(value, cover) of every leaf of the first tree of an XGBoost JSON
    document."""
    tree = json.loads(document)["learner"]["gradient_booster"]["model"]["trees"][0]
    return {node: (tree["split_conditions"][node], tree["sum_hessian"][node])
            for node, left in enumerate(tree["left_children"]) if left == -1}


@pytest.mark.parametrize("params", [
    {"objective": "count:poisson", "max_delta_step": 5},
    {"objective": "count:poisson", "max_delta_step": 2.5},
    {"objective": "reg:gamma"},
    {"objective": "reg:tweedie", "tweedie_variance_power": 1.3},
    {"objective": "reg:tweedie", "tweedie_variance_power": 1.8},
])
def test_first_round_gradients_match_xgboost(params):
    """One round on 48 rows whose only feature is the row number, with
    eta 1, lambda 0 and no minimum child weight: a leaf's cover is the sum
    of its rows' hessians and its value -G / H. A round of ours on one row
    gives that row's pair the same way; summed over XGBoost's leaves our
    pairs must give XGBoost's covers and values within a few f32 ulp."""
    xgb = pytest.importorskip("xgboost")
    n = 48
    _, y = data("positive", rows=n, seed=3)
    x = np.arange(n, dtype=np.float32).reshape(-1, 1)
    settings = {"tree_method": "hist", "max_depth": 8, "eta": 1, "lambda": 0, "alpha": 0,
                "min_child_weight": 0, "base_score": 1.5, "max_bin": 256, **params}
    theirs = xgb.train({**settings, "nthread": 1}, xgb.DMatrix(x, label=y, nthread=1), 1)
    their_leaves = theirs.predict(xgb.DMatrix(x, nthread=1), pred_leaf=True).astype(int).ravel()
    their_stats = leaf_stats(bytes(theirs.save_raw("json")))

    # Our pair of each row: one round on that row alone, a single leaf.
    grad, hess = np.empty(n), np.empty(n)
    for r in range(n):
        ours, _ = train(settings, x[r:r + 1], y[r:r + 1], rounds=1)
        ((value, cover),) = leaf_stats(ours.save("xgboost-json")).values()
        grad[r], hess[r] = -value * cover, cover

    for leaf, (value, cover) in their_stats.items():
        rows = their_leaves == leaf
        g, h = grad[rows].sum(), hess[rows].sum()
        np.testing.assert_allclose(h, cover, rtol=1e-6, err_msg=f"leaf {leaf} cover")
        np.testing.assert_allclose(-g / h, value, rtol=1e-6, atol=1e-7, err_msg=f"leaf {leaf} value")


# ---- training from Python


@pytest.mark.parametrize("case", [*CASES, "expectile"])
def test_each_objective_trains_and_its_default_metric_falls(case):
    if case == "expectile":
        params, kind = {"objective": "reg:expectileerror", "expectile_alpha": [0.2, 0.5, 0.8]}, "reg"
    else:
        params, kind = CASES[case]
    x, y = data(kind, rows=1200, seed=1)
    test = ours_matrix(x[900:], y[900:])
    scores = []
    booster, _ = train({**params, "eta": 0.3}, x[:900], y[:900], rounds=20, evals=[(test, "test")],
                       on_round=lambda it, s: scores.append(s[0]))
    assert {name for _, name, _ in scores} == {DEFAULT_METRIC[params["objective"]]}
    curve = [value for _, _, value in scores]
    assert len(curve) == 20
    assert curve[-1] < curve[0], curve
    for fmt in ("binary", "json"):
        again = Booster.load(booster.save(fmt), fmt)
        np.testing.assert_array_equal(again.predict(ours_matrix(x), "value"),
                                      booster.predict(ours_matrix(x), "value"))
    values = np.asarray(booster.predict(ours_matrix(x), "value"))
    if params["objective"] in ("reg:quantileerror", "reg:expectileerror") and values.ndim == 2:
        assert np.all(np.diff(values, axis=1) >= 0)  # levels never cross
    if params["objective"] in ("count:poisson", "reg:gamma", "reg:tweedie"):
        assert np.all(values > 0)


def test_tweedie_of_power_one_early_stops_on_a_finite_metric():
    """Power 1 takes the Poisson limit of the Tweedie score: the default
    metric is finite and early stopping waits for it to stop falling."""
    x, y = data("count", rows=1200, seed=1)
    test = ours_matrix(x[900:], y[900:])
    scores = []
    booster, best = train({"objective": "reg:tweedie", "tweedie_variance_power": 1.0, "eta": 0.1}, x[:900],
                          y[:900], rounds=60, evals=[(test, "test")], on_round=lambda it, s: scores.append(s[0]),
                          early_stopping_rounds=5)
    assert {name for _, name, _ in scores} == {"tweedie-nloglik@1"}
    assert all(np.isfinite(value) for _, _, value in scores)
    assert len(scores) > 10 and booster.best_iteration > 10
    assert np.isfinite(best) and scores[-1][2] < scores[0][2]


def test_all_zero_counts_have_no_intercept():
    x, _ = data("count", rows=50)
    with pytest.raises(Exception) as error:
        train({"objective": "count:poisson"}, x, np.zeros(50, dtype=np.float32))
    assert str(error.value) == "invalid labels: estimated intercept is not finite ([-inf]); check the labels"


def test_label_domains_are_checked():
    x, _ = data("count", rows=50)
    y = np.ones(50, dtype=np.float32)
    y[7] = 0
    train({"objective": "count:poisson"}, x, y + 0.0, rounds=1)
    with pytest.raises(Exception, match="invalid labels in dataset `dtrain`: outside the objective's valid domain"):
        train({"objective": "reg:gamma"}, x, y, rounds=1)
