// The kernel interface of the inference objects: how similar two training
// rows of a model are. A kernel spans n training rows and adds one row of
// its symmetric positive semidefinite n x n matrix onto a buffer; it may
// need a per-task scratch value, made empty (default-constructed) once per
// task. Dispatch is static; the solvers see a kernel through `KernelRows`.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "inference/linalg.h"
#include "parallel/parallel.h"

namespace velmarind::inference {

template <class K>
concept Kernel = requires(const K& k, typename K::Scratch& scratch, std::size_t row, std::span<double> out) {
  { k.n_rows() } -> std::convertible_to<std::size_t>;
  // out[m] += K[row][m] for every training row m; never clears `out`.
  k.add_row(row, scratch, out);
};

// Adds one kernel row onto `out` with a scratch of its own.
using RowWriter = std::function<void(std::size_t row, std::span<double> out)>;

// A kernel as its row count and a maker of row writers, one per task.
struct KernelRows {
  std::size_t n = 0;
  std::function<RowWriter()> writer;
};

template <Kernel K>
KernelRows rows_of(const K& kernel) {
  return KernelRows{kernel.n_rows(), [&kernel]() -> RowWriter {
                      auto scratch = std::make_shared<typename K::Scratch>();
                      return [&kernel, scratch](std::size_t row, std::span<double> out) {
                        kernel.add_row(row, *scratch, out);
                      };
                    }};
}

// Rows per task of `dense`.
inline constexpr std::size_t DENSE_CHUNK_ROWS = 8;

// The whole n x n kernel matrix, row i filled by add_row(i), in parallel.
inline std::vector<double> dense(const KernelRows& kernel) {
  const std::size_t n = kernel.n;
  std::vector<double> out = linalg::zeros(n, n, "the kernel matrix of the training rows");
  parallel::for_chunks(n, DENSE_CHUNK_ROWS, [&](std::size_t, std::size_t lo, std::size_t hi) {
    const RowWriter write = kernel.writer();
    for (std::size_t i = lo; i < hi; ++i) write(i, std::span<double>(out).subspan(i * n, n));
  });
  return out;
}

template <Kernel K>
std::vector<double> dense(const K& kernel) {
  return dense(rows_of(kernel));
}

}  // namespace velmarind::inference
