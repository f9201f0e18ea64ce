// Whole training runs through Trainer::train. Not a test; prints the time
// of each case (best of three) and its time per round, for dedicated pools
// of 1 thread and of the machine's CPU count.
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench train_boost
//   build/bench/train_boost [row scale]
//
// The row scale (default 1) multiplies every row count below, e.g. 0.1 for
// a tenth of the rows (at least 1,000 rows per matrix); rounds stay.
//
// Cases (dense rows, 256 bins, depth-wise max_depth 6, eta 0.1):
//   regression: 500,000 x 28, reg:squarederror, 50 rounds, one evaluation set of 100,000 rows;
//   binary:     500,000 x 28, binary:logistic, subsample 0.8, colsample_bytree 0.8, 50 rounds;
//   multiclass: 200,000 x 28, multi:softprob with 5 classes, 20 rounds (100 trees);
//   approx:     200,000 x 28, binary:logistic, tree_method approx, 10 rounds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "json/reader.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "training/api.h"

using namespace velmarind;

namespace {

enum class Task { Regression, Binary, Multiclass };

data::DMatrix make(Task task, std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::vector<float> values(rows * cols);
  std::vector<float> labels(rows);
  rng::Rng r(seed);
  rng::NormalSpare spare;
  for (std::size_t i = 0; i < rows; ++i) {
    double y = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      const double z = r.normal(spare);
      values[i * cols + c] = static_cast<float>(z);
      if (c < 8) y += std::sin(z * static_cast<double>(c + 1)) / static_cast<double>(c + 1);
    }
    y += 0.3 * r.normal(spare);
    switch (task) {
      case Task::Regression: labels[i] = static_cast<float>(y); break;
      case Task::Binary: labels[i] = y > 0.0 ? 1.0f : 0.0f; break;
      case Task::Multiclass:
        labels[i] = static_cast<float>(std::min(4.0, std::max(0.0, std::floor(y * 2.0 + 2.5))));
        break;
    }
  }
  return data::DMatrix::from_dense_vec(std::move(values), rows, cols).with_label_matrix(labels, 1);
}

void run(const char* name, const std::string& params_json, const data::DMatrix& train, const data::DMatrix* valid,
         std::size_t rounds) {
  for (std::size_t threads : {std::size_t{1}, parallel::default_num_threads()}) {
    const std::string text = "{\"nthread\": " + std::to_string(threads) + ", " + params_json.substr(1);
    const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(text));
    double best = 1e300;
    double score = 0.0;
    for (int k = 0; k < 3; ++k) {
      training::Trainer t(p, train, rounds);
      if (valid) t.eval(*valid, "valid");
      const auto t0 = std::chrono::steady_clock::now();
      const training::TrainResult result = std::move(t).train();
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (!result.history.scores.empty()) score = result.history.scores.back();
    }
    std::printf("%-10s %2zu threads: %8.1f ms (%6.2f ms per round)", name, threads, best,
                best / static_cast<double>(rounds));
    if (valid) std::printf(", last score %.5f", score);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  if (argc > 1) {
    char* end = nullptr;
    scale = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || !(scale > 0.0 && scale <= 1.0)) {
      std::fprintf(stderr, "usage: %s [row scale in (0, 1], default 1]\n", argv[0]);
      return 2;
    }
  }
  // The scale is at most 1, so the product stays below the recorded count.
  const auto rows = [scale](std::size_t recorded) {
    return std::max<std::size_t>(1000, static_cast<std::size_t>(static_cast<double>(recorded) * scale));
  };
  std::printf("row scale %g\n", scale);
  const std::string common = R"("max_depth": 6, "eta": 0.1, "max_bin": 256)";
  {
    const data::DMatrix train = make(Task::Regression, rows(500'000), 28, 1);
    const data::DMatrix valid = make(Task::Regression, rows(100'000), 28, 2);
    run("regression", "{" + common + R"(, "objective": "reg:squarederror"})", train, &valid, 50);
  }
  {
    const data::DMatrix train = make(Task::Binary, rows(500'000), 28, 3);
    run("binary", "{" + common + R"(, "objective": "binary:logistic", "subsample": 0.8, "colsample_bytree": 0.8})",
        train, nullptr, 50);
  }
  {
    const data::DMatrix train = make(Task::Multiclass, rows(200'000), 28, 4);
    run("multiclass", "{" + common + R"(, "objective": "multi:softprob", "num_class": 5})", train, nullptr, 20);
  }
  {
    const data::DMatrix train = make(Task::Binary, rows(200'000), 28, 5);
    run("approx", "{" + common + R"(, "objective": "binary:logistic", "tree_method": "approx"})", train, nullptr,
        10);
  }
  return 0;
}
