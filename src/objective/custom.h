// A loss whose gradient and transforms come from outside: the Python
// layer's custom objective supplies the gradient function (and may supply
// a transform and a reduced split gradient), the library runs it like any
// other loss.
#pragma once

#include <functional>
#include <string>

#include "objective/loss.h"

namespace velmarind::objective {

class CustomLoss final : public Loss {
 public:
  // Fills every output pair from (predictions, labels, optional row
  // weights). It must not throw: a failure is recorded by its maker for the
  // training loop, and the pairs are left at (0, 0).
  using GradientFunction = std::function<void(std::span<const float> predictions, std::span<const float> labels,
                                              Weights weights, std::span<GradPair> out)>;
  // Changes margins into predictions in place.
  using TransformFunction = std::function<void(std::span<float> values)>;
  // The reduced split gradient of a round's pairs, or none.
  using SplitFunction =
      std::function<std::optional<SplitGradient>(std::size_t round, std::span<const GradPair> pairs)>;

  struct Parts {
    std::string name;
    metric::EvalMetric default_metric = metric::EvalMetric::plain(metric::MetricKind::Rmse);
    GradientFunction gradient;
    std::size_t n_outputs = 1;
    TransformFunction transform;  // empty: none
    SplitFunction split;          // empty: none
    float base_value = 0.0f;      // the intercept of every output
  };

  explicit CustomLoss(Parts parts);

  std::string name() const override;
  std::size_t n_outputs() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  // n_outputs copies of the base value.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override;
  void margins_to_probs(std::span<float> values) const override;
  // Label matrices of one column or of n_outputs columns.
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<SplitGradient> split_gradient(std::size_t round, std::span<const GradPair> pairs) const override;
  metric::EvalMetric default_metric() const override;

 private:
  Parts parts_;
};

}  // namespace velmarind::objective
