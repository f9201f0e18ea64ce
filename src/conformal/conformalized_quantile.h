// Conformalized quantile regression: a band of lower and upper quantile
// predictions, widened (or narrowed) by one correction calibrated on
// labelled rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "conformal/calibration.h"
#include "conformal/interval.h"

namespace velmarind::conformal {

// The lower and upper quantile predictors of a band.
class QuantileBand {
 public:
  // Two single-output models; row i's band is (lower's prediction, upper's
  // prediction), never reordered.
  struct Pair {
    SharedModel lower;
    SharedModel upper;
  };
  // Two outputs of one model.
  struct Outputs {
    std::size_t lower_output = 0;
    std::size_t upper_output = 0;
    SharedModel model;
  };
  // Two quantile levels of a distributional model's predicted
  // distributions; the lower quantile is rounded down and the upper one up
  // to f32.
  struct Distribution {
    double lower_level = 0.0;
    double upper_level = 0.0;
    SharedModel model;
  };
  using Kind = std::variant<Pair, Outputs, Distribution>;

  explicit QuantileBand(Kind kind) : kind_(std::move(kind)) {}

  const Kind& kind() const noexcept { return kind_; }

  // The checks and predictions of `predict` without keeping the values; a
  // distribution band only predicts the distributions (no quantile, no
  // finiteness check).
  void check(const data::DMatrix& data) const;
  // One (lower, upper) pair per row of `data`, every value finite.
  std::vector<Interval<float>> predict(const data::DMatrix& data) const;

 private:
  Kind kind_;
};

class ConformalizedQuantile {
 public:
  // Checks `alpha` and the calibration labels; when the calibration set is
  // too small for alpha only the band's check runs and the correction is
  // +inf, otherwise the correction is the conformal quantile of how far
  // each label lies outside its band (negative inside).
  static ConformalizedQuantile calibrate_band(QuantileBand band, const data::DMatrix& data, double alpha);
  // Checks the two output indices against the model (before `alpha`), then
  // calibrates the band of those outputs.
  static ConformalizedQuantile calibrate_outputs(SharedModel model, std::size_t lower_output,
                                                 std::size_t upper_output, const data::DMatrix& data, double alpha);

  // [lower - correction, correction + upper] per row, in f64 and narrowed
  // outward to f32, never reordered; (-inf, +inf) for every row after the
  // band's check when the correction is +inf.
  std::vector<Interval<float>> predict_interval(const data::DMatrix& data) const;

  const QuantileBand& band() const noexcept { return band_; }
  double alpha() const noexcept { return alpha_; }
  std::uint64_t n_calibration() const noexcept { return n_calibration_; }
  // May be negative; +inf when the calibration set is too small for alpha.
  double correction() const noexcept { return correction_; }

 private:
  ConformalizedQuantile(QuantileBand band, double alpha, std::uint64_t n, double correction)
      : band_(std::move(band)), alpha_(alpha), n_calibration_(n), correction_(correction) {}

  QuantileBand band_;
  double alpha_;
  std::uint64_t n_calibration_;
  double correction_;
};

}  // namespace velmarind::conformal
