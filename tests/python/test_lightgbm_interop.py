"""LightGBM text models load and predict what LightGBM predicts.

Every row must reach LightGBM's leaf in every tree (our node id is
num_leaves - 1 plus LightGBM's leaf number); raw scores agree within
2e-6 * max(1, |score|) (LightGBM sums f64 leaf values, we sum f32 ones) and
transformed values within 1e-6 * max(1, |value|). LightGBM compares f64 feature values where
we read f32, so both sides get the same float32 rows.

Models come from two places: trained live by LightGBM (a test tool, never a
dependency: those tests skip without it) on data made here, shaped like
LightGBM's example sets, and on those example sets themselves where they sit
beside the repository (`../shared/data/lgbm-examples` from the repository
root); and the small committed fixtures of `lightgbm_fixtures/`, which need
no LightGBM.
"""

import json
import os

import numpy as np
import pytest

_native = pytest.importorskip("velmarind._native")
if not hasattr(_native, "Booster"):
    pytest.skip("this build has no Booster", allow_module_level=True)

Booster = _native.Booster
DMatrix = _native.DMatrix
NAN = float("nan")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.normpath(os.path.join(ROOT, "..", "shared", "data", "lgbm-examples"))
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lightgbm_fixtures")
VALUE_TOLERANCE = 1e-6


def lightgbm():
    return pytest.importorskip("lightgbm")


def examples(name, rows=None):
    """Label and float32 features of a tab-separated example file."""
    path = os.path.join(EXAMPLES, name)
    if not os.path.exists(path):
        pytest.skip(f"example data not found at {EXAMPLES}")
    table = np.loadtxt(path, delimiter="\t", dtype=np.float64, max_rows=rows)
    return table[:, 0], np.ascontiguousarray(table[:, 1:], dtype=np.float32)


def made(kind, rows, seed=0):
    """Label and float32 features of `rows` rows made here, shaped like
    LightGBM's example sets: 28 features at three decimals, a tenth of them
    exactly zero, and a "regression", "binary" (0/1) or "multiclass" (five
    classes) label."""
    rng = np.random.default_rng([seed, ["regression", "binary", "multiclass"].index(kind)])
    x = np.round(rng.normal(size=(rows, 28)), 3)
    x[rng.random(size=x.shape) < 0.1] = 0.0
    score = x[:, 0] - 0.5 * x[:, 1] + x[:, 2] * x[:, 3] + np.abs(x[:, 4]) + 0.3 * rng.normal(size=rows)
    if kind == "regression":
        y = score
    elif kind == "binary":
        y = (score > np.median(score)).astype(np.float64)
    else:
        y = np.digitize(score, np.quantile(score, [0.2, 0.4, 0.6, 0.8])).astype(np.float64)
    return y, np.ascontiguousarray(x, dtype=np.float32)


def load_or_skip(text):
    try:
        return Booster.load(text.encode(), "auto")
    except Exception as error:  # the package's ModelFormatError
        if "cannot be rebuilt from the stored configuration" in str(error):
            pytest.skip(f"this build cannot rebuild the objective yet: {error}")
        raise


def ours_matrix(x):
    return DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), NAN, {})


def num_leaves_per_tree(text):
    return [int(line.split("=", 1)[1]) for line in text.splitlines() if line.startswith("num_leaves=")]


def assert_matches(text, x, raw, values, leaves):
    """Our model of `text` on float32 rows `x` against LightGBM's raw
    scores, values and leaf numbers, all shaped (rows, ...)."""
    ours = load_or_skip(text)
    matrix = ours_matrix(x)
    n = len(x)
    margin = np.asarray(ours.predict(matrix, "margin"), dtype=np.float64).reshape(n, -1)
    raw = np.asarray(raw, dtype=np.float64).reshape(n, -1)
    np.testing.assert_array_less(np.abs(margin - raw), 2e-6 * np.maximum(1.0, np.abs(raw)) + 1e-300)
    value = np.asarray(ours.predict(matrix, "value"), dtype=np.float64).reshape(n, -1)
    values = np.asarray(values, dtype=np.float64).reshape(n, -1)
    # Relative beyond 1: an identity transform passes the raw score through.
    np.testing.assert_array_less(np.abs(value - values), VALUE_TOLERANCE * np.maximum(1.0, np.abs(values)))
    ours_leaves = np.asarray(ours.predict_leaf(matrix)).reshape(n, -1)
    offsets = np.array(num_leaves_per_tree(text)) - 1
    np.testing.assert_array_equal(ours_leaves, np.asarray(leaves).reshape(n, -1) + offsets)
    return ours


def live(params, x, y, rounds=20, categorical="auto", test=None):
    """Trains LightGBM on float32 rows and checks our load of its model on
    `test` (default: the training rows)."""
    lgb = lightgbm()
    train = lgb.Dataset(x.astype(np.float64), label=y, categorical_feature=categorical, free_raw_data=False)
    booster = lgb.train({"verbose": -1, "num_threads": 1, "seed": 3, **params}, train, rounds)
    text = booster.model_to_string()
    rows = x if test is None else test
    wide = rows.astype(np.float64)  # exactly the float32 values
    return text, assert_matches(text, rows, booster.predict(wide, raw_score=True), booster.predict(wide),
                                booster.predict(wide, pred_leaf=True))


# --- live training ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name,params", [
    ("regression", {"objective": "regression"}),
    ("binary", {"objective": "binary"}),
    ("multiclass", {"objective": "multiclass", "num_class": 5}),
])
def test_example_sets(name, params):
    y, x = examples(f"{name}.train", 3000)
    _, test = examples(f"{name}.test")
    live(params, x, y, 20, test=test)


def test_regression():
    y, x = made("regression", 3000)
    _, test = made("regression", 500, seed=1)
    live({"objective": "regression", "num_leaves": 31}, x, y, 40, test=test)


def test_binary_with_missing_values():
    y, x = made("binary", 3000)
    x = x.copy()
    x[np.random.default_rng(1).random(x.shape) < 0.1] = np.nan
    live({"objective": "binary"}, x, y, 30)


@pytest.mark.parametrize("objective", ["multiclass", "multiclassova"])
def test_five_classes(objective):
    y, x = made("multiclass", 3000)
    _, test = made("multiclass", 500, seed=1)
    live({"objective": objective, "num_class": 5}, x, y, 10, test=test)


def test_absent_class_gives_one_leaf_trees():
    y, x = made("multiclass", 2000)
    keep = y != 2
    text, _ = live({"objective": "multiclass", "num_class": 5}, x[keep], y[keep], 5, test=x)
    assert "num_leaves=1\n" in text


def test_constant_label():
    _, x = made("regression", 500)
    text, _ = live({"objective": "regression"}, x, np.full(len(x), 3.25), 3)
    assert "num_leaves=1\n" in text


@pytest.mark.parametrize("objective", ["cross_entropy", "huber"])
def test_other_transforms(objective):
    y, x = made("binary", 2000)
    live({"objective": objective, "alpha": 0.7}, x, y, 15)


@pytest.mark.parametrize("objective", ["regression_l1", "mape", "quantile", "poisson", "gamma", "tweedie"])
def test_regression_objectives(objective):
    y, x = made("regression", 2000)
    live({"objective": objective, "alpha": 0.3}, x, np.abs(y) + 0.5, 10)


def categorical_rows(rows=1500, seed=4):
    rng = np.random.default_rng(seed)
    x = np.stack([rng.integers(0, 12, rows), rng.normal(size=rows), rng.integers(0, 40, rows)],
                 axis=1).astype(np.float32)
    y = np.choose(x[:, 0].astype(int) % 4, [0.0, 3.0, -2.0, 5.0]) + x[:, 1] + (x[:, 2] % 5 == 1) * 2.0
    x[rng.random(size=x.shape) < 0.05] = np.nan
    return x, y + rng.normal(size=rows) * 0.1


def test_categorical_unseen_fractional_and_missing_codes():
    x, y = categorical_rows()
    probe = np.array([[50, 0.0, 3], [2.7, 0.5, 60], [NAN, -1.0, NAN], [0.0, 1.0, 0.0], [-0.5, 1.0, 1.0],
                      [1e10, 0.0, 7]], dtype=np.float32)
    live({"objective": "regression", "min_data_per_group": 5, "cat_smooth": 1, "max_cat_to_onehot": 4},
         x, y, 20, categorical=[0, 2], test=np.concatenate([x, probe]))


def test_negative_categories_read_as_category_zero():
    """LightGBM sends a category <= -1 right as missing; we read it as
    category 0 (pass NaN for a missing category)."""
    lgb = lightgbm()
    rng = np.random.default_rng(5)
    x = rng.integers(0, 4, (400, 1)).astype(np.float32)
    y = (x[:, 0] == 0) * 10.0 + rng.normal(size=400) * 0.01
    booster = lgb.train({"objective": "regression", "verbose": -1, "min_data_per_group": 5, "cat_smooth": 1,
                         "max_cat_to_onehot": 8, "num_threads": 1},
                        lgb.Dataset(x.astype(np.float64), y, categorical_feature=[0]), 3)
    ours = Booster.load(booster.model_to_string().encode(), "lightgbm")
    rows = np.array([[-3.0], [0.0], [NAN]], dtype=np.float32)
    theirs = booster.predict(rows.astype(np.float64), raw_score=True)
    mine = ours.predict(ours_matrix(rows), "margin")
    assert theirs[0] == pytest.approx(theirs[2]) and theirs[0] != pytest.approx(theirs[1])
    assert mine[0] == mine[1] and mine[0] != mine[2]


def libsvm(path, n_features):
    """Labels and float32 rows of a LIBSVM file; LIBSVM's absent entries are
    zeros to LightGBM, so one dense array serves both sides."""
    labels, rows = [], []
    with open(path) as f:
        for line in f:
            pieces = line.split()
            labels.append(float(pieces[0]))
            row = np.zeros(n_features, dtype=np.float32)
            for piece in pieces[1:]:
                index, value = piece.split(":")
                row[int(index) - 1] = float(value)
            rows.append(row)
    return np.array(labels), np.stack(rows)


def made_ranking(rows=3000, n_features=300, seed=0):
    """Relevance labels 0 to 4, sparse float32 rows (nine in ten entries
    zero) and query sizes, shaped like LightGBM's ranking example."""
    rng = np.random.default_rng([seed, 3])
    x = np.round(rng.random(size=(rows, n_features)), 2)
    x[rng.random(size=x.shape) < 0.9] = 0.0
    score = x[:, :10].sum(axis=1) + 0.2 * rng.normal(size=rows)
    y = np.digitize(score, np.quantile(score, [0.5, 0.7, 0.85, 0.95])).astype(np.float64)
    sizes = []
    while sum(sizes) < rows:
        sizes.append(int(min(rng.integers(1, 40), rows - sum(sizes))))
    return y, np.ascontiguousarray(x, dtype=np.float32), np.array(sizes, dtype=np.int64)


def example_ranking():
    path = os.path.join(EXAMPLES, "rank.train")
    if not os.path.exists(path):
        pytest.skip(f"example data not found at {EXAMPLES}")
    y, x = libsvm(path, 300)
    return y, x, np.loadtxt(os.path.join(EXAMPLES, "rank.train.query"), dtype=np.int64)


@pytest.mark.parametrize("source", ["made", "example"])
@pytest.mark.parametrize("objective", ["lambdarank", "rank_xendcg"])
def test_ranking(objective, source):
    lgb = lightgbm()
    y, x, groups = made_ranking() if source == "made" else example_ranking()
    train = lgb.Dataset(x.astype(np.float64), y, group=groups)
    booster = lgb.train({"objective": objective, "verbose": -1, "num_threads": 1}, train, 10)
    wide = x.astype(np.float64)
    assert_matches(booster.model_to_string(), x, booster.predict(wide, raw_score=True), booster.predict(wide),
                   booster.predict(wide, pred_leaf=True))


def test_loads_by_detection_and_refuses_saving():
    y, x = made("regression", 300)
    text, ours = live({"objective": "regression"}, x, y, 2)
    assert Booster.load(text.encode(), "auto").predict(ours_matrix(x), "margin").tolist() == \
        ours.predict(ours_matrix(x), "margin").tolist()
    with pytest.raises(Exception, match="import-only"):
        ours.save("lightgbm")


@pytest.mark.parametrize("text,message", [
    (b"tree\nversion=v3\n", 'LightGBM model: model version "v3" is not LightGBM 4.x\'s `v4`'),
    (b"tree\n\xff", "LightgbmText model is not UTF-8"),
])
def test_refusals_are_model_format_errors(text, message):
    from velmarind._exceptions import ModelFormatError  # noqa: PLC0415
    for format in ("lightgbm", "auto"):
        with pytest.raises(ModelFormatError) as info:
            Booster.load(text, format)
        assert message in str(info.value)


def test_linear_trees_load_with_their_leaf_models():
    # Linear trees without `leaf_const` or terms: every leaf's model is the
    # constant 0, so each tree adds nothing.
    with open(os.path.join(FIXTURES, "lgb_regression.txt")) as f:
        plain = f.read()
    linear = Booster.load(plain.replace("is_linear=0", "is_linear=1").encode(), "lightgbm")
    trees = json.loads(linear.save("json"))["trees"]
    assert trees and all(t["linear"] is not None for t in trees)
    x = np.random.default_rng(0).normal(size=(50, json.loads(linear.save("json"))["n_features"]))
    margins = linear.predict(ours_matrix(x), "margin")
    np.testing.assert_array_equal(margins, np.zeros_like(margins))


# --- committed fixtures ---------------------------------------------------------------------------

def manifest():
    with open(os.path.join(FIXTURES, "manifest.json")) as f:
        return json.load(f)


@pytest.mark.parametrize("entry", manifest(), ids=[e["file"] for e in manifest()])
def test_fixtures_match_lightgbm(entry):
    with open(os.path.join(FIXTURES, entry["file"])) as f:
        text = f.read()
    rows = np.array([[NAN if v is None else v for v in r] for r in entry["rows"]], dtype=np.float32)
    assert_matches(text, rows, entry["raw"], entry["values"], entry["leaves"])
