// Online models: a trained tree ensemble kept with its configuration and
// training rows, so that rows can be added and deleted in place. The exact
// mode retrains on the updated rows; the approximate mode patches the trees
// from a statistics cache (training/online/cache.h, training/online/update.h).
// An update changes nothing until its end: a failure, a stop asked by the
// per-round callback or an abort answer of the commit callback leave the
// model, its rows and its cache as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/quantile.h"
#include "error/error.h"
#include "model/boosted_model.h"
#include "training/eval.h"
#include "training/online/cache.h"
#include "training/online/update.h"

namespace velmarind::training::online {

// The update mode: exact (retrain) or approximate with a tolerance in
// (0, 1].
struct OnlineParams {
  enum class Mode : std::uint64_t { Exact = 0, Approximate = 1 };
  Mode mode = Mode::Exact;
  double tolerance = 0.0;  // approximate mode only

  static OnlineParams exact() noexcept { return OnlineParams{}; }
  // Refuses a tolerance outside (0, 1] (NaN included) under `tolerance`.
  static OnlineParams approximate(double tolerance);
  bool is_approximate() const noexcept { return mode == Mode::Approximate; }
};

// The commit callback of an update: true aborts it.
using CommitCallback = std::function<bool()>;

// The memory the approximate mode's cache may take: the environment
// variable VELMARIND_ONLINE_CACHE_BYTES (a decimal byte count) when set,
// else half the physical memory.
std::uint64_t default_cache_limit();

class OnlineModel {
 public:
  // Wraps `model`, trained with `params` on `data`, after checking the
  // configuration, the data and the model; the approximate mode builds its
  // cache (in a pool of `nthread` threads when set), refusing one whose
  // size would exceed `cache_limit`, which also bounds later updates.
  static OnlineModel from_model(model::BoostedModel model, const config::TrainingParams& params,
                                const data::DMatrix& data, OnlineParams mode,
                                std::optional<std::uint64_t> cache_limit = std::nullopt);

  // One deleted flag per stored row, after checking the deletions and the
  // added rows.
  std::vector<bool> check_change(const data::DMatrix* additions, std::span<const std::uint64_t> deletions) const;

  // Deletes the stored rows `deletions` and appends `additions`, refits the
  // model, reports each updated iteration to `on_round` and asks `commit`
  // once before replacing model, rows and cache together.
  UpdateReport update_with_commit(const data::DMatrix* additions, std::span<const std::uint64_t> deletions,
                                  const RoundCallback& on_round, const CommitCallback& commit);

  const config::TrainingParams& params() const noexcept { return params_; }
  const OnlineParams& mode() const noexcept { return mode_; }
  const model::BoostedModel& model() const noexcept { return model_; }
  const data::DMatrix& data() const noexcept { return data_; }
  // The statistics cache; null in the exact mode.
  const Cache* cache() const noexcept { return cache_ ? &*cache_ : nullptr; }
  std::uint64_t cache_limit() const noexcept { return cache_limit_; }

 private:
  OnlineModel(config::TrainingParams params, OnlineParams mode, model::BoostedModel model, data::DMatrix data,
              std::optional<Cache> cache, std::uint64_t cache_limit);

  config::TrainingParams params_;
  OnlineParams mode_;
  model::BoostedModel model_;
  data::DMatrix data_;
  std::optional<Cache> cache_;
  std::uint64_t cache_limit_;
};

// The full admission of a configuration and a training matrix.
void check_supported(const config::TrainingParams& params, const data::DMatrix& data, bool approximate);

// The label and meta-array rules, naming the matrix `what`.
void check_data(const data::DMatrix& data, std::string_view what);

// Refuses an added value beyond the last cut of its feature.
void check_within_cuts(const data::HistCuts& cuts, const data::DMatrix& additions);

// The updated matrix: the stored rows not deleted, in order, then the
// added rows; stored as the stored matrix is.
data::DMatrix compose(const data::DMatrix& stored, const std::vector<bool>& deleted,
                      const data::DMatrix* additions);

// Over the trees both models have, the node positions at which the split
// feature, threshold, left child and default direction agree.
std::uint64_t kept_nodes(const model::BoostedModel& old_model, const model::BoostedModel& new_model);

// "the update was interrupted; nothing changed", under `on_round`.
VelmarindError interrupted();

}  // namespace velmarind::training::online
