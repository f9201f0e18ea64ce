// What the GPU prediction models share: the float order key of the forest
// walk, the host form of the device's exact float addition, the margin plan
// of a prediction and the dense row blocks that feed a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "model/transform.h"

namespace velmarind::backend {

// The order-preserving key of an f32 given by its bits: 0 for NaN, -0.0 as
// +0.0, else the bits with the sign flipped (positive) or all flipped
// (negative).
constexpr std::uint32_t key_of(std::uint32_t bits) noexcept {
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return 0;
  if (bits == 0x80000000u) bits = 0;
  return bits ^ ((bits & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0x80000000u);
}

// IEEE 754 binary32 addition of two bit patterns in integer arithmetic,
// round to nearest, ties to even, with the NaN results of the x86-64 CPU:
// a NaN operand comes back quieted (the first one when both are NaN), and
// infinities of opposite signs give the default NaN 0xFFC00000. The device
// kernels run the same steps.
std::uint32_t soft_add(std::uint32_t a, std::uint32_t b) noexcept;

// A prediction's plan: either margins ready on the host, or a job that adds
// the trees [tree_begin, tree_end) to the initial margins on a device.
struct TreeJob {
  std::size_t tree_begin = 0;
  std::size_t tree_end = 0;
  std::vector<float> margins;  // rows x outputs, row-major
};
using MarginPlan = std::variant<model::Predictions<float>, TreeJob>;

// Refuses models the GPU forest does not hold (linear booster, linear
// leaves), as IncompatibleModel for "model".
void check_forest_model(const model::BoostedModel& model);

// Checks the matrix against the model, resolves the iterations and forms
// the initial margins (see model::check_prediction_matrix).
MarginPlan plan_margins(const model::BoostedModel& model, const data::DMatrix& matrix,
                        const model::Iterations& iterations);

// Writes rows first_row.. of `matrix` as dense f32 rows into `out` (as many
// whole rows as it holds); a missing cell is a quiet NaN.
void materialize_rows(const data::DMatrix& matrix, std::size_t first_row, std::span<float> out);

// Sets of device buffers kept for reuse by calls on any thread: `take`
// gives the newest returned set, or null when none is free.
template <class Set>
class SetPool {
 public:
  std::unique_ptr<Set> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (sets_.empty()) return nullptr;
    std::unique_ptr<Set> set = std::move(sets_.back());
    sets_.pop_back();
    return set;
  }
  void give(std::unique_ptr<Set> set) {
    const std::lock_guard<std::mutex> lock(mutex_);
    sets_.push_back(std::move(set));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Set>> sets_;
};

}  // namespace velmarind::backend
