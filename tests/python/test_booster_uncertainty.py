"""Predictive distributions, virtual ensembles and their uncertainty
estimates from trained Boosters: shapes and dtypes per objective, members
that are the models of fewer iterations (model shrinkage and Langevin
models included), distributions whose parameters follow from the margins,
and the refusals with their texts."""

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import IncompatibleModelError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")
ROWS = 60


def dataset(objective, rows=ROWS, seed=0, targets=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    signal = np.nan_to_num(0.8 * x[:, 0] - 0.4 * x[:, 1])
    scale = np.exp(0.5 * np.nan_to_num(x[:, 2]))
    if objective.startswith("multi:"):
        y = np.digitize(signal, [-0.3, 0.3])
    elif objective.startswith("binary:"):
        y = signal > 0
    elif objective in ("dist:poisson", "dist:negbinomial"):
        y = rng.poisson(np.exp(signal))
    elif objective in ("dist:lognormal", "dist:gamma"):
        y = np.exp(signal + 0.3 * scale * rng.normal(size=rows))
    else:
        y = signal + scale * rng.normal(size=rows)
    if targets > 1:
        y = np.stack([y * (t + 1) for t in range(targets)], axis=1)
    return x, y.astype(np.float32)


def fit(objective="reg:squarederror", rounds=12, targets=1, **params):
    x, y = dataset(objective, targets=targets)
    params = {"objective": objective, "max_depth": 3, "eta": 0.3, **params}
    if objective.startswith("multi:"):
        params["num_class"] = 3
    booster, _ = _native.train({"params": Params(params), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
                                "num_boost_round": rounds})
    return booster, DMatrix.dense(x, NAN, {})


@pytest.fixture(scope="module")
def regressor():
    return fit()


# objective, extra parameters, (margin width, prediction width), widths of
# (mean, knowledge, data, total) with None for an absent part
SHAPES = [
    ("reg:squarederror", {}, (1, 1), (1, 1, None, None)),
    ("reg:squarederror", {"multi_strategy": "multi_output_tree", "targets": 2}, (2, 2), (2, 2, None, None)),
    ("binary:logistic", {}, (1, 1), (1, 1, 1, 1)),
    ("multi:softprob", {}, (3, 3), (3, 1, 1, 1)),
    ("multi:softmax", {}, (3, 1), (3, 1, 1, 1)),
    ("dist:normal", {}, (2, 2), (1, 1, 1, 1)),
    ("dist:poisson", {}, (1, 1), (1, 1, 1, 1)),
]


def shape_of(width, lead):
    return lead if width == 1 else (*lead, width)


@pytest.mark.parametrize("objective, params, widths, parts", SHAPES)
def test_shapes_and_dtypes(objective, params, widths, parts):
    params = dict(params)
    booster, data = fit(objective, targets=params.pop("targets", 1), **params)
    lists = []
    for output_margin, width in zip((True, False), widths):
        values, iterations = booster.predict_virtual_ensembles(data, 3, output_margin)
        assert values.dtype == np.float32 and values.flags.c_contiguous and values.flags.owndata is False
        assert values.shape == shape_of(width, (3, ROWS))
        assert type(iterations) is list and all(type(i) is int for i in iterations)
        lists.append(iterations)
    # The same members either way: the last two thirds of the rounds.
    assert lists[0] == lists[1] == [8, 10, 12]
    got = booster.predict_uncertainty(data, 3)
    assert type(got) is tuple and len(got) == 4
    for part, width in zip(got, parts):
        if width is None:
            assert part is None
        else:
            assert part.dtype == np.float64 and part.shape == shape_of(width, (ROWS,))


MEMBER_MODELS = {
    "plain": {},
    "softprob": {"objective": "multi:softprob"},
    "model shrinkage": {"model_shrink_rate": 0.3},
    "decreasing shrinkage": {"model_shrink_rate": 0.2, "model_shrink_mode": "decreasing"},
    "langevin": {"langevin": True},
    "langevin normal": {"langevin": True, "objective": "dist:normal"},
}


@pytest.mark.parametrize("params", MEMBER_MODELS.values(), ids=MEMBER_MODELS.keys())
def test_members_are_the_models_of_their_iterations(params):
    booster, data = fit(**params)
    margins, iterations = booster.predict_virtual_ensembles(data, 3, True)
    values, again = booster.predict_virtual_ensembles(data, 3, False)
    assert iterations == again == [8, 10, 12]
    for k, n in enumerate(iterations):
        # A shrunk model's prefix rescales its earlier iterations; slicing
        # builds the same prefix.
        prefix = booster.slice(0, n, 1)
        np.testing.assert_array_equal(margins[k].reshape(ROWS, -1),
                                      np.asarray(prefix.predict(data, "margin")).reshape(ROWS, -1))
        np.testing.assert_array_equal(values[k].reshape(ROWS, -1),
                                      np.asarray(prefix.predict(data, "value")).reshape(ROWS, -1))


def test_regression_uncertainty_is_the_members_mean_and_spread(regressor):
    booster, data = regressor
    values, _ = booster.predict_virtual_ensembles(data, 5, False)
    mean, knowledge, noise, total = booster.predict_uncertainty(data, 5)
    members = values.astype(np.float64)
    np.testing.assert_allclose(mean, members.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(knowledge, members.var(axis=0), rtol=1e-9, atol=1e-15)
    assert (knowledge > 0).any() and noise is None and total is None


def test_classification_uncertainty_splits_entropy():
    booster, data = fit("multi:softprob")
    mean, knowledge, noise, total = booster.predict_uncertainty(data, 3)
    np.testing.assert_allclose(mean.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(total, -(mean * np.log(mean)).sum(axis=1), rtol=1e-12)
    np.testing.assert_allclose(knowledge + noise, total, rtol=1e-12)
    assert (knowledge >= -1e-12).all() and (noise > 0).all()


def test_a_single_member_is_the_whole_distribution_model():
    booster, data = fit("dist:normal")
    d = booster.predict_distribution(data)
    mean, knowledge, noise, total = booster.predict_uncertainty(data, 1)
    np.testing.assert_array_equal(mean, d.mean())
    np.testing.assert_array_equal(noise, d.variance())
    assert (knowledge == 0).all()
    np.testing.assert_array_equal(total, noise)


def exp_margin(m):
    return np.exp(np.clip(m.astype(np.float64), -30.0, 30.0))


# objective, the parameters (p1, p2) of every row from its margins
FAMILIES = [
    ("dist:normal", ["mu", "sigma"], lambda m: np.stack([m[:, 0].astype(np.float64), exp_margin(m[:, 1])], 1)),
    ("dist:lognormal", ["mu", "sigma"], lambda m: np.stack([m[:, 0].astype(np.float64), exp_margin(m[:, 1])], 1)),
    ("dist:gamma", ["mean", "shape"], exp_margin),
    ("dist:poisson", ["rate"], exp_margin),
    ("dist:negbinomial", ["mean", "size"], exp_margin),
]


@pytest.mark.parametrize("objective, names, from_margins", FAMILIES)
def test_predicted_distributions_follow_the_margins(objective, names, from_margins):
    booster, data = fit(objective)
    d = booster.predict_distribution(data)
    assert isinstance(d, _native.Distributions)
    assert (d.family, d.param_names, len(d)) == (objective, names, ROWS)
    assert repr(d) == f"Distributions(family='{objective}', rows={ROWS})"
    margins = np.asarray(booster.predict(data, "margin")).reshape(ROWS, -1)
    params = d.params
    assert params.shape == (ROWS, len(names)) and params.dtype == np.float64
    np.testing.assert_allclose(params, from_margins(margins), rtol=1e-14)
    # The parameters are what `predict` reports, widened from float32.
    values = np.asarray(booster.predict(data, "value")).reshape(ROWS, -1)
    np.testing.assert_allclose(params, values, rtol=1e-6)
    # An iteration range predicts the distributions of that prefix.
    np.testing.assert_array_equal(booster.predict_distribution(data, (0, 5)).params,
                                  booster.slice(0, 5, 1).predict_distribution(data).params)
    np.testing.assert_array_equal(booster.predict_distribution(data, iteration_range=(0, 0)).params, params)


def test_matrices_without_rows():
    # No public constructor makes a matrix without rows: the test-only
    # module's copies of the classes do.
    testing = pytest.importorskip("_native_testing")
    booster, _ = fit("dist:normal", rounds=4)
    model = testing.with_record(booster.save("binary"), "none")
    empty = testing.zeros_matrix(0, 4)
    with pytest.raises(VelmarindError, match="^no rows to predict distributions for$"):
        model.predict_distribution(empty)
    values, iterations = model.predict_virtual_ensembles(empty, 2, True)
    assert values.shape == (2, 0, 2) and iterations == [3, 4]
    assert [p.shape for p in model.predict_uncertainty(empty, 2)] == [(0,)] * 4


FAILURES = [
    # (objective, call, exception, message)
    ("reg:squarederror", lambda b, d: b.predict_distribution(d), IncompatibleModelError,
     "incompatible model for `objective`: `reg:squarederror` does not predict distributions; "
     "train with a `dist:*` objective"),
    ("binary:logistic", lambda b, d: b.predict_distribution(d, (0, 3)), IncompatibleModelError,
     "incompatible model for `objective`: `binary:logistic` does not predict distributions; "
     "train with a `dist:*` objective"),
    ("dist:normal", lambda b, d: b.predict_distribution(DMatrix.dense(np.zeros((2, 3), np.float32), NAN, {})),
     VelmarindError, "dimension mismatch: prediction feature count (expected 4, got 3)"),
    ("dist:normal", lambda b, d: b.predict_distribution(d, (0, 13)), IncompatibleModelError,
     "incompatible model for `iterations`: 0..13 is out of range for a model with 12 iterations"),
    ("reg:squarederror", lambda b, d: b.predict_virtual_ensembles(d, 0, False), VelmarindError,
     "invalid parameter `virtual_ensembles_count`: must be at least 1"),
    ("reg:squarederror", lambda b, d: b.predict_uncertainty(d, 0), VelmarindError,
     "invalid parameter `virtual_ensembles_count`: must be at least 1"),
    ("reg:squarederror", lambda b, d: b.predict_virtual_ensembles(d, 7, True), IncompatibleModelError,
     "incompatible model for `virtual_ensembles_count`: 7 virtual ensembles need a model of at least 14 "
     "iterations, this one has 12"),
    ("reg:squarederror", lambda b, d: b.predict_uncertainty(d, 2**64 - 1), IncompatibleModelError,
     "incompatible model for `virtual_ensembles_count`: 18446744073709551615 virtual ensembles need a model "
     "of at least 2 x 18446744073709551615 iterations, this one has 12"),
    ("binary:hinge", lambda b, d: b.predict_uncertainty(d, 2), IncompatibleModelError,
     "incompatible model for `objective`: uncertainty is defined for regression, `dist:*`, and probabilistic "
     "classification objectives, not `binary:hinge`"),
    ("reg:squarederror", lambda b, d: b.predict_virtual_ensembles(d, 2, "yes"), TypeError, "PyBool"),
    ("reg:squarederror", lambda b, d: b.predict_virtual_ensembles(d, -1, False), OverflowError, "negative"),
    ("reg:squarederror", lambda b, d: b.predict_uncertainty(d, 1.5), TypeError, ""),
    ("reg:squarederror", lambda b, d: b.predict_uncertainty(np.zeros((2, 4), np.float32), 2), TypeError, ""),
    ("dist:normal", lambda b, d: b.predict_distribution(d, (0,)), ValueError, "tuple of length 2"),
]


@pytest.mark.parametrize("objective, call, error, text", FAILURES)
def test_failures(objective, call, error, text):
    booster, data = fit(objective) if objective != "binary:logistic" else fit(objective, rounds=4)
    with pytest.raises(error) as caught:
        call(booster, data)
    assert text in str(caught.value)
    if error in (TypeError, OverflowError, ValueError):
        # Conversion errors name the argument.
        assert any(note.startswith("while processing '") for note in caught.value.__notes__)


def test_linear_models_have_no_members():
    booster, data = fit(booster="gblinear", rounds=6)
    for call in (lambda: booster.predict_virtual_ensembles(data, 2, False), lambda: booster.predict_uncertainty(data, 2)):
        with pytest.raises(IncompatibleModelError, match="^incompatible model for `model`: gblinear models have no "
                           "boosting iterations to form virtual ensembles from$"):
            call()


def test_boulevard_and_ebm_models_have_no_members():
    texts = {
        "boulevard": "a Boulevard model's leaves carry its average over every round, so its iteration prefixes "
                     "are not the models of fewer rounds; its variance comes from `inference::BoulevardInference`",
        "ebm": "an EBM's trees are ordered by bag, stage, and term, so its iteration prefixes are not the models "
               "of fewer rounds",
    }

    testing = pytest.importorskip("_native_testing")
    booster, _ = fit(rounds=4)
    data = testing.zeros_matrix(3, 4)
    for kind, text in texts.items():
        model = testing.with_record(booster.save("binary"), kind)
        for call in (lambda: model.predict_virtual_ensembles(data, 1, True), lambda: model.predict_uncertainty(data, 1)):
            with pytest.raises(IncompatibleModelError) as caught:
                call()
            assert str(caught.value) == "incompatible model for `model`: " + text


def test_signatures_and_order():
    B = _native.Booster
    assert {n: getattr(B, n).__text_signature__ for n in
            ("predict_distribution", "predict_virtual_ensembles", "predict_uncertainty")} == {
        "predict_distribution": "($self, data, iteration_range=None)",
        "predict_virtual_ensembles": "($self, data, count, output_margin)",
        "predict_uncertainty": "($self, data, count)",
    }
    names = [n for n in vars(B) if not n.startswith("__")]
    at = names.index("transform_margins_into")
    assert names[at:at + 5] == ["transform_margins_into", "predict_distribution", "predict_virtual_ensembles",
                                "predict_uncertainty", "feature_importance"]
