// Fixtures of the tree-growing tests: matrices with a learnable signal,
// their binned indexes, and one-call growth inside a pool of a chosen size.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/grad_pair.h"
#include "data/quantile.h"
#include "rng/rng.h"
#include "test_tree_support.h"
#include "tree/builder/hist_builder.h"
#include "tree/hist/backend.h"
#include "tree/sampler.h"

namespace velmarind::tree::testing {

struct GrowData {
  data::DMatrix matrix;
  data::GHistIndex index;
  std::vector<data::GradPair> grads;
};

// `n_rows` rows of `n_cols` columns, the first `n_cat` categorical (codes
// 0 .. 11), the others numeric on a coarse grid; cells are missing with
// probability `missing`. The gradients follow a function of several
// columns plus noise, so that trees of many nodes pay off.
inline GrowData grow_data(std::size_t n_rows, std::size_t n_cols, std::size_t n_cat, double missing,
                          std::uint64_t seed, std::size_t max_bin = 32) {
  rng::Rng r(seed);
  std::vector<float> values(n_rows * n_cols);
  std::vector<data::GradPair> grads(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    double signal = 0.0;
    for (std::size_t c = 0; c < n_cols; ++c) {
      float& v = values[i * n_cols + c];
      if (c < n_cat) {
        const auto code = static_cast<float>(r.below(12));
        v = code;
        signal += (static_cast<int>(code) % 3 == 0 ? 1.0 : -0.5) * (c == 0 ? 2.0 : 0.5);
      } else {
        v = static_cast<float>(r.below(200)) * 0.05f - 3.0f;
        signal += std::sin(static_cast<double>(v) * static_cast<double>(c + 1)) / static_cast<double>(c + 1);
      }
      if (r.next_f64() < missing) {
        v = std::numeric_limits<float>::quiet_NaN();
        signal += 0.3;
      }
    }
    grads[i].grad = static_cast<float>(signal + (r.next_f64() - 0.5) * 0.2);
    grads[i].hess = 0.5f + r.next_f32();
  }
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols);
  if (n_cat > 0) {
    std::vector<std::uint8_t> types(n_cols, 0);
    for (std::size_t c = 0; c < n_cat; ++c) types[c] = 1;
    m = std::move(m).with_feature_types(types);
  }
  data::GHistIndex ix = data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, max_bin));
  return GrowData{std::move(m), std::move(ix), std::move(grads)};
}

// Data on which rounding residues decide splits (row weights spanning forty
// orders of magnitude): four numeric features (the second missing in a fifth of the rows when
// `missing`, the third categorical with 6 codes when `categorical`); the
// squared-error pairs of label x0 at margin 0 under weights 10^U(-20, 20).
inline GrowData residue_data(std::size_t n_rows, bool missing, bool categorical, std::uint64_t seed) {
  rng::Rng r(seed);
  const std::size_t n_cols = 4;
  std::vector<float> values(n_rows * n_cols);
  std::vector<data::GradPair> grads(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t c = 0; c < n_cols; ++c) {
      values[i * n_cols + c] = static_cast<float>(r.next_f64() * 6.0 - 3.0);
    }
    if (categorical) values[i * n_cols + 2] = static_cast<float>(r.below(6));
    if (missing && r.next_f64() < 0.2) values[i * n_cols + 1] = std::numeric_limits<float>::quiet_NaN();
    const float w = static_cast<float>(std::pow(10.0, r.next_f64() * 40.0 - 20.0));
    grads[i] = data::GradPair{-w * values[i * n_cols], w};
  }
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols);
  if (categorical) {
    const std::uint8_t types[] = {0, 0, 1, 0};
    m = std::move(m).with_feature_types(types);
  }
  data::GHistIndex ix = data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, 256));
  return GrowData{std::move(m), std::move(ix), std::move(grads)};
}

// Growth settings: depth-wise, max_depth 6, lambda 1, min_child_weight 1.
inline config::TrainingParams grow_params() { return config::TrainingParams{}; }

// Grows one tree inside a pool of `threads` threads.
inline builder::GrownTree grow(const config::TrainingParams& p, const data::GHistIndex& ix,
                               const std::vector<data::GradPair>& grads, const std::vector<std::uint32_t>& rows,
                               bool keep_rows, std::size_t threads = 1, std::uint64_t sampler_seed = 7) {
  return in_pool(threads, [&] {
    hist::CpuBackend backend;
    const builder::HistTreeBuilder b(builder::BuilderConfig::from_params(p), builder::SplitMode::from_params(p),
                                     backend, 0);
    ColumnSampler sampler(ix.n_features, nullptr, sampler_seed, p.colsample_bytree, p.colsample_bylevel,
                          p.colsample_bynode);
    return b.build_inner(ix, grads, rows, sampler, keep_rows);
  });
}

// Field-by-field equality with floats compared by their bits.
inline ::testing::AssertionResult same_tree(const RegTree& a, const RegTree& b) {
  auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  if (a.nodes.size() != b.nodes.size()) {
    return ::testing::AssertionFailure() << "node counts " << a.nodes.size() << " and " << b.nodes.size();
  }
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const Node& x = a.nodes[i];
    const Node& y = b.nodes[i];
    if (!(x == y) || f(x.split_cond) != f(y.split_cond) || f(x.leaf_value) != f(y.leaf_value) ||
        f(x.sum_hess) != f(y.sum_hess) || f(x.split_gain) != f(y.split_gain)) {
      return ::testing::AssertionFailure() << "node " << i << " differs";
    }
  }
  if (a.categories != b.categories) return ::testing::AssertionFailure() << "categories differ";
  return ::testing::AssertionSuccess();
}

// Leaves and the deepest leaf's depth of a tree.
struct Shape {
  std::size_t leaves = 0;
  std::size_t depth = 0;
};
inline Shape shape(const RegTree& t) {
  Shape s;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [id, d] = stack.back();
    stack.pop_back();
    const Node& n = t.nodes[id];
    if (n.is_leaf()) {
      ++s.leaves;
      s.depth = std::max(s.depth, d);
      continue;
    }
    stack.push_back({static_cast<std::size_t>(n.left), d + 1});
    stack.push_back({static_cast<std::size_t>(n.right), d + 1});
  }
  return s;
}

}  // namespace velmarind::tree::testing
