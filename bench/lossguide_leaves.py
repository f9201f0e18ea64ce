"""Loss-guided growth against the number of leaves: one round on 200,000 x 28
rows with no depth limit and no minimum child weight, at 5k to 40k leaves
on 1 and 4 workers. Reports the seconds per round and per 1,000 leaves
(flat when a split costs the same however long the queue is).

    PYTHONPATH=build/dev/python python bench/lossguide_leaves.py
    python bench/lossguide_leaves.py --build build/dev/python --build /tmp/old/python

With several --build directories every measurement alternates between them
in one run, so that an old and a new build are compared under the same
load. Every run is a subprocess; the CPUs other processes keep busy in the
second before it are noted (as in race.py), and a figure taken above a
quarter of the CPUs is marked unreliable.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

from race import machine_load

LEAVES = (5_000, 10_000, 20_000, 40_000)
WORKERS = (1, 4)
ROWS, COLUMNS = 200_000, 28


def worker(job):
    import numpy as np
    import velmarind
    v = velmarind._native
    rng = np.random.default_rng(5)
    x = rng.standard_normal(size=(ROWS, COLUMNS), dtype=np.float32)
    y = (x @ rng.standard_normal(COLUMNS).astype(np.float32) + np.sin(3 * x[:, 0]) * x[:, 1]
         + rng.standard_normal(ROWS, dtype=np.float32)).astype(np.float32)
    d = v.DMatrix.dense(x, float("nan"), {"label": y})
    params = {"objective": "reg:squarederror", "grow_policy": "lossguide", "max_depth": 0,
              "max_leaves": job["leaves"], "min_child_weight": 0.0, "max_bin": 256, "nthread": job["workers"],
              "tree_method": "hist", "seed": 0}
    t = time.perf_counter()
    booster, _ = v.train({"params": v.Params(params), "dtrain": d, "num_boost_round": 1})
    seconds = time.perf_counter() - t
    return {"seconds": seconds, "model_bytes": len(booster.save("binary"))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--build", action="append", help="a build's python directory (repeatable)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--leaves", default=",".join(map(str, LEAVES)))
    parser.add_argument("--workers", default=",".join(map(str, WORKERS)))
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return
    builds = args.build or [os.environ.get("PYTHONPATH", "")]
    cpus = os.cpu_count() or 1
    print(f"machine: {cpus} logical CPUs; {ROWS} x {COLUMNS}, one round, max_depth 0, min_child_weight 0")
    print(f"builds: {', '.join(builds)}; {args.repeat} runs each, alternating")
    rows = []
    for leaves in map(int, args.leaves.split(",")):
        for workers in map(int, args.workers.split(",")):
            times = {b: [] for b in builds}
            loads, sizes = [], {}
            for _ in range(args.repeat):
                for b in builds:
                    loads.append(machine_load())
                    env = dict(os.environ, PYTHONPATH=b)
                    job = json.dumps({"leaves": leaves, "workers": workers})
                    out = subprocess.run([sys.executable, __file__, "--worker", job], env=env,
                                         capture_output=True, text=True, check=True)
                    r = json.loads(out.stdout.strip().splitlines()[-1])
                    times[b].append(r["seconds"])
                    sizes.setdefault(b, r["model_bytes"])
            unreliable = max(loads) > cpus / 4
            for b in builds:
                med = statistics.median(times[b])
                rows.append((leaves, workers, b, med, min(times[b]), max(times[b]), 1000 * med / leaves,
                             max(loads), unreliable))
                print(f"{leaves:6d} leaves {workers} workers {b:28s} median {med:7.2f}s "
                      f"(min {min(times[b]):.2f}, max {max(times[b]):.2f}) {1000 * med / leaves:.3f} s/1k leaves "
                      f"load<= {max(loads):.1f}{' UNRELIABLE' if unreliable else ''}", flush=True)
            if len(set(sizes.values())) > 1:
                print("  note: the builds' model sizes differ", sizes)


if __name__ == "__main__":
    main()
