// The conformal order statistic shared by split-conformal calibration,
// conformalized quantile bands and the calibrated Boulevard intervals.
#pragma once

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

}  // namespace velmarind::conformal
