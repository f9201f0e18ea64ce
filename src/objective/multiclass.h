// The softmax loss of "multi:softmax" and "multi:softprob": multinomial
// logistic loss over num_class margins per row, labels holding class
// indices.
#pragma once

#include <cstdint>

#include "objective/loss.h"

namespace velmarind::objective {

// Each run of k consecutive values (a last run may be shorter) becomes its
// softmax: shifted by the run's largest non-NaN value, exponentials summed
// in f64.
void row_softmax(std::span<float> values, std::size_t k) noexcept;

class Softmax final : public Loss {
 public:
  // `num_class` >= 2; `prob` selects the name "multi:softprob".
  Softmax(std::uint64_t num_class, bool prob) : num_class_(num_class), prob_(prob) {}

  std::uint64_t num_class() const noexcept { return num_class_; }
  bool prob() const noexcept { return prob_; }

  std::string name() const override;
  std::size_t n_outputs() const override;
  // One row per label, k margins and pairs per row.
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  // Log class frequencies centred to mean zero; not finite without labels
  // or when the weights sum to 0.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override;
  void margins_to_probs(std::span<float> values) const override;
  // Every label a whole number in [0, k).
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::uint64_t num_class_;
  bool prob_;
};

}  // namespace velmarind::objective
