/*
 * Wraps a single-output loss to model k >= 2 targets. The row-major label matrix is treated as
 * rows * k single-target rows, so label cell row*k + t lines up with prediction and output pair
 * row*k + t. Gradients flatten the view, with the weights that cell_weights() returns, and
 * delegate to the inner loss. Intercepts are estimated per target column from that column's
 * labels. Transforms, base-score checks, the label requirement and the metric all forward
 * unchanged.
 */
#include "objective/multi_target.h"

#include <algorithm>
#include <string>

#include "error/error.h"
#include "error/invariant.h"
#include "objective/driver.h"

namespace velmarind::objective {

namespace {

// The label matrix seen as rows * targets single-target rows.
data::MetaInfo flattened(const data::MetaInfo& info, const std::optional<std::vector<float>>& cell_weights) {
  data::MetaInfo flat;
  flat.labels = info.labels;
  // n_rows counts label cells, not dataset rows; every other field of the flat view keeps its
  // default.
  flat.n_rows = labels_or_empty(info).size();
  flat.n_targets = 1;
  // The span points into the caller's vector, so the flat view must not outlive cell_weights.
  if (cell_weights) flat.weights = std::span<const float>(*cell_weights);
  return flat;
}

}  // namespace

MultiTarget::MultiTarget(std::unique_ptr<const Loss> inner, std::size_t n_targets)
    : inner_(std::move(inner)), n_targets_(n_targets) {
  VELMARIND_CHECK(inner_ != nullptr, "multi-target loss without an inner loss");
  VELMARIND_CHECK(n_targets_ >= 2, "multi-target loss with fewer than two targets");
}

std::string MultiTarget::name() const { return inner_->name(); }

std::size_t MultiTarget::n_outputs() const { return n_targets_; }

void MultiTarget::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                           std::span<GradPair> out) const {
  data::MetaInfo info;
  info.labels = labels;
  info.weights = weights;
  info.n_targets = n_targets_;
  // Rows are recovered as the label count divided by k, and the raw spans then take the same
  // flattening path as a dataset.
  info.n_rows = labels.size() / n_targets_;
  gradient_info(predictions, info, out);
}

void MultiTarget::gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                                std::span<GradPair> out) const {
  std::optional<std::vector<float>> cell_weights;
  try {
    // If the view cannot give per-cell weights, every output pair is zeroed and the error is not
    // propagated.
    cell_weights = info.cell_weights();
  } catch (const VelmarindError&) {
    std::fill(out.begin(), out.end(), GradPair{});
    return;
  }
  inner_->gradient_info(predictions, flattened(info, cell_weights), out);
}

void MultiTarget::gradient_info_at(std::span<const float> predictions, const data::MetaInfo& info,
                                   std::span<GradPair> out, std::size_t) const {
  // The round is dropped: the inner loss's gradient_info_at is never reached through this wrapper.
  gradient_info(predictions, info, out);
}

bool MultiTarget::const_hess() const { return inner_->const_hess(); }

void MultiTarget::pred_transform(std::span<float> values) const { inner_->pred_transform(values); }

std::vector<float> MultiTarget::base_margins_info(const data::MetaInfo& info) const {
  const std::span<const float> labels = labels_or_empty(info);
  std::vector<float> out;
  out.reserve(n_targets_);
  std::vector<float> column;
  for (std::size_t t = 0; t < n_targets_; ++t) {
    column.clear();
    // Column t takes labels t, t + k, t + 2k, and so on. With k = 3 and 6 labels, column 1 is
    // labels 1 and 4.
    for (std::size_t i = t; i < labels.size(); i += n_targets_) column.push_back(labels[i]);
    data::MetaInfo view;
    view.labels = std::span<const float>(column);
    // Row weights stay one per row, matching the one label per row in the column.
    view.weights = info.weights;
    view.n_rows = column.size();
    view.n_targets = 1;
    const std::vector<float> v = inner_->base_margins_info(view);
    VELMARIND_CHECK(!v.empty(), "inner loss gave no intercept");
    // Only the first inner value is kept, so exactly k intercepts come out.
    out.push_back(v.front());
  }
  return out;
}

void MultiTarget::eval_transform(std::span<float> values) const { inner_->eval_transform(values); }

void MultiTarget::probs_to_margins(std::span<float> values) const { inner_->probs_to_margins(values); }

void MultiTarget::validate_base_score(double base_score) const { inner_->validate_base_score(base_score); }

void MultiTarget::margins_to_probs(std::span<float> values) const { inner_->margins_to_probs(values); }

void MultiTarget::validate_info(const data::MetaInfo& info) const {
  // A view without labels counts as one column, which never equals k >= 2, so a label-less dataset
  // is rejected here.
  const std::size_t columns = info.labels ? info.n_targets : 1;
  if (columns != n_targets_) {
    throw invalid_data("labels", std::to_string(columns) + " label columns but the objective models " +
                                     std::to_string(n_targets_));
  }
  // Unlike in gradient_info, an error from cell_weights propagates out of this check.
  const std::optional<std::vector<float>> cell_weights = info.cell_weights();
  inner_->validate_info(flattened(info, cell_weights));
}

bool MultiTarget::requires_labels() const { return inner_->requires_labels(); }

metric::EvalMetric MultiTarget::default_metric() const { return inner_->default_metric(); }

}  // namespace velmarind::objective
