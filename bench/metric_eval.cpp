// Time of one evaluation of each metric over 1,000,000 rows (the quantile and
// expectile metrics with three levels), at 1 thread and at the CPU count of
// the affinity mask (VELMARIND_NUM_THREADS overrides it).
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "metric/metric.h"
#include "config/objective_params.h"
#include "parallel/thread_pool.h"
using namespace velmarind;
int main() {
  const std::size_t n = 1'000'000;
  std::vector<float> preds(n), labels(n), weights(n), probs(n * 5), cls(n);
  std::uint64_t s = 1;
  // A 64-bit linear congruential step; the shift and mask keep bits 33 to 56 of the new state, so
  // each call returns an integer from 0 to 16,777,215.
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return (s >> 33) & 0xFFFFFF;
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Adding 1 and dividing by 16,777,218 keeps every prediction strictly between 0 and 1: a draw
    // of 0 gives about 6e-8 and the largest gives 16,777,216 / 16,777,218, so log-based metrics
    // never see 0 or 1.
    preds[i] = (next() + 1) / 16777218.0f;
    // The comparison converts to 1.0 or 0.0, a positive label whenever the draw is a multiple of
    // 3.
    labels[i] = next() % 3 == 0;
    // Weights take the four values 0.5, 1.0, 1.5 and 2.0.
    weights[i] = (next() % 4) * 0.5f + 0.5f;
    cls[i] = float(next() % 5);
    // Every class gets probability 0.2, so each row's true class is predicted at 0.2 whatever cls
    // holds.
    for (int j = 0; j < 5; ++j) probs[i * 5 + j] = 0.2f;
  }
  std::vector<float> level_preds(n * 3);
  // Element i belongs to row i / 3 and level i % 3, shifted by -0.25, 0 and +0.25: i = 5 gives
  // preds[1] + 0.25.
  for (std::size_t i = 0; i < n * 3; ++i) level_preds[i] = preds[i / 3] + float(i % 3) * 0.25f - 0.25f;
  data::MetaInfo info;
  info.n_rows = n;
  info.labels = std::span<const float>(labels);
  info.weights = std::span<const float>(weights);
  // cinfo shares n_rows and weights with info but labels rows with the class indices 0 to 4.
  data::MetaInfo cinfo = info;
  cinfo.labels = std::span<const float>(cls);
  for (std::size_t threads : {std::size_t{1}, parallel::default_num_threads()}) {
    parallel::ThreadPool pool(threads);
    for (auto kind :
         {metric::MetricKind::Rmse, metric::MetricKind::Rmsle, metric::MetricKind::Mae, metric::MetricKind::Logloss,
          metric::MetricKind::Error, metric::MetricKind::PoissonNloglik, metric::MetricKind::Auc,
          metric::MetricKind::Aucpr, metric::MetricKind::Mlogloss, metric::MetricKind::Merror}) {
      auto m = metric::build(metric::EvalMetric::plain(kind), 5);
      // Multiclass metrics read five probabilities per row against cinfo; the rest read one
      // prediction per row against info.
      bool multi = kind == metric::MetricKind::Mlogloss || kind == metric::MetricKind::Merror;
      double v = 0;
      auto t0 = std::chrono::steady_clock::now();
      const int reps = 5;
      for (int r = 0; r < reps; ++r)
        v = pool.install([&] { return multi ? m->eval_info(probs, cinfo) : m->eval_info(preds, info); });
      // The printed time is the mean of five evaluations and v is the last one's value; the
      // metrics below are timed over a single evaluation.
      auto dt = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
      std::printf("threads %zu %-16s %8.2f ms  %.17g\n", threads, std::string(m->name()).c_str(), dt, v);
    }
    auto m = metric::build(metric::EvalMetric::tweedie(1.5), 1);
    auto t0 = std::chrono::steady_clock::now();
    double v = pool.install([&] { return m->eval_info(preds, info); });
    std::printf("threads %zu %-16s %8.2f ms  %.17g\n", threads, "tweedie",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), v);
    // Ranking: 10,000 queries of 100 rows, graded labels 0..4 (0/1 for pre).
    data::GroupInfo groups;
    // g runs from 0 to n / 100, giving 10,001 offsets 0, 100, ..., 1,000,000 that bound 10,000
    // groups.
    for (std::size_t g = 0; g <= n / 100; ++g) groups.offsets.push_back(g * 100);
    for (auto choice : {metric::EvalMetric::ranking(metric::MetricKind::Ndcg, 10),
                        metric::EvalMetric::ranking(metric::MetricKind::Map, 0),
                        metric::EvalMetric::ranking(metric::MetricKind::Pre, 0)}) {
      auto rm = metric::build(choice, 1);
      // Map also reads the graded 0..4 labels from cinfo.
      data::MetaInfo rinfo = choice.kind() == metric::MetricKind::Pre ? info : cinfo;
      // groups lives in the enclosing loop body, so the pointer stays valid for every evaluation
      // in this loop.
      rinfo.groups = &groups;
      auto r0 = std::chrono::steady_clock::now();
      double rv = pool.install([&] { return rm->eval_info(preds, rinfo); });
      std::printf("threads %zu %-16s %8.2f ms  %.17g\n", threads, std::string(rm->name()).c_str(),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count(), rv);
    }
    // Three levels: three predictions per row.
    for (const auto& choice : {metric::EvalMetric::quantile(objective::Quantiles{{0.1, 0.5, 0.9}}),
                               metric::EvalMetric::expectile(objective::Expectiles{{0.1, 0.5, 0.9}})}) {
      auto lm = metric::build(choice, 3);
      auto t1 = std::chrono::steady_clock::now();
      double lv = pool.install([&] { return lm->eval_info(level_preds, info); });
      std::printf("threads %zu %-16s %8.2f ms  %.17g\n", threads, (std::string(lm->name()) + " x3").c_str(),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count(), lv);
    }
    // Survival: signed event times (hazard ratios as predictions) and exact log-time margins.
    std::vector<float> times(n);
    // Magnitudes cycle through 0.01 to 9.97: i = 1000 gives (1000 % 997 + 1) × 0.01 = 0.04,
    // negative unless labels[i] is 1.
    for (std::size_t i = 0; i < n; ++i) times[i] = float(i % 997 + 1) * 0.01f * (labels[i] != 0.0f ? 1.0f : -1.0f);
    data::MetaInfo sinfo = info;
    // sinfo keeps info's weights and row count; only the labels change.
    sinfo.labels = std::span<const float>(times);
    for (const auto& choice : {metric::EvalMetric::plain(metric::MetricKind::CoxNloglik),
                               metric::EvalMetric::aft_nloglik(objective::Aft{})}) {
      auto m = metric::build(choice, 1);
      auto t1 = std::chrono::steady_clock::now();
      double sv = pool.install([&] { return m->eval_info(preds, sinfo); });
      std::printf("threads %zu %-16s %8.2f ms  %.17g\n", threads, std::string(m->name()).c_str(),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count(), sv);
    }
  }
}
