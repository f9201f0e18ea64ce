// EBM training through Trainer::train. Not a test; prints the time of one
// run (best of `repeats`) for a dedicated pool of 1 thread and one of the
// machine's CPU count, and the time of the FAST pair detection alone on
// the same matrix, with its share of the run.
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench ebm_train
//   build/bench/ebm_train [row scale] [rounds] [repeats] [threads]
//
// With `threads`, only a pool of that many threads is timed (for CPU-second
// figures of one pool, e.g. under `taskset` on a shared machine).
//
// Case: 100,000 x 20 dense rows (times the row scale, at least 1,000),
// reg:squarederror, 8 outer bags of 0.85 of the rows, 10 pairs, 500 rounds
// (default), max_depth 3, eta 0.05, 256 bins.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "json/reader.h"
#include "objective/build.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "training/api.h"
#include "training/ebm/fast.h"
#include "training/prepare.h"

using namespace velmarind;

namespace {

constexpr std::size_t COLS = 20;
constexpr std::size_t PAIRS = 10;

data::DMatrix make(std::size_t rows, std::uint64_t seed) {
  std::vector<float> values(rows * COLS);
  std::vector<float> labels(rows);
  rng::Rng r(seed);
  rng::NormalSpare spare;
  for (std::size_t i = 0; i < rows; ++i) {
    double y = 0.0;
    for (std::size_t c = 0; c < COLS; ++c) {
      const double z = r.normal(spare);
      values[i * COLS + c] = static_cast<float>(z);
      if (c < 8) y += std::sin(z * static_cast<double>(c + 1)) / static_cast<double>(c + 1);
    }
    y += values[i * COLS] * values[i * COLS + 1] + 0.3 * r.normal(spare);
    labels[i] = static_cast<float>(y);
  }
  return data::DMatrix::from_dense_vec(std::move(values), rows, COLS).with_label_matrix(labels, 1);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The FAST call of a run: the run's binned matrix and the gradients at the
// label mean, as the pair stage of one bag of every row would see them.
double time_fast(const config::TrainingParams& p, const data::DMatrix& train) {
  training::Run run{
      p, train,        train.info(), objective::training_loss(p, 1), *train.labels(), 0, nullptr, {}, 0, nullptr,
      0, std::nullopt, std::nullopt};
  const training::Prepared prepared = training::prepare(run);
  double mean = 0.0;
  for (float y : *train.labels()) mean += y;
  mean /= static_cast<double>(train.n_rows());
  std::vector<float> margins(train.n_rows(), static_cast<float>(mean));
  std::vector<data::GradPair> grads(train.n_rows());
  run.loss->gradient_info(margins, run.info, grads);
  const auto t0 = std::chrono::steady_clock::now();
  const auto pairs = training::fast::fast_pairs(p, train, prepared, grads, PAIRS);
  const double ms = ms_since(t0);
  if (pairs.size() != PAIRS) std::fprintf(stderr, "FAST returned %zu pairs\n", pairs.size());
  return ms;
}

bool parse(const char* text, double lo, double hi, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0, rounds = 500.0, repeats = 1.0, only = 0.0;
  if ((argc > 1 && !parse(argv[1], 1e-9, 1.0, scale)) || (argc > 2 && !parse(argv[2], 1.0, 100000.0, rounds)) ||
      (argc > 3 && !parse(argv[3], 1.0, 100.0, repeats)) || (argc > 4 && !parse(argv[4], 1.0, 1024.0, only))) {
    std::fprintf(stderr,
                 "usage: %s [row scale in (0, 1]] [rounds, default 500] [repeats, default 1] "
                 "[threads, default 1 and every CPU]\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::size_t> pools{1, parallel::default_num_threads()};
  if (only > 0.0) pools = {static_cast<std::size_t>(only)};
  const std::size_t rows = std::max<std::size_t>(1000, static_cast<std::size_t>(100'000.0 * scale));
  const auto n_rounds = static_cast<std::size_t>(rounds);
  const data::DMatrix train = make(rows, 1);
  std::printf("EBM training, %zu x %zu rows, 8 outer bags, %zu pairs, %zu rounds\n", rows, COLS, PAIRS, n_rounds);
  for (std::size_t threads : pools) {
    const std::string text = "{\"nthread\": " + std::to_string(threads) +
                             R"(, "booster": "ebm", "ebm_outer_bags": 8, "ebm_bag_fraction": 0.85,
                                 "ebm_interactions": 10, "max_depth": 3, "eta": 0.05, "max_bin": 256})";
    const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(text));
    double best = 1e300;
    std::size_t trees = 0;
    for (int k = 0; k < static_cast<int>(repeats); ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      const training::TrainResult result = training::Trainer(p, train, n_rounds).train();
      best = std::min(best, ms_since(t0));
      trees = result.model.trees().size();
    }
    parallel::ThreadPool pool(threads);
    double fast = 1e300;
    for (int k = 0; k < static_cast<int>(repeats); ++k) {
      fast = std::min(fast, pool.install([&] { return time_fast(p, train); }));
    }
    std::printf("%2zu threads: %10.1f ms (%zu trees, %.3f ms per tree); FAST %8.1f ms (%.2f%% of the run)\n",
                threads, best, trees, best / static_cast<double>(std::max<std::size_t>(trees, 1)), fast,
                100.0 * fast / best);
  }
  return 0;
}
