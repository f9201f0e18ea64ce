"""The DMatrix class: building from NumPy arrays, metadata, row selection."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velmarind import _native
from velmarind._exceptions import InvalidDataError, VelmarindError

DMatrix = _native.DMatrix
NAN = float("nan")


def f32(values):
    return np.asarray(values, dtype=np.float32)


def i64(values):
    return np.asarray(values, dtype=np.int64)


def grid(rows=3, cols=2):
    return np.arange(rows * cols, dtype=np.float32).reshape(rows, cols)


def notes(error):
    return getattr(error, "__notes__", [])


# --- the class ---------------------------------------------------------------

def test_class_identity_and_docs():
    assert DMatrix.__module__ == "velmarind._velmarind"
    assert DMatrix.__qualname__ == "DMatrix"
    assert DMatrix.__doc__ == ("An immutable velmarind dataset: features plus labels, weights, margins,\n"
                               "groups and feature types. Build a changed copy with `with_info`.")
    assert DMatrix.dense.__text_signature__ == "(data, missing, info)"
    assert DMatrix.csr.__text_signature__ == "(csr, n_cols, info)"
    assert DMatrix.with_info.__text_signature__ == "($self, info)"
    assert DMatrix.select_rows.__text_signature__ == "($self, rows)"
    assert DMatrix.group.__doc__ == "Query-group sizes, if any."
    assert DMatrix.categorical.__doc__ == "Indices of the categorical columns."
    with pytest.raises(TypeError):
        DMatrix()
    with pytest.raises(TypeError):
        type("Sub", (DMatrix,), {})


def test_arguments_by_name():
    m = DMatrix.dense(info=None, missing=NAN, data=grid())
    assert (m.num_row, m.num_col) == (3, 2)
    s = DMatrix.csr(csr=(i64([0, 1]), i64([0]), f32([1])), n_cols=4, info={})
    assert (s.num_row, s.num_col) == (1, 4)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'info'"):
        DMatrix.dense(grid(), NAN)


# --- dense ----------------------------------------------------------------------

DENSE_EXPECTED = "expected a C-contiguous float32 array with 2 dimensions, got "


@pytest.mark.parametrize("data,message,came", [
    (grid().astype(np.float64), "type mismatch: from=float64, to=float32",
     "an array of dtype float64 and shape [3, 2]"),
    (grid().astype(">f4"), "type mismatch: from=>f4, to=float32", "an array of dtype >f4 and shape [3, 2]"),
    (f32([1, 2, 3]), "dimensionality mismatch: from=1, to=2", "an array of dtype float32 and shape [3]"),
    ([[1.0, 2.0]], "'list' object cannot be converted to 'PyArray<T, D>'", "an object of type 'list'"),
])
def test_dense_refuses_other_arrays_without_casting(data, message, came):
    with pytest.raises(TypeError) as info:
        DMatrix.dense(data, NAN, None)
    assert str(info.value) == message
    assert notes(info.value) == [DENSE_EXPECTED + came, "while processing 'data'"]


@pytest.mark.parametrize("data,shape", [
    (np.asfortranarray(grid(3, 2)), "[3, 2]"),
    (grid(4, 4)[:, ::2], "[4, 2]"),
])
def test_dense_refuses_non_contiguous_input(data, shape):
    with pytest.raises(TypeError) as info:
        DMatrix.dense(data, NAN, None)
    assert str(info.value) == "data must be a C-contiguous array"
    came = f"an array of dtype float32 and shape {shape} that is not C-contiguous"
    assert notes(info.value) == [DENSE_EXPECTED + came]


def test_dense_refuses_misaligned_input():
    raw = np.zeros(7 * 4 + 1, dtype=np.uint8)
    data = np.frombuffer(raw.data, dtype=np.float32, count=6, offset=1).reshape(3, 2)
    assert data.flags.c_contiguous and not data.flags.aligned
    with pytest.raises(TypeError) as info:
        DMatrix.dense(data, NAN, None)
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    assert notes(info.value) == [DENSE_EXPECTED + "an array of dtype float32 and shape [3, 2] that is misaligned"]


def test_no_refusal_text_spans_lines():
    for data in [grid().astype(np.float64), f32([1, 2, 3]), [[1.0]], np.asfortranarray(grid(3, 2))]:
        with pytest.raises(TypeError) as info:
            DMatrix.dense(data, NAN, None)
        assert "\n" not in str(info.value)
        assert not any("\n" in note for note in notes(info.value))


@pytest.mark.parametrize("values,missing,accepted", [
    ([1, NAN], NAN, True),              # NaN is missing under a NaN sentinel
    ([1, math.inf], NAN, False),
    ([1, NAN], -999, False),            # and refused under any other
    ([1, -999], -999, True),
    ([1, math.inf], math.inf, True),
    ([1, math.inf], 1e300, True),       # the sentinel rounds to +inf
    ([1, math.inf], 3.4028235677973366e38, True),   # halfway above the largest f32: ties to +inf
    ([1, math.inf], 3.4028235e38, False),           # rounds to the largest f32
    ([1, -math.inf], math.inf, False),
])
def test_dense_non_finite_values(values, missing, accepted):
    data = f32([values])
    if accepted:
        assert DMatrix.dense(data, missing, None).num_col == 2
    else:
        with pytest.raises(InvalidDataError, match="^invalid data: non-missing feature values must be finite$"):
            DMatrix.dense(data, missing, None)


def test_dense_missing_must_be_a_number():
    with pytest.raises(TypeError) as info:
        DMatrix.dense(grid(), "nan", None)
    assert "while processing 'missing'" in notes(info.value)


def test_dense_zero_rows():
    with pytest.raises(VelmarindError, match="^empty dataset: from_dense: zero rows or columns$"):
        DMatrix.dense(np.zeros((0, 3), np.float32), NAN, None)


def test_dense_copies_the_input():
    data = grid()
    m = DMatrix.dense(data, NAN, {"label": f32([1, 2, 3])})
    data[:] = np.inf
    assert m.select_rows(i64([0])).num_row == 1  # the copy stays valid


# --- csr ------------------------------------------------------------------------

def test_csr_builds_a_sparse_matrix():
    m = DMatrix.csr((i64([0, 2, 3]), i64([3, 1, 0]), f32([0, 5, 6])), 4, {"label": f32([1, 0])})
    assert (m.num_row, m.num_col) == (2, 4)
    assert m.label.tolist() == [1, 0]


@pytest.mark.parametrize("arrays,cls,text", [
    ((i64([0, -1]), i64([0]), f32([1])), InvalidDataError, "invalid csr indptr: negative entry -1"),
    ((i64([0, 1]), i64([-3]), f32([1])), InvalidDataError, "invalid csr indices: negative entry -3"),
    ((i64([0, 1]), i64([2**32]), f32([1])), InvalidDataError,
     "invalid csr indices: column 4294967296 does not fit in 32 bits"),
    ((i64([0, 1]), i64([7]), f32([1])), VelmarindError, "feature index 7 out of bounds (num_features = 4)"),
    ((i64([0, 2]), i64([1, 1]), f32([1, 2])), InvalidDataError, "invalid csr indices: duplicate column 1 in row 0"),
    ((i64([0, 1]), i64([0]), f32([np.nan])), InvalidDataError,
     "invalid csr values: stored feature values must be finite"),
    ((i64([0]), i64([]), f32([])), VelmarindError, "empty dataset: from_csr: zero rows or columns"),
    ((i64([]), i64([]), f32([])), VelmarindError, "empty dataset: from_csr: empty indptr"),
])
def test_csr_refusals(arrays, cls, text):
    with pytest.raises(cls) as info:
        DMatrix.csr(arrays, 4, None)
    assert str(info.value) == text
    assert type(info.value) is cls


@pytest.mark.parametrize("csr", [
    [i64([0, 1]), i64([0]), f32([1])],
    (i64([0, 1]), i64([0])),
    (i64([0, 1]), i64([0]).astype(np.int32), f32([1])),
    (i64([0, 1]), i64([0]), f32([1]).astype(np.float64)),
])
def test_csr_argument_conversion(csr):
    with pytest.raises((TypeError, ValueError)) as info:
        DMatrix.csr(csr, 4, None)
    assert "while processing 'csr'" in notes(info.value)


def test_csr_contiguity_names_the_array():
    with pytest.raises(TypeError) as info:
        DMatrix.csr((i64([0, 2]), i64([0, 9, 1, 9])[::2], f32([1, 2])), 4, None)
    assert str(info.value) == "indices must be a C-contiguous array"
    assert notes(info.value) == ["expected a C-contiguous int64 array with 1 dimension, "
                                 "got an array of dtype int64 and shape [2] that is not C-contiguous"]


@pytest.mark.parametrize("position,array,message,expected", [
    (1, i64([0]).astype(np.int32), "type mismatch: from=int32, to=int64",
     "expected a C-contiguous int64 array with 1 dimension, got an array of dtype int32 and shape [1]"),
    (2, f32([[1]]), "dimensionality mismatch: from=2, to=1",
     "expected a C-contiguous float32 array with 1 dimension, got an array of dtype float32 and shape [1, 1]"),
])
def test_csr_conversion_notes_say_what_was_expected(position, array, message, expected):
    csr = [i64([0, 1]), i64([0]), f32([1])]
    csr[position] = array
    with pytest.raises(TypeError) as info:
        DMatrix.csr(tuple(csr), 4, None)
    assert str(info.value) == message
    assert notes(info.value) == [expected, "while processing 'csr'"]


def test_field_conversion_notes_ride_on_the_cause():
    with pytest.raises(TypeError) as info:
        DMatrix.dense(grid(), NAN, {"weight": np.ones(3)})
    assert str(info.value) == "failed to extract field Info.weight"
    assert notes(info.value) == ["while processing 'info'"]
    cause = info.value.__cause__
    assert str(cause) == "type mismatch: from=float64, to=float32"
    assert notes(cause) == ["expected a C-contiguous float32 array with 1 dimension, "
                            "got an array of dtype float64 and shape [3]"]


@pytest.mark.parametrize("n_cols", [2 ** 62, 2 ** 63, 2 ** 64 - 1])
def test_csr_with_more_columns_than_memory_says_what_it_could_not_allocate(n_cols):
    with pytest.raises(MemoryError) as info:
        DMatrix.csr((i64([0, 1]), i64([0]), f32([1])), n_cols, None)
    assert str(info.value) == f"cannot allocate the feature types of {n_cols} columns"


def test_csr_n_cols_must_be_non_negative():
    with pytest.raises(OverflowError) as info:
        DMatrix.csr((i64([0, 1]), i64([0]), f32([1])), -1, None)
    assert "while processing 'n_cols'" in notes(info.value)


# --- info ---------------------------------------------------------------------

@pytest.mark.parametrize("info", [None, {}, {"labels": f32([1, 2, 3])}, [1, 2], 5])
def test_absent_metadata(info):
    m = DMatrix.dense(grid(), NAN, info)
    assert m.label is None and m.weight is None and m.base_margin is None
    assert m.label_lower_bound is None and m.label_upper_bound is None
    assert m.feature_weights is None and m.group is None
    assert m.categorical == []


def test_none_values_and_failing_lookups_are_absent():
    class Lookup:
        def __getitem__(self, key):
            if key == "label":
                return None
            if key == "weight":
                raise RuntimeError("no weights here")
            raise KeyError(key)

    m = DMatrix.dense(grid(), NAN, Lookup())
    assert m.label is None and m.weight is None


def test_labels_keep_their_shape():
    one = DMatrix.dense(grid(), NAN, {"label": f32([1, 2, 3])})
    assert one.label.shape == (3,) and one.label.dtype == np.float32
    three = DMatrix.dense(grid(), NAN, {"label": np.arange(9, dtype=np.float32).reshape(3, 3)})
    assert three.label.shape == (3, 3)
    assert three.label.tolist() == [[0, 1, 2], [3, 4, 5], [6, 7, 8]]


@pytest.mark.parametrize("key,value,text", [
    ("label", np.zeros((1, 3, 1), np.float32), "label must be 1-D or 2-D, got shape [1, 3, 1]"),
    ("label", np.ones((), np.float32), "label must be 1-D or 2-D, got shape []"),
    ("base_margin", np.zeros((2, 3, 4), np.float32), "base_margin must be 1-D or 2-D, got shape [2, 3, 4]"),
    ("base_margin", np.zeros((2, 3, 4), np.float32)[:, :, ::2], "base_margin must be 1-D or 2-D, got shape [2, 3, 2]"),
])
def test_vector_or_matrix_dimensions(key, value, text):
    with pytest.raises(VelmarindError) as info:
        DMatrix.dense(grid(), NAN, {key: value})
    assert str(info.value) == text


def test_non_contiguous_label_is_a_layout_error():
    label = np.zeros((3, 4), np.float32)[:, ::2]
    with pytest.raises(TypeError) as info:
        DMatrix.dense(grid(), NAN, {"label": label})
    assert str(info.value) == "label must be a C-contiguous array"


@pytest.mark.parametrize("key,value", [
    ("label", [1.0, 2.0, 3.0]),
    ("weight", np.ones(3)),
    ("weight", np.ones((3, 1), np.float32)),
    ("base_margin", np.ones(3, np.int64)),
    ("group", "123"),
    ("group", [1, -2]),
    ("group", 3),
    ("label_bounds", [f32([0, 0, 0]), f32([1, 1, 1])]),
    ("label_bounds", (f32([0, 0, 0]),)),
    ("feature_weights", np.ones(2, np.float64)),
    ("categorical", [0.5]),
])
def test_info_value_of_the_wrong_kind(key, value):
    with pytest.raises(TypeError) as info:
        DMatrix.dense(grid(), NAN, {key: value})
    assert str(info.value) == f"failed to extract field Info.{key}"
    assert info.value.__cause__ is not None
    assert "while processing 'info'" in notes(info.value)


def test_group_weights_are_spread_over_their_rows():
    m = DMatrix.dense(grid(5, 1), NAN, {"group": [2, 3], "weight": f32([0.5, 2])})
    assert m.weight.tolist() == [0.5, 0.5, 2, 2, 2]
    assert m.group == [2, 3]
    # As many groups as rows: the weights are per row.
    n = DMatrix.dense(grid(3, 1), NAN, {"group": (1, 1, 1), "weight": f32([1, 2, 3])})
    assert n.weight.tolist() == [1, 2, 3]
    # Groups already attached count for a later with_info.
    w = m.with_info({"weight": f32([4, 1])})
    assert w.weight.tolist() == [4, 4, 1, 1, 1]


def test_categorical_columns():
    m = DMatrix.dense(grid(3, 3), NAN, {"categorical": [0, 0, 2]})
    assert m.categorical == [0, 2]
    with pytest.raises(InvalidDataError) as info:
        DMatrix.dense(grid(3, 3), NAN, {"categorical": [3]})
    assert str(info.value) == "invalid feature_types: categorical column 3 is out of range for 3 columns"
    with pytest.raises(InvalidDataError) as info:
        DMatrix.dense(f32([[0, 2.5]]), NAN, {"categorical": [1]})
    assert str(info.value) == "invalid categorical feature: feature 1 contains invalid category value 2.5"


def test_all_metadata_reads_back_as_copies():
    info = {
        "label": f32([1, 0, 1]),
        "weight": f32([1, 2, 3]),
        "base_margin": np.arange(6, dtype=np.float32).reshape(3, 2),
        "label_bounds": (f32([0, 1, -np.inf]), f32([1, np.inf, 2])),
        "feature_weights": f32([0.5, 1]),
        "categorical": [1],
    }
    m = DMatrix.dense(f32([[0.5, 1], [2, 0], [3, 2]]), NAN, info)
    assert m.weight.tolist() == [1, 2, 3]
    assert m.base_margin.shape == (3, 2)
    assert m.label_lower_bound.tolist() == [0, 1, -np.inf]
    assert m.label_upper_bound.tolist() == [1, np.inf, 2]
    assert m.feature_weights.tolist() == [0.5, 1]
    assert m.categorical == [1]
    first = m.weight
    assert first.flags.writeable and not first.flags.owndata
    first[:] = 0
    assert m.weight.tolist() == [1, 2, 3]
    info["weight"][:] = 9
    assert m.weight.tolist() == [1, 2, 3]


@pytest.mark.parametrize("info,cls,text", [
    ({"label": f32([1, 2])}, VelmarindError, "dimension mismatch: labels (expected 3, got 2)"),
    ({"label": f32([1, np.inf, 2])}, InvalidDataError, "invalid labels: all labels must be finite"),
    ({"weight": f32([0, 0, 0])}, InvalidDataError, "invalid weights: at least one weight must be positive"),
    ({"group": [1, 1]}, VelmarindError, "dimension mismatch: group sizes sum (expected 3, got 2)"),
    ({"group": []}, InvalidDataError,
     "invalid group_sizes: groups must be non-empty and every group must contain a row"),
    ({"base_margin": f32([1, 2])}, InvalidDataError,
     "invalid base_margin: length must be a non-zero multiple of n_rows"),
    ({"label_bounds": (f32([0, np.nan, 0]), f32([1, 1, 1]))}, InvalidDataError,
     "invalid label_lower_bound: label bounds must not be NaN"),
    ({"feature_weights": f32([-1, 1])}, InvalidDataError,
     "invalid feature_weights: feature weights must be finite and non-negative"),
    # Attached in a fixed order: the categorical check comes before labels.
    ({"label": f32([1, 2]), "categorical": [9]}, InvalidDataError,
     "invalid feature_types: categorical column 9 is out of range for 2 columns"),
])
def test_metadata_refusals(info, cls, text):
    with pytest.raises(cls) as error:
        DMatrix.dense(grid(), NAN, info)
    assert str(error.value) == text


# --- with_info ----------------------------------------------------------------

def test_with_info_replaces_only_the_given_fields():
    m = DMatrix.dense(grid(5, 2), NAN, {
        "label": f32([0, 1, 2, 3, 4]), "group": [2, 3], "weight": f32([1, 2]), "categorical": [1]})
    n = m.with_info({"label": f32([9, 9, 9, 9, 9])})
    assert n.label.tolist() == [9] * 5
    assert n.weight.tolist() == [1, 1, 2, 2, 2]
    assert n.group == [2, 3] and n.categorical == [1]
    assert m.label.tolist() == [0, 1, 2, 3, 4]
    assert m.with_info({"categorical": []}).categorical == []


# --- select_rows --------------------------------------------------------------

def test_select_rows_keeps_whole_groups():
    m = DMatrix.dense(grid(5, 1), NAN, {"label": f32([0, 1, 2, 3, 4]), "group": [2, 3]})
    s = m.select_rows(i64([2, 3, 4, 0, 1]))
    assert s.group == [3, 2]
    assert s.label.tolist() == [2, 3, 4, 0, 1]
    with pytest.raises(VelmarindError) as info:
        m.select_rows(i64([0, 1, 2]))
    assert str(info.value) == (
        "invalid parameter `rows`: rows split query group 1 (rows 2..5), reorder it, or interleave it with "
        "other rows; select whole groups, each group's rows together and in row order")


@pytest.mark.parametrize("rows", [[-1], [3], [0, 5]])
def test_select_rows_index_range(rows):
    m = DMatrix.dense(grid(), NAN, None)
    with pytest.raises(VelmarindError) as info:
        m.select_rows(i64(rows))
    bad = next(r for r in rows if r < 0 or r >= 3)
    assert str(info.value) == f"row index {bad} is out of range for 3 rows"
    assert type(info.value) is VelmarindError


def test_select_rows_empty_and_wrong_arrays():
    m = DMatrix.dense(grid(), NAN, None)
    with pytest.raises(VelmarindError, match="^empty dataset: from_dense: zero rows or columns$"):
        m.select_rows(i64([]))
    c = DMatrix.csr((i64([0, 1]), i64([0]), f32([1])), 2, None)
    with pytest.raises(VelmarindError, match="^empty dataset: from_csr: zero rows or columns$"):
        c.select_rows(i64([]))
    with pytest.raises(TypeError) as info:
        m.select_rows(i64([0, 1, 2, 0])[::2])
    assert str(info.value) == "rows must be a C-contiguous array"
    with pytest.raises(TypeError) as info:
        m.select_rows(np.array([0], dtype=np.int32))
    assert "while processing 'rows'" in notes(info.value)
    assert m.select_rows(np.array([1], dtype=np.longlong)).num_row == 1


# --- result arrays ----------------------------------------------------------

def test_first_numpy_use_from_many_threads():
    # A fresh process: eight threads race to the first array conversion.
    code = textwrap.dedent("""
        import threading
        import numpy as np
        from velmarind import _native
        results = []
        def work(i):
            m = _native.DMatrix.dense(np.full((4, 2), i, np.float32), float("nan"),
                                      {"label": np.full(4, i, np.float32)})
            results.append((i, m.label.tolist(), m.select_rows(np.array([3], np.int64)).num_row))
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(results) == [(i, [float(i)] * 4, 1) for i in range(8)], results
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.fixture
def testing():
    # The test-only module exists in development builds only.
    return pytest.importorskip("_native_testing")


@pytest.mark.parametrize("kind", ["float32", "float64", "int32", "int64", "bool"])
def test_results_take_over_the_vector(testing, kind):
    a = testing.to_numpy(kind, 6, (2, 3))
    assert a.dtype == np.dtype(kind) and a.shape == (2, 3)
    assert a.flags.c_contiguous and a.flags.writeable and not a.flags.owndata
    assert a.base is not None
    expected = [[0, 1, 0], [1, 0, 1]] if kind == "bool" else [[0, 1, 2], [3, 4, 5]]
    assert a.tolist() == expected
    view = a[1]
    del a
    assert view.tolist() == expected[1]


def test_empty_result(testing):
    a = testing.to_numpy("float32", 0, (0,))
    assert a.shape == (0,) and a.dtype == np.float32


@pytest.mark.parametrize("n,shape", [(6, (4, 2)), (6, (5,)), (6, (2**62, 2**62)), (6, ())])
def test_result_shape_mismatch(testing, n, shape):
    with pytest.raises(VelmarindError, match="^unexpected result shape: "):
        testing.to_numpy("float32", n, shape)


@pytest.mark.parametrize("kind", ["float32", "float64"])
def test_intervals(testing, kind):
    a = testing.intervals(kind, [(1, 2), (3, 4)])
    assert a.dtype == np.dtype(kind) and a.shape == (2, 2)
    assert a.tolist() == [[1, 2], [3, 4]]
