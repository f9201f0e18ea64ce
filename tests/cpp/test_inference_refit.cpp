// Honest refit on hand-built Boulevard models and Boulevard EBMs whose
// refitted leaves follow by hand: the averaging of single-slot rounds and
// its final scale, the offsets of parallel slots, covers counted on the new
// rows, centred EBM term trees carried from stage to stage, row sampling,
// the refusals, and results that do not depend on the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/refit.h"
#include "test_model_support.h"

namespace velmarind::inference::refit {
namespace {

using model::BoostedModel;
using model::testing::error_of;
using model::testing::in_pool;

// A stump on `feature` at 0.5: node 1 takes values below it, node 2 the
// others.
tree::RegTree stump(std::uint32_t feature, float left = 0.25f, float right = -0.25f) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 9.0f);
  t.expand(0, tree::NodeSplit{feature, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, left, 9.0f, right,
           9.0f);
  return t;
}

BoostedModel boulevard_model(std::vector<tree::RegTree> trees, model::BoulevardInfo info, std::size_t slots = 1,
                             float base_score = 0.5f) {
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {base_score};
  m.num_parallel_tree = slots;
  m.boulevard = info;
  m.trees_mut() = std::move(trees);
  return m;
}

model::BoulevardInfo settings(double learning_rate) {
  model::BoulevardInfo b;
  b.learning_rate = learning_rate;
  b.intercept_from_labels = true;
  return b;
}

// Rows of two features with one label each.
data::DMatrix values(const std::vector<float>& x, const std::vector<float>& y) {
  return data::DMatrix::from_dense_vec(x, y.size(), 2).with_label_matrix(y, 1);
}

// Four rows: x0 = 0, 0, 1, 1 and labels 1, 3, 5, 7 (mean 4).
data::DMatrix four_rows() { return values({0, 0, 0, 1, 1, 0, 1, 1}, {1, 3, 5, 7}); }

std::vector<float> leaves_of(const tree::RegTree& t) { return {t.nodes[1].leaf_value, t.nodes[2].leaf_value}; }

TEST(HonestRefit, SingleSlotRoundsAverageAndScaleByLearningRatePlusOneOverRounds) {
  // Targets y - 4 = (-3, -1, 1, 3). Round 0: leaves (-2, 2). Round 1
  // against 0.25 x (-2, 2): (-1.5, 1.5). Round 2 against 0.25 / 2 x (-3.5,
  // 3.5): (-1.5625, 1.5625). Then every leaf times f32(1.25 / 3).
  const BoostedModel m = boulevard_model({stump(0), stump(0), stump(0)}, settings(0.25));
  const BoostedModel r = honest_refit(m, four_rows());
  const float scale = static_cast<float>(1.25 / 3.0);
  const std::vector<std::vector<float>> raw = {{-2.0f, 2.0f}, {-1.5f, 1.5f}, {-1.5625f, 1.5625f}};
  ASSERT_EQ(r.trees().size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(leaves_of(r.trees()[t]), (std::vector<float>{scale * raw[t][0], scale * raw[t][1]})) << t;
    EXPECT_EQ(r.trees()[t].nodes[0].leaf_value, 0.0f);  // internal nodes untouched
  }
  EXPECT_EQ(r.base_score, std::vector<float>{4.0f});
}

TEST(HonestRefit, DropoutScalesByItsShare) {
  // One round: nothing to drop yet, leaves (-2, 2), then times
  // f32(0.25 x (1 - 0.5) + 1).
  model::BoulevardInfo b = settings(0.25);
  b.dropout = 0.5;
  const BoostedModel r = honest_refit(boulevard_model({stump(0)}, b), four_rows());
  EXPECT_EQ(leaves_of(r.trees()[0]), (std::vector<float>{-2.0f * 1.125f, 2.0f * 1.125f}));
}

TEST(HonestRefit, ParallelSlotsSeeOnlyTheSlotsBeforeThem) {
  // Two slots, two rounds. Slot 0 is always fitted against 0: leaves
  // (-2, 2). Slot 1 in round 0 against slot 0's fresh predictions
  // (-2, -2, 2, 2), in round 1 against (1 / 1) x slot 0's accumulator, the
  // same; both clamped when a truncation is set. The scale is 1 / 2.
  struct Case {
    std::optional<double> truncation;
    std::vector<float> slot1;
  };
  const Case cases[] = {
      {std::nullopt, {0.0f, 0.0f}},  // targets (-1, 1, -1, 1)
      {1.5, {-0.25f, 0.25f}},        // offsets +-1.5: targets (-1.5, 0.5, -0.5, 1.5)
      {5.0, {0.0f, 0.0f}},           // a truncation above the offsets changes nothing
  };
  for (const Case& c : cases) {
    model::BoulevardInfo b = settings(0.25);
    b.truncation = c.truncation;
    const BoostedModel r =
        honest_refit(boulevard_model({stump(0), stump(0), stump(0), stump(0)}, b, 2), four_rows());
    for (std::size_t round = 0; round < 2; ++round) {
      EXPECT_EQ(leaves_of(r.trees()[2 * round]), (std::vector<float>{-1.0f, 1.0f})) << round;
      EXPECT_EQ(leaves_of(r.trees()[2 * round + 1]), c.slot1) << round;
    }
  }
}

TEST(HonestRefit, CoversCountTheNewRows) {
  // Depth two on feature 0 then feature 1; rows (0,0), (0,1), (0,1), (1,1)
  // and one leaf (x0 >= 0.5, x1 < 0.5) that no row reaches.
  tree::RegTree t = tree::RegTree::with_root(0.0f, 0.0f);
  const auto [l, r] =
      t.expand(0, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, 0, 0, 0, 0);
  t.expand(l, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, 0, 0, 0, 0);
  t.expand(r, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, 7, 0, 0, 0);
  const BoostedModel m = boulevard_model({t}, settings(1.0));
  const BoostedModel out = honest_refit(m, values({0, 0, 0, 1, 0, 1, 1, 1}, {2, 4, 6, 8}));
  std::vector<float> covers;
  for (const tree::Node& n : out.trees()[0].nodes) covers.push_back(n.sum_hess);
  // Nodes: 0 root, 1 and 2 its children, 3 and 4 under 1, 5 and 6 under 2.
  EXPECT_EQ(covers, (std::vector<float>{4, 3, 1, 1, 2, 0, 1}));
  // The unreached leaf gets 0 (reg_lambda 0); one round scales by 2.
  EXPECT_EQ(out.trees()[0].nodes[5].leaf_value, 0.0f);
  EXPECT_EQ(out.trees()[0].nodes[4].leaf_value, 2.0f * 0.0f);  // labels 4, 6 around mean 5
  EXPECT_EQ(out.trees()[0].nodes[3].leaf_value, 2.0f * -3.0f);
  EXPECT_EQ(out.trees()[0].nodes[6].leaf_value, 2.0f * 3.0f);
}

TEST(HonestRefit, InterceptFromLabelsOrKept) {
  model::BoulevardInfo b = settings(1.0);
  const data::DMatrix d = values({0, 0, 1, 0, 1, 0}, {0.1f, 0.2f, 0.4f});
  const double mean = (static_cast<double>(0.1f) + static_cast<double>(0.2f) + static_cast<double>(0.4f)) / 3.0;
  EXPECT_EQ(honest_refit(boulevard_model({stump(0)}, b), d).base_score,
            std::vector<float>{static_cast<float>(mean)});
  b.intercept_from_labels = false;
  const BoostedModel kept = honest_refit(boulevard_model({stump(0)}, b, 1, 0.5f), d);
  EXPECT_EQ(kept.base_score, std::vector<float>{0.5f});
  // Leaves against the kept intercept 0.5: (0.1 - 0.5) and the mean of
  // (0.2, 0.4) less 0.5, both times 2.
  EXPECT_EQ(kept.trees()[0].nodes[1].leaf_value, static_cast<float>(static_cast<double>(0.1f) - 0.5) * 2.0f);
}

TEST(HonestRefit, RefusalsInOrder) {
  BoostedModel plain = boulevard_model({stump(0)}, settings(1.0));
  plain.boulevard.reset();
  const BoostedModel m = boulevard_model({stump(0)}, settings(1.0));
  BoostedModel big = boulevard_model({stump(0)}, settings(1.0));
  const data::DMatrix good = four_rows();
  const data::DMatrix no_rows =
      data::DMatrix::make(0, 2, data::DenseStorage(std::make_shared<data::DenseValues>()));
  const data::DMatrix three_cols = data::DMatrix::from_dense_vec(std::vector<float>(6, 0.0f), 2, 3)
                                       .with_label_matrix(std::vector<float>{1, 2}, 1);
  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec(std::vector<float>(4, 0.0f), 2, 2);
  const data::DMatrix two_labels = data::DMatrix(unlabelled).with_label_matrix(std::vector<float>(4, 1.0f), 2);
  const data::DMatrix weighted = four_rows().with_weights(std::vector<float>{1, 1, 2, 1});
  const data::DMatrix margins = four_rows().with_base_margin(std::vector<float>(4, 0.0f));
  // Labels far apart overflow f32 once one round scales the leaves by 2.
  const data::DMatrix huge = values({0, 0, 1, 0}, {-3e38f, 3e38f});
  struct Case {
    const BoostedModel* model;
    const data::DMatrix* data;
    const char* error;
  };
  const Case cases[] = {
      {&plain, &no_rows,
       "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard` (or `booster = "
       "ebm` "
       "with `ebm_boulevard`)"},
      {&m, &no_rows, "empty dataset: values"},
      {&m, &three_cols, "dimension mismatch: values (expected 2, got 3)"},
      {&m, &unlabelled, "invalid values: needs labels"},
      {&m, &two_labels, "invalid values: needs one label column"},
      {&m, &weighted,
       "invalid values: row weights other than 1 are not supported: Boulevard inference assumes equal noise per "
       "row"},
      {&m, &margins, "invalid values: base margins are not supported by Boulevard inference"},
      {&big, &huge, "invalid values: the refitted leaves overflow f32"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { (void)honest_refit(*c.model, *c.data); }), c.error);
}

TEST(HonestRefit, LeavesTheInputUnchanged) {
  const BoostedModel m = boulevard_model({stump(0), stump(1), stump(0)}, settings(0.5));
  const BoostedModel before = m;
  const data::DMatrix d = four_rows();
  const std::vector<float> predicted = m.predict(d, model::Iterations::model_default()).values;
  const BoostedModel r = honest_refit(m, d);
  EXPECT_EQ(m.trees(), before.trees());
  EXPECT_EQ(m.base_score, before.base_score);
  EXPECT_EQ(m.predict(d, model::Iterations::model_default()).values, predicted);
  // The copy predicts with its new leaves (its compact forest is rebuilt).
  EXPECT_NE(r.predict(d, model::Iterations::model_default()).values, predicted);
}

TEST(RowSample, DrawsAsSpecified) {
  // subsample >= 1: every row, no draw.
  rng::Rng a(3);
  EXPECT_EQ(row_sample(5, a, 1.0), std::vector<std::uint8_t>(5, 1));
  EXPECT_EQ(a.next_u64(), rng::Rng(3).next_u64());
  // Each row in order with one uniform draw.
  rng::Rng b(4);
  rng::Rng mirror(4);
  const std::vector<std::uint8_t> half = row_sample(200, b, 0.5);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(half[i], mirror.next_f64() < 0.5 ? 1 : 0) << i;
  // Nothing drawn in: one row chosen uniformly after the row draws.
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    rng::Rng c(seed);
    rng::Rng replay(seed);
    const std::vector<std::uint8_t> one = row_sample(7, c, 1e-300);
    for (int i = 0; i < 7; ++i) (void)replay.next_u64();
    std::vector<std::uint8_t> expected(7, 0);
    expected[replay.below(7)] = 1;
    EXPECT_EQ(one, expected) << seed;
  }
}

TEST(HonestRefit, TinySubsamplesRefitEachTreeOnOneRow) {
  model::BoulevardInfo b = settings(1.0);
  b.subsample = 1e-300;
  const BoostedModel r = honest_refit(boulevard_model({stump(0)}, b), four_rows());
  // One of the four rows decides its leaf (target y - 4, times 2); the
  // other leaf keeps 0.
  const std::vector<float> l = leaves_of(r.trees()[0]);
  const bool left = l[0] != 0.0f;
  EXPECT_NE(left, l[1] != 0.0f);
  const float v = left ? l[0] : l[1];
  EXPECT_TRUE(v == -6.0f || v == -2.0f || v == 2.0f || v == 6.0f) << v;
}

// --- Boulevard EBMs -------------------------------------------------------

model::EbmBoulevard ebm_settings(double learning_rate, double reg_lambda = 0.0) {
  model::EbmBoulevard e;
  e.learning_rate = learning_rate;
  e.reg_lambda = reg_lambda;
  return e;
}

BoostedModel ebm_model(std::vector<std::vector<std::uint32_t>> terms, std::vector<std::uint32_t> tree_terms,
                       std::vector<tree::RegTree> trees, model::EbmBoulevard settings) {
  BoostedModel m;
  m.n_features = 2;
  model::EbmInfo e;
  e.terms = std::move(terms);
  e.tree_terms = std::move(tree_terms);
  e.term_means.assign(e.terms.size(), 0.0);
  e.boulevard = settings;
  m.ebm = std::move(e);
  m.trees_mut() = std::move(trees);
  return m;
}

// Rows (0,0), (0,1), (1,1) with labels 1, 2, 6 (mean 3).
data::DMatrix three_rows() { return values({0, 0, 0, 1, 1, 1}, {1, 2, 6}); }

TEST(HonestRefitEbm, TermTreesOfARoundShareBaseAndOffset) {
  // Round 0, targets (-2, -1, 3): term 0 (x0) leaves (-1.5, 3); term 1 (x1)
  // against the same targets (-2, 1), not against term 0's residual.
  // Round 1 against 1 x (-3.5, -0.5, 4): targets (1.5, -0.5, -1), leaves
  // (0.5, -1) and (1.5, -0.75). The scale is (1 + 1) / 2.
  const BoostedModel m =
      ebm_model({{0}, {1}}, {0, 1, 0, 1}, {stump(0), stump(1), stump(0), stump(1)}, ebm_settings(1.0));
  const BoostedModel r = honest_refit(m, three_rows());
  const std::vector<std::vector<float>> expected = {{-1.5f, 3.0f}, {-2.0f, 1.0f}, {0.5f, -1.0f}, {1.5f, -0.75f}};
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(leaves_of(r.trees()[t]), expected[t]) << t;
  EXPECT_EQ(r.base_score, std::vector<float>{3.0f});
  EXPECT_EQ(r.ebm->term_means, r.ebm->term_means_on(r.trees(), three_rows()));
  EXPECT_EQ(r.ebm->term_means, (std::vector<double>{0.0, 0.0}));
}

TEST(HonestRefitEbm, APairStageStartsFromTheMainStage) {
  // The main stage as above leaves the base 3 + (-1.5, -0.75, 2.25); the
  // pair tree (on x0) is refitted against y - base = (-0.5, -0.25, 0.75):
  // leaves (-0.375, 0.75), centred already, times (1 + 1) / 1.
  const BoostedModel m = ebm_model({{0}, {1}, {0, 1}}, {0, 1, 0, 1, 2},
                                   {stump(0), stump(1), stump(0), stump(1), stump(0)}, ebm_settings(1.0));
  const BoostedModel r = honest_refit(m, three_rows());
  EXPECT_EQ(leaves_of(r.trees()[4]), (std::vector<float>{-0.75f, 1.5f}));
  EXPECT_EQ(r.ebm->term_means.size(), 3u);
}

TEST(HonestRefitEbm, TermTreesAreCentredOverTheRows) {
  // With reg_lambda 1 the raw leaf means no longer average to zero over
  // the rows: each tree is shifted to do so.
  const BoostedModel m = ebm_model({{0}, {1}, {0, 1}}, {0, 1, 0, 1, 0, 1, 2, 2},
                                   {stump(0), stump(1), stump(0), stump(1), stump(0), stump(1), stump(1), stump(0)},
                                   ebm_settings(0.5, 1.0));
  const data::DMatrix d = values({0, 0, 0, 1, 1, 1, 0, 1, 1, 0}, {1, 2, 6, 3, 0.5f});
  const BoostedModel r = honest_refit(m, d);
  const model::LeafIndices leaves = r.predict_leaf(d);
  for (std::size_t t = 0; t < r.trees().size(); ++t) {
    double sum = 0.0;
    bool nonzero = false;
    for (std::size_t i = 0; i < 5; ++i) {
      const float v = r.trees()[t].nodes[leaves.values[i * r.trees().size() + t]].leaf_value;
      sum += v;
      nonzero = nonzero || v != 0.0f;
    }
    EXPECT_NEAR(sum / 5.0, 0.0, 1e-6) << t;
    EXPECT_TRUE(nonzero) << t;
  }
}

TEST(HonestRefitEbm, InconsistentStagesAreRefused) {
  // A pair listed before a main term.
  const BoostedModel m = ebm_model({{0, 1}, {0}}, {0, 1}, {stump(0), stump(0)}, ebm_settings(1.0));
  EXPECT_EQ(error_of([&] { (void)honest_refit(m, three_rows()); }),
            "model format error: invalid EBM record: a Boulevard EBM lists its main terms before its pairs");
  // An EBM without Boulevard settings is no Boulevard fit.
  BoostedModel classic = ebm_model({{0}}, {0}, {stump(0)}, ebm_settings(1.0));
  classic.ebm->boulevard.reset();
  EXPECT_NE(error_of([&] { (void)honest_refit(classic, three_rows()); }).find("not a Boulevard fit"),
            std::string::npos);
}

TEST(HonestRefit, ResultsDoNotDependOnThePoolSize) {
  // Enough rows for the parallel offsets and leaf prediction; dropout and
  // subsampling draw from the round generators.
  rng::Rng g(11);
  const std::size_t n = 10000;
  std::vector<float> x(2 * n), y(n);
  for (float& v : x) v = static_cast<float>(g.next_f64());
  for (std::size_t i = 0; i < n; ++i) y[i] = x[2 * i] * 3.0f - x[2 * i + 1] + static_cast<float>(g.next_f64());
  const data::DMatrix d = values(x, y);
  model::BoulevardInfo b = settings(0.7);
  b.subsample = 0.6;
  b.dropout = 0.3;
  b.reg_lambda = 0.5;
  b.truncation = 1.0;
  b.seed = 99;
  std::vector<tree::RegTree> trees;
  for (int t = 0; t < 12; ++t) trees.push_back(stump(t % 2));
  const BoostedModel single = boulevard_model(trees, b);
  const BoostedModel slots = boulevard_model(trees, b, 3);
  const BoostedModel ebm =
      ebm_model({{0}, {1}}, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, trees, ebm_settings(0.5, 0.5));
  for (const BoostedModel* m : {&single, &slots, &ebm}) {
    const BoostedModel one = in_pool(1, [&] { return honest_refit(*m, d); });
    const BoostedModel four = in_pool(4, [&] { return honest_refit(*m, d); });
    EXPECT_EQ(one.trees(), four.trees());
    EXPECT_EQ(one.base_score, four.base_score);
  }
}

}  // namespace
}  // namespace velmarind::inference::refit
