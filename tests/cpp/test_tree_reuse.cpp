// Tree-reuse penalties: the run state and its per-tree view, categorical
// sweeps under a penalty, and trees grown under penalties.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "test_tree_grow_support.h"
#include "tree/builder/categorical.h"
#include "tree/builder/exact/builder.h"
#include "tree/builder/exact/sorted_columns.h"
#include "tree/reuse.h"

namespace velmarind::tree {
namespace {

using namespace velmarind::tree::testing;
using builder::BestSplit;
using builder::SplitThreshold;

constexpr float F = 0.5f;   // feature penalty
constexpr float T = 0.25f;  // threshold penalty
constexpr float MISSING_ONLY = -std::numeric_limits<float>::max();

// Cut points of four numeric features with 5, 5, 5 and 10 bins (feature 3
// owns global bins 15 .. 24); cut value of bin b is b + 0.5, and feature
// 1's lowest cut is 5.5.
data::HistCuts cuts() {
  data::HistCuts c = make_index({5, 5, 5, 10}, 1, Layout::DenseRowsOnly, false, 1).cuts;
  for (std::size_t b = 0; b < c.cut_values.size(); ++b) c.cut_values[b] = static_cast<float>(b) + 0.5f;
  return c;
}

// A tree of one split of `feature` at `threshold`.
RegTree numeric_split(std::uint32_t feature, float threshold) {
  RegTree t;
  t.expand(0, NodeSplit{feature, true, SplitRule{SplitRule::Threshold{threshold}}}, 0, 1, 0, 1);
  return t;
}
RegTree categorical_split(std::uint32_t feature, std::vector<std::uint32_t> left) {
  RegTree t;
  t.expand(0, NodeSplit{feature, true, SplitRule{SplitRule::Categories{std::move(left)}}}, 0, 1, 0, 1);
  return t;
}

BestSplit at_bin(std::size_t b) {
  BestSplit s;
  s.rule = SplitThreshold::of_bin(b);
  return s;
}

TEST(Reuse, BothZeroBuildNothing) {
  EXPECT_FALSE(ReuseSet::from_params(4, {}, 0.0, 0.0).has_value());
  EXPECT_TRUE(ReuseSet::from_params(4, {}, 0.0, 0.1).has_value());
  EXPECT_TRUE(ReuseSet::from_params(4, {}, 0.1, 0.0).has_value());
}

TEST(Reuse, CanonicalCategories) {
  EXPECT_EQ(canonical_categories(std::vector<std::uint32_t>{5, 2, 2, 9, 5}), (std::vector<std::uint32_t>{2, 5, 9}));
  EXPECT_TRUE(canonical_categories({}).empty());
}

// The edge cases, each as the penalty a candidate pays after the given
// earlier trees.
TEST(Reuse, NumericPenalties) {
  const data::HistCuts c = cuts();
  const struct {
    const char* name;
    std::vector<RegTree> earlier;
    std::uint32_t feature;
    SplitThreshold candidate;
    float expected;
  } cases[] = {
      {"fresh model: both penalties", {}, 3, SplitThreshold::of_bin(17), T + F},
      {"same bin of a used feature", {numeric_split(3, 17.5f)}, 3, SplitThreshold::of_bin(17), 0.0f},
      {"other bin of a used feature", {numeric_split(3, 17.5f)}, 3, SplitThreshold::of_bin(18), T},
      {"missing-only on a feature split at a bin", {numeric_split(3, 17.5f)}, 3, SplitThreshold::missing_only(), T},
      {"unused feature", {numeric_split(3, 17.5f)}, 2, SplitThreshold::of_bin(12), T + F},
      {"missing-only against the lowest cut", {numeric_split(1, MISSING_ONLY)}, 1, SplitThreshold::of_bin(5), T},
      {"missing-only again", {numeric_split(1, MISSING_ONLY)}, 1, SplitThreshold::missing_only(), 0.0f},
      {"lowest cut against missing-only", {numeric_split(1, 5.5f)}, 1, SplitThreshold::missing_only(), T},
      {"a threshold equal to no cut marks no bin", {numeric_split(3, 17.25f)}, 3, SplitThreshold::of_bin(17), T},
      {"several earlier trees",
       {numeric_split(0, 1.5f), numeric_split(3, 20.5f)},
       3,
       SplitThreshold::of_bin(20),
       0.0f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::optional<ReuseSet> set = ReuseSet::from_params(4, k.earlier, F, T);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(HistReuse::for_tree(*set, c)->numeric_penalty(k.feature, k.candidate), k.expected);
    // The run state prices the tree threshold the candidate would become.
    const float threshold =
        k.candidate.kind == SplitThreshold::Kind::Bin ? c.cut_values[k.candidate.bin] : MISSING_ONLY;
    EXPECT_EQ(set->numeric_penalty(k.feature, threshold), k.expected);
  }
}

// Splits applied while a tree grows count for its later nodes, and reach
// the run state only through the finished tree.
TEST(Reuse, SplitsOfTheGrowingTree) {
  std::optional<ReuseSet> set = ReuseSet::from_params(4, {}, F, T);
  const std::unique_ptr<HistReuse> view = HistReuse::for_tree(*set, cuts());
  EXPECT_EQ(view->numeric_penalty(3, SplitThreshold::of_bin(17)), T + F);
  view->record_split(3, at_bin(17));
  EXPECT_EQ(view->numeric_penalty(3, SplitThreshold::of_bin(17)), 0.0f);
  EXPECT_EQ(view->numeric_penalty(3, SplitThreshold::of_bin(16)), T);
  EXPECT_EQ(view->numeric_penalty(0, SplitThreshold::of_bin(2)), T + F);
  BestSplit cat;
  cat.rule = std::vector<std::uint32_t>{5, 2};
  view->record_split(2, cat);
  EXPECT_EQ(view->categorical_penalty(2, std::vector<std::uint32_t>{2, 2, 5}), 0.0);
  EXPECT_EQ(view->categorical_penalty(2, std::vector<std::uint32_t>{2}), static_cast<double>(T));
  // The run state is unchanged until the finished tree is recorded.
  EXPECT_EQ(set->numeric_penalty(3, 17.5f), T + F);
  set->record_tree(numeric_split(3, 17.5f));
  EXPECT_EQ(set->numeric_penalty(3, 17.5f), 0.0f);
}

TEST(Reuse, CategoricalPenalties) {
  const std::vector<RegTree> earlier{categorical_split(1, {2, 5}), categorical_split(1, {7})};
  const std::optional<ReuseSet> set = ReuseSet::from_params(4, earlier, F, T);
  const std::unique_ptr<HistReuse> view = HistReuse::for_tree(*set, cuts());
  for (const builder::CategoricalPenalty* p : {static_cast<const builder::CategoricalPenalty*>(&*set),
                                               static_cast<const builder::CategoricalPenalty*>(view.get())}) {
    EXPECT_EQ(p->categorical_penalty(1, std::vector<std::uint32_t>{5, 2, 2}), 0.0);
    EXPECT_EQ(p->categorical_penalty(1, std::vector<std::uint32_t>{7}), 0.0);
    EXPECT_EQ(p->categorical_penalty(1, std::vector<std::uint32_t>{2}), static_cast<double>(T));
    EXPECT_EQ(p->categorical_penalty(1, std::vector<std::uint32_t>{2, 5, 7}), static_cast<double>(T));
    EXPECT_EQ(p->categorical_penalty(0, std::vector<std::uint32_t>{2, 5}), static_cast<double>(T + F));
  }
  // A categorical split marks no numeric bin of its feature.
  EXPECT_EQ(view->numeric_penalty(1, SplitThreshold::of_bin(7)), T);
}

// The sweeps subtract the penalty of each candidate's listed categories:
// with a large threshold penalty the one listing an earlier split's set
// wins over better candidates, and stores its unpenalised loss change.
TEST(Reuse, CategoricalSweepsPayThePenalty) {
  builder::BuilderConfig config;
  config.lambda = 1.0;
  const builder::SplitScorer scorer{&config, -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::infinity(), 0.0f, 0};
  const struct {
    const char* name;
    std::vector<builder::categorical::Entry> entries;
    std::vector<std::uint32_t> used;
  } cases[] = {
      {"one-hot", {{0, {-6.0, 2.0}}, {1, {1.0, 2.0}}, {2, {5.0, 2.0}}}, {1}},
      {"partition",
       {{0, {-6.0, 2.0}}, {1, {-3.0, 2.0}}, {2, {1.0, 2.0}}, {3, {2.0, 2.0}}, {4, {6.0, 2.0}}},
       {3, 4}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    GradStats node;
    for (const auto& e : k.entries) node += e.stats;
    BestSplit plain;
    builder::categorical::sweep_categorical(plain, k.entries, scorer, 1, nullptr, node);
    ASSERT_NE(plain.categories(), nullptr);
    ASSERT_NE(*plain.categories(), k.used);

    const std::optional<ReuseSet> set =
        ReuseSet::from_params(4, std::vector<RegTree>{categorical_split(1, k.used)}, 0.0, 1000.0);
    const std::unique_ptr<HistReuse> view = HistReuse::for_tree(*set, cuts());
    BestSplit penalised;
    builder::categorical::sweep_categorical(penalised, k.entries, scorer, 1, view.get(), node);
    ASSERT_NE(penalised.categories(), nullptr);
    EXPECT_EQ(*penalised.categories(), k.used);
    EXPECT_LT(penalised.loss_chg, plain.loss_chg);
    EXPECT_GT(penalised.loss_chg, 0.0);

    // On an unused feature every candidate pays the same: the winner is the
    // unpenalised one, stored with the penalty subtracted in f32.
    const std::optional<ReuseSet> fresh = ReuseSet::from_params(4, {}, F, T);
    const std::unique_ptr<HistReuse> fresh_view = HistReuse::for_tree(*fresh, cuts());
    BestSplit paid;
    builder::categorical::sweep_categorical(paid, k.entries, scorer, 1, fresh_view.get(), node);
    EXPECT_EQ(paid.rule, plain.rule);
    EXPECT_EQ(paid.loss_chg, static_cast<double>(static_cast<float>(plain.loss_chg) - (T + F)));
  }
}

// A tree under penalties: the root pays both penalties, and the trees are
// the same on every pool size for both policies (lookahead is off under
// penalties, and a depth-wise level records its splits before any child is
// evaluated).
TEST(Reuse, HistogramTreesUnderPenalties) {
  const std::size_t n = 20000;
  const GrowData d = grow_data(n, 16, 3, 0.15, 29, 64);
  const auto rows = all_rows(n);
  auto grow_with = [&](const config::TrainingParams& p, const ReuseSet& set, std::size_t threads) {
    return in_pool(threads, [&] {
      hist::CpuBackend backend;
      const std::unique_ptr<HistReuse> view = HistReuse::for_tree(set, d.index.cuts);
      const builder::HistTreeBuilder b(builder::BuilderConfig::from_params(p), builder::SplitMode::from_params(p),
                                       backend, 0, view.get());
      ColumnSampler sampler(d.index.n_features, nullptr, 7, 1.0, 1.0, 1.0);
      return b.build_inner(d.index, d.grads, rows, sampler, true);
    });
  };
  config::TrainingParams stump = grow_params();
  stump.max_depth = 1;
  const std::optional<ReuseSet> fresh = ReuseSet::from_params(16, {}, F, T);
  const RegTree plain = grow(stump, d.index, d.grads, rows, false, 1).tree;
  const RegTree paid = grow_with(stump, *fresh, 1).tree;
  EXPECT_EQ(paid.nodes[0].split_feature, plain.nodes[0].split_feature);
  EXPECT_EQ(paid.nodes[0].split_gain, plain.nodes[0].split_gain - (T + F));

  // Earlier trees that used only feature 5 at one threshold, with a
  // prohibitive feature penalty: every split stays on feature 5.
  std::optional<ReuseSet> earlier = ReuseSet::from_params(
      16, std::vector<RegTree>{numeric_split(5, d.index.cuts.cut_values[d.index.cuts.cut_ptrs[5] + 20])}, 1e6,
      0.01);
  for (const config::GrowPolicy policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    config::TrainingParams p = grow_params();
    p.grow_policy = policy;
    p.max_leaves = policy == config::GrowPolicy::Lossguide ? 31 : 0;
    const builder::GrownTree one = grow_with(p, *earlier, 1);
    EXPECT_GT(shape(one.tree).leaves, 4u);
    for (const Node& node : one.tree.nodes) {
      if (!node.is_leaf()) {
        EXPECT_EQ(node.split_feature, 5u);
      }
    }
    const std::optional<ReuseSet> mild = ReuseSet::from_params(16, {}, 0.05, 0.02);
    for (const ReuseSet* set : {&*std::as_const(earlier), &*mild}) {
      const builder::GrownTree a = grow_with(p, *set, 1);
      const builder::GrownTree b = grow_with(p, *set, 4);
      EXPECT_TRUE(same_tree(a.tree, b.tree));
      EXPECT_EQ(a.leaves, b.leaves);
    }
  }
}

// The exact builder prices candidates through its private copy of the run
// state and records its own splits in it.
TEST(Reuse, ExactTreesUnderPenalties) {
  const std::size_t n = 3000;
  const GrowData d = grow_data(n, 8, 2, 0.1, 17);
  const auto rows = all_rows(n);
  const builder::exact::SortedColumns columns = builder::exact::SortedColumns::from_dmatrix(d.matrix);
  config::TrainingParams p = grow_params();
  p.max_depth = 4;
  auto grow_exact = [&](ReuseSet* set, std::size_t threads) {
    return in_pool(threads, [&] {
      const builder::exact::ExactTreeBuilder b(builder::BuilderConfig::from_params(p), set);
      ColumnSampler sampler(d.matrix.n_cols(), nullptr, 7, 1.0, 1.0, 1.0);
      return b.build_inner(columns, d.matrix, d.grads, rows, sampler, false).tree;
    });
  };
  const RegTree plain = grow_exact(nullptr, 1);
  std::optional<ReuseSet> fresh = ReuseSet::from_params(8, {}, F, T);
  ReuseSet copy = *fresh;
  const RegTree paid = grow_exact(&copy, 1);
  EXPECT_EQ(paid.nodes[0].split_feature, plain.nodes[0].split_feature);
  EXPECT_EQ(paid.nodes[0].split_gain, plain.nodes[0].split_gain - (T + F));
  // The copy holds every split of the tree; the run state none.
  ReuseSet recorded = *fresh;
  recorded.record_tree(paid);
  for (const Node& node : paid.nodes) {
    if (node.is_leaf() || node.is_categorical) continue;
    EXPECT_EQ(copy.numeric_penalty(node.split_feature, node.split_cond), 0.0f);
    EXPECT_EQ(recorded.numeric_penalty(node.split_feature, node.split_cond), 0.0f);
    EXPECT_EQ(fresh->numeric_penalty(node.split_feature, node.split_cond), T + F);
  }
  ReuseSet again = *fresh;
  EXPECT_TRUE(same_tree(paid, grow_exact(&again, 4)));
}

}  // namespace
}  // namespace velmarind::tree
