/*
 * Draws samples from a fitted diffusion model by integrating its process backwards from t = 1
 * toward t = 1e-5, with one particle for each (row, sample) pair. run checks its inputs, computes
 * the residualizer mean once, and then works through the particles in chunks. For each chunk it
 * builds a Batch of regressor input rows and draws the starting points from the prior. It then
 * applies score_steps (reverse-SDE Euler–Maruyama) or flow_steps (Euler or Heun on the predicted
 * velocity). Finally the states are mapped back to target units and stored as f32. Every random
 * draw is keyed by a particle's seed and an index, so results do not depend on the chunk size.
 */
#include "diffusion/sample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "diffusion/fit.h"
#include "diffusion/process.h"
#include "error/error.h"
#include "model/rows.h"
#include "parallel/cancel.h"
#include "rng/rng.h"

namespace velmarind::diffusion {

namespace sample {

namespace {

// This is the largest finite f32. States beyond it cannot be written as floats into the
// regressor's input rows.
constexpr double F32_MAX = 3.4028234663852886e38;

[[noreturn]] void diverged() {
  throw invalid_parameter("n_steps", "sampling diverged to non-finite values; use more steps");
}

void check_state(std::span<const double> x) {
  for (double v : x) {
    // Written as a negated comparison so that NaN also counts as divergence.
    if (!(std::fabs(v) <= F32_MAX)) diverged();
  }
}

// One chunk of particles: the regressor's input rows, with the
// conditioning block written once and the noisy targets and time columns
// rewritten before every prediction.
class Batch {
 public:
  Batch(const DiffusionModel& model, std::span<const float> features, std::size_t first, std::size_t len,
        std::size_t n_samples)
      : model_(model), n_cols_(model.n_inputs()) {
    std::size_t n_values = 0;
    // len times the column count must fit in size_t before the buffer is sized by it.
    if (__builtin_mul_overflow(len, n_cols_, &n_values)) {
      throw invalid_parameter("n_samples", "rows × samples × outputs overflows usize");
    }
    values_ = process::try_filled_as<float>(n_values, "n_samples");
    const std::size_t nf = model.n_features;
    for (std::size_t i = 0; i < len; ++i) {
      // With n_samples = 3, particles 0 to 2 read row 0 and particle 4 reads row 1. The features
      // are placed after the n_outputs target columns.
      const std::size_t row = (first + i) / n_samples;
      std::copy_n(features.data() + row * nf, nf, values_.data() + i * n_cols_ + model.n_outputs);
    }
  }

  // Every step asks for predictions, so a cancelled sampling stops here.
  std::vector<float> predict(std::span<const double> x, float t, float noise_level, double input_scale) {
    parallel::check_cancel();
    const std::size_t n_out = model_.n_outputs;
    const std::size_t time_col = n_out + model_.n_features;
    // Two time columns mean that the noise-level column follows the time column.
    const bool has_noise_level = model_.method.n_time() == 2;
    const std::size_t len = values_.size() / n_cols_;
    for (std::size_t i = 0; i < len; ++i) {
      float* row = values_.data() + i * n_cols_;
      // Targets enter multiplied by input_scale, which is 1 except under EDM.
      for (std::size_t o = 0; o < n_out; ++o) row[o] = static_cast<float>(input_scale * x[i * n_out + o]);
      row[time_col] = t;
      if (has_noise_level) row[time_col + 1] = noise_level;
    }
    // Callers read the prediction for particle p and output o at index p * n_out + o.
    return model_.regressor.margins_of(model::Rows::dense(values_, n_cols_), model::Iterations::model_default())
        .values;
  }

 private:
  const DiffusionModel& model_;
  std::size_t n_cols_;
  std::vector<float> values_;
};

struct Steps {
  std::size_t n;
  double dt;
  // Step k starts at t = 1 - k dt. For example, with n = 2 we get dt = 0.499995, and the steps
  // start at 1 and at 0.500005.
  double t(std::size_t k) const noexcept { return 1.0 - dt * static_cast<double>(k); }
};

void score_steps(const DiffusionModel& model, const ScoreConfig& score, Batch& batch, std::span<double> x,
                 std::span<const std::uint64_t> seeds, const Steps& steps) {
  const std::size_t n_out = model.n_outputs;
  const Edm* edm = std::get_if<Edm>(&score.parameterization);
  for (std::size_t k = 0; k < steps.n; ++k) {
    const double t = steps.t(k);
    const process::SdeCoefficients c = process::sde_at(score.sde, t);
    double input_scale = 1.0;
    double c_skip = 0.0;
    double c_out = 0.0;
    if (edm) {
      // Under EDM the regressor sees x / sqrt(sigma_data^2 + s^2). For example, sigma_data = 1 and
      // s = 1 give v = 2, c_skip = 0.5 and c_out ≈ 0.707.
      const double sd2 = edm->sigma_data * edm->sigma_data;
      const double v = sd2 + c.s * c.s;
      c_skip = sd2 / v;
      c_out = edm->sigma_data * c.s / std::sqrt(v);
      input_scale = 1.0 / std::sqrt(v);
    }
    const std::vector<float> f =
        batch.predict(x, static_cast<float>(t), static_cast<float>(std::log(c.s)), input_scale);
    // This is the diffusion term of the step: sqrt(dt g2) times a standard normal.
    const double noise = std::sqrt(steps.dt * c.g2);
    for (std::size_t p = 0; p < seeds.size(); ++p) {
      for (std::size_t o = 0; o < n_out; ++o) {
        const std::size_t i = p * n_out + o;
        const double fi = static_cast<double>(f[i]);
        // Under EDM, the denoised value c_out f + c_skip x becomes the score (a D - x) / s^2.
        // Under the noise target, the prediction is divided by s.
        const double s = edm ? (c.a * (c_out * fi + c_skip * x[i]) - x[i]) / (c.s * c.s) : fi / c.s;
        // Normal indices 0 to n_out - 1 are used for the starting point in run. Step k therefore
        // takes the next n_out indices, and no index is reused.
        const double z = particle_normal(seeds[p], n_out * (k + 1) + o);
        // Moves from t to t - dt: x gains dt (g2 score - f x) plus the noise term.
        x[i] = x[i] + (noise * z + steps.dt * (c.g2 * s - c.f * x[i]));
      }
    }
    check_state(x);
  }
}

void flow_steps(const FlowMatchingConfig& flow, Batch& batch, std::span<double> x, const Steps& steps) {
  // Heun reuses this buffer across steps, and Euler never touches it.
  std::vector<double> moved(x.size());
  for (std::size_t k = 0; k < steps.n; ++k) {
    const double t = steps.t(k);
    const std::vector<float> va = batch.predict(x, static_cast<float>(t), 0.0f, 1.0);
    if (flow.solver == OdeSolver::Euler) {
      // Time runs backwards, so x at t - dt = x - dt v(t).
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] - steps.dt * static_cast<double>(va[i]);
      check_state(x);
      continue;
    }
    // Heun's predictor takes an Euler step to moved. The velocity there at t - dt is then averaged
    // with the velocity at t.
    for (std::size_t i = 0; i < x.size(); ++i) moved[i] = x[i] - steps.dt * static_cast<double>(va[i]);
    check_state(moved);
    const std::vector<float> vb = batch.predict(moved, static_cast<float>(t - steps.dt), 0.0f, 1.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double a = static_cast<double>(va[i]);
      const double b = static_cast<double>(vb[i]);
      // The sum is halved directly unless either value exceeds half the largest f64. In that case
      // each value is halved first, so the sum cannot overflow.
      const double vm = (std::fabs(a) <= process::HALF_MAX_F64 && std::fabs(b) <= process::HALF_MAX_F64)
                            ? (a + b) * 0.5
                            : a * 0.5 + b * 0.5;
      x[i] = x[i] - steps.dt * vm;
    }
    check_state(x);
  }
}

// The residualizer's mean prediction per row and output.
std::vector<double> residual_mean(const FittedResidualizer& residualizer, const data::DMatrix& data,
                                  std::size_t n_outputs) {
  // The sum of the fold predictions is divided by the fold count. For example, folds predicting
  // 1.0 and 2.0 give 1.5.
  std::vector<double> mean(data.n_rows() * n_outputs, 0.0);
  for (const model::BoostedModel& m : residualizer.models) {
    const model::Predictions<float> p = m.margins_of(model::Rows::of(data), model::Iterations::model_default());
    for (std::size_t i = 0; i < mean.size(); ++i) mean[i] += static_cast<double>(p.values[i]);
  }
  // A validated model has at least two fold models, so k is never zero.
  const double k = static_cast<double>(residualizer.models.size());
  for (double& v : mean) v /= k;
  return mean;
}

}  // namespace

std::uint64_t sampling_base(std::uint64_t seed) noexcept {
  // Uses the same construction as a fit stream's seed word, with its own salt, so it differs from
  // the fit streams derived from the same seed.
  return rng::mix64((seed ^ process::SALT_SAMPLING) + rng::GOLDEN);
}

std::uint64_t particle_seed(std::uint64_t base, std::uint64_t row, std::uint64_t sample) noexcept {
  // Mixes the row and then the sample into base, so each (row, sample) pair gets its own seed no
  // matter which chunk holds it.
  return rng::mix64((rng::mix64((row ^ base) + rng::GOLDEN) ^ sample) + rng::GOLDEN);
}

double particle_normal(std::uint64_t particle_seed, std::uint64_t m) noexcept {
  const rng::Counter counter(particle_seed);
  // This is Box–Muller with only the cosine branch. Normal m uses counter positions 2m + 1 and 2m
  // + 2, so each m maps to exactly one normal.
  const double u1 = rng::unit_f64(counter.draw(2 * m + 1));
  const double u2 = rng::unit_f64(counter.draw(2 * m + 2));
  return std::cos(u2 * rng::TWO_PI) * std::sqrt(std::log(1.0 - u1) * (-2.0));
}

Samples run(const DiffusionModel& model, const data::DMatrix& data, std::size_t n_samples,
            const SampleOptions& options, std::size_t chunk) {
  if (n_samples == 0) throw invalid_parameter("n_samples", "must be at least 1");
  if (data.n_cols() != model.n_features) {
    throw VelmarindError::dimension_mismatch("sampling feature count", model.n_features, data.n_cols());
  }
  if (data.base_margin()) throw invalid_data("base_margin", "diffusion models do not support base margins");
  const std::size_t rows = data.n_rows();
  const std::size_t n_out = model.n_outputs;
  std::size_t particles = 0;
  std::size_t total = 0;
  // Both products are checked for overflow before any buffer is sized by them.
  if (__builtin_mul_overflow(rows, n_samples, &particles) || __builtin_mul_overflow(particles, n_out, &total)) {
    throw invalid_parameter("n_samples", "rows × samples × outputs overflows usize");
  }

  std::vector<double> mean;
  // The residualizer's mean is computed once for all rows, before the chunk loop.
  if (model.residualizer) mean = residual_mean(*model.residualizer, data, n_out);
  const std::vector<float> features = fit::dense_features(data, "n_samples");
  const Steps steps = [&] {
    // A per-call n_steps overrides the model's value only when it is present and non-zero. For
    // example, 100 steps give dt = 0.0099999.
    const std::uint64_t n = (options.n_steps && *options.n_steps != 0) ? *options.n_steps : model.n_steps;
    return Steps{static_cast<std::size_t>(n), process::T_SPAN / static_cast<double>(n)};
  }();
  const std::uint64_t base = sampling_base(options.seed);
  Samples out{process::try_filled_as<float>(total, "n_samples"), rows, n_samples, n_out};

  const ScoreConfig* score = model.method.score();
  const double prior = score ? process::prior_scale(score->sde) : 1.0;
  // A chunk size of 0 is treated as 1, so the loop always advances.
  chunk = std::max<std::size_t>(chunk, 1);
  std::vector<std::uint64_t> seeds;
  std::vector<double> x;
  for (std::size_t first = 0; first < particles; first += chunk) {
    // The last chunk can be shorter than chunk.
    const std::size_t len = std::min(chunk, particles - first);
    Batch batch(model, features, first, len, n_samples);
    seeds.resize(len);
    x.assign(len * n_out, 0.0);
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t p = first + i;
      // p / n_samples and p % n_samples recover the row and sample that the particle stands for.
      seeds[i] = particle_seed(base, p / n_samples, p % n_samples);
      // The starting point uses normals 0 to n_out - 1, scaled by the prior's standard deviation.
      for (std::size_t o = 0; o < n_out; ++o) x[i * n_out + o] = prior * particle_normal(seeds[i], o);
    }
    if (score) {
      score_steps(model, *score, batch, x, seeds, steps);
    } else {
      flow_steps(*model.method.flow(), batch, x, steps);
    }
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t p = first + i;
      const std::size_t row = p / n_samples;
      for (std::size_t o = 0; o < n_out; ++o) {
        const double u = x[i * n_out + o];
        double y = 0.0;
        if (model.residualizer) {
          const FittedResidualizer& res = *model.residualizer;
          // Undoes the residualizer's centring and scaling, then the target standardisation, as
          // set out in model.h.
          y = (res.center[o] + (mean[row * n_out + o] + u * res.scale[o])) * model.target_scale[o] +
              model.target_mean[o];
        } else {
          y = u * model.target_scale[o] + model.target_mean[o];
        }
        const auto v = static_cast<float>(y);
        // The check is made after the cast to f32, so a value that is finite in f64 but beyond the
        // f32 range also counts as divergence.
        if (!std::isfinite(v)) diverged();
        out.values[p * n_out + o] = v;
      }
    }
  }
  return out;
}

}  // namespace sample

Samples DiffusionModel::sample(const data::DMatrix& data, std::size_t n_samples,
                               const SampleOptions& options) const {
  // PARTICLES_PER_CHUNK only bounds the size of each Batch's buffer, because the draws do not
  // depend on the chunk size.
  return sample::run(*this, data, n_samples, options, sample::PARTICLES_PER_CHUNK);
}

}  // namespace velmarind::diffusion
