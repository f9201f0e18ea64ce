// The multiclass metrics: one probability per class and row, scored
// against labels that hold each row's class index. Built only for models
// of two or more outputs; both read one label column and are minimised.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "metric/metric.h"
#include "metric/sums.h"

namespace velmarind::metric {

// Whether `label` names one of `k` classes: a whole number in [0, k).
bool is_class_index(float label, std::size_t k) noexcept;

// The frame shared by the two metrics: the class count, the label checks
// and the weighted mean over rows.
class ClassMetric : public Metric {
 public:
  explicit ClassMetric(std::size_t n_classes) noexcept : k_(n_classes) {}

  std::size_t n_classes() const noexcept { return k_; }
  bool maximize() const noexcept final { return false; }
  bool supports_label_matrix() const noexcept final { return false; }
  std::optional<std::size_t> prediction_width(const data::MetaInfo&) const final { return k_; }
  // Labels are required, and each must be a class index below k.
  void validate_info(const data::MetaInfo& info) const final;
  // NaN when the predictions are not k per label, the weights not one per
  // label, or a label is not a class index; else the weighted mean of the
  // row terms (0 when the weights sum to nothing).
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const final;

 protected:
  // (sum of weight x term, sum of weights) over all rows of checked input.
  virtual Sums row_sums(std::span<const float> probs, std::span<const float> labels, Weights weights) const = 0;

 private:
  std::size_t k_;
};

// Mean of -ln of the true class's probability, clamped to [1e-15, 1].
class MLogLoss final : public ClassMetric {
 public:
  using ClassMetric::ClassMetric;
  std::string_view name() const noexcept override { return "mlogloss"; }

 protected:
  Sums row_sums(std::span<const float> probs, std::span<const float> labels, Weights weights) const override;
};

// Share of rows whose most probable class (the first of tied maxima) is not
// the label.
class MError final : public ClassMetric {
 public:
  using ClassMetric::ClassMetric;
  std::string_view name() const noexcept override { return "merror"; }

 protected:
  Sums row_sums(std::span<const float> probs, std::span<const float> labels, Weights weights) const override;
};

}  // namespace velmarind::metric
