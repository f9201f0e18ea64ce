// The element-wise metrics: every label entry (cell) is scored against the
// prediction at the same position, and the per-cell terms are reduced to
// one weighted mean. They accept label matrices, ignore query groups and
// are minimised.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "metric/metric.h"
#include "metric/sums.h"

namespace velmarind::metric {

// The shared frame of the element-wise metrics: `eval`, `eval_grouped` and
// `eval_info` all end in `eval_cells`.
class CellMetric : public Metric {
 public:
  // Scores preds against labels cell by cell: NaN when the two differ in
  // length or the weights do not cover exactly the cells; otherwise the
  // weighted mean of the terms, or 0 when the weights sum to nothing.
  virtual double eval_cells(std::span<const float> preds, std::span<const float> labels,
                            const CellWeights* weights) const = 0;

  bool maximize() const noexcept final { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const final;
  double eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const final;
  // Row weights of the matrix are applied to every cell of their row.
  double eval_info(std::span<const float> preds, const data::MetaInfo& info) const final;
};

// Root of the mean squared difference.
class Rmse final : public CellMetric {
 public:
  std::string_view name() const noexcept override { return "rmse"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;
};

// Root of the mean squared difference of log1p, the terms in f32.
class Rmsle final : public CellMetric {
 public:
  std::string_view name() const noexcept override { return "rmsle"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;
};

class Mae final : public CellMetric {
 public:
  std::string_view name() const noexcept override { return "mae"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;
};

// Mean of |(y - p) / y| in f32; a zero label is not guarded.
class Mape final : public CellMetric {
 public:
  std::string_view name() const noexcept override { return "mape"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;
};

// Mean pseudo-Huber error with slope delta, in f32.
class PseudoHuberError final : public CellMetric {
 public:
  explicit PseudoHuberError(float slope) noexcept : slope_(slope) {}
  std::string_view name() const noexcept override { return "mphe"; }
  float slope() const noexcept { return slope_; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;

 private:
  float slope_;
};

// Binary log loss of probabilities.
class LogLoss final : public CellMetric {
 public:
  std::string_view name() const noexcept override { return "logloss"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;
};

// Share of cells whose prediction and label fall on different sides of 0.5.
class ErrorRate final : public CellMetric {
 public:
  std::string_view name() const noexcept override { return "error"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;
};

class PoissonNLogLik final : public CellMetric {
 public:
  std::string_view name() const noexcept override { return "poisson-nloglik"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;
};

class GammaNLogLik final : public CellMetric {
 public:
  std::string_view name() const noexcept override { return "gamma-nloglik"; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;
};

// Tweedie negative log-likelihood with variance power rho.
class TweedieNLogLik final : public CellMetric {
 public:
  TweedieNLogLik(std::string name, double rho) : name_(std::move(name)), rho_(rho) {}
  std::string_view name() const noexcept override { return name_; }
  double rho() const noexcept { return rho_; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) const override;

 private:
  std::string name_;
  double rho_;
};

}  // namespace velmarind::metric
