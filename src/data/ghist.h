// The binned histogram index: every present cell of a matrix replaced by the
// global id of its bin, kept row by row with row offsets, plus (when the
// matrix is dense enough) a feature-major copy of the same ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "data/quantile.h"

namespace velmarind::data {

// Bin ids in one width for a whole index: 16-bit when the total bin count
// is at most 65,536, else 32-bit.
struct BinIds {
  std::variant<std::vector<std::uint16_t>, std::vector<std::uint32_t>> ids;

  bool is_16bit() const noexcept { return ids.index() == 0; }
  std::size_t size() const noexcept {
    return std::visit([](const auto& v) { return v.size(); }, ids);
  }
  // The id at position i, widened.
  std::uint32_t at(std::size_t i) const noexcept {
    return std::visit([i](const auto& v) { return static_cast<std::uint32_t>(v[i]); }, ids);
  }
  // visit(const std::vector<u16 or u32>&).
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), ids);
  }

  friend bool operator==(const BinIds&, const BinIds&) = default;
};

enum class ColumnKind : std::uint8_t {
  None = 0,
  Dense = 1,   // every row stores every feature
  Sparse = 2,  // a missing cell holds the all-ones id of the width
};

// Feature-major ids: feature f's column at f * n_rows .. (f + 1) * n_rows.
struct ColumnStore {
  ColumnKind kind = ColumnKind::None;
  BinIds ids;

  friend bool operator==(const ColumnStore&, const ColumnStore&) = default;
};

// Lookup tables of one build: per numeric feature its cuts padded with
// +infinity to a multiple of 16 and the last cut of every block of 16.
struct BinSearch {
  struct Feature {
    std::uint32_t first_bin = 0;
    std::uint32_t n_cuts = 0;
    std::size_t cuts_offset = 0;
    std::size_t cuts_len = 0;
    std::size_t maxima_offset = 0;
    std::size_t maxima_len = 0;
    std::uint8_t type = 0;
  };
  std::vector<Feature> features;
  std::vector<float> padded_cuts;
  std::vector<float> block_maxima;

  static BinSearch from_cuts(const HistCuts& cuts);
  // The global bin of a numeric value: first bin + min(#cuts <= x, n - 1).
  std::uint32_t numeric_bin(std::size_t feature, float x) const noexcept;
};

// The result of binning one range of rows.
struct BinnedRows {
  BinIds ids;
  std::size_t count = 0;
  std::vector<std::size_t> row_ends;  // ids emitted within the range after each row
  std::uint32_t max_id = 0;
  bool complete = true;  // every row stored every feature in feature order
};

BinnedRows bin_rows(const DMatrix& matrix, const HistCuts& cuts, const BinSearch& search, std::size_t begin,
                    std::size_t end, bool wide16);

// The feature owning each global bin.
std::vector<std::uint32_t> bin_features(const HistCuts& cuts);

struct GHistIndex {
  BinIds bins;  // row-major ids of the present cells
  ColumnStore columns;
  std::vector<std::size_t> row_ptr;  // n_rows + 1
  HistCuts cuts;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  bool is_dense = false;

  // The matrix must have the cuts' feature count. Refuses matrices of more
  // than 2^32 - 1 rows.
  static GHistIndex from_dmatrix(const DMatrix& matrix, HistCuts cuts);

  // For an index with a column store: one list of local bin numbers per
  // feature (a missing cell of a sparse store reads 0xFFFFFFFF).
  std::optional<std::vector<std::vector<std::uint32_t>>> feature_columns() const;

  friend bool operator==(const GHistIndex&, const GHistIndex&) = default;
};

// Fills a sparse column store (pre-set to all-ones) from row-major ids.
template <class T>
void transpose_sparse(std::span<const T> ids, std::span<const std::size_t> row_ptr,
                      std::span<const std::uint32_t> bin_to_feature, std::size_t n_rows, std::span<T> out);

}  // namespace velmarind::data
