/*
 * Builds, loads and walks RowBlocks. The constructor picks a form from the source, and prepare_for
 * records per-column modes from one forest. load writes lane-major keys for the full groups of
 * sixteen rows and keeps row-major values for the tail. walk_tree runs each full group in lockstep
 * and hands leaf positions to accumulate, accumulate_vector and original_leaf_ids. prepare_for
 * affects only the loads after it, a walk reads what the last load built, and each load reuses
 * keys_ and tail_.
 */
#include "model/row_block.h"

#include <algorithm>
#include <limits>

namespace velmarind::model {

namespace {

using tree::compact::key;

// Words of the key scratch per full group of one block.
std::size_t group_words(std::size_t q) {
  // Each column takes sixteen plain keys and sixteen second-run words, so 10 columns give 320
  // words per group.
  std::size_t words = 0;
  if (__builtin_mul_overflow(q, std::size_t{32}, &words)) throw std::bad_array_new_length();
  return words;
}

}  // namespace

// Only data needing no rewrite is borrowed: a dense slice, or a dense matrix that already marks
// missing values with NaN. Any other sentinel needs a scratch copy that turns it into NaN.
RowBlock::RowBlock(const Rows& rows) {
  q_ = rows.n_cols();
  const data::DMatrix* m = rows.matrix();
  if (!m) {
    form_ = Form::Borrowed;
    values_ = rows.values();
    return;
  }
  matrix_ = m;
  if (m->is_dense()) {
    if (std::isnan(m->missing())) {
      form_ = Form::Borrowed;
      values_ = m->dense_values();
    } else {
      form_ = Form::Scratch;
    }
  } else {
    form_ = m->n_cols() > WIDE_COLUMNS ? Form::Wide : Form::Scratch;
  }
}

RowBlock RowBlock::without_wide(const data::DMatrix& matrix) {
  RowBlock b(Rows::of(matrix));
  if (b.form_ == Form::Wide) b.form_ = Form::Scratch;
  return b;
}

void RowBlock::prepare_for(const tree::CompactForest& f) {
  prepared_for_ = &f;
  // A wide block reads the matrix cells themselves and never builds keys:
  // a plan of one byte per column would only cost memory.
  if (form_ == Form::Wide) return;
  keys_.clear();  // keys a load leaves unbuilt stay 0
  column_mode_.assign(q_, 0);
  // Columns beyond the block's width are ignored; the bits are OR'ed, so one column can ask for
  // both keys.
  for (std::uint32_t c : f.plain_columns) {
    if (c < q_) column_mode_[c] |= PLAIN;
  }
  for (std::uint32_t c : f.negated_columns) {
    if (c < q_) column_mode_[c] |= NEGATED;
  }
  // load prefers CATEGORY to NEGATED for the second run, so a column holds its category there only
  // when category lanes are on.
  if (f.category_lanes) {
    for (std::uint32_t c : f.category_columns) {
      if (c < q_) column_mode_[c] |= CATEGORY;
    }
  }
}

void RowBlock::load(std::size_t first_row, std::size_t count) {
  first_row_ = first_row;
  rows_ = count;
  // Full rows round down to a multiple of LANES: 100 rows give 96 full rows in six groups, plus 4
  // tail rows.
  full_rows_ = count / LANES * LANES;
  // A wide block records only the range; its walks read the matrix itself.
  if (form_ == Form::Wide) return;
  VELMARIND_CHECK(q_ > 0, "a row block needs at least one feature");
  const std::size_t groups = count / LANES;
  const std::size_t per_group = group_words(q_);
  std::size_t words = 0;
  if (__builtin_mul_overflow(groups, per_group, &words)) throw std::bad_array_new_length();
  const std::uint8_t* modes = column_mode_.empty() ? nullptr : column_mode_.data();
  // Row r and feature f go to group r / 16 and lane r % 16. With 3 features, row 18 and feature 2
  // land in word (1 * 3 + 2) * 32 + 2 = 162, with the second run at 178. Without prepare_for, both
  // keys of every column are built.
  auto put = [&](std::size_t r, std::size_t f, float x) {
    const std::size_t base = (r / LANES * q_ + f) * 32 + r % LANES;
    const std::uint8_t mode = modes ? modes[f] : PLAIN | NEGATED;
    if ((mode & PLAIN) != 0) keys_[base] = key(x);
    if ((mode & CATEGORY) != 0) {
      keys_[base + LANES] = tree::category_of(x);
    } else if ((mode & NEGATED) != 0) {
      keys_[base + LANES] = key(0.0f - x);
    }
  };
  if (form_ == Form::Borrowed) {
    std::size_t end = 0;
    // Bounds are checked against the rows that the borrowed values hold; tail rows are not copied,
    // and dense_row reads them in place.
    VELMARIND_CHECK(!__builtin_add_overflow(first_row, count, &end) && end <= values_.size() / q_,
                    "row block holds fewer rows than requested");
    keys_.resize(words);
    // Column by column within each group, so that the sixteen keys of a
    // column are computed and stored together.
    for (std::size_t g = 0; g < groups; ++g) {
      const float* rows0 = values_.data() + (first_row + g * LANES) * q_;
      std::uint32_t* out = keys_.data() + g * per_group;
      for (std::size_t f = 0; f < q_; ++f) {
        const std::uint8_t mode = modes ? modes[f] : PLAIN | NEGATED;
        // A column that no split of the prepared forest reads is never written and keeps the 0 it
        // got when the keys were cleared and resized.
        if (mode == 0) continue;
        float x[LANES];
        for (std::size_t l = 0; l < LANES; ++l) x[l] = rows0[l * q_ + f];
        if ((mode & PLAIN) != 0) {
          for (std::size_t l = 0; l < LANES; ++l) out[f * 32 + l] = key(x[l]);
        }
        if ((mode & CATEGORY) != 0) {
          for (std::size_t l = 0; l < LANES; ++l) out[f * 32 + LANES + l] = tree::category_of(x[l]);
        } else if ((mode & NEGATED) != 0) {
          for (std::size_t l = 0; l < LANES; ++l) out[f * 32 + LANES + l] = key(0.0f - x[l]);
        }
      }
    }
    return;
  }
  // Scratch: every cell starts missing.
  const data::DMatrix& m = *matrix_;
  std::size_t end = 0;
  VELMARIND_CHECK(!__builtin_add_overflow(first_row, count, &end) && end <= m.n_rows(),
                  "row block holds fewer rows than requested");
  // Keys start at 0 and tail values at NaN, so cells that a CSR row leaves out stay missing.
  keys_.assign(words, 0);
  std::size_t tail_len = 0;
  if (__builtin_mul_overflow(count - full_rows_, q_, &tail_len)) throw std::bad_array_new_length();
  tail_.assign(tail_len, std::numeric_limits<float>::quiet_NaN());
  const float sentinel = m.missing();
  auto set = [&](std::size_t r, std::size_t f, float x) {
    // Values equal to the matrix's sentinel, as well as NaN, become NaN before they reach the keys
    // or the tail.
    if (data::is_missing(x, sentinel) || std::isnan(x)) x = std::numeric_limits<float>::quiet_NaN();
    if (r < full_rows_) {
      put(r, f, x);
    } else {
      tail_[(r - full_rows_) * q_ + f] = x;
    }
  };
  if (m.is_dense()) {
    const std::span<const float> values = m.dense_values();
    for (std::size_t r = 0; r < count; ++r) {
      const float* row = values.data() + (first_row + r) * q_;
      for (std::size_t f = 0; f < q_; ++f) set(r, f, row[f]);
    }
    return;
  }
  const auto indptr = m.csr_indptr();
  const auto indices = m.csr_indices();
  const auto values = m.csr_values();
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t lo = indptr[first_row + r];
    const std::size_t hi = indptr[first_row + r + 1];
    // From the last entry to the first: a column stored twice keeps its
    // first entry.
    for (std::size_t e = hi; e > lo; --e) {
      const std::uint32_t col = indices[e - 1];
      // Entries whose column is at or beyond the block's width are dropped.
      if (col < q_) set(r, col, values[e - 1]);
    }
  }
}

// Full rows of a Scratch block exist only as keys, so only its tail rows have row-major values.
std::span<const float> RowBlock::dense_row(std::size_t r) const {
  VELMARIND_CHECK(r < rows_, "row block holds fewer rows than requested");
  switch (form_) {
    case Form::Borrowed: return values_.subspan((first_row_ + r) * q_, q_);
    case Form::Scratch:
      VELMARIND_CHECK(r >= full_rows_, "row-major access to a lane-major scratch row");
      return std::span<const float>(tail_).subspan((r - full_rows_) * q_, q_);
    case Form::Wide: break;
  }
  invariant_failed(__FILE__, __LINE__,
                   "internal error: entered unreachable code: only wide blocks lack dense rows");
}

// A wide block walks each row with the node step over matrix cells. Otherwise full groups walk in
// lockstep over the keys, and tail rows walk one by one on their values; sink gets the row and
// leaf position in row order.
template <class Sink>
void RowBlock::walk_tree(const tree::CompactForest& f, std::size_t t, std::size_t rows, Sink&& sink) const {
  VELMARIND_CHECK(t < f.trees.size(), "assertion failed: trees.end <= self.trees.len()");
  VELMARIND_CHECK(rows <= rows_, "row block holds fewer rows than requested");
  const tree::TreeMeta& m = f.trees[t];
  if (form_ == Form::Wide) {
    for (std::size_t r = 0; r < rows; ++r) sink(r, walk::walk_matrix(f, m, *matrix_, first_row_ + r));
    return;
  }
  walk::check_row_width(m, q_);
  VELMARIND_CHECK(prepared_for_ == nullptr || prepared_for_ == &f,
                  "a row block is walked by the forest it was prepared for");
  const std::size_t per_group = q_ * 32;
  // rows may end inside a full group: with rows 40 and 48 full rows, full is 40, groups is 3, and
  // the third group reports only 8 of its lanes.
  const std::size_t full = std::min(rows, full_rows_);
  const std::size_t groups = full / LANES + (full % LANES != 0);
  const std::optional<tree::SymmetricTree>& table = f.symmetric[t];
  // Each level's slot must address sixteen keys inside the group before any group is read.
  if (table) {
    for (const auto& level : table->levels) {
      VELMARIND_CHECK(level.slot + LANES <= per_group, "split slot addresses a full lane run");
    }
  }
  std::uint32_t pos[LANES];
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t* base = keys_.data() + g * per_group;
    if (table) {
      std::uint32_t pattern[LANES] = {};
      for (const auto& level : table->levels) {
        const std::uint32_t* run = base + level.slot;
        // Each level appends one bit, 1 when the key exceeds the level's key; two levels giving 1
        // then 0 make pattern 2, which indexes leaf_positions.
        for (std::size_t l = 0; l < LANES; ++l) pattern[l] = (pattern[l] << 1) | (run[l] > level.key ? 1u : 0u);
      }
      for (std::size_t l = 0; l < LANES; ++l) pos[l] = table->leaf_positions[pattern[l]];
    } else {
      for (std::size_t l = 0; l < LANES; ++l) pos[l] = m.root;
      auto key_of = [&](std::size_t l, const tree::CNode& n) { return base[n.slot + l]; };
      // The second run holds categories only when the block was prepared for this forest with
      // category lanes on; otherwise it holds negated keys, and lockstep works the category out
      // from the key.
      if (m.has_categorical && prepared_for_ == &f && f.category_lanes) {
        walk::lockstep<true>(f, pos, m.depth, key_of,
                             [&](std::size_t l, const tree::CNode& n) { return base[(n.slot | LANES) + l]; });
      } else if (m.has_categorical) {
        walk::lockstep<true>(f, pos, m.depth, key_of);
      } else {
        walk::lockstep<false>(f, pos, m.depth, key_of);
      }
      for (std::size_t l = 0; l < LANES; ++l) {
        VELMARIND_CHECK(f.nodes[pos[l]].left == pos[l], "a tree walk ends at a leaf");
      }
    }
    const std::size_t lanes = std::min(LANES, full - g * LANES);
    for (std::size_t l = 0; l < lanes; ++l) sink(g * LANES + l, pos[l]);
  }
  // Tail rows, from full_rows_ up to rows, walk alone on their dense values.
  for (std::size_t r = full_rows_; r < rows; ++r) sink(r, walk::walk_dense(f, m, dense_row(r)));
}

void RowBlock::accumulate(const tree::CompactForest& f, std::size_t t, std::size_t rows, std::span<float> out,
                          std::size_t stride, float weight) const {
  VELMARIND_CHECK(rows == 0 || out.size() > (rows - 1) * stride,
                  "assertion failed: rows == 0 || out.len() > (rows - 1) * stride");
  const tree::CNode* nodes = f.nodes.data();
  float* o = out.data();
  walk_tree(f, t, rows, [&](std::size_t r, std::uint32_t p) {
    // A scalar leaf keeps its value's bits in aux.
    const float contribution = weight * std::bit_cast<float>(nodes[p].aux);
    o[r * stride] = o[r * stride] + contribution;
  });
}

void RowBlock::accumulate_vector(const tree::CompactForest& f, std::size_t t, std::size_t rows,
                                 std::span<float> out, std::size_t stride, float weight) const {
  VELMARIND_CHECK(out.size() >= rows * stride, "assertion failed: k <= stride && out.len() >= block.rows * stride");
  const float* vectors = f.leaf_vectors.data();
  const std::size_t len = f.leaf_vectors.size();
  walk_tree(f, t, rows, [&](std::size_t r, std::uint32_t p) {
    const std::size_t offset = f.nodes[p].aux;
    VELMARIND_CHECK(offset <= len && stride <= len - offset, "a leaf vector lies outside the forest");
    float* o = out.data() + r * stride;
    for (std::size_t k = 0; k < stride; ++k) {
      const float contribution = weight * vectors[offset + k];
      o[k] = o[k] + contribution;
    }
  });
}

void RowBlock::original_leaf_ids(const tree::CompactForest& f, std::size_t t, std::size_t rows,
                                 std::span<std::uint32_t> out, std::size_t stride) const {
  VELMARIND_CHECK(rows == 0 || out.size() > (rows - 1) * stride,
                  "assertion failed: rows == 0 || out.len() > (rows - 1) * stride");
  // node_ids maps a compact position back to the tree-local node id.
  walk_tree(f, t, rows, [&](std::size_t r, std::uint32_t p) { out[r * stride] = f.node_ids[p]; });
}

void RowBlock::original_leaf_ids_for_row(const tree::CompactForest& f, std::size_t row,
                                         std::span<std::uint32_t> out) const {
  // Walks trees 0 up to out.size(), one slot per tree.
  walk_row(f, row, 0, out.size(), [&](std::size_t t, std::uint32_t p) { out[t] = f.node_ids[p]; });
}

}  // namespace velmarind::model
