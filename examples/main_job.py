"""The main job on an example dataset.

Generates a binary classification dataset, trains a boosted tree model with
a held-out set and early stopping, predicts, shows which features the
model relies on (total split gain per feature) and the SHAP contributions
of a few rows, saves the model in
the binary and JSON formats, loads both back and checks that the predictions
of the loaded models are identical to the original's.
"""

import numpy as np

import velmarind


def make_dataset(rows, seed):
    """Rows of 8 features; the label depends on 3 of them, with noise and a
    few missing values."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 8)).astype(np.float32)
    score = 1.5 * x[:, 0] - x[:, 1] + 0.8 * x[:, 2] * x[:, 3] + rng.normal(scale=0.8, size=rows)
    x[rng.random(size=x.shape) < 0.02] = np.nan
    return x, (score > 0).astype(np.float32)


def main():
    print("velmarind", velmarind.__version__)
    train_x, train_y = make_dataset(8000, seed=1)
    valid_x, valid_y = make_dataset(2000, seed=2)
    dtrain = velmarind.DMatrix.dense(train_x, float("nan"), {"label": train_y})
    dvalid = velmarind.DMatrix.dense(valid_x, float("nan"), {"label": valid_y})
    print(f"dataset: {dtrain.num_row} training rows, {dvalid.num_row} held-out rows, {dtrain.num_col} features")

    params = velmarind.Params({
        "objective": "binary:logistic", "eval_metric": ["error", "logloss"],
        "learning_rate": 0.1, "max_depth": 4, "seed": 7,
    })
    history = []

    def on_round(iteration, scores):
        history.append((iteration, scores))
        if iteration % 25 == 0:
            print(f"  round {iteration:4d}: " + ", ".join(f"{s}-{m} {v:.5f}" for s, m, v in scores))

    booster, best_score = velmarind.train({
        "params": params, "dtrain": dtrain, "num_boost_round": 1000,
        "evals": [(dtrain, "train"), (dvalid, "valid")], "early_stopping_rounds": 20,
        "on_round": on_round,
    })
    print(f"early stopping after {booster.num_boosted_rounds} rounds: best iteration "
          f"{booster.best_iteration}, best valid logloss {best_score:.5f}")

    probs = booster.predict(dvalid, "value")
    accuracy = float(np.mean((probs > 0.5) == (valid_y == 1)))
    print(f"held-out accuracy {accuracy:.4f}; first probabilities {[round(float(p), 4) for p in probs[:4]]}")

    # SHAP contributions: one column per feature plus the bias as the last
    # column; each row sums to the row's margin (log-odds here).
    contribs = booster.predict(dvalid, "contribs")
    margins = booster.predict(dvalid, "margin")
    if not np.allclose(contribs.sum(axis=1), margins, atol=1e-4):
        raise SystemExit("SHAP contributions do not add up to the margins")
    # Features never used in a split are absent from the importance dict.
    importance = booster.feature_importance("total_gain")
    print("feature importance (total split gain):")
    for feature, gain in sorted(importance.items(), key=lambda item: -item[1]):
        print(f"  f{feature}: {gain:.1f}")
    print("SHAP contributions of the first 3 held-out rows (f0..f7, bias -> margin):")
    for row in range(3):
        print("  " + " ".join(f"{c:+.3f}" for c in contribs[row]) + f" -> {margins[row]:+.3f}")

    for fmt in ("binary", "json"):
        saved = booster.save(fmt)
        loaded = velmarind.Booster.load(saved, "auto")
        same = np.array_equal(loaded.predict(dvalid, "value"), probs) and \
            np.array_equal(loaded.predict(dvalid, "margin"), booster.predict(dvalid, "margin"))
        print(f"{fmt:>6}: {len(saved)} bytes; loaded model predicts identically: {same}")
        if not same:
            raise SystemExit(f"the model loaded from {fmt} predicts differently")


if __name__ == "__main__":
    main()
