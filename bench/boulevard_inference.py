"""Boulevard inference: `BoulevardInference.fit` with the exact solver and
with the Nyström solver, and `standard_errors` throughput.

    PYTHONPATH=build/dev/python python bench/boulevard_inference.py [scale]

At scale 1 (the default): a 100-round, depth-6 Boulevard model; the exact
fit on 8192 rows, the Nyström fit (1024 landmarks) on 100,000 rows, and
standard errors of 4096 query rows for each. A scale below 1 shrinks every
row count (e.g. 0.05 for a quick run); the landmarks stay at 1024 or the
row count, whichever is smaller. Prints wall times and rows per second.
"""

import sys
import time

import numpy as np

from velmarind import _native


def boulevard(x, y, rounds):
    params = _native.Params({"booster": "boulevard", "max_depth": 6, "eta": 0.5, "seed": 1})
    dtrain = _native.DMatrix.dense(x, float("nan"), {"label": y})
    booster, _ = _native.train({"params": params, "dtrain": dtrain, "num_boost_round": rounds})
    return booster, dtrain


def data(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def run(label, rows, landmarks, queries, rounds):
    x, y = data(rows, 10, 0)
    booster, dtrain = boulevard(x, y, rounds)
    start = time.perf_counter()
    inf = _native.BoulevardInference.fit(booster, dtrain, None, None, landmarks, 0)
    fit_seconds = time.perf_counter() - start
    qx, _ = data(queries, 10, 1)
    q = _native.DMatrix.dense(qx, float("nan"), {})
    start = time.perf_counter()
    se = inf.standard_errors(q)
    se_seconds = time.perf_counter() - start
    solver = "exact" if landmarks is None else f"Nyström, {landmarks} landmarks"
    print(f"{label:8} {rows:>7} rows ({solver}): fit {fit_seconds:8.2f} s; "
          f"standard_errors {queries / se_seconds:10.0f} rows/s (median {np.median(se):.4f})")


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    rounds = max(1, int(100 * min(1.0, scale * 4)))
    exact_rows = max(64, int(8192 * scale))
    nystrom_rows = max(64, int(100_000 * scale))
    queries = max(32, int(4096 * scale))
    print(f"Boulevard, depth 6, {rounds} rounds, 10 features")
    run("exact", exact_rows, None, queries, rounds)
    run("nystrom", nystrom_rows, min(1024, nystrom_rows), queries, rounds)


if __name__ == "__main__":
    main()
