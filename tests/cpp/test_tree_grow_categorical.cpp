// The categorical split search: one-hot and partition searches, their
// limits, tie rules, penalties and monotone directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "rng/rng.h"
#include "tree/builder/categorical.h"

namespace velmarind::tree::builder::categorical {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

BuilderConfig config() {
  BuilderConfig c;
  c.lambda = 1.0;
  c.min_child_weight = 0.0;
  return c;
}

GradStats total(const std::vector<Entry>& entries, GradStats missing = {}) {
  GradStats s = missing;
  for (const Entry& e : entries) s += e.stats;
  return s;
}

// `n` categories (codes shuffled over 0 .. n-1) of which the first `k`
// have gradient `a`, the others `b`; hessian 1 each. Returns the entries
// and the codes of the first group.
struct TwoGroups {
  std::vector<Entry> entries;
  std::vector<std::uint32_t> first;
};
TwoGroups two_groups(std::size_t n, std::size_t k, double a, double b, std::uint64_t seed) {
  std::vector<std::uint32_t> codes(n);
  std::iota(codes.begin(), codes.end(), 0u);
  rng::Rng r(seed);
  r.shuffle(std::span<std::uint32_t>(codes));
  TwoGroups t;
  for (std::size_t i = 0; i < n; ++i) {
    t.entries.push_back({codes[i], GradStats{i < k ? a : b, 1.0}});
    if (i < k) t.first.push_back(codes[i]);
  }
  std::sort(t.first.begin(), t.first.end());
  return t;
}

SplitScorer scorer_of(const BuilderConfig& c, std::int8_t monotone = 0) {
  return SplitScorer{&c, -INF, INF, 0.0f, monotone};
}

TEST(TreeGrowCategorical, OneHot) {
  const BuilderConfig c = config();
  // Category 7 stands apart; the missing rows (G 3, H 1) are like it.
  const std::vector<Entry> entries = {{4, {1, 1}}, {7, {-3, 1}}, {2, {1, 1}}};
  const struct {
    const char* name;
    GradStats missing;
    bool default_left;
  } cases[] = {
      {"no missing rows: the first candidate wins the tie", {0, 0}, false},
      {"missing rows like category 7 join it", {-3, 1}, true},
      {"missing rows unlike category 7 go right", {3, 1}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const GradStats node = total(entries, k.missing);
    BestSplit best;
    sweep_categorical(best, entries, scorer_of(c), 5, nullptr, node);
    ASSERT_NE(best.categories(), nullptr);
    EXPECT_EQ(*best.categories(), std::vector<std::uint32_t>{7});
    EXPECT_EQ(best.feature, 5u);
    EXPECT_EQ(best.default_left, k.default_left);
    EXPECT_TRUE(best.right_first);
    const GradStats left = k.default_left ? GradStats{-3, 1} + k.missing : GradStats{-3, 1};
    EXPECT_EQ(best.left, left);
    EXPECT_EQ(best.right, node - left);
    // The listed side is scored second: its weight is the right one of
    // loss_chg(other, listed).
    const auto s = scorer_of(c).loss_chg(best.right.sum_grad, best.right.sum_hess, left.sum_grad, left.sum_hess);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(best.loss_chg, static_cast<double>(s->loss_chg));
    EXPECT_EQ(best.left_weight, static_cast<double>(s->right_weight));
    EXPECT_EQ(best.right_weight, static_cast<double>(s->left_weight));
  }
}

TEST(TreeGrowCategorical, PartitionPassLimits) {
  const BuilderConfig c = config();
  const struct {
    const char* name;
    std::size_t first;  // categories of the group that sorts first
    GradStats missing;
    bool default_left;
  } cases[] = {
      // 70 categories must be listed: only the descending pass (which lists
      // at least 37) reaches them.
      {"70 of 100", 70, {0, 0}, true},
      // 30 categories, the missing rows like them: the descending pass
      // (missing rows left) cannot list fewer than 37.
      {"30 of 100", 30, {3, 1}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const TwoGroups g = two_groups(100, k.first, 3.0, -1.0 * static_cast<double>(k.first) / 10.0, 3);
    BestSplit best;
    sweep_categorical(best, g.entries, scorer_of(c), 0, nullptr, total(g.entries, k.missing));
    ASSERT_NE(best.categories(), nullptr);
    EXPECT_EQ(*best.categories(), g.first);  // sorted ascending
    EXPECT_EQ(best.default_left, k.default_left);
  }
}

TEST(TreeGrowCategorical, PartitionTiesAndZeroGains) {
  const BuilderConfig c = config();
  // Both passes find the same partition with the same loss change: the
  // ascending pass's split stays.
  const TwoGroups g = two_groups(6, 3, 2.0, -2.0, 9);
  BestSplit best;
  sweep_categorical(best, g.entries, scorer_of(c), 0, nullptr, total(g.entries));
  ASSERT_NE(best.categories(), nullptr);
  EXPECT_EQ(*best.categories(), g.first);
  EXPECT_FALSE(best.default_left);
  // No gain anywhere: nothing is committed.
  const TwoGroups flat = two_groups(6, 3, 0.0, 0.0, 9);
  BestSplit none;
  sweep_categorical(none, flat.entries, scorer_of(c), 0, nullptr, total(flat.entries));
  EXPECT_NE(none.threshold(), nullptr);
  EXPECT_EQ(none.loss_chg, 0.0);
}

TEST(TreeGrowCategorical, FeatureOrderOfEqualCandidates) {
  const BuilderConfig c = config();
  const TwoGroups g = two_groups(5, 2, 2.0, -1.0, 4);
  const GradStats node = total(g.entries);
  BestSplit at2;
  sweep_categorical(at2, g.entries, scorer_of(c), 2, nullptr, node);
  ASSERT_GT(at2.loss_chg, 0.0);
  // An equal candidate of a lower feature wins; of a higher one it loses.
  BestSplit lower = at2;
  sweep_categorical(lower, g.entries, scorer_of(c), 1, nullptr, node);
  EXPECT_EQ(lower.feature, 1u);
  BestSplit higher = at2;
  sweep_categorical(higher, g.entries, scorer_of(c), 3, nullptr, node);
  EXPECT_EQ(higher.feature, 2u);
}

// Records the lists it is asked about and charges a fixed amount.
class Recorder final : public CategoricalPenalty {
 public:
  explicit Recorder(double amount) : amount_(amount) {}
  double categorical_penalty(std::uint32_t, std::span<const std::uint32_t> categories) const override {
    lists.emplace_back(categories.begin(), categories.end());
    return amount_;
  }
  mutable std::vector<std::vector<std::uint32_t>> lists;

 private:
  double amount_;
};

TEST(TreeGrowCategorical, Penalties) {
  const BuilderConfig c = config();
  // Entries in weight order 9, 4, 6, 1 (codes); no missing rows.
  const std::vector<Entry> entries = {{1, {-4, 1}}, {6, {-1, 1}}, {9, {3, 1}}, {4, {1, 1}}};
  const GradStats node = total(entries);
  Recorder high(1e9);
  BestSplit best;
  sweep_categorical(best, entries, scorer_of(c), 0, &high, node);
  EXPECT_NE(best.threshold(), nullptr);  // every candidate penalised below 0
  // Lists in order position order: ascending prefixes, then the
  // descending pass's listed heads.
  const std::vector<std::vector<std::uint32_t>> expected = {{9}, {9, 4}, {9, 4, 6}, {9, 4, 6}, {9, 4}, {9}};
  EXPECT_EQ(high.lists, expected);
  // A small penalty lowers the stored loss change by its f32 value.
  Recorder small(0.25);
  BestSplit plain;
  sweep_categorical(plain, entries, scorer_of(c), 0, nullptr, node);
  BestSplit charged;
  sweep_categorical(charged, entries, scorer_of(c), 0, &small, node);
  EXPECT_EQ(charged.loss_chg, static_cast<double>(static_cast<float>(plain.loss_chg) - 0.25f));
  EXPECT_EQ(*charged.categories(), *plain.categories());
}

TEST(TreeGrowCategorical, MonotoneDirections) {
  const BuilderConfig c = config();
  // The listed side is the left child: increasing admits only a listed side
  // of the larger weight, decreasing only one of the smaller weight.
  const std::vector<Entry> three = {{4, {1, 1}}, {7, {-3, 1}}, {2, {1, 1}}};
  BestSplit up;
  sweep_categorical(up, three, scorer_of(c, 1), 0, nullptr, total(three));
  ASSERT_NE(up.categories(), nullptr);
  EXPECT_EQ(*up.categories(), std::vector<std::uint32_t>{7});
  EXPECT_GE(up.left_weight, up.right_weight);
  BestSplit down;
  sweep_categorical(down, three, scorer_of(c, -1), 0, nullptr, total(three));
  ASSERT_NE(down.categories(), nullptr);
  EXPECT_EQ(*down.categories(), std::vector<std::uint32_t>{4});
  EXPECT_LE(down.left_weight, down.right_weight);
  // Partition lists a head of the ascending weight order: decreasing keeps
  // the low-weight group, increasing admits none of the heads.
  const TwoGroups g = two_groups(8, 3, 2.0, -1.0, 5);
  BestSplit partition_down;
  sweep_categorical(partition_down, g.entries, scorer_of(c, -1), 0, nullptr, total(g.entries));
  ASSERT_NE(partition_down.categories(), nullptr);
  EXPECT_EQ(*partition_down.categories(), g.first);
  BestSplit partition_up;
  sweep_categorical(partition_up, g.entries, scorer_of(c, 1), 0, nullptr, total(g.entries));
  EXPECT_EQ(partition_up.categories(), nullptr);
}

}  // namespace
}  // namespace velmarind::tree::builder::categorical
