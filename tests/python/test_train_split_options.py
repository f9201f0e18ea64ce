"""Path smoothing (`path_smooth`), extremely randomised splits
(`extra_trees`, `extra_seed`) and the tree-reuse penalties
(`toad_penalty_feature`, `toad_penalty_threshold`), tried as a user would:
they train and predict, give the same model on every pool size, survive the
native formats, and keep the refusals of combinations that do not mix."""

import json

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import VelmarindError

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def table(rows=3000, seed=0):
    """Two categorical columns (codes 0..9), five numeric ones, 10 %
    missing cells."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 7)).astype(np.float32)
    x[:, :2] = rng.integers(0, 10, size=(rows, 2))
    x[rng.random(size=x.shape) < 0.1] = np.nan
    code = np.nan_to_num(x[:, 0], nan=4.0)
    y = (np.where(code % 3 == 0, 1.5, -0.5) + 2 * np.nan_to_num(x[:, 2]) - np.sin(np.nan_to_num(x[:, 3]) * 2)
         + 0.2 * rng.normal(size=rows))
    return DMatrix.dense(x, NAN, {"label": y.astype(np.float32), "categorical": [0, 1]}), y


def fit(dtrain, rounds=6, **params):
    booster, _ = _native.train({"params": Params({"max_depth": 4, "eta": 0.3, **params}), "dtrain": dtrain,
                                "num_boost_round": rounds})
    return booster


OPTIONS = {
    "extra_trees": {"extra_trees": True, "extra_seed": 11},
    "extra_trees with path_smooth": {"extra_trees": True, "path_smooth": 5.0},
    "path_smooth": {"path_smooth": 5.0},
    "penalties": {"toad_penalty_feature": 2.0, "toad_penalty_threshold": 0.5},
    "penalties, approx": {"toad_penalty_feature": 2.0, "toad_penalty_threshold": 0.5, "tree_method": "approx"},
}
POLICIES = {"depthwise": {}, "lossguide": {"grow_policy": "lossguide", "max_leaves": 12}}


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("option", OPTIONS)
def test_models_match_on_every_pool_and_round_trip(option, policy):
    dtrain, y = table()
    params = {**OPTIONS[option], **POLICIES[policy], "num_parallel_tree": 2, "colsample_bynode": 0.8, "seed": 4}
    one = fit(dtrain, nthread=1, **params)
    four = fit(dtrain, nthread=4, **params)
    assert four.save("binary") == one.save("binary")
    plain = fit(dtrain, nthread=1, **{**POLICIES[policy], "num_parallel_tree": 2, "colsample_bynode": 0.8,
                                      "seed": 4})
    assert plain.save("binary") != one.save("binary")
    predictions = one.predict(dtrain, "value")
    assert np.sqrt(np.mean((predictions - y) ** 2)) < 0.8 * np.std(y)
    for format in ("binary", "json"):
        saved = one.save(format)
        loaded = Booster.load(saved, format)
        assert loaded.save(format) == saved
        np.testing.assert_array_equal(loaded.predict(dtrain, "value"), predictions)


def test_exact_trees_pay_the_penalties_on_every_pool():
    dtrain, _ = table(rows=1500)
    params = {"tree_method": "exact", "toad_penalty_feature": 2.0, "toad_penalty_threshold": 0.5,
              "num_parallel_tree": 2}
    one = fit(dtrain, nthread=1, **params)
    assert fit(dtrain, nthread=4, **params).save("binary") == one.save("binary")
    assert fit(dtrain, nthread=1, tree_method="exact", num_parallel_tree=2).save("binary") != one.save("binary")


def test_the_extra_seed_chooses_the_thresholds():
    dtrain, _ = table(rows=1000)
    a = fit(dtrain, extra_trees=True, extra_seed=1).save("binary")
    assert fit(dtrain, extra_trees=True, extra_seed=1).save("binary") == a
    assert fit(dtrain, extra_trees=True, extra_seed=2).save("binary") != a


def splits(booster):
    """(feature, threshold) of every split of every tree."""
    trees = json.loads(booster.save("xgboost-json"))["learner"]["gradient_booster"]["model"]["trees"]
    out = []
    for tree in trees:
        out.append([(tree["split_indices"][k], np.float32(tree["split_conditions"][k]))
                    for k in range(len(tree["left_children"])) if tree["left_children"][k] != -1])
    return out


@pytest.mark.parametrize("method", ["hist", "exact"])
def test_a_continued_models_splits_count_as_used(method):
    """A stump on one threshold, continued under a prohibitive threshold
    penalty: every new split reuses that threshold."""
    dtrain, _ = table(rows=2000, seed=3)
    first = fit(dtrain, rounds=1, max_depth=1, tree_method=method, num_parallel_tree=2)
    [[used], [again]] = splits(first)
    assert again == used
    continued, _ = _native.train({"params": Params({"max_depth": 4, "tree_method": method,
                                                    "toad_penalty_threshold": 1e6, "num_parallel_tree": 2}),
                                  "dtrain": dtrain, "num_boost_round": 3, "init_model": first})
    new = splits(continued)[2:]
    assert len(new) == 6 and any(new)
    for tree in new:
        assert all(split == used for split in tree)


@pytest.mark.parametrize("params,key,message", [
    ({"toad_penalty_feature": 0.1, "extra_trees": True}, "toad_penalty_feature",
     "reuse penalties are not supported with `extra_trees`, `path_smooth`, or `grow_policy=symmetric`"),
    ({"toad_penalty_threshold": 0.1, "path_smooth": 0.5}, "toad_penalty_feature",
     "reuse penalties are not supported with `extra_trees`, `path_smooth`, or `grow_policy=symmetric`"),
    ({"toad_penalty_feature": 0.1, "booster": "gblinear"}, "toad_penalty_feature",
     "reuse penalties need a tree booster (`gbtree` or `dart`)"),
    ({"toad_penalty_feature": -1.0}, "toad_penalty_feature", "must be >= 0, got -1"),
    ({"path_smooth": -1.0}, "path_smooth", "must be >= 0, got -1"),
    ({"use_quantized_grad": True, "quant_train_renew_leaf": True, "path_smooth": 1.0}, "quant_train_renew_leaf",
     "leaf renewal is not supported with `path_smooth`"),
    ({"extra_seed": 3}, "extra_seed", "applies only with `extra_trees=true`"),
])
def test_combinations_that_do_not_mix_are_refused(params, key, message):
    dtrain, _ = table(rows=50)
    with pytest.raises(VelmarindError) as info:
        _native.train({"params": Params(params), "dtrain": dtrain, "num_boost_round": 1})
    assert str(info.value) == f"invalid parameter `{key}`: {message}"
