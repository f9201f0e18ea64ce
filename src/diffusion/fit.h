// Fitting: the dense conditioning features and the noisy training set the
// regressor learns from. `DiffusionModel::fit` itself is declared with the
// model (diffusion/model.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"
#include "diffusion/method.h"
#include "rng/rng.h"

namespace velmarind::diffusion::fit {

// The matrix as row-major n_rows x n_cols f32 with NaN for every missing or
// absent cell. A buffer that cannot be allocated is the invalid-parameter
// error under `key` (static text): "{} values do not fit in memory".
std::vector<float> dense_features(const data::DMatrix& matrix, std::string_view key);

// What the training set is built from, borrowed for the call.
struct TrainingSource {
  const Method& method;
  std::span<const float> features;              // n_rows x n_features, NaN missing
  std::span<const double> targets;              // n_rows x n_outputs, the values the process noises
  std::span<const std::uint8_t> feature_types;  // one per feature, or empty for all numeric
  std::size_t n_features = 0;
  std::size_t n_outputs = 0;
};

struct TrainingSet {
  // The listed source rows, each repeated `n_repeats` times (repeat-major),
  // as noisy inputs with the regression labels of the method. Continues the
  // stream in `rng` and `spare`.
  static data::DMatrix build(const TrainingSource& source, std::span<const std::size_t> rows, std::size_t n_repeats,
                             rng::Rng& rng, rng::NormalSpare& spare);
};

// The count of training rows of uniform flow matching pinned to t = 1 among
// `f`: 5% rounded half to even, at least 1.
std::size_t endpoint_rows(std::size_t f) noexcept;

// The residualizer's fold sizes for n rows in K folds: n / K each, one more
// for the first n mod K.
std::vector<std::size_t> fold_sizes(std::size_t n, std::size_t k);

// The robust spread of centred residuals `d` (sorted ascending in place):
// the standard deviation after winsorising at the 1% and 99% quantiles,
// else 1.4826 x the median absolute deviation, else 1.
double robust_scale(std::vector<double>& d);

// Refuses the matrix metadata generative models cannot use (weights, base
// margins, ranking groups, label bounds, feature weights) with
// "{model} models do not support {what}" under the field's name.
void refuse_metadata(const data::DMatrix& data, std::string_view model);

}  // namespace velmarind::diffusion::fit
