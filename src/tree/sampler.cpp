/*
 * Draws the feature subsets a tree may split on. draw keeps k features of a set, by a shuffle or
 * by weighted random keys, and ColumnSampler chains it: the tree set is drawn in the constructor
 * from all features, a level set is drawn lazily once per depth from the tree set, and each sample
 * call draws a node set from its level set. All draws share one generator seeded once, so the sets
 * depend only on the seed, the weights and the sequence of depths asked for.
 */
#include "tree/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "data/float_order.h"
#include "error/invariant.h"

namespace velmarind::tree {

namespace {

// The least weight a feature counts with: the f32 nearest to 1e-6.
constexpr float MIN_WEIGHT = 0.000001f;
// Kept lists up to this length are sorted by insertion.
constexpr std::size_t INSERTION_SORT_MAX = 20;

// Truncation toward zero, saturated: NaN and values <= 0 give 0.
std::size_t saturating_count(float x) noexcept {
  // The negated test sends NaN to 0 as well.
  if (!(x > 0.0f)) return 0;
  // Values too large to convert return the maximum instead of an out-of-range conversion.
  if (x >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

void sort_ascending(FeatureList& list) {
  // Short lists are sorted in place by insertion; longer ones fall back to std::sort.
  if (list.size() <= INSERTION_SORT_MAX) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      const std::uint32_t v = list[i];
      std::size_t j = i;
      for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
      list[j] = v;
    }
  } else {
    std::sort(list.begin(), list.end());
  }
}

}  // namespace

namespace sampler {

std::optional<FeatureList> draw(rng::Rng& rng, const std::vector<float>* weights,
                                std::span<const std::uint32_t> set, float fraction) {
  // Returning before any draw leaves the generator untouched, so a stage with fraction >= 1 does
  // not shift later draws.
  if (set.empty() || fraction >= 1.0f) return std::nullopt;
  const std::size_t n = set.size();
  // Example with 10 features: 0.25 gives 2.5, truncated to 2; 0.05 gives 0.5, truncated to 0 and
  // raised to 1; NaN or a negative fraction also ends at 1.
  const std::size_t wanted = saturating_count(fraction * static_cast<float>(n));
  const std::size_t k = std::min(std::max<std::size_t>(wanted, 1), n);
  FeatureList kept;
  if (!weights) {
    FeatureList order(set.begin(), set.end());
    // A full shuffle of the set whose first k entries are kept.
    rng.shuffle(std::span<std::uint32_t>(order));
    order.resize(k);
    kept = std::move(order);
  } else {
    std::vector<std::pair<std::int32_t, std::uint32_t>> keyed;
    keyed.reserve(n);
    for (std::uint32_t f : set) {
      VELMARIND_CHECK(f < weights->size(), "a sampled feature has no weight");
      float w = (*weights)[f];
      // Zero, negative, tiny and NaN weights are raised to MIN_WEIGHT so the division is defined
      // and every feature can still be picked.
      if (!(w >= MIN_WEIGHT)) w = MIN_WEIGHT;  // NaN too
      const float u = rng.next_f32();
      // For u below 1 the logarithm is negative, so a larger weight moves the key up toward zero
      // and the feature more likely into the top k.
      const float key = static_cast<float>(std::log(static_cast<double>(u))) / w;
      keyed.emplace_back(data::signed_total_order_key(key), f);
    }
    // Descending by key; stable, so tied keys keep the set's order and the result stays
    // deterministic.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    kept.reserve(k);
    for (std::size_t i = 0; i < k; ++i) kept.push_back(keyed[i].second);
  }
  // Neither shuffle order nor key order is ascending, and FeatureSet promises an ascending list.
  sort_ascending(kept);
  return kept;
}

}  // namespace sampler

ColumnSampler::ColumnSampler(std::size_t n_features, std::shared_ptr<const std::vector<float>> weights,
                             std::uint64_t seed, double colsample_bytree, double colsample_bylevel,
                             double colsample_bynode)
    : rng_(seed),
      weights_(std::move(weights)),
      bylevel_(static_cast<float>(colsample_bylevel)),
      bynode_(static_cast<float>(colsample_bynode)),
      seed_(seed) {
  // Feature ids are made as 32-bit values by iota below.
  VELMARIND_CHECK(n_features <= std::numeric_limits<std::uint32_t>::max(), "feature ids fit in 32 bits");
  VELMARIND_CHECK(!weights_ || weights_->size() == n_features, "one feature weight per feature");
  FeatureList all(n_features);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  auto drawn = sampler::draw(rng_, weights_.get(), all, static_cast<float>(colsample_bytree));
  // No draw (fraction >= 1 or no features) makes the tree set every feature.
  tree_set_ = std::make_shared<const FeatureList>(drawn ? std::move(*drawn) : std::move(all));
}

ColumnSampler::ColumnSampler(FeatureList features, std::uint64_t seed)
    : rng_(seed),
      tree_set_(std::make_shared<const FeatureList>(std::move(features))),
      bylevel_(1.0f),
      bynode_(1.0f),
      seed_(seed) {
  // Both fractions are 1, so sample never draws; only ordering is checked.
  VELMARIND_CHECK(std::is_sorted(tree_set_->begin(), tree_set_->end()), "a tree's feature set is ascending");
}

FeatureSet ColumnSampler::sample(std::size_t depth) {
  // Neither level nor node sampling: the tree set is shared and the generator unused.
  if (bylevel_ >= 1.0f && bynode_ >= 1.0f) return FeatureSet::shared(tree_set_);
  // Keeps depth + 1 from overflowing in the resize.
  VELMARIND_CHECK(depth < std::numeric_limits<std::size_t>::max(), "a node depth fits the level cache");
  if (levels_.size() <= depth) levels_.resize(depth + 1);
  std::shared_ptr<const FeatureList>& level = levels_[depth];
  if (!level) {
    auto drawn = sampler::draw(rng_, weights_.get(), *tree_set_, bylevel_);
    // Drawn on the first request for this depth and reused by every later node at it; without a
    // draw the level is the tree set itself.
    level = drawn ? std::make_shared<const FeatureList>(std::move(*drawn)) : tree_set_;
  }
  // A fresh node draw on every call, from the level set.
  auto drawn = sampler::draw(rng_, weights_.get(), *level, bynode_);
  if (drawn) return FeatureSet::owned(std::move(*drawn));
  return FeatureSet::shared(level);
}

}  // namespace velmarind::tree
