// Squared error, squared log error and pseudo-Huber: gradient cells,
// intercepts, label checks, pointwise losses and default metrics.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "objective/regression.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::view;

using velmarind::testing::NaN;

// Runs the loss on one row. With no weight the vector stays empty and nullopt is passed; otherwise
// the one-element vector is wrapped. Returns the only pair.
GradPair cell(const Loss& loss, float p, float y, std::optional<float> w) {
  const std::vector<float> pv = {p}, yv = {y};
  std::vector<float> wv;
  if (w) wv = {*w};
  std::vector<GradPair> out(1);
  loss.gradient(pv, yv, w ? Weights(wv) : std::nullopt, out);
  return out[0];
}

TEST(ObjectiveRegression, GradientCells) {
  const SquaredError spw2(2.0f);
  const SquaredLogError sle;
  const PseudoHuberLoss huber(1.0);
  // The factor 2.0 applies only where the label is exactly 1: label 1 gives -2 and 2, while 0.999
  // gives plain p - y with hessian 1. With the weight it is (3 - 1) * 2 * 0.5 = 2, and the hessian
  // 2 * 0.5 = 1.
  const struct {
    const char* what;
    const Loss& loss;
    float p, y;
    std::optional<float> w;
    // Pseudo-Huber with slope 1 gives grad r / sqrt(1 + r^2) and hess (1 + r^2)^-1.5. At r = 3
    // that is 3 / sqrt(10) = 0.9486833 and 1 / 31.62 = 0.0316228. The 3e-6 hessian is a floor of
    // 1e-6 times weight 3.
    float grad, hess;
  } cases[] = {
      {"squared: label 1 scaled", spw2, 0.0f, 1.0f, 1.0f, -2.0f, 2.0f},
      {"squared: 0.999 is not", spw2, 0.0f, 0.999f, std::nullopt, -0.999f, 1.0f},
      {"squared: label 0", spw2, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f},
      {"squared: weight", spw2, 3.0f, 1.0f, 0.5f, 2.0f, 1.0f},
      {"squared log at 0, 1", sle, 0.0f, 1.0f, std::nullopt, -0.6931472f, 1.6931472f},
      {"squared log: weight after the floor", sle, 0.0f, 1.0f, 2.0f, -1.3862944f, 3.3862944f},
      {"squared log: large prediction floors the hessian", sle, 1e30f, 0.0f, 3.0f,
       std::log1p(1e30f) / (1e30f + 1.0f) * 3.0f, 3e-6f},
      {"pseudo-Huber r=0", huber, 1.0f, 1.0f, std::nullopt, 0.0f, 1.0f},
      {"pseudo-Huber r=3", huber, 4.0f, 1.0f, std::nullopt, 0.9486833f, 0.0316228f},
      {"pseudo-Huber r=-3, w=2", huber, -2.0f, 1.0f, 2.0f, -1.8973666f, 0.0632456f},
  };
  for (const auto& c : cases) {
    const GradPair got = cell(c.loss, c.p, c.y, c.w);
    // The expected values carry seven significant digits.
    EXPECT_NEAR(got.grad, c.grad, 2e-6 * std::fabs(c.grad)) << c.what;
    // The tolerance is relative, so an expected zero demands exactly zero.
    EXPECT_NEAR(got.hess, c.hess, 2e-6 * std::fabs(c.hess)) << c.what;
  }
  // Predictions at or below -1 read as -1 + 1e-6 (f32), NaN included.
  const GradPair floor = cell(sle, -0.99999899f, 0.5f, std::nullopt);
  for (float p : {-2.0f, NaN}) {
    // same_bits requires identical float bits, not closeness.
    EXPECT_TRUE(velmarind::testing::same_bits(cell(sle, p, 0.5f, std::nullopt), floor)) << p;
  }
}

TEST(ObjectiveRegression, SquaredErrorIntercepts) {
  const std::vector<float> labels = {1.0f, 0.0f};
  const std::vector<float> w31 = {3.0f, 1.0f}, w_zero = {1.0f, -1.0f}, w_short = {1.0f};
  const std::vector<float> none;
  // 1.00000012f lies within 1e-6 of 1, so it takes the plain-mean path. 1.5 takes the Newton step.
  const SquaredError plain(1.0f), near_one(1.00000012f), scaled(1.5f);
  const struct {
    const char* what;
    const SquaredError& loss;
    data::MetaInfo info;
    float want;
  } cases[] = {
      {"mean", plain, view(&labels, nullptr, 2), 0.5f},
      {"weighted mean", plain, view(&labels, &w31, 2), 0.75f},
      {"weights summing to 0", plain, view(&labels, &w_zero, 2), 0.0f},
      {"no labels", plain, view(nullptr, nullptr, 0), 0.0f},
      {"within 1e-6 of 1: mean, no layout check", near_one, view(&labels, &w_short, 2), 1.0f},
      {"scaled: Newton step", scaled, view(&labels, nullptr, 2), 0.6f},
  };
  for (const auto& c : cases) {
    // Exact equality of one-element vectors.
    EXPECT_EQ(c.loss.base_margins_info(c.info), std::vector<float>{c.want}) << c.what;
  }
  // The same short weights that the near-one loss accepted give this loss a single NaN.
  const std::vector<float> bad = scaled.base_margins_info(view(&labels, &w_short, 2));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(std::isnan(bad[0]));
}

TEST(ObjectiveRegression, SquaredLogErrorRefusesLabelsAtOrBelowMinusOne) {
  const SquaredLogError loss;
  // -1, anything below it and NaN are all refused with the same message.
  for (float y : {-1.0f, -2.0f, NaN}) {
    const std::vector<float> labels = {0.0f, y};
    EXPECT_EQ(error_text([&] { loss.validate_info(view(&labels, nullptr, 2)); }),
              "invalid labels: outside the objective's valid domain")
        << y;
  }
  const std::vector<float> fine = {-0.999f, 5.0f};
  EXPECT_NO_THROW(loss.validate_info(view(&fine, nullptr, 2)));
  // -0.999 is inside the domain, and missing labels are accepted.
  EXPECT_NO_THROW(loss.validate_info(view(nullptr, nullptr, 2)));
}

TEST(ObjectiveRegression, PointwiseLossesAndMetrics) {
  const SquaredError spw2(2.0f);
  const PseudoHuberLoss huber(1.0), wide(2.5);
  const SquaredLogError sle;
  EXPECT_DOUBLE_EQ((*spw2.pointwise_loss())(3.0f, 1.0f), 4.0);  // 2^2 * 2 * 0.5
  EXPECT_DOUBLE_EQ((*spw2.pointwise_loss())(3.0f, 0.0f), 4.5);  // 3^2 * 0.5
  // The pseudo-Huber loss with slope 1 at r = 3 is sqrt(1 + 9) - 1 = 2.1622777.
  EXPECT_NEAR((*huber.pointwise_loss())(4.0f, 1.0f), 2.1622777, 1e-7);
  // Squared log error has no pointwise loss.
  EXPECT_FALSE(sle.pointwise_loss().has_value());

  EXPECT_EQ(spw2.default_metric().name(), "rmse");
  EXPECT_EQ(sle.default_metric().name(), "rmsle");
  EXPECT_EQ(wide.default_metric(), metric::EvalMetric::mphe(PseudoHuber{2.5}));
  // Only squared error reports a constant hessian; pseudo-Huber's hessian varies with the
  // residual.
  EXPECT_TRUE(spw2.const_hess());
  EXPECT_FALSE(huber.const_hess());
  EXPECT_EQ(spw2.name(), "reg:squarederror");
  EXPECT_EQ(sle.name(), "reg:squaredlogerror");
  EXPECT_EQ(huber.name(), "reg:pseudohubererror");
}

}  // namespace
}  // namespace velmarind::objective
