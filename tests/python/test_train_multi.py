"""`multi_strategy=multi_output_tree`: one tree per round whose leaves hold
a vector of one value per output.

Where the rules agree (numeric features with fewer distinct values than
`max_bin`, so that both libraries cut alike; missing values; depth-wise and
loss-guided growth; `lambda`, `gamma`, `max_depth`, `max_leaves`; squared
error on several targets and `multi:softprob`) XGBoost's own
`multi_output_tree` is the oracle: the same splits, default directions and
node numbering, and margins within 1e-6 (XGBoost forms leaf values from its
own sums). Beyond that: a hand-computed tree, the same model for every pool
size, exports XGBoost predicts bit for bit, continuation, and reduced split
gradients of the distributional objectives.
"""

import json

import numpy as np
import pytest

from velmarind import _native

DMatrix = _native.DMatrix
Params = _native.Params
Booster = _native.Booster
NAN = float("nan")
MULTI = {"tree_method": "hist", "multi_strategy": "multi_output_tree"}


def train(params, x, y, rounds, info=None, **extra):
    info = {"label": y, **(info or {})}
    booster, _ = _native.train({"params": Params({**MULTI, **params}), "dtrain": DMatrix.dense(x, NAN, info),
                                "num_boost_round": rounds, **extra})
    return booster


def margins(booster, x):
    return np.asarray(booster.predict(DMatrix.dense(x, NAN, {}), "margin"))


def native_trees(booster):
    return json.loads(booster.save("json"))["trees"]


def grid_data(rows=400, cols=5, targets=3, seed=0, missing=0.0, classes=None):
    """Integer features 0..11 (fewer values than `max_bin`) and targets
    that depend on several of them; class labels when `classes` is set."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 12, size=(rows, cols)).astype(np.float32)
    signal = x @ rng.normal(size=(cols, targets)) / 5 + rng.normal(size=(rows, targets)) * 0.3
    if missing:
        x[rng.random(size=x.shape) < missing] = np.nan
    if classes:
        return x, np.argmax(signal[:, :classes], axis=1).astype(np.float32)
    return x, signal.astype(np.float32)


def test_a_hand_computed_tree():
    x = np.array([[1], [2], [3], [4]], np.float32)
    y = np.array([[1, 2], [1, 2], [-1, 0], [-1, 0]], np.float32)
    booster = train({"base_score": 0, "eta": 1, "max_depth": 1}, x, y, 1)
    (tree,) = native_trees(booster)
    root, left, right = tree["nodes"]
    assert (root["left"], root["right"], root["default_left"]) == (1, 2, False)
    assert root["split_cond"] == 3.0  # values 1 and 2 go left
    assert np.float32(root["split_gain"]) == np.float32(4.8)
    assert left["left"] == right["left"] == -1
    vectors = np.asarray(tree["leaf_vectors"], np.float32).reshape(3, 2)
    np.testing.assert_array_equal(vectors[1], np.array([0.6666667, 1.3333334], np.float32))
    np.testing.assert_array_equal(vectors[2], np.array([-0.6666667, -0.0], np.float32))
    assert np.signbit(vectors[2][1])
    np.testing.assert_array_equal(margins(booster, x), vectors[[1, 1, 2, 2]])
    missing = margins(booster, np.array([[NAN]], np.float32))
    np.testing.assert_array_equal(missing[0], vectors[2])


ORACLE_CASES = {
    "depth-wise": ({"max_depth": 3}, {}),
    "missing values": ({"max_depth": 4}, {"missing": 0.2}),
    "lambda and gamma": ({"max_depth": 4, "lambda": 2.0, "gamma": 0.5}, {"missing": 0.1}),
    "loss-guided": ({"grow_policy": "lossguide", "max_leaves": 7, "max_depth": 0}, {"missing": 0.1}),
    "loss-guided with a depth limit": ({"grow_policy": "lossguide", "max_leaves": 9, "max_depth": 3}, {}),
    "leaf limit, depth-wise": ({"max_depth": 0, "max_leaves": 6}, {}),
    "min_child_weight 0": ({"max_depth": 2, "min_child_weight": 0}, {"missing": 0.2}),
    "softprob": ({"objective": "multi:softprob", "num_class": 3, "max_depth": 3}, {"classes": 3, "missing": 0.1}),
}


@pytest.mark.parametrize("case", sorted(ORACLE_CASES))
def test_trees_and_margins_equal_xgboosts(case):
    xgb = pytest.importorskip("xgboost")
    params, kind = ORACLE_CASES[case]
    x, y = grid_data(**kind)
    params = {"eta": 0.3, "base_score": 0.5, **params}
    ours = train(params, x, y, 5)
    renamed = {("reg_lambda" if k == "lambda" else k): v for k, v in params.items()}
    theirs_params = {**MULTI, **renamed, "nthread": 1}
    theirs = xgb.train(theirs_params, xgb.DMatrix(x, label=y, missing=NAN, nthread=1), 5)
    reference = theirs.predict(xgb.DMatrix(x, missing=NAN, nthread=1), output_margin=True)
    np.testing.assert_allclose(margins(ours, x), reference, rtol=1e-6, atol=1e-6 * np.max(np.abs(reference)))
    documents = json.loads(theirs.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    for mine, doc in zip(native_trees(ours), documents, strict=True):
        assert len(mine["nodes"]) == len(doc["left_children"])
        for i, node in enumerate(mine["nodes"]):
            leaf = doc["left_children"][i] == -1
            assert (node["left"] == -1) == leaf
            if leaf:
                continue
            assert (node["left"], node["right"]) == (doc["left_children"][i], doc["right_children"][i])
            assert node["split_feature"] == doc["split_indices"][i]
            assert np.float32(node["split_cond"]) == np.float32(doc["split_conditions"][i])
            assert node["default_left"] == bool(doc["default_left"][i])


def test_xgboost_predicts_our_exports_bit_for_bit():
    xgb = pytest.importorskip("xgboost")
    x, y = grid_data(missing=0.1)
    ours = train({"max_depth": 4, "num_parallel_tree": 2, "subsample": 0.8}, x, y, 4)
    expected = margins(ours, x)
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        theirs = xgb.Booster()
        theirs.load_model(bytearray(ours.save(fmt)))
        np.testing.assert_array_equal(theirs.predict(xgb.DMatrix(x, missing=NAN), output_margin=True), expected)
    for fmt in ("binary", "json"):
        np.testing.assert_array_equal(margins(Booster.load(ours.save(fmt), fmt), x), expected)


def test_continuing_a_vector_leaf_model_equals_training_it_at_once():
    x, y = grid_data(missing=0.1)
    params = {"max_depth": 3, "subsample": 0.7, "colsample_bynode": 0.8, "seed": 5}
    whole = train(params, x, y, 6)
    first = train(params, x, y, 3)
    for start in (first, Booster.load(first.save("binary"), "binary")):
        continued = train(params, x, y, 3, init_model=start)
        assert continued.num_trees == 6
        assert continued.save("binary") == whole.save("binary")


def test_the_model_does_not_depend_on_the_pool_size():
    rng = np.random.default_rng(4)
    rows = 20000
    x = rng.normal(size=(rows, 6)).astype(np.float32)
    x[:, 0] = rng.integers(0, 9, rows)
    x[:, 1] = rng.integers(0, 30, rows)
    x[rng.random(size=x.shape) < 0.1] = np.nan
    z = np.nan_to_num(x)
    y = np.stack([z[:, 2] + z[:, 0] % 3, z[:, 1] % 4 - z[:, 3], rng.normal(size=rows)], axis=1).astype(np.float32)
    info = {"feature_types": ["c", "c", "q", "q", "q", "q"]}
    params = {"max_depth": 5, "subsample": 0.8, "colsample_bynode": 0.7, "max_bin": 64}
    saved = [train({**params, "nthread": n}, x, y, 3, info=info).save("binary") for n in (1, 4)]
    assert saved[0] == saved[1]


def test_reduced_split_gradients_of_distributional_objectives():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(500, 4)).astype(np.float32)
    y = (x[:, 0] * 2 + rng.normal(size=500) * np.exp(0.5 * x[:, 1])).astype(np.float32)
    for direction in ("cyclic", "random", "all"):
        booster = train({"objective": "dist:normal", "dist_split_direction": direction, "max_depth": 3}, x, y, 4)
        assert booster.vector_leaves
        trees = native_trees(booster)
        assert len(trees) == 4 and all(t["size_leaf_vector"] == 2 for t in trees)
        assert all(len(t["nodes"]) > 1 for t in trees)
    with pytest.raises(Exception, match="invalid parameter `monotone_constraints`: monotone constraints are not "
                                        "supported with reduced split gradients"):
        train({"objective": "dist:normal", "dist_split_direction": "cyclic", "monotone_constraints": [1]}, x, y, 1)
    # Without a split direction the gradients of both outputs choose the
    # splits.
    assert train({"objective": "dist:normal", "max_depth": 3}, x, y, 2).num_trees == 2
