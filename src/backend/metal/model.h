// A trained model resident on the Metal device for batch prediction. Its
// margins equal the CPU's bit for bit: the kernels add weight x leaf (two
// roundings, no fused multiply-add) tree by tree in the CPU's order, and
// compare values with thresholds by their order keys.
#pragma once

#include <cstddef>
#include <memory>

#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "model/transform.h"

namespace velmarind::backend::metal {

class GpuModel {
 public:
  virtual ~GpuModel() = default;
  // The model the forest was uploaded from (a copy).
  virtual const model::BoostedModel& model() const noexcept = 0;
  // Raw margins (rows x outputs) over `iterations`; device failures are
  // returned as errors, there is no CPU fallback.
  virtual model::Predictions<float> predict_margin(const data::DMatrix& matrix,
                                                   const model::Iterations& iterations) const = 0;
  // Whether the narrow node form (and its kernel) serves the predictions.
  virtual bool narrow() const noexcept = 0;
  // Buffer sets kept for later predictions (at most 8).
  virtual std::size_t pooled_sets() const = 0;
};

// Uploads the model's forest. Refuses a failed context (GpuBackend) and
// models that do not predict through the forest (IncompatibleModel).
std::shared_ptr<const GpuModel> to_metal(const model::BoostedModel& model);

// How the rows of one prediction are cut: at most 4 blocks of about 262144.
struct Blocks {
  std::size_t count = 1;
  std::size_t rows = 0;  // rows per block (the last may hold fewer)
};
Blocks blocks_of(std::size_t rows) noexcept;

}  // namespace velmarind::backend::metal
