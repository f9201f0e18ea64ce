"""Writes small XGBoost model files with the rows and predictions they give.

Run it under an XGBoost release to add that release's files, or with
--releases to install each release the fixtures cover (xgboost-cpu 2.1.4
and 3.0.5) into a temporary environment under /tmp and run there:

    python tests/python/xgboost_fixtures/make_fixtures.py --releases

Each model lands beside this script as xgb<major><minor>_<name>.<json|ubj>, and
its entry (format, release, rows, XGBoost's raw margins and transformed
predictions) replaces the one of the same file in manifest.json. Floats are
written as the shortest decimal of their f32 value, missing values as null.

xgb<major><minor>_rank_gradients.json holds XGBoost's first-round LambdaMART
gradients, seen through one tree whose only feature is the row number: for
each case the queries, labels and group weights, the leaf of every row, and
each leaf's cover (hessian sum) and value (-G / H, with eta 1 and lambda 0).

The predictions of a model of several quantile levels are written with each
row sorted ascending, as velmarind predicts them (XGBoost leaves crossing
levels in level order).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

RELEASES = ["2.1.4", "3.0.5"]

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "manifest.json")


def run_under_releases():
    """Runs this script once under each release, each in a fresh
    environment that is removed afterwards."""
    for release in RELEASES:
        env = tempfile.mkdtemp(prefix=f"xgb{release}-", dir="/tmp")
        try:
            subprocess.run([sys.executable, "-m", "venv", env], check=True)
            python = os.path.join(env, "bin", "python")
            subprocess.run([python, "-m", "pip", "install", "-q", "numpy", f"xgboost-cpu=={release}"], check=True)
            subprocess.run([python, os.path.abspath(__file__)], check=True)
        finally:
            shutil.rmtree(env, ignore_errors=True)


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


def ranking_data(seed, sizes, levels):
    """Query groups of the given sizes; labels 0 .. levels - 1 that follow
    feature 1 loosely."""
    rng = np.random.default_rng(seed)
    n_rows = sum(sizes)
    x = rng.normal(size=(n_rows, 4)).astype(np.float32)
    signal = x[:, 1] + 0.5 * x[:, 2] + rng.normal(size=n_rows) * 0.5
    cuts = np.quantile(signal, np.linspace(0, 1, levels + 1)[1:-1])
    return x, np.digitize(signal, cuts).astype(np.float32)


RANKING = {"lambdarank_pair_method": "topk", "lambdarank_num_pair_per_sample": 8, "lambdarank_unbiased": False}


def f32_list(a):
    return [None if np.isnan(v) else float(str(v)) for v in np.asarray(a, dtype=np.float32).ravel()]


def fixture(name, fmt, params, x, y, rounds, categorical=False, group=None, sort_rows=False, bounds=None):
    import xgboost as xgb  # noqa: PLC0415 (the driver itself needs no XGBoost)

    types = ["c", "q", "q", "q"] if categorical else None
    train = xgb.DMatrix(x, label=y, feature_types=types, enable_categorical=categorical)
    if group is not None:
        train.set_group(group)
    if bounds is not None:  # survival label bounds (lower, upper)
        train.set_float_info("label_lower_bound", bounds[0])
        train.set_float_info("label_upper_bound", bounds[1])
    booster = xgb.train(params, train, rounds)
    release = "".join(xgb.__version__.split(".")[:2])
    file = f"xgb{release}_{name}.{'json' if fmt == 'xgboost-json' else 'ubj'}"
    booster.save_model(os.path.join(HERE, file))
    test = xgb.DMatrix(x, feature_types=types, enable_categorical=categorical)
    margins = booster.predict(test, output_margin=True)
    predictions = booster.predict(test)
    if sort_rows:
        predictions = np.sort(predictions, axis=1)
    return {
        "file": file,
        "format": fmt,
        "xgboost": xgb.__version__,
        "n_features": int(x.shape[1]),
        "rows": [f32_list(r) for r in x],
        "margins": f32_list(margins),
        "predictions": f32_list(predictions),
    }


def gradient_case(objective, sizes, y, group_weights=None):
    """One XGBoost round of `objective` from base score 0.5 over the row
    number, deep enough to keep rows with different gradients apart."""
    import xgboost as xgb  # noqa: PLC0415 (the driver itself needs no XGBoost)

    n_rows = len(y)
    x = np.arange(n_rows, dtype=np.float32).reshape(-1, 1)
    train = xgb.DMatrix(x, label=y)
    train.set_group(sizes)
    if group_weights is not None:
        train.set_weight(np.asarray(group_weights, dtype=np.float32))
    params = {"objective": objective, "base_score": 0.5, "eta": 1, "lambda": 0, "min_child_weight": 0,
              "max_depth": 8, "max_bin": 256, "tree_method": "hist", "nthread": 1, **RANKING}
    booster = xgb.train(params, train, 1)
    tree = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"][0]
    leaves = booster.predict(train, pred_leaf=True).astype(int).ravel().tolist()
    return {
        "objective": objective,
        "num_pair_per_sample": RANKING["lambdarank_num_pair_per_sample"],
        "group_sizes": [int(s) for s in sizes],
        "group_weights": None if group_weights is None else f32_list(group_weights),
        "labels": f32_list(y),
        "row_leaf": leaves,
        "leaves": [{"node": n, "cover": f32_list([tree["sum_hessian"][n]])[0],
                    "value": f32_list([tree["base_weights"][n]])[0]} for n in sorted(set(leaves))],
    }


def gradient_fixture():
    import xgboost as xgb  # noqa: PLC0415 (the driver itself needs no XGBoost)

    sizes = [16, 9, 13, 2, 12]
    _, graded = ranking_data(5, sizes, 5)
    _, binary = ranking_data(6, sizes, 2)
    cases = [
        gradient_case("rank:pairwise", sizes, graded),
        gradient_case("rank:ndcg", sizes, graded),
        gradient_case("rank:map", sizes, binary),
        gradient_case("rank:ndcg", sizes, graded, group_weights=[1, 3, 0.5, 2, 1]),
    ]
    release = "".join(xgb.__version__.split(".")[:2])
    with open(os.path.join(HERE, f"xgb{release}_rank_gradients.json"), "w") as f:
        f.write(json.dumps({"xgboost": xgb.__version__, "cases": cases}) + "\n")


def main():
    gradient_fixture()
    x, y = data(1)
    targets = np.stack([y, np.nan_to_num(x[:, 0]) - y, np.nan_to_num(x[:, 3]) * 2], axis=1).astype(np.float32)
    xc, yc = data(2, categorical=True)
    classes = (np.digitize(yc, np.quantile(yc, [1 / 3, 2 / 3]))).astype(np.float32)
    # Survival times: exact (events), right-censored (rows 1, 5, ...), interval
    # (rows 2, 6, ...) and left-censored (rows 3, 11, ...).
    times = np.exp(y / 4).astype(np.float32)
    events = np.arange(len(y)) % 4 != 1
    lower, upper = times.copy(), np.where(events, times, np.inf).astype(np.float32)
    lower[2::4], upper[2::4] = times[2::4] * 0.8, times[2::4] * 1.25
    lower[3::8] = 0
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
        fixture("rank_pairwise", "xgboost-json", {"objective": "rank:pairwise", "max_depth": 3, "seed": 1, **RANKING},
                *ranking_data(3, [12, 20, 9, 15], 4), 4, group=[12, 20, 9, 15]),
        fixture("rank_ndcg", "xgboost-ubjson", {"objective": "rank:ndcg", "max_depth": 3, "seed": 1, **RANKING},
                *ranking_data(3, [12, 20, 9, 15], 4), 4, group=[12, 20, 9, 15]),
        fixture("rank_map", "xgboost-json", {"objective": "rank:map", "max_depth": 3, "seed": 1, **RANKING},
                *ranking_data(4, [12, 20, 9, 15], 2), 4, group=[12, 20, 9, 15]),
    ]
    positive = np.exp(y * 0.3).astype(np.float32)
    counts = np.random.default_rng(3).poisson(positive).astype(np.float32)
    two_targets = np.stack([y, 1 - y * 0.5], axis=1).astype(np.float32)
    entries += [
        fixture("absolute", "xgboost-json", {"objective": "reg:absoluteerror", "max_depth": 3, "seed": 1}, x, y, 4),
        fixture("absolute_2t", "xgboost-ubjson", {"objective": "reg:absoluteerror", "max_depth": 3, "seed": 1},
                x, two_targets, 4),
        fixture("quantile", "xgboost-json",
                {"objective": "reg:quantileerror", "quantile_alpha": [0.5], "max_depth": 3, "seed": 1}, x, y, 4),
        fixture("quantiles", "xgboost-ubjson",
                {"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9], "max_depth": 3, "seed": 1},
                x, y, 4, sort_rows=True),
        fixture("poisson", "xgboost-json", {"objective": "count:poisson", "max_depth": 3, "seed": 1}, x, counts, 4),
        fixture("gamma", "xgboost-ubjson", {"objective": "reg:gamma", "max_depth": 3, "seed": 1}, x, positive, 4),
        fixture("tweedie", "xgboost-json",
                {"objective": "reg:tweedie", "tweedie_variance_power": 1.3, "max_depth": 3, "seed": 1},
                x, counts * positive, 4),
        fixture("cox", "xgboost-json", {"objective": "survival:cox", "max_depth": 2, "seed": 1}, x,
                np.where(events, times, -times), 4),
        *[fixture(f"aft_{d}", "xgboost-json" if d != "logistic" else "xgboost-ubjson",
                  {"objective": "survival:aft", "aft_loss_distribution": d, "aft_loss_distribution_scale": 0.9,
                   "max_depth": 2, "seed": 1}, x, None, 4, bounds=(lower, upper))
          for d in ("normal", "logistic", "extreme")],
        # Three targets: one tree per output, then one vector-leaf tree for all.
        fixture("multi_target", "xgboost-json", {"objective": "reg:squarederror", "max_depth": 2, "seed": 1,
                                                 "tree_method": "hist"}, x, targets, 3),
        fixture("multi_target_vector", "xgboost-ubjson",
                {"objective": "reg:squarederror", "max_depth": 2, "seed": 1, "tree_method": "hist",
                 "multi_strategy": "multi_output_tree"}, x, targets, 3),
        fixture("multilabel", "xgboost-json", {"objective": "binary:logistic", "max_depth": 2, "seed": 1,
                                               "tree_method": "hist"}, x, (targets > 0.2).astype(np.float32), 3),
        fixture("quantile3", "xgboost-ubjson", {"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9],
                                                "max_depth": 2, "seed": 1, "tree_method": "hist"}, x, y, 3, sort_rows=True),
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
    if sys.argv[1:] == ["--releases"]:
        run_under_releases()
    else:
        main()
