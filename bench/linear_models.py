"""Training time of linear leaves (`linear_tree`) against constant leaves,
and of the linear booster (`gblinear`) per round beside XGBoost's
`coord_descent`, at 1 thread and at all threads.

Linear leaves: 1,000,000 x 28 rows generated with a fixed seed (5 % missing
cells), a regression label, depth 8, 100 rounds, `hist`. The target is a
linear-leaf run at most 1.5 times the constant-leaf run.

gblinear: the same rows, squared error, `updater=coord_descent`,
`feature_selector=cyclic` on XGBoost's side; seconds per round.

    PYTHONPATH=build/dev/python python bench/linear_models.py [--rows N] [--rounds N] [--linear-rounds N]

Each figure is the best of `--repeat` runs (default 1). "All threads" is
the number of CPUs the process may run on (its affinity mask). XGBoost is
a benchmark peer only; it is skipped when not installed.
"""

import argparse
import os
import time

import numpy as np

from velmarind import _native

SEED = 20261215
COLS = 28


def dataset(rows):
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=(rows, COLS)).astype(np.float32)
    z = x.copy()
    x[rng.random(size=x.shape) < 0.05] = np.nan
    y = 1.5 * z[:, 0] - z[:, 1] + np.sin(z[:, 2] * 2) + z[:, 3] * z[:, 4] + 0.5 * z[:, 5:10].sum(axis=1)
    return x, (y + 0.3 * rng.normal(size=rows)).astype(np.float32)


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--linear-rounds", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    x, y = dataset(args.rows)
    all_threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    ours = _native.DMatrix.dense(x, float("nan"), {"label": y})
    # Spinning OpenMP workers lose most of their time on a shared machine
    # (see RESULTS.md); the race runs the peers the same way.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    try:
        import xgboost as xgb
    except ImportError:
        xgb = None

    def velmarind(params, rounds):
        p = _native.Params(params)
        return lambda: _native.train({"params": p, "dtrain": ours, "num_boost_round": rounds})

    trees = {"max_depth": 8, "eta": 0.1, "tree_method": "hist"}
    print(f"{args.rows} x {COLS}, depth 8, {args.rounds} rounds; seconds (best of {args.repeat})")
    print(f"{'threads':>8} {'constant':>10} {'linear':>10} {'ratio':>7}")
    for threads in sorted({1, all_threads}):
        constant = best_of(args.repeat, velmarind({**trees, "nthread": threads}, args.rounds))
        linear = best_of(args.repeat, velmarind({**trees, "linear_tree": True, "nthread": threads}, args.rounds))
        print(f"{threads:>8} {constant:>10.2f} {linear:>10.2f} {linear / constant:>7.2f}")

    print(f"\ngblinear, {args.rows} x {COLS}, {args.linear_rounds} rounds; seconds per round")
    print(f"{'threads':>8} {'velmarind':>10} {'xgboost':>10}")
    base = {"booster": "gblinear", "eta": 0.5, "lambda": 0.0, "alpha": 0.0, "base_score": 0.0}
    for threads in sorted({1, all_threads}):
        mine = best_of(args.repeat, velmarind({**base, "nthread": threads}, args.linear_rounds))
        theirs = float("nan")
        if xgb is not None:
            matrix = xgb.DMatrix(x, label=y, missing=float("nan"), nthread=threads)
            params = {**base, "updater": "coord_descent", "feature_selector": "cyclic", "nthread": threads}
            theirs = best_of(args.repeat, lambda: xgb.train(params, matrix, args.linear_rounds))
        print(f"{threads:>8} {mine / args.linear_rounds:>10.4f} {theirs / args.linear_rounds:>10.4f}")


if __name__ == "__main__":
    main()
