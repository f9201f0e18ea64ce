// Cross-validation: one model per fold trained on the fold's training rows
// and scored on its test rows after every round, the per-round mean and
// population standard deviation of the fold scores per metric, an optional
// cut after the best round of the fold means, and a refit on every row for
// the rounds that survived the cut. With ordered target statistics the
// encoder is fitted on each fold's training rows only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/target_stats/encoder.h"
#include "data/target_stats/fitted.h"
#include "model/boosted_model.h"
#include "training/cv/fold.h"

namespace velmarind::training::cv {

// One metric's curve: (mean, population std) of the fold scores per round.
struct CvResult {
  std::string name;
  std::vector<std::pair<double, double>> rounds;
  friend bool operator==(const CvResult&, const CvResult&) = default;
};

struct CvRefit {
  std::vector<CvResult> results;                                   // after the cut
  model::BoostedModel model;                                       // trained on every row
  std::size_t rounds = 0;                                          // its round count
  std::optional<data::target_stats::FittedTargetEncoder> encoder;  // fitted on every row
};

// The encoder and the columns it encodes.
struct TargetStats {
  data::target_stats::OrderedTargetEncoder encoder;
  std::vector<std::size_t> columns;
};

// One request, consumed by `run` or `refit`. The parameters, the matrix,
// the labels and the model are borrowed and must outlive the call.
struct CrossValidation {
  std::optional<TargetStats> target_stats;
  std::vector<Fold> folds;
  const config::TrainingParams* params = nullptr;
  const data::DMatrix* dtrain = nullptr;
  std::size_t num_boost_round = 0;
  std::size_t early_stopping_rounds = 0;  // 0: no cut
  std::optional<std::span<const float>> target_stats_label;
  const model::BoostedModel* init_model = nullptr;

  // The curves, one per configured metric in order.
  std::vector<CvResult> run() &&;
  // The curves and the model retrained on every row for their length.
  CvRefit refit() &&;

 private:
  struct Scores;
  // The checks, the folds' training, the aggregation and the cut.
  std::vector<CvResult> results();
  // Trains the folds one after another; the test scores per metric and
  // round, in fold order.
  void scores(Scores& out, std::size_t n_metrics);
};

// Fits `stats` on `data`, on `labels` when given (checked: one finite
// value per row), else on the matrix's labels; the encoded matrix and the
// fitted encoder.
std::pair<data::DMatrix, data::target_stats::FittedTargetEncoder> fit_encoder(
    const TargetStats& stats, const data::DMatrix& data, std::optional<std::span<const float>> labels);

// The mean and population standard deviation of `scores`, summed in order
// from -0.0.
std::pair<double, double> mean_std(std::span<const double> scores);

// The number of rounds kept of a curve of `means` cut `patience` rounds
// after its best round (larger better when `maximize`): the best round
// plus one, even when the walk reaches the end first.
std::size_t cut_length(std::span<const double> means, bool maximize, std::size_t patience);

}  // namespace velmarind::training::cv
