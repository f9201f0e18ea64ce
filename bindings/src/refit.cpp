/*
 * Exposes honest_refit to Python. The arguments are parsed by name, the booster is converted with
 * a note naming it on failure, and the values are taken as a matrix. The refit runs on the worker
 * pool with the interpreter lock released, and the refitted model becomes a new Booster object.
 */
#include "refit.h"

#include <functional>

#include "booster.h"
#include "dmatrix.h"
#include "inference/refit.h"
#include "module_entries.h"
#include "released.h"

namespace velmarind::bindings::refit {

namespace {

PyObject* honest_refit(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("honest_refit", args, kwargs, {"booster", "values"}, 2);
    const booster::ModelHandle model = convert_argument("booster", [&] { return booster::from_argument(a[0]); });
    const data::DMatrix& values = dmatrix::argument("values", a[1]);
    // on_pool lets a signal cancel the refit; the handler's exception is then raised and no
    // Booster is built.
    model::BoostedModel refitted = on_pool([&] { return inference::refit::honest_refit(*model, values); });
    return booster::wrap(std::move(refitted)).release();
  });
}

PyMethodDef honest_refit_def = {"honest_refit", as_function(honest_refit), METH_VARARGS | METH_KEYWORDS,
                                "honest_refit(booster, values)\n--\n\n"
                                "Refits every leaf of the Boulevard model `booster` on the labelled rows\n"
                                "`values`, keeping its tree structures."};

}  // namespace

Ref make_function(PyObject* module) { return module_function(&honest_refit_def, module); }

}  // namespace velmarind::bindings::refit
