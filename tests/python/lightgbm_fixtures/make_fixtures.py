"""Writes small LightGBM text models with the rows and scores they give.

Run it where LightGBM 4.x is installed (scripts/setup.sh installs it as a
test tool):

    python tests/python/lightgbm_fixtures/make_fixtures.py

Each model lands beside this script as lgb_<name>.txt, and manifest.json
lists for each: the LightGBM release, the float32 rows (missing values as
null), LightGBM's raw scores, transformed values and leaf numbers, all
computed on exactly those float32 values.
"""

import json
import os

import lightgbm as lgb
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "manifest.json")


def data(seed, rows=300, categorical=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    if categorical:
        x[:, 0] = rng.integers(0, 9, rows)
    signal = np.nan_to_num(x[:, 1]) * 2 + np.nan_to_num(x[:, 2], nan=0.5) * (x[:, 3] > 0)
    if categorical:
        signal += np.choose(x[:, 0].astype(int) % 3, [0.0, 2.5, -1.5])
    x[rng.random(x.shape) < 0.1] = np.nan
    return x, signal + rng.normal(size=rows) * 0.2


def zero_as_missing_data():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(300, 4)).astype(np.float32)
    y = x[:, 1] * 2 + x[:, 2]
    return np.where(np.abs(x) < 0.3, 0, -np.abs(x)).astype(np.float32), y


def f32_list(a):
    return [None if np.isnan(v) else float(str(v)) for v in np.asarray(a, dtype=np.float32).ravel()]


def fixture(name, params, x, y, rounds, categorical="auto", probe=None):
    train = lgb.Dataset(x.astype(np.float64), label=y, categorical_feature=categorical)
    booster = lgb.train({"verbose": -1, "num_threads": 1, "seed": 1, "num_leaves": 6, **params}, train, rounds)
    file = f"lgb_{name}.txt"
    with open(os.path.join(HERE, file), "w", newline="\n") as f:
        f.write(booster.model_to_string())
    rows = x[:24] if probe is None else np.concatenate([x[:20], probe]).astype(np.float32)
    wide = rows.astype(np.float64)
    return {
        "file": file,
        "lightgbm": lgb.__version__,
        "rows": [f32_list(r) for r in rows],
        "raw": np.asarray(booster.predict(wide, raw_score=True), dtype=np.float64).ravel().tolist(),
        "values": np.asarray(booster.predict(wide), dtype=np.float64).ravel().tolist(),
        "leaves": np.asarray(booster.predict(wide, pred_leaf=True)).astype(int).ravel().tolist(),
    }


def main():
    x, y = data(1)
    xc, yc = data(2, categorical=True)
    classes = np.digitize(y, np.quantile(y, [0.2, 0.4, 0.6, 0.8])).astype(np.float64)
    probe = np.array([[20, 0, 0, 1], [2.7, 1, -1, 0], [np.nan, 0.5, 0.5, 0.5], [0, 0, 0, 0]], dtype=np.float32)
    entries = [
        fixture("regression", {"objective": "regression"}, x, y, 6),
        fixture("binary", {"objective": "binary"}, x, (y > 0.3).astype(np.float64), 5),
        fixture("multiclass", {"objective": "multiclass", "num_class": 5}, x, classes, 3),
        fixture("multiclassova", {"objective": "multiclassova", "num_class": 5}, x, classes, 3),
        # Class 3 never occurs: its trees have one leaf and an empty `leaf_weight`.
        fixture("absent_class", {"objective": "multiclass", "num_class": 5}, x, np.where(classes == 3, 4, classes),
                2),
        fixture("categorical", {"objective": "regression", "min_data_per_group": 5, "cat_smooth": 1,
                                "max_cat_to_onehot": 2}, xc, yc, 5, categorical=[0], probe=probe),
        # Zeros count as missing, and no values lie near zero: every split
        # sends zeros where a threshold can (a model that sends them across
        # the small values is refused).
        fixture("zero_as_missing", {"objective": "regression", "zero_as_missing": True, "num_leaves": 4},
                *zero_as_missing_data(), 3),
        fixture("constant", {"objective": "regression"}, x, np.full(len(x), 2.5), 2),
    ]
    entries.sort(key=lambda e: e["file"])
    with open(MANIFEST, "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(e) for e in entries) + "\n]\n")


if __name__ == "__main__":
    main()
