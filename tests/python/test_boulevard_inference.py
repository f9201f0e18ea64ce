"""BoulevardInference: fitting from a Boulevard booster, the binding's own
checks and their order, the library's refusals as Python exceptions,
standard errors and intervals, and lifetimes beyond the booster."""

import gc

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
BoulevardInference = _native.BoulevardInference
NAN = float("nan")


def rows(n, seed, cols=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, cols)).astype(np.float32)
    y = (np.sin(3 * x[:, 0]) + x[:, 1] + 0.3 * rng.normal(size=n)).astype(np.float32)
    return x, y


def matrix(x, y=None, **info):
    if y is not None:
        info["label"] = y
    return DMatrix.dense(x, NAN, info)


def train(x, y, rounds=4, **params):
    booster, _ = _native.train({"params": Params({"booster": "boulevard", "max_depth": 3, "eta": 0.5, **params}),
                                "dtrain": matrix(x, y), "num_boost_round": rounds})
    return booster


@pytest.fixture(scope="module")
def fitted():
    x, y = rows(300, 1)
    booster = train(x, y)
    hx, hy = rows(40, 2)
    return booster, matrix(x, y), matrix(hx, hy)


def test_class_surface():
    with pytest.raises(TypeError):
        BoulevardInference()
    assert BoulevardInference.__module__ == "velmarind._velmarind"
    assert BoulevardInference.__doc__ == "The leaf-kernel variance machinery of one Boulevard model."
    assert BoulevardInference.fit.__text_signature__ == "(booster, train, holdout, noise_variance, landmarks, seed)"
    assert BoulevardInference.fit.__doc__.startswith("Fits the leaf kernel of `booster` over `train`")
    for name in ("confidence_intervals", "prediction_intervals", "reproduction_intervals",
                 "calibrated_prediction_intervals"):
        assert getattr(BoulevardInference, name).__text_signature__ == "($self, data, alpha)"
    assert BoulevardInference.standard_errors.__text_signature__ == "($self, data)"


def test_binding_checks_come_first_and_in_order(fitted):
    booster, dtrain, holdout = fitted
    wrong = matrix(np.zeros((5, 2), np.float32))
    # Both sources: refused before any library check (the matrix is wrong).
    with pytest.raises(VelmarindError, match="^pass either holdout rows or a known noise_variance, not both$"):
        BoulevardInference.fit(booster, wrong, holdout, 1.0, None, 0)
    with pytest.raises(VelmarindError, match="^landmarks must be at least 1, got 0$"):
        BoulevardInference.fit(booster, wrong, None, 1.0, 0, 0)
    # The both-given check precedes the landmarks check.
    with pytest.raises(VelmarindError, match="not both"):
        BoulevardInference.fit(booster, wrong, holdout, 1.0, 0, 0)
    # Argument conversions precede both.
    with pytest.raises(TypeError):
        BoulevardInference.fit(dtrain, dtrain, holdout, 1.0, 0, 0)
    with pytest.raises(TypeError):
        BoulevardInference.fit(booster, dtrain, "rows", None, None, 0)
    with pytest.raises(OverflowError):
        BoulevardInference.fit(booster, dtrain, holdout, 1.0, -1, 0)
    with pytest.raises(OverflowError):
        BoulevardInference.fit(booster, dtrain, None, None, None, 2 ** 64)
    with pytest.raises(TypeError):
        BoulevardInference.fit(booster, dtrain, None, "1.0", None, 0)


@pytest.mark.parametrize("value, shown", [(0.0, "0"), (-2.5, "-2.5"), (NAN, "NaN")])
def test_bad_known_noise_is_refused_by_the_library(fitted, value, shown):
    booster, dtrain, _ = fitted
    with pytest.raises(VelmarindError, match=r"^invalid parameter `noise`: the noise variance must be finite and > 0, "
                                             rf"got {shown}$"):
        BoulevardInference.fit(booster, dtrain, None, value, None, 0)


def test_noise_sources(fitted):
    booster, dtrain, holdout = fitted
    known = BoulevardInference.fit(booster, dtrain, None, 0.75, None, 0)
    assert known.noise_variance == 0.75
    x, _ = rows(300, 1)
    # A known variance needs no training labels; the residual estimate does.
    assert BoulevardInference.fit(booster, matrix(x), None, 2.0, None, 0).noise_variance == 2.0
    with pytest.raises(InvalidDataError, match="^invalid train: needs labels$"):
        BoulevardInference.fit(booster, matrix(x), None, None, None, 0)
    residual = BoulevardInference.fit(booster, dtrain, None, None, None, 0).noise_variance
    pred = booster.predict(dtrain, "value", None).astype(np.float64)
    assert residual == pytest.approx(np.mean((dtrain.label.astype(np.float64) - pred) ** 2), rel=1e-12)
    from_holdout = BoulevardInference.fit(booster, dtrain, holdout, None, None, 0).noise_variance
    hp = booster.predict(holdout, "value", None).astype(np.float64)
    assert from_holdout == pytest.approx(np.mean((holdout.label.astype(np.float64) - hp) ** 2), rel=1e-12)
    # A model that fits its labels exactly has no residual.
    flat = matrix(x, np.full(300, 2.0, np.float32))
    with pytest.raises(VelmarindError, match="got 0$"):
        BoulevardInference.fit(train(x, np.full(300, 2.0, np.float32)), flat, None, None, None, 0)


def test_library_refusals(fitted):
    booster, dtrain, holdout = fitted
    x, y = rows(300, 1)
    gbtree, _ = _native.train({"params": Params({"max_depth": 2}), "dtrain": dtrain, "num_boost_round": 2})
    with pytest.raises(IncompatibleModelError, match="not a Boulevard fit: train it with `booster = boulevard`"):
        BoulevardInference.fit(gbtree, dtrain, None, 1.0, None, 0)
    with pytest.raises(IncompatibleModelError, match=r"has no trees \(trained for 0 rounds\)"):
        BoulevardInference.fit(train(x, y, rounds=0), dtrain, None, 1.0, None, 0)
    with pytest.raises(InvalidDataError, match=r"^invalid train: leaf \d+ of tree \d+ was grown on \d+ rows but only "
                                               r"\d+ of these rows reach it"):
        BoulevardInference.fit(booster, matrix(x[:100], y[:100]), None, None, None, 0)
    with pytest.raises(InvalidDataError, match="^invalid holdout: row weights other than 1"):
        weighted = matrix(x[:5], y[:5], weight=np.array([1, 1, 2, 1, 1], np.float32))
        BoulevardInference.fit(booster, dtrain, weighted, None, None, 0)
    with pytest.raises(InvalidDataError, match="^invalid train: base margins are not supported"):
        BoulevardInference.fit(booster, matrix(x, y, base_margin=np.zeros(300, np.float32)), None, 1.0, None, 0)
    with pytest.raises(VelmarindError, match=r"^dimension mismatch: holdout \(expected 3, got 2\)$"):
        BoulevardInference.fit(booster, dtrain, matrix(np.ascontiguousarray(x[:, :2]), y), None, None, 0)


def test_exact_solver_limit_asks_for_nystrom():
    x, y = rows(8193, 3, cols=2)
    booster = train(x, y, rounds=1, max_depth=2)
    dtrain = matrix(x, y)
    with pytest.raises(VelmarindError, match=r"^invalid parameter `solver`: the exact solver factors at most 8192 "
                                             r"rows, got 8193; use `KernelSolver::Nystrom`$"):
        BoulevardInference.fit(booster, dtrain, None, 1.0, None, 0)
    with pytest.raises(VelmarindError, match="at most 8192 landmark candidates, got 8193$"):
        BoulevardInference.fit(booster, dtrain, None, 1.0, 9000, 0)
    inf = BoulevardInference.fit(booster, dtrain, None, 1.0, 200, 7)
    assert np.all(inf.standard_errors(matrix(x[:10])) >= 0)
    # 8192 rows pass the limit: copies of one row then fail the leaf pass,
    # which comes after it, without a factorisation.
    same = matrix(np.repeat(x[:1], 8192, axis=0), np.repeat(y[:1], 8192))
    with pytest.raises(InvalidDataError, match="^invalid train: leaf "):
        BoulevardInference.fit(booster, same, None, 1.0, None, 0)


def test_standard_errors_and_intervals(fitted):
    booster, dtrain, holdout = fitted
    inf = BoulevardInference.fit(booster, dtrain, holdout, None, None, 0)
    q, _ = rows(37, 5)
    data = matrix(q)
    se = inf.standard_errors(data)
    assert se.dtype == np.float64 and se.shape == (37,)
    assert np.all(se >= 0) and np.all(np.isfinite(se))
    pred = booster.predict(data, "value", None).astype(np.float64)
    from statistics import NormalDist
    z = NormalDist().inv_cdf(0.95)
    sigma2 = inf.noise_variance
    for method, half in [("confidence_intervals", z * se),
                         ("prediction_intervals", z * np.sqrt(se ** 2 + sigma2)),
                         ("reproduction_intervals", z * np.sqrt(2) * se)]:
        iv = getattr(inf, method)(data, 0.1)
        assert iv.dtype == np.float64 and iv.shape == (37, 2)
        np.testing.assert_allclose(iv[:, 0], pred - half, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(iv[:, 1], pred + half, rtol=1e-7, atol=1e-9)
    cal = inf.calibrated_prediction_intervals(data, 0.1)
    assert cal.shape == (37, 2) and np.all(cal[:, 0] <= cal[:, 1])
    # The calibrated intervals are the prediction intervals rescaled about
    # their midpoints.
    p = inf.prediction_intervals(data, 0.1)
    ratio = (cal[:, 1] - cal[:, 0]) / (p[:, 1] - p[:, 0])
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-12)
    np.testing.assert_allclose(cal.mean(axis=1), p.mean(axis=1), rtol=1e-12)
    for alpha, shown in [(0.0, "0"), (1.0, "1"), (NAN, "NaN")]:
        with pytest.raises(VelmarindError, match=rf"^invalid parameter `alpha`: must be in \(0, 1\), got {shown}$"):
            inf.prediction_intervals(data, alpha)
    # Matrices without rows cannot be built in Python; the query checks run
    # as for the training rows.
    with pytest.raises(VelmarindError, match=r"^dimension mismatch: data \(expected 3, got 2\)$"):
        inf.standard_errors(matrix(np.zeros((2, 2), np.float32)))
    with pytest.raises(InvalidDataError, match="^invalid data: row weights other than 1"):
        inf.confidence_intervals(matrix(q[:2], weight=np.array([1, 3], np.float32)), 0.1)


def test_calibration_needs_holdout_rows(fitted):
    booster, dtrain, _ = fitted
    inf = BoulevardInference.fit(booster, dtrain, None, None, None, 0)
    data = matrix(rows(4, 6)[0])
    # Reported before a bad alpha.
    with pytest.raises(VelmarindError, match=r"^invalid parameter `noise`: calibrated intervals need "
                                             r"`NoiseVariance::Holdout` rows$"):
        inf.calibrated_prediction_intervals(data, 2.0)
    for method in ("confidence_intervals", "prediction_intervals", "reproduction_intervals"):
        assert getattr(inf, method)(data, 0.1).shape == (4, 2)


def test_small_holdout_gives_unbounded_calibrated_intervals(fitted):
    booster, dtrain, _ = fitted
    hx, hy = rows(8, 7)
    inf = BoulevardInference.fit(booster, dtrain, matrix(hx, hy), None, None, 0)
    cal = inf.calibrated_prediction_intervals(matrix(rows(3, 8)[0]), 0.1)
    assert np.all(cal[:, 0] == -np.inf) and np.all(cal[:, 1] == np.inf)


def test_nystrom_on_every_row_matches_exact(fitted):
    booster, dtrain, _ = fitted
    data = matrix(rows(20, 9)[0])
    exact = BoulevardInference.fit(booster, dtrain, None, 1.0, None, 0).standard_errors(data)
    approx = BoulevardInference.fit(booster, dtrain, None, 1.0, 10 ** 6, 123).standard_errors(data)
    np.testing.assert_allclose(approx, exact, rtol=1e-7)


def test_objects_outlive_their_booster_and_matrices():
    x, y = rows(200, 10)
    hx, hy = rows(30, 11)
    booster = train(x, y)
    dtrain, holdout = matrix(x, y), matrix(hx, hy)
    inf = BoulevardInference.fit(booster, dtrain, holdout, None, None, 0)
    q = matrix(rows(5, 12)[0])
    before = inf.calibrated_prediction_intervals(q, 0.2)
    del booster, dtrain, holdout
    gc.collect()
    np.testing.assert_array_equal(inf.calibrated_prediction_intervals(q, 0.2), before)
    assert inf.standard_errors(q).shape == (5,)


def test_queries_from_several_threads_agree(fitted):
    import threading
    booster, dtrain, holdout = fitted
    inf = BoulevardInference.fit(booster, dtrain, holdout, None, 50, 3)
    data = matrix(rows(70, 13)[0])
    expected = inf.calibrated_prediction_intervals(data, 0.1)
    results = [None] * 6

    def work(i):
        results[i] = inf.calibrated_prediction_intervals(data, 0.1)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)
