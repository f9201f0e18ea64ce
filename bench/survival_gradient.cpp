// Gradient throughput of the survival losses at 1 thread and at the CPU
// count of the affinity mask (VELMARIND_NUM_THREADS overrides it):
// "survival:cox" on 1,000,000 rows with the share of the time order (the
// only parallel part) against the sequential walk, and "survival:aft" per
// distribution on exact, right-, left- and interval-censored rows.
//
//   survival_gradient [rows]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "objective/survival.h"
#include "parallel/thread_pool.h"

using namespace velmarind;

namespace {

// Runs f reps times and keeps the fastest wall time in milliseconds, so a run slowed by other load
// does not count; with reps of 0 it returns infinity.
template <class F>
double best_ms(int reps, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is read as a base-10 row count; without one, the run uses 1,000,000 rows.
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) : 1'000'000;
  std::vector<float> margins(n), labels(n), lower(n), upper(n), weights(n);
  std::uint64_t s = 1;
  auto next = [&] {
    // This is a 64-bit linear congruential step; only the top 24 bits are returned, because the
    // low bits of such a step repeat with short periods.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 40);  // 24 bits
  };
  for (std::size_t i = 0; i < n; ++i) {
    // The 24-bit draw divided by 2^24 lies in [0, 1), so margins fall in [-2, 2).
    margins[i] = (static_cast<float>(next()) / 16777216.0f - 0.5f) * 4.0f;
    // Event times are e raised to a value in [-3, 3), so they lie roughly between 0.05 and 20.
    const float t = std::exp((static_cast<float>(next()) / 16777216.0f - 0.5f) * 6.0f);
    // About one draw in three makes the Cox label negative; the AFT bounds below always use the
    // positive time.
    labels[i] = next() % 3 == 0 ? -t : t;
    lower[i] = t;
    upper[i] = t;
    // Rows cycle through four cases: 0 exact (lower == upper), 1 right-censored (upper infinite),
    // 2 interval [t/2, 2t], and 3 left-censored (lower 0).
    switch (i % 4) {
      case 1: upper[i] = std::numeric_limits<float>::infinity(); break;
      case 2:
        lower[i] = t * 0.5f;
        upper[i] = t * 2.0f;
        break;
      case 3: lower[i] = 0.0f; break;
      default: break;
    }
    // Weights take the values 0.5, 1, 1.5 or 2.
    weights[i] = static_cast<float>(next() % 4) * 0.5f + 0.5f;
  }
  std::vector<objective::GradPair> out(n);
  const std::size_t all = parallel::default_num_threads();
  std::printf("rows %zu, threads 1 and %zu (rows/s in millions)\n", n, all);
  // One-thread AFT times are kept per distribution, so the second pass can print its speed-up;
  // this relies on the 1-thread pass running first.
  double aft_one[3] = {0, 0, 0};
  for (std::size_t threads : {std::size_t{1}, all}) {
    parallel::ThreadPool pool(threads);
    const objective::Cox cox;
    // Times the time order by itself; returning its size keeps the result used. The walk time
    // printed below is the Cox total minus this.
    const double sort_ms =
        best_ms(5, [&] { pool.install([&] { return objective::abs_label_order(labels).size(); }); });
    const double cox_ms = best_ms(
        5, [&] { pool.install([&] { cox.gradient(margins, labels, std::span<const float>(weights), out); }); });
    std::printf(
        "threads %2zu  cox            %8.2f ms  %7.2f Mrows/s  (time order %.2f ms = %4.1f%%, walk %.2f ms)\n",
        threads, cox_ms, n / cox_ms / 1e3, sort_ms, 100.0 * sort_ms / cox_ms, cox_ms - sort_ms);
    const objective::AftDistribution dists[] = {objective::AftDistribution::Normal,
                                                objective::AftDistribution::Logistic,
                                                objective::AftDistribution::Extreme};
    for (int d = 0; d < 3; ++d) {
      const double ms = best_ms(5, [&] {
        pool.install([&] {
          objective::AftLoss::dispatch(dists[d], margins, lower, upper, std::span<const float>(weights), 1.0f, out);
        });
      });
      if (threads == 1) aft_one[d] = ms;
      std::printf("threads %2zu  aft %-10s %8.2f ms  %7.2f Mrows/s", threads, objective::name(dists[d]).data(), ms,
                  n / ms / 1e3);
      // A ratio above 1 means the full pool beat one thread.
      if (threads != 1) std::printf("  (%.2fx one thread)", aft_one[d] / ms);
      std::printf("\n");
    }
  }
}
