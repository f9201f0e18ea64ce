"""The `Distributions` class: per-row summaries of predicted distributions,
on the predictions of trained `dist:*` models and, for chosen parameters,
on objects the test-only module builds with its own copy of the class."""

import math

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import VelmarindError

testing = pytest.importorskip("_native_testing")
DMatrix = _native.DMatrix

NORMAL, LOGNORMAL, GAMMA, POISSON, NEGBIN = range(5)
FAMILIES = [
    # (family, name, param names, p1, p2, mean, variance)
    (NORMAL, "dist:normal", ["mu", "sigma"], [0.0, 1.5, -2.0], [1.0, 0.5, 3.0],
     lambda a, b: a, lambda a, b: b * b),
    (LOGNORMAL, "dist:lognormal", ["mu", "sigma"], [0.0, 0.5, -1.0], [1.0, 0.25, 0.7],
     lambda a, b: math.exp(a + b * (b * 0.5)), lambda a, b: math.expm1(b * b) * math.exp(2 * a + b * b)),
    (GAMMA, "dist:gamma", ["mean", "shape"], [1.0, 2.5, 0.3], [2.0, 0.5, 7.0],
     lambda a, b: a, lambda a, b: a * a / b),
    (POISSON, "dist:poisson", ["rate"], [0.5, 3.0, 40.0], [0.0, 0.0, 0.0],
     lambda a, b: a, lambda a, b: a),
    (NEGBIN, "dist:negbinomial", ["mean", "size"], [0.5, 3.0, 40.0], [1.0, 2.5, 9.0],
     lambda a, b: a, lambda a, b: a + a * a / b),
]


def make(family, p1, p2):
    return testing.distributions_of(family, p1, p2)


def predicted(name, rows=50, seed=3):
    """A trained model's distributions of its training rows, with the labels."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3)).astype(np.float32)
    signal = 0.7 * x[:, 0]
    if name in ("dist:poisson", "dist:negbinomial"):
        y = rng.poisson(np.exp(signal))
    elif name in ("dist:lognormal", "dist:gamma"):
        y = np.exp(signal + 0.4 * rng.normal(size=rows))
    else:
        y = signal + np.exp(0.5 * x[:, 1]) * rng.normal(size=rows)
    y = y.astype(np.float32)
    booster, _ = _native.train({"params": _native.Params({"objective": name, "max_depth": 2, "eta": 0.3}),
                                "dtrain": DMatrix.dense(x, float("nan"), {"label": y}), "num_boost_round": 8})
    return booster.predict_distribution(DMatrix.dense(x, float("nan"), {})), y.astype(np.float64)


@pytest.mark.parametrize("family, name, names, p1, p2, mean, variance", FAMILIES)
def test_summaries_of_predicted_distributions(family, name, names, p1, p2, mean, variance):
    d, y = predicted(name)
    assert (d.family, d.param_names, len(d)) == (name, names, len(y))
    params = d.params
    a = params[:, 0]
    b = params[:, 1] if len(names) == 2 else np.zeros(len(y))
    # Rows differ, so a summary taken from the wrong row shows.
    assert len(np.unique(a)) > 1
    want_mean = [mean(u, v) for u, v in zip(a, b)]
    want_variance = [variance(u, v) for u, v in zip(a, b)]
    np.testing.assert_array_equal(d.mean(), want_mean)
    np.testing.assert_array_equal(d.variance(), want_variance)
    np.testing.assert_array_equal(d.std(), np.sqrt(want_variance))
    # Quantiles invert the distribution function row by row, the median
    # of a normal row is its mean; every label has a finite log density.
    for q in (0.1, 0.5, 0.9):
        at = d.quantile(q)
        assert (d.cdf(at) >= q - 1e-9).all()
        if family in (POISSON, NEGBIN):
            assert (d.cdf(at - 1) < q).all()
    if family == NORMAL:
        np.testing.assert_allclose(d.quantile(0.5), a, rtol=1e-12, atol=1e-12)
    bounds = d.interval(0.8)
    np.testing.assert_array_equal(bounds[:, 0], d.quantile((1 - 0.8) * 0.5))
    np.testing.assert_array_equal(bounds[:, 1], d.quantile((0.8 + 1) * 0.5))
    assert np.isfinite(d.log_prob(y)).all() and (d.crps(y) >= 0).all()
    np.testing.assert_array_equal(d.crps(list(y)), d.crps(y))


@pytest.mark.parametrize("family, name, names, p1, p2, mean, variance", FAMILIES)
def test_summaries_per_family(family, name, names, p1, p2, mean, variance):
    d = make(family, p1, p2)
    assert (d.family, d.param_names, len(d)) == (name, names, 3)
    assert repr(d) == f"Distributions(family='{name}', rows=3)"
    params = d.params
    assert params.dtype == np.float64 and params.shape == (3, len(names))
    np.testing.assert_array_equal(params[:, 0], p1)
    if len(names) == 2:
        np.testing.assert_array_equal(params[:, 1], p2)
    for got, want in ((d.mean(), [mean(a, b) for a, b in zip(p1, p2)]),
                      (d.variance(), [variance(a, b) for a, b in zip(p1, p2)]),
                      (d.std(), [math.sqrt(variance(a, b)) for a, b in zip(p1, p2)])):
        assert got.dtype == np.float64 and got.shape == (3,)
        np.testing.assert_array_equal(got, want)
    # Quantiles invert the distribution function; count quantiles are whole.
    q = d.quantile(0.3)
    assert (d.cdf(q) >= 0.3 - 1e-12).all()
    if family in (POISSON, NEGBIN):
        assert (q == np.floor(q)).all() and (d.quantile(1.0) == np.inf).all()
        assert (d.cdf(q - 1) < 0.3).all()
    assert np.isnan(d.quantile(1.5)).all() and np.isnan(d.quantile(float("nan"))).all()
    # Below the support: no mass.
    below = np.full(3, -1.0) if family in (POISSON, NEGBIN) else np.zeros(3)
    if family != NORMAL:
        assert (d.log_prob(below) == -np.inf).all() and (d.cdf(below) == 0).all()
    assert (d.crps(np.asarray(p1)) >= 0).all()


F32_MAX = float(np.finfo(np.float32).max)
F64_MAX = float(np.finfo(np.float64).max)
# Per family, rows at the parameter extremes a model predicts: margins of
# -30 and 30 exponentiated, normal and log-normal means anywhere in f32.
EXTREMES = [
    (NORMAL, [0.0, F32_MAX, -F32_MAX], [1.0, math.exp(-30), math.exp(30)]),
    (LOGNORMAL, [0.0, 30.0, -F32_MAX], [1.0, math.exp(30), math.exp(30)]),
    (GAMMA, [1.0, math.exp(-30), math.exp(30)], [2.0, math.exp(30), math.exp(-30)]),
    (POISSON, [0.5, math.exp(-30), math.exp(30)], [0.0, 0.0, 0.0]),
    (NEGBIN, [3.0, math.exp(30), math.exp(-30)], [2.5, math.exp(-30), math.exp(30)]),
]


@pytest.mark.parametrize("family, p1, p2", EXTREMES)
@pytest.mark.parametrize("y", [math.inf, -math.inf, F64_MAX, -F64_MAX, 1e308, -1e308, 1e300, F32_MAX, 0.0, 1.0])
def test_infinite_and_huge_points(family, p1, p2, y):
    d = make(family, p1, p2)
    at = np.full(3, y)
    log_prob, cdf, crps = d.log_prob(at), d.cdf(at), d.crps(at)
    assert not np.isnan(log_prob).any() and not np.isnan(cdf).any() and not np.isnan(crps).any()
    if math.isinf(y):
        assert (log_prob == -np.inf).all() and (crps == np.inf).all()
        assert (cdf == (1.0 if y > 0 else 0.0)).all()


def test_interval_levels_and_the_nan_mend():
    d = make(NORMAL, [0.0, 1.0, 5.0], [1.0, 2.0, 0.5])
    got = d.interval(0.9)
    assert got.dtype == np.float64 and got.shape == (3, 2)
    np.testing.assert_array_equal(got[:, 0], d.quantile((1 - 0.9) * 0.5))
    np.testing.assert_array_equal(got[:, 1], d.quantile((0.9 + 1) * 0.5))
    assert (got[:, 0] < got[:, 1]).all()
    np.testing.assert_array_equal(d.interval(0.0)[:, 0], d.interval(0.0)[:, 1])
    # Coverage outside [0, 1] or NaN: both bounds NaN; negative coverage
    # would otherwise give finite bounds in reverse order.
    for coverage in (1.5, -0.5, -1.0, float("nan"), 1e308, -1e308):
        assert np.isnan(d.interval(coverage)).all(), coverage
    counts = make(POISSON, [3.0], [0.0]).interval(1.0)
    assert counts[0, 0] == 0 and counts[0, 1] == np.inf


def test_values_of_y_by_layout():
    d = make(NORMAL, [0.0, 1.0, 2.0], [1.0, 1.0, 1.0])
    want = d.cdf(np.array([0.0, 1.0, 2.0]))
    np.testing.assert_array_equal(want, [0.5, 0.5, 0.5])
    strided = np.array([0.0, 9.0, 1.0, 9.0, 2.0, 9.0])[::2]
    frozen = np.array([0.0, 1.0, 2.0])
    frozen.flags.writeable = False
    for y in (strided, [0, 1, 2], (0.0, 1.0, 2.0), np.array([0, 1, 2], np.int32), frozen,
              np.array([2.0, 1.0, 0.0])[::-1]):
        np.testing.assert_array_equal(d.cdf(y), want)
        np.testing.assert_array_equal(d.log_prob(y), d.log_prob(np.array([0.0, 1.0, 2.0])))
        np.testing.assert_array_equal(d.crps(y=y), d.crps(np.array([0.0, 1.0, 2.0])))


@pytest.mark.parametrize("call, error, text", [
    (lambda d: d.cdf([0.0, 1.0, 2.0, 3.0]), VelmarindError, "^y has 4 values for 3 distributions$"),
    (lambda d: d.log_prob([0.0]), VelmarindError, "^y has 1 values for 3 distributions$"),
    (lambda d: d.crps(np.zeros((3, 1))), TypeError, r"y must be one-dimensional, got shape \[3, 1\]"),
    (lambda d: d.cdf(1.0), TypeError, r"y must be one-dimensional, got shape \[\]"),
    (lambda d: d.cdf("abc"), ValueError, "y"),
    (lambda d: d.quantile("x"), TypeError, "q"),
    (lambda d: d.interval(None), TypeError, "coverage"),
])
def test_failures(call, error, text):
    with pytest.raises(error, match=text):
        call(make(NORMAL, [0.0, 1.0, 2.0], [1.0, 1.0, 1.0]))


def test_lognormal_mean_and_class_surface():
    assert make(LOGNORMAL, [0.0], [1.0]).mean()[0] == math.exp(0.5)
    cls = _native.Distributions
    assert cls.__module__ == "velmarind" and cls.__name__ == "Distributions"
    assert cls.__doc__.startswith("The conditional distributions a ``dist:*`` model predicts, one per row\n")
    assert cls.family.__doc__ == 'The objective naming the family, e.g. ``"dist:normal"``.'
    assert cls.interval.__text_signature__ == "($self, coverage)"
    with pytest.raises(TypeError):
        cls()
