// Prediction speed of a model of 500 trees of depth 8 over 100 features:
// batch margins of 1,000,000 rows at 1 thread and at all threads, the
// latency of single-row prediction, and contribution throughput (2,000 rows).
//
//   predict_throughput [row scale]
//
// The row scale (default 1) multiplies the batch and contribution row counts,
// e.g. 0.1 for 100,000 and 200 rows (at least 1,000 and 20 rows).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  if (argc > 1) {
    char* end = nullptr;
    scale = std::strtod(argv[1], &end);
    // The negated test also rejects a NaN scale, since every comparison with NaN is false.
    if (end == argv[1] || *end != '\0' || !(scale > 0.0 && scale <= 1.0)) {
      std::fprintf(stderr, "usage: %s [row scale in (0, 1], default 1]\n", argv[0]);
      return 2;
    }
  }
  // The scale is at most 1, so the products stay below the recorded counts.
  const std::size_t rows = std::max<std::size_t>(1000, static_cast<std::size_t>(1'000'000 * scale));
  const std::size_t cols = 100, trees = 500;
  Lcg g;
  model::BoostedModel m;
  m.n_features = cols;
  // 500 full trees of depth 8 on random features and thresholds, each pushed with weight 0.1.
  for (std::size_t t = 0; t < trees; ++t) m.push_tree_weighted(full_tree(g, cols, 8), 0.1f);
  // Checks the forest's structure once, before any prediction is timed.
  m.validate_structure();
  std::vector<float> values(rows * cols);
  // About one value in 20 is NaN; the rest are uniform in [-1, 1).
  for (float& v : values) v = g.next() % 20 == 0 ? __builtin_nanf("") : g.unit() * 2.0f - 1.0f;
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, rows, cols);
  (void)m.compact_forest();

  const std::size_t all = parallel::default_num_threads();
  for (std::size_t threads : {std::size_t{1}, all}) {
    parallel::ThreadPool pool(threads);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      // Best of 3 runs. A result with other than one value per row makes main return 1.
      const auto p = pool.install([&] { return m.predict(x, model::Iterations::all()); });
      best = std::min(best, seconds_since(t0));
      if (p.values.size() != rows) return 1;
    }
    std::printf("batch margins, %zu rows x %zu trees, %zu thread(s): %.3f s, %.2f M rows/s\n", rows, trees, threads,
                best, rows / best / 1e6);
  }

  {
    std::vector<float> out(1);
    // At most 20,000 rows, taken from the front of values. rows is at least 1,000, so every row
    // exists.
    const std::size_t n = std::min<std::size_t>(20000, rows);
    const auto t0 = std::chrono::steady_clock::now();
    double sink = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const std::span<const float> row(values.data() + r * cols, cols);
      // row_request picks the tree range for the model's default iterations, and margin_row writes
      // the margin into out[0]. Summing the margins into sink and printing it keeps the loop's
      // results used.
      const auto range = m.row_request(row, model::Iterations::model_default());
      m.margin_row(row, range.start, range.end, 0, 1, out);
      sink += out[0];
    }
    // This is one timed pass, not a best of several.
    const double dt = seconds_since(t0);
    std::printf("single-row prediction, %zu trees: %.2f us per row (checksum %.3f)\n", trees, dt / n * 1e6, sink);
  }

  // 2000 * scale never exceeds 1e6 * scale, and 20 is below the 1,000-row floor, so contrib_rows
  // never exceeds rows. For example, scale 0.1 gives 200 contribution rows.
  const std::size_t contrib_rows = std::max<std::size_t>(20, static_cast<std::size_t>(2000 * scale));
  const std::vector<float> head(values.begin(), values.begin() + contrib_rows * cols);
  const data::DMatrix small = data::DMatrix::from_dense_vec(head, contrib_rows, cols);
  for (std::size_t threads : {std::size_t{1}, all}) {
    parallel::ThreadPool pool(threads);
    const auto t0 = std::chrono::steady_clock::now();
    // Each thread count is timed once.
    const auto c = pool.install([&] { return m.predict_contribs(small, model::Iterations::all()); });
    const double dt = seconds_since(t0);
    std::printf("contributions, %zu rows x %zu trees, %zu thread(s): %.3f s, %.0f rows/s\n", contrib_rows, trees,
                threads, dt, contrib_rows / dt);
    // Expects cols + 1 values per row.
    if (c.values.size() != contrib_rows * (cols + 1)) return 1;
  }
  return 0;
}
