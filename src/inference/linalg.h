// Dense linear algebra of the kernel ridge solvers: row-major f64 matrices,
// lower Cholesky factors stored in the lower triangle of a full square
// matrix (the upper triangle is never read or written), triangular solves
// of many right-hand sides at once, and the greedy pivoted Cholesky that
// picks Nyström landmarks.
//
// Every element is computed by one task in a fixed order, so results do
// not depend on the pool size.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace velmarind::inference::linalg {

// Columns per block of the blocked Cholesky.
inline constexpr std::size_t BLOCK = 64;

// The f64 sum of a[i] x b[i] over i < len, in four interleaved partial sums
// added at the end: the same bits for the same inputs everywhere.
double dot(const double* a, const double* b, std::size_t len) noexcept;

// rows x cols, checked against overflow: an AllocationFailure "cannot
// allocate a {rows} x {cols} matrix" when the count cannot be represented.
std::size_t matrix_size(std::size_t rows, std::size_t cols);
// n x n, as `matrix_size` counts it.
inline std::size_t square_size(std::size_t n) { return matrix_size(n, n); }

// A rows x cols matrix of zeros. When it cannot be allocated the
// AllocationFailure names `what`: "cannot allocate {what} ({rows} x {cols}
// values)".
std::vector<double> zeros(std::size_t rows, std::size_t cols, std::string_view what);

// Factors the lower triangle of the n x n matrix `values` in place into L
// with L L^T = the input. Returns false when a pivot is not strictly
// positive and finite; the values are then partly overwritten.
bool cholesky_in_place(std::span<double> values, std::size_t n);

struct PivotedFactor {
  std::vector<std::size_t> pivots;  // r distinct indices in the order chosen
  std::vector<double> factor;       // r x r, lower triangle, upper zero
};

// Greedy diagonal pivoting of the full symmetric n x n matrix `values`
// (read only): the largest residual diagonal above dmax x 1e-10 first, the
// earliest position on ties. The factor is grown one column at a time, so
// memory is n x r beside the input.
PivotedFactor pivoted_cholesky(std::span<const double> values, std::size_t n);

// B (m x k) = L^-1 B with the lower factor L (m x m); zero entries of L are
// skipped.
void forward_solve(std::span<const double> factor, std::size_t m, std::span<double> values, std::size_t k);
// B (m x k) = L^-T B.
void backward_solve(std::span<const double> factor, std::size_t m, std::span<double> values, std::size_t k);

}  // namespace velmarind::inference::linalg
