"""Booster prediction straight from NumPy rows, single rows written into a
caller's buffer, output transforms of given margins, and feature importance."""

import os
import threading

import numpy as np
import pytest

from forking import in_child
from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def dataset(rows=160, seed=0, classes=None, targets=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    y = np.nan_to_num(2 * x[:, 0] - x[:, 1]) + 0.1 * rng.normal(size=rows)
    if classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    if targets > 1:
        y = np.stack([y * (t + 1) for t in range(targets)], axis=1)
    return x, y.astype(np.float32)


def fit(params=None, rounds=8, classes=None, targets=1, **extra):
    x, y = dataset(classes=classes, targets=targets)
    booster, _ = _native.train({"params": Params({"max_depth": 3, **(params or {})}),
                                "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": rounds,
                                **extra})
    return booster


def early_stopped():
    x, y = dataset()
    calls = []

    def distance(preds, labels, weights):
        calls.append(1)
        return abs(len(calls) - 1 - 4)

    booster, _ = _native.train({
        "params": Params({"max_depth": 3}), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
        "num_boost_round": 50, "evals": [(DMatrix.dense(x, NAN, {"label": y}), "train")],
        "custom_metric": {"function": distance, "name": "distance", "maximize": False},
        "early_stopping_rounds": 5,
    })
    assert booster.best_iteration == 4
    return booster


MODELS = {
    "regression": lambda: fit(),
    "logistic": lambda: fit({"objective": "binary:logistic"}, classes=2),
    "softmax": lambda: fit({"objective": "multi:softmax", "num_class": 3}, classes=3),
    "softprob": lambda: fit({"objective": "multi:softprob", "num_class": 3}, classes=3),
    "vector leaves": lambda: fit({"tree_method": "hist", "multi_strategy": "multi_output_tree"}, targets=2),
    "best iteration": early_stopped,
}


@pytest.fixture(scope="module", params=list(MODELS))
def model(request):
    return MODELS[request.param]()


@pytest.fixture(scope="module")
def regressor():
    return fit()


@pytest.fixture(scope="module")
def softprob():
    return fit({"objective": "multi:softprob", "num_class": 3}, classes=3)


def random_rows(n=40, seed=5):
    x, _ = dataset(n, seed=seed)
    return x


def predicted(booster, x, kind, iteration_range=None):
    return booster.predict(DMatrix.dense(x, NAN, {}), kind, iteration_range)


# --- predict_rows and predict_row_into equal predict -------------------------------------

@pytest.mark.parametrize("iteration_range", [None, (0, 0), (1, 3), (2, 5)])
def test_row_predictions_equal_predict_bit_for_bit(model, iteration_range):
    x = random_rows()
    for margin, kind in ((False, "value"), (True, "margin")):
        want = predicted(model, x, kind, iteration_range)
        got = model.predict_rows(x, margin, iteration_range)
        assert got.dtype == np.float32 and got.shape == want.shape
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
        width = model.num_outputs if margin else model.prediction_width
        out = np.empty(width, np.float32)
        for i in range(len(x)):
            assert model.predict_row_into(x[i], margin, out, iteration_range=iteration_range) is None
            np.testing.assert_array_equal(out.view(np.uint32), want.reshape(len(x), width)[i].view(np.uint32))


def test_transforms_equal_predict(model):
    x = random_rows()
    margins = predicted(model, x, "margin")
    values = predicted(model, x, "value")
    out = np.full(values.shape, -1.0, np.float32)
    model.transform_margins_into(np.ascontiguousarray(margins), out)
    np.testing.assert_array_equal(out.view(np.uint32), values.view(np.uint32))
    if model.num_outputs == 1:
        for m, v in zip(margins, values):
            assert model.transform_margin(float(m)) == float(v)


def test_softmax_single_rows_give_class_indices():
    softmax = MODELS["softmax"]()
    x = random_rows(10)
    out = np.empty(1, np.float32)
    softmax.predict_row_into(x[0], False, out)
    assert out[0] == softmax.predict_rows(x[:1], False)[0]
    with pytest.raises(VelmarindError, match=r"row predictions \(expected 1, got 3\)"):
        softmax.predict_row_into(x[0], False, np.empty(3, np.float32))
    with pytest.raises(VelmarindError, match=r"row margins \(expected 3, got 1\)"):
        softmax.predict_row_into(x[0], True, out)


def test_predict_rows_of_no_rows(regressor, softprob):
    assert regressor.predict_rows(np.empty((0, 4), np.float32), False).shape == (0,)
    assert softprob.predict_rows(np.empty((0, 4), np.float32), True).shape == (0, 3)


# --- failures and their order -------------------------------------------------------------

def test_predict_rows_failures(regressor):
    three = np.asfortranarray(np.ones((5, 3), np.float32))
    with pytest.raises(VelmarindError, match=r"prediction feature count \(expected 4, got 3\)"):
        regressor.predict_rows(three, False)  # the count comes before the layout
    with pytest.raises(TypeError, match="rows must be a C-contiguous array"):
        regressor.predict_rows(np.asfortranarray(np.ones((5, 4), np.float32)), False)
    with pytest.raises(TypeError, match="rows"):
        regressor.predict_rows(np.ones((5, 4), np.float64), False)
    with pytest.raises(TypeError, match="rows"):
        regressor.predict_rows(np.ones(4, np.float32), False)
    bad = np.ones((3, 4), np.float32)
    bad[1, 2] = np.inf
    with pytest.raises(InvalidDataError, match="non-missing feature values must be finite") as e:
        regressor.predict_rows(bad, False)
    assert "rows" in str(e.value)


ROW_FAILURES = [
    # (row, out, error, text)
    (np.ones(3, np.float32), np.empty(7, np.float32), VelmarindError,
     r"prediction feature count \(expected 4, got 3\)"),
    (np.array([1, np.inf, 0, 0], np.float32), np.empty(7, np.float32), InvalidDataError,
     "non-missing feature values must be finite"),
    (np.ones(4, np.float32), np.empty(2, np.float32), VelmarindError, r"row predictions \(expected 1, got 2\)"),
    (np.ones(4, np.float32), np.empty(0, np.float32), VelmarindError, r"row predictions \(expected 1, got 0\)"),
    (np.ones(4, np.float32), np.empty(4, np.float32)[::2], TypeError,
     r"^The given array is not contiguous or is misaligned\.\n"),  # then the note on what was expected
    (np.ones(8, np.float32)[::2], np.empty(1, np.float32), TypeError, "row must be a C-contiguous array"),
    (np.ones(4, np.float64), np.empty(1, np.float32), TypeError, "row"),
    (np.ones(4, np.float32), np.empty(1, np.float64), TypeError, "out"),
]


@pytest.mark.parametrize("row, out, error, text", ROW_FAILURES)
def test_predict_row_into_failures(regressor, row, out, error, text):
    with pytest.raises(error, match=text):
        regressor.predict_row_into(row, False, out)


def test_row_range_is_checked_before_out():
    booster = fit(rounds=3)
    with pytest.raises(VelmarindError, match="iterations"):
        booster.predict_row_into(np.ones(4, np.float32), False, np.empty(5, np.float32), (0, 9))


def test_out_must_not_share_memory_with_the_input(regressor):
    message = "^out must be writeable and must not share memory with row$"
    a = np.zeros(8, np.float32)
    # Disjoint bytes of one buffer are fine, overlapping ones are refused.
    regressor.predict_row_into(a[2:6], False, a[0:1])
    regressor.predict_row_into(a[2:6], False, a[6:7])
    with pytest.raises(VelmarindError, match=message):
        regressor.predict_row_into(a[2:6], False, a[5:6])
    with pytest.raises(VelmarindError, match=message):
        regressor.predict_row_into(a[2:6], False, a.reshape(2, 4)[1:, 0:1])
    row = np.ones(4, np.float32)
    with pytest.raises(VelmarindError, match=message):
        regressor.predict_row_into(row, False, row)
    frozen = np.empty(1, np.float32)
    frozen.flags.writeable = False
    with pytest.raises(VelmarindError, match=message):
        regressor.predict_row_into(row, False, frozen)
    # The borrows of the failed calls were given back.
    regressor.predict_row_into(row, False, a[0:1])
    margins = np.zeros(6, np.float32)
    with pytest.raises(VelmarindError, match="^out must be writeable and must not share memory with margins$"):
        regressor.transform_margins_into(margins[0:4], margins[3:6])
    regressor.transform_margins_into(margins[0:3], margins[3:6])


def test_margins_beyond_float_range_read_as_infinities(regressor):
    assert regressor.transform_margin(1e300) == np.inf
    assert regressor.transform_margin(-1e300) == -np.inf


def test_transform_failures(regressor, softprob):
    with pytest.raises(IncompatibleModelError, match="the model gives 3 values per row; use `transform_margins_into`"):
        softprob.transform_margin(0.5)
    with pytest.raises(TypeError, match="margin"):
        regressor.transform_margin("x")
    with pytest.raises(VelmarindError, match=r"^dimension mismatch: margins \(whole rows of the model's outputs\) "
                                            r"\(expected 9, got 7\)$"):
        softprob.transform_margins_into(np.zeros(7, np.float32), np.zeros(9, np.float32))
    with pytest.raises(VelmarindError, match=r"transformed predictions \(expected 6, got 5\)"):
        softprob.transform_margins_into(np.zeros((2, 3), np.float32), np.zeros(5, np.float32))
    with pytest.raises(TypeError) as info:
        softprob.transform_margins_into(np.zeros(6, np.float32), np.zeros(12, np.float32)[::2])
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    softprob.transform_margins_into(np.zeros(0, np.float32), np.zeros(12, np.float32)[:0:2])


def test_transform_margin_narrows_to_float32():
    logistic = MODELS["logistic"]()
    m = 0.1  # not a float32
    row_margin = np.float32(m)
    assert logistic.transform_margin(m) == logistic.transform_margin(float(row_margin))


# --- concurrency and the pool ---------------------------------------------------------------

def test_single_rows_while_another_model_trains(regressor):
    x = random_rows(30)
    want = regressor.predict_rows(x, False)
    failures = []

    def rows_loop():
        out = np.empty(1, np.float32)
        for _ in range(20):
            for i in range(len(x)):
                regressor.predict_row_into(x[i], False, out)
                if out[0] != want[i]:
                    failures.append(i)

    trainer = threading.Thread(target=lambda: fit(rounds=30))
    readers = [threading.Thread(target=rows_loop) for _ in range(3)]
    for t in [trainer, *readers]:
        t.start()
    for t in [trainer, *readers]:
        t.join(120)
        assert not t.is_alive()
    assert failures == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_single_rows_work_without_a_pool(regressor):
    x = random_rows(3)
    want = regressor.predict_rows(x, False)
    want_t = regressor.transform_margin(0.25)

    def level(depth):
        if depth < 64:
            return in_child(lambda: level(depth + 1))
        try:
            regressor.predict(DMatrix.dense(x, NAN, {}), "value")
            return 3
        except VelmarindError as e:
            if str(e) != "cannot start a thread pool after 64 nested forks":
                return 4
        out = np.empty(1, np.float32)
        regressor.predict_row_into(x[1], False, out)
        if out[0] != want[1]:
            return 5
        return 0 if regressor.transform_margin(0.25) == want_t else 6

    assert level(0) == 0


# --- feature importance ---------------------------------------------------------------------

def test_feature_importance():
    x, y = dataset()
    x[:, 3] = 0.0  # never splits
    booster, _ = _native.train({"params": Params({"max_depth": 3}), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
                                "num_boost_round": 5})
    for kind in ("weight", "gain", "total_gain", "cover", "total_cover"):
        scores = booster.feature_importance(kind)
        assert list(scores) == sorted(scores) and 3 not in scores and 0 in scores
        assert all(type(k) is int and type(v) is float for k, v in scores.items())
    weight = booster.feature_importance("weight")
    gain, total = booster.feature_importance("gain"), booster.feature_importance(importance_type="total_gain")
    for f in weight:
        assert total[f] == pytest.approx(gain[f] * weight[f])


@pytest.mark.parametrize("name, text", [
    ("Gain", r'^unknown importance_type "Gain"; expected "weight", "gain", "total_gain", "cover" or "total_cover"$'),
    ('a"b', r'^unknown importance_type "a\\"b";'),
])
def test_unknown_importance_types(regressor, name, text):
    with pytest.raises(ValueError, match=text):
        regressor.feature_importance(name)


def test_signatures():
    B = _native.Booster
    assert {n: getattr(B, n).__text_signature__ for n in
            ("predict_rows", "predict_row_into", "transform_margin", "transform_margins_into",
             "feature_importance")} == {
        "predict_rows": "($self, rows, margin, iteration_range=None)",
        "predict_row_into": "($self, row, margin, out, iteration_range=None)",
        "transform_margin": "($self, margin)",
        "transform_margins_into": "($self, margins, out)",
        "feature_importance": "($self, importance_type)",
    }
