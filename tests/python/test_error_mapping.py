"""Library errors reach Python as the package's exception classes."""

import errno

import numpy as np
import pytest

import velmarind
from velmarind import _exceptions as exc

testing = pytest.importorskip("_native_testing")

ERROR_CASES = [
    ("dimension_mismatch", exc.VelmarindError,
     "dimension mismatch: labels length (expected 100, got 99)"),
    ("invalid_parameter", exc.VelmarindError, "invalid parameter `eta`: must be > 0, got -1"),
    ("invalid_data", exc.InvalidDataError, "invalid labels in dataset `dtrain`: must be finite"),
    ("incompatible_model", exc.IncompatibleModelError,
     "incompatible model for `labels`: has 3 columns"),
    ("empty_dataset", exc.VelmarindError, "empty dataset: no rows"),
    ("feature_out_of_bounds", exc.VelmarindError,
     "feature index 7 out of bounds (num_features = 5)"),
    ("unknown_name", exc.VelmarindError, "unknown parameter `etaa` (did you mean `eta`?)"),
    ("parse_error", exc.VelmarindError, "parse error at line 3: bad line"),
    ("model_format", exc.ModelFormatError, "model format error: truncated section"),
    ("gpu_backend", exc.VelmarindError, "GPU backend error: no adapter"),
    ("json", exc.ModelFormatError, "expected value at line 1 column 5"),
]


@pytest.mark.parametrize("kind,cls,text", ERROR_CASES)
def test_variant_maps_to_class_with_display_text(kind, cls, text):
    with pytest.raises(cls) as info:
        testing.raise_error(kind)
    assert type(info.value) is cls
    assert info.value.args == (text,)


@pytest.mark.parametrize("code,cls", [
    (errno.ENOENT, FileNotFoundError),
    (errno.EACCES, PermissionError),
    (errno.EEXIST, FileExistsError),
    (errno.EISDIR, IsADirectoryError),
    (errno.ENOTDIR, NotADirectoryError),
    (errno.EPIPE, BrokenPipeError),
    (errno.EINTR, InterruptedError),
    (errno.EIO, OSError),
])
def test_io_errors_map_to_the_os_error_family(code, cls):
    with pytest.raises(OSError) as info:
        testing.raise_io_error(code)
    assert type(info.value) is cls
    assert len(info.value.args) == 1
    assert info.value.args[0].endswith(f"(os error {code})")
    assert info.value.errno is None


def test_out_of_memory_is_memory_error():
    with pytest.raises(MemoryError):
        testing.raise_allocation_failure()
    with pytest.raises(MemoryError):
        testing.raise_io_error(errno.ENOMEM)


def _matrix(info=None):
    return velmarind.DMatrix.dense(np.ones((4, 2), np.float32), float("nan"), info)


# A sequence's length is read before its items: one beyond memory is a
# named MemoryError, not the panic exception of a reserve past max_size.
@pytest.mark.parametrize("make, text", [
    pytest.param(lambda: _matrix({"group": range(2**62)}), "cannot allocate a list of 4611686018427387904 items",
                 id="info"),
    pytest.param(lambda: velmarind.train({"params": velmarind.Params({}), "num_boost_round": 1,
                                          "dtrain": _matrix({"label": np.ones(4, np.float32)}),
                                          "evals": range(2**62)}),
                 "cannot allocate a list of 4611686018427387904 evaluation sets", id="evals"),
])
def test_sequences_beyond_memory_raise_named_memory_error(make, text):
    with pytest.raises(MemoryError) as info:
        make()
    assert str(info.value) == text


def test_invariant_failure_is_the_panic_exception():
    with pytest.raises(BaseException) as info:
        testing.raise_panic("the training thread panicked")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "PanicException"
    assert info.value.args == ("the training thread panicked",)


@pytest.mark.parametrize("name", ["binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm"])
def test_model_format_names(name):
    assert testing.model_format_named(name) == name


@pytest.mark.parametrize("name,shown", [
    ("JSON", '"JSON"'),
    (" json", '" json"'),
    ("a\"b", '"a\\"b"'),
    ("tab\there", '"tab\\there"'),
    ("", '""'),
])
def test_unknown_model_format_is_value_error(name, shown):
    with pytest.raises(ValueError) as info:
        testing.model_format_named(name)
    assert str(info.value) == (
        f"unknown model format {shown}; expected \"binary\", \"json\", \"xgboost-json\", "
        f"\"xgboost-ubjson\" or (to load) \"lightgbm\"")


def test_argument_errors_use_interpreter_wording():
    with pytest.raises(TypeError, match=r"model_format_named\(\) missing 1 required positional argument: 'name'"):
        testing.model_format_named()
    with pytest.raises(TypeError, match="unexpected keyword argument 'nam'"):
        testing.model_format_named(nam="json")
    with pytest.raises(TypeError) as info:
        testing.model_format_named(5)
    assert "while processing 'name'" in getattr(info.value, "__notes__", [])
