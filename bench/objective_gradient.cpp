// Gradient rows per second of each element-wise objective over 1,000,000
// rows, at 1 thread and at the CPU count of the affinity mask
// (VELMARIND_NUM_THREADS overrides it). The quantile and expectile losses
// run with three levels, so a row there is three cells. The logistic loss is
// the reference of the four-lane kernels: Poisson, gamma and Tweedie aim to
// stay within twice its time per row.
//
// Then the distributional objectives per family and hessian kind over
// 200,000 rows, with their time per row against squared error's (normal and
// poisson "fisher" aim to stay within 4x), the CRPS per row of the count
// families, and nanoseconds per call of the mathematical functions.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/objective.h"
#include "objective/build.h"
#include "objective/dist.h"
#include "objective/math_functions.h"
#include "parallel/thread_pool.h"

using namespace velmarind;

namespace {

// Runs f reps times and returns the shortest wall time in seconds. Taking the minimum drops runs
// slowed by scheduling or cold caches. With reps below 1 it returns the 1e300 start value.
template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e300;
  for (int rep = 0; rep < reps; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Times each name in DIST_OBJECTIVE_NAMES under the gradient kinds 0, 1 and 2, each against
// squared error on the same 200,000 rows. margins must hold 200,000 * k floats for the largest
// output count k, and main passes 3,000,000. positive must hold at least 200,000.
void distributional(const std::vector<float>& margins, const std::vector<float>& positive) {
  const std::size_t n = 200'000;
  std::vector<float> counts(n);
  // positive lies in [0.01, 5.01), so these integer labels run from 0 to 15. For example, 2.4 * 3
  // = 7.2 floors to 7.
  for (std::size_t i = 0; i < n; ++i) counts[i] = std::floor(positive[i] * 3.0f);
  const char* kinds[] = {"fisher", "hessian", "natural"};
  // One pass at a single thread, then one at default_num_threads(). When that is 1, the second
  // pass repeats the first.
  for (std::size_t threads : {std::size_t{1}, parallel::default_num_threads()}) {
    parallel::ThreadPool pool(threads);
    // Sized for two cells per row. Each call passes it a span of only n * k cells.
    std::vector<objective::GradPair> out(2 * n);
    const auto squared = objective::build_loss(*objective::Objective::from_parts("reg:squarederror", {}), {});
    const double reference = best_seconds(5, [&] {
      pool.install(
          [&] { squared->gradient(std::span(margins.data(), n), std::span(positive.data(), n), {}, out); });
    });
    for (std::string_view name : objective::DIST_OBJECTIVE_NAMES) {
      for (int kind = 0; kind < 3; ++kind) {
        objective::ObjectiveParts parts;
        parts.dist_gradient = static_cast<objective::DistGradient>(kind);
        const auto loss = objective::build_loss(*objective::Objective::from_parts(name, parts), {});
        const std::size_t k = loss->n_outputs();
        const bool count = name == "dist:poisson" || name == "dist:negbinomial";
        const std::span<const float> labels(count ? counts.data() : positive.data(), n);
        // Best of 3 here against best of 5 for the reference.
        const double t = best_seconds(3, [&] {
          pool.install(
              [&] { loss->gradient(std::span(margins.data(), n * k), labels, {}, std::span(out.data(), n * k)); });
        });
        // The last column is t / reference. For example, 8 ms against a 2 ms reference prints
        // 4.0x. Rows per second count rows, not the n * k cells.
        std::printf("threads %2zu %-20s %-10s %8.2f ms  %7.2f M rows/s  %5.1fx squared error\n", threads,
                    std::string(name).c_str(), kinds[kind], t * 1e3, n / t / 1e6, t / reference);
      }
    }
  }
}

// Each case calls crps at 2,000 points spread over [0.5 * p1, 1.5 * p1), where p1 is the second
// value of each initializer. For "poisson 3" the argument runs from 1.5 up to just under 4.5.
// Summing into sink and printing it keeps the calls from being dropped.
void count_crps() {
  const struct {
    const char* what;
    objective::Dist dist;
  } cases[] = {{"poisson 3", {objective::DistFamily::Poisson, 3.0, 0.0}},
               {"poisson 1e4", {objective::DistFamily::Poisson, 1e4, 0.0}},
               {"poisson 1e9", {objective::DistFamily::Poisson, 1e9, 0.0}},
               {"negbinomial 20, 0.5", {objective::DistFamily::NegativeBinomial, 20.0, 0.5}},
               {"negbinomial 1e6, 3", {objective::DistFamily::NegativeBinomial, 1e6, 3.0}}};
  for (const auto& c : cases) {
    const int rows = 2000;
    double sink = 0;
    const double t = best_seconds(3, [&] {
      for (int i = 0; i < rows; ++i) sink += c.dist.crps(c.dist.p1 * (0.5 + i / double(rows)));
    });
    std::printf("crps %-22s %10.2f us/row  (%g)\n", c.what, t / rows * 1e6, sink);
  }
}

void math_functions() {
  namespace sp = objective::mathfn;
  const struct {
    const char* what;
    // A plain function pointer. A lambda without captures converts to it, which is how gamma_p
    // fits here with a fixed first argument.
    double (*f)(double);
    double lo, hi;
  } cases[] = {{"erfc", sp::erfc, -5, 5},
               {"ln_gamma", sp::ln_gamma, 0.1, 50},
               {"ln_norm_cdf", sp::ln_norm_cdf, -30, 5},
               {"norm_ppf", sp::norm_ppf, 1e-6, 1 - 1e-6},
               {"digamma_minus_log", sp::digamma_minus_log, 0.1, 50},
               {"trigamma_minus_recip", sp::trigamma_minus_recip, 0.1, 50},
               {"gamma_p a=2.5", [](double x) { return sp::gamma_p(2.5, x); }, 0.01, 10},
               {"gamma_p a=500", [](double x) { return sp::gamma_p(500, x); }, 400, 600},
               {"gamma_p a=2e4 (Temme)", [](double x) { return sp::gamma_p(2e4, x); }, 1.9e4, 2.1e4}};
  const int calls = 200'000;
  for (const auto& c : cases) {
    double sink = 0;
    const double t = best_seconds(3, [&] {
      // (i + 0.5) / calls takes the midpoints of calls equal steps, so every argument lies
      // strictly inside (lo, hi). For example, norm_ppf is never called at exactly 1e-6.
      for (int i = 0; i < calls; ++i) sink += c.f(c.lo + (c.hi - c.lo) * (i + 0.5) / calls);
    });
    std::printf("math %-24s %8.1f ns/call  (%g)\n", c.what, t / calls * 1e9, sink);
  }
}

}  // namespace

int main() {
  const std::size_t n = 1'000'000;
  std::uint64_t s = 1;
  // A linear congruential step. 24 bits of the high half are divided by 2^24, giving a float in
  // [0, 1) that float represents exactly.
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>((s >> 33) & 0xFFFFFF) / 16777216.0f;
  };
  // margins has three cells per row for the three-level quantile and expectile losses. A loss with
  // k outputs reads only the first n * k.
  std::vector<float> margins(n * 3), binary(n), positive(n), weights(n);
  for (float& m : margins) m = next() * 4.0f - 2.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // About 30% of the binary labels are 1. positive falls in [0.01, 5.01) and weights in [0.5,
    // 1.5).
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
      // max_delta_step is set to 0.7 only for count:poisson; every other case gets 0.
      context.max_delta_step = std::string(c.objective) == "count:poisson" ? 0.7 : 0.0;
      const auto loss = objective::build_loss(*objective::Objective::from_parts(c.objective, parts), context);
      const std::size_t k = loss->n_outputs();
      const std::span<const float> preds(margins.data(), n * k);
      std::vector<objective::GradPair> out(n * k);
      // An empty Weights measures the unweighted path. The second pass sets it to a span over the
      // 1,000,000 weights.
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
  // distributional reads only the first 200,000 positive labels and at most 600,000 margins.
  distributional(margins, positive);
  count_crps();
  math_functions();
}
