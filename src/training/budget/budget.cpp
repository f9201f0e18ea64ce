/*
 * Trains a single-output booster with a pointwise loss, whose learning rate, round limit and
 * patience all derive from one budget value. After a request is checked, one tree is grown per
 * round on a histogram index. Each tree is offered an improvement target on the training loss
 * while recent trees have kept reaching it. After each tree the row losses are recomputed in
 * place, and they feed the next tree's row gains through a closure over the same buffers. The run
 * stops on a root-only tree, on repeated small, poorly generalising trees, on no improvement
 * within the patience, on a non-finite loss, or at the round limit.
 */
#include "training/budget/budget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data/ghist.h"
#include "error/error.h"
#include "model/rows.h"
#include "objective/build.h"
#include "parallel/cancel.h"
#include "parallel/thread_pool.h"
#include "text/number.h"
#include "training/api.h"
#include "training/finite.h"
#include "training/multi_output.h"
#include "training/validate.h"

namespace velmarind::training::budget {

namespace {

namespace grower = tree::builder::budget;

// 2^-23: the least reference loss of an improvement target, and the weight
// magnitude below which a child counts as perfectly stable.
constexpr double TINY = 1.0 / 8388608.0;
// A tree measuring below this generalises poorly.
constexpr double POOR_GENERALIZATION = 0.99;
// A tree of fewer nodes than this has at most one split.
constexpr std::size_t SMALL_TREE_NODES = 5;

double effective_budget(double b) noexcept { return std::max(b, 0.0); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t s = 0;
  // Caps at the largest value instead of wrapping, so an unbounded patience plus 1 stays huge.
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

// The loss of every row at its margin, weighted, and their mean.
struct RowLosses {
  objective::PointwiseLoss pointwise;
  std::span<const float> labels;
  std::size_t label_stride = 1;
  std::span<const float> weights;  // empty: weight 1

  double weight(std::size_t i) const noexcept { return weights.empty() ? 1.0 : static_cast<double>(weights[i]); }
  // With several label columns, the stride makes only the first label of each row count.
  double at(std::size_t i, float margin) const { return weight(i) * pointwise(margin, labels[i * label_stride]); }

  // Fills `out` at `margins` and returns the sum over max(n, 1), added in row
  // order.
  double fill(std::span<const float> margins, std::span<double> out) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = at(i, margins[i]);
      sum += out[i];
    }
    // An empty span returns 0 instead of dividing by zero.
    return sum / static_cast<double>(std::max<std::size_t>(out.size(), 1));
  }
};

std::string loss_text(double v) { return text::format_float_debug_f64(v); }

struct Checked {
  std::shared_ptr<const objective::Loss> loss;
  objective::PointwiseLoss pointwise;
};

// The checks that run before any work, in order.
Checked check_request(const config::TrainingParams& params, const data::DMatrix& dtrain,
                      const BudgetConfig& config) {
  // Config and parameters are validated before the loss is built from them; the label and dataset
  // checks then use that loss.
  config.validate();
  params.validate();
  if (dtrain.feature_weights()) throw invalid_parameter("feature_weights", "budget mode does not sample columns");
  std::shared_ptr<const objective::Loss> loss = objective::training_loss(params, dtrain.n_targets());
  std::optional<objective::PointwiseLoss> pointwise = loss->pointwise_loss();
  // Both conditions are required: the pointwise loss gives the row losses and gains, and a single
  // output keeps one margin per row.
  if (loss->n_outputs() != 1 || !pointwise) {
    throw invalid_parameter("objective", "`" + loss->name() +
                                             "` is not supported by budget mode (it needs a single-output "
                                             "objective with a pointwise loss)");
  }
  reject_tuned_params(params);
  if (!dtrain.labels()) throw VelmarindError::empty_dataset("train_with_budget: dtrain has no labels");
  validate::validate_datasets(*loss, dtrain);
  return Checked{std::move(loss), std::move(*pointwise)};
}

BudgetResult train_budget_inner(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                const BudgetConfig& config, const Checked& checked) {
  const objective::Loss& loss = *checked.loss;
  const std::size_t n = dtrain.n_rows();
  data::check_indexable_rows(n);
  const data::MetaInfo info = dtrain.info();
  model::BoostedModel model =
      new_model(params, loss, dtrain.n_targets(), dtrain.n_cols(), initial_intercepts(params, loss, info, 1));
  const data::GHistIndex index =
      data::GHistIndex::from_dmatrix(dtrain, data::HistCuts::from_dmatrix(dtrain, params.max_bin));
  std::vector<float> margins = model::initial_margins(model.base_score, model::Rows::of(dtrain));
  VELMARIND_CHECK(margins.size() == n, "one starting margin per row");

  RowLosses losses{checked.pointwise, *dtrain.labels(), dtrain.n_targets(), {}};
  if (const auto& w = dtrain.weights()) losses.weights = *w;
  std::vector<double> row_loss(n);
  // row_loss is filled here and refreshed every round; the grower's row gain reads it.
  const double l0 = losses.fill(margins, row_loss);
  if (!std::isfinite(l0)) {
    throw invalid_data("labels", "the training loss at the starting margins is not finite (" + loss_text(l0) +
                                     "); check the labels, weights and base margins");
  }
  double current = l0, best = l0;
  const double b = config.budget;
  const double eta = config.learning_rate();
  const std::uint64_t patience = config.patience();
  const std::uint64_t limit = config.effective_iteration_limit();
  // mean_mode switches tree_generalization from the largest child ratio to a weighted mean.
  const bool mean_mode = params.objective.kind() == objective::ObjectiveKind::SquaredError ||
                         params.objective.kind() == objective::ObjectiveKind::PseudoHuberError;

  grower::GrowConfig grow_config;
  grow_config.max_delta_step = effective_max_delta_step(params);
  grow_config.learning_rate = static_cast<float>(eta);
  grow_config.row_gain = [&losses, &row_loss, &margins](std::uint32_t row, float value) {
    // The gain is positive when adding value at this row lowers the row's weighted loss. The
    // references see row_loss and margins as each round updates them.
    return row_loss[row] - losses.at(row, value + margins[row]);
  };

  std::vector<data::GradPair> grads(n);
  std::uint64_t since_target = 0, small_poor_count = 0, without_improvement = 0;
  for (std::uint64_t r = 0; r < limit; ++r) {
    parallel::check_cancel();
    // A target is offered while at most patience + 1 rounds have passed since a tree last reached
    // one. With patience 3, after 5 misses in a row the following rounds grow without a target.
    grow_config.target = since_target <= saturating_add(patience, 1)
                             ? std::optional<double>(improvement_target(b, l0, current))
                             : std::nullopt;
    loss.gradient_info(margins, info, grads);
    multi_output::reject_split_gradient(loss, static_cast<std::size_t>(r), grads);
    grower::GrownTree grown = grower::grow(index, grads, grow_config);
    // The tree is checked before it is applied, so a non-finite leaf never reaches the margins.
    check_finite_tree(grown.tree, model.trees().size());
    grown.apply(margins);
    const double g = tree_generalization(grown.records, mean_mode);
    const bool reached = grown.stop == grower::GrowStop::TargetReached;
    const std::size_t nodes = grown.tree.nodes.size();
    // A tree that reached its target never counts as small and poor, whatever its size.
    const bool small_poor = g < POOR_GENERALIZATION && nodes < SMALL_TREE_NODES && !reached;
    const bool root_only = small_poor && nodes == 1;
    since_target = reached ? 0 : saturating_add(since_target, 1);

    const double next = losses.fill(margins, row_loss);
    if (!std::isfinite(next)) {
      // The tree just grown is not yet in the model, so an empty model means it was the first.
      // Later, the model is returned without the offending tree.
      if (model.trees().empty()) {
        throw invalid_data("labels", "the first budget-mode tree made the training loss non-finite (" +
                                         loss_text(next) + "); check the labels, weights and base margins");
      }
      return BudgetResult{std::move(model), eta, BudgetStop::NonFiniteLoss};
    }
    current = next;
    // Only a strict drop below the best loss resets the counter.
    if (next < best) {
      best = next;
      without_improvement = 0;
    } else {
      ++without_improvement;
    }
    // The tree is stored before the stop checks, so a stopping tree is kept, a root-only one
    // included.
    model.push_tree_weighted(std::move(grown.tree), 1.0f);
    if (root_only) return BudgetResult{std::move(model), eta, BudgetStop::RootOnlyTree};
    // small_poor_count is never reset, so such trees count across the whole run, not only in a
    // row.
    if (small_poor && ++small_poor_count >= patience) {
      return BudgetResult{std::move(model), eta, BudgetStop::SmallPoorTrees};
    }
    if (without_improvement >= patience) return BudgetResult{std::move(model), eta, BudgetStop::NoImprovement};
  }
  return BudgetResult{std::move(model), eta, BudgetStop::IterationLimit};
}

}  // namespace

void BudgetConfig::validate() const {
  // The negated form makes a NaN budget fail as well.
  if (!(budget > 0.0 && budget < MAX_BUDGET)) {
    throw invalid_parameter(
        "budget", "must be in (0, " + text::format_f64(MAX_BUDGET) + "), got " + text::format_f64(budget));
  }
  if (iteration_limit && *iteration_limit == 0) throw invalid_parameter("iteration_limit", "must be at least 1");
  if (stopping_rounds && *stopping_rounds == 0) throw invalid_parameter("stopping_rounds", "must be at least 1");
}

double BudgetConfig::learning_rate() const noexcept {
  const double b = effective_budget(budget);
  // The rate is continuous at b = 1, where it is 0.1. For example, b = 0.5 gives about 0.316, and
  // b = 3 gives 10^-2.3, about 0.005.
  return b <= 1.0 ? std::pow(10.0, -b) : std::pow(10.0, -(1.0 + 0.65 * (b - 1.0)));
}

std::uint64_t BudgetConfig::effective_iteration_limit() const noexcept {
  const double b = effective_budget(budget);
  // Any b of at most 1 gives 1000 rounds, and b = 2 gives round(1000 x 10^0.35) = 2239. From about
  // b = 2.72 the cap gives 4000. A configured limit can only lower the result.
  const double scale = std::clamp(std::pow(10.0, 0.35 * std::max(b - 1.0, 0.0)), 1.0, 4.0);
  const auto automatic = static_cast<std::uint64_t>(std::round(1000.0 * scale));
  return iteration_limit ? std::min(automatic, *iteration_limit) : automatic;
}

std::uint64_t BudgetConfig::patience() const noexcept {
  if (stopping_rounds) return *stopping_rounds;
  const double b = effective_budget(budget);
  // The default is 3 for b up to 1, ceil(3 x 10^0.5) = 10 at b = 2, and reaches the cap of 18 near
  // b = 2.56.
  return static_cast<std::uint64_t>(
      std::ceil(3.0 * std::clamp(std::pow(10.0, 0.5 * std::max(b - 1.0, 0.0)), 1.0, 6.0)));
}

void reject_tuned_params(const config::TrainingParams& params) {
  // Starts from default parameters and copies in only the ones budget mode accepts. max_delta_step
  // is copied only for Poisson, whose effective bound depends on it.
  config::TrainingParams reference;
  reference.objective = params.objective;
  reference.base_score = params.base_score;
  reference.nthread = params.nthread;
  reference.max_bin = params.max_bin;
  if (params.objective.kind() == objective::ObjectiveKind::CountPoisson) {
    reference.max_delta_step = params.max_delta_step;
  }
  params.refuse_changes_from(reference, "budget",
                             "budget mode derives the learning rate, tree shape, and round count itself");
}

double improvement_target(double b, double l0, double l) noexcept {
  // With b = 1: c = 1, h = 10, k = 8 / 90, s = 0.1 and mix = 0.9. From l0 = 1 and l = 0.5 the
  // reference is 0.95, and the target is 0.1 x 0.0889 x 0.95 x 1.2, about 0.0101.
  const double c = std::max(b, 0.1);
  const double h = 10.0 / c;
  const double k = (h - 2.0) / (h * (h - 1.0));
  const double s = std::pow(10.0, -std::min(c, 3.0));
  if (b > 0.2) {
    const double mix = std::clamp(1.0 - 0.1 * b, 0.85, 0.995);
    const double reference = l0 * mix + (1.0 - mix) * l;
    return s * k * std::max(reference, TINY) * 1.2;
  }
  // Small budgets measure against the starting loss alone, with no blend toward the current loss.
  return std::max(l0, TINY) * (s * k);
}

double tree_generalization(std::span<const grower::ChildRecord> records, bool mean_mode) noexcept {
  if (records.empty()) return 0.0;
  double largest = -std::numeric_limits<double>::infinity();
  double weighted = 0.0, weights = 0.0;
  for (const grower::ChildRecord& rec : records) {
    double magnitude = 0.0, mean = 0.0, non_negative = 0.0;
    for (double x : rec.weights) {
      magnitude += std::fabs(x);
      mean += x;
      if (x >= 0.0) non_negative += 1.0;
    }
    const double folds = static_cast<double>(grower::FOLDS);
    // The means divide by FOLDS, not by the number of weights in the record.
    magnitude /= folds;
    mean /= folds;
    double stability = 1.0;
    // Near-zero average weights count as fully stable instead of being divided by a tiny
    // magnitude.
    if (magnitude > TINY) {
      double var = 0.0;
      for (double x : rec.weights) var += (x - mean) * (x - mean);
      const double sd = std::sqrt(var / folds);
      const double q = non_negative / folds;
      // With every fold weight equal and of one sign, sd is 0 and q is 1, so stability is 1. Mixed
      // signs or spread lower it, to no less than 0.5.
      stability = std::clamp(std::max(q, 1.0 - q) / (sd / magnitude + 1.0), 0.5, 1.0);
    }
    const double e = rec.ratio * (0.99 + 0.01 * stability);
    const double omega = stability * std::sqrt(std::max(static_cast<double>(rec.rows), 1.0));
    largest = std::max(largest, e);
    // Each child's ratio enters the mean clamped to [0.95, 1.05], weighted by stability x
    // sqrt(rows).
    weighted += omega * std::clamp(e, 0.95, 1.05);
    weights += omega;
  }
  // Outside mean mode the largest ratio decides, floored at 0.
  if (!mean_mode) return largest < 0.0 ? 0.0 : largest;
  return weights > 0.0 ? weighted / weights : 0.0;
}

BudgetResult train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const BudgetConfig& config) {
  auto run = [&] {
    const Checked checked = check_request(params, dtrain, config);
    return train_budget_inner(params, dtrain, config, checked);
  };
  BudgetResult result = with_thread_pool(params.nthread, run);
  // The trained model is validated after the thread pool has been released.
  validate::validate_trained_model(result.model);
  return result;
}

}  // namespace velmarind::training::budget
