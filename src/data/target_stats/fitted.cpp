/*
 * Reads, checks, writes and applies a fitted target encoder. decode parses JSON, fills an
 * unchecked FittedRepr through the record readers, and always passes it through try_from. encode
 * writes the same fields back in a fixed order. transform and encoding both find a code by binary
 * search in a column's ascending categories and fall back to the prior when it is absent.
 */
#include "data/target_stats/fitted.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "data/target_stats/encoded_copy.h"
#include "error/error.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace velmarind::data::target_stats {

namespace {

// The order of each table gives the indices that the reader switches below dispatch on.
constexpr std::array<json::Field, 3> REPR_FIELDS = {{{"n_cols"}, {"prior"}, {"columns"}}};
constexpr std::array<json::Field, 3> COLUMN_FIELDS = {{{"column"}, {"categories"}, {"values"}}};

VelmarindError refused(const char* rule) { return model_format(std::string("target encoder: ") + rule); }

ColumnEncoding read_column(const json::Value& v) {
  ColumnEncoding c;
  json::RecordReader r(v, "ColumnEncoding", COLUMN_FIELDS);
  while (auto m = r.next()) {
    switch (m->index) {
      case 0: c.column = json::read_usize(*m->value); break;
      case 1: c.categories = json::read_u32_array(*m->value); break;
      // The default branch handles the third field, "values".
      default: c.values = json::read_f32_array(*m->value); break;
    }
  }
  r.finish();
  return c;
}

FittedRepr read_repr(const json::Value& v) {
  FittedRepr repr;
  json::RecordReader r(v, "FittedRepr", REPR_FIELDS);
  while (auto m = r.next()) {
    switch (m->index) {
      case 0: repr.n_cols = json::read_u64(*m->value); break;
      case 1: repr.prior = json::read_f32(*m->value); break;
      default: {
        const json::Array& items = json::expect_array(*m->value);
        repr.columns.clear();
        repr.columns.reserve(items.size());
        for (const json::Value& item : items) repr.columns.push_back(read_column(item));
      }
    }
  }
  r.finish();
  return repr;
}

}  // namespace

FittedTargetEncoder FittedTargetEncoder::try_from(FittedRepr repr) {
  // isfinite refuses NaN and both infinities.
  if (!std::isfinite(repr.prior)) throw refused("prior must be finite");
  if (repr.columns.empty()) throw refused("no encoded columns");
  std::unordered_set<std::uint64_t> seen;
  for (const ColumnEncoding& c : repr.columns) {
    // The bound is tested before insertion; insert's `second` is false for a column index already
    // seen.
    if (c.column >= repr.n_cols || !seen.insert(c.column).second) {
      throw refused("encoded columns must be distinct and < n_cols");
    }
    if (c.categories.size() != c.values.size()) throw refused("categories and values differ in length");
    // Strictly ascending codes let lower_bound find at most one match. For example, [0, 3, 3] is
    // refused.
    for (std::size_t i = 1; i < c.categories.size(); ++i) {
      if (!(c.categories[i - 1] < c.categories[i])) throw refused("categories must be strictly ascending");
    }
    for (float v : c.values) {
      if (!std::isfinite(v)) throw refused("encoded values must be finite");
    }
  }
  // n_cols is above a column index held in a size, so it fits one.
  return FittedTargetEncoder(std::move(repr.columns), static_cast<std::size_t>(repr.n_cols), repr.prior);
}

FittedTargetEncoder FittedTargetEncoder::decode(std::string_view text) {
  const json::Value value = json::parse(text);
  return try_from(read_repr(value));
}

std::string FittedTargetEncoder::encode() const {
  json::Writer w = json::Writer::compact();
  w.begin_object();
  w.key("n_cols");
  w.value_u64(n_cols_);
  w.key("prior");
  w.value(prior_);
  w.key("columns");
  w.begin_array();
  for (const ColumnEncoding& c : columns_) {
    w.begin_object();
    w.key("column");
    w.value_u64(c.column);
    w.key("categories");
    w.begin_array();
    for (std::uint32_t code : c.categories) w.value_u64(code);
    w.end_array();
    w.key("values");
    w.array_f32(c.values.data(), c.values.size());
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

DMatrix FittedTargetEncoder::transform(const DMatrix& data) const {
  // The column count must equal the fitting matrix's exactly, since encoded column indices refer
  // to it.
  if (data.n_cols() != n_cols_) {
    throw VelmarindError::dimension_mismatch("target encoder feature count", n_cols_, data.n_cols());
  }
  std::vector<std::size_t> listed;
  listed.reserve(columns_.size());
  for (const ColumnEncoding& c : columns_) {
    // Every encoded column must still be categorical in the new matrix. This is checked before any
    // copy is made.
    if (!detail::is_categorical(data, c.column)) throw detail::not_categorical(c.column);
    listed.push_back(c.column);
  }
  // `listed` is built in `columns_` order, so the slot indexes `columns_` directly.
  return detail::encoded_copy(data, listed, [&](std::size_t slot, std::size_t, float v) {
    const ColumnEncoding& c = columns_[slot];
    const std::uint32_t code = detail::code_of(v);
    const auto at = std::lower_bound(c.categories.begin(), c.categories.end(), code);
    // With categories [0, 3] and values [0.25, 0.75], code 3 gives 0.75 and code 2 gives the
    // prior.
    if (at == c.categories.end() || *at != code) return prior_;
    return c.values[static_cast<std::size_t>(at - c.categories.begin())];
  });
}

// A linear scan over the encoded columns. The returned pointer points into this encoder and stays
// valid only while the encoder does.
const float* FittedTargetEncoder::encoding(std::size_t column, std::uint32_t code) const noexcept {
  for (const ColumnEncoding& c : columns_) {
    if (c.column != column) continue;
    const auto at = std::lower_bound(c.categories.begin(), c.categories.end(), code);
    if (at == c.categories.end() || *at != code) return &prior_;
    return &c.values[static_cast<std::size_t>(at - c.categories.begin())];
  }
  return nullptr;
}

}  // namespace velmarind::data::target_stats
