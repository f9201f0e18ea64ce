// Evaluation metric names: the closed set of metrics a configuration can
// list in `eval_metric`, the parsing of one metric text with its "@" suffix
// and the parameters it borrows from objective keys, and display names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/objective_params.h"

namespace velmarind::metric {

enum class MetricKind : std::uint8_t {
  Rmse,
  Rmsle,
  Mae,
  Mape,
  Mphe,
  Logloss,
  Error,
  Auc,
  Aucpr,
  Mlogloss,
  Merror,
  PoissonNloglik,
  GammaNloglik,
  TweedieNloglik,
  Ndcg,
  Map,
  Pre,
  Quantile,
  Expectile,
  CoxNloglik,
  AftNloglik,
  IntervalRegressionAccuracy,
  Nll,
  Crps,
};

// Metric names in kind order.
inline constexpr std::array<std::string_view, 24> METRIC_NAMES = {
    "rmse",          "rmsle",
    "mae",           "mape",
    "mphe",          "logloss",
    "error",         "auc",
    "aucpr",         "mlogloss",
    "merror",        "poisson-nloglik",
    "gamma-nloglik", "tweedie-nloglik",
    "ndcg",          "map",
    "pre",           "quantile",
    "expectile",     "cox-nloglik",
    "aft-nloglik",   "interval-regression-accuracy",
    "nll",           "crps",
};

// A ranking metric's cutoff k; 0 means no cutoff.
struct RankCutoff {
  std::uint64_t k = 0;
  friend bool operator==(const RankCutoff&, const RankCutoff&) = default;
};

// The variance power rho of "tweedie-nloglik".
struct TweedieRho {
  double rho = 1.5;
  friend bool operator==(const TweedieRho&, const TweedieRho&) = default;
};

class EvalMetric {
 public:
  using Record = std::variant<std::monostate, objective::PseudoHuber, TweedieRho, RankCutoff, objective::Quantiles,
                              objective::Expectiles, objective::Aft, objective::DistFamily>;

  // A metric without parameters (checked).
  static EvalMetric plain(MetricKind kind);
  static EvalMetric mphe(objective::PseudoHuber slope);
  static EvalMetric tweedie(double rho);
  // "ndcg", "map" or "pre" with cutoff k (0 for none).
  static EvalMetric ranking(MetricKind kind, std::uint64_t k);
  static EvalMetric quantile(objective::Quantiles levels);
  static EvalMetric expectile(objective::Expectiles levels);
  static EvalMetric aft_nloglik(objective::Aft aft);
  // "nll" or "crps" for a distribution family.
  static EvalMetric distributional(MetricKind kind, objective::DistFamily family);

  MetricKind kind() const noexcept { return kind_; }
  const Record& record() const noexcept { return record_; }

  // The display name: the table name, "ndcg@10" for a ranking metric with a
  // cutoff, "tweedie-nloglik@{rho}" with rho rounded to six digits.
  std::string name() const;

  // The parameters; the accessors check the kind.
  const objective::PseudoHuber& huber() const;
  double rho() const;
  std::uint64_t cutoff() const;
  const objective::Quantiles& quantiles() const;
  const objective::Expectiles& expectiles() const;
  const objective::Aft& aft() const;
  objective::DistFamily family() const;

  friend bool operator==(const EvalMetric&, const EvalMetric&) = default;

 private:
  EvalMetric(MetricKind kind, Record record) : kind_(kind), record_(std::move(record)) {}
  MetricKind kind_;
  Record record_;
};

// What metric parsing takes from the rest of the configuration: the same
// flat keys the objective reads, with the same defaults, and the family of
// a `dist:*` objective.
struct ParseContext {
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  double huber_slope = 1.0;
  double aft_loss_distribution_scale = 1.0;
  objective::AftDistribution aft_loss_distribution = objective::AftDistribution::Normal;
  std::optional<objective::DistFamily> family;
};

// Parses one `eval_metric` text; throws `VelmarindError` (an invalid
// parameter under `eval_metric` or a record's own key, or an unknown metric
// name).
EvalMetric parse(std::string_view text, const ParseContext& context);

// The cutoff of a ranking metric text: none without a suffix, else the
// positive decimal integer of the suffix. `text` is the whole metric text,
// for messages.
std::optional<std::uint64_t> rank_cutoff(std::string_view text, std::optional<std::string_view> suffix);

// "tweedie-nloglik@" followed by rho rounded to six significant digits.
std::string tweedie_name(double rho);

}  // namespace velmarind::metric
