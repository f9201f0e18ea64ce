"""Budget-mode training against ordinary training with the same learning
rate and round count.

    PYTHONPATH=build/dev/python python bench/budget_train.py [rows] [budgets]

Defaults: 1,000,000 x 28 training rows (and a quarter as many test rows),
budgets 1,2,3. For each budget prints the rounds `train_with_budget` ran,
its wall time per round and test AUC, then the same for `train` (depth 6)
with the learning rate the budget derives and that many rounds.
"""

import sys
import time

import numpy as np

from velmarind import _native

COLS = 28


def data(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, COLS)).astype(np.float32)
    f = x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] - 0.3 * x[:, 4] ** 2
    y = (f + 0.8 * rng.normal(size=rows) > 0).astype(np.float32)
    return _native.DMatrix.dense(x, float("nan"), {"label": y}), y


def auc(scores, labels):
    order = np.argsort(scores, kind="stable")
    ranks = np.empty(len(scores))
    ranks[order] = np.arange(1, len(scores) + 1)
    # Average ranks over ties.
    sorted_scores = scores[order]
    starts = np.r_[0, np.flatnonzero(np.diff(sorted_scores)) + 1]
    ends = np.r_[starts[1:], len(scores)]
    for s, e in zip(starts, ends):
        if e - s > 1:
            ranks[order[s:e]] = (s + e + 1) / 2.0
    pos = labels > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg)


def learning_rate(budget):
    return 10.0 ** -budget if budget <= 1 else 10.0 ** -(1 + 0.65 * (budget - 1))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    budgets = [float(b) for b in sys.argv[2].split(",")] if len(sys.argv) > 2 else [1.0, 2.0, 3.0]
    dtrain, _ = data(rows, 0)
    dtest, ytest = data(max(rows // 4, 1000), 1)
    print(f"{rows} x {COLS} training rows, {dtest.num_row} test rows, binary:logistic")
    print(f"{'':22}{'rounds':>8}{'ms/round':>10}{'test AUC':>10}")
    for b in budgets:
        params = _native.Params({"objective": "binary:logistic"})
        start = time.perf_counter()
        booster = _native.train_with_budget(params, dtrain, b)
        seconds = time.perf_counter() - start
        rounds = booster.num_boosted_rounds
        score = auc(booster.predict(dtest, "value"), ytest)
        print(f"budget {b:<4} {'budget':>9}{rounds:8d}{1000 * seconds / rounds:10.2f}{score:10.5f}")
        eta = learning_rate(b)
        plain = _native.Params({"objective": "binary:logistic", "eta": eta, "max_depth": 6})
        start = time.perf_counter()
        trained, _ = _native.train({"params": plain, "dtrain": dtrain, "num_boost_round": rounds})
        seconds = time.perf_counter() - start
        score = auc(trained.predict(dtest, "value"), ytest)
        print(f"{'':11}{'train':>10}{rounds:8d}{1000 * seconds / rounds:10.2f}{score:10.5f}  (eta {eta:.6g})")


if __name__ == "__main__":
    main()
