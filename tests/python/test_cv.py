"""Folds and cross-validation from Python: `k_fold`, `forward_chaining`,
`purged_forward`, `cv` and `cv_refit` with their request mapping."""

import math

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
Params = _native.Params
NAN = float("nan")


def regression(rows=150, cols=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (2 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def categorical(rows=150, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3)).astype(np.float32)
    x[:, 0] = rng.integers(0, 8, size=rows)
    y = (0.5 * x[:, 0] + x[:, 1]).astype(np.float32)
    return DMatrix.dense(x, NAN, {"label": y, "categorical": [0]})


def request(rows=150, rounds=4, nfold=3, **extra):
    x, y = regression(rows)
    r = {
        "params": Params({"max_depth": 3}),
        "dtrain": DMatrix.dense(x, NAN, {"label": y}),
        "num_boost_round": rounds,
        "folds": _native.k_fold(rows, nfold, 0),
    }
    r.update(extra)
    return r


def encoder(**extra):
    settings = dict(prior_weight=1.0, prior=None, permutations=1, seed=0, target="regression")
    settings.update(extra)
    return _native.OrderedTargetEncoder(**settings)


# ---------------------------------------------------------------------------
# Folds


def test_k_fold_pairs_of_int64_arrays_covering_every_row_once():
    folds = _native.k_fold(10, 3, 7)
    assert len(folds) == 3
    assert [len(test) for _, test in folds] == [4, 3, 3]
    for train, test in folds:
        assert train.dtype == np.int64 and test.dtype == np.int64
        assert train.ndim == 1 and test.ndim == 1
        assert sorted(np.concatenate([train, test]).tolist()) == list(range(10))
    assert sorted(np.concatenate([t for _, t in folds]).tolist()) == list(range(10))
    again = _native.k_fold(n_rows=10, nfold=3, seed=7)
    assert all((a[1] == b[1]).all() for a, b in zip(folds, again))


def test_forward_chaining_and_purged_forward():
    folds = _native.forward_chaining(10, 3, 0)
    assert [t.tolist() for _, t in folds] == [[4, 5], [6, 7], [8, 9]]
    assert folds[0][0].tolist() == [0, 1, 2, 3]
    assert _native.forward_chaining(10, 3, 3)[0][0].tolist() == [0]
    decision = np.arange(10, dtype=np.int64)
    purged = _native.purged_forward(decision, decision + 1, 0.5, 2, 0)
    assert [(a.tolist(), b.tolist()) for a, b in purged] == [
        ([0, 1, 2, 3, 4], [5, 6]), ([0, 1, 2, 3, 4, 5, 6], [7, 8, 9])]


@pytest.mark.parametrize("call, message", [
    (lambda: _native.k_fold(10, 1, 0), "invalid parameter `nfold`: must be >= 2"),
    (lambda: _native.k_fold(2, 3, 0), "invalid parameter `nfold`: more folds than rows"),
    (lambda: _native.forward_chaining(10, 3, 4),
     "invalid parameter `gap`: a gap of 4 rows leaves the first fold no training rows"),
    (lambda: _native.purged_forward(np.arange(3), np.arange(3), 2.0, 1, 0),
     "invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got 2 and 1"),
])
def test_fold_refusals(call, message):
    with pytest.raises(VelmarindError) as e:
        call()
    assert str(e.value) == message


def test_fold_arguments():
    with pytest.raises(TypeError) as e:
        _native.purged_forward(np.arange(20, dtype=np.int64)[::2], np.arange(10), 0.5, 1, 0)
    assert str(e.value) == "decision_at must be a C-contiguous array"
    with pytest.raises(OverflowError) as e:
        _native.k_fold(-1, 2, 0)
    assert "while processing 'n_rows'" in e.value.__notes__


# Lists of terabytes, refused before any is written, with what they are.
TIMES = np.arange(10**6, dtype=np.int64)


@pytest.mark.parametrize("make, text", [
    pytest.param(lambda: _native.k_fold(10**6, 10**6, 0),
                 "cannot allocate the row lists of 1000000 folds over 1000000 rows", id="k_fold"),
    pytest.param(lambda: _native.k_fold(2**62, 4, 0),
                 "cannot allocate the row lists of 4 folds over 4611686018427387904 rows", id="k_fold-rows"),
    pytest.param(lambda: _native.forward_chaining(2**40, 2**40 - 1, 0),
                 "cannot allocate the row lists of 1099511627775 folds over 1099511627776 rows",
                 id="forward_chaining"),
    pytest.param(lambda: _native.purged_forward(TIMES, TIMES, 0.5, 5 * 10**5, 0),
                 "cannot allocate the row lists of 500000 folds over 1000000 rows", id="purged_forward"),
])
def test_fold_lists_beyond_memory_raise_memory_error(make, text):
    with pytest.raises(MemoryError) as e:
        make()
    assert str(e.value) == text


# ---------------------------------------------------------------------------
# cv and cv_refit


# A list's length is read before its items: one beyond memory is refused
# at once, named.
@pytest.mark.parametrize("function, change, text", [
    pytest.param(_native.cv, {"folds": range(2**62)}, "cannot allocate a list of 4611686018427387904 folds",
                 id="folds"),
    pytest.param(_native.cv, {"folds": [([0], [1]), (range(2**62), [0])]},
                 "cannot allocate the 4611686018427387904 training rows of fold 1", id="training"),
    pytest.param(_native.cv_refit, {"folds": [([0], range(2**55))]},
                 "cannot allocate the 36028797018963968 test rows of fold 0", id="test"),
    pytest.param(_native.cv, {"target_stats": (encoder(), range(2**62))},
                 "cannot allocate a list of 4611686018427387904 items", id="target_stats"),
])
def test_lists_of_a_request_beyond_memory_raise_memory_error(function, change, text):
    with pytest.raises(MemoryError) as e:
        function(request(**change))
    assert str(e.value) == text


def test_cv_history_one_tuple_per_metric():
    r = request(params=Params({"max_depth": 3, "eval_metric": ["rmse", "mae"]}))
    history = _native.cv(r)
    assert [h[0] for h in history] == ["rmse", "mae"]
    for name, means, stds in history:
        assert len(means) == len(stds) == 4
        assert all(isinstance(v, float) for v in means + stds)
        assert means[-1] < means[0]


def test_cv_folds_from_any_sequences_match_arrays():
    r = request()
    as_lists = [(list(map(int, a)), tuple(int(v) for v in b)) for a, b in r["folds"]]
    assert _native.cv(r) == _native.cv(dict(r, folds=as_lists))


def test_cv_request_errors():
    r = request()
    del r["folds"]
    with pytest.raises(KeyError):
        _native.cv(r)
    with pytest.raises(TypeError) as e:
        _native.cv(request(folds="0123"))
    assert str(e.value) == "failed to extract field CvRequest.folds"
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(TypeError) as e:
        _native.cv(request(folds=[([0, -1], [2])]))
    assert str(e.value) == "failed to extract field CvRequest.folds"
    with pytest.raises(TypeError) as e:
        _native.cv(request(target_stats=(encoder(), "0")))
    assert str(e.value) == "failed to extract field CvRequest.target_stats"
    with pytest.raises(TypeError) as e:
        _native.cv(request(init_model=3))
    assert str(e.value) == "failed to extract field CvRequest.init_model"


def test_cv_optional_keys_that_fail_to_look_up_are_absent():
    class Picky(dict):
        def __getitem__(self, key):
            if key == "early_stopping_rounds":
                raise RuntimeError("no")
            return super().__getitem__(key)

    r = Picky(request(target_stats_label=None, init_model=None))
    assert len(_native.cv(r)[0][1]) == 4


def test_cv_early_stopping_rounds_zero_refused_before_any_fold():
    r = request(folds=[([0], [200])], early_stopping_rounds=0)
    with pytest.raises(VelmarindError) as e:
        _native.cv(r)
    assert str(e.value) == "invalid parameter `early_stopping_rounds`: must be greater than zero"


def test_cv_library_checks_reach_python():
    with pytest.raises(VelmarindError) as e:
        _native.cv(request(folds=[]))
    assert str(e.value) == "invalid parameter `folds`: no folds"
    with pytest.raises(VelmarindError) as e:
        _native.cv(request(folds=[([0, 1], [150])]))
    assert str(e.value) == "invalid parameter `folds`: fold 0: test row 150 is out of bounds for 150 rows"
    with pytest.raises(VelmarindError) as e:
        _native.cv(request(target_stats_label=np.zeros(150, dtype=np.float32)))
    assert str(e.value) == ("invalid parameter `target_stats_label`: needs target_stats: "
                            "it is the target the encoder is fitted on")


def test_cv_refit_returns_four_items():
    history, booster, rounds, fitted = _native.cv_refit(request(rounds=30, early_stopping_rounds=2))
    assert isinstance(booster, _native.Booster)
    assert rounds == len(history[0][1]) == booster.num_boosted_rounds
    assert fitted is None

    d = categorical()
    r = {"params": Params({"max_depth": 2}), "dtrain": d, "num_boost_round": 3,
         "folds": _native.k_fold(150, 3, 1), "target_stats": (encoder(), [0])}
    history, booster, rounds, fitted = _native.cv_refit(r)
    assert isinstance(fitted, _native.FittedTargetEncoder)
    assert fitted.columns == [0]
    assert rounds == 3 == booster.num_boosted_rounds


def test_cv_target_stats_label_must_be_contiguous_float32():
    d = categorical()
    base = {"params": Params({}), "dtrain": d, "num_boost_round": 2, "folds": _native.k_fold(150, 3, 1),
            "target_stats": (encoder(), [0])}
    with pytest.raises(TypeError) as e:
        _native.cv(dict(base, target_stats_label=np.zeros(300, dtype=np.float32)[::2]))
    assert str(e.value) == "target_stats_label must be a C-contiguous array"
    with pytest.raises(TypeError) as e:
        _native.cv(dict(base, target_stats_label=np.zeros(150)))
    assert str(e.value) == "failed to extract field CvRequest.target_stats_label"
    labels = np.ones(150, dtype=np.float32)
    labels[3] = NAN
    with pytest.raises(InvalidDataError) as e:
        _native.cv(dict(base, target_stats_label=labels))
    assert str(e.value) == "invalid labels: ordered target statistics need finite labels"


def test_cv_accepts_an_encoder_subclass_and_copies_its_settings():
    class Mine(_native.OrderedTargetEncoder):
        pass

    d = categorical()
    base = {"params": Params({}), "dtrain": d, "num_boost_round": 2, "folds": _native.k_fold(150, 3, 1)}
    plain = _native.cv(dict(base, target_stats=(encoder(seed=4), [0])))
    mine = Mine(prior_weight=1.0, prior=None, permutations=1, seed=4, target="regression")
    assert _native.cv(dict(base, target_stats=(mine, [0]))) == plain


def test_cv_keeps_its_objects_alive_when_the_mapping_changes():
    # The last lookup empties the mapping: the matrix, parameters, encoder
    # and label array read before it lose their last other reference.
    class Emptying(dict):
        def __getitem__(self, key):
            value = super().__getitem__(key)
            if key == "init_model":
                self.clear()
            return value

    d = categorical(rows=3000)
    labels = np.linspace(0, 1, 3000, dtype=np.float32)
    expected = _native.cv({"params": Params({}), "dtrain": d, "num_boost_round": 5,
                           "folds": _native.k_fold(3000, 3, 1), "target_stats": (encoder(), [0]),
                           "target_stats_label": labels.copy()})
    r = Emptying(params=Params({}), dtrain=d, num_boost_round=5, folds=_native.k_fold(3000, 3, 1),
                 target_stats=(encoder(), [0]), target_stats_label=labels, init_model=None)
    del d, labels
    assert _native.cv(r) == expected
    assert r == {}
