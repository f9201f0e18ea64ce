// Margins of models with linear leaves: mixed trees, the missing-term and
// empty-term rules, the serial/parallel threshold, tree outputs and tree
// weights.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/boosted_model.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

using namespace testing;

// A stump on `feature` at 0: the left leaf is `a` + `c` x value, the right
// leaf its intercept `b` alone; the plain leaf values are 100 and 200.
tree::RegTree linear_stump(std::uint32_t feature, double a, double c, double b) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 2.0f);
  t.expand(0, tree::NodeSplit{feature, true, tree::SplitRule{tree::SplitRule::Threshold{0.0f}}}, 100.0f, 1.0f,
           200.0f, 1.0f);
  t.linear = tree::LinearLeaves{{0, 0, 1, 1}, {0.0, a, b}, {feature}, {c}};
  return t;
}

tree::RegTree plain_stump(std::uint32_t feature, float left, float right) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 2.0f);
  t.expand(0, tree::NodeSplit{feature, false, tree::SplitRule{tree::SplitRule::Threshold{0.0f}}}, left, 1.0f, right,
           1.0f);
  return t;
}

std::vector<float> margins(const BoostedModel& m, const data::DMatrix& x, std::size_t threads,
                           const WeightFn& weight) {
  return in_pool(threads, [&] {
    std::vector<float> out(x.n_rows() * m.n_outputs, 0.0f);
    m.accumulate_forest(Rows::of(x), out, 0, m.trees().size(), weight);
    return out;
  });
}

float unit(std::size_t) { return 1.0f; }

TEST(LinearLeafMargins, MixedTreesAndTheLeafRules) {
  BoostedModel m;
  m.n_features = 2;
  m.push_tree_weighted(linear_stump(0, 0.1, 0.3, 1.0 / 3.0), 0.5f);
  m.push_tree_weighted(plain_stump(1, -1.5f, 2.5f), 0.75f);
  // Row 0 takes the left linear leaf; row 1 the right one, which has no
  // terms; row 2's term column is missing, so its left leaf (the default)
  // gives the plain value 100.
  const data::DMatrix x = make_matrix({-2.0f, -1.0f, 3.0f, 1.0f, QNAN, QNAN}, 3, 2, Storage::Dense);
  const auto got = margins(m, x, 1, [&](std::size_t t) { return m.tree_weight(t); });
  const float left = static_cast<float>(0.1 + 0.3 * -2.0);
  const float right = static_cast<float>(1.0 / 3.0);
  const std::vector<float> want{0.0f + 0.5f * left + 0.75f * -1.5f, 0.0f + 0.5f * right + 0.75f * 2.5f,
                                0.0f + 0.5f * 100.0f + 0.75f * 2.5f};
  EXPECT_TRUE(same_bits(got, want));
  // A CSR source reads the same cells.
  EXPECT_TRUE(same_bits(margins(m, make_matrix({-2.0f, -1.0f, 3.0f, 1.0f, QNAN, QNAN}, 3, 2, Storage::Csr), 1,
                                [&](std::size_t t) { return m.tree_weight(t); }),
                        want));
  // A weight rule that drops tree 1 adds 0 x its value.
  const auto dropped = margins(m, x, 1, [&](std::size_t t) { return t == 1 ? 0.0f : m.tree_weight(t); });
  EXPECT_TRUE(same_bits(dropped, {0.5f * left, 0.5f * right, 0.5f * 100.0f}));
}

TEST(LinearLeafMargins, ParallelFromTheThousandTwentyFourthRow) {
  BoostedModel m;
  m.n_features = 3;
  for (std::uint32_t f = 0; f < 3; ++f) {
    m.push_tree_weighted(linear_stump(f, 0.25 * f, -1.0 / 7.0, 0.5), 1.0f);
    m.push_tree_weighted(plain_stump(2 - f, 0.125f, -0.375f), 0.3f);
  }
  const std::vector<float> values = random_values(5, 1024, 3);
  const data::DMatrix all = make_matrix(values, 1024, 3, Storage::Dense);
  const data::DMatrix fewer =
      make_matrix(std::vector<float>(values.begin(), values.begin() + 1023 * 3), 1023, 3, Storage::Dense);
  const auto serial = margins(m, all, 1, unit);
  EXPECT_TRUE(same_bits(margins(m, all, 4, unit), serial));
  auto first = margins(m, fewer, 4, unit);
  first.push_back(serial.back());
  EXPECT_TRUE(same_bits(first, serial));
}

TEST(LinearLeafMargins, TreesFeedTheirOutputs) {
  // Three outputs, two trees each per iteration: trees 0-1 feed output 0,
  // 2-3 output 1, 4-5 output 2, and tree 6 output 0 again.
  BoostedModel m;
  m.n_features = 1;
  m.n_outputs = 3;
  m.num_parallel_tree = 2;
  m.base_score = {0.0f, 0.0f, 0.0f};
  for (int t = 0; t < 12; ++t) m.push_tree_weighted(linear_stump(0, std::ldexp(1.0, t), 0.0, 0.0), 1.0f);
  const data::DMatrix x = make_matrix({-1.0f}, 1, 1, Storage::Dense);
  const auto got = margins(m, x, 1, unit);
  // The coefficient 0 still counts as a term; the value is the intercept.
  const std::vector<float> want{1 + 2 + 64 + 128, 4 + 8 + 256 + 512, 16 + 32 + 1024 + 2048};
  EXPECT_TRUE(same_bits(got, want));
}

}  // namespace
}  // namespace velmarind::model
