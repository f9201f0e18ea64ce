"""Training time of `tree_method=exact` against XGBoost's exact method and
against our `hist`, on 100,000 x 28 rows generated with a fixed seed (some
columns on a coarse grid, 5 % missing cells), a binary label, depth 6, 100
rounds, at 1 thread and at all threads.

    PYTHONPATH=build/dev/python python bench/exact_method.py [--rows N] [--rounds N]

Each figure is the best of `--repeat` runs (default 2). "All threads" is the
number of CPUs the process may run on (its affinity mask). XGBoost is a
benchmark peer only; it is skipped when not installed.
"""

import argparse
import os
import time

import numpy as np

from velmarind import _native

SEED = 20261214
COLS = 28


def dataset(rows):
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=(rows, COLS)).astype(np.float32)
    x[:, ::4] = np.round(x[:, ::4] * 8) / 8
    x[rng.random(size=x.shape) < 0.05] = np.nan
    z = np.nan_to_num(x)
    signal = z[:, 0] * 1.5 - z[:, 1] + np.sin(z[:, 2] * 2) + z[:, 3] * z[:, 4] + 0.5 * z[:, 5:10].sum(axis=1)
    y = (signal + rng.normal(size=rows) > 0).astype(np.float32)
    return x, y


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    x, y = dataset(args.rows)
    all_threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    base = {"objective": "binary:logistic", "max_depth": 6, "eta": 0.1, "lambda": 1.0, "min_child_weight": 1.0,
            "base_score": 0.5}
    ours = _native.DMatrix.dense(x, float("nan"), {"label": y})
    try:
        import xgboost as xgb
    except ImportError:
        xgb = None

    print(f"{args.rows} x {COLS}, depth 6, {args.rounds} rounds; seconds (best of {args.repeat})")
    print(f"{'threads':>8} {'velmarind exact':>16} {'xgboost exact':>14} {'velmarind hist':>15}")
    for threads in sorted({1, all_threads}):
        def velmarind(method):
            params = _native.Params({**base, "tree_method": method, "nthread": threads})
            return lambda: _native.train({"params": params, "dtrain": ours, "num_boost_round": args.rounds})

        exact = best_of(args.repeat, velmarind("exact"))
        hist = best_of(args.repeat, velmarind("hist"))
        theirs = float("nan")
        if xgb is not None:
            matrix = xgb.DMatrix(x, label=y, missing=float("nan"), nthread=threads)
            params = {**base, "tree_method": "exact", "nthread": threads}
            theirs = best_of(args.repeat, lambda: xgb.train(params, matrix, args.rounds))
        print(f"{threads:>8} {exact:>16.2f} {theirs:>14.2f} {hist:>15.2f}")


if __name__ == "__main__":
    main()
