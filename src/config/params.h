// The typed training configuration every learner reads. It is a plain
// record with public fields, normally built from XGBoost-style flat keys
// (config/xgboost), checked as a whole by `validate` and written back to the
// flat form by `to_xgboost`. Copies are deep, except that a custom
// objective's loss handle is shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/groups.h"
#include "config/metric_names.h"
#include "config/objective.h"
#include "json/value.h"

namespace velmarind::config {

enum class TreeMethod : std::uint8_t { Auto, Exact, Approx, Hist };
enum class GrowPolicy : std::uint8_t { Depthwise, Lossguide, Symmetric };
enum class SamplingMethod : std::uint8_t { Uniform, GradientBased };
enum class MultiStrategy : std::uint8_t { OneOutputPerTree, MultiOutputTree };
// The monotone direction of a feature: 0, +1 and -1 in this order.
enum class Monotone : std::uint8_t { None, Increasing, Decreasing };

inline constexpr std::array<std::string_view, 4> TREE_METHOD_NAMES = {"auto", "exact", "approx", "hist"};
inline constexpr std::array<std::string_view, 3> GROW_POLICY_NAMES = {"depthwise", "lossguide", "symmetric"};
inline constexpr std::array<std::string_view, 2> SAMPLING_METHOD_NAMES = {"uniform", "gradient_based"};
inline constexpr std::array<std::string_view, 2> MULTI_STRATEGY_NAMES = {"one_output_per_tree",
                                                                         "multi_output_tree"};
inline constexpr std::array<std::string_view, 3> MONOTONE_NAMES = {"none", "increasing", "decreasing"};

std::string_view name(TreeMethod m) noexcept;
std::string_view name(GrowPolicy p) noexcept;
std::string_view name(SamplingMethod m) noexcept;
std::string_view name(MultiStrategy s) noexcept;
std::string_view name(Monotone m) noexcept;
// The direction as the tree builders read it: 0, +1 or -1.
std::int8_t direction(Monotone m) noexcept;

// Where training or prediction runs.
struct Device {
  enum class Kind : std::uint8_t { Cpu, Metal, Wgpu, Cuda };
  Kind kind = Kind::Cpu;
  std::uint64_t ordinal = 0;  // CUDA only

  static Device cpu() noexcept { return Device{}; }
  static Device cuda(std::uint64_t ordinal) noexcept { return Device{Kind::Cuda, ordinal}; }

  // "cpu", "metal", "wgpu", "cuda" and "gpu" (ordinal 0), "cuda:" or "gpu:"
  // followed by ASCII digits (the ordinal, fitting 64 bits). Exact bytes, no
  // trimming or case folding; none for any other text.
  static std::optional<Device> parse(std::string_view text);

  // "cpu", "metal", "wgpu", "cuda" for ordinal 0, else "cuda:{ordinal}".
  std::string to_string() const;
  bool is_cuda() const noexcept { return kind == Kind::Cuda; }

  // Why every refusal of a CUDA device refuses it.
  static constexpr std::string_view NO_CUDA_BACKEND = "this library has no CUDA backend";

  friend bool operator==(const Device&, const Device&) = default;
};

// The accepted device forms, in the order messages list them.
inline constexpr std::array<std::string_view, 7> DEVICE_FORMS = {
    "cpu", "metal", "wgpu", "cuda", "cuda:<ordinal>", "gpu", "gpu:<ordinal>"};

// The limit on the magnitude of a leaf value: unset (the objective's
// default: 0.7 for "count:poisson", no limit elsewhere), explicitly
// unbounded, or a bound.
class MaxDeltaStep {
 public:
  enum class State : std::uint8_t { Unset, Unbounded, Bound };

  MaxDeltaStep() noexcept = default;
  static MaxDeltaStep unset() noexcept { return MaxDeltaStep(); }
  static MaxDeltaStep unbounded() noexcept { return MaxDeltaStep(State::Unbounded, 0.0); }
  static MaxDeltaStep bound(double b) noexcept { return MaxDeltaStep(State::Bound, b); }

  State state() const noexcept { return state_; }
  bool is_bound() const noexcept { return state_ == State::Bound; }
  // The bound (0 unless `is_bound`).
  double value() const noexcept { return bound_; }

  friend bool operator==(const MaxDeltaStep&, const MaxDeltaStep&) = default;

 private:
  MaxDeltaStep(State s, double b) noexcept : state_(s), bound_(b) {}
  State state_ = State::Unset;
  double bound_ = 0.0;
};

enum class BoosterType : std::uint8_t { Gbtree, Dart, Gblinear, Boulevard, Ebm };
inline constexpr std::array<std::string_view, 5> BOOSTER_NAMES = {"gbtree", "dart", "gblinear", "boulevard", "ebm"};

// The learner and, for DART, Boulevard and EBM, its own settings.
class BoosterKind {
 public:
  BoosterKind() noexcept = default;  // gbtree
  static BoosterKind gbtree() noexcept { return BoosterKind(); }
  static BoosterKind gblinear() noexcept;
  static BoosterKind dart(DartGroup group) noexcept;
  static BoosterKind boulevard(BoulevardGroup group) noexcept;
  static BoosterKind ebm(EbmGroup group) noexcept;

  BoosterType type() const noexcept { return type_; }
  std::string_view name() const noexcept { return BOOSTER_NAMES[static_cast<std::size_t>(type_)]; }
  // The group of the booster; nullptr for another booster.
  const DartGroup* dart_group() const noexcept { return std::get_if<DartGroup>(&group_); }
  const BoulevardGroup* boulevard_group() const noexcept { return std::get_if<BoulevardGroup>(&group_); }
  const EbmGroup* ebm_group() const noexcept { return std::get_if<EbmGroup>(&group_); }

  friend bool operator==(const BoosterKind&, const BoosterKind&) = default;

 private:
  BoosterType type_ = BoosterType::Gbtree;
  std::variant<std::monostate, DartGroup, BoulevardGroup, EbmGroup> group_;
};

inline constexpr std::uint64_t MAX_NUM_PARALLEL_TREE = 65536;
inline constexpr std::uint64_t MAX_SYMMETRIC_DEPTH = 16;

struct TrainingParams {
  // The plain parameters: a member for each `PLAIN_KEY` row of
  // config/params.def, named as its key, with its type and default.
#define PLAIN_KEY(key, Type, initial) Type key = initial;
#define SETTING_KEY(key, Form, member)
#define PART_KEY(key, Form, owner)
#include "config/params.def"

  // The settings with a shape of their own (`SETTING_KEY` rows).
  // booster
  BoosterKind booster;
  // objective
  objective::Objective objective;
  std::optional<double> base_score;  // none: intercepts estimated from the data
  // metrics, evaluated in this order; empty: the loss's default metric
  std::vector<metric::EvalMetric> eval_metric;
  // run
  std::optional<std::uint64_t> nthread;  // never 0; none: the current pool
  // tree growth
  std::optional<std::uint64_t> extra_trees;  // the extra-trees seed; none: off
  std::optional<double> linear_tree;         // the leaf ridge penalty; none: constant leaves
  // regularisation
  MaxDeltaStep max_delta_step;
  // sampling
  double subsample = 1.0;
  // bagging
  std::optional<BalancedBagging> balanced_bagging;
  std::optional<double> bagging_by_query;  // the fraction of queries kept
  // training mode: none grows new trees; present refreshes existing ones,
  // the value being `refresh_leaf`
  std::optional<bool> process_type;
  // quantised gradients
  std::optional<QuantizedGradGroup> use_quantized_grad;
  // SGLB
  std::optional<LangevinGroup> langevin;
  // model shrinkage
  std::optional<ModelShrink> model_shrink;

  // The class fractions of balanced bagging; 1 when it is off.
  double pos_bagging_fraction() const noexcept {
    return balanced_bagging ? balanced_bagging->pos_bagging_fraction : 1.0;
  }
  double neg_bagging_fraction() const noexcept {
    return balanced_bagging ? balanced_bagging->neg_bagging_fraction : 1.0;
  }

  // Checks every rule that the configuration alone decides; throws the
  // first `VelmarindError` found.
  void validate() const;

  // Compares with `reference` over the comparable keys; throws one
  // `VelmarindError::InvalidParameter` under `key` (static text) when any
  // differs: "{explanation}; leave {keys} at the default".
  void refuse_changes_from(const TrainingParams& reference, std::string_view key,
                           std::string_view explanation) const;

  // The configuration in XGBoost's flat form: a JSON object whose members
  // are in ascending byte order of their keys. Validates first.
  json::Value to_xgboost() const;

  // Class-balanced bagging refused for a linear smoother (Boulevard).
  static void refuse_balanced_bagging(const std::optional<BalancedBagging>& bagging);
};

// Refuses every objective but "reg:squarederror" at `scale_pos_weight` 1,
// naming `setting` (static text) as what needs it.
void unweighted_squared_error(const objective::Objective& objective, std::string_view setting);

// The steps of `TrainingParams::validate`, in its order.
void validate_gblinear(const TrainingParams& p);
void validate_tree_shape(const TrainingParams& p);
void validate_training_modes(const TrainingParams& p);
void validate_bagging_by_query(const TrainingParams& p);
void validate_balanced_bagging(const TrainingParams& p);
void validate_tree_options(const TrainingParams& p);
void validate_sglb(const TrainingParams& p);
void validate_boulevard(const TrainingParams& p);
void validate_ebm(const TrainingParams& p);
void validate_linear_smoother(const TrainingParams& p);

}  // namespace velmarind::config
