/*
 * Computes the conformal order statistic. `tail_count` turns n and alpha into the tail size j, and
 * `conformal_quantile` partially reorders the scores in place to select the j-th largest.
 */
#include "conformal/quantile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "data/float_order.h"

namespace velmarind::conformal {

std::size_t tail_count(std::size_t n, double alpha) noexcept {
  const double x = alpha * static_cast<double>(n + 1);
  if (!(x >= 1.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

double conformal_quantile(std::span<double> scores, double alpha) {
  const std::size_t n = scores.size();
  const std::size_t j = tail_count(n, alpha);
  // With n = 9 and alpha = 0.5, x = 5, so j = 5 and k = 4: the fifth largest of the nine scores.
  if (j == 0 || n == 0) return std::numeric_limits<double>::infinity();
  const std::size_t k = n - std::min(j, n);
  const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(scores.begin(), nth, scores.end(), [](double a, double b) {
    return data::signed_total_order_key(a) < data::signed_total_order_key(b);
  });
  return *nth;
}

}  // namespace velmarind::conformal
