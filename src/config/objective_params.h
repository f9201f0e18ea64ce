// Parameter records of the training objectives and their enumerations. Each
// record is made by its `make`, which enforces the record's rule and throws
// `VelmarindError::InvalidParameter` under the flat key it comes from, so a
// record that exists is valid. The metric names reuse the same records, so a
// metric's parameters fail with the objective's messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmarind::objective {

enum class AftDistribution : std::uint8_t { Normal, Logistic, Extreme };
enum class DistGradient : std::uint8_t { Fisher, Hessian, Natural };
enum class DistSplitDirection : std::uint8_t { Random, Cyclic, All };
enum class DistFamily : std::uint8_t { Normal, LogNormal, Gamma, Poisson, NegativeBinomial };

// The words the enumerations are read from and written as, in variant order.
inline constexpr std::array<std::string_view, 3> AFT_DISTRIBUTION_NAMES = {"normal", "logistic", "extreme"};
inline constexpr std::array<std::string_view, 3> DIST_GRADIENT_NAMES = {"fisher", "hessian", "natural"};
inline constexpr std::array<std::string_view, 3> DIST_SPLIT_DIRECTION_NAMES = {"random", "cyclic", "all"};
// The objective names that select a distribution family, in family order.
inline constexpr std::array<std::string_view, 5> DIST_OBJECTIVE_NAMES = {
    "dist:normal", "dist:lognormal", "dist:gamma", "dist:poisson", "dist:negbinomial"};

std::string_view name(AftDistribution d) noexcept;
std::string_view name(DistGradient g) noexcept;
std::string_view name(DistSplitDirection d) noexcept;
// The `dist:*` objective name of a family ("dist:gamma").
std::string_view objective_name(DistFamily f) noexcept;

// The family a `dist:*` objective name selects; none for any other text.
std::optional<DistFamily> dist_family_from_objective(std::string_view name) noexcept;

// `scale_pos_weight` of the squared-error, logistic and gamma objectives.
struct RegLoss {
  double scale_pos_weight = 1.0;
  static RegLoss make(double scale_pos_weight);
  friend bool operator==(const RegLoss&, const RegLoss&) = default;
};

// `huber_slope` of the pseudo-Huber objective and the `mphe` metric.
struct PseudoHuber {
  double huber_slope = 1.0;
  static PseudoHuber make(double huber_slope);
  friend bool operator==(const PseudoHuber&, const PseudoHuber&) = default;
};

// `quantile_alpha` levels, kept in f64.
struct Quantiles {
  std::vector<double> quantile_alpha;
  static Quantiles make(std::vector<double> levels);
  // The form of a single level, as an imported model names it.
  static Quantiles make_one(double level);
  friend bool operator==(const Quantiles&, const Quantiles&) = default;
};

// `expectile_alpha` levels, kept in f64.
struct Expectiles {
  std::vector<double> expectile_alpha;
  static Expectiles make(std::vector<double> levels);
  friend bool operator==(const Expectiles&, const Expectiles&) = default;
};

struct Multiclass {
  std::uint64_t num_class = 2;
  static Multiclass make(std::uint64_t num_class);
  friend bool operator==(const Multiclass&, const Multiclass&) = default;
};

struct Tweedie {
  double tweedie_variance_power = 1.5;
  static Tweedie make(double tweedie_variance_power);
  friend bool operator==(const Tweedie&, const Tweedie&) = default;
};

struct LambdaRank {
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  static LambdaRank make(std::uint64_t lambdarank_num_pair_per_sample);
  friend bool operator==(const LambdaRank&, const LambdaRank&) = default;
};

struct Aft {
  double aft_loss_distribution_scale = 1.0;
  AftDistribution aft_loss_distribution = AftDistribution::Normal;
  static Aft make(AftDistribution distribution, double scale);
  friend bool operator==(const Aft&, const Aft&) = default;
};

// The level check shared by `Quantiles` and `Expectiles` under `key` (which
// must be static text): at least one level, every level in [0, 1] once
// narrowed to f32, then non-decreasing. Returns the narrowed levels.
std::vector<float> validate_alphas(std::string_view key, const std::vector<double>& levels);

// `x` rounded to the nearest f32 (ties to even), overflowing to an infinity
// of its sign, without leaving the range the conversion is defined on.
float narrow_f32(double x) noexcept;

// True when `x` narrowed to f32 is positive and finite.
bool narrows_positive(double x) noexcept;

}  // namespace velmarind::objective
