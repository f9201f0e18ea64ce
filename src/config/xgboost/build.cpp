// Building the typed configuration from a `Flat`: defaults, the objective
// and its parameters, the metrics, option keys without their setting, the
// option groups and the settings derived from several keys. The steps run
// in a fixed order; the first failure ends the call.
#include <cmath>
#include <string>

#include "config/xgboost/schema.h"
#include "error/error.h"
#include "text/number.h"

namespace velmarind::config::xgboost {

namespace {

// Formats a double with `text::format_f64`; used only to put the offending value into error
// messages.
std::string num(double x) { return text::format_f64(x); }

// Whether an `eval_metric` entry, as given, reads the objective key `key`.
bool metric_reads(const std::vector<std::string>& metrics, std::string_view key) {
  // The whole entry must equal the metric name exactly, so an entry carrying anything after the
  // name does not count here. For example, entries {"rmse", "quantile"} with key "quantile_alpha"
  // give true. An empty list falls through to false.
  for (const std::string& m : metrics) {
    if (m == "mphe" && key == "huber_slope") return true;
    if (m == "quantile" && key == "quantile_alpha") return true;
    if (m == "expectile" && key == "expectile_alpha") return true;
    if (m == "aft-nloglik" && (key == "aft_loss_distribution" || key == "aft_loss_distribution_scale")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns the built objective and the parsed metrics. It throws on an unknown objective name, on
// an objective parameter that neither the objective nor any metric reads, or on whatever
// `metric::parse` rejects.
std::pair<objective::Objective, std::vector<metric::EvalMetric>> Flat::objective_and_metrics() const {
  // 1. The objective.
  objective::ObjectiveParts parts;
  if (quantile_alpha) parts.quantile_alpha = *quantile_alpha;
  if (expectile_alpha) parts.expectile_alpha = *expectile_alpha;
  // Unlike the other parts, `num_class` is always written, as 0 when the key is absent. Every
  // other part keeps the `ObjectiveParts` default unless its key is given.
  parts.num_class = num_class.value_or(0);
  if (scale_pos_weight) parts.scale_pos_weight = *scale_pos_weight;
  if (tweedie_variance_power) parts.tweedie_variance_power = *tweedie_variance_power;
  if (huber_slope) parts.huber_slope = *huber_slope;
  if (lambdarank_num_pair_per_sample) {
    parts.lambdarank_num_pair_per_sample = *lambdarank_num_pair_per_sample;
  }
  if (aft_loss_distribution_scale) parts.aft_loss_distribution_scale = *aft_loss_distribution_scale;
  if (aft_loss_distribution) parts.aft_loss_distribution = *aft_loss_distribution;
  if (dist_gradient) parts.dist_gradient = *dist_gradient;
  // Copied with no presence test, whatever the key holds.
  parts.dist_split_direction = dist_split_direction;
  const std::string name = objective.value_or("reg:squarederror");
  std::optional<objective::Objective> built = objective::Objective::from_parts(name, parts);
  // `from_parts` gives no value for a name it does not know; that name goes into the error.
  if (!built) throw VelmarindError::unknown_name("objective", name, std::nullopt);

  // 2. Objective parameters that nothing reads.
  static const std::vector<std::string> no_metrics;
  // The function-local static empty list gives the reference a target that stays alive when
  // `eval_metric` is absent.
  const std::vector<std::string>& metric_texts = eval_metric ? *eval_metric : no_metrics;
  for (const objective::ObjectiveParam& row : objective::OBJECTIVE_PARAMS) {
    // A row is skipped when the built objective uses it or a metric entry reads it. Otherwise,
    // setting its key is an error. Example: `quantile_alpha` set with an objective whose row does
    // not apply passes only if `eval_metric` contains "quantile".
    if (row.applies(*built) || metric_reads(metric_texts, row.key)) continue;
    if (is_set(row.key)) {
      throw invalid_parameter(row.key, "applies only to " + std::string(row.applies_to) +
                                           "; nothing reads it with objective `" + built->name() + "`");
    }
  }

  // 3. The metrics.
  metric::ParseContext context;
  // The metrics see the same values the objective got: the given key or the `ObjectiveParts`
  // default.
  context.quantile_alpha = parts.quantile_alpha;
  context.expectile_alpha = parts.expectile_alpha;
  context.huber_slope = parts.huber_slope;
  context.aft_loss_distribution_scale = parts.aft_loss_distribution_scale;
  context.aft_loss_distribution = parts.aft_loss_distribution;
  // Only distribution objectives supply a family to the metric parser.
  if (built->is_dist()) context.family = built->dist().family;
  std::vector<metric::EvalMetric> metrics;
  metrics.reserve(metric_texts.size());
  // Entries are parsed in the order given and kept in that order, with no removal of repeats here.
  for (const std::string& text : metric_texts) metrics.push_back(metric::parse(text, context));
  return {std::move(*built), std::move(metrics)};
}

// Rvalue-qualified because step 14 moves the given values out of this `Flat`.
TrainingParams Flat::into_params() && {
  TrainingParams p;
  // Steps 1 to 3 run first, so an objective or metric error is reported before any option-key
  // error.
  auto [objective_built, metrics] = objective_and_metrics();
  p.objective = std::move(objective_built);
  p.eval_metric = std::move(metrics);

  // 4. Option keys given without their setting.
  const FlatBooster kind = booster.value_or(FlatBooster::Gbtree);
  // True only when rounds are given and nonzero; a given 0 counts as off.
  const bool early_stopping = ebm_early_stopping_rounds.value_or(0) != 0;
  // True when the key is given and carries a value; a given key with an empty value counts as no
  // shrinkage.
  const bool shrink_rate_nonzero = model_shrink_rate && model_shrink_rate->value.has_value();
  // When the condition fails, the first key of the list, in list order, that is set raises the
  // error.
  auto only_with = [this](std::initializer_list<std::string_view> keys, bool holds, std::string_view condition) {
    if (holds) return;
    for (std::string_view key : keys) {
      if (is_set(key)) {
        throw invalid_parameter(key, "applies only with " + std::string(condition));
      }
    }
  };
  only_with({"rate_drop", "skip_drop", "one_drop"}, kind == FlatBooster::Dart, "`booster=dart`");
  only_with({"boulevard_dropout", "boulevard_truncation"}, kind == FlatBooster::Boulevard, "`booster=boulevard`");
  only_with(
      {"ebm_interactions", "ebm_outer_bags", "ebm_bag_fraction", "ebm_boulevard", "ebm_early_stopping_rounds"},
      kind == FlatBooster::Ebm, "`booster=ebm`");
  // With `booster=gbtree`, setting both `ebm_early_stopping_rounds` = 5 and the tolerance already
  // fails on the line above, naming the rounds key.
  only_with({"ebm_early_stopping_tolerance"}, early_stopping, "`ebm_early_stopping_rounds > 0`");
  only_with({"refresh_leaf"}, process_type == FlatProcess::Update, "`process_type=update`");
  // An explicit `extra_trees=false` rejects `extra_seed` just as an unset one does.
  only_with({"extra_seed"}, extra_trees.value_or(false), "`extra_trees=true`");
  only_with({"linear_lambda"}, linear_tree.value_or(false), "`linear_tree=true`");
  only_with({"num_grad_quant_bins", "stochastic_rounding", "quant_train_renew_leaf"},
            use_quantized_grad.value_or(false), "`use_quantized_grad=true`");
  only_with({"diffusion_temperature"}, langevin.value_or(false), "`langevin=true`");
  only_with({"model_shrink_mode"}, shrink_rate_nonzero, "a `model_shrink_rate` other than 0");

  // 5. The booster and its group.
  switch (kind) {
    // Unset dart keys become 0, 0 and false before the builder's own checks.
    case FlatBooster::Dart:
      p.booster = BoosterKind::dart(
          DartBuilder{rate_drop.value_or(0.0), skip_drop.value_or(0.0), one_drop.value_or(false)}.build());
      break;
    case FlatBooster::Gblinear: p.booster = BoosterKind::gblinear(); break;
    case FlatBooster::Boulevard: {
      BoulevardBuilder b;
      b.boulevard_dropout = boulevard_dropout.value_or(0.0);
      // Left empty when the key is absent, rather than given a default.
      if (boulevard_truncation) b.boulevard_truncation = boulevard_truncation->value;
      p.booster = BoosterKind::boulevard(b.build());
      break;
    }
    case FlatBooster::Ebm: {
      EbmBuilder b;
      if (early_stopping) {
        // The default tolerance is 1e-5. This step rejects only NaN and infinities; any other
        // limits are up to `EbmBuilder::build`.
        const double tolerance = ebm_early_stopping_tolerance.value_or(1e-5);
        if (!std::isfinite(tolerance)) {
          throw invalid_parameter("ebm_early_stopping_tolerance", "must be finite, got " + num(tolerance));
        }
        // The dereference relies on `early_stopping`, which is true only when the rounds key is
        // present.
        b.ebm_early_stopping = EbmEarlyStopping{*ebm_early_stopping_rounds, tolerance};
      }
      b.ebm_interactions = ebm_interactions.value_or(0);
      // Defaults: 0 interactions, 1 outer bag, bag fraction 1.0, no boulevard.
      b.ebm_outer_bags = ebm_outer_bags.value_or(1);
      b.ebm_bag_fraction = ebm_bag_fraction.value_or(1.0);
      b.ebm_boulevard = ebm_boulevard.value_or(false);
      p.booster = BoosterKind::ebm(b.build());
      break;
    }
    // Also reached when `booster` is absent, through the default set above.
    case FlatBooster::Gbtree: p.booster = BoosterKind::gbtree(); break;
  }

  // 6. Refreshing existing trees.
  if (process_type == FlatProcess::Update) p.process_type = refresh_leaf.value_or(true);

  // 7. Extremely randomised splits.
  if (extra_trees.value_or(false)) p.extra_trees = extra_seed.value_or(6);

  // 8. Linear leaves.
  if (linear_tree.value_or(false)) {
    const double l = linear_lambda.value_or(0.0);
    // The negated form also rejects NaN, for which both comparisons are false. Example: -0.5 fails
    // with "must be >= 0, got -0.5".
    if (!(std::isfinite(l) && l >= 0.0)) {
      throw invalid_parameter("linear_lambda", "must be >= 0, got " + num(l));
    }
    // A present `linear_tree` means linear leaves are on, and its value is the lambda.
    p.linear_tree = l;
  }

  // 9. Quantised gradients.
  if (use_quantized_grad.value_or(false)) {
    // Defaults to 4 bins. Example: 128 or 1 throws; 2 and 127 pass.
    const std::uint64_t bins = num_grad_quant_bins.value_or(4);
    if (bins < 2 || bins > 127) {
      throw invalid_parameter("num_grad_quant_bins", "must be in [2, 127], got " + std::to_string(bins));
    }
    // Rounding defaults to stochastic, and leaf renewal defaults to off.
    p.use_quantized_grad =
        QuantizedGradGroup{bins, stochastic_rounding.value_or(true), quant_train_renew_leaf.value_or(false)};
  }

  // 10. Class-balanced bagging.
  if (pos_bagging_fraction || neg_bagging_fraction) {
    // Reached when either key is given; the missing one counts as 1.0. Both at 1.0 leave balanced
    // bagging off. Example: pos 0.5 alone gives make(0.5, 1.0).
    const double pos = pos_bagging_fraction.value_or(1.0);
    const double neg = neg_bagging_fraction.value_or(1.0);
    if (!(pos == 1.0 && neg == 1.0)) p.balanced_bagging = BalancedBagging::make(pos, neg);
  }

  // 11. Bagging whole queries: `subsample` becomes the query fraction.
  if (bagging_by_query.value_or(false)) {
    // An absent `subsample` reads as 1.0, so `bagging_by_query` alone throws here.
    const double q = subsample.value_or(1.0);
    if (q >= 1.0) {
      throw invalid_parameter("bagging_by_query",
                              "needs `subsample` < 1, the fraction of queries kept each round, "
                              "got " +
                                  num(q));
    }
    // Catches values of 0 or less and NaN, which pass the first test.
    if (!(q > 0.0 && q < 1.0)) {
      throw invalid_parameter("bagging_by_query", "the fraction of queries kept must be in (0, 1), got " + num(q));
    }
    p.bagging_by_query = q;
    // Example: subsample 0.8 gives a query fraction of 0.8 and a row subsample of 1.0, so rows
    // inside kept queries are not sampled again.
    p.subsample = 1.0;
  } else {
    p.subsample = subsample.value_or(1.0);
  }

  // 12. Posterior sampling, Langevin boosting, model shrinkage.
  const bool posterior = posterior_sampling.value_or(false);
  if (posterior) {
    // Compares the optional with false, so it throws only on an explicit `langevin=false`.
    if (langevin == false) {
      throw invalid_parameter("langevin",
                              "`posterior_sampling` requires Langevin boosting; leave `langevin` "
                              "unset or true");
    }
    // Any given `model_shrink_rate` is rejected here, even one without a value.
    if (model_shrink_rate) {
      throw invalid_parameter("model_shrink_rate",
                              "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); "
                              "leave it unset");
    }
  }
  // On only with an explicit true; `posterior_sampling` by itself does not turn it on in this
  // function.
  const bool langevin_on = langevin.value_or(false);
  if (langevin_on) {
    // An unset temperature passes through as empty. A given one must be finite and above 0.
    if (diffusion_temperature && !(std::isfinite(*diffusion_temperature) && *diffusion_temperature > 0.0)) {
      throw invalid_parameter("diffusion_temperature", "must be > 0, got " + num(*diffusion_temperature));
    }
    p.langevin = LangevinGroup{diffusion_temperature};
  }
  // An explicit rate wins, with the mode defaulting to constant.
  if (shrink_rate_nonzero) {
    p.model_shrink =
        ModelShrink::make(model_shrink_mode.value_or(ModelShrinkMode::Constant), *model_shrink_rate->value);
  } else if (!model_shrink_rate && langevin_on && !posterior) {
    // The default constant shrink of 0.001 applies only when the rate key is wholly absent,
    // Langevin is on and posterior sampling is off. A given rate with no value leaves shrinkage
    // off.
    p.model_shrink = ModelShrink::make(ModelShrinkMode::Constant, 0.001);
  }

  // 13. The other settings, each read from its own key.
  if (nthread.value_or(0) != 0) p.nthread = *nthread;
  if (base_score) p.base_score = base_score->value;
  // Needs an inner value. 0 means unbounded, and, for example, 0.7 gives `bound(0.7)`.
  if (max_delta_step && max_delta_step->value) {
    const double m = *max_delta_step->value;
    p.max_delta_step = m == 0.0 ? MaxDeltaStep::unbounded() : MaxDeltaStep::bound(m);
  }

  // 14. The plain keys: the given value; `p` holds the defaults.
#define PLAIN_KEY(key, Type, initial) \
  if (key) p.key = std::move(*key);
// These two expand to nothing, so only the `PLAIN_KEY` rows of `params.def` produce code here. The
// settings built in the steps above are not overwritten.
#define SETTING_KEY(key, Form, member)
#define PART_KEY(key, Form, owner)
#include "config/params.def"
  // Each plain key that was given has been moved in; the others keep `TrainingParams`' own
  // defaults.
  return p;
}

}  // namespace velmarind::config::xgboost
