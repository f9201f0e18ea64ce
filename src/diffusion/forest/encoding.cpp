/*
 * Builds and applies the forest generator's table encoding. describe_columns scans the training
 * rows once to fix each column's observed minimum and maximum and, for categoricals, its sorted
 * distinct categories. Column::width and encoded_width turn those descriptions into slot counts,
 * and encode_row fills that many slots for one row. scales_of and scale_rows then map every slot
 * onto [-1, 1]. Columns must be described before rows are encoded, and scales are taken from the
 * encoded rows before they are scaled.
 */
#include "diffusion/forest/encoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "error/error.h"
#include "error/invariant.h"

namespace velmarind::diffusion::forest {

// A categorical column of k categories takes k - 1 slots, with its smallest category as the
// all-zero baseline: categories {2, 5, 9} take 2 slots, and a single category takes 0.
std::size_t Column::width() const noexcept {
  if (kind != ColumnKind::Categorical) return 1;
  return categories.size() <= 1 ? 0 : categories.size() - 1;
}

namespace encoding {

std::vector<Column> describe_columns(std::span<const ColumnKind> kinds, std::span<const double> rows) {
  const std::size_t c = kinds.size();
  // The row count truncates, so a trailing partial row is never read.
  const std::size_t n = c == 0 ? 0 : rows.size() / c;
  std::vector<Column> out(c);
  std::vector<double> values;
  for (std::size_t j = 0; j < c; ++j) {
    values.clear();
    const bool categorical = kinds[j] == ColumnKind::Categorical;
    for (std::size_t r = 0; r < n; ++r) {
      const double v = rows[r * c + j];
      // NaN cells are skipped, so min, max and categories come only from observed values.
      if (!std::isnan(v)) values.push_back(categorical ? zero_normalised(v) : v);
    }
    if (values.empty()) {
      throw VelmarindError::invalid_data("data", std::nullopt,
                                         "column " + std::to_string(j) + " has no observed value");
    }
    // Sorting puts equal values next to each other, which lets the pass below drop duplicates by
    // comparing with the last kept category: values 1, 1, 3 give categories {1, 3}.
    std::sort(values.begin(), values.end(), total_less);
    out[j].kind = kinds[j];
    out[j].min = values.front();
    out[j].max = values.back();
    if (categorical) {
      for (double v : values) {
        if (out[j].categories.empty() || !(out[j].categories.back() == v)) out[j].categories.push_back(v);
      }
    }
  }
  return out;
}

std::size_t encoded_width(std::span<const Column> columns) {
  std::size_t w = 0;
  for (const Column& col : columns) {
    // On overflow the width saturates at the largest size_t instead of wrapping to a small value.
    if (__builtin_add_overflow(w, col.width(), &w)) return std::numeric_limits<std::size_t>::max();
  }
  return w;
}

std::size_t encode_row(std::span<const Column> columns, std::span<const float> row, std::span<double> out) {
  std::size_t p = 0;
  const std::size_t n = std::min(columns.size(), row.size());
  for (std::size_t j = 0; j < n; ++j) {
    const Column& col = columns[j];
    const double v = static_cast<double>(row[j]);
    const std::size_t w = col.width();
    // The bound is checked before any write; a zero-width column writes nothing and leaves p
    // unchanged.
    VELMARIND_CHECK(p + w <= out.size(), "an encoded row is longer than its buffer");
    if (col.kind != ColumnKind::Categorical) {
      out[p] = v;
    } else {
      for (std::size_t m = 1; m <= w; ++m) {
        // Slot m - 1 flags categories[m]. With categories {2, 5, 9}, the value 9 gives [0, 1] and
        // the value 2 gives [0, 0]. A NaN fills every slot of the column, so a missing category
        // stays missing.
        out[p + m - 1] = std::isnan(v) ? v : (col.categories[m] == v ? 1.0 : 0.0);
      }
    }
    p += w;
  }
  return p;
}

std::vector<Scale> scales_of(std::span<const double> encoded, std::size_t width) {
  std::vector<double> lo(width, std::numeric_limits<double>::infinity());
  std::vector<double> hi(width, -std::numeric_limits<double>::infinity());
  for (std::size_t e = 0; e < encoded.size(); ++e) {
    const double v = encoded[e];
    // Element e belongs to slot e % width, because the input is row-major with width slots per
    // row.
    const std::size_t j = e % width;
    if (std::isnan(v)) continue;
    lo[j] = std::min(lo[j], v);
    hi[j] = std::max(hi[j], v);
  }
  std::vector<Scale> out(width);
  for (std::size_t j = 0; j < width; ++j) {
    const double range = hi[j] - lo[j];
    // A constant slot gets range 1, so scaling sends it to -1 instead of dividing by zero. With lo
    // = 2 and hi = 6 the range is 4.
    out[j] = Scale{lo[j], range > 0.0 ? range : 1.0};
  }
  return out;
}

void scale_rows(std::span<double> encoded, std::span<const Scale> scales) {
  const std::size_t w = scales.size();
  for (std::size_t e = 0; e < encoded.size(); ++e) {
    const Scale& s = scales[e % w];
    // min maps to -1 and min + range to +1. With min 2 and range 4, the value 4 becomes (4 - 2) *
    // 2 / 4 - 1 = 0.
    encoded[e] = (encoded[e] - s.min) * 2.0 / s.range - 1.0;
  }
}

}  // namespace encoding
}  // namespace velmarind::diffusion::forest
