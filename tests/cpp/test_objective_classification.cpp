// The logistic objectives and the hinge loss: gradient cells, transforms,
// intercepts, base-score and label domains, pointwise loss and metrics.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "objective/classification.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::bits;
using velmarind::testing::error_text;
using velmarind::testing::view;

using velmarind::testing::NaN;

// Runs the loss on a single cell. A weight, when given, is passed as a one-element Weights;
// otherwise nullopt is passed.
GradPair cell(const Loss& loss, float m, float y, std::optional<float> w) {
  const std::vector<float> mv = {m}, yv = {y};
  std::vector<float> wv;
  if (w) wv = {*w};
  std::vector<GradPair> out(1);
  loss.gradient(mv, yv, w ? Weights(wv) : std::nullopt, out);
  return out[0];
}

// The expected values are compared bit for bit, so both the sign of a zero and the exact floor
// values matter.
TEST(ObjectiveClassification, GradientCells) {
  const LogisticLoss plain(1.0f, LogisticKind::BinaryLogistic);
  const LogisticLoss spw3(3.0f, LogisticKind::RegLogistic);
  const Hinge hinge;
  // The smallest normal float. Idle hinge cells get this hessian instead of zero.
  const float idle = 0x1p-126f;
  const struct {
    const char* what;
    const Loss& loss;
    float m, y;
    std::optional<float> w;
    float grad, hess;
  } cases[] = {
      {"logistic at 0", plain, 0.0f, 1.0f, std::nullopt, -0.5f, 0.25f},
      {"logistic: label 1 scaled", spw3, 0.0f, 1.0f, 2.0f, -3.0f, 1.5f},
      {"logistic: 0.9999999 is not", spw3, 0.0f, 0.9999999f, std::nullopt, 0.5f - 0.9999999f, 0.25f},
      {"logistic: hessian floor", plain, -100.0f, 0.0f, std::nullopt, 1.0f / (1.0f + std::exp(88.7f)), 1e-16f},
      {"hinge: t m = 1 is idle", hinge, 1.0f, 1.0f, 3.0f, 0.0f, idle},
      {"hinge: active with label 0", hinge, 0.5f, 0.0f, 3.0f, 3.0f, 3.0f},
      {"hinge: active with label 1", hinge, 0.25f, 1.0f, std::nullopt, -1.0f, 1.0f},
      {"hinge: any label enters through 2y - 1", hinge, 0.0f, 2.0f, 0.5f, -1.5f, 0.5f},
      {"hinge: NaN margin is idle", hinge, NaN, 1.0f, std::nullopt, 0.0f, idle},
  };
  for (const auto& c : cases) {
    const GradPair got = cell(c.loss, c.m, c.y, c.w);
    // bits compares raw patterns, which tells -0 from 0.
    EXPECT_EQ(bits(got.grad), bits(c.grad)) << c.what << ": " << got.grad;
    EXPECT_EQ(bits(got.hess), bits(c.hess)) << c.what << ": " << got.hess;
  }
}

// Checks the capped sigmoid and its inverse, the identity transforms of logitraw, and hinge's 0/1
// decision.
TEST(ObjectiveClassification, TransformsCapAndClamp) {
  const LogisticLoss logistic(1.0f, LogisticKind::BinaryLogistic);
  const LogisticLoss raw(1.0f, LogisticKind::BinaryLogitraw);
  const Hinge hinge;
  // The capped sigmoid at -88.7, which is the lowest probability pred_transform yields.
  const float cap = 1.0f / (1.0f + std::exp(88.7f));  // about 3.0e-39

  std::vector<float> v = {0.0f, -100.0f, NaN, 100.0f};
  logistic.pred_transform(v);
  // Both -100 and NaN map to the cap, and 100 saturates to exactly 1.
  EXPECT_EQ(v, (std::vector<float>{0.5f, cap, cap, 1.0f}));

  std::vector<float> probs = {0.5f, 0.0f, 1.0f, NaN};
  // Probabilities 0 and 1 map to finite margins, and NaN stays NaN.
  logistic.probs_to_margins(probs);
  EXPECT_EQ(probs[0], 0.0f);
  EXPECT_FLOAT_EQ(probs[1], -13.8155098f);
  EXPECT_FLOAT_EQ(probs[2], 13.7451601f);
  EXPECT_TRUE(std::isnan(probs[3]));

  // logitraw leaves margins untouched through all three transforms.
  std::vector<float> same = {5.0f, -7.0f};
  raw.pred_transform(same);
  raw.probs_to_margins(same);
  raw.eval_transform(same);
  EXPECT_EQ(same, (std::vector<float>{5.0f, -7.0f}));

  // Only strictly positive margins become 1; zero, negative and NaN become 0.
  std::vector<float> decisions = {0.3f, 0.0f, -1.0f, NaN};
  hinge.pred_transform(decisions);
  EXPECT_EQ(decisions, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(ObjectiveClassification, Intercepts) {
  const std::vector<float> mostly_one = {0, 1, 1, 1}, ones = {1, 1, 1}, zeros = {0, 0};
  const std::vector<float> short_weights = {1.0f};
  // near_one's scale is within 1e-6 of 1, so it is treated like an unscaled loss.
  const LogisticLoss binary(1.0f, LogisticKind::BinaryLogistic);
  const LogisticLoss raw(1.0f, LogisticKind::BinaryLogitraw);
  const LogisticLoss near_one(1.0000005f, LogisticKind::BinaryLogistic);
  const struct {
    const char* what;
    const Loss& loss;
    data::MetaInfo info;
    float want;
  } cases[] = {
      {"mean 0.75 through the logit", binary, view(&mostly_one, nullptr, 4), 1.0986122f},
      {"logitraw keeps the mean", raw, view(&mostly_one, nullptr, 4), 0.75f},
      {"every label 1", binary, view(&ones, nullptr, 3), 13.7451601f},
      {"every label 0", binary, view(&zeros, nullptr, 2), -13.8155098f},
      {"within 1e-6 of 1: no layout check", near_one, view(&ones, &short_weights, 3), 13.7451601f},
  };
  for (const auto& c : cases) {
    const std::vector<float> got = c.loss.base_margins_info(c.info);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_FLOAT_EQ(got[0], c.want) << c.what;
  }

  // Away from 1 the Newton step at margin 0, through sigmoid and logit.
  const LogisticLoss scaled(1.5f, LogisticKind::BinaryLogistic);
  const std::vector<float> got = scaled.base_margins_info(view(&mostly_one, nullptr, 4));
  // G = 0.5 - 3 * 0.5 * 1.5 = -1.75, H = 0.25 + 3 * 0.25 * 1.5 = 1.375.
  std::vector<float> want = {static_cast<float>(1.75 / 1.375)};
  scaled.pred_transform(want);
  scaled.probs_to_margins(want);
  EXPECT_EQ(got, want);
  // Away from a scale of 1, one weight for three rows yields NaN rather than an error.
  EXPECT_TRUE(std::isnan(scaled.base_margins_info(view(&ones, &short_weights, 3))[0]));

  // Hinge: the Newton step becomes a hard 0/1 decision.
  const Hinge hinge;
  const std::vector<float> two_ones = {1, 1, 0}, two_zeros = {0, 0, 1};
  // Two of the three labels decide the result: mostly ones gives 1, mostly zeros gives 0.
  EXPECT_EQ(hinge.base_margins_info(view(&two_ones, nullptr, 3)), std::vector<float>{1.0f});
  EXPECT_EQ(hinge.base_margins_info(view(&two_zeros, nullptr, 3)), std::vector<float>{0.0f});
}

TEST(ObjectiveClassification, DomainsOfBaseScoresAndLabels) {
  const LogisticLoss binary(1.0f, LogisticKind::BinaryLogistic);
  const LogisticLoss reg(1.0f, LogisticKind::RegLogistic);
  const LogisticLoss raw(1.0f, LogisticKind::BinaryLogitraw);
  // The probability-output kinds reject 0, 1, anything above 1 and NaN.
  for (double b : {0.0, 1.0, 5.0, std::nan("")}) {
    for (const LogisticLoss* loss : {&binary, &reg}) {
      EXPECT_EQ(error_text([&] { loss->validate_base_score(b); }),
                "invalid parameter `base_score`: is outside the objective's valid output domain")
          << b;
    }
  }
  // 0.25 lies inside (0, 1). Logitraw and hinge accept margins of any sign.
  EXPECT_NO_THROW(binary.validate_base_score(0.25));
  EXPECT_NO_THROW(raw.validate_base_score(5.0));
  EXPECT_NO_THROW(Hinge().validate_base_score(-3.0));

  // Logitraw still requires labels in [0, 1] and rejects NaN.
  for (float y : {2.0f, -0.1f, NaN}) {
    const std::vector<float> labels = {0.5f, y};
    EXPECT_EQ(error_text([&] { raw.validate_info(view(&labels, nullptr, 2)); }),
              "invalid labels: outside the objective's valid domain")
        << y;
  }
  const std::vector<float> fine = {0.0f, 1.0f, 0.5f}, wild = {7.0f, NaN};
  EXPECT_NO_THROW(binary.validate_info(view(&fine, nullptr, 3)));
  // An absent label vector passes validation. Hinge does no label-domain check at all.
  EXPECT_NO_THROW(binary.validate_info(view(nullptr, nullptr, 3)));
  EXPECT_NO_THROW(Hinge().validate_info(view(&wild, nullptr, 2)));
}

TEST(ObjectiveClassification, NamesMetricsAndPointwiseLoss) {
  const struct {
    LogisticKind kind;
    const char* name;
    const char* metric;
  } kinds[] = {{LogisticKind::BinaryLogistic, "binary:logistic", "logloss"},
               {LogisticKind::RegLogistic, "reg:logistic", "rmse"},
               {LogisticKind::BinaryLogitraw, "binary:logitraw", "logloss"}};
  // Every logistic kind shares the same pointwise loss, in which the scale 2 multiplies only the
  // label-1 term.
  for (const auto& k : kinds) {
    const LogisticLoss loss(2.0f, k.kind);
    EXPECT_EQ(loss.name(), k.name);
    EXPECT_EQ(loss.default_metric().name(), k.metric);
    const PointwiseLoss f = *loss.pointwise_loss();
    // f(0,1) = 2·ln 2. f(2,0) = log(1+e²) written as 2 + log1p(e⁻²), unscaled. f(-40,1) = 2·(40 +
    // log1p(e⁻⁴⁰)), which stays finite.
    EXPECT_DOUBLE_EQ(f(0.0f, 1.0f), 2.0 * std::log(2.0)) << k.name;
    EXPECT_DOUBLE_EQ(f(2.0f, 0.0f), 2.0 + std::log1p(std::exp(-2.0))) << k.name;
    EXPECT_DOUBLE_EQ(f(-40.0f, 1.0f), 2.0 * (std::log1p(std::exp(-40.0)) + 40.0)) << k.name;
  }
  // Hinge reports the error metric and offers no pointwise loss.
  const Hinge hinge;
  EXPECT_EQ(hinge.name(), "binary:hinge");
  EXPECT_EQ(hinge.default_metric().name(), "error");
  EXPECT_FALSE(hinge.pointwise_loss().has_value());
}

}  // namespace
}  // namespace velmarind::objective
