/*
 * Throwing value checks shared by configuration builders, plus the CUDA refusal message factory.
 */
#include "config/check.h"

#include <cmath>
#include <string>
#include <utility>

#include "config/objective_params.h"
#include "config/params.h"
#include "error/error.h"
#include "text/number.h"

namespace velmarind::config::check {

void non_negative(std::string_view key, double x) {
  // Written as a negated test so NaN fails too, since any comparison with NaN is false.
  if (!(std::isfinite(x) && x >= 0.0)) {
    throw invalid_parameter(key, "must be >= 0, got " + text::format_f64(x));
  }
}

void unit(std::string_view key, double x) {
  if (!(std::isfinite(x) && x >= 0.0 && x <= 1.0)) {
    throw invalid_parameter(key, "must be in [0, 1], got " + text::format_f64(x));
  }
}

void narrows(std::string_view key, double x, bool positive) {
  // Checked after narrowing: a finite double such as 1e300 becomes infinite in f32 and fails, and
  // a positive 1e-50 rounds to 0 and fails the positive test.
  const float f = objective::narrow_f32(x);
  if (!std::isfinite(f) || (positive && !(f > 0.0f))) {
    throw invalid_parameter(key, std::string("must stay ") + (positive ? "positive and " : "") +
                                     "finite in f32, got " + text::format_f64(x));
  }
}

VelmarindError cuda_unavailable(const Device& device) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a
  // literal + std::string chain here.
  std::string message = "`";
  message += device.to_string();
  message += "` is unavailable: ";
  message += Device::NO_CUDA_BACKEND;
  message += " (its devices are `cpu`, `wgpu` and `metal`)";
  return invalid_parameter("device", std::move(message));
}

}  // namespace velmarind::config::check
