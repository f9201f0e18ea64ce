// The LambdaMART ranking loss of "rank:pairwise", "rank:ndcg" and
// "rank:map". Per query the rows are ordered by the current predictions;
// each of the first k positions is paired with every later position whose
// label differs, and each pair contributes a logistic gradient scaled by
// the change of the ranking metric when the two rows swap places (1 for
// "rank:pairwise", the NDCG change for "rank:ndcg", the average-precision
// change for "rank:map"). There is no random pair sampling.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace velmarind::objective {

enum class LambdaMartKind : std::uint8_t { Pairwise, Ndcg, Map };

// The NDCG gain of the LambdaMART objective: 2 to the power of the label
// truncated to an unsigned integer, minus 1, in u32 arithmetic (2.5 counts
// as 2). NaN and negative labels count as 0; exponents of 32 and more
// saturate at 2^32 - 1.
double lambdamart_gain(float label) noexcept;

class LambdaMart final : public Loss {
 public:
  // `num_pair_per_sample` is k, at least 1: the positions of a query's
  // predicted order that start pairs, and the cutoff of the default metric.
  LambdaMart(std::uint64_t num_pair_per_sample, LambdaMartKind kind) : k_(num_pair_per_sample), kind_(kind) {}

  std::uint64_t num_pair_per_sample() const noexcept { return k_; }
  LambdaMartKind kind() const noexcept { return kind_; }

  std::string name() const override;
  // One query of all rows.
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Per query: the pairs of the query, normalised by log2(1 + L) / L for
  // the lambda sum L, then scaled by the group weight (the weight of the
  // query's first row) and by the normaliser (queries / sum of group
  // weights, 0 when that sum is 0). Queries run in parallel above the
  // driver's threshold.
  void gradient_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  void gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // The ranking checks; "rank:ndcg" takes labels in [0, 31], the others
  // labels of at least 0.
  void validate_info(const data::MetaInfo& info) const override;
  // ndcg@k, or map@k for "rank:map".
  metric::EvalMetric default_metric() const override;

 private:
  std::uint64_t k_;
  LambdaMartKind kind_;
};

}  // namespace velmarind::objective
