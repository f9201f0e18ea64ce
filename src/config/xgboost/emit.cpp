// Writing a configuration back in XGBoost's flat form.
#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/params.h"
#include "error/error.h"
#include "json/writer.h"
#include "text/number.h"

namespace velmarind::config {

namespace {

using json::Value;
using objective::number_json;
using objective::numbers_json;

// Small wrappers that build JSON values for the writer below.
Value str(std::string_view s) { return Value::from_string(std::string(s)); }
Value boolean(bool b) { return Value(b); }
Value count(std::uint64_t n) { return Value::from_u64(n); }

// A plain key's value in the flat form, by the member's exact type: a type
// without its own form here does not convert to another one.
template <class T>
Value flat_value(const T&) = delete;
// Enums are written by their `name`.
template <class E>
requires std::is_enum_v<E> Value flat_value(const E& e) { return str(name(e)); }
Value flat_value(bool b) { return boolean(b); }
Value flat_value(std::uint64_t n) { return count(n); }
Value flat_value(double x) { return number_json(x); }
Value flat_value(const Device& device) { return str(device.to_string()); }
// Each constraint is written as its signed integer `direction`, in order.
Value flat_value(const std::vector<Monotone>& constraints) {
  json::Array directions;
  for (Monotone m : constraints) directions.push_back(Value::from_i64(direction(m)));
  return Value::from_array(std::move(directions));
}
// Written as nested arrays of feature indices, keeping group and index order.
Value flat_value(const std::vector<std::vector<std::uint32_t>>& groups) {
  json::Array out;
  for (const std::vector<std::uint32_t>& group : groups) {
    json::Array features;
    for (std::uint32_t f : group) features.push_back(count(f));
    out.push_back(Value::from_array(std::move(features)));
  }
  return Value::from_array(std::move(out));
}

// The objective's and the metrics' parameters, each key at most once.
class ParameterEntries {
 public:
  // No duplicate check; used for the objective's rows, which the caller visits once per table row.
  void append(std::string_view key, Value value) { entries_.emplace_back(key, std::move(value)); }

  // Adds a metric's parameter unless the same key already holds an equal
  // value; a different value is a conflict.
  void merge(const metric::EvalMetric& m, std::string_view key, Value value) {
    // Linear scan; the first entry with the same key decides. Example: the objective sets
    // `quantile_alpha` [0.5] and a quantile metric reads [0.5], so nothing is added; [0.9] throws.
    for (const auto& [k, existing] : entries_) {
      if (k != key) continue;
      if (existing == value) return;
      throw invalid_parameter(
          "eval_metric", "`" + m.name() + "` reads `" + std::string(key) + "` = " + json::write(value) +
                             " in XGBoost's flat form, which the configuration sets to " + json::write(existing));
    }
    append(key, std::move(value));
  }

  // Mutable, so the caller can move the values out.
  std::vector<std::pair<std::string_view, Value>>& entries() { return entries_; }

 private:
  // Keys are views, so the entries keep no copy of the key text.
  std::vector<std::pair<std::string_view, Value>> entries_;
};

}  // namespace

json::Value TrainingParams::to_xgboost() const {
  const TrainingParams& p = *this;
  // Custom losses are rejected before `validate` runs.
  if (p.objective.is_custom()) {
    throw invalid_parameter("objective", "the custom loss `" + p.objective.name() + "` has no XGBoost flat form");
  }
  p.validate();

  ParameterEntries params;
  const objective::ObjectiveParts parts = p.objective.parts();
  for (const objective::ObjectiveParam& row : objective::OBJECTIVE_PARAMS) {
    if (!row.applies(p.objective)) continue;
    // Only rows that apply to the objective, and only when `get` yields a value, produce a key.
    if (std::optional<Value> v = row.get(parts)) params.append(row.key, std::move(*v));
  }
  for (const metric::EvalMetric& m : p.eval_metric) {
    switch (m.kind()) {
      case metric::MetricKind::Mphe: params.merge(m, "huber_slope", number_json(m.huber().huber_slope)); break;
      case metric::MetricKind::Quantile:
        params.merge(m, "quantile_alpha", numbers_json(m.quantiles().quantile_alpha));
        break;
      case metric::MetricKind::Expectile:
        params.merge(m, "expectile_alpha", numbers_json(m.expectiles().expectile_alpha));
        break;
      case metric::MetricKind::AftNloglik:
        params.merge(m, "aft_loss_distribution", str(name(m.aft().aft_loss_distribution)));
        params.merge(m, "aft_loss_distribution_scale", number_json(m.aft().aft_loss_distribution_scale));
        break;
      case metric::MetricKind::Nll:
      case metric::MetricKind::Crps:
        // The flat form names no family for these metrics, so the objective must be a `dist:*` one
        // of the metric's own family.
        if (!p.objective.is_dist() || p.objective.dist().family != m.family()) {
          throw invalid_parameter(
              "eval_metric", "`" + m.name() + "` of the `" + std::string(objective::objective_name(m.family())) +
                                 "` family has no flat form with objective `" + p.objective.name() +
                                 "` (XGBoost's form takes the family from the `dist:*` objective)");
        }
        break;
      // Other metric kinds add no parameter keys.
      default: break;
    }
  }

  json::Object out;
  // Appends without checking for an existing key; order is fixed by the sort at the end.
  auto set = [&out](std::string_view key, Value value) { out.emplace_back(std::string(key), std::move(value)); };

  // The plain keys as they stand, then the settings with their parts.
#define PLAIN_KEY(key, Type, initial) set(#key, flat_value(p.key));
// As in building, only the plain keys are written here; the settings follow below.
#define SETTING_KEY(key, Form, member)
#define PART_KEY(key, Form, owner)
#include "config/params.def"

  set("booster", str(p.booster.name()));
  // Each group's keys are written only for its own booster.
  if (const DartGroup* dart = p.booster.dart_group()) {
    set("rate_drop", number_json(dart->rate_drop));
    set("skip_drop", number_json(dart->skip_drop));
    set("one_drop", boolean(dart->one_drop));
  }
  if (const BoulevardGroup* boulevard = p.booster.boulevard_group()) {
    set("boulevard_dropout", number_json(boulevard->boulevard_dropout));
    set("boulevard_truncation", number_json(boulevard->boulevard_truncation.value_or(0.0)));
  }
  if (const EbmGroup* ebm = p.booster.ebm_group()) {
    set("ebm_interactions", count(ebm->ebm_interactions));
    set("ebm_outer_bags", count(ebm->ebm_outer_bags));
    set("ebm_bag_fraction", number_json(ebm->ebm_bag_fraction));
    set("ebm_boulevard", boolean(ebm->ebm_boulevard));
    set("ebm_early_stopping_rounds", count(ebm->ebm_early_stopping ? ebm->ebm_early_stopping->rounds : 0));
    if (ebm->ebm_early_stopping) {
      set("ebm_early_stopping_tolerance", number_json(ebm->ebm_early_stopping->tolerance));
    }
  }
  set("nthread", count(p.nthread.value_or(0)));
  set("objective", str(p.objective.name()));
  // Moves the values out; `params` is not used afterwards.
  for (auto& [key, value] : params.entries()) set(key, std::move(value));
  if (p.base_score) set("base_score", number_json(*p.base_score));

  json::Array metrics;
  for (const metric::EvalMetric& m : p.eval_metric) {
    if (m.kind() == metric::MetricKind::TweedieNloglik) {
      // The metric name is rebuilt with the formatted rho after the "@".
      metrics.push_back(str("tweedie-nloglik@" + text::format_f64(m.rho())));
    } else {
      metrics.push_back(str(m.name()));
    }
  }
  set("eval_metric", Value::from_array(std::move(metrics)));

  switch (p.max_delta_step.state()) {
    case MaxDeltaStep::State::Bound: set("max_delta_step", number_json(p.max_delta_step.value())); break;
    // Written as 0, which building turns back into unbounded. An unset value writes no key.
    case MaxDeltaStep::State::Unbounded: set("max_delta_step", number_json(0.0)); break;
    case MaxDeltaStep::State::Unset: break;
  }
  // The reverse of building's step 11: the query fraction goes back out as `subsample`.
  if (p.bagging_by_query) {
    set("bagging_by_query", boolean(true));
    set("subsample", number_json(*p.bagging_by_query));
  } else {
    set("subsample", number_json(p.subsample));
  }
  if (p.balanced_bagging) {
    set("pos_bagging_fraction", number_json(p.balanced_bagging->pos_bagging_fraction));
    set("neg_bagging_fraction", number_json(p.balanced_bagging->neg_bagging_fraction));
  }
  // A present `process_type` means update, and its value is `refresh_leaf`.
  if (p.process_type) {
    set("process_type", str("update"));
    set("refresh_leaf", boolean(*p.process_type));
  } else {
    set("process_type", str("default"));
  }
  set("extra_trees", boolean(p.extra_trees.has_value()));
  if (p.extra_trees) set("extra_seed", count(*p.extra_trees));
  set("linear_tree", boolean(p.linear_tree.has_value()));
  if (p.linear_tree) set("linear_lambda", number_json(*p.linear_tree));
  set("use_quantized_grad", boolean(p.use_quantized_grad.has_value()));
  if (p.use_quantized_grad) {
    set("num_grad_quant_bins", count(p.use_quantized_grad->num_grad_quant_bins));
    set("stochastic_rounding", boolean(p.use_quantized_grad->stochastic_rounding));
    set("quant_train_renew_leaf", boolean(p.use_quantized_grad->quant_train_renew_leaf));
  }
  // Off writes no `langevin` key at all.
  if (p.langevin) {
    set("langevin", boolean(true));
    if (p.langevin->diffusion_temperature) {
      set("diffusion_temperature", number_json(*p.langevin->diffusion_temperature));
    }
  }
  // Without posterior sampling, Langevin with no shrink writes an explicit rate of 0. Because the
  // key is then present, building does not add its 0.001 default.
  if (p.model_shrink) {
    set("model_shrink_rate", number_json(p.model_shrink->model_shrink_rate));
    set("model_shrink_mode", str(name(p.model_shrink->model_shrink_mode)));
  } else if (p.langevin && !p.posterior_sampling) {
    set("model_shrink_rate", number_json(0.0));
  }

  // Sorted by key, so the output order does not follow the order of the `set` calls.
  std::sort(out.begin(), out.end(), [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  return Value::from_object(std::move(out));
}

}  // namespace velmarind::config
