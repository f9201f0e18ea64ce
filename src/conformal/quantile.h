// The conformal order statistic shared by split-conformal calibration,
// conformalized quantile bands and the calibrated Boulevard intervals.
#pragma once

#include <cstddef>
#include <span>

namespace velmarind::conformal {

// The conformal quantile of the scores at miscoverage `alpha`: with
// j = floor(alpha x (n + 1)) (a negative or NaN product counts as 0), +inf
// when j = 0 (the scores are left untouched), else the score of zero-based
// rank n - j in the f64 total order (-NaN < -inf < ... < -0 < +0 < ... <
// +inf < +NaN), that is the j-th largest. The scores are reordered by a
// linear-time selection, never sorted. A j above n (only possible for
// `alpha` outside (0, 1)) selects the smallest score.
double conformal_quantile(std::span<double> scores, double alpha);

// j = floor(alpha x (n + 1)), the product in f64 rounded toward -inf (0 for
// a negative or NaN product, saturating): the conformal quantile of n
// scores is the j-th largest, or +inf when j = 0.
std::size_t tail_count(std::size_t n, double alpha) noexcept;

}  // namespace velmarind::conformal
