// Whole-configuration checks: every rule that the configuration alone
// decides, tried in a fixed order so that the first fault decides the
// message; and the key-by-key comparison with a reference configuration.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <string>

#include "config/check.h"
#include "config/params.h"
#include "error/error.h"
#include "text/number.h"

namespace velmarind::config {

namespace {

using objective::ObjectiveKind;

// Messages in this file format plain numbers through `text::format_f64`.
std::string num(double x) { return text::format_f64(x); }

// The shortest round-trip digits in exponent notation with a bare exponent:
// 10000 as "1e4", 0.0258 as "2.58e-2".
std::string exponent_form(double x) {
  // Non-finite values are handled up front, so `to_chars` only formats finite numbers.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits, for example "1e+04"
  // for 10000.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  // If conversion fails, the message falls back to the plain format.
  if (ec != std::errc()) return num(x);
  std::string s(buf, end);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  // The sign is stripped and remembered: "+04" becomes "04" and is not negative; "-02" becomes
  // "02" and is negative.
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  const std::size_t first = exponent.find_first_not_of('0');
  // Leading zeros are dropped: "04" becomes "4", and an all-zero exponent becomes "0", so 2.5
  // ("2.5e+00") prints as "2.5e0".
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

bool any_monotone(const TrainingParams& p) {
  return std::any_of(p.monotone_constraints.begin(), p.monotone_constraints.end(),
                     [](Monotone m) { return m != Monotone::None; });
}

bool is_gblinear(const TrainingParams& p) { return p.booster.type() == BoosterType::Gblinear; }
bool is_multi_output(const TrainingParams& p) { return p.multi_strategy == MultiStrategy::MultiOutputTree; }
bool is_symmetric(const TrainingParams& p) { return p.grow_policy == GrowPolicy::Symmetric; }
bool is_update(const TrainingParams& p) { return p.process_type.has_value(); }
// True only when quantised gradients are on and their leaf-renewal flag is set.
bool renews_leaves(const TrainingParams& p) {
  return p.use_quantized_grad && p.use_quantized_grad->quant_train_renew_leaf;
}

// The checks run in a fixed order, so the first failing key decides the message.
void check_single_values(const TrainingParams& p) {
  // Written negated so NaN and infinity are refused along with 0 and negatives.
  if (!(std::isfinite(p.eta) && p.eta > 0.0)) {
    throw invalid_parameter("eta", "must be > 0, got " + num(p.eta));
  }
  check::narrows("eta", p.eta, true);
  check::non_negative("gamma", p.gamma);
  check::narrows("gamma", p.gamma, false);
  check::non_negative("min_child_weight", p.min_child_weight);
  check::narrows("min_child_weight", p.min_child_weight, false);
  // Only a `Bound` is checked; `Unset` and `Unbounded` pass. A bound of 0 is refused, and the
  // message points at `Unbounded` instead.
  if (p.max_delta_step.is_bound()) {
    const double b = p.max_delta_step.value();
    if (!(std::isfinite(b) && b > 0.0)) {
      throw invalid_parameter("max_delta_step",
                              "a bound must be > 0 (no bound is `MaxDeltaStep::Unbounded`), got " + num(b));
    }
    check::narrows("max_delta_step", b, true);
  }
  check::non_negative("lambda", p.lambda);
  check::narrows("lambda", p.lambda, false);
  check::non_negative("alpha", p.alpha);
  check::narrows("alpha", p.alpha, false);
  check::unit("subsample", p.subsample);
  // A subsample of 0 is refused separately, after the range check.
  if (p.subsample == 0.0) throw invalid_parameter("subsample", "must be > 0");
  check::unit("colsample_bytree", p.colsample_bytree);
  check::unit("colsample_bylevel", p.colsample_bylevel);
  check::unit("colsample_bynode", p.colsample_bynode);
  check::non_negative("toad_penalty_feature", p.toad_penalty_feature);
  check::non_negative("toad_penalty_threshold", p.toad_penalty_threshold);
}

void check_reuse_penalties(const TrainingParams& p) {
  // Negative penalties are already refused in `check_single_values`, so this != 0 test and the > 0
  // test below agree.
  if (is_gblinear(p) && (p.toad_penalty_feature != 0.0 || p.toad_penalty_threshold != 0.0)) {
    throw invalid_parameter("toad_penalty_feature", "reuse penalties need a tree booster (`gbtree` or `dart`)");
  }
  if ((p.toad_penalty_feature > 0.0 || p.toad_penalty_threshold > 0.0) &&
      (p.extra_trees || p.path_smooth > 0.0 || is_symmetric(p))) {
    throw invalid_parameter("toad_penalty_feature",
                            "reuse penalties are not supported with `extra_trees`, `path_smooth`, "
                            "or `grow_policy=symmetric`");
  }
}

void check_device(const TrainingParams& p) {
  // A CUDA device is refused whatever else is set; CPU passes every device rule.
  if (p.device.is_cuda()) throw check::cuda_unavailable(p.device);
  if (p.device.kind == Device::Kind::Cpu) return;
  // Metal and WGPU face the rules below, and each message names the device in backquotes, such as
  // "`metal`".
  std::string shown = "`";
  shown += p.device.to_string();
  shown += '`';
  if (p.tree_method == TreeMethod::Exact || p.tree_method == TreeMethod::Approx) {
    throw invalid_parameter("device", shown + " requires `tree_method = hist` (or `auto`)");
  }
  if (p.use_quantized_grad) {
    throw invalid_parameter("device", shown + " does not support `use_quantized_grad`");
  }
  if (is_gblinear(p)) {
    throw invalid_parameter("device", shown + " needs a tree booster (`gbtree` or `dart`)");
  }
  if (is_update(p)) {
    throw invalid_parameter("device", shown +
                                          " does not support `process_type = update` (refresh "
                                          "grows no trees)");
  }
}

void check_objective(const TrainingParams& p) {
  if (p.objective.is_custom()) {
    const std::string name = p.objective.name();
    // The message gives the reason: a saved model would reload the custom loss as the built-in
    // objective of the same name.
    if (objective::Objective::is_built_in_name(name)) {
      throw invalid_parameter("objective", "the custom loss is named `" + name +
                                               "`, a built-in objective's name, as which a saved model would "
                                               "reload; rename the loss");
    }
  }
  // This rule applies only when a split direction is actually set on a `dist:*` objective.
  if (p.objective.is_dist() && p.objective.dist().split_direction && !is_multi_output(p)) {
    throw invalid_parameter("dist_split_direction",
                            "chooses the structure of shared trees and needs "
                            "`multi_strategy=multi_output_tree`");
  }
}

}  // namespace

// The order below decides which fault is reported when several exist. Scalar ranges come first,
// then penalties, the device, `base_score`, the objective and the forest size. The booster- and
// mode-specific steps follow.
void TrainingParams::validate() const {
  const TrainingParams& p = *this;
  check_single_values(p);
  check_reuse_penalties(p);
  check_device(p);
  // An unset `base_score` passes; NaN and the infinities are refused.
  if (p.base_score && !std::isfinite(*p.base_score)) {
    throw invalid_parameter("base_score", "must be finite");
  }
  check_objective(p);
  // Values of 0 and 65537 are refused.
  if (p.num_parallel_tree < 1 || p.num_parallel_tree > MAX_NUM_PARALLEL_TREE) {
    throw invalid_parameter("num_parallel_tree", "must be in [1, " + std::to_string(MAX_NUM_PARALLEL_TREE) +
                                                     "], got " + std::to_string(p.num_parallel_tree));
  }
  // The conditional steps run only for their booster or for a present option; the others test
  // applicability inside.
  if (is_gblinear(p)) validate_gblinear(p);
  validate_tree_shape(p);
  validate_training_modes(p);
  if (p.bagging_by_query) validate_bagging_by_query(p);
  if (p.balanced_bagging) validate_balanced_bagging(p);
  validate_tree_options(p);
  validate_sglb(p);
  if (p.booster.type() == BoosterType::Boulevard) validate_boulevard(p);
  if (p.booster.type() == BoosterType::Ebm) validate_ebm(p);
}

// For gblinear, every sampling and constraint setting must stay at its default.
void validate_gblinear(const TrainingParams& p) {
  if (p.num_parallel_tree != 1) {
    throw invalid_parameter("num_parallel_tree", "gblinear grows no trees, so it cannot grow forests; must be 1");
  }
  if (p.subsample != 1.0) {
    throw invalid_parameter("subsample", "gblinear updates from every row and does not subsample; must be 1");
  }
  if (p.sampling_method != SamplingMethod::Uniform) {
    throw invalid_parameter("sampling_method",
                            "gblinear does not sample rows; `gradient_based` needs a tree booster");
  }
  // The keys are tried in this order, so when several colsample values differ, the message names
  // `colsample_bytree` first.
  const std::pair<std::string_view, double> colsample[] = {{"colsample_bytree", p.colsample_bytree},
                                                           {"colsample_bylevel", p.colsample_bylevel},
                                                           {"colsample_bynode", p.colsample_bynode}};
  for (const auto& [key, value] : colsample) {
    if (value != 1.0) {
      throw invalid_parameter(key, "gblinear updates every feature and does not sample columns; must be 1");
    }
  }
  if (any_monotone(p)) {
    throw invalid_parameter("monotone_constraints", "gblinear does not apply monotone constraints");
  }
  if (!p.interaction_constraints.empty()) {
    throw invalid_parameter("interaction_constraints", "gblinear does not apply interaction constraints");
  }
}

void validate_tree_shape(const TrainingParams& p) {
  // A `max_bin` of 0 or 1 is refused.
  if (p.max_bin < 2) {
    throw invalid_parameter("max_bin", "must be >= 2, got " + std::to_string(p.max_bin));
  }
  // Here 0 means no limit: lossguide is refused only when both bounds are 0, and either bound
  // alone satisfies it.
  if (p.grow_policy == GrowPolicy::Lossguide && p.max_leaves == 0 && p.max_depth == 0) {
    throw invalid_parameter("max_leaves", "lossguide growth needs a bound: set max_leaves or max_depth");
  }
  if (is_symmetric(p)) {
    if (is_gblinear(p)) {
      throw invalid_parameter("grow_policy", "`symmetric` growth needs a tree booster (`gbtree` or `dart`)");
    }
    if (p.max_depth < 1 || p.max_depth > MAX_SYMMETRIC_DEPTH) {
      // A `max_depth` of 0 shows as "no limit" in the message, and 17 is refused as above 16.
      const std::string depth = p.max_depth == 0 ? "no limit" : std::to_string(p.max_depth);
      throw invalid_parameter("max_depth", "symmetric growth needs a max_depth in 1..=" +
                                               std::to_string(MAX_SYMMETRIC_DEPTH) + ", got " + depth);
    }
    // Any nonzero `max_leaves` is refused under symmetric growth, even one matching the depth.
    if (p.max_leaves != 0) {
      throw invalid_parameter("max_leaves", "symmetric growth sizes trees by max_depth; leave max_leaves unset");
    }
  }
}

void validate_training_modes(const TrainingParams& p) {
  if (is_multi_output(p)) {
    if (is_symmetric(p)) {
      throw invalid_parameter("grow_policy",
                              "`symmetric` growth is not supported with `multi_strategy=multi_output_tree`");
    }
    if (p.toad_penalty_feature != 0.0 || p.toad_penalty_threshold != 0.0) {
      throw invalid_parameter("toad_penalty_feature",
                              "reuse penalties are not supported with `multi_strategy=multi_output_tree`");
    }
  }
  // Quantised training needs a histogram-style builder, one-output trees and non-symmetric growth.
  if (p.use_quantized_grad) {
    if (p.tree_method == TreeMethod::Exact || is_gblinear(p)) {
      throw invalid_parameter("use_quantized_grad",
                              "quantized training needs a tree booster with `tree_method` hist, approx or auto");
    }
    if (is_multi_output(p)) {
      throw invalid_parameter("use_quantized_grad", "quantized training grows one-output trees only");
    }
    if (is_symmetric(p)) {
      throw invalid_parameter("use_quantized_grad",
                              "quantized training is not supported with `grow_policy=symmetric`");
    }
    // The leaf-renewal conflict is reported under its own flag's key.
    if (p.use_quantized_grad->quant_train_renew_leaf && p.path_smooth > 0.0) {
      throw invalid_parameter("quant_train_renew_leaf", "leaf renewal is not supported with `path_smooth`");
    }
  }
}

// `validate` calls this only when query bagging is set.
void validate_bagging_by_query(const TrainingParams& p) {
  if (is_gblinear(p)) {
    throw invalid_parameter("bagging_by_query", "query bagging needs a tree booster: `gblinear` samples no rows");
  }
  const ObjectiveKind k = p.objective.kind();
  // Accepted objectives are any LambdaRank objective or `rank:xendcg`.
  if (!p.objective.is_lambdarank() && k != ObjectiveKind::RankXendcg) {
    throw invalid_parameter("bagging_by_query",
                            "query bagging needs a `rank:*` objective, not `" + p.objective.name() + "`");
  }
  // With both baggings set, this step runs first and reports the conflict under
  // `bagging_by_query`.
  if (p.balanced_bagging) {
    throw invalid_parameter("bagging_by_query",
                            "query bagging is not supported together with class-balanced bagging");
  }
  if (p.subsample != 1.0) {
    throw invalid_parameter("subsample",
                            "query bagging replaces `subsample` with its query fraction; leave it "
                            "at 1");
  }
  if (p.sampling_method != SamplingMethod::Uniform) {
    throw invalid_parameter("sampling_method",
                            "query bagging keeps whole queries; `gradient_based` is not supported "
                            "with it");
  }
}

void validate_balanced_bagging(const TrainingParams& p) {
  if (is_gblinear(p)) {
    throw invalid_parameter("pos_bagging_fraction",
                            "balanced bagging needs a tree booster: `gblinear` samples no rows");
  }
  const ObjectiveKind k = p.objective.kind();
  // Only the three `binary:*` kinds listed here are accepted.
  if (k != ObjectiveKind::BinaryLogistic && k != ObjectiveKind::BinaryLogitraw && k != ObjectiveKind::BinaryHinge) {
    throw invalid_parameter("pos_bagging_fraction",
                            "balanced bagging needs a `binary:*` objective, not `" + p.objective.name() + "`");
  }
  if (p.subsample != 1.0) {
    throw invalid_parameter("subsample",
                            "balanced bagging replaces `subsample` (LightGBM ignores "
                            "`bagging_fraction` then); leave it at 1");
  }
  if (p.sampling_method != SamplingMethod::Uniform) {
    throw invalid_parameter("sampling_method",
                            "balanced bagging samples uniformly within each class; "
                            "`gradient_based` is not supported with it");
  }
}

void validate_tree_options(const TrainingParams& p) {
  // Written negated so NaN and infinity are refused along with negatives.
  if (!(std::isfinite(p.path_smooth) && p.path_smooth >= 0.0)) {
    throw invalid_parameter("path_smooth", "must be >= 0, got " + num(p.path_smooth));
  }
  const bool smooth = p.path_smooth > 0.0;
  // The key names the first active option, in the order extra_trees, path_smooth, linear_tree.
  // With extra_trees and linear_tree both set under `tree_method = exact`, the error is reported
  // under "extra_trees".
  std::string_view key;
  if (p.extra_trees) {
    key = "extra_trees";
  } else if (smooth) {
    key = "path_smooth";
  } else if (p.linear_tree) {
    key = "linear_tree";
  } else {
    return;
  }
  if (is_gblinear(p)) throw invalid_parameter(key, "requires a tree booster (`gbtree` or `dart`)");
  if (p.tree_method == TreeMethod::Exact) {
    throw invalid_parameter(key, "requires the histogram tree builder (`tree_method` `hist`, `approx` or `auto`)");
  }
  if (is_multi_output(p)) {
    throw invalid_parameter(key, "is not supported with `multi_strategy=multi_output_tree`");
  }
  // Linear leaves alone are allowed with symmetric growth; only extra trees and path smoothing are
  // refused.
  if (is_symmetric(p) && (p.extra_trees || smooth)) {
    throw invalid_parameter(p.extra_trees ? "extra_trees" : "path_smooth",
                            "is not supported with `grow_policy=symmetric` (level-wise split "
                            "search)");
  }
}

void validate_sglb(const TrainingParams& p) {
  // SGLB counts as on when the Langevin group is present or `posterior_sampling` is set.
  const bool sglb = p.langevin.has_value() || p.posterior_sampling;
  if (p.posterior_sampling) {
    if (p.langevin && p.langevin->diffusion_temperature) {
      throw invalid_parameter("diffusion_temperature",
                              "is derived by `posterior_sampling` (the training row count); leave "
                              "it unset");
    }
    if (p.model_shrink) {
      throw invalid_parameter("model_shrink_rate",
                              "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); "
                              "leave it unset");
    }
  } else if (p.langevin) {
    const double t = p.langevin->diffusion_temperature.value_or(DEFAULT_DIFFUSION_TEMPERATURE);
    // For example, with a temperature of 1e-40 and eta 0.3, the scale is about 2.6e20 and passes.
    // A zero product divides to infinity, and a negative product gives a NaN root; both fail the
    // check below.
    const double scale = std::sqrt(2.0 / (t * p.eta));
    if (!objective::narrows_positive(scale)) {
      throw invalid_parameter("diffusion_temperature",
                              "gives a Langevin noise scale sqrt(2 / (eta * diffusion_temperature)) that is not a "
                              "finite, positive f32: " +
                                  exponent_form(scale) + " for eta " + exponent_form(p.eta) + " and temperature " +
                                  exponent_form(t));
    }
  }
  // The coefficient must stay positive: rate 4 with eta 0.25 gives exactly 1, which is refused.
  // The negated test also refuses a NaN product.
  if (p.model_shrink && p.model_shrink->model_shrink_mode == ModelShrinkMode::Constant &&
      !(p.model_shrink->model_shrink_rate * p.eta < 1.0)) {
    throw invalid_parameter("model_shrink_rate",
                            "the constant shrink coefficient 1 - model_shrink_rate * eta must "
                            "stay positive, got rate " +
                                num(p.model_shrink->model_shrink_rate) + " with eta " + num(p.eta));
  }
  if (sglb || p.model_shrink) {
    // When SGLB and model shrinkage are both on, the error is reported under "langevin".
    const std::string_view key = sglb ? "langevin" : "model_shrink_rate";
    if (p.booster.type() != BoosterType::Gbtree) {
      throw invalid_parameter(key, "requires `booster = gbtree`");
    }
    if (is_update(p)) {
      throw invalid_parameter(key, "is not supported with `process_type = update` (refresh grows no trees)");
    }
  }
  // The rules below apply only to SGLB, not to model shrinkage alone.
  if (!sglb) return;
  if (p.num_parallel_tree != 1) {
    throw invalid_parameter("langevin", "requires `num_parallel_tree = 1`");
  }
  if (any_monotone(p)) {
    throw invalid_parameter("langevin", "is not supported with monotone constraints");
  }
  if (p.linear_tree || p.path_smooth != 0.0) {
    throw invalid_parameter("langevin", "is not supported with `linear_tree` or `path_smooth`");
  }
  if (renews_leaves(p)) {
    throw invalid_parameter("langevin",
                            "is not supported with `quant_train_renew_leaf` (the Langevin leaf "
                            "re-estimation would replace the renewed leaves)");
  }
  // Gradient-based sampling is refused only when it actually samples, that is, with subsample
  // below 1.
  if (p.sampling_method == SamplingMethod::GradientBased && p.subsample < 1.0) {
    throw invalid_parameter("langevin",
                            "is not supported with `sampling_method = gradient_based` (the noise "
                            "would distort its row probabilities)");
  }
}

// This check does nothing when bagging is unset; it is shared by the Boulevard and Boulevard-EBM
// steps.
void TrainingParams::refuse_balanced_bagging(const std::optional<BalancedBagging>& bagging) {
  if (!bagging) return;
  throw invalid_parameter("pos_bagging_fraction",
                          "class-balanced bagging keeps a row with a probability set by its "
                          "label, so a leaf is no longer a linear smoother of the labels; "
                          "Boulevard needs uniform `subsample`");
}

void unweighted_squared_error(const objective::Objective& objective, std::string_view setting) {
  std::string got;
  // Only `SquaredError` at a weight of exactly 1.0 returns. A weight of 2 reports
  // "`reg:squarederror` at `scale_pos_weight = 2`"; any other objective is reported by its name.
  if (objective.kind() == ObjectiveKind::SquaredError) {
    const double w = objective.reg_loss().scale_pos_weight;
    if (w == 1.0) return;
    got = "`reg:squarederror` at `scale_pos_weight = " + num(w) + "`";
  } else {
    got = "`" + objective.name() + "`";
  }
  throw invalid_parameter("objective", std::string(setting) +
                                           " supports `reg:squarederror` at `scale_pos_weight = "
                                           "1` only, got " +
                                           got);
}

void validate_boulevard(const TrainingParams& p) {
  TrainingParams::refuse_balanced_bagging(p.balanced_bagging);
  unweighted_squared_error(p.objective, "`booster = boulevard`");
  // `validate` has already bounded the count to at least 1, so this branch is the single-tree
  // case. Since eta > 0 was checked earlier, eta must lie in (0, 1].
  if (p.num_parallel_tree < 2) {
    if (!(p.eta <= 1.0)) {
      throw invalid_parameter("eta", "Boulevard's learning rate must be in (0, 1], got " + num(p.eta));
    }
  } else {
    const BoulevardGroup* group = p.booster.boulevard_group();
    // A null group or a dropout of 0 passes.
    if (group && group->boulevard_dropout != 0.0) {
      throw invalid_parameter("boulevard_dropout",
                              "BRAT-P (`num_parallel_tree > 1`) leaves one tree per round out "
                              "instead of dropping trees at random; must be 0");
    }
    if (p.eta != 1.0) {
      throw invalid_parameter("eta",
                              "BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be 1, "
                              "got " +
                                  num(p.eta));
    }
  }
  validate_linear_smoother(p);
}

void validate_ebm(const TrainingParams& p) {
  // Several of the refusals below share this reason as the start of their message.
  const std::string fixes = "`booster = ebm` fixes every tree's features to its term";
  if (p.num_parallel_tree != 1) {
    throw invalid_parameter("num_parallel_tree", "`booster = ebm` grows one tree per term at a time; must be 1");
  }
  const std::pair<std::string_view, double> colsample[] = {{"colsample_bytree", p.colsample_bytree},
                                                           {"colsample_bylevel", p.colsample_bylevel},
                                                           {"colsample_bynode", p.colsample_bynode}};
  for (const auto& [key, value] : colsample) {
    if (value != 1.0) throw invalid_parameter(key, fixes + "; must be 1");
  }
  if (!p.interaction_constraints.empty()) {
    throw invalid_parameter("interaction_constraints", fixes + "; must be empty");
  }
  if (p.linear_tree) {
    throw invalid_parameter("linear_tree", "EBM shape functions need constant leaves");
  }
  if (p.toad_penalty_feature > 0.0 || p.toad_penalty_threshold > 0.0) {
    throw invalid_parameter("toad_penalty_feature", "reuse penalties are not supported with `booster = ebm`");
  }
  if (is_update(p)) {
    throw invalid_parameter("process_type", "`update` refreshes existing trees; EBM models are grown in one run");
  }
  if (p.sampling_method != SamplingMethod::Uniform) {
    throw invalid_parameter("sampling_method", "`booster = ebm` samples rows uniformly (`subsample`)");
  }
  const EbmGroup* group = p.booster.ebm_group();
  // The remaining rules apply only when the Boulevard variant of EBM is switched on.
  if (!group || !group->ebm_boulevard) return;
  TrainingParams::refuse_balanced_bagging(p.balanced_bagging);
  unweighted_squared_error(p.objective, "`ebm_boulevard`");
  if (!(p.eta <= 1.0)) {
    throw invalid_parameter("eta", "Boulevard's learning rate must be in (0, 1], got " + num(p.eta));
  }
  // Any explicit `base_score` is refused, even a finite one.
  if (p.base_score) {
    throw invalid_parameter("base_score",
                            "the Boulevard EBM's centered terms leave the label mean as the "
                            "intercept; leave it unset");
  }
  validate_linear_smoother(p);
}

// Shared by Boulevard and the Boulevard EBM. It refuses, in this order, every setting that stops a
// leaf value from being a linear function of the labels.
void validate_linear_smoother(const TrainingParams& p) {
  const std::string nonlinear =
      "makes leaf values nonlinear in the labels, which Boulevard inference cannot represent";
  if (p.alpha != 0.0) {
    throw invalid_parameter("alpha", "L1 regularization " + nonlinear + "; must be 0");
  }
  if (p.max_delta_step.is_bound()) {
    throw invalid_parameter("max_delta_step", "clipping leaves " + nonlinear + "; leave it unbounded");
  }
  if (any_monotone(p)) {
    throw invalid_parameter("monotone_constraints", "clipping leaves to monotone bounds " + nonlinear);
  }
  if (p.use_quantized_grad) {
    throw invalid_parameter("use_quantized_grad", "quantized gradients " + nonlinear);
  }
  if (p.linear_tree) {
    throw invalid_parameter("linear_tree",
                            "linear leaves are not constant smoothers; Boulevard needs constant "
                            "leaves");
  }
  if (p.path_smooth != 0.0) {
    throw invalid_parameter("path_smooth", "smoothed leaves mix in their ancestors' rows; must be 0");
  }
  if (p.sampling_method != SamplingMethod::Uniform) {
    throw invalid_parameter("sampling_method",
                            "gradient-based sampling reweights rows by their residuals; Boulevard "
                            "needs uniform subsampling");
  }
  if (is_update(p)) {
    throw invalid_parameter("process_type",
                            "`update` refreshes existing trees; Boulevard models are grown in one "
                            "run");
  }
}

void TrainingParams::refuse_changes_from(const TrainingParams& reference, std::string_view key,
                                         std::string_view explanation) const {
  const TrainingParams& a = *this;
  const TrainingParams& b = reference;
  // Collects the name of every key whose values differ, then throws once with all of them.
  std::vector<std::string_view> differ;
  auto note = [&](std::string_view name, bool same) {
    if (!same) differ.push_back(name);
  };
// `params.def` expands here into one comparison per plain key and per setting key; part keys are
// skipped.
#define PLAIN_KEY(key, Type, initial) note(#key, a.key == b.key);
#define SETTING_KEY(key, Form, member) \
  note(#key, std::invoke(&TrainingParams::member, a) == std::invoke(&TrainingParams::member, b));
#define PART_KEY(key, Form, owner)
#include "config/params.def"
  if (differ.empty()) return;
  // Sorting gives a fixed message order, such as "leave `eta`, `gamma` at the default".
  std::sort(differ.begin(), differ.end());
  std::string list;
  for (std::string_view name : differ) {
    if (!list.empty()) list += ", ";
    list += '`';
    list += name;
    list += '`';
  }
  throw invalid_parameter(key, std::string(explanation) + "; leave " + list + " at the default");
}

}  // namespace velmarind::config
