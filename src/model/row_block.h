// The row-block forest walk shared by every batch path over a model's
// compact forest.
//
// A `RowBlock` prepares up to 256 rows of a source for tree walks. Dense
// rows are turned into order-preserving keys laid out sixteen rows side by
// side, so one split test is an unsigned comparison and sixteen rows are
// tested together: for full group g (rows 16g .. 16g + 15), feature f and
// lane l, word (g * Q + f) * 32 + l holds the key of the row's value x and
// word (g * Q + f) * 32 + 16 + l the key of 0.0 - x (both 0 when missing),
// so a node's slot added to the group's base addresses the sixteen keys its
// split compares. A block prepared for a forest builds only the keys that
// the forest's splits read (the others are 0), and may hold in the second
// run, for the forest's categorical columns, the category of x instead
// (when no split of that forest reads it as a key). Rows after the last full group
// ("tail rows") are walked one by one on their row-major values. Very wide
// rows are loaded in pieces of fewer rows, so that the keys stay in cache.
//
// Walks go in lockstep, sixteen rows (or, for one row, sixteen trees) at a
// time, whatever the depth and the kinds of split: a walk that reaches a
// leaf stays there, and the lockstep stops once every walk has.
//
// Forms, chosen from the source when the block is made:
// - Borrowed: a dense slice, or a dense matrix whose missing sentinel is
//   NaN; tail rows are read in place;
// - Scratch: a CSR matrix of at most 4096 columns, or a dense matrix with
//   another sentinel; tail rows are copied (NaN for missing);
// - Wide: a CSR matrix of more than 4096 columns; nothing is copied and
//   every visited cell is read as DMatrix::get does.
//
// Every walk ends exactly where walking the row from the tree's root with
// the node step ends; lanes, lockstep walks and table forms are speed
// devices only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "data/dmatrix.h"
#include "error/invariant.h"
#include "model/rows.h"
#include "parallel/parallel.h"
#include "tree/compact.h"

namespace velmarind::model {

inline constexpr std::size_t LANES = 16;
inline constexpr std::size_t BLOCK_ROWS = 256;
// CSR matrices of more columns than this take the wide form.
inline constexpr std::size_t WIDE_COLUMNS = 4096;
// Bytes of keys that one load of a block aims to stay within, so that the
// keys stay in a core's cache while every tree walks them.
inline constexpr std::size_t KEY_BYTES_PER_LOAD = 256 * 1024;
// Rows of at most this many values get a key table in the tree batch walk.
inline constexpr std::size_t KEY_TABLE_VALUES = 128;

namespace walk {

// The position after the split (or leaf) at `p` for value `x` of its
// feature (NaN missing).
inline std::uint32_t next_position(const tree::CompactForest& f, std::uint32_t p, float x) {
  const tree::CNode& n = f.nodes[p];
  const float v = (n.slot & tree::compact::SLOT_NEGATED) != 0 ? 0.0f - x : x;
  return f.next(p, n, tree::compact::key(v));
}

// Refuses a row narrower than the tree's split features.
inline void check_row_width(const tree::TreeMeta& m, std::size_t width) {
  if (m.max_feature >= width) {
    invariant_failed(__FILE__, __LINE__,
                     "row has " + std::to_string(width) + " features but the tree splits on feature " +
                         std::to_string(m.max_feature));
  }
}

// Walks tree `m` with the node step; `value_of(feature)` gives the value
// (NaN missing). A tree of depth d reaches a leaf within d steps.
template <class ValueOf>
std::uint32_t walk_tree(const tree::CompactForest& f, const tree::TreeMeta& m, ValueOf&& value_of) {
  std::uint32_t p = m.root;
  for (std::uint32_t s = 0; s < m.depth; ++s) {
    const tree::CNode& n = f.nodes[p];
    if (n.left == p) break;
    p = next_position(f, p, value_of(n.slot >> 5));
  }
  VELMARIND_CHECK(f.nodes[p].left == p, "a tree walk ends at a leaf");
  return p;
}

// Walks a dense row (NaN missing) through tree `m`.
inline std::uint32_t walk_dense(const tree::CompactForest& f, const tree::TreeMeta& m, std::span<const float> row) {
  check_row_width(m, row.size());
  return walk_tree(f, m, [&](std::uint32_t feature) { return row[feature]; });
}

// Walks row `row` of a matrix, each value read as DMatrix::get does.
inline std::uint32_t walk_matrix(const tree::CompactForest& f, const tree::TreeMeta& m, const data::DMatrix& matrix,
                                 std::size_t row) {
  return walk_tree(f, m, [&](std::uint32_t feature) {
    const std::optional<float> v = matrix.get(row, feature);
    return v ? *v : std::nanf("");
  });
}

// Walks LANES walks in lockstep from positions `pos` for at most `steps`
// steps, stopping once every walk stands on a leaf; `key_of(l, n)` gives
// the key that split `n` reads for walk l. Without `Categorical` every
// split must be numeric.
//
// With `cat_of(l, n)` (not null), a categorical split reads the category
// of walk l's value from it instead of working it out from the key.
template <bool Categorical, class KeyOf, class CatOf = std::nullptr_t>
void lockstep(const tree::CompactForest& f, std::uint32_t (&pos)[LANES], std::uint32_t steps, KeyOf&& key_of,
              CatOf&& cat_of = nullptr) {
  const tree::CNode* nodes = f.nodes.data();
  if constexpr (Categorical) {
    VELMARIND_CHECK(f.category_bits.size() == f.nodes.size(), "a forest with categorical splits has their bitsets");
  }
  for (std::uint32_t s = 0; s < steps; ++s) {
    std::uint32_t moved = 0;
    for (std::size_t l = 0; l < LANES; ++l) {
      const std::uint32_t p = pos[l];
      const tree::CNode& n = nodes[p];
      const std::uint32_t k = key_of(l, n);
      std::uint32_t q;
      if constexpr (Categorical && !std::is_null_pointer_v<std::remove_cvref_t<CatOf>>) {
        q = f.next_mixed(p, n, k, cat_of(l, n));
      } else if constexpr (Categorical) {
        q = f.next_mixed(p, n, k);
      } else {
        q = n.left + (k > n.key ? 1u : 0u);
      }
      moved |= q ^ p;
      pos[l] = q;
    }
    if (moved == 0) break;
  }
}

// The tree batch walk of one dense row over trees [t0, t1): batches of 16
// consecutive trees from t0 go in lockstep, the last trees one by one.
// Calls `sink(t, leaf position)` in tree order.
template <class Sink>
void row_trees(const tree::CompactForest& f, std::span<const float> row, std::size_t t0, std::size_t t1,
               Sink&& sink) {
  VELMARIND_CHECK(t0 <= t1 && t1 <= f.trees.size(), "assertion failed: trees.end <= self.trees.len()");
  std::array<std::uint32_t, 2 * KEY_TABLE_VALUES> table;
  bool table_ready = false;
  const bool small = row.size() <= KEY_TABLE_VALUES;
  std::size_t t = t0;
  for (; t1 - t >= LANES; t += LANES) {
    bool categorical = false;
    std::uint32_t depth = 0;
    std::uint32_t pos[LANES];
    for (std::size_t i = 0; i < LANES; ++i) {
      const tree::TreeMeta& m = f.trees[t + i];
      check_row_width(m, row.size());
      categorical = categorical || m.has_categorical;
      depth = std::max(depth, m.depth);
      pos[i] = m.root;
    }
    if (small) {
      if (!table_ready) {
        for (std::size_t j = 0; j < row.size(); ++j) {
          table[2 * j] = tree::compact::key(row[j]);
          table[2 * j + 1] = tree::compact::key(0.0f - row[j]);
        }
        // The categories in place of the negated keys, as in a row block.
        if (f.category_lanes) {
          for (std::uint32_t c : f.category_columns) {
            if (c < row.size()) table[2 * c + 1] = tree::category_of(row[c]);
          }
        }
        table_ready = true;
      }
      auto key_of = [&](std::size_t, const tree::CNode& n) { return table[n.slot >> 4]; };
      if (categorical && f.category_lanes) {
        auto cat_of = [&](std::size_t, const tree::CNode& n) { return table[(n.slot >> 4) | 1]; };
        lockstep<true>(f, pos, depth, key_of, cat_of);
      } else if (categorical) {
        lockstep<true>(f, pos, depth, key_of);
      } else {
        lockstep<false>(f, pos, depth, key_of);
      }
    } else {
      auto key_of = [&](std::size_t, const tree::CNode& n) {
        const float x = row[n.slot >> 5];
        return tree::compact::key((n.slot & tree::compact::SLOT_NEGATED) != 0 ? 0.0f - x : x);
      };
      if (categorical) {
        lockstep<true>(f, pos, depth, key_of);
      } else {
        lockstep<false>(f, pos, depth, key_of);
      }
    }
    for (std::size_t i = 0; i < LANES; ++i) {
      VELMARIND_CHECK(f.nodes[pos[i]].left == pos[i], "a tree walk ends at a leaf");
      sink(t + i, pos[i]);
    }
  }
  for (; t < t1; ++t) sink(t, walk_dense(f, f.trees[t], row));
}

}  // namespace walk

class RowBlock {
 public:
  enum class Form : std::uint8_t { Borrowed, Scratch, Wide };

  // The form the table in the header comment gives for `rows`.
  explicit RowBlock(const Rows& rows);
  // The block of a matrix that never takes the wide form (CSR of any width
  // becomes Scratch).
  static RowBlock without_wide(const data::DMatrix& matrix);

  Form form() const noexcept { return form_; }
  std::size_t rows() const noexcept { return rows_; }

  // Prepares the block for walks of `f` alone: later loads build only the
  // keys that splits of `f` read (the others stay 0), and keep, for the
  // categorical columns of `f` when f.category_lanes allows it, each
  // value's category in place of its negated key.
  void prepare_for(const tree::CompactForest& f);

  // Prepares rows [first_row, first_row + count) of the source.
  void load(std::size_t first_row, std::size_t count);
  // Rows that one load should hold: BLOCK_ROWS, or fewer (a multiple of
  // LANES) for rows so wide that their keys would outgrow
  // KEY_BYTES_PER_LOAD.
  std::size_t rows_per_load() const noexcept {
    if (form_ == Form::Wide) return BLOCK_ROWS;
    const std::size_t per_row = q_ * 2 * sizeof(std::uint32_t);
    if (per_row == 0 || KEY_BYTES_PER_LOAD / per_row >= BLOCK_ROWS) return BLOCK_ROWS;
    return std::max(LANES, KEY_BYTES_PER_LOAD / per_row / LANES * LANES);
  }

  // For every row r < rows: out[r * stride] += weight x the scalar leaf
  // value reached in tree `tree`.
  void accumulate(const tree::CompactForest& f, std::size_t tree, std::size_t rows, std::span<float> out,
                  std::size_t stride, float weight) const;
  // For every row r < rows and k < stride: out[r * stride + k] += weight x
  // entry k of the leaf vector reached.
  void accumulate_vector(const tree::CompactForest& f, std::size_t tree, std::size_t rows, std::span<float> out,
                         std::size_t stride, float weight) const;
  // For every row r < rows: out[r * stride] = the tree-local id of the leaf
  // reached in tree `tree`.
  void original_leaf_ids(const tree::CompactForest& f, std::size_t tree, std::size_t rows,
                         std::span<std::uint32_t> out, std::size_t stride) const;
  // For row `row`: out[t] = the tree-local leaf id of tree t, for the first
  // out.size() trees.
  void original_leaf_ids_for_row(const tree::CompactForest& f, std::size_t row, std::span<std::uint32_t> out) const;

  // The dense values of block row r (Borrowed: any row; Scratch: tail rows).
  std::span<const float> dense_row(std::size_t r) const;

  // Walks block row r through trees [t0, t1) in tree order, calling
  // `sink(t, leaf position)`: the tree batch walk on dense rows, the node
  // step over matrix cells for a wide block.
  template <class Sink>
  void walk_row(const tree::CompactForest& f, std::size_t r, std::size_t t0, std::size_t t1, Sink&& sink) const {
    VELMARIND_CHECK(r < rows_, "row block holds fewer rows than requested");
    if (form_ != Form::Wide) {
      walk::row_trees(f, dense_row(r), t0, t1, sink);
      return;
    }
    VELMARIND_CHECK(t0 <= t1 && t1 <= f.trees.size(), "assertion failed: trees.end <= self.trees.len()");
    for (std::size_t t = t0; t < t1; ++t) sink(t, walk::walk_matrix(f, f.trees[t], *matrix_, first_row_ + r));
  }

 private:
  RowBlock() = default;

  // Calls `sink(r, leaf position)` for every row r < rows in tree `tree`.
  template <class Sink>
  void walk_tree(const tree::CompactForest& f, std::size_t tree, std::size_t rows, Sink&& sink) const;

  Form form_ = Form::Borrowed;
  std::size_t q_ = 0;  // values per row
  // What loads build per column (bits PLAIN, NEGATED, CATEGORY); empty:
  // both keys of every column.
  static constexpr std::uint8_t PLAIN = 1, NEGATED = 2, CATEGORY = 4;
  const tree::CompactForest* prepared_for_ = nullptr;
  std::vector<std::uint8_t> column_mode_;
  const data::DMatrix* matrix_ = nullptr;
  std::span<const float> values_;  // Borrowed: the source's dense values
  std::size_t first_row_ = 0;
  std::size_t rows_ = 0;
  std::size_t full_rows_ = 0;
  std::vector<std::uint32_t> keys_;
  std::vector<float> tail_;
};

// Splits `out` into chunks of 256 rows (256 x stride elements, the last
// chunk may be shorter) and runs them in the worker pool, chunk i holding
// rows 256 i onward. Each task makes one block with `make_block()` and
// reloads it for each of its chunks, in pieces of `rows_per_load()` rows:
// `op(block, piece, rows)` runs on each piece in row order.
template <class T, class MakeBlock, class Op>
void traverse_blocks(std::span<T> out, std::size_t stride, MakeBlock&& make_block, Op&& op) {
  VELMARIND_CHECK(stride > 0, "a block traversal needs a non-zero chunk length");
  std::size_t chunk_len = 0;
  if (__builtin_mul_overflow(BLOCK_ROWS, stride, &chunk_len)) throw std::bad_array_new_length();
  const std::size_t chunks = out.size() / chunk_len + (out.size() % chunk_len != 0);
  parallel::map_index(chunks, make_block, [&](std::size_t i, RowBlock& block) -> std::uint8_t {
    const std::size_t begin = i * chunk_len;
    const std::size_t n = std::min(chunk_len, out.size() - begin);
    const std::size_t rows = n / stride;
    const std::size_t step = block.rows_per_load();
    for (std::size_t done = 0; done < rows; done += step) {
      const std::size_t piece = std::min(step, rows - done);
      block.load(BLOCK_ROWS * i + done, piece);
      op(block, out.subspan(begin + done * stride, piece * stride), piece);
    }
    return 0;
  });
}

}  // namespace velmarind::model
