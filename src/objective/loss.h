// The loss interface: one implementation per training objective, built
// from the configured objective for a run and shared read-only between
// threads once built.
//
// The operations are declared in a fixed slot order, which implementations
// and the model formats rely on; the comment of each says what it does when
// a loss does not override it. A loss keeps no state between calls, so one
// instance serves every round and every thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/metric_names.h"
#include "data/grad_pair.h"
#include "data/meta.h"

namespace velmarind::objective {

// The gradient pairs losses write; they live with the data they describe.
using data::GradPair;

// Optional per-row weights: absent means weight 1 for every row.
using Weights = std::optional<std::span<const float>>;

// A reduced split gradient: `width` pairs per row used only to choose
// splits, while leaf values still come from the full gradient.
struct SplitGradient {
  std::vector<GradPair> pairs;
  std::size_t width = 1;
};

// The loss of one row at (prediction, label), before its weight.
using PointwiseLoss = std::function<double(float prediction, float label)>;

class Loss {
 public:
  virtual ~Loss() = default;

  // 0. The objective name as configured, e.g. "reg:squarederror" (for a
  // custom loss, the name its maker gave it); used in messages and models.
  virtual std::string name() const = 0;

  // 1. k, the margins per row; gradient arrays, transforms and intercept
  // lists are sized by it. Default 1.
  virtual std::size_t n_outputs() const;

  // 2. Overwrites every output pair from the current predictions
  // (rows * k, row-major), the labels (rows * label values per row) and the
  // optional row weights. Every loss of the library provides it; the base
  // form is an invariant failure.
  virtual void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const;

  // 3. As `gradient`, for losses that work per query group. Default:
  // `gradient`, the groups ignored.
  virtual void gradient_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                                const data::GroupInfo* groups, std::span<GradPair> out) const;

  // 4. The gradient of a dataset, labels, weights and groups taken from its
  // meta view. Default: `gradient` with the view's labels (empty when
  // absent) and weights.
  virtual void gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                             std::span<GradPair> out) const;

  // 5. The training loop's call in every boosting round; a loss with
  // per-round randomness derives it from `round`. Default: `gradient_info`.
  virtual void gradient_info_at(std::span<const float> predictions, const data::MetaInfo& info,
                                std::span<GradPair> out, std::size_t round) const;

  // 6. Whether the hessians follow from weights and labels alone. Default
  // false.
  virtual bool const_hess() const;

  // 7. Raw margins to the predictions a user sees, in place. Default:
  // nothing changes.
  virtual void pred_transform(std::span<float> values) const;

  // 8. The intercept margins of a new model: exactly k values, which the
  // caller requires to be finite (a loss that cannot estimate returns
  // non-finite values rather than failing). Default, for one output: the
  // one-step Newton estimate at margin 0 through `gradient_info`, then
  // `pred_transform` and `probs_to_margins`; [NaN] when the view fails its
  // layout check.
  virtual std::vector<float> base_margins_info(const data::MetaInfo& info) const;

  // 9. Raw margins to the values evaluation metrics receive. Default:
  // nothing changes.
  virtual void eval_transform(std::span<float> values) const;

  // 10. Output-space values (a configured base score per output) to
  // margins. Default: nothing changes.
  virtual void probs_to_margins(std::span<float> values) const;

  // 11. Throws `VelmarindError` for a configured base score outside the
  // objective's output domain. Default: every value accepted.
  virtual void validate_base_score(double base_score) const;

  // 12. The inverse of `probs_to_margins`. Default: nothing changes.
  virtual void margins_to_probs(std::span<float> values) const;

  // 13. Throws `VelmarindError` when the labels, weights or groups of a
  // dataset do not suit the loss. Default: every dataset accepted.
  virtual void validate_info(const data::MetaInfo& info) const;

  // 14. Whether training needs labels on its datasets. Default true.
  virtual bool requires_labels() const;

  // 15. The reduced split gradient of the pairs just computed. Default:
  // none.
  virtual std::optional<SplitGradient> split_gradient(std::size_t round, std::span<const GradPair> pairs) const;

  // 16. The per-row loss that budget training evaluates. Default: none.
  virtual std::optional<PointwiseLoss> pointwise_loss() const;

  // 17. The metric evaluated when the configuration names none. Every loss
  // of the library provides it; the base form is an invariant failure.
  virtual metric::EvalMetric default_metric() const;
};

}  // namespace velmarind::objective
