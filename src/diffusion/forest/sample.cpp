// Sampling and imputation with a fitted forest.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "diffusion/fit.h"
#include "diffusion/forest/encoding.h"
#include "diffusion/forest/sampler.h"
#include "diffusion/process.h"
#include "error/error.h"
#include "error/invariant.h"
#include "model/rows.h"
#include "parallel/cancel.h"
#include "text/number.h"

namespace velmarind::diffusion::forest {

namespace {

// Non-finite sampler states are reported against `n_t`.
VelmarindError diverged() {
  return VelmarindError::invalid_parameter("n_t", "sampling diverged to non-finite values");
}

// Throws on the first NaN or infinity anywhere in the state.
void check_finite(std::span<const double> x) {
  for (double v : x) {
    if (!std::isfinite(v)) throw diverged();
  }
}

// sigma(t_0)^2 with B evaluated left to right.
double final_variance(const DiffusionMethod& m) {
  // B at t_0 = level_time(0, n_t) = 0.001, which is the same for every n_t; the result is sigma^2
  // = 1 - exp(-B) at that level.
  const double b = m.beta_min * 0.001 + (m.beta_max - m.beta_min) * 0.5 * 0.001 * 0.001;
  const double s = std::sqrt(-std::expm1(-b));
  return s * s;
}

}  // namespace

// Rows are grouped by class so that each class's models run once per level on one contiguous
// batch, whose float buffer is reused by every `predict` call; the overflow check on rows times
// width precedes any allocation.
Sampler::Sampler(const ForestModel& model, std::span<const std::size_t> class_indices, std::uint64_t seed)
    : model_(model), seed_(seed), n_rows_(class_indices.size()) {
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_rows_, model.width(), &cells)) {
    throw VelmarindError::invalid_parameter("n_rows", "the synthetic table overflows usize");
  }
  // A model without classes still keeps one list, so every row must then have class index 0.
  std::vector<std::vector<std::size_t>> lists(std::max<std::size_t>(1, model.classes.size()));
  for (std::size_t r = 0; r < class_indices.size(); ++r) {
    VELMARIND_CHECK(class_indices[r] < lists.size(), "a sampled row's class is beyond the model's classes");
    lists[class_indices[r]].push_back(r);
  }
  // Classes with no rows get no batch, so their models are never evaluated.
  for (std::size_t c = 0; c < lists.size(); ++c) {
    if (lists[c].empty()) continue;
    std::size_t n = 0;
    if (__builtin_mul_overflow(lists[c].size(), model.width(), &n)) {
      throw VelmarindError::invalid_parameter("n_rows", "the synthetic table overflows usize");
    }
    std::vector<float> values = process::try_filled_as<float>(n, "n_rows");
    batches_.push_back(Batch{std::move(lists[c]), std::move(values), c});
  }
}

// Standard normal start: the key comes from the seed and `TAG_PRIOR`, then from the row, and the
// draw index is the slot, so row r starts from the same noise for a given seed whatever the other
// rows are.
std::vector<double> Sampler::prior() const {
  const std::size_t w = model_.width();
  std::vector<double> x = process::try_filled_as<double>(n_rows_ * w, "n_rows");
  const std::uint64_t z2 = stream_key(seed_, TAG_PRIOR);
  for (std::size_t r = 0; r < n_rows_; ++r) {
    const std::uint64_t k = stream_key(r, z2);
    for (std::size_t j = 0; j < w; ++j) x[r * w + j] = normal_draw(k, j);
  }
  return x;
}

// Each batch's rows of x are copied into its float buffer, the `per_level()` models of its (class,
// level) are run, and their margins are scattered back to the rows' places in `out`; e.g. class 1,
// level 3, n_t 5, four slots per level, slot 2 uses model (1*5+3)*4+2 = 34.
std::vector<double> Sampler::predict(std::span<const double> x, std::size_t level) {
  const std::size_t w = model_.width();
  const std::size_t t = model_.per_level();
  std::vector<double> out = process::try_filled_as<double>(n_rows_ * w, "n_rows");
  for (Batch& b : batches_) {
    for (std::size_t i = 0; i < b.rows.size(); ++i) {
      for (std::size_t j = 0; j < w; ++j) {
        // Narrowing to float can turn a large finite double into infinity, which is treated as
        // divergence.
        const float v = static_cast<float>(x[b.rows[i] * w + j]);
        if (std::isinf(v)) throw diverged();
        b.values[i * w + j] = v;
      }
    }
    const model::Rows rows = model::Rows::dense(b.values, w);
    for (std::size_t j = 0; j < t; ++j) {
      parallel::check_cancel();  // once per model and step: where a cancelled sampling stops
      const model::BoostedModel& m = model_.models[(b.cls * model_.n_t + level) * t + j];
      // Every model must take exactly one feature per encoded slot.
      if (m.n_features != w) throw VelmarindError::dimension_mismatch("prediction feature count", m.n_features, w);
      const model::Predictions<float> p = m.margins_of(rows, model::Iterations::model_default());
      for (std::size_t i = 0; i < b.rows.size(); ++i) {
        const std::span<const float> margins = p.row(i);
        // A per-output model fills only its own slot j from its first margin; the single joint
        // model fills the first min(margins, width) slots.
        if (model_.per_output) {
          if (!margins.empty()) out[b.rows[i] * w + j] = margins[0];
        } else {
          for (std::size_t s = 0; s < std::min(margins.size(), w); ++s) out[b.rows[i] * w + s] = margins[s];
        }
      }
    }
  }
  return out;
}

// The prediction is read as the noise z of x_t = alpha x + sigma z, so the score returned is -z /
// sigma.
std::vector<double> Sampler::score(const DiffusionMethod& method, std::vector<double>& x,
                                   const std::vector<double>* known, std::size_t level, std::uint64_t counter) {
  const std::size_t w = model_.width();
  const double t = level_time(level, model_.n_t);
  const double b = integrated_rate(method, t);
  const double alpha = std::exp(-0.5 * b);
  const double sigma = std::sqrt(-std::expm1(-b));
  // Observed (non-NaN) cells of `known` are renoised freshly to this level before prediction, so
  // the models see them at the current noise level while the missing cells keep the running
  // sample; the draw index counter * w + j gives each step new noise.
  if (known) {
    const std::uint64_t z4 = stream_key(seed_, TAG_KNOWN);
    const std::size_t n = std::min(known->size(), x.size()) / w;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t k = stream_key(r, z4);
      for (std::size_t j = 0; j < w; ++j) {
        const double v = (*known)[r * w + j];
        if (!std::isnan(v)) x[r * w + j] = alpha * v + sigma * normal_draw(k, counter * w + j);
      }
    }
  }
  std::vector<double> s = predict(x, level);
  for (double& v : s) v = -v / sigma;
  return s;
}

// Euler–Maruyama steps from level n_t - 1 down to level 1, each ending at the next lower level,
// then one denoising step at level 0 and, when imputing, the observed cells restored exactly.
std::vector<double> Sampler::reverse_sde(const DiffusionMethod& method, const std::vector<double>* known,
                                         std::size_t resample, std::size_t jump) {
  const std::size_t w = model_.width();
  const std::size_t n_t = model_.n_t;
  std::vector<double> x = prior();
  const std::uint64_t z3 = stream_key(seed_, TAG_STEP);
  const std::uint64_t z5 = stream_key(seed_, TAG_JUMP);
  std::size_t step = 0;
  std::uint64_t c = 0;
  std::size_t repeats = 0;
  while (step < n_t - 1) {
    if (on_step_) on_step_(step);
    const std::size_t g = n_t - 1 - step;
    const std::vector<double> s = score(method, x, known, g, c);
    const double t = level_time(g, n_t);
    // With linear beta(t) and drift f = -beta / 2: for n_t 5, the first step has t = level_time(4,
    // 5) = 1.0 and dt = 1.0 - 0.75025 = 0.24975.
    const double beta = method.beta_min + (method.beta_max - method.beta_min) * t;
    const double f = -0.5 * beta;
    const double dt = t - level_time(g - 1, n_t);
    const double noise = std::sqrt(dt * beta);
    const std::size_t n = std::min(s.size(), x.size());
    for (std::size_t e = 0; e < n; ++e) {
      const std::size_t r = e / w;
      x[e] = x[e] - dt * (f * x[e] - beta * s[e]) + noise * normal_draw(stream_key(r, z3), c * w + e % w);
    }
    check_finite(x);
    ++c;
    // The repaint jump: after each jump-th step, while repeats remain, x is noised forward by
    // delta = level_time(g + jump - 1) - level_time(g - 1), and step moves back jump - 1 places,
    // so the same window is redone with fresh draws because c keeps rising. With n_t 5, jump 2 and
    // resample 2, the steps run 0,1,0,1,2,3,2,3. A resample of 0 or 1 never jumps.
    if (step + 1 >= jump && (step + 1) % jump == 0 && repeats + 1 < resample) {
      double delta = dt;
      for (std::size_t k = g + jump - 2; k + 1 > g; --k) delta += level_time(k + 1, n_t) - level_time(k, n_t);
      const double jump_noise = std::sqrt(delta * beta);
      for (std::size_t e = 0; e < x.size(); ++e) {
        const std::size_t r = e / w;
        x[e] = x[e] + delta * (f * x[e]) + jump_noise * normal_draw(stream_key(r, z5), c * w + e % w);
      }
      step = step + 1 - jump;
      ++repeats;
    } else {
      // The repeat count is reset only at a window boundary, so each window of jump steps gets its
      // own resample - 1 repeats.
      if ((step + 1) % jump == 0) repeats = 0;
      ++step;
    }
  }
  // A final step at level 0 moves x by sigma(t_0)^2 times the score.
  const std::vector<double> s = score(method, x, known, 0, c);
  const double var0 = final_variance(method);
  for (std::size_t e = 0; e < std::min(s.size(), x.size()); ++e) x[e] = x[e] + var0 * s[e];
  if (known) {
    for (std::size_t e = 0; e < std::min(known->size(), x.size()); ++e) {
      if (!std::isnan((*known)[e])) x[e] = (*known)[e];
    }
  }
  check_finite(x);
  return x;
}

// Euler integration of the predicted velocity with the uniform step h = 1/(n_t - 1), using levels
// 0 to n_t - 2; e.g. n_t 5 gives four steps of 0.25, and the models of the top level are not used
// here.
std::vector<double> Sampler::flow() {
  std::vector<double> x = prior();
  const double h = 1.0 / static_cast<double>(model_.n_t - 1);
  for (std::size_t i = 0; i + 1 < model_.n_t; ++i) {
    const std::vector<double> v = predict(x, i);
    for (std::size_t e = 0; e < x.size(); ++e) x[e] = x[e] + h * v[e];
    check_finite(x);
  }
  return x;
}

// The diffusion path passes resample 1 and jump n_t, so no repainting happens; labels are the
// class values of the given indices.
Synthetic ForestModel::sample_classes(std::span<const std::size_t> indices, std::uint64_t seed) const {
  const std::size_t n = indices.size();
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n, columns.size(), &cells)) {
    throw VelmarindError::invalid_parameter("n_rows", "the synthetic table overflows usize");
  }
  Synthetic out{process::try_filled_as<float>(cells, "n_rows"), std::nullopt, columns.size()};
  Sampler sampler(*this, indices, seed);
  const auto* d = std::get_if<DiffusionMethod>(&method);
  const std::vector<double> x = d ? sampler.reverse_sde(*d, nullptr, 1, n_t) : sampler.flow();
  decode_rows(x, out.values);
  if (!classes.empty()) {
    out.labels.emplace(n);
    for (std::size_t g = 0; g < n; ++g) (*out.labels)[g] = static_cast<float>(classes[indices[g]]);
  }
  return out;
}

// Each row's class is found by inverse CDF over `class_probs` with draw g + 1; e.g. probs {0.2,
// 0.5, 0.3} and u = 0.65 give cumulative sums 0.2, then 0.7, so class 1. If rounding leaves u at
// or above the total, the last class is used.
Synthetic ForestModel::sample(std::size_t n_rows, std::uint64_t seed) const {
  if (n_rows == 0) throw VelmarindError::invalid_parameter("n_rows", "must be at least 1");
  std::vector<std::size_t> indices = process::try_filled_as<std::size_t>(n_rows, "n_rows");
  if (!classes.empty()) {
    const std::uint64_t z6 = stream_key(seed, TAG_CLASS);
    for (std::size_t g = 0; g < n_rows; ++g) {
      const double u = unit_draw(z6, g + 1);
      double sum = 0.0;
      std::size_t c = classes.size() - 1;
      for (std::size_t k = 0; k < class_probs.size(); ++k) {
        sum += class_probs[k];
        if (u < sum) {
          c = k;
          break;
        }
      }
      indices[g] = c;
    }
  }
  return sample_classes(indices, seed);
}

Synthetic ForestModel::sample_for_labels(std::span<const float> labels, std::uint64_t seed) const {
  if (labels.empty()) throw VelmarindError::invalid_parameter("labels", "must be at least 1");
  return sample_classes(class_indices(labels), seed);
}

Imputations ForestModel::impute(const data::DMatrix& data, std::size_t n_imputations,
                                const std::optional<Repaint>& repaint, std::uint64_t seed) const {
  const auto* d = std::get_if<DiffusionMethod>(&method);
  if (!d) {
    throw VelmarindError::incompatible_model(
        "impute",
        "imputation needs ForestMethod::Diffusion (flow matching cannot condition on the observed entries)");
  }
  if (n_imputations == 0) throw VelmarindError::invalid_parameter("n_imputations", "must be at least 1");
  std::size_t resample = 1;
  std::size_t jump = n_t;
  if (repaint) {
    if (!(repaint->jump > 0.0 && repaint->jump <= 1.0)) {
      throw VelmarindError::invalid_parameter("repaint.jump",
                                              "must be in (0, 1], got " + text::format_f64(repaint->jump));
    }
    resample = static_cast<std::size_t>(repaint->resample);
    // The jump fraction becomes a step count ceil(jump * n_t), at least 1; e.g. n_t 50 and jump
    // 0.1 give 5. Without repaint it is n_t with resample 1, so there is no resampling.
    const double j = std::ceil(repaint->jump * static_cast<double>(n_t));
    jump = std::max<std::size_t>(1, static_cast<std::size_t>(j));
  }
  const std::size_t c = columns.size();
  if (data.n_cols() != c) throw VelmarindError::dimension_mismatch("imputation column count", c, data.n_cols());
  refuse_metadata(data);
  const std::size_t n = data.n_rows();
  std::vector<std::size_t> class_of(n, 0);
  if (!classes.empty()) {
    if (!data.labels()) {
      throw VelmarindError::invalid_data("labels", std::nullopt,
                                         "a class-conditional model imputes rows of known class: attach labels");
    }
    class_of = class_indices(*data.labels());
  }
  const std::vector<float> dense = fit::dense_features(data, "data");
  const std::size_t w = width();
  std::size_t n_known = 0;
  if (__builtin_mul_overflow(n, w, &n_known))
    throw VelmarindError::invalid_parameter("data", "the table overflows usize");
  std::vector<double> known = process::try_filled_as<double>(n_known, "data");
  for (std::size_t r = 0; r < n; ++r) {
    const std::span<const float> row = std::span<const float>(dense).subspan(r * c, c);
    // Categorical values, after -0.0 is normalised, must be among the training categories before
    // encoding; NaN cells are not checked here.
    for (std::size_t j = 0; j < c; ++j) {
      const double v = zero_normalised(static_cast<double>(row[j]));
      const Column& col = columns[j];
      if (col.kind != ColumnKind::Categorical || std::isnan(v)) continue;
      if (!std::binary_search(col.categories.begin(), col.categories.end(), v)) {
        throw VelmarindError::invalid_data(
            "data", std::nullopt,
            "column " + std::to_string(j) + " has category " + text::format_f64(v) + ", unseen in training");
      }
    }
    const std::span<double> slots = std::span<double>(known).subspan(r * w, w);
    encoding::encode_row(columns, row, slots);
    encoding::scale_rows(slots, scales);
  }
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_imputations, n, &cells) || __builtin_mul_overflow(cells, c, &cells)) {
    throw VelmarindError::invalid_parameter("n_imputations", "the imputed table overflows usize");
  }
  Imputations out{process::try_filled_as<float>(cells, "n_imputations"), n_imputations, n, c};
  // One sampler, whose batch buffers are reused, is reseeded for each imputation with
  // stream_key(seed, stream_key(k, 0)), so the draws of imputation k depend only on the seed and
  // k.
  Sampler sampler(*this, class_of, 0);
  for (std::size_t k = 0; k < n_imputations; ++k) {
    sampler.set_seed(stream_key(seed, stream_key(k, 0)));
    const std::vector<double> x = sampler.reverse_sde(*d, &known, resample, jump);
    // Output is imputation-major: block k holds that imputation's n * c decoded values.
    decode_rows(x, std::span<float>(out.values).subspan(k * n * c, n * c));
  }
  return out;
}

}  // namespace velmarind::diffusion::forest
