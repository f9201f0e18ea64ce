// The five distribution families of the distributional objectives and the
// operations on one predicted distribution: log density (log mass for the
// counts), distribution function, quantile, CRPS, and each family's Fisher
// information in the margin parameterization. The "nll" and "crps" metrics
// and the model's distribution predictions use the same operations, so
// their evaluation orders are part of the results.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "config/objective_params.h"

namespace velmarind::objective {

// Margins are clamped into [-MARGIN_LIMIT, MARGIN_LIMIT] before every exp.
inline constexpr double MARGIN_LIMIT = 30.0;
// Count walks stop after this many blocks.
inline constexpr std::size_t COUNT_WALK_BLOCKS = 100000;

// e^(margin clamped into [-30, 30]); a NaN stays NaN.
double exp_margin(double margin) noexcept;

// Parameters per row of a family: 1 for poisson, else 2.
std::size_t family_width(DistFamily family) noexcept;

// One predicted distribution. Parameters on their natural scale:
// normal (mean, sd), log_normal (mean and sd of ln y), gamma (mean, shape),
// poisson (rate; p2 unused), negative_binomial (mean, size).
struct Dist {
  DistFamily family = DistFamily::Normal;
  double p1 = 0.0;
  double p2 = 0.0;

  // [rate] for poisson, [p1, p2] otherwise.
  std::vector<double> params() const;
  double log_prob(double x) const noexcept;
  double cdf(double x) const noexcept;
  // NaN for p outside [0, 1]. Count quantiles are the smallest count whose
  // cdf reaches p.
  double quantile(double p) const noexcept;
  // The continuous ranked probability score at the observation y. Count
  // families are walked in blocks; throws `InvariantError` only if the
  // family tables are broken.
  double crps(double y) const;
};

// The distribution that margins `theta` predict: the normal and log-normal
// means are the first margin, every other parameter e^(margin clamped into
// [-30, 30]). Margins beyond `theta` read as NaN.
Dist dist_from_margins(DistFamily family, std::span<const double> theta) noexcept;

// The diagonal (I1, I2) of the Fisher information with respect to the
// margins `theta` (one value for poisson, two otherwise; I2 is 0 for
// poisson).
std::pair<double, double> fisher(DistFamily family, std::span<const double> theta);
// The same from the distribution the margins predict.
std::pair<double, double> information(const Dist& dist);

// One block of a count walk: counts start .. start + width - 1 with their
// total mass, the next block's width, and the log step of the mass from
// this block's midpoint to the next one's.
struct CountBlock {
  double start;
  double width;
  double mass;
  double next_width;
  double log_step;
};

// A walk over the counts 0, 1, 2, ... of a poisson or negative-binomial
// distribution in blocks: single counts up to about 2000, then about a
// thousandth of the count wide, never wider than sd * 24 / 50000 (rounded
// up). It starts 12 standard deviations below the mean. The log mass is
// carried from midpoint to midpoint by the ratio of consecutive
// probabilities, so a walk costs one exp per block.
class CountBlocks {
 public:
  explicit CountBlocks(const Dist& dist) noexcept;

  // The next block; throws `InvariantError` ("count_ratio on a continuous
  // family") for a continuous distribution.
  CountBlock step();

  double next_start() const noexcept { return start_; }
  double max_width() const noexcept { return max_width_; }

 private:
  Dist dist_;
  double max_width_;
  double start_;
  double width_;
  double log_mass_;
};

// p(k + 1) / p(k) at the real point k; throws `InvariantError` for a
// continuous family.
double count_ratio(const Dist& dist, double k);

}  // namespace velmarind::objective
