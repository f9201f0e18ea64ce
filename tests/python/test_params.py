"""The Params class: a flat mapping of training parameters, validated."""

import collections
import collections.abc
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import VelmarindError

Params = _native.Params


def refused(mapping, cls=VelmarindError):
    with pytest.raises(cls) as info:
        Params(mapping)
    assert type(info.value) is cls
    return str(info.value)


def test_class_identity_and_docs():
    assert Params.__module__ == "velmarind._velmarind"
    assert Params.__doc__ == "Validated training parameters."
    assert Params.__text_signature__ == "(params)"
    assert Params.to_dict.__doc__ == (
        "Every setting under its canonical XGBoost name, as\n`TrainingParams::to_xgboost` gives it.")


def test_subclass_instances():
    class Mine(Params):
        pass

    p = Mine({"eta": 0.25})
    assert type(p) is Mine
    assert p.to_dict()["eta"] == 0.25


def test_empty_mapping_gives_the_defaults():
    d = Params({}).to_dict()
    assert list(d) == sorted(d)
    assert d["objective"] == "reg:squarederror"
    assert d["scale_pos_weight"] == 1.0
    assert d["eta"] == 0.3 and d["max_depth"] == 6 and d["nthread"] == 0
    assert d["eval_metric"] == [] and d["monotone_constraints"] == []
    for key in ["base_score", "max_delta_step", "bagging_by_query", "langevin",
                "model_shrink_rate", "learning_rate"]:
        assert key not in d
    assert type(d["max_depth"]) is int and type(d["extra_trees"]) is bool


ROUND_TRIPS = [
    {"objective": "multi:softprob", "num_class": 3, "eval_metric": ["mlogloss", "merror"]},
    {"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9], "max_delta_step": 0},
    {"booster": "dart", "rate_drop": 0.2, "one_drop": True, "seed": 7},
    {"booster": "ebm", "ebm_early_stopping_rounds": 5, "ebm_bag_fraction": 0.8},
    {"booster": "boulevard", "boulevard_truncation": 3.0},
    {"langevin": True, "diffusion_temperature": 50.0},
    {"objective": "rank:ndcg", "bagging_by_query": True, "subsample": 0.5,
     "eval_metric": "ndcg@10"},
    {"objective": "binary:logistic", "pos_bagging_fraction": 0.4, "use_quantized_grad": True},
    {"objective": "dist:gamma", "dist_split_direction": "all",
     "multi_strategy": "multi_output_tree", "eval_metric": ["nll", "crps"]},
    {"monotone_constraints": "(1,-1,0)", "interaction_constraints": "[[0, 1], [2]]"},
]


@pytest.mark.parametrize("mapping", ROUND_TRIPS)
def test_to_dict_round_trips(mapping):
    first = Params(mapping).to_dict()
    assert Params(first).to_dict() == first


def test_aliases_become_canonical_names():
    d = Params({"learning_rate": 0.1, "reg_lambda": 2, "n_jobs": 4, "random_state": 3}).to_dict()
    assert (d["eta"], d["lambda"], d["nthread"], d["seed"]) == (0.1, 2.0, 4, 3)


def test_mapping_check():
    assert refused([("eta", 0.1)], TypeError) == "params must be a mapping, got list"
    assert refused(None, TypeError) == "params must be a mapping, got NoneType"
    with pytest.raises(TypeError):
        Params()

    class Plain(collections.abc.Mapping):
        def __init__(self, data):
            self.data = data

        def __getitem__(self, key):
            return self.data[key]

        def __iter__(self):
            return iter(self.data)

        def __len__(self):
            return len(self.data)

    assert Params(Plain({"eta": 0.5})).to_dict()["eta"] == 0.5
    assert Params(types.MappingProxyType({"max_depth": 3})).to_dict()["max_depth"] == 3
    assert Params(collections.OrderedDict(eta=0.2)).to_dict()["eta"] == 0.2


def test_instance_check_failure_goes_to_the_unraisable_hook():
    # collections.abc.Mapping is looked up once per process, so the check
    # runs in a fresh interpreter whose Mapping refuses every instance test.
    code = textwrap.dedent("""
        import collections.abc, sys

        class Meta(type):
            def __instancecheck__(cls, obj):
                raise RuntimeError("broken check")

        collections.abc.Mapping = Meta("Mapping", (), {})
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.exc_type.__name__, type(u.object).__name__))

        class Odd:
            pass

        from velmarind import _native
        try:
            _native.Params(Odd())
        except TypeError as e:
            print(e)
        print(seen)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ))
    assert out.stdout.splitlines() == [
        "params must be a mapping, got Odd", "[('RuntimeError', 'Odd')]"], out.stderr


def test_items_must_be_pairs():
    class BadItems(dict):
        def items(self):
            return [("eta", 0.1, 2)]

    class BadItems2(dict):
        def items(self):
            return [["eta", 0.1]]

    class Raising(dict):
        def items(self):
            raise KeyError("boom")

    with pytest.raises(ValueError, match="length 2"):
        Params(BadItems())
    with pytest.raises(TypeError):
        Params(BadItems2())
    with pytest.raises(KeyError):
        Params(Raising())


PYTHON_REFUSALS = [
    ({1: 0.1}, TypeError, "parameter names must be str, got 1"),
    ({"eta": 0.1, b"x": 1}, TypeError, "parameter names must be str, got b'x'"),
    ({"missing": float("nan")}, VelmarindError,
     "`missing` is not a training parameter: pass it to DMatrix(data, missing=...)"),
    ({"missing": 0, "nonsense": {}}, VelmarindError,
     "`missing` is not a training parameter: pass it to DMatrix(data, missing=...)"),
    ({"eta": float("nan")}, VelmarindError, "parameter `eta` must be finite, got NaN"),
    ({"eta": float("inf")}, VelmarindError, "parameter `eta` must be finite, got inf"),
    ({"eta": -float("inf")}, VelmarindError, "parameter `eta` must be finite, got -inf"),
    ({"seed": 2**64}, VelmarindError,
     "parameter `seed`: 18446744073709551616 does not fit in 64 bits"),
    ({"seed": -2**63 - 1}, VelmarindError,
     "parameter `seed`: -9223372036854775809 does not fit in 64 bits"),
    ({"eta": {"a": 1}}, TypeError, "parameter `eta` has unsupported type dict"),
    ({"eta": {1, 2}}, TypeError, "parameter `eta` has unsupported type set"),
    ({"eval_metric": ["auc", object()]}, TypeError,
     "parameter `eval_metric` has unsupported type object"),
    ({"device": "cuda:1"}, VelmarindError,
     "invalid parameter `device`: `cuda:1` is unavailable: this library has no CUDA backend "
     "(its devices are `cpu`, `wgpu` and `metal`)"),
    ({"device": "gpu", "eta": -1}, VelmarindError,
     "invalid parameter `device`: `cuda` is unavailable: this library has no CUDA backend "
     "(its devices are `cpu`, `wgpu` and `metal`)"),
]


@pytest.mark.parametrize("mapping,cls,text", PYTHON_REFUSALS)
def test_python_side_refusals(mapping, cls, text):
    assert refused(mapping, cls) == text


def test_integers_fit_signed_or_unsigned_64_bits():
    # 2**63 converts to an unsigned integer and goes on to the key schema.
    assert Params({"seed": 2**63}).to_dict()["seed"] == 2**63
    assert refused({"max_depth": -1}) == (
        "invalid parameter `max_depth`: invalid value: integer `-1`, expected u64")


LIBRARY_REFUSALS = [
    ({"eta": 0.1, "learning_rate": 0.2}, "invalid parameter `eta`: is set twice (through an alias)"),
    ({"Eta": 0.1}, "unknown parameter `Eta` (did you mean `eta`?)"),
    ({"max_dept": 3}, "unknown parameter `max_dept` (did you mean `max_depth`?)"),
    ({"alpah": 1}, "unknown parameter `alpah`"),
    ({"max_depth": 6.0}, "invalid parameter `max_depth`: invalid type: floating point `6.0`, "
                         "expected u64"),
    ({"seed": "7"}, "invalid parameter `seed`: invalid type: string \"7\", expected u64"),
    ({"eta": None}, "invalid parameter `eta`: invalid type: null, expected f64"),
    ({"one_drop": 1, "booster": "dart"},
     "invalid parameter `one_drop`: invalid type: integer `1`, expected a boolean"),
    ({"booster": "GBTREE"}, "invalid parameter `booster`: unknown variant `GBTREE`, expected one "
                            "of `gbtree`, `dart`, `gblinear`, `boulevard`, `ebm`"),
    ({"device": "tpu"}, "invalid parameter `device`: unknown variant `tpu`, expected one of "
                        "`cpu`, `metal`, `wgpu`, `cuda`, `cuda:<ordinal>`, `gpu`, `gpu:<ordinal>`"),
    ({"monotone_constraints": [1, 2]},
     "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"),
    ({"monotone_constraints": "(1,x)"},
     "invalid parameter `monotone_constraints`: bad entry `x` in \"(1,x)\""),
    ({"interaction_constraints": [0, 1]}, "invalid parameter `interaction_constraints`: invalid "
                                          "type: integer `0`, expected a sequence"),
    ({"objective": "reg:foo"}, "unknown objective `reg:foo`"),
    ({"num_class": 3}, "invalid parameter `num_class`: applies only to `multi:softmax` and "
                       "`multi:softprob`; nothing reads it with objective `reg:squarederror`"),
    ({"eval_metric": "ndcg@0"},
     "invalid parameter `eval_metric`: `ndcg@0`: the `@k` cutoff must be a positive integer"),
    ({"eval_metric": "auc,rmse"}, "unknown metric `auc,rmse`"),
    ({"rate_drop": 0}, "invalid parameter `rate_drop`: applies only with `booster=dart`"),
    ({"eta": 0}, "invalid parameter `eta`: must be > 0, got 0"),
    ({"subsample": 0}, "invalid parameter `subsample`: must be > 0"),
    ({"grow_policy": "symmetric", "max_depth": 0},
     "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got no limit"),
    ({"device": "metal", "tree_method": "approx"},
     "invalid parameter `device`: `metal` requires `tree_method = hist` (or `auto`)"),
    ({"langevin": True, "booster": "dart"},
     "invalid parameter `langevin`: requires `booster = gbtree`"),
    ({"max_cat_to_onehot": 4.0}, "invalid parameter `max_cat_to_onehot`: is only implemented "
                                 "as 4, got 4.0"),
    ({"max_cat_to_onehot": "4"}, "invalid parameter `max_cat_to_onehot`: is only implemented "
                                 "as 4, got \"4\""),
    ({"max_cat_threshold": 32}, "invalid parameter `max_cat_threshold`: is only implemented "
                                "as 64, got 32"),
    ({"updater": "shotgun"}, "invalid parameter `updater`: is only implemented as "
                             "\"coord_descent\", got \"shotgun\""),
    ({"updater": "coord_descent"}, "invalid parameter `updater`: `coord_descent` is gblinear's "
                                   "updater; tree boosters take no `updater`"),
    ({"feature_selector": "cyclic", "lambdarank_pair_method": "topk"},
     "invalid parameter `feature_selector`: is gblinear's coordinate selection; tree boosters "
     "take no `feature_selector`"),
    ({"lambdarank_pair_method": "topk", "objective": "rank:xendcg"},
     "invalid parameter `lambdarank_pair_method`: applies only to the LambdaMART `rank:*` "
     "objectives"),
    ({"updater": "coord_descent", "booster": "gblinear", "eta": -1},
     "invalid parameter `eta`: must be > 0, got -1"),
]


@pytest.mark.parametrize("mapping,text", LIBRARY_REFUSALS)
def test_library_refusals(mapping, text):
    assert refused(mapping) == text


def test_tolerated_keys_at_their_value_set_nothing():
    d = Params({"updater": "coord_descent", "feature_selector": "cyclic",
                "booster": "gblinear", "max_cat_to_onehot": 4, "max_cat_threshold": 64}).to_dict()
    assert d["booster"] == "gblinear"
    assert "updater" not in d and "max_cat_to_onehot" not in d
    Params({"lambdarank_pair_method": "topk", "objective": "rank:map"})


def test_numpy_values_convert_through_tolist():
    d = Params({"eta": np.float32(0.5), "max_depth": np.int64(3), "extra_trees": np.bool_(True),
                "quantile_alpha": np.array([0.25, 0.75]), "objective": "reg:quantileerror",
                "interaction_constraints": np.array([[0, 1], [2, 3]])}).to_dict()
    assert d["eta"] == 0.5 and d["max_depth"] == 3 and d["extra_trees"] is True
    assert d["quantile_alpha"] == [0.25, 0.75]
    assert d["interaction_constraints"] == [[0, 1], [2, 3]]


def test_bool_is_never_an_integer():
    assert refused({"max_depth": True}) == (
        "invalid parameter `max_depth`: invalid type: boolean `true`, expected u64")


def test_tuples_and_subclasses():
    class F(float):
        pass

    class S(str):
        pass

    d = Params({"eta": F(0.25), "objective": S("reg:gamma"),
                "monotone_constraints": (1, 0)}).to_dict()
    assert d["eta"] == 0.25 and d["objective"] == "reg:gamma"
    assert d["monotone_constraints"] == [1, 0]


def test_tolist_edge_cases():
    class Same:
        def tolist(self):
            return self

    class Raises:
        def tolist(self):
            raise ZeroDivisionError

    class BadAttr:
        def __getattr__(self, name):
            raise ValueError(name)

    assert refused({"eta": Same()}, TypeError) == "parameter `eta` has unsupported type Same"
    with pytest.raises(ZeroDivisionError):
        Params({"eta": Raises()})
    with pytest.raises(ValueError):
        Params({"eta": BadAttr()})


def test_string_that_is_not_utf8_passes_the_encoding_error_on():
    with pytest.raises(UnicodeEncodeError):
        Params({"objective": "\udcff"})


def test_self_containing_list_raises_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        Params({"eval_metric": loop})


def test_nesting_is_capped_at_the_json_depth():
    deep = 0
    for _ in range(127):
        deep = [deep]
    # Up to 128 nested lists pass conversion and fail only on the key's form.
    assert "invalid parameter `interaction_constraints`" in refused(
        {"interaction_constraints": deep})
    assert "invalid parameter `interaction_constraints`" in refused(
        {"interaction_constraints": [deep]})
    with pytest.raises(RecursionError):
        Params({"interaction_constraints": [[deep]]})


def test_list_shrinking_during_conversion_stops_the_walk():
    values = [0.6, 0.9]

    class Shrinks:
        def tolist(self):
            values.pop()
            return 0.5

    values.insert(0, Shrinks())
    d = Params({"objective": "reg:quantileerror", "quantile_alpha": values}).to_dict()
    assert d["quantile_alpha"] == [0.5, 0.6]


def test_custom_objective_name_check_is_not_reachable_from_mappings():
    # A mapping can only name built-in objectives; custom losses come with
    # training requests.
    assert refused({"objective": "custom"}) == "unknown objective `custom`"
