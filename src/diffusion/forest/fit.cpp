// Fitting a forest: the table encoded and scaled once, all noise drawn up
// front, then one training job per (class, level, target) on the pool.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "diffusion/fit.h"
#include "diffusion/forest/encoding.h"
#include "diffusion/forest/forest.h"
#include "diffusion/method.h"
#include "diffusion/process.h"
#include "error/error.h"
#include "error/invariant.h"
#include "parallel/parallel.h"
#include "training/api.h"

namespace velmarind::diffusion::forest {

namespace {

VelmarindError invalid_data(std::string message) {
  return VelmarindError::invalid_data("data", std::nullopt, std::move(message));
}

// What one job trains: every slot (`slot` empty) or one slot.
struct Job {
  std::size_t cls;
  std::size_t level;
  std::optional<std::size_t> slot;
};

// Read-only inputs shared by the jobs.
struct Shared {
  const ForestParams& params;
  const std::vector<double>& x;      // n_kept x W, scaled
  const std::vector<double>& noise;  // (duplicate_k n_kept) x W
  const std::vector<std::size_t>& class_of;
  std::size_t n_kept;
  std::size_t w;
};

// fit_level_model skips rows of other classes and, for a per-slot job, rows whose target slot is
// NaN. A job therefore needs at least one kept row that passes both tests.
bool has_rows(const Shared& s, const Job& job) {
  for (std::size_t k = 0; k < s.n_kept; ++k) {
    if (s.class_of[k] == job.cls && (!job.slot || !std::isnan(s.x[k * s.w + *job.slot]))) return true;
  }
  return false;
}

model::BoostedModel fit_level_model(const Shared& s, const Job& job) {
  // Each training input is alpha * x + sigma * z at this level's time.
  const Coefficients co = coefficients(s.params.method, level_time(job.level, s.params.n_t));
  const bool diffusion = std::holds_alternative<DiffusionMethod>(s.params.method);
  const std::size_t w = s.w;
  // A per-slot job predicts one output. A whole-row job predicts all W slots.
  const std::size_t t_out = job.slot ? 1 : w;
  std::vector<float> features;
  std::vector<float> labels;
  std::size_t rows = 0;
  // Copies form the outer loop. Copy c of kept row k reads noise block c * n_kept + k, so the
  // duplicate_k copies of a row see different noise.
  for (std::size_t copy = 0; copy < s.params.duplicate_k; ++copy) {
    for (std::size_t k = 0; k < s.n_kept; ++k) {
      if (s.class_of[k] != job.cls) continue;
      const double* x = &s.x[k * w];
      const double* z = &s.noise[(copy * s.n_kept + k) * w];
      // Only the target slot must be observed. The other slots of the row's features may still
      // hold NaN.
      if (job.slot && std::isnan(x[*job.slot])) continue;
      for (std::size_t j = 0; j < w; ++j) features.push_back(static_cast<float>(co.alpha * x[j] + co.sigma * z[j]));
      const std::size_t lo = job.slot ? *job.slot : 0;
      for (std::size_t j = lo; j < lo + t_out; ++j) {
        // The diffusion model regresses the noise z. For flow, the input is t x + (1 - t) z, whose
        // time derivative is x - z, and that derivative is the label.
        labels.push_back(static_cast<float>(diffusion ? z[j] : x[j] - z[j]));
      }
      ++rows;
    }
  }
  // The result is rows x W features with rows x t_out labels, in the same row order.
  data::DMatrix matrix =
      data::DMatrix::from_dense_vec(std::move(features), rows, w).with_label_matrix(labels, t_out);
  return training::api::train(s.params.training, matrix, s.params.num_boost_round);
}

}  // namespace

ForestModel ForestModel::fit(const ForestParams& params, const data::DMatrix& data) {
  // Parameters and metadata are rejected before any data is converted or memory is allocated.
  params.validate();
  refuse_metadata(data);
  const std::size_t c = data.n_cols();
  // Every column is continuous by default. Explicit kinds must give one entry per column.
  std::vector<ColumnKind> kinds(c, ColumnKind::Continuous);
  if (params.column_kinds) {
    if (params.column_kinds->size() != c) {
      throw VelmarindError::dimension_mismatch("column_kinds", c, params.column_kinds->size());
    }
    kinds = *params.column_kinds;
  }
  const std::vector<float> dense = fit::dense_features(data, "data");
  std::vector<std::size_t> kept_rows;
  // Only rows with at least one observed cell are kept. From here on, labels and class_of are
  // indexed by position among the kept rows.
  for (std::size_t r = 0; r < data.n_rows(); ++r) {
    const auto row = std::span<const float>(dense).subspan(r * c, c);
    if (std::any_of(row.begin(), row.end(), [](float v) { return !std::isnan(v); })) kept_rows.push_back(r);
  }
  if (kept_rows.empty()) throw invalid_data("every row is entirely missing");
  const std::size_t n_kept = kept_rows.size();
  std::vector<double> wide = process::try_filled_as<double>(n_kept * c, "data");
  for (std::size_t i = 0; i < n_kept; ++i) {
    for (std::size_t j = 0; j < c; ++j) wide[i * c + j] = dense[kept_rows[i] * c + j];
  }
  // This throws if a column has no observed value among the kept rows.
  std::vector<Column> columns = encoding::describe_columns(kinds, wide);
  const std::size_t w = encoding::encoded_width(columns);
  // Width 0 happens only when every column is categorical with at most one category.
  if (w == 0) throw invalid_data("every column is a single-category categorical: nothing to model");
  std::size_t n_encoded = 0;
  if (__builtin_mul_overflow(n_kept, w, &n_encoded)) {
    throw VelmarindError::invalid_parameter("data", "the encoded table overflows usize");
  }
  std::vector<double> x = process::try_filled_as<double>(n_encoded, "data");
  std::vector<float> row(c);
  // Each kept row goes through an f32 buffer because encode_row reads f32 cells, and it fills its
  // own W-slot stripe of x.
  for (std::size_t i = 0; i < n_kept; ++i) {
    std::copy_n(dense.begin() + static_cast<std::ptrdiff_t>(kept_rows[i] * c), c, row.begin());
    encoding::encode_row(columns, row, std::span<double>(x).subspan(i * w, w));
  }
  // Scales come from the unscaled encoding and are then applied in place.
  std::vector<Scale> scales = encoding::scales_of(x, w);
  encoding::scale_rows(x, scales);
  // Any remaining NaN switches to one model per slot, so each model trains only on rows where its
  // target is observed. Otherwise each class and level gets one multi-output model.
  const bool per_output = std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });

  std::vector<double> classes;
  std::vector<double> class_probs;
  std::vector<std::size_t> class_of(n_kept, 0);
  // Classes are the sorted distinct labels of the kept rows, each row's class is found by
  // lower_bound, and each probability is a class's share of kept rows. Labels 0, 1, 1, 1 give
  // classes {0, 1} with probabilities {0.25, 0.75}.
  if (data.labels()) {
    const std::vector<float>& labels = *data.labels();
    std::vector<double> sorted(n_kept);
    for (std::size_t i = 0; i < n_kept; ++i) sorted[i] = zero_normalised(static_cast<double>(labels[kept_rows[i]]));
    std::vector<double> label_of = sorted;
    std::sort(sorted.begin(), sorted.end(), total_less);
    for (double v : sorted) {
      if (classes.empty() || !(classes.back() == v)) classes.push_back(v);
    }
    std::vector<std::size_t> counts(classes.size(), 0);
    for (std::size_t i = 0; i < n_kept; ++i) {
      class_of[i] =
          static_cast<std::size_t>(std::lower_bound(classes.begin(), classes.end(), label_of[i]) - classes.begin());
      VELMARIND_CHECK(class_of[i] < classes.size(), "a training label is not among the classes");
      ++counts[class_of[i]];
    }
    for (std::size_t k : counts) class_probs.push_back(static_cast<double>(k) / static_cast<double>(n_kept));
  }

  // The noise buffer holds n_kept * duplicate_k * W values, and each multiplication is checked for
  // overflow separately.
  std::size_t n_noise = 0;
  if (__builtin_mul_overflow(n_kept, params.duplicate_k, &n_noise) ||
      __builtin_mul_overflow(n_noise, w, &n_noise)) {
    throw VelmarindError::invalid_parameter("duplicate_k", "the training set size overflows usize");
  }
  std::vector<double> noise = process::try_filled_as<double>(n_noise, "duplicate_k");
  // The fitting noise comes from its own key, derived from the seed and TAG_FIT, so the same seed
  // reproduces it.
  rng::Rng rng(stream_key(params.seed, TAG_FIT));
  // Box-Muller turns each pair of uniforms into two normals. When the count is odd, the final sine
  // value is dropped.
  for (std::size_t e = 0; e < n_noise; e += 2) {
    const double u1 = rng.next_f64();
    const double u2 = rng.next_f64();
    const double rho = std::sqrt(-2.0 * std::log(1.0 - u1));
    const double theta = rng::TWO_PI * u2;
    noise[e] = rho * std::cos(theta);
    if (e + 1 < n_noise) noise[e + 1] = rho * std::sin(theta);
  }

  // Unlabelled data counts as one group, class 0, which matches class_of staying all zero.
  const std::size_t groups = std::max<std::size_t>(1, classes.size());
  std::vector<Job> jobs;
  // Jobs are ordered by class, then level, then slot. Because the models keep this order, the
  // model count is classes x n_t x (W or 1).
  for (std::size_t cls = 0; cls < groups; ++cls) {
    for (std::size_t i = 0; i < params.n_t; ++i) {
      if (per_output) {
        for (std::size_t j = 0; j < w; ++j) jobs.push_back({cls, i, j});
      } else {
        jobs.push_back({cls, i, std::nullopt});
      }
    }
  }
  const Shared shared{params, x, noise, class_of, n_kept, w};
  // Every job is checked before training starts, so an empty class or slot fails before the
  // parallel run.
  for (const Job& job : jobs) {
    if (has_rows(shared, job)) continue;
    if (job.slot) {
      throw invalid_data("class " + std::to_string(job.cls) + " has no observed value in encoded column " +
                         std::to_string(*job.slot));
    }
    throw invalid_data("class " + std::to_string(job.cls) + " has no rows");
  }
  struct None {};
  // The per-worker state is empty. models[k] is the result of jobs[k], which keeps the job order.
  std::vector<model::BoostedModel> models = parallel::map_index(
      jobs.size(), [] { return None{}; }, [&](std::size_t k, None&) { return fit_level_model(shared, jobs[k]); });
  ForestModel out{params.method,          params.n_t, std::move(columns), std::move(scales), std::move(classes),
                  std::move(class_probs), per_output, std::move(models)};
  // The freshly fitted model must pass the same checks as a loaded one.
  out.validate();
  return out;
}

}  // namespace velmarind::diffusion::forest
