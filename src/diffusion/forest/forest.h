// The forest generator and imputer of whole table rows: one boosted
// regressor per class, noise level and (with missing training cells)
// encoded column, trained on noised copies of the encoded table by flow
// matching or variance-preserving diffusion.
//
// Encoded layout: a continuous or integer column takes one slot; a
// categorical column with K categories takes K - 1 one-hot slots (the first
// category is all zeros). Every slot is scaled to [-1, 1] by the training
// minimum and range.
//
// Random draws are counter-based (`stream_key`, `unit_draw`,
// `normal_draw`), keyed by the seed, a per-purpose tag, the row, the step
// counter and the slot, so results do not depend on the thread count or on
// which other rows are drawn alongside.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "diffusion/io.h"
#include "json/value.h"
#include "json/writer.h"
#include "model/boosted_model.h"
#include "model/sections.h"
#include "rng/rng.h"

namespace velmarind::diffusion::forest {

struct FlowMethod {
  friend bool operator==(const FlowMethod&, const FlowMethod&) = default;
};
struct DiffusionMethod {
  double beta_min = 0.0;
  double beta_max = 0.0;
  friend bool operator==(const DiffusionMethod&, const DiffusionMethod&) = default;
};
// "flow", or {"diffusion": {"beta_min", "beta_max"}}.
using ForestMethod = std::variant<FlowMethod, DiffusionMethod>;

// The rates of a diffusion method (invalid parameter `method`); nothing for
// flow.
void validate_method(const ForestMethod& method);
ForestMethod read_method(const json::Value& v);
ForestMethod parse_method(std::string_view text);
void write_method(json::Writer& w, const ForestMethod& method);
std::string method_to_json(const ForestMethod& method);

// n_t >= 2, else invalid parameter `n_t`.
std::size_t noise_levels(std::uint64_t n);

enum class ColumnKind : std::uint8_t { Continuous = 0, Integer = 1, Categorical = 2 };
inline constexpr std::string_view COLUMN_KIND_NAMES[] = {"continuous", "integer", "categorical"};

struct Column {
  ColumnKind kind = ColumnKind::Continuous;
  double min = 0.0;
  double max = 0.0;
  std::vector<double> categories;  // ascending; categorical columns only
  friend bool operator==(const Column&, const Column&) = default;
  // Encoded slots: 1, or K - 1 for a categorical column (0 when K <= 1).
  std::size_t width() const noexcept;
};

struct Scale {
  double min = 0.0;
  double range = 1.0;
  friend bool operator==(const Scale&, const Scale&) = default;
};

struct ForestParams {
  ForestMethod method;
  config::TrainingParams training;
  std::optional<std::vector<ColumnKind>> column_kinds;
  std::uint64_t duplicate_k = 1;
  std::uint64_t num_boost_round = 1;
  std::size_t n_t = 2;
  std::uint64_t seed = 0;

  void validate() const;
  static ForestParams preset(std::string_view name);  // "forest_flow" or "forest_diffusion"
};

// Refuses weights, base margins, groups, label bounds, feature weights and
// label matrices.
void refuse_metadata(const data::DMatrix& data);

// -0.0 as +0.0, so that both zeros are one class or category.
inline double zero_normalised(double v) noexcept { return v == 0.0 ? 0.0 : v; }

// The IEEE total order of non-NaN values: -0.0 before +0.0.
inline bool total_less(double a, double b) noexcept {
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

// Counter-based draws.
inline constexpr std::uint64_t TAG_FIT = 0xF0E50001;
inline constexpr std::uint64_t TAG_PRIOR = 0xF0E50002;
inline constexpr std::uint64_t TAG_STEP = 0xF0E50003;
inline constexpr std::uint64_t TAG_KNOWN = 0xF0E50004;
inline constexpr std::uint64_t TAG_JUMP = 0xF0E50005;
inline constexpr std::uint64_t TAG_CLASS = 0xF0E50006;

constexpr std::uint64_t stream_key(std::uint64_t a, std::uint64_t b) noexcept {
  return rng::mix64((a ^ b) + rng::GOLDEN);
}
constexpr double unit_draw(std::uint64_t k, std::uint64_t n) noexcept {
  return rng::unit_f64(rng::mix64(k + n * rng::GOLDEN));
}
inline double normal_draw(std::uint64_t k, std::uint64_t n) noexcept {
  return std::sqrt(-2.0 * std::log(1.0 - unit_draw(k, 2 * n + 1))) *
         std::cos(rng::TWO_PI * unit_draw(k, 2 * n + 2));
}

// t_i = i 0.999 / (n_t - 1) + 0.001.
inline double level_time(std::size_t i, std::size_t n_t) noexcept {
  return static_cast<double>(i) * 0.999 / static_cast<double>(n_t - 1) + 0.001;
}
// B(t) of the diffusion method.
inline double integrated_rate(const DiffusionMethod& m, double t) noexcept {
  return m.beta_min * t + t * (t * ((m.beta_max - m.beta_min) * 0.5));
}
// x_t = alpha x + sigma z.
struct Coefficients {
  double alpha;
  double sigma;
};
Coefficients coefficients(const ForestMethod& method, double t) noexcept;

struct Synthetic {
  std::vector<float> values;  // n_rows x n_cols
  std::optional<std::vector<float>> labels;
  std::size_t n_cols = 0;
};

struct Repaint {
  std::uint64_t resample = 1;
  double jump = 1.0;
};

struct Imputations {
  std::vector<float> values;  // n_imputations x n_rows x n_cols
  std::size_t n_imputations = 0;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
};

struct ForestModel {
  ForestMethod method;
  std::size_t n_t = 2;
  std::vector<Column> columns;
  std::vector<Scale> scales;
  std::vector<double> classes;
  std::vector<double> class_probs;
  bool per_output = false;
  // Class-major, then level, then slot: (c n_t + i) T + j.
  std::vector<model::BoostedModel> models;

  static ForestModel fit(const ForestParams& params, const data::DMatrix& data);
  // The structural check of a fitted or read model; model-format errors.
  void validate() const;

  std::size_t width() const noexcept { return scales.size(); }
  // Models per (class, level).
  std::size_t per_level() const noexcept { return per_output ? width() : 1; }

  // Encoded, scaled rows back to table rows (clamped to the column ranges).
  void decode_rows(std::span<const double> encoded, std::span<float> out) const;
  std::vector<std::size_t> class_indices(std::span<const float> labels) const;

  Synthetic sample(std::size_t n_rows, std::uint64_t seed) const;
  Synthetic sample_for_labels(std::span<const float> labels, std::uint64_t seed) const;
  Synthetic sample_classes(std::span<const std::size_t> indices, std::uint64_t seed) const;
  Imputations impute(const data::DMatrix& data, std::size_t n_imputations, const std::optional<Repaint>& repaint,
                     std::uint64_t seed) const;

  model::Bytes encode(DiffusionFormat format) const;
  static ForestModel decode(model::ByteView bytes, DiffusionFormat format);
};

}  // namespace velmarind::diffusion::forest
