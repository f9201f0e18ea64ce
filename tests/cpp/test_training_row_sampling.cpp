// Row subsets of a round, checked against a replay of the generator: which
// rows each scheme keeps, how many draws it consumes, and when it draws
// nothing at all.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_training_support.h"
#include "training/row_sampling.h"

namespace velmarind::training::testing {
namespace {

bool same_state(const rng::Rng& a, const rng::Rng& b) {
  return std::memcmp(a.state(), b.state(), sizeof(std::uint64_t) * 4) == 0;
}

std::vector<std::uint32_t> replay(std::size_t n, rng::Rng& rng, double keep_below) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (rng.next_f64() < keep_below) rows.push_back(r);
  }
  return rows;
}

TEST(TrainingRowSampling, NoSchemeDrawsNothing) {
  for (const char* text : {R"({})", R"({"sampling_method": "gradient_based", "subsample": 0.5})"}) {
    const config::TrainingParams p = params_from(text);
    rng::Rng rng(7);
    const rng::Rng before = rng;
    EXPECT_TRUE(iteration_row_subsets(p, false, LabelsView{}, 100, rng).is_shared()) << text;
    EXPECT_TRUE(same_state(rng, before)) << text;
    const std::vector<std::uint32_t> all = sample_rows(5, p, LabelsView{}, rng);
    EXPECT_EQ(all, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(same_state(rng, before)) << text;
  }
}

// One uniform draw per row; subsets of several parallel trees follow one
// another on the same generator; `one_subset` draws a single one.
TEST(TrainingRowSampling, SubsampleDrawsOnePerRowInTreeOrder) {
  const config::TrainingParams p = params_from(R"({"subsample": 0.5, "num_parallel_tree": 3})");
  rng::Rng rng(11);
  rng::Rng expected = rng;
  const RowSubsets s = iteration_row_subsets(p, false, LabelsView{}, 10, rng);
  ASSERT_FALSE(s.is_shared());
  ASSERT_EQ(s.drawn->size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    const std::vector<std::uint32_t> want = replay(10, expected, 0.5);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ((*s.drawn)[t], want) << "tree " << t;
    EXPECT_EQ(s.rows_for(t + 3, {}).data(), (*s.drawn)[t].data());
  }
  EXPECT_TRUE(same_state(rng, expected));
  EXPECT_NE((*s.drawn)[0], (*s.drawn)[1]);

  rng::Rng single(11);
  const RowSubsets one = iteration_row_subsets(p, true, LabelsView{}, 10, single);
  ASSERT_EQ(one.drawn->size(), 1u);
  EXPECT_EQ((*one.drawn)[0], (*s.drawn)[0]);
}

TEST(TrainingRowSampling, EmptySubsetBecomesOneUniformRow) {
  const config::TrainingParams p = params_from(R"({"subsample": 1e-9})");
  rng::Rng rng(3);
  rng::Rng expected = rng;
  const std::vector<std::uint32_t> rows = sample_rows(10, p, LabelsView{}, rng);
  ASSERT_TRUE(replay(10, expected, 1e-9).empty());
  const auto drawn = static_cast<std::uint32_t>(expected.below(10));
  EXPECT_EQ(rows, std::vector<std::uint32_t>{drawn});
  EXPECT_TRUE(same_state(rng, expected));
}

// Balanced bagging keeps a row with the fraction of its class: a label of
// exactly 1 is positive, anything else negative.
TEST(TrainingRowSampling, BalancedBaggingByClass) {
  const config::TrainingParams p =
      params_from(R"({"objective": "binary:logistic", "pos_bagging_fraction": 0.9, "neg_bagging_fraction": 0.1})");
  std::vector<float> labels(400);
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i % 3 == 0 ? 1.0f : 0.0f;
  rng::Rng rng(5);
  rng::Rng replayed = rng;
  const std::vector<std::uint32_t> rows = sample_rows(400, p, LabelsView{labels, 134, nullptr}, rng);
  std::vector<std::uint32_t> want;
  std::size_t positives = 0;
  for (std::uint32_t r = 0; r < 400; ++r) {
    const double u = replayed.next_f64();
    if (u < (labels[r] == 1.0f ? 0.9 : 0.1)) {
      want.push_back(r);
      positives += labels[r] == 1.0f;
    }
  }
  EXPECT_EQ(rows, want);
  EXPECT_GT(positives, want.size() / 2);  // 0.9 x 134 positives against 0.1 x 266 negatives
  EXPECT_TRUE(same_state(rng, replayed));
}

// Query bagging keeps whole groups in ascending order, one draw per group,
// and draws one group uniformly when none was kept.
TEST(TrainingRowSampling, QueryBaggingKeepsWholeGroups) {
  config::TrainingParams p = params_from("{}");
  p.bagging_by_query = 0.2;
  p.num_parallel_tree = 40;
  const data::GroupInfo groups = data::GroupInfo::from_sizes(std::vector<std::size_t>{3, 1, 4, 2, 5});
  rng::Rng rng(9);
  rng::Rng replayed = rng;
  const RowSubsets s = iteration_row_subsets(p, false, LabelsView{{}, 0, &groups}, 15, rng);
  ASSERT_EQ(s.drawn->size(), 40u);
  std::size_t redraws = 0;
  for (const std::vector<std::uint32_t>& subset : *s.drawn) {
    std::vector<std::size_t> kept;
    for (std::size_t g = 0; g < 5; ++g) {
      if (replayed.next_f64() < 0.2) kept.push_back(g);
    }
    if (kept.empty()) {
      kept.push_back(static_cast<std::size_t>(replayed.below(5)));
      ++redraws;
    }
    std::vector<std::uint32_t> want;
    for (std::size_t g : kept) {
      for (std::size_t r = groups.offsets[g]; r < groups.offsets[g + 1]; ++r)
        want.push_back(static_cast<std::uint32_t>(r));
    }
    EXPECT_EQ(subset, want);
  }
  EXPECT_GT(redraws, 0u);
  EXPECT_TRUE(same_state(rng, replayed));
}

}  // namespace
}  // namespace velmarind::training::testing
