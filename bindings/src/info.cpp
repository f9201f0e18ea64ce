/*
 * Builds Python dicts and numpy arrays that describe a boosted model: per-tree node arrays,
 * model-wide counts, the linear booster, shrinkage, and Boulevard and EBM settings. `model_info`
 * first gathers every tree's arrays with the interpreter lock released through `ModelArrays::of`
 * and `TreeArrays::of`. With the lock held again, it moves those vectors into numpy arrays and
 * dicts. Indices written to int32 arrays are range-checked, and an out-of-range value throws
 * `Int32RangeError`, which is caught after the lock-free section and turned into a refusal.
 * Missing thresholds and missing node values are all written as one quiet NaN.
 */
#include "info.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "errors.h"
#include "numpy.h"

namespace velmarind::bindings::info {

namespace {

// The quiet NaN with bits 0x7FC00000 that marks "no threshold" and "no value".
const float NO_VALUE = std::bit_cast<float>(std::uint32_t{0x7FC00000u});

// A value beyond the int32 arrays, raised as the package's VelmarindError.
struct Int32RangeError {
  // The message names which kind of value overflowed, e.g. "a split feature exceeds the int32
  // range of model_info's arrays".
  std::string message;
};

// Values up to 2147483647 pass; 2147483648 throws. A plain C++ exception is used because this runs
// while the interpreter lock is released.
std::int32_t fit_i32(std::uint64_t value, const char* subject) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw Int32RangeError{std::string(subject) + " exceeds the int32 range of model_info's arrays"};
  }
  return static_cast<std::int32_t>(value);
}

void set_item(PyObject* dict, const char* key, Ref value) {
  // `PyDict_SetItemString` does not steal the reference, so the dict holds its own and `value`
  // drops its reference on return.
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonError{};
}

Ref none() { return Ref::borrow(Py_None); }

Ref py_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

Ref py_size(std::size_t v) { return Ref::steal(PyLong_FromSize_t(v)); }

template <class T>
Ref vector_array(std::vector<T>&& values) {
  const std::size_t n = values.size();
  return numpy::to_numpy(std::move(values), {n});
}

Ref bool_array(std::vector<std::uint8_t>&& values) {
  const std::size_t shape[] = {values.size()};
  // Flags are stored as 0 or 1 bytes and exposed as a boolean array.
  return numpy::to_numpy_bool(std::move(values), shape);
}

template <class T, class F>
Ref list_of(const std::vector<T>& items, F&& item) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // `PyList_SetItem` steals the reference, hence the `release`.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item(items[i]).release());
  }
  return list;
}

}  // namespace

TreeArrays TreeArrays::of(const tree::RegTree& tree) {
  const std::size_t n = tree.nodes.size();
  TreeArrays t;
  // Leaf vectors shorter than 2 count as scalar leaves: width 0 gives a 1-D `value` array.
  t.width = tree.size_leaf_vector >= 2 ? tree.size_leaf_vector : 0;
  t.left.reserve(n);
  t.right.reserve(n);
  t.feature.reserve(n);
  t.threshold.reserve(n);
  t.default_left.reserve(n);
  t.categorical.reserve(n);
  t.categories.reserve(n);
  t.cover.reserve(n);
  t.gain.reserve(n);
  const std::size_t k = t.width == 0 ? 1 : t.width;
  // One slot per node and leaf component, so internal nodes also take k NaN entries.
  t.value.reserve(n * k);  // the tree's own leaf-vector buffer holds n x k floats
  for (std::size_t i = 0; i < n; ++i) {
    const tree::Node& node = tree.nodes[i];
    const bool leaf = node.is_leaf();
    t.left.push_back(node.left);
    t.right.push_back(node.right);
    // Leaves get feature -1; only split features are range-checked.
    t.feature.push_back(leaf ? -1 : fit_i32(node.split_feature, "a split feature"));
    // Categorical splits use their category list instead of a threshold, so they get NaN here just
    // as leaves do.
    t.threshold.push_back(leaf || node.is_categorical ? NO_VALUE : node.split_cond);
    t.default_left.push_back(node.default_left ? 1 : 0);
    t.categorical.push_back(node.is_categorical ? 1 : 0);
    std::vector<std::int32_t> cats;
    // A node's categories are copied only when its range is non-empty and lies inside the tree's
    // category buffer; otherwise it gets an empty list. For example, begin 2 and end 5 copy
    // entries 2, 3 and 4.
    if (node.is_categorical && node.cat_begin < node.cat_end && node.cat_end <= tree.categories.size()) {
      cats.reserve(node.cat_end - node.cat_begin);
      for (std::uint32_t c = node.cat_begin; c < node.cat_end; ++c) {
        cats.push_back(fit_i32(tree.categories[c], "a split category"));
      }
    }
    t.categories.push_back(std::move(cats));
    if (t.width == 0) {
      // With scalar leaves, internal nodes get NaN in place of a value.
      t.value.push_back(leaf ? node.leaf_value : NO_VALUE);
    } else {
      for (std::size_t j = 0; j < k; ++j) {
        // Node i's component j sits at i·k + j; with k = 3, node 4 uses entries 12, 13 and 14.
        // Non-leaves and entries past the buffer get NaN.
        const std::size_t at = i * k + j;
        t.value.push_back(leaf && at < tree.leaf_vectors.size() ? tree.leaf_vectors[at] : NO_VALUE);
      }
    }
    t.cover.push_back(node.sum_hess);
    t.gain.push_back(node.split_gain);
  }
  if (tree.linear) {
    const tree::LinearLeaves& l = *tree.linear;
    Linear lin;
    lin.intercept = l.intercepts;
    lin.offsets.assign(l.offsets.begin(), l.offsets.end());
    lin.features.reserve(l.features.size());
    // Linear-leaf features go into int32 like split features, so they are range-checked too.
    for (std::uint32_t f : l.features) lin.features.push_back(fit_i32(f, "a linear-leaf feature"));
    lin.coefficients = l.coeffs;
    t.linear = std::move(lin);
  }
  return t;
}

Ref TreeArrays::into_dict() && {
  // The node count is read before `left` is moved out, because a moved-from vector's size is
  // unspecified.
  const std::size_t n = left.size();
  Ref dict = Ref::steal(PyDict_New());
  set_item(dict.get(), "left", vector_array(std::move(left)));
  set_item(dict.get(), "right", vector_array(std::move(right)));
  set_item(dict.get(), "feature", vector_array(std::move(feature)));
  set_item(dict.get(), "threshold", vector_array(std::move(threshold)));
  set_item(dict.get(), "default_left", bool_array(std::move(default_left)));
  set_item(dict.get(), "categorical", bool_array(std::move(categorical)));
  Ref cats = Ref::steal(PyList_New(static_cast<Py_ssize_t>(categories.size())));
  for (std::size_t i = 0; i < categories.size(); ++i) {
    // Each node's categories become their own 1-D array in a Python list, since the lists differ
    // in length.
    PyList_SetItem(cats.get(), static_cast<Py_ssize_t>(i), vector_array(std::move(categories[i])).release());
  }
  set_item(dict.get(), "categories", std::move(cats));
  set_item(dict.get(), "value",
           width == 0 ? vector_array(std::move(value)) : numpy::to_numpy(std::move(value), {n, width}));
  set_item(dict.get(), "cover", vector_array(std::move(cover)));
  set_item(dict.get(), "gain", vector_array(std::move(gain)));
  if (!linear) {
    set_item(dict.get(), "linear", none());
  } else {
    Ref lin = Ref::steal(PyDict_New());
    set_item(lin.get(), "intercept", vector_array(std::move(linear->intercept)));
    set_item(lin.get(), "offsets", vector_array(std::move(linear->offsets)));
    set_item(lin.get(), "features", vector_array(std::move(linear->features)));
    set_item(lin.get(), "coefficients", vector_array(std::move(linear->coefficients)));
    set_item(dict.get(), "linear", std::move(lin));
  }
  return dict;
}

ModelArrays ModelArrays::of(const model::BoostedModel& model) {
  ModelArrays a;
  const auto& trees = model.trees();
  const bool vector_leaves = model.has_vector_leaves();
  a.tree_outputs.reserve(trees.size());
  a.tree_weights.reserve(trees.size());
  a.trees.reserve(trees.size());
  for (std::size_t k = 0; k < trees.size(); ++k) {
    // Vector-leaf models record output 0 for every tree; otherwise each tree's output index is
    // range-checked.
    a.tree_outputs.push_back(vector_leaves ? 0 : fit_i32(model.output_of_tree(k), "an output index"));
    // Unit tree weights are written as 1.0 without asking the model for each tree's weight.
    a.tree_weights.push_back(model.tree_weights.is_unit() ? 1.0f : model.tree_weight(k));
    a.trees.push_back(TreeArrays::of(trees[k]));
  }
  return a;
}

Ref model_info(const model::BoostedModel& m) {
  ModelArrays arrays;
  try {
    arrays = without_lock([&] { return ModelArrays::of(m); });
  } catch (const Int32RangeError& e) {
    // Raised only once the lock-free section has ended, since refusing creates a Python exception.
    errors::refuse(e.message);
  }
  const std::size_t n_trees = m.trees().size();
  Ref dict = Ref::steal(PyDict_New());
  PyObject* d = dict.get();
  set_item(d, "objective", from_utf8(m.objective().name()));
  set_item(d, "num_features", py_size(m.n_features));
  set_item(d, "num_outputs", py_size(m.n_outputs));
  set_item(d, "num_targets", py_size(m.n_targets));
  set_item(d, "num_class", py_size(m.num_class));
  set_item(d, "num_parallel_tree", py_size(m.num_parallel_tree));
  const std::size_t per = m.trees_per_iteration();
  set_item(d, "trees_per_iteration", py_size(per));
  // Rounds are whole iterations of `per` trees, e.g. 30 trees at 3 per round give 10; a `per` of 0
  // gives 0 instead of a division by zero.
  set_item(d, "num_boosted_rounds", py_size(per == 0 ? 0 : n_trees / per));
  set_item(d, "best_iteration", m.best_iteration ? py_size(*m.best_iteration) : none());
  // The base margins are copied, because `vector_array` consumes the vector it is given.
  set_item(d, "base_margins", vector_array(std::vector<float>(m.base_score)));
  set_item(d, "vector_leaves", Ref::borrow(m.has_vector_leaves() ? Py_True : Py_False));
  bool linear_leaves = false;
  // True if at least one tree has linear leaves.
  for (const tree::RegTree& t : m.trees()) linear_leaves = linear_leaves || t.linear.has_value();
  set_item(d, "linear_leaves", Ref::borrow(linear_leaves ? Py_True : Py_False));
  set_item(d, "tree_weights", vector_array(std::move(arrays.tree_weights)));
  set_item(d, "tree_outputs", vector_array(std::move(arrays.tree_outputs)));
  if (!m.linear) {
    set_item(d, "gblinear", none());
  } else {
    const std::size_t outputs = m.linear->bias.size();  // never empty in a valid model
    Ref lin = Ref::steal(PyDict_New());
    set_item(lin.get(), "weights",
             numpy::to_numpy(std::vector<float>(m.linear->weights), {m.linear->weights.size() / outputs, outputs}));
    set_item(lin.get(), "bias", vector_array(std::vector<float>(m.linear->bias)));
    set_item(d, "gblinear", std::move(lin));
  }
  if (!m.shrinkage) {
    set_item(d, "shrinkage", none());
  } else {
    Ref s = Ref::steal(PyDict_New());
    set_item(s.get(), "factors", vector_array(std::vector<double>(m.shrinkage->factors)));
    set_item(s.get(), "base_margins", vector_array(std::vector<float>(m.shrinkage->base_score)));
    set_item(d, "shrinkage", std::move(s));
  }
  Ref trees = Ref::steal(PyList_New(static_cast<Py_ssize_t>(arrays.trees.size())));
  for (std::size_t i = 0; i < arrays.trees.size(); ++i) {
    // Each tree's arrays are moved into its dict, so `arrays` is emptied as the list fills.
    PyList_SetItem(trees.get(), static_cast<Py_ssize_t>(i), std::move(arrays.trees[i]).into_dict().release());
  }
  set_item(d, "trees", std::move(trees));
  return dict;
}

Ref boulevard_dict(const model::BoostedModel& m) {
  // None for models without Boulevard settings; an absent truncation below is None in the same
  // way.
  if (!m.boulevard) return none();
  const model::BoulevardInfo& b = *m.boulevard;
  Ref dict = Ref::steal(PyDict_New());
  set_item(dict.get(), "dropout", py_float(b.dropout));
  set_item(dict.get(), "learning_rate", py_float(b.learning_rate));
  set_item(dict.get(), "subsample", py_float(b.subsample));
  set_item(dict.get(), "reg_lambda", py_float(b.reg_lambda));
  set_item(dict.get(), "truncation", b.truncation ? py_float(*b.truncation) : none());
  set_item(dict.get(), "seed", Ref::steal(PyLong_FromUnsignedLongLong(b.seed)));
  set_item(dict.get(), "intercept_from_labels", Ref::borrow(b.intercept_from_labels ? Py_True : Py_False));
  return dict;
}

Ref ebm_dict(const model::BoostedModel& m) {
  if (!m.ebm) return none();
  const model::EbmInfo& e = *m.ebm;
  auto index = [](std::uint32_t v) { return py_size(v); };
  Ref dict = Ref::steal(PyDict_New());
  set_item(dict.get(), "terms",
           list_of(e.terms, [&](const std::vector<std::uint32_t>& term) { return list_of(term, index); }));
  set_item(dict.get(), "tree_terms", list_of(e.tree_terms, index));
  set_item(dict.get(), "term_means", list_of(e.term_means, [](double v) { return py_float(v); }));
  if (!e.boulevard) {
    set_item(dict.get(), "boulevard", none());
  } else {
    // Only the learning rate, the subsample and the lambda regularisation are copied for an EBM's
    // Boulevard settings.
    Ref b = Ref::steal(PyDict_New());
    set_item(b.get(), "learning_rate", py_float(e.boulevard->learning_rate));
    set_item(b.get(), "subsample", py_float(e.boulevard->subsample));
    set_item(b.get(), "reg_lambda", py_float(e.boulevard->reg_lambda));
    set_item(dict.get(), "boulevard", std::move(b));
  }
  return dict;
}

}  // namespace velmarind::bindings::info
