// Split-conformal intervals around one single-output model: calibrated on
// labelled rows, each interval is the prediction widened by the conformal
// quantile of the absolute calibration residuals.
#pragma once

#include <cstdint>
#include <vector>

#include "conformal/calibration.h"
#include "conformal/interval.h"

namespace velmarind::conformal {

class SplitConformal {
 public:
  // Checks `alpha`, the calibration labels, the single output and the
  // finite predictions, in this order; the predictions are made even when
  // the half-width will be +inf.
  static SplitConformal calibrate(SharedModel model, const data::DMatrix& data, double alpha);

  // [prediction - half_width, half_width + prediction] per row, in f64 and
  // narrowed outward to f32; (-inf, +inf) when the half-width is +inf.
  std::vector<Interval<float>> predict_interval(const data::DMatrix& data) const;

  const model::BoostedModel& model() const noexcept { return *model_; }
  double alpha() const noexcept { return alpha_; }
  std::uint64_t n_calibration() const noexcept { return n_calibration_; }
  // Never negative; +inf when the calibration set is too small for alpha.
  double half_width() const noexcept { return half_width_; }

 private:
  SplitConformal(SharedModel model, double alpha, std::uint64_t n, double half_width)
      : model_(std::move(model)), alpha_(alpha), n_calibration_(n), half_width_(half_width) {}

  SharedModel model_;
  double alpha_;
  std::uint64_t n_calibration_;
  double half_width_;
};

}  // namespace velmarind::conformal
