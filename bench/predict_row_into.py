"""Latency of `Booster.predict_row_into` from 1 and 8 Python threads at once,
against the binding's own overhead (the same call on a model without
trees).

The model follows `predict_throughput`'s shape as far as training allows:
100 features, 500 rounds of depth-8 trees (trained here on 20,000 random
rows with 5 % missing cells, so not every tree is full), one output.

    PYTHONPATH=build/dev/python python bench/predict_row_into.py [--rows N] [--rounds N]

Each thread predicts its own rows into its own `out` buffer; the figure is
wall time per call seen by one thread (median of 5 runs).
"""

import argparse
import statistics
import threading
import time

import numpy as np

from velmarind import _native

COLS = 100


def train(rounds, rows):
    rng = np.random.default_rng(20261215)
    x = rng.uniform(-1, 1, size=(rows, COLS)).astype(np.float32)
    y = x[:, :10].sum(axis=1) + np.sin(4 * x[:, 10]) + 0.1 * rng.normal(size=rows)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    booster, _ = _native.train({"params": _native.Params({"max_depth": 8, "learning_rate": 0.1, "seed": 1}),
                                "dtrain": _native.DMatrix.dense(x, float("nan"), {"label": y.astype(np.float32)}),
                                "num_boost_round": rounds})
    return booster, x


def per_call(booster, x, threads, calls):
    barrier = threading.Barrier(threads)
    times = [0.0] * threads

    def work(k):
        out = np.empty(1, np.float32)
        rows = [np.ascontiguousarray(x[(k * calls + i) % len(x)]) for i in range(calls)]
        barrier.wait()
        t0 = time.perf_counter()
        for row in rows:
            booster.predict_row_into(row, True, out)
        times[k] = (time.perf_counter() - t0) / calls

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return statistics.mean(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()
    model, x = train(args.rounds, args.rows)
    empty, _ = train(0, 1000)
    print(f"model: {model.num_trees} trees, {COLS} features")
    for threads in (1, 8):
        for name, booster in (("model", model), ("no trees", empty)):
            runs = [per_call(booster, x, threads, args.calls) for _ in range(5)]
            print(f"{name:>8}, {threads} thread(s): {statistics.median(runs) * 1e6:.2f} us per call")


if __name__ == "__main__":
    main()
