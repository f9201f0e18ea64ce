"""The compact model against the native one: bytes, and prediction
throughput of `CompactModel.predict` against `Booster.predict` at 1 thread
and at all threads, for a 500-tree depth-8 model of LightGBM's binary
example data (7,000 x 28 training rows; predictions over the training rows
repeated to 70,000).

    PYTHONPATH=build/dev/python python bench/compact_model.py [--rounds N] [--data DIR]

The aim is a compact encoding of half the sealed native size or less. Each
throughput is the best of `--repeat` runs (default 3), in rows per second;
each thread count runs in its own process (VELMARIND_NUM_THREADS sizes the
worker pool when it is first built). "All threads" is the number of CPUs
the process may run on (its affinity mask).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from velmarind import _native

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DATA = os.path.join(HERE, "..", "..", "..", "shared", "data", "lgbm-examples")
NAN = float("nan")
REPEAT_ROWS = 10


def load(data_dir):
    table = np.loadtxt(os.path.join(data_dir, "binary.train"), dtype=np.float32)
    return np.ascontiguousarray(table[:, 1:]), np.ascontiguousarray(table[:, 0])


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def child(model_path, data_dir, repeat):
    with open(model_path, "rb") as f:
        booster = _native.Booster.load(f.read(), "binary")
    compact = booster.to_compact()
    x, _ = load(data_dir)
    rows = np.ascontiguousarray(np.tile(x, (REPEAT_ROWS, 1)))
    data = _native.DMatrix.dense(rows, NAN, {})
    assert compact.predict(data, False).tobytes() == booster.predict(data, "value").tobytes()
    native = best_of(repeat, lambda: booster.predict(data, "value"))
    packed = best_of(repeat, lambda: compact.predict(data, False))
    n = rows.shape[0]
    print(f"{n / native:.0f} {n / packed:.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--data", default=DEFAULT_DATA)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.data, args.repeat)
        return
    x, y = load(args.data)
    params = _native.Params({"objective": "binary:logistic", "max_depth": args.depth, "eta": 0.05,
                             "min_child_weight": 1.0, "seed": 1})
    booster, _ = _native.train({"params": params, "dtrain": _native.DMatrix.dense(x, NAN, {"label": y}),
                                "num_boost_round": args.rounds})
    report = booster.size_report()
    print(f"binary example: {x.shape[0]} x {x.shape[1]}, {booster.num_trees} trees of depth <= {args.depth}")
    print(f"native (sealed) {report['native_bytes']:>10} bytes")
    print(f"compact         {report['compact_bytes']:>10} bytes  "
          f"({report['compact_bytes'] / report['native_bytes']:.2f} of native; aim <= 0.50)")
    print(f"splits {report['splits']}, leaves {report['leaves']}, used features {report['used_features']}, "
          f"thresholds {report['thresholds']}, leaf values {report['leaf_values']}")
    all_threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.bin")
        with open(path, "wb") as f:
            f.write(booster.save("binary"))
        print(f"prediction of {x.shape[0] * REPEAT_ROWS} rows, rows per second (best of {args.repeat})")
        print(f"{'threads':>8} {'Booster':>12} {'CompactModel':>13} {'ratio':>6}")
        for threads in sorted({1, all_threads}):
            env = dict(os.environ, VELMARIND_NUM_THREADS=str(threads))
            out = subprocess.run([sys.executable, __file__, "--child", path, "--data", args.data,
                                  "--repeat", str(args.repeat)], env=env, check=True, capture_output=True,
                                 text=True).stdout.split()
            native, packed = float(out[0]), float(out[1])
            print(f"{threads:>8} {native:>12.0f} {packed:>13.0f} {packed / native:>6.2f}")


if __name__ == "__main__":
    main()
