"""Writes small XGBoost model files with the rows and predictions they give.

Run it under an XGBoost release to add that release's files, for example in
a scratch environment:

    python -m venv /tmp/xgb2 && /tmp/xgb2/bin/pip install "xgboost-cpu==2.1.4"
    /tmp/xgb2/bin/python tests/python/xgboost_fixtures/make_fixtures.py

Each model lands beside this script as xgb<major><minor>_<name>.<json|ubj>, and
its entry (format, release, rows, XGBoost's raw margins and transformed
predictions) replaces the one of the same file in manifest.json. Floats are
written as the shortest decimal of their f32 value, missing values as null.
"""

import json
import os

import numpy as np
import xgboost as xgb

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "manifest.json")


def data(seed, n_rows=32, categorical=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4)).astype(np.float32)
    if categorical:
        x[:, 0] = rng.integers(0, 6, n_rows)
    x[rng.random(x.shape) < 0.12] = np.nan
    signal = np.nan_to_num(x[:, 1]) * 2 + np.nan_to_num(x[:, 2], nan=0.5)
    if categorical:
        signal += (np.nan_to_num(x[:, 0], nan=1) % 3) * 1.5
    return x, signal + rng.normal(size=n_rows).astype(np.float32) * 0.2


def f32_list(a):
    return [None if np.isnan(v) else float(str(v)) for v in np.asarray(a, dtype=np.float32).ravel()]


def fixture(name, fmt, params, x, y, rounds, categorical=False):
    types = ["c", "q", "q", "q"] if categorical else None
    train = xgb.DMatrix(x, label=y, feature_types=types, enable_categorical=categorical)
    booster = xgb.train(params, train, rounds)
    release = "".join(xgb.__version__.split(".")[:2])
    file = f"xgb{release}_{name}.{'json' if fmt == 'xgboost-json' else 'ubj'}"
    booster.save_model(os.path.join(HERE, file))
    test = xgb.DMatrix(x, feature_types=types, enable_categorical=categorical)
    margins = booster.predict(test, output_margin=True)
    predictions = booster.predict(test)
    return {
        "file": file,
        "format": fmt,
        "xgboost": xgb.__version__,
        "n_features": int(x.shape[1]),
        "rows": [f32_list(r) for r in x],
        "margins": f32_list(margins),
        "predictions": f32_list(predictions),
    }


def main():
    x, y = data(1)
    xc, yc = data(2, categorical=True)
    classes = (np.digitize(yc, np.quantile(yc, [1 / 3, 2 / 3]))).astype(np.float32)
    entries = [
        fixture("reg", "xgboost-json", {"objective": "reg:squarederror", "max_depth": 3, "seed": 1}, x, y, 4),
        fixture("binary", "xgboost-ubjson", {"objective": "binary:logistic", "max_depth": 2, "seed": 1},
                x, (y > 0.3).astype(np.float32), 4),
        fixture("softprob", "xgboost-json",
                {"objective": "multi:softprob", "num_class": 3, "max_depth": 2, "num_parallel_tree": 2,
                 "subsample": 0.8, "seed": 1},
                x, (np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))).astype(np.float32), 3),
        fixture("softprob_cat", "xgboost-json",
                {"objective": "multi:softprob", "num_class": 3, "max_depth": 2, "max_cat_to_onehot": 1,
                 "seed": 1, "tree_method": "hist"},
                xc, classes, 3, categorical=True),
        fixture("vector_leaf", "xgboost-ubjson",
                {"objective": "multi:softprob", "num_class": 3, "max_depth": 2, "seed": 1, "tree_method": "hist",
                 "multi_strategy": "multi_output_tree"},
                x, (np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))).astype(np.float32), 3),
    ]
    manifest = []
    if os.path.exists(MANIFEST):
        with open(MANIFEST) as f:
            manifest = json.load(f)
    files = {e["file"] for e in entries}
    manifest = [e for e in manifest if e["file"] not in files] + entries
    manifest.sort(key=lambda e: e["file"])
    with open(MANIFEST, "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(e) for e in manifest) + "\n]\n")


if __name__ == "__main__":
    main()
