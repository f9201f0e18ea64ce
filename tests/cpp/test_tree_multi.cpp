// The vector-leaf tree builder: its split search (gains, weights, numeric
// and categorical enumeration), its queue and growth rules, the live
// histogram bound, and trees that do not depend on the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "config/objective.h"
#include "objective/custom.h"
#include "test_training_support.h"
#include "test_tree_grow_support.h"
#include "training/api.h"
#include "tree/builder/multi/builder.h"
#include "tree/builder/multi/search.h"

namespace velmarind::tree::testing {
namespace {

using builder::BuilderConfig;
using builder::GrownTree;
using builder::LeafRows;
using builder::MultiGrowthProbe;
using builder::MultiTreeBuilder;
using builder::multi::Candidate;
using builder::multi::Grow;
using builder::multi::TreeGradients;
using data::GradPair;

constexpr float NAN32 = std::numeric_limits<float>::quiet_NaN();

// A matrix of `n_rows` rows with its binned index and W gradients per row.
struct MultiData {
  data::DMatrix matrix;
  data::GHistIndex index;
  std::vector<GradPair> grads;
  std::size_t width;
};

MultiData from_columns(std::vector<float> values, std::size_t n_rows, std::size_t n_cols,
                       std::vector<GradPair> grads, std::size_t width, std::vector<std::uint8_t> types = {}) {
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols);
  if (!types.empty()) m = std::move(m).with_feature_types(types);
  data::GHistIndex ix = data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, 256));
  return MultiData{std::move(m), std::move(ix), std::move(grads), width};
}

// The signal data of the growth tests with W outputs: output k's gradient
// is the single-output gradient scaled and shifted per output, hessians
// differ per output.
MultiData multi_data(std::size_t n_rows, std::size_t n_cols, std::size_t n_cat, double missing, std::size_t width,
                     std::uint64_t seed) {
  GrowData d = grow_data(n_rows, n_cols, n_cat, missing, seed);
  std::vector<GradPair> grads(n_rows * width);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t k = 0; k < width; ++k) {
      const float s = static_cast<float>(k + 1);
      grads[r * width + k] =
          GradPair{d.grads[r].grad * (k % 2 == 0 ? s : -s) + 0.1f * s, d.grads[r].hess * (0.5f + 0.25f * s)};
    }
  }
  return MultiData{std::move(d.matrix), std::move(d.index), std::move(grads), width};
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

TreeGradients plain_gradients(const MultiData& d) {
  TreeGradients g;
  g.split = d.grads;
  g.split_width = d.width;
  g.leaf_width = d.width;
  return g;
}

GrownTree grow_multi(const config::TrainingParams& p, const MultiData& d, std::size_t threads = 1,
                     MultiGrowthProbe* probe = nullptr, const TreeGradients* gradients = nullptr) {
  const TreeGradients plain = plain_gradients(d);
  const std::vector<std::uint32_t> rows = all_rows(d.index.n_rows);
  return in_pool(threads, [&] {
    ColumnSampler sampler(d.index.n_features, nullptr, 7, p.colsample_bytree, p.colsample_bylevel,
                          p.colsample_bynode);
    return MultiTreeBuilder::build(BuilderConfig::from_params(p), d.index, gradients ? *gradients : plain, rows,
                                   sampler, probe);
  });
}

// A search state over `d` whose node 0 holds the totals of all rows.
struct SearchFixture {
  config::TrainingParams params;
  BuilderConfig config;
  TreeGradients gradients;
  std::unique_ptr<Grow> grow;
  std::vector<GradStats> hist;

  SearchFixture(const MultiData& d, config::TrainingParams p) : params(std::move(p)) {
    config = BuilderConfig::from_params(params);
    gradients = plain_gradients(d);
    grow = std::make_unique<Grow>(config, d.index, gradients);
    grow->resize_nodes(1);
    const std::size_t w = d.width;
    for (std::size_t r = 0; r < d.index.n_rows; ++r) {
      for (std::size_t k = 0; k < w; ++k) grow->node_sums[k].add(d.grads[r * w + k]);
    }
    for (std::size_t k = 0; k < w; ++k) {
      grow->node_weights[k] = grow->weight(0, k, grow->node_sums[k].sum_grad, grow->node_sums[k].sum_hess);
    }
    grow->node_scores[0] = grow->score(std::span(grow->node_sums).first(w), std::span(grow->node_weights).first(w));
    hist.resize(grow->pool.cells());
    grow->build_hist(all_rows(d.index.n_rows), hist);
  }
  Candidate feature(std::uint32_t f) const { return grow->evaluate_feature(0, hist, f); }
};

config::TrainingParams with(const std::string& json) { return training::testing::params_from(json); }

TEST(MultiSearch, GainIsRefusedOnlyByTheMeanHessianPerOutput) {
  const MultiData d = from_columns({1, 2}, 2, 1, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 2);
  const struct {
    const char* params;
    std::vector<GradStats> left;
    bool refused;
  } cases[] = {
      {R"({"min_child_weight": 1})", {{-1, 3}, {1, 0}}, false},    // mean 1.5
      {R"({"min_child_weight": 1.6})", {{-1, 3}, {1, 0}}, true},   // mean 1.5 below 1.6
      {R"({"min_child_weight": 0})", {{-1, 0}, {1, 0}}, true},     // mean 0
      {R"({"min_child_weight": 0})", {{-1, 0.5}, {1, 0}}, false},  // mean 0.25
  };
  for (const auto& c : cases) {
    SearchFixture s(d, with(c.params));
    const std::vector<GradStats> right{{2, 2}, {2, 2}};
    const double gain = s.grow->split_gain(0, 0, c.left, right);
    EXPECT_EQ(std::isinf(gain) && gain < 0, c.refused) << c.params;
  }
}

TEST(MultiSearch, AnEmptySearchKeepsTheEmptyCandidate) {
  // Every row has the same gradients: no split improves on the node.
  std::vector<GradPair> grads(8 * 2, GradPair{1.0f, 1.0f});
  const MultiData d = from_columns({1, 2, 3, 4, 5, 6, 7, 8}, 8, 1, grads, 2);
  SearchFixture s(d, with("{}"));
  const Candidate c = s.grow->evaluate(0, s.hist, FeatureSet::owned({0}), std::nullopt, 8);
  EXPECT_EQ(c.loss_chg, 0.0f);
  EXPECT_EQ(c.feature, 0u);
  EXPECT_EQ(c.form, Candidate::Form::BelowAll);
  EXPECT_FALSE(c.default_left);
  EXPECT_TRUE(c.left_sum.empty());
}

TEST(MultiSearch, NumericFeaturesSweepBackwardOnlyWithMissingRows) {
  // Column 0 (no missing cells): rows of value 1 pull one way, rows of 2
  // and 3 the other. Column 1: rows of value 1 and the missing rows pull
  // one way, rows of value 2 the other, so that only the backward sweep
  // (missing rows left) separates them. Column 2 holds one value and the
  // missing rows: its forward candidate (missing rows right) and its
  // backward `BelowAll` candidate split alike, and the forward one, offered
  // first, keeps the tie.
  const std::vector<float> values{1, 1, 5, 1, 1, 5, 2, 2, 5, 2, 2, 5, 3, NAN32, NAN32, 3, NAN32, NAN32};
  const std::vector<GradPair> grads{{-2, 1}, {-1, 1}, {-2, 1}, {-1, 1}, {2, 1}, {1, 1},
                                    {2, 1},  {1, 1},  {2, 1},  {1, 1},  {2, 1}, {1, 1}};
  std::vector<GradPair> g = grads;
  // Rows 4 and 5 (value 3 in column 0, missing in columns 1 and 2) pull
  // with rows 0 and 1.
  g[8] = g[10] = {-2, 1};
  g[9] = g[11] = {-1, 1};
  const MultiData d = from_columns(values, 6, 3, g, 2);
  SearchFixture s(d, with(R"({"min_child_weight": 0})"));
  const Candidate dense = s.feature(0);
  EXPECT_EQ(dense.form, Candidate::Form::Bin);
  EXPECT_FALSE(dense.default_left);
  const Candidate backward = s.feature(1);
  EXPECT_EQ(backward.form, Candidate::Form::Bin);
  EXPECT_EQ(backward.bin, d.index.cuts.cut_ptrs[1]);
  EXPECT_TRUE(backward.default_left);
  EXPECT_EQ(backward.left_sum[0].sum_grad, -8.0);
  EXPECT_EQ(backward.right_sum[0].sum_grad, 4.0);
  const Candidate tie = s.feature(2);
  EXPECT_EQ(tie.form, Candidate::Form::Bin);
  EXPECT_FALSE(tie.default_left);
  EXPECT_EQ(tie.right_sum[0].sum_grad, -4.0);  // the missing rows 4 and 5
}

TEST(MultiSearch, EqualGainsGoToTheLowerFeatureForEveryPoolSize) {
  // Columns 0 and 2 are copies; column 1 is noise.
  const std::size_t n = 20000;
  rng::Rng r(3);
  std::vector<float> values(n * 3);
  std::vector<GradPair> grads(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(r.below(10));
    values[i * 3] = values[i * 3 + 2] = v;
    values[i * 3 + 1] = static_cast<float>(r.below(10));
    grads[i * 2] = {v < 5 ? -1.0f : 1.0f, 1.0f};
    grads[i * 2 + 1] = {static_cast<float>(r.next_f64()) - 0.5f, 1.0f};
  }
  const MultiData d = from_columns(values, n, 3, grads, 2);
  for (std::size_t threads : {1u, 4u}) {
    SearchFixture s(d, with("{}"));
    const Candidate c = in_pool(threads, [&] {
      return s.grow->evaluate(0, s.hist, FeatureSet::owned({0, 1, 2}), std::nullopt, n);
    });
    EXPECT_EQ(c.feature, 0u) << threads;
    EXPECT_EQ(s.feature(2).loss_chg, c.loss_chg);
  }
}

TEST(MultiSearch, CategoricalFeaturesAreOneHotBelowFourAndPartitionedFromFour) {
  const struct {
    std::size_t categories;
    std::size_t max_listed;
  } cases[] = {{3, 1}, {4, 3}, {100, 63}};
  for (const auto& c : cases) {
    const std::size_t n = c.categories * 4;
    std::vector<float> values(n);
    std::vector<GradPair> grads(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t cat = i % c.categories;
      values[i] = static_cast<float>(cat);
      // Category gradients alternate in sign so that no short prefix wins.
      const float g = (cat % 2 == 0 ? 1.0f : -1.0f) * (1.0f + static_cast<float>(cat % 7));
      grads[i * 2] = {g, 1.0f};
      grads[i * 2 + 1] = {0.5f * g, 2.0f};
    }
    const MultiData d = from_columns(values, n, 1, grads, 2, {1});
    SearchFixture s(d, with(R"({"min_child_weight": 0})"));
    const Candidate best = s.feature(0);
    ASSERT_EQ(best.form, Candidate::Form::Categories) << c.categories;
    EXPECT_GT(best.loss_chg, 0.0f);
    EXPECT_LE(best.categories.size(), c.max_listed) << c.categories;
    EXPECT_TRUE(std::is_sorted(best.categories.begin(), best.categories.end()));
    if (c.categories == 100) {
      // 50 categories pull each way: the best split lists the side of 50,
      // too long for a prefix, so the other side's prefix is never longer
      // than 63 either.
      EXPECT_GE(best.categories.size(), 37u);
    }
  }
}

TEST(MultiSearch, APositiveDirectionScoresAViolatingSplitWithTheSharedWeight) {
  // Left rows (value 1) want a larger weight than right rows (value 2).
  const std::vector<GradPair> grads{{-4, 1}, {-4, 1}, {-4, 1}, {-4, 1}, {4, 1}, {4, 1}, {4, 1}, {4, 1}};
  const MultiData d = from_columns({1, 1, 2, 2}, 4, 1, grads, 2);
  SearchFixture up(d, with(R"({"monotone_constraints": [1], "min_child_weight": 0})"));
  const std::vector<GradStats> left{{-8, 2}, {-8, 2}};
  const std::vector<GradStats> right{{8, 2}, {8, 2}};
  const double gain = up.grow->split_gain(0, 1, left, right);
  // Both sides take the weight of the summed sides, 0: the gain is 0.
  EXPECT_EQ(gain, 0.0);
  EXPECT_EQ(up.grow->shared_weight(0, 0, left[0], right[0]), 0.0f);
  const double free_gain = up.grow->split_gain(0, 0, left, right);
  EXPECT_GT(free_gain, 0.0);
}

TEST(MultiSearch, HistogramsDoNotDependOnTheWalkOrThePoolSize) {
  // Without missing cells the index has dense columns, walked by feature
  // in parallel; with them, rows are walked by runs of features.
  for (double missing : {0.0, 0.1}) {
    const MultiData d = multi_data(20000, 6, 0, missing, 3, 11);
    ASSERT_EQ(d.index.columns.kind == data::ColumnKind::Dense, missing == 0.0);
    SearchFixture s(d, with("{}"));
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < 20000; r += 3) rows.push_back(r);
    rows.resize(rows.size() + 10000, 0);
    std::iota(rows.end() - 10000, rows.end(), 10000u);  // a second, contiguous run
    std::vector<GradStats> serial(s.grow->pool.cells());
    std::vector<GradStats> parallel(s.grow->pool.cells());
    in_pool(1, [&] { s.grow->build_hist(rows, serial); });
    in_pool(4, [&] { s.grow->build_hist(rows, parallel); });
    EXPECT_EQ(serial, parallel) << missing;
  }
}

// Nodes reached from the root: its count and whether node 0 split.
std::size_t reachable(const RegTree& t) { return shape(t).leaves * 2 - 1; }

TEST(MultiGrowth, TheQueueRulesBoundTheTree) {
  const MultiData d = multi_data(600, 4, 0, 0.0, 2, 5);
  const struct {
    const char* params;
    std::size_t nodes;
    std::size_t max_depth;
  } cases[] = {
      {R"({"max_depth": 1})", 3, 1},
      {R"({"max_leaves": 1})", 1, 0},
      {R"({"max_depth": 6, "max_leaves": 3})", 5, 2},
      {R"({"gamma": 1e9})", 1, 0},
      {R"({"grow_policy": "lossguide", "max_leaves": 5, "max_depth": 0})", 9, 4},
  };
  for (const auto& c : cases) {
    const GrownTree g = grow_multi(with(c.params), d);
    EXPECT_EQ(g.tree.num_nodes(), c.nodes) << c.params;
    EXPECT_EQ(reachable(g.tree), c.nodes) << c.params;
    EXPECT_LE(shape(g.tree).depth, c.max_depth) << c.params;
    // Every leaf is filed once, in node order, with its rows; the rows of
    // all leaves are the tree's rows.
    std::size_t rows = 0;
    for (std::size_t i = 0; i < g.leaves.size(); ++i) {
      EXPECT_TRUE(g.tree.nodes[g.leaves[i].node_id].is_leaf());
      if (i > 0) {
        EXPECT_LT(g.leaves[i - 1].node_id, g.leaves[i].node_id);
      }
      rows += g.leaves[i].rows.size();
    }
    EXPECT_EQ(rows, 600u) << c.params;
    EXPECT_EQ(g.leaves.size(), shape(g.tree).leaves);
    EXPECT_EQ(g.tree.size_leaf_vector, 2u);
    EXPECT_EQ(g.tree.leaf_vectors.size(), g.tree.num_nodes() * 2);
  }
  // max_leaves 3, depth-wise: the depth-1 child with the smaller key is
  // split, its children are leaves.
  const GrownTree three = grow_multi(with(R"({"max_leaves": 3})"), d);
  EXPECT_FALSE(three.tree.nodes[1].is_leaf());
  EXPECT_TRUE(three.tree.nodes[2].is_leaf());
}

TEST(MultiGrowth, LeafVectorsAreTheUnscaledWeightsOfTheLeafRows) {
  const MultiData d = multi_data(800, 4, 0, 0.1, 3, 9);
  const config::TrainingParams p = with(R"({"lambda": 2, "max_depth": 3})");
  const GrownTree g = grow_multi(p, d);
  for (const LeafRows& leaf : g.leaves) {
    for (std::size_t k = 0; k < 3; ++k) {
      GradStats s;
      for (std::uint32_t r : leaf.rows) s.add(d.grads[r * 3 + k]);
      EXPECT_EQ(g.tree.leaf_vectors[leaf.node_id * 3 + k], static_cast<float>(-s.sum_grad / (s.sum_hess + 2.0)));
    }
    EXPECT_EQ(g.tree.nodes[leaf.node_id].leaf_value, 0.0f);
  }
  for (std::size_t i = 0; i < g.tree.num_nodes(); ++i) {
    if (g.tree.nodes[i].is_leaf()) continue;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(g.tree.leaf_vectors[i * 3 + k], 0.0f);
  }
}

TEST(MultiGrowth, LeafGradientsWiderThanTheSplitGradientsFormTheLeaves) {
  const MultiData d = multi_data(500, 4, 0, 0.0, 3, 13);
  // The split sees one output: the sum of the three.
  std::vector<GradPair> split(500);
  for (std::size_t r = 0; r < 500; ++r) {
    for (std::size_t k = 0; k < 3; ++k) {
      split[r].grad += d.grads[r * 3 + k].grad;
      split[r].hess += d.grads[r * 3 + k].hess;
    }
  }
  TreeGradients g;
  g.split = split;
  g.split_width = 1;
  g.leaf = std::span<const GradPair>(d.grads);
  g.leaf_width = 3;
  const GrownTree t = grow_multi(with(R"({"max_depth": 2})"), d, 1, nullptr, &g);
  ASSERT_GT(t.leaves.size(), 1u);
  EXPECT_EQ(t.tree.size_leaf_vector, 3u);
  for (const LeafRows& leaf : t.leaves) {
    for (std::size_t k = 0; k < 3; ++k) {
      GradStats s;
      for (std::uint32_t r : leaf.rows) s.add(d.grads[r * 3 + k]);
      EXPECT_EQ(t.tree.leaf_vectors[leaf.node_id * 3 + k], static_cast<float>(-s.sum_grad / (s.sum_hess + 1.0)));
    }
  }
}

TEST(MultiGrowth, CategoricalSplitsListTheirCategoriesInTheTreesLeftChild) {
  const MultiData d = multi_data(900, 3, 2, 0.05, 2, 17);
  const GrownTree g = grow_multi(with(R"({"max_depth": 3})"), d);
  bool seen = false;
  for (std::size_t i = 0; i < g.tree.num_nodes(); ++i) {
    const Node& n = g.tree.nodes[i];
    if (n.is_leaf() || !n.is_categorical) continue;
    seen = true;
    // The rows of the tree's left subtree hold exactly the listed
    // categories (or are missing with a left default).
    const std::span<const std::uint32_t> listed(g.tree.categories.data() + n.cat_begin, n.cat_end - n.cat_begin);
    for (const LeafRows& leaf : g.leaves) {
      std::size_t id = leaf.node_id;
      // Walk up to the child of node i, if the leaf lies below it.
      std::optional<bool> left_of_i;
      while (id != 0) {
        std::size_t parent = 0;
        while (g.tree.nodes[parent].left != static_cast<std::int32_t>(id) &&
               g.tree.nodes[parent].right != static_cast<std::int32_t>(id)) {
          ++parent;
        }
        if (parent == i) left_of_i = g.tree.nodes[parent].left == static_cast<std::int32_t>(id);
        id = parent;
      }
      if (!left_of_i) continue;
      for (std::uint32_t r : leaf.rows) {
        const float v = d.matrix.get(r, n.split_feature).value_or(NAN32);
        const bool goes_left = std::isnan(v) ? n.default_left : in_category_set(listed, v);
        EXPECT_EQ(goes_left, *left_of_i);
      }
    }
  }
  EXPECT_TRUE(seen);
}

TEST(MultiGrowth, InteractionConstraintsHoldOnEveryPath) {
  const MultiData d = multi_data(2000, 4, 0, 0.05, 2, 31);
  const GrownTree g = grow_multi(with(R"({"max_depth": 5, "interaction_constraints": [[0, 1], [2, 3]]})"), d);
  ASSERT_GT(shape(g.tree).depth, 2u);
  // Every path from the root uses the features of one group only.
  std::vector<std::pair<std::size_t, int>> stack{{0, -1}};  // (node, group of the path or -1)
  while (!stack.empty()) {
    const auto [id, group] = stack.back();
    stack.pop_back();
    const Node& n = g.tree.nodes[id];
    if (n.is_leaf()) continue;
    const int own = n.split_feature < 2 ? 0 : 1;
    EXPECT_TRUE(group == -1 || group == own) << "node " << id;
    stack.emplace_back(static_cast<std::size_t>(n.left), own);
    stack.emplace_back(static_cast<std::size_t>(n.right), own);
  }
}

TEST(MultiGrowth, LiveHistogramsStayWithinTheirBound) {
  const MultiData d = multi_data(3000, 6, 1, 0.05, 3, 21);
  const struct {
    const char* params;
    std::size_t bound;
  } cases[] = {
      {R"({"max_depth": 6})", 32},
      {R"({"max_depth": 3})", 8},
      {R"({"grow_policy": "lossguide", "max_leaves": 16, "max_depth": 0})", 16},
      {R"({"max_depth": 0, "max_leaves": 12})", 12},
  };
  for (const auto& c : cases) {
    for (std::size_t threads : {1u, 4u}) {
      MultiGrowthProbe stats;
      const GrownTree g = grow_multi(with(c.params), d, threads, &stats);
      EXPECT_GT(g.tree.num_nodes(), 7u) << c.params;
      EXPECT_LE(stats.peak_histograms, c.bound) << c.params << " " << threads;
      EXPECT_GE(stats.peak_histograms, 2u);
    }
  }
}

TEST(MultiGrowth, DepthWiseTreesDoNotDependOnTheBatchSize) {
  // With gamma some nodes of every level are refused; a batch that holds
  // only refused nodes must not end growth while deeper nodes wait.
  const MultiData d = multi_data(4000, 5, 1, 0.05, 2, 29);
  for (const char* params :
       {R"({"max_depth": 0, "max_leaves": 0, "gamma": 40})", R"({"max_depth": 7, "gamma": 20})",
        R"({"max_depth": 0, "max_leaves": 40, "gamma": 5})"}) {
    MultiGrowthProbe whole;
    const GrownTree reference = grow_multi(with(params), d, 1, &whole);
    EXPECT_GT(shape(reference.tree).depth, 4u) << params;
    for (std::size_t batch : {1u, 2u, 3u}) {
      MultiGrowthProbe small;
      small.max_batch = batch;
      const GrownTree g = grow_multi(with(params), d, 1, &small);
      EXPECT_TRUE(g.tree == reference.tree) << params << " batch " << batch;
      EXPECT_TRUE(g.leaves == reference.leaves) << params << " batch " << batch;
    }
  }
}

TEST(MultiGrowth, TreesDoNotDependOnThePoolSize) {
  const MultiData d = multi_data(20000, 6, 2, 0.1, 3, 23);
  for (const char* params :
       {R"({"max_depth": 5, "colsample_bynode": 0.7})", R"({"grow_policy": "lossguide", "max_leaves": 20})"}) {
    const GrownTree one = grow_multi(with(params), d, 1);
    const GrownTree four = grow_multi(with(params), d, 4);
    EXPECT_TRUE(one.tree == four.tree) << params;
    EXPECT_TRUE(one.leaves == four.leaves) << params;
    EXPECT_GT(one.tree.num_nodes(), 15u);
  }
}

TEST(MultiTraining, ACustomLossWithASplitFunctionFormsLeavesFromItsFullGradient) {
  objective::CustomLoss::Parts parts;
  parts.name = "two_way";
  parts.n_outputs = 2;
  parts.gradient = [](std::span<const float> predictions, std::span<const float> labels, objective::Weights,
                      std::span<GradPair> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = GradPair{predictions[i] - labels[i / 2], i % 2 == 0 ? 1.0f : 2.0f};
    }
  };
  std::size_t calls = 0;
  parts.split = [&calls](std::size_t, std::span<const GradPair> pairs) {
    ++calls;
    objective::SplitGradient s;
    s.width = 1;
    s.pairs.resize(pairs.size() / 2);
    for (std::size_t r = 0; r < s.pairs.size(); ++r) {
      s.pairs[r] = GradPair{pairs[2 * r].grad + pairs[2 * r + 1].grad, 1.0f};
    }
    return std::optional<objective::SplitGradient>(std::move(s));
  };
  config::TrainingParams p = with(R"({"multi_strategy": "multi_output_tree", "eta": 1, "max_depth": 2})");
  p.objective = objective::Objective::custom(std::make_shared<const objective::CustomLoss>(parts));
  const data::DMatrix m = training::testing::make_data(training::testing::Task::Regression, 300, 4, 3);
  const model::BoostedModel model = training::Trainer(p, m, 1).train().model;
  EXPECT_EQ(calls, 1u);
  ASSERT_EQ(model.trees().size(), 1u);
  const RegTree& t = model.trees()[0];
  EXPECT_EQ(t.size_leaf_vector, 2u);
  const auto leaves = model.predict_leaf(m).values;
  const auto labels = *m.labels();
  for (std::size_t i = 0; i < t.num_nodes(); ++i) {
    if (!t.nodes[i].is_leaf()) continue;
    GradStats s[2];
    for (std::size_t r = 0; r < 300; ++r) {
      if (leaves[r] != i) continue;
      for (std::size_t k = 0; k < 2; ++k) s[k].add(GradPair{0.0f - labels[r], k == 0 ? 1.0f : 2.0f});
    }
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(t.leaf_vectors[i * 2 + k], static_cast<float>(-s[k].sum_grad / (s[k].sum_hess + 1.0))) << i;
    }
  }
  // Monotone constraints cannot meet reduced split gradients.
  config::TrainingParams q = p;
  q.monotone_constraints = {config::Monotone::Increasing};
  EXPECT_EQ(training::testing::error_of([&] { (void)training::Trainer(q, m, 1).train(); }),
            "invalid parameter `monotone_constraints`: monotone constraints are not supported with reduced split "
            "gradients");
}

}  // namespace
}  // namespace velmarind::tree::testing
