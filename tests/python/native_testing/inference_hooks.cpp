// Test-only hooks for the dense linear algebra and the kernel ridge
// solvers, so that NumPy can serve as their oracle. Matrices travel as flat
// float64 arrays in row-major order with their order n.
#include <cstdint>
#include <optional>
#include <vector>

#include "convert.h"
#include "inference/linalg.h"
#include "inference/solver.h"
#include "numpy.h"
#include "py.h"

namespace velmarind::bindings {
namespace {

std::vector<double> flat(PyObject* obj) {
  const auto view = numpy::extract<double, 1>(obj);
  if (!(view.flags & numpy::C_CONTIGUOUS)) raise_type_error("expected a contiguous float64 array");
  return std::vector<double>(view.data, view.data + view.shape[0]);
}

// A kernel given as its dense matrix.
struct MatrixKernel {
  struct Scratch {};
  const std::vector<double>* k;
  std::size_t n;
  std::size_t n_rows() const { return n; }
  void add_row(std::size_t row, Scratch&, std::span<double> out) const {
    for (std::size_t m = 0; m < n; ++m) out[m] += (*k)[row * n + m];
  }
};

inference::KernelSolver solver_of(PyObject* landmarks, PyObject* seed) {
  if (landmarks == Py_None) return inference::KernelSolver::exact();
  return inference::KernelSolver::nystrom(index_to_size(landmarks), to_u64(seed));
}

Ref array(std::vector<double> v) {
  const std::size_t n = v.size();
  return numpy::to_numpy(std::move(v), {n});
}

// linalg_cholesky(values, n) -> (ok, values): the lower triangle factored.
PyObject* linalg_cholesky(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("linalg_cholesky", args, kwargs, {"values", "n"}, 2);
    std::vector<double> v = flat(a[0]);
    const bool ok = inference::linalg::cholesky_in_place(v, index_to_size(a[1]));
    Ref out = array(std::move(v));
    return Py_BuildValue("(OO)", ok ? Py_True : Py_False, out.get());
  });
}

// linalg_pivoted(values, n) -> (pivots, factor r x r flat).
PyObject* linalg_pivoted(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("linalg_pivoted", args, kwargs, {"values", "n"}, 2);
    const std::vector<double> v = flat(a[0]);
    inference::linalg::PivotedFactor p = inference::linalg::pivoted_cholesky(v, index_to_size(a[1]));
    std::vector<std::uint64_t> pivots(p.pivots.begin(), p.pivots.end());
    const std::size_t r = pivots.size();
    const std::size_t shape[] = {r};
    Ref pv = numpy::to_numpy_int64(std::move(pivots), shape);
    Ref f = array(std::move(p.factor));
    return PyTuple_Pack(2, pv.get(), f.get());
  });
}

// ridge_solve(kernel, n, ridge, vectors, landmarks, seed) -> the vectors
// (count x n flat) solved by the exact (landmarks None) or Nyström solver.
PyObject* ridge_solve(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a =
        parse_arguments("ridge_solve", args, kwargs, {"kernel", "n", "ridge", "vectors", "landmarks", "seed"}, 6);
    const std::vector<double> k = flat(a[0]);
    const std::size_t n = index_to_size(a[1]);
    const double ridge = to_f64(a[2]);
    std::vector<double> v = flat(a[3]);
    const inference::RidgeSolver s =
        inference::RidgeSolver::build(MatrixKernel{&k, n}, ridge, solver_of(a[4], a[5]));
    s.solve_vectors(v, n == 0 ? 0 : v.size() / n, ridge);
    return array(std::move(v)).release();
  });
}

// ridge_weight_gram(kernel, n, ridge, rows, landmarks, seed) -> (gram b x b
// flat, sums).
PyObject* ridge_weight_gram(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("ridge_weight_gram", args, kwargs,
                             {"kernel", "n", "ridge", "rows", "landmarks", "seed"}, 6);
    const std::vector<double> k = flat(a[0]);
    const std::size_t n = index_to_size(a[1]);
    const double ridge = to_f64(a[2]);
    const std::vector<double> rows = flat(a[3]);
    const inference::RidgeSolver s =
        inference::RidgeSolver::build(MatrixKernel{&k, n}, ridge, solver_of(a[4], a[5]));
    inference::WeightGram g = s.weight_gram(rows, rows.size() / n, ridge);
    Ref gram = array(std::move(g.gram));
    Ref sums = array(std::move(g.sums));
    return PyTuple_Pack(2, gram.get(), sums.get());
  });
}

PyMethodDef inference_methods[] = {
    {"linalg_cholesky", as_function(linalg_cholesky), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"linalg_pivoted", as_function(linalg_pivoted), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"ridge_solve", as_function(ridge_solve), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"ridge_weight_gram", as_function(ridge_weight_gram), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_inference_hooks(PyObject* module) { return PyModule_AddFunctions(module, inference_methods); }

}  // namespace velmarind::bindings
