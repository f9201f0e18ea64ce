"""Load time of a 500-tree LightGBM text model, by LightGBM itself and by us
(the C++ import, through the `lightgbm_load` benchmark program).

    python bench/lightgbm_load.py <path to the lightgbm_load program> [threads]

Trains 500 rounds of 63 leaves on 5000 synthetic rows of 20 features with
LightGBM (a test tool, not a dependency), saves the model text in a scratch
directory, prints LightGBM's best of 7 loads (from the text already in
memory, as ours) and then runs our program on the same file.
"""

import subprocess
import sys
import tempfile
import time

import lightgbm as lgb
import numpy as np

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
    x = rng.normal(size=(5000, 20))
    y = x[:, 0] * 2 + np.sin(x[:, 1] * 3) + x[:, 2] * x[:, 3] + rng.normal(size=5000) * 0.1
    booster = lgb.train({"objective": "regression", "num_leaves": 63, "min_data_in_leaf": 5, "learning_rate": 0.05,
                         "num_threads": threads, "verbose": -1, "seed": 1}, lgb.Dataset(x, y), 500)
    text = booster.model_to_string()
    print(f"LightGBM {lgb.__version__}, {threads} thread(s)")
    print("| file | bytes | trees | LightGBM load (ms) |\n|---|---|---|---|")
    load = best_of(lambda: lgb.Booster(model_str=text))
    print(f"| model.txt | {len(text.encode())} | {booster.num_trees()} | {load * 1e3:.1f} |")
    sys.stdout.flush()
    with tempfile.TemporaryDirectory() as scratch:
        path = f"{scratch}/model.txt"
        with open(path, "w", newline="\n") as f:
            f.write(text)
        subprocess.run([program, path], check=True)


if __name__ == "__main__":
    main()
