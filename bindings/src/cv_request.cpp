/*
 * Converts the request mapping of `cv` and `cv_refit` into a `CvRequest`, and `configured` turns
 * that into the library's `CrossValidation`. Folds are read as (train, test) pairs of row lists. A
 * one-dimensional int64 ndarray is copied straight from its buffer; any other sequence is read
 * item by item. Both paths size the list before reading any row, so an impossible length fails
 * with a message naming the fold and side. `to_request` delegates the leading keys and
 * `init_model` to train_request.h and reads the cross-validation keys itself.
 */
#include "cv_request.h"

#include <string>

#include "convert.h"
#include "dmatrix.h"
#include "error/allocation.h"
#include "error/error.h"
#include "params.h"
#include "target_stats.h"
#include "train_request.h"

namespace velmarind::bindings::cv {

namespace {

// This is the type name in every field error, e.g. "failed to extract field CvRequest.folds".
constexpr const char* TYPE = "CvRequest";

// It matches the interpreter's message for a negative int, so array rows and sequence rows fail
// alike.
[[noreturn]] void negative() { raise(PyExc_OverflowError, "can't convert negative int to unsigned"); }

// Names the list of `n` rows that cannot be allocated: "the {n} training
// rows of fold {i}".
struct RowList {
  std::size_t fold;
  const char* side;  // "training" or "test"
  AllocationFailure failure(std::size_t n) const {
    return AllocationFailure("cannot allocate the " + std::to_string(n) + " " + side + " rows of fold " +
                             std::to_string(fold));
  }
};

// Row numbers from a one-dimensional C-contiguous int64 array, read in
// place; nothing for any other object.
std::optional<std::vector<std::uint64_t>> rows_of_array(PyObject* obj, const RowList& list) {
  // Only an object whose type is named `ndarray` takes the in-place path. An ndarray of another
  // dtype, rank or layout clears its error here and is read as a generic sequence instead.
  if (type_name(obj) != "ndarray") return std::nullopt;
  std::optional<std::span<const std::int64_t>> values;
  std::optional<numpy::ArrayView<std::int64_t, 1>> view;
  try {
    view.emplace(numpy::extract<std::int64_t, 1>(obj));
    values = numpy::row_major(*view, "rows");
  } catch (PythonError&) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::size_t n = values->size();
  // All `n` slots are allocated up front; the failure message names the fold and side, e.g.
  // "cannot allocate the 5 test rows of fold 2".
  std::vector<std::uint64_t> out = allocate_named<std::uint64_t>(n, [&] { return list.failure(n); });
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Any negative entry stops the copy, so every stored value is an exact non-negative
    // conversion.
    if ((*values)[i] < 0) negative();
    out[i] = static_cast<std::uint64_t>((*values)[i]);
  }
  return out;
}

// A sequence (not a str) of non-negative integers. A length beyond memory
// is refused before any item is read.
std::vector<std::uint64_t> to_rows(PyObject* obj, const RowList& list) {
  if (auto rows = rows_of_array(obj, list)) return std::move(*rows);
  if (PyUnicode_Check(obj)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw PythonError{};
  std::vector<std::uint64_t> out;
  // Reserving before reading refuses an impossible length without reading any item.
  reserve_named(out, static_cast<std::size_t>(n), [&] { return list.failure(static_cast<std::size_t>(n)); });
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    out.push_back(index_to_size(item.get()));
  }
  return out;
}

std::vector<training::cv::Fold> to_folds(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw PythonError{};
  std::vector<training::cv::Fold> out;
  reserve_named(out, static_cast<std::size_t>(n),
                [&] { return "cannot allocate a list of " + std::to_string(n) + " folds"; });
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    // Each fold must be a two-item tuple: training rows, then test rows.
    expect_tuple(item.get(), 2);
    training::cv::Fold fold;
    const auto fold_index = static_cast<std::size_t>(i);
    // `PyTuple_GetItem` borrows; `item` keeps the tuple and its elements alive while they are
    // read.
    fold.train = to_rows(PyTuple_GetItem(item.get(), 0), RowList{fold_index, "training"});
    fold.test = to_rows(PyTuple_GetItem(item.get(), 1), RowList{fold_index, "test"});
    out.push_back(std::move(fold));
  }
  return out;
}

training::cv::TargetStats to_target_stats(PyObject* obj) {
  expect_tuple(obj, 2);
  PyObject* encoder = PyTuple_GetItem(obj, 0);
  // Null means `encoder` is not an encoder object, and it is refused with a conversion error.
  const data::target_stats::OrderedTargetEncoder* settings = target_stats::from_object(encoder);
  if (!settings) raise_cannot_convert(encoder, "OrderedTargetEncoder");
  // The encoder's settings are copied and the second element is read as the list of columns, so
  // the request keeps no pointer into the Python encoder.
  training::cv::TargetStats stats{*settings, size_list(PyTuple_GetItem(obj, 1))};
  return stats;
}

}  // namespace

CvRequest to_request(PyObject* obj) {
  CvRequest r;
  // Keys are read in the header's fixed order, so the first bad key is the one reported.
  train::read_training_head(obj, TYPE, r);
  {
    Ref value = required_item(obj, "folds");
    r.folds = convert_field(TYPE, "folds", [&] { return to_folds(value.get()); });
  }
  if (Ref value = optional_item(obj, "early_stopping_rounds")) {
    r.early_stopping_rounds = convert_field(TYPE, "early_stopping_rounds", [&] { return to_u64(value.get()); });
  }
  if (Ref value = optional_item(obj, "target_stats")) {
    r.target_stats = convert_field(TYPE, "target_stats", [&] { return to_target_stats(value.get()); });
  }
  if (Ref value = optional_item(obj, "target_stats_label")) {
    r.target_stats_label =
        convert_field(TYPE, "target_stats_label", [&] { return numpy::extract<float, 1>(value.get()); });
  }
  train::read_init_model(obj, TYPE, r);
  return r;
}

training::cv::CrossValidation CvRequest::configured() {
  // An explicit 0 is refused; when the key is absent, 0 is passed to the library below.
  if (early_stopping_rounds && *early_stopping_rounds == 0) {
    throw invalid_parameter("early_stopping_rounds", "must be greater than zero");
  }
  training::cv::CrossValidation cv;
  cv.folds = std::move(folds);
  cv.target_stats = target_stats;
  // The span borrows the view held in this request, so the request must outlive the returned
  // `CrossValidation`.
  if (target_stats_label) cv.target_stats_label = numpy::row_major(*target_stats_label, "target_stats_label");
  cv.params = params;
  cv.dtrain = dtrain;
  // On a narrow size_t, a round count above its maximum becomes the maximum instead of wrapping.
  cv.num_boost_round = saturating_size(num_boost_round);
  cv.early_stopping_rounds = early_stopping_rounds ? saturating_size(*early_stopping_rounds) : 0;
  // The pointer borrows from the handle, which stays owned by the request.
  cv.init_model = init_model.get();
  return cv;
}

}  // namespace velmarind::bindings::cv
