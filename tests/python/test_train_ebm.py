"""Training explainable boosting machines from Python: the EBM record, the
native forms, pool sizes, early stopping, the shape functions and recorded
model bytes."""

import hashlib

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import VelmarindError

Booster = _native.Booster
DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def data(rows=400, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = NAN
    y = (np.nan_to_num(x[:, 0]) * np.nan_to_num(x[:, 1]) + np.sin(np.nan_to_num(x[:, 2]))
         + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return DMatrix.dense(x, NAN, {"label": y}), x


def train(params, rounds=4, evals=(), dtrain=None):
    dtrain = dtrain if dtrain is not None else data()[0]
    return _native.train({"params": Params({"booster": "ebm", **params}), "dtrain": dtrain,
                          "num_boost_round": rounds, "evals": list(evals)})


CONFIGS = [
    pytest.param({}, 4 * 3, 3, id="defaults"),
    pytest.param({"ebm_outer_bags": 2, "ebm_bag_fraction": 0.8, "ebm_interactions": 2}, 2 * 4 * 3 + 2 * 4 * 2, 5,
                 id="bags and pairs"),
    pytest.param({"ebm_boulevard": True, "ebm_interactions": 1}, 4 * 3 + 4, 4, id="boulevard"),
]


@pytest.mark.parametrize("params, n_trees, n_terms", CONFIGS)
def test_train_gives_an_ebm_that_saves_and_loads(params, n_trees, n_terms):
    booster, _ = train(params)
    ebm = booster.ebm
    assert booster.num_trees == n_trees
    assert ebm["terms"][:3] == [[0], [1], [2]]
    assert len(ebm["terms"]) == n_terms and len(ebm["term_means"]) == n_terms
    assert all(len(t) == 2 and t[0] < t[1] for t in ebm["terms"][3:])
    assert len(ebm["tree_terms"]) == n_trees
    assert (ebm["boulevard"] is not None) == bool(params.get("ebm_boulevard"))
    dtrain, x = data()
    for fmt in ("binary", "json"):
        saved = booster.save(fmt)
        loaded = Booster.load(saved, fmt)
        assert loaded.save(fmt) == saved
        assert loaded.ebm == ebm
        np.testing.assert_array_equal(loaded.predict(dtrain, "margin"), booster.predict(dtrain, "margin"))
    # The shape functions rebuild the margins: intercept plus every term's
    # value at the row.
    intercept, shapes = _native.shape_functions(booster)
    margins = booster.predict(dtrain, "margin")
    for row in range(0, len(x), 37):
        total = intercept + sum(shape.value(x[row, term]) for shape, term in zip(shapes, ebm["terms"]))
        assert total == pytest.approx(float(margins[row]), abs=1e-4)


@pytest.mark.parametrize("params", [c.values[0] for c in CONFIGS[1:]])
def test_models_do_not_depend_on_the_pool_size(params):
    one, _ = train({**params, "nthread": 1, "subsample": 0.8})
    four, _ = train({**params, "nthread": 4, "subsample": 0.8})
    assert one.save("binary") == four.save("binary")


def test_run_level_early_stopping_before_the_pairs_drops_them():
    dtrain, _ = data()
    # The evaluation set is the training set shifted far away: the first
    # round scores best and every later tree only moves further from it.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(100, 3)).astype(np.float32)
    valid = DMatrix.dense(x, NAN, {"label": np.full(100, 1000.0, np.float32)})
    booster, _ = _native.train({"params": Params({"booster": "ebm", "ebm_interactions": 2, "base_score": 1000.0,
                                                  "eta": 0.5}),
                                "dtrain": dtrain, "num_boost_round": 3, "evals": [(valid, "valid")],
                                "early_stopping_rounds": 10})
    assert booster.best_iteration == booster.num_trees - 1
    assert booster.ebm["terms"] == [[0], [1], [2]]


def test_ebm_refusals():
    with pytest.raises(VelmarindError) as info:
        train({"ebm_interactions": 4})
    assert str(info.value) == "invalid parameter `ebm_interactions`: 3 features have 3 pairs, got 4"
    tiny = DMatrix.dense(np.zeros((3, 2), np.float32), NAN, {"label": np.arange(3, dtype=np.float32)})
    with pytest.raises(VelmarindError) as info:
        train({"ebm_bag_fraction": 0.999999, "ebm_early_stopping_rounds": 2}, dtrain=tiny)
    assert str(info.value) == ("invalid parameter `ebm_early_stopping_rounds`: outer bag 0 holds out no rows to "
                               "stop on; lower `ebm_bag_fraction`")


def wide_data(missing, categorical, rows=12_000, seed=5):
    # Uniform draws and arithmetic only, so the bits do not depend on the
    # machine's mathematical library.
    rng = np.random.default_rng(seed)
    x = (rng.random(size=(rows, 6)) * 4 - 2).astype(np.float32)
    if categorical:
        x[:, 2] = rng.integers(0, 9, size=rows)
    y = np.abs(x[:, 0]) - x[:, 0] ** 3 / 6 + x[:, 1] * x[:, 3] + 0.4 * rng.random(size=rows)
    if categorical:
        y += (x[:, 2] % 3 == 0) * 0.7
    if missing:
        x[rng.random(size=x.shape) < 0.1] = NAN
    info = {"label": (y > 0).astype(np.float32) if categorical else y.astype(np.float32)}
    if categorical:
        info["categorical"] = [2]
    return DMatrix.dense(x, NAN, info)


# The first 16 hex digits of the SHA-256 of each model's binary bytes,
# recorded when every term's tree still built histograms of all features.
# Large enough for nodes summed feature by feature (dense rows, several
# threads) and by row chunks (missing cells).
DIGESTS = [
    pytest.param({"ebm_outer_bags": 3, "ebm_bag_fraction": 0.85, "ebm_interactions": 3}, False, False,
                 "0587db89f91a1060", id="bags and pairs"),
    pytest.param({"objective": "binary:logistic", "ebm_outer_bags": 2, "ebm_bag_fraction": 0.8,
                  "ebm_interactions": 2, "ebm_early_stopping_rounds": 2, "subsample": 0.8}, True, True,
                 "dbbfed45a309fa16", id="categorical, missing, early stopping"),
    pytest.param({"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 5, "ebm_interactions": 2}, True,
                 False, "1845e46ab3d6b27e", id="loss-guided"),
    pytest.param({"ebm_boulevard": True, "ebm_interactions": 2, "subsample": 0.8}, False, False,
                 "4d6d3e98e4887415", id="boulevard"),
]


@pytest.mark.parametrize("params, missing, categorical, digest", DIGESTS)
@pytest.mark.parametrize("nthread", [1, 4])
def test_model_bytes_stay_as_recorded(params, missing, categorical, digest, nthread):
    base = {"max_depth": 3, "max_bin": 64, "eta": 0.3, "seed": 2, "nthread": nthread}
    booster, _ = train({**base, **params}, rounds=5, dtrain=wide_data(missing, categorical))
    assert hashlib.sha256(bytes(booster.save("binary"))).hexdigest()[:16] == digest
