// The cross-entropy NDCG surrogate of "rank:xendcg". Per query the
// predictions become a softmax distribution p; the targets are 2^label
// perturbed by a uniform draw and normalised; the gradient is the
// difference of the two, refined by second- and third-order terms, and the
// hessian is p (1 - p). The draws depend only on the seed, the round, the
// query's index and the row's position in its query, never on threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace velmarind::objective {

// The salt of the target draws: the ASCII bytes of "xendcg".
inline constexpr std::uint64_t XENDCG_SALT = 0x78656E646367ULL;

// The seed of the draws of query `query` in round `round`: F(F(F(F(seed)
// ^ salt) ^ round) ^ query), F(x) being the first SplitMix64 output from
// state x.
std::uint64_t xendcg_stream(std::uint64_t seed, std::uint64_t round, std::uint64_t query) noexcept;

class Xendcg final : public Loss {
 public:
  explicit Xendcg(std::uint64_t seed) : seed_(seed) {}

  std::uint64_t seed() const noexcept { return seed_; }

  std::string name() const override;
  // One query of all rows, round 0.
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Round 0. Row weights multiply their row's pair; there is no per-group
  // normalisation.
  void gradient_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  void gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  // New draws for every round.
  void gradient_info_at(std::span<const float> predictions, const data::MetaInfo& info, std::span<GradPair> out,
                        std::size_t round) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // The ranking checks, with integer labels in [0, 31].
  void validate_info(const data::MetaInfo& info) const override;
  // ndcg without a cutoff.
  metric::EvalMetric default_metric() const override;

  // The pairs of every query of the arrays at round `round`.
  void gradient_at(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                   const data::GroupInfo* groups, std::span<GradPair> out, std::uint64_t round) const;

 private:
  std::uint64_t seed_;
};

}  // namespace velmarind::objective
