/*
 * Implements the reuse penalties. ReuseSet keeps, per feature, a used flag, the bit patterns of
 * its recorded numeric thresholds and its canonical category lists, and answers the exact
 * builder's penalty queries. HistReuse::for_tree copies a ReuseSet into one tree's view in which
 * numeric thresholds become per-bin flags over the histogram cut points, so a histogram candidate
 * is looked up by bin index instead of by value. Both classes price candidates through penalty_of,
 * and HistReuse::record_split adds splits applied while the tree grows, so they affect later
 * candidates of the same tree without touching the ReuseSet.
 */
#include "tree/reuse.h"

#include <algorithm>
#include <bit>

#include "error/invariant.h"
#include "tree/builder/hist/permitted_features.h"

namespace velmarind::tree {

namespace {

// Each flag is read and written on its own with no ordering between flags; the header's rule that
// recording never overlaps evaluation of the tree means no stronger ordering is needed.
constexpr auto RELAXED = std::memory_order_relaxed;

// The penalty of a candidate on a feature given whether the feature and
// the threshold were used.
float penalty_of(bool feature_used, bool threshold_used, float feature_penalty, float threshold_penalty) noexcept {
  // Example with feature_penalty 0.5 and threshold_penalty 0.25: unused feature gives 0.75
  // whatever `threshold_used` says, used feature at a new threshold gives 0.25, a repeat gives 0.
  if (!feature_used) return threshold_penalty + feature_penalty;
  return threshold_used ? 0.0f : threshold_penalty;
}

}  // namespace

// Copy, sort, then drop adjacent duplicates: {3, 1, 3} becomes {1, 3}, so one set listed in any
// order or with repeats maps to one key; an empty list stays empty.
std::vector<std::uint32_t> canonical_categories(std::span<const std::uint32_t> list) {
  std::vector<std::uint32_t> out(list.begin(), list.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<ReuseSet> ReuseSet::from_params(std::size_t n_features, std::span<const RegTree> trees,
                                              double feature_penalty, double threshold_penalty) {
  // With both penalties zero every candidate's penalty would be 0, so no state is built and the
  // caller gets none; one nonzero penalty is enough to build it.
  if (feature_penalty == 0.0 && threshold_penalty == 0.0) return std::nullopt;
  ReuseSet set;
  // One slot per feature; a split on a feature at or beyond `n_features` fails the check in
  // record_numeric or record_categorical.
  set.used_features_.assign(n_features, false);
  set.thresholds_.resize(n_features);
  set.categories_.resize(n_features);
  set.feature_penalty_ = static_cast<float>(feature_penalty);
  set.threshold_penalty_ = static_cast<float>(threshold_penalty);
  // Splits of the trees already in the model count as used before the first new tree grows.
  for (const RegTree& t : trees) set.record_tree(t);
  return set;
}

void ReuseSet::record_tree(const RegTree& tree) {
  for (const Node& n : tree.nodes) {
    // A leaf has left == -1, the same test as Node::is_leaf.
    if (n.left == -1) continue;
    if (n.is_categorical) {
      // Checked before subspan, which would otherwise read past the tree's category list.
      VELMARIND_CHECK(n.cat_begin <= n.cat_end && n.cat_end <= tree.categories.size(),
                      "a split's category range lies inside its tree");
      record_categorical(
          n.split_feature,
          std::span<const std::uint32_t>(tree.categories).subspan(n.cat_begin, n.cat_end - n.cat_begin));
    } else {
      record_numeric(n.split_feature, n.split_cond);
    }
  }
}

void ReuseSet::record_numeric(std::uint32_t feature, float threshold) {
  VELMARIND_CHECK(feature < used_features_.size(), "a recorded split's feature lies inside the reuse state");
  used_features_[feature] = true;
  // Keyed by exact bits, so only a bitwise-identical f32 counts as the same threshold; 0.0f and
  // -0.0f are distinct keys.
  thresholds_[feature].insert(std::bit_cast<std::uint32_t>(threshold));
}

void ReuseSet::record_categorical(std::uint32_t feature, std::span<const std::uint32_t> categories) {
  VELMARIND_CHECK(feature < used_features_.size(), "a recorded split's feature lies inside the reuse state");
  used_features_[feature] = true;
  categories_[feature].insert(canonical_categories(categories));
}

float ReuseSet::numeric_penalty(std::uint32_t feature, float threshold) const {
  VELMARIND_CHECK(feature < used_features_.size(), "a candidate's feature lies inside the reuse state");
  // Same bit key as record_numeric, so a threshold differing in the last bit counts as new.
  const bool used = thresholds_[feature].contains(std::bit_cast<std::uint32_t>(threshold));
  return penalty_of(used_features_[feature], used, feature_penalty_, threshold_penalty_);
}

double ReuseSet::categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const {
  VELMARIND_CHECK(feature < used_features_.size(), "a candidate's feature lies inside the reuse state");
  // Same pricing as penalty_of, summed in f32 and then widened to double.
  if (!used_features_[feature]) return static_cast<double>(feature_penalty_ + threshold_penalty_);
  const bool used = categories_[feature].contains(canonical_categories(categories));
  return static_cast<double>(used ? 0.0f : threshold_penalty_);
}

// Every flag starts false; for_tree fills them afterwards.
HistReuse::HistReuse(std::size_t n_features, std::size_t n_bins)
    : used_features_(n_features), used_bins_(n_bins), missing_only_used_(n_features) {}

std::unique_ptr<HistReuse> HistReuse::for_tree(const ReuseSet& set, const data::HistCuts& cuts) {
  const std::size_t n = set.n_features();
  VELMARIND_CHECK(cuts.n_features <= n && cuts.cut_ptrs.size() == cuts.n_features + 1,
                  "the cut points cover the reuse state's features");
  // Created with new because the constructor is private.
  std::unique_ptr<HistReuse> view(new HistReuse(n, cuts.total_bins()));
  for (std::size_t f = 0; f < n; ++f) {
    view->used_features_[f].store(set.used_features_[f], RELAXED);
    const std::set<std::uint32_t>& used = set.thresholds_[f];
    // The missing-only flag comes from the recorded thresholds directly, so it holds even for a
    // feature with no bins marked.
    view->missing_only_used_[f].store(used.contains(MISSING_ONLY_BITS), RELAXED);
    // Categorical features are priced by category list, not by bin; features past the cuts have no
    // bins and an empty threshold set marks nothing.
    if (builder::hist::is_categorical(cuts, f) || f >= cuts.n_features || used.empty()) continue;
    for (std::size_t b = cuts.cut_ptrs[f]; b < cuts.cut_ptrs[f + 1]; ++b) {
      // Example: recorded {0.5} and cuts 0.25, 0.5, 1.0 at bins 10..12 mark only bin 11; a
      // recorded 0.3 would mark none.
      if (used.contains(std::bit_cast<std::uint32_t>(cuts.cut_values[b]))) view->used_bins_[b].store(true, RELAXED);
    }
  }
  // A copy: category lists recorded in this view never reach the ReuseSet.
  view->categories_ = set.categories_;
  view->feature_penalty_ = set.feature_penalty_;
  view->threshold_penalty_ = set.threshold_penalty_;
  return view;
}

float HistReuse::numeric_penalty(std::uint32_t feature, const builder::SplitThreshold& threshold) const {
  VELMARIND_CHECK(feature < used_features_.size(), "a candidate's feature lies inside the reuse state");
  bool used = false;
  // A bin candidate reads its bin flag; the other kind (missing-only) reads the feature's
  // missing-only flag.
  if (threshold.kind == builder::SplitThreshold::Kind::Bin) {
    VELMARIND_CHECK(threshold.bin < used_bins_.size(), "a candidate's bin lies inside the cut points");
    used = used_bins_[threshold.bin].load(RELAXED);
  } else {
    used = missing_only_used_[feature].load(RELAXED);
  }
  return penalty_of(used_features_[feature].load(RELAXED), used, feature_penalty_, threshold_penalty_);
}

double HistReuse::categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const {
  VELMARIND_CHECK(feature < used_features_.size(), "a candidate's feature lies inside the reuse state");
  // An unused feature is priced without taking the lock.
  if (!used_features_[feature].load(RELAXED)) return static_cast<double>(feature_penalty_ + threshold_penalty_);
  // The key is built before locking to keep the locked section short.
  const std::vector<std::uint32_t> key = canonical_categories(categories);
  const std::lock_guard lock(mutex_);
  return static_cast<double>(categories_[feature].contains(key) ? 0.0f : threshold_penalty_);
}

void HistReuse::record_split(std::uint32_t feature, const builder::BestSplit& split) {
  VELMARIND_CHECK(feature < used_features_.size(), "a split's feature lies inside the reuse state");
  // The feature is marked before either branch, so a categorical split also marks it used.
  used_features_[feature].store(true, RELAXED);
  if (const auto* cats = split.categories()) {
    std::vector<std::uint32_t> key = canonical_categories(*cats);
    const std::lock_guard lock(mutex_);
    categories_[feature].insert(std::move(key));
    return;
  }
  // A split without categories must carry a threshold; it is dereferenced unchecked.
  const builder::SplitThreshold& t = *split.threshold();
  if (t.kind == builder::SplitThreshold::Kind::Bin) {
    VELMARIND_CHECK(t.bin < used_bins_.size(), "a split's bin lies inside the cut points");
    used_bins_[t.bin].store(true, RELAXED);
  } else {
    missing_only_used_[feature].store(true, RELAXED);
  }
}

}  // namespace velmarind::tree
