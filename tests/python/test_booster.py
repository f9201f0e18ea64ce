"""The Booster class: loading, saving, slicing and prediction."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, ModelFormatError, VelmarindError

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def notes(error):
    return getattr(error, "__notes__", [])


def dataset(rows=160, seed=0, classes=None):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    y = np.nan_to_num(2 * x[:, 0] - x[:, 1]) + 0.1 * rng.normal(size=rows)
    if classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    return x, y.astype(np.float32)


def fit(params=None, rounds=10, classes=None, **extra):
    x, y = dataset(classes=classes)
    booster, _ = _native.train({"params": Params({"max_depth": 3, **(params or {})}),
                                "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": rounds,
                                **extra})
    return booster


@pytest.fixture(scope="module")
def regressor():
    return fit()


@pytest.fixture(scope="module")
def softprob():
    return fit({"objective": "multi:softprob", "num_class": 3}, rounds=6, classes=3)


@pytest.fixture(scope="module")
def early_stopped():
    """A 10-round model whose best iteration is 4: its only metric is lowest
    in round 4 and early stopping waits 5 rounds."""
    x, y = dataset()
    calls = []

    def distance(preds, labels, weights):
        calls.append(1)
        return abs(len(calls) - 1 - 4)

    booster, best = _native.train({
        "params": Params({"max_depth": 3}), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
        "num_boost_round": 50, "evals": [(DMatrix.dense(x, NAN, {"label": y}), "train")],
        "custom_metric": {"function": distance, "name": "distance", "maximize": False},
        "early_stopping_rounds": 5,
    })
    assert (booster.best_iteration, booster.num_boosted_rounds, best) == (4, 10, 0.0)
    return booster


def rows(n=25, seed=9, cols=4):
    x, _ = dataset(n, seed=seed)
    if cols != 4:
        x = np.hstack([x, np.zeros((n, max(cols - 4, 0)), np.float32)])[:, :cols].copy()
    return DMatrix.dense(x, NAN, {})


# --- the class --------------------------------------------------------------------------

def test_class_identity_and_docs():
    assert Booster.__module__ == "velmarind._velmarind"
    assert Booster.__doc__ == "A trained model, shared read-only."
    signatures = {name: getattr(Booster, name).__text_signature__
                  for name in ("load", "save", "predict", "predict_leaf", "slice")}
    assert signatures == {
        "load": "(data, format)", "save": "($self, format)",
        "predict": "($self, data, kind, iteration_range=None)",
        "predict_leaf": "($self, data, iteration_range=None)", "slice": "($self, begin, end, step)",
    }
    assert Booster.base_margins.__doc__ == "Per-output intercepts in margin space."
    with pytest.raises(TypeError):
        Booster()
    with pytest.raises(TypeError):
        type("Sub", (Booster,), {})


def test_properties(regressor, softprob):
    assert (regressor.objective, regressor.num_features, regressor.num_outputs, regressor.num_targets) == \
        ("reg:squarederror", 4, 1, 1)
    assert (regressor.num_boosted_rounds, regressor.num_trees, regressor.num_parallel_tree) == (10, 10, 1)
    assert regressor.best_iteration is None and regressor.vector_leaves is False
    assert regressor.prediction_width == 1
    assert len(regressor.base_margins) == 1 and type(regressor.base_margins[0]) is float
    assert (softprob.num_outputs, softprob.num_trees, softprob.num_boosted_rounds) == (3, 18, 6)
    assert len(softprob.base_margins) == 3 and softprob.prediction_width == 3
    parallel = fit({"num_parallel_tree": 2}, rounds=3)
    assert (parallel.num_parallel_tree, parallel.num_trees, parallel.num_boosted_rounds) == (2, 6, 3)


# --- saving and loading ------------------------------------------------------------------

FORMATS = ["binary", "json", "xgboost-json", "xgboost-ubjson"]


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("model", ["regressor", "softprob", "early_stopped"])
def test_save_load_round_trips_predict_identically(format, model, request):
    booster = request.getfixturevalue(model)
    saved = booster.save(format)
    assert type(saved) is bytes
    data = rows()
    # XGBoost documents keep the trees up to the best iteration and record
    # no best iteration of their own.
    kept_rounds = booster.num_boosted_rounds
    expected_best = booster.best_iteration
    if format.startswith("xgboost") and booster.best_iteration is not None:
        kept_rounds = booster.best_iteration + 1
        expected_best = None
    trees_per_round = booster.num_trees // booster.num_boosted_rounds
    for loaded in (Booster.load(saved, format), Booster.load(saved, "auto"),
                   Booster.load(data=saved, format=format)):
        assert loaded.save(format) == saved
        assert (loaded.objective, loaded.num_trees, loaded.best_iteration) == \
            (booster.objective, kept_rounds * trees_per_round, expected_best)
        for kind in ("value", "margin", "contribs"):
            np.testing.assert_array_equal(loaded.predict(data, kind), booster.predict(data, kind))
        np.testing.assert_array_equal(loaded.predict_leaf(data),
                                      booster.predict_leaf(data, iteration_range=(0, kept_rounds)))


def test_load_accepts_bytes_subclasses(regressor):
    class Blob(bytes):
        pass

    loaded = Booster.load(Blob(regressor.save("binary")), "binary")
    assert loaded.num_trees == regressor.num_trees


@pytest.mark.parametrize("call,error,text,note", [
    (lambda: Booster.load(b"", "auto"), ModelFormatError,
     "unrecognized model format: the bytes match none of velmarind's binary and JSON formats, XGBoost's JSON "
     "and UBJSON, and LightGBM's text format; pass an explicit format to decode them as one", None),
    (lambda: Booster.load(b"{}", "AUTO"), ValueError,
     'unknown model format "AUTO"; expected "binary", "json", "xgboost-json", "xgboost-ubjson" or (to load) '
     '"lightgbm"', None),
    (lambda: Booster.load("{}", "json"), TypeError, "'str' object cannot be converted to 'PyBytes'", "data"),
    (lambda: Booster.load(bytearray(b"{}"), "json"), TypeError,
     "'bytearray' object cannot be converted to 'PyBytes'", "data"),
    (lambda: Booster.load(b"{}", 1), TypeError, "'int' object cannot be converted to 'PyString'", "format"),
    (lambda: Booster.load(b"\x00\x01garbage", "binary"), ModelFormatError, "model format error: ", None),
    (lambda: Booster.load(b"{", "json"), ModelFormatError, "", None),
])
def test_load_failures(call, error, text, note):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value).startswith(text)
    assert notes(info.value) == ([f"while processing '{note}'"] if note else [])


def test_save_failures(regressor):
    with pytest.raises(ValueError, match='unknown model format "auto"'):
        regressor.save("auto")
    with pytest.raises(VelmarindError) as info:
        regressor.save("lightgbm")
    assert str(info.value) == ("invalid parameter `format`: LightGBM text is an import-only format: LightGBM "
                               "models load, but do not save")


# --- prediction -----------------------------------------------------------------------------

def test_prediction_shapes(regressor, softprob):
    data = rows(7)
    cases = [
        (regressor, "value", (7,)), (regressor, "margin", (7,)),
        (regressor, "contribs", (7, 5)), (regressor, "interactions", (7, 5, 5)),
        (softprob, "value", (7, 3)), (softprob, "margin", (7, 3)),
        (softprob, "contribs", (7, 3, 5)), (softprob, "interactions", (7, 3, 5, 5)),
    ]
    for booster, kind, shape in cases:
        result = booster.predict(data, kind)
        assert (result.dtype, result.shape) == (np.float32, shape), kind
    np.testing.assert_allclose(regressor.predict(data, "contribs").sum(axis=1), regressor.predict(data, "margin"),
                               rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(softprob.predict(data, "interactions").sum(axis=(2, 3)),
                               softprob.predict(data, "margin"), rtol=1e-4, atol=1e-4)
    margins = softprob.predict(data, "margin").astype(np.float64)
    probs = np.exp(margins - margins.max(axis=1, keepdims=True))
    np.testing.assert_allclose(softprob.predict(data, "value"), probs / probs.sum(axis=1, keepdims=True),
                               rtol=1e-5)


def test_small_inputs_predict_as_rows_of_a_batch(regressor, softprob):
    """Inputs of up to 15 rows are predicted on the calling thread: they give
    the bits of the same rows predicted in a batch, and the same errors."""
    x, _ = dataset(40, seed=3)
    for booster in (regressor, softprob):
        for kind in ("value", "margin"):
            batch = booster.predict(DMatrix.dense(x, NAN, {}), kind)
            for n in (1, 15, 16):
                part = booster.predict(DMatrix.dense(np.ascontiguousarray(x[:n]), NAN, {}), kind)
                np.testing.assert_array_equal(part.view(np.uint32), batch[:n].view(np.uint32))
    with pytest.raises(VelmarindError) as info:
        regressor.predict(rows(1, cols=5), "value")
    assert str(info.value) == "dimension mismatch: prediction feature count (expected 4, got 5)"


def test_softmax_predicts_class_indices():
    softmax = fit({"objective": "multi:softmax", "num_class": 3}, rounds=4, classes=3)
    data = rows(11)
    value, margin = softmax.predict(data, "value"), softmax.predict(data, "margin")
    assert softmax.prediction_width == 1
    assert (value.shape, margin.shape) == ((11,), (11, 3))
    np.testing.assert_array_equal(value, margin.argmax(axis=1).astype(np.float32))


def test_binary_values_are_the_sigmoid_of_margins():
    x, y = dataset()
    booster = fit({"objective": "binary:logistic"}, rounds=5, classes=2)
    data = rows(20)
    np.testing.assert_allclose(booster.predict(data, "value"),
                               1 / (1 + np.exp(-booster.predict(data, "margin").astype(np.float64))), rtol=1e-6)


@pytest.mark.parametrize("kind", ["Value", "values", "", "leaf"])
def test_unknown_prediction_kinds(regressor, kind):
    with pytest.raises(ValueError) as info:
        regressor.predict(rows(), kind)
    assert str(info.value) == f'unknown prediction kind "{kind}"'


def test_prediction_argument_errors(regressor):
    x, _ = dataset(5)
    with pytest.raises(TypeError) as info:
        regressor.predict(x, "value")
    assert "cannot be converted to 'DMatrix'" in str(info.value)
    assert notes(info.value) == ["while processing 'data'"]
    for bad, error in [([0, 1], TypeError), ((0, 1, 2), ValueError), ((-1, 2), OverflowError)]:
        with pytest.raises(error) as info:
            regressor.predict(rows(), "value", bad)
        assert notes(info.value) == ["while processing 'iteration_range'"]


def test_feature_count_and_base_margin_checks(regressor, softprob):
    with pytest.raises(VelmarindError) as info:
        regressor.predict(rows(cols=5), "margin")
    assert str(info.value) == "dimension mismatch: prediction feature count (expected 4, got 5)"
    for method in (lambda m, d: m.predict(d, "value"), lambda m, d: m.predict(d, "contribs"),
                   lambda m, d: m.predict_leaf(d)):
        with pytest.raises(VelmarindError, match="prediction feature count"):
            method(regressor, rows(cols=3))
    x, _ = dataset(6)
    plain = softprob.predict(DMatrix.dense(x, NAN, {}), "margin")
    per_row = softprob.predict(DMatrix.dense(x, NAN, {"base_margin": np.ones(6, np.float32)}), "margin")
    per_cell = softprob.predict(DMatrix.dense(x, NAN, {"base_margin": np.ones((6, 3), np.float32)}), "margin")
    np.testing.assert_array_equal(per_row, per_cell)
    shift = 1 - np.array(softprob.base_margins, np.float32)
    np.testing.assert_allclose(per_row - plain, np.broadcast_to(shift, plain.shape), atol=1e-5)
    with pytest.raises(VelmarindError) as info:
        softprob.predict(DMatrix.dense(x, NAN, {"base_margin": np.ones(12, np.float32)}), "value")
    assert str(info.value) == "dimension mismatch: prediction base_margin length (expected 18, got 12)"


def test_iteration_ranges(early_stopped):
    data = rows()
    model = early_stopped
    best = model.predict(data, "value")
    np.testing.assert_array_equal(best, model.predict(data, "value", (0, 5)))
    np.testing.assert_array_equal(model.predict(data, "value", (0, 0)), model.predict(data, "value", (0, 10)))
    assert not np.array_equal(best, model.predict(data, "value", (0, 0)))
    np.testing.assert_array_equal(model.predict(data, "margin", (0, 5)),
                                  model.slice(0, 5, 1).predict(data, "margin"))
    # a range not from 0 adds only its own trees to the intercept
    np.testing.assert_allclose(
        model.predict(data, "margin", (3, 10)) - model.base_margins[0],
        model.predict(data, "margin", (0, 10)) - model.predict(data, "margin", (0, 3)), atol=1e-5)
    with pytest.raises(IncompatibleModelError) as info:
        model.predict(data, "value", (0, 11))
    assert str(info.value) == "incompatible model for `iterations`: 0..11 is out of range for a model with 10 iterations"
    with pytest.raises(VelmarindError) as info:
        model.predict(data, "margin", (5, 3))
    assert type(info.value) is VelmarindError
    assert str(info.value) == "invalid parameter `iterations`: 5..3 is an inverted range"


def test_predict_leaf(early_stopped, softprob):
    data = rows(40)
    leaves = early_stopped.predict_leaf(data)
    assert (leaves.dtype, leaves.shape) == (np.int32, (40, 10))  # every iteration despite best_iteration 4
    np.testing.assert_array_equal(early_stopped.predict_leaf(data, (0, 3)), leaves[:, :3])
    np.testing.assert_array_equal(early_stopped.predict_leaf(data, (0, 0)), leaves)
    assert softprob.predict_leaf(data, (0, 2)).shape == (40, 6)
    assert softprob.predict_leaf(rows(3)).shape == (3, 18)
    with pytest.raises(VelmarindError) as info:
        early_stopped.predict_leaf(data, (1, 0))
    assert str(info.value) == ("invalid parameter `iterations`: leaf prediction supports only ranges starting at "
                               "iteration 0; slice the model instead")


# --- slicing --------------------------------------------------------------------------------

def test_splits_beyond_the_compact_encoding_predict_by_walking_the_trees():
    # The same forest with its split columns moved past 2**27 (columns 1 and
    # on), where the compact forest's split encoding ends: a loaded model
    # predicts its values, margins and leaves by walking the trees.
    shift = 2**27 - 1
    narrow = fit(rounds=6)
    doc = json.loads(narrow.save("xgboost-json"))
    for tree in doc["learner"]["gradient_booster"]["model"]["trees"]:
        tree["split_indices"] = [f if left == -1 else f + shift
                                 for f, left in zip(tree["split_indices"], tree["left_children"])]
        tree["tree_param"]["num_feature"] = str(4 + shift)
    doc["learner"]["learner_model_param"]["num_feature"] = str(4 + shift)
    wide = Booster.load(json.dumps(doc).encode(), "xgboost-json")
    same = Booster.load(narrow.save("xgboost-json"), "xgboost-json")
    assert max(f for t in doc["learner"]["gradient_booster"]["model"]["trees"]
               for f in t["split_indices"]) >= 2**27
    x, _ = dataset()
    for rows in (x[:5], x):
        present = ~np.isnan(rows)
        indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
        indices = (np.nonzero(present)[1] + shift).astype(np.int64)
        csr = DMatrix.csr((indptr, indices, rows[present]), 4 + shift, {})
        dense = DMatrix.dense(np.ascontiguousarray(rows), NAN, {})
        for kind in ("value", "margin"):
            assert wide.predict(csr, kind).tobytes() == same.predict(dense, kind).tobytes()
        assert np.array_equal(wide.predict_leaf(csr), same.predict_leaf(dense))


def test_predicting_very_wide_sparse_rows_takes_no_memory_per_column():
    # A model over 2**26 columns (its splits on the last four) predicts CSR
    # rows through the compact forest; the row blocks of such wide rows read
    # the matrix cells and must not hold a byte per column in every task
    # (four tasks of 64 MiB each before).
    code = textwrap.dedent("""
        import json, resource
        import numpy as np
        import velmarind as v
        rng = np.random.default_rng(0)
        x = rng.normal(size=(200, 4)).astype(np.float32)
        b, _ = v.train({"params": v.Params({"max_depth": 3}), "num_boost_round": 5,
                        "dtrain": v.DMatrix.dense(x, float("nan"), {"label": x[:, 0].copy()})})
        shift = 2**26
        doc = json.loads(b.save("xgboost-json"))
        for t in doc["learner"]["gradient_booster"]["model"]["trees"]:
            t["split_indices"] = [f if l == -1 else f + shift for f, l in zip(t["split_indices"], t["left_children"])]
            t["tree_param"]["num_feature"] = str(4 + shift)
        doc["learner"]["learner_model_param"]["num_feature"] = str(4 + shift)
        wide = v.Booster.load(json.dumps(doc).encode(), "xgboost-json")
        n = 4000
        indptr = np.arange(0, 4 * n + 1, 4, dtype=np.int64)
        indices = np.tile(np.arange(4, dtype=np.int64) + shift, n)
        values = rng.normal(size=4 * n).astype(np.float32)
        m = v.DMatrix.csr((indptr, indices, values), 4 + shift, {})
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        wide.predict(m, "value")
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    env = dict(os.environ, VELMARIND_NUM_THREADS="4")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 64, f"prediction grew the peak memory by {done.stdout.strip()} MiB"


def test_leaf_indices_take_the_memory_of_their_ids_once():
    # The int32 array takes over the buffer the ids were written to; a copy
    # into a second buffer, zeroed on one thread outside every poll of the
    # cancel token, doubled the peak memory and kept Ctrl-C waiting for a
    # second on a few gigabytes.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import velmarind as v
        x = np.zeros((50, 1), np.float32)
        b, _ = v.train({"params": v.Params({"max_depth": 1}), "num_boost_round": 64,
                        "dtrain": v.DMatrix.dense(x, float("nan"), {"label": x[:, 0].copy()})})
        rows = v.DMatrix.dense(np.zeros((2 ** 19, 1), np.float32), float("nan"), {})
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        leaves = b.predict_leaf(rows)
        assert leaves.shape == (2 ** 19, 64) and leaves.dtype == np.int32 and not leaves.any()
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # 128 MiB of ids
    assert int(done.stdout) < 192, f"leaf prediction grew the peak memory by {done.stdout.strip()} MiB"


def test_slices_keep_the_chosen_iterations(early_stopped, softprob):
    data = rows(30)
    full = early_stopped.slice(0, 10, 1)
    assert full.best_iteration is None and full.num_trees == 10
    np.testing.assert_array_equal(full.predict(data, "value"), early_stopped.predict(data, "value", (0, 0)))

    stepped = softprob.slice(begin=0, end=6, step=3)
    assert (stepped.num_boosted_rounds, stepped.num_trees) == (2, 6)
    leaves = softprob.predict_leaf(data)
    np.testing.assert_array_equal(stepped.predict_leaf(data), np.hstack([leaves[:, 0:3], leaves[:, 9:12]]))
    assert softprob.slice(1, 6, 2).num_boosted_rounds == 3
    assert softprob.slice(5, 6, 10).num_boosted_rounds == 1
    assert stepped.objective == softprob.objective and stepped.base_margins == softprob.base_margins


@pytest.mark.parametrize("args,error,text", [
    ((0, 100, 0), VelmarindError, "invalid parameter `slice`: step must be at least 1"),
    ((2, 2, 1), VelmarindError, "invalid parameter `slice`: empty slice 2..2 is not allowed"),
    ((0, 11, 1), IncompatibleModelError,
     "incompatible model for `slice`: 0..11 is out of range for a model with 10 iterations"),
    ((7, 3, 1), VelmarindError, "invalid parameter `slice`: 7..3 is an inverted range"),
])
def test_slice_refusals(regressor, args, error, text):
    with pytest.raises(error) as info:
        regressor.slice(*args)
    assert type(info.value) is error and str(info.value) == text


def test_slice_argument_conversion(regressor):
    with pytest.raises(OverflowError) as info:
        regressor.slice(-1, 2, 1)
    assert notes(info.value) == ["while processing 'begin'"]
    with pytest.raises(TypeError) as info:
        regressor.slice(0, 2.0, 1)
    assert notes(info.value) == ["while processing 'end'"]


def test_slices_of_weighted_trees_keep_their_weights():
    dart = fit({"booster": "dart", "rate_drop": 0.5, "max_depth": 2}, rounds=6)
    data = rows(30)
    np.testing.assert_array_equal(dart.slice(0, 4, 1).predict(data, "margin"), dart.predict(data, "margin", (0, 4)))
    base = dart.base_margins[0]
    parts = base + sum(dart.predict(data, "margin", (i, i + 1)) - base for i in (1, 3, 5))
    np.testing.assert_allclose(dart.slice(1, 6, 2).predict(data, "margin"), parts, atol=1e-5)


def test_linear_boosters_have_no_iterations_to_slice_or_select():
    linear = fit({"booster": "gblinear"}, rounds=3)
    for args in [(0, 2, 1), (0, 10, 0)]:
        with pytest.raises(IncompatibleModelError) as info:
            linear.slice(*args)
        assert str(info.value) == "incompatible model for `slice`: gblinear models have no boosting iterations to slice"
    data = rows()
    assert linear.predict(data, "value").shape == (25,)
    for bad in [(0, 0), (0, 3)]:
        with pytest.raises(IncompatibleModelError) as info:
            linear.predict(data, "value", bad)
        assert str(info.value) == ("incompatible model for `iterations`: gblinear models have no boosting "
                                   "iterations to select; pass `..`")
