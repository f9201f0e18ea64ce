"""Training time of symmetric trees against depth-wise trees, and of
quantised gradients against plain f64 histograms (beside LightGBM's
`use_quantized_grad` when LightGBM is installed), on 1,000,000 x 28 rows
generated with a fixed seed (5 % missing cells), a regression label,
depth 6, 100 rounds, at 1 thread and at all threads.

    PYTHONPATH=build/dev/python python bench/symmetric_quantized.py [--rows N] [--rounds N] [--threads 1,8]

Each figure is the best of `--repeat` runs (default 2); the variants take
turns within each repeat. "All threads" is the number of CPUs the process
may run on (its affinity mask). The targets: symmetric no slower than
depth-wise; the training-set RMSE is printed beside the times so that the
cost of quantisation shows next to its speed.
"""

import argparse
import os
import time

import numpy as np

from velmarind import _native

SEED = 20261215
COLS = 28
DEPTH = 6

VARIANTS = {
    "depthwise": {},
    "symmetric": {"grow_policy": "symmetric"},
    "f64 hist": {"grow_policy": "lossguide", "max_leaves": 63},
    "quantized": {"grow_policy": "lossguide", "max_leaves": 63, "use_quantized_grad": True},
}


def dataset(rows):
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=(rows, COLS)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    z = np.nan_to_num(x)
    y = z[:, 0] * 1.5 - z[:, 1] + np.sin(z[:, 2] * 2) + z[:, 3] * z[:, 4] + 0.5 * z[:, 5:10].sum(axis=1)
    return x, (y + rng.normal(size=rows)).astype(np.float32)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def velmarind_run(dtrain, y, rounds, threads, extra):
    params = _native.Params({"tree_method": "hist", "max_depth": DEPTH, "eta": 0.1, "max_bin": 256,
                             "nthread": threads, **extra})
    seconds, (booster, _) = timed(lambda: _native.train({"params": params, "dtrain": dtrain,
                                                         "num_boost_round": rounds}))
    return seconds, float(np.sqrt(np.mean((booster.predict(dtrain, "value") - y) ** 2)))


def lightgbm_run(x, y, rounds, threads, quantized):
    import lightgbm
    params = {"objective": "regression", "num_leaves": 63, "max_depth": DEPTH, "learning_rate": 0.1,
              "max_bin": 255, "num_threads": threads, "verbose": -1, "use_quantized_grad": quantized}
    data = lightgbm.Dataset(x, y, params={"max_bin": 255, "verbose": -1}).construct()
    seconds, booster = timed(lambda: lightgbm.train(params, data, num_boost_round=rounds))
    return seconds, float(np.sqrt(np.mean((booster.predict(x, num_threads=threads) - y) ** 2)))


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
    runs = {name: (lambda n, extra=extra: velmarind_run(dtrain, y, args.rounds, n, extra))
            for name, extra in VARIANTS.items()}
    try:
        import lightgbm  # noqa: F401
        runs["lightgbm"] = lambda n: lightgbm_run(x, y, args.rounds, n, False)
        runs["lightgbm quantized"] = lambda n: lightgbm_run(x, y, args.rounds, n, True)
    except ImportError:
        pass
    print(f"{args.rows} x {COLS}, depth {DEPTH}, {args.rounds} rounds; seconds (best of {args.repeat}) and RMSE")
    for n in threads:
        best = {name: (float("inf"), 0.0) for name in runs}
        for _ in range(args.repeat):
            for name, run in runs.items():
                seconds, rmse = run(n)
                if seconds < best[name][0]:
                    best[name] = (seconds, rmse)
        for name, (seconds, rmse) in best.items():
            print(f"{n:>3} threads  {name:<20} {seconds:8.2f} s  RMSE {rmse:.4f}", flush=True)


if __name__ == "__main__":
    main()
