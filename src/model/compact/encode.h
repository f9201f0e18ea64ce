// The compact encoder: packs a BoostedModel into the layout of
// model/compact/compact.h with the narrowest widths that keep every number
// exact, choosing per tree the smaller of the heap and preorder layouts.
// The same model always gives the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/boosted_model.h"
#include "model/sections.h"

namespace velmarind::model::compact::encode {

// The compact bytes of `model` (its trees up to the best iteration).
// Refuses gblinear, linear-leaf and vector-leaf models, a feature split both
// numerically and categorically, and counts beyond 32 bits.
Bytes encode(const BoostedModel& model);

// The sorted, repeat-free form of a split's categories, built in `scratch`.
std::span<const std::uint32_t> canonical(std::span<const std::uint32_t> categories,
                                         std::vector<std::uint32_t>& scratch);

// Whether `v` is exactly an IEEE binary16 value (zero, normal or
// subnormal), and its bits when it is.
bool is_half(float v) noexcept;
std::uint16_t half_bits(float v) noexcept;

}  // namespace velmarind::model::compact::encode
