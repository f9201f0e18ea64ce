"""The CompactModel class and the Booster methods that reach it."""

import threading

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import ModelFormatError, VelmarindError

Booster = _native.Booster
CompactModel = _native.CompactModel
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def dataset(rows=300, cols=5, seed=0, classes=None):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.1] = np.nan
    y = np.nan_to_num(2 * x[:, 0] - x[:, 1] + x[:, 3]) + 0.1 * rng.normal(size=rows)
    if classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    return x, y.astype(np.float32)


def fit(params, rounds=12, classes=None, info=None):
    x, y = dataset(classes=classes)
    dtrain = DMatrix.dense(x, NAN, {"label": y, **(info or {})})
    booster, _ = _native.train({"params": Params({"max_depth": 4, **params}), "dtrain": dtrain,
                                "num_boost_round": rounds})
    return booster, x


MODELS = {
    "regression": ({}, None),
    "binary": ({"objective": "binary:logistic"}, 2),
    "softprob parallel": ({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2,
                           "subsample": 0.8, "seed": 3}, 3),
    "softmax": ({"objective": "multi:softmax", "num_class": 3}, 3),
}


@pytest.fixture(scope="module", params=sorted(MODELS))
def trained(request):
    params, classes = MODELS[request.param]
    return fit(params, classes=classes)


def test_class_identity_and_docs():
    assert CompactModel.__module__ == "velmarind._velmarind"
    assert CompactModel.__doc__ == "A tree ensemble in the bit-packed compact layout."
    signatures = {name: getattr(CompactModel, name).__text_signature__ for name in ("load", "save", "predict")}
    assert signatures == {"load": "(data)", "save": "($self)", "predict": "($self, data, margin)"}
    assert Booster.to_compact.__text_signature__ == "($self)"
    assert Booster.size_report.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        CompactModel()
    with pytest.raises(TypeError):
        type("Sub", (CompactModel,), {})


def test_predictions_equal_the_booster_bit_for_bit(trained):
    booster, x = trained
    compact = booster.to_compact()
    for rows in (x, x[:7]):
        data = DMatrix.dense(np.ascontiguousarray(rows), NAN, {})
        for margin, kind in ((True, "margin"), (False, "value")):
            got = compact.predict(data, margin)
            expected = booster.predict(data, kind)
            assert got.dtype == np.float32
            assert got.shape == expected.shape
            assert got.tobytes() == expected.tobytes()


def test_save_load_round_trip(trained):
    booster, x = trained
    compact = booster.to_compact()
    blob = compact.save()
    assert type(blob) is bytes and len(blob) == compact.size_bytes
    again = CompactModel.load(blob)
    assert again.save() == blob
    data = DMatrix.dense(x, NAN, {})
    assert again.predict(data, False).tobytes() == compact.predict(data, False).tobytes()
    assert (again.objective, again.num_trees, again.num_features, again.num_outputs) == \
        (booster.objective, compact.num_trees, booster.num_features, booster.num_outputs)


def test_shapes_by_objective():
    softprob, x = fit({"objective": "multi:softprob", "num_class": 3}, classes=3)
    softmax, _ = fit({"objective": "multi:softmax", "num_class": 3}, classes=3)
    regression, _ = fit({})
    data = DMatrix.dense(x, NAN, {})
    rows = x.shape[0]
    assert regression.to_compact().predict(data, True).shape == (rows,)
    assert softprob.to_compact().predict(data, True).shape == (rows, 3)
    assert softprob.to_compact().predict(data, False).shape == (rows, 3)
    assert softmax.to_compact().predict(data, False).shape == (rows,)
    assert softmax.to_compact().predict(data, True).shape == (rows, 3)


def test_best_iteration_and_base_margins():
    x, y = dataset()
    train = DMatrix.dense(x[:200], NAN, {"label": y[:200]})
    valid = DMatrix.dense(x[200:], NAN, {"label": y[200:]})
    booster, _ = _native.train({"params": Params({"max_depth": 3, "eta": 0.8}), "dtrain": train,
                                "num_boost_round": 60, "evals": [(valid, "valid")],
                                "early_stopping_rounds": 3})
    assert booster.best_iteration is not None and booster.best_iteration + 1 < booster.num_boosted_rounds
    compact = booster.to_compact()
    assert compact.num_trees == booster.best_iteration + 1
    margins = np.linspace(-1, 1, x.shape[0]).astype(np.float32)
    data = DMatrix.dense(x, NAN, {"base_margin": margins})
    assert compact.predict(data, True).tobytes() == booster.predict(data, "margin").tobytes()


def test_properties():
    booster, _ = fit({"max_depth": 2}, rounds=4)
    compact = booster.to_compact()
    report = booster.size_report()
    assert list(report) == ["native_bytes", "compact_bytes", "trees", "splits", "leaves", "used_features",
                            "thresholds", "leaf_values"]
    assert all(type(v) is int for v in report.values())
    assert report["compact_bytes"] == compact.size_bytes
    assert report["trees"] == compact.num_trees == 4
    assert report["used_features"] == len(compact.used_features)
    assert report["thresholds"] == compact.num_thresholds
    assert report["leaf_values"] == compact.num_leaf_values
    assert report["native_bytes"] == len(booster.save("binary"))
    assert compact.used_features == sorted(compact.used_features)
    assert set(compact.used_features) <= set(range(5))


def test_used_features_lists_split_columns_ascending():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(400, 9)).astype(np.float32)
    y = (3 * x[:, 7] - 2 * x[:, 2]).astype(np.float32)
    x[:, [0, 1, 3, 4, 5, 6, 8]] = 0
    booster, _ = _native.train({"params": Params({"max_depth": 3}),
                                "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": 3})
    assert booster.to_compact().used_features == [2, 7]


@pytest.mark.parametrize("data, message", [
    (b"", "invalid header"),
    (b"VLTD\x02" + bytes(8), "unsupported version 2"),
    (b"VLTD\x01\xff\x00\x00\x00", "truncated metadata"),
])
def test_load_refusals(data, message):
    with pytest.raises(ModelFormatError, match=message):
        CompactModel.load(data)


def test_argument_types():
    booster, x = fit({}, rounds=2)
    compact = booster.to_compact()
    with pytest.raises(TypeError) as info:
        CompactModel.load(bytearray(compact.save()))
    assert "while processing 'data'" in getattr(info.value, "__notes__", [])
    assert CompactModel.load(type("B", (bytes,), {})(compact.save())).save() == compact.save()
    data = DMatrix.dense(x, NAN, {})
    with pytest.raises(TypeError):
        compact.predict(x, True)
    with pytest.raises(TypeError) as info:
        compact.predict(data, 1)
    assert "while processing 'margin'" in getattr(info.value, "__notes__", [])
    assert compact.predict(data=data, margin=False).shape == (x.shape[0],)


def test_feature_count_mismatch():
    booster, x = fit({}, rounds=2)
    narrow = DMatrix.dense(np.ascontiguousarray(x[:, :3]), NAN, {})
    with pytest.raises(VelmarindError, match="prediction feature count"):
        booster.to_compact().predict(narrow, True)


def test_concurrent_predictions_share_one_model():
    booster, x = fit({}, rounds=20)
    compact = booster.to_compact()
    data = DMatrix.dense(x, NAN, {})
    expected = compact.predict(data, False).tobytes()
    results = []

    def work():
        for _ in range(5):
            results.append(compact.predict(data, False).tobytes())

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 20
