// First-round LambdaMART gradients against XGBoost's. The fixtures (made by
// tests/python/xgboost_fixtures/make_fixtures.py) hold one XGBoost round
// per case, grown over the row number with eta 1, lambda 0 and no child
// weight limit: each leaf's cover is the hessian sum of its rows and its
// value -G / H. Our pairs at the same base score, summed over the same
// leaves, must give the same covers and values.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "objective/ranking.h"
#include "test_objective_support.h"
#include "test_fixtures.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::ulps;

const std::filesystem::path FIXTURES = velmarind::testing::xgboost_fixtures();

// The base score of every case: the margin of every row in round one.
constexpr float BASE_SCORE = 0.5f;
// Covers and values agree to a few f32 units in the last place; a value is
// a quotient of sums that XGBoost accumulates in another order.
constexpr std::int64_t MAX_ULPS = 2;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> floats(const json::Value& array) {
  std::vector<float> out;
  for (const json::Value& v : array.as_array()) out.push_back(v.number_as_f32());
  return out;
}

LambdaMartKind kind_of(const std::string& objective) {
  if (objective == "rank:pairwise") return LambdaMartKind::Pairwise;
  if (objective == "rank:map") return LambdaMartKind::Map;
  EXPECT_EQ(objective, "rank:ndcg");
  return LambdaMartKind::Ndcg;
}

TEST(ObjectiveRankingXgboost, FirstRoundLeavesMatchXgboost) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(FIXTURES)) {
    for (const auto& entry : std::filesystem::directory_iterator(FIXTURES)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with("_rank_gradients.json")) files.push_back(entry.path());
    }
  }
  if (files.empty()) GTEST_SKIP() << "no ranking gradient fixtures at " << FIXTURES;
  std::size_t leaves_checked = 0;
  for (const auto& file : files) {
    const json::Value doc = json::parse(read_text(file));
    for (const json::Value& c : doc.find("cases")->as_array()) {
      const std::string objective = c.find("objective")->as_string();
      SCOPED_TRACE(file.filename().string() + ": " + objective);
      const LambdaMart loss(c.find("num_pair_per_sample")->as_u64(), kind_of(objective));
      const std::vector<float> labels = floats(*c.find("labels"));
      data::GroupInfo groups{{0}};
      std::vector<float> weights;
      const json::Value* group_weights = c.find("group_weights");
      const auto& sizes = c.find("group_sizes")->as_array();
      for (std::size_t g = 0; g < sizes.size(); ++g) {
        groups.offsets.push_back(groups.offsets.back() + sizes[g].as_u64());
        if (!group_weights->is_null()) {
          weights.insert(weights.end(), sizes[g].as_u64(), group_weights->as_array()[g].number_as_f32());
        }
      }
      ASSERT_EQ(groups.offsets.back(), labels.size());
      const std::vector<float> preds(labels.size(), BASE_SCORE);
      std::vector<GradPair> pairs(labels.size());
      loss.gradient_grouped(preds, labels, weights.empty() ? Weights() : Weights(weights), &groups, pairs);

      std::vector<std::uint64_t> row_leaf;
      for (const json::Value& v : c.find("row_leaf")->as_array()) row_leaf.push_back(v.as_u64());
      ASSERT_EQ(row_leaf.size(), labels.size());
      for (const json::Value& leaf : c.find("leaves")->as_array()) {
        const std::uint64_t node = leaf.find("node")->as_u64();
        double g = 0.0;
        double h = 0.0;
        for (std::size_t r = 0; r < row_leaf.size(); ++r) {
          if (row_leaf[r] != node) continue;
          g += static_cast<double>(pairs[r].grad);
          h += static_cast<double>(pairs[r].hess);
        }
        const float cover = leaf.find("cover")->number_as_f32();
        const float value = leaf.find("value")->number_as_f32();
        EXPECT_LE(ulps(static_cast<float>(h), cover), MAX_ULPS)
            << "leaf " << node << ": hessian sum " << h << ", XGBoost's cover " << cover;
        EXPECT_LE(ulps(static_cast<float>(-g / h), value), MAX_ULPS)
            << "leaf " << node << ": -G / H " << -g / h << ", XGBoost's value " << value;
        ++leaves_checked;
      }
    }
  }
  EXPECT_GE(leaves_checked, 40u);
}

}  // namespace
}  // namespace velmarind::objective
