/*
 * Checks and presets for diffusion settings. Method::validate sends score and flow configs to
 * their own checks. Those checks test schedule bounds, the EDM sigma_data, and the coefficients
 * the process gives at both ends of the training time range, then the time sampling.
 * DiffusionParams::validate adds rules for the method, the regressor, early stopping and the
 * residualizer, while check_regressor applies the squared-error rule to a loaded model. The three
 * presets share one builder and differ only in method, residualizer and step count.
 */
#include "diffusion/method.h"

#include <cmath>
#include <string>

#include "config/xgboost/parse.h"
#include "diffusion/process.h"
#include "error/error.h"
#include "text/number.h"

namespace velmarind::diffusion {

namespace {

using text::format_f64;

// NaN fails both tests, so it is refused along with zero, negative and infinite values.
bool positive_finite(double v) noexcept { return v > 0.0 && std::isfinite(v); }

bool all_finite(std::initializer_list<double> values) noexcept {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The two ends of the training-time range where a schedule must give
// finite, non-zero coefficients.
constexpr double CHECK_TIMES[] = {process::T_MIN, 1.0};

void validate_score(const ScoreConfig& score) {
  std::visit(
      [](const auto& sde) {
        // VE is bounded by its sigmas and the other two kinds by their betas; in each case both
        // bounds must be positive and finite, with the minimum strictly below the maximum.
        if constexpr (std::is_same_v<std::decay_t<decltype(sde)>, VarianceExploding>) {
          check_schedule("sde", sde.sigma_min, sde.sigma_max);
        } else {
          check_schedule("sde", sde.beta_min, sde.beta_max);
        }
      },
      score.sde);
  if (const Edm* edm = std::get_if<Edm>(&score.parameterization)) {
    if (!positive_finite(edm->sigma_data)) {
      throw invalid_parameter("sigma_data", "must be > 0, got " + format_f64(edm->sigma_data));
    }
    // sigma_data can pass on its own yet fail once squared: 1e200 squares to infinity and 1e-200
    // squares to zero, so the square is checked as well.
    const double square = edm->sigma_data * edm->sigma_data;
    if (!positive_finite(square)) throw invalid_parameter("sigma_data", "must be > 0, got " + format_f64(square));
  }
  // log(c.s) is included so that a zero noise scale, whose log is minus infinity, also fails; any
  // NaN or infinite coefficient fails too.
  for (double t : CHECK_TIMES) {
    const process::SdeCoefficients c = process::sde_at(score.sde, t);
    if (!all_finite({c.a, c.s, std::log(c.s), c.f, c.g2})) {
      throw invalid_parameter("sde", "the schedule's noise scale or drift is zero or overflows on [1e-5, 1]");
    }
  }
  validate_time_sampling(score.time_sampling);
}

void validate_flow(const FlowMatchingConfig& flow) {
  // Only the VP path has parameters and coefficients to check; linear and trigonometric paths go
  // straight to the time-sampling check.
  if (const auto* vp = std::get_if<VariancePreservingPath>(&flow.path)) {
    check_schedule("path", vp->beta_min, vp->beta_max);
    for (double t : CHECK_TIMES) {
      const process::PathCoefficients c = process::path_at(flow.path, t);
      if (!all_finite({c.a, c.s, std::log(c.s), c.da, c.ds})) {
        throw invalid_parameter("path", "the path's noise scale or velocity is zero or overflows on [1e-5, 1]");
      }
    }
  }
  validate_time_sampling(flow.time_sampling);
}

config::TrainingParams preset_training(double eta, std::uint64_t max_depth) {
  // Starts from the defaults parsed from an empty flat map, then overrides the tree settings that
  // every preset shares.
  config::TrainingParams p = config::xgboost::params_from_flat_map(json::Value::from_object({}));
  p.eta = eta;
  p.max_depth = max_depth;
  p.max_leaves = 31;
  p.min_child_weight = 20.0;
  p.lambda = 0.0;
  p.max_bin = 255;
  p.tree_method = config::TreeMethod::Hist;
  p.grow_policy = config::GrowPolicy::Lossguide;
  return p;
}

// Every preset built here trains with eta 0.1 and max_depth 0, 30 repeats, 3000 rounds and
// EarlyStoppingConfig{50, 0.1}; only the method, the residualizer and the step count differ.
DiffusionParams preset_with(Method method, std::optional<ResidualizerConfig> residualizer, std::uint64_t n_steps) {
  return DiffusionParams{
      .training = preset_training(0.1, 0),
      .method = std::move(method),
      .residualizer = std::move(residualizer),
      .n_repeats = 30,
      .n_steps = n_steps,
      .num_boost_round = 3000,
      .early_stopping = EarlyStoppingConfig{50, 0.1},
      .seed = 0,
  };
}

ResidualizerConfig preset_residualizer() {
  // The residualizer trains with eta 0.05 and max_depth 6 for 100 rounds over 5 folds, which
  // passes the rule that folds must be at least 2.
  return ResidualizerConfig{.training = preset_training(0.05, 6), .num_boost_round = 100, .folds = 5};
}

constexpr LogNoiseNormal PRESET_TIMES{-1.2, 1.2};
constexpr VarianceExploding PRESET_VE{0.01, 20.0};

}  // namespace

const TimeSampling& Method::time_sampling() const noexcept {
  if (const ScoreConfig* s = score()) return s->time_sampling;
  // A Method that is not a score config is taken to hold a flow config, so flow() is dereferenced
  // without a null check.
  return flow()->time_sampling;
}

std::size_t Method::n_time() const noexcept {
  // A score model takes a second time input when the noise-level feature is on; a flow model
  // always takes one.
  if (const ScoreConfig* s = score()) return s->noise_level_feature ? 2 : 1;
  return 1;
}

void Method::validate() const {
  if (const ScoreConfig* s = score()) {
    validate_score(*s);
  } else {
    validate_flow(*flow());
  }
}

void validate_time_sampling(const TimeSampling& sampling) {
  const auto* normal = std::get_if<LogNoiseNormal>(&sampling);
  // Uniform sampling has no parameters to check. For the log-normal case the mean may be any
  // finite value, including a negative one, while the std must be positive and finite.
  if (!normal) return;
  if (!std::isfinite(normal->mean)) {
    throw invalid_parameter("time_sampling", "mean must be finite, got " + format_f64(normal->mean));
  }
  if (!positive_finite(normal->std)) {
    throw invalid_parameter("time_sampling", "must be > 0, got " + format_f64(normal->std));
  }
}

void check_schedule(std::string_view name, double min, double max) {
  if (!positive_finite(min)) throw invalid_parameter(name, "must be > 0, got " + format_f64(min));
  if (!positive_finite(max)) throw invalid_parameter(name, "must be > 0, got " + format_f64(max));
  // Written as !(min < max) so that equal bounds also fail; NaN has already been refused by the
  // two tests above.
  if (!(min < max)) {
    throw invalid_parameter(
        name, "the minimum (" + format_f64(min) + ") must be below the maximum (" + format_f64(max) + ")");
  }
}

void DiffusionParams::validate() const {
  method.validate();
  validate_regressor_params("training", training);
  if (early_stopping) {
    const double f = early_stopping->eval_fraction;
    // eval_fraction must lie strictly between 0 and 1: 0.1 passes, while 0 and 1 are refused.
    if (!(f > 0.0 && f < 1.0)) {
      throw invalid_parameter("early_stopping.eval_fraction", "must be in (0, 1), got " + format_f64(f));
    }
  }
  if (residualizer) {
    if (residualizer->folds < 2) {
      throw invalid_parameter("residualizer.folds",
                              "must be at least 2, got " + std::to_string(residualizer->folds));
    }
    validate_regressor_params("residualizer.training", residualizer->training);
  }
}

DiffusionParams DiffusionParams::preset_default() {
  // VE sigmas 0.01 to 20, EDM with sigma_data 1, the noise-level feature on, log-normal times
  // (-1.2, 1.2), the residualizer and 50 steps; treeffuser below keeps the SDE and step count but
  // uses the noise target, no noise feature, uniform times and no residualizer.
  return preset_with(ScoreConfig{PRESET_VE, Edm{1.0}, true, PRESET_TIMES}, preset_residualizer(), 50);
}

DiffusionParams DiffusionParams::treeffuser() {
  return preset_with(ScoreConfig{PRESET_VE, NoiseTarget{}, false, UniformTime{}}, std::nullopt, 50);
}

DiffusionParams DiffusionParams::flow_matching() {
  // A VP path with betas 0.1 to 20 and the Heun solver, plus the residualizer, with 5 steps
  // against the 50 of the score presets.
  return preset_with(FlowMatchingConfig{VariancePreservingPath{0.1, 20.0}, PRESET_TIMES, OdeSolver::Heun},
                     preset_residualizer(), 5);
}

std::optional<DiffusionParams> preset(std::string_view name) {
  if (name == "default") return DiffusionParams::preset_default();
  if (name == "treeffuser") return DiffusionParams::treeffuser();
  if (name == "flow_matching") return DiffusionParams::flow_matching();
  return std::nullopt;
}

void validate_regressor_params(std::string_view key, const config::TrainingParams& params) {
  params.validate();
  const objective::Objective& o = params.objective;
  const bool squared = o.kind() == objective::ObjectiveKind::SquaredError;
  // Refuses any objective other than squared error, and also squared error whose scale_pos_weight
  // is not 1; only that second case gets the suffix naming the weight.
  if (!squared || o.reg_loss().scale_pos_weight != 1.0) {
    const std::string suffix =
        squared ? " with `scale_pos_weight = " + format_f64(o.reg_loss().scale_pos_weight) + "`" : std::string();
    throw invalid_parameter(key,
                            "the diffusion targets are regressed with squared error: objective must be "
                            "`reg:squarederror` with `scale_pos_weight = 1`, got `" +
                                o.name() + "`" + suffix);
  }
  // Any process_type that tests true is refused, whatever its value.
  if (params.process_type) {
    throw invalid_parameter(key,
                            "the diffusion GBDTs are trained from scratch: process_type must be `default`, not "
                            "`update` (refresh)");
  }
}

void check_regressor(std::string_view label, const model::BoostedModel& model, std::size_t n_features,
                     std::size_t n_outputs) {
  // A model with no objective fails the squared test; n_features and n_outputs must also match
  // exactly, and any failure gives one message listing both the expected and the found values.
  const objective::Objective* o = model.objective().objective();
  const bool squared =
      o && o->kind() == objective::ObjectiveKind::SquaredError && o->reg_loss().scale_pos_weight == 1.0;
  if (squared && model.n_features == n_features && model.n_outputs == n_outputs) return;
  throw model_format("the " + std::string(label) + " must be a reg:squarederror model (scale_pos_weight 1) with " +
                     std::to_string(n_features) + " features and " + std::to_string(n_outputs) + " outputs, got `" +
                     model.objective().name() + "` with " + std::to_string(model.n_features) + " and " +
                     std::to_string(model.n_outputs));
}

}  // namespace velmarind::diffusion
