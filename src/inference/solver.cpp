/*
 * Builds and applies the kernel ridge solve (K + ridge I)^-1 in one of two forms. exact densifies
 * the kernel, adds the ridge to the diagonal and keeps its Cholesky factor. nystrom draws
 * candidate rows, picks landmarks with a pivoted Cholesky of their kernel block, forms features
 * Phi with Phi Phi^T approximating K, and factors Phi^T Phi + ridge I, so by the Woodbury identity
 * each n x n solve needs only rank x rank solves. solve_vectors and weight_gram read the stored
 * state and take the ridge the solver was built with.
 */
#include "inference/solver.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "error/invariant.h"
#include "inference/linalg.h"
#include "parallel/parallel.h"
#include "rng/rng.h"

namespace velmarind::inference {

namespace {

// Rows handled per parallel task when kernel rows are written.
constexpr std::size_t ROW_CHUNK = 8;
constexpr std::string_view GRAM = "the Gram matrix of the Nyström features";

[[noreturn]] void not_positive_definite() {
  throw invalid_parameter("solver", "the kernel ridge system is not numerically positive definite");
}

// Adds the ridge to the diagonal of a row-major n x n matrix.
void add_ridge(std::span<double> square, std::size_t n, double ridge) {
  for (std::size_t i = 0; i < n; ++i) square[i * n + i] += ridge;
}

// The candidate rows of the Nyström solver in ascending order: all rows
// when `landmarks` covers them (nothing drawn), else a seeded draw.
std::vector<std::size_t> nystrom_candidates(std::size_t n, std::size_t landmarks, std::uint64_t seed) {
  std::vector<std::size_t> cand(n);
  for (std::size_t i = 0; i < n; ++i) cand[i] = i;
  // A seeded shuffle keeps the first `landmarks` indices, and the sort restores ascending row
  // order; when landmarks >= n every row is a candidate and no draw happens.
  if (landmarks < n) {
    rng::Rng rng(seed ^ NYSTROM_SALT);
    rng.shuffle(std::span<std::size_t>(cand));
    cand.resize(landmarks);
    std::sort(cand.begin(), cand.end());
  }
  return cand;
}

// Z = Phi^T k for one vector k of length n, rows with k[i] = 0 skipped.
void phi_transpose_times(const RidgeSolver::Nystrom& s, const double* k, double* z) {
  std::fill(z, z + s.rank, 0.0);
  for (std::size_t i = 0; i < s.n; ++i) {
    const double ki = k[i];
    // Kernel rows are often sparse, and a zero weight adds nothing to Z.
    if (ki == 0.0) continue;
    const double* phi = s.phi.data() + i * s.rank;
    for (std::size_t c = 0; c < s.rank; ++c) z[c] += ki * phi[c];
  }
}

// The cols x rows transpose of the rows x cols matrix `m`.
std::vector<double> transposed(std::span<const double> m, std::size_t rows, std::size_t cols) {
  std::vector<double> out(m.size());
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) out[j * rows + i] = m[i * cols + j];
  }
  return out;
}

void apply_inverse(std::span<const double> factor, std::size_t m, std::span<double> values, std::size_t k) {
  // With factor L of an m x m system, the forward then backward solve applies (L L^T)^-1 to the k
  // right-hand sides held as columns of `values`.
  linalg::forward_solve(factor, m, values, k);
  linalg::backward_solve(factor, m, values, k);
}

}  // namespace

void check_solver_limits(const KernelSolver& solver, std::size_t n_rows) {
  if (std::holds_alternative<KernelSolver::Exact>(solver.choice)) {
    if (n_rows > MAX_EXACT_ROWS) {
      throw invalid_parameter("solver", "the exact solver factors at most " + std::to_string(MAX_EXACT_ROWS) +
                                            " rows, got " + std::to_string(n_rows) +
                                            "; use `KernelSolver::Nystrom`");
    }
    return;
  }
  const auto& ny = std::get<KernelSolver::Nystrom>(solver.choice);
  // The candidate count is capped by the rows: 10000 landmarks on 5000 rows checks 5000.
  const std::size_t m = std::min(ny.landmarks, n_rows);
  if (m > MAX_NYSTROM_CANDIDATES) {
    throw invalid_parameter("solver", "the Nyström solver takes at most " + std::to_string(MAX_NYSTROM_CANDIDATES) +
                                          " landmark candidates, got " + std::to_string(m));
  }
}

RidgeSolver RidgeSolver::exact(const KernelRows& kernel, double ridge) {
  check_solver_limits(KernelSolver::exact(), kernel.n);
  const std::size_t n = kernel.n;
  std::vector<double> k = dense(kernel);
  add_ridge(k, n, ridge);
  // A failed factorisation means ridge did not make the system numerically positive definite.
  if (!linalg::cholesky_in_place(k, n)) not_positive_definite();
  return RidgeSolver(Exact{std::move(k), n});
}

RidgeSolver RidgeSolver::nystrom(const KernelRows& kernel, double ridge, std::size_t landmarks,
                                 std::uint64_t seed) {
  // Refused before the limit check, which would otherwise pass a zero count.
  if (landmarks == 0) throw invalid_parameter("landmarks", "must be at least 1, got 0");
  check_solver_limits(KernelSolver::nystrom(landmarks, seed), kernel.n);
  const std::size_t n = kernel.n;
  const std::vector<std::size_t> cand = nystrom_candidates(n, landmarks, seed);
  const std::size_t m = cand.size();

  // The kernel among the candidates.
  std::vector<double> w = linalg::zeros(m, m, "the kernel matrix of the landmark candidates");
  // Each chunk has its own writer and row buffer, so tasks share only disjoint rows of w.
  parallel::for_chunks(m, ROW_CHUNK, [&](std::size_t, std::size_t lo, std::size_t hi) {
    const RowWriter write = kernel.writer();
    std::vector<double> row(n);
    for (std::size_t i = lo; i < hi; ++i) {
      std::fill(row.begin(), row.end(), 0.0);
      write(cand[i], row);
      // Column j of the block is row cand[i]'s kernel value at candidate j.
      for (std::size_t j = 0; j < m; ++j) w[i * m + j] = row[cand[j]];
    }
  });
  // The pivots order the candidates chosen; their count r, the rank, can be below m.
  linalg::PivotedFactor piv = linalg::pivoted_cholesky(w, m);
  // Swapping with an empty vector frees the m x m block before the n x r features are allocated.
  std::vector<double>().swap(w);
  const std::size_t r = piv.pivots.size();
  std::vector<std::size_t> chosen(r);
  // Pivot positions index the candidate list, so they are mapped back to row ids.
  for (std::size_t k = 0; k < r; ++k) chosen[k] = cand[piv.pivots[k]];

  // C[i][k] = K[i][landmark k], then Phi = C L11^-T row by row.
  std::vector<double> phi = linalg::zeros(n, r, "the Nyström features of the training rows");
  parallel::for_chunks(r, ROW_CHUNK, [&](std::size_t, std::size_t lo, std::size_t hi) {
    const RowWriter write = kernel.writer();
    std::vector<double> row(n);
    for (std::size_t k = lo; k < hi; ++k) {
      std::fill(row.begin(), row.end(), 0.0);
      write(chosen[k], row);
      // Row chosen[k] of K is written into column k of C, which is symmetric with column chosen[k]
      // of K.
      for (std::size_t i = 0; i < n; ++i) phi[i * r + k] = row[i];
    }
  });
  // A forward solve with L11 on each row of C gives Phi = C L11^-T, one row per task.
  parallel::for_each_index(
      n, [&](std::size_t i) { linalg::forward_solve(piv.factor, r, std::span<double>(phi).subspan(i * r, r), 1); });

  // G = Phi^T Phi (lower triangle) and the column sums, per chunk of rows
  // from zero, added to the totals in chunk order. Chunks run in waves so
  // that at most one partial per thread is alive.
  std::vector<double> g = linalg::zeros(r, r, GRAM);
  std::vector<double> sums(r, 0.0);
  // Ceiling division: 2500 rows in chunks of 1024 make 3 chunks.
  const std::size_t chunks = n / GRAM_CHUNK_ROWS + (n % GRAM_CHUNK_ROWS != 0);
  const std::size_t wave = std::max<std::size_t>(1, parallel::num_threads());
  struct Partial {
    std::vector<double> g;
    std::vector<double> sums;
  };
  for (std::size_t first = 0; first < chunks; first += wave) {
    const std::size_t count = std::min(wave, chunks - first);
    std::vector<Partial> parts(count);
    parallel::for_each_index(count, [&](std::size_t p) {
      Partial& part = parts[p];
      part.g = linalg::zeros(r, r, GRAM);
      part.sums.assign(r, 0.0);
      const std::size_t lo = (first + p) * GRAM_CHUNK_ROWS;
      const std::size_t hi = std::min(lo + GRAM_CHUNK_ROWS, n);
      for (std::size_t row = lo; row < hi; ++row) {
        const double* f = phi.data() + row * r;
        for (std::size_t i = 0; i < r; ++i) {
          const double x = f[i];
          part.sums[i] += x;
          // A zero feature adds nothing to row i of G but still counts in the column sum above.
          if (x == 0.0) continue;
          double* gi = part.g.data() + i * r;
          // Only the lower triangle is accumulated; the factorisation reads no more.
          for (std::size_t c = 0; c <= i; ++c) gi[c] += x * f[c];
        }
      }
    });
    // Partials are added in chunk order, so the totals do not depend on thread scheduling.
    for (const Partial& part : parts) {
      for (std::size_t i = 0; i < r; ++i) {
        sums[i] += part.sums[i];
        for (std::size_t c = 0; c <= i; ++c) g[i * r + c] += part.g[i * r + c];
      }
    }
  }
  add_ridge(g, r, ridge);
  if (!linalg::cholesky_in_place(g, r)) not_positive_definite();
  return RidgeSolver(Nystrom{std::move(phi), std::move(g), std::move(sums), std::move(chosen), n, r});
}

RidgeSolver RidgeSolver::build(const KernelRows& kernel, double ridge, const KernelSolver& solver) {
  if (const auto* ny = std::get_if<KernelSolver::Nystrom>(&solver.choice)) {
    return nystrom(kernel, ridge, ny->landmarks, ny->seed);
  }
  return exact(kernel, ridge);
}

std::size_t RidgeSolver::n() const noexcept {
  // Both states store the training row count as n.
  return std::visit([](const auto& s) { return s.n; }, state_);
}

void RidgeSolver::solve_vectors(std::span<double> values, std::size_t count, double ridge) const {
  const std::size_t n = this->n();
  VELMARIND_CHECK(values.size() == linalg::matrix_size(count, n), "solve_vectors takes whole vectors");
  if (const Exact* s = exact_state()) {
    // Transposing puts the vectors into columns, the layout apply_inverse solves.
    std::vector<double> b = transposed(values, count, n);
    apply_inverse(s->factor, n, b, count);
    const std::vector<double> back = transposed(b, n, count);
    std::copy(back.begin(), back.end(), values.begin());
    return;
  }
  const Nystrom& s = *nystrom_state();
  std::vector<double> u(s.rank);
  for (std::size_t v = 0; v < count; ++v) {
    double* vec = values.data() + v * n;
    // Woodbury: (Phi Phi^T + ridge I)^-1 v = (v - Phi u) / ridge with u = (Phi^T Phi + ridge I)^-1
    // Phi^T v.
    phi_transpose_times(s, vec, u.data());
    apply_inverse(s.factor, s.rank, u, 1);
    for (std::size_t i = 0; i < n; ++i) {
      vec[i] = (vec[i] - linalg::dot(s.phi.data() + i * s.rank, u.data(), s.rank)) / ridge;
    }
  }
}

WeightGram RidgeSolver::weight_gram(std::span<const double> kernel_rows, std::size_t b, double ridge) const {
  const std::size_t n = this->n();
  VELMARIND_CHECK(kernel_rows.size() == linalg::matrix_size(b, n), "weight_gram takes b kernel rows");
  WeightGram out{std::vector<double>(b * b, 0.0), std::vector<double>(b, 0.0)};
  if (const Exact* ex = exact_state()) {
    std::vector<double> w = transposed(kernel_rows, b, n);
    // Column j of w now holds the weight vector of query j.
    apply_inverse(ex->factor, n, w, b);
    for (std::size_t i = 0; i < n; ++i) {
      const double* wi = w.data() + i * b;
      for (std::size_t j = 0; j < b; ++j) {
        out.sums[j] += wi[j];
        // The Gram entry (j, c) sums w_j[i] w_c[i] over the training rows; only c <= j is filled
        // here.
        for (std::size_t c = 0; c <= j; ++c) out.gram[j * b + c] += wi[j] * wi[c];
      }
    }
  } else {
    const Nystrom& s = *nystrom_state();
    const std::size_t r = s.rank;
    // z_j = Phi^T k_j for the whole block: each row of Phi is read once and
    // added into every z_j; each z_j still sums the rows in order.
    std::vector<double> z(b * r, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* phi = s.phi.data() + i * r;
      for (std::size_t j = 0; j < b; ++j) {
        const double kji = kernel_rows[j * n + i];
        if (kji == 0.0) continue;
        double* zj = z.data() + j * r;
        for (std::size_t c = 0; c < r; ++c) zj[c] += kji * phi[c];
      }
    }
    // y_j = (Phi^T Phi + ridge I)^-1 z_j for every query at once, with the queries as columns.
    std::vector<double> y = transposed(z, b, r);
    apply_inverse(s.factor, r, y, b);
    const std::vector<double> yt = transposed(y, r, b);  // y_j as rows
    for (std::size_t j = 0; j < b; ++j) {
      const double* kj = kernel_rows.data() + j * n;
      const double* yj = yt.data() + j * r;
      double total = 0.0;
      for (std::size_t i = 0; i < n; ++i) total += kj[i];
      // With w_j = (k_j - Phi y_j) / ridge, the sum 1^T w_j is (1^T k_j - (Phi^T 1) . y_j) /
      // ridge.
      out.sums[j] = (total - linalg::dot(s.phi_sums.data(), yj, r)) / ridge;
      for (std::size_t c = 0; c <= j; ++c) {
        const double kk = linalg::dot(kj, kernel_rows.data() + c * n, n);
        const double zy = linalg::dot(z.data() + j * r, yt.data() + c * r, r);
        const double yy = linalg::dot(yj, yt.data() + c * r, r);
        out.gram[j * b + c] = (kk - zy - ridge * yy) / (ridge * ridge);
      }
    }
  }
  for (std::size_t j = 0; j < b; ++j) {
    // Mirrors the lower triangle so the caller gets the full symmetric matrix.
    for (std::size_t c = 0; c < j; ++c) out.gram[c * b + j] = out.gram[j * b + c];
  }
  return out;
}

}  // namespace velmarind::inference
