/*
 * Cross-validates a configuration over caller-given folds. results() validates the whole request
 * before any training. scores() then trains one Trainer per fold in sequence, each scoring its
 * fold's test rows every round, and collects the scores per metric and round. results() turns them
 * into mean and population-std curves and optionally cuts them on the last metric's means. refit()
 * reuses those curves and retrains on every row, stopping through a round hook after as many
 * rounds as survived the cut. With target statistics, each fold fits the encoder on its training
 * rows and only applies it to its test rows.
 */
#include "training/cv/cv.h"

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "error/error.h"
#include "objective/build.h"
#include "training/api.h"
#include "training/eval.h"

namespace velmarind::training::cv {

namespace {

// A fold list as the row numbers of `select_rows`.
class Rows {
 public:
  // Where size_t is uint64_t, the span views the caller's vector directly, so a Rows must not
  // outlive it. Otherwise the rows are copied into `copy_`. Callers use it as a temporary within
  // one full expression.
  explicit Rows(const std::vector<std::uint64_t>& rows) {
    if constexpr (std::is_same_v<std::uint64_t, std::size_t>) {
      rows_ = rows;
    } else {
      copy_.assign(rows.begin(), rows.end());
      rows_ = copy_;
    }
  }
  std::span<const std::size_t> get() const noexcept { return rows_; }

 private:
  std::vector<std::size_t> copy_;
  std::span<const std::size_t> rows_;
};

// Each list must be non-empty and hold only rows below n_rows. With query groups, the matrix must
// also accept the selection, and its refusal text is appended. Duplicate rows are not checked
// here.
void check_list(const data::DMatrix& dtrain, std::size_t fold, const char* name,
                const std::vector<std::uint64_t>& rows) {
  const std::string at = "fold " + std::to_string(fold);
  if (rows.empty()) throw invalid_parameter("folds", at + " has no " + name + " rows");
  for (std::uint64_t r : rows) {
    if (r >= dtrain.n_rows()) {
      throw invalid_parameter("folds", at + ": " + name + " row " + std::to_string(r) + " is out of bounds for " +
                                           std::to_string(dtrain.n_rows()) + " rows");
    }
  }
  if (dtrain.groups()) {
    const data::GroupSelection selection = dtrain.selected_group_sizes(Rows(rows).get());
    if (selection.refusal) throw invalid_parameter("folds", at + ": its " + name + " rows " + *selection.refusal);
  }
}

}  // namespace

// Indexed as by_metric[metric][round][fold].
struct CrossValidation::Scores {
  // Per metric, per round, the fold scores in fold order.
  std::vector<std::vector<std::vector<double>>> by_metric;
};

// Without labels, the encoder fits on the matrix's own labels. With them, the count must equal the
// row count, and any NaN or infinity is refused before fitting.
std::pair<data::DMatrix, data::target_stats::FittedTargetEncoder> fit_encoder(
    const TargetStats& stats, const data::DMatrix& data, std::optional<std::span<const float>> labels) {
  if (!labels) return stats.encoder.fit_transform(data, stats.columns);
  if (labels->size() != data.n_rows()) {
    throw VelmarindError::dimension_mismatch("target statistics labels", data.n_rows(), labels->size());
  }
  for (float y : *labels) {
    if (!std::isfinite(y)) throw invalid_data("labels", "ordered target statistics need finite labels");
  }
  return stats.encoder.fit_labels(data, stats.columns, *labels);
}

// This is the population deviation, dividing by n. For scores {1, 3}: mean 2, squares 2, std
// sqrt(2/2) = 1. Starting from -0.0, the additive identity, makes a single score come back
// exactly, sign of zero included.
std::pair<double, double> mean_std(std::span<const double> scores) {
  const double n = static_cast<double>(scores.size());
  double sum = -0.0;
  for (double s : scores) sum += s;
  const double mean = sum / n;
  double squares = -0.0;
  for (double s : scores) squares += (s - mean) * (s - mean);
  return {mean, std::sqrt(squares / n)};
}

// Only a strict improvement resets the count, so ties use up patience. For example, minimising
// {0.5, 0.4, 0.45, 0.41} with patience 2: best is round 1; rounds 2 and 3 reach 2 without
// improvement, so it returns 2. NaN means never compare better and count as misses.
std::size_t cut_length(std::span<const double> means, bool maximize, std::size_t patience) {
  double best = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  std::size_t best_round = 0;
  std::size_t without = 0;
  for (std::size_t r = 0; r < means.size(); ++r) {
    const double m = means[r];
    if (maximize ? m > best : m < best) {
      best = m;
      best_round = r;
      without = 0;
    } else if (++without >= patience) {
      break;
    }
  }
  return best_round + 1;
}

void CrossValidation::scores(Scores& out, std::size_t n_metrics) {
  // Reset per call, so the fold loop starts from empty curves.
  out.by_metric.assign(n_metrics, {});
  const std::size_t n_folds = folds.size();
  for (std::size_t f = 0; f < n_folds; ++f) {
    const Fold& fold = folds[f];
    data::DMatrix train = dtrain->select_rows(Rows(fold.train).get());
    data::DMatrix test = dtrain->select_rows(Rows(fold.test).get());
    if (target_stats) {
      std::optional<std::vector<float>> gathered;
      if (target_stats_label) {
        gathered.emplace();
        gathered->reserve(fold.train.size());
        // The override labels are gathered in the same order as fold.train, which is the row order
        // of `train`.
        for (std::uint64_t r : fold.train) gathered->push_back((*target_stats_label)[static_cast<std::size_t>(r)]);
      }
      auto fitted = fit_encoder(*target_stats, train,
                                gathered ? std::optional<std::span<const float>>(*gathered) : std::nullopt);
      train = std::move(fitted.first);
      // Test rows are encoded with the training fit only, never with an encoder fitted on their
      // own labels.
      test = fitted.second.transform(test);
    }
    Trainer trainer(*params, train, num_boost_round);
    // "test" is the only eval set, so score(r, 0, m) below always reads the test rows.
    trainer.eval(test, "test");
    if (init_model) trainer.init_model(*init_model);
    const TrainResult result = std::move(trainer).train();
    const EvalHistory& history = result.history;
    const std::size_t metrics = std::min(n_metrics, history.metric_names.size());
    for (std::size_t r = 0; r < history.rounds(); ++r) {
      for (std::size_t m = 0; m < metrics; ++m) {
        std::vector<std::vector<double>>& rounds = out.by_metric[m];
        // A fold that stops early adds nothing to later rounds, so those rounds average fewer
        // folds.
        if (rounds.size() <= r) rounds.resize(r + 1);
        if (rounds[r].empty()) rounds[r].reserve(n_folds);
        rounds[r].push_back(history.score(r, 0, m));
      }
    }
  }
}

// All checks come before any fold is trained, so a bad request fails without training.
std::vector<CvResult> CrossValidation::results() {
  if (folds.empty()) throw invalid_parameter("folds", "no folds");
  if (const config::EbmGroup* ebm = params->booster.ebm_group(); ebm && ebm->ebm_early_stopping) {
    throw invalid_parameter(
        "ebm_early_stopping_rounds",
        "cross-validation averages the folds round by round, but stopping each fold's bags on its own held-out "
        "rows ends the folds' stages at different rounds; stop on the fold means with early_stopping_rounds "
        "instead");
  }
  if (target_stats_label) {
    if (!target_stats) {
      throw invalid_parameter("target_stats_label",
                              "needs target_stats: it is the target the encoder is fitted on");
    }
    if (target_stats_label->size() != dtrain->n_rows()) {
      throw VelmarindError::dimension_mismatch("target_stats_label length (one per row)", dtrain->n_rows(),
                                               target_stats_label->size());
    }
  }
  if (init_model && target_stats) {
    throw invalid_parameter("target_stats",
                            "cannot be refitted per fold when continuing init_model, which was trained on its own "
                            "encoding of those columns");
  }
  for (std::size_t f = 0; f < folds.size(); ++f) {
    check_list(*dtrain, f, "training", folds[f].train);
    check_list(*dtrain, f, "test", folds[f].test);
  }
  const std::shared_ptr<const objective::Loss> loss = objective::training_loss(*params, dtrain->n_targets());
  const std::vector<metric::MetricHandle> metrics = eval::configured_metrics(params->eval_metric, *loss);
  // Only the last metric decides the direction and the cut; every other curve is cut to the same
  // length.
  const bool maximize = !metrics.empty() && metrics.back()->maximize();

  Scores scores_by_round;
  scores(scores_by_round, metrics.size());

  std::vector<CvResult> out(metrics.size());
  for (std::size_t m = 0; m < metrics.size(); ++m) {
    out[m].name = std::string(metrics[m]->name());
    for (const std::vector<double>& round : scores_by_round.by_metric[m]) out[m].rounds.push_back(mean_std(round));
  }
  if (early_stopping_rounds > 0 && !out.empty() && !out.back().rounds.empty()) {
    std::vector<double> means;
    for (const auto& [mean, std] : out.back().rounds) means.push_back(mean);
    const std::size_t keep = cut_length(means, maximize, early_stopping_rounds);
    for (CvResult& r : out) {
      // Curves shorter than `keep` are left as they are.
      if (r.rounds.size() > keep) r.rounds.resize(keep);
    }
  }
  return out;
}

std::vector<CvResult> CrossValidation::run() && { return results(); }

CvRefit CrossValidation::refit() && {
  CvRefit out{results(), {}, 0, std::nullopt};
  // The first curve's length after the cut. With no metrics this is 0, and the trainer is then
  // given zero rounds.
  out.rounds = out.results.empty() ? 0 : out.results.front().rounds.size();
  std::optional<data::DMatrix> encoded;
  if (target_stats) {
    // The encoder is refitted on every row, with the override labels when given, and is returned
    // so that new data can be encoded the same way.
    auto fitted = fit_encoder(*target_stats, *dtrain, target_stats_label);
    encoded.emplace(std::move(fitted.first));
    out.encoder.emplace(std::move(fitted.second));
  }
  const data::DMatrix& matrix = encoded ? *encoded : *dtrain;
  Trainer trainer(*params, matrix, out.rounds > 0 ? num_boost_round : 0);
  if (init_model) trainer.init_model(*init_model);
  // The counter lives behind a shared_ptr so every copy of the hook shares one count. For example,
  // with 37 rounds kept and num_boost_round 100, training stops after the 37th round.
  auto counted = std::make_shared<std::size_t>(0);
  const std::size_t rounds = out.rounds;
  trainer.on_round([counted, rounds](const RoundEval&) {
    return ++*counted >= rounds ? RoundControl::Stop : RoundControl::Continue;
  });
  out.model = std::move(trainer).train().model;
  return out;
}

}  // namespace velmarind::training::cv
