// The shared value checks of the training configuration. Each throws
// `VelmarindError::InvalidParameter` under `key` (static text); the
// device refusal is a factory, for the callers that raise it their way.
#pragma once

#include <string_view>

namespace velmarind {
class VelmarindError;
}  // namespace velmarind

namespace velmarind::config {
struct Device;
}  // namespace velmarind::config

namespace velmarind::config::check {

// Finite and >= 0 (both zeros pass): "must be >= 0, got {}".
void non_negative(std::string_view key, double x);

// Finite and in [0, 1] (both zeros pass): "must be in [0, 1], got {}".
void unit(std::string_view key, double x);

// `x` rounded to the nearest f32 is finite and, when `positive` is asked,
// greater than 0: "must stay {}finite in f32, got {}". Settings kept in f64
// are used as f32 by the tree builders; this keeps that conversion sound.
void narrows(std::string_view key, double x, bool positive);

// The refusal of a CUDA `device` under `device`: "`{device}` is
// unavailable: this library has no CUDA backend (its devices are `cpu`,
// `wgpu` and `metal`)". The device forms follow XGBoost's, CUDA's
// included, so a CUDA device parses and is refused with this.
VelmarindError cuda_unavailable(const Device& device);

}  // namespace velmarind::config::check
