// Fixtures shared by the tree tests: binned indexes of a chosen layout,
// gradients whose sums depend on the order of additions, bit comparisons
// and runs inside pools of several sizes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "test_parallel_support.h"
#include "tree/grad_stats.h"

namespace velmarind::tree::testing {

inline std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Cell-by-cell bit equality of two histograms; reports the first mismatch.
inline ::testing::AssertionResult same_bits(const std::vector<GradStats>& a, const std::vector<GradStats>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bits(a[i].sum_grad) != bits(b[i].sum_grad) || bits(a[i].sum_hess) != bits(b[i].sum_hess)) {
      return ::testing::AssertionFailure() << "cell " << i << ": (" << a[i].sum_grad << ", " << a[i].sum_hess
                                           << ") vs (" << b[i].sum_grad << ", " << b[i].sum_hess << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Gradient pairs spread over many binary orders of magnitude, so that f64
// sums of them depend on the order of additions.
inline std::vector<data::GradPair> awkward_grads(std::size_t n, std::uint64_t seed) {
  rng::Rng r(seed);
  std::vector<data::GradPair> g(n);
  for (auto& p : g) {
    const float m = r.next_f32() - 0.5f;
    p.grad = std::ldexp(m, static_cast<int>(r.below(80)) - 40);
    p.hess = std::ldexp(r.next_f32() + 0.01f, static_cast<int>(r.below(60)) - 30);
  }
  return g;
}

enum class Layout {
  DenseColumns,   // every cell present; row-major ids and a dense column copy
  DenseRowsOnly,  // every cell present; row-major ids only
  SparseColumns,  // missing cells; a sparse column copy
  SparseRows,     // missing cells; row-major ids only
};

// A binned index of `n_rows` rows over features of the given bin counts,
// each present cell in a random bin of its feature. Cells are missing with
// probability `missing` (only in the sparse layouts). Ids are 32-bit when
// `wide` is set, else 16-bit.
inline data::GHistIndex make_index(const std::vector<std::uint32_t>& bins_per_feature, std::size_t n_rows,
                                   Layout layout, bool wide, std::uint64_t seed, double missing = 0.3) {
  data::GHistIndex ix;
  const std::size_t nf = bins_per_feature.size();
  ix.cuts.n_features = nf;
  ix.cuts.cut_ptrs.assign(1, 0);
  for (std::uint32_t b : bins_per_feature) ix.cuts.cut_ptrs.push_back(ix.cuts.cut_ptrs.back() + b);
  ix.cuts.cut_values.resize(ix.cuts.cut_ptrs.back());
  for (std::size_t i = 0; i < ix.cuts.cut_values.size(); ++i) ix.cuts.cut_values[i] = static_cast<float>(i);
  ix.cuts.feature_types.assign(nf, 0);
  ix.n_rows = n_rows;
  ix.n_features = nf;
  const bool sparse = layout == Layout::SparseColumns || layout == Layout::SparseRows;
  rng::Rng r(seed);
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> cols(sparse || layout == Layout::DenseColumns ? n_rows * nf : 0, 0xFFFFFFFFu);
  ix.row_ptr.assign(1, 0);
  for (std::size_t row = 0; row < n_rows; ++row) {
    for (std::size_t f = 0; f < nf; ++f) {
      if (sparse && r.next_f64() < missing) continue;
      const std::uint32_t id = ix.cuts.cut_ptrs[f] + static_cast<std::uint32_t>(r.below(bins_per_feature[f]));
      ids.push_back(id);
      if (!cols.empty()) cols[f * n_rows + row] = id;
    }
    ix.row_ptr.push_back(ids.size());
  }
  ix.is_dense = !sparse;
  auto store = [&](const std::vector<std::uint32_t>& v) {
    data::BinIds out;
    if (wide) {
      out.ids = v;
    } else {
      std::vector<std::uint16_t> narrow(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) narrow[i] = static_cast<std::uint16_t>(v[i]);
      out.ids = std::move(narrow);
    }
    return out;
  };
  ix.bins = store(ids);
  if (layout == Layout::DenseColumns) {
    ix.columns = data::ColumnStore{data::ColumnKind::Dense, store(cols)};
  } else if (layout == Layout::SparseColumns) {
    ix.columns = data::ColumnStore{data::ColumnKind::Sparse, store(cols)};
  }
  return ix;
}

inline std::vector<std::uint32_t> all_rows(std::size_t n, std::size_t start = 0) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), static_cast<std::uint32_t>(start));
  return rows;
}

// A random subset of [0, n) of about `keep` of the rows, in shuffled order.
inline std::vector<std::uint32_t> scattered_rows(std::size_t n, double keep, std::uint64_t seed) {
  rng::Rng r(seed);
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 0; i < n; ++i) {
    if (r.next_f64() < keep) rows.push_back(static_cast<std::uint32_t>(i));
  }
  r.shuffle(std::span<std::uint32_t>(rows));
  return rows;
}

inline const std::size_t POOL_SIZES[] = {1, 2, 3, 8};

// Runs `fn` inside a pool of `threads` threads.
template <class F>
auto in_pool(std::size_t threads, F&& fn) {
  parallel::ThreadPool pool(threads);
  return parallel::testing::within_deadline([&] { return pool.install(fn); });
}

}  // namespace velmarind::tree::testing
