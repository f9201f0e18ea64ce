// The "nll" and "crps" metrics of the distributional objectives.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "metric/distributional.h"
#include "objective/dist.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using objective::Dist;
using objective::DistFamily;
using testing::in_pool;
using testing::info_of;
using testing::weights_of;

// The prediction width depends on the family: Poisson takes 1 value per row and Gamma takes 2,
// whichever metric is used.
TEST(MetricDistributional, NamesAndWidths) {
  const DistNll nll(DistFamily::Poisson);
  const DistCrps crps(DistFamily::Gamma);
  EXPECT_EQ(nll.name(), "nll");
  EXPECT_EQ(crps.name(), "crps");
  EXPECT_FALSE(nll.maximize());
  EXPECT_FALSE(crps.maximize());
  EXPECT_FALSE(nll.supports_label_matrix());
  const std::vector<float> labels = {1.0f};
  EXPECT_EQ(nll.prediction_width(info_of(labels)), 1u);
  EXPECT_EQ(crps.prediction_width(info_of(labels)), 2u);
  data::MetaInfo no_labels;
  no_labels.n_rows = 2;
  EXPECT_EQ(testing::error_text([&] { crps.validate_info(no_labels); }),
            "invalid labels: missing; metric `crps` needs labels");
}

TEST(MetricDistributional, Scores) {
  const DistNll normal(DistFamily::Normal);
  // With the predictions {0, 1} for label 0, the expected value is 0.5·log(2π), the negative log
  // density of a standard normal at its mean.
  EXPECT_EQ(normal.eval(std::vector<float>{0, 1}, std::vector<float>{0}, std::nullopt), 0.9189385332046728);

  // Weighted mean in row order of -log p and of the CRPS.
  const std::vector<float> preds = {1.0f, 2.0f, 3.0f, 0.5f, -1.0f, 1.0f};
  const std::vector<float> labels = {0.5f, 2.0f, 4.0f};
  const std::vector<float> w = {1.0f, 3.0f, 0.5f};
  double nll_sum = 0, crps_sum = 0;
  for (int i = 0; i < 3; ++i) {
    const Dist d{DistFamily::Gamma, preds[2 * i], preds[2 * i + 1]};
    if (i == 2) continue;  // outside the support: checked below
    nll_sum += -d.log_prob(labels[i]) * w[i];
    crps_sum += d.crps(labels[i]) * w[i];
  }
  const std::vector<float> two_w = {1.0f, 3.0f, 0.0f};
  // The third row's mean is negative: weight 0 skips it and the score stays finite.
  EXPECT_EQ(DistNll(DistFamily::Gamma).eval(preds, labels, weights_of(two_w)), nll_sum / 4.0);
  EXPECT_EQ(DistCrps(DistFamily::Gamma).eval(preds, labels, weights_of(two_w)), crps_sum / 4.0);
  // With weight 0.5 the third row counts, and its negative mean turns the score into NaN.
  EXPECT_TRUE(std::isnan(DistNll(DistFamily::Gamma).eval(preds, labels, weights_of(w))));

  // A label outside the support with weight 0 is skipped; with weight it
  // makes "nll" infinite.
  const std::vector<float> lognormal_preds = {0.0f, 1.0f, 0.0f, 1.0f};
  // Label -1 falls outside the LogNormal support.
  const std::vector<float> with_zero = {1.0f, -1.0f};
  const std::vector<float> skip = {1.0f, 0.0f};
  EXPECT_TRUE(std::isfinite(DistNll(DistFamily::LogNormal).eval(lognormal_preds, with_zero, weights_of(skip))));
  EXPECT_EQ(DistNll(DistFamily::LogNormal).eval(lognormal_preds, with_zero, std::nullopt), testing::INF);
}

// Poisson reads one prediction per row, so 4 predictions for 2 labels give NaN. Normal reads two
// per row, so 3 predictions give NaN. One weight for two rows gives NaN. All-zero weights score 0,
// and so do empty inputs.
TEST(MetricDistributional, LayoutAndEmptyInputs) {
  const DistNll poisson(DistFamily::Poisson);
  const std::vector<float> labels = {1.0f, 2.0f};
  EXPECT_TRUE(std::isfinite(poisson.eval(std::vector<float>{1.5f, 2.5f}, labels, std::nullopt)));
  EXPECT_TRUE(std::isnan(poisson.eval(std::vector<float>{1, 1, 2, 2}, labels, std::nullopt)));
  const DistCrps normal(DistFamily::Normal);
  EXPECT_TRUE(std::isnan(normal.eval(std::vector<float>{0, 1, 0}, labels, std::nullopt)));  // 2n - 1
  EXPECT_TRUE(std::isnan(normal.eval(std::vector<float>{0, 1, 0, 1}, labels, weights_of({1.0f}))));
  const std::vector<float> zeros = {0.0f, 0.0f};
  EXPECT_EQ(normal.eval(std::vector<float>{0, 1, 0, 1}, labels, weights_of(zeros)), 0.0);
  EXPECT_EQ(normal.eval(std::vector<float>{}, std::vector<float>{}, std::nullopt), 0.0);
}

// 5000 rows are scored on a pool of 1 thread and on a pool of 4; the scores must match bit for
// bit. A quarter of the weights are 0.
TEST(MetricDistributional, ScoresDoNotDependOnThePoolSize) {
  const std::size_t rows = 5000;
  std::vector<float> preds, labels, weights;
  for (std::size_t i = 0; i < rows; ++i) {
    preds.push_back(1.0f + static_cast<float>(i % 37));
    preds.push_back(0.25f + static_cast<float>(i % 5));
    labels.push_back(0.5f + static_cast<float>((i * 7) % 41));
    weights.push_back(static_cast<float>(i % 4) * 0.5f);
  }
  const data::MetaInfo info = info_of(labels, 1, &weights);
  for (DistFamily f : {DistFamily::Gamma, DistFamily::NegativeBinomial}) {
    std::vector<std::unique_ptr<Metric>> metrics;
    metrics.push_back(std::make_unique<DistNll>(f));
    metrics.push_back(std::make_unique<DistCrps>(f));
    for (const auto& m : metrics) {
      const double one = in_pool(1, [&] { return m->eval_info(preds, info); });
      const double four = in_pool(4, [&] { return m->eval_info(preds, info); });
      EXPECT_TRUE(std::isfinite(one)) << m->name();
      // The test compares bit patterns, so even a difference in the last bit fails.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(four)) << m->name();
    }
  }
}

}  // namespace
}  // namespace velmarind::metric
