"""Booster model inspection: `model_info` and the `boulevard` and `ebm`
record properties."""

import numpy as np
import pytest

from velmarind import _native

DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")
NO_VALUE_BITS = 0x7FC00000

TOP_KEYS = ["objective", "num_features", "num_outputs", "num_targets", "num_class", "num_parallel_tree",
            "trees_per_iteration", "num_boosted_rounds", "best_iteration", "base_margins", "vector_leaves",
            "linear_leaves", "tree_weights", "tree_outputs", "gblinear", "shrinkage", "trees"]
TREE_KEYS = ["left", "right", "feature", "threshold", "default_left", "categorical", "categories", "value", "cover",
             "gain", "linear"]


def fit(params, rounds=3, classes=None, targets=1, info=None, x=None):
    rng = np.random.default_rng(1)
    if x is None:
        x = rng.normal(size=(200, 4)).astype(np.float32)
    y = 2 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=len(x))
    if classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    if targets > 1:
        y = np.stack([y * (t + 1) for t in range(targets)], axis=1)
    booster, _ = _native.train({"params": Params({"max_depth": 3, **params}),
                                "dtrain": DMatrix.dense(x, NAN, {"label": y.astype(np.float32), **(info or {})}),
                                "num_boost_round": rounds})
    return booster


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


def check_tree(tree, width=None):
    assert list(tree) == TREE_KEYS
    n = len(tree["left"])
    for key, dtype in (("left", np.int32), ("right", np.int32), ("feature", np.int32), ("threshold", np.float32),
                       ("default_left", np.bool_), ("categorical", np.bool_), ("cover", np.float32),
                       ("gain", np.float32)):
        assert tree[key].dtype == dtype and tree[key].shape == (n,), key
    assert len(tree["categories"]) == n and all(c.dtype == np.int32 for c in tree["categories"])
    leaf = tree["left"] == -1
    assert (tree["feature"][leaf] == -1).all() and (bits(tree["threshold"][leaf]) == NO_VALUE_BITS).all()
    if width is None:
        assert tree["value"].shape == (n,)
        assert (bits(tree["value"][~leaf]) == NO_VALUE_BITS).all() and not np.isnan(tree["value"][leaf]).any()
    else:
        assert tree["value"].shape == (n, width)
        assert (bits(tree["value"][~leaf]) == NO_VALUE_BITS).all()


def test_plain_regression_matches_the_saved_model():
    booster = fit({})
    info = booster.model_info()
    assert list(info) == TOP_KEYS
    assert (info["objective"], info["num_features"], info["num_outputs"], info["trees_per_iteration"],
            info["num_boosted_rounds"], info["best_iteration"]) == ("reg:squarederror", 4, 1, 1, 3, None)
    assert info["base_margins"].dtype == np.float32 and list(info["base_margins"]) == booster.base_margins
    assert (info["gblinear"], info["shrinkage"], info["vector_leaves"], info["linear_leaves"]) == \
        (None, None, False, False)
    np.testing.assert_array_equal(info["tree_weights"], np.ones(3, np.float32))
    assert info["tree_outputs"].dtype == np.int32 and list(info["tree_outputs"]) == [0, 0, 0]
    for tree in info["trees"]:
        check_tree(tree)
        assert not tree["categorical"].any() and all(len(c) == 0 for c in tree["categories"])
        assert tree["linear"] is None
    # The arrays walk like the model: predictions from them equal predict.
    x = np.random.default_rng(3).normal(size=(20, 4)).astype(np.float32)
    total = np.full(20, info["base_margins"][0], np.float32)
    for tree in info["trees"]:
        for r in range(20):
            i = 0
            while tree["left"][i] != -1:
                v = x[r, tree["feature"][i]]
                i = tree["left"][i] if v < tree["threshold"][i] else tree["right"][i]
            total[r] += tree["value"][i]
    np.testing.assert_allclose(total, booster.predict_rows(x, True), rtol=1e-6)


def test_model_without_trees():
    info = fit({"num_parallel_tree": 2, "objective": "multi:softprob", "num_class": 3}, rounds=0,
               classes=3).model_info()
    assert info["trees"] == [] and info["tree_weights"].shape == (0,) and info["tree_outputs"].shape == (0,)
    assert (info["vector_leaves"], info["linear_leaves"], info["trees_per_iteration"],
            info["num_boosted_rounds"]) == (False, False, 6, 0)


def test_softprob_with_parallel_trees():
    info = fit({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2}, rounds=2,
               classes=3).model_info()
    assert (info["trees_per_iteration"], info["num_boosted_rounds"], info["num_class"]) == (6, 2, 3)
    assert list(info["tree_outputs"]) == [(k // 2) % 3 for k in range(12)]


def test_vector_leaves():
    info = fit({"tree_method": "hist", "multi_strategy": "multi_output_tree"}, rounds=2, targets=3).model_info()
    assert info["vector_leaves"] and info["trees_per_iteration"] == 1
    assert list(info["tree_outputs"]) == [0, 0]
    for tree in info["trees"]:
        check_tree(tree, width=3)


def test_categorical_splits():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(300, 4)).astype(np.float32)
    x[:, 0] = rng.integers(0, 10, size=300)
    info = fit({}, x=x, info={"categorical": [0]}).model_info()
    seen = 0
    for tree in info["trees"]:
        check_tree(tree)
        for i in np.flatnonzero(tree["categorical"]):
            seen += 1
            assert tree["feature"][i] == 0 and bits(tree["threshold"][i]) == NO_VALUE_BITS
            assert len(tree["categories"][i]) > 0 and tree["categories"][i].max() < 10
        numeric = (~tree["categorical"]) & (tree["left"] != -1)
        assert all(len(tree["categories"][i]) == 0 for i in np.flatnonzero(numeric))
    assert seen > 0


def test_linear_leaves_and_gblinear():
    info = fit({"linear_tree": True, "linear_lambda": 0.1}, rounds=2).model_info()
    assert info["linear_leaves"]
    with_linear = [tree for tree in info["trees"] if tree["linear"] is not None]
    assert with_linear
    for tree in with_linear:
        lin = tree["linear"]
        n = len(tree["left"])
        assert list(lin) == ["intercept", "offsets", "features", "coefficients"]
        assert (lin["intercept"].dtype, lin["offsets"].dtype, lin["features"].dtype, lin["coefficients"].dtype) == \
            (np.float64, np.int64, np.int32, np.float64)
        assert lin["intercept"].shape == (n,) and lin["offsets"].shape == (n + 1,) and lin["offsets"][0] == 0
        assert lin["offsets"][-1] == len(lin["features"]) == len(lin["coefficients"])
    linear = fit({"booster": "gblinear", "objective": "multi:softprob", "num_class": 3}, classes=3).model_info()
    assert linear["trees"] == []
    assert linear["gblinear"]["weights"].shape == (4, 3) and linear["gblinear"]["bias"].shape == (3,)


RECORDS = [
    ("boulevard", {"dropout": 0.25, "learning_rate": 0.5, "subsample": 0.8, "reg_lambda": 1.5, "truncation": None,
                   "seed": 7, "intercept_from_labels": True}, None),
    ("boulevard truncated", {"dropout": 0.25, "learning_rate": 0.5, "subsample": 0.8, "reg_lambda": 1.5,
                             "truncation": 3.0, "seed": 7, "intercept_from_labels": True}, None),
    ("ebm", None, {"terms": [[0, 1], [1, 2]], "tree_terms": [0, 1], "term_means": [0.0, 0.5], "boulevard": None}),
    ("ebm boulevard", None, {"terms": [[0, 1], [1, 2]], "tree_terms": [0, 1], "term_means": [0.0, 0.5],
                             "boulevard": {"learning_rate": 0.5, "subsample": 0.75, "reg_lambda": 2.0}}),
]


@pytest.mark.parametrize("kind, boulevard, ebm", RECORDS)
def test_boulevard_and_ebm_records(kind, boulevard, ebm):
    testing = pytest.importorskip("_native_testing")
    plain = fit({}, rounds=2)
    assert plain.boulevard is None and plain.ebm is None
    model = testing.with_record(plain.save("binary"), kind)
    assert model.boulevard == boulevard and model.ebm == ebm
    for got, want in ((model.boulevard, boulevard), (model.ebm, ebm)):
        if want is not None:
            assert list(got) == list(want)  # the key order
            assert [type(v) for v in got.values()] == [type(v) for v in want.values()]


def test_docs():
    B = _native.Booster
    assert B.model_info.__text_signature__ == "($self)"
    assert B.boulevard.__doc__ == "The Boulevard record of a `booster = boulevard` model, else `None`."
    assert B.ebm.__doc__ == "The EBM record of a `booster = ebm` model, else `None`."
