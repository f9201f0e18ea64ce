/*
 * Host-side helpers shared by the GPU prediction backends. soft_add reproduces binary32 addition
 * with integer steps, so host and kernels can agree bit for bit. check_forest_model and
 * plan_margins decide whether a prediction can run on a device and over which tree range.
 * materialize_rows turns a DMatrix slice into the dense float block a kernel reads. No function
 * keeps state between calls.
 */
#include "backend/shared.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "error/error.h"
#include "error/invariant.h"
#include "model/rows.h"
#include "parallel/parallel.h"

namespace velmarind::backend {

namespace {

constexpr std::uint32_t SIGN = 0x80000000u;
constexpr std::uint32_t QUIET = 0x400000u;

bool is_nan(std::uint32_t b) noexcept { return (b & 0x7FFFFFFFu) > 0x7F800000u; }

}  // namespace

std::uint32_t soft_add(std::uint32_t a, std::uint32_t b) noexcept {
  // Checking a before b returns the first NaN when both are NaN.
  if (is_nan(a)) return a | QUIET;
  if (is_nan(b)) return b | QUIET;
  // After the swap |x| >= |y|, so x's exponent is at least y's, the alignment shift below is never
  // negative, and the result takes x's sign.
  const bool swap = (b & 0x7FFFFFFFu) > (a & 0x7FFFFFFFu);
  const std::uint32_t x = swap ? b : a;
  const std::uint32_t y = swap ? a : b;
  const std::uint32_t ex = (x >> 23) & 0xFFu;
  const std::uint32_t ey = (y >> 23) & 0xFFu;
  if (ex == 255) {
    // Here x is infinite; y is an infinity of opposite sign only when the two patterns differ in
    // the sign bit alone.
    if (ey == 255 && (x ^ y) == SIGN) return 0xFFC00000u;
    return x;
  }
  // With y zero the sum is x, except that two zeros give -0 only when both are -0, which the AND
  // of their bits yields.
  if ((y & 0x7FFFFFFFu) == 0) return (x & 0x7FFFFFFFu) == 0 ? (x & y) : x;
  // Six extra low bits keep guard and sticky information; the hidden bit sits at bit 29, leaving
  // bit 30 for an addition's carry.
  std::uint32_t mx = (x & 0x7FFFFFu) << 6;
  std::uint32_t my = (y & 0x7FFFFFu) << 6;
  std::int32_t e = static_cast<std::int32_t>(ex);
  std::int32_t e_y = static_cast<std::int32_t>(ey);
  if (e == 0) {
    e = 1;
  } else {
    mx |= 1u << 29;
  }
  if (e_y == 0) {
    e_y = 1;
  } else {
    my |= 1u << 29;
  }
  const std::int32_t d = e - e_y;
  // Bits shifted out of y are ORed into bit 0 as a sticky bit, so rounding still sees that
  // something below the guard bits was nonzero.
  if (d >= 32) {
    my = my != 0 ? 1u : 0u;
  } else if (d > 0) {
    const std::uint32_t lost = my & ((1u << d) - 1u);
    my = (my >> d) | (lost != 0 ? 1u : 0u);
  }
  const std::uint32_t sign = x & SIGN;
  std::uint32_t m;
  if ((x & SIGN) == (y & SIGN)) {
    m = mx + my;
    if ((m & (1u << 30)) != 0) {
      m = (m >> 1) | (m & 1u);
      e += 1;
    }
  } else {
    m = mx - my;
    // Exact cancellation gives +0.
    if (m == 0) return 0;
    // countl_zero minus 2 is the shift that brings the leading bit to bit 29, capped at e - 1 so
    // the exponent never drops below 1 and a tiny result stays subnormal.
    const std::int32_t s = std::min(static_cast<std::int32_t>(std::countl_zero(m)) - 2, e - 1);
    if (s > 0) {
      m <<= s;
      e -= s;
    }
  }
  const std::uint32_t low = m & 0x3Fu;
  m >>= 6;
  // Ties go to even: dropped bits above 0x20 round up, and exactly 0x20 rounds up only an odd
  // mantissa. For 1.0 + 1.0, both mantissas are 1<<29, their sum 1<<30 shifts back with e 128, low
  // is 0 and m is 0x800000, giving 0x40000000, which is 2.0.
  if (low > 0x20u || (low == 0x20u && (m & 1u) != 0)) m += 1;
  if ((m & (1u << 24)) != 0) {
    m >>= 1;
    e += 1;
  }
  if (e >= 255) return sign | 0x7F800000u;
  // Without the hidden bit the exponent field stays 0, the subnormal form; a subnormal that rounds
  // up into bit 23 falls through with e 1 as the smallest normal.
  if ((m & 0x800000u) == 0) return sign | m;
  return sign | (static_cast<std::uint32_t>(e) << 23) | (m & 0x7FFFFFu);
}

void check_forest_model(const model::BoostedModel& model) {
  if (model.linear) {
    throw VelmarindError::incompatible_model(
        "model", "gblinear models predict from their linear weights, not the tree forest");
  }
  for (const tree::RegTree& t : model.trees()) {
    if (t.linear) {
      throw VelmarindError::incompatible_model(
          "model",
          "`linear_tree` models predict through per-leaf linear models, which the GPU forest does not hold");
    }
  }
  // Checked after the linear cases, so those keep their own texts.
  if (const std::optional<std::string> failure = tree::CompactForest::encoding_failure(model.trees())) {
    throw VelmarindError::incompatible_model("model", "the GPU forest cannot hold this model: " + *failure);
  }
}

MarginPlan plan_margins(const model::BoostedModel& model, const data::DMatrix& matrix,
                        const model::Iterations& iterations) {
  model::check_prediction_matrix(model, matrix);
  const model::Rows rows = model::Rows::of(matrix);
  // Models with shrinkage get their margins on the host and never form a TreeJob.
  if (model.shrinkage) return model.margins_of(rows, iterations);
  const model::IterationRange range = model.resolve_iterations(iterations, "iterations");
  const std::size_t per = model.trees_per_iteration();
  TreeJob job;
  job.tree_begin = range.start * per;
  // Iterations map to whole blocks of trees: iterations [2, 5) with 3 trees per iteration give
  // trees [6, 15).
  job.tree_end = range.end * per;
  job.margins = model::initial_margins(model.base_score, rows);
  // An empty tree range or a matrix without rows needs no device, so the initial margins are
  // returned as the finished predictions.
  if (job.tree_begin < job.tree_end && matrix.n_rows() > 0) return job;
  return model::Predictions<float>{std::move(job.margins), matrix.n_rows(), model.n_outputs};
}

void materialize_rows(const data::DMatrix& matrix, std::size_t first_row, std::span<float> out) {
  const std::size_t cols = matrix.n_cols();
  if (cols == 0) return;
  // Only whole rows are written: 10 floats of room with 3 columns take three rows and leave the
  // last float as it was.
  const std::size_t n = out.size() / cols;
  VELMARIND_CHECK(first_row <= matrix.n_rows() && n <= matrix.n_rows() - first_row,
                  "a row block lies beyond the matrix");
  const float quiet_nan = std::bit_cast<float>(0x7FC00000u);
  // A missing marker unequal to itself is NaN; only then, for a dense matrix, are the stored
  // values copied as they stand.
  if (matrix.is_dense() && matrix.missing() != matrix.missing()) {
    const std::span<const float> values = matrix.dense_values().subspan(first_row * cols, n * cols);
    std::memcpy(out.data(), values.data(), n * cols * sizeof(float));
    return;
  }
  // Each index writes only its own row of out, so the parallel bodies touch disjoint memory; a
  // cell that get reports empty becomes the quiet NaN.
  parallel::for_each_index(n, [&](std::size_t r) {
    float* row = out.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) row[c] = matrix.get(first_row + r, c).value_or(quiet_nan);
  });
}

}  // namespace velmarind::backend
