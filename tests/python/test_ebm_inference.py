"""EbmInference: fitting from a Boulevard EBM, the shared fit checks, the
library's refusals as Python exceptions, standard errors, intervals, term
standard errors and bands on the grid of a term's shape, and lifetimes
beyond the booster."""

import gc
import json
from statistics import NormalDist

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
EbmInference = _native.EbmInference
NAN = float("nan")


def rows(n, seed, cols=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, cols)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.03] = NAN
    y = (np.sin(3 * np.nan_to_num(x[:, 0])) + np.nan_to_num(x[:, 1]) * np.nan_to_num(x[:, 2])
         + 0.3 * rng.normal(size=n)).astype(np.float32)
    return x, y


def matrix(x, y=None, **info):
    if y is not None:
        info["label"] = y
    return DMatrix.dense(x, NAN, info)


def train(x, y, rounds=3, **params):
    params = {"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 1, "eta": 0.5, "max_depth": 2,
              "subsample": 0.8, **params}
    booster, _ = _native.train({"params": Params(params), "dtrain": matrix(x, y), "num_boost_round": rounds})
    return booster


@pytest.fixture(scope="module")
def fitted():
    x, y = rows(200, 1)
    booster = train(x, y)
    return booster, matrix(x, y), EbmInference.fit(booster, matrix(x, y), None, None, None, 0)


def test_class_surface():
    with pytest.raises(TypeError):
        EbmInference()
    assert EbmInference.__module__ == "velmarind._velmarind"
    assert EbmInference.__doc__ == "The Boulevard EBM's variance machinery: bands on its shape functions."
    assert EbmInference.fit.__text_signature__ == "(booster, train, holdout, noise_variance, landmarks, seed)"
    assert EbmInference.fit.__doc__.splitlines()[-1] == "As `BoulevardInference.fit`, for a Boulevard EBM."
    signatures = {"term_bands": "($self, term, alpha)", "term_standard_errors": "($self, term, data)",
                  "standard_errors": "($self, data)", "confidence_intervals": "($self, data, alpha)",
                  "prediction_intervals": "($self, data, alpha)"}
    for name, signature in signatures.items():
        assert getattr(EbmInference, name).__text_signature__ == signature
        assert getattr(EbmInference, name).__doc__ is None


def test_fit_checks_of_the_binding_come_first(fitted):
    booster, dtrain, _ = fitted
    wrong = matrix(np.zeros((5, 2), np.float32))
    with pytest.raises(VelmarindError, match="^pass either holdout rows or a known noise_variance, not both$"):
        EbmInference.fit(booster, wrong, wrong, 1.0, 0, 0)
    with pytest.raises(VelmarindError, match="^landmarks must be at least 1, got 0$"):
        EbmInference.fit(booster, wrong, None, 1.0, 0, 0)
    with pytest.raises(TypeError):
        EbmInference.fit(dtrain, dtrain, None, 1.0, None, 0)
    with pytest.raises(OverflowError):
        EbmInference.fit(booster, dtrain, None, 1.0, None, -1)


def test_library_refusals(fitted):
    booster, dtrain, _ = fitted
    x, y = rows(200, 1)
    not_boulevard = r"^incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and " \
                    r"`ebm_boulevard`$"
    gbtree, _ = _native.train({"params": Params({"max_depth": 2}), "dtrain": dtrain, "num_boost_round": 2})
    classic, _ = _native.train({"params": Params({"booster": "ebm"}), "dtrain": dtrain, "num_boost_round": 2})
    for model in (gbtree, classic):
        with pytest.raises(IncompatibleModelError, match=not_boulevard):
            EbmInference.fit(model, dtrain, None, 1.0, None, 0)
    with pytest.raises(InvalidDataError, match=r"^invalid train: a leaf of term \[[0-9, ]+\] was grown on \d+ rows "
                                               r"but only \d+ of these rows reach it: pass the rows the model was "
                                               r"trained on$"):
        EbmInference.fit(booster, matrix(x[:60], y[:60]), None, None, None, 0)
    with pytest.raises(VelmarindError, match=r"^invalid parameter `noise`: the noise variance must be finite and > 0, "
                                             r"got 0$"):
        EbmInference.fit(booster, dtrain, None, 0.0, None, 0)
    with pytest.raises(InvalidDataError, match="^invalid train: needs labels$"):
        EbmInference.fit(booster, matrix(x), None, None, None, 0)
    with pytest.raises(VelmarindError, match=r"^dimension mismatch: holdout \(expected 3, got 2\)$"):
        EbmInference.fit(booster, dtrain, matrix(np.ascontiguousarray(x[:, :2]), y), None, None, 0)


def test_records_without_trees_or_terms():
    x, y = rows(50, 3)
    dtrain = matrix(x, y)
    # Trained for 0 rounds: terms without trees, whose kernels are zero, so
    # every prediction is as certain as the intercept and no term varies.
    untrained = train(x, y, rounds=0)
    inf = EbmInference.fit(untrained, dtrain, None, 4.0, None, 0)
    np.testing.assert_allclose(inf.standard_errors(dtrain), inf.intercept_standard_error, rtol=1e-15)
    np.testing.assert_array_equal(inf.term_standard_errors(1, dtrain), np.zeros(50))
    # A record without terms has no term kernel at all; refused before the
    # matrix and the noise are looked at.
    document = json.loads(untrained.save("json"))
    document["ebm"]["terms"] = []
    document["ebm"]["term_means"] = []
    no_terms = _native.Booster.load(json.dumps(document).encode(), "json")
    with pytest.raises(IncompatibleModelError, match="^incompatible model for `model`: has no terms, so its term "
                                                     "kernel has no rows$"):
        EbmInference.fit(no_terms, matrix(np.zeros((3, 2), np.float32)), None, 0.0, None, 0)


def test_noise_variance_and_intercept_standard_error(fitted):
    booster, dtrain, inf = fitted
    pred = booster.predict(dtrain, "value", None).astype(np.float64)
    assert inf.noise_variance == pytest.approx(np.mean((dtrain.label.astype(np.float64) - pred) ** 2), rel=1e-12)
    assert inf.intercept_standard_error == pytest.approx(np.sqrt(inf.noise_variance / 200), rel=1e-15)
    known = EbmInference.fit(booster, dtrain, None, 0.25, None, 0)
    assert known.noise_variance == 0.25
    assert known.intercept_standard_error == 0.5 / np.sqrt(200)
    # Extra rows count in the intercept's standard error.
    x, y = rows(200, 1)
    doubled = matrix(np.concatenate([x, x]), np.concatenate([y, y]))
    assert EbmInference.fit(booster, doubled, None, 0.25, None, 0).intercept_standard_error == 0.5 / np.sqrt(400)
    hx, hy = rows(30, 2)
    from_holdout = EbmInference.fit(booster, dtrain, matrix(hx, hy), None, None, 0).noise_variance
    hp = booster.predict(matrix(hx), "value", None).astype(np.float64)
    assert from_holdout == pytest.approx(np.mean((hy.astype(np.float64) - hp) ** 2), rel=1e-12)


def test_standard_errors_and_intervals(fitted):
    booster, _, inf = fitted
    q, _ = rows(37, 5)
    data = matrix(q)
    se = inf.standard_errors(data)
    assert se.dtype == np.float64 and se.shape == (37,)
    assert np.all(np.isfinite(se)) and np.all(se > 0)
    # No prediction is more certain than the intercept alone.
    assert np.all(se >= inf.intercept_standard_error * (1 - 1e-12))
    pred = booster.predict(data, "value", None).astype(np.float64)
    z = NormalDist().inv_cdf(0.95)
    for method, half in [("confidence_intervals", z * se),
                         ("prediction_intervals", z * np.sqrt(se ** 2 + inf.noise_variance))]:
        iv = getattr(inf, method)(data, 0.1)
        assert iv.dtype == np.float64 and iv.shape == (37, 2) and iv.flags.c_contiguous
        np.testing.assert_allclose(iv[:, 0], pred - half, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(iv[:, 1], pred + half, rtol=1e-7, atol=1e-9)
    for alpha, shown in [(0.0, "0"), (1.0, "1"), (NAN, "NaN")]:
        with pytest.raises(VelmarindError, match=rf"^invalid parameter `alpha`: must be in \(0, 1\), got {shown}$"):
            inf.confidence_intervals(data, alpha)
    with pytest.raises(VelmarindError, match=r"^dimension mismatch: data \(expected 3, got 2\)$"):
        inf.standard_errors(matrix(np.zeros((2, 2), np.float32)))
    with pytest.raises(InvalidDataError, match="^invalid data: base margins are not supported by Boulevard inference$"):
        inf.prediction_intervals(matrix(q[:2], base_margin=np.zeros(2, np.float32)), 0.1)


def test_term_bands_lie_on_the_shape_grid(fitted):
    booster, _, inf = fitted
    _, shapes = _native.shape_functions(booster)
    z = NormalDist().inv_cdf(1 - 0.2 / 2)
    assert len(shapes) == 4
    for term, expected in enumerate(shapes):
        shape, se, lower, upper = inf.term_bands(term, 0.2)
        assert isinstance(shape, _native.TermShape)
        assert shape.features == expected.features
        np.testing.assert_array_equal(shape.values, expected.values)
        for array in (se, lower, upper):
            assert array.dtype == np.float64 and array.shape == shape.values.shape and array.flags.c_contiguous
        assert np.all(np.isfinite(se)) and np.all(se >= 0)
        assert np.all(lower <= upper)
        np.testing.assert_allclose(upper - shape.values, z * se, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(shape.values - lower, z * se, rtol=1e-12, atol=1e-15)
    # A pair's arrays have one axis per feature.
    pair = inf.term_bands(3, 0.1)
    assert len(pair[0].features) == 2 and pair[1].ndim == 2


def test_term_standard_errors_are_the_band_errors_of_the_rows_cells(fitted):
    _, _, inf = fitted
    q, _ = rows(40, 6)
    for term in range(4):
        shape, band_se, _, _ = inf.term_bands(term, 0.1)
        se = inf.term_standard_errors(term, matrix(q))
        assert se.dtype == np.float64 and se.shape == (40,)
        cells = [shape.cell(q[i, shape.features]) for i in range(40)]
        np.testing.assert_array_equal(se, band_se.reshape(-1)[cells])


def test_term_refusals(fitted):
    _, _, inf = fitted
    data = matrix(rows(3, 7)[0])
    with pytest.raises(IncompatibleModelError, match="^incompatible model for `term`: the model has 4 terms, got 4$"):
        inf.term_bands(4, 0.1)
    with pytest.raises(IncompatibleModelError, match="the model has 4 terms, got 18446744073709551615$"):
        inf.term_standard_errors(2 ** 64 - 1, data)
    # alpha is tested before the term.
    with pytest.raises(VelmarindError, match=r"^invalid parameter `alpha`: must be in \(0, 1\), got 1$"):
        inf.term_bands(4, 1.0)
    # Argument conversions come first, in parameter order.
    with pytest.raises(OverflowError):
        inf.term_bands(-1, "x")
    with pytest.raises(OverflowError):
        inf.term_standard_errors(2 ** 64, data)
    with pytest.raises(TypeError):
        inf.term_standard_errors(0, "rows")
    with pytest.raises(TypeError):
        inf.term_bands(0, "0.1")
    # The data are checked before the term.
    with pytest.raises(VelmarindError, match=r"^dimension mismatch: data \(expected 3, got 1\)$"):
        inf.term_standard_errors(9, matrix(np.zeros((2, 1), np.float32)))


def test_one_stage_and_nystrom():
    x, y = rows(150, 8)
    booster = train(x, y, ebm_interactions=0)
    dtrain = matrix(x, y)
    q = matrix(rows(20, 9)[0])
    exact = EbmInference.fit(booster, dtrain, None, 1.0, None, 0)
    assert exact.term_bands(2, 0.1)[1].shape == _native.shape_functions(booster)[1][2].values.shape
    with pytest.raises(IncompatibleModelError, match="the model has 3 terms, got 3$"):
        exact.term_bands(3, 0.1)
    every_row = EbmInference.fit(booster, dtrain, None, 1.0, 10 ** 6, 5)
    np.testing.assert_allclose(every_row.standard_errors(q), exact.standard_errors(q), rtol=1e-7)
    some = EbmInference.fit(booster, dtrain, None, 1.0, 40, 5)
    again = EbmInference.fit(booster, dtrain, None, 1.0, 40, 5)
    np.testing.assert_array_equal(some.standard_errors(q), again.standard_errors(q))
    assert np.all(some.standard_errors(q) >= 0)


def test_objects_outlive_their_booster_and_matrices():
    x, y = rows(120, 10)
    hx, hy = rows(30, 11)
    booster = train(x, y)
    dtrain, holdout = matrix(x, y), matrix(hx, hy)
    inf = EbmInference.fit(booster, dtrain, holdout, None, None, 0)
    q = matrix(rows(5, 12)[0])
    before = (inf.prediction_intervals(q, 0.2), inf.term_standard_errors(3, q), inf.term_bands(1, 0.3)[3])
    bands = inf.term_bands(0, 0.1)
    del booster, dtrain, holdout
    gc.collect()
    after = (inf.prediction_intervals(q, 0.2), inf.term_standard_errors(3, q), inf.term_bands(1, 0.3)[3])
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)
    # A band's shape holds its values itself.
    del inf
    gc.collect()
    assert bands[0].values.shape == bands[1].shape


def test_queries_from_several_threads_agree(fitted):
    import threading
    _, _, inf = fitted
    data = matrix(rows(70, 13)[0])
    expected = inf.standard_errors(data)
    results = [None] * 6

    def work(i):
        results[i] = inf.standard_errors(data)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)
