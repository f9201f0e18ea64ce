// The table codec of the forest generator: columns described from the
// training rows, rows encoded (one-hot categories, NaN kept), and the
// per-slot scales.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "diffusion/forest/forest.h"

namespace velmarind::diffusion::forest::encoding {

// Over row-major rows of C = kinds.size() columns, NaN missing. A column
// without an observed value is invalid data "column {} has no observed
// value".
std::vector<Column> describe_columns(std::span<const ColumnKind> kinds, std::span<const double> rows);

// The encoded width of `columns`; nothing when it overflows.
std::size_t encoded_width(std::span<const Column> columns);

// Writes one row's encoding into `out` (at least the encoded width) and
// returns the slots written.
std::size_t encode_row(std::span<const Column> columns, std::span<const float> row, std::span<double> out);

// NaN-ignoring per-slot minimum and range (1 for a constant slot) of
// row-major n x W values.
std::vector<Scale> scales_of(std::span<const double> encoded, std::size_t width);

// (x - min) 2 / range - 1 in place; NaN stays NaN.
void scale_rows(std::span<double> encoded, std::span<const Scale> scales);

}  // namespace velmarind::diffusion::forest::encoding
