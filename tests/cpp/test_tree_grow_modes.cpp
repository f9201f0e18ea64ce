// The histogram builder's path-smoothing and randomised modes: the
// count-smoothed scorer on hand cases, the node generator and its draw
// order, the categorical search of those modes, and the final leaf values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "error/invariant.h"
#include "rng/rng.h"
#include "test_tree_grow_support.h"
#include "tree/builder/smoothed.h"
#include "tree/builder/split.h"

namespace velmarind::tree::builder {
namespace {

using namespace velmarind::tree::testing;

constexpr double INF = std::numeric_limits<double>::infinity();

BuilderConfig plain_config(double lambda = 0.0, double min_child_weight = 0.0) {
  BuilderConfig c;
  c.lambda = lambda;
  c.min_child_weight = min_child_weight;
  return c;
}

// A node of 10 rows with (G, H) = (-6, 10), smoothed with strength 2
// toward a parent output of 0.5, lambda 0 and alpha 0.
TEST(SmoothedScorer, HandCases) {
  const BuilderConfig c = plain_config();
  const Smoothed s = Smoothed::for_node(c, 2.0, GradStats{-6.0, 10.0}, 10.0, 0.5);
  EXPECT_EQ(s.count_per_hess, 1.0);
  {
    // nL = 4, nR = 6: wL = 0.5·2/6 + 4/6·1, wR = 0.5·2/8 + 6/8·(1/3).
    const auto r = s.score(c, 0, -4.0, 4.0, -2.0, 6.0, -INF, INF);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->loss_chg, 0.9479166666666674);
    EXPECT_DOUBLE_EQ(r->left_weight, 0.5 * 2.0 / 6.0 + 4.0 / 6.0);
    EXPECT_DOUBLE_EQ(r->right_weight, 0.375);
  }
  {
    // A left hessian of 0.4 estimates 0 rows: the side takes the parent's
    // output exactly; a hessian of 2.5 rounds away from zero to 3 rows.
    const auto zero = s.score(c, 0, 3.0, 0.4, -9.0, 9.6, -INF, INF);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->left_weight, 0.5);
    const auto half = s.score(c, 0, -5.0, 2.5, -1.0, 7.5, -INF, INF);
    ASSERT_TRUE(half.has_value());
    EXPECT_EQ(half->left_weight, 0.5 * (2.0 / 5.0) + (3.0 / 5.0) * 2.0);
  }
  // Bounds clamp each side; the monotone test reads the clamped weights.
  const auto bounded = s.score(c, 0, -4.0, 4.0, -2.0, 6.0, 0.0, 0.25);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->left_weight, 0.25);
  EXPECT_EQ(bounded->right_weight, 0.25);
  EXPECT_FALSE(s.score(c, 1, -4.0, 4.0, -2.0, 6.0, -INF, INF).has_value());  // 0.83 > 0.375
  EXPECT_TRUE(s.score(c, -1, -4.0, 4.0, -2.0, 6.0, -INF, INF).has_value());
  // Admission: a side of hessian 0 or below min_child_weight.
  EXPECT_FALSE(s.score(c, 0, 0.0, 0.0, -6.0, 10.0, -INF, INF).has_value());
  EXPECT_FALSE(s.score(plain_config(0.0, 4.5), 0, -4.0, 4.0, -2.0, 6.0, -INF, INF).has_value());
  // Broken bounds are an invariant failure, not a silent clamp.
  EXPECT_THROW(s.score(c, 0, -4.0, 4.0, -2.0, 6.0, 1.0, 0.0), InvariantError);
}

// The smoothed node gain: w' = n/(s+n)·w + s/(s+n)·parent with w = 0.6,
// then -(w'·2G + w'·w'·H); none below min_child_weight.
TEST(SmoothedScorer, NodeGain) {
  const Smoothed s = Smoothed::for_node(plain_config(), 2.0, GradStats{-6.0, 10.0}, 10.0, 0.5);
  const double w = (10.0 / 12.0) * 0.6 + (2.0 / 12.0) * 0.5;
  EXPECT_DOUBLE_EQ(s.parent_gain, -(w * -12.0 + w * (w * 10.0)));
  EXPECT_EQ(Smoothed::for_node(plain_config(0.0, 11.0), 2.0, GradStats{-6.0, 10.0}, 10.0, 0.5).parent_gain, 0.0);
}

TEST(SmoothedScorer, CandidateOffersRoundedValues) {
  const BuilderConfig c = plain_config();
  NodeScoring scoring;
  scoring.smoothed = Smoothed::for_node(c, 2.0, GradStats{-6.0, 10.0}, 10.0, 0.5);
  const Candidate cand{&c, &scoring, GradStats{-6.0, 10.0}, -INF, INF, 2, 0};
  BestSplit best;
  cand.offer_numeric(best, SplitThreshold::of_bin(7), GradStats{-4.0, 4.0}, GradStats{-2.0, 6.0}, false);
  EXPECT_EQ(best.loss_chg, static_cast<double>(static_cast<float>(0.9479166666666674)));
  EXPECT_EQ(best.left_weight, static_cast<double>(static_cast<float>(0.5 * 2.0 / 6.0 + 4.0 / 6.0)));
  EXPECT_EQ(best.feature, 2u);
  EXPECT_EQ(best.threshold()->bin, 7u);
  // An overflowing loss change is dropped.
  BestSplit untouched;
  const Candidate huge{&c, &scoring, GradStats{-1e30, 10.0}, -INF, INF, 0, 0};
  huge.offer_numeric(untouched, SplitThreshold::of_bin(1), GradStats{-1e30, 4.0}, GradStats{0.0, 6.0}, false);
  EXPECT_EQ(untouched.loss_chg, 0.0);
  EXPECT_EQ(untouched.threshold()->kind, SplitThreshold::Kind::MissingOnly);
}

// Seeds and first bounded draws, computed apart from the library from the
// SplitMix64 and xoshiro256++ definitions.
TEST(RandomisedSplits, NodeSeedsAndFirstDraws) {
  const struct {
    std::uint64_t extra, tree, node, seed, bound, first;
  } cases[] = {
      {0, 0, 0, 0x238275bc38fcbe91ULL, 2, 1},
      {7, 0, 0, 0x9c01479161bc5d78ULL, 10, 3},
      {7, 12345, 3, 0x6cab6108e3c9227fULL, 5, 0},
      {0xffffffffffffffffULL, 1, 1000, 0xfb5c64d9a3e2dcfcULL, 1000, 188},
      {42, 0xdeadbeefULL, 6, 0x3260301c66765432ULL, 3, 1},
  };
  for (const auto& c : cases) {
    const std::uint64_t seed = SplitMode::node_seed(c.extra, c.tree, c.node);
    EXPECT_EQ(seed, c.seed) << c.extra << " " << c.tree << " " << c.node;
    rng::Rng r(seed);
    EXPECT_EQ(r.below(c.bound), c.first);
  }
}

// Hand-made node histograms over four features: 0 numeric with 4 bins of
// zero hessian, 1 categorical with one category of positive hessian, 2
// numeric with 6 bins, 3 categorical with 5 categories (codes 1 .. 5).
struct ModeNode {
  config::TrainingParams params;
  data::GHistIndex index;
  std::vector<GradStats> hist;
  GradStats sums;
  hist::CpuBackend backend;

  ModeNode() {
    params.extra_trees = 99;
    params.min_child_weight = 0.0;
    index = make_index({4, 3, 6, 5}, 1, Layout::DenseRowsOnly, false, 1);
    index.cuts.feature_types = {0, 1, 0, 1};
    for (std::size_t b = 0; b < 3; ++b) index.cuts.cut_values[4 + b] = static_cast<float>(b);
    for (std::size_t b = 0; b < 5; ++b) index.cuts.cut_values[13 + b] = static_cast<float>(b + 1);
    index.is_dense = false;
    hist.assign(18, GradStats{});
    for (std::size_t b = 0; b < 4; ++b) hist[b] = GradStats{0.5, 0.0};
    hist[5] = GradStats{-4.0, 3.0};
    const double g2[6] = {-3, -2, -1, 1, 2, 3};
    for (std::size_t b = 0; b < 6; ++b) hist[7 + b] = GradStats{g2[b], 1.0 + 0.25 * static_cast<double>(b)};
    const double g3[5] = {2, -1, 0.5, -3, 1};
    for (std::size_t b = 0; b < 5; ++b) hist[13 + b] = GradStats{g3[b], 1.5};
    for (std::size_t b = 7; b < 13; ++b) sums += hist[b];
    sums += GradStats{0.75, 0.5};  // rows missing feature 2
  }

  BestSplit evaluate(std::vector<std::uint32_t> features, std::uint64_t tree_seed, std::size_t node_id) {
    const HistTreeBuilder b(BuilderConfig::from_params(params), SplitMode::from_params(params), backend, 0);
    NodeCtx ctx;
    ctx.sums = sums;
    ctx.node_id = node_id;
    ctx.row_count = 40;
    ctx.tree_seed = tree_seed;
    return b.evaluate(index, hist, FeatureSet::owned(std::move(features)), std::nullopt, ctx);
  }
};

// The threshold of feature 2 drawn by a node's first draw: its bins 0 .. j
// left with j in [0, 5).
std::size_t first_draw_bin(const ModeNode& m, std::uint64_t tree_seed, std::size_t node_id) {
  rng::Rng r(SplitMode::node_seed(*m.params.extra_trees, tree_seed, node_id));
  return 7 + static_cast<std::size_t>(r.below(5));
}

TEST(RandomisedSplits, DrawsFollowPermittedFeatures) {
  ModeNode m;
  for (std::size_t node : {0, 1, 5, 12}) {
    SCOPED_TRACE(node);
    // Feature 2 alone, after an all-zero-hessian feature, and after a
    // categorical feature of one positive category: the same first draw.
    for (const auto& features :
         {std::vector<std::uint32_t>{2}, std::vector<std::uint32_t>{0, 2}, std::vector<std::uint32_t>{0, 1, 2}}) {
      const BestSplit s = m.evaluate(features, 77, node);
      EXPECT_EQ(s.feature, 2u);
      ASSERT_NE(s.threshold(), nullptr);
      EXPECT_EQ(s.threshold()->bin, first_draw_bin(m, 77, node));
    }
    // Nothing to draw at all: the no-split value.
    const BestSplit none = m.evaluate({0, 1}, 77, node);
    EXPECT_EQ(none.loss_chg, 0.0);
    EXPECT_EQ(none.threshold()->kind, SplitThreshold::Kind::MissingOnly);
  }
  // The same node evaluated twice gives the same split; other tree seeds
  // draw other thresholds.
  std::vector<std::size_t> bins;
  for (std::uint64_t tree : {1, 2, 3, 4, 5, 6, 7, 8}) {
    const BestSplit a = m.evaluate({0, 1, 2, 3}, tree, 3);
    const BestSplit b = m.evaluate({0, 1, 2, 3}, tree, 3);
    EXPECT_EQ(a.rule, b.rule);
    EXPECT_EQ(a.loss_chg, b.loss_chg);
    bins.push_back(first_draw_bin(m, tree, 3));
  }
  EXPECT_LT(std::count(bins.begin(), bins.end(), bins[0]), 8);
}

// A categorical feature after a numeric one draws its prefix length with
// the node's second draw, over the categories sorted by g / (h + lambda).
TEST(RandomisedSplits, CategoricalPrefixUsesTheNextDraw) {
  ModeNode m;
  // Feature 2 nearly flat, so that the categorical prefix wins.
  m.hist[7] = GradStats{0.0, 1e-9};
  for (std::size_t b = 8; b < 13; ++b) m.hist[b] = GradStats{0.0, 1.0};
  m.sums = GradStats{};
  for (std::size_t b = 13; b < 18; ++b) m.sums += m.hist[b];
  // Ratios of codes 1 .. 5 with lambda 1: 0.8, -0.4, 0.2, -1.2, 0.4.
  const std::vector<std::uint32_t> order{4, 2, 3, 5, 1};
  for (std::size_t node = 0; node < 6; ++node) {
    rng::Rng r(SplitMode::node_seed(99, 5, node));
    r.below(5);  // feature 2's draw
    const auto k = static_cast<std::ptrdiff_t>(1 + r.below(4));
    const BestSplit s = m.evaluate({2, 3}, 5, node);
    ASSERT_NE(s.categories(), nullptr) << node;
    EXPECT_EQ(*s.categories(), std::vector<std::uint32_t>(order.begin(), order.begin() + k));
    EXPECT_EQ(s.feature, 3u);
    EXPECT_FALSE(s.default_left);
  }
}

// The categorical search of the smoothed and randomised modes: zero-hessian
// categories never listed, one positive category gives nothing, and a
// prefix must beat the best by more than 1e-6 (no feature-index rule).
TEST(CandidateCategorical, SearchRules) {
  const BuilderConfig c = plain_config(1.0);
  NodeScoring scoring;
  const std::vector<categorical::Entry> bins{
      {7, {-2.0, 1.0}}, {3, {1.0, 0.0}}, {9, {2.0, 1.0}}, {4, {-1.0, 1.0}}, {8, {0.0, 0.0}}};
  GradStats node;
  for (const auto& e : bins) node += e.stats;
  const Candidate cand{&c, &scoring, node, -INF, INF, 5, 0};
  BestSplit best;
  cand.search_categorical(best, bins, nullptr);
  ASSERT_NE(best.categories(), nullptr);
  // Order by g/(h+1): 7 (-1), 4 (-0.5), 9 (1); prefixes {7} and {7, 4}.
  // Gains: sides' G²/(H+1) minus the node's f32 gain (0).
  // Node (0, 3): {7} | rest gives sides (-2, 1) and (2, 2); {7, 4} | rest
  // gives (-3, 2) and (3, 1); the node's own gain is 0.
  const double g1 = 4.0 / 2.0 + 4.0 / 3.0;
  const double g2 = 9.0 / 3.0 + 9.0 / 2.0;
  ASSERT_GT(g2, g1);
  EXPECT_EQ(*best.categories(), (std::vector<std::uint32_t>{7, 4}));
  EXPECT_EQ(best.loss_chg, g2);
  EXPECT_EQ(best.left_weight, 0.0);  // no monotone constraint: weights not formed
  EXPECT_FALSE(best.right_first);
  // A lower-indexed best is replaced when beaten by more than 1e-6, and
  // kept when beaten by less.
  BestSplit held;
  held.feature = 9;
  held.loss_chg = best.loss_chg - 2e-6;
  cand.search_categorical(held, bins, nullptr);
  EXPECT_EQ(held.feature, 5u);
  held.feature = 1;
  held.loss_chg = best.loss_chg - 5e-7;
  cand.search_categorical(held, bins, nullptr);
  EXPECT_EQ(held.feature, 1u);
  // One positive-hessian category: no candidate and no draw.
  rng::Rng r(3);
  rng::Rng twin(3);
  BestSplit empty;
  cand.search_categorical(empty, std::vector<categorical::Entry>{{1, {1.0, 2.0}}, {2, {1.0, 0.0}}}, &r);
  EXPECT_EQ(empty.categories(), nullptr);
  EXPECT_EQ(r.next_u64(), twin.next_u64());
}

// Leaf values: finalised from the leaves' sums without smoothing; with
// smoothing the children's smoothed weights as the split wrote them; a tree
// that stayed a root gets the root's plain weight.
TEST(GrowModes, LeafValues) {
  const GrowData d = grow_data(3000, 6, 1, 0.1, 5);
  const auto rows = all_rows(3000);
  config::TrainingParams base = grow_params();
  base.max_depth = 1;
  GradStats root;
  for (const auto& g : d.grads) root.add(g);
  const BuilderConfig c = BuilderConfig::from_params(base);
  const double root_weight = -root.sum_grad / (root.sum_hess + c.lambda);
  for (const auto& [extra, smooth] :
       {std::pair<std::optional<std::uint64_t>, double>{3, 0.0}, {3, 4.0}, {std::nullopt, 4.0}}) {
    config::TrainingParams p = base;
    p.extra_trees = extra;
    p.path_smooth = smooth;
    const GrownTree g = grow(p, d.index, d.grads, rows, true, 1);
    ASSERT_EQ(g.tree.nodes.size(), 3u);
    ASSERT_EQ(g.leaves.size(), 2u);
    std::vector<GradStats> sums;
    for (const LeafRows& leaf : g.leaves) sums.push_back(sum_rows(d.grads, leaf.rows));
    for (std::size_t i = 0; i < 2; ++i) {
      const float value = g.tree.nodes[g.leaves[i].node_id].leaf_value;
      if (smooth == 0.0) {
        // (The leaf sums here add rows, the builder's add bins: equal up to
        // rounding.)
        EXPECT_FLOAT_EQ(value, leaf_weight(c, sums[i].sum_grad, sums[i].sum_hess, -INF, INF));
      } else {
        const Smoothed s = Smoothed::for_node(c, smooth, root, 3000.0, root_weight);
        const GradStats& l = sums[g.leaves[0].node_id == 1 ? 0 : 1];
        const GradStats& r = sums[g.leaves[0].node_id == 1 ? 1 : 0];
        const auto w = s.score(c, 0, l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess, -INF, INF);
        ASSERT_TRUE(w.has_value());
        const double expected = g.leaves[i].node_id == 1 ? w->left_weight : w->right_weight;
        EXPECT_FLOAT_EQ(value, static_cast<float>(expected));
        EXPECT_NE(value, leaf_weight(c, sums[i].sum_grad, sums[i].sum_hess, -INF, INF));
      }
    }
    p.gamma = 1e30;  // no split: the root's own weight
    const GrownTree stump = grow(p, d.index, d.grads, rows, false, 1);
    ASSERT_EQ(stump.tree.nodes.size(), 1u);
    EXPECT_EQ(stump.tree.nodes[0].leaf_value, static_cast<float>(root_weight));
  }
}

// Both modes grow the same trees on every pool size, with missing values,
// categorical features, node sampling and both policies.
TEST(GrowModes, TreesDoNotDependOnThePoolSize) {
  const std::size_t n = 20000;
  const GrowData d = grow_data(n, 24, 3, 0.15, 43, 128);
  const auto all = all_rows(n);
  const auto some = scattered_rows(n, 0.8, 3);
  for (const auto& [extra, smooth] :
       {std::pair<std::optional<std::uint64_t>, double>{11, 0.0}, {11, 3.0}, {std::nullopt, 3.0}}) {
    for (const config::GrowPolicy policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
      config::TrainingParams p = grow_params();
      p.extra_trees = extra;
      p.path_smooth = smooth;
      p.grow_policy = policy;
      p.max_leaves = policy == config::GrowPolicy::Lossguide ? 40 : 0;
      p.colsample_bynode = 0.8;
      for (const auto* rows : {&all, &some}) {
        const GrownTree one = grow(p, d.index, d.grads, *rows, true, 1);
        EXPECT_GT(shape(one.tree).leaves, 16u);
        const GrownTree four = grow(p, d.index, d.grads, *rows, true, 4);
        EXPECT_TRUE(same_tree(one.tree, four.tree));
        EXPECT_EQ(one.leaves, four.leaves);
      }
    }
  }
}

}  // namespace
}  // namespace velmarind::tree::builder
