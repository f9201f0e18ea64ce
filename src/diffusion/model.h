// The fitted conditional diffusion / flow-matching model: one multi-output
// boosted regressor trained on noised copies of the (standardised) targets,
// optionally preceded by a cross-fitted residualizer. A model exists only
// in its valid state: `fit` (and, later, every reader) returns it after
// `validate`, and nothing mutates it afterwards, so it is shared read-only
// by sampling and encoding.
//
// A draw u of the process becomes a target value by
//   y = u scale_y + mean_y                                   (plain), or
//   y = (center + (m(x) + u scale)) scale_y + mean_y         (residualized),
// m(x) being the mean of the fold models' predictions for the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "data/dmatrix.h"
#include "diffusion/io.h"
#include "diffusion/method.h"
#include "model/boosted_model.h"
#include "model/sections.h"

namespace velmarind::diffusion {

struct FittedResidualizer {
  // The fold models in fold order, K >= 2, each n_features in, n_outputs out.
  std::vector<model::BoostedModel> models;
  // Per output: the mean of the standardised out-of-fold residuals and
  // their robust spread.
  std::vector<double> center;
  std::vector<double> scale;
};

struct SampleOptions;
struct Samples;

struct DiffusionModel {
  // Inputs: noisy targets, conditioning features, then the time column(s).
  model::BoostedModel regressor;
  Method method;
  std::vector<double> target_mean;
  std::vector<double> target_scale;
  std::optional<FittedResidualizer> residualizer;
  std::size_t n_steps = 0;
  std::size_t n_features = 0;
  std::size_t n_outputs = 0;

  // Fits p(labels | features) of `data`.
  static DiffusionModel fit(const DiffusionParams& params, const data::DMatrix& data);

  // The structural check of a fitted or read model; model-format errors.
  void validate() const;

  // Regressor input columns: n_outputs + n_features + n_time.
  std::size_t n_inputs() const noexcept { return n_outputs + n_features + method.n_time(); }

  // The stored forms (diffusion/format.h).
  model::Bytes encode(DiffusionFormat format) const;
  static DiffusionModel decode(model::ByteView bytes, DiffusionFormat format);

  Samples sample(const data::DMatrix& data, std::size_t n_samples, const SampleOptions& options) const;
};

}  // namespace velmarind::diffusion
