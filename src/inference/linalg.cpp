/*
 * Implements the dense kernels: a fixed-order dot product, overflow-checked sizes, a blocked
 * right-looking Cholesky, a greedy pivoted Cholesky and triangular solves on row-major right-hand
 * sides. The blocked Cholesky takes BLOCK columns at a time. It factors the diagonal block
 * sequentially, then solves the panel rows below it one task per row. It then subtracts the
 * panel's outer product from the trailing lower triangle, again one task per row. The pivoted
 * Cholesky keeps a residual diagonal, picks the largest residual, adds one column of L and lowers
 * the residuals by that column's squares.
 */
#include "inference/linalg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "error/allocation.h"
#include "error/invariant.h"
#include "parallel/parallel.h"

namespace velmarind::inference::linalg {

namespace {

// Rows per task of the parallel parts.
constexpr std::size_t PANEL_MIN_ROWS = 16;
constexpr std::size_t TRAILING_MIN_ROWS = 8;
constexpr std::size_t PIVOT_CHUNK = 256;
// Pivoted Cholesky: residuals at or below dmax x this are never chosen.
constexpr double PIVOT_TOLERANCE = 1e-10;

// Rejects zero, negatives, NaN and infinities.
bool usable_pivot(double d) noexcept { return d > 0.0 && std::isfinite(d); }

}  // namespace

double dot(const double* a, const double* b, std::size_t len) noexcept {
  // Element i goes to sum i mod 4 for the multiple-of-four part; the tail goes to s0. For len 6,
  // s0 sums i = 0, 4 and 5.
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < len; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

std::size_t matrix_size(std::size_t rows, std::size_t cols) {
  // Dividing also by sizeof(double) keeps the byte size representable. rows == 0 skips the
  // division.
  if (rows != 0 && cols > std::numeric_limits<std::size_t>::max() / sizeof(double) / rows) {
    throw AllocationFailure("cannot allocate a " + std::to_string(rows) + " x " + std::to_string(cols) + " matrix");
  }
  return rows * cols;
}

std::vector<double> zeros(std::size_t rows, std::size_t cols, std::string_view what) {
  const auto text = [&] {
    return "cannot allocate " + std::string(what) + " (" + std::to_string(rows) + " x " + std::to_string(cols) +
           " values)";
  };
  std::size_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) throw AllocationFailure(text());
  return allocate_named<double>(count, text);
}

bool cholesky_in_place(std::span<double> values, std::size_t n) {
  VELMARIND_CHECK(values.size() == square_size(n), "a Cholesky input must be n x n");
  double* a = values.data();
  // Holds the factored diagonal block, lower triangle with diagonal, at row stride BLOCK.
  std::vector<double> diag(BLOCK * BLOCK);
  std::vector<double> panel;
  std::vector<std::uint8_t> nonzero;
  for (std::size_t b = 0; b < n; b += BLOCK) {
    const std::size_t e = std::min(b + BLOCK, n);
    const std::size_t w = e - b;
    // The diagonal block, sequentially.
    for (std::size_t j = b; j < e; ++j) {
      double* row_j = a + j * n;
      // Columns before b were already subtracted by earlier trailing updates, so only this block's
      // columns remain.
      const double d = row_j[j] - dot(row_j + b, row_j + b, j - b);
      if (!usable_pivot(d)) return false;
      const double ljj = std::sqrt(d);
      row_j[j] = ljj;
      for (std::size_t k = j + 1; k < e; ++k) {
        double* row_k = a + k * n;
        row_k[j] = (row_k[j] - dot(row_k + b, row_j + b, j - b)) / ljj;
      }
    }
    // The last block has no rows below it.
    if (e == n) return true;
    // The panel below it: rows e..n, columns b..e.
    for (std::size_t j = 0; j < w; ++j)
      std::copy(a + (b + j) * n + b, a + (b + j) * n + b + j + 1, &diag[j * BLOCK]);
    parallel::for_each_index(
        n - e,
        [&](std::size_t r) {
          double* row = a + (e + r) * n + b;
          for (std::size_t j = 0; j < w; ++j) {
            const double* lj = &diag[j * BLOCK];
            // L[row][j] = (A[row][j] - sum over c < j of L[row][c] L[j][c]) / L[j][j]. The row's
            // earlier entries are already final.
            row[j] = (row[j] - dot(row, lj, j)) / lj[j];
          }
        },
        PANEL_MIN_ROWS);
    // The trailing update of the lower triangle from the packed panel. When
    // the panel is finite, a zero panel row contributes exactly zero and is
    // skipped (kernels of sparse structure have many).
    panel.resize((n - e) * w);
    nonzero.assign(n - e, 0);
    bool finite = true;
    for (std::size_t r = 0; r < n - e; ++r) {
      const double* src = a + (e + r) * n + b;
      std::copy(src, src + w, &panel[r * w]);
      for (std::size_t j = 0; j < w; ++j) {
        // A NaN or infinity turns skipping off, because 0 x infinity is NaN, not 0.
        finite = finite && std::isfinite(src[j]);
        if (src[j] != 0.0) nonzero[r] = 1;
      }
    }
    parallel::for_each_index(
        n - e,
        [&](std::size_t r) {
          if (finite && !nonzero[r]) return;
          double* row = a + (e + r) * n + e;
          const double* li = &panel[r * w];
          // c <= r updates only the trailing lower triangle, diagonal included.
          for (std::size_t c = 0; c <= r; ++c) {
            if (finite && !nonzero[c]) continue;
            row[c] -= dot(li, &panel[c * w], w);
          }
        },
        TRAILING_MIN_ROWS);
  }
  // Reached only for n == 0; for n > 0 the last block returns above.
  return true;
}

PivotedFactor pivoted_cholesky(std::span<const double> values, std::size_t n) {
  VELMARIND_CHECK(values.size() == square_size(n), "a pivoted Cholesky input must be n x n");
  std::vector<double> d(n);
  double dmax = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = values[i * n + i];
    // dmax counts finite diagonals only. If none is positive, dmax and tol are 0.
    if (std::isfinite(d[i]) && d[i] > dmax) dmax = d[i];
  }
  const double tol = dmax * PIVOT_TOLERANCE;
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // Column k of L over the positions: cols[k][p] = L[p][k]; positions
  // above k hold zeros.
  std::vector<std::vector<double>> cols;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t best = n;
    for (std::size_t j = k; j < n; ++j) {
      const double v = d[perm[j]];
      if (!(std::isfinite(v) && v > tol)) continue;
      // Strict > keeps the earliest position on ties.
      if (best == n || v > d[perm[best]]) best = j;
    }
    // Stops when no finite residual exceeds tol; r is the number of columns grown.
    if (best == n) break;
    std::swap(perm[k], perm[best]);
    // Swapping earlier columns too keeps every column indexed by the current positions.
    for (std::vector<double>& c : cols) std::swap(c[k], c[best]);
    const std::size_t p = perm[k];
    std::vector<double> col(n, 0.0);
    const double lkk = std::sqrt(d[p]);
    col[k] = lkk;
    const std::size_t first = k + 1;
    parallel::for_chunks(n - first, PIVOT_CHUNK, [&](std::size_t, std::size_t lo, std::size_t hi) {
      std::vector<double> acc(hi - lo, 0.0);
      for (const std::vector<double>& c : cols) {
        const double coef = c[k];
        const double* src = c.data() + first + lo;
        for (std::size_t j = 0; j < hi - lo; ++j) acc[j] += src[j] * coef;
      }
      for (std::size_t j = lo; j < hi; ++j) {
        const std::size_t pos = first + j;
        // L[pos][k] = (A[perm[pos]][p] - sum over earlier columns c of c[pos] x c[k]) / L[k][k].
        col[pos] = (values[perm[pos] * n + p] - acc[j - lo]) / lkk;
      }
    });
    for (std::size_t j = first; j < n; ++j) d[perm[j]] -= col[j] * col[j];
    cols.push_back(std::move(col));
  }
  const std::size_t r = cols.size();
  PivotedFactor out;
  // The first r permutation entries are the pivots in the order chosen.
  out.pivots.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(r));
  out.factor = zeros(r, r, "the Cholesky factor of the landmarks");
  for (std::size_t i = 0; i < r; ++i) {
    // Row i holds cols[c][i] for c <= i: the factor restricted to the pivot positions.
    for (std::size_t c = 0; c <= i; ++c) out.factor[i * r + c] = cols[c][i];
  }
  return out;
}

// Forward substitution one row at a time: row i of B loses l_ij x solved row j for each j < i,
// then is divided by l_ii. Only the lower triangle is read.
void forward_solve(std::span<const double> factor, std::size_t m, std::span<double> values, std::size_t k) {
  VELMARIND_CHECK(factor.size() == square_size(m) && values.size() == m * k, "forward_solve sizes");
  double* b = values.data();
  for (std::size_t i = 0; i < m; ++i) {
    const double* li = factor.data() + i * m;
    double* bi = b + i * k;
    for (std::size_t j = 0; j < i; ++j) {
      const double l = li[j];
      if (l == 0.0) continue;
      const double* bj = b + j * k;
      for (std::size_t t = 0; t < k; ++t) bi[t] -= l * bj[t];
    }
    const double lii = li[i];
    for (std::size_t t = 0; t < k; ++t) bi[t] /= lii;
  }
}

void backward_solve(std::span<const double> factor, std::size_t m, std::span<double> values, std::size_t k) {
  VELMARIND_CHECK(factor.size() == square_size(m) && values.size() == m * k, "backward_solve sizes");
  double* b = values.data();
  // Runs i from m - 1 down to 0 without unsigned wrap. Row i is final once divided, then it is
  // subtracted from earlier rows, applying L^T column by column.
  for (std::size_t i = m; i-- > 0;) {
    const double* li = factor.data() + i * m;
    double* bi = b + i * k;
    const double lii = li[i];
    for (std::size_t t = 0; t < k; ++t) bi[t] /= lii;
    for (std::size_t j = 0; j < i; ++j) {
      const double l = li[j];
      if (l == 0.0) continue;
      double* bj = b + j * k;
      for (std::size_t t = 0; t < k; ++t) bj[t] -= l * bi[t];
    }
  }
}

}  // namespace velmarind::inference::linalg
