// Reading the request mapping of `cv` and `cv_refit` key by key in a fixed
// order: params, dtrain, num_boost_round, folds, early_stopping_rounds,
// target_stats, target_stats_label, init_model. Required keys propagate
// the mapping's own lookup error; an optional key whose lookup raises or
// gives None is absent. A value that fails to convert raises TypeError
// "failed to extract field CvRequest.{key}" with the conversion's error as
// its cause.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "booster.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "numpy.h"
#include "py.h"
#include "training/cv/cv.h"

namespace velmarind::bindings::cv {

// The request. Its Python objects (and the label array's view) keep every
// borrowed pointer valid for the whole run, whatever other threads do to
// the mapping meanwhile.
struct CvRequest {
  Ref params_object;
  const config::TrainingParams* params = nullptr;
  Ref dtrain_object;
  const data::DMatrix* dtrain = nullptr;
  std::uint64_t num_boost_round = 0;
  std::vector<training::cv::Fold> folds;
  std::optional<std::uint64_t> early_stopping_rounds;
  // A copy of the encoder's settings, and the columns.
  std::optional<training::cv::TargetStats> target_stats;
  std::optional<numpy::ArrayView<float, 1>> target_stats_label;
  Ref init_model_object;
  booster::ModelHandle init_model;

  // The library request: refuses an early_stopping_rounds of 0 and reads
  // the label array in place (TypeError when it is not C-contiguous). The
  // folds move into it.
  training::cv::CrossValidation configured();
};

CvRequest to_request(PyObject* obj);

}  // namespace velmarind::bindings::cv
