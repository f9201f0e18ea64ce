"""Split-conformal and conformalized-quantile intervals from Python: the
class surface, half-widths and corrections against scores computed here,
bounds rounded outward to float32, the refusals in their order, and
objects that outlive their Boosters."""

import gc
import math
import threading

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
SplitConformal = _native.SplitConformal
ConformalizedQuantile = _native.ConformalizedQuantile
NAN = float("nan")
INF = float("inf")


def f32(values):
    return np.asarray(values, dtype=np.float32)


def train(params, x, y, rounds=10):
    booster, _ = _native.train({"params": Params(params), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
                                "num_boost_round": rounds})
    return booster


def data(rows, seed=0, cols=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (x[:, 0] - 0.5 * x[:, 1] + rng.normal(size=rows)).astype(np.float32)
    return x, y


@pytest.fixture(scope="module")
def regressor():
    x, y = data(200)
    return train({"objective": "reg:squarederror", "max_depth": 3}, x, y)


def margins_model():
    """A model without trees: its predictions are the base margins."""
    return train({"objective": "reg:squarederror"}, np.zeros((2, 1), np.float32), f32([0, 1]), rounds=0)


def margin_rows(predictions, labels=None, weights=None):
    info = {"base_margin": f32(predictions)}
    if labels is not None:
        info["label"] = f32(labels)
    if weights is not None:
        info["weight"] = f32(weights)
    return DMatrix.dense(np.zeros((len(predictions), 1), np.float32), NAN, info)


def predict(booster, x):
    return booster.predict(DMatrix.dense(x, NAN, {}), "value").astype(np.float64)


def ranked(scores, alpha):
    """The conformal quantile, by sorting: floor(alpha (n + 1))-th largest."""
    j = math.floor(alpha * (len(scores) + 1))
    return INF if j == 0 else float(np.sort(scores)[len(scores) - j])


def test_class_surface():
    assert SplitConformal.__module__ == "velmarind._velmarind"
    assert ConformalizedQuantile.__module__ == "velmarind._velmarind"
    assert SplitConformal.__doc__ == ("Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\n"
                                      "model.")
    assert ConformalizedQuantile.__doc__ == (
        "Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` adjusted\n"
        "to `[q_lo(x) - Q, q_hi(x) + Q]`.")
    signatures = {
        SplitConformal.calibrate: "(booster, calibration, alpha)",
        SplitConformal.predict_interval: "($self, data)",
        ConformalizedQuantile.calibrate: "(models, calibration, alpha)",
        ConformalizedQuantile.calibrate_outputs: "(booster, outputs, calibration, alpha)",
        ConformalizedQuantile.calibrate_distribution: "(booster, calibration, alpha)",
        ConformalizedQuantile.predict_interval: "($self, data)",
    }
    for method, signature in signatures.items():
        assert method.__text_signature__ == signature
    assert ConformalizedQuantile.calibrate_outputs.__doc__ == (
        "A band from outputs `outputs = (lower, upper)` of one model.")
    for cls in (SplitConformal, ConformalizedQuantile):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("n, alpha", [(9, 0.1), (19, 0.1), (8, 0.1), (1, 0.4), (18, 0.05), (19, 0.05)])
def test_split_half_width_is_the_ranked_residual(regressor, n, alpha):
    x, y = data(n, seed=n)
    s = SplitConformal.calibrate(regressor, DMatrix.dense(x, NAN, {"label": y}), alpha)
    # f32 differences are exact in f64 at these magnitudes.
    expected = ranked(np.abs(y.astype(np.float64) - predict(regressor, x)), alpha)
    assert s.half_width == expected
    assert s.alpha == alpha
    assert s.n_calibration == n
    intervals = s.predict_interval(DMatrix.dense(x, NAN, {}))
    if expected == INF:
        assert np.all(intervals[:, 0] == -INF) and np.all(intervals[:, 1] == INF)


def test_split_intervals_are_float32_and_rounded_outward(regressor):
    x, y = data(99, seed=3)
    s = SplitConformal.calibrate(regressor, DMatrix.dense(x, NAN, {"label": y}), 0.2)
    xt, _ = data(500, seed=4)
    intervals = s.predict_interval(DMatrix.dense(xt, NAN, {}))
    assert intervals.dtype == np.float32
    assert intervals.shape == (500, 2)
    assert intervals.flags["C_CONTIGUOUS"]
    f = predict(regressor, xt)
    lower, upper = f - s.half_width, s.half_width + f
    lo, hi = intervals[:, 0].astype(np.float64), intervals[:, 1].astype(np.float64)
    assert np.all(lo <= lower) and np.all(hi >= upper)
    # Tight: the next float32 inward lies inside the f64 interval.
    assert np.all(np.nextafter(intervals[:, 0], np.float32(INF)).astype(np.float64) > lower)
    assert np.all(np.nextafter(intervals[:, 1], np.float32(-INF)).astype(np.float64) < upper)
    assert np.any(lo < lower)  # the rounding did step somewhere


def test_perfect_model_gives_point_intervals():
    y = f32([0.0, 1 / 3, -2.75, 1e-40, 3e38, -7.0, 0.1, 5.0, 2.0])
    s = SplitConformal.calibrate(margins_model(), margin_rows(y, y), 0.1)
    assert s.half_width == 0.0
    intervals = s.predict_interval(margin_rows(y))
    assert np.array_equal(intervals[:, 0], y) and np.array_equal(intervals[:, 1], y)


@pytest.mark.parametrize("prediction, expected", [
    (-1.0, math.nextafter(float(np.float32(1e30)), INF)),  # 1e30 + 1 rounds down: stepped up
    (1.0, float(np.float32(1e30))),                         # 1e30 - 1 rounds up: kept
])
def test_the_1e30_score_rounds_up(prediction, expected):
    predictions = [0.0] * 9
    labels = [0.0] * 9
    predictions[4], labels[4] = prediction, 1e30
    s = SplitConformal.calibrate(margins_model(), margin_rows(predictions, labels), 0.1)
    assert s.half_width == expected


@pytest.mark.parametrize("weights, error", [
    ([2.0] * 4, None),
    ([2.5] * 4, None),
    ([1.0, 2.0, 2.0, 2.0], "invalid weights: conformal calibration does not support non-uniform instance weights"),
    ([2.0, 2.0, 2.0, 1.0], "invalid weights: conformal calibration does not support non-uniform instance weights"),
])
def test_only_uniform_weights(weights, error):
    m = margin_rows([0, 0, 0, 0], [1, 2, 3, 4], weights)
    if error is None:
        assert SplitConformal.calibrate(margins_model(), m, 0.3).half_width == 4.0
        assert ConformalizedQuantile.calibrate((margins_model(), margins_model()), m, 0.3).correction == 4.0
    else:
        for calibrate in (lambda: SplitConformal.calibrate(margins_model(), m, 0.3),
                          lambda: ConformalizedQuantile.calibrate((margins_model(),) * 2, m, 0.3)):
            with pytest.raises(InvalidDataError) as info:
                calibrate()
            assert str(info.value) == error


ALPHA_ERROR = "invalid parameter `alpha`: miscoverage level must be in (0, 1), got {}"


@pytest.mark.parametrize("alpha, shown", [(0.0, "0"), (1.0, "1"), (-0.5, "-0.5"), (NAN, "NaN"), (0, "0"),
                                          (True, "1")])
def test_alpha_outside_the_open_unit_interval_is_refused_first(alpha, shown):
    no_labels = DMatrix.dense(np.zeros((3, 1), np.float32), NAN, {})
    calls = [
        lambda: SplitConformal.calibrate(margins_model(), no_labels, alpha),
        lambda: ConformalizedQuantile.calibrate((margins_model(), margins_model()), no_labels, alpha),
        lambda: ConformalizedQuantile.calibrate_distribution(margins_model(), no_labels, alpha),
    ]
    for call in calls:
        with pytest.raises(VelmarindError) as info:
            call()
        assert type(info.value) is VelmarindError
        assert str(info.value) == ALPHA_ERROR.format(shown)


def test_calibration_set_refusals_in_order(regressor):
    x, y = data(6)
    two_outputs = train({"objective": "reg:squarederror"}, x, np.stack([y, y], axis=1), rounds=2)
    cases = [
        (DMatrix.dense(x, NAN, {}), VelmarindError, "empty dataset: conformal calibration set has no labels"),
        (DMatrix.dense(x, NAN, {"label": np.stack([y, y], axis=1)}), InvalidDataError,
         "invalid labels: conformal calibration needs one label per row, got a 2-column label matrix"),
        (DMatrix.dense(x, NAN, {"label": y, "weight": f32([1, 1, 1, 1, 1, 2])}), InvalidDataError,
         "invalid weights: conformal calibration does not support non-uniform instance weights"),
        (DMatrix.dense(x, NAN, {"label": y}), IncompatibleModelError,
         "incompatible model for `model`: expected a single-output model, got 2 outputs"),
    ]
    for matrix, cls, message in cases:
        with pytest.raises(cls) as info:
            SplitConformal.calibrate(two_outputs, matrix, 0.1)
        assert str(info.value) == message
    with pytest.raises(VelmarindError, match="dimension mismatch: prediction feature count"):
        SplitConformal.calibrate(regressor, DMatrix.dense(x[:, :2].copy(), NAN, {"label": y}), 0.1)


def test_argument_conversions(regressor):
    x, y = data(9)
    cal = DMatrix.dense(x, NAN, {"label": y})
    cases = [
        (lambda: SplitConformal.calibrate(cal, cal, 0.1), TypeError, "booster"),
        (lambda: SplitConformal.calibrate(regressor, regressor, 0.1), TypeError, "calibration"),
        (lambda: SplitConformal.calibrate(regressor, cal, "0.1"), TypeError, "alpha"),
        (lambda: ConformalizedQuantile.calibrate([regressor, regressor], cal, 0.1), TypeError, "models"),
        (lambda: ConformalizedQuantile.calibrate((regressor,) * 3, cal, 0.1), TypeError, "models"),
        (lambda: ConformalizedQuantile.calibrate((regressor, cal), cal, 0.1), TypeError, "models"),
        (lambda: ConformalizedQuantile.calibrate_outputs(regressor, [0, 1], cal, 0.1), TypeError, "outputs"),
        (lambda: ConformalizedQuantile.calibrate_outputs(regressor, (0, 1, 1), cal, 0.1), TypeError, "outputs"),
        (lambda: ConformalizedQuantile.calibrate_outputs(regressor, (0, -1), cal, 0.1), OverflowError,
         "outputs"),
        (lambda: ConformalizedQuantile.calibrate_outputs(regressor, (0, 2 ** 64), cal, 0.1), OverflowError,
         "outputs"),
    ]
    for call, cls, name in cases:
        with pytest.raises(cls) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"]
    # Keywords, and a tuple subclass for the models.
    class Pair(tuple):
        pass
    q = ConformalizedQuantile.calibrate(models=Pair((regressor, regressor)), calibration=cal, alpha=0.1)
    assert q.n_calibration == 9
    assert SplitConformal.calibrate(alpha=0.1, calibration=cal, booster=regressor).n_calibration == 9


@pytest.fixture(scope="module")
def band_models():
    x, y = data(300, seed=7)
    lo = train({"objective": "reg:quantileerror", "quantile_alpha": 0.1, "max_depth": 3}, x, y)
    hi = train({"objective": "reg:quantileerror", "quantile_alpha": 0.9, "max_depth": 3}, x, y)
    return lo, hi


def excess(lo, hi, y):
    return np.maximum(lo - y, y - hi)


def test_pair_correction_and_intervals(band_models):
    lo_model, hi_model = band_models
    x, y = data(59, seed=8)
    q = ConformalizedQuantile.calibrate(band_models, DMatrix.dense(x, NAN, {"label": y}), 0.1)
    lo, hi = predict(lo_model, x), predict(hi_model, x)
    assert q.correction == ranked(excess(lo, hi, y.astype(np.float64)), 0.1)
    assert q.alpha == 0.1 and q.n_calibration == 59
    xt, _ = data(200, seed=9)
    intervals = q.predict_interval(DMatrix.dense(xt, NAN, {}))
    lo, hi = predict(lo_model, xt), predict(hi_model, xt)
    assert np.all(intervals[:, 0].astype(np.float64) <= lo - q.correction)
    assert np.all(intervals[:, 1].astype(np.float64) >= q.correction + hi)
    assert np.allclose(intervals[:, 0], lo - q.correction, rtol=1e-6, atol=1e-6)


def constant(value):
    """A model without trees that predicts `value` everywhere."""
    return train({"objective": "reg:squarederror", "base_score": value}, np.zeros((2, 1), np.float32),
                 f32([0, 1]), rounds=0)


def test_a_wide_band_gets_a_negative_correction_that_narrows_it():
    # The band [-5, 5] around labels within [-1, 1]: every excess is
    # -(5 - |y|), the two largest -4.
    y = f32(np.linspace(-1, 1, 19))
    cal = DMatrix.dense(np.zeros((19, 1), np.float32), NAN, {"label": y})
    q = ConformalizedQuantile.calibrate((constant(-5.0), constant(5.0)), cal, 0.1)
    assert q.correction == -4.0
    assert np.array_equal(q.predict_interval(cal), np.tile(f32([-1, 1]), (19, 1)))
    # Swapped models: the band (5, -5) is kept as given, excess 5 + |y|.
    swapped = ConformalizedQuantile.calibrate((constant(5.0), constant(-5.0)), cal, 0.1)
    assert swapped.correction == 6.0
    assert np.array_equal(swapped.predict_interval(cal)[0], f32([-1, 1]))


def test_models_with_different_feature_counts_fail_first(regressor):
    x, y = data(9)
    narrow = train({"objective": "reg:squarederror"}, x[:, :2].copy(), y, rounds=2)
    with pytest.raises(VelmarindError) as info:
        ConformalizedQuantile.calibrate((regressor, narrow), DMatrix.dense(x, NAN, {}), 2.0)
    assert str(info.value) == "dimension mismatch: upper quantile model feature count (expected 3, got 2)"


@pytest.fixture(scope="module")
def two_quantiles():
    x, y = data(300, seed=11)
    return train({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9], "max_depth": 3}, x, y)


@pytest.mark.parametrize("outputs, alpha, cls, message", [
    ((1, 1), 0.1, VelmarindError, "invalid parameter `upper_output`: must differ from lower_output"),
    ((0, 5), 0.1, IncompatibleModelError,
     "incompatible model for `upper_output`: output index 5 is out of range for a model with 2 outputs"),
    ((2, 2), 0.1, IncompatibleModelError,
     "incompatible model for `lower_output`: output index 2 is out of range for a model with 2 outputs"),
    # The indices come before alpha.
    ((1, 1), 0.0, VelmarindError, "invalid parameter `upper_output`: must differ from lower_output"),
    ((0, 1), 0.0, VelmarindError, ALPHA_ERROR.format("0")),
])
def test_output_index_checks_in_order(two_quantiles, outputs, alpha, cls, message):
    x, y = data(9)
    with pytest.raises(cls) as info:
        ConformalizedQuantile.calibrate_outputs(two_quantiles, outputs, DMatrix.dense(x, NAN, {"label": y}), alpha)
    assert str(info.value) == message


def test_outputs_band(two_quantiles):
    x, y = data(39, seed=12)
    q = ConformalizedQuantile.calibrate_outputs(two_quantiles, (0, 1), DMatrix.dense(x, NAN, {"label": y}), 0.1)
    p = two_quantiles.predict(DMatrix.dense(x, NAN, {}), "value").astype(np.float64)
    assert q.correction == ranked(excess(p[:, 0], p[:, 1], y.astype(np.float64)), 0.1)
    # The reversed band is used as given, never reordered.
    r = ConformalizedQuantile.calibrate_outputs(two_quantiles, (1, 0), DMatrix.dense(x, NAN, {"label": y}), 0.1)
    assert r.correction == ranked(excess(p[:, 1], p[:, 0], y.astype(np.float64)), 0.1)
    intervals = r.predict_interval(DMatrix.dense(x, NAN, {}))
    assert np.all(intervals[:, 0].astype(np.float64) <= p[:, 1] - r.correction)


def test_distribution_band():
    x, y = data(300, seed=13)
    normal = train({"objective": "dist:normal", "max_depth": 3}, x, y)
    xc, yc = data(99, seed=14)
    q = ConformalizedQuantile.calibrate_distribution(normal, DMatrix.dense(xc, NAN, {"label": yc}), 0.2)
    assert math.isfinite(q.correction) and q.n_calibration == 99
    intervals = q.predict_interval(DMatrix.dense(xc, NAN, {}))
    assert np.all(intervals[:, 0] < intervals[:, 1])
    # Roughly 80% coverage on the calibration rows themselves.
    inside = np.mean((intervals[:, 0] <= yc) & (yc <= intervals[:, 1]))
    assert 0.75 <= inside <= 0.95
    with pytest.raises(IncompatibleModelError) as info:
        ConformalizedQuantile.calibrate_distribution(
            train({"objective": "reg:squarederror"}, x, y, rounds=2), DMatrix.dense(xc, NAN, {"label": yc}), 0.2)
    assert str(info.value) == ("incompatible model for `objective`: `reg:squarederror` does not predict "
                               "distributions; train with a `dist:*` objective")


def test_too_few_rows_give_infinite_bounds_after_checking_the_band(band_models, regressor):
    x, y = data(18, seed=15)
    cal = DMatrix.dense(x, NAN, {"label": y})
    s = SplitConformal.calibrate(regressor, cal, 0.05)
    q = ConformalizedQuantile.calibrate(band_models, cal, 0.05)
    assert s.half_width == INF and q.correction == INF
    rows = DMatrix.dense(x[:4], NAN, {})
    for obj in (s, q):
        intervals = obj.predict_interval(rows)
        assert intervals.shape == (4, 2)
        assert np.all(intervals[:, 0] == -INF) and np.all(intervals[:, 1] == INF)
        with pytest.raises(VelmarindError, match="dimension mismatch: prediction feature count"):
            obj.predict_interval(DMatrix.dense(x[:, :2].copy(), NAN, {}))
    x19, y19 = data(19, seed=15)
    assert math.isfinite(SplitConformal.calibrate(regressor, DMatrix.dense(x19, NAN, {"label": y19}), 0.05).half_width)


def test_objects_outlive_their_boosters():
    x, y = data(300, seed=16)
    rows = DMatrix.dense(x[:50], NAN, {})
    cal = DMatrix.dense(x[:99], NAN, {"label": y[:99]})
    booster = train({"objective": "reg:squarederror", "max_depth": 3}, x, y)
    lo = train({"objective": "reg:quantileerror", "quantile_alpha": 0.2}, x, y)
    hi = train({"objective": "reg:quantileerror", "quantile_alpha": 0.8}, x, y)
    s = SplitConformal.calibrate(booster, cal, 0.1)
    q = ConformalizedQuantile.calibrate((lo, hi), cal, 0.1)
    before = (s.predict_interval(rows), q.predict_interval(rows))
    del booster, lo, hi
    gc.collect()
    after = (s.predict_interval(rows), q.predict_interval(rows))
    assert np.array_equal(before[0], after[0]) and np.array_equal(before[1], after[1])


def test_concurrent_predictions_agree(regressor):
    x, y = data(99, seed=17)
    s = SplitConformal.calibrate(regressor, DMatrix.dense(x, NAN, {"label": y}), 0.1)
    rows = DMatrix.dense(data(2000, seed=18)[0], NAN, {})
    expected = s.predict_interval(rows)
    results = [None] * 4

    def work(i):
        results[i] = s.predict_interval(rows)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)
