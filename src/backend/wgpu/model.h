// A trained model resident on the WebGPU device for batch prediction. Its
// margins equal the CPU's bit for bit: trees are added in the CPU's order,
// tree weights are folded into the uploaded leaves with the CPU's f32
// products, and every float addition is either the device's own add (normal
// operands and sum) or an exact integer emulation.
#pragma once

#include <memory>

#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "model/transform.h"

namespace velmarind::backend::wgpu {

class GpuModel {
 public:
  virtual ~GpuModel() = default;
  // The model the forest was uploaded from (a copy).
  virtual const model::BoostedModel& model() const noexcept = 0;
  // Raw margins (rows x outputs) over `iterations`; device failures are
  // returned as errors, there is no CPU fallback.
  virtual model::Predictions<float> predict_margin(const data::DMatrix& matrix,
                                                   const model::Iterations& iterations) const = 0;
};

// Uploads the model's forest. Refuses a failed context or one whose
// addition-order probe left a note (GpuBackend), and models that do not
// predict through the forest (IncompatibleModel).
std::shared_ptr<const GpuModel> to_wgpu(const model::BoostedModel& model);

// Rows per block of a prediction of `rows` rows of `cols` columns and `k`
// outputs on a device whose storage binding holds `binding_limit` bytes;
// 0 when one row does not fit.
std::size_t block_rows(std::size_t rows, std::size_t cols, std::size_t k, std::uint64_t binding_limit) noexcept;

}  // namespace velmarind::backend::wgpu
