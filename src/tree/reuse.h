// Tree-reuse penalties: boosting prefers splits on features and thresholds
// that earlier splits already used. A candidate on a feature no earlier
// split used pays the feature and the threshold penalty; on a used feature
// at a new threshold (or category set) the threshold penalty; otherwise
// nothing. The penalty is subtracted, in f32, from the candidate's f32 loss
// change before candidates are compared.
//
// Earlier splits are those of every tree already in the model (a continued
// model's included) and those already applied in the tree being grown. A
// numeric threshold is known by the bits of its f32 tree threshold (a
// missing-only split by the lowest finite f32), a categorical split by its
// sorted, duplicate-free category list.
//
// `ReuseSet` holds the state of a training run and serves the exact greedy
// builder (on a private copy per tree); `HistReuse` is one tree's view for
// the histogram builder, with the thresholds translated to bin flags once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "data/quantile.h"
#include "tree/builder/best_split.h"
#include "tree/builder/exact/level.h"
#include "tree/regtree.h"

namespace velmarind::tree {

// The bits of the threshold that stands for a missing-only split.
inline constexpr std::uint32_t MISSING_ONLY_BITS = 0xff7fffffU;

// `list` sorted ascending without duplicates.
std::vector<std::uint32_t> canonical_categories(std::span<const std::uint32_t> list);

class ReuseSet final : public builder::exact::ReuseHook {
 public:
  // The state of a run over `n_features` features that starts with the
  // splits of `trees`; none when both penalties are 0.
  static std::optional<ReuseSet> from_params(std::size_t n_features, std::span<const RegTree> trees,
                                             double feature_penalty, double threshold_penalty);

  // Records every split of a finished tree.
  void record_tree(const RegTree& tree);

  float numeric_penalty(std::uint32_t feature, float threshold) const;

  // ReuseHook: the exact builder's view.
  float threshold_penalty(std::uint32_t feature, float threshold) const override {
    return numeric_penalty(feature, threshold);
  }
  void record_numeric(std::uint32_t feature, float threshold) override;
  void record_categorical(std::uint32_t feature, std::span<const std::uint32_t> categories) override;
  double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const override;

  std::size_t n_features() const noexcept { return used_features_.size(); }

 private:
  friend class HistReuse;

  std::vector<bool> used_features_;
  std::vector<std::set<std::uint32_t>> thresholds_;
  std::vector<std::set<std::vector<std::uint32_t>>> categories_;
  float feature_penalty_ = 0.0f;
  float threshold_penalty_ = 0.0f;
};

// One tree's view of a `ReuseSet` for the histogram builder. Penalties are
// read by concurrent node evaluations; splits are recorded by the thread
// that grows the tree, never while an evaluation of the tree runs.
class HistReuse final : public builder::CategoricalPenalty {
 public:
  // The view of `set` over the cut points the tree grows on: a bin is
  // marked when its cut value is a recorded threshold of its (numeric)
  // feature; a recorded threshold equal to no cut marks nothing.
  static std::unique_ptr<HistReuse> for_tree(const ReuseSet& set, const data::HistCuts& cuts);

  float numeric_penalty(std::uint32_t feature, const builder::SplitThreshold& threshold) const;
  double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const override;

  // Records an applied split: a numeric threshold or a left-category list.
  void record_split(std::uint32_t feature, const builder::BestSplit& split);

 private:
  HistReuse(std::size_t n_features, std::size_t n_bins);

  std::vector<std::atomic<bool>> used_features_;
  std::vector<std::atomic<bool>> used_bins_;
  std::vector<std::atomic<bool>> missing_only_used_;
  mutable std::mutex mutex_;
  std::vector<std::set<std::vector<std::uint32_t>>> categories_;  // guarded by mutex_
  float feature_penalty_ = 0.0f;
  float threshold_penalty_ = 0.0f;
};

}  // namespace velmarind::tree
