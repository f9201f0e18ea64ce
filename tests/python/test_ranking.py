"""Learning to rank: the LambdaMART objectives rank:pairwise, rank:ndcg and
rank:map, the XE-NDCG objective rank:xendcg, and the ndcg, map and pre
metrics, from training to saving, loading and XGBoost's model documents."""

import json

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import InvalidDataError, VelmarindError

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")
OBJECTIVES = ["rank:pairwise", "rank:ndcg", "rank:map", "rank:xendcg"]


def queries(n_queries=40, seed=0, levels=5):
    """Query groups of 10 to 30 rows whose labels 0 .. levels - 1 follow a
    noisy score of the first two features."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(10, 31, n_queries)
    n = int(sizes.sum())
    x = rng.normal(size=(n, 5)).astype(np.float32)
    score = 1.5 * x[:, 0] - x[:, 1] + 0.4 * rng.normal(size=n)
    labels = np.digitize(score, np.quantile(score, np.linspace(0, 1, levels + 1)[1:-1]))
    return x, labels.astype(np.float32), [int(s) for s in sizes]


def matrix(x, labels=None, groups=None, **info):
    if labels is not None:
        info["label"] = labels
    if groups is not None:
        info["group"] = groups
    return DMatrix.dense(x, NAN, info)


def levels_for(objective):
    return 2 if objective == "rank:map" else 5


def fit(objective, rounds=10, params=None, evals=(), on_round=None, seed=0):
    x, y, groups = queries(seed=seed, levels=levels_for(objective))
    request = {"params": Params({"objective": objective, "max_depth": 4, "eta": 0.3, **(params or {})}),
               "dtrain": matrix(x, y, groups), "num_boost_round": rounds, "evals": list(evals)}
    if on_round is not None:
        request["on_round"] = on_round
    booster, _ = _native.train(request)
    return booster


@pytest.fixture(scope="module")
def models():
    return {objective: fit(objective) for objective in OBJECTIVES}


# --- training and evaluation ------------------------------------------------------------

@pytest.mark.parametrize("objective", ["rank:ndcg", "rank:xendcg"])
def test_training_raises_ndcg_on_held_out_queries(objective):
    vx, vy, vgroups = queries(30, seed=11)
    seen = []
    fit(objective, rounds=25, params={"eval_metric": "ndcg@10"},
        evals=[(matrix(vx, vy, vgroups), "held_out")], on_round=lambda it, scores: seen.append(scores[0]))
    assert seen[0][:2] == ("held_out", "ndcg@10")
    # The ndcg@10 of a constant prediction (rows in row order) is the floor.
    constant = 0.0
    start = 0
    for size in vgroups:
        rel = vy[start:start + size].astype(np.float64)
        start += size
        discounts = 1 / np.log2(np.arange(2, 12))
        ideal = np.sort(rel)[::-1][:10]
        constant += np.sum((2 ** rel[:10] - 1) * discounts[:len(rel[:10])]) / np.sum((2 ** ideal - 1) * discounts)
    constant /= len(vgroups)
    last = seen[-1][2]
    assert last > constant + 0.2
    assert last > seen[0][2]


@pytest.mark.parametrize("objective,metric", [
    ("rank:pairwise", "ndcg@32"), ("rank:ndcg", "ndcg@32"), ("rank:map", "map@32"), ("rank:xendcg", "ndcg"),
])
def test_default_metrics(objective, metric):
    x, y, groups = queries(8, seed=3, levels=levels_for(objective))
    seen = []
    fit(objective, rounds=2, evals=[(matrix(x, y, groups), "v")], on_round=lambda it, scores: seen.append(scores))
    assert [name for _, name, _ in seen[0]] == [metric]
    assert 0 < seen[-1][0][2] <= 1


def test_pair_count_sets_the_default_cutoff():
    x, y, groups = queries(8, seed=3)
    seen = []
    fit("rank:ndcg", rounds=1, params={"lambdarank_num_pair_per_sample": 4},
        evals=[(matrix(x, y, groups), "v")], on_round=lambda it, scores: seen.append(scores))
    assert seen[0][0][1] == "ndcg@4"


def test_metrics_with_and_without_cutoffs():
    x, y, groups = queries(8, seed=4, levels=2)
    seen = []
    fit("rank:map", rounds=3, params={"eval_metric": ["ndcg", "map@5", "pre", "pre@3"]},
        evals=[(matrix(x, y, groups), "v")], on_round=lambda it, scores: seen.append(scores))
    assert [name for _, name, _ in seen[-1]] == ["ndcg", "map@5", "pre", "pre@3"]
    assert all(0 < value <= 1 for _, _, value in seen[-1])


def test_ranking_data_is_checked():
    x, y, groups = queries(4, seed=5)
    params = Params({"objective": "rank:ndcg"})
    with pytest.raises(InvalidDataError, match="ranking objectives require query groups"):
        _native.train({"params": params, "dtrain": matrix(x, y), "num_boost_round": 1})
    wild = y.copy()
    wild[3] = 2.5
    _native.train({"params": params, "dtrain": matrix(x, wild, groups), "num_boost_round": 1})
    with pytest.raises(InvalidDataError, match="outside the objective's valid domain"):
        _native.train({"params": Params({"objective": "rank:xendcg"}), "dtrain": matrix(x, wild, groups),
                       "num_boost_round": 1})


def test_group_weights_scale_the_training():
    x, y, groups = queries(6, seed=6)
    plain = _native.train({"params": Params({"objective": "rank:ndcg", "max_depth": 3}),
                           "dtrain": matrix(x, y, groups), "num_boost_round": 3})[0]
    uniform = _native.train({"params": Params({"objective": "rank:ndcg", "max_depth": 3}),
                             "dtrain": matrix(x, y, groups, weight=np.full(6, 2.0, dtype=np.float32)),
                             "num_boost_round": 3})[0]
    # Equal group weights cancel against the normaliser (2 * 0.5 is exact).
    data = matrix(x)
    np.testing.assert_array_equal(plain.predict(data, "margin"), uniform.predict(data, "margin"))


# --- saving and loading ------------------------------------------------------------------

@pytest.mark.parametrize("objective", OBJECTIVES)
@pytest.mark.parametrize("format", ["binary", "json", "xgboost-json", "xgboost-ubjson"])
def test_save_load_round_trips_predict_identically(models, objective, format):
    booster = models[objective]
    if objective == "rank:xendcg" and format.startswith("xgboost"):
        with pytest.raises(VelmarindError) as info:
            booster.save(format)
        assert str(info.value).endswith(
            "objective `rank:xendcg` is a velmarind extension that XGBoost models cannot carry; "
            "save the model in the native binary or JSON format")
        return
    x, _, _ = queries(5, seed=9)
    loaded = Booster.load(booster.save(format), format)
    assert loaded.objective == objective
    for kind in ("margin", "value"):
        np.testing.assert_array_equal(loaded.predict(matrix(x), kind), booster.predict(matrix(x), kind))


# --- XGBoost as oracle -------------------------------------------------------------------

LAMBDARANK_PARAM = {"lambdarank_bias_norm": "1", "lambdarank_normalization": "1",
                    "lambdarank_num_pair_per_sample": "32", "lambdarank_pair_method": "topk",
                    "lambdarank_score_normalization": "1", "lambdarank_unbiased": "0", "ndcg_exp_gain": "1"}


@pytest.mark.parametrize("objective", ["rank:pairwise", "rank:ndcg", "rank:map"])
def test_our_models_predict_alike_in_xgboost(models, objective):
    xgb = pytest.importorskip("xgboost")
    ours = models[objective]
    document = ours.save("xgboost-json")
    learner = json.loads(document)["learner"]
    assert learner["objective"] == {"name": objective, "lambdarank_param": LAMBDARANK_PARAM}
    theirs = xgb.Booster({"nthread": 1})
    theirs.load_model(bytearray(document))
    x, _, _ = queries(5, seed=9)
    np.testing.assert_array_equal(theirs.predict(xgb.DMatrix(x, nthread=1), output_margin=True),
                                  ours.predict(matrix(x), "margin"))


@pytest.mark.parametrize("objective", ["rank:pairwise", "rank:ndcg", "rank:map"])
def test_xgboost_ranking_models_predict_alike_here(objective):
    xgb = pytest.importorskip("xgboost")
    x, y, groups = queries(levels=levels_for(objective), seed=2)
    train = xgb.DMatrix(x, label=y, nthread=1)
    train.set_group(groups)
    booster = xgb.train({"objective": objective, "max_depth": 4, "nthread": 1, "lambdarank_pair_method": "topk",
                         "lambdarank_num_pair_per_sample": 8, "lambdarank_unbiased": False}, train, 6)
    loaded = Booster.load(bytes(booster.save_raw("json")), "xgboost-json")
    assert loaded.objective == objective
    np.testing.assert_array_equal(loaded.predict(matrix(x), "margin"),
                                  booster.predict(xgb.DMatrix(x, nthread=1), output_margin=True))
