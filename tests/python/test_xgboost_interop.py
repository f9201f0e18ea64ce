"""Model exchange with XGBoost itself: models trained by XGBoost load and
predict what XGBoost predicts, and XGBoost loads our exports and predicts
what we predict.

Raw margins must agree bit for bit (both sides add f32 leaf values in tree
order); transformed predictions within 1e-6. XGBoost is a test tool here,
never a dependency: the module is skipped without it.
"""

import functools
import json
import os
import subprocess
import sys

import numpy as np
import pytest

xgb = pytest.importorskip("xgboost")
_native = pytest.importorskip("velmarind._native")
if not hasattr(_native, "Booster"):
    pytest.skip("this build has no Booster", allow_module_level=True)

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")
FORMATS = {"xgboost-json": "json", "xgboost-ubjson": "ubj"}
TOLERANCE = 1e-6
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xgboost_fixtures")


def data(kind, rows=400, seed=0):
    """Features with missing values; for "categorical" column 0 holds
    category codes 0..7 and column 3 codes 0..19."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 5)).astype(np.float32)
    if kind == "categorical":
        x[:, 0] = rng.integers(0, 8, rows)
        x[:, 3] = rng.integers(0, 20, rows)
    x[rng.random(size=x.shape) < 0.1] = np.nan
    signal = np.nan_to_num(x[:, 1]) * 2 - np.nan_to_num(x[:, 2], nan=0.5)
    if kind == "categorical":
        signal += (np.nan_to_num(x[:, 0], nan=3) % 3) * 1.5 - (np.nan_to_num(x[:, 3]) % 4)
    y = signal + rng.normal(size=rows) * 0.3
    if kind == "binary":
        y = (y > 0.4).astype(np.float32)
    elif kind == "multi":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(np.float32)
    return x, y.astype(np.float32)


CASES = {
    "squarederror": ({"objective": "reg:squarederror"}, "reg"),
    "logistic fitted base score": ({"objective": "binary:logistic"}, "binary"),
    "logitraw": ({"objective": "binary:logitraw", "base_score": 0.3}, "binary"),
    "reg logistic": ({"objective": "reg:logistic"}, "binary"),
    "softprob": ({"objective": "multi:softprob", "num_class": 3}, "multi"),
    "softmax": ({"objective": "multi:softmax", "num_class": 3}, "multi"),
    "parallel trees": ({"objective": "reg:squarederror", "num_parallel_tree": 2, "subsample": 0.7,
                        "colsample_bynode": 0.8}, "reg"),
    "softprob parallel trees": ({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2,
                                 "subsample": 0.7}, "multi"),
    "categorical": ({"objective": "reg:squarederror", "max_cat_to_onehot": 1}, "categorical"),
    "categorical one-hot": ({"objective": "reg:squarederror", "max_cat_to_onehot": 64}, "categorical"),
    "vector leaves": ({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"},
                      "multi"),
}


@functools.lru_cache(maxsize=None)
def xgboost_model(case):
    """XGBoost's model of `case`, its rows and feature types. One thread: an
    OpenMP team that waits by spinning is slow beside our own pool."""
    params, kind = CASES[case]
    x, y = data(kind)
    types = ["c", "q", "q", "c", "q"] if kind == "categorical" else None
    train = xgb.DMatrix(x, label=y, feature_types=types, enable_categorical=kind == "categorical", nthread=1)
    booster = xgb.train({"max_depth": 4, "seed": 7, "tree_method": "hist", "nthread": 1, **params}, train, 12)
    return booster, x, types


def ours_matrix(x):
    return DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), NAN, {})


def theirs_matrix(x, types):
    return xgb.DMatrix(x, feature_types=types, enable_categorical=types is not None, nthread=1)


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("case", CASES)
def test_xgboost_models_predict_alike_here(case, format):
    booster, x, types = xgboost_model(case)
    raw = bytes(booster.save_raw(FORMATS[format]))
    theirs = theirs_matrix(x, types)
    margins = booster.predict(theirs, output_margin=True)
    values = booster.predict(theirs)
    for loaded in (Booster.load(raw, format), Booster.load(raw, "auto")):
        np.testing.assert_array_equal(loaded.predict(ours_matrix(x), "margin"), margins)
        np.testing.assert_allclose(loaded.predict(ours_matrix(x), "value"), values, rtol=0, atol=TOLERANCE)
        assert loaded.num_boosted_rounds == booster.num_boosted_rounds()


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("case", CASES)
def test_xgboost_loads_our_exports(case, format):
    booster, x, types = xgboost_model(case)
    ours = Booster.load(bytes(booster.save_raw("ubj")), "xgboost-ubjson")
    exported = ours.save(format)
    back = xgb.Booster({"nthread": 1})
    back.load_model(bytearray(exported))
    np.testing.assert_array_equal(back.predict(theirs_matrix(x, types), output_margin=True),
                                  ours.predict(ours_matrix(x), "margin"))


def our_model(params, kind, rounds=8):
    x, y = data(kind)
    booster, _ = _native.train({"params": Params({"max_depth": 3, **params}),
                                "dtrain": DMatrix.dense(x, NAN, {"label": y}), "num_boost_round": rounds})
    return booster, x


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("params,kind", [
    ({"objective": "reg:squarederror"}, "reg"),
    ({"objective": "binary:logistic"}, "binary"),
    ({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "subsample": 0.8}, "multi"),
    # DART models carry tree weights, which travel folded into the leaves.
    ({"booster": "dart", "rate_drop": 0.4, "eta": 0.3}, "reg"),
    ({"booster": "dart", "one_drop": True, "skip_drop": 0.3, "objective": "binary:logistic"}, "binary"),
    ({"booster": "dart", "rate_drop": 0.3, "objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2},
     "multi"),
    ({"booster": "dart", "rate_drop": 0.5, "objective": "multi:softprob", "num_class": 3,
      "multi_strategy": "multi_output_tree"}, "multi"),
])
def test_our_models_predict_alike_in_xgboost(params, kind, format):
    ours, x = our_model(params, kind)
    theirs = xgb.Booster({"nthread": 1})
    theirs.load_model(bytearray(ours.save(format)))
    matrix = theirs_matrix(x, None)
    np.testing.assert_array_equal(theirs.predict(matrix, output_margin=True), ours.predict(ours_matrix(x), "margin"))
    np.testing.assert_allclose(theirs.predict(matrix), ours.predict(ours_matrix(x), "value"), rtol=0,
                               atol=TOLERANCE)


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("objective", ["reg:squarederror", "binary:logistic"])
def test_multi_target_models_round_trip_through_xgboost(objective, format):
    """Three targets, one tree per output: XGBoost predicts our export bit
    for bit, and its own save of that model loads back here alike."""
    x, y = data("reg")
    targets = np.stack([y, np.nan_to_num(x[:, 0]) - y, np.nan_to_num(x[:, 3])], axis=1).astype(np.float32)
    if objective == "binary:logistic":
        targets = (targets > 0.2).astype(np.float32)
    train = DMatrix.dense(x, NAN, {"label": np.ascontiguousarray(targets)})
    ours, _ = _native.train({"params": Params({"objective": objective, "max_depth": 3, "seed": 2}),
                             "dtrain": train, "num_boost_round": 6})
    margins = np.asarray(ours.predict(ours_matrix(x), "margin"))
    assert margins.shape == (len(x), 3)
    theirs = xgb.Booster({"nthread": 1})
    theirs.load_model(bytearray(ours.save(format)))
    np.testing.assert_array_equal(theirs.predict(theirs_matrix(x, None), output_margin=True), margins)
    np.testing.assert_allclose(theirs.predict(theirs_matrix(x, None)), ours.predict(ours_matrix(x), "value"),
                               rtol=0, atol=TOLERANCE)
    back = Booster.load(bytes(theirs.save_raw(FORMATS[format])), "auto")
    np.testing.assert_array_equal(back.predict(ours_matrix(x), "margin"), margins)


def manifest():
    with open(os.path.join(FIXTURES, "manifest.json")) as f:
        return json.load(f)


@pytest.mark.parametrize("entry", manifest(), ids=[e["file"] for e in manifest()])
def test_older_releases_load_by_detection(entry):
    with open(os.path.join(FIXTURES, entry["file"]), "rb") as f:
        data = f.read()
    loaded = Booster.load(data, "auto")
    rows = np.array([[NAN if v is None else v for v in r] for r in entry["rows"]], dtype=np.float32)
    margins = np.array(entry["margins"], dtype=np.float32)
    np.testing.assert_array_equal(loaded.predict(ours_matrix(rows), "margin").ravel(), margins)


# --- what XGBoost computes on our exported trees ------------------------------------------------

# Run by a separate interpreter: a fault inside XGBoost then fails one test
# instead of ending the test run.
PEER_SCRIPT = r"""
import json, sys
import numpy as np
import xgboost as xgb
model, rows, types, out = sys.argv[1:]
types = json.loads(types)
booster = xgb.Booster({"nthread": 1})
with open(model, "rb") as f:
    booster.load_model(bytearray(f.read()))
x = np.load(rows)
m = xgb.DMatrix(x, feature_types=types, enable_categorical=types is not None, nthread=1)
trees = json.loads(bytes(booster.save_raw("json")))["learner"]["gradient_booster"]["model"]["trees"]
results = {"margin": booster.predict(m, output_margin=True), "leaf": booster.predict(m, pred_leaf=True),
           "contribs": booster.predict(m, pred_contribs=True),
           "interactions": booster.predict(m, pred_interactions=True)}
for t, tree in enumerate(trees):
    results["split_conditions_%d" % t] = np.array(tree["split_conditions"], dtype=np.float64)
np.savez(out, **results)
"""


def xgboost_on(exported, x, types, tmp_path):
    """XGBoost's margins, leaf ids, contributions, interactions and each
    tree's "split_conditions" for an exported model, computed in a child
    interpreter."""
    model, rows, out = tmp_path / "model", tmp_path / "rows.npy", tmp_path / "out.npz"
    model.write_bytes(exported)
    np.save(rows, x)
    child = subprocess.run([sys.executable, "-c", PEER_SCRIPT, str(model), str(rows), json.dumps(types), str(out)],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, f"XGBoost ended with status {child.returncode}:\n{child.stderr[-2000:]}"
    with np.load(out) as results:
        return {key: results[key] for key in results.files}


def cat_data(kind, rows=600, seed=3):
    """Columns 0 and 2 hold codes 0..7 and 0..3, column 1 a numeric
    feature, all with missing values."""
    rng = np.random.default_rng(seed)
    x = np.stack([rng.integers(0, 8, rows), rng.normal(size=rows), rng.integers(0, 4, rows)],
                 axis=1).astype(np.float32)
    x[rng.random(size=x.shape) < 0.08] = np.nan
    code = np.nan_to_num(x[:, 0], nan=8)
    y = np.choose(code.astype(int) % 5, [0.0, 2.5, -1.0, 4.0, -3.0]) + np.nan_to_num(x[:, 1]) * 1.5
    y = y - 2.0 * (np.nan_to_num(x[:, 2], nan=1) == 2)
    y = y + rng.normal(size=rows) * 0.2
    if kind == "multi":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    return x, y.astype(np.float32)


EXPORTED = {
    "categorical": ({"objective": "reg:squarederror"}, "reg", [0, 2]),
    "categorical lossguide": ({"objective": "reg:squarederror", "grow_policy": "lossguide", "max_leaves": 12,
                               "max_depth": 0}, "reg", [0, 2]),
    "categorical softprob": ({"objective": "multi:softprob", "num_class": 3}, "multi", [0, 2]),
    "numeric": ({"objective": "reg:squarederror"}, "reg", []),
    "numeric lossguide": ({"objective": "binary:logistic", "grow_policy": "lossguide", "max_leaves": 10,
                           "max_depth": 0}, "binary", []),
    # Imported trees number their internal nodes first, then their leaves.
    "lightgbm import": ({}, "lightgbm", []),
}
LIGHTGBM_MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lightgbm_fixtures", "lgb_regression.txt")


@functools.lru_cache(maxsize=None)
def exported_model(case):
    params, kind, categorical = EXPORTED[case]
    if kind == "lightgbm":
        with open(LIGHTGBM_MODEL, "rb") as f:
            booster = Booster.load(f.read(), "lightgbm")
        rng = np.random.default_rng(3)
        x = rng.normal(size=(600, booster.num_features)).astype(np.float32)
        x[rng.random(size=x.shape) < 0.08] = np.nan
        return booster, x, categorical
    x, y = cat_data("multi" if kind == "multi" else "reg")
    if kind == "binary":
        y = (y > 0.5).astype(np.float32)
    train = DMatrix.dense(x, NAN, {"label": y, "categorical": categorical})
    booster, _ = _native.train({"params": Params({"max_depth": 4, "seed": 5, **params}), "dtrain": train,
                                "num_boost_round": 30})
    return booster, x, categorical


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("case", EXPORTED)
def test_xgboost_explains_our_exports_as_we_do(case, format, tmp_path):
    ours, x, categorical = exported_model(case)
    types = ["c" if j in categorical else "q" for j in range(x.shape[1])]
    exported = ours.save(format)
    theirs = xgboost_on(exported, x, types if categorical else None, tmp_path)
    matrix = ours_matrix(x)
    margins = ours.predict(matrix, "margin")
    np.testing.assert_array_equal(theirs["margin"], margins)

    # XGBoost's leaf ids follow the exported numbering, which our reader
    # keeps; the leaf at each id carries the value our own tree gives the row.
    reloaded = Booster.load(exported, format)
    np.testing.assert_array_equal(reloaded.predict(matrix, "margin"), margins)
    leaves = theirs["leaf"].astype(np.int64)
    np.testing.assert_array_equal(reloaded.predict_leaf(matrix), leaves)
    # Trees grown here without categorical splits already number a split's
    # children one after the other, left first, as XGBoost's walks need:
    # they keep their numbering and so their leaf ids.
    if case in ("numeric", "numeric lossguide"):
        np.testing.assert_array_equal(ours.predict_leaf(matrix), leaves)
    outputs = 1 if margins.ndim == 1 else margins.shape[1]
    base = np.asarray(ours.base_margins, dtype=np.float32)
    for t in range(leaves.shape[1]):
        step, output = divmod(t, outputs)
        alone = ours.predict(matrix, "margin", (step, step + 1)).reshape(len(x), outputs)[:, output]
        values = theirs["split_conditions_%d" % t][leaves[:, t]].astype(np.float32)
        np.testing.assert_array_equal(base[output] + values, alone, err_msg=f"tree {t}")

    np.testing.assert_allclose(theirs["contribs"], ours.predict(matrix, "contribs"), rtol=0, atol=1e-5)
    np.testing.assert_allclose(theirs["interactions"], ours.predict(matrix, "interactions"), rtol=0, atol=1e-5)


@pytest.mark.parametrize("refresh_leaf", [True, False])
def test_refresh_agrees_with_xgboosts_refresh_updater(refresh_leaf):
    """XGBoost's refresh updater follows the same rule when min_child_weight
    is 0: the hessian sums, split gains and leaf values of a model refreshed
    on new rows agree."""
    x, y = data("reg", rows=3000, seed=1)
    new_x, new_y = data("reg", rows=2000, seed=2)
    params = {"max_depth": 3, "eta": 0.3, "min_child_weight": 0, "base_score": 0.5}
    ours, _ = _native.train({"params": Params(params), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
                             "num_boost_round": 5})
    update = {**params, "process_type": "update", "refresh_leaf": refresh_leaf}
    refreshed, _ = _native.train({"params": Params(update), "dtrain": DMatrix.dense(new_x, NAN, {"label": new_y}),
                                  "num_boost_round": 3, "init_model": ours})
    theirs = xgb.train({**params, "process_type": "update", "updater": "refresh", "refresh_leaf": int(refresh_leaf),
                        "nthread": 1}, xgb.DMatrix(new_x, label=new_y, nthread=1), num_boost_round=3,
                       xgb_model=xgb.Booster({"nthread": 1}, model_file=bytearray(ours.save("xgboost-json"))))
    ours_trees = json.loads(refreshed.save("xgboost-json"))["learner"]["gradient_booster"]["model"]["trees"]
    their_trees = json.loads(theirs.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    assert len(ours_trees) == len(their_trees) == 3
    for mine, other in zip(ours_trees, their_trees):
        assert mine["left_children"] == other["left_children"]
        # A leaf's value is its "split_conditions" entry.
        for key in ("sum_hessian", "loss_changes", "split_conditions"):
            leaves = [i for i, c in enumerate(mine["left_children"]) if c == -1]
            picked = range(len(mine[key])) if key != "split_conditions" else leaves
            np.testing.assert_allclose([mine[key][i] for i in picked], [other[key][i] for i in picked],
                                       rtol=1e-4, atol=1e-4, err_msg=key)
