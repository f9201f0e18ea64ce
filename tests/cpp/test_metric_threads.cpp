// Scores of inputs above the parallel thresholds are the same bits whatever
// the size of the pool that evaluates them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/objective_params.h"
#include "metric/metric.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using testing::in_pool;
using testing::info_of;

// Scores on a coarse grid (many ties), labels 0.25 or 1, weights with zeros.
struct Data {
  // preds holds rows × preds_per_row values, labels holds rows × labels_per_row values, and
  // weights holds exactly one value per row, whatever the column counts.
  std::vector<float> preds;
  std::vector<float> labels;
  std::vector<float> weights;
};

// The same seed always gives the same data. Each score is (n % 64 + 1) / 66 for some n, so it lies
// between 1/66 and 64/66, never 0 or 1, and takes only 64 distinct values. That gives sort-based
// metrics many ties, and keeps log-based metrics finite.
Data make_data(std::size_t rows, std::size_t preds_per_row, std::size_t labels_per_row, std::uint64_t seed) {
  Data d;
  std::uint64_t s = seed;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Each call advances the 64-bit state by one linear congruential step and returns its top 31
    // bits.
    return static_cast<std::uint32_t>(s >> 33);
  };
  for (std::size_t i = 0; i < rows * preds_per_row; ++i) {
    d.preds.push_back(static_cast<float>(next() % 64 + 1) / 66.0f);
  }
  for (std::size_t i = 0; i < rows * labels_per_row; ++i) {
    // Roughly one label in three is 1; the rest are 0.25.
    d.labels.push_back(next() % 3 == 0 ? 1.0f : 0.25f);
  }
  // Weights are 0, 0.5, 1 or 1.5, so about a quarter of the rows carry zero weight.
  for (std::size_t i = 0; i < rows; ++i) d.weights.push_back(static_cast<float>(next() % 4) * 0.5f);
  return d;
}

// Evaluates one metric on the same inputs in a pool of 1 thread and a pool of 4 threads. The
// scores are compared through their 64-bit patterns, so even a last-bit rounding difference or a
// signed zero fails. The finiteness check stops two equal NaNs from passing.
void expect_same_in_pools(const Metric& m, const std::vector<float>& preds, const data::MetaInfo& info) {
  const double one = in_pool(1, [&] { return m.eval_info(preds, info); });
  const double four = in_pool(4, [&] { return m.eval_info(preds, info); });
  EXPECT_TRUE(std::isfinite(one)) << m.name();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(four))
      << m.name() << ": " << one << " != " << four;
}

TEST(MetricThreads, ScoresDoNotDependOnThePoolSize) {
  const std::size_t rows = 40'000;  // above the parallel sort threshold
  std::vector<std::unique_ptr<Metric>> metrics;
  for (MetricKind k : {MetricKind::Rmse, MetricKind::Rmsle, MetricKind::Mae, MetricKind::Mape, MetricKind::Logloss,
                       MetricKind::Error, MetricKind::Auc, MetricKind::Aucpr, MetricKind::PoissonNloglik,
                       MetricKind::GammaNloglik}) {
    metrics.push_back(testing::plain(k));
  }
  // These two need parameters, so they go through build with one output instead of testing::plain.
  metrics.push_back(build(EvalMetric::mphe(objective::PseudoHuber{0.7}), 1));
  metrics.push_back(build(EvalMetric::tweedie(1.3), 1));

  // With 2 columns, each row has two scores and two labels but still one weight. Each column count
  // uses its own seed (18 or 19).
  for (std::size_t columns : {1u, 2u}) {
    const Data d = make_data(rows, columns, columns, 17 + columns);
    const data::MetaInfo info = info_of(d.labels, columns, &d.weights);
    for (const auto& m : metrics) expect_same_in_pools(*m, d.preds, info);
  }

  const std::size_t k = 3;
  Data d = make_data(rows, k, 1, 5);
  for (std::size_t i = 0; i < d.labels.size(); ++i) {
    // (i + i / 7) % 3 shifts the pattern every 7 rows, so all three classes appear. For example, i
    // = 6 gives 0, i = 7 gives 2 and i = 8 gives 0.
    d.labels[i] = static_cast<float>((i + i / 7) % k);  // class indices
  }
  const data::MetaInfo info = info_of(d.labels, 1, &d.weights);
  for (MetricKind kind : {MetricKind::Mlogloss, MetricKind::Merror}) {
    // These metrics take three scores per row and one class index per row, built with k = 3
    // outputs.
    expect_same_in_pools(*build(EvalMetric::plain(kind), k), d.preds, info);
  }
}

}  // namespace
}  // namespace velmarind::metric
