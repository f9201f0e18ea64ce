// Gradient rows per second of each element-wise objective over 1,000,000
// rows, at 1 thread and at the CPU count of the affinity mask
// (VELMARIND_NUM_THREADS overrides it). The quantile and expectile losses
// run with three levels, so a row there is three cells. The logistic loss is
// the reference of the four-lane kernels: Poisson, gamma and Tweedie aim to
// stay within twice its time per row.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "objective/build.h"
#include "config/objective.h"
#include "parallel/thread_pool.h"

using namespace velmarind;

int main() {
  const std::size_t n = 1'000'000;
  std::uint64_t s = 1;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>((s >> 33) & 0xFFFFFF) / 16777216.0f;
  };
  std::vector<float> margins(n * 3), binary(n), positive(n), weights(n);
  for (float& m : margins) m = next() * 4.0f - 2.0f;
  for (std::size_t i = 0; i < n; ++i) {
    binary[i] = next() < 0.3f ? 1.0f : 0.0f;
    positive[i] = next() * 5.0f + 0.01f;
    weights[i] = next() + 0.5f;
  }
  objective::ObjectiveParts parts;
  parts.quantile_alpha = {0.1, 0.5, 0.9};
  parts.expectile_alpha = {0.1, 0.5, 0.9};
  struct Case {
    const char* objective;
    const std::vector<float>* labels;
  };
  const Case cases[] = {
      {"binary:logistic", &binary},     {"reg:squarederror", &positive},   {"count:poisson", &positive},
      {"reg:gamma", &positive},         {"reg:tweedie", &positive},        {"reg:absoluteerror", &positive},
      {"reg:quantileerror", &positive}, {"reg:expectileerror", &positive},
  };
  for (std::size_t threads : {std::size_t{1}, parallel::default_num_threads()}) {
    parallel::ThreadPool pool(threads);
    for (const Case& c : cases) {
      objective::LossContext context;
      context.max_delta_step = std::string(c.objective) == "count:poisson" ? 0.7 : 0.0;
      const auto loss = objective::build_loss(*objective::Objective::from_parts(c.objective, parts), context);
      const std::size_t k = loss->n_outputs();
      const std::span<const float> preds(margins.data(), n * k);
      std::vector<objective::GradPair> out(n * k);
      for (bool weighted : {false, true}) {
        objective::Weights w;
        if (weighted) w = std::span<const float>(weights);
        double best = 1e300;
        for (int rep = 0; rep < 7; ++rep) {
          const auto t0 = std::chrono::steady_clock::now();
          pool.install([&] { loss->gradient(preds, *c.labels, w, out); });
          best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::printf("threads %2zu %-20s %-10s %8.2f ms  %7.1f M rows/s\n", threads, c.objective,
                    weighted ? "weighted" : "unweighted", best * 1e3, n / best / 1e6);
      }
    }
  }
}
