/*
 * Exposes the library's per-term EBM shape functions to Python as a read-only `TermShape` class
 * and the module function `shape_functions`. `shape_functions` converts a `Booster` argument, asks
 * the library for the intercept and one `TermShape` per term, and wraps each shape in an object
 * that owns a heap copy. Each property read builds fresh Python lists or NumPy arrays from that
 * owned shape. `on_grid` turns the axes into the array extents used for `values` here and for the
 * band arrays in `ebm_inference`. Python cannot construct the class; only `wrap_term_shape` makes
 * instances.
 */
#include "ebm.h"

#include <memory>
#include <utility>
#include <variant>

#include "booster.h"
#include "convert.h"
#include "module_entries.h"
#include "numpy.h"

namespace velmarind::bindings::ebm {

namespace {

using velmarind::ebm::TermAxis;
using velmarind::ebm::TermShape;

// Instance layout: `shape` is set by `wrap_owning` from a `unique_ptr` and released through
// `dealloc_owning` in `dealloc`.
struct TermShapeObject {
  PyObject_HEAD TermShape* shape;
};

// Casts without a type check, so it may only be called on objects of this class, as the method and
// property slots below are.
const TermShape& shape_of(PyObject* self) { return *reinterpret_cast<TermShapeObject*>(self)->shape; }

// A new list of `n` items made by `item(i)`.
template <class F>
Ref list_of(std::size_t n, F&& item) {
  // `PyList_SetItem` steals the item's reference, hence `release()`. A list dropped after a
  // throwing `item(i)` is freed with its unfilled null slots.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    Ref value = item(i);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value.release());
  }
  return list;
}

// A numeric axis becomes `("numeric", float32 array of its edges)`, and any other axis becomes
// `("categorical", list of ints)`. The `N` format hands the built object's reference to the tuple.
Ref axis_tuple(const TermAxis& axis) {
  if (const auto* n = std::get_if<TermAxis::Numeric>(&axis.value)) {
    // The edges are copied because `to_numpy` consumes its vector, and the shape must stay intact
    // for later reads.
    std::vector<float> edges = n->edges;
    const std::size_t count = edges.size();
    Ref array = numpy::to_numpy(std::move(edges), {count});
    return Ref::steal(Py_BuildValue("(sN)", "numeric", array.release()));
  }
  const auto& codes = std::get<TermAxis::Categorical>(axis.value).codes;
  Ref list = list_of(codes.size(), [&](std::size_t i) { return Ref::steal(PyLong_FromUnsignedLong(codes[i])); });
  return Ref::steal(Py_BuildValue("(sN)", "categorical", list.release()));
}

PyObject* get_features(PyObject* self, void*) {
  return boundary([&] {
    const auto& f = shape_of(self).features;
    return list_of(f.size(), [&](std::size_t i) { return Ref::steal(PyLong_FromUnsignedLong(f[i])); }).release();
  });
}

PyObject* get_axes(PyObject* self, void*) {
  return boundary([&] {
    const auto& axes = shape_of(self).axes;
    return list_of(axes.size(), [&](std::size_t i) { return axis_tuple(axes[i]); }).release();
  });
}

PyObject* get_values(PyObject* self, void*) {
  return boundary([&] {
    const TermShape& s = shape_of(self);
    // The values are copied for the same reason. As an example, one axis with 3 edges and one with
    // 1 code give extents {5, 3}, so the flat 15 values are viewed as a 5 by 3 array.
    std::vector<double> values = s.values;
    const std::vector<std::size_t> extents = on_grid(s.axes);
    return numpy::to_numpy(std::move(values), extents).release();
  });
}

// The `x` argument: any sequence but a str, each item a float, kept as f32.
std::vector<float> point_argument(PyObject* args, PyObject* kwargs, const char* method) {
  auto a = parse_arguments(method, args, kwargs, {"x"}, 1);
  return convert_argument("x", [&] { return sequence_list<float>(a[0], to_f32); });
}

PyObject* cell(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    const std::vector<float> x = point_argument(args, kwargs, "cell");
    return Ref::steal(PyLong_FromSize_t(shape_of(self).cell(x))).release();
  });
}

PyObject* value(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    const std::vector<float> x = point_argument(args, kwargs, "value");
    return Ref::steal(PyFloat_FromDouble(shape_of(self).value(x))).release();
  });
}

void dealloc(PyObject* self) { dealloc_owning<TermShapeObject, &TermShapeObject::shape>(self); }

PyMethodDef methods[] = {
    {"cell", as_function(cell), METH_VARARGS | METH_KEYWORDS,
     "cell($self, x)\n--\n\nThe flat index into `values` of the cell holding `x`."},
    {"value", as_function(value), METH_VARARGS | METH_KEYWORDS, "value($self, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"features", get_features, nullptr, nullptr, nullptr},
    {"axes", get_axes, nullptr, "Every axis as `(\"numeric\", edges)` or `(\"categorical\", codes)`.", nullptr},
    {"values", get_values, nullptr,
     "The values on the grid, one array axis per feature (missing cell\nlast along each).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("One term's shape function.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Instances cannot be created from Python; `wrap_term_shape` is the only maker.
PyType_Spec type_def = {
    "velmarind._velmarind.TermShape",
    sizeof(TermShapeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

TypeCell type_cell(&type_def);

PyObject* shape_functions(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    auto a = parse_arguments("shape_functions", args, kwargs, {"booster"}, 1);
    // `std::cref` lets `convert_argument`, which returns by value, pass back a reference, so the
    // handle is not copied.
    const booster::ModelHandle& handle =
        convert_argument("booster", [&] { return std::cref(booster::from_argument(a[0])); });
    // `shapes` is bound by value so each shape can be moved into its wrapper. The result is
    // `(intercept, [TermShape, ...])`.
    auto [intercept, shapes] = velmarind::ebm::shape_functions(*handle);
    Ref first = Ref::steal(PyFloat_FromDouble(intercept));
    Ref list = list_of(shapes.size(), [&](std::size_t i) { return wrap_term_shape(std::move(shapes[i])); });
    return Ref::steal(Py_BuildValue("(NN)", first.release(), list.release())).release();
  });
}

PyMethodDef shape_functions_def = {"shape_functions", as_function(shape_functions), METH_VARARGS | METH_KEYWORDS,
                                   "shape_functions(booster)\n--\n\n"
                                   "The intercept and every term's shape function of the EBM `booster`."};

}  // namespace

std::vector<std::size_t> on_grid(const std::vector<TermAxis>& axes) {
  std::vector<std::size_t> extents;
  // The extents come one per axis, in axis order, each from `cells()`.
  for (const TermAxis& a : axes) extents.push_back(a.cells());
  return extents;
}

Ref wrap_term_shape(TermShape shape) {
  return wrap_owning<TermShapeObject, &TermShapeObject::shape>(type_cell.get(),
                                                               std::make_unique<TermShape>(std::move(shape)));
}

// The module argument is unused; the borrowed class is returned for the module to add.
Ref make_term_shape_class(PyObject*) { return Ref::borrow(type_cell.get()); }
Ref make_shape_functions(PyObject* module) { return module_function(&shape_functions_def, module); }

}  // namespace velmarind::bindings::ebm
