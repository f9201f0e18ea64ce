// Thread scaling of whole trainings, with the pool's own counters. Not a
// test; prints, per thread count, the median training time of the runs, the
// process CPU seconds per run (and so the CPUs kept busy), and what the
// pool's workers did: jobs run, jobs stolen, sleeps, and the seconds they
// spent idle (looking for work, spinning, yielding or asleep) and asleep.
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench lossguide_threads
//   taskset -c 2-7 build/bench/lossguide_threads [policy] [threads,...] [runs] [rounds]
//
// The data is the shape of the race's headline (500,000 x 28 float32 rows,
// 5 % missing cells, a binary label); the training is binary logistic with
// eta 0.1, 256 bins, lambda 1, min_child_weight 1, 50 rounds and either
// loss-guided growth with 255 leaves (policy "lossguide", the default) or
// depth-wise growth to depth 8 ("depthwise"). Every run builds its binned
// index again, as a training on a fresh matrix does. Defaults: threads
// 1,2,4 and the CPUs of the affinity mask, 3 runs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "json/reader.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "training/api.h"

using namespace velmarind;

namespace {

data::DMatrix make(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::vector<float> values(rows * cols);
  std::vector<float> labels(rows);
  rng::Rng r(seed);
  rng::NormalSpare spare;
  std::vector<double> w(cols);
  for (double& v : w) v = r.normal(spare);
  for (std::size_t i = 0; i < rows; ++i) {
    float* x = &values[i * cols];
    double score = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      x[c] = static_cast<float>(r.normal(spare));
      score += 0.3 * w[c] * x[c];
    }
    score += std::sin(2.0 * x[0]) * x[1] + 0.5 * x[2] * x[3] + r.normal(spare);
    labels[i] = score > 0.0 ? 1.0f : 0.0f;
    for (std::size_t c = 0; c < cols; ++c) {
      if (r.next_f64() < 0.05) x[c] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  return data::DMatrix::from_dense_vec(std::move(values), rows, cols).with_label_matrix(labels, 1);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::vector<std::size_t> parse_threads(const char* text) {
  std::vector<std::size_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const long n = std::strtol(item.c_str(), nullptr, 10);
    if (n > 0) out.push_back(static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string policy = argc > 1 ? argv[1] : "lossguide";
  if (policy != "lossguide" && policy != "depthwise") {
    std::fprintf(stderr, "usage: %s [lossguide|depthwise] [threads,...] [runs] [rounds]\n", argv[0]);
    return 2;
  }
  const std::size_t all = parallel::affinity_cpu_count();
  std::vector<std::size_t> threads = argc > 2 ? parse_threads(argv[2]) : std::vector<std::size_t>{1, 2, 4, all};
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 50;
  const data::DMatrix train = make(500'000, 28, 11);
  const std::string shape = policy == "lossguide"
                                ? R"("grow_policy": "lossguide", "max_depth": 0, "max_leaves": 255)"
                                : R"("grow_policy": "depthwise", "max_depth": 8)";
  std::printf("%s, 500,000 x 28 (5 %% missing), %d rounds, %d runs per thread count, %zu CPUs in the mask\n",
              policy.c_str(), rounds, runs, all);
  std::printf(
      "threads   median s   min s   max s   CPU s/run  busy CPUs   jobs/run  steals/run  sleeps/run  idle s/run  "
      "asleep s/run\n");
  for (std::size_t n : threads) {
    const std::string text = R"({"objective": "binary:logistic", "eta": 0.1, "max_bin": 256, "lambda": 1, )"
                             R"("min_child_weight": 1, "tree_method": "hist", "seed": 0, "nthread": )" +
                             std::to_string(n) + ", " + shape + "}";
    const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(text));
    std::vector<double> walls;
    double cpu = 0.0;
    const parallel::PoolCounters before = parallel::pool_counters();
    for (int k = 0; k < runs; ++k) {
      const double c0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const training::TrainResult result = training::Trainer(p, train, static_cast<std::size_t>(rounds)).train();
      const auto t1 = std::chrono::steady_clock::now();
      cpu += cpu_seconds() - c0;
      walls.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    const parallel::PoolCounters after = parallel::pool_counters();
    std::sort(walls.begin(), walls.end());
    const double median = walls[walls.size() / 2];
    double total_wall = 0.0;
    for (double w : walls) total_wall += w;
    const double per = 1.0 / runs;
    std::printf(
        "%7zu %10.3f %7.3f %7.3f %10.2f %10.2f %10.0f %11.0f %11.0f %11.2f %13.2f\n", n, median, walls.front(),
        walls.back(), cpu * per, cpu / total_wall, static_cast<double>(after.jobs - before.jobs) * per,
        static_cast<double>(after.steals - before.steals) * per,
        static_cast<double>(after.sleeps - before.sleeps) * per, (after.idle_seconds - before.idle_seconds) * per,
        (after.sleep_seconds - before.sleep_seconds) * per);
    std::fflush(stdout);
  }
  return 0;
}
