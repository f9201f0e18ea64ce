/*
 * Builds and runs the per-round evaluation of a training run: eval_plan picks the metrics
 * (configured or the loss's default, plus an optional custom one last) and checks them against
 * every evaluation set; RoundReporter::watch arms the plan and early stopping; finish_round scores
 * each set's margins, appends them to the history, updates the best round and calls the round
 * callback; into_result hands back the model with best round, best score and history. Early
 * stopping follows the last metric of the last evaluation set. watch must come before
 * finish_round, and into_result consumes the reporter.
 */
#include "training/eval.h"

#include <cmath>
#include <limits>
#include <string>

#include "error/error.h"
#include "error/invariant.h"
#include "parallel/cancel.h"
#include "training/api.h"

namespace velmarind::training {

double EvalHistory::score(std::size_t round, std::size_t set, std::size_t metric) const {
  const std::size_t n_metrics = metric_names.size();
  VELMARIND_CHECK(set < eval_names.size() && metric < n_metrics && round < rounds(),
                  "a score lies inside the history");
  // scores holds each round as one block: sets in order, each set's metrics in order; with 3
  // metrics, set 1 metric 2 sits 5 values into the round's block.
  return scores[round * block() + set * n_metrics + metric];
}

namespace eval {

std::vector<metric::MetricHandle> configured_metrics(const std::vector<metric::EvalMetric>& configured,
                                                     const objective::Loss& loss) {
  const std::size_t n_outputs = loss.n_outputs();
  std::vector<metric::MetricHandle> metrics;
  if (configured.empty()) {
    metrics.push_back(metric::build(loss.default_metric(), n_outputs));
    return metrics;
  }
  metrics.reserve(configured.size());
  for (const metric::EvalMetric& choice : configured) metrics.push_back(metric::build(choice, n_outputs));
  return metrics;
}

EvalPlan eval_plan(Run& run) {
  // The custom metric is moved out of the run, so a second plan would not see it; appended last,
  // it becomes the stopping metric.
  std::unique_ptr<metric::Metric> custom = std::move(run.custom_metric);
  EvalPlan plan;
  plan.metrics = configured_metrics(run.params.eval_metric, *run.loss);
  if (custom) plan.metrics.push_back(metric::MetricHandle(std::move(custom)));
  if (run.dtrain.n_targets() > 1) {
    for (const metric::MetricHandle& m : plan.metrics) {
      if (!m->supports_label_matrix()) {
        throw invalid_parameter("eval_metric",
                                "metric `" + std::string(m->name()) + "` does not support multi-target labels");
      }
    }
  }
  plan.infos.reserve(run.evals.size());
  for (const EvalSet& set : run.evals) plan.infos.push_back(set.matrix->info());
  const std::size_t n_outputs = run.loss->n_outputs();
  for (std::size_t k = 0; k < run.evals.size(); ++k) {
    const EvalSet& set = run.evals[k];
    const data::MetaInfo& info = plan.infos[k];
    for (const metric::MetricHandle& m : plan.metrics) {
      // with_dataset ties any failure to the named evaluation set.
      with_dataset(set.name, [&] { m->validate_info(info); });
      const std::string name(m->name());
      if (const std::optional<std::size_t> width = m->prediction_width(info)) {
        if (*width != n_outputs) {
          throw invalid_parameter("eval_metric", "metric `" + name + "` reads " + std::to_string(*width) +
                                                     " prediction(s) per row of dataset `" + set.name +
                                                     "`, but the model has " + std::to_string(n_outputs) +
                                                     " outputs");
        }
      } else {
        // A set without labels counts as one column.
        const std::size_t columns = set.matrix->labels() ? set.matrix->n_targets() : 1;
        // With no fixed width the model's outputs must split evenly over label columns: 6 outputs
        // fit 3 columns, but not 4.
        if (columns == 0 || n_outputs % columns != 0) {
          throw invalid_parameter("eval_metric", "metric `" + name + "` needs a whole number of the model's " +
                                                     std::to_string(n_outputs) +
                                                     " outputs per label column of dataset `" + set.name + "` (" +
                                                     std::to_string(columns) + " columns)");
        }
      }
    }
  }
  plan.loss = run.loss;
  plan.evals = run.evals;
  return plan;
}

}  // namespace eval

RoundReporter::RoundReporter(RoundCallback on_round) : on_round_(std::move(on_round)) {}

void RoundReporter::watch(EvalPlan plan, std::size_t patience, std::size_t start) {
  patience_ = patience;
  best_iteration_ = start;
  rounds_since_best_ = 0;
  // Patience 0 turns early stopping off; otherwise the best score starts at the worst infinity, so
  // the first finite score counts as better.
  if (patience > 0) {
    const bool maximize = !plan.metrics.empty() && plan.metrics.back()->maximize();
    direction_ = maximize ? StopDirection::Maximize : StopDirection::Minimize;
    best_score_ = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  } else {
    direction_ = StopDirection::Off;
  }
  // Without evaluation sets nothing is scored; finish_round then only calls the callback.
  if (plan.evals.empty()) {
    plan_.reset();
    return;
  }
  history_ = EvalHistory{};
  history_.eval_names.reserve(plan.evals.size());
  for (const EvalSet& set : plan.evals) history_.eval_names.push_back(set.name);
  for (const metric::MetricHandle& m : plan.metrics) history_.metric_names.emplace_back(m->name());
  history_.start = start;
  plan_.emplace(std::move(plan));
}

bool RoundReporter::finish_round(std::size_t iteration, std::span<const std::vector<float>> eval_margins) {
  parallel::check_cancel();
  if (!plan_) {
    if (!on_round_) return false;
    return on_round_(RoundEval{{}, iteration, nullptr}) == RoundControl::Stop;
  }
  EvalPlan& plan = *plan_;
  VELMARIND_CHECK(eval_margins.size() >= plan.evals.size(), "every evaluation set has its margins");
  plan.round_scores.clear();
  for (std::size_t k = 0; k < plan.evals.size(); ++k) {
    // predictions is reused per set, and the loss's eval_transform is applied to a copy so the
    // cached margins stay as they were.
    plan.predictions.assign(eval_margins[k].begin(), eval_margins[k].end());
    plan.loss->eval_transform(plan.predictions);
    for (const metric::MetricHandle& m : plan.metrics) {
      plan.round_scores.push_back(m->eval_info(plan.predictions, plan.infos[k]));
    }
  }
  history_.scores.insert(history_.scores.end(), plan.round_scores.begin(), plan.round_scores.end());
  bool stop = false;
  if (direction_ != StopDirection::Off && !plan.round_scores.empty()) {
    // The last score of the round is the last metric of the last evaluation set.
    const double s = plan.round_scores.back();
    // Equal scores are not better, nor is a NaN, since both comparisons fail; such rounds count
    // toward patience.
    const bool better = direction_ == StopDirection::Maximize ? s > best_score_ : s < best_score_;
    if (better) {
      best_score_ = s;
      best_iteration_ = iteration;
      rounds_since_best_ = 0;
    } else {
      ++rounds_since_best_;
      stop = rounds_since_best_ >= patience_;
    }
  }
  if (on_round_) {
    RoundEval round{{}, iteration, nullptr};
    const std::size_t n = history_.block();
    if (n > 0) {
      const std::size_t recorded = history_.rounds();
      // The callback sees only this round's block, numbered from the history's start.
      round.scores = std::span<const double>(history_.scores).subspan((recorded - 1) * n, n);
      round.iteration = history_.start + (recorded - 1);
      round.history = &history_;
    }
    if (on_round_(round) == RoundControl::Stop) stop = true;
  }
  return stop;
}

std::optional<std::size_t> RoundReporter::best_round() const noexcept {
  if (direction_ == StopDirection::Off) return std::nullopt;
  const std::size_t b = best_iteration_;
  const std::size_t n = history_.block();
  // The best round must fall inside the recorded history; with no scored rounds there is none.
  if (b < history_.start || n == 0 || b - history_.start >= history_.scores.size() / n) return std::nullopt;
  return b;
}

TrainResult RoundReporter::into_result(model::BoostedModel model) && {
  // Plan and callback are dropped first so nothing reports after the result is built.
  plan_.reset();
  on_round_ = nullptr;
  const std::optional<std::size_t> best_round = this->best_round();
  if (!best_round) return TrainResult{std::move(model), std::nullopt, std::move(history_)};
  const std::size_t b = *best_round;
  const std::size_t n = history_.block();
  const std::size_t rel = b - history_.start;
  // The best score is the last entry of the best round's block, the same metric and set that early
  // stopping followed.
  const double best = history_.scores[rel * n + n - 1];
  if (model.shrinkage && b + 1 < model.num_boost_rounds()) {
    const model::Shrinkage record = *model.shrinkage;
    // A model carrying a shrinkage record is cut to the first b + 1 rounds.
    model = model.shrunk_prefix(record, b + 1);
  }
  model.best_iteration = b;
  return TrainResult{std::move(model), best, std::move(history_)};
}

}  // namespace velmarind::training
