/*
 * Builds the objective parameter records and maps the objective enumerations to their words. Each
 * `make` checks its value, throws `invalid_parameter` under the value's flat key, and stores the
 * original f64. Most checks first narrow the value to f32 with `narrow_f32`, so a value is judged
 * as the f32 it becomes. `narrows_positive` and `validate_alphas` build on that narrowing. The
 * name lookups index the shared tables by the enumeration's underlying value, so the tables must
 * stay in variant order.
 */
#include "config/objective_params.h"

#include <cmath>
#include <limits>
#include <string>

#include "error/error.h"
#include "text/number.h"

namespace velmarind::objective {

namespace {

// Every message here formats its number through `text::format_f64`.
std::string num(double x) { return text::format_f64(x); }

// Refuses 0, -0, negatives, NaN and the infinities, then any value whose f32
// rounding is zero or infinite.
void check_positive_f32(std::string_view key, double x) {
  // The negated comparison also catches NaN, because NaN > 0 is false; -0 fails it too.
  if (!(x > 0.0) || !std::isfinite(x)) throw invalid_parameter(key, "must be > 0, got " + num(x));
  // A value can pass the first test and still fail here: 1e-50 rounds to 0 in f32, and 1e39 rounds
  // to infinity.
  if (!narrows_positive(x)) {
    throw invalid_parameter(key, "must stay positive and finite in f32, got " + num(x));
  }
}

}  // namespace

// The cast index is only in range for the declared variants; each table has exactly one entry per
// variant.
std::string_view name(AftDistribution d) noexcept { return AFT_DISTRIBUTION_NAMES[static_cast<std::size_t>(d)]; }
std::string_view name(DistGradient g) noexcept { return DIST_GRADIENT_NAMES[static_cast<std::size_t>(g)]; }
std::string_view name(DistSplitDirection d) noexcept {
  return DIST_SPLIT_DIRECTION_NAMES[static_cast<std::size_t>(d)];
}
std::string_view objective_name(DistFamily f) noexcept { return DIST_OBJECTIVE_NAMES[static_cast<std::size_t>(f)]; }

// Linear scan with an exact byte match, so "dist:Gamma" or " dist:gamma" gives none; index i
// becomes the family because the names are in family order.
std::optional<DistFamily> dist_family_from_objective(std::string_view name) noexcept {
  for (std::size_t i = 0; i < DIST_OBJECTIVE_NAMES.size(); ++i) {
    if (DIST_OBJECTIVE_NAMES[i] == name) return static_cast<DistFamily>(i);
  }
  return std::nullopt;
}

float narrow_f32(double x) noexcept {
  // Half an ulp above the largest f32: from here on the rounding overflows
  // (ties go to the even neighbour, the infinity).
  constexpr double overflow = 0x1.ffffffp127;
  // Values at or above the threshold never reach `static_cast`, whose result is undefined for a
  // double outside the float range; 1e300 gives +inf here.
  if (x >= overflow) return std::numeric_limits<float>::infinity();
  if (x <= -overflow) return -std::numeric_limits<float>::infinity();
  // NaN fails both comparisons and converts to a float NaN.
  return static_cast<float>(x);
}

bool narrows_positive(double x) noexcept {
  const float f = narrow_f32(x);
  // A NaN result fails `isfinite`, so NaN input gives false.
  return std::isfinite(f) && f > 0.0f;
}

RegLoss RegLoss::make(double scale_pos_weight) {
  check_positive_f32("scale_pos_weight", scale_pos_weight);
  return RegLoss{scale_pos_weight};
}

PseudoHuber PseudoHuber::make(double huber_slope) {
  if (!(huber_slope > 0.0) || !std::isfinite(huber_slope)) {
    throw invalid_parameter("huber_slope", "must be > 0, got " + num(huber_slope));
  }
  const float s = narrow_f32(huber_slope);
  // The square is taken in f32: a slope of 1e20 narrows to a finite float, but its square of 1e40
  // overflows to infinity and is refused; 1e-30 squares to 0 and is refused too.
  const float square = s * s;
  if (!(square > 0.0f) || !std::isfinite(square)) {
    throw invalid_parameter("huber_slope",
                            "squared slope must stay positive and finite in f32, got " + num(huber_slope));
  }
  return PseudoHuber{huber_slope};
}

std::vector<float> validate_alphas(std::string_view key, const std::vector<double>& levels) {
  if (levels.empty()) {
    throw invalid_parameter(key, "is required and must list at least one value");
  }
  std::vector<float> narrowed;
  narrowed.reserve(levels.size());
  // Narrowing comes first, so the range and order tests see f32 values: 1.00000001 rounds to 1.0f
  // and passes.
  for (double level : levels) narrowed.push_back(narrow_f32(level));
  for (float a : narrowed) {
    // Written negated so a NaN level, which fails both comparisons, is refused as out of range.
    if (!(a >= 0.0f && a <= 1.0f)) {
      throw invalid_parameter(key, "every value must be in the range [0, 1]");
    }
  }
  // Equal neighbours pass: {0.5, 0.5} is accepted, while {0.9, 0.1} throws at i = 1.
  for (std::size_t i = 1; i < narrowed.size(); ++i) {
    if (narrowed[i] < narrowed[i - 1]) {
      throw invalid_parameter(key, "values must be sorted in ascending order");
    }
  }
  return narrowed;
}

Quantiles Quantiles::make(std::vector<double> levels) {
  // Only the check matters here; the record stores the f64 levels, not the narrowed ones.
  validate_alphas("quantile_alpha", levels);
  return Quantiles{std::move(levels)};
}

Quantiles Quantiles::make_one(double level) { return make(std::vector<double>{level}); }

Expectiles Expectiles::make(std::vector<double> levels) {
  validate_alphas("expectile_alpha", levels);
  return Expectiles{std::move(levels)};
}

Multiclass Multiclass::make(std::uint64_t num_class) {
  // Both 0 and 1 are refused; there is no upper bound.
  if (num_class < 2) {
    throw invalid_parameter("num_class", "multiclass objectives require num_class >= 2");
  }
  return Multiclass{num_class};
}

Tweedie Tweedie::make(double p) {
  const float narrowed = narrow_f32(p);
  // The range is tested on the f32: 1.9999999999 is below 2 in f64 but rounds to 2.0f and is
  // refused.
  if (!std::isfinite(p) || !(narrowed >= 1.0f && narrowed < 2.0f)) {
    throw invalid_parameter("tweedie_variance_power", "must be in [1, 2) (as f32), got " + num(p));
  }
  return Tweedie{p};
}

LambdaRank LambdaRank::make(std::uint64_t pairs) {
  // Only zero is refused; any positive count passes.
  if (pairs == 0) throw invalid_parameter("lambdarank_num_pair_per_sample", "must be >= 1");
  return LambdaRank{pairs};
}

Aft Aft::make(AftDistribution distribution, double scale) {
  // The scale gets the same positive-in-f32 test as `scale_pos_weight`; the distribution is stored
  // as given.
  check_positive_f32("aft_loss_distribution_scale", scale);
  return Aft{scale, distribution};
}

}  // namespace velmarind::objective
