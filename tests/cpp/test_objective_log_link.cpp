// The Poisson, gamma and Tweedie losses: gradients through the kernels,
// the mean-label intercept, label and base-score domains, pointwise losses,
// default metrics and how they are built.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objective/build.h"
#include "objective/log_link.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::view;

// Gradient for a single cell with an explicit weight, returned as a single pair.
GradPair first_pair(const Loss& loss, float m, float y, float w) {
  const std::vector<float> mv = {m}, yv = {y}, wv = {w};
  std::vector<GradPair> out(1);
  loss.gradient(mv, yv, std::span<const float>(wv), out);
  return out[0];
}

TEST(ObjectiveLogLink, GradientsAtMarginZero) {
  struct Case {
    const char* what;
    std::shared_ptr<const Loss> loss;
    float y;
    GradPair expected;
  };
  const Case cases[] = {
      {"poisson delta 0.7", std::make_shared<Poisson>(0.7f), 2.0f, {-1.0f, 2.0137527f}},
      {"poisson delta 0", std::make_shared<Poisson>(0.0f), 2.0f, {-1.0f, 1.0f}},
      {"gamma", std::make_shared<Gamma>(1.0f), 2.0f, {-1.0f, 2.0f}},
      {"gamma spw 3, label 1", std::make_shared<Gamma>(3.0f), 1.0f, {0.0f, 3.0f}},
      {"gamma spw 3, label 1.5", std::make_shared<Gamma>(3.0f), 1.5f, {-0.5f, 1.5f}},
      {"tweedie 1.5", std::make_shared<TweedieLoss>(1.5), 2.0f, {-1.0f, 1.5f}},
  };
  for (const Case& c : cases) {
    const GradPair p = first_pair(*c.loss, 0.0f, c.y, 1.0f);
    EXPECT_FLOAT_EQ(p.grad, c.expected.grad) << c.what;
    EXPECT_FLOAT_EQ(p.hess, c.expected.hess) << c.what;
  }
}

TEST(ObjectiveLogLink, InterceptIsTheLogOfTheMeanLabel) {
  const Poisson poisson(0.7f);
  const std::vector<float> labels = {1, 2, 3};
  EXPECT_EQ(poisson.base_margins_info(view(&labels, nullptr, 3)), std::vector<float>{std::log(2.0f)});
  const std::vector<float> weights = {0, 0, 2};
  // Only the third label carries weight, so the weighted mean is 3 and the intercept is ln 3.
  EXPECT_EQ(TweedieLoss(1.5).base_margins_info(view(&labels, &weights, 3)), std::vector<float>{std::log(3.0f)});
  const std::vector<float> zeros = {0, 0};
  // All-zero labels give ln 0, which is negative infinity.
  const auto z = log_label_mean(view(&zeros, nullptr, 2));
  EXPECT_TRUE(std::isinf(z[0]) && z[0] < 0.0f);
  // Gamma with scale_pos_weight 1 is the same mean; with 3, the Newton
  // step at margin 0 put through e^x then ln x.
  EXPECT_EQ(Gamma(1.0f).base_margins_info(view(&labels, nullptr, 3)), std::vector<float>{std::log(2.0f)});
  // Labels 1, 2, 3 at margin 0 with the first row weighted 3: grad sum
  // 3 * 0 + (1 - 2) + (1 - 3) = -3, hess sum 3 + 2 + 3 = 8.
  const auto g = Gamma(3.0f).base_margins_info(view(&labels, nullptr, 3));
  // The Newton step is -(-3) / 8 = 3/8, and the exp-then-log round trip keeps it up to rounding.
  EXPECT_FLOAT_EQ(g[0], std::log(std::exp(3.0f / 8.0f)));
}

TEST(ObjectiveLogLink, LabelAndBaseScoreDomains) {
  const std::vector<float> zero = {1, 0, 2}, negative = {1, -0.5f}, nan = {1, std::nanf("")};
  const std::shared_ptr<const Loss> zero_ok[] = {std::make_shared<Poisson>(0.7f),
                                                 std::make_shared<TweedieLoss>(1.2)};
  // Poisson and Tweedie accept a zero label and skip a NaN label, but reject a negative one.
  for (const auto& loss : zero_ok) {
    loss->validate_info(view(&zero, nullptr, 3));
    loss->validate_info(view(&nan, nullptr, 2));
    EXPECT_EQ(error_text([&] { loss->validate_info(view(&negative, nullptr, 2)); }),
              "invalid labels: outside the objective's valid domain")
        << loss->name();
  }
  const Gamma gamma(1.0f);
  gamma.validate_info(view(&nan, nullptr, 2));
  // Gamma rejects zero as well as negative labels.
  for (const auto* labels : {&zero, &negative}) {
    EXPECT_EQ(error_text([&] { gamma.validate_info(view(labels, nullptr, labels->size())); }),
              "invalid labels: outside the objective's valid domain");
  }
  // Gamma's base score must be positive. Zero, negatives and NaN are refused, while a value as
  // small as 1e-30 passes.
  for (double b : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(error_text([&] { gamma.validate_base_score(b); }),
              "invalid parameter `base_score`: is outside the objective's valid output domain");
  }
  gamma.validate_base_score(1e-30);
}

TEST(ObjectiveLogLink, TransformsAndPointwiseLosses) {
  const Poisson poisson(0.7f);
  std::vector<float> v = {0.0f, std::log(5.0f)};
  // The prediction is e^margin, and probs_to_margins takes the log, mapping 1 back to 0.
  poisson.pred_transform(v);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_FLOAT_EQ(v[1], 5.0f);
  poisson.probs_to_margins(v);
  EXPECT_EQ(v[0], 0.0f);

  // At margin 0 and label 0 only the e^0 term is left, which gives exactly 1.
  EXPECT_EQ(poisson_deviance(0.0f, 0.0f), 1.0);
  EXPECT_NEAR(poisson_deviance(std::log(2.0f), 2.0f), 0.0, 1e-7);
  const auto pw = TweedieLoss(1.0).pointwise_loss();
  // Power 1 reduces to the Poisson deviance, and the check is exact.
  EXPECT_EQ((*pw)(0.3f, 2.0f), poisson_deviance(0.3f, 2.0f));
  const auto t15 = TweedieLoss(1.5).pointwise_loss();
  // y^0.5 / (0.5 * -0.5) - y e^(-0.5 m) / -0.5 + e^(0.5 m) / 0.5 at m 0, y 4.
  EXPECT_NEAR((*t15)(0.0f, 4.0f), 2.0 / -0.25 + 4.0 / 0.5 + 2.0, 1e-12);
  const auto g = Gamma(3.0f).pointwise_loss();
  // Gamma's pointwise loss is zero where e^m equals the label. Its scale_pos_weight does not
  // change the value.
  EXPECT_NEAR((*g)(0.0f, 1.0f), 0.0, 1e-12);
  EXPECT_NEAR((*g)(0.0f, 2.0f), 2.0 - std::log(2.0) - 1.0, 1e-12);
}

TEST(ObjectiveLogLink, DefaultMetrics) {
  EXPECT_EQ(Poisson(0.7f).default_metric().name(), "poisson-nloglik");
  EXPECT_EQ(Gamma(1.0f).default_metric().name(), "gamma-nloglik");
  // The power read back from the shortest decimal of its f32 value.
  const metric::EvalMetric m = TweedieLoss(1.2).default_metric();
  EXPECT_EQ(m.rho(), 1.2);
  EXPECT_EQ(m.name(), "tweedie-nloglik@1.2");
  // This double is exactly 1.2's f32 value, and it still reads back as 1.2.
  EXPECT_EQ(TweedieLoss(1.2000000476837158).default_metric().rho(), 1.2);
}

TEST(ObjectiveLogLink, Building) {
  auto make = [](const std::string& json, std::size_t n_targets) {
    return training_loss(testing::params_from(json), n_targets);
  };
  const auto p = make(R"({"objective": "count:poisson"})", 1);
  // count:poisson defaults max_delta_step to 0.7, and an explicit 0 in the params overrides that
  // default.
  EXPECT_EQ(dynamic_cast<const Poisson&>(*p).max_delta_step(), 0.7f);
  const auto p0 = make(R"({"objective": "count:poisson", "max_delta_step": 0})", 1);
  EXPECT_EQ(dynamic_cast<const Poisson&>(*p0).max_delta_step(), 0.0f);
  // A target count of 0 is accepted.
  const auto g = make(R"({"objective": "reg:gamma", "scale_pos_weight": 2})", 0);
  EXPECT_EQ(dynamic_cast<const Gamma&>(*g).scale_pos_weight(), 2.0f);
  const auto t = make(R"({"objective": "reg:tweedie", "tweedie_variance_power": 1.25})", 1);
  EXPECT_EQ(dynamic_cast<const TweedieLoss&>(*t).variance_power(), 1.25);
  for (const char* name : {"count:poisson", "reg:gamma", "reg:tweedie"}) {
    // Each log-link objective rejects two targets with the same message.
    EXPECT_EQ(error_text([&] { make(std::string(R"({"objective": ")") + name + "\"}", 2); }),
              "invalid labels: objective `" + std::string(name) + "` supports one target per row, got 2");
  }
}

TEST(ObjectiveLogLink, PoolsOfOneAndFourThreadsAgree) {
  const std::size_t n = 20000;
  auto margins = testing::uniform(n, -3.0f, 3.0f, 7);
  margins[9000] = 100.0f;  // one block through the scalar kernel
  const auto labels = testing::uniform(n, 0.1f, 5.0f, 8);
  const auto weights = testing::uniform(n, 0.0f, 2.0f, 9);
  const std::vector<std::shared_ptr<const Loss>> losses = {
      std::make_shared<Poisson>(0.7f), std::make_shared<Gamma>(2.0f), std::make_shared<TweedieLoss>(1.3)};
  for (const auto& loss : losses) {
    for (bool weighted : {false, true}) {
      auto run = [&](std::size_t threads) {
        return testing::in_pool(threads, [&] {
          std::vector<GradPair> out(n);
          Weights w;
          if (weighted) w = std::span<const float>(weights);
          loss->gradient(margins, labels, w, out);
          return out;
        });
      };
      // Bitwise equality across pool sizes covers the block that goes through the scalar kernel as
      // well.
      EXPECT_TRUE(testing::same_bits(run(1), run(4))) << loss->name();
    }
  }
}

}  // namespace
}  // namespace velmarind::objective
