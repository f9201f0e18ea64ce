// The column sampler: which features a tree, a depth and a node may use,
// how many generator outputs each draw takes, and weighted draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "rng/rng.h"
#include "tree/sampler.h"

namespace velmarind::tree {
namespace {

using FeatureIds = std::vector<std::uint32_t>;

FeatureIds ids(const FeatureSet& s) { return FeatureIds(s.features().begin(), s.features().end()); }

FeatureIds iota(std::uint32_t n) {
  FeatureIds v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

bool ascending_subset(const FeatureIds& sub, const FeatureIds& of) {
  return std::is_sorted(sub.begin(), sub.end()) && std::adjacent_find(sub.begin(), sub.end()) == sub.end() &&
         std::includes(of.begin(), of.end(), sub.begin(), sub.end());
}

std::shared_ptr<const std::vector<float>> weights(std::vector<float> w) {
  return std::make_shared<const std::vector<float>>(std::move(w));
}

TEST(TreeSampler, DrawSizesAndGeneratorUse) {
  const struct {
    const char* what;
    std::uint32_t n;
    float fraction;
    bool weighted;
    std::size_t kept;  // 0: unchanged
  } cases[] = {
      {"fraction 1", 10, 1.0f, false, 0},       {"fraction above 1", 10, 1.5f, true, 0},
      {"empty set", 0, 0.5f, false, 0},         {"0.01 of 10 keeps one", 10, 0.01f, false, 1},
      {"0.5 of 7 keeps 3", 7, 0.5f, false, 3},  {"0.999 of 7 keeps 6", 7, 0.999f, true, 6},
      {"0.3 of 10 keeps 3", 10, 0.3f, true, 3}, {"NaN keeps one", 5, std::nanf(""), false, 1},
  };
  const std::vector<float> w = {0.5f, 1.0f, 2.0f, 0.0f, 3.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  for (const auto& c : cases) {
    rng::Rng r(42);
    const FeatureIds set = iota(c.n);
    const auto got = sampler::draw(r, c.weighted ? &w : nullptr, set, c.fraction);
    rng::Rng expected_state(42);
    if (c.kept == 0) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->size(), c.kept) << c.what;
      EXPECT_TRUE(ascending_subset(*got, set)) << c.what;
      // A weighted draw takes one output per feature; an unweighted one a
      // full shuffle of the set.
      if (c.weighted) {
        for (std::uint32_t i = 0; i < c.n; ++i) expected_state.next_u64();
      } else {
        FeatureIds copy = set;
        expected_state.shuffle(std::span<std::uint32_t>(copy));
      }
    }
    EXPECT_EQ(std::vector<std::uint64_t>(r.state(), r.state() + 4),
              std::vector<std::uint64_t>(expected_state.state(), expected_state.state() + 4))
        << c.what;
  }
}

TEST(TreeSampler, SameSeedSameSets) {
  auto run = [](std::uint64_t seed, std::shared_ptr<const std::vector<float>> w) {
    ColumnSampler s(30, w, seed, 0.8, 0.6, 0.5);
    std::vector<FeatureIds> sets = {ids(FeatureSet::shared(s.tree_set()))};
    for (std::size_t depth : {0, 1, 1, 2, 1, 0, 3}) sets.push_back(ids(s.sample(depth)));
    return sets;
  };
  std::vector<float> raw(30);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<float>(i % 4);
  for (const auto& w : {std::shared_ptr<const std::vector<float>>(), weights(raw)}) {
    const auto a = run(7, w);
    EXPECT_EQ(a, run(7, w));
    EXPECT_NE(a, run(8, w));
    const FeatureIds tree = a[0];
    EXPECT_EQ(tree.size(), 24u);
    for (std::size_t i = 1; i < a.size(); ++i) {
      EXPECT_TRUE(ascending_subset(a[i], tree)) << i;
      EXPECT_EQ(a[i].size(), 7u) << i;  // 0.5 of the 14 features of a level
    }
  }
}

TEST(TreeSampler, AllFractionsOneShareTheTreeSet) {
  ColumnSampler s(5, weights({0.0f, 0.0f, 1.0f, 1.0f, 1.0f}), 3, 1.0, 1.0, 1.0);
  EXPECT_EQ(*s.tree_set(), iota(5));
  for (std::size_t depth = 0; depth < 4; ++depth) {
    const FeatureSet f = s.sample(depth);
    EXPECT_TRUE(f.is_shared());
    EXPECT_EQ(f.list(), s.tree_set());
  }
  EXPECT_EQ(s.seed(), 3u);
}

TEST(TreeSampler, LevelSetsAreDrawnOncePerDepth) {
  ColumnSampler s(7, nullptr, 11, 1.0, 0.5, 1.0);
  const FeatureSet a = s.sample(2);
  const FeatureSet b = s.sample(2);
  const FeatureSet deeper = s.sample(5);
  EXPECT_TRUE(a.is_shared());
  EXPECT_EQ(a.list(), b.list());  // the same cached set
  EXPECT_EQ(ids(a).size(), 3u);   // 3.5 truncates
  EXPECT_EQ(ids(deeper).size(), 3u);
  // Depth 2 drawn first, then depth 5, from the sampler's one stream.
  rng::Rng r(11);
  const FeatureIds all = iota(7);
  EXPECT_EQ(ids(a), *sampler::draw(r, nullptr, all, 0.5f));
  EXPECT_EQ(ids(deeper), *sampler::draw(r, nullptr, all, 0.5f));
}

TEST(TreeSampler, NodeSetsAreDrawnPerNodeFromTheLevelSet) {
  ColumnSampler s(40, nullptr, 5, 1.0, 0.5, 0.5);
  const FeatureSet first = s.sample(1);
  const FeatureSet second = s.sample(1);
  EXPECT_FALSE(first.is_shared());
  EXPECT_EQ(ids(first).size(), 10u);
  // Replay: level set of depth 1, then two node draws from it.
  rng::Rng r(5);
  const FeatureIds level = *sampler::draw(r, nullptr, iota(40), 0.5f);
  EXPECT_EQ(ids(first), *sampler::draw(r, nullptr, level, 0.5f));
  EXPECT_EQ(ids(second), *sampler::draw(r, nullptr, level, 0.5f));
  EXPECT_NE(ids(first), ids(second));
}

TEST(TreeSampler, WeightedDraws) {
  // The first pick of a weighted draw follows the weights: feature 1 of
  // weights (1, 3) is kept about 3 times in 4.
  std::size_t ones = 0;
  const int draws = 8000;
  for (int seed = 0; seed < draws; ++seed) {
    rng::Rng r(static_cast<std::uint64_t>(seed));
    const std::vector<float> w = {1.0f, 3.0f};
    ones += (*sampler::draw(r, &w, iota(2), 0.5f))[0] == 1;
  }
  EXPECT_NEAR(static_cast<double>(ones) / draws, 0.75, 0.02);
  // Zero and NaN weights count as 1e-6: such features rank behind the
  // positively weighted ones.
  const std::vector<float> w = {0.0f, std::nanf(""), 1.0f, 0.0f, 2.0f};
  for (std::uint64_t seed = 0; seed < 500; ++seed) {
    rng::Rng r(seed);
    EXPECT_EQ(*sampler::draw(r, &w, iota(5), 0.4f), (FeatureIds{2, 4})) << seed;
  }
  // A subset of the features draws only over its members.
  rng::Rng r(1);
  const FeatureIds subset = {1, 4};
  const auto got = sampler::draw(r, &w, subset, 0.5f);
  EXPECT_EQ(*got, (FeatureIds{4}));
}

}  // namespace
}  // namespace velmarind::tree
