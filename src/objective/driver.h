// The gradient driver shared by the losses: the parallel row-chunk loop
// `rowwise_cells`, its per-cell adapter `elementwise_gradient`, the
// one-step Newton intercept `fit_stump`, and the small pieces several
// losses share (the weighted label mean, the domain errors).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "data/grad_pair.h"
#include "data/meta.h"
#include "error/error.h"
#include "error/invariant.h"
#include "objective/loss.h"
#include "parallel/parallel.h"

namespace velmarind::objective {

// Below this many rows, or on a one-thread pool, gradients are computed in
// one sequential call.
inline constexpr std::size_t PARALLEL_GRADIENT_ROWS = 16384;
// Rows per parallel block. A multiple of four, so the four-row blocks of
// the vector kernels fall on the same rows in every split.
inline constexpr std::size_t GRADIENT_BLOCK_ROWS = 8192;
static_assert(GRADIENT_BLOCK_ROWS % 4 == 0);

// Fills `out` by calling chunk(first_row, predictions, labels, weights,
// out) on blocks of whole rows: k outputs and m label values per row, n
// rows. The blocks run in parallel when n * k does not overflow, the
// predictions and outputs hold n * k cells and the labels n * m, the
// weights are absent or number n (n > 0), n >= 16384, k >= 1 and the
// calling thread's pool has two threads or more; otherwise the chunk
// function runs once on the whole arrays with first row 0.
//
// Parallel blocks hold 8192 rows. When n is not a multiple of 8192 the
// last full block and the remainder form one tail task (8193 to 16383
// rows) that runs beside the parallel head. Each block writes only its own
// pairs, so the result never depends on the split.
template <class Chunk>
void rowwise_cells(std::size_t k, std::size_t m, std::size_t n, std::span<const float> predictions,
                   std::span<const float> labels, Weights weights, std::span<GradPair> out, Chunk&& chunk) {
  std::size_t cells = 0;
  std::size_t label_cells = 0;
  const bool parallel_ok = !__builtin_mul_overflow(n, k, &cells) && predictions.size() == cells &&
                           out.size() == cells && !__builtin_mul_overflow(n, m, &label_cells) &&
                           labels.size() == label_cells && (!weights || (n != 0 && weights->size() == n)) &&
                           n >= PARALLEL_GRADIENT_ROWS && k >= 1 && parallel::num_threads() >= 2;
  if (!parallel_ok) {
    chunk(std::size_t{0}, predictions, labels, weights, out);
    return;
  }
  auto block = [&](std::size_t first, std::size_t end) {
    const std::span<GradPair> pairs = out.subspan(first * k, (end - first) * k);
    const std::size_t rows = pairs.size() / k;
    VELMARIND_CHECK(first + rows <= n, "gradient block outside the arrays");
    Weights block_weights;
    if (weights) block_weights = weights->subspan(first, rows);
    chunk(first, predictions.subspan(first * k, rows * k), labels.subspan(first * m, rows * m), block_weights,
          pairs);
  };
  auto blocks = [&](std::size_t rows) {
    parallel::for_chunks(rows, GRADIENT_BLOCK_ROWS,
                         [&](std::size_t, std::size_t first, std::size_t end) { block(first, end); });
  };
  if (n % GRADIENT_BLOCK_ROWS == 0) {
    blocks(n);
    return;
  }
  const std::size_t mid = n / GRADIENT_BLOCK_ROWS * GRADIENT_BLOCK_ROWS - GRADIENT_BLOCK_ROWS;
  parallel::join([&] { blocks(mid); }, [&] { block(mid, n); });
}

// A chunk function for `rowwise_cells` with one output and one label per
// row from a pure cell function (prediction, label, weight) -> GradPair.
template <class Cell>
auto elementwise_gradient(Cell cell) {
  return [cell](std::size_t, std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) {
    const std::size_t n = predictions.size();
    VELMARIND_CHECK(labels.size() >= n, "fewer labels than predictions");
    VELMARIND_CHECK(out.size() >= n, "fewer output pairs than predictions");
    VELMARIND_CHECK(!weights || weights->size() >= n, "fewer weights than predictions");
    if (weights) {
      const float* w = weights->data();
      for (std::size_t i = 0; i < n; ++i) out[i] = cell(predictions[i], labels[i], w[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = cell(predictions[i], labels[i], 1.0f);
    }
  };
}

// The one-step Newton intercept of each of k outputs over the whole rows
// of `pairs` (a trailing partial row is ignored): -G_j / max(H_j, 1e-6),
// sums in f64 in row order, a NaN hessian sum taking the floor.
std::vector<float> fit_stump(std::span<const GradPair> pairs, std::size_t k);

// `fit_stump` of one output over the gradients of `loss` at margin 0 for
// every row of `info`; none when the view fails its layout check (the
// caller then returns a NaN intercept, which training refuses with its own
// message).
std::optional<std::vector<float>> stump_at_zero_margins(const Loss& loss, const data::MetaInfo& info);

// The weighted mean label, in f64 over the labels in order: with weights,
// W = the sum of every weight and, when W > 0, the sum of (y / W) * w over
// the first min(weights, labels) rows (else 0); without weights the sum of
// y / n (0 without labels). No layout check.
double weighted_label_mean(const data::MetaInfo& info);

// The labels as the gradient reads them: the view's, or an empty list.
std::span<const float> labels_or_empty(const data::MetaInfo& info) noexcept;

// "invalid labels: outside the objective's valid domain".
VelmarindError label_domain_error();
// "invalid parameter `base_score`: is outside the objective's valid output
// domain".
VelmarindError base_score_domain_error();

}  // namespace velmarind::objective
