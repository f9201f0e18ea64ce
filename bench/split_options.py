"""Training time of the split options against plain histogram training:
`extra_trees`, `path_smooth` and the tree-reuse penalties, on 1,000,000 x
28 rows generated with a fixed seed (some columns on a coarse grid, 5 %
missing cells), a regression label, depth 8, 100 rounds, at 1 thread and at
all threads.

    PYTHONPATH=build/dev/python python bench/split_options.py [--rows N] [--rounds N] [--threads 1,8]

Each figure is the best of `--repeat` runs (default 2); the variants take
turns within each repeat, so that a change in the machine's load reaches all
of them alike. "All threads" is the number of CPUs the process may run on
(its affinity mask). The target: `extra_trees` no slower than plain
training at 1 thread.
"""

import argparse
import os
import time

import numpy as np

from velmarind import _native

SEED = 20261215
COLS = 28

VARIANTS = {
    "plain": {},
    "extra_trees": {"extra_trees": True},
    "path_smooth": {"path_smooth": 10.0},
    "penalties": {"toad_penalty_feature": 0.5, "toad_penalty_threshold": 0.1},
}


def dataset(rows):
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=(rows, COLS)).astype(np.float32)
    x[:, ::4] = np.round(x[:, ::4] * 8) / 8
    x[rng.random(size=x.shape) < 0.05] = np.nan
    z = np.nan_to_num(x)
    y = z[:, 0] * 1.5 - z[:, 1] + np.sin(z[:, 2] * 2) + z[:, 3] * z[:, 4] + 0.5 * z[:, 5:10].sum(axis=1)
    return x, (y + rng.normal(size=rows)).astype(np.float32)


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--threads", type=str, default="")
    args = parser.parse_args()
    all_threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    threads = sorted({int(t) for t in args.threads.split(",")} if args.threads else {1, all_threads})
    x, y = dataset(args.rows)
    dtrain = _native.DMatrix.dense(x, float("nan"), {"label": y})
    base = {"tree_method": "hist", "max_depth": 8, "eta": 0.1, "max_bin": 256}
    print(f"{args.rows} x {COLS}, depth 8, {args.rounds} rounds; seconds (best of {args.repeat})")
    print(f"{'threads':>8}" + "".join(f"{name:>13}" for name in VARIANTS))
    for n in threads:
        best = [float("inf")] * len(VARIANTS)
        for _ in range(args.repeat):
            for k, extra in enumerate(VARIANTS.values()):
                params = _native.Params({**base, **extra, "nthread": n})
                request = {"params": params, "dtrain": dtrain, "num_boost_round": args.rounds}
                best[k] = min(best[k], seconds(lambda: _native.train(request)))
        print(f"{n:>8}" + "".join(f"{t:>13.2f}" for t in best), flush=True)


if __name__ == "__main__":
    main()
