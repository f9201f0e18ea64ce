// Predictive distributions, virtual ensembles (the model after fewer
// iterations taken as ensemble members) and the uncertainty estimates
// built on them. Member margins come from one pass over the trees.
#include <cmath>
#include <limits>
#include <string>

#include "error/error.h"
#include "model/boosted_model.h"

namespace velmarind::model {

namespace {

using objective::ObjectiveKind;
using objective::DistFamily;

// The four ways predict_uncertainty combines ensemble members; uncertainty_kind picks one from the
// model's objective.
enum class UncertaintyKind : std::uint8_t { Regression, Distribution, Binary, Multiclass };

// A model without an objective, or with any kind outside the listed cases, falls through the
// switch to the throw below.
UncertaintyKind uncertainty_kind(const ModelObjective& objective) {
  const objective::Objective* o = objective.objective();
  if (o) {
    switch (o->kind()) {
      case ObjectiveKind::SquaredError:
      case ObjectiveKind::SquaredLogError:
      case ObjectiveKind::PseudoHuberError:
      case ObjectiveKind::AbsoluteError:
      case ObjectiveKind::QuantileError:
      case ObjectiveKind::ExpectileError:
      case ObjectiveKind::CountPoisson:
      case ObjectiveKind::RegGamma:
      case ObjectiveKind::RegTweedie:
      case ObjectiveKind::SurvivalCox:
      case ObjectiveKind::SurvivalAft: return UncertaintyKind::Regression;
      case ObjectiveKind::Dist: return UncertaintyKind::Distribution;
      case ObjectiveKind::RegLogistic:
      case ObjectiveKind::BinaryLogistic:
      case ObjectiveKind::BinaryLogitraw: return UncertaintyKind::Binary;
      case ObjectiveKind::MultiSoftmax:
      case ObjectiveKind::MultiSoftprob: return UncertaintyKind::Multiclass;
      default: break;
    }
  }
  throw VelmarindError::incompatible_model(
      "objective",
      "uncertainty is defined for regression, `dist:*`, and probabilistic classification objectives, "
      "not `" +
          objective.name() + "`");
}

// The distribution of one row's margins (its first min(n_outputs, 2)).
objective::Dist row_dist(DistFamily family, const float* margins, std::size_t n_outputs) {
  // Both parameters start as NaN, so a family needing more parameters than the row has margins
  // receives NaN rather than an unset value; only the first min(n_outputs, 2) margins are copied
  // in.
  double theta[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  const std::size_t k = std::min<std::size_t>(n_outputs, 2);
  for (std::size_t i = 0; i < k; ++i) theta[i] = static_cast<double>(margins[i]);
  return objective::dist_from_margins(family, std::span<const double>(theta, objective::family_width(family)));
}

// For LogNormal the mean is exp(p1 + p2²/2), e.g. p1 = 0, p2 = 1 gives exp(0.5) ≈ 1.649; every
// other family reports p1 as its mean.
double dist_mean(const objective::Dist& d) {
  if (d.family == DistFamily::LogNormal) return std::exp(d.p1 + d.p2 * (d.p2 * 0.5));
  return d.p1;
}

// Variance from the two parameters of each family, e.g. NegativeBinomial with p1 = 4, p2 = 2 gives
// 4 + 16/2 = 12; a family outside the switch yields NaN.
double dist_variance(const objective::Dist& d) {
  switch (d.family) {
    case DistFamily::Normal: return d.p2 * d.p2;
    case DistFamily::LogNormal: return std::expm1(d.p2 * d.p2) * std::exp(2.0 * d.p1 + d.p2 * d.p2);
    case DistFamily::Gamma: return d.p1 * d.p1 / d.p2;
    case DistFamily::Poisson: return d.p1;
    case DistFamily::NegativeBinomial: return d.p1 + d.p1 * d.p1 / d.p2;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// -q ln q, 0 unless q > 0.
double entropy_term(double q) { return q > 0.0 ? -q * std::log(q) : 0.0; }

// A zero-filled rows × width block; the multiclass case accumulates into it in place, so the zeros
// matter. An overflowing product throws instead of wrapping to a small allocation.
UncertaintyPart part(std::size_t rows, std::size_t width) {
  std::size_t cells = 0;
  if (__builtin_mul_overflow(rows, width, &cells)) throw std::bad_array_new_length();
  return UncertaintyPart{std::vector<double>(cells, 0.0), rows, width};
}

}  // namespace

// Margins come back row-major, rows × width floats, so row r's margins start at r × width.
std::vector<objective::Dist> BoostedModel::predict_distribution(const data::DMatrix& matrix,
                                                                const Iterations& iterations) const {
  const objective::Objective* o = objective_.objective();
  if (!o || !o->is_dist()) {
    throw VelmarindError::incompatible_model(
        "objective", "`" + objective_.name() + "` does not predict distributions; train with a `dist:*` objective");
  }
  check_prediction_matrix(*this, matrix);
  const Predictions<float> m = margins_of(Rows::of(matrix), iterations);
  std::vector<objective::Dist> out;
  out.reserve(m.rows);
  for (std::size_t r = 0; r < m.rows; ++r)
    out.push_back(row_dist(o->dist().family, &m.values[r * m.width], m.width));
  return out;
}

// With m whole iterations in use and u = m / (2 × count), member k (1 to count) is the prefix of m
// − u × count + k × u iterations, so the last member is the full model and members sit u apart.
// Example: m = 100, count = 4 gives u = 12 and members 64, 76, 88, 100.
std::vector<std::size_t> BoostedModel::virtual_ensemble_iterations(std::size_t count) const {
  if (linear) {
    throw VelmarindError::incompatible_model(
        "model", "gblinear models have no boosting iterations to form virtual ensembles from");
  }
  if (ebm) {
    throw VelmarindError::incompatible_model("model",
                                             "an EBM's trees are ordered by bag, stage, and term, so its iteration "
                                             "prefixes are not the models of fewer rounds");
  }
  if (boulevard) {
    throw VelmarindError::incompatible_model(
        "model",
        "a Boulevard model's leaves carry its average over every round, so its iteration prefixes are not the "
        "models of fewer rounds; its variance comes from `inference::BoulevardInference`");
  }
  // A zero count is refused here, before anything divides by twice.
  if (count == 0) throw invalid_parameter("virtual_ensembles_count", "must be at least 1");
  const std::size_t per = trees_per_iteration();
  // With best_iteration set, only trees up to and including that iteration count, never more than
  // the model holds.
  const std::size_t used = best_iteration ? std::min(trees_.size(), (*best_iteration + 1) * per) : trees_.size();
  const std::size_t m = used / per;
  std::size_t twice = 0;
  // An overflowing count × 2 also fails; the wrapped twice then no longer halves back to count, so
  // the message spells out "2 x count".
  if (__builtin_mul_overflow(count, std::size_t{2}, &twice) || m < twice) {
    throw VelmarindError::incompatible_model(
        "virtual_ensembles_count",
        std::to_string(count) + " virtual ensembles need a model of at least " +
            (twice / 2 == count ? std::to_string(twice) : "2 x " + std::to_string(count)) +
            " iterations, this one has " + std::to_string(m));
  }
  // m ≥ twice already holds here, so m / twice is at least 1.
  const std::size_t u = std::max<std::size_t>(m / twice, 1);
  std::vector<std::size_t> out(count);
  for (std::size_t k = 1; k <= count; ++k) out[k - 1] = (m - u * count) + k * u;
  return out;
}

// prefix_margins returns count member blocks of rows × n_outputs raw margins, member k at offset k
// × block. Each block goes through the model's transform, and the predictions are stored
// member-major as count × rows × width.
VirtualEnsembles BoostedModel::predict_virtual_ensembles(const data::DMatrix& matrix, std::size_t count) const {
  VirtualEnsembles v;
  v.iterations = virtual_ensemble_iterations(count);
  check_prediction_matrix(*this, matrix);
  v.rows = matrix.n_rows();
  v.n_outputs = n_outputs;
  v.margins = prefix_margins(matrix, v.iterations);
  const Transform& t = transform();
  // An Argmax transform reduces each row to one value; every other transform keeps n_outputs
  // values per row.
  v.width = t.kind() == Transform::Kind::Argmax ? 1 : n_outputs;
  const std::size_t block = v.rows * n_outputs;
  // count x rows x width cells, no more than the margins already hold
  // (width <= n_outputs), so the size cannot overflow.
  v.predictions.reserve(v.margins.size() / n_outputs * v.width);
  for (std::size_t k = 0; k < count; ++k) {
    // The transform rewrites its buffer in place, so it works on a copy and v.margins keeps the
    // raw margins that predict_uncertainty reads.
    std::vector<float> copy(v.margins.begin() + k * block, v.margins.begin() + (k + 1) * block);
    const std::size_t width = t.apply(copy, n_outputs);
    VELMARIND_CHECK(width == v.width, "a member's predictions have the transform's width");
    // Only the first rows × width entries of the transformed buffer are kept as this member's
    // predictions.
    v.predictions.insert(v.predictions.end(), copy.begin(), copy.begin() + v.rows * width);
  }
  return v;
}

// The kind is decided before any prediction, so an unsupported objective fails before the ensemble
// is computed. Every average divides by count, so variances here are population variances.
Uncertainty BoostedModel::predict_uncertainty(const data::DMatrix& matrix, std::size_t count) const {
  const UncertaintyKind kind = uncertainty_kind(objective_);
  const VirtualEnsembles v = predict_virtual_ensembles(matrix, count);
  const std::size_t rows = v.rows;
  const std::size_t k = n_outputs;
  const double c = static_cast<double>(count);
  const std::size_t block = rows * k;
  Uncertainty u;
  switch (kind) {
    // Per output cell, the mean of the members' transformed predictions and their variance as
    // knowledge. Example: predictions 1, 2, 3 give mean 2 and knowledge 2/3.
    case UncertaintyKind::Regression: {
      const std::size_t w = v.width;
      u.mean = part(rows, w);
      u.knowledge = part(rows, w);
      for (std::size_t i = 0; i < rows * w; ++i) {
        double sum = 0.0;
        for (std::size_t m = 0; m < count; ++m) sum += static_cast<double>(v.predictions[m * rows * w + i]);
        const double mean = sum / c;
        double spread = 0.0;
        for (std::size_t m = 0; m < count; ++m) {
          const double d = static_cast<double>(v.predictions[m * rows * w + i]) - mean;
          spread += d * d;
        }
        u.mean.values[i] = mean;
        u.knowledge.values[i] = spread / c;
      }
      break;
    }
    // Each member's distribution comes from its raw margins. Knowledge is the variance of the
    // member means, data is the average member variance, and total is their sum. Example: means 1
    // and 3 with variances 2 and 4 give mean 2, knowledge 1, data 3, total 4.
    case UncertaintyKind::Distribution: {
      const DistFamily family = objective_.objective()->dist().family;
      u.mean = part(rows, 1);
      u.knowledge = part(rows, 1);
      u.data = part(rows, 1);
      u.total = part(rows, 1);
      std::vector<double> means(count);
      for (std::size_t r = 0; r < rows; ++r) {
        double sum = 0.0, variance = 0.0;
        for (std::size_t m = 0; m < count; ++m) {
          const objective::Dist d = row_dist(family, &v.margins[m * block + r * k], k);
          means[m] = dist_mean(d);
          sum += means[m];
          variance += dist_variance(d);
        }
        const double mean = sum / c;
        double spread = 0.0;
        for (double x : means) spread += (x - mean) * (x - mean);
        u.mean.values[r] = mean;
        u.knowledge.values[r] = spread / c;
        u.data->values[r] = variance / c;
        u.total->values[r] = u.knowledge.values[r] + u.data->values[r];
      }
      break;
    }
    // Each member's margin becomes a probability through the logistic function. Data is the
    // average member Bernoulli entropy, total is the entropy of the mean probability, and
    // knowledge is their difference, all in nats. Example: p = 0.2 and 0.8 give mean 0.5, total ≈
    // 0.693, data ≈ 0.500, knowledge ≈ 0.193.
    case UncertaintyKind::Binary: {
      u.mean = part(rows, k);
      u.knowledge = part(rows, k);
      u.data = part(rows, k);
      u.total = part(rows, k);
      for (std::size_t i = 0; i < block; ++i) {
        double sum = 0.0, entropy = 0.0;
        for (std::size_t m = 0; m < count; ++m) {
          const double p = 1.0 / (1.0 + std::exp(-static_cast<double>(v.margins[m * block + i])));
          sum += p;
          entropy += entropy_term(p) + entropy_term(1.0 - p);
        }
        const double mean = sum / c;
        u.mean.values[i] = mean;
        u.data->values[i] = entropy / c;
        u.total->values[i] = entropy_term(mean) + entropy_term(1.0 - mean);
        u.knowledge.values[i] = u.total->values[i] - u.data->values[i];
      }
      break;
    }
    // Per row, each member's softmax probabilities are summed into u.mean (zero-filled by part)
    // and divided by count afterwards. Knowledge is the entropy of the mean minus the average
    // member entropy.
    case UncertaintyKind::Multiclass: {
      u.mean = part(rows, k);
      u.knowledge = part(rows, 1);
      u.data = part(rows, 1);
      u.total = part(rows, 1);
      // One scratch buffer is reused for every member of every row.
      std::vector<double> p(k);
      for (std::size_t r = 0; r < rows; ++r) {
        double entropy = 0.0;
        double* mean = &u.mean.values[r * k];
        for (std::size_t m = 0; m < count; ++m) {
          const float* margins = &v.margins[m * block + r * k];
          // Subtracting the largest margin keeps every exp at most 1, so large margins cannot
          // overflow; the ratios, and so the probabilities, are unchanged.
          double top = -std::numeric_limits<double>::infinity();
          for (std::size_t j = 0; j < k; ++j) {
            const double x = static_cast<double>(margins[j]);
            if (x > top) top = x;
          }
          double sum = 0.0;
          for (std::size_t j = 0; j < k; ++j) {
            p[j] = std::exp(static_cast<double>(margins[j]) - top);
            sum += p[j];
          }
          for (std::size_t j = 0; j < k; ++j) {
            p[j] /= sum;
            mean[j] += p[j];
            entropy += entropy_term(p[j]);
          }
        }
        double total = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
          mean[j] /= c;
          total += entropy_term(mean[j]);
        }
        u.data->values[r] = entropy / c;
        u.total->values[r] = total;
        u.knowledge.values[r] = total - u.data->values[r];
      }
      break;
    }
  }
  return u;
}

}  // namespace velmarind::model
