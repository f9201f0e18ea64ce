"""EBM shape functions: `shape_functions(booster)` and `TermShape`, on EBM
models written as native JSON documents by hand and on tree models turned
into EBMs by attaching a record that names each tree's term."""

import json
import math

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, ModelFormatError, VelmarindError

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
TermShape = _native.TermShape
NAN = float("nan")


def node(feature=0, cond=0.0, default_left=True, left=-1, right=-1, value=0.0, categories=None):
    return {"split_feature": feature, "split_cond": cond, "default_left": default_left, "left": left,
            "right": right, "leaf_value": value, "sum_hess": 1.0, "split_gain": 0.0,
            "is_categorical": categories is not None, "cat_begin": 0,
            "cat_end": 0 if categories is None else len(categories)}


def stump(feature, cond, left_value, right_value, default_left=False):
    return {"nodes": [node(feature, cond, default_left, 1, 2), node(value=left_value), node(value=right_value)],
            "categories": [], "size_leaf_vector": 0, "leaf_vectors": [], "linear": None}


def category_stump(feature, codes, left_value, right_value, default_left=False):
    tree = stump(feature, 0.0, left_value, right_value, default_left)
    tree["nodes"][0] = node(feature, 0.0, default_left, 1, 2, categories=codes)
    tree["categories"] = list(codes)
    return tree


def ebm_document(trees, terms, tree_terms, term_means, n_features, base_score=0.5, boulevard=None):
    return json.dumps({
        "trees": trees, "base_score": [base_score], "objective": "reg:squarederror",
        "num_class": 0, "n_outputs": 1, "n_targets": 1, "n_features": n_features, "best_iteration": None,
        "tree_weights": [], "num_parallel_tree": 1, "linear": None, "shrinkage": None, "boulevard": None,
        "ebm": {"terms": terms, "tree_terms": tree_terms, "term_means": term_means, "boulevard": boulevard},
    }).encode()


def hand_ebm(**extra):
    # Term 0: feature 0 with edges [1, 2]; term 1: feature 1 with codes
    # [3, 7]; term 2: the pair (0, 1).
    trees = [stump(0, 2.0, 1.0, 2.0), category_stump(1, [7], 0.25, -0.25), stump(0, 1.0, -1.0, 0.0),
             category_stump(1, [3], 4.0, 5.0, default_left=True), stump(0, 1.5, 8.0, 16.0),
             category_stump(1, [3], 32.0, 64.0)]
    doc = ebm_document(trees, [[0], [1], [0, 1]], [0, 1, 0, 1, 2, 2], [0.5, -0.25, 1.0], 2, **extra)
    return Booster.load(doc, "json")


def test_main_terms_cells():
    intercept, shapes = _native.shape_functions(hand_ebm())
    assert intercept == 0.5 + (0.5 - 0.25 + 1.0)
    numeric, categorical, pair = shapes
    assert numeric.features == [0] and categorical.features == [1] and pair.features == [0, 1]
    (kind, edges), = numeric.axes
    assert kind == "numeric" and edges.dtype == np.float32 and edges.tolist() == [1.0, 2.0]
    assert numeric.values.shape == (4,)
    for x, cell in [(0.5, 0), (1.0, 1), (1.5, 1), (2.0, 2), (5.0, 2), (NAN, 3), (-math.inf, 0), (math.inf, 2),
                    (-1e300, 0), (1e300, 2)]:
        assert numeric.cell([x]) == cell, x
    # Leaves -1 and 0 (split at 1), 1 and 2 (split at 2), missing right in
    # both; centred by 0.5.
    assert numeric.values.tolist() == [-0.5, 0.5, 1.5, 1.5]
    assert [numeric.value([x]) for x in (0.0, 1.0, 2.0, NAN)] == numeric.values.tolist()

    assert categorical.axes == [("categorical", [3, 7])]
    for x, cell in [(7.0, 1), (7.9, 1), (3.0, 0), (5.0, 2), (-1.0, 2), (NAN, 3)]:
        assert categorical.cell([x]) == cell, x
    # code 3: 0.25 + ... right at [7], left at [3]; the missing cell goes
    # left at the second split only.
    assert categorical.values.tolist() == [-0.25 + 4.0 + 0.25, 0.25 + 5.0 + 0.25, -0.25 + 5.0 + 0.25,
                                           -0.25 + 4.0 + 0.25]


def test_pair_term_cells():
    _, (_, _, pair) = _native.shape_functions(hand_ebm())
    assert pair.axes[0][0] == "numeric" and pair.axes[0][1].tolist() == [1.5]
    assert pair.axes[1] == ("categorical", [3])
    assert pair.values.shape == (3, 3)
    for x, cell in [((1.0, 3.0), 0), ((1.0, 4.0), 1), ((2.0, 3.0), 3), ((NAN, NAN), 8), ([2.0, NAN], 5)]:
        assert pair.cell(x) == cell, x
    # Feature 0 below 1.5 adds 8, else 16; category 3 adds 32, others and
    # missing 64; centred by 1.
    assert pair.values.tolist() == [[39.0, 71.0, 71.0], [47.0, 79.0, 79.0], [47.0, 79.0, 79.0]]
    assert pair.value((1.0, 3.0)) == 39.0


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.cell([0.5]), VelmarindError, "dimension mismatch: term feature values (expected 2, got 1)"),
    (lambda s: s.value([0.5, 1.0, 2.0]), VelmarindError,
     "dimension mismatch: term feature values (expected 2, got 3)"),
    (lambda s: s.cell("12"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda s: s.cell(["a", 1.0]), TypeError, None),
    (lambda s: s.cell(x=[0.5]), VelmarindError, "dimension mismatch: term feature values (expected 2, got 1)"),
])
def test_cell_refusals(call, error, message):
    pair = _native.shape_functions(hand_ebm())[1][2]
    with pytest.raises(error) as raised:
        call(pair)
    if message is not None:
        assert str(raised.value) == message
    if error is TypeError:
        assert "while processing 'x'" in getattr(raised.value, "__notes__", [])


def test_shape_functions_refusals():
    x = np.arange(8, dtype=np.float32).reshape(4, 2)
    plain, _ = _native.train({"params": Params({"max_depth": 2}),
                              "dtrain": DMatrix.dense(x, NAN, {"label": np.arange(4, dtype=np.float32)}),
                              "num_boost_round": 2})
    with pytest.raises(IncompatibleModelError, match=r"^incompatible model for `model`: not an EBM: train it "
                                                     r"with `booster = ebm`$"):
        _native.shape_functions(plain)
    with pytest.raises(TypeError, match="cannot be converted to 'Booster'"):
        _native.shape_functions(None)
    with pytest.raises(TypeError):
        _native.shape_functions()


def test_objects_and_docs():
    assert _native.shape_functions.__text_signature__ == "(booster)"
    assert _native.shape_functions.__doc__.splitlines()[-1] == (
        "The intercept and every term's shape function of the EBM `booster`.")
    assert TermShape.__doc__ == "One term's shape function."
    assert TermShape.__module__ == "velmarind._velmarind"
    assert TermShape.cell.__text_signature__ == "($self, x)"
    assert TermShape.cell.__doc__.splitlines()[-1] == "The flat index into `values` of the cell holding `x`."
    assert TermShape.value.__text_signature__ == "($self, x)"
    assert TermShape.axes.__doc__ == 'Every axis as `("numeric", edges)` or `("categorical", codes)`.'
    assert TermShape.values.__doc__ == ("The values on the grid, one array axis per feature (missing cell\n"
                                        "last along each).")
    with pytest.raises(TypeError):
        TermShape()
    booster = hand_ebm()
    shape = _native.shape_functions(booster)[1][0]
    del booster
    # A shape owns its values; every read is a new copy.
    first = shape.values
    first[:] = 99.0
    assert shape.values.tolist() == [-0.5, 0.5, 1.5, 1.5]
    assert shape.values.flags["C_CONTIGUOUS"] and shape.values.dtype == np.float64
    assert shape.features is not shape.features
    with pytest.raises(AttributeError):
        shape.values = None


@pytest.mark.parametrize("boulevard, tree_terms, message", [
    ({"learning_rate": 0.5, "subsample": 1.0, "reg_lambda": 0.0}, [0, 1, 0, 1, 2, 2], None),
    ({"learning_rate": 0.5, "subsample": 1.0, "reg_lambda": 0.0}, [0, 1, 1, 0, 2, 2],
     "a Boulevard EBM stage must hold whole rounds of its 2 terms in term order"),
    ({"learning_rate": 0.5, "subsample": 1.0, "reg_lambda": 0.0}, [0, 1, 2, 0, 1, 2],
     "a Boulevard EBM's trees must be its main stage, then its pair stage"),
    (None, [0, 1, 1, 0, 2, 2], None),
])
def test_loading_checks_boulevard_stages(boulevard, tree_terms, message):
    trees = [stump(0, 2.0, 1.0, 2.0), category_stump(1, [7], 0.25, -0.25), stump(0, 1.0, -1.0, 0.0),
             category_stump(1, [3], 4.0, 5.0), stump(0, 1.5, 8.0, 16.0), category_stump(1, [3], 32.0, 64.0)]
    # Reorder the trees with their terms so that every tree keeps its
    # features.
    by_term = {0: [trees[0], trees[2]], 1: [trees[1], trees[3]], 2: [trees[4], trees[5]]}
    ordered = [by_term[t].pop(0) for t in tree_terms]
    doc = ebm_document(ordered, [[0], [1], [0, 1]], tree_terms, [0.0, 0.0, 0.0], 2, boulevard=boulevard)
    if message is None:
        booster = Booster.load(doc, "json")
        assert len(_native.shape_functions(booster)[1]) == 3
        again = Booster.load(booster.save("binary"), "binary")
        assert again.ebm == booster.ebm
    else:
        with pytest.raises(ModelFormatError) as raised:
            Booster.load(doc, "json")
        assert str(raised.value).endswith("invalid EBM record: " + message)


def term_of(features, terms):
    for k, term in enumerate(terms):
        if set(features) <= set(term):
            return k
    raise AssertionError(features)


def test_shapes_reproduce_margins_of_a_tree_model_read_as_an_ebm():
    # Trees whose splits stay within {0, 1} or {2, 3} (feature 3
    # categorical) are the trees of an EBM with those terms.
    rng = np.random.default_rng(4)
    n = 400
    x = rng.normal(size=(n, 4)).astype(np.float32)
    x[:, 3] = rng.integers(0, 9, size=n)
    x[rng.random(size=(n, 4)) < 0.1] = NAN
    y = (np.nan_to_num(x[:, 0]) * np.nan_to_num(x[:, 1]) + np.sin(np.nan_to_num(x[:, 3])) +
         np.nan_to_num(x[:, 2])).astype(np.float32)
    dtrain = DMatrix.dense(x, NAN, {"label": y, "categorical": [3]})
    booster, _ = _native.train({"params": Params({"max_depth": 3, "interaction_constraints": [[0, 1], [2, 3]]}),
                                "dtrain": dtrain, "num_boost_round": 25})
    terms = [[0], [1], [0, 1], [2], [3], [2, 3]]
    tree_terms = []
    for tree in booster.model_info()["trees"]:
        used = sorted({int(f) for f, left in zip(tree["feature"], tree["left"]) if left != -1})
        tree_terms.append(term_of(used or [0], terms))
    means = [0.125, -0.5, 0.25, 0.0, 2.0, -1.0]
    record = json.dumps({"terms": terms, "tree_terms": tree_terms, "term_means": means, "boulevard": None})
    text = booster.save("json").decode()
    assert text.count('"ebm": null') == 1
    ebm = Booster.load(text.replace('"ebm": null', '"ebm": ' + record).encode(), "json")
    assert ebm.ebm["tree_terms"] == tree_terms

    intercept, shapes = _native.shape_functions(ebm)
    assert len(shapes) == len(terms)
    assert intercept == sum(means) + float(np.float32(json.loads(text)["base_score"][0]))
    assert any(kind == "categorical" for s in shapes for kind, _ in s.axes)
    margins = ebm.predict(dtrain, "margin")
    for row in range(n):
        total = intercept + sum(s.value([x[row, f] for f in s.features]) for s in shapes)
        assert total == pytest.approx(float(margins[row]), abs=1e-5)
        # `value` is `values` at `cell`.
        for s in shapes:
            point = [x[row, f] for f in s.features]
            assert s.values.reshape(-1)[s.cell(point)] == s.value(point)


def test_shapes_of_a_trained_ebm():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 3)).astype(np.float32)
    y = (x[:, 0] * x[:, 1] + x[:, 2]).astype(np.float32)
    dtrain = DMatrix.dense(x, NAN, {"label": y})
    booster, _ = _native.train({"params": Params({"booster": "ebm", "ebm_interactions": 1}), "dtrain": dtrain,
                                "num_boost_round": 20})
    intercept, shapes = _native.shape_functions(booster)
    assert len(shapes) == len(booster.ebm["terms"])
    margins = booster.predict(dtrain, "margin")
    for row in range(len(x)):
        total = intercept + sum(s.value([x[row, f] for f in s.features]) for s in shapes)
        assert total == pytest.approx(float(margins[row]), abs=1e-5)
