// Fitted ordered target statistics: per encoded column the full-data
// statistic of every category seen in fitting, applied to new matrices,
// and their JSON form:
//
//   {"n_cols":4,"prior":0.5,"columns":[{"column":1,"categories":[0,3],"values":[0.25,0.75]}]}
//
// written compactly with the keys in exactly this order; read with keys in
// any order, unknown keys skipped, and each record also accepted as an
// array of its values in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"

namespace velmarind::data::target_stats {

struct ColumnEncoding {
  std::size_t column = 0;                 // feature index
  std::vector<std::uint32_t> categories;  // strictly ascending codes
  std::vector<float> values;              // one finite value per category
  friend bool operator==(const ColumnEncoding&, const ColumnEncoding&) = default;
};

// The decoded JSON form, unchecked.
struct FittedRepr {
  std::uint64_t n_cols = 0;
  float prior = 0.0f;
  std::vector<ColumnEncoding> columns;
};

class FittedTargetEncoder {
 public:
  // Checks a decoded form: a model format error "target encoder: {}" for a
  // non-finite prior, no columns, or a column that repeats or is not below
  // n_cols, whose categories are not strictly ascending, differ in length
  // from its values, or whose values are not finite.
  static FittedTargetEncoder try_from(FittedRepr repr);
  // Reads the JSON form (JSON errors as they are) and checks it.
  static FittedTargetEncoder decode(std::string_view text);

  // The compact JSON form.
  std::string encode() const;

  // A copy of `data` (which must have n_cols columns, the encoded ones
  // categorical) whose encoded columns carry their categories' values (the
  // prior for unseen ones) and are numeric, dense missing values NaN, and
  // NaN the missing sentinel.
  DMatrix transform(const DMatrix& data) const;

  // The value of category `code` in `column`: nullptr when the column is
  // not encoded, else its value, or the prior when unseen.
  const float* encoding(std::size_t column, std::uint32_t code) const noexcept;

  const std::vector<ColumnEncoding>& columns() const noexcept { return columns_; }
  std::size_t n_cols() const noexcept { return n_cols_; }
  float prior() const noexcept { return prior_; }

  friend bool operator==(const FittedTargetEncoder&, const FittedTargetEncoder&) = default;

 private:
  friend struct OrderedTargetEncoder;
  FittedTargetEncoder(std::vector<ColumnEncoding> columns, std::size_t n_cols, float prior)
      : columns_(std::move(columns)), n_cols_(n_cols), prior_(prior) {}

  std::vector<ColumnEncoding> columns_;
  std::size_t n_cols_ = 0;
  float prior_ = 0.0f;
};

}  // namespace velmarind::data::target_stats
