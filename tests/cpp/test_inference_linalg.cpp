// The dense linear algebra and the kernel ridge solvers: hand-computed and
// NumPy factors and solves, pivot refusals, blocks across the 64-column
// boundary, the untouched upper triangle, Nyström pivots and rank, the size
// limits, and independence from the pool size.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "error/error.h"
#include "inference/linalg.h"
#include "inference/solver.h"
#include "rng/rng.h"
#include "test_training_support.h"

namespace velmarind::inference {
namespace {

// Used as bad pivots and as garbage above the diagonal.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();

// A kernel given as its dense matrix.
struct MatrixKernel {
  struct Scratch {};
  std::vector<double> k;
  std::size_t n = 0;
  std::size_t n_rows() const { return n; }
  // Adds row `row` of the dense matrix into out; it accumulates rather than assigns.
  void add_row(std::size_t row, Scratch&, std::span<double> out) const {
    for (std::size_t m = 0; m < n; ++m) out[m] += k[row * n + m];
  }
};

// The identity kernel of n rows, cheap at any size.
struct IdentityKernel {
  struct Scratch {};
  std::size_t n = 0;
  std::size_t n_rows() const { return n; }
  // Only the diagonal entry is added, so building a solver over thousands of rows costs little.
  void add_row(std::size_t row, Scratch&, std::span<double> out) const { out[row] += 1.0; }
};

using training::testing::error_of;
using training::testing::in_pool;

// A random symmetric positive definite matrix: M M^T / n + I.
std::vector<double> random_spd(std::size_t n, std::uint64_t seed) {
  rng::Rng r(seed);
  std::vector<double> m(n * n);
  for (double& v : m) v = r.next_f64() * 2.0 - 1.0;
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t t = 0; t < n; ++t) s += m[i * n + t] * m[j * n + t];
      a[i * n + j] = s / static_cast<double>(n) + (i == j ? 1.0 : 0.0);
    }
  }
  return a;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// K = [[4, 2], [2, 3]], row-major.
const MatrixKernel TWO_BY_TWO{{4.0, 2.0, 2.0, 3.0}, 2};

TEST(InferenceLinalg, TwoByTwoWithRidgeOne) {
  // K + I = [[5, 2], [2, 4]]: L00 = sqrt 5, L10 = 2 / sqrt 5 and L11 = sqrt(4 - 4 / 5) = sqrt 3.2.
  const RidgeSolver exact = RidgeSolver::exact(TWO_BY_TWO, 1.0);
  const std::vector<double>& l = exact.exact_state()->factor;
  EXPECT_DOUBLE_EQ(l[0], std::sqrt(5.0));
  EXPECT_DOUBLE_EQ(l[2], 2.0 / std::sqrt(5.0));
  EXPECT_DOUBLE_EQ(l[3], std::sqrt(3.2));
  EXPECT_EQ(l[1], 2.0);  // the upper triangle keeps the kernel value
  std::vector<double> v = {1.0, 0.0};
  // (K + I)^-1 [1, 0] = [4, -2] / (5 x 4 - 2 x 2) = [0.25, -0.125].
  exact.solve_vectors(v, 1, 1.0);
  EXPECT_DOUBLE_EQ(v[0], 0.25);
  EXPECT_DOUBLE_EQ(v[1], -0.125);

  // Nyström on every row: pivot 0 (diagonal 4) first, then row 1 with
  // residual 3 - 1 = 2; Phi = C L11^-T = the Cholesky factor of K.
  const RidgeSolver ny = RidgeSolver::nystrom(TWO_BY_TWO, 1.0, 5, 77);
  const RidgeSolver::Nystrom& s = *ny.nystrom_state();
  EXPECT_EQ(s.landmarks, (std::vector<std::size_t>{0, 1}));
  ASSERT_EQ(s.rank, 2u);
  EXPECT_DOUBLE_EQ(s.phi[0], 2.0);
  EXPECT_DOUBLE_EQ(s.phi[1], 0.0);
  EXPECT_DOUBLE_EQ(s.phi[2], 1.0);
  EXPECT_DOUBLE_EQ(s.phi[3], std::sqrt(2.0));
  v = {1.0, 0.0};
  // With full rank 2 the Nyström solve matches the exact one to rounding.
  ny.solve_vectors(v, 1, 1.0);
  EXPECT_NEAR(v[0], 0.25, 1e-15);
  EXPECT_NEAR(v[1], -0.125, 1e-15);

  // The pivoted factor sees K alone, without the ridge.
  const linalg::PivotedFactor p = linalg::pivoted_cholesky(TWO_BY_TWO.k, 2);
  EXPECT_EQ(p.pivots, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(p.factor, (std::vector<double>{2.0, 0.0, 1.0, std::sqrt(2.0)}));
}

TEST(InferenceLinalg, FactorAndSolveMatchNumPy) {
  // K = M M^T and ridge 1 for M = [[2,1,0,-1],[1,3,1,0],[0,-2,1,1],[1,0,2,2]];
  // numpy.linalg.cholesky and numpy.linalg.solve.
  std::vector<double> a = {7, 5, -3, 0, 5, 12, -5, 3, -3, -5, 7, 4, 0, 3, 4, 10};
  // The 4 x 4 lower factor of K + I, row-major.
  const std::vector<double> numpy_l = {2.6457513110645907,
                                       0,
                                       0,
                                       0,
                                       1.889822365046136,
                                       2.903200204700225,
                                       0,
                                       0,
                                       -1.1338934190276815,
                                       -0.9841356626102459,
                                       2.17847715431317,
                                       0,
                                       0,
                                       1.0333424457407578,
                                       2.3029615631310656,
                                       1.9048809486609466};
  const std::vector<double> numpy_x0 = {0.03149606299212598, 0.10629921259842523, -0.08267716535433066,
                                        0.0511811023622047};
  const std::vector<double> numpy_x1 = {-0.04625984251968514, 1.5157480314960636, 2.418307086614174,
                                        -1.6220472440944886};
  // Removes the ridge of 1 from the diagonal of a, so that the solver's own ridge rebuilds a.
  const MatrixKernel k{[&] {
                         std::vector<double> m = a;
                         for (std::size_t i = 0; i < 4; ++i) m[i * 4 + i] -= 1.0;
                         return m;
                       }(),
                       4};
  const RidgeSolver s = RidgeSolver::exact(k, 1.0);
  for (std::size_t i = 0; i < 4; ++i) {
    // Only the lower triangle is compared; the upper one keeps the kernel.
    for (std::size_t j = 0; j <= i; ++j) EXPECT_NEAR(s.exact_state()->factor[i * 4 + j], numpy_l[i * 4 + j], 1e-14);
  }
  // Two right-hand sides stored one after another: vector j occupies entries 4j to 4j + 3.
  std::vector<double> v = {1, 2, -1, 0.5, 0, 1, 3, -2};
  s.solve_vectors(v, 2, 1.0);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(v[i], numpy_x0[i], 1e-14);
    EXPECT_NEAR(v[4 + i], numpy_x1[i], 1e-14);
  }
  // The Nyström solver on every row reproduces the exact one.
  const RidgeSolver ny = RidgeSolver::nystrom(k, 1.0, 4, 0);
  v = {1, 2, -1, 0.5, 0, 1, 3, -2};
  ny.solve_vectors(v, 2, 1.0);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(v[i], numpy_x0[i], 1e-13);
    EXPECT_NEAR(v[4 + i], numpy_x1[i], 1e-13);
  }
}

TEST(InferenceLinalg, BlockedFactorAcrossBlocksIgnoresTheUpperTriangle) {
  // Sizes on both sides of a 64-column block and one spanning several blocks; each size also seeds
  // its own matrix.
  for (std::size_t n : {63, 64, 65, 150}) {
    SCOPED_TRACE(n);
    const std::vector<double> a = random_spd(n, n);
    std::vector<double> l = a;
    ASSERT_TRUE(linalg::cholesky_in_place(l, n));
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        double s = 0.0;
        // Rebuilds (L L^T)_ij from the lower factor.
        for (std::size_t t = 0; t <= j; ++t) s += l[i * n + t] * l[j * n + t];
        worst = std::max(worst, std::abs(s - a[i * n + j]));
      }
      for (std::size_t j = i + 1; j < n; ++j) ASSERT_EQ(l[i * n + j], a[i * n + j]) << "upper triangle written";
    }
    EXPECT_LT(worst, 1e-12);
    // Garbage above the diagonal changes no bit of the factor or a solve.
    std::vector<double> g = a;
    for (std::size_t i = 0; i < n; ++i) {
      // Fills the upper triangle with NaN or -1e300, which would show in the factor or the solves
      // if read.
      for (std::size_t j = i + 1; j < n; ++j) g[i * n + j] = (i + j) % 3 == 0 ? QNAN : -1e300;
    }
    ASSERT_TRUE(linalg::cholesky_in_place(g, n));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) ASSERT_EQ(g[i * n + j], l[i * n + j]);
    }
    // b is n x 3 row-major: its three columns are right-hand sides.
    std::vector<double> b1(n * 3), b2;
    for (std::size_t i = 0; i < b1.size(); ++i) b1[i] = std::sin(static_cast<double>(i));
    b2 = b1;
    linalg::forward_solve(l, n, b1, 3);
    linalg::backward_solve(l, n, b1, 3);
    linalg::forward_solve(g, n, b2, 3);
    linalg::backward_solve(g, n, b2, 3);
    EXPECT_TRUE(same_bits(b1, b2));
    // The solve applies A^-1: A x = b.
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * b1[j * 3 + 1];
      // Column 1 of the solution, multiplied by A, must give back column 1 of b.
      EXPECT_NEAR(s, std::sin(static_cast<double>(i * 3 + 1)), 1e-11);
    }
  }
}

TEST(InferenceLinalg, PivotsThatStopTheFactorisation) {
  struct Case {
    double x;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {2.25, true}, {0.0, false}, {-0.0, false}, {-1.0, false}, {INF, false}, {-INF, false}, {QNAN, false}}) {
    SCOPED_TRACE(c.x);
    std::vector<double> v = {c.x};
    EXPECT_EQ(linalg::cholesky_in_place(v, 1), c.ok);
    if (c.ok) {
      // sqrt 2.25 = 1.5.
      EXPECT_EQ(v[0], 1.5);
    }
  }
  // A failing pivot past the first block, and the solver's message.
  std::vector<double> a = random_spd(70, 5);
  // A negative diagonal entry makes the matrix not positive definite; at row 68 the failure lies
  // past the first block of 64.
  a[68 * 70 + 68] = -1.0;
  EXPECT_FALSE(linalg::cholesky_in_place(a, 70));
  // K + 0.5 I = [[1.5, 2], [2, 1.5]] has determinant 2.25 - 4 < 0.
  const MatrixKernel k{{1.0, 2.0, 2.0, 1.0}, 2};
  EXPECT_EQ(error_of([&] { RidgeSolver::exact(k, 0.5); }),
            "invalid parameter `solver`: the kernel ridge system is not numerically positive definite");
  // Empty inputs.
  std::vector<double> none;
  EXPECT_TRUE(linalg::cholesky_in_place(none, 0));
  std::vector<double> b = {1.0, 2.0};
  // With zero rows the solves must leave b untouched.
  linalg::forward_solve(none, 0, std::span<double>(b).subspan(0, 0), 2);
  linalg::backward_solve(none, 0, std::span<double>(b).subspan(0, 0), 2);
  EXPECT_EQ(b, (std::vector<double>{1.0, 2.0}));
}

TEST(InferenceLinalg, PivotedCholeskyDropsDuplicatesAndTiesGoEarly) {
  // Rows 1 and 3 are copies of row 0's kernel pattern: rank 2 of 4.
  const std::vector<double> k = {2, 1, 2, 2, 1, 3, 1, 1, 2, 1, 2, 2, 2, 1, 2, 2};
  const linalg::PivotedFactor p = linalg::pivoted_cholesky(k, 4);
  // Diagonals 2, 3, 2, 2: row 1 first; then rows 0, 2 and 3 tie and the
  // earliest (0) wins; rows 2 and 3 equal row 0 and fall to zero.
  EXPECT_EQ(p.pivots, (std::vector<std::size_t>{1, 0}));
  // Rank 2 gives a 2 x 2 factor, row-major over the pivots in pivot order.
  ASSERT_EQ(p.factor.size(), 4u);
  EXPECT_DOUBLE_EQ(p.factor[0], std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(p.factor[2], 1.0 / std::sqrt(3.0));
  // After pivot 1, row 0's residual diagonal is 2 - 1 x 1 / 3.
  EXPECT_DOUBLE_EQ(p.factor[3], std::sqrt(2.0 - 1.0 / 3.0));
  EXPECT_EQ(p.factor[1], 0.0);
  // Non-finite diagonals are never pivots; an all-zero matrix has none.
  EXPECT_EQ(linalg::pivoted_cholesky(std::vector<double>{INF, 0, 0, 1}, 2).pivots, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(linalg::pivoted_cholesky(std::vector<double>(9, 0.0), 3).pivots.empty());

  // Four landmarks on four rows: only the two pivots remain as landmarks, in pivot order.
  const RidgeSolver ny = RidgeSolver::nystrom(MatrixKernel{k, 4}, 1.0, 4, 0);
  EXPECT_EQ(ny.nystrom_state()->rank, 2u);
  EXPECT_EQ(ny.nystrom_state()->landmarks, (std::vector<std::size_t>{1, 0}));
  // Rank 2 of a rank-2 kernel: the Nyström solve is the exact one.
  const RidgeSolver ex = RidgeSolver::exact(MatrixKernel{k, 4}, 1.0);
  std::vector<double> a = {1, -2, 0.5, 3}, b = a;
  ny.solve_vectors(a, 1, 1.0);
  ex.solve_vectors(b, 1, 1.0);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], 1e-13);
}

TEST(InferenceLinalg, RankZeroSolvesByTheRidgeAlone) {
  // An all-zero kernel leaves no pivot.
  const RidgeSolver ny = RidgeSolver::nystrom(MatrixKernel{std::vector<double>(9, 0.0), 3}, 4.0, 2, 1);
  EXPECT_EQ(ny.nystrom_state()->rank, 0u);
  std::vector<double> v = {1.0, -2.0, 8.0};
  // The solve divides by the ridge alone: [1, -2, 8] / 4.
  ny.solve_vectors(v, 1, 4.0);
  EXPECT_EQ(v, (std::vector<double>{0.25, -0.5, 2.0}));
  const std::vector<double> rows = {1.0, 0.0, 2.0};
  // One row: w = [1, 0, 2] / 4, whose entries sum to 0.75 and whose squared length is 1/16 + 1/4 =
  // 5/16.
  const WeightGram g = ny.weight_gram(rows, 1, 4.0);
  EXPECT_DOUBLE_EQ(g.sums[0], 0.75);
  EXPECT_DOUBLE_EQ(g.gram[0], 5.0 / 16.0);
}

TEST(InferenceLinalg, SizeLimitsOfBothSolvers) {
  const std::string exact_msg =
      "invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8193; use "
      "`KernelSolver::Nystrom`";
  const std::string ny_msg =
      "invalid parameter `solver`: the Nyström solver takes at most 8192 landmark candidates, got 8193";
  struct Case {
    KernelSolver solver;
    std::size_t n;
    std::string error;
  };
  // The Nyström cases refuse only when both the landmarks and the rows exceed 8192, so the limit
  // applies to the smaller of the two.
  for (const Case& c : std::vector<Case>{{KernelSolver::exact(), 8192, ""},
                                         {KernelSolver::exact(), 8193, exact_msg},
                                         {KernelSolver::nystrom(8192, 0), 100000, ""},
                                         {KernelSolver::nystrom(8193, 0), 100000, ny_msg},
                                         {KernelSolver::nystrom(100000, 0), 8193, ny_msg},
                                         {KernelSolver::nystrom(100000, 0), 8192, ""}}) {
    EXPECT_EQ(error_of([&] { check_solver_limits(c.solver, c.n); }), c.error) << c.n;
  }
  // The constructors refuse before building anything.
  EXPECT_EQ(error_of([] { RidgeSolver::exact(IdentityKernel{8193}, 1.0); }), exact_msg);
  EXPECT_EQ(error_of([] { RidgeSolver::nystrom(IdentityKernel{8193}, 1.0, 8193, 3); }), ny_msg);
  // 8192 rows are factored.
  const RidgeSolver s = RidgeSolver::exact(IdentityKernel{8192}, 1.0);
  std::vector<double> v(8192, 2.0);
  s.solve_vectors(v, 1, 1.0);
  EXPECT_DOUBLE_EQ(v[0], 1.0);
  EXPECT_DOUBLE_EQ(v[8191], 1.0);
}

// Matrices beyond memory are refused before anything is written, named
// with their size: counts that overflow, that exceed what a vector holds,
// and bytes the allocator refuses.
TEST(InferenceLinalg, MatricesBeyondMemoryNameTheirSize) {
  using training::testing::allocation_failure_of;
  // BIG = 2^62: its square overflows size_t, and so does 32 x BIG = 2^67.
  constexpr std::size_t BIG = std::size_t{1} << 62;
  EXPECT_EQ(allocation_failure_of([] { linalg::square_size(BIG); }),
            "cannot allocate a 4611686018427387904 x 4611686018427387904 matrix");
  EXPECT_EQ(allocation_failure_of([] { linalg::matrix_size(32, BIG); }),
            "cannot allocate a 32 x 4611686018427387904 matrix");
  EXPECT_EQ(allocation_failure_of([] { linalg::zeros(BIG, BIG, "the kernel matrix"); }),
            "cannot allocate the kernel matrix (4611686018427387904 x 4611686018427387904 values)");
  // 2^62 doubles exceed what a vector can hold, though the count itself fits.
  EXPECT_EQ(allocation_failure_of([] { linalg::zeros(BIG, 1, "the kernel matrix"); }),
            "cannot allocate the kernel matrix (4611686018427387904 x 1 values)");
  constexpr std::size_t WIDE = std::size_t{1} << 28;  // 2^59 bytes, beyond any address space
  EXPECT_EQ(allocation_failure_of([] { linalg::zeros(WIDE, WIDE, "the features"); }),
            "cannot allocate the features (268435456 x 268435456 values)");
  // Sizes that fit give the plain product and a zero-filled vector.
  EXPECT_EQ(linalg::matrix_size(3, 2), 6u);
  EXPECT_EQ(linalg::zeros(3, 2, "a block"), std::vector<double>(6, 0.0));
}

TEST(InferenceLinalg, WeightGramOfBothSolversAgree) {
  const std::size_t n = 90;
  // 90 rows, each a landmark candidate, so the Nyström solver reaches full rank.
  const MatrixKernel k{random_spd(n, 11), n};
  const double ridge = 0.7;
  const RidgeSolver ex = RidgeSolver::exact(k, ridge);
  const RidgeSolver ny = RidgeSolver::nystrom(k, ridge, n, 0);
  EXPECT_EQ(ny.nystrom_state()->rank, n);
  const std::size_t b = 3;
  std::vector<double> rows(b * n);
  // Every fourth entry is 0, mixing zero and non-zero values across the three rows.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i % 4 == 0 ? 0.0 : std::cos(static_cast<double>(i));
  const WeightGram ge = ex.weight_gram(rows, b, ridge);
  const WeightGram gn = ny.weight_gram(rows, b, ridge);
  // The definition: W = (K + ridge I)^-1 rows^T.
  std::vector<double> w = rows;
  ex.solve_vectors(w, b, ridge);
  for (std::size_t j = 0; j < b; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += w[j * n + i];
    EXPECT_NEAR(ge.sums[j], sum, 1e-12);
    EXPECT_NEAR(gn.sums[j], sum, 1e-9);
    for (std::size_t c = 0; c < b; ++c) {
      double g = 0.0;
      for (std::size_t i = 0; i < n; ++i) g += w[j * n + i] * w[c * n + i];
      EXPECT_NEAR(ge.gram[j * b + c], g, 1e-12);
      // The Nyström gram gets a looser tolerance than the exact one.
      EXPECT_NEAR(gn.gram[j * b + c], g, 1e-8);
      // The exact gram is symmetric to the bit.
      EXPECT_EQ(ge.gram[j * b + c], ge.gram[c * b + j]);
    }
  }
}

TEST(InferenceLinalg, ResultsDoNotDependOnThePoolSize) {
  const std::size_t n = 300;
  // A low-rank kernel so that the Nyström factor is shorter than its
  // candidates, with 2500 rows of Gram chunks.
  std::vector<double> k(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // k_ij counts whether i and j agree mod 7 and mod 5, plus 0.25 on the diagonal.
      k[i * n + j] = static_cast<double>((i % 7 == j % 7) + (i % 5 == j % 5)) + (i == j ? 0.25 : 0.0);
    }
  }
  const MatrixKernel kernel{k, n};
  // Packs the exact factor, the Nyström phi, factor and landmarks, and the pivoted factor into one
  // vector for a bitwise comparison.
  auto run = [&] {
    std::vector<double> out = RidgeSolver::exact(kernel, 0.5).exact_state()->factor;
    const RidgeSolver ny = RidgeSolver::nystrom(kernel, 0.5, 120, 9);
    out.insert(out.end(), ny.nystrom_state()->phi.begin(), ny.nystrom_state()->phi.end());
    out.insert(out.end(), ny.nystrom_state()->factor.begin(), ny.nystrom_state()->factor.end());
    for (std::size_t l : ny.nystrom_state()->landmarks) out.push_back(static_cast<double>(l));
    const linalg::PivotedFactor p = linalg::pivoted_cholesky(k, n);
    out.insert(out.end(), p.factor.begin(), p.factor.end());
    return out;
  };
  const std::vector<double> one = in_pool(1, run);
  const std::vector<double> four = in_pool(4, run);
  EXPECT_TRUE(same_bits(one, four));
  // The same seed draws the same candidates, in ascending order before
  // pivoting; landmarks >= n take every row and ignore the seed.
  const RidgeSolver a = RidgeSolver::nystrom(kernel, 0.5, 120, 9);
  const RidgeSolver b = RidgeSolver::nystrom(kernel, 0.5, 120, 10);
  // Rebuilding with the same seed reproduces phi to the bit.
  EXPECT_TRUE(same_bits(a.nystrom_state()->phi, RidgeSolver::nystrom(kernel, 0.5, 120, 9).nystrom_state()->phi));
  // A different seed draws different landmarks.
  EXPECT_NE(a.nystrom_state()->landmarks, b.nystrom_state()->landmarks);
  // With landmarks of at least n every row is taken, so seeds 1 and 2 give the same phi.
  EXPECT_TRUE(same_bits(RidgeSolver::nystrom(kernel, 0.5, n, 1).nystrom_state()->phi,
                        RidgeSolver::nystrom(kernel, 0.5, n + 5, 2).nystrom_state()->phi));
}

}  // namespace
}  // namespace velmarind::inference
