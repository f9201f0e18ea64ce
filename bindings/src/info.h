// The trained model's structure as plain Python data: `Booster.model_info`
// (the layout and every tree's node arrays) and the dicts of the
// `Booster.boulevard` and `Booster.ebm` properties.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/boosted_model.h"
#include "py.h"

namespace velmarind::bindings::info {

// One tree's node arrays, in node order (n = node count).
struct TreeArrays {
  std::vector<std::int32_t> left, right, feature;  // -1 child or feature on a leaf
  std::vector<float> threshold;                    // NaN for a leaf or a categorical split
  std::vector<std::uint8_t> default_left, categorical;
  std::vector<std::vector<std::int32_t>> categories;  // per node; empty unless categorical
  std::vector<float> value;                           // n, or n x width for vector leaves
  std::size_t width = 0;                              // leaf-vector width; 0 for scalar leaves
  std::vector<float> cover, gain;
  struct Linear {
    std::vector<double> intercept;
    std::vector<std::int64_t> offsets;  // n + 1
    std::vector<std::int32_t> features;
    std::vector<double> coefficients;
  };
  std::optional<Linear> linear;

  // Fails with "{} exceeds the int32 range of model_info's arrays" (raised
  // by `model_info` as VelmarindError) for the first feature or category
  // that does not fit.
  static TreeArrays of(const tree::RegTree& tree);
  // Hands the arrays to NumPy, in the dict's key order (needs the lock).
  Ref into_dict() &&;
};

// The per-tree arrays of a whole model; built without the interpreter lock.
struct ModelArrays {
  std::vector<std::int32_t> tree_outputs;
  std::vector<float> tree_weights;
  std::vector<TreeArrays> trees;

  static ModelArrays of(const model::BoostedModel& model);
};

// The dict of `Booster.model_info` (needs the lock; builds the arrays with
// it released).
Ref model_info(const model::BoostedModel& model);
// The record dicts, or None (need the lock).
Ref boulevard_dict(const model::BoostedModel& model);
Ref ebm_dict(const model::BoostedModel& model);

}  // namespace velmarind::bindings::info
