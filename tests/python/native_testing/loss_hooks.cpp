// Test-only hook for the losses: the gradient pairs a configuration's loss
// gives at given margins, so that tests can hold them against another
// library's first boosting round. It takes plain values (a flat parameter
// mapping as JSON text and NumPy arrays): this module's classes are not the
// extension's.
#include <optional>
#include <vector>

#include "config/xgboost/parse.h"
#include "json/reader.h"
#include "numpy.h"
#include "objective/build.h"
#include "py.h"

namespace velmarind::bindings {
namespace {

std::optional<numpy::ArrayView<float, 1>> optional_array(PyObject* obj) {
  if (obj == Py_None) return std::nullopt;
  return numpy::extract<float, 1>(obj);
}

// loss_gradient(params_json, margins, labels, weights, lower, upper) ->
// (gradients, hessians): two float32 arrays, one value per margin. Every
// array but the margins may be None.
PyObject* loss_gradient(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("loss_gradient", args, kwargs,
                             {"params_json", "margins", "labels", "weights", "lower", "upper"}, 6);
    const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(to_utf8(a[0])));
    const auto margin_view = numpy::extract<float, 1>(a[1]);
    const std::span<const float> margins = numpy::row_major(margin_view, "margins");
    const auto labels = optional_array(a[2]);
    const auto weights = optional_array(a[3]);
    const auto lower = optional_array(a[4]);
    const auto upper = optional_array(a[5]);
    data::MetaInfo info;
    info.n_rows = margins.size();
    if (labels) info.labels = numpy::row_major(*labels, "labels");
    if (weights) info.weights = numpy::row_major(*weights, "weights");
    if (lower && upper) {
      info.label_lower_bound = numpy::row_major(*lower, "lower");
      info.label_upper_bound = numpy::row_major(*upper, "upper");
    }
    info.check_layout();
    const auto loss = objective::training_loss(p, 1);
    std::vector<objective::GradPair> pairs(margins.size());
    loss->gradient_info(margins, info, pairs);
    std::vector<float> grad(pairs.size()), hess(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      grad[i] = pairs[i].grad;
      hess[i] = pairs[i].hess;
    }
    const std::size_t n = pairs.size();
    Ref g = numpy::to_numpy(std::move(grad), {n});
    Ref h = numpy::to_numpy(std::move(hess), {n});
    return PyTuple_Pack(2, g.get(), h.get());
  });
}

PyMethodDef loss_methods[] = {
    {"loss_gradient", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loss_gradient)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_loss_hooks(PyObject* module) { return PyModule_AddFunctions(module, loss_methods); }

}  // namespace velmarind::bindings
