// Evaluation metrics: the interface every metric implements, the building
// of a metric from a configured choice, and the caller-supplied custom
// metric.
//
// A metric holds only the settings it was built with and is immutable, so
// one object may be used from any number of threads. Scoring never fails:
// inputs whose layout a metric cannot read (mismatched lengths, a failing
// layout check, an overflowing size) score NaN, and no metric reads
// outside its arrays whatever lengths it is given. The only errors come
// from `build` and `validate_info`. Scores are f64 sums taken in a fixed
// order, so no score depends on the number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/metric_names.h"
#include "data/meta.h"

namespace velmarind::metric {

// Optional weights of `eval`: one per label entry.
using Weights = std::optional<std::span<const float>>;

class Metric {
 public:
  virtual ~Metric() = default;

  // The display name, valid while the metric lives.
  virtual std::string_view name() const noexcept = 0;
  // Whether a larger score is better.
  virtual bool maximize() const noexcept = 0;

  // Scores row-major predictions against labels with optional weights (one
  // per label entry).
  virtual double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const = 0;
  // As `eval`, with optional query groups; by default the groups are
  // ignored.
  virtual double eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                              const data::GroupInfo* groups) const;
  // Scores predictions against a matrix's meta information. By default: NaN
  // when the layout check fails; `eval_grouped` with the row weights and
  // groups for at most one label column; else `eval_grouped` with each row
  // weight repeated per label column and no groups.
  virtual double eval_info(std::span<const float> preds, const data::MetaInfo& info) const;
  // Whether labels of two or more columns are accepted.
  virtual bool supports_label_matrix() const noexcept { return true; }
  // Throws the invalid-data error that makes `info` unusable for this
  // metric. By default a matrix with rows must have labels.
  virtual void validate_info(const data::MetaInfo& info) const;
  // The predictions per row the metric reads, or none when any multiple of
  // the label columns will do. By default one per label column.
  virtual std::optional<std::size_t> prediction_width(const data::MetaInfo& info) const;
};

// The handle through which a run shares its metrics.
using MetricHandle = std::shared_ptr<const Metric>;

// Builds the metric of one configured choice for a model of `n_outputs`
// outputs. Throws `VelmarindError::InvalidParameter` on `eval_metric` for a
// multiclass metric with fewer than two outputs, and for the metrics this
// build does not offer yet.
std::unique_ptr<Metric> build(const EvalMetric& choice, std::size_t n_outputs);

// The default label check of `Metric::validate_info`, for metrics that add
// checks of their own.
void require_labels(std::string_view metric_name, const data::MetaInfo& info);

// A metric computed by a function the caller supplies. The function must be
// safe to call from any thread.
class CustomMetric final : public Metric {
 public:
  using Function = std::function<double(std::span<const float>, std::span<const float>, Weights)>;

  CustomMetric(std::string name, Function function, bool maximize)
      : name_(std::move(name)), function_(std::move(function)), maximize_(maximize) {}

  std::string_view name() const noexcept override { return name_; }
  bool maximize() const noexcept override { return maximize_; }
  // NaN without calling the function when there are no labels, when the
  // predictions are not a whole, non-zero multiple of the labels, or when
  // the weights differ in length from the labels; else the function's
  // result unchanged.
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const override;
  std::optional<std::size_t> prediction_width(const data::MetaInfo&) const override { return std::nullopt; }

 private:
  std::string name_;
  Function function_;
  bool maximize_;
};

}  // namespace velmarind::metric
