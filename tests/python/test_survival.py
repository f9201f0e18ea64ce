"""Survival objectives and metrics end to end: "survival:cox" on signed
times, "survival:aft" on label bounds with every distribution and
censoring, the label-bound check on training and evaluation sets, saving
and loading, and XGBoost as the reference (its models, its first-round
gradients, and our models inside XGBoost)."""

import functools
import json
import math
import os

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import InvalidDataError

try:
    import xgboost as xgb
except ImportError:  # a test tool only
    xgb = None
needs_xgboost = pytest.mark.skipif(xgb is None, reason="xgboost is not installed")

DMatrix = _native.DMatrix
Params = _native.Params
Booster = _native.Booster
train = _native.train
NAN = float("nan")
INF = float("inf")
DISTRIBUTIONS = ["normal", "logistic", "extreme"]
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xgboost_fixtures")
# e^margin here, in NumPy and in XGBoost may differ in the last bits of the
# f32 exponential.
VALUE_RTOL = 4e-7


def f32(a):
    return np.asarray(a, dtype=np.float32)


def survival_data(rows=300, seed=0):
    """Features, event times driven by two of them, a censoring flag, and
    AFT bounds with exact, right-, left- and interval-censored rows."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    log_t = 0.8 * x[:, 0] - 0.5 * x[:, 1] + 0.3 * rng.normal(size=rows)
    t = f32(np.exp(log_t + 1.0))
    kind = rng.integers(0, 4, rows)
    lower = np.where(kind == 2, 0.0, np.where(kind == 3, t * 0.7, t))
    upper = np.where(kind == 1, INF, np.where(kind == 3, t * 1.4, t))
    censored = kind == 1
    return x, t, censored, f32(lower), f32(upper)


def matrix(x, **info):
    return DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), NAN, info)


def cox_matrix(x, t, censored, **info):
    return matrix(x, label=f32(np.where(censored, -t, t)), **info)


def fit(params, dtrain, rounds=10, evals=()):
    history = []
    booster, _ = train({"params": Params({"max_depth": 3, "eta": 0.3, **params}), "dtrain": dtrain,
                        "num_boost_round": rounds, "evals": list(evals),
                        "on_round": lambda it, scores: history.append(scores)})
    return booster, history


def scores_of(history, metric):
    return [s[2] for round_scores in history for s in round_scores if s[1] == metric]


def test_cox_trains_predicts_hazard_ratios_and_round_trips():
    x, t, censored, _, _ = survival_data()
    dtrain = cox_matrix(x, t, censored)
    booster, history = fit({"objective": "survival:cox"}, dtrain, evals=[(dtrain, "train")])
    losses = scores_of(history, "cox-nloglik")
    assert len(losses) == 10 and losses[-1] < losses[0]
    margins = booster.predict(matrix(x), "margin")
    np.testing.assert_allclose(booster.predict(matrix(x), "value"), np.exp(margins.astype(np.float64)),
                               rtol=VALUE_RTOL, atol=0)
    # Longer times, lower hazards.
    assert np.corrcoef(margins, np.log(t))[0, 1] < -0.5
    for format in ("binary", "json", "xgboost-json", "xgboost-ubjson"):
        loaded = Booster.load(booster.save(format), format)
        assert loaded.objective == "survival:cox"
        np.testing.assert_array_equal(loaded.predict(matrix(x), "margin"), margins)


@pytest.mark.parametrize("distribution", DISTRIBUTIONS)
def test_aft_trains_on_every_censoring(distribution):
    x, _, _, lower, upper = survival_data(seed=1)
    dtrain = matrix(x, label_bounds=(lower, upper))
    params = {"objective": "survival:aft", "aft_loss_distribution": distribution,
              "aft_loss_distribution_scale": 1.2,
              "eval_metric": ["interval-regression-accuracy", "aft-nloglik"]}
    booster, history = fit(params, dtrain, rounds=20, evals=[(dtrain, "train")])
    nll = scores_of(history, "aft-nloglik")
    accuracy = scores_of(history, "interval-regression-accuracy")
    assert nll[-1] < nll[0]
    assert accuracy[-1] > accuracy[0]
    margins = booster.predict(matrix(x), "margin")
    np.testing.assert_allclose(booster.predict(matrix(x), "value"), np.exp(margins.astype(np.float64)),
                               rtol=VALUE_RTOL, atol=0)
    for format in ("binary", "xgboost-json"):
        loaded = Booster.load(booster.save(format), format)
        np.testing.assert_array_equal(loaded.predict(matrix(x), "margin"), margins)


def normal_aft_nloglik(margins, lower, upper, sigma):
    """The mean AFT negative log-likelihood of the normal distribution."""
    def cdf(t, m):
        return 0.5 * (1 + math.erf((math.log(t) - m) / sigma / math.sqrt(2)))
    total = 0.0
    for m, lo, hi in zip(margins.astype(float), lower.astype(float), upper.astype(float)):
        if lo == hi:
            z = (math.log(lo) - m) / sigma
            likelihood = math.exp(-z * z / 2) / math.sqrt(2 * math.pi) / (sigma * lo)
        else:
            likelihood = (1.0 if math.isinf(hi) else cdf(hi, m)) - (0.0 if lo <= 0 else cdf(lo, m))
        total += -math.log(max(likelihood, 1e-12))
    return total / len(margins)


def test_aft_default_metric_uses_scale_one():
    x, _, _, lower, upper = survival_data(rows=80, seed=2)
    dtrain = matrix(x, label_bounds=(lower, upper))
    booster, default = fit({"objective": "survival:aft", "aft_loss_distribution_scale": 1.7}, dtrain, rounds=2,
                           evals=[(dtrain, "train")])
    _, explicit = fit({"objective": "survival:aft", "aft_loss_distribution_scale": 1.7,
                       "eval_metric": "aft-nloglik"}, dtrain, rounds=2, evals=[(dtrain, "train")])
    assert [s[1] for s in default[-1]] == ["aft-nloglik"]
    margins = booster.predict(matrix(x), "margin")
    assert default[-1][0][2] == pytest.approx(normal_aft_nloglik(margins, lower, upper, 1.0), rel=1e-6)
    assert explicit[-1][0][2] == pytest.approx(normal_aft_nloglik(margins, lower, upper, 1.7), rel=1e-6)


def test_rows_that_tell_nothing_train_and_lower_the_loss():
    """(0, +inf) says only that the time is positive: such rows used to turn
    node sums into NaN; now they carry no gradient and train alongside."""
    x, _, _, lower, upper = survival_data(rows=200, seed=3)
    lower[::3] = 0.0
    upper[::3] = INF
    dtrain = matrix(x, label_bounds=(lower, upper))
    for distribution in DISTRIBUTIONS:
        booster, history = fit({"objective": "survival:aft", "aft_loss_distribution": distribution},
                               dtrain, rounds=8, evals=[(dtrain, "train")])
        nll = scores_of(history, "aft-nloglik")
        assert all(math.isfinite(v) for v in nll)
        assert nll[-1] < nll[0]
        assert np.all(np.isfinite(booster.predict(matrix(x), "margin")))


@pytest.mark.parametrize("bad_upper", [-1.0, -INF])
def test_negative_upper_bounds_are_refused_before_training(bad_upper):
    x, _, _, lower, upper = survival_data(rows=50, seed=4)
    bad = upper.copy()
    bad[7] = bad_upper
    params = {"objective": "survival:aft"}
    with pytest.raises(InvalidDataError) as info:
        fit(params, matrix(x, label_bounds=(f32(np.minimum(lower, bad)), bad)))
    assert str(info.value) == "invalid label_bounds in dataset `dtrain`: outside the objective's valid domain"
    good = matrix(x, label_bounds=(lower, upper))
    with pytest.raises(InvalidDataError) as info:
        fit(params, good, evals=[(good, "train"), (matrix(x, label_bounds=(f32(np.minimum(lower, bad)), bad)),
                                                   "held out")])
    assert str(info.value) == "invalid label_bounds in dataset `held out`: outside the objective's valid domain"
    # A negative lower bound under a non-negative upper bound is left-censored.
    lower2 = lower.copy()
    lower2[7] = -5.0
    fit(params, matrix(x, label_bounds=(lower2, upper)), rounds=2)


def _swapped_bounds(x, lower, upper, rows):
    """Bounds whose lower bound exceeds the upper bound at `rows`."""
    lower, upper = lower.copy(), upper.copy()
    for r in rows:
        lower[r], upper[r] = 5.0, 2.0
    return matrix(x, label=f32(np.ones(len(x))), label_bounds=(lower, upper))


@pytest.mark.parametrize("params,where,name", [
    ({"objective": "survival:aft"}, "dtrain", "dtrain"),
    ({"objective": "survival:aft", "aft_loss_distribution": "logistic"}, "eval", "held out"),
    # The metrics refuse the bounds alone, under an objective that does not read them.
    ({"objective": "reg:squarederror", "eval_metric": "aft-nloglik"}, "eval", "held out"),
    ({"objective": "reg:squarederror", "eval_metric": "interval-regression-accuracy"}, "eval", "held out"),
])
def test_a_lower_bound_above_its_upper_bound_is_refused(params, where, name):
    x, t, _, lower, upper = survival_data(rows=50, seed=6)
    bad = _swapped_bounds(x, lower, upper, rows=[11, 30])
    good = matrix(x, label=t, label_bounds=(lower, upper))
    with pytest.raises(InvalidDataError) as info:
        if where == "dtrain":
            fit(params, bad)
        else:
            fit(params, good, evals=[(good, "train"), (bad, "held out")])
    assert str(info.value) == (f"invalid label_bounds in dataset `{name}`: a lower bound above its upper bound "
                               "at row 11")
    # Equal bounds are an exact time, not an empty interval.
    fit(params, good, evals=[(matrix(x, label=t, label_bounds=(t, t)), "exact")], rounds=2)


def test_aft_needs_label_bounds():
    x, t, _, _, _ = survival_data(rows=40, seed=5)
    with pytest.raises(InvalidDataError) as info:
        fit({"objective": "survival:aft"}, matrix(x, label=t))
    assert str(info.value) == ("invalid label_bounds in dataset `dtrain`: missing; survival:aft needs "
                               "`label_lower_bound` and `label_upper_bound` (DMatrix::with_label_bounds)")


# ---- XGBoost as the reference


def xgb_matrix(x, label=None, lower=None, upper=None, base_margin=None):
    m = xgb.DMatrix(x, label=label, base_margin=base_margin, nthread=1)
    if lower is not None:
        m.set_float_info("label_lower_bound", lower)
        m.set_float_info("label_upper_bound", upper)
    return m


XGB_CASES = {"cox": {"objective": "survival:cox"}}
XGB_CASES.update({f"aft {d}": {"objective": "survival:aft", "aft_loss_distribution": d,
                               "aft_loss_distribution_scale": 0.8} for d in DISTRIBUTIONS})


@functools.lru_cache(maxsize=None)
def xgboost_model(case):
    x, t, censored, lower, upper = survival_data(rows=400, seed=6)
    params = {"max_depth": 4, "seed": 7, "tree_method": "hist", "nthread": 1, **XGB_CASES[case]}
    if case == "cox":
        dtrain = xgb_matrix(x, label=f32(np.where(censored, -t, t)))
    else:
        dtrain = xgb_matrix(x, lower=lower, upper=upper)
    return xgb.train(params, dtrain, 12), x


@needs_xgboost
@pytest.mark.parametrize("format", ["json", "ubj"])
@pytest.mark.parametrize("case", XGB_CASES)
def test_xgboost_models_predict_alike_here(case, format):
    booster, x = xgboost_model(case)
    theirs = xgb_matrix(x)
    ours = Booster.load(bytes(booster.save_raw(format)), "auto")
    np.testing.assert_array_equal(ours.predict(matrix(x), "margin"), booster.predict(theirs, output_margin=True))
    np.testing.assert_allclose(ours.predict(matrix(x), "value"), booster.predict(theirs), rtol=VALUE_RTOL, atol=0)


@needs_xgboost
@pytest.mark.parametrize("format", ["xgboost-json", "xgboost-ubjson"])
@pytest.mark.parametrize("case", XGB_CASES)
def test_our_models_predict_alike_in_xgboost(case, format):
    x, t, censored, lower, upper = survival_data(rows=300, seed=8)
    params = {k: v for k, v in XGB_CASES[case].items()}
    dtrain = cox_matrix(x, t, censored) if case == "cox" else matrix(x, label_bounds=(lower, upper))
    ours, _ = fit(params, dtrain, rounds=8)
    theirs = xgb.Booster({"nthread": 1})
    theirs.load_model(bytearray(ours.save(format)))
    np.testing.assert_array_equal(theirs.predict(xgb_matrix(x), output_margin=True), ours.predict(matrix(x), "margin"))
    np.testing.assert_allclose(theirs.predict(xgb_matrix(x)), ours.predict(matrix(x), "value"), rtol=VALUE_RTOL,
                               atol=0)


def fixture_entries():
    with open(os.path.join(FIXTURES, "manifest.json")) as f:
        return [e for e in json.load(f) if "_cox." in e["file"] or "_aft_" in e["file"]]


@pytest.mark.parametrize("entry", fixture_entries(), ids=lambda e: e["file"])
def test_fixtures_predict_as_xgboost_did(entry):
    with open(os.path.join(FIXTURES, entry["file"]), "rb") as f:
        loaded = Booster.load(f.read(), "auto")
    rows = np.array([[NAN if v is None else v for v in r] for r in entry["rows"]], dtype=np.float32)
    np.testing.assert_array_equal(loaded.predict(matrix(rows), "margin"), f32(entry["margins"]))
    np.testing.assert_allclose(loaded.predict(matrix(rows), "value"), f32(entry["predictions"]),
                               rtol=VALUE_RTOL, atol=0)


def test_there_are_survival_fixtures():
    names = {e["file"].split("_", 1)[1].split(".")[0] for e in fixture_entries()}
    assert names >= {"cox", "aft_normal", "aft_logistic", "aft_extreme"}


# One XGBoost round that can put every row in a leaf of its own: the row
# number as the only feature, no regularisation, unit learning rate. Each
# leaf's cover is its hessian sum and its value -G/H.
ONE_ROUND = {"eta": 1.0, "lambda": 0.0, "alpha": 0.0, "min_child_weight": 0.0, "max_depth": 8,
             "max_delta_step": 0.0, "base_score": 1.0, "tree_method": "hist", "nthread": 1, "seed": 0}


def first_round_leaves(params, dtrain_theirs, n):
    booster = xgb.train({**ONE_ROUND, **params}, dtrain_theirs, 1)
    tree = json.loads(bytes(booster.save_raw("json")))["learner"]["gradient_booster"]["model"]["trees"][0]
    leaves = booster.predict(dtrain_theirs, pred_leaf=True).astype(np.int64).reshape(n)
    return tree, leaves


def compare_leaves(tree, leaves, grad, hess):
    checked = 0
    for node in np.unique(leaves):
        assert tree["left_children"][node] == -1
        rows = leaves == node
        g = float(np.sum(grad[rows], dtype=np.float64))
        h = float(np.sum(hess[rows], dtype=np.float64))
        cover = tree["sum_hessian"][node]
        value = tree["base_weights"][node]
        assert cover == pytest.approx(h, rel=5e-7, abs=1e-30), f"leaf {node}: cover"
        assert float(np.float32(-g / h)) == pytest.approx(value, rel=5e-7, abs=1e-20), f"leaf {node}: value"
        checked += 1
    return checked


def hooks_module():
    return pytest.importorskip("_native_testing")


@needs_xgboost
def test_first_round_cox_gradients_match_xgboost():
    hooks = hooks_module()
    rng = np.random.default_rng(9)
    n = 64
    t = f32(np.round(rng.exponential(5.0, n), 1) + 0.1)
    t[5] = t[9] = t[20]  # ties, events and censored rows among them
    labels = f32(np.where(rng.random(n) < 0.3, -t, t))
    labels[9] = -labels[9]
    margins = f32(rng.normal(size=n) * 0.5)
    weights = f32(rng.uniform(0.5, 2.0, n))
    rows = np.arange(n, dtype=np.float32).reshape(n, 1)
    theirs = xgb_matrix(rows, label=labels, base_margin=margins)
    theirs.set_weight(weights)
    tree, leaves = first_round_leaves({"objective": "survival:cox"}, theirs, n)
    grad, hess = hooks.loss_gradient(json.dumps({"objective": "survival:cox"}), margins, labels, weights, None, None)
    assert compare_leaves(tree, leaves, grad, hess) > 8


@needs_xgboost
@pytest.mark.parametrize("distribution", DISTRIBUTIONS)
def test_first_round_aft_gradients_match_xgboost(distribution):
    hooks = hooks_module()
    rng = np.random.default_rng(10)
    n = 64
    t = f32(np.exp(rng.normal(size=n)))
    lower = t.copy()
    upper = t.copy()
    upper[1::4] = INF                       # right-censored
    lower[2::4] = t[2::4] * 0.5             # interval-censored
    upper[2::4] = t[2::4] * 2.0
    lower[3::8] = 0.0                       # left-censored
    lower[7::8], upper[7::8] = 0.0, INF     # nothing known
    margins = f32(rng.normal(size=n) * 0.5)
    rows = np.arange(n, dtype=np.float32).reshape(n, 1)
    params = {"objective": "survival:aft", "aft_loss_distribution": distribution, "aft_loss_distribution_scale": 1.3}
    tree, leaves = first_round_leaves(params, xgb_matrix(rows, lower=lower, upper=upper, base_margin=margins), n)
    grad, hess = hooks.loss_gradient(json.dumps(params), margins, None, None, lower, upper)
    assert compare_leaves(tree, leaves, grad, hess) > 8
