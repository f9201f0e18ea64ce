// The ranking metrics "ndcg", "map" and "pre": group values, cutoffs, ties,
// group weights, unreadable inputs, names and the label check, and scores
// that do not depend on the pool size.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metric/ranking.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using testing::error_text;
using testing::in_pool;
using testing::info_of;
using testing::NaN;
using testing::same_value;
using testing::weights_of;

// Builds a ranking metric of `kind` with one output; k = 0 means no `@` cutoff.
std::unique_ptr<Metric> ranking_metric(MetricKind kind, std::uint64_t k = 0) {
  return build(EvalMetric::ranking(kind, k), 1);
}

constexpr float fNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MetricRanking, GroupValues) {
  // two_groups splits rows into [0, 2) and [2, 4), and skipping adds an empty group [2, 2).
  // not_from_zero starts at 1, yet its expected 1.0 is what all four rows would score as one
  // group, with row 0 first among the tied predictions.
  const data::GroupInfo two_groups{{0, 2, 4}}, skipping{{0, 2, 2, 4}}, not_from_zero{{1, 4}};
  const std::vector<float> half_weights = {1, 1, 1, 1};
  // In the ndcg case, predictions 0.9, 0.5, 0.1 rank labels 2, 0, 3, so the DCG is (2^2 - 1)/log2
  // 2 + 0 + (2^3 - 1)/log2 4 = 6.5, against an ideal of 7 + 3/log2 3. In the map case, rows ranked
  // 1, 2, 0 hit relevant rows at positions 2 and 3, so (1/2 + 2/3)/2 = 7/12. In the pre weighting
  // case, pre@1 gives group 0 a hit with weight 3 and group 1 a miss with weight 1, so the score
  // is 3/4.
  const struct {
    const char* what;
    MetricKind kind;
    std::uint64_t k;
    std::vector<float> preds, labels;
    const data::GroupInfo* groups;
    std::vector<float> weights;  // empty: none
    double want;
  } cases[] = {
      {"ndcg", MetricKind::Ndcg, 0, {0.1f, 0.9f, 0.5f}, {3, 2, 0}, nullptr, {}, 6.5 / (7 + 3 / std::log2(3.0))},
      {"ndcg@1", MetricKind::Ndcg, 1, {0.1f, 0.9f, 0.5f}, {3, 2, 0}, nullptr, {}, 3.0 / 7.0},
      {"ndcg does not truncate labels",
       MetricKind::Ndcg,
       0,
       {0.9f, 0.1f},
       {1, 2.5f},
       nullptr,
       {},
       (1 + (std::exp2(2.5) - 1) / std::log2(3.0)) / ((std::exp2(2.5) - 1) + 1 / std::log2(3.0))},
      {"ndcg: equal predictions rank in row order",
       MetricKind::Ndcg,
       0,
       {0.5f, 0.5f},
       {0, 1},
       nullptr,
       {},
       1 / std::log2(3.0)},
      {"ndcg: a perfect group and one without relevant rows",
       MetricKind::Ndcg,
       0,
       {1, 0, 1, 0},
       {1, 0, 0, 0},
       &two_groups,
       {},
       0.5},
      {"map", MetricKind::Map, 0, {0.2f, 0.9f, 0.5f}, {1, 0, 1}, nullptr, {}, 7.0 / 12.0},
      {"map@2 divides by all relevant rows",
       MetricKind::Map,
       2,
       {0.9f, 0.8f, 0.7f, 0.1f},
       {1, 0, 1, 1},
       nullptr,
       {},
       1.0 / 3.0},
      {"map: no relevant rows scores 0 and counts",
       MetricKind::Map,
       0,
       {1, 0, 1, 0},
       {1, 0, 0, 0},
       &two_groups,
       {},
       0.5},
      {"pre@2", MetricKind::Pre, 2, {0.9f, 0.8f, 0.7f}, {1, 0, 1}, nullptr, {}, 0.5},
      {"pre: 32 positions cover a group of 10",
       MetricKind::Pre,
       0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
       nullptr,
       {},
       0.3},
      {"pre: labels within 1e-6 of 1, capped",
       MetricKind::Pre,
       2,
       {1, 2},
       {1.0000005f, 1.0000005f},
       nullptr,
       {},
       1.0},
      {"pre: a label of 2", MetricKind::Pre, 2, {1, 2}, {2, 1}, nullptr, {}, NaN},
      {"pre: a NaN label", MetricKind::Pre, 2, {1, 2}, {fNaN, 1}, nullptr, {}, NaN},
      {"a group whose first weight is 0 is left out",
       MetricKind::Ndcg,
       0,
       {1, 0, 1, 0},
       {1, 0, 0, 1},
       &two_groups,
       {0, 5, 2, 9},
       1 / std::log2(3.0)},
      {"pre weights the group's sum",
       MetricKind::Pre,
       1,
       {1, 0, 1, 0},
       {1, 0, 0, 1},
       &two_groups,
       {3, 0, 1, 0},
       0.75},
      {"every group weighted 0", MetricKind::Map, 0, {1, 0}, {1, 0}, nullptr, {0, 1}, 0.0},
      {"empty groups are skipped", MetricKind::Map, 0, {1, 0, 1, 0}, {1, 0, 0, 0}, &skipping, {}, 0.5},
      {"offsets not from 0: one group", MetricKind::Map, 0, {1, 0, 1, 0}, {1, 0, 0, 0}, &not_from_zero, {}, 1.0},
      {"predictions of another length", MetricKind::Ndcg, 0, {1, 0, 1}, {1, 0}, nullptr, {}, NaN},
      {"weights of another length", MetricKind::Map, 0, {1, 0}, {1, 0}, nullptr, {1}, NaN},
      {"no rows", MetricKind::Ndcg, 0, {}, {}, nullptr, {}, 0.0},
  };
  // A null groups pointer scores all rows as a single group.
  for (const auto& c : cases) {
    const auto m = ranking_metric(c.kind, c.k);
    Weights w;
    // Without listed weights w stays empty, which is the unweighted case.
    if (!c.weights.empty()) w = weights_of(c.weights);
    const double got = m->eval_grouped(c.preds, c.labels, w, c.groups);
    // EXPECT_NEAR never passes on NaN, so NaN expectations are checked with isnan instead.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.what << ": " << got;
    } else {
      EXPECT_NEAR(got, c.want, 1e-12) << c.what;
    }
  }
}

// Each ranking kind is maximised, refuses a label matrix, and names itself with its cutoff in the
// missing-labels message.
TEST(MetricRanking, NamesAndInterface) {
  const struct {
    MetricKind kind;
    std::uint64_t k;
    const char* name;
  } cases[] = {{MetricKind::Ndcg, 0, "ndcg"}, {MetricKind::Ndcg, 10, "ndcg@10"}, {MetricKind::Map, 0, "map"},
               {MetricKind::Map, 3, "map@3"}, {MetricKind::Pre, 0, "pre"},       {MetricKind::Pre, 5, "pre@5"}};
  for (const auto& c : cases) {
    const auto m = ranking_metric(c.kind, c.k);
    EXPECT_EQ(m->name(), c.name);
    EXPECT_TRUE(m->maximize());
    EXPECT_FALSE(m->supports_label_matrix());
    data::MetaInfo no_labels;
    no_labels.n_rows = 3;
    EXPECT_EQ(error_text([&] { m->validate_info(no_labels); }),
              std::string("invalid labels: missing; metric `") + c.name + "` needs labels");
  }
  // Precision without a cutoff reports 32 positions.
  EXPECT_EQ(dynamic_cast<const Precision&>(*ranking_metric(MetricKind::Pre)).cutoff(), 32u);

  // eval_info reads the matrix's groups and row weights; a failing layout
  // scores NaN.
  const auto ndcg = ranking_metric(MetricKind::Ndcg);
  // Group 0 ranks its relevant row first and scores 1; group 1 ranks its relevant row second and
  // scores 1/log2 3. The group weights are the weights of each group's first row, 1 and 3, giving
  // (1 + 3/log2 3)/4.
  const std::vector<float> labels = {1, 0, 0, 1}, weights = {1, 1, 3, 3}, preds = {1, 0, 1, 0};
  const data::GroupInfo groups{{0, 2, 4}};
  data::MetaInfo info = info_of(labels, 1, &weights);
  info.groups = &groups;
  EXPECT_DOUBLE_EQ(ndcg->eval_info(preds, info), (1.0 + 3.0 / std::log2(3.0)) / 4.0);
  const std::vector<float> short_weights = {1};
  // One weight for four rows scores NaN.
  EXPECT_TRUE(std::isnan(ndcg->eval_info(preds, info_of(labels, 1, &short_weights))));
  // eval without groups scores the same as eval_grouped with no group info.
  EXPECT_EQ(ndcg->eval(preds, labels, std::nullopt), ndcg->eval_grouped(preds, labels, std::nullopt, nullptr));
}

TEST(MetricRanking, IdealDcg) {
  const std::vector<float> labels = {0, 3, 1, 2};
  // Sorted descending, the labels are 3, 2, 1, 0, so the top two give (2^3 - 1)/log2 2 + (2^2 -
  // 1)/log2 3. A cutoff past the row count takes all rows, and all-zero labels give 0.
  EXPECT_DOUBLE_EQ(ranking::ideal_dcg(labels, 2), 7.0 + 3.0 / std::log2(3.0));
  EXPECT_DOUBLE_EQ(ranking::ideal_dcg(labels, 99), ranking::ideal_dcg(labels, 4));
  EXPECT_EQ(ranking::ideal_dcg(std::vector<float>{0, 0}, 2), 0.0);
}

// Each kind runs with no cutoff and with a cutoff of 10, in pools of 1 and 8 threads, and the
// results must be identical doubles.
TEST(MetricRanking, ScoresDoNotDependOnThePoolSize) {
  // 100 groups of 50 rows, scores with ties, graded labels and group weights
  // with zeros.
  std::vector<float> preds, graded, binary, weights;
  data::GroupInfo groups{{0}};
  // A linear congruential generator with a fixed seed makes the inputs the same on every run; the
  // shift keeps its high bits.
  std::uint64_t s = 7;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  };
  for (std::size_t g = 0; g < 100; ++g) {
    // One weight from 0 to 3 is drawn per group and copied to all its rows, so some groups carry
    // weight 0.
    const float w = static_cast<float>(next() % 4);
    for (std::size_t r = 0; r < 50; ++r) {
      // Twenty values in steps of a third give tied predictions within a group.
      preds.push_back(static_cast<float>(next() % 20) / 3.0f);
      graded.push_back(static_cast<float>(next() % 5));
      binary.push_back(static_cast<float>(next() % 2));
      weights.push_back(w);
    }
    // Each group's end offset is appended after its rows, following the 0 the offsets start with.
    groups.offsets.push_back(preds.size());
  }
  for (MetricKind kind : {MetricKind::Ndcg, MetricKind::Map, MetricKind::Pre}) {
    for (std::uint64_t k : {0u, 10u}) {
      const auto m = ranking_metric(kind, k);
      // Precision gets 0/1 labels, because a label of 2 makes it NaN.
      data::MetaInfo info = info_of(kind == MetricKind::Pre ? binary : graded, 1, &weights);
      info.groups = &groups;
      const double one = in_pool(1, [&] { return m->eval_info(preds, info); });
      const double eight = in_pool(8, [&] { return m->eval_info(preds, info); });
      // A finite positive score rules out the two runs agreeing only as NaNs or zeros.
      EXPECT_TRUE(std::isfinite(one) && one > 0.0) << m->name();
      EXPECT_TRUE(same_value(one, eight)) << m->name() << ": " << one << " != " << eight;
    }
  }
}

}  // namespace
}  // namespace velmarind::metric
