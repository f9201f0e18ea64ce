// Shape functions of an EBM: each term's contribution to the margin on its
// grid of cells, centred by the term's mean, and the intercept that makes a
// row's margin the intercept plus its cell's value in every term.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ebm/grid/grid.h"
#include "model/boosted_model.h"

namespace velmarind::ebm {

struct TermShape {
  // The term's features: one, or two ascending.
  std::vector<std::uint32_t> features;
  // One axis per feature.
  std::vector<TermAxis> axes;
  // One value per grid cell, row-major over the axes (the first outermost):
  // the term's summed leaf values there minus the term's mean.
  std::vector<double> values;

  // The index into `values` of the cell holding `x` (one value per feature,
  // NaN missing); a dimension mismatch "term feature values" when `x` has
  // another length.
  std::size_t cell(std::span<const float> x) const;
  double value(std::span<const float> x) const { return values[cell(x)]; }

  friend bool operator==(const TermShape&, const TermShape&) = default;
};

// The shape of term `term`; refuses a model without an EBM record and a term
// the model does not have (incompatible-model errors).
TermShape term_shape(const model::BoostedModel& model, std::size_t term);

// The intercept (the sum of the term means from -0.0, plus the base score)
// and every term's shape in term order; refuses a model without an EBM
// record.
std::pair<double, std::vector<TermShape>> shape_functions(const model::BoostedModel& model);

}  // namespace velmarind::ebm
