// The configuration of the conditional diffusion / flow-matching regressor:
// the generative method (`Method`), the fit configuration (`DiffusionParams`)
// with its optional residualizer and early stopping, every validation rule
// of them, the shared check of a stored regressor, and the presets.
//
// Variants are listed in declaration order, which is also the order of the
// JSON reader's lists of expected names and of the array form of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/params.h"
#include "model/boosted_model.h"

namespace velmarind::diffusion {

struct VarianceExploding {
  double sigma_min = 0.0;
  double sigma_max = 0.0;
  friend bool operator==(const VarianceExploding&, const VarianceExploding&) = default;
};
struct VariancePreserving {
  double beta_min = 0.0;
  double beta_max = 0.0;
  friend bool operator==(const VariancePreserving&, const VariancePreserving&) = default;
};
struct SubVariancePreserving {
  double beta_min = 0.0;
  double beta_max = 0.0;
  friend bool operator==(const SubVariancePreserving&, const SubVariancePreserving&) = default;
};
// The forward SDE of the score method and its schedule.
using Sde = std::variant<VarianceExploding, VariancePreserving, SubVariancePreserving>;

// What the score regressor predicts: the negated noise, or the EDM target.
struct NoiseTarget {
  friend bool operator==(const NoiseTarget&, const NoiseTarget&) = default;
};
struct Edm {
  double sigma_data = 0.0;
  friend bool operator==(const Edm&, const Edm&) = default;
};
using Parameterization = std::variant<NoiseTarget, Edm>;

// Probability paths of flow matching.
struct LinearPath {
  friend bool operator==(const LinearPath&, const LinearPath&) = default;
};
struct TrigonometricPath {
  friend bool operator==(const TrigonometricPath&, const TrigonometricPath&) = default;
};
using VariancePreservingPath = VariancePreserving;
using FlowPath = std::variant<LinearPath, TrigonometricPath, VariancePreservingPath>;

enum class OdeSolver : std::uint8_t { Euler, Heun };

// Training times: uniform on [1e-5, 1], or a normal log noise level mapped
// back to a time.
struct UniformTime {
  friend bool operator==(const UniformTime&, const UniformTime&) = default;
};
struct LogNoiseNormal {
  double mean = 0.0;
  double std = 0.0;
  friend bool operator==(const LogNoiseNormal&, const LogNoiseNormal&) = default;
};
using TimeSampling = std::variant<UniformTime, LogNoiseNormal>;

struct ScoreConfig {
  Sde sde;
  Parameterization parameterization;
  // The regressor also sees ln s(t), the marginal noise scale's logarithm.
  bool noise_level_feature = false;
  TimeSampling time_sampling;
  friend bool operator==(const ScoreConfig&, const ScoreConfig&) = default;
};

struct FlowMatchingConfig {
  FlowPath path;
  TimeSampling time_sampling;
  OdeSolver solver = OdeSolver::Euler;
  friend bool operator==(const FlowMatchingConfig&, const FlowMatchingConfig&) = default;
};

class Method {
 public:
  Method(ScoreConfig score) : value_(std::move(score)) {}
  Method(FlowMatchingConfig flow) : value_(std::move(flow)) {}

  const ScoreConfig* score() const noexcept { return std::get_if<ScoreConfig>(&value_); }
  const FlowMatchingConfig* flow() const noexcept { return std::get_if<FlowMatchingConfig>(&value_); }
  const TimeSampling& time_sampling() const noexcept;
  // Time columns of the regressor's input: 1 for flow matching, 1 or 2 for
  // the score method (with the noise-level column).
  std::size_t n_time() const noexcept;

  // Throws the first rule the method breaks.
  void validate() const;

  friend bool operator==(const Method&, const Method&) = default;

 private:
  std::variant<ScoreConfig, FlowMatchingConfig> value_;
};

void validate_time_sampling(const TimeSampling& sampling);

// `min` and `max` of a schedule positive, finite and ordered; `name` (static
// text) is the parameter named in the error.
void check_schedule(std::string_view name, double min, double max);

struct ResidualizerConfig {
  config::TrainingParams training;
  std::uint64_t num_boost_round = 0;
  std::uint64_t folds = 0;
};

struct EarlyStoppingConfig {
  std::uint64_t rounds = 0;
  double eval_fraction = 0.0;
};

struct DiffusionParams {
  config::TrainingParams training;
  Method method;
  std::optional<ResidualizerConfig> residualizer;
  std::uint64_t n_repeats = 0;
  std::uint64_t n_steps = 0;
  std::uint64_t num_boost_round = 0;
  // Absent, or present with `rounds` >= 1.
  std::optional<EarlyStoppingConfig> early_stopping;
  std::uint64_t seed = 0;

  // The counts are not checked here (the Python request refuses zeros).
  void validate() const;

  static DiffusionParams preset_default();
  static DiffusionParams treeffuser();
  static DiffusionParams flow_matching();
};

// The presets by name, in the order users see them.
inline constexpr std::string_view PRESET_NAMES[] = {"default", "treeffuser", "flow_matching"};
std::optional<DiffusionParams> preset(std::string_view name);

// A regressor configuration the diffusion targets can be fitted with; `key`
// (static text) names it in errors.
void validate_regressor_params(std::string_view key, const config::TrainingParams& params);

// A stored regressor of the right objective and shape, else a model-format
// error naming `label`.
void check_regressor(std::string_view label, const model::BoostedModel& model, std::size_t n_features,
                     std::size_t n_outputs);

}  // namespace velmarind::diffusion
