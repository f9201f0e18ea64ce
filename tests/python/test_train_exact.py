"""`tree_method=exact`: trees grown over every distinct value of a feature.

Where the rules agree (numeric features with missing values, `lambda`,
`gamma`, `min_child_weight`, `eta`, a fixed `base_score`, a depth limit, no
sampling, no constraints) XGBoost's own exact method is the oracle: the
trees node by node and the margins bit for bit. Beyond that: the same model
for every pool size, and training end to end.
"""

import json

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def data(rows=600, cols=6, seed=0, binary=False, missing=0.1):
    """Features with ties (a coarse grid in half the columns) and missing
    values."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    x[:, ::2] = np.round(x[:, ::2] * 4) / 4
    x[rng.random(size=x.shape) < missing] = np.nan
    signal = np.nan_to_num(x[:, 0], nan=1.0) * 2 - np.nan_to_num(x[:, 1]) + np.sin(np.nan_to_num(x[:, 2]) * 3)
    y = signal + rng.normal(size=rows) * 0.3
    if binary:
        y = (y > 0.2).astype(np.float64)
    return x, y.astype(np.float32)


def train(params, x, y, rounds, **extra):
    booster, best = _native.train({"params": Params({"tree_method": "exact", **params}),
                                   "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": rounds,
                                   **extra})
    return booster, best


def trees_of(document):
    return json.loads(document)["learner"]["gradient_booster"]["model"]["trees"]


def walk(tree):
    """The tree's nodes reached from the root, depth first: (feature,
    threshold, default direction, cover) of a split, (leaf value, cover) of
    a leaf, and the split gains. XGBoost keeps the nodes of splits it pruned
    in its arrays, so node ids are not compared."""
    nodes, gains, stack = [], [], [0]
    while stack:
        k = stack.pop()
        cover = np.float32(tree["sum_hessian"][k])
        value = np.float32(tree["split_conditions"][k])
        if tree["left_children"][k] == -1:
            nodes.append(("leaf", value, cover))
            continue
        nodes.append((tree["split_indices"][k], value, bool(tree["default_left"][k]), cover))
        gains.append(tree["loss_changes"][k])
        stack += [tree["right_children"][k], tree["left_children"][k]]
    return nodes, np.asarray(gains)


ORACLE_CASES = [
    ({"objective": "reg:squarederror", "base_score": 0.5}, False),
    ({"objective": "reg:squarederror", "base_score": 0.1, "lambda": 0.0, "min_child_weight": 0.0,
      "gamma": 0.001, "max_depth": 8}, False),
    ({"objective": "reg:squarederror", "base_score": -0.3, "lambda": 3.0, "gamma": 0.5, "eta": 0.1,
      "max_depth": 4}, False),
    ({"objective": "reg:squarederror", "base_score": 0.0, "lambda": 0.5, "gamma": 0.05, "eta": 0.7,
      "max_depth": 1}, False),
    # The logistic gradients differ from XGBoost's in their last bits, so
    # only the first round's trees can agree.
    ({"objective": "binary:logistic", "base_score": 0.4, "min_child_weight": 2.0, "max_depth": 5}, True),
    ({"objective": "binary:logitraw", "base_score": 0.0, "lambda": 0.5, "gamma": 0.05, "max_depth": 7}, True),
]


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("params,binary", ORACLE_CASES)
def test_trees_and_margins_equal_xgboost_exact(params, binary, seed):
    xgb = pytest.importorskip("xgboost")
    x, y = data(seed=seed, binary=binary)
    settings = {"max_depth": 6, "eta": 0.3, **params}
    rounds = 1 if binary else 12
    theirs = xgb.train({**settings, "tree_method": "exact", "nthread": 1, "seed": 0},
                       xgb.DMatrix(x, label=y, missing=NAN, nthread=1), rounds)
    ours, _ = train(settings, x, y, rounds)
    their_trees = trees_of(bytes(theirs.save_raw("json")))
    our_trees = trees_of(ours.save("xgboost-json"))
    assert len(our_trees) == len(their_trees) == rounds
    for index, (a, b) in enumerate(zip(our_trees, their_trees)):
        (mine, my_gains), (other, their_gains) = walk(a), walk(b)
        assert len(mine) > 1
        assert mine == other, f"tree {index}"
        # Not bit for bit: our gains come from the f32 leaf weights (the one
        # scoring rule of every builder), XGBoost's from unrounded ones
        # (2.6666665 against 2.6666667 in the four-row example of the C++
        # tests); every choice agrees all the same.
        np.testing.assert_allclose(my_gains, their_gains, rtol=0, atol=1e-6 * np.abs(their_gains).max() + 1e-6,
                                   err_msg=f"tree {index}")
    margins = xgb.DMatrix(x, missing=NAN, nthread=1)
    np.testing.assert_array_equal(ours.predict(DMatrix.dense(x, NAN, {}), "margin"),
                                  theirs.predict(margins, output_margin=True))


def threads_model(nthread):
    rng = np.random.default_rng(5)
    rows = 6000
    x = rng.normal(size=(rows, 9)).astype(np.float32)
    x[:, :2] = rng.integers(0, 14, size=(rows, 2))
    x[rng.random(size=x.shape) < 0.12] = np.nan
    y = (np.nan_to_num(x[:, 0]) % 3 - np.nan_to_num(x[:, 3]) * 2 + rng.normal(size=rows)).astype(np.float32)
    matrix = DMatrix.dense(x, NAN, {"label": y, "feature_types": ["c", "c"] + ["q"] * 7})
    params = {"tree_method": "exact", "max_depth": 6, "colsample_bylevel": 0.8, "colsample_bynode": 0.7,
              "subsample": 0.8, "seed": 3, "nthread": nthread}
    booster, _ = _native.train({"params": Params(params), "dtrain": matrix, "num_boost_round": 6})
    return booster.save("binary")


def test_the_model_is_the_same_for_every_pool_size():
    one = threads_model(1)
    assert threads_model(4) == one
    assert threads_model(3) == one


def test_continuation_early_stopping_parallel_trees_and_softmax():
    x, y = data(seed=4)
    vx, vy = data(seed=5)
    first, _ = train({"max_depth": 3}, x, y, 3)
    continued, _ = train({"max_depth": 3}, x, y, 2, init_model=first)
    whole, _ = train({"max_depth": 3}, x, y, 5)
    matrix = DMatrix.dense(x, NAN, {})
    assert continued.num_boosted_rounds == 5
    np.testing.assert_array_equal(continued.predict(matrix, "margin"), whole.predict(matrix, "margin"))

    history = []
    stopped, best = train({"max_depth": 6, "eta": 0.8}, x, y, 200,
                          evals=[(DMatrix.dense(vx, NAN, {"label": vy}), "valid")], early_stopping_rounds=3,
                          on_round=lambda it, scores: history.append(scores[0][2]))
    assert best == min(history) and len(history) < 200
    assert stopped.best_iteration == int(np.argmin(history))

    forest, _ = train({"max_depth": 3, "num_parallel_tree": 2, "subsample": 0.7}, x, y, 3)
    assert forest.num_boosted_rounds == 3

    classes = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(np.float32)
    softmax, _ = train({"objective": "multi:softmax", "num_class": 3, "max_depth": 4}, x, classes, 10)
    accuracy = np.mean(softmax.predict(matrix, "value") == classes)
    assert accuracy > 0.8


def test_lossguide_growth_is_refused():
    x, y = data(rows=50)
    with pytest.raises(VelmarindError, match="`lossguide` growth requires `tree_method=hist`"):
        train({"grow_policy": "lossguide", "max_leaves": 8}, x, y, 1)
