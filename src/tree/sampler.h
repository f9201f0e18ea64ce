// The per-tree column sampler: the features a tree, each depth and each
// node may split on, drawn from the colsample fractions and the optional
// feature weights with the tree's own seeded generator. Draws happen in the
// order the builder asks, on the thread that grows the tree, so the sets
// never depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rng/rng.h"

namespace velmarind::tree {

using FeatureList = std::vector<std::uint32_t>;

// An ascending feature list handed to a node: either a shared list (the
// tree set or a level set, handed out without copying) or a freshly drawn
// one. Copies share the list.
class FeatureSet {
 public:
  static FeatureSet shared(std::shared_ptr<const FeatureList> list) { return FeatureSet(std::move(list), true); }
  static FeatureSet owned(FeatureList list) {
    return FeatureSet(std::make_shared<const FeatureList>(std::move(list)), false);
  }

  std::span<const std::uint32_t> features() const noexcept { return *list_; }
  // Whether this is a shared set of the sampler rather than a drawn one.
  bool is_shared() const noexcept { return shared_; }
  const std::shared_ptr<const FeatureList>& list() const noexcept { return list_; }

 private:
  FeatureSet(std::shared_ptr<const FeatureList> list, bool shared) noexcept
      : list_(std::move(list)), shared_(shared) {}
  std::shared_ptr<const FeatureList> list_;
  bool shared_;
};

namespace sampler {

// A sample of `set` (ascending) keeping a `fraction` of it (at least one
// feature); none when the set is to be used unchanged (empty, or fraction
// >= 1), in which case the generator is not touched. Without weights the
// sample is the head of a Fisher-Yates shuffle; with weights, the features
// with the largest keys ln(u) / w. The result is ascending.
std::optional<FeatureList> draw(rng::Rng& rng, const std::vector<float>* weights,
                                std::span<const std::uint32_t> set, float fraction);

}  // namespace sampler

class ColumnSampler {
 public:
  // `weights`, when given, holds one weight per feature. The fractions are
  // held as f32. The tree set is drawn here.
  ColumnSampler(std::size_t n_features, std::shared_ptr<const std::vector<float>> weights, std::uint64_t seed,
                double colsample_bytree, double colsample_bylevel, double colsample_bynode);
  // A sampler whose tree set is exactly `features` (ascending) and whose
  // levels and nodes keep all of it: nothing is ever drawn.
  ColumnSampler(FeatureList features, std::uint64_t seed);

  // The features of a node at `depth` (the root is 0).
  FeatureSet sample(std::size_t depth);

  std::uint64_t seed() const noexcept { return seed_; }
  const std::shared_ptr<const FeatureList>& tree_set() const noexcept { return tree_set_; }

 private:
  rng::Rng rng_;
  std::shared_ptr<const std::vector<float>> weights_;
  std::shared_ptr<const FeatureList> tree_set_;
  std::vector<std::shared_ptr<const FeatureList>> levels_;  // null: not drawn yet
  float bylevel_;
  float bynode_;
  std::uint64_t seed_;
};

}  // namespace velmarind::tree
