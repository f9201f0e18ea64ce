// Uncertainty from a virtual ensemble against one batch prediction, and
// the time per round of SGLB training against plain boosting.
//
//   uncertainty_sglb [threads, default all]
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

namespace {

using bench::full_tree;
using bench::Lcg;
using bench::seconds_since;

// Returns the fastest of reps runs, in seconds, as measured by seconds_since.
template <class F>
double best_of(int reps, F&& fn) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Every timed call below runs inside this one pool, through install.
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : parallel::default_num_threads();
  parallel::ThreadPool pool(threads);
  // One generator feeds both sections, so the training data depends on the draws made for the
  // model above.
  Lcg g;
  {
    const std::size_t rows = 100'000, cols = 50, trees = 500;
    model::BoostedModel m;
    m.n_features = cols;
    m.set_objective(model::ModelObjective::built_in(*objective::Objective::from_parts("binary:logistic", {})), 0.0);
    // Every tree enters the model with weight 0.1.
    for (std::size_t t = 0; t < trees; ++t) m.push_tree_weighted(full_tree(g, cols, 8), 0.1f);
    m.validate_structure();
    std::vector<float> values(rows * cols);
    // One cell in twenty is NaN, so prediction also takes the missing-value paths.
    for (float& v : values) v = g.next() % 20 == 0 ? __builtin_nanf("") : g.unit() * 2.0f - 1.0f;
    const data::DMatrix x = data::DMatrix::from_dense_vec(values, rows, cols);
    (void)m.compact_forest();
    pool.install([&] {
      const double batch = best_of(3, [&] { (void)m.predict(x, model::Iterations::all()); });
      // Predicts with 10 members and divides by the batch time; a ratio of 10 would mean each
      // member costs a full batch prediction.
      const double uncertainty = best_of(3, [&] { (void)m.predict_uncertainty(x, 10); });
      std::printf(
          "%zu rows x %zu trees, %zu thread(s): batch %.3f s, uncertainty (10 members) %.3f s, ratio %.2f\n", rows,
          trees, threads, batch, uncertainty, uncertainty / batch);
      return 0;
    });
  }
  {
    const std::size_t rows = 200'000, cols = 20, rounds = 20;
    std::vector<float> values(rows * cols), labels(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      double y = 0.0;
      for (std::size_t c = 0; c < cols; ++c) {
        const float v = g.unit() * 2.0f - 1.0f;
        values[r * cols + c] = v;
        // The label depends only on the first four features, with weights 1 to 4, plus small
        // noise.
        if (c < 4) y += v * static_cast<double>(c + 1);
      }
      labels[r] = static_cast<float>(y + 0.1 * (g.unit() - 0.5));
    }
    const data::DMatrix x = data::DMatrix::from_dense_vec(values, rows, cols).with_label_matrix(labels, 1);
    // The three runs differ only in the langevin or posterior_sampling flag, on the same data and
    // number of rounds.
    for (const char* params : {R"({"max_depth": 6})", R"({"max_depth": 6, "langevin": true})",
                               R"({"max_depth": 6, "posterior_sampling": true})"}) {
      const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(params));
      // This is the best of two full trainings divided by the rounds; for example, 2.0 s over 20
      // rounds prints 100 ms per round.
      const double t = pool.install([&] { return best_of(2, [&] { (void)training::api::train(p, x, rounds); }); });
      std::printf("%s: %.1f ms per round (%zu rows x %zu features, %zu thread(s))\n", params, 1000.0 * t / rounds,
                  rows, cols, threads);
    }
  }
  return 0;
}
