#include "config/check.h"

#include <cmath>
#include <string>

#include "config/objective_params.h"
#include "error/error.h"
#include "text/number.h"

namespace velmarind::config::check {

void non_negative(std::string_view key, double x) {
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
  const float f = objective::narrow_f32(x);
  if (!std::isfinite(f) || (positive && !(f > 0.0f))) {
    throw invalid_parameter(key, std::string("must stay ") + (positive ? "positive and " : "") +
                                     "finite in f32, got " + text::format_f64(x));
  }
}

}  // namespace velmarind::config::check
