"""Digests of the model bytes of a fixed set of trainings, to show that a
change to tree growth keeps every model bit-identical.

    python bench/model_bytes.py --write before.json   # on the old build
    python bench/model_bytes.py --check before.json   # on the new build

Every configuration trains at 1, 2, 3, 4 and 8 threads; they must agree
with each other as well as with the recorded digests. Run it with the build's
python directory on PYTHONPATH.
"""

import argparse
import hashlib
import json
import sys

import numpy as np

import velmarind

v = velmarind._native

THREADS = (1, 2, 3, 4, 8)


def data(rows, missing, categorical, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(size=(rows, 12), dtype=np.float32)
    score = x[:, 0] + np.sin(2 * x[:, 1]) * x[:, 2] - 0.5 * x[:, 3] * x[:, 4]
    if categorical:
        codes = rng.integers(0, 40, size=rows)
        x[:, 5] = codes
        score += rng.standard_normal(40).astype(np.float32)[codes]
    score += 0.3 * rng.standard_normal(rows, dtype=np.float32)
    if missing:
        x[rng.random(size=x.shape) < 0.15] = np.nan
        if categorical:
            x[:, 5] = np.where(np.isnan(x[:, 5]), 3, x[:, 5])
    return x, score.astype(np.float32)


def label(objective, score):
    if objective == "binary:logistic":
        return (score > 0).astype(np.float32)
    if objective == "count:poisson":
        return np.floor(np.exp(np.clip(score, -3, 3))).astype(np.float32)
    if objective == "multi:softprob":
        return np.digitize(score, [-0.5, 0.5]).astype(np.float32)
    return score


CONFIGS = {
    "depthwise-regression": dict(objective="reg:squarederror", grow_policy="depthwise", max_depth=6),
    "depthwise-binary-missing": dict(objective="binary:logistic", grow_policy="depthwise", max_depth=5,
                                     _missing=True),
    "lossguide-leaves-2000": dict(objective="reg:squarederror", grow_policy="lossguide", max_depth=0,
                                  max_leaves=2000, min_child_weight=0.0, _rounds=2),
    "lossguide-leaves-63-binary": dict(objective="binary:logistic", grow_policy="lossguide", max_depth=0,
                                       max_leaves=63),
    "lossguide-depth-limit": dict(objective="reg:squarederror", grow_policy="lossguide", max_depth=7,
                                  max_leaves=100, _missing=True),
    "lossguide-unlimited-leaves": dict(objective="reg:squarederror", grow_policy="lossguide", max_depth=9,
                                       max_leaves=0, _rounds=2),
    "lossguide-categorical-missing": dict(objective="binary:logistic", grow_policy="lossguide", max_depth=0,
                                          max_leaves=127, _missing=True, _categorical=True),
    "depthwise-categorical": dict(objective="reg:squarederror", grow_policy="depthwise", max_depth=6,
                                  _categorical=True),
    "lossguide-poisson": dict(objective="count:poisson", grow_policy="lossguide", max_depth=0, max_leaves=200),
    "lossguide-multiclass": dict(objective="multi:softprob", num_class=3, grow_policy="lossguide", max_depth=0,
                                 max_leaves=80),
    "lossguide-colsample-bynode": dict(objective="reg:squarederror", grow_policy="lossguide", max_depth=0,
                                       max_leaves=300, colsample_bynode=0.5),
    "lossguide-quantized-leaves-1000": dict(objective="reg:squarederror", grow_policy="lossguide", max_depth=0,
                                            max_leaves=1000, min_child_weight=0.0, use_quantized_grad=True,
                                            quant_train_renew_leaf=True, _rounds=2),
    "lossguide-subsample-alpha": dict(objective="reg:squarederror", grow_policy="lossguide", max_depth=0,
                                      max_leaves=500, subsample=0.7, alpha=0.5, gamma=0.1),
    "lossguide-colsample-bytree": dict(objective="reg:squarederror", grow_policy="lossguide", max_depth=0,
                                       max_leaves=200, colsample_bytree=0.4, colsample_bylevel=0.8),
    "depthwise-colsample-bytree-missing": dict(objective="binary:logistic", grow_policy="depthwise", max_depth=6,
                                               colsample_bytree=0.5, _missing=True),
    "symmetric-colsample-bytree": dict(objective="reg:squarederror", grow_policy="symmetric", max_depth=6,
                                       colsample_bytree=0.5),
    "ebm-bags-pairs": dict(objective="reg:squarederror", booster="ebm", max_depth=3, ebm_outer_bags=4,
                           ebm_bag_fraction=0.85, ebm_interactions=5),
    "ebm-binary-categorical-missing-early-stopping": dict(objective="binary:logistic", booster="ebm", max_depth=2,
                                                          ebm_outer_bags=3, ebm_interactions=3,
                                                          ebm_bag_fraction=0.8, ebm_early_stopping_rounds=3,
                                                          subsample=0.8, _missing=True, _categorical=True),
    "ebm-lossguide": dict(objective="reg:squarederror", booster="ebm", grow_policy="lossguide", max_depth=0,
                          max_leaves=6, ebm_outer_bags=2, ebm_interactions=2),
    "ebm-boulevard": dict(objective="reg:squarederror", booster="ebm", max_depth=3, ebm_boulevard=True,
                          ebm_interactions=2, subsample=0.8),
    # Nodes of tens of thousands of rows: histograms by row chunks, summed
    # by feature tasks on a pool, and lookahead expansions of large nodes.
    "lossguide-large-missing": dict(objective="binary:logistic", grow_policy="lossguide", max_depth=0,
                                    max_leaves=255, _missing=True, _rows=120_000, _max_bin=256, _rounds=5),
    "depthwise-large-missing": dict(objective="binary:logistic", grow_policy="depthwise", max_depth=8,
                                    _missing=True, _rows=120_000, _max_bin=256, _rounds=5),
}


def digest(name, config, threads):
    config = dict(config)
    rounds = config.pop("_rounds", 10)
    max_bin = config.pop("_max_bin", 64)
    x, score = data(config.pop("_rows", 20_000), config.pop("_missing", False), config.pop("_categorical", False))
    info = {"label": label(config["objective"], score)}
    if name.find("categorical") >= 0:
        info["categorical"] = [5]
    params = {"learning_rate": 0.3, "max_bin": max_bin, "seed": 3, "nthread": threads, "tree_method": "hist"}
    params.update(config)
    booster, _ = v.train({"params": v.Params(params), "dtrain": v.DMatrix.dense(x, float("nan"), info),
                          "num_boost_round": rounds})
    return hashlib.sha256(bytes(booster.save("binary"))).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--write")
    group.add_argument("--check")
    args = parser.parse_args()
    found, failures = {}, []
    for name, config in CONFIGS.items():
        by_threads = {t: digest(name, config, t) for t in THREADS}
        if len(set(by_threads.values())) != 1:
            failures.append(f"{name}: the thread counts disagree")
        found[name] = by_threads[THREADS[0]]
        print(f"{name:45s} {found[name][:16]}", flush=True)
    if args.write:
        with open(args.write, "w") as f:
            json.dump(found, f, indent=1)
    else:
        with open(args.check) as f:
            recorded = json.load(f)
        failures += [f"{n}: the model bytes changed" for n in recorded if recorded[n] != found.get(n)]
    for line in failures:
        print("FAIL", line)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
