// The kernel ridge solver shared by the inference objects: applies
// (K + ridge I)^-1 for the n x n kernel matrix K of the training rows,
// either exactly (a Cholesky factor of the whole system, at most 8192 rows)
// or through a Nyström approximation Phi Phi^T of K on landmark rows (at
// most 8192 candidates, any row count).
//
// A solver is immutable once built and may be read from many threads. It
// does not keep `ridge`: the operations that need it take the value it was
// built with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "inference/kernel.h"

namespace velmarind::inference {

// The most training rows of the exact solver (its n x n matrix is 512 MiB).
inline constexpr std::size_t MAX_EXACT_ROWS = 8192;
// The most landmark candidates of the Nyström solver: its candidate block
// and pivoted factor are m x m at worst.
inline constexpr std::size_t MAX_NYSTROM_CANDIDATES = 8192;
// Mixed into the seed of the Nyström candidate draw.
inline constexpr std::uint64_t NYSTROM_SALT = 0x4E595354;
// Rows per chunk of the Nyström Gram sum; chunks are added in order.
inline constexpr std::size_t GRAM_CHUNK_ROWS = 1024;

// The caller's choice of solver.
struct KernelSolver {
  struct Exact {};
  struct Nystrom {
    std::size_t landmarks = 1;  // candidate landmark rows, at least 1
    std::uint64_t seed = 0;     // of the candidate draw
  };
  std::variant<Exact, Nystrom> choice;

  static KernelSolver exact() { return KernelSolver{Exact{}}; }
  static KernelSolver nystrom(std::size_t landmarks, std::uint64_t seed) {
    return KernelSolver{Nystrom{landmarks, seed}};
  }
};

// Refuses what the chosen solver cannot take for `n_rows` training rows,
// before any kernel is built: more than 8192 rows for the exact solver,
// more than 8192 candidates (min(landmarks, n_rows)) for Nyström.
void check_solver_limits(const KernelSolver& solver, std::size_t n_rows);

// The weight vectors W = (K~ + ridge I)^-1 k_j of b query rows, as their
// b x b Gram matrix W^T W (full, symmetric) and column sums W^T 1.
struct WeightGram {
  std::vector<double> gram;
  std::vector<double> sums;
};

class RidgeSolver {
 public:
  struct Exact {
    std::vector<double> factor;  // n x n lower factor of K + ridge I
    std::size_t n = 0;
  };
  struct Nystrom {
    std::vector<double> phi;             // n x rank Nyström features
    std::vector<double> factor;          // rank x rank lower factor of Phi^T Phi + ridge I
    std::vector<double> phi_sums;        // Phi^T 1
    std::vector<std::size_t> landmarks;  // the rows chosen, in pivot order
    std::size_t n = 0;
    std::size_t rank = 0;
  };

  static RidgeSolver exact(const KernelRows& kernel, double ridge);
  static RidgeSolver nystrom(const KernelRows& kernel, double ridge, std::size_t landmarks, std::uint64_t seed);
  // `exact` or `nystrom` as `solver` chooses.
  static RidgeSolver build(const KernelRows& kernel, double ridge, const KernelSolver& solver);

  template <Kernel K>
  static RidgeSolver exact(const K& kernel, double ridge) {
    return exact(rows_of(kernel), ridge);
  }
  template <Kernel K>
  static RidgeSolver nystrom(const K& kernel, double ridge, std::size_t landmarks, std::uint64_t seed) {
    return nystrom(rows_of(kernel), ridge, landmarks, seed);
  }
  template <Kernel K>
  static RidgeSolver build(const K& kernel, double ridge, const KernelSolver& solver) {
    return build(rows_of(kernel), ridge, solver);
  }

  std::size_t n() const noexcept;
  const Exact* exact_state() const noexcept { return std::get_if<Exact>(&state_); }
  const Nystrom* nystrom_state() const noexcept { return std::get_if<Nystrom>(&state_); }

  // Replaces each of the `count` vectors of length n in `values` by
  // (K~ + ridge I)^-1 v.
  void solve_vectors(std::span<double> values, std::size_t count, double ridge) const;
  // The weight Gram of the b x n kernel rows of b query points.
  WeightGram weight_gram(std::span<const double> kernel_rows, std::size_t b, double ridge) const;

 private:
  explicit RidgeSolver(std::variant<Exact, Nystrom> state) : state_(std::move(state)) {}
  std::variant<Exact, Nystrom> state_;
};

}  // namespace velmarind::inference
