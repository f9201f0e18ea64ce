// The time of one DART round against one gbtree round when the model
// already holds 100 or 500 trees: a round with drops walks every tree twice
// (the margins without the dropped trees, then the margins of the rescaled
// model). Then gradient-based sampling against uniform sampling at
// `subsample` 0.2, per round over 10 rounds.
//
//   dart_round [rows, default 1000000] [threads, default all]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "data/dmatrix.h"
#include "json/reader.h"
#include "model/boosted_model.h"
#include "parallel/thread_pool.h"
#include "random_trees.h"
#include "training/api.h"

using namespace velmarind;

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1'000'000;
  const std::size_t threads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : parallel::default_num_threads();
  const std::size_t cols = 28;
  // Every timed section below runs through install on this one pool, so the tree-count runs and
  // the sampling runs share the same `threads` workers.
  parallel::ThreadPool pool(threads);
  bench::Lcg g;
  std::vector<float> values(rows * cols), labels(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    double y = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      const float v = g.unit() * 2.0f - 1.0f;
      values[r * cols + c] = v;
      // Only the first four columns feed the label, with weights 1 to 4: a row starting 0.5, 0.5,
      // 0.5, 0.5 gets y = 0.5 × 10 = 5 before the small noise term.
      if (c < 4) y += v * static_cast<double>(c + 1);
    }
    labels[r] = static_cast<float>(y + 0.1 * (g.unit() - 0.5));
  }
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, rows, cols).with_label_matrix(labels, 1);
  for (std::size_t trees : {std::size_t{100}, std::size_t{500}}) {
    model::BoostedModel start;
    start.n_features = cols;
    // g is not reset between the two sizes, so the 500-tree start is drawn from later values of
    // the same stream.
    for (std::size_t t = 0; t < trees; ++t) start.push_tree_weighted(bench::full_tree(g, cols, 6), 1.0f);
    start.validate_structure();
    // The first string names no booster and trains the default one; the second drops trees at rate
    // 0.1.
    for (const char* params : {R"({"max_depth": 6})", R"({"max_depth": 6, "booster": "dart", "rate_drop": 0.1})"}) {
      const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(params));
      // Best of two repetitions: each builds a fresh Trainer for one round and loads `start`
      // before the clock starts, so only train() itself is measured.
      const double t = pool.install([&] {
        double best = 1e30;
        for (int rep = 0; rep < 2; ++rep) {
          training::Trainer tr(p, x, 1);
          tr.init_model(start);
          const auto t0 = std::chrono::steady_clock::now();
          (void)std::move(tr).train();
          best = std::min(best, bench::seconds_since(t0));
        }
        return best;
      });
      std::printf("%zu trees, %s: %.0f ms per round (%zu rows x %zu features, %zu thread(s))\n", trees, params,
                  1000.0 * t, rows, cols, threads);
    }
  }
  // These runs preload no model and time the whole api::train call, setup included; the total is
  // divided by `rounds`, so 1.5 s prints as 150 ms per round.
  for (const char* params : {R"({"max_depth": 6, "subsample": 0.2})",
                             R"({"max_depth": 6, "subsample": 0.2, "sampling_method": "gradient_based"})"}) {
    const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(params));
    const std::size_t rounds = 10;
    const double t = pool.install([&] {
      const auto t0 = std::chrono::steady_clock::now();
      (void)training::api::train(p, x, rounds);
      return bench::seconds_since(t0);
    });
    std::printf("%s: %.0f ms per round over %zu rounds (%zu rows x %zu features, %zu thread(s))\n", params,
                1000.0 * t / static_cast<double>(rounds), rounds, rows, cols, threads);
  }
  return 0;
}
