/*
 * Exposes a vector of `objective::Dist` rows to Python as the read-only type
 * `velmarind.Distributions`, whose objects only `wrap` can make. Each summary method walks the
 * rows in order and collects one double per row, through `per_row` for parameter-free summaries or
 * `at_values` for those that take `y`. It then hands the vector to `numpy::to_numpy` as a new
 * float64 array. The `Family` descriptor is chosen once, at wrap time, from the first row;
 * `family`, `param_names` and the column count of `params` all read it. Every entry point runs
 * inside `boundary`.
 */
#include "distributions.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "convert.h"
#include "errors.h"
#include "numpy.h"

namespace velmarind::bindings::distributions {

namespace {

using objective::Dist;
using objective::DistFamily;

// Static description of a family: the objective name reported by `family`, the natural parameter
// names, and `width`, the number of those names in use. Poisson has a width of 1, and its second
// name is nullptr, which is never read.
struct Family {
  const char* name;
  std::array<const char*, 2> params;
  std::size_t width;
};

// Covers every enumerator; the final return is only reached for a value outside the enum, which is
// then reported as the normal family.
Family family_of(DistFamily f) {
  switch (f) {
    case DistFamily::Normal: return {"dist:normal", {"mu", "sigma"}, 2};
    case DistFamily::LogNormal: return {"dist:lognormal", {"mu", "sigma"}, 2};
    case DistFamily::Gamma: return {"dist:gamma", {"mean", "shape"}, 2};
    case DistFamily::Poisson: return {"dist:poisson", {"rate", nullptr}, 1};
    case DistFamily::NegativeBinomial: return {"dist:negbinomial", {"mean", "size"}, 2};
  }
  return {"dist:normal", {"mu", "sigma"}, 2};
}

// Owned by the Python object: `wrap_owning` installs it and `dealloc_owning` frees it.
struct Held {
  std::vector<Dist> rows;
  Family family;
};

struct DistributionsObject {
  PyObject_HEAD Held* held;
};

// Assumes `self` really is a `DistributionsObject`; it is only reached from this type's own slots.
const Held& held_of(PyObject* self) { return *reinterpret_cast<DistributionsObject*>(self)->held; }

// For the lognormal the mean is exp(mu + sigma²/2); for example, mu = 0 and sigma = 2 give exp(2).
// Every other family stores its mean as `p1`: mu, mean or rate.
double mean_of(const Dist& d) {
  if (d.family == DistFamily::LogNormal) return std::exp(d.p1 + d.p2 * (d.p2 * 0.5));
  return d.p1;
}

// Gamma gives mean²/shape (mean 4, shape 2 → 8), and negative binomial gives mean + mean²/size.
// For the lognormal, `expm1` keeps (e^{s²} − 1) accurate when sigma is small. NaN is returned only
// for a value outside the enum.
double variance_of(const Dist& d) {
  switch (d.family) {
    case DistFamily::Normal: return d.p2 * d.p2;
    case DistFamily::LogNormal: {
      const double s2 = d.p2 * d.p2;
      return std::expm1(s2) * std::exp(2.0 * d.p1 + s2);
    }
    case DistFamily::Gamma: return d.p1 * d.p1 / d.p2;
    case DistFamily::Poisson: return d.p1;
    case DistFamily::NegativeBinomial: return d.p1 + d.p1 * d.p1 / d.p2;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// One f64 per row.
template <class F>
Ref per_row(const Held& h, F&& value) {
  // The result always has exactly one entry per row, in row order, as a 1-d array.
  std::vector<double> out;
  out.reserve(h.rows.size());
  for (const Dist& d : h.rows) out.push_back(value(d));
  const std::size_t n = out.size();
  return numpy::to_numpy(std::move(out), {n});
}

// One f64 per row at the row's value of `y`.
template <class F>
PyObject* at_values(PyObject* self, PyObject* args, PyObject* kwargs, const char* method, F&& value) {
  // Checks the length of `y` against the row count before anything is computed, so a mismatch is
  // refused with both counts in the message. The shared borrow of `y`'s buffer is held only while
  // the loop reads `y[i]`, and is released before the result array is built.
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments(method, args, kwargs, {"y"}, 1);
    const numpy::StridedF64 y = convert_argument("y", [&] { return numpy::strided_f64(a[0], "y"); });
    numpy::Borrow borrow = numpy::borrow_shared(y.array.get(), sizeof(double), "y");
    const Held& h = held_of(self);
    if (y.size != h.rows.size()) {
      errors::refuse("y has " + std::to_string(y.size) + " values for " + std::to_string(h.rows.size()) +
                     " distributions");
    }
    std::vector<double> out;
    out.reserve(h.rows.size());
    for (std::size_t i = 0; i < h.rows.size(); ++i) out.push_back(value(h.rows[i], y[i]));
    borrow.release();
    const std::size_t n = out.size();
    return numpy::to_numpy(std::move(out), {n}).release();
  });
}

// Parses exactly one argument, `name`, positional or keyword, and converts it to a double;
// conversion errors are reported under that name.
double number_argument(PyObject* args, PyObject* kwargs, const char* method, const char* name) {
  auto a = parse_arguments(method, args, kwargs, {name}, 1);
  return convert_argument(name, [&] { return to_f64(a[0]); });
}

PyObject* mean(PyObject* self, PyObject*) {
  return boundary([&] { return per_row(held_of(self), mean_of).release(); });
}

PyObject* variance(PyObject* self, PyObject*) {
  return boundary([&] { return per_row(held_of(self), variance_of).release(); });
}

PyObject* std_dev(PyObject* self, PyObject*) {
  return boundary(
      [&] { return per_row(held_of(self), [](const Dist& d) { return std::sqrt(variance_of(d)); }).release(); });
}

PyObject* quantile(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    const double q = number_argument(args, kwargs, "quantile", "q");
    // `q` is passed to each row's `quantile` as given, with no range check here.
    return per_row(held_of(self), [q](const Dist& d) { return d.quantile(q); }).release();
  });
}

PyObject* interval(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    const double coverage = number_argument(args, kwargs, "interval", "coverage");
    const Held& h = held_of(self);
    constexpr double NAN64 = std::numeric_limits<double>::quiet_NaN();
    // Coverage outside [0, 1] (or NaN) has no central interval: both bounds
    // are NaN, also for negative coverage, whose levels would stay inside
    // [0, 1] reversed.
    const bool valid = coverage >= 0.0 && coverage <= 1.0;
    // For example, coverage 0.9 gives levels 0.05 and 0.95, and coverage 0 gives 0.5 for both, so
    // both bounds are the median.
    const double lower = (1.0 - coverage) * 0.5;
    const double upper = (coverage + 1.0) * 0.5;  // no overflow: |coverage| <= 1 here
    std::vector<double> flat;
    flat.reserve(2 * h.rows.size());
    for (const Dist& d : h.rows) {
      flat.push_back(valid ? d.quantile(lower) : NAN64);
      flat.push_back(valid ? d.quantile(upper) : NAN64);
    }
    // Row-major `(rows, 2)`: column 0 is the lower bound and column 1 the upper bound.
    return numpy::to_numpy(std::move(flat), {h.rows.size(), std::size_t{2}}).release();
  });
}

PyObject* cdf(PyObject* self, PyObject* args, PyObject* kwargs) {
  return at_values(self, args, kwargs, "cdf", [](const Dist& d, double y) { return d.cdf(y); });
}

PyObject* log_prob(PyObject* self, PyObject* args, PyObject* kwargs) {
  return at_values(self, args, kwargs, "log_prob", [](const Dist& d, double y) { return d.log_prob(y); });
}

PyObject* crps(PyObject* self, PyObject* args, PyObject* kwargs) {
  return at_values(self, args, kwargs, "crps", [](const Dist& d, double y) { return d.crps(y); });
}

PyObject* get_family(PyObject* self, void*) {
  return boundary([&] { return from_utf8(held_of(self).family.name).release(); });
}

PyObject* get_param_names(PyObject* self, void*) {
  return boundary([&] {
    const Family& f = held_of(self).family;
    // Builds a list of length `width`, so Poisson yields `["rate"]`. `PyList_SetItem` steals each
    // new string.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(f.width)));
    for (std::size_t i = 0; i < f.width; ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), from_utf8(f.params[i]).release());
    }
    return list.release();
  });
}

PyObject* get_params(PyObject* self, void*) {
  return boundary([&] {
    const Held& h = held_of(self);
    std::vector<double> flat;
    // The flat buffer is shaped `(rows, width)`, which relies on each row's `params()` returning
    // exactly `width` values for the held family.
    flat.reserve(h.rows.size() * h.family.width);
    for (const Dist& d : h.rows) {
      const std::vector<double> p = d.params();
      flat.insert(flat.end(), p.begin(), p.end());
    }
    return numpy::to_numpy(std::move(flat), {h.rows.size(), h.family.width}).release();
  });
}

// Backs `len()`: the number of rows.
Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(held_of(self).rows.size()); }

PyObject* repr(PyObject* self) {
  return boundary([&] {
    const Held& h = held_of(self);
    // For example, `Distributions(family='dist:gamma', rows=3)`.
    return from_utf8(std::string("Distributions(family='") + h.family.name +
                     "', rows=" + std::to_string(h.rows.size()) + ")")
        .release();
  });
}

void dealloc(PyObject* self) { dealloc_owning<DistributionsObject, &DistributionsObject::held>(self); }

PyMethodDef methods[] = {
    {"mean", as_function(mean), METH_NOARGS,
     "mean($self)\n--\n\nThe mean of every row's distribution, ``(rows,)``."},
    {"variance", as_function(variance), METH_NOARGS,
     "variance($self)\n--\n\nThe variance of every row's distribution, ``(rows,)``."},
    {"std", as_function(std_dev), METH_NOARGS,
     "std($self)\n--\n\nThe standard deviation of every row's distribution, ``(rows,)``."},
    {"quantile", as_function(quantile), METH_VARARGS | METH_KEYWORDS,
     "quantile($self, q)\n--\n\nThe ``q``-quantile of every row's distribution, ``(rows,)``: the\n"
     "smallest ``y`` with ``cdf(y) >= q`` (an integer for count families);\nNaN outside ``[0, 1]``."},
    {"interval", as_function(interval), METH_VARARGS | METH_KEYWORDS,
     "interval($self, coverage)\n--\n\nThe central interval holding probability ``coverage``, ``(rows, 2)``\n"
     "as ``[lower, upper]``."},
    {"cdf", as_function(cdf), METH_VARARGS | METH_KEYWORDS,
     "cdf($self, y)\n--\n\n``P(Y <= y)`` for every row, ``(rows,)``."},
    {"log_prob", as_function(log_prob), METH_VARARGS | METH_KEYWORDS,
     "log_prob($self, y)\n--\n\nThe log density (log mass for count families) at ``y``, ``(rows,)``."},
    {"crps", as_function(crps), METH_VARARGS | METH_KEYWORDS,
     "crps($self, y)\n--\n\nThe continuous ranked probability score of ``y``, ``(rows,)``."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"family", get_family, nullptr, "The objective naming the family, e.g. ``\"dist:normal\"``.", nullptr},
    {"param_names", get_param_names, nullptr, "The natural parameters' names, in column order of ``params``.",
     nullptr},
    {"params", get_params, nullptr, "The natural parameters, ``(rows, len(param_names))``.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no `tp_new` slot; together with `Py_TPFLAGS_DISALLOW_INSTANTIATION`, this means that
// calling the class from Python fails.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The conditional distributions a ``dist:*`` model predicts, one per row\n"
                                  "(returned by ``Booster.predict_distribution``).\n\n"
                                  "Every summary is vectorized over the rows and returns a ``float64``\n"
                                  "array; methods taking ``y`` expect one value per row.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_sq_length, reinterpret_cast<void*>(length)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

PyType_Spec type_def = {
    "velmarind.Distributions",
    sizeof(DistributionsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Creates the type object lazily, on first `get()`, and shares it across the process.
TypeCell type_cell(&type_def);

}  // namespace

PyObject* type_object() { return type_cell.get(); }

// The module receives a new reference to the shared class object.
Ref make_class(PyObject*) { return Ref::borrow(type_object()); }

Ref wrap(std::vector<objective::Dist> rows) {
  // An empty `rows` still gets a descriptor, the normal family's, so `family` and `param_names`
  // stay defined.
  const Family family = family_of(rows.empty() ? DistFamily::Normal : rows.front().family);
  auto held = std::make_unique<Held>(Held{std::move(rows), family});
  return wrap_owning<DistributionsObject, &DistributionsObject::held>(type_object(), std::move(held));
}

}  // namespace velmarind::bindings::distributions
