// The gradient statistics of one (row, output) cell. Gradient arrays are
// row-major, rows * outputs cells, and are read in this exact layout (two
// consecutive f32 values per cell) by histogram building and the GPU
// backends.
#pragma once

namespace velmarind::data {

struct GradPair {
  float grad = 0.0f;
  float hess = 0.0f;

  friend bool operator==(const GradPair&, const GradPair&) = default;
};

static_assert(sizeof(GradPair) == 2 * sizeof(float), "GradPair is two packed f32 values");

}  // namespace velmarind::data
