// Prediction speed by model shape, the shapes where batch prediction takes
// different walks: categorical splits (8 columns, 3 of them categorical
// with 20/300/300 levels, depth 8), wide rows (1,000 columns, depth 8) and
// deep leaf-wise trees (28 columns, 255 leaves grown at random leaves, so
// depths reach 20 and beyond). Each model has 100 trees; the numeric ones
// send missing values right at every split, as trained models do when the
// training rows have no missing values. For each: the
// dense matrix copy (DMatrix::from_dense_with_missing), batch margins at 1
// thread and at all threads (best of 5) and single-row latency.
//
//   predict_shapes [rows]      (default 100000; wide uses a fifth of them)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "parallel/thread_pool.h"

#include "random_trees.h"

using namespace velmarind;

namespace {

using bench::full_tree;
using bench::Lcg;
using bench::seconds_since;

const std::uint32_t LEVELS[] = {20, 300, 300};

tree::NodeSplit random_split(Lcg& g, std::size_t cols, std::size_t categorical) {
  const auto f = static_cast<std::uint32_t>(g.next() % cols);
  const bool left = g.next() % 2 == 0;
  if (f >= categorical) return {f, left, tree::SplitRule{tree::SplitRule::Threshold{g.unit() * 2.0f - 1.0f}}};
  std::vector<std::uint32_t> set;
  for (std::uint32_t c = 0; c < LEVELS[f]; ++c) {
    if (g.next() % 2 == 0) set.push_back(c);
  }
  return {f, left, tree::SplitRule{tree::SplitRule::Categories{std::move(set)}}};
}

// A tree grown by splitting random leaves, the deeper ones more often,
// until it has `leaves` leaves; or a full tree of `depth` levels.
tree::RegTree grown_tree(Lcg& g, std::size_t cols, std::size_t categorical, std::size_t leaves, int depth) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  std::vector<std::pair<std::size_t, int>> open{{0, 0}};
  std::size_t count = 1;
  while (!open.empty() && count < leaves) {
    const std::size_t i = depth > 0 ? 0 : std::max(g.next() % open.size(), g.next() % open.size());
    const auto [node, d] = open[i];
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    if (depth > 0 && d >= depth) continue;
    const auto [a, b] =
        t.expand(node, random_split(g, cols, categorical), g.unit() - 0.5f, 1.0f, g.unit() - 0.5f, 1.0f);
    open.emplace_back(a, d + 1);
    open.emplace_back(b, d + 1);
    ++count;
  }
  for (std::size_t i = t.nodes.size(); i-- > 0;) {
    auto& n = t.nodes[i];
    if (n.left != -1) n.sum_hess = t.nodes[n.left].sum_hess + t.nodes[n.right].sum_hess;
  }
  return t;
}

void run(const char* name, std::size_t rows, std::size_t cols, std::size_t categorical, std::size_t leaves,
         int depth) {
  Lcg g;
  model::BoostedModel m;
  m.n_features = cols;
  for (std::size_t t = 0; t < 100; ++t) {
    tree::RegTree tr =
        categorical == 0 && depth > 0 ? full_tree(g, cols, depth) : grown_tree(g, cols, categorical, leaves, depth);
    // The numeric models send missing values right at every split, as
    // models trained on rows without missing values do.
    if (categorical == 0) {
      for (auto& n : tr.nodes) n.default_left = false;
    }
    m.push_tree_weighted(tr, 0.1f);
  }
  m.validate_structure();
  std::vector<float> values(rows * cols);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t c = i % cols;
    if (g.next() % 20 == 0) {
      values[i] = __builtin_nanf("");
    } else {
      values[i] = c < categorical ? static_cast<float>(g.next() % LEVELS[c]) : g.unit() * 2.0f - 1.0f;
    }
  }
  (void)m.compact_forest();
  const std::size_t all = parallel::default_num_threads();
  std::string line = std::string(name) + ": " + std::to_string(rows) + " rows";
  {
    parallel::ThreadPool pool(all);
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      const data::DMatrix x = pool.install(
          [&] { return data::DMatrix::from_dense_with_missing(values, rows, cols, __builtin_nanf("")); });
      best = std::min(best, seconds_since(t0));
    }
    line += ", matrix copy " + std::to_string(best * 1e3) + " ms";
  }
  const data::DMatrix x = data::DMatrix::from_dense_with_missing(values, rows, cols, __builtin_nanf(""));
  for (std::size_t threads : {std::size_t{1}, all}) {
    parallel::ThreadPool pool(threads);
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto p = pool.install([&] { return m.margins_of(model::Rows::of(x), model::Iterations::all()); });
      best = std::min(best, seconds_since(t0));
    }
    line += ", batch " + std::to_string(threads) + "t " + std::to_string(best * 1e3) + " ms";
  }
  std::vector<float> out(1);
  const std::size_t calls = 2000;
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls; ++i) {
      const std::span<const float> row(values.data() + (i % rows) * cols, cols);
      m.margin_row(row, 0, m.num_boost_rounds(), 0, 1, out);
    }
    best = std::min(best, seconds_since(t0) / static_cast<double>(calls));
  }
  line += ", row " + std::to_string(best * 1e6) + " us";
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 100'000;
  if (argc > 1) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || v < 1000 || v > 10'000'000) {
      std::fprintf(stderr, "usage: %s [rows, 1000 to 10000000, default 100000]\n", argv[0]);
      return 2;
    }
    rows = static_cast<std::size_t>(v);
  }
  run("categorical", rows, 8, 3, 256, 8);
  run("wide", rows / 5, 1000, 0, 256, 8);
  run("deep leaf-wise", rows, 28, 0, 255, 0);
  return 0;
}
