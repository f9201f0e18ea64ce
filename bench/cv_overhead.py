"""Cross-validation overhead: `cv` with k folds against k separate `train`
calls on the same fold matrices, each scored on its fold's test rows.

    PYTHONPATH=build/dev/python python bench/cv_overhead.py [rows] [cols] [rounds]

Defaults: 1,000,000 x 28, 100 rounds, depth 6, 5 folds. Prints both wall
times and the overhead of `cv` in percent (target: under 5%).
"""

import sys
import time

import numpy as np

from velmarind import _native


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 28
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    nfold = 5
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + 0.1 * rng.normal(size=rows) > 0).astype(np.float32)
    nan = float("nan")
    dtrain = _native.DMatrix.dense(x, nan, {"label": y})
    params = _native.Params({"objective": "binary:logistic", "max_depth": 6, "eval_metric": "logloss"})
    folds = _native.k_fold(rows, nfold, 0)

    start = time.perf_counter()
    history = _native.cv({"params": params, "dtrain": dtrain, "num_boost_round": rounds, "folds": folds})
    cv_seconds = time.perf_counter() - start

    # The same work by hand: the fold matrices, then one train call each.
    start = time.perf_counter()
    for train_rows, test_rows in folds:
        tr = dtrain.select_rows(train_rows)
        te = dtrain.select_rows(test_rows)
        _native.train({"params": params, "dtrain": tr, "num_boost_round": rounds, "evals": [(te, "test")]})
    train_seconds = time.perf_counter() - start

    print(f"{rows} x {cols}, {rounds} rounds, depth 6, {nfold} folds")
    print(f"cv:          {cv_seconds:8.2f} s  (final mean logloss {history[0][1][-1]:.5f})")
    print(f"5 x train:   {train_seconds:8.2f} s")
    print(f"overhead:    {100.0 * (cv_seconds / train_seconds - 1.0):+8.2f} %")


if __name__ == "__main__":
    main()
