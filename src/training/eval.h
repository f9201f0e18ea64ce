// Evaluation during training: which metrics a run evaluates on which
// evaluation sets (`EvalPlan`), the flat score history, what a per-round
// callback sees, and `RoundReporter`, the per-run state that evaluates each
// finished round, records its scores, calls the callback and decides early
// stopping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "data/meta.h"
#include "metric/metric.h"
#include "model/boosted_model.h"
#include "objective/loss.h"

namespace velmarind::training {

// One evaluation set of a request: a borrowed matrix and its name (names
// need not be unique).
struct EvalSet {
  const data::DMatrix* matrix = nullptr;
  std::string name;
};

// The scores of a run. Round r's block starts at r x (sets x metrics) and
// holds, for each evaluation set in order, one score per metric in order.
struct EvalHistory {
  std::vector<std::string> eval_names;
  std::vector<std::string> metric_names;
  std::vector<double> scores;
  // The absolute iteration of the first recorded round.
  std::size_t start = 0;

  // Scores per round (sets x metrics).
  std::size_t block() const noexcept { return eval_names.size() * metric_names.size(); }
  // Recorded rounds.
  std::size_t rounds() const noexcept { return block() == 0 ? 0 : scores.size() / block(); }
  // The score of recorded round `round` (relative to `start`) for one set
  // and metric.
  double score(std::size_t round, std::size_t set, std::size_t metric) const;

  friend bool operator==(const EvalHistory&, const EvalHistory&) = default;
};

// What the per-round callback receives.
struct RoundEval {
  // This round's scores, set-major then metric; empty when nothing is
  // evaluated.
  std::span<const double> scores;
  // The absolute iteration of the round.
  std::size_t iteration = 0;
  // The run's history (names and earlier rounds); null when nothing is
  // evaluated.
  const EvalHistory* history = nullptr;
};

enum class RoundControl : std::uint8_t { Continue, Stop };

// Called once per finished round on the training thread; must be safe to
// call from a thread other than the one that made it.
using RoundCallback = std::function<RoundControl(const RoundEval&)>;

// The metrics of a run and the sets they score.
struct EvalPlan {
  std::vector<data::MetaInfo> infos;
  std::vector<metric::MetricHandle> metrics;
  std::vector<float> predictions;    // reused for each set
  std::vector<double> round_scores;  // reused for each round
  std::shared_ptr<const objective::Loss> loss;
  std::span<const EvalSet> evals;
};

struct Run;
struct TrainResult;

namespace eval {

// The configured metrics in order, or the loss's default metric when none
// is configured, each built for the loss's output count.
std::vector<metric::MetricHandle> configured_metrics(const std::vector<metric::EvalMetric>& configured,
                                                     const objective::Loss& loss);

// The run's plan: the configured metrics, then the run's custom metric
// (taken out of the run), each checked against every evaluation set.
EvalPlan eval_plan(Run& run);

}  // namespace eval

enum class StopDirection : std::uint8_t { Off, Minimize, Maximize };

class RoundReporter {
 public:
  // A fresh reporter: empty history, no plan, early stopping off.
  explicit RoundReporter(RoundCallback on_round = {});

  // Prepares the run: early stopping with `patience` rounds (0: off) on the
  // last metric, rounds numbered from `start`. A plan without evaluation
  // sets is released and the history stays empty.
  void watch(EvalPlan plan, std::size_t patience, std::size_t start);

  // Evaluates the finished round `iteration` from the raw margins of every
  // evaluation set (in order), records the scores, calls the callback and
  // decides early stopping. Returns whether the run stops; throws
  // `parallel::Cancelled` first when the run's work was cancelled.
  bool finish_round(std::size_t iteration, std::span<const std::vector<float>> eval_margins);

  // The result of the run with `model`: the best iteration written into
  // the model and the best score when early stopping recorded one.
  TrainResult into_result(model::BoostedModel model) &&;

  // The best round of early stopping when one was recorded inside the
  // history.
  std::optional<std::size_t> best_round() const noexcept;

  const EvalHistory& history() const noexcept { return history_; }
  StopDirection direction() const noexcept { return direction_; }

 private:
  EvalHistory history_;
  std::optional<EvalPlan> plan_;
  std::size_t patience_ = 0;
  double best_score_ = 0.0;
  std::size_t best_iteration_ = 0;
  std::size_t rounds_since_best_ = 0;
  StopDirection direction_ = StopDirection::Off;
  RoundCallback on_round_;
};

}  // namespace velmarind::training
