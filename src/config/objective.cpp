/*
 * Builds objectives from a name plus the flat parameter record and takes them apart again.
 * from_parts finds the name in KIND_NAMES, whose position is the ObjectiveKind, or else asks
 * dist_family_from_objective for a dist:* family, then builds only the record that kind reads.
 * parts() does the reverse, copying that record back into an otherwise default ObjectiveParts.
 * OBJECTIVE_PARAMS pairs each flat key with a predicate saying which objectives read it and a
 * getter turning that key's value into JSON. Record accessors go through record_as, which fails an
 * invariant check when the stored alternative is not the one asked for.
 */
#include "config/objective.h"

#include <cmath>

#include "error/invariant.h"

namespace velmarind::objective {

namespace {

using K = ObjectiveKind;

// Table names of the kinds that have one (everything before `Dist`).
constexpr std::array<std::string_view, 21> KIND_NAMES = {
    "reg:squarederror",  "reg:squaredlogerror", "reg:pseudohubererror",
    "reg:absoluteerror", "reg:quantileerror",   "reg:expectileerror",
    "reg:logistic",      "binary:logistic",     "binary:logitraw",
    "binary:hinge",      "multi:softmax",       "multi:softprob",
    "count:poisson",     "reg:gamma",           "reg:tweedie",
    "rank:pairwise",     "rank:ndcg",           "rank:map",
    "rank:xendcg",       "survival:cox",        "survival:aft",
};

// Returns the stored T by reference into the record; an alternative the kind does not store fails
// the invariant check.
template <class T>
const T& record_as(const Objective::Record& record) {
  const T* r = std::get_if<T>(&record);
  VELMARIND_CHECK(r != nullptr, "objective record of another kind");
  return *r;
}

// Linear membership test of the objective's kind, shared by is_lambdarank and the table
// predicates.
bool is_kind(const Objective& o, std::initializer_list<ObjectiveKind> kinds) noexcept {
  for (ObjectiveKind k : kinds) {
    if (o.kind() == k) return true;
  }
  return false;
}

json::Value string_json(std::string_view s) { return json::Value::from_string(std::string(s)); }

}  // namespace

Objective::Objective() : kind_(K::SquaredError), record_(RegLoss{}) {}

std::optional<Objective> Objective::from_parts(std::string_view name, const ObjectiveParts& parts) {
  std::size_t index = KIND_NAMES.size();
  for (std::size_t i = 0; i < KIND_NAMES.size(); ++i) {
    if (KIND_NAMES[i] == name) {
      index = i;
      break;
    }
  }
  // "reg:linear" is not in the table, so the scan leaves index at the end and this maps it to 0,
  // SquaredError; name() then reports "reg:squarederror".
  if (name == "reg:linear") index = 0;
  if (index == KIND_NAMES.size()) {
    // Names outside the table are tried as dist:* names; anything else returns none rather than
    // throwing.
    std::optional<DistFamily> family = dist_family_from_objective(name);
    if (!family) return std::nullopt;
    // The dist record takes dist_gradient and dist_split_direction as given; an unset split
    // direction stays unset.
    return Objective(K::Dist, DistSettings{*family, parts.dist_gradient, parts.dist_split_direction});
  }
  const auto kind = static_cast<ObjectiveKind>(index);
  // Each case passes only the fields its kind reads to that record's make, so values under
  // unrelated keys are never looked at, e.g. num_class does not affect "reg:gamma".
  switch (kind) {
    case K::SquaredError:
    case K::RegLogistic:
    case K::BinaryLogistic:
    case K::BinaryLogitraw:
    case K::RegGamma: return Objective(kind, RegLoss::make(parts.scale_pos_weight));
    case K::PseudoHuberError: return Objective(kind, PseudoHuber::make(parts.huber_slope));
    case K::QuantileError: return Objective(kind, Quantiles::make(parts.quantile_alpha));
    case K::ExpectileError: return Objective(kind, Expectiles::make(parts.expectile_alpha));
    case K::MultiSoftmax:
    case K::MultiSoftprob: return Objective(kind, Multiclass::make(parts.num_class));
    case K::RegTweedie: return Objective(kind, Tweedie::make(parts.tweedie_variance_power));
    case K::RankPairwise:
    case K::RankNdcg:
    case K::RankMap: return Objective(kind, LambdaRank::make(parts.lambdarank_num_pair_per_sample));
    case K::SurvivalAft:
      return Objective(kind, Aft::make(parts.aft_loss_distribution, parts.aft_loss_distribution_scale));
    case K::SquaredLogError:
    case K::AbsoluteError:
    case K::BinaryHinge:
    case K::CountPoisson:
    case K::RankXendcg:
    // These kinds read no parameter and store monostate, so parts() returns all defaults for them.
    case K::SurvivalCox: return Objective(kind, std::monostate{});
    case K::Dist:
    case K::Custom: break;
  }
  // KIND_NAMES has 21 entries, so the cast index is at most SurvivalAft and the Dist and Custom
  // cases cannot be reached; the check marks that as an invariant.
  VELMARIND_CHECK(false, "objective kind without a name");
  return std::nullopt;
}

// Accepts exactly the names for which from_parts does not return none: the table, "reg:linear" and
// the dist:* family names.
bool Objective::is_built_in_name(std::string_view name) {
  if (name == "reg:linear" || dist_family_from_objective(name)) return true;
  for (std::string_view n : KIND_NAMES) {
    if (n == name) return true;
  }
  return false;
}

bool Objective::is_lambdarank() const noexcept {
  return is_kind(*this, {K::RankPairwise, K::RankNdcg, K::RankMap});
}

std::string Objective::name() const {
  // Dist and Custom have no table entry; Dist's index, 21, is already past the end of KIND_NAMES.
  if (kind_ == K::Dist) return std::string(objective_name(dist().family));
  if (kind_ == K::Custom) return custom_name_;
  return std::string(KIND_NAMES[static_cast<std::size_t>(kind_)]);
}

// Starts from the ObjectiveParts defaults and overwrites only the fields the kind's record holds.
// A "reg:tweedie" objective therefore yields its own tweedie_variance_power with every other key
// at its default; monostate kinds and Custom fall to the default branch and return all defaults.
ObjectiveParts Objective::parts() const {
  ObjectiveParts p;
  switch (kind_) {
    case K::SquaredError:
    case K::RegLogistic:
    case K::BinaryLogistic:
    case K::BinaryLogitraw:
    case K::RegGamma: p.scale_pos_weight = reg_loss().scale_pos_weight; break;
    case K::PseudoHuberError: p.huber_slope = pseudo_huber().huber_slope; break;
    case K::QuantileError: p.quantile_alpha = quantiles().quantile_alpha; break;
    case K::ExpectileError: p.expectile_alpha = expectiles().expectile_alpha; break;
    case K::MultiSoftmax:
    case K::MultiSoftprob: p.num_class = multiclass().num_class; break;
    case K::RegTweedie: p.tweedie_variance_power = tweedie().tweedie_variance_power; break;
    case K::RankPairwise:
    case K::RankNdcg:
    case K::RankMap: p.lambdarank_num_pair_per_sample = lambda_rank().lambdarank_num_pair_per_sample; break;
    case K::SurvivalAft:
      p.aft_loss_distribution_scale = aft().aft_loss_distribution_scale;
      p.aft_loss_distribution = aft().aft_loss_distribution;
      break;
    case K::Dist:
      p.dist_gradient = dist().gradient;
      p.dist_split_direction = dist().split_direction;
      break;
    default: break;
  }
  return p;
}

const RegLoss& Objective::reg_loss() const { return record_as<RegLoss>(record_); }
const PseudoHuber& Objective::pseudo_huber() const { return record_as<PseudoHuber>(record_); }
const Quantiles& Objective::quantiles() const { return record_as<Quantiles>(record_); }
const Expectiles& Objective::expectiles() const { return record_as<Expectiles>(record_); }
const Multiclass& Objective::multiclass() const { return record_as<Multiclass>(record_); }
const Tweedie& Objective::tweedie() const { return record_as<Tweedie>(record_); }
const LambdaRank& Objective::lambda_rank() const { return record_as<LambdaRank>(record_); }
const Aft& Objective::aft() const { return record_as<Aft>(record_); }
const DistSettings& Objective::dist() const { return record_as<DistSettings>(record_); }
// Returns a reference to the stored handle, so callers that only inspect it share the record's own
// shared_ptr.
const std::shared_ptr<const Loss>& Objective::custom_loss() const {
  return record_as<std::shared_ptr<const Loss>>(record_);
}

// NaN and the infinities have no JSON number, so they become a default-constructed value, which is
// null.
json::Value number_json(double x) { return std::isfinite(x) ? json::Value::from_f64(x) : json::Value(); }

json::Value numbers_json(const std::vector<double>& values) {
  json::Array out;
  out.reserve(values.size());
  for (double v : values) out.push_back(number_json(v));
  return json::Value::from_array(std::move(out));
}

// Eleven rows, one per ObjectiveParts field. Each predicate names the same kinds whose from_parts
// case reads that key, and each getter reads its field from any ObjectiveParts, whatever the kind.
const std::array<ObjectiveParam, 11> OBJECTIVE_PARAMS = {{
    {"num_class", "`multi:softmax` and `multi:softprob`",
     [](const Objective& o) noexcept {
       return is_kind(o, {K::MultiSoftmax, K::MultiSoftprob});
     },
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return json::Value::from_u64(p.num_class); }},
    {"scale_pos_weight",
     "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and `binary:logitraw`",
     [](const Objective& o) noexcept {
       // The same five kinds that share the RegLoss record in from_parts and parts().
       return is_kind(o, {K::SquaredError, K::RegLogistic, K::BinaryLogistic, K::BinaryLogitraw, K::RegGamma});
     },
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return number_json(p.scale_pos_weight); }},
    {"tweedie_variance_power", "`reg:tweedie`",
     [](const Objective& o) noexcept { return o.kind() == K::RegTweedie; },
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return number_json(p.tweedie_variance_power); }},
    {"huber_slope", "`reg:pseudohubererror` and the `mphe` metric",
     [](const Objective& o) noexcept { return o.kind() == K::PseudoHuberError; },
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return number_json(p.huber_slope); }},
    {"lambdarank_num_pair_per_sample", "the `rank:*` objectives",
     [](const Objective& o) noexcept { return o.is_lambdarank(); },
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       // Integer parameters go out through from_u64, so they never pass the null mapping of
       // number_json.
       return json::Value::from_u64(p.lambdarank_num_pair_per_sample);
     }},
    {"quantile_alpha", "`reg:quantileerror` and the `quantile` metric",
     [](const Objective& o) noexcept { return o.kind() == K::QuantileError; },
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return numbers_json(p.quantile_alpha); }},
    {"expectile_alpha", "`reg:expectileerror` and the `expectile` metric",
     [](const Objective& o) noexcept { return o.kind() == K::ExpectileError; },
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return numbers_json(p.expectile_alpha); }},
    {"aft_loss_distribution", "`survival:aft` and the `aft-nloglik` metric",
     [](const Objective& o) noexcept { return o.kind() == K::SurvivalAft; },
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       // Enumerations go out as their name() strings.
       return string_json(name(p.aft_loss_distribution));
     }},
    {"aft_loss_distribution_scale", "`survival:aft` and the `aft-nloglik` metric",
     [](const Objective& o) noexcept { return o.kind() == K::SurvivalAft; },
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       return number_json(p.aft_loss_distribution_scale);
     }},
    {"dist_gradient", "the `dist:*` objectives", [](const Objective& o) noexcept { return o.kind() == K::Dist; },
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return string_json(name(p.dist_gradient)); }},
    {"dist_split_direction", "the `dist:*` objectives",
     [](const Objective& o) noexcept { return o.kind() == K::Dist; },
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       // The one getter that can return none: an unset split direction has no value to show.
       if (!p.dist_split_direction) return std::nullopt;
       return string_json(name(*p.dist_split_direction));
     }},
}};

}  // namespace velmarind::objective
