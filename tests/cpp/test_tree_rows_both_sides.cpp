// Splits send training rows to both sides: with row weights spanning forty
// orders of magnitude, the rounding residues of sibling subtraction
// outweigh real rows, and a candidate that sends no row one way can score
// best. No grower applies such a split; the searches given a node's rows
// per bin pass such candidates over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_tree_grow_support.h"
#include "tree/builder/categorical.h"
#include "tree/builder/row_presence.h"
#include "tree/builder/split.h"

namespace velmarind::tree::testing {
namespace {

using builder::BinRows;
using builder::SplitThreshold;
using tree::GradStats;

// Every leaf of the tree is listed once with at least one row, and every
// row lands in one leaf.
::testing::AssertionResult leaves_hold_rows(const builder::GrownTree& g, std::size_t n_rows) {
  std::size_t leaves = 0;
  for (const Node& n : g.tree.nodes) leaves += n.is_leaf() ? 1 : 0;
  if (g.leaves.size() != leaves) {
    return ::testing::AssertionFailure() << g.leaves.size() << " leaf row lists for " << leaves << " leaves";
  }
  std::size_t rows = 0;
  for (const builder::LeafRows& l : g.leaves) {
    if (l.rows.empty()) return ::testing::AssertionFailure() << "leaf " << l.node_id << " holds no row";
    rows += l.rows.size();
  }
  if (rows != n_rows) return ::testing::AssertionFailure() << rows << " rows in leaves of " << n_rows;
  return ::testing::AssertionSuccess();
}

TEST(TreeRowsBothSides, EveryLeafOfEveryGrowerHoldsTrainingRows) {
  struct Case {
    const char* name;
    void (*set)(config::TrainingParams&);
    bool missing;
    bool categorical;
  };
  const Case cases[] = {
      {"depth-wise, depth 40", [](config::TrainingParams& p) { p.max_depth = 40; }, false, false},
      {"depth-wise, missing values and categories", [](config::TrainingParams& p) { p.max_depth = 40; }, true,
       true},
      {"depth-wise, min_child_weight 0",
       [](config::TrainingParams& p) {
         p.max_depth = 40;
         p.min_child_weight = 0.0;
       },
       true, false},
      {"loss-guided, no depth limit",
       [](config::TrainingParams& p) {
         p.grow_policy = config::GrowPolicy::Lossguide;
         p.max_depth = 0;
         p.max_leaves = 4096;
       },
       true, false},
      {"path smoothing",
       [](config::TrainingParams& p) {
         p.max_depth = 40;
         p.path_smooth = 1.0;
       },
       true, true},
      {"extremely randomised",
       [](config::TrainingParams& p) {
         p.max_depth = 40;
         p.extra_trees = 5;
       },
       true, false},
      {"symmetric, depth 16",
       [](config::TrainingParams& p) {
         p.grow_policy = config::GrowPolicy::Symmetric;
         p.max_depth = 16;
       },
       true, false},
  };
  for (const Case& c : cases) {
    const GrowData d = residue_data(2000, c.missing, c.categorical, 1);
    const std::vector<std::uint32_t> rows = scattered_rows(2000, 1.0, 3);
    config::TrainingParams p = grow_params();
    c.set(p);
    for (std::size_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      EXPECT_TRUE(leaves_hold_rows(grow(p, d.index, d.grads, rows, true, threads), rows.size()));
    }
  }
}

// Bins 0 and 3 hold no row, only residues large enough to win; the node's
// sums are the bins' (no row is missing) plus a residue.
struct ResidueFeature {
  std::vector<GradStats> hist{{-5e3, 4e3}, {-1.0, 2.0}, {3.0, 2.0}, {7e3, 3e3}};
  GradStats node{-4.0 + 2e3, 4.0 + 7e3};
};

TEST(TreeRowsBothSides, NumericCandidatesWithoutRowsOnASideArePassedOver) {
  const ResidueFeature f;
  auto thresholds = [&](const BinRows* rows, bool no_missing) {
    std::vector<std::pair<std::size_t, bool>> out;  // (bin or the bin count for missing-only, default left)
    builder::for_each_candidate(
        f.hist, 0, no_missing, f.node,
        [&](const GradStats&, const GradStats&, bool default_left, SplitThreshold t) {
          out.emplace_back(t.kind == SplitThreshold::Kind::Bin ? t.bin : 4, default_left);
          return true;
        },
        rows);
    return out;
  };
  const std::uint32_t counts[] = {0, 3, 2, 0};
  const BinRows no_missing_rows{counts, 5};
  const BinRows two_missing_rows{counts, 7};
  using Expected = std::vector<std::pair<std::size_t, bool>>;
  // Without counts every candidate is offered; the residue makes the
  // backward pass run although no row is missing.
  EXPECT_EQ(thresholds(nullptr, false).size(), 8u);
  // Only the threshold between the rows of bins 1 and 2 divides them; the
  // backward pass repeats it with missing rows left.
  EXPECT_EQ(thresholds(&no_missing_rows, false), (Expected{{1, false}, {1, true}}));
  EXPECT_EQ(thresholds(&no_missing_rows, true), (Expected{{1, false}}));
  // With missing rows, every threshold from the first row on divides.
  EXPECT_EQ(thresholds(&two_missing_rows, false),
            (Expected{{1, false}, {2, false}, {3, false}, {1, true}, {0, true}, {4, true}}));
}

TEST(TreeRowsBothSides, CategoricalCandidatesWithoutRowsOnASideArePassedOver) {
  config::TrainingParams p = grow_params();
  const builder::BuilderConfig config = builder::BuilderConfig::from_params(p);
  // Category 1 holds the rows; categories 0 and 2 only residues that would
  // win (one-hot below four categories, partitions from four on).
  for (std::size_t count : {3, 5}) {
    std::vector<builder::categorical::Entry> entries;
    std::vector<std::uint32_t> rows;
    GradStats node;
    for (std::size_t c = 0; c < count; ++c) {
      const bool held = c == 1;
      const GradStats s = held ? GradStats{-1.0, 4.0} : GradStats{c % 2 == 0 ? 9e3 : -9e3, 5e3};
      entries.push_back({static_cast<std::uint32_t>(c), s});
      rows.push_back(held ? 4 : 0);
      node += s;
    }
    const builder::SplitScorer scorer{&config, -INFINITY, INFINITY,
                                      builder::node_gain(config, node, -INFINITY, INFINITY), 0};
    for (std::size_t missing : {0, 2}) {
      SCOPED_TRACE(std::to_string(count) + " categories, " + std::to_string(missing) + " missing rows");
      builder::BestSplit unchecked;
      builder::categorical::sweep_categorical(unchecked, entries, scorer, 0, nullptr, node);
      EXPECT_GT(unchecked.loss_chg, 0.0);
      const BinRows counted{rows, 4 + missing};
      builder::BestSplit best;
      builder::categorical::sweep_categorical(best, entries, scorer, 0, nullptr, node, &counted);
      if (missing == 0) {
        // Every row is in category 1: nothing divides them.
        EXPECT_EQ(best.loss_chg, 0.0);
        EXPECT_EQ(best.categories(), nullptr);
      } else {
        // What divides them lists category 1 without the missing rows, or
        // the missing rows (and empty categories) without category 1.
        ASSERT_NE(best.categories(), nullptr);
        const auto& listed = *best.categories();
        const bool lists_held = std::find(listed.begin(), listed.end(), 1u) != listed.end();
        EXPECT_NE(lists_held, best.default_left);
      }
    }
  }
}

TEST(TreeRowsBothSides, ResidueBoundsFollowTheTreesScale) {
  const GrowData d = grow_data(100, 3, 1, 0.0, 2, 16);
  std::vector<data::GradPair> grads(100, data::GradPair{1.0f, -0.5f});
  grads[7].hess = 2.0f;
  const std::vector<std::uint32_t> rows = {0, 7, 9};
  const builder::SumScale scale = builder::SumScale::of(d.index, grads, rows);
  EXPECT_EQ(scale.hess_mass, 3.0);  // absolute values
  EXPECT_EQ(scale.rows, 3u);
  std::size_t widest = 0;
  for (std::size_t f = 0; f < 3; ++f) {
    widest = std::max<std::size_t>(widest, d.index.cuts.cut_ptrs[f + 1] - d.index.cuts.cut_ptrs[f]);
  }
  EXPECT_EQ(scale.feature_bins, widest);
  // Far below any side a split may have, and growing with depth.
  EXPECT_GT(scale.residue_bound(0), 0.0);
  EXPECT_LT(scale.residue_bound(0), 1e-9);
  EXPECT_LT(scale.residue_bound(3), scale.residue_bound(4));
  // An unknown scale, and a non-finite hessian, bound nothing: every
  // comparison with the bound fails, so the rows are counted.
  EXPECT_FALSE(1e300 > builder::SumScale{}.residue_bound(0));
  grads[9].hess = NAN;
  EXPECT_FALSE(1e300 > builder::SumScale::of(d.index, grads, rows).residue_bound(0));
}

}  // namespace
}  // namespace velmarind::tree::testing
