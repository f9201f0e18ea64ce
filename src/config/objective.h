// The training objectives a configuration can name: the closed set of
// kinds, each with its checked parameter record, the flat all-parameters
// record `ObjectiveParts`, and the table saying which objective reads which
// parameter key. The losses that train them live in `src/objective`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/objective_params.h"
#include "error/invariant.h"
#include "json/value.h"

namespace velmarind::objective {

// The interface of a training objective's loss (objective/loss.h); a custom
// objective holds the caller's loss by a shared handle.
class Loss;

// Kinds in tag order.
enum class ObjectiveKind : std::uint8_t {
  SquaredError,      // "reg:squarederror" (also read from "reg:linear")
  SquaredLogError,   // "reg:squaredlogerror"
  PseudoHuberError,  // "reg:pseudohubererror"
  AbsoluteError,     // "reg:absoluteerror"
  QuantileError,     // "reg:quantileerror"
  ExpectileError,    // "reg:expectileerror"
  RegLogistic,       // "reg:logistic"
  BinaryLogistic,    // "binary:logistic"
  BinaryLogitraw,    // "binary:logitraw"
  BinaryHinge,       // "binary:hinge"
  MultiSoftmax,      // "multi:softmax"
  MultiSoftprob,     // "multi:softprob"
  CountPoisson,      // "count:poisson"
  RegGamma,          // "reg:gamma"
  RegTweedie,        // "reg:tweedie"
  RankPairwise,      // "rank:pairwise"
  RankNdcg,          // "rank:ndcg"
  RankMap,           // "rank:map"
  RankXendcg,        // "rank:xendcg"
  SurvivalCox,       // "survival:cox"
  SurvivalAft,       // "survival:aft"
  Dist,              // the "dist:*" objectives
  Custom,            // a caller's loss, never made from a name
};

// The record of the `dist:*` objectives.
struct DistSettings {
  DistFamily family = DistFamily::Normal;
  DistGradient gradient = DistGradient::Fisher;
  std::optional<DistSplitDirection> split_direction;
  friend bool operator==(const DistSettings&, const DistSettings&) = default;
};

// Every objective parameter under its flat key, with the defaults that
// apply when the key is not given.
struct ObjectiveParts {
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  std::uint64_t num_class = 0;
  double scale_pos_weight = 1.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  double aft_loss_distribution_scale = 1.0;
  AftDistribution aft_loss_distribution = AftDistribution::Normal;
  DistGradient dist_gradient = DistGradient::Fisher;
  std::optional<DistSplitDirection> dist_split_direction;
};

class Objective {
 public:
  using Record = std::variant<std::monostate, RegLoss, PseudoHuber, Quantiles, Expectiles, Multiclass, Tweedie,
                              LambdaRank, Aft, DistSettings, std::shared_ptr<const Loss>>;

  // "reg:squarederror" with `scale_pos_weight` 1.
  Objective();

  // Builds the objective `name` from the parameters its kind reads (every
  // other field of `parts` is ignored, however invalid). Returns none when
  // the name is not a built-in objective name; throws the parameter error
  // of the kind's record.
  static std::optional<Objective> from_parts(std::string_view name, const ObjectiveParts& parts);
  // The custom kind holding a shared handle to the caller's loss, of any
  // class deriving from `Loss`; the loss's name is read here, once.
  template <class L>
  static Objective custom(std::shared_ptr<L> loss) {
    VELMARIND_CHECK(loss != nullptr, "custom objective without a loss");
    std::string loss_name = loss->name();
    Objective o(ObjectiveKind::Custom, std::shared_ptr<const Loss>(std::move(loss)));
    o.custom_name_ = std::move(loss_name);
    return o;
  }

  static bool is_built_in_name(std::string_view name);

  ObjectiveKind kind() const noexcept { return kind_; }
  bool is_custom() const noexcept { return kind_ == ObjectiveKind::Custom; }
  bool is_dist() const noexcept { return kind_ == ObjectiveKind::Dist; }
  // True for "rank:pairwise", "rank:ndcg" and "rank:map".
  bool is_lambdarank() const noexcept;

  // The table name ("reg:squarederror" for a "reg:linear" objective), the
  // family's `dist:*` name, or the custom loss's own name.
  std::string name() const;
  ObjectiveParts parts() const;

  // The kind's record; the accessors check the kind.
  const Record& record() const noexcept { return record_; }
  const RegLoss& reg_loss() const;
  const PseudoHuber& pseudo_huber() const;
  const Quantiles& quantiles() const;
  const Expectiles& expectiles() const;
  const Multiclass& multiclass() const;
  const Tweedie& tweedie() const;
  const LambdaRank& lambda_rank() const;
  const Aft& aft() const;
  const DistSettings& dist() const;
  const std::shared_ptr<const Loss>& custom_loss() const;

  // Same kind and equal parameters; custom kinds by identity of the handle.
  friend bool operator==(const Objective& a, const Objective& b) noexcept {
    return a.kind_ == b.kind_ && a.record_ == b.record_;
  }

 private:
  Objective(ObjectiveKind kind, Record record) : kind_(kind), record_(std::move(record)) {}

  ObjectiveKind kind_;
  Record record_;
  // The custom loss's name; empty for the other kinds.
  std::string custom_name_;
};

// One row of the objective-parameter table.
struct ObjectiveParam {
  std::string_view key;
  // What the key applies to, for messages.
  std::string_view applies_to;
  bool (*applies)(const Objective&) noexcept;
  // The parameter's value as JSON; none only for an unset split direction.
  std::optional<json::Value> (*get)(const ObjectiveParts&);
};

extern const std::array<ObjectiveParam, 11> OBJECTIVE_PARAMS;

// A number as JSON: finite values as numbers, NaN and the infinities null.
json::Value number_json(double x);
// A list of numbers as a JSON array, element by element as `number_json`.
json::Value numbers_json(const std::vector<double>& values);

}  // namespace velmarind::objective
