/*
 * Defines the forest generator's noising method, its JSON form, parameter presets, model
 * validation and the decoding of sampled rows. A method is either flow or diffusion with beta_min
 * and beta_max, and read_method accepts exactly the shapes write_method emits. coefficients gives
 * the alpha and sigma that mix data and noise at time t. ForestModel::validate checks that
 * columns, scales, classes and the GBDT count agree with one another. decode_rows inverts the
 * encoding, and class_indices maps labels onto the stored classes.
 */
#include "diffusion/forest/forest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "config/xgboost/parse.h"
#include "diffusion/fit.h"
#include "diffusion/forest/encoding.h"
#include "diffusion/method.h"
#include "error/error.h"
#include "json/reader.h"
#include "json/record.h"
#include "text/number.h"

namespace velmarind::diffusion::forest {

namespace {

VelmarindError format_error(std::string message) { return VelmarindError::model_format(std::move(message)); }

// Stored values came from f32 features, so a value must be finite and survive a round trip through
// float. 0.5 passes; the double 0.1 does not.
bool f32_exact(double v) noexcept { return std::isfinite(v) && static_cast<double>(static_cast<float>(v)) == v; }

}  // namespace

// Diffusion betas are validated through a variance-preserving score config. Its invalid-parameter
// errors are rethrown under "method"; other errors pass through unchanged.
void validate_method(const ForestMethod& method) {
  const auto* d = std::get_if<DiffusionMethod>(&method);
  if (!d) return;
  try {
    Method(ScoreConfig{VariancePreserving{d->beta_min, d->beta_max}, NoiseTarget{}, false, UniformTime{}})
        .validate();
  } catch (const VelmarindError& e) {
    if (e.kind() != ErrorKind::InvalidParameter) throw;
    throw VelmarindError::invalid_parameter("method", e.message());
  }
}

ForestMethod read_method(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> VARIANTS = {"flow", "diffusion"};
  static constexpr std::array<json::Field, 2> FIELDS = {{{"beta_min"}, {"beta_max"}}};
  // A bare "flow" is accepted. A bare "diffusion" is refused because it lacks its betas, and any
  // other string is an unknown variant.
  if (v.is_string()) {
    if (v.as_string() == "flow") return FlowMethod{};
    if (v.as_string() == "diffusion")
      json::custom("invalid type: unit variant, expected struct variant", v.position());
    json::unknown_variant(v.as_string(), VARIANTS, v.position());
  }
  // The object form must have exactly one member, the variant name.
  if (!v.is_object() || v.as_object().size() != 1) json::custom("expected value", v.position());
  const json::Member& m = v.as_object()[0];
  if (m.first == "flow") {
    // {"flow": null} is the object spelling of flow.
    if (!m.second.is_null()) json::invalid_type(m.second, "unit");
    return FlowMethod{};
  }
  if (m.first != "diffusion") json::unknown_variant(m.first, VARIANTS, v.position());
  DiffusionMethod d;
  json::RecordReader r(m.second, "struct variant ForestMethod::Diffusion", FIELDS);
  while (auto e = r.next()) (e->index == 0 ? d.beta_min : d.beta_max) = json::read_f64(*e->value);
  r.finish();
  return d;
}

ForestMethod parse_method(std::string_view text) { return read_method(json::parse(text)); }

void write_method(json::Writer& w, const ForestMethod& method) {
  const auto* d = std::get_if<DiffusionMethod>(&method);
  if (!d) {
    w.value("flow");
    return;
  }
  w.begin_object();
  w.key("diffusion");
  w.begin_object();
  w.key("beta_min");
  w.value(d->beta_min);
  w.key("beta_max");
  w.value(d->beta_max);
  w.end_object();
  w.end_object();
}

std::string method_to_json(const ForestMethod& method) {
  json::Writer w = json::Writer::compact();
  write_method(w, method);
  return w.take();
}

// Fewer than 2 noise levels is refused.
std::size_t noise_levels(std::uint64_t n) {
  if (n < 2) {
    throw VelmarindError::invalid_parameter("n_t", "needs at least 2 noise levels, got " + std::to_string(n));
  }
  return static_cast<std::size_t>(n);
}

Coefficients coefficients(const ForestMethod& method, double t) noexcept {
  if (const auto* d = std::get_if<DiffusionMethod>(&method)) {
    const double b = integrated_rate(*d, t);
    // Here alpha = exp(-B/2) and sigma = sqrt(1 - exp(-B)), so alpha² + sigma² = 1. expm1 keeps
    // sigma accurate when B is small. Flow uses alpha = t and sigma = 1 - t, a straight line from
    // noise at t = 0 to data at t = 1.
    return {std::exp(-0.5 * b), std::sqrt(-std::expm1(-b))};
  }
  return {t, 1.0 - t};
}

void ForestParams::validate() const {
  validate_method(method);
  validate_regressor_params("training", training);
}

ForestParams ForestParams::preset(std::string_view name) {
  // Defaults come from an empty flat map, and then depth, lambda and the tree method are
  // overridden.
  config::TrainingParams t = config::xgboost::params_from_flat_map(json::Value::from_object({}));
  t.max_depth = 7;
  t.lambda = 0.0;
  t.tree_method = config::TreeMethod::Hist;
  ForestParams p{FlowMethod{}, std::move(t), std::nullopt, 100, 100, 50, 0};
  // Only "forest_diffusion" switches to diffusion, with betas 0.1 and 8.0. Every other name keeps
  // flow.
  if (name == "forest_diffusion") p.method = DiffusionMethod{0.1, 8.0};
  return p;
}

void refuse_metadata(const data::DMatrix& data) {
  fit::refuse_metadata(data, "forest");
  // Multi-column labels are refused because forest labels are class labels, not regression
  // targets.
  if (data.labels() && data.n_targets() > 1) {
    throw VelmarindError::invalid_data("labels", std::nullopt,
                                       "forest models do not support label matrices (labels are class labels)");
  }
}

void ForestModel::validate() const {
  try {
    validate_method(method);
  } catch (const VelmarindError& e) {
    // Method errors become model-format errors, since here they describe a stored model.
    throw format_error(e.display());
  }
  if (columns.empty()) throw format_error("a forest model needs a column");
  const std::size_t w = encoding::encoded_width(columns);
  // The encoded width must be nonzero and match the number of scales.
  if (w == 0 || scales.size() != w) {
    throw format_error(std::to_string(scales.size()) + " scales for " + std::to_string(w) + " encoded columns");
  }
  for (const Column& c : columns) {
    // A column has categories exactly when it is categorical, and those categories must be
    // strictly ascending.
    bool ok = f32_exact(c.min) && f32_exact(c.max) && c.min <= c.max &&
              (c.kind == ColumnKind::Categorical) == !c.categories.empty();
    for (std::size_t k = 0; ok && k < c.categories.size(); ++k) {
      ok = f32_exact(c.categories[k]) && (k == 0 || c.categories[k - 1] < c.categories[k]);
    }
    if (!ok) throw format_error("a column's range or categories are invalid");
  }
  for (const Scale& s : scales) {
    if (!std::isfinite(s.min) || !std::isfinite(s.range) || !(s.range > 0.0)) {
      throw format_error("an encoded column's scale is invalid");
    }
  }
  bool classes_ok = class_probs.size() == classes.size();
  for (std::size_t k = 0; classes_ok && k < classes.size(); ++k) {
    classes_ok = f32_exact(classes[k]) && (k == 0 || classes[k - 1] < classes[k]) &&
                 std::isfinite(class_probs[k]) && class_probs[k] >= 0.0;
  }
  if (!classes_ok) throw format_error("the classes are invalid");
  std::size_t expected = 0;
  // An overflowing product is treated as a count mismatch.
  const bool overflow = __builtin_mul_overflow(std::max<std::size_t>(1, classes.size()), n_t, &expected) ||
                        __builtin_mul_overflow(expected, per_level(), &expected);
  if (overflow || models.size() != expected) {
    throw format_error(std::to_string(models.size()) + " GBDTs, expected one per class, level" +
                       (per_output ? " and column" : ""));
  }
  // Each GBDT reads W features and outputs 1 value (per slot) or W.
  for (const model::BoostedModel& m : models) check_regressor("forest GBDT", m, w, per_output ? 1 : w);
}

void ForestModel::decode_rows(std::span<const double> encoded, std::span<float> out) const {
  const std::size_t w = width();
  const std::size_t c = columns.size();
  if (w == 0 || c == 0) return;
  // Rows are limited by whichever buffer holds fewer.
  const std::size_t n = std::min(encoded.size() / w, out.size() / c);
  for (std::size_t r = 0; r < n; ++r) {
    std::size_t p = 0;
    for (std::size_t j = 0; j < c; ++j) {
      const Column& col = columns[j];
      auto unscale = [&](std::size_t slot) {
        const Scale& s = scales[slot];
        // This inverts scale_rows: -1 returns to min and +1 to min + range.
        return s.min + s.range * (encoded[r * w + slot] + 1.0) * 0.5;
      };
      double v = 0.0;
      if (col.kind == ColumnKind::Continuous) {
        v = unscale(p++);
      } else if (col.kind == ColumnKind::Integer) {
        // Integer columns round to the nearest value; under the default rounding mode, ties go to
        // even.
        v = std::nearbyint(unscale(p++));
      } else if (col.categories.empty()) {
        v = col.min;
      } else {
        // The largest unscaled slot above 0.5 picks its category; if none exceeds 0.5, the
        // baseline category 0 is used. Slots [0.3, 0.7] give categories[2], and [0.2, 0.4] give
        // categories[0].
        double best = 0.5;
        std::size_t index = 0;
        const std::size_t k = col.width();
        for (std::size_t m = 0; m < k; ++m) {
          const double u = unscale(p + m);
          if (u > best) {
            best = u;
            index = m + 1;
          }
        }
        p += k;
        v = col.categories[index];
      }
      // Values are clamped to the observed training range. fmax returns its non-NaN argument, so a
      // NaN becomes col.min.
      v = std::fmin(std::fmax(v, col.min), col.max);
      const float f = static_cast<float>(v);
      if (!std::isfinite(f))
        throw VelmarindError::invalid_parameter("n_t", "sampling diverged to non-finite values");
      out[r * c + j] = f;
    }
  }
}

std::vector<std::size_t> ForestModel::class_indices(std::span<const float> labels) const {
  if (classes.empty())
    throw VelmarindError::incompatible_model("labels", "the model was fitted without class labels");
  std::vector<std::size_t> out(labels.size());
  for (std::size_t g = 0; g < labels.size(); ++g) {
    // Labels are normalised as in fit and must exactly match a stored class, which is found by
    // lower_bound.
    const double v = zero_normalised(static_cast<double>(labels[g]));
    const auto it = std::lower_bound(classes.begin(), classes.end(), v);
    if (it == classes.end() || !(*it == v)) {
      throw VelmarindError::invalid_data("labels", std::nullopt,
                                         "label " + text::format_f64(v) + " was not a training class");
    }
    out[g] = static_cast<std::size_t>(it - classes.begin());
  }
  return out;
}

}  // namespace velmarind::diffusion::forest
