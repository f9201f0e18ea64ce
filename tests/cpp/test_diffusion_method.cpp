// The generative method: every validation rule with its exact message, the
// JSON shapes (reading refusals, round trips), the presets and the shared
// regressor check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/method.h"
#include "diffusion/method_json.h"
#include "test_training_support.h"

namespace velmarind::diffusion {
namespace {

using training::testing::error_of;
using training::testing::params_from;

// Positive infinity, for bounds and means that must be refused.
constexpr double INF = std::numeric_limits<double>::infinity();
// NaN, which fails every ordered comparison and so every positivity and range check below.
constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();

// A score method without the noise-level feature, defaulting to the noise target and uniform
// times.
Method score(Sde sde, Parameterization p = NoiseTarget{}, TimeSampling ts = UniformTime{}) {
  return ScoreConfig{sde, p, false, ts};
}
// A flow-matching method that always uses the Euler solver.
Method flow(FlowPath path, TimeSampling ts = UniformTime{}) {
  return FlowMatchingConfig{path, ts, OdeSolver::Euler};
}

// check_schedule first requires each bound to be > 0, a check that also refuses NaN and infinity.
// Only then does it require min < max. The smallest positive double passes, and -0 fails with its
// sign kept in the message.
TEST(DiffusionSchedule, ChecksInOrder) {
  struct Case {
    double min, max;
    std::string error;
  };
  const std::vector<Case> cases = {
      {4.9406564584124654e-324, 1.0, ""},
      {0.0, 1.0, "invalid parameter `sde`: must be > 0, got 0"},
      {-0.0, 1.0, "invalid parameter `sde`: must be > 0, got -0"},
      {QNAN, 1.0, "invalid parameter `sde`: must be > 0, got NaN"},
      {1.0, INF, "invalid parameter `sde`: must be > 0, got inf"},
      {1.0, 1.0, "invalid parameter `sde`: the minimum (1) must be below the maximum (1)"},
      {2.5, 0.5, "invalid parameter `sde`: the minimum (2.5) must be below the maximum (0.5)"},
  };
  // Both bounds are streamed with the failure, so the failing pair is visible.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { check_schedule("sde", c.min, c.max); }), c.error) << c.min << " " << c.max;
  }
}

// Beyond the bound checks, each schedule and path is evaluated over times [1e-5, 1]. It is refused
// when a noise scale or drift comes out zero or overflows. For example, max one ulp above min, a
// 1e-300 to 1e300 ratio, or 1e200 squared all fail. For sigma_data, -1 is reported as itself,
// while 1e200 and 1e-200 are reported as inf and 0, their overflowed and underflowed squares.
TEST(DiffusionMethod, ValidationMessages) {
  const std::string schedule =
      "invalid parameter `sde`: the schedule's noise scale or drift is zero or overflows on "
      "[1e-5, 1]";
  const std::string path =
      "invalid parameter `path`: the path's noise scale or velocity is zero or overflows on "
      "[1e-5, 1]";
  struct Case {
    const char* name;
    Method method;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ve", score(VarianceExploding{0.01, 20.0}), ""},
      {"ve too close", score(VarianceExploding{1.0, std::nextafter(1.0, 2.0)}), schedule},
      {"ve ratio overflows", score(VarianceExploding{1e-300, 1e300}), schedule},
      {"ve square overflows", score(VarianceExploding{1.0, 1e200}), schedule},
      {"vp", score(VariancePreserving{0.1, 20.0}), ""},
      {"sub-vp", score(SubVariancePreserving{0.1, 20.0}), ""},
      {"vp inverted", score(VariancePreserving{2.0, 1.0}),
       "invalid parameter `sde`: the minimum (2) must be below the maximum (1)"},
      {"edm huge", score(VarianceExploding{0.01, 20.0}, Edm{1e200}),
       "invalid parameter `sigma_data`: must be > 0, got inf"},
      {"edm tiny", score(VarianceExploding{0.01, 20.0}, Edm{1e-200}),
       "invalid parameter `sigma_data`: must be > 0, got 0"},
      {"edm negative", score(VarianceExploding{0.01, 20.0}, Edm{-1.0}),
       "invalid parameter `sigma_data`: must be > 0, got -1"},
      {"std 0", score(VarianceExploding{0.01, 20.0}, NoiseTarget{}, LogNoiseNormal{-1.2, 0.0}),
       "invalid parameter `time_sampling`: must be > 0, got 0"},
      {"mean -inf", score(VarianceExploding{0.01, 20.0}, NoiseTarget{}, LogNoiseNormal{-INF, 1.0}),
       "invalid parameter `time_sampling`: mean must be finite, got -inf"},
      {"linear", flow(LinearPath{}), ""},
      {"trigonometric", flow(TrigonometricPath{}), ""},
      {"linear bad times", flow(LinearPath{}, LogNoiseNormal{0.0, QNAN}),
       "invalid parameter `time_sampling`: must be > 0, got NaN"},
      {"vp path", flow(VariancePreservingPath{0.1, 20.0}), ""},
      {"vp path zero noise", flow(VariancePreservingPath{4.9406564584124654e-324, 1e-323}), path},
      {"vp path schedule", flow(VariancePreservingPath{0.0, 1.0}), "invalid parameter `path`: must be > 0, got 0"},
  };
  // The case name labels each failure.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { c.method.validate(); }), c.error) << c.name;
}

TEST(DiffusionParams, ValidationOrderAndMessages) {
  const auto base = [] { return DiffusionParams::treeffuser(); };
  auto with_fraction = [&](double f) {
    DiffusionParams p = base();
    p.early_stopping = EarlyStoppingConfig{50, f};
    return p;
  };
  EXPECT_EQ(error_of([&] { with_fraction(1.0).validate(); }),
            "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 1");
  EXPECT_EQ(error_of([&] { with_fraction(0.0).validate(); }),
            "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 0");
  EXPECT_EQ(error_of([&] { with_fraction(QNAN).validate(); }),
            "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got NaN");
  EXPECT_EQ(error_of([&] { with_fraction(0.999).validate(); }), "");

  // Folds are checked before the residualizer's training configuration.
  DiffusionParams one_fold = base();
  // A training config with the wrong objective, 10 rounds and 1 fold. The fold count is reported
  // first.
  one_fold.residualizer = ResidualizerConfig{params_from(R"({"objective": "reg:absoluteerror"})"), 10, 1};
  EXPECT_EQ(error_of([&] { one_fold.validate(); }),
            "invalid parameter `residualizer.folds`: must be at least 2, got 1");
  // With the folds valid, the residualizer's objective becomes the first error.
  one_fold.residualizer->folds = 2;
  EXPECT_EQ(error_of([&] { one_fold.validate(); }),
            "invalid parameter `residualizer.training`: the diffusion targets are regressed with squared error: "
            "objective must be `reg:squarederror` with `scale_pos_weight = 1`, got `reg:absoluteerror`");

  // The method comes first, then the regressor's configuration.
  DiffusionParams both = base();
  // Both the method and the training config are invalid here. Only the method's error is reported,
  // so the method is checked first.
  both.method = score(VarianceExploding{0.0, 1.0});
  both.training = params_from(R"({"scale_pos_weight": 2})");
  EXPECT_EQ(error_of([&] { both.validate(); }), "invalid parameter `sde`: must be > 0, got 0");
  // With a valid method restored, the scale_pos_weight of 2 is reported in the got-part of the
  // message.
  both.method = base().method;
  EXPECT_EQ(
      error_of([&] { both.validate(); }),
      "invalid parameter `training`: the diffusion targets are regressed with squared error: objective must be "
      "`reg:squarederror` with `scale_pos_weight = 1`, got `reg:squarederror` with `scale_pos_weight = 2`");

  DiffusionParams refresh = base();
  // false selects the update (refresh) process type, as the message shows, and diffusion
  // regressors refuse it.
  refresh.training.process_type = false;
  EXPECT_EQ(error_of([&] { validate_regressor_params("training", refresh.training); }),
            "invalid parameter `training`: the diffusion GBDTs are trained from scratch: process_type must be "
            "`default`, not `update` (refresh)");

  // Errors of the training configuration itself keep their own key.
  DiffusionParams bad_eta = base();
  // A negative eta fails the training config's own check. DiffusionParams::validate must pass that
  // message through unchanged, without the `training` prefix.
  bad_eta.training.eta = -1.0;
  const std::string own = error_of([&] { bad_eta.training.validate(); });
  ASSERT_NE(own, "");
  EXPECT_EQ(error_of([&] { bad_eta.validate(); }), own);
}

// Each named preset must produce this exact compact method JSON, validate cleanly and share the
// same boosting and tree settings.
TEST(DiffusionPresets, ValuesValidateAndCompactTexts) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"default",
       R"({"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},"parameterization":{"edm":{"sigma_data":1.0}},"noise_level_feature":true,"time_sampling":{"log_noise_normal":{"mean":-1.2,"std":1.2}}}})"},
      {"treeffuser",
       R"({"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},"parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform"}})"},
      {"flow_matching",
       R"({"flow_matching":{"path":{"variance_preserving":{"beta_min":0.1,"beta_max":20.0}},"time_sampling":{"log_noise_normal":{"mean":-1.2,"std":1.2}},"solver":"heun"}})"},
  };
  for (const auto& [name, text] : texts) {
    const std::optional<DiffusionParams> p = preset(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(method_to_json(p->method), text) << name;
    EXPECT_EQ(error_of([&] { p->validate(); }), "") << name;
    EXPECT_EQ(p->n_repeats, 30u);
    EXPECT_EQ(p->num_boost_round, 3000u);
    ASSERT_TRUE(p->early_stopping);
    EXPECT_EQ(p->early_stopping->rounds, 50u);
    EXPECT_EQ(p->early_stopping->eval_fraction, 0.1);
    EXPECT_EQ(p->training.eta, 0.1);
    EXPECT_EQ(p->training.max_depth, 0u);
    EXPECT_EQ(p->training.max_leaves, 31u);
    EXPECT_EQ(p->training.min_child_weight, 20.0);
    EXPECT_EQ(p->training.lambda, 0.0);
    EXPECT_EQ(p->training.max_bin, 255u);
    EXPECT_EQ(p->training.tree_method, config::TreeMethod::Hist);
    EXPECT_EQ(p->training.grow_policy, config::GrowPolicy::Lossguide);
  }
  // Preset names are case-sensitive.
  EXPECT_FALSE(preset("Default"));
  EXPECT_FALSE(DiffusionParams::treeffuser().residualizer);
  EXPECT_EQ(DiffusionParams::flow_matching().n_steps, 5u);
  // Only the default preset has a residualizer; treeffuser has none.
  const ResidualizerConfig r = *DiffusionParams::preset_default().residualizer;
  EXPECT_EQ(r.folds, 5u);
  EXPECT_EQ(r.num_boost_round, 100u);
  EXPECT_EQ(r.training.eta, 0.05);
  EXPECT_EQ(r.training.max_depth, 6u);
}

// The message of a JSON error without its position.
std::string read_error(const std::string& text) {
  // Truncates at the first " at line ", so messages are compared without their positions.
  const std::string e = error_of([&] { parse_method(text); });
  const std::size_t at = e.find(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

// Covered here: unknown keys are ignored, and a unit variant may be a bare string or {"name":
// null}. Duplicates are refused, and struct variants need an object or an array of exact length.
// An enum object must have exactly one key.
TEST(DiffusionMethodJson, ReadingShapes) {
  // The integer 20 is accepted where an f64 is expected.
  const std::string ve = R"({"variance_exploding":{"sigma_min":0.01,"sigma_max":20}})";
  // Opens a score object with the sde field first and appends the remaining fields from rest.
  auto score_with = [&](const std::string& rest) { return R"({"score":{"sde":)" + ve + rest + "}}"; };
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {score_with(
           R"(,"parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform","x":[1,{}])"),
       ""},
      {score_with(R"(,"parameterization":{"noise":null},"noise_level_feature":false,"time_sampling":"uniform")"),
       ""},
      {score_with(R"(,"sde":)" + ve +
                  R"(,"parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform")"),
       "duplicate field `sde`"},
      {score_with(R"(,"parameterization":"edm","noise_level_feature":false,"time_sampling":"uniform")"),
       "invalid type: unit variant, expected struct variant"},
      {score_with(R"(,"parameterization":{"noise":1},"noise_level_feature":false,"time_sampling":"uniform")"),
       "invalid type: integer `1`, expected unit"},
      {score_with(R"(,"parameterization":"noise","noise_level_feature":false)"), "missing field `time_sampling`"},
      {score_with(R"(,"parameterization":"noise","noise_level_feature":1,"time_sampling":"uniform")"),
       "invalid type: integer `1`, expected a boolean"},
      {score_with(R"(,"parameterization":"gauss","noise_level_feature":false,"time_sampling":"uniform")"),
       "unknown variant `gauss`, expected `noise` or `edm`"},
      {R"({"score":{"sde":{"variance_preserving":[0.1]},"parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform"}})",
       "invalid length 1, expected struct variant Sde::VariancePreserving with 2 elements"},
      {R"({"score":[{"sub_variance_preserving":[0.1,20]},"noise",true,{"log_noise_normal":[-1,1]}]})", ""},
      {R"({"score":[{"sub_variance_preserving":[0.1,20]},"noise",true]})",
       "invalid length 3, expected struct ScoreConfig with 4 elements"},
      {R"({"score":{"sde":{"brownian":{}},"parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform"}})",
       "unknown variant `brownian`, expected one of `variance_exploding`, `variance_preserving`, "
       "`sub_variance_preserving`"},
      {R"({"score":{"sde":"variance_exploding"}})", "invalid type: unit variant, expected struct variant"},
      {R"("score")", "invalid type: unit variant, expected newtype variant"},
      {R"("flow")", "unknown variant `flow`, expected `score` or `flow_matching`"},
      {R"({"diffusion":{}})", "unknown variant `diffusion`, expected `score` or `flow_matching`"},
      {R"({"score":{},"flow_matching":{}})", "expected value"},
      {R"({"score":"x"})", "invalid type: string \"x\", expected struct ScoreConfig"},
      {R"( {"flow_matching":{"path":"linear","time_sampling":"uniform","solver":{"heun":null}}} )", ""},
      {R"({"flow_matching":{"path":"linear","time_sampling":"uniform","solver":"rk4"}})",
       "unknown variant `rk4`, expected `euler` or `heun`"},
      {R"({"flow_matching":{"path":"linear","time_sampling":"uniform","solver":"euler"}} x)",
       "trailing characters"},
      {R"({"flow_matching":{"path":{"variance_preserving":{"beta_min":"1","beta_max":2}},"time_sampling":"uniform","solver":"euler"}})",
       "invalid type: string \"1\", expected f64"},
  };
  // The text is streamed with a failure, so the failing input shows.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  // Positions are reported.
  EXPECT_EQ(error_of([] { parse_method("{\"diffusion\":{}}"); }),
            "unknown variant `diffusion`, expected `score` or `flow_matching` at line 1 column 1");
}

// The bare name "noise" and the form {"noise": null} read to equal methods.
TEST(DiffusionMethodJson, NoiseNameAndNullFormAreEqual) {
  const auto a = parse_method(
      R"({"score":{"sde":{"variance_preserving":{"beta_min":1,"beta_max":2}},"parameterization":"noise","noise_level_feature":true,"time_sampling":"uniform"}})");
  const auto b = parse_method(
      R"({"score":{"sde":{"variance_preserving":{"beta_min":1,"beta_max":2}},"parameterization":{"noise":null},"noise_level_feature":true,"time_sampling":"uniform"}})");
  EXPECT_TRUE(a == b);
}

// Writing each method and reading it back must give an equal method, including extreme values such
// as 1e-300 and 1e20.
TEST(DiffusionMethodJson, CompactTextReadsBack) {
  const std::vector<Method> methods = {
      score(VarianceExploding{0.01, 20.0}, Edm{0.5}, LogNoiseNormal{-1.2, 1.2}),
      score(VariancePreserving{0.1, 20.0}),
      ScoreConfig{SubVariancePreserving{1e-300, 3.0}, NoiseTarget{}, true, LogNoiseNormal{1e20, 0.1}},
      flow(LinearPath{}),
      FlowMatchingConfig{TrigonometricPath{}, LogNoiseNormal{0.0, 2.0}, OdeSolver::Heun},
      flow(VariancePreservingPath{0.1, 20.0}),
  };
  for (const Method& m : methods) {
    const std::string text = method_to_json(m);
    EXPECT_TRUE(parse_method(text) == m) << text;
  }
}

// check_regressor takes a label, the model, and the expected feature and output counts. A freshly
// built model reports `reg:squarederror` and passes when its counts match.
TEST(DiffusionRegressorCheck, ObjectiveAndShape) {
  model::BoostedModel m;
  m.n_features = 3;
  m.n_outputs = 2;
  m.base_score = {0.0f, 0.0f};
  // With 3 features and 2 outputs this model matches, so the check throws nothing.
  EXPECT_EQ(error_of([&] { check_regressor("regressor", m, 3, 2); }), "");
  EXPECT_EQ(
      error_of([&] { check_regressor("regressor", m, 4, 2); }),
      "model format error: the regressor must be a reg:squarederror model (scale_pos_weight 1) with 4 features "
      "and 2 outputs, got `reg:squarederror` with 3 and 2");
  // Switching the objective alone triggers the refusal, and the given label leads the message.
  m.set_objective(model::ModelObjective::built_in(params_from(R"({"objective": "reg:absoluteerror"})").objective),
                  0.0);
  EXPECT_EQ(
      error_of([&] { check_regressor("residualizer model", m, 3, 2); }),
      "model format error: the residualizer model must be a reg:squarederror model (scale_pos_weight 1) with 3 "
      "features and 2 outputs, got `reg:absoluteerror` with 3 and 2");
}

}  // namespace
}  // namespace velmarind::diffusion
