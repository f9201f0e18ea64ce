"""Load time of a 1000-tree XGBoost model, JSON and UBJSON, by XGBoost itself
and by us (the C++ readers, through the `xgboost_load` benchmark program).

    python bench/xgboost_load.py <path to the xgboost_load program> [threads]

Trains 1000 rounds of depth 6 on 5000 synthetic rows of 20 features with
XGBoost (a test tool, not a dependency), saves the model in both forms in a
scratch directory, prints XGBoost's best of 7 loads (from bytes already in
memory, as ours) and then runs our program on the same files.
"""

import subprocess
import sys
import tempfile
import time

import numpy as np
import xgboost as xgb

RUNS = 7


def best_of(f):
    best = float("inf")
    for _ in range(RUNS):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    program = sys.argv[1]
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    rng = np.random.default_rng(0)
    x = rng.normal(size=(5000, 20)).astype(np.float32)
    y = x[:, 0] * 2 + np.sin(x[:, 1] * 3) + x[:, 2] * x[:, 3] + rng.normal(size=5000) * 0.1
    booster = xgb.train({"max_depth": 6, "eta": 0.05, "nthread": threads, "seed": 1},
                        xgb.DMatrix(x, label=y, nthread=threads), 1000)
    with tempfile.TemporaryDirectory() as scratch:
        paths = []
        print(f"XGBoost {xgb.__version__}, {threads} thread(s)")
        print("| file | bytes | XGBoost load (ms) |\n|---|---|---|")
        for ext in ("json", "ubj"):
            path = f"{scratch}/model.{ext}"
            booster.save_model(path)
            with open(path, "rb") as f:
                raw = bytearray(f.read())

            def load():
                b = xgb.Booster({"nthread": threads})
                b.load_model(raw)

            print(f"| model.{ext} | {len(raw)} | {best_of(load) * 1e3:.1f} |")
            paths.append(path)
        sys.stdout.flush()
        subprocess.run([program, *paths], check=True)


if __name__ == "__main__":
    main()
