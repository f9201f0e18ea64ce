"""`honest_refit` from Python: a new Booster with the same tree structures,
leaves refitted and covers counted on the new rows, the input unchanged,
and the refusals of models and matrices with their texts."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def data(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3)).astype(np.float32)
    y = (x[:, 0] - 0.5 * x[:, 1] + rng.normal(size=rows)).astype(np.float32)
    return x, y


def train(params, x, y, rounds=8):
    booster, _ = _native.train({"params": Params(params), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
                                "num_boost_round": rounds})
    return booster


@pytest.fixture(scope="module")
def boulevard():
    x, y = data(300, 0)
    return train({"booster": "boulevard", "max_depth": 3, "eta": 0.5}, x, y), x, y


def test_function_surface():
    assert _native.honest_refit.__text_signature__ == "(booster, values)"
    assert _native.honest_refit.__doc__.endswith(
        "Refits every leaf of the Boulevard model `booster` on the labelled rows\n"
        "`values`, keeping its tree structures.")


def test_refit_on_the_training_rows_reproduces_the_model(boulevard):
    booster, x, y = boulevard
    refitted = _native.honest_refit(booster, DMatrix.dense(x, NAN, {"label": y}))
    rows = DMatrix.dense(x, NAN, {})
    assert np.allclose(refitted.predict(rows, "value"), booster.predict(rows, "value"), rtol=0, atol=1e-5)


def test_new_rows_keep_structures_and_count_covers(boulevard):
    booster, x, _ = boulevard
    xn, yn = data(123, 1)
    rows = DMatrix.dense(x, NAN, {})
    before = booster.predict(rows, "value")
    refitted = _native.honest_refit(booster, DMatrix.dense(xn, NAN, {"label": yn}))
    assert refitted is not booster
    # The input is unchanged; the refit predicts differently with the same
    # leaves reached.
    assert np.array_equal(booster.predict(rows, "value"), before)
    assert not np.array_equal(refitted.predict(rows, "value"), before)
    assert np.array_equal(refitted.predict_leaf(rows), booster.predict_leaf(rows))
    old, new = booster.model_info()["trees"], refitted.model_info()["trees"]
    leaves = refitted.predict_leaf(DMatrix.dense(xn, NAN, {}))
    for t, (a, b) in enumerate(zip(old, new)):
        for key in ("left", "right", "feature", "threshold", "default_left"):
            assert np.array_equal(a[key], b[key], equal_nan=True), key
        # Leaf covers count the new rows reaching them; the root holds all.
        counts = np.bincount(leaves[:, t], minlength=len(b["cover"]))
        is_leaf = b["left"] == -1
        assert np.array_equal(b["cover"][is_leaf], counts[is_leaf].astype(np.float32))
        assert b["cover"][0] == 123
    # The intercept comes from the new labels (intercept_from_labels).
    assert refitted.base_margins == [np.float32(np.mean(yn.astype(np.float64)))]


def test_boulevard_ebm_refit_keeps_its_terms_and_reproduces_itself():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 3)).astype(np.float32)
    y = (x[:, 0] - 0.5 * x[:, 1] * x[:, 2] + rng.normal(size=300)).astype(np.float32)
    ebm = train({"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 1, "max_depth": 2, "eta": 0.5},
                x, y, rounds=6)
    rows = DMatrix.dense(x, NAN, {})
    before = ebm.save("binary")
    # On its own training rows every stage replays to the same leaves.
    same = _native.honest_refit(ebm, DMatrix.dense(x, NAN, {"label": y}))
    assert np.allclose(same.predict(rows, "value"), ebm.predict(rows, "value"), rtol=0, atol=1e-5)
    # On new rows: the terms, the trees' structures and the input stay.
    xn, yn = data(123, 1)
    refitted = _native.honest_refit(ebm, DMatrix.dense(xn, NAN, {"label": yn}))
    assert ebm.save("binary") == before
    assert np.array_equal(refitted.predict_leaf(rows), ebm.predict_leaf(rows))
    _, old_shapes = _native.shape_functions(ebm)
    intercept, shapes = _native.shape_functions(refitted)
    assert [s.features for s in shapes] == [s.features for s in old_shapes] == [[0], [1], [2], [1, 2]]
    # The refitted shape functions and intercept still add up to its margins.
    margins = np.full(len(xn), intercept)
    for shape in shapes:
        margins += [shape.value(list(row[shape.features])) for row in xn]
    assert np.allclose(margins, refitted.predict(DMatrix.dense(xn, NAN, {}), "margin"), rtol=0, atol=1e-4)


def test_refusals(boulevard):
    booster, x, y = boulevard
    plain = train({"objective": "reg:squarederror"}, x, y, rounds=2)
    cases = [
        (plain, DMatrix.dense(x, NAN, {"label": y}), IncompatibleModelError,
         "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard` (or "
         "`booster = ebm` with `ebm_boulevard`)"),
        (booster, DMatrix.dense(x[:, :2].copy(), NAN, {"label": y}), VelmarindError,
         "dimension mismatch: values (expected 3, got 2)"),
        (booster, DMatrix.dense(x, NAN, {}), InvalidDataError, "invalid values: needs labels"),
        (booster, DMatrix.dense(x, NAN, {"label": np.stack([y, y], axis=1)}), InvalidDataError,
         "invalid values: needs one label column"),
        (booster, DMatrix.dense(x, NAN, {"label": y, "weight": np.full(len(y), 2, np.float32)}), InvalidDataError,
         "invalid values: row weights other than 1 are not supported: Boulevard inference assumes equal noise per "
         "row"),
        (booster, DMatrix.dense(x, NAN, {"label": y, "base_margin": np.zeros(len(y), np.float32)}),
         InvalidDataError, "invalid values: base margins are not supported by Boulevard inference"),
    ]
    for model, values, cls, message in cases:
        with pytest.raises(cls) as info:
            _native.honest_refit(model, values)
        assert type(info.value) is cls
        assert str(info.value) == message
    # Unit weights are fine.
    _native.honest_refit(booster, DMatrix.dense(x, NAN, {"label": y, "weight": np.ones(len(y), np.float32)}))


def test_argument_conversions(boulevard):
    booster, x, y = boulevard
    values = DMatrix.dense(x, NAN, {"label": y})
    for call, name in [(lambda: _native.honest_refit(values, values), "booster"),
                       (lambda: _native.honest_refit(booster, x), "values")]:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"]
    assert _native.honest_refit(values=values, booster=booster).num_trees == booster.num_trees
