// The sample statistics of diffusion/sample.h.
#include <algorithm>
#include <cmath>
#include <string>

#include "data/float_order.h"
#include "diffusion/process.h"
#include "diffusion/sample.h"
#include "error/error.h"
#include "parallel/cancel.h"
#include "text/number.h"

namespace velmarind::diffusion::sample {

namespace {

// Buffers of at most this many draws are sorted by insertion and larger ones by std::sort; both
// give the same ascending order under `total_less`.
constexpr std::size_t INSERTION_SORT_MAX = 20;

// Compares through `signed_total_order_key`, so the insertion loop and std::sort use one strict
// ordering of doubles.
bool total_less(double a, double b) noexcept {
  return data::signed_total_order_key(a) < data::signed_total_order_key(b);
}

// Gathers the draws of (row, output) into `buf` as f64, ascending in total
// order.
void gather_sorted(const SamplesView& view, std::size_t row, std::size_t output, std::vector<double>& buf) {
  // `buf` must already hold `view.samples` elements; every caller sizes it with `samples`.
  for (std::size_t s = 0; s < view.samples; ++s) {
    buf[s] = static_cast<double>(view.values[(row * view.samples + s) * view.outputs + output]);
  }
  if (buf.size() <= INSERTION_SORT_MAX) {
    for (std::size_t i = 1; i < buf.size(); ++i) {
      const double v = buf[i];
      std::size_t j = i;
      // Shifts each larger draw one place right until `v` fits, so equal draws keep their gather
      // order.
      for (; j > 0 && total_less(v, buf[j - 1]); --j) buf[j] = buf[j - 1];
      buf[j] = v;
    }
  } else {
    std::sort(buf.begin(), buf.end(), total_less);
  }
}

}  // namespace

SamplesView check_layout(std::span<const float> values, std::size_t samples, std::size_t outputs) {
  // Rejecting zero here comes before `per_row` is used as a divisor in the modulo below.
  if (samples == 0 || outputs == 0) {
    throw invalid_data("samples", "needs at least one sample and one output, got " + std::to_string(samples) +
                                      " and " + std::to_string(outputs));
  }
  std::size_t per_row = 0;
  if (__builtin_mul_overflow(samples, outputs, &per_row)) {
    throw invalid_data(
        "samples", std::to_string(samples) + " samples × " + std::to_string(outputs) + " outputs overflows usize");
  }
  // For example, 12 draws with 3 samples and 2 outputs give per_row 6 and 2 rows, while 13 draws
  // throw. An empty span passes with 0 rows.
  if (values.size() % per_row != 0) {
    throw invalid_data("samples", std::to_string(values.size()) + " draws are not whole rows of " +
                                      std::to_string(samples) + " samples × " + std::to_string(outputs) +
                                      " outputs");
  }
  for (float v : values) {
    if (!std::isfinite(v)) throw invalid_data("samples", "all draws must be finite");
  }
  return SamplesView{values, values.size() / per_row, samples, outputs};
}

std::vector<double> SamplesView::crps(std::span<const float> labels) const {
  if (labels.size() != rows * outputs) {
    throw VelmarindError::dimension_mismatch("crps labels", rows * outputs, labels.size());
  }
  for (float y : labels) {
    if (!std::isfinite(y)) throw invalid_data("labels", "all labels must be finite");
  }
  std::vector<double> out(rows * outputs);
  std::vector<double> buf(samples);
  const double n = static_cast<double>(samples);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < outputs; ++o) {
      parallel::check_cancel();
      gather_sorted(*this, r, o, buf);
      const double y = static_cast<double>(labels[r * outputs + o]);
      // Starting from -0.0, the exact additive identity, makes `a` the plain sum of its terms.
      double a = -0.0;
      double b = 0.0;
      for (std::size_t l = 0; l < samples; ++l) {
        a += std::fabs(buf[l] - y);
        // On sorted draws, the double sum of |x_i - x_j| equals 2 Σ x_l (2l - n + 1). The factor
        // is computed in double, so 2l < n - 1 cannot wrap around as size_t would.
        b += buf[l] * ((2.0 * static_cast<double>(l) - n) + 1.0);
      }
      b *= 2.0;
      // Gives mean |x - y| minus half the mean pairwise gap. For example, draws {1, 3} with y = 2
      // give a = 2 and b = 2·(-1 + 3) = 4, so 2/2 - 4/8 = 0.5.
      out[r * outputs + o] = a / n - b / (2.0 * n * n);
    }
  }
  return out;
}

std::vector<double> SamplesView::mean() const {
  std::vector<double> out(rows * outputs);
  for (std::size_t r = 0; r < rows; ++r) {
    parallel::check_cancel();
    for (std::size_t o = 0; o < outputs; ++o) {
      double sum = 0.0;
      for (std::size_t s = 0; s < samples; ++s) sum += static_cast<double>(values[(r * samples + s) * outputs + o]);
      // Divides by `samples`, which `check_layout` guarantees is at least 1.
      out[r * outputs + o] = sum / static_cast<double>(samples);
    }
  }
  return out;
}

std::vector<double> SamplesView::quantiles(std::span<const double> levels) const {
  for (double q : levels) {
    // The negated form also rejects NaN levels, which fail both comparisons.
    if (!(q >= 0.0 && q <= 1.0)) {
      throw invalid_parameter("levels", "quantile levels must be in [0, 1], got " + text::format_f64(q));
    }
  }
  std::size_t total = 0;
  if (__builtin_mul_overflow(rows, levels.size(), &total) || __builtin_mul_overflow(total, outputs, &total)) {
    throw invalid_parameter("levels", "the quantile table overflows usize");
  }
  std::vector<double> out = process::try_filled_as<double>(total, "levels");
  std::vector<double> buf(samples);
  // Linear interpolation over positions 0 .. samples - 1. For example, with 5 draws and q = 0.3, h
  // = 1.2, i = 1 and j = 2, so the result is buf[1] + 0.2·(buf[2] - buf[1]).
  const std::size_t last = samples - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < outputs; ++o) {
      parallel::check_cancel();
      // One sort per (row, output) serves every level.
      gather_sorted(*this, r, o, buf);
      for (std::size_t l = 0; l < levels.size(); ++l) {
        const double h = levels[l] * static_cast<double>(last);
        const auto i = static_cast<std::size_t>(std::floor(h));
        // Clamping j covers q = 1, where i is already `last`, so no read goes past the buffer.
        const std::size_t j = std::min(last, i + 1);
        out[(r * levels.size() + l) * outputs + o] = buf[i] + (h - static_cast<double>(i)) * (buf[j] - buf[i]);
      }
    }
  }
  return out;
}

}  // namespace velmarind::diffusion::sample
