"""Training time and peak memory of `multi_strategy=multi_output_tree`
against XGBoost's, on 100,000 x 28 rows generated with a fixed seed (some
columns on a coarse grid, 5 % missing cells), 10 regression targets, depth
6, 50 rounds, at 1 thread and at `--threads` threads (default: all the
process may run on).

    PYTHONPATH=build/dev/python python bench/multi_output.py [--rows N] [--rounds N] [--threads N]

Each library runs in a child process of its own so that its peak resident
memory (`ru_maxrss` of the child) is its alone; the figure includes the
data. XGBoost is a benchmark peer only; it is skipped when not installed.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

SEED = 20261215
COLS = 28
TARGETS = 10


def dataset(rows):
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=(rows, COLS)).astype(np.float32)
    x[:, ::4] = np.round(x[:, ::4] * 8) / 8
    x[rng.random(size=x.shape) < 0.05] = np.nan
    z = np.nan_to_num(x)
    mix = rng.normal(size=(COLS, TARGETS)) / np.sqrt(COLS)
    y = np.sin(z[:, :TARGETS] * 2) + z @ mix + z[:, [0]] * z[:, [1]] + rng.normal(size=(rows, TARGETS)) * 0.3
    return x, y.astype(np.float32)


def child(library, rows, rounds, threads):
    import resource

    x, y = dataset(rows)
    params = {"tree_method": "hist", "multi_strategy": "multi_output_tree", "max_depth": 6, "eta": 0.1,
              "base_score": 0.0, "nthread": threads}
    start = time.perf_counter()
    if library == "velmarind":
        from velmarind import _native

        matrix = _native.DMatrix.dense(x, float("nan"), {"label": y})
        _native.train({"params": _native.Params(params), "dtrain": matrix, "num_boost_round": rounds})
    else:
        import xgboost as xgb

        matrix = xgb.DMatrix(x, label=y, missing=float("nan"), nthread=threads)
        xgb.train(params, matrix, rounds)
    seconds = time.perf_counter() - start
    print(f"{seconds:.2f} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--child", default="")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.rows, args.rounds, args.threads)
        return
    all_threads = args.threads or (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                                   else os.cpu_count())
    libraries = ["velmarind"]
    try:
        import xgboost  # noqa: F401

        libraries.append("xgboost")
    except ImportError:
        pass
    print(f"{args.rows} x {COLS} rows, {TARGETS} targets, depth 6, {args.rounds} rounds")
    print("library    threads  seconds  peak MB")
    for threads in (1, all_threads):
        for library in libraries:
            out = subprocess.run([sys.executable, __file__, "--child", library, "--rows", str(args.rows),
                                  "--rounds", str(args.rounds), "--threads", str(threads)],
                                 check=True, capture_output=True, text=True).stdout.split()
            print(f"{library:<10} {threads:>7}  {float(out[0]):>7.2f}  {float(out[1]):>7.0f}")


if __name__ == "__main__":
    main()
