// The flat training-parameter vocabulary: the canonical keys in their fixed
// order, the aliases, key canonicalisation with did-you-mean suggestions,
// and `Flat`, the flat mapping as read (one optional field per key).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/groups.h"
#include "config/params.h"
#include "objective/params.h"

namespace velmarind::config::xgboost {

// The canonical keys. The order is the field order of `Flat`, the order of
// the key list in the unknown-field message and the order of the first
// suggestion candidates.
inline constexpr std::array<std::string_view, 70> KEYS = {
    "booster",
    "nthread",
    "seed",
    "device",
    "objective",
    "num_class",
    "base_score",
    "eval_metric",
    "tweedie_variance_power",
    "huber_slope",
    "lambdarank_num_pair_per_sample",
    "quantile_alpha",
    "expectile_alpha",
    "aft_loss_distribution",
    "aft_loss_distribution_scale",
    "dist_gradient",
    "dist_split_direction",
    "eta",
    "gamma",
    "max_depth",
    "max_leaves",
    "min_child_weight",
    "max_delta_step",
    "subsample",
    "colsample_bytree",
    "colsample_bylevel",
    "colsample_bynode",
    "lambda",
    "alpha",
    "scale_pos_weight",
    "tree_method",
    "grow_policy",
    "max_bin",
    "monotone_constraints",
    "interaction_constraints",
    "num_parallel_tree",
    "sampling_method",
    "pos_bagging_fraction",
    "neg_bagging_fraction",
    "bagging_by_query",
    "multi_strategy",
    "process_type",
    "refresh_leaf",
    "extra_trees",
    "extra_seed",
    "path_smooth",
    "linear_tree",
    "linear_lambda",
    "use_quantized_grad",
    "num_grad_quant_bins",
    "stochastic_rounding",
    "quant_train_renew_leaf",
    "rate_drop",
    "skip_drop",
    "one_drop",
    "toad_penalty_feature",
    "toad_penalty_threshold",
    "langevin",
    "diffusion_temperature",
    "model_shrink_rate",
    "model_shrink_mode",
    "posterior_sampling",
    "boulevard_dropout",
    "boulevard_truncation",
    "ebm_interactions",
    "ebm_outer_bags",
    "ebm_bag_fraction",
    "ebm_boulevard",
    "ebm_early_stopping_rounds",
    "ebm_early_stopping_tolerance",
};

// (alias, canonical key), in suggestion order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> ALIASES = {{
    {"learning_rate", "eta"},
    {"min_split_loss", "gamma"},
    {"reg_lambda", "lambda"},
    {"reg_alpha", "alpha"},
    {"random_state", "seed"},
    {"n_jobs", "nthread"},
}};

// XGBoost keys that are not training parameters here; their caller accepts
// each at one fixed value. Known to `canonical_key` only as suggestions.
inline constexpr std::array<std::string_view, 5> XGBOOST_ONLY_KEYS = {
    "updater", "feature_selector", "lambdarank_pair_method", "max_cat_to_onehot",
    "max_cat_threshold"};

// The canonical key of a caller's key name (byte for byte): aliases map to
// their key; "missing" is refused as data; an unknown name is
// `VelmarindError::UnknownName` of kind "parameter" with a suggestion when
// one is close enough. The result is static text.
std::string_view canonical_key(std::string_view name);

// The did-you-mean suggestion for an unknown key name, if any.
std::optional<std::string_view> unknown_key(std::string_view name);

// The index of a canonical key in `KEYS`; none for any other text.
std::optional<std::size_t> key_index(std::string_view key) noexcept;

enum class FlatBooster : std::uint8_t { Gbtree, Dart, Gblinear, Boulevard, Ebm };
enum class FlatProcess : std::uint8_t { Default, Update };
inline constexpr std::array<std::string_view, 2> PROCESS_TYPE_NAMES = {"default", "update"};

// A nullable field (`base_score`, `max_delta_step`): given as null has no
// value.
struct Nullable {
  std::optional<double> value;
};

// A zero-off field (`model_shrink_rate`, `boulevard_truncation`): given as 0
// (or -0) has no value.
struct ZeroOff {
  std::optional<double> value;
};

// The flat mapping as read: one field per canonical key, in key order; an
// empty optional is a key that was not given.
struct Flat {
  std::optional<FlatBooster> booster;
  std::optional<std::uint64_t> nthread;
  std::optional<std::uint64_t> seed;
  std::optional<Device> device;
  std::optional<std::string> objective;
  std::optional<std::uint64_t> num_class;
  std::optional<Nullable> base_score;
  std::optional<std::vector<std::string>> eval_metric;
  std::optional<double> tweedie_variance_power;
  std::optional<double> huber_slope;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;
  std::optional<std::vector<double>> quantile_alpha;
  std::optional<std::vector<double>> expectile_alpha;
  std::optional<objective::AftDistribution> aft_loss_distribution;
  std::optional<double> aft_loss_distribution_scale;
  std::optional<objective::DistGradient> dist_gradient;
  std::optional<objective::DistSplitDirection> dist_split_direction;
  std::optional<double> eta;
  std::optional<double> gamma;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> max_leaves;
  std::optional<double> min_child_weight;
  std::optional<Nullable> max_delta_step;
  std::optional<double> subsample;
  std::optional<double> colsample_bytree;
  std::optional<double> colsample_bylevel;
  std::optional<double> colsample_bynode;
  std::optional<double> lambda;
  std::optional<double> alpha;
  std::optional<double> scale_pos_weight;
  std::optional<TreeMethod> tree_method;
  std::optional<GrowPolicy> grow_policy;
  std::optional<std::uint64_t> max_bin;
  std::optional<std::vector<Monotone>> monotone_constraints;
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_constraints;
  std::optional<std::uint64_t> num_parallel_tree;
  std::optional<SamplingMethod> sampling_method;
  std::optional<double> pos_bagging_fraction;
  std::optional<double> neg_bagging_fraction;
  std::optional<bool> bagging_by_query;
  std::optional<MultiStrategy> multi_strategy;
  std::optional<FlatProcess> process_type;
  std::optional<bool> refresh_leaf;
  std::optional<bool> extra_trees;
  std::optional<std::uint64_t> extra_seed;
  std::optional<double> path_smooth;
  std::optional<bool> linear_tree;
  std::optional<double> linear_lambda;
  std::optional<bool> use_quantized_grad;
  std::optional<std::uint64_t> num_grad_quant_bins;
  std::optional<bool> stochastic_rounding;
  std::optional<bool> quant_train_renew_leaf;
  std::optional<double> rate_drop;
  std::optional<double> skip_drop;
  std::optional<bool> one_drop;
  std::optional<double> toad_penalty_feature;
  std::optional<double> toad_penalty_threshold;
  std::optional<bool> langevin;
  std::optional<double> diffusion_temperature;
  std::optional<ZeroOff> model_shrink_rate;
  std::optional<ModelShrinkMode> model_shrink_mode;
  std::optional<bool> posterior_sampling;
  std::optional<double> boulevard_dropout;
  std::optional<ZeroOff> boulevard_truncation;
  std::optional<std::uint64_t> ebm_interactions;
  std::optional<std::uint64_t> ebm_outer_bags;
  std::optional<double> ebm_bag_fraction;
  std::optional<bool> ebm_boulevard;
  std::optional<std::uint64_t> ebm_early_stopping_rounds;
  std::optional<double> ebm_early_stopping_tolerance;

  // Whether `key` was given (null and 0 included); false for a name that is
  // not a canonical key.
  bool is_set(std::string_view key) const noexcept;

  // Builds the typed configuration (defaults, objective and metrics, option
  // groups, derived settings); does not run `TrainingParams::validate`.
  TrainingParams into_params() &&;

  // The objective built from its name and parameters, and the parsed
  // metrics, with objective parameters that nothing reads refused.
  std::pair<objective::Objective, std::vector<metric::EvalMetric>> objective_and_metrics() const;
};

}  // namespace velmarind::config::xgboost
