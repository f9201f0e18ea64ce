// The ranking objectives: LambdaMART pairs for "rank:pairwise", "rank:ndcg"
// and "rank:map", the XE-NDCG draws and corrections of "rank:xendcg", group
// weights and the normaliser, the dataset checks in their order, intercepts,
// and gradients that do not depend on the pool size.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objective/driver.h"
#include "objective/ranking.h"
#include "objective/xendcg.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::in_pool;
using velmarind::testing::same_bits;
using velmarind::testing::view;

using velmarind::testing::NaN;

// Each output cell starts at 7.0, so a row that gradient_grouped never writes fails any expected
// zero or computed pair. A null groups pointer is passed through as is, and the other tests read
// that as one query over all rows. Weights are wrapped only when a vector is given and are
// otherwise nullopt.
std::vector<GradPair> pairs_of(const Loss& loss, const std::vector<float>& preds, const std::vector<float>& labels,
                               const data::GroupInfo* groups = nullptr,
                               const std::vector<float>* weights = nullptr) {
  std::vector<GradPair> out(preds.size(), GradPair{7.0f, 7.0f});
  loss.gradient_grouped(preds, labels, weights ? Weights(*weights) : std::nullopt, groups, out);
  return out;
}

// Asserting the sizes first keeps the row loop inside both vectors. EXPECT_FLOAT_EQ allows a few
// float units in the last place, and each failure names the case and the row.
void expect_pairs(const std::vector<GradPair>& got, const std::vector<GradPair>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_FLOAT_EQ(got[i].grad, want[i].grad) << what << ", row " << i;
    EXPECT_FLOAT_EQ(got[i].hess, want[i].hess) << what << ", row " << i;
  }
}

// Cutoff 32 is above every case's row count, so all pairs take part except in ndcg_top1. Each
// table entry holds its loss by reference to the objects built here.
TEST(ObjectiveRanking, LambdaMartPairs) {
  const LambdaMart pairwise(32, LambdaMartKind::Pairwise);
  const LambdaMart ndcg(32, LambdaMartKind::Ndcg);
  const LambdaMart ndcg_top1(1, LambdaMartKind::Ndcg);
  const LambdaMart map(32, LambdaMartKind::Map);
  const struct {
    const char* what;
    const Loss& loss;
    std::vector<float> preds, labels;
    // Expected grad and hess for each row, in row order. A zero pair means the row took part in no
    // pair.
    std::vector<GradPair> want;
  } cases[] = {
      {"ndcg at equal predictions",
       ndcg,
       {0, 0},
       {0, 1},
       {{0.22659822f, 0.22659822f}, {-0.22659822f, 0.22659822f}}},
      {"pairwise divides by the score gap",
       pairwise,
       {1, 0.5f, -0.25f},
       {0, 2, 1},
       {{1.0020103f, 0.65241605f}, {-0.8957943f, 0.8152748f}, {-0.10621616f, 0.46254298f}}},
      {"ndcg k = 1 pairs only the top row",
       ndcg_top1,
       {0.2f, 0.7f, 0.1f},
       {1, 0, 2},
       {{-0.13680974f, 0.103302486f}, {0.6190129f, 0.4450338f}, {-0.48220313f, 0.3417313f}}},
      {"ndcg truncates the label in its gain",
       ndcg,
       {0.2f, 0.7f, 0.1f},
       {1, 0, 2.5f},
       {{0.1812434f, 0.3463567f}, {0.46216294f, 0.33226794f}, {-0.6434064f, 0.52437073f}}},
      {"map",
       map,
       {0.3f, 0.9f, 0.1f, 0.5f},
       {1, 0, 1, 0},
       {{-0.42466345f, 0.33205163f},
        {0.52635634f, 0.34962553f},
        {-0.44495815f, 0.3089419f},
        {0.34326524f, 0.291368f}}},
      {"map takes raw labels into its sums",
       map,
       {0.3f, 0.9f, 0.1f, 0.5f},
       {2, 0, 1, 0},
       {{-0.27973452f, 0.24260296f},
        {0.32766244f, 0.21220617f},
        {-0.34990853f, 0.33785984f},
        {0.30198058f, 0.2547006f}}},
      {"one row", ndcg, {3}, {2}, {{0, 0}}},
      {"equal labels form no pairs", pairwise, {0.1f, 0.5f, 0.2f}, {1, 1, 1}, {{0, 0}, {0, 0}, {0, 0}}},
      {"ndcg with every label below 1", ndcg, {0.1f, 0.5f, 0.2f}, {0, 0.5f, 0.25f}, {{0, 0}, {0, 0}, {0, 0}}},
  };
  // The last two table rows need zeros: equal labels give no pair, and NDCG labels 0, 0.5 and 0.25
  // all truncate to gain 0. The check after the loop compares 2.5 with 2 through the loss itself,
  // not through constants.
  for (const auto& c : cases) expect_pairs(pairs_of(c.loss, c.preds, c.labels), c.want, c.what);
  expect_pairs(pairs_of(ndcg, {0.2f, 0.7f, 0.1f}, {1, 0, 2.5f}), pairs_of(ndcg, {0.2f, 0.7f, 0.1f}, {1, 0, 2}),
               "2.5 counts as 2");
}

TEST(ObjectiveRanking, LambdaMartOrderAndCutoff) {
  // Equal predictions (the first round): sigma is 0.5 throughout and the
  // pairs of a query sum to zero.
  const std::vector<float> flat(9, 0.25f), graded = {0, 3, 1, 2, 0, 4, 1, 1, 2};
  // The sum is kept in double, so rounding over nine float terms stays well inside 1e-6.
  for (LambdaMartKind kind : {LambdaMartKind::Pairwise, LambdaMartKind::Ndcg}) {
    double sum = 0.0;
    // k = 3 is below the nine rows, so the zero sum must also hold under truncation.
    for (const GradPair& p : pairs_of(LambdaMart(3, kind), flat, graded)) sum += p.grad;
    EXPECT_NEAR(sum, 0.0, 1e-6);
  }
  // k at or above the row count uses every pair; a k of 2^64 - 1 costs no
  // more than k = n.
  const std::vector<float> preds = {0.3f, -1, 2, 0.5f, 0.5f, 7, -3, 0, 1};
  for (LambdaMartKind kind : {LambdaMartKind::Pairwise, LambdaMartKind::Ndcg, LambdaMartKind::Map}) {
    // MAP gets a 0/1 label vector; the other kinds reuse the graded labels.
    const std::vector<float>& y =
        kind == LambdaMartKind::Map ? std::vector<float>{0, 1, 1, 0, 0, 1, 0, 0, 1} : graded;
    // k = 9 equals the row count and is the reference for every pair.
    const auto all = pairs_of(LambdaMart(9, kind), preds, y);
    // Bitwise-equal output for the largest 64-bit cutoff shows that any k at or above n behaves as
    // k = n.
    EXPECT_TRUE(same_bits(pairs_of(LambdaMart(std::numeric_limits<std::uint64_t>::max(), kind), preds, y), all));
    // k = 2 must give other bits, which shows that k = 9 really widened the pairs.
    EXPECT_FALSE(same_bits(pairs_of(LambdaMart(2, kind), preds, y), all));
  }
  // With k = 1 only the rows paired with the top-predicted row (row 5)
  // move; rows of the top row's label stay at zero.
  const auto top = pairs_of(LambdaMart(1, LambdaMartKind::Pairwise), preds, {1, 0, 1, 0, 2, 1, 3, 1, 0});
  // Equality with a default GradPair means grad and hess are both exactly zero.
  for (std::size_t r : {0u, 2u, 7u}) EXPECT_EQ(top[r], GradPair{}) << r;
  for (std::size_t r : {1u, 3u, 4u, 5u, 6u, 8u}) EXPECT_NE(top[r].grad, 0.0f) << r;
}

TEST(ObjectiveRanking, GroupWeightsAndTheNormaliser) {
  const LambdaMart ndcg(32, LambdaMartKind::Ndcg);
  const data::GroupInfo groups{{0, 3, 5}};
  const std::vector<float> preds = {0.1f, 0.4f, -0.2f, 0.3f, 0.3f};
  const std::vector<float> labels = {0, 2, 1, 1, 0};
  // Offsets {0, 3, 5} make rows 0 to 2 one query and rows 3 and 4 another. The unweighted result
  // is the reference for both weighted checks.
  const auto plain = pairs_of(ndcg, preds, labels, &groups);
  // Weights 1 and 3: normaliser 2 / 4, so the groups scale by 0.5 and 1.5.
  const std::vector<float> weights = {1, 1, 1, 3, 3};
  const auto weighted = pairs_of(ndcg, preds, labels, &groups, &weights);
  for (std::size_t r = 0; r < preds.size(); ++r) {
    const float scale = r < 3 ? 0.5f : 1.5f;
    const float w = r < 3 ? 1.0f : 3.0f;
    // Exact equality: each row is its unweighted pair times its group weight times 2 groups /
    // weight sum 4. For row 3 that is grad * 3 * 0.5.
    EXPECT_EQ(weighted[r].grad, plain[r].grad * w * 0.5f) << r;
    EXPECT_EQ(weighted[r].hess, plain[r].hess * w * 0.5f) << r;
    // A cross-check with the folded scale, which may round differently, so only float closeness is
    // required.
    EXPECT_FLOAT_EQ(weighted[r].grad, plain[r].grad * scale) << r;
  }
  // Group weights summing to 0 zero every pair.
  const std::vector<float> cancelling = {1, 1, 1, -1, -1};
  // The weights 1 and -1 sum to 0, and every cell must then be exactly zero, the hessians
  // included.
  for (const GradPair& p : pairs_of(ndcg, preds, labels, &groups, &cancelling)) {
    EXPECT_EQ(p.grad, 0.0f);
    EXPECT_EQ(p.hess, 0.0f);
  }
  // Without groups all rows are one query; offsets that do not cover the
  // rows read the same way.
  const data::GroupInfo short_of_rows{{0, 3}};
  EXPECT_TRUE(same_bits(pairs_of(ndcg, preds, labels, &short_of_rows), pairs_of(ndcg, preds, labels)));
  std::vector<GradPair> via_gradient(preds.size());
  // gradient takes no group argument and must equal the grouped call with a null pointer.
  ndcg.gradient(preds, labels, std::nullopt, via_gradient);
  EXPECT_TRUE(same_bits(via_gradient, pairs_of(ndcg, preds, labels)));
}

// Each case breaks one or more checks, and the expected text is that of the earliest check. For
// example, 32 is outside the NDCG domain but is reported only after the weight layout.
TEST(ObjectiveRanking, ChecksRunInOrder) {
  const LambdaMart ndcg(32, LambdaMartKind::Ndcg);
  const LambdaMart map(32, LambdaMartKind::Map);
  const Xendcg xendcg(0);
  const data::GroupInfo two{{0, 2, 4}}, empty_group{{0, 2, 2, 4}}, short_of_rows{{0, 3}};
  const std::vector<float> fine = {0, 1, 2, 3}, big = {0, 1, 32, 3}, half = {0, 2.5f, 1, 0},
                           negative = {0, -1, 0, 1}, nan = {0, NaN, 1, 1}, two_cols = {0, 1, 0, 40, 0, 1, 0, 1};
  const std::vector<float> constant = {2, 2, 5, 5}, varying = {2, 2, 5, 4}, nan_weight = {2, 2, NaN, NaN},
                           short_weights = {1, 1};
  // Builds metadata for 4 rows with the given number of label columns and attaches the group
  // pointer, which may be null.
  auto info = [](const std::vector<float>* labels, const data::GroupInfo* groups,
                 const std::vector<float>* weights = nullptr, std::size_t targets = 1) {
    data::MetaInfo i = view(labels, weights, 4, targets);
    i.groups = groups;
    return i;
  };
  // Whole error messages are compared, so any change of wording breaks these cases.
  const std::string layout = "invalid weights: 2 weights for 4 rows";
  const std::string width = "invalid labels: 2 label columns but the objective models 1";
  const std::string domain = "invalid labels: outside the objective's valid domain";
  const std::string no_groups = "invalid group_sizes: ranking objectives require query groups";
  const std::string bad_groups =
      "invalid group_sizes: query groups are not non-empty consecutive row ranges covering the 4 rows";
  const std::string weights = "invalid weights: ranking objectives require one constant weight per query group";
  const struct {
    const char* what;
    const Loss& loss;
    data::MetaInfo info;
    std::string want;  // empty: accepted
  } cases[] = {
      {"layout before labels", ndcg, info(&big, nullptr, &short_weights), layout},
      {"label width before domain", ndcg, info(&two_cols, &two, nullptr, 2), width},
      {"domain before groups", ndcg, info(&big, nullptr), domain},
      {"ndcg: NaN", ndcg, info(&nan, &two), domain},
      {"ndcg: 2.5 is fine", ndcg, info(&half, &two), ""},
      {"map: negative", map, info(&negative, &two), domain},
      {"map: 32 is fine", map, info(&big, &two), ""},
      {"xendcg: 2.5", xendcg, info(&half, &two), domain},
      {"xendcg: 32", xendcg, info(&big, &two), domain},
      {"xendcg: NaN", xendcg, info(&nan, &two), domain},
      {"no groups", xendcg, info(&fine, nullptr), no_groups},
      {"an empty group", ndcg, info(&fine, &empty_group), bad_groups},
      {"groups short of the rows", map, info(&fine, &short_of_rows), bad_groups},
      {"groups before weights", map, info(&fine, &short_of_rows, &varying), bad_groups},
      {"weights varying in a group", ndcg, info(&fine, &two, &varying), weights},
      {"NaN weights", xendcg, info(&fine, &two, &nan_weight), weights},
      {"constant weights", xendcg, info(&fine, &two, &constant), ""},
      {"no labels", ndcg, info(nullptr, &two), ""},
  };
  // An empty expected text means validate_info must not throw. Otherwise error_text captures the
  // thrown message for exact comparison.
  for (const auto& c : cases) {
    if (c.want.empty()) {
      EXPECT_NO_THROW(c.loss.validate_info(c.info)) << c.what;
    } else {
      EXPECT_EQ(error_text([&] { c.loss.validate_info(c.info); }), c.want) << c.what;
    }
  }
}

TEST(ObjectiveRanking, NamesMetricsAndIntercepts) {
  const struct {
    LambdaMartKind kind;
    const char* name;
    const char* metric;
  } kinds[] = {{LambdaMartKind::Pairwise, "rank:pairwise", "ndcg@5"},
               {LambdaMartKind::Ndcg, "rank:ndcg", "ndcg@5"},
               {LambdaMartKind::Map, "rank:map", "map@5"}};
  for (const auto& k : kinds) {
    // The cutoff 5 shows up in the default metric's name, as in "ndcg@5". XE-NDCG's metric below
    // carries no cutoff.
    const LambdaMart loss(5, k.kind);
    EXPECT_EQ(loss.name(), k.name);
    EXPECT_EQ(loss.default_metric().name(), k.metric);
    EXPECT_EQ(loss.n_outputs(), 1u);
  }
  const Xendcg xendcg(3);
  EXPECT_EQ(xendcg.name(), "rank:xendcg");
  EXPECT_EQ(xendcg.default_metric().name(), "ndcg");

  // The intercept is the Newton step of the pairs at margin 0: the pairs of
  // a query sum to (about) zero there for LambdaMART.
  const std::vector<float> labels = {0, 1, 2, 0, 1}, short_weights = {1};
  // Two queries of 2 and 3 rows over five labels.
  const data::GroupInfo groups{{0, 2, 5}};
  data::MetaInfo info = view(&labels, nullptr, 5);
  info.groups = &groups;
  // With no weights the NDCG intercept must be a single value within 1e-6 of zero.
  const std::vector<float> intercept = LambdaMart(32, LambdaMartKind::Ndcg).base_margins_info(info);
  ASSERT_EQ(intercept.size(), 1u);
  EXPECT_NEAR(intercept[0], 0.0f, 1e-6f);
  // The XE-NDCG intercept must be exactly fit_stump of its own round-0 pairs at all-zero margins,
  // with one output.
  const std::vector<float> x_intercept = xendcg.base_margins_info(info);
  std::vector<GradPair> at_zero(5);
  xendcg.gradient_info(std::vector<float>(5, 0.0f), info, at_zero);
  EXPECT_EQ(x_intercept, fit_stump(at_zero, 1));
  // A failing layout gives one NaN instead of an error.
  const data::MetaInfo broken = view(&labels, &short_weights, 5);
  const LambdaMart map(2, LambdaMartKind::Map);
  // Both objectives must return a single NaN rather than throw.
  for (const Loss* loss : std::initializer_list<const Loss*>{&xendcg, &map}) {
    const std::vector<float> got = loss->base_margins_info(broken);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::isnan(got[0]));
  }
}

TEST(ObjectiveRanking, XendcgDraws) {
  const Xendcg loss(0);
  // Seed 0, round 0, query 0: draws 0.8387756 and 0.8716322.
  expect_pairs(pairs_of(loss, {0, 0}, {0, 1}), {{0.3749803f, 0.25f}, {-0.3749803f, 0.25f}},
               "two rows at equal predictions");
  // A lone row gets a zero pair.
  expect_pairs(pairs_of(loss, {5}, {3}), {{0, 0}}, "one row");
  // Unlike LambdaMART, equal labels still give XE-NDCG a non-zero gradient.
  const auto equal_labels = pairs_of(loss, {0.5f, 0.5f}, {1, 1});
  EXPECT_NE(equal_labels[0].grad, 0.0f);

  const std::vector<float> labels = {0, 1, 3, 2, 0, 1, 4, 0, 2};
  const std::vector<float> preds = {0.3f, -1, 2, 0.5f, 0.5f, 7, -3, 0, 1};
  // Two queries: rows 0 to 3 and rows 4 to 8.
  const data::GroupInfo groups{{0, 4, 9}};
  data::MetaInfo info = view(&labels, nullptr, 9);
  info.groups = &groups;
  // Runs gradient_info_at with an explicit round, so each call gets a fresh output vector.
  auto at = [&](std::size_t round) {
    std::vector<GradPair> out(9);
    loss.gradient_info_at(preds, info, out, round);
    return out;
  };
  EXPECT_TRUE(same_bits(at(1), at(1)));
  // The same round repeats bit for bit, while another round gives other draws.
  EXPECT_FALSE(same_bits(at(0), at(1)));
  std::vector<GradPair> info_pairs(9), plain(9);
  // gradient_info acts as round 0, and so does gradient_grouped given the same groups.
  loss.gradient_info(preds, info, info_pairs);
  EXPECT_TRUE(same_bits(info_pairs, at(0)));
  EXPECT_TRUE(same_bits(pairs_of(loss, preds, labels, &groups), at(0)));
  // gradient with no groups equals the grouped call with a null pointer.
  loss.gradient(preds, labels, std::nullopt, plain);
  EXPECT_TRUE(same_bits(plain, pairs_of(loss, preds, labels)));
  // The draws follow the query's index: swapping the two queries' rows
  // moves the draws with the index, not with the rows.
  EXPECT_NE(xendcg_stream(0, 0, 0), xendcg_stream(0, 0, 1));
  EXPECT_NE(xendcg_stream(0, 0, 0), xendcg_stream(1, 0, 0));
  EXPECT_NE(xendcg_stream(0, 1, 0), xendcg_stream(0, 0, 1));
  // A different seed gives different targets.
  EXPECT_FALSE(same_bits(pairs_of(Xendcg(1), preds, labels, &groups), at(0)));
}

TEST(ObjectiveRanking, XendcgCorrectionsAndWeights) {
  const Xendcg loss(11);
  // Equal predictions: p = 1/n and q = (n - 1)/n for every row.
  const auto flat = pairs_of(loss, {1, 1, 1, 1}, {0, 1, 2, 3});
  // 0.25 * 0.75 = 0.1875 is exact in float, so exact equality is required for every row.
  for (const GradPair& p : flat) EXPECT_EQ(p.hess, static_cast<float>(0.25 * 0.75));
  // One row far above the rest: first order only. The top row's hessian is
  // p q with q the sum of the others (no cancellation), and every gradient
  // is p - phi / S: the gradients of the query sum to about zero.
  const auto far = pairs_of(loss, {40, 0, 0}, {2, 0, 1});
  // With e = exp(-40) the top row's softmax share is p = 1 / (1 + 2e), and the other two rows
  // share q = 2e / (1 + 2e).
  const double e = std::exp(-40.0);
  EXPECT_FLOAT_EQ(far[0].hess, static_cast<float>((1.0 / (1.0 + 2 * e)) * (2 * e / (1.0 + 2 * e))));
  // The sum is taken in double and must cancel to within 1e-6.
  EXPECT_NEAR(static_cast<double>(far[0].grad) + far[1].grad + far[2].grad, 0.0, 1e-6);
  // Row weights multiply their row's pair; nothing is normalised per group.
  const std::vector<float> preds = {0.2f, 0.1f, 0.4f, 1, 0.5f}, labels = {1, 0, 2, 0, 1};
  const data::GroupInfo groups{{0, 3, 5}};
  const std::vector<float> weights = {2, 2, 2, 0.5f, 0.5f};
  const auto plain = pairs_of(loss, preds, labels, &groups);
  const auto weighted = pairs_of(loss, preds, labels, &groups, &weights);
  for (std::size_t r = 0; r < preds.size(); ++r) {
    // Exact equality: each row is scaled by its own weight, with no group normaliser. The
    // LambdaMART test above has an extra factor of 0.5.
    EXPECT_EQ(weighted[r].grad, plain[r].grad * weights[r]) << r;
    EXPECT_EQ(weighted[r].hess, plain[r].hess * weights[r]) << r;
  }
}

// Many queries of mixed sizes, above the parallel threshold of the driver.
struct Queries {
  // Parallel per-row arrays of equal length.
  std::vector<float> preds, labels, weights;
  // Offsets start at 0 and gain one end offset per query.
  data::GroupInfo groups;
};

// Fixed seed 42 and a 64-bit LCG whose products wrap modulo 2^64 (unsigned overflow is defined),
// so the data repeats from run to run. Each draw keeps the top 31 bits.
Queries many_queries(std::size_t n_queries, bool binary) {
  Queries q;
  std::uint64_t s = 42;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  };
  q.groups.offsets.push_back(0);
  for (std::size_t g = 0; g < n_queries; ++g) {
    // 1 to 60 rows per query, so no query is empty and the group check passes.
    const std::size_t rows = 1 + next() % 60;
    // The group weight is one of 0.5, 1, 1.5 or 2. It is copied to every row of the query, so it
    // stays constant within the group.
    const float w = static_cast<float>(1 + next() % 4) * 0.5f;
    for (std::size_t r = 0; r < rows; ++r) {
      // Predictions are (0 to 49) / 7 - 3, about -3 to 4, so ties between rows are common.
      q.preds.push_back(static_cast<float>(next() % 50) / 7.0f - 3.0f);
      q.labels.push_back(static_cast<float>(next() % (binary ? 2 : 5)));
      q.weights.push_back(w);
    }
    // For example, a first query of 12 rows would make the offsets {0, 12}.
    q.groups.offsets.push_back(q.preds.size());
  }
  return q;
}

TEST(ObjectiveRanking, PoolSizeDoesNotChangeTheGradients) {
  const Queries graded = many_queries(400, false), binary = many_queries(400, true);
  // 400 queries average about 30 rows each. The assertion protects the row count that the parallel
  // run depends on.
  ASSERT_GT(graded.preds.size(), 4095u);
  const LambdaMart pairwise(8, LambdaMartKind::Pairwise), ndcg(8, LambdaMartKind::Ndcg),
      map(8, LambdaMartKind::Map);
  const Xendcg xendcg(5);
  for (const Loss* loss : std::initializer_list<const Loss*>{&pairwise, &ndcg, &map, &xendcg}) {
    // MAP gets 0/1 labels; the other objectives get labels 0 to 4.
    const Queries& d = loss == &map ? binary : graded;
    data::MetaInfo info = view(&d.labels, &d.weights, d.preds.size());
    info.groups = &d.groups;
    // Computes the round-3 pairs inside a thread pool of the given size, with weights and groups
    // attached.
    auto run = [&](std::size_t threads) {
      return in_pool(threads, [&] {
        std::vector<GradPair> out(d.preds.size());
        loss->gradient_info_at(d.preds, info, out, 3);
        return out;
      });
    };
    const auto one = run(1);
    // One thread and four threads must give identical bits.
    EXPECT_TRUE(same_bits(one, run(4))) << loss->name();
    bool moved = false;
    // Requires at least one non-zero gradient, so the equality above is not met trivially by
    // all-zero output.
    for (const GradPair& p : one) moved = moved || p.grad != 0.0f;
    EXPECT_TRUE(moved) << loss->name();
  }
}

TEST(ObjectiveRanking, OneLargeQueryWithAHugeCutoff) {
  // Work stays O(min(k, n) n): k = 2^64 - 1 on 3000 rows is 4.5 million
  // pairs, and memory stays per row.
  const std::size_t n = 3000;
  std::vector<float> preds(n), labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 7919 is prime and does not divide 1000, so i * 7919 mod 1000 visits all 1000 residues once
    // per 1000 rows. Each prediction in [0, 9.99] therefore appears three times over the 3000
    // rows.
    preds[i] = static_cast<float>((i * 7919) % 1000) / 100.0f;
    labels[i] = static_cast<float>(i % 3);
  }
  const LambdaMart loss(std::numeric_limits<std::uint64_t>::max(), LambdaMartKind::Ndcg);
  const auto huge = pairs_of(loss, preds, labels);
  // The huge cutoff must give the same bits as k = n.
  EXPECT_TRUE(same_bits(huge, pairs_of(LambdaMart(n, LambdaMartKind::Ndcg), preds, labels)));
  // Every cell must be finite.
  for (const GradPair& p : huge) EXPECT_TRUE(std::isfinite(p.grad) && std::isfinite(p.hess));
}

}  // namespace
}  // namespace velmarind::objective
