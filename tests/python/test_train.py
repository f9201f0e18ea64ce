"""The `train` function: the request mapping, end-to-end training, the
per-round hook, early stopping, custom objectives and custom metrics."""

import math

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
train = _native.train
NAN = float("nan")


def notes(error):
    return getattr(error, "__notes__", [])


def regression(rows=200, cols=4, seed=0, noise=0.1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (2 * x[:, 0] - x[:, 1] + noise * rng.normal(size=rows)).astype(np.float32)
    return x, y


def matrix(x, y=None, **info):
    if y is not None:
        info["label"] = y
    return DMatrix.dense(x, NAN, info)


def binary(rows=300, seed=1):
    x, y = regression(rows, seed=seed)
    return x, (y > 0).astype(np.float32)


def multiclass(rows=300, seed=2, classes=3):
    x, y = regression(rows, seed=seed)
    edges = np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1])
    return x, np.digitize(y, edges).astype(np.float32)


def request(rows=120, rounds=4, **extra):
    x, y = regression(rows)
    r = {
        "params": Params({"max_depth": 3}),
        "dtrain": matrix(x, y),
        "num_boost_round": rounds,
    }
    r.update(extra)
    return r


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a, dtype=np.float64) - b) ** 2)))


# --- the function ----------------------------------------------------------------

def test_function_signature_and_doc():
    assert train.__text_signature__ == "(request)"
    assert train.__doc__.endswith(
        "Trains a model; returns it with the best score (with early stopping).\n"
        "The evaluation history reaches Python through `on_round`.")
    booster, best = train(request=request())
    assert isinstance(booster, _native.Booster) and best is None


@pytest.mark.parametrize("objective,data,extra,outputs,width", [
    ("reg:squarederror", regression, {}, 1, 1),
    ("binary:logistic", binary, {}, 1, 1),
    ("multi:softprob", multiclass, {"num_class": 3}, 3, 3),
    ("multi:softmax", multiclass, {"num_class": 3}, 3, 1),
])
def test_trains_end_to_end(objective, data, extra, outputs, width):
    x, y = data()
    valid_x, valid_y = data(seed=7)
    rounds = 12
    params = Params({"objective": objective, "max_depth": 3, "eta": 0.3, **extra})
    seen = []
    booster, best = train({
        "params": params, "dtrain": matrix(x, y), "num_boost_round": rounds,
        "evals": [(matrix(valid_x, valid_y), "valid")],
        "on_round": lambda it, scores: seen.append((it, scores)),
    })
    assert best is None
    assert booster.objective == objective
    assert (booster.num_features, booster.num_outputs, booster.num_boosted_rounds) == (4, outputs, rounds)
    assert booster.num_trees == rounds * outputs
    assert booster.prediction_width == width
    assert [it for it, _ in seen] == list(range(rounds))
    # the validation score falls while the model learns
    first, last = seen[0][1][0][2], seen[-1][1][0][2]
    assert last < first

    value = booster.predict(matrix(valid_x), "value")
    assert value.dtype == np.float32
    assert value.shape == ((len(valid_y),) if width == 1 else (len(valid_y), width))
    if objective == "reg:squarederror":
        assert rmse(value, valid_y) < 0.5 * np.std(valid_y)
    elif objective == "binary:logistic":
        assert np.mean((value > 0.5) == (valid_y == 1)) > 0.85
    elif objective == "multi:softprob":
        np.testing.assert_allclose(value.sum(axis=1), 1, rtol=1e-5)
        assert np.mean(value.argmax(axis=1) == valid_y) > 0.7
    else:
        assert np.mean(value == valid_y) > 0.7


def test_minimal_request_and_mappings_whose_optional_lookups_raise():
    class Strict:
        """A mapping that raises for every key it does not hold."""

        def __init__(self, items):
            self.items = items

        def __getitem__(self, key):
            if key not in self.items:
                raise RuntimeError(key)
            return self.items[key]

    base = request(rounds=3)
    plain, _ = train(dict(base))
    strict, _ = train(Strict(base))
    nones, _ = train({**base, "early_stopping_rounds": None, "init_model": None, "obj": None,
                      "outputs": None, "custom_metric": None, "on_round": None})
    dm = matrix(regression(50, seed=3)[0])
    expected = plain.predict(dm, "value")
    for other in (strict, nones):
        np.testing.assert_array_equal(other.predict(dm, "value"), expected)


def _metric(**fields):
    return {"function": lambda p, l, w: 0.0, "name": "m", "maximize": False, **fields}


@pytest.mark.parametrize("change,outer,cause,cause_text", [
    (dict(params={}), "params", TypeError, "'dict' object cannot be converted to 'Params'"),
    (dict(dtrain=None), "dtrain", TypeError, "'NoneType' object cannot be converted to 'DMatrix'"),
    (dict(num_boost_round=-1), "num_boost_round", OverflowError, "can't convert negative int to unsigned"),
    (dict(num_boost_round=2.0), "num_boost_round", TypeError, "'float' object cannot be interpreted as an integer"),
    (dict(evals=None), "evals", TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
    (dict(evals="train"), "evals", TypeError, "Can't extract `str` to `Vec`"),
    (dict(evals=[["m", "x"]]), "evals", TypeError, "'list' object cannot be converted to 'PyTuple'"),
    (dict(evals=[(1, "a", 2)]), "evals", ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (dict(evals=[(1, "a")]), "evals", TypeError, "'int' object cannot be converted to 'DMatrix'"),
    (dict(early_stopping_rounds=-2), "early_stopping_rounds", OverflowError,
     "can't convert negative int to unsigned"),
    (dict(init_model="model"), "init_model", TypeError, "'str' object cannot be converted to 'Booster'"),
    (dict(outputs="3"), "outputs", TypeError, "'str' object cannot be interpreted as an integer"),
    (dict(custom_metric={"function": abs, "name": "m"}), "custom_metric", KeyError, "'maximize'"),
    (dict(custom_metric=_metric(name=3)), "custom_metric", TypeError, "failed to extract field MetricRequest.name"),
    (dict(custom_metric=_metric(maximize=1)), "custom_metric", TypeError,
     "failed to extract field MetricRequest.maximize"),
])
def test_request_fields_of_the_wrong_type(change, outer, cause, cause_text):
    r = request(**change)
    with pytest.raises(TypeError) as info:
        train(r)
    error = info.value
    assert type(error) is TypeError
    assert str(error) == f"failed to extract field TrainRequest.{outer}"
    assert type(error.__cause__) is cause
    assert str(error.__cause__) == cause_text
    assert notes(error) == ["while processing 'request'"]


def test_nested_metric_field_errors_keep_their_own_cause():
    with pytest.raises(TypeError) as info:
        train(request(custom_metric=_metric(maximize=1)))
    inner = info.value.__cause__
    assert str(inner.__cause__) == "'int' object cannot be converted to 'PyBool'"


def test_required_keys_propagate_the_lookup_error():
    r = request()
    del r["num_boost_round"]
    with pytest.raises(KeyError) as info:
        train(r)
    assert info.value.args == ("num_boost_round",)
    assert notes(info.value) == ["while processing 'request'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'request'"):
        train()


def test_zero_early_stopping_rounds_is_refused_before_training():
    calls = []
    with pytest.raises(VelmarindError) as info:
        train(request(early_stopping_rounds=0, on_round=lambda *a: calls.append(a)))
    assert str(info.value) == "invalid parameter `early_stopping_rounds`: must be greater than zero"
    assert type(info.value) is VelmarindError and calls == []


@pytest.mark.parametrize("objective,label,error,text", [
    ("reg:squarederror", None, VelmarindError, "empty dataset: train: dtrain has no labels"),
    ("binary:logistic", 3.0, InvalidDataError,
     "invalid labels in dataset `dtrain`: outside the objective's valid domain"),
])
def test_library_errors_are_mapped(objective, label, error, text):
    x, _ = regression(20)
    info = {} if label is None else {"label": np.full(20, label, np.float32)}
    with pytest.raises(error) as caught:
        train({"params": Params({"objective": objective}), "dtrain": DMatrix.dense(x, NAN, info),
               "num_boost_round": 2})
    assert type(caught.value) is error and str(caught.value) == text


# --- the per-round hook --------------------------------------------------------------

def test_on_round_scores_pair_sets_with_metrics_in_order():
    x, y = regression(150)
    a, b = regression(60, seed=5), regression(60, seed=6)
    seen = []
    train({
        "params": Params({"max_depth": 2, "eval_metric": ["rmse", "mae"]}),
        "dtrain": matrix(x, y), "num_boost_round": 3,
        "evals": [(matrix(*a), "first"), (matrix(*b), "second")],
        "on_round": lambda it, scores: seen.append((it, scores)),
    })
    assert [it for it, _ in seen] == [0, 1, 2]
    for _, scores in seen:
        assert isinstance(scores, list)
        assert [(s, m) for s, m, _ in scores] == [
            ("first", "rmse"), ("first", "mae"), ("second", "rmse"), ("second", "mae")]
        assert all(type(v) is float and v > 0 for _, _, v in scores)


def test_on_round_without_evaluation_sets_gets_empty_scores():
    seen = []
    train(request(rounds=2, on_round=lambda it, scores: seen.append((it, scores))))
    assert seen == [(0, []), (1, [])]


@pytest.mark.parametrize("answer,rounds", [
    (True, 1), (1, 1), ("stop", 1), (None, 5), (False, 5), (0, 5), ("", 5),
])
def test_a_truthy_on_round_answer_stops_after_that_round(answer, rounds):
    booster, _ = train(request(rounds=5, on_round=lambda it, scores: answer))
    assert booster.num_boosted_rounds == rounds


def test_an_on_round_exception_stops_training_and_is_raised():
    error = ValueError("round 3 failed")
    calls = []

    def on_round(iteration, scores):
        calls.append(iteration)
        if iteration == 3:
            raise error

    with pytest.raises(ValueError) as info:
        train(request(rounds=20, on_round=on_round))
    assert info.value is error
    assert calls == [0, 1, 2, 3]


def test_an_answer_whose_truth_value_raises_is_raised():
    class Undecided:
        def __bool__(self):
            raise ArithmeticError("no truth")

    with pytest.raises(ArithmeticError, match="no truth"):
        train(request(on_round=lambda *a: Undecided()))


def test_training_continues_a_model():
    first, _ = train(request(rounds=3))
    seen = []
    continued, _ = train(request(rounds=2, init_model=first, on_round=lambda it, s: seen.append(it)))
    assert seen == [3, 4]
    assert (first.num_boosted_rounds, continued.num_boosted_rounds) == (3, 5)
    dm = matrix(regression(30, seed=9)[0])
    np.testing.assert_array_equal(continued.slice(0, 3, 1).predict(dm, "margin"), first.predict(dm, "margin"))


# --- early stopping -------------------------------------------------------------

def test_early_stopping_reports_the_best_round():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(200, 4)).astype(np.float32)
    y = rng.normal(size=200).astype(np.float32)  # pure noise: validation error soon rises
    vx = rng.normal(size=(100, 4)).astype(np.float32)
    vy = rng.normal(size=100).astype(np.float32)
    history = []
    booster, best = train({
        "params": Params({"max_depth": 6, "eta": 0.5}), "dtrain": matrix(x, y),
        "num_boost_round": 200, "evals": [(matrix(vx, vy), "valid")],
        "early_stopping_rounds": 3,
        "on_round": lambda it, scores: history.append(scores[0][2]),
    })
    assert type(best) is float
    best_round = int(np.argmin(history))
    assert best == min(history)
    assert booster.best_iteration == best_round
    assert len(history) == best_round + 4 < 200
    assert booster.num_boosted_rounds == len(history)
    dm = matrix(vx)
    np.testing.assert_array_equal(booster.predict(dm, "value"),
                                  booster.predict(dm, "value", (0, best_round + 1)))


def test_early_stopping_follows_a_maximised_custom_metric():
    x, y = regression(200)
    vx, vy = regression(80, seed=11)
    seen = []

    def neg_rmse(preds, labels, weights):
        return -rmse(preds, labels)

    booster, best = train({
        "params": Params({"max_depth": 3}), "dtrain": matrix(x, y), "num_boost_round": 30,
        "evals": [(matrix(vx, vy), "valid")], "early_stopping_rounds": 2,
        "custom_metric": {"function": neg_rmse, "name": "neg_rmse", "maximize": True},
        "on_round": lambda it, scores: seen.append(scores),
    })
    assert [m for _, m, _ in seen[0]] == ["rmse", "neg_rmse"]
    assert best == max(s[1][2] for s in seen)
    np.testing.assert_allclose([s[1][2] for s in seen], [-s[0][2] for s in seen], rtol=1e-6)


# --- custom objectives --------------------------------------------------------------

def test_custom_squared_error_matches_the_built_in_objective():
    x, y = regression(150)
    dtrain = matrix(x, y)
    seen = []

    def squared_error(preds):
        seen.append((preds.dtype, preds.shape))
        return (preds - y).astype(np.float32), np.ones_like(preds)

    params = Params({"max_depth": 3, "base_score": 0.25})
    custom, _ = train({"params": params, "dtrain": dtrain, "num_boost_round": 5, "obj": squared_error})
    builtin, _ = train({"params": params, "dtrain": dtrain, "num_boost_round": 5})
    assert seen == [(np.float32, (150,))] * 5
    assert custom.objective == "custom"
    assert custom.base_margins == [0.25]
    dm = matrix(regression(40, seed=3)[0])
    np.testing.assert_array_equal(custom.predict(dm, "margin"), builtin.predict(dm, "margin"))
    assert params.to_dict() == Params({"max_depth": 3, "base_score": 0.25}).to_dict()


def test_custom_objective_with_several_outputs_sees_a_matrix():
    x, y = regression(90)
    shapes = []

    def obj(preds):
        shapes.append(preds.shape)
        grad = (preds - y[:, None]).astype(np.float32).ravel()
        return grad, np.ones_like(grad)

    booster, _ = train({"params": Params({"max_depth": 2}), "dtrain": matrix(x, y), "num_boost_round": 2,
                        "obj": obj, "outputs": 3})
    assert shapes == [(90, 3), (90, 3)]
    assert booster.num_outputs == 3 and booster.base_margins == [0.0, 0.0, 0.0]
    assert booster.predict(matrix(x[:5]), "margin").shape == (5, 3)


@pytest.mark.parametrize("shape", ["matrix", "flat", "column-major matrix flattened"])
def test_custom_objective_with_several_outputs_returns_any_shape_in_c_order(shape):
    x, y = regression(90)
    targets = np.stack([y, -y, 2 * y], axis=1).astype(np.float32)

    def obj(preds):
        grad = (preds - targets).astype(np.float32)  # the (rows, 3) shape it was given
        if shape == "flat":
            grad = grad.ravel()
        elif shape == "column-major matrix flattened":  # C order of a (3, rows) array: not what was asked
            grad = np.ascontiguousarray(grad.T)
        return grad, np.ones_like(grad)

    booster, _ = train({"params": Params({"max_depth": 2}), "dtrain": matrix(x, targets), "num_boost_round": 3,
                        "obj": obj, "outputs": 3})
    flat, _ = train({"params": Params({"max_depth": 2}), "dtrain": matrix(x, targets), "num_boost_round": 3,
                     "obj": lambda p: ((p - targets).astype(np.float32).ravel(), np.ones(p.size, np.float32)),
                     "outputs": 3})
    same = np.array_equal(booster.predict(matrix(x), "margin"), flat.predict(matrix(x), "margin"))
    assert same == (shape != "column-major matrix flattened")


@pytest.mark.parametrize("grad_shape,hess_shape,counts", [
    ((60, 2), (60, 3), (120, 180)),
    ((60, 3, 1), (2, 60), (180, 120)),
    ((0,), (60, 2), (0, 120)),
])
def test_custom_objective_counts_values_whatever_their_shape(grad_shape, hess_shape, counts):
    def obj(preds):
        return np.zeros(grad_shape, np.float32), np.ones(hess_shape, np.float32)

    with pytest.raises(VelmarindError) as info:
        train(request(rows=60, rounds=3, obj=obj, outputs=2))
    assert str(info.value) == (f"the custom objective returned {counts[0]} gradients and {counts[1]} hessians "
                               "for 120 predictions")


def test_custom_objective_conversion_errors_name_the_array():
    def obj(preds):
        return np.zeros_like(preds), np.ones(preds.shape, np.float64)

    with pytest.raises(TypeError) as info:
        train(request(rows=60, rounds=3, obj=obj))
    assert str(info.value) == "type mismatch: from=float64, to=float32"
    assert notes(info.value) == ["expected a C-contiguous float32 array, got an array of dtype float64 and shape [60]",
                                 "while processing 'hess'"]


@pytest.mark.parametrize("result,error,text", [
    (lambda p: ([0.0] * len(p), [1.0] * len(p)), TypeError, "object cannot be converted to 'PyArray<T, D>'"),
    (lambda p: (np.zeros(len(p), np.float64), np.ones(len(p), np.float32)), TypeError, "type mismatch"),
    (lambda p: [np.zeros_like(p), np.ones_like(p)], TypeError, "'list' object cannot be converted to 'PyTuple'"),
    (lambda p: (np.zeros_like(p),), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    (lambda p: (np.zeros(len(p) * 2, np.float32)[::2], np.ones_like(p)), TypeError,
     "grad must be a C-contiguous array"),
    (lambda p: (np.zeros(len(p) - 1, np.float32), np.ones(len(p) + 1, np.float32)), VelmarindError,
     "the custom objective returned 59 gradients and 61 hessians for 60 predictions"),
    (lambda p: 1 / 0, ZeroDivisionError, "division by zero"),
])
def test_custom_objective_failures_stop_training_and_are_raised(result, error, text):
    calls = []

    def obj(preds):
        calls.append(1)
        return result(preds)

    with pytest.raises(error) as info:
        train(request(rows=60, rounds=10, obj=obj))
    assert text in str(info.value)
    assert len(calls) == 1


NONFINITE = "invalid gradients: the custom objective returned a non-finite gradient or hessian for prediction "


@pytest.mark.parametrize("outputs,bad_grad,bad_hess,first", [
    (1, {7: NAN}, {}, 7),
    (1, {0: math.inf}, {}, 0),
    (1, {}, {59: NAN}, 59),
    (1, {}, {3: -math.inf}, 3),
    (1, {10: NAN}, {5: math.inf}, 5),  # the first bad row counts, whichever array
    (3, {100: NAN}, {}, 100),  # a flat index into the (rows * outputs) arrays
])
def test_a_non_finite_custom_gradient_stops_training(outputs, bad_grad, bad_hess, first):
    calls = []

    def obj(preds):
        calls.append(1)
        grad = np.zeros(preds.size, np.float32)
        hess = np.ones(preds.size, np.float32)
        for i, v in bad_grad.items():
            grad[i] = v
        for i, v in bad_hess.items():
            hess[i] = v
        return grad, hess

    with pytest.raises(InvalidDataError) as info:
        train(request(rows=60, rounds=10, obj=obj, outputs=outputs))
    assert str(info.value) == NONFINITE + str(first)
    assert len(calls) == 1


OVERFLOW = "invalid labels: training produced non-finite leaf values in tree {}; check eta, the labels and the weights"


def _overflowing(params, label=None, weight=None, obj=None, init_model=None, targets=1):
    x, y = regression(200)
    if label is not None:
        y = np.asarray(label(y), np.float32)
    if targets > 1:
        y = np.stack([y] * targets, axis=1)
    info = {} if weight is None else {"weight": np.full(200, weight, np.float32)}
    r = {"params": Params(params), "dtrain": matrix(x, y, **info), "num_boost_round": 5}
    if obj is not None:
        r["obj"] = obj
    if init_model is not None:
        r["init_model"] = init_model(x, y)
    return train(r)


def _huge_first_label(y):
    y = np.abs(y)
    y[0] = 3e38
    return y


def _pushing_gradient(preds):
    # Finite leaves whose sum overflows the margins by the second round.
    return np.full(preds.shape, -3e38, np.float32), np.ones(preds.shape, np.float32)


def _refreshing(x, y):
    return train({"params": Params({"max_depth": 2}), "dtrain": matrix(x, y), "num_boost_round": 5})[0]


def _budget_with_huge_weights():
    x, y = regression(200)
    return _native.train_with_budget(Params({}), matrix(x, y, weight=np.full(200, 3e38, np.float32)), 1.0)


def _online_update_with_huge_labels():
    x, y = regression(200)
    model = _native.OnlineModel.train(Params({"objective": "count:poisson", "max_depth": 2, "max_delta_step": 0}),
                                      matrix(x, np.abs(y)), 3, _native.OnlineParams.approximate(0.5))
    model.update(matrix(x[:50], np.full(50, 3.4e38, np.float32)), np.array([], np.int64))


@pytest.mark.parametrize("call,tree", [
    (lambda: _overflowing({"eta": 1e30}), 1),
    (lambda: _overflowing({"eta": 1e30, "tree_method": "exact"}), 1),
    (lambda: _overflowing({"eta": 1e30, "linear_tree": True}), 1),
    (lambda: _overflowing({"eta": 1e30, "num_parallel_tree": 3}), 3),
    (lambda: _overflowing({"eta": 1e30, "booster": "dart", "rate_drop": 0.5}), 1),
    (lambda: _overflowing({"eta": 1e30, "multi_strategy": "multi_output_tree"}, targets=2), 1),
    (lambda: _overflowing({"eta": 1e30, "booster": "ebm"}), 1),
    (lambda: _overflowing({"objective": "dist:normal"}, label=_huge_first_label), 1),
    (lambda: _overflowing({"objective": "count:poisson"}, label=_huge_first_label), 0),
    (lambda: _overflowing({}, weight=3e38), 0),
    (lambda: _overflowing({"booster": "ebm"}, weight=3e38), 0),
    # Leaves that stay finite while the margins they add up to do not.
    (lambda: _overflowing({"eta": 1.0, "max_depth": 1}, obj=_pushing_gradient), 1),
    (lambda: _overflowing({"eta": 1.0, "max_depth": 1, "booster": "dart", "rate_drop": 0.5, "one_drop": True},
                          obj=_pushing_gradient), 3),
    (lambda: _overflowing({"max_depth": 2, "process_type": "update"}, weight=3e38, init_model=_refreshing), 0),
    (_budget_with_huge_weights, 0),
    (_online_update_with_huge_labels, 1),
])
def test_numeric_overflow_is_refused_about_the_inputs(call, tree):
    with pytest.raises(InvalidDataError) as info:
        call()
    assert str(info.value) == OVERFLOW.format(tree)


@pytest.mark.parametrize("params,label,round_", [
    ({"booster": "gblinear", "eta": 1e30}, None, 0),
    ({"booster": "gblinear", "objective": "dist:normal"}, _huge_first_label, 0),
])
def test_linear_booster_overflow_is_refused_about_the_inputs(params, label, round_):
    with pytest.raises(InvalidDataError) as info:
        _overflowing(params, label=label)
    assert str(info.value) == ("invalid labels: training produced non-finite linear weights in round "
                               f"{round_}; check eta, the labels and the weights")


# --- custom metrics -----------------------------------------------------------------

def test_custom_metric_receives_predictions_labels_and_weights():
    x, y = regression(80)
    w = np.linspace(0.5, 1.5, 80).astype(np.float32)
    calls = []

    def metric(preds, labels, weights):
        calls.append((preds.dtype, preds.shape, labels.dtype, labels.shape,
                      None if weights is None else (weights.dtype, weights.shape)))
        np.testing.assert_array_equal(labels, y)
        return 1.5 if weights is None else np.float64(2.5)

    seen = []
    train({"params": Params({"max_depth": 2}), "dtrain": matrix(x, y), "num_boost_round": 2,
           "evals": [(matrix(x, y, weight=w), "weighted"), (matrix(x, y), "plain")],
           "custom_metric": {"function": metric, "name": "mine", "maximize": False},
           "on_round": lambda it, scores: seen.append([(s, m, v) for s, m, v in scores if m == "mine"])})
    assert calls[0] == (np.float32, (80,), np.float32, (80,), (np.float32, (80,)))
    assert calls[1] == (np.float32, (80,), np.float32, (80,), None)
    assert seen[0] == [("weighted", "mine", 2.5), ("plain", "mine", 1.5)]


def test_custom_metric_of_a_multiclass_model_sees_one_row_per_example():
    x, y = multiclass(90)
    shapes = []

    def metric(preds, labels, weights):
        shapes.append((preds.shape, labels.shape))
        return 0

    train({"params": Params({"objective": "multi:softprob", "num_class": 3, "max_depth": 2}),
           "dtrain": matrix(x, y), "num_boost_round": 1, "evals": [(matrix(x, y), "t")],
           "custom_metric": {"function": metric, "name": "m", "maximize": False}})
    assert shapes == [((90, 3), (90,))]


@pytest.mark.parametrize("value,error", [
    ("bad", TypeError), (None, TypeError), (lambda: 1 / 0, ZeroDivisionError),
])
def test_custom_metric_failures_stop_training_and_are_raised(value, error):
    calls = []

    def metric(preds, labels, weights):
        calls.append(1)
        return value() if callable(value) else value

    with pytest.raises(error):
        train(request(rounds=10, evals=[(request()["dtrain"], "t")],
                      custom_metric={"function": metric, "name": "m", "maximize": False}))
    assert calls == [1]


def test_custom_metric_accepts_numbers_and_objects_with_float():
    class Score:
        def __float__(self):
            return 0.75

    for value, expected in [(3, 3.0), (Score(), 0.75), (np.float32(0.5), 0.5)]:
        seen = []
        train(request(rounds=1, evals=[(request()["dtrain"], "t")],
                      custom_metric={"function": lambda p, l, w: value, "name": "m", "maximize": False},
                      on_round=lambda it, s: seen.append(s[-1][2])))
        assert seen == [expected]
        assert not math.isnan(seen[0])


@pytest.mark.parametrize("extra", [
    {"booster": "dart", "rate_drop": 0.3, "skip_drop": 0.2},
    {"booster": "dart", "one_drop": True},
    {"sampling_method": "gradient_based", "subsample": 0.4},
    {"sampling_method": "gradient_based", "subsample": 0.4, "tree_method": "approx"},
])
def test_dart_and_gradient_based_sampling_learn(extra):
    x, y = regression(rows=2000)
    valid_x, valid_y = regression(rows=500, seed=7)
    params = Params({"max_depth": 3, "eta": 0.3, "seed": 5, **extra})
    request = {"params": params, "dtrain": matrix(x, y), "num_boost_round": 20}
    booster, _ = train(request)
    assert rmse(booster.predict(matrix(valid_x), "value"), valid_y) < 0.5 * np.std(valid_y)
    # The same request trains the same model again.
    again, _ = train({**request, "params": Params({"max_depth": 3, "eta": 0.3, "seed": 5, **extra})})
    assert again.save("binary") == booster.save("binary")
    if extra.get("booster") == "dart":
        # Dropped and new trees carry weights below 1; the prediction is the
        # weighted sum of the trees.
        base = booster.base_margins[0]
        margins = booster.predict(matrix(valid_x), "margin")
        per_round = sum(booster.predict(matrix(valid_x), "margin", (i, i + 1)) - base for i in range(20))
        np.testing.assert_allclose(margins, base + per_round, atol=1e-4)


@pytest.mark.parametrize("extra", [
    {"eta": 0.5},
    {"eta": 0.5, "boulevard_dropout": 0.3, "boulevard_truncation": 3.0, "subsample": 0.8},
    {"eta": 1.0, "num_parallel_tree": 3},
])
def test_boulevard_learns_and_keeps_its_record(extra):
    x, y = regression(rows=2000)
    valid_x, valid_y = regression(rows=500, seed=7)
    params = Params({"booster": "boulevard", "max_depth": 3, "seed": 5, **extra})
    booster, _ = train({"params": params, "dtrain": matrix(x, y), "num_boost_round": 30})
    assert rmse(booster.predict(matrix(valid_x), "value"), valid_y) < 0.5 * np.std(valid_y)
    for format in ("binary", "json"):
        loaded = _native.Booster.load(booster.save(format), format)
        np.testing.assert_array_equal(loaded.predict(matrix(valid_x), "value"),
                                      booster.predict(matrix(valid_x), "value"))
