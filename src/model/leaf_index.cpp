// Leaf indices: for every row and every used tree, the index in the tree's
// own node array of the leaf the row reaches.
#include <algorithm>
#include <span>
#include <string>

#include "error/error.h"
#include "model/boosted_model.h"
#include "model/row_block.h"
#include "parallel/parallel.h"

namespace velmarind::model {

namespace {

// Ids zeroed per piece of work (256 KiB): a poll of the cancel token every
// few tens of microseconds, however large the array.
constexpr std::size_t FILL_CHUNK = std::size_t{1} << 16;

}  // namespace

LeafIndices BoostedModel::predict_leaf(const data::DMatrix& matrix) const {
  return predict_leaf(matrix, Iterations::all());
}

LeafIndices BoostedModel::predict_leaf(const data::DMatrix& matrix, const Iterations& iterations) const {
  check_prediction_matrix(*this, matrix);
  const IterationRange range = resolve_iterations(iterations, "iterations");
  if (range.start != 0) {
    throw invalid_parameter("iterations",
                            "leaf prediction supports only ranges starting at iteration 0; slice the "
                            "model instead");
  }
  const std::size_t width = range.end * trees_per_iteration();
  const std::size_t rows = matrix.n_rows();
  std::size_t cells = 0;
  if (__builtin_mul_overflow(rows, width, &cells)) throw std::bad_array_new_length();
  LeafIndices p;
  // The walks below write every id; the zeros keep a buffer made without
  // initialising it from ever leaving with stale bytes.
  p.values.resize(cells);
  parallel::for_each_chunk(std::span<std::uint32_t>(p.values), FILL_CHUNK,
                           [](std::size_t, std::span<std::uint32_t> ids) { std::fill(ids.begin(), ids.end(), 0u); });
  p.rows = rows;
  p.width = width;
  if (width == 0 || rows == 0) return p;
  const tree::CompactForest* forest = compact_forest_if_fits();
  if (!forest) {
    // Beyond the compact encoding: every row walks the trees themselves.
    const auto row_leaves = [&](std::size_t r) {
      for (std::size_t t = 0; t < width; ++t) {
        p.values[r * width + t] = static_cast<std::uint32_t>(trees_[t].leaf_of_row(matrix, r));
      }
    };
    if (rows > DIRECT_ROWS) {
      parallel::for_each_index(rows, row_leaves, BLOCK_ROWS);
    } else {
      for (std::size_t r = 0; r < rows; ++r) row_leaves(r);
    }
    return p;
  }
  const tree::CompactForest& f = *forest;
  const Rows source = Rows::of(matrix);
  if (rows > DIRECT_ROWS) {
    traverse_blocks(
        std::span<std::uint32_t>(p.values), width,
        [&] {
          RowBlock block(source);
          block.prepare_for(f);
          return block;
        },
        [&](RowBlock& block, std::span<std::uint32_t> chunk, std::size_t block_rows) {
          for (std::size_t t = 0; t < width; ++t) {
            block.original_leaf_ids(f, t, block_rows, chunk.subspan(t), width);
          }
        });
    return p;
  }
  RowBlock block(source);
  block.load(0, rows);
  for (std::size_t r = 0; r < rows; ++r) {
    block.original_leaf_ids_for_row(f, r, std::span<std::uint32_t>(p.values).subspan(r * width, width));
  }
  return p;
}

}  // namespace velmarind::model
