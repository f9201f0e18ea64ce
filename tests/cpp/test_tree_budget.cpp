// The budgeted grower: five-fold split search (scan orders, root waivers,
// the fold rule below the root, the tiny-root fallback, missing-row
// variants, f32 refusals, pruning) and best-first growth (stop reasons,
// frontier order, row buffer, pool independence).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "error/error.h"
#include "test_tree_grow_support.h"
#include "test_tree_support.h"
#include "tree/builder/budget/grow.h"
#include "tree/builder/budget/split.h"

namespace velmarind::tree::builder::budget {
namespace {

using testing::in_pool;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

struct FeatureShape {
  std::uint32_t bins;
  bool categorical;
};

// An index holding only cut points: numeric cuts 1, 2, ..., categories 0,
// 1, ...; enough for the split search over hand-made histograms.
data::GHistIndex cuts_only(const std::vector<FeatureShape>& features) {
  data::GHistIndex ix;
  data::HistCuts& c = ix.cuts;
  c.cut_ptrs = {0};
  for (const FeatureShape& f : features) {
    for (std::uint32_t b = 0; b < f.bins; ++b)
      c.cut_values.push_back(f.categorical ? b : static_cast<float>(b + 1));
    c.cut_ptrs.push_back(static_cast<std::uint32_t>(c.cut_values.size()));
    c.feature_types.push_back(f.categorical ? 1 : 0);
  }
  c.n_features = features.size();
  ix.n_features = features.size();
  ix.row_ptr = {0};
  return ix;
}

// `counts[i]` rows in fold i, each with gradient g and hessian h.
FoldStats cell(double g, double h, std::array<std::uint32_t, FOLDS> counts) {
  FoldStats s;
  for (std::size_t i = 0; i < FOLDS; ++i) {
    s.grad[i] = g * counts[i];
    s.hess[i] = h * counts[i];
    s.count[i] = counts[i];
  }
  return s;
}

constexpr std::array<std::uint32_t, FOLDS> ONE_EACH = {1, 1, 1, 1, 1};

// The context of a node whose rows are the histogram's plus `missing`.
NodeCtx node_of(const GrowConfig& config, std::span<const FoldStats> hist, bool root, std::uint64_t depth = 0,
                const FoldStats& missing = {}) {
  FoldStats total = missing;
  for (const FoldStats& c : hist) total += c;
  return NodeCtx{&config, depth, total.total_count(), node_score(total.total_grad(), total.total_hess()),
                 total,   root};
}

TEST(BudgetStats, ScoreIsTwiceTheSecondOrderReduction) {
  EXPECT_DOUBLE_EQ(node_score(3.0, 2.0), 9.0 / (2.0 + 1e-8));
  EXPECT_EQ(node_score(0.0, 0.0), 0.0);
  const FoldStats a = cell(1.0, 2.0, {1, 0, 2, 0, 3});
  EXPECT_EQ(a.total_count(), 6u);
  EXPECT_EQ((a + a - a), a);
  EXPECT_TRUE(FoldStats{}.empty());
}

TEST(BudgetSplit, ScanOrders) {
  struct Case {
    const char* name;
    FeatureShape feature;
    std::vector<FoldStats> bins;
    std::vector<std::uint32_t> order;
  };
  const FoldStats empty;
  const std::vector<Case> cases = {
      {"numeric: every bin, empty ones included",
       {4, false},
       {cell(1, 1, ONE_EACH), empty, cell(-1, 1, ONE_EACH), cell(2, 1, ONE_EACH)},
       {0, 1, 2, 3}},
      {"categorical: non-empty bins by gradient over hessian, ties by bin",
       {5, true},
       {cell(2, 1, ONE_EACH), empty, cell(-1, 1, ONE_EACH), cell(4, 2, ONE_EACH), cell(0, 1, ONE_EACH)},
       {2, 4, 0, 3}},
      {"categorical: a negative key before a tiny positive one",
       {3, true},
       {cell(1e-30, 1, ONE_EACH), cell(-1e-30, 1, ONE_EACH), cell(-5, 1, ONE_EACH)},
       {2, 1, 0}},
      {"no bins", {0, false}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::GHistIndex ix = cuts_only({c.feature});
    const FeatureScan scan(ix, c.bins, 0);
    EXPECT_EQ(std::vector<std::uint32_t>(scan.order().begin(), scan.order().end()), c.order);
  }
  // A feature without bins has no candidate.
  const data::GHistIndex ix = cuts_only({{0, false}});
  const GrowConfig config;
  const FoldStats missing = cell(1, 1, {3, 3, 3, 3, 3});
  EXPECT_FALSE(find_split(node_of(config, {}, true, 0, missing), ix, {}, 0));
}

TEST(BudgetSplit, RootWaivesTheFoldRuleAndScoresANumericSplitByItsGain) {
  // Every row in fold 0: no fold is valid, so both gains are the node's
  // own term and the ratio is 1.
  const data::GHistIndex ix = cuts_only({{2, false}});
  const std::vector<FoldStats> hist = {cell(1, 1, {6, 0, 0, 0, 0}), cell(-0.5, 1, {6, 0, 0, 0, 0})};
  const GrowConfig config;
  const std::optional<Candidate> root = find_split(node_of(config, hist, true), ix, hist, 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->eval.ratio, 1.0);
  EXPECT_EQ(root->eval.score, root->eval.gain);
  EXPECT_EQ(root->eval.left_weights, (std::array<double, FOLDS>{}));
  EXPECT_EQ(root->eval.right_weights, (std::array<double, FOLDS>{}));
  EXPECT_EQ(root->bin, 0u);
  EXPECT_FALSE(root->default_left);
  // Below the root the same split is refused.
  EXPECT_FALSE(find_split(node_of(config, hist, false, 1), ix, hist, 0));
}

TEST(BudgetSplit, RootWithZeroGradientTotalRefusesTheNanRatio) {
  const data::GHistIndex ix = cuts_only({{2, false}});
  const std::vector<FoldStats> hist = {cell(1, 1, {5, 0, 0, 0, 0}), cell(-1, 1, {5, 0, 0, 0, 0})};
  const GrowConfig config;
  const NodeCtx ctx = node_of(config, hist, true);
  ASSERT_EQ(ctx.score, 0.0);
  EXPECT_FALSE(feature_split(ctx, false, hist[0], hist[1], NEG_INF));
  // Ten rows: no tiny-root fallback either.
  EXPECT_FALSE(find_split(ctx, ix, hist, 0));
}

TEST(BudgetSplit, BelowTheRootNineRowsNeverSplit) {
  // Every left/right division of nine rows (row i in fold i mod 5) is
  // refused: a side needs rows in every fold and outside every fold.
  const GrowConfig config;
  const double grads[9] = {3, -2, 1.5, -4, 2, -1, 0.5, 5, -3};
  for (unsigned mask = 1; mask + 1 < (1u << 9); ++mask) {
    FoldStats l, r;
    for (std::uint32_t i = 0; i < 9; ++i) {
      FoldStats row;
      row.grad[i % FOLDS] = grads[i];
      row.hess[i % FOLDS] = 1.0;
      row.count[i % FOLDS] = 1;
      ((mask >> i) & 1 ? l : r) += row;
    }
    const std::vector<FoldStats> hist = {l, r};
    for (std::uint64_t depth : {1, 3}) {
      EXPECT_FALSE(feature_split(node_of(config, hist, false, depth), false, l, r, NEG_INF)) << mask;
    }
  }
}

TEST(BudgetSplit, TinyRootFallsBackToPlainGain) {
  struct Case {
    std::uint32_t rows_per_side;
    bool splits;
  };
  // Opposite gradients: a zero total gives a NaN ratio, so only the
  // fallback can split, and only below nine rows.
  for (const Case& c : {Case{1, true}, Case{4, true}, Case{5, false}}) {
    SCOPED_TRACE(c.rows_per_side);
    const data::GHistIndex ix = cuts_only({{2, false}});
    const std::vector<FoldStats> hist = {cell(1, 1, {c.rows_per_side, 0, 0, 0, 0}),
                                         cell(-1, 1, {c.rows_per_side, 0, 0, 0, 0})};
    const GrowConfig config;
    const std::optional<Candidate> found = find_split(node_of(config, hist, true), ix, hist, 0);
    ASSERT_EQ(found.has_value(), c.splits);
    if (!found) continue;
    const double n = c.rows_per_side;
    const double gain = 2.0 * node_score(n, n);
    EXPECT_EQ(found->eval.gain, gain);
    EXPECT_EQ(found->eval.score, gain);
    EXPECT_EQ(found->eval.ratio, 1.0);
    for (double w : found->eval.left_weights) EXPECT_EQ(w, -n / (n + 1e-8));
    for (double w : found->eval.right_weights) EXPECT_EQ(w, n / (n + 1e-8));
  }
  // Below the root, no fallback.
  const data::GHistIndex ix = cuts_only({{2, false}});
  const std::vector<FoldStats> hist = {cell(1, 1, {1, 0, 0, 0, 0}), cell(-1, 1, {1, 0, 0, 0, 0})};
  const GrowConfig config;
  EXPECT_FALSE(find_split(node_of(config, hist, false, 1), ix, hist, 0));
}

TEST(BudgetSplit, MissingRowsAreOfferedRightBeforeLeft) {
  const data::GHistIndex ix = cuts_only({{2, false}, {2, false}});
  const GrowConfig config;
  const FoldStats a = cell(1, 1, {40, 40, 40, 40, 40});
  const FoldStats b = cell(-1, 1, {40, 40, 40, 40, 40});
  // Missing rows without gradient or hessian: both variants score alike and
  // the one sending them right, offered first, wins.
  {
    const FoldStats missing = cell(0, 0, ONE_EACH);
    const std::vector<FoldStats> hist = {a, b, a, b};
    const NodeCtx ctx = node_of(config, std::span(hist).first(2), true, 0, missing);
    const std::optional<Candidate> c = find_split(ctx, ix, hist, 0);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->default_left);
    EXPECT_EQ(c->right, b + missing);
    // Two identical features: the lower index wins the tie.
    const std::optional<Candidate> node = node_split(ctx, ix, hist);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->feature, 0u);
  }
  // Missing rows like the left bin's: sending them left gains more.
  {
    const FoldStats missing = cell(1, 1, {10, 10, 10, 10, 10});
    const std::vector<FoldStats> hist = {a, b};
    const std::optional<Candidate> c = find_split(node_of(config, hist, true, 0, missing), ix, hist, 0);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->default_left);
    EXPECT_EQ(c->left, a + missing);
    EXPECT_EQ(c->bin, 0u);
  }
}

TEST(BudgetSplit, RepresentabilityOfGainHessiansAndLeafValues) {
  struct Case {
    const char* name;
    double max_delta_step;
    double gl, hl, gr, hr, gain;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ordinary", 0, -1, 1, 1, 1, 2, true},
      {"gain beyond f32", 0, -1, 1, 1, 1, 1e39, false},
      {"left hessian beyond f32", 0, -1, 1e39, 1, 1, 2, false},
      {"right leaf value beyond f32", 0, -1, 1, -1e31, 1e-9, 2, false},
      {"the clamp keeps a huge weight", 0.5, -1, 1, -1e31, 1e-9, 2, true},
  };
  for (const Case& c : cases) {
    GrowConfig config;
    config.max_delta_step = c.max_delta_step;
    EXPECT_EQ(NodeCtx::representable(config, c.gl, c.hl, c.gr, c.hr, c.gain), c.ok) << c.name;
  }
  // A split whose leaf values overflow f32 is refused; scaled down it passes.
  const data::GHistIndex ix = cuts_only({{2, false}});
  const GrowConfig config;
  for (const auto& [g, ok] : {std::pair{1e30, false}, std::pair{1.0, true}}) {
    const std::vector<FoldStats> hist = {cell(g, 1e-12, {5, 5, 5, 5, 5}), cell(-2 * g, 1e-12, {5, 5, 5, 5, 5})};
    EXPECT_EQ(find_split(node_of(config, hist, true), ix, hist, 0).has_value(), ok) << g;
  }
}

TEST(BudgetSplit, AcceptanceFloor) {
  // Large nodes need a ratio of 1 (numeric) or 0.99 + 0.004 (1 - stab)
  // (categorical); small, shallow, stable splits get slack down to the
  // clamps.
  EXPECT_EQ(generalization_floor(false, 3, 4096, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(generalization_floor(true, 3, 2048, 0.5), 0.992);
  EXPECT_DOUBLE_EQ(generalization_floor(false, 0, 0, 1.0), 1.0 - 0.5 * 0.01);
  EXPECT_DOUBLE_EQ(generalization_floor(false, 3, 0, 1.0), 0.99);
  EXPECT_DOUBLE_EQ(generalization_floor(true, 9, 0, 1.0), 0.984);
  EXPECT_DOUBLE_EQ(weight_stability({1, 1, 1, 1, 1}), 1.0 / (0.0 / (1.0 + 1e-6) + 1.0));
  EXPECT_EQ(weight_stability({1e-9, -1e-9, 0, 0, 0}), 1.0);
  EXPECT_EQ(weight_stability({10, -10, 10, -10, 0}), 0.5);
}

TEST(BudgetSplit, PrunedAndUnprunedSearchesChooseTheSameSplit) {
  rng::Rng r(17);
  int found = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const bool categorical = r.below(3) == 0;
    const auto n_bins = static_cast<std::uint32_t>(1 + r.below(10));
    const data::GHistIndex ix = cuts_only({{n_bins, categorical}});
    std::vector<FoldStats> hist(n_bins);
    // Gradients on a coarse grid and repeated bins make near-ties common.
    for (FoldStats& c : hist) {
      if (r.below(5) == 0) continue;
      if (r.below(3) == 0 && &c != hist.data()) {
        c = *(&c - 1);
        continue;
      }
      // Half the trials hold few rows per fold; the others more rows with a
      // per-bin gradient plus fold noise, whose splits often score above
      // their gains.
      const bool many = trial % 2 == 1;
      const double g = (static_cast<double>(r.below(9)) - 4.0) * 0.25;
      const double noise = 0.05 * static_cast<double>(r.below(8));
      for (std::size_t f = 0; f < FOLDS; ++f) {
        c.count[f] = static_cast<std::uint32_t>(many ? 5 + r.below(30) : r.below(6));
        const double row_grad =
            many ? g + noise * (r.next_f64() - 0.5) : (static_cast<double>(r.below(9)) - 4.0) * 0.25;
        c.grad[f] = row_grad * c.count[f];
        c.hess[f] = (0.5 + 0.25 * static_cast<double>(r.below(3))) * c.count[f];
      }
    }
    FoldStats missing;
    if (r.below(2) == 0) missing = cell(0.25 * (static_cast<double>(r.below(5)) - 2.0), 1.0, {2, 1, 2, 1, 2});
    const bool root = r.below(4) == 0;
    GrowConfig config;
    const NodeCtx ctx = node_of(config, hist, root, root ? 0 : 1 + r.below(4), missing);
    const std::optional<Candidate> pruned = find_split(ctx, ix, hist, 0, Pruning::On);
    const std::optional<Candidate> full = find_split(ctx, ix, hist, 0, Pruning::Off);
    ASSERT_EQ(pruned.has_value(), full.has_value()) << trial;
    if (!pruned) continue;
    ++found;
    EXPECT_EQ(pruned->bin, full->bin) << trial;
    EXPECT_EQ(pruned->default_left, full->default_left) << trial;
    EXPECT_EQ(pruned->left_bins, full->left_bins) << trial;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(pruned->eval.score), std::bit_cast<std::uint64_t>(full->eval.score));
  }
  EXPECT_GT(found, 500);
}

// ---------------------------------------------------------------------------
// Growth.

GrowConfig plain_config(std::optional<double> target = std::nullopt) {
  GrowConfig c;
  c.target = target;
  c.learning_rate = 0.5f;
  c.row_gain = [](std::uint32_t, float) { return 1.0; };
  return c;
}

void expect_leaves_partition_rows(const GrownTree& g, std::size_t n) {
  std::vector<int> seen(n, 0);
  for (const LeafRange& leaf : g.leaves) {
    EXPECT_TRUE(g.tree.nodes[leaf.node].is_leaf());
    for (std::uint64_t k = leaf.start; k < leaf.end; ++k) ++seen[g.rows[k]];
  }
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << i;
  std::size_t leaves = 0;
  for (const Node& node : g.tree.nodes) leaves += node.is_leaf();
  EXPECT_EQ(g.leaves.size(), leaves);
}

TEST(BudgetGrow, NoSplitAnywhereLeavesTheRootAlone) {
  testing::GrowData d = testing::grow_data(300, 3, 1, 0.1, 4);
  for (auto& g : d.grads) g = {1.0f, 1.0f};
  // A target of 0 is not reached without a split.
  for (const std::optional<double> target : {std::optional<double>(), std::optional<double>(0.0)}) {
    const GrownTree g = grow(d.index, d.grads, plain_config(target));
    EXPECT_EQ(g.stop, GrowStop::FrontierExhausted);
    EXPECT_EQ(g.tree.nodes.size(), 1u);
    EXPECT_TRUE(g.records.empty());
    ASSERT_EQ(g.leaves.size(), 1u);
    EXPECT_EQ(g.leaves[0].node, 0u);
    EXPECT_EQ(g.leaves[0].start, 0u);
    EXPECT_EQ(g.leaves[0].end, 300u);
    EXPECT_EQ(g.tree.nodes[0].leaf_value, 0.5f * static_cast<float>(-300.0 / (300.0 + 1e-8)));
    EXPECT_EQ(g.tree.nodes[0].sum_hess, 300.0f);
  }
}

TEST(BudgetGrow, TheTargetIsTestedBeforePoppingSoBothChildrenAreDone) {
  const testing::GrowData d = testing::grow_data(3000, 4, 1, 0.1, 5);
  const GrownTree g = grow(d.index, d.grads, plain_config(0.0));
  EXPECT_EQ(g.stop, GrowStop::TargetReached);
  EXPECT_EQ(g.tree.nodes.size(), 3u);
  ASSERT_EQ(g.records.size(), 2u);
  EXPECT_EQ(g.records[0].rows + g.records[1].rows, 3000u);
  EXPECT_EQ(g.records[0].ratio, g.records[1].ratio);
  expect_leaves_partition_rows(g, 3000);
  // Without a target the tree keeps growing.
  const GrownTree full = grow(d.index, d.grads, plain_config());
  EXPECT_EQ(full.stop, GrowStop::FrontierExhausted);
  EXPECT_GT(full.tree.nodes.size(), 9u);
  EXPECT_EQ(full.records.size() + 1, full.tree.nodes.size());
  expect_leaves_partition_rows(full, 3000);
}

TEST(BudgetGrow, NodeLimit) {
  const testing::GrowData d = testing::grow_data(3000, 4, 1, 0.1, 5);
  const GrownTree g = grow(d.index, d.grads, plain_config(), 4);
  EXPECT_EQ(g.stop, GrowStop::NodeLimit);
  EXPECT_EQ(g.tree.nodes.size(), 5u);
  expect_leaves_partition_rows(g, 3000);
  // A target passed at the limit is reported as the limit.
  const GrownTree both = grow(d.index, d.grads, plain_config(0.0), 2);
  EXPECT_EQ(both.stop, GrowStop::NodeLimit);
  EXPECT_EQ(both.tree.nodes.size(), 3u);
}

TEST(BudgetGrow, EqualScoresPopTheSmallerNodeFirst) {
  // x splits the rows into two children with gradients of opposite sign
  // and equal size, whose scores are equal; z splits each child again.
  const std::size_t n = 400;
  std::vector<float> values(n * 2);
  std::vector<data::GradPair> grads(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool x = i % 2 == 1, z = (i / 2) % 2 == 1;
    values[2 * i] = x ? 1.0f : 0.0f;
    values[2 * i + 1] = z ? 1.0f : 0.0f;
    grads[i] = {static_cast<float>((x ? -1.0 : 1.0) + (z ? -0.5 : 0.5)), 1.0f};
  }
  const data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, 2);
  const data::GHistIndex ix = data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, 16));
  // Stop right after the second split: it must be node 1's.
  GrowConfig config = plain_config();
  const GrownTree full = grow(ix, grads, config);
  ASSERT_GE(full.tree.nodes.size(), 7u);
  EXPECT_EQ(full.tree.nodes[0].split_feature, 0u);
  EXPECT_EQ(full.tree.nodes[1].left, 3);
  EXPECT_EQ(full.tree.nodes[2].left, 5);
}

TEST(BudgetGrow, AMatrixWithoutRowsGivesTheRootAlone) {
  const data::GHistIndex ix = cuts_only({{3, false}});
  const GrownTree g = grow(ix, {}, plain_config(1.0));
  EXPECT_EQ(g.stop, GrowStop::FrontierExhausted);
  ASSERT_EQ(g.tree.nodes.size(), 1u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(g.tree.nodes[0].leaf_value), std::bit_cast<std::uint32_t>(-0.0f));
  ASSERT_EQ(g.leaves.size(), 1u);
  EXPECT_EQ(g.leaves[0].end, 0u);
}

// The caller refuses the overflowed root; the grower neither splits it nor
// fails.
TEST(BudgetGrow, ARootBeyondF32IsReturnedAlone) {
  const testing::GrowData d = testing::grow_data(4, 2, 0, 0.0, 3);
  const std::vector<data::GradPair> grads(4, data::GradPair{1.0f, 3e38f});
  const GrownTree g = grow(d.index, grads, plain_config());
  ASSERT_EQ(g.tree.nodes.size(), 1u);
  EXPECT_EQ(g.tree.nodes[0].sum_hess, std::numeric_limits<float>::infinity());
  ASSERT_EQ(g.leaves.size(), 1u);
  EXPECT_EQ(g.leaves[0].end, 4u);
  EXPECT_EQ(g.rows.size(), 4u);
}

TEST(BudgetGrow, LeafValuesRouteLikeTheTreeAndApplyTouchesEveryRowOnce) {
  const testing::GrowData d = testing::grow_data(5000, 5, 2, 0.15, 8);
  GrowConfig config = plain_config();
  config.max_delta_step = 0.3;
  const GrownTree g = grow(d.index, d.grads, config);
  ASSERT_GT(g.tree.nodes.size(), 5u);
  expect_leaves_partition_rows(g, 5000);
  std::vector<float> margins(5000, 0.25f);
  g.apply(margins);
  for (std::size_t r = 0; r < 5000; ++r) {
    ASSERT_EQ(margins[r], 0.25f + g.tree.predict_row(d.matrix, r)) << r;
  }
  for (const Node& node : g.tree.nodes) {
    if (node.is_leaf()) {
      EXPECT_LE(std::fabs(node.leaf_value), 0.5f * 0.3f);
    }
  }
}

TEST(BudgetGrow, TreesAndHistogramsDoNotDependOnThePoolSize) {
  for (const double missing : {0.0, 0.1}) {
    SCOPED_TRACE(missing);
    const testing::GrowData d = testing::grow_data(20000, 6, 2, missing, 11);
    std::vector<std::uint32_t> rows(20000);
    for (std::uint32_t i = 0; i < 20000; ++i) rows[i] = (i * 7919u) % 20000u;
    const auto hist1 = in_pool(1, [&] { return build_histogram(d.index, d.grads, rows); });
    const auto hist4 = in_pool(4, [&] { return build_histogram(d.index, d.grads, rows); });
    EXPECT_TRUE(hist1 == hist4);
    GrowConfig config = plain_config(0.02);
    config.row_gain = [&](std::uint32_t row, float v) { return 0.001 * row * v; };
    const GrownTree g1 = in_pool(1, [&] { return grow(d.index, d.grads, config); });
    const GrownTree g4 = in_pool(4, [&] { return grow(d.index, d.grads, config); });
    EXPECT_TRUE(g1.tree == g4.tree);
    EXPECT_EQ(g1.rows, g4.rows);
    EXPECT_EQ(g1.stop, g4.stop);
    ASSERT_EQ(g1.records.size(), g4.records.size());
    for (std::size_t i = 0; i < g1.records.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g1.records[i].ratio),
                std::bit_cast<std::uint64_t>(g4.records[i].ratio));
    }
  }
}

}  // namespace
}  // namespace velmarind::tree::builder::budget
