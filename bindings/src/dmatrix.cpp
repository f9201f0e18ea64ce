/*
 * Exposes `data::DMatrix` to Python as the immutable type `velmarind._velmarind.DMatrix`. The
 * static constructors `dense` and `csr` parse their arguments and read the `info` mapping into an
 * `Info` that holds array views. They turn it into `InfoSlices` spans, build the matrix and attach
 * the metadata with `apply`, either on the calling thread or on the pool. `with_info` and
 * `select_rows` derive a new matrix from an existing one. The properties copy the stored fields
 * out into new numpy arrays or lists. `from_object`, `from_argument` and `argument` let other
 * wrappers accept a DMatrix argument.
 */
#include "dmatrix.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "error/error.h"
#include "errors.h"
#include "numpy.h"
#include "released.h"

namespace velmarind::bindings::dmatrix {

namespace {

using numpy::ANY_DIMS;
using numpy::ArrayView;

// The object owns the heap-allocated matrix through `wrap_owning` and frees it in `dealloc`.
struct DMatrixObject {
  PyObject_HEAD data::DMatrix* matrix;
};

data::DMatrix& matrix_of(PyObject* self) { return *reinterpret_cast<DMatrixObject*>(self)->matrix; }

// ---------------------------------------------------------------------------
// Argument conversions

// The metadata mapping, read key by key in a fixed order.
struct Info {
  // Each field is engaged only when its key is present in the mapping. The views keep the
  // underlying arrays referenced for as long as the `Info` lives.
  std::optional<ArrayView<float, ANY_DIMS>> label;
  std::optional<ArrayView<float, 1>> weight;
  std::optional<ArrayView<float, ANY_DIMS>> base_margin;
  std::optional<std::vector<std::size_t>> group;
  std::optional<std::pair<ArrayView<float, 1>, ArrayView<float, 1>>> label_bounds;
  std::optional<ArrayView<float, 1>> feature_weights;
  std::optional<std::vector<std::size_t>> categorical;
};

// An absent key leaves `out` empty. A conversion failure is reported as the field `key` of `Info`.
template <class T, class Convert>
void read_field(PyObject* info, const char* key, std::optional<T>& out, Convert convert) {
  Ref value = optional_item(info, key);
  if (!value) return;
  convert_field("Info", key, [&] { out.emplace(convert(value.get())); });
}

Info to_info(PyObject* obj) {
  Info info;
  read_field(obj, "label", info.label, numpy::extract<float, ANY_DIMS>);
  read_field(obj, "weight", info.weight, numpy::extract<float, 1>);
  read_field(obj, "base_margin", info.base_margin, numpy::extract<float, ANY_DIMS>);
  read_field(obj, "group", info.group, size_list);
  // `label_bounds` must be a 2-tuple of 1-d float arrays, lower first and upper second.
  read_field(obj, "label_bounds", info.label_bounds, [](PyObject* v) {
    expect_tuple(v, 2);
    auto lower = numpy::extract<float, 1>(PyTuple_GetItem(v, 0));
    auto upper = numpy::extract<float, 1>(PyTuple_GetItem(v, 1));
    return std::make_pair(std::move(lower), std::move(upper));
  });
  read_field(obj, "feature_weights", info.feature_weights, numpy::extract<float, 1>);
  read_field(obj, "categorical", info.categorical, size_list);
  return info;
}

// The metadata as views read in place from the arrays of an Info, which
// must outlive them.
struct InfoSlices {
  // The label keeps the whole pair returned by `row_major_vector_or_matrix`, and both parts go to
  // `with_label_matrix`. `base_margin` keeps only the span.
  std::optional<std::pair<std::span<const float>, std::size_t>> label;
  std::optional<std::span<const float>> base_margin;
  std::optional<std::pair<std::span<const float>, std::span<const float>>> label_bounds;
  std::optional<std::span<const float>> weight;
  std::optional<std::span<const float>> feature_weights;
  // Both pointers point into the `Info` and are null when the key was absent.
  const std::vector<std::size_t>* group = nullptr;
  const std::vector<std::size_t>* categorical = nullptr;
};

// Must run while `info` is alive. Layout errors from `row_major` are named after the matrix field,
// for example `label_lower_bound`.
InfoSlices slices(const Info& info) {
  InfoSlices s;
  if (info.label) s.label = numpy::row_major_vector_or_matrix(*info.label, "label");
  if (info.base_margin) s.base_margin = numpy::row_major_vector_or_matrix(*info.base_margin, "base_margin").first;
  if (info.label_bounds) {
    auto lower = numpy::row_major(info.label_bounds->first, "label_lower_bound");
    auto upper = numpy::row_major(info.label_bounds->second, "label_upper_bound");
    s.label_bounds.emplace(lower, upper);
  }
  if (info.weight) s.weight = numpy::row_major(*info.weight, "weight");
  if (info.feature_weights) s.feature_weights = numpy::row_major(*info.feature_weights, "feature_weights");
  if (info.group) s.group = &*info.group;
  if (info.categorical) s.categorical = &*info.categorical;
  return s;
}

// Attaches the metadata in its fixed order; groups come before weights so
// that per-group weights can be recognised.
data::DMatrix apply(data::DMatrix m, const InfoSlices& s) {
  // Type code 1 marks a categorical column and 0 any other column. For example, 3 columns with
  // `categorical=[2]` give [0, 0, 1]. Repeated indices are harmless, and an index of `n_cols()` or
  // more is refused.
  if (s.categorical) {
    std::vector<std::uint8_t> types(m.n_cols(), 0);
    for (std::size_t c : *s.categorical) {
      if (c >= m.n_cols()) {
        throw invalid_data("feature_types", "categorical column " + std::to_string(c) + " is out of range for " +
                                                std::to_string(m.n_cols()) + " columns");
      }
      types[c] = 1;
    }
    m = std::move(m).with_feature_types(types);
  }
  if (s.label) m = std::move(m).with_label_matrix(s.label->first, s.label->second);
  // Group sizes must be attached before the weights, because the weight branch below reads
  // `m.groups()`.
  if (s.group) m = std::move(m).with_group_sizes(*s.group);
  if (s.weight) {
    const std::size_t groups = m.groups() ? m.groups()->n_groups() : 0;
    // Weights count as per-group only when groups exist, their length equals the group count, and
    // that count differs from the row count. For example, 10 rows with groups [4, 6] take 2
    // per-group weights or 10 per-row weights. When every group has one row, the weights are read
    // as per-row.
    if (m.groups() && s.weight->size() == groups && groups != m.n_rows()) {
      m = std::move(m).with_group_weights(*s.weight);
    } else {
      m = std::move(m).with_weights(*s.weight);
    }
  }
  if (s.base_margin) m = std::move(m).with_base_margin(*s.base_margin);
  if (s.label_bounds) m = std::move(m).with_label_bounds(s.label_bounds->first, s.label_bounds->second);
  if (s.feature_weights) m = std::move(m).with_feature_weights(*s.feature_weights);
  return m;
}

// Dense inputs of at most this many values are built on the calling
// thread: the build is serial, and handing it to a worker would cost more
// than the build itself (a one-row prediction's matrix, say).
constexpr std::size_t INLINE_VALUES = 65'536;

// ---------------------------------------------------------------------------
// Methods

PyObject* dense(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("dense", args, kwargs, {"data", "missing", "info"}, 3);
    // `data` must be a 2-d float array. `row_major` below supplies its cells in row order, or
    // refuses the array's layout under the name `data`.
    auto values = convert_argument("data", [&] { return numpy::extract<float, 2>(a[0]); });
    const float missing = convert_argument("missing", [&] { return to_f32(a[1]); });
    const Info info = convert_argument("info", [&] { return to_info(a[2]); });
    const std::size_t rows = values.shape[0], cols = values.shape[1];
    const std::span<const float> cells = numpy::row_major(values, "data");
    const InfoSlices meta = slices(info);
    // The job captures everything by reference; that is valid because both `on_this_thread` and
    // `on_pool` return the built matrix before this frame ends.
    auto job = [&] { return apply(data::DMatrix::from_dense_with_missing(cells, rows, cols, missing), meta); };
    // The threshold counts every cell, including missing ones. For example, 1000 rows × 65 columns
    // (65,000 cells) build inline, while 1000 × 66 go to the pool.
    return cells.size() <= INLINE_VALUES ? wrap(on_this_thread(job)).release() : wrap(on_pool(job)).release();
  });
}

PyObject* csr(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("csr", args, kwargs, {"csr", "n_cols", "info"}, 3);
    struct Arrays {
      ArrayView<std::int64_t, 1> indptr, indices;
      ArrayView<float, 1> values;
    };
    const Arrays arrays = convert_argument("csr", [&] {
      // The `csr` argument must be a 3-tuple `(indptr, indices, values)`: two 1-d int64 arrays and
      // one 1-d float array.
      expect_tuple(a[0], 3);
      auto indptr = numpy::extract<std::int64_t, 1>(PyTuple_GetItem(a[0], 0));
      auto indices = numpy::extract<std::int64_t, 1>(PyTuple_GetItem(a[0], 1));
      auto values = numpy::extract<float, 1>(PyTuple_GetItem(a[0], 2));
      return Arrays{std::move(indptr), std::move(indices), std::move(values)};
    });
    const std::size_t n_cols = convert_argument("n_cols", [&] { return index_to_size(a[1]); });
    const Info info = convert_argument("info", [&] { return to_info(a[2]); });
    const auto indptr = numpy::row_major(arrays.indptr, "indptr");
    const auto indices = numpy::row_major(arrays.indices, "indices");
    const auto values = numpy::row_major(arrays.values, "values");
    const InfoSlices meta = slices(info);
    // The index checks and conversions run in the pool job. A negative `indptr` entry, a negative
    // column, or a column above 0xFFFFFFFF throws from there. The values are copied into an owned
    // vector for `from_csr`.
    return wrap(on_pool([&] {
             std::vector<std::size_t> offsets;
             offsets.reserve(indptr.size());
             for (std::int64_t v : indptr) {
               if (v < 0) throw invalid_data("csr indptr", "negative entry " + std::to_string(v));
               offsets.push_back(static_cast<std::size_t>(v));
             }
             std::vector<std::uint32_t> columns;
             columns.reserve(indices.size());
             for (std::int64_t v : indices) {
               if (v < 0) throw invalid_data("csr indices", "negative entry " + std::to_string(v));
               if (v > std::int64_t{0xFFFFFFFF}) {
                 throw invalid_data("csr indices", "column " + std::to_string(v) + " does not fit in 32 bits");
               }
               columns.push_back(static_cast<std::uint32_t>(v));
             }
             std::vector<float> cells(values.begin(), values.end());
             return apply(data::DMatrix::from_csr(std::move(offsets), std::move(columns), std::move(cells), n_cols),
                          meta);
           }))
        .release();
  });
}

PyObject* with_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("with_info", args, kwargs, {"info"}, 1);
    const Info info = convert_argument("info", [&] { return to_info(a[0]); });
    const InfoSlices meta = slices(info);
    const data::DMatrix& source = matrix_of(self);
    // `apply` starts from a copy of the source, so the source is left untouched. Only the keys
    // present in `info` are replaced; all other fields keep the source's values.
    return wrap(on_pool([&] { return apply(data::DMatrix(source), meta); })).release();
  });
}

PyObject* select_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("select_rows", args, kwargs, {"rows"}, 1);
    auto rows_array = convert_argument("rows", [&] { return numpy::extract<std::int64_t, 1>(a[0]); });
    const auto requested = numpy::row_major(rows_array, "rows");
    const data::DMatrix& source = matrix_of(self);
    const std::size_t n_rows = source.n_rows();
    std::vector<std::size_t> rows;
    rows.reserve(requested.size());
    // Every index is validated on the calling thread before any pool work, and a negative or
    // too-large index is refused with the row count. Repeated indices are not refused here.
    for (std::int64_t r : requested) {
      if (r < 0 || static_cast<std::uint64_t>(r) >= n_rows) {
        errors::refuse("row index " + std::to_string(r) + " is out of range for " + std::to_string(n_rows) +
                       " rows");
      }
      rows.push_back(static_cast<std::size_t>(r));
    }
    return wrap(on_pool([&] { return source.select_rows(rows); })).release();
  });
}

// ---------------------------------------------------------------------------
// Properties

// (n,) when the stored length is n values, else (n, length / n).
PyObject* per_item_array(const std::optional<std::vector<float>>& stored, std::size_t n) {
  // An absent field reads as None. For example, n = 4 with 8 stored values gives shape (4, 2).
  // When n is 0 or 1 the divisor is 1, which avoids a division by zero, so 3 values with n = 1
  // give (1, 3).
  if (!stored) Py_RETURN_NONE;
  std::vector<float> copy(*stored);
  const std::size_t k = copy.size() / (n <= 1 ? 1 : n);
  if (k == 1) return numpy::to_numpy(std::move(copy), {n}).release();
  return numpy::to_numpy(std::move(copy), {n, k}).release();
}

PyObject* get_num_row(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(matrix_of(self).n_rows()); });
}

PyObject* get_num_col(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(matrix_of(self).n_cols()); });
}

PyObject* get_label(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    const data::DMatrix& m = matrix_of(self);
    if (!m.labels()) Py_RETURN_NONE;
    std::vector<float> copy(*m.labels());
    // A single target gives a 1-d `(rows,)` array; several targets give `(rows, targets)`.
    if (m.n_targets() == 1) return numpy::to_numpy(std::move(copy), {m.n_rows()}).release();
    return numpy::to_numpy(std::move(copy), {m.n_rows(), m.n_targets()}).release();
  });
}

PyObject* get_weight(PyObject* self, void*) {
  return boundary([&] { return per_item_array(matrix_of(self).weights(), matrix_of(self).n_rows()); });
}

PyObject* get_base_margin(PyObject* self, void*) {
  return boundary([&] { return per_item_array(matrix_of(self).base_margin(), matrix_of(self).n_rows()); });
}

PyObject* get_label_lower_bound(PyObject* self, void*) {
  return boundary([&] { return per_item_array(matrix_of(self).label_lower_bound(), matrix_of(self).n_rows()); });
}

PyObject* get_label_upper_bound(PyObject* self, void*) {
  return boundary([&] { return per_item_array(matrix_of(self).label_upper_bound(), matrix_of(self).n_rows()); });
}

PyObject* get_feature_weights(PyObject* self, void*) {
  return boundary([&] { return per_item_array(matrix_of(self).feature_weights(), matrix_of(self).n_cols()); });
}

PyObject* int_list(const std::vector<std::size_t>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromSize_t(values[i]);
    // On failure the partly filled list is released by `Ref` as the exception unwinds.
    if (!item) throw PythonError{};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* get_group(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    const auto& groups = matrix_of(self).groups();
    if (!groups) Py_RETURN_NONE;
    return int_list(groups->sizes());
  });
}

PyObject* get_categorical(PyObject* self, void*) {
  return boundary([&] {
    std::vector<std::size_t> columns;
    const auto& types = matrix_of(self).feature_types();
    // Lists the columns with type code 1 in ascending order; the result is an empty list when
    // there are none.
    for (std::size_t c = 0; c < types.size(); ++c) {
      if (types[c] == 1) columns.push_back(c);
    }
    return int_list(columns);
  });
}

// ---------------------------------------------------------------------------
// The class

void dealloc(PyObject* self) { dealloc_owning<DMatrixObject, &DMatrixObject::matrix>(self); }

// `dense` and `csr` are static, so they are called on the class; together with `with_info` and
// `select_rows`, they are the only ways to obtain an instance.
PyMethodDef methods[] = {
    {"dense", as_function(dense), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "dense(data, missing, info)\n--\n\n"
     "A dense matrix from a C-contiguous `(rows, features)` array, where\n"
     "values equal to `missing` (any NaN when `missing` is NaN) are absent."},
    {"csr", as_function(csr), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "csr(csr, n_cols, info)\n--\n\nA sparse matrix from CSR arrays; absent entries are missing."},
    {"with_info", as_function(with_info), METH_VARARGS | METH_KEYWORDS,
     "with_info($self, info)\n--\n\n"
     "A copy with the fields present in `info` replaced, sharing this\n"
     "matrix's feature values (so only the metadata is copied)."},
    {"select_rows", as_function(select_rows), METH_VARARGS | METH_KEYWORDS,
     "select_rows($self, rows)\n--\n\n"
     "The rows `rows`, in that order, with their metadata (query groups\n"
     "only when `rows` lists whole groups, each in row order)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"num_row", get_num_row, nullptr, nullptr, nullptr},
    {"num_col", get_num_col, nullptr, nullptr, nullptr},
    {"label", get_label, nullptr, nullptr, nullptr},
    {"weight", get_weight, nullptr, nullptr, nullptr},
    {"base_margin", get_base_margin, nullptr, nullptr, nullptr},
    {"label_lower_bound", get_label_lower_bound, nullptr, nullptr, nullptr},
    {"label_upper_bound", get_label_upper_bound, nullptr, nullptr, nullptr},
    {"feature_weights", get_feature_weights, nullptr, nullptr, nullptr},
    {"group", get_group, nullptr, "Query-group sizes, if any.", nullptr},
    {"categorical", get_categorical, nullptr, "Indices of the categorical columns.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("An immutable velmarind dataset: features plus labels, weights, margins,\n"
                                  "groups and feature types. Build a changed copy with `with_info`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// `Py_TPFLAGS_DISALLOW_INSTANTIATION` makes calling the class itself fail.
PyType_Spec type_def = {
    "velmarind._velmarind.DMatrix",
    sizeof(DMatrixObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

TypeCell type_cell(&type_def);

}  // namespace

PyObject* type_object() { return type_cell.get(); }

Ref make_class(PyObject*) { return Ref::borrow(type_object()); }

const data::DMatrix* from_object(PyObject* obj) {
  // The exact type check rejects subclasses as well as null. The returned pointer belongs to `obj`
  // and is valid only while `obj` lives.
  if (!obj || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type_object())) return nullptr;
  return reinterpret_cast<DMatrixObject*>(obj)->matrix;
}

const data::DMatrix& from_argument(PyObject* obj) {
  const data::DMatrix* m = from_object(obj);
  // Raises a conversion error naming the expected type `DMatrix`.
  if (!m) raise_cannot_convert(obj, "DMatrix");
  return *m;
}

const data::DMatrix& argument(const char* name, PyObject* obj) {
  // Wraps the conversion so that a failure is reported under the parameter `name`.
  return convert_argument(name, [&]() -> const data::DMatrix& { return from_argument(obj); });
}

Ref wrap(data::DMatrix matrix) {
  // The matrix is moved onto the heap, and the new object takes ownership of it.
  auto held = std::make_unique<data::DMatrix>(std::move(matrix));
  return wrap_owning<DMatrixObject, &DMatrixObject::matrix>(type_object(), std::move(held));
}

}  // namespace velmarind::bindings::dmatrix
