/*
 * Implements the Python `Booster` type, a read-only view of one trained model. Each method runs
 * its body inside `boundary`. The body parses its arguments with `parse_arguments` and converts
 * each one with `convert_argument`. It then does the model work on the worker pool (`on_pool`,
 * `on_pool_to_end`), on the calling thread (`on_this_thread`), or with the interpreter lock
 * released (`without_lock`). Results come back as numpy arrays, lists, tuples or dicts. A
 * `BoosterObject` holds a heap-allocated `ModelHandle`; `wrap` is how `load`, `slice` and the rest
 * of the bindings create one, since Python cannot instantiate the type directly. `from_object` and
 * `from_argument` recover the handle from a Python object.
 */
#include "booster.h"

#include <cstdint>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"
#include "data/dmatrix.h"
#include "compact.h"
#include "convert.h"
#include "distributions.h"
#include "dmatrix.h"
#include "error/error.h"
#include "error/invariant.h"
#include "errors.h"
#include "gpu.h"
#include "info.h"
#include "model/codec.h"
#include "model/compact/compact.h"
#include "numpy.h"
#include "parallel/parallel.h"
#include "released.h"
#include "text/number.h"

namespace velmarind::bindings::booster {

namespace {

// Python object layout of a Booster: the standard header followed by a pointer to a `ModelHandle`
// that the object owns. The handle is allocated in `wrap` and released through `dealloc_owning` in
// `dealloc`.
struct BoosterObject {
  PyObject_HEAD ModelHandle* model;
};

// Casts `self` without a type check, because only this type's methods and getters call it. The
// first `*` follows the pointer to the handle and the second goes from the handle to the model.
const model::BoostedModel& model_of(PyObject* self) { return **reinterpret_cast<BoosterObject*>(self)->model; }

// ---------------------------------------------------------------------------
// Slicing

model::BoostedModel slice_model(const model::BoostedModel& m, std::uint64_t begin, std::uint64_t end,
                                std::uint64_t step) {
  // A gblinear model has no trees grouped by iteration, so no slice of it exists.
  if (m.linear) {
    throw VelmarindError::incompatible_model("slice", "gblinear models have no boosting iterations to slice");
  }
  // A zero step would make the `count` division below divide by zero, so it is refused first.
  if (step == 0) throw invalid_parameter("slice", "step must be at least 1");
  // Both ends pass through `saturating_size` so that 64-bit Python values fit `size_t`.
  // `resolve_iterations` then turns `begin..end` into the concrete range whose trees are copied
  // below.
  const model::IterationRange range =
      m.resolve_iterations(model::Iterations::between(saturating_size(begin), saturating_size(end)), "slice");
  // A range like 5..5 would produce a model with no trees, so it is refused with its resolved
  // bounds in the message.
  if (range.start == range.end) {
    throw invalid_parameter("slice", "empty slice " + std::to_string(range.start) + ".." +
                                         std::to_string(range.end) + " is not allowed");
  }
  // With shrinkage, each tree's weight and the intercepts depend on every earlier iteration. Only
  // a prefix from iteration 0 with step 1 can be rebuilt, and `shrunk_prefix` does that from the
  // stored coefficients.
  if (m.shrinkage) {
    // A prefix has its own weights and intercepts, derived from its
    // coefficients.
    if (range.start == 0 && step == 1) return m.shrunk_prefix(*m.shrinkage, range.end);
    throw VelmarindError::incompatible_model(
        "slice", "a model trained with model shrinkage slices to prefixes only (`..k`, step 1)");
  }
  // From here on the trees are copied. Iteration `range.start + k*s` owns the `per` consecutive
  // trees starting at tree `(range.start + k*s) * per`.
  const std::size_t s = saturating_size(step);
  const std::size_t per = m.trees_per_iteration();
  const std::size_t span = range.end - range.start;
  // `count` is the ceiling of `span / s`. For the range 2..9 with step 3, `span` is 7, so `count`
  // is 2 + 1 = 3 and the kept iterations are 2, 5 and 8.
  const std::size_t count = span / s + (span % s != 0 ? 1 : 0);
  std::size_t total = 0;
  // The total is checked for overflow before `reserve`, so an oversized request fails here instead
  // of asking for a wrapped-around size.
  VELMARIND_CHECK(!__builtin_mul_overflow(count, per, &total), "a slice's tree count overflows");
  std::vector<tree::RegTree> trees;
  trees.reserve(total);
  const auto& source = m.trees();
  for (std::size_t k = 0; k < count; ++k) {
    // With `per` = 2, the example above copies trees 4–5, 10–11 and 16–17.
    const std::size_t first = (range.start + k * s) * per;
    // Each kept iteration's whole group of trees must exist in the source. This guards a model
    // whose tree count is not a multiple of `trees_per_iteration`.
    VELMARIND_CHECK(first + per <= source.size(), "a sliced iteration lies beyond the model's trees");
    for (std::size_t t = first; t < first + per; ++t) trees.push_back(source[t]);
  }
  // `with_trees` keeps the rest of the model and swaps in the selected trees. The tree weights are
  // then cut with the same start, count, step and per-iteration width, so weights stay aligned
  // with trees.
  model::BoostedModel out = m.with_trees(std::move(trees));
  out.tree_weights = m.tree_weights.select(range.start, count, s, per);
  return out;
}

// ---------------------------------------------------------------------------
// Methods

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  // Registered with `METH_STATIC`, so the unused first parameter is not a Booster. Both `data` and
  // `format` are required.
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("load", args, kwargs, {"data", "format"}, 2);
    PyObject* data = convert_argument("data", [&] {
      // `data` must pass `PyBytes_Check`. Any other buffer type is reported as not convertible to
      // `PyBytes`.
      if (!PyBytes_Check(a[0])) raise_cannot_convert(a[0], "PyBytes");
      return a[0];
    });
    const std::string format = convert_argument("format", [&] { return to_utf8(a[1]); });
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    // This yields a pointer into the bytes object's own storage, which `bytes` views without
    // copying. A negative return means a Python error is already set.
    if (PyBytes_AsStringAndSize(data, &buffer, &length) < 0) throw PythonError{};
    const model::ByteView bytes(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length));
    model::ModelFormat chosen;
    // `"auto"` asks `detect_format` to recognise the bytes. When no format matches, a
    // `ModelFormatError` is raised that lists the recognised families and suggests passing the
    // format explicitly.
    if (format == "auto") {
      const std::optional<model::ModelFormat> detected = model::detect_format(bytes);
      if (!detected) {
        raise(errors::package_class(errors::PackageClass::ModelFormatError),
              "unrecognized model format: the bytes match none of velmarind's binary and JSON formats, "
              "XGBoost's JSON and UBJSON, and LightGBM's text format; pass an explicit format to decode "
              "them as one");
      }
      chosen = *detected;
    } else {
      // Any other string must name a format known to `codec::model_format_named`.
      chosen = codec::model_format_named(format);
    }
    // The argument tuple keeps `data` alive while the lock is released.
    model::BoostedModel decoded = on_pool([&] { return model::decode(bytes, chosen); });
    // The decoded model is moved into a new Booster, and `release` hands its reference to the
    // caller.
    return wrap(std::move(decoded)).release();
  });
}

// The format is required and resolved by name before any work starts. Encoding runs on the pool,
// and `PyBytes_FromStringAndSize` copies the encoded buffer into a new bytes object.
PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("save", args, kwargs, {"format"}, 1);
    const std::string name = convert_argument("format", [&] { return to_utf8(a[0]); });
    const model::ModelFormat format = codec::model_format_named(name);
    const model::BoostedModel& m = model_of(self);
    model::Bytes encoded = on_pool([&] { return model::encode(m, format); });
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded.data()),
                                     static_cast<Py_ssize_t>(encoded.size()));
  });
}

// The four prediction kinds that `predict` selects by name.
enum class Kind { Value, Margin, Contribs, Interactions };

// Maps the `kind` string of `predict` to a `Kind` value. Any other name raises a ValueError that
// quotes the name.
Kind kind_named(const std::string& name) {
  if (name == "value") return Kind::Value;
  if (name == "margin") return Kind::Margin;
  if (name == "contribs") return Kind::Contribs;
  if (name == "interactions") return Kind::Interactions;
  raise_value_error("unknown prediction kind " + text::quoted(name));
}

// A flat, row-major result buffer together with the numpy shape that `to_numpy` gives it.
struct Shaped {
  std::vector<float> values;
  std::vector<std::size_t> shape;
};

// Shapes each kind's buffer the way `predict` documents. A single output drops its axis.
// Attribution arrays have `n_features + 1` columns per side, so 3 rows of a 2-output, 4-feature
// model give contribs of shape (3, 2, 5).
Shaped predict_job(const model::BoostedModel& m, const data::DMatrix& x, Kind kind,
                   const model::Iterations& iterations) {
  const std::size_t rows = x.n_rows();
  const std::size_t outputs = m.n_outputs;
  const std::size_t side = m.n_features + 1;
  switch (kind) {
    case Kind::Value: {
      model::Predictions<float> p = m.predict(x, iterations);
      // Value width comes from the predictions themselves, not from `n_outputs`, because a
      // transform can change it; for argmax it is 1.
      if (p.width == 1) return {std::move(p.values), {rows}};
      return {std::move(p.values), {rows, p.width}};
    }
    case Kind::Margin: {
      // `margins_of` takes a `Rows` view rather than the matrix, so the matrix is checked against
      // the model here. `predict` does this itself in the Value branch.
      model::check_prediction_matrix(m, x);
      model::Predictions<float> p = m.margins_of(model::Rows::of(x), iterations);
      if (outputs == 1) return {std::move(p.values), {rows}};
      return {std::move(p.values), {rows, outputs}};
    }
    case Kind::Contribs: {
      model::Attribution a = m.predict_contribs(x, iterations);
      if (outputs == 1) return {std::move(a.values), {rows, side}};
      return {std::move(a.values), {rows, outputs, side}};
    }
    case Kind::Interactions: {
      model::Attribution a = m.predict_interactions(x, iterations);
      if (outputs == 1) return {std::move(a.values), {rows, side, side}};
      return {std::move(a.values), {rows, outputs, side, side}};
    }
  }
  // Reached only by a `Kind` value outside the four enumerators, since every case above returns.
  VELMARIND_CHECK(false, "an unknown prediction kind");
  return {};
}

// `data` and `kind` are required. An absent or `None` `iteration_range` becomes the model's
// default range through `iteration_range`.
PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict", args, kwargs, {"data", "kind", "iteration_range"}, 2);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    const std::string kind_name = convert_argument("kind", [&] { return to_utf8(a[1]); });
    const model::BoostedModel& m = model_of(self);
    const model::Iterations iterations =
        convert_argument("iteration_range", [&] { return iteration_range(a[2], m); });
    const Kind kind = kind_named(kind_name);
    auto job = [&] { return predict_job(m, x, kind, iterations); };
    // Value and margin predictions of a few rows run no parallel work.
    const bool small = (kind == Kind::Value || kind == Kind::Margin) && x.n_rows() <= model::DIRECT_ROWS;
    Shaped result = small ? on_this_thread(job) : on_pool(job);
    return numpy::to_numpy(std::move(result.values), result.shape).release();
  });
}

// Whether every leaf id fits the int32 values of predict_leaf's array, which
// takes over the ids' buffer as it is. Checked in polled chunks on the pool
// with the prediction.
bool fit_int32(std::span<const std::uint32_t> ids) {
  // Each chunk scans 65536 ids.
  constexpr std::size_t CHUNK = std::size_t{1} << 16;
  constexpr auto MAX = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  // Each chunk reports whether its largest id is at most 2147483647, and the results are combined
  // with AND starting from `true`. A single oversized id anywhere makes the whole result false.
  return parallel::map_reduce_chunks(
      ids.size(), CHUNK, true,
      [&](std::size_t, std::size_t begin, std::size_t end) {
        std::uint32_t top = 0;
        for (std::size_t i = begin; i < end; ++i) top = std::max(top, ids[i]);
        return top <= MAX;
      },
      [](bool all, bool chunk) { return all && chunk; });
}

// Only `data` is required.
PyObject* predict_leaf(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict_leaf", args, kwargs, {"data", "iteration_range"}, 1);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    const model::BoostedModel& m = model_of(self);
    // When no range is given, the overload without iterations is called. The `iterations` value
    // computed next is then not used.
    const bool every_iteration = a[1] == nullptr || a[1] == Py_None;
    const model::Iterations iterations =
        convert_argument("iteration_range", [&] { return iteration_range(a[1], m); });
    struct Leaves {
      model::LeafIndices indices;
      bool fit;
    };
    // Leaf prediction and the int32 range scan run in the same pool job, so the scan needs no
    // second dispatch.
    Leaves leaves = on_pool([&] {
      model::LeafIndices p = every_iteration ? m.predict_leaf(x) : m.predict_leaf(x, iterations);
      const bool fit = fit_int32(p.values);
      return Leaves{std::move(p), fit};
    });
    // The refusal is raised after the pool job returns, on the calling thread.
    if (!leaves.fit) errors::refuse("a leaf id exceeds the int32 range of predict_leaf's array");
    // One row per input row and one column per selected tree. The uint32 buffer is handed to
    // `to_numpy_int32` unchanged, which is why the range check above must pass first.
    const std::array<std::size_t, 2> shape{leaves.indices.rows, leaves.indices.width};
    return numpy::to_numpy_int32(std::move(leaves.indices.values), shape).release();
  });
}

// ---------------------------------------------------------------------------
// Row prediction and transforms

// Borrows `out` for writing into `write`, then views its elements: the
// borrow is refused first ("must not share memory with {input}"), the
// layout of a non-empty `out` after.
std::span<float> borrow_out(const numpy::ArrayView<float, numpy::ANY_DIMS>& out, numpy::Borrow& write,
                            const char* input) {
  // The write borrow is taken before the layout is looked at. An `out` that overlaps `input`, or
  // is not writeable, is therefore refused with this message even when its layout is also wrong.
  write = numpy::try_borrow_write(out.array.get(), sizeof(float));
  if (!write.held()) errors::refuse(std::string("out must be writeable and must not share memory with ") + input);
  return numpy::writable_elements(out);
}

// `rows` must be a 2-D float array and `margin` is required. Rows are read in place, not copied
// into a matrix.
PyObject* predict_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict_rows", args, kwargs, {"rows", "margin", "iteration_range"}, 2);
    const auto rows = convert_argument("rows", [&] { return numpy::extract<float, 2>(a[0]); });
    const bool margin = convert_argument("margin", [&] { return to_bool(a[1]); });
    const model::BoostedModel& m = model_of(self);
    const model::Iterations iterations =
        convert_argument("iteration_range", [&] { return iteration_range(a[2], m); });
    numpy::Borrow borrow = numpy::borrow_shared(rows, "rows");
    // The column count is checked before the pool job, so the job can treat `values` as whole rows
    // of `n_features` floats.
    if (rows.shape[1] != m.n_features) {
      throw VelmarindError::dimension_mismatch("prediction feature count", m.n_features, rows.shape[1]);
    }
    // `row_major` gives the contiguous element span for `rows` (the docstring asks for
    // C-contiguous input).
    const std::span<const float> values = numpy::row_major(rows, "rows");
    const std::size_t n_rows = rows.shape[0];
    auto job = [&] {
      // The shape check above makes `values` whole rows of the model's features.
      const std::size_t width = m.n_features;
      // NaN marks a missing value. Any other non-finite value, such as infinity, is refused for
      // the whole call.
      if (data::rejects_dense_values(values, std::numeric_limits<float>::quiet_NaN())) {
        throw invalid_data("rows", "non-missing feature values must be finite");
      }
      model::Predictions<float> p =
          m.margins_of(model::Rows::dense(values, std::max<std::size_t>(width, 1)), iterations);
      std::size_t out_width = m.n_outputs;
      // `apply` transforms the margins in place and returns the width it leaves per row.
      if (!margin) out_width = m.transform().apply(p.values, m.n_outputs);
      // Trims the buffer to the transformed width. For example, 4 rows of a 3-class argmax model
      // keep 4 × 1 values out of the 12 margins.
      p.values.resize(n_rows * out_width);
      return Shaped{std::move(p.values), out_width == 1 ? std::vector<std::size_t>{n_rows}
                                                        : std::vector<std::size_t>{n_rows, out_width}};
    };
    Shaped result = on_pool(job);
    borrow.release();
    return numpy::to_numpy(std::move(result.values), result.shape).release();
  });
}

// `row`, `margin` and `out` are required. A 1-D float row is predicted directly into the caller's
// `out` array, and `None` is returned.
PyObject* predict_row_into(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict_row_into", args, kwargs, {"row", "margin", "out", "iteration_range"}, 3);
    const auto row = convert_argument("row", [&] { return numpy::extract<float, 1>(a[0]); });
    const bool margin = convert_argument("margin", [&] { return to_bool(a[1]); });
    const auto out = convert_argument("out", [&] { return numpy::extract<float, numpy::ANY_DIMS>(a[2]); });
    const model::BoostedModel& m = model_of(self);
    const model::Iterations iterations =
        convert_argument("iteration_range", [&] { return iteration_range(a[3], m); });
    const std::span<const float> values = numpy::row_major(row, "row");
    // The read borrow of `row` is taken before the write borrow of `out`. That order lets
    // `borrow_out` detect that `out` shares memory with `row`.
    numpy::Borrow read = numpy::borrow_shared(row, "row");
    numpy::Borrow write;
    const std::span<float> target = borrow_out(out, write, "row");
    // Single-row work: on this thread, without looking up the pool.
    without_lock([&] {
      // `row_request` resolves `iterations` into the tree range that the row-level calls below
      // take as start and end.
      const model::IterationRange range = m.row_request(values, iterations);
      if (margin) {
        // Margin output always needs exactly `n_outputs` values in `out`, even for an argmax
        // model.
        if (target.size() != m.n_outputs) {
          throw VelmarindError::dimension_mismatch("row margins", m.n_outputs, target.size());
        }
        m.margin_row(values, range.start, range.end, 0, m.n_outputs, target);
        return;
      }
      const model::Transform& t = m.transform();
      // An argmax model predicts one class index per row. It is written to `out` as a float.
      const bool argmax = t.kind() == model::Transform::Kind::Argmax;
      const std::size_t width = argmax ? 1 : m.n_outputs;
      if (target.size() != width) throw VelmarindError::dimension_mismatch("row predictions", width, target.size());
      if (argmax) {
        target[0] = static_cast<float>(m.row_class(values, range.start, range.end));
        return;
      }
      // Margins are written straight into `out` and then transformed in place. The transform sees
      // exactly `n_outputs` values, as the width check above ensures.
      m.margin_row(values, range.start, range.end, 0, m.n_outputs, target);
      t.apply(target, m.n_outputs);
    });
    Py_RETURN_NONE;
  });
}

// Converts the argument to a 32-bit float before the lock is released. The transformed value is
// returned as a Python float.
PyObject* transform_margin(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("transform_margin", args, kwargs, {"margin"}, 1);
    float value = convert_argument("margin", [&] { return to_f32(a[0]); });
    const model::BoostedModel& m = model_of(self);
    // One value: on this thread, without looking up the pool.
    without_lock([&] {
      // Only a single-output model has one margin per row. Multi-output models are pointed to
      // `transform_margins_into`.
      if (m.n_outputs != 1) {
        throw VelmarindError::incompatible_model("outputs", "the model gives " + std::to_string(m.n_outputs) +
                                                                " values per row; use `transform_margins_into`");
      }
      const model::Transform& t = m.transform();
      // The argmax of a single value is always class 0, so the margin itself is ignored.
      if (t.kind() == model::Transform::Kind::Argmax) {
        value = 0.0f;
      } else {
        // Transforms the local `value` in place through a one-element span.
        t.apply(std::span<float>(&value, 1), 1);
      }
    });
    return PyFloat_FromDouble(static_cast<double>(value));
  });
}

// Both arrays accept any number of dimensions. `margins` is read through `row_major`, and `out` is
// borrowed for writing after the shared borrow of `margins`.
PyObject* transform_margins_into(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("transform_margins_into", args, kwargs, {"margins", "out"}, 2);
    const auto margins = convert_argument("margins", [&] { return numpy::extract<float, numpy::ANY_DIMS>(a[0]); });
    const auto out = convert_argument("out", [&] { return numpy::extract<float, numpy::ANY_DIMS>(a[1]); });
    const std::span<const float> values = numpy::row_major(margins, "margins");
    numpy::Borrow read = numpy::borrow_shared(margins, "margins");
    numpy::Borrow write;
    const std::span<float> target = borrow_out(out, write, "margins");
    const model::BoostedModel& m = model_of(self);
    // The whole transform runs on the pool. `on_pool_to_end` is used because there is no value to
    // return.
    on_pool_to_end([&] { m.transform_margins_into(values, target); });
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// Distributions, virtual ensembles and uncertainty

// The product of the extents; an overflow is a refused size, not a wrap.
std::size_t checked_cells(std::initializer_list<std::size_t> extents) {
  // Starts at 1, so an empty list of extents gives 1. The extents {2, 3, 4} give 24.
  std::size_t cells = 1;
  for (std::size_t e : extents) {
    // `__builtin_mul_overflow` writes the product into `cells` and returns true when it wrapped.
    // The call then throws `std::bad_array_new_length` instead of using the wrapped size.
    if (__builtin_mul_overflow(cells, e, &cells)) throw std::bad_array_new_length();
  }
  return cells;
}

// `data` is required. Distribution prediction runs on the pool, and the rows are wrapped as
// distribution objects.
PyObject* predict_distribution(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict_distribution", args, kwargs, {"data", "iteration_range"}, 1);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    const model::BoostedModel& m = model_of(self);
    const model::Iterations iterations =
        convert_argument("iteration_range", [&] { return iteration_range(a[1], m); });
    std::vector<objective::Dist> rows = on_pool([&] { return m.predict_distribution(x, iterations); });
    // An empty result is refused rather than returned as an empty wrapper.
    if (rows.empty()) errors::refuse("no rows to predict distributions for");
    return distributions::wrap(std::move(rows)).release();
  });
}

// All three arguments are required. The result is a tuple of the member values and a list of each
// member's iteration count.
PyObject* predict_virtual_ensembles(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict_virtual_ensembles", args, kwargs, {"data", "count", "output_margin"}, 3);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    // The Python integer is read as a u64 and passed through `saturating_size`.
    const std::size_t count = convert_argument("count", [&] { return saturating_size(to_u64(a[1])); });
    const bool output_margin = convert_argument("output_margin", [&] { return to_bool(a[2]); });
    const model::BoostedModel& m = model_of(self);
    model::VirtualEnsembles v = on_pool([&] { return m.predict_virtual_ensembles(x, count); });
    const std::size_t members = v.iterations.size();
    const std::size_t width = output_margin ? v.n_outputs : v.width;
    // Keeps the margins or the predictions, whichever `output_margin` selects. The swap with an
    // empty vector then frees the other buffer.
    std::vector<float> kept = std::move(output_margin ? v.margins : v.predictions);
    std::vector<float>().swap(output_margin ? v.predictions : v.margins);
    // The kept buffer must hold members × rows × width values. The product is computed with
    // `checked_cells`, so it cannot wrap.
    VELMARIND_CHECK(kept.size() == checked_cells({members, v.rows, width}),
                    "a virtual ensemble holds members x rows x width values");
    Ref iterations = Ref::steal(PyList_New(static_cast<Py_ssize_t>(members)));
    for (std::size_t k = 0; k < members; ++k) {
      PyObject* item = PyLong_FromSize_t(v.iterations[k]);
      if (!item) throw PythonError{};
      // `PyList_SetItem` takes over the reference to `item`, so no decref follows.
      PyList_SetItem(iterations.get(), static_cast<Py_ssize_t>(k), item);
    }
    // A width of 1 drops the last axis, giving `(members, rows)`.
    Ref values = width == 1 ? numpy::to_numpy(std::move(kept), {members, v.rows})
                            : numpy::to_numpy(std::move(kept), {members, v.rows, width});
    // `PyTuple_Pack` adds its own references, so `values` and `iterations` still drop theirs when
    // they go out of scope.
    Ref pair = Ref::steal(PyTuple_Pack(2, values.get(), iterations.get()));
    if (!pair) throw PythonError{};
    return pair.release();
  });
}

// One part of an uncertainty estimate: (rows,) for width 1, else
// (rows, width); None when absent.
Ref uncertainty_part(std::optional<model::UncertaintyPart>&& part) {
  // An absent part becomes a `Ref` to `None`.
  if (!part) return Ref::borrow(Py_None);
  // Checks that the values fill exactly rows × width before they are handed to numpy.
  VELMARIND_CHECK(part->values.size() == checked_cells({part->rows, part->width}),
                  "an uncertainty part holds rows x width values");
  if (part->width == 1) return numpy::to_numpy(std::move(part->values), {part->rows});
  return numpy::to_numpy(std::move(part->values), {part->rows, part->width});
}

// Both arguments are required. The four parts are built in the order mean, knowledge, data, total,
// and packed into a 4-tuple.
PyObject* predict_uncertainty(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict_uncertainty", args, kwargs, {"data", "count"}, 2);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    const std::size_t count = convert_argument("count", [&] { return saturating_size(to_u64(a[1])); });
    const model::BoostedModel& m = model_of(self);
    model::Uncertainty u = on_pool([&] { return m.predict_uncertainty(x, count); });
    Ref parts[] = {uncertainty_part(std::move(u.mean)), uncertainty_part(std::move(u.knowledge)),
                   uncertainty_part(std::move(u.data)), uncertainty_part(std::move(u.total))};
    Ref tuple = Ref::steal(PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get()));
    if (!tuple) throw PythonError{};
    return tuple.release();
  });
}

// ---------------------------------------------------------------------------
// Inspection

PyObject* feature_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `importance_type` is required and must be one of the five names in `TYPES`.
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("feature_importance", args, kwargs, {"importance_type"}, 1);
    const std::string name = convert_argument("importance_type", [&] { return to_utf8(a[0]); });
    static constexpr std::pair<const char*, model::ImportanceType> TYPES[] = {
        {"weight", model::ImportanceType::Weight}, {"total_gain", model::ImportanceType::TotalGain},
        {"gain", model::ImportanceType::Gain},     {"total_cover", model::ImportanceType::TotalCover},
        {"cover", model::ImportanceType::Cover},
    };
    const std::pair<const char*, model::ImportanceType>* found = nullptr;
    // The loop does not stop at a match, but the names are distinct, so at most one entry matches.
    for (const auto& entry : TYPES) {
      if (name == entry.first) found = &entry;
    }
    if (!found) {
      raise_value_error("unknown importance_type " + text::quoted(name) +
                        "; expected \"weight\", \"gain\", \"total_gain\", \"cover\" or \"total_cover\"");
    }
    // The `std::map` iterates in ascending feature order, so the dict's keys are inserted in that
    // order.
    const std::map<std::size_t, double> scores = model_of(self).feature_importance(found->second);
    Ref dict = Ref::steal(PyDict_New());
    for (const auto& [feature, score] : scores) {
      Ref key = Ref::steal(PyLong_FromSize_t(feature));
      Ref value = Ref::steal(PyFloat_FromDouble(score));
      // `PyDict_SetItem` does not take over `key` or `value`; their `Ref`s release them after each
      // insertion.
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw PythonError{};
    }
    return dict.release();
  });
}

// Registered with `METH_NOARGS`. The dict is built by `info::model_info` from the model.
PyObject* model_info(PyObject* self, PyObject*) {
  return boundary([&] { return info::model_info(model_of(self)).release(); });
}

PyObject* slice(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    // All three of `begin`, `end` and `step` are required, and each is read as a u64.
    auto a = parse_arguments("slice", args, kwargs, {"begin", "end", "step"}, 3);
    const std::uint64_t begin = convert_argument("begin", [&] { return to_u64(a[0]); });
    const std::uint64_t end = convert_argument("end", [&] { return to_u64(a[1]); });
    const std::uint64_t step = convert_argument("step", [&] { return to_u64(a[2]); });
    const model::BoostedModel& m = model_of(self);
    // The slice is built on the pool and wrapped as a new, independent Booster.
    model::BoostedModel sliced = on_pool([&] { return slice_model(m, begin, end, step); });
    return wrap(std::move(sliced)).release();
  });
}

PyObject* to_gpu(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("to_gpu", args, kwargs, {"device"}, 1);
    // Passes the `ModelHandle` itself, not just the model reference, to `gpu::to_gpu`.
    return gpu::to_gpu(*reinterpret_cast<BoosterObject*>(self)->model, a[0]).release();
  });
}

PyObject* to_compact(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    const model::BoostedModel& m = model_of(self);
    // The compact conversion runs on the pool, and the result is wrapped by the compact bindings.
    model::compact::CompactModel c = on_pool([&] { return m.to_compact(); });
    return compact::wrap(std::move(c)).release();
  });
}

PyObject* size_report(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    const model::BoostedModel& m = model_of(self);
    const model::compact::ModelSizeReport r = on_pool([&] { return m.size_report(); });
    // The report's fields become dict entries in this order, each as a Python int.
    const std::pair<const char*, std::uint64_t> entries[] = {
        {"native_bytes", r.native_bytes},
        {"compact_bytes", r.compact_bytes},
        {"trees", r.trees},
        {"splits", r.splits},
        {"leaves", r.leaves},
        {"used_features", r.used_features},
        {"thresholds", r.thresholds},
        {"leaf_values", r.leaf_values},
    };
    Ref dict = Ref::steal(PyDict_New());
    for (const auto& [key, value] : entries) {
      Ref number = Ref::steal(PyLong_FromUnsignedLongLong(value));
      // `PyDict_SetItemString` does not take over `number`; its `Ref` releases it.
      if (PyDict_SetItemString(dict.get(), key, number.get()) < 0) throw PythonError{};
    }
    return dict.release();
  });
}

// ---------------------------------------------------------------------------
// Properties

PyObject* get_objective(PyObject* self, void*) {
  // The objective's name is converted to a Python str through `from_utf8`.
  return boundary([&] { return from_utf8(model_of(self).objective().name()).release(); });
}

PyObject* get_num_features(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).n_features); });
}

PyObject* get_num_outputs(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).n_outputs); });
}

PyObject* get_num_targets(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).n_targets); });
}

// Counts boosting rounds. `num_trees` below counts trees, which can be larger when an iteration
// holds several trees.
PyObject* get_num_boosted_rounds(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).num_boost_rounds()); });
}

PyObject* get_num_trees(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).trees().size()); });
}

PyObject* get_num_parallel_tree(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).num_parallel_tree); });
}

PyObject* get_best_iteration(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    const auto& best = model_of(self).best_iteration;
    // A model with no best iteration recorded reports `None`.
    if (!best) Py_RETURN_NONE;
    return PyLong_FromSize_t(*best);
  });
}

PyObject* get_base_margins(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    const std::vector<float>& scores = model_of(self).base_score;
    // One float per output intercept, taken from `base_score`. `PyList_SetItem` takes over each
    // item.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(scores.size())));
    for (std::size_t i = 0; i < scores.size(); ++i) {
      PyObject* item = PyFloat_FromDouble(static_cast<double>(scores[i]));
      if (!item) throw PythonError{};
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* get_prediction_width(PyObject* self, void*) {
  return boundary([&] {
    const model::BoostedModel& m = model_of(self);
    const bool argmax = m.transform().kind() == model::Transform::Kind::Argmax;
    // This uses the same rule `predict_row_into` applies to the size of `out`: 1 for argmax,
    // otherwise `n_outputs`.
    return PyLong_FromSize_t(argmax ? 1 : m.n_outputs);
  });
}

PyObject* get_boulevard(PyObject* self, void*) {
  return boundary([&] { return info::boulevard_dict(model_of(self)).release(); });
}

PyObject* get_ebm(PyObject* self, void*) {
  return boundary([&] { return info::ebm_dict(model_of(self)).release(); });
}

PyObject* get_vector_leaves(PyObject* self, void*) {
  return boundary([&] { return PyBool_FromLong(model_of(self).has_vector_leaves() ? 1 : 0); });
}

// ---------------------------------------------------------------------------
// The class

void dealloc(PyObject* self) { dealloc_owning<BoosterObject, &BoosterObject::model>(self); }

// The Python methods of the type, ending with the required all-null sentinel entry.
PyMethodDef methods[] = {
    {"load", as_function(load), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load(data, format)\n--\n\nDecodes a model in `format` (`\"auto\"` detects it from the bytes)."},
    {"save", as_function(save), METH_VARARGS | METH_KEYWORDS,
     "save($self, format)\n--\n\nThe model encoded in `format`."},
    {"predict", as_function(predict), METH_VARARGS | METH_KEYWORDS,
     "predict($self, data, kind, iteration_range=None)\n--\n\n"
     "Predictions of `kind` (`value`, `margin`, `contribs`,\n"
     "`interactions`) shaped as XGBoost's Python package shapes them."},
    {"predict_leaf", as_function(predict_leaf), METH_VARARGS | METH_KEYWORDS,
     "predict_leaf($self, data, iteration_range=None)\n--\n\n"
     "The leaf each row reaches in every tree, `(rows, trees)`; ranges\n"
     "start at iteration 0 and default to every iteration."},
    {"slice", as_function(slice), METH_VARARGS | METH_KEYWORDS,
     "slice($self, begin, end, step)\n--\n\nEvery `step`-th iteration of `begin..end`."},
    {"predict_rows", as_function(predict_rows), METH_VARARGS | METH_KEYWORDS,
     "predict_rows($self, rows, margin, iteration_range=None)\n--\n\n"
     "Predictions (`margin`: raw margins) of the C-contiguous `(rows,\n"
     "features)` rows, read in place (`NaN` for a missing value), shaped as\n"
     "`predict`'s; bit for bit `predict` of a matrix of them."},
    {"predict_row_into", as_function(predict_row_into), METH_VARARGS | METH_KEYWORDS,
     "predict_row_into($self, row, margin, out, iteration_range=None)\n--\n\n"
     "Writes the predictions (`margin`: raw margins) of one row of feature\n"
     "values (`NaN` for a missing one) into `out`, which holds\n"
     "`prediction_width` values (`margin`: `num_outputs`). Single-row work\n"
     "never uses the worker pool: the call detaches from the interpreter and\n"
     "runs on the calling thread."},
    {"transform_margin", as_function(transform_margin), METH_VARARGS | METH_KEYWORDS,
     "transform_margin($self, margin)\n--\n\n"
     "The prediction of one margin of a single-output model, by the\n"
     "objective's transform: bit for bit what `predict` reports for a row\n"
     "with that margin."},
    {"transform_margins_into", as_function(transform_margins_into), METH_VARARGS | METH_KEYWORDS,
     "transform_margins_into($self, margins, out)\n--\n\n"
     "Writes the predictions of whole rows of `num_outputs` margins\n"
     "(row-major, C-contiguous) into `out`, the same rows of\n"
     "`prediction_width` values: `predict`'s transform of its margins."},
    {"predict_distribution", as_function(predict_distribution), METH_VARARGS | METH_KEYWORDS,
     "predict_distribution($self, data, iteration_range=None)\n--\n\n"
     "The distribution a `dist:*` model predicts for every row."},
    {"predict_virtual_ensembles", as_function(predict_virtual_ensembles), METH_VARARGS | METH_KEYWORDS,
     "predict_virtual_ensembles($self, data, count, output_margin)\n--\n\n"
     "The predictions (`output_margin`: raw margins) of a virtual ensemble\n"
     "of `count` members, `(count, rows)` or `(count, rows, width)`, and\n"
     "each member's iteration count."},
    {"predict_uncertainty", as_function(predict_uncertainty), METH_VARARGS | METH_KEYWORDS,
     "predict_uncertainty($self, data, count)\n--\n\n"
     "A virtual ensemble's `(mean, knowledge, data, total)` uncertainty,\n"
     "each `(rows,)` or `(rows, width)` with its own width (a multiclass\n"
     "`mean` per class, its uncertainties per row); `data` and `total`\n"
     "`None` for plain regression."},
    {"feature_importance", as_function(feature_importance), METH_VARARGS | METH_KEYWORDS,
     "feature_importance($self, importance_type)\n--\n\n"
     "`{feature index: score}` for every feature used in a split."},
    {"to_gpu", as_function(to_gpu), METH_VARARGS | METH_KEYWORDS,
     "to_gpu($self, device)\n--\n\n"
     "A `GpuModel` of this model resident on `device`: `\"metal\"` on macOS,\n"
     "`\"wgpu\"` anywhere; `None` means Metal on macOS and wgpu elsewhere.\n"
     "`\"cuda\"` and `\"cuda:<ordinal>\"` are refused: this library has no\n"
     "CUDA backend. `gblinear` and `linear_tree` models are refused: they do\n"
     "not predict through the tree forest."},
    {"to_compact", as_function(to_compact), METH_NOARGS,
     "to_compact($self)\n--\n\nThis model in the bit-packed compact layout (the trees prediction\n"
     "uses by default)."},
    {"size_report", as_function(size_report), METH_NOARGS,
     "size_report($self)\n--\n\nNative versus compact size and the compact dictionary statistics."},
    {"model_info", as_function(model_info), METH_NOARGS,
     "model_info($self)\n--\n\nThe model's layout, `gblinear` and shrinkage records, and every\n"
     "tree's node arrays, as the dict `velmarind.ModelInfo` wraps."},
    {nullptr, nullptr, 0, nullptr},
};

// Every property has a getter and no setter, so all of them are read-only from Python.
PyGetSetDef properties[] = {
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"num_targets", get_num_targets, nullptr, nullptr, nullptr},
    {"num_boosted_rounds", get_num_boosted_rounds, nullptr, nullptr, nullptr},
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"num_parallel_tree", get_num_parallel_tree, nullptr, nullptr, nullptr},
    {"best_iteration", get_best_iteration, nullptr, nullptr, nullptr},
    {"base_margins", get_base_margins, nullptr, "Per-output intercepts in margin space.", nullptr},
    {"prediction_width", get_prediction_width, nullptr,
     "Values per row of a value prediction: `num_outputs`, except `1` for\n`multi:softmax`.", nullptr},
    {"vector_leaves", get_vector_leaves, nullptr, nullptr, nullptr},
    {"boulevard", get_boulevard, nullptr, "The Boulevard record of a `booster = boulevard` model, else `None`.",
     nullptr},
    {"ebm", get_ebm, nullptr, "The EBM record of a `booster = ebm` model, else `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots give the type its docstring, destructor, methods and properties, ending with the zero
// sentinel.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A trained model, shared read-only.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// The basic size is that of `BoosterObject`, with no per-item size.
// `Py_TPFLAGS_DISALLOW_INSTANTIATION` stops Python code from calling the type, so every instance
// comes from `wrap`.
PyType_Spec type_def = {
    "velmarind._velmarind.Booster",
    sizeof(BoosterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Holds the heap type built from `type_def`. `type_object` returns it.
TypeCell type_cell(&type_def);

}  // namespace

PyObject* type_object() { return type_cell.get(); }

// Ignores its argument and returns a new reference to the single Booster type.
Ref make_class(PyObject*) { return Ref::borrow(type_object()); }

const ModelHandle* from_object(PyObject* obj) {
  // An exact type comparison; a null or foreign object yields null instead of raising.
  if (!obj || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type_object())) return nullptr;
  return reinterpret_cast<BoosterObject*>(obj)->model;
}

const ModelHandle& from_argument(PyObject* obj) {
  const ModelHandle* h = from_object(obj);
  // Unlike `from_object`, a non-Booster argument raises a not-convertible error naming `Booster`.
  if (!h) raise_cannot_convert(obj, "Booster");
  return *h;
}

// The model is moved into a shared, const allocation, and that pointer becomes the handle the new
// object owns.
Ref wrap(model::BoostedModel model) { return wrap(std::make_shared<const model::BoostedModel>(std::move(model))); }

Ref wrap(ModelHandle handle) {
  // The handle is moved to the heap, and `wrap_owning` gives that allocation to the new object.
  // `dealloc` frees it again.
  auto held = std::make_unique<ModelHandle>(std::move(handle));
  return wrap_owning<BoosterObject, &BoosterObject::model>(type_object(), std::move(held));
}

model::Iterations iteration_range(PyObject* arg, const model::BoostedModel& model) {
  // An absent or `None` argument selects the model's default range.
  if (arg == nullptr || arg == Py_None) return model::Iterations::model_default();
  expect_tuple(arg, 2);
  // `PyTuple_GetItem` returns borrowed references, and the tuple's length of 2 has just been
  // checked.
  const std::size_t begin = u64_to_size(PyTuple_GetItem(arg, 0));
  const std::size_t end = u64_to_size(PyTuple_GetItem(arg, 1));
  // An end of 0 means all rounds. For a 100-round tree model, (0, 0) becomes 0..100 and (2, 5)
  // stays 2..5; a gblinear model keeps an end of 0.
  const std::size_t resolved_end = end == 0 ? (model.linear ? 0 : model.num_boost_rounds()) : end;
  return model::Iterations::between(begin, resolved_end);
}

}  // namespace velmarind::bindings::booster
