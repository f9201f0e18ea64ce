// The option groups of the training configuration: settings that only make
// sense together. The DART, Boulevard, EBM, model-shrinkage and
// class-balanced bagging groups are made by their builders, which enforce
// each group's own rules; every failure is a
// `VelmarindError::InvalidParameter` under the key at fault.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarind::config {

enum class ModelShrinkMode : std::uint8_t { Constant, Decreasing };
inline constexpr std::array<std::string_view, 2> MODEL_SHRINK_MODE_NAMES = {"constant", "decreasing"};
std::string_view name(ModelShrinkMode m) noexcept;

struct DartGroup {
  double rate_drop = 0.0;  // fraction of earlier trees dropped in a round
  double skip_drop = 0.0;  // probability of skipping the drop in a round
  bool one_drop = false;   // drop at least one tree
  friend bool operator==(const DartGroup&, const DartGroup&) = default;
};

struct DartBuilder {
  double rate_drop = 0.0;
  double skip_drop = 0.0;
  bool one_drop = false;
  DartGroup build() const;
};

struct BoulevardGroup {
  std::optional<double> boulevard_truncation;  // none: no truncation
  double boulevard_dropout = 0.0;              // in [0, 1)
  friend bool operator==(const BoulevardGroup&, const BoulevardGroup&) = default;
};

struct BoulevardBuilder {
  std::optional<double> boulevard_truncation;
  double boulevard_dropout = 0.0;
  BoulevardGroup build() const;
};

inline constexpr std::uint64_t MAX_EBM_OUTER_BAGS = 1024;

struct EbmEarlyStopping {
  std::uint64_t rounds = 0;  // never 0
  double tolerance = 1e-5;
  friend bool operator==(const EbmEarlyStopping&, const EbmEarlyStopping&) = default;
};

struct EbmGroup {
  std::uint64_t ebm_interactions = 0;                  // pairwise interaction terms
  std::uint64_t ebm_outer_bags = 1;                    // in [1, 1024]
  double ebm_bag_fraction = 1.0;                       // in (0, 1]
  std::optional<EbmEarlyStopping> ebm_early_stopping;  // none: no early stopping
  bool ebm_boulevard = false;                          // a Boulevard EBM, which averages its rounds
  friend bool operator==(const EbmGroup&, const EbmGroup&) = default;
};

struct EbmBuilder {
  std::uint64_t ebm_interactions = 0;
  std::uint64_t ebm_outer_bags = 1;
  double ebm_bag_fraction = 1.0;
  std::optional<EbmEarlyStopping> ebm_early_stopping;
  bool ebm_boulevard = false;
  EbmGroup build() const;
};

struct ModelShrink {
  double model_shrink_rate = 0.0;
  ModelShrinkMode model_shrink_mode = ModelShrinkMode::Constant;
  static ModelShrink make(ModelShrinkMode mode, double rate);
  friend bool operator==(const ModelShrink&, const ModelShrink&) = default;
};

struct BalancedBagging {
  double pos_bagging_fraction = 1.0;  // in (0, 1]
  double neg_bagging_fraction = 1.0;  // in (0, 1]; never both 1
  static BalancedBagging make(double pos_bagging_fraction, double neg_bagging_fraction);
  friend bool operator==(const BalancedBagging&, const BalancedBagging&) = default;
};

struct QuantizedGradGroup {
  std::uint64_t num_grad_quant_bins = 4;
  bool stochastic_rounding = true;
  bool quant_train_renew_leaf = false;
  friend bool operator==(const QuantizedGradGroup&, const QuantizedGradGroup&) = default;
};

// The default Langevin temperature where none is configured.
inline constexpr double DEFAULT_DIFFUSION_TEMPERATURE = 10000.0;

struct LangevinGroup {
  std::optional<double> diffusion_temperature;  // none: the default temperature
  friend bool operator==(const LangevinGroup&, const LangevinGroup&) = default;
};

}  // namespace velmarind::config
