// The softmax loss: gradient rows, rows whose exponentials all underflow,
// the row softmax, class-frequency intercepts and the label check.
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "objective/multiclass.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::ulps;
using velmarind::testing::uniform;
using velmarind::testing::view;

using velmarind::testing::NaN;
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(ObjectiveMulticlass, GradientOfOneRow) {
  const Softmax loss(3, false);
  std::vector<GradPair> out(3);
  loss.gradient(std::vector<float>{0, 0, 0}, std::vector<float>{1}, std::nullopt, out);
  EXPECT_FLOAT_EQ(out[0].grad, 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[1].grad, -2.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[2].grad, 1.0f / 3.0f);
  for (const GradPair& p : out) EXPECT_FLOAT_EQ(p.hess, 4.0f / 9.0f);

  // A shift of the whole row changes nothing but rounding, in the scalar
  // kernel and in the lanes (eight rows reach the four-lane path).
  std::vector<float> m, labels;
  for (int r = 0; r < 8; ++r) {
    const float base = r % 2 ? 100.0f : 0.0f;
    m.insert(m.end(), {base + 2.0f, base, base - 1.0f});
    labels.push_back(0.0f);
  }
  std::vector<GradPair> rows(24);
  loss.gradient(m, labels, std::nullopt, rows);
  for (std::size_t i = 3; i < 24; ++i) EXPECT_LE(ulps(rows[i].hess, rows[i % 3].hess), 4) << i;
}

TEST(ObjectiveMulticlass, RowsWhoseExponentialsAllUnderflowGetTheirSoftmax) {
  // Margins far below -104 leave every exponential at 0 under the 2^-126
  // shift floor; such rows are shifted by their own maximum instead. The
  // class counts cover the four-lane blocks (3), the scalar kernel (5) and
  // the row-by-row form (9).
  for (std::size_t k : {3u, 5u, 9u}) {
    const Softmax loss(k, true);
    const std::size_t n = 8;
    std::vector<float> m = uniform(n * k, -300.0f, -200.0f, static_cast<std::uint32_t>(k));
    std::vector<float> labels(n);
    for (std::size_t r = 0; r < n; ++r) labels[r] = static_cast<float>(r % k);
    std::vector<GradPair> out(n * k);
    loss.gradient(m, labels, std::nullopt, out);
    std::vector<float> p = m;
    loss.pred_transform(p);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t i = r * k + j;
        ASSERT_TRUE(std::isfinite(out[i].grad) && std::isfinite(out[i].hess)) << k << " " << i;
        const float want = j == labels[r] ? p[i] - 1.0f : p[i];
        EXPECT_NEAR(out[i].grad, want, 1e-6f) << "k=" << k << " row " << r << " class " << j;
      }
    }
  }
  // A row of NaN stays NaN.
  const Softmax loss(3, false);
  std::vector<GradPair> out(3);
  loss.gradient(std::vector<float>{NaN, NaN, NaN}, std::vector<float>{0}, std::nullopt, out);
  for (const GradPair& p : out) EXPECT_TRUE(std::isnan(p.grad));
}

TEST(ObjectiveMulticlass, RowSoftmaxTakesRunsOfK) {
  std::vector<float> v = {1, 2, 3, 0, 0, 0, 5};
  row_softmax(v, 3);
  const double s = std::exp(-2.0) + std::exp(-1.0) + 1.0;
  EXPECT_FLOAT_EQ(v[0], static_cast<float>(std::exp(-2.0) / s));
  EXPECT_FLOAT_EQ(v[2], static_cast<float>(1.0 / s));
  EXPECT_FLOAT_EQ(v[3], 1.0f / 3.0f);
  EXPECT_EQ(v[6], 1.0f);  // a last run of one

  // The shift is the true maximum, with no floor.
  std::vector<float> w = {-1000.0f, -1001.0f};
  row_softmax(w, 2);
  EXPECT_FLOAT_EQ(w[0], 1.0f / (1.0f + std::exp(-1.0f)));
}

TEST(ObjectiveMulticlass, InterceptsAreCentredLogFrequencies) {
  const Softmax loss(3, false);
  const std::vector<float> labels = {0, 0, 1, 7};  // class 7 is skipped but counted in T
  const std::vector<float> got = loss.base_margins_info(view(&labels, nullptr, 4));
  std::vector<float> v = {std::log(0.5f + 1e-6f), std::log(0.25f + 1e-6f), std::log(1e-6f)};
  const float mean = v[0] / 3.0f + v[1] / 3.0f + v[2] / 3.0f;
  for (float& x : v) x -= mean;
  EXPECT_EQ(got, v);
  EXPECT_NEAR(std::accumulate(got.begin(), got.end(), 0.0f), 0.0f, 1e-5f);

  const Softmax two(2, true);
  const std::vector<float> pair = {0, 1}, weights = {3, 1};
  const std::vector<float> weighted = two.base_margins_info(view(&pair, &weights, 2));
  EXPECT_FLOAT_EQ(weighted[0] - weighted[1], std::log(0.75f + 1e-6f) - std::log(0.25f + 1e-6f));

  const std::vector<float> zero_weights = {0, 0};
  for (const auto& info : {view(nullptr, nullptr, 0), view(&pair, &zero_weights, 2)}) {
    const std::vector<float> bad = two.base_margins_info(info);
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_FALSE(std::isfinite(bad[0]));
  }
}

TEST(ObjectiveMulticlass, LabelsMustBeWholeClassNumbers) {
  const Softmax loss(3, false);
  for (float y : {2.5f, -1.0f, 3.0f, NaN, INF}) {
    const std::vector<float> labels = {0.0f, y};
    EXPECT_EQ(error_text([&] { loss.validate_info(view(&labels, nullptr, 2)); }),
              "invalid labels: outside the objective's valid domain")
        << y;
  }
  const std::vector<float> fine = {-0.0f, 1.0f, 2.0f};
  EXPECT_NO_THROW(loss.validate_info(view(&fine, nullptr, 3)));
  EXPECT_NO_THROW(loss.validate_info(view(nullptr, nullptr, 3)));
}

TEST(ObjectiveMulticlass, NamesOutputsAndMetric) {
  const Softmax softmax(4, false), softprob(4, true);
  EXPECT_EQ(softmax.name(), "multi:softmax");
  EXPECT_EQ(softprob.name(), "multi:softprob");
  EXPECT_EQ(softmax.n_outputs(), 4u);
  EXPECT_EQ(softprob.default_metric().name(), "mlogloss");
  std::vector<float> m = {0, 0, 0, 0};
  softmax.pred_transform(m);  // both objectives give probabilities
  EXPECT_EQ(m, std::vector<float>(4, 0.25f));
  std::vector<float> probs = {0.1f, 0.9f};
  softprob.probs_to_margins(probs);
  EXPECT_EQ(probs, (std::vector<float>{0.1f, 0.9f}));
}

}  // namespace
}  // namespace velmarind::objective
