/*
 * Fits a diffusion model on a labelled matrix. DiffusionModel::fit standardises each label column
 * and may replace the standardised targets by cross-fitted out-of-fold residuals. It then
 * densifies the features and, if early stopping is on, holds out evaluation rows.
 * TrainingSet::build repeats each kept row with drawn times and noised targets as inputs and
 * regression labels as outputs. One boosted regressor learns that set, and validate checks the
 * assembled model's sizes and finite values. Folds, the evaluation split and the training set each
 * draw from their own process::fit_stream, seeded from params.seed with a separate salt.
 */
#include "diffusion/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "data/float_order.h"
#include "diffusion/model.h"
#include "diffusion/process.h"
#include "error/error.h"
#include "error/invariant.h"
#include "training/api.h"

namespace velmarind::diffusion {

namespace fit {

namespace {

// Spreads at or below double epsilon are treated as zero.
constexpr double TWO_POW_MINUS_52 = 2.220446049250313e-16;
// Rows per fold the residualizer needs at least, and in all.
constexpr std::size_t ROWS_PER_FOLD = 40;
// At this minimum, n / ROWS_PER_FOLD is 2, so config.folds can only lower the fold count from
// there.
constexpr std::size_t MIN_RESIDUALIZER_ROWS = 80;

std::size_t checked_mul(std::size_t a, std::size_t b, std::string_view key, const char* message) {
  std::size_t out = 0;
  // The builtin reports wrapped products; the wrap becomes an invalid_parameter under the caller's
  // key.
  if (__builtin_mul_overflow(a, b, &out)) throw invalid_parameter(key, message);
  return out;
}

// Allocation failures become parameter errors naming the setting that made the size too large.
std::shared_ptr<data::DenseValues> try_dense_values(std::size_t n, std::string_view key) {
  try {
    return std::make_shared<data::DenseValues>(n);
  } catch (const std::bad_alloc&) {
    throw invalid_parameter(key, std::to_string(n) + " values do not fit in memory");
  } catch (const std::length_error&) {
    throw invalid_parameter(key, std::to_string(n) + " values do not fit in memory");
  }
}

// Times of the f training rows, in training-row order.
std::vector<double> draw_times(const Method& method, std::size_t f, rng::Rng& rng, rng::NormalSpare& spare) {
  std::vector<double> times = process::try_filled_as<double>(f, "n_repeats");
  if (const auto* normal = std::get_if<LogNoiseNormal>(&method.time_sampling())) {
    const process::Table table = process::log_noise_table(method);
    const double lo = table.front();
    const double hi = table.back();
    for (double& t : times) {
      // One normal draw is taken per row. A NaN draw maps to the table's low end, and any other
      // draw is clamped into the table's range before it is mapped onto the time grid.
      const double v = normal->mean + normal->std * rng.normal(spare);
      const double clamped = std::isnan(v) ? lo : std::clamp(v, lo, hi);
      t = process::interpolate(table, process::time_grid(), clamped);
    }
    return times;
  }
  // Each time is next_f64 scaled by T_SPAN and offset by T_MIN.
  for (double& t : times) t = rng.next_f64() * process::T_SPAN + process::T_MIN;
  // The `f > 0` guard is needed because endpoint_rows(0) still returns 1, and `rng.below(f - i)`
  // would then be drawn on 0.
  if (method.flow() && f > 0) {
    // Rows at t = 1 teach the regressor the pure-noise end where flow
    // sampling starts.
    std::vector<std::size_t> perm(f);
    for (std::size_t i = 0; i < f; ++i) perm[i] = i;
    const std::size_t count = endpoint_rows(f);
    for (std::size_t i = 0; i < count; ++i) {
      // A partial shuffle: each swap picks from the not-yet-chosen tail, so the `count` rows set
      // to t = 1 are distinct.
      const std::size_t j = i + static_cast<std::size_t>(rng.below(f - i));
      std::swap(perm[i], perm[j]);
      times[perm[i]] = 1.0;
    }
  }
  return times;
}

// The interpolated order statistic at `level` of ascending `d`.
double quantile_sorted(const std::vector<double>& d, double level) noexcept {
  // `d` must be non-empty. For example, [1, 2, 3, 4] at level 0.5 gives h = 1.5, i = 1 and 2 + 0.5
  // * (3 - 2) = 2.5.
  const std::size_t last = d.size() - 1;
  const double h = level * static_cast<double>(last);
  const auto i = static_cast<std::size_t>(std::floor(h));
  // The min keeps level 1 in range: h equals `last`, the fraction is 0 and no element past the end
  // is read.
  return d[i] + (h - std::floor(h)) * (d[std::min(last, i + 1)] - d[i]);
}

void sort_total(std::vector<double>& d) {
  // Plain `<` on doubles is no strict weak order once NaN occurs; the key comparison is one.
  std::sort(d.begin(), d.end(),
            [](double a, double b) { return data::signed_total_order_key(a) < data::signed_total_order_key(b); });
}

}  // namespace

std::vector<float> dense_features(const data::DMatrix& matrix, std::string_view key) {
  const std::size_t n_cols = matrix.n_cols();
  const std::size_t n = checked_mul(matrix.n_rows(), n_cols, key, "the feature matrix overflows usize");
  // The buffer is NaN-filled first, so dense missing values and unstored CSR cells stay NaN in the
  // row-major n_rows x n_cols result.
  std::vector<float> out = process::try_filled_as<float>(n, key);
  std::fill(out.begin(), out.end(), std::numeric_limits<float>::quiet_NaN());
  if (matrix.is_dense()) {
    const std::span<const float> values = matrix.dense_values();
    for (std::size_t i = 0; i < n; ++i) {
      if (!matrix.is_missing(values[i])) out[i] = values[i];
    }
    return out;
  }
  const auto indptr = matrix.csr_indptr();
  const auto indices = matrix.csr_indices();
  const auto values = matrix.csr_values();
  for (std::size_t r = 0; r < matrix.n_rows(); ++r) {
    for (std::size_t k = indptr[r]; k < indptr[r + 1]; ++k) {
      if (!matrix.is_missing(values[k])) out[r * n_cols + indices[k]] = values[k];
    }
  }
  return out;
}

std::size_t endpoint_rows(std::size_t f) noexcept {
  // nearbyint rounds half to even in the default rounding mode.
  const double k = std::nearbyint(0.05 * static_cast<double>(f));
  if (k == 0.0) return 1;
  return std::min(static_cast<std::size_t>(k), f);
}

// Each output row holds n_outputs noised target cells, then the n_features features, then the time
// columns, with t first.
data::DMatrix TrainingSet::build(const TrainingSource& source, std::span<const std::size_t> rows,
                                 std::size_t n_repeats, rng::Rng& rng, rng::NormalSpare& spare) {
  const Method& method = source.method;
  const std::size_t n_outputs = source.n_outputs;
  const std::size_t n_features = source.n_features;
  const std::size_t n_time = method.n_time();
  constexpr const char* OVERFLOW = "the training set size overflows usize";
  std::size_t n_cols = 0;
  // The second test catches a wrap in `n_features + n_time`, which the builtin receives already
  // wrapped.
  if (__builtin_add_overflow(n_outputs, n_features + n_time, &n_cols) || n_features + n_time < n_features) {
    throw invalid_parameter("n_repeats", OVERFLOW);
  }
  // Every size is checked before anything is allocated.
  const std::size_t f = checked_mul(rows.size(), n_repeats, "n_repeats", OVERFLOW);
  const std::size_t n_values = checked_mul(f, n_cols, "n_repeats", OVERFLOW);
  const std::size_t n_labels = checked_mul(f, n_outputs, "n_repeats", OVERFLOW);

  // All times are drawn before any noise, so the stream serves the times first and then the
  // per-cell normals in row order.
  const std::vector<double> times = draw_times(method, f, rng, spare);
  std::shared_ptr<data::DenseValues> values = try_dense_values(n_values, "n_repeats");
  std::vector<float> labels = process::try_filled_as<float>(n_labels, "n_repeats");

  const ScoreConfig* score = method.score();
  const Edm* edm = score ? std::get_if<Edm>(&score->parameterization) : nullptr;
  const double sigma_data2 = edm ? edm->sigma_data * edm->sigma_data : 0.0;
  std::size_t row = 0;
  for (std::size_t repeat = 0; repeat < n_repeats; ++repeat) {
    for (const std::size_t r : rows) {
      // The max with 1 avoids dividing by zero when there are no outputs.
      VELMARIND_CHECK(r < source.targets.size() / std::max<std::size_t>(n_outputs, 1),
                      "a training row is out of range");
      const double t = times[row];
      // Rows are laid out repeat by repeat: row = repeat * rows.size() + position in `rows`.
      float* cells = values->data() + row * n_cols;
      float* out_labels = labels.data() + row * n_outputs;
      std::copy_n(source.features.data() + r * n_features, n_features, cells + n_outputs);
      cells[n_outputs + n_features] = static_cast<float>(t);
      const double* y = source.targets.data() + r * n_outputs;
      if (score) {
        const process::SdeCoefficients c = process::sde_at(score->sde, t);
        if (score->noise_level_feature) cells[n_outputs + n_features + 1] = static_cast<float>(std::log(c.s));
        for (std::size_t o = 0; o < n_outputs; ++o) {
          const double eps = rng.normal(spare);
          // The noised target at time t is x = s * eps + a * y.
          const double x = c.s * eps + c.a * y[o];
          if (edm) {
            // For example, with s = 1 and sigma_data = 1: v = 2, c_in = 1/√2, c_skip = 0.5 and
            // c_out = 1/√2. The input is x/√2 and the label is (y - 0.5x) * √2.
            const double v = c.s * c.s + sigma_data2;
            const double c_in = 1.0 / std::sqrt(v);
            const double c_skip = sigma_data2 / v;
            const double c_out = c.s * edm->sigma_data / std::sqrt(v);
            cells[o] = static_cast<float>(x * c_in);
            out_labels[o] = static_cast<float>((y[o] - x * c_skip) / c_out);
          } else {
            cells[o] = static_cast<float>(x);
            // Without EDM the regressor learns the negated noise.
            out_labels[o] = static_cast<float>(-eps);
          }
        }
      } else {
        // With no score config the method's flow is dereferenced.
        const process::PathCoefficients c = process::path_at(method.flow()->path, t);
        for (std::size_t o = 0; o < n_outputs; ++o) {
          const double eps = rng.normal(spare);
          cells[o] = static_cast<float>(c.s * eps + c.a * y[o]);
          // The label is the path's time derivative, ds * eps + da * y, at the same eps.
          out_labels[o] = static_cast<float>(c.ds * eps + c.da * y[o]);
        }
      }
      ++row;
    }
  }

  // Only feature columns take types; the target and time columns stay numeric.
  std::vector<std::uint8_t> flags(n_cols, 0);
  bool any_categorical = false;
  // Bounding by both sizes tolerates a type list shorter or longer than the features.
  for (std::size_t j = 0; j < source.feature_types.size() && j < n_features; ++j) {
    flags[n_outputs + j] = source.feature_types[j];
    any_categorical = any_categorical || source.feature_types[j] != 0;
  }
  data::check_dense(*values, f, n_cols, std::numeric_limits<float>::quiet_NaN());
  data::DMatrix matrix = data::DMatrix::make(f, n_cols, data::DenseStorage{std::move(values)});
  // Feature types are attached only when some feature is non-numeric.
  if (any_categorical) matrix = std::move(matrix).with_feature_types(flags);
  return std::move(matrix).with_label_matrix(labels, n_outputs);
}

// `k` must be non-zero. The first n % k folds get one extra row; for example, n = 83 and k = 2
// give [42, 41].
std::vector<std::size_t> fold_sizes(std::size_t n, std::size_t k) {
  std::vector<std::size_t> sizes(k, n / k);
  for (std::size_t i = 0; i < n % k; ++i) ++sizes[i];
  return sizes;
}

double robust_scale(std::vector<double>& d) {
  // `d` is sorted in place, so callers lose its order.
  sort_total(d);
  const double n = static_cast<double>(d.size());
  const double lo = quantile_sorted(d, 0.01);
  const double hi = quantile_sorted(d, 0.99);
  double sum = 0.0;
  // Values are winsorised between the 1% and 99% quantiles; the spread is their population
  // standard deviation.
  for (double v : d) sum += std::clamp(v, lo, hi);
  const double mean = sum / n;
  double squares = 0.0;
  for (double v : d) {
    const double w = std::clamp(v, lo, hi) - mean;
    squares += w * w;
  }
  const double spread = std::sqrt(squares / n);
  if (spread > TWO_POW_MINUS_52) return spread;
  // When the spread vanishes, the scale falls back to the scaled median absolute deviation, then
  // to 1.0. All-equal data ends at 1.0.
  const double median = quantile_sorted(d, 0.5);
  std::vector<double> deviations(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) deviations[i] = std::fabs(d[i] - median);
  sort_total(deviations);
  const double mad = quantile_sorted(deviations, 0.5) * 1.4826;
  return mad > TWO_POW_MINUS_52 ? mad : 1.0;
}

namespace {

// Replaces the standardised targets `z` (n x n_outputs) by standardised
// out-of-fold residuals and returns the fold models with the residuals'
// centre and spread.
FittedResidualizer residualize(const ResidualizerConfig& config, const data::DMatrix& data, std::uint64_t seed,
                               std::size_t n_outputs, std::vector<double>& z) {
  const std::size_t n = data.n_rows();
  if (n < MIN_RESIDUALIZER_ROWS) {
    throw invalid_data("data", "cross-fitted residualization needs at least " +
                                   std::to_string(MIN_RESIDUALIZER_ROWS) + " rows, got " + std::to_string(n) +
                                   "; set `residualizer` to `None`");
  }
  // For example, n = 200 with 5 folds gives 5 folds, and n = 100 gives 2.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n / ROWS_PER_FOLD, config.folds));
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // The folds are consecutive slices of this shuffled order, so they partition the rows and each
  // row is held out exactly once.
  process::fit_stream(seed, process::SALT_FOLDS).shuffle(std::span<std::size_t>(perm));
  // The fold models train on f32 labels.
  const std::vector<float> z32(z.begin(), z.end());

  FittedResidualizer out;
  std::vector<double> oof(z.size(), 0.0);
  std::vector<std::uint8_t> in_fold(n);
  std::size_t start = 0;
  for (const std::size_t size : fold_sizes(n, k)) {
    const std::span<const std::size_t> held(perm.data() + start, size);
    start += size;
    // `in_fold` is reset each fold, and training rows are then taken in ascending order.
    std::fill(in_fold.begin(), in_fold.end(), 0);
    for (std::size_t r : held) in_fold[r] = 1;
    std::vector<std::size_t> train_rows;
    std::vector<float> train_labels;
    train_rows.reserve(n - size);
    train_labels.reserve((n - size) * n_outputs);
    for (std::size_t r = 0; r < n; ++r) {
      if (in_fold[r]) continue;
      train_rows.push_back(r);
      train_labels.insert(train_labels.end(), z32.begin() + r * n_outputs, z32.begin() + (r + 1) * n_outputs);
    }
    const data::DMatrix fold_train = data.select_rows(train_rows).with_label_matrix(train_labels, n_outputs);
    model::BoostedModel fold_model =
        training::Trainer(config.training, fold_train, config.num_boost_round).train().model;
    const data::DMatrix fold_held = data.select_rows(held);
    const model::Predictions<float> margins =
        fold_model.margins_of(model::Rows::of(fold_held), model::Iterations::model_default());
    for (std::size_t i = 0; i < held.size(); ++i) {
      for (std::size_t o = 0; o < n_outputs; ++o) {
        // Held row i of the fold maps back to original row `held[i]`.
        oof[held[i] * n_outputs + o] = static_cast<double>(margins.values[i * n_outputs + o]);
      }
    }
    out.models.push_back(std::move(fold_model));
  }

  // The targets become residuals of the out-of-fold predictions.
  for (std::size_t i = 0; i < z.size(); ++i) z[i] -= oof[i];
  out.center.resize(n_outputs);
  out.scale.resize(n_outputs);
  std::vector<double> d(n);
  for (std::size_t o = 0; o < n_outputs; ++o) {
    double sum = 0.0;
    for (std::size_t r = 0; r < n; ++r) sum += z[r * n_outputs + o];
    const double center = sum / static_cast<double>(n);
    // `d` is refilled for each output, because robust_scale reorders it.
    for (std::size_t r = 0; r < n; ++r) d[r] = z[r * n_outputs + o] - center;
    const double scale = robust_scale(d);
    for (std::size_t r = 0; r < n; ++r) z[r * n_outputs + o] = (z[r * n_outputs + o] - center) / scale;
    out.center[o] = center;
    out.scale[o] = scale;
  }
  return out;
}

}  // namespace

// Checks each kind of metadata in the listed order; the first one present throws.
void refuse_metadata(const data::DMatrix& data, std::string_view model) {
  struct Metadata {
    bool present;
    const char* kind;
    const char* description;
  };
  const Metadata checks[] = {
      {data.weights().has_value(), "weights", "instance weights"},
      {data.base_margin().has_value(), "base_margin", "base margins"},
      {data.groups().has_value(), "group_sizes", "ranking groups"},
      {data.label_lower_bound().has_value() || data.label_upper_bound().has_value(), "label_bounds",
       "label bounds"},
      {data.feature_weights().has_value(), "feature_weights", "feature weights"},
  };
  for (const Metadata& m : checks) {
    if (m.present) throw invalid_data(m.kind, std::string(model) + " models do not support " + m.description);
  }
}

}  // namespace fit

DiffusionModel DiffusionModel::fit(const DiffusionParams& params, const data::DMatrix& data) {
  // Parameters are validated before the data is looked at.
  params.validate();
  fit::refuse_metadata(data, "diffusion");
  if (!data.labels()) throw invalid_data("labels", "fitting a diffusion model needs labels");
  const std::size_t n = data.n_rows();
  if (n < 2) throw invalid_data("data", "fitting a diffusion model needs at least 2 rows");
  const std::size_t n_outputs = data.n_targets();
  const std::size_t n_features = data.n_cols();
  const std::vector<float>& labels = *data.labels();

  std::vector<double> mean(n_outputs);
  std::vector<double> scale(n_outputs);
  std::vector<double> z = process::try_filled_as<double>(labels.size(), "n_repeats");
  for (std::size_t o = 0; o < n_outputs; ++o) {
    double sum = 0.0;
    // Population mean and variance per output. For example, labels 1 and 3 give mean 2 and scale
    // 1, so z is -1 and 1.
    for (std::size_t r = 0; r < n; ++r) sum += static_cast<double>(labels[r * n_outputs + o]);
    mean[o] = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const double d = static_cast<double>(labels[r * n_outputs + o]) - mean[o];
      squares += d * d;
    }
    const double var = squares / static_cast<double>(n);
    // A zero or non-finite spread gives scale 1, so a constant column standardises to zeros rather
    // than NaN.
    scale[o] = (var > 0.0 && std::isfinite(std::sqrt(var))) ? std::sqrt(var) : 1.0;
    for (std::size_t r = 0; r < n; ++r) {
      z[r * n_outputs + o] = (static_cast<double>(labels[r * n_outputs + o]) - mean[o]) / scale[o];
    }
  }

  std::optional<FittedResidualizer> residualizer;
  if (params.residualizer) {
    // The residualizer rewrites `z` before the training set is built, so the regressor learns the
    // residuals.
    residualizer = fit::residualize(*params.residualizer, data, params.seed, n_outputs, z);
  }
  const std::vector<float> features = fit::dense_features(data, "data");

  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  std::size_t n_eval = 0;
  const bool early = params.early_stopping && params.early_stopping->rounds != 0;
  if (early) {
    // For example, n = 10 and eval_fraction 0.25 give ceil(2.5) = 3 held rows and 7 training rows.
    // At least one training row must remain.
    const double held = std::ceil(params.early_stopping->eval_fraction * static_cast<double>(n));
    n_eval = held >= static_cast<double>(n) ? n : static_cast<std::size_t>(held);
    if (n_eval >= n) {
      throw invalid_data("data", "`early_stopping.eval_fraction` holds out " + std::to_string(n_eval) + " of " +
                                     std::to_string(n) + " rows, leaving none to train on");
    }
    // Without early stopping `perm` stays in row order, and every row trains.
    process::fit_stream(params.seed, process::SALT_EVAL_SPLIT).shuffle(std::span<std::size_t>(perm));
  }
  const std::span<const std::size_t> eval_rows(perm.data(), n_eval);
  const std::span<const std::size_t> train_rows(perm.data() + n_eval, n - n_eval);

  // One stream and spare serve both sets; the evaluation set draws after the training set, with
  // one repeat.
  rng::Rng rng = process::fit_stream(params.seed, process::SALT_TRAINING_SET);
  rng::NormalSpare spare;
  const fit::TrainingSource source{params.method, features, z, data.feature_types(), n_features, n_outputs};
  const data::DMatrix train_set = fit::TrainingSet::build(source, train_rows, params.n_repeats, rng, spare);
  model::BoostedModel regressor;
  if (early) {
    const data::DMatrix eval_set = fit::TrainingSet::build(source, eval_rows, 1, rng, spare);
    regressor = training::Trainer(params.training, train_set, params.num_boost_round)
                    .eval(eval_set, "valid")
                    .early_stopping_rounds(params.early_stopping->rounds)
                    .train()
                    .model;
  } else {
    regressor = training::api::train(params.training, train_set, params.num_boost_round);
  }

  DiffusionModel out{
      .regressor = std::move(regressor),
      .method = params.method,
      .target_mean = std::move(mean),
      .target_scale = std::move(scale),
      .residualizer = std::move(residualizer),
      .n_steps = params.n_steps,
      .n_features = n_features,
      .n_outputs = n_outputs,
  };
  // The fitted model goes through the same checks as a loaded one.
  out.validate();
  return out;
}

void DiffusionModel::validate() const {
  try {
    method.validate();
  } catch (const VelmarindError& e) {
    // Method errors are rethrown as model format errors.
    throw model_format(e.display());
  }
  if (n_outputs == 0 || n_features == 0)
    throw model_format("a diffusion model needs at least one feature and one output");
  auto finite_positive = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return x > 0.0 && std::isfinite(x); });
  };
  auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (target_mean.size() != n_outputs || target_scale.size() != n_outputs || !finite(target_mean) ||
      !finite_positive(target_scale)) {
    throw model_format("the label standardization needs " + std::to_string(n_outputs) +
                       " finite means and positive scales");
  }
  // This input count matches the column count that TrainingSet::build lays out.
  std::size_t inputs = 0;
  if (__builtin_add_overflow(n_outputs, n_features, &inputs) ||
      __builtin_add_overflow(inputs, method.n_time(), &inputs)) {
    throw model_format("the feature count overflows usize");
  }
  check_regressor("regressor", regressor, inputs, n_outputs);
  if (!residualizer) return;
  if (residualizer->models.size() < 2) throw model_format("the residualizer needs at least two fold models");
  // The fold models were trained on the original feature columns only, so they take n_features
  // inputs.
  for (const model::BoostedModel& m : residualizer->models)
    check_regressor("residualizer model", m, n_features, n_outputs);
  if (residualizer->center.size() != n_outputs || residualizer->scale.size() != n_outputs ||
      !finite(residualizer->center) || !finite_positive(residualizer->scale)) {
    throw model_format("the residualizer needs " + std::to_string(n_outputs) +
                       " finite centers and positive scales");
  }
}

}  // namespace velmarind::diffusion
