/*
 * Translates objectives and base scores between a ModelObjective and XGBoost's "objective" object
 * and base_score text. objective_to_json writes the name plus the single parameter block each
 * objective kind uses. objective_params_from_json starts from the defaults for the name and
 * overrides each member it finds, using objective_param for the lookups. build_objective turns the
 * objective into a loss, and that loss drives both format_base_score on export and
 * parse_base_score on import.
 */
#include "model/xgboost/objective.h"

#include <optional>
#include <utility>

#include "config/objective.h"
#include "config/objective_params.h"
#include "error/error.h"
#include "json/reader.h"
#include "model/xgboost/parse.h"
#include "objective/build.h"
#include "text/number.h"

namespace velmarind::model::xgboost::objective {

namespace obj = ::velmarind::objective;

namespace {

using K = obj::ObjectiveKind;

// Largest output count to which a single base_score entry is broadcast; above it the document must
// list one entry per output.
constexpr std::size_t MAX_SHARED_BASE_SCORE = 65536;

json::Value text(std::string s) { return json::Value::from_string(std::move(s)); }

// Every member value is stored as a string, numbers included.
json::Value block_of(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value b = json::Value::from_object({});
  for (const auto& [key, value] : members) b.set(key, text(value));
  return b;
}

// Each alpha is narrowed to f32 before formatting, comma-separated in brackets; an empty list
// gives "[]".
std::string alpha_list(const std::vector<double>& alphas) {
  std::string out = "[";
  for (std::size_t i = 0; i < alphas.size(); ++i) {
    if (i > 0) out += ',';
    out += text::format_f32(obj::narrow_f32(alphas[i]));
  }
  out += ']';
  return out;
}

// The text of an error embedded in another message: the bare message of a
// model-format error, the display text of any other.
std::string inner_text(const VelmarindError& e) {
  return e.kind() == ErrorKind::ModelFormat ? e.message() : e.display();
}

VelmarindError invalid_member(std::string_view member, const json::Value& value) {
  return model_format("invalid `" + std::string(member) + "` " + parse::compact(value));
}

// An absent block or member keeps the default already in out; a present value that is not a scalar
// number is an error.
void read_f64(const json::Value& objective, std::string_view block, std::string_view member, double& out) {
  const json::Value* v = objective_param(objective, block, member);
  if (v == nullptr) return;
  const std::optional<double> d = parse::scalar_f64(*v);
  if (!d) throw invalid_member(member, *v);
  out = *d;
}

// An alpha list: a string holding a JSON number or array of numbers, with
// parentheses accepted in place of brackets.
void read_alphas(const json::Value& objective, std::string_view block, std::string_view member,
                 std::vector<double>& out) {
  const json::Value* v = objective_param(objective, block, member);
  if (v == nullptr) return;
  if (!v->is_string()) throw invalid_member(member, *v);
  std::string s(parse::trim(v->as_string()));
  // Example: "(0.1, 0.9)" becomes "[0.1, 0.9]" and then parses as an array.
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    s.front() = '[';
    s.back() = ']';
  }
  json::Value parsed;
  try {
    parsed = json::parse(s);
  } catch (const VelmarindError&) {
    throw invalid_member(member, *v);
  }
  std::vector<double> alphas;
  if (parsed.is_number()) {
    // Values pass through f32 before widening, matching the precision alpha_list writes; a single
    // number gives a one-element list.
    alphas.push_back(static_cast<double>(parsed.number_as_f32()));
  } else if (parsed.is_array()) {
    for (const json::Value& a : parsed.as_array()) {
      if (!a.is_number()) throw invalid_member(member, *v);
      alphas.push_back(static_cast<double>(a.number_as_f32()));
    }
  } else {
    throw invalid_member(member, *v);
  }
  // out is replaced only after the whole list has parsed, so a failure leaves the defaults
  // untouched.
  out = std::move(alphas);
}

}  // namespace

json::Value objective_to_json(const ModelObjective& objective, double max_delta_step) {
  json::Value out = json::Value::from_object({});
  out.set("name", text(objective.name()));
  const obj::Objective* o = objective.objective();
  // Without an objective, only the name is written.
  if (o == nullptr) return out;
  const obj::ObjectiveParts p = o->parts();
  switch (o->kind()) {
    case K::SquaredError:
    case K::RegLogistic:
    case K::BinaryLogistic:
    case K::BinaryLogitraw:
    case K::RegGamma:
      out.set("reg_loss_param", block_of({{"scale_pos_weight", text::format_f64(p.scale_pos_weight)}}));
      break;
    case K::PseudoHuberError:
      out.set("pseudo_huber_param", block_of({{"huber_slope", text::format_f64(p.huber_slope)}}));
      break;
    case K::QuantileError:
      out.set("quantile_loss_param", block_of({{"quantile_alpha", alpha_list(p.quantile_alpha)}}));
      break;
    case K::ExpectileError:
      out.set("expectile_loss_param", block_of({{"expectile_alpha", alpha_list(p.expectile_alpha)}}));
      break;
    case K::MultiSoftmax:
    case K::MultiSoftprob:
      out.set("softmax_multiclass_param", block_of({{"num_class", std::to_string(p.num_class)}}));
      break;
    case K::CountPoisson:
      // The Poisson block takes max_delta_step from the argument, not from the objective's parts.
      out.set("poisson_regression_param", block_of({{"max_delta_step", text::format_f64(max_delta_step)}}));
      break;
    case K::RegTweedie:
      out.set("tweedie_regression_param",
              block_of({{"tweedie_variance_power", text::format_f64(p.tweedie_variance_power)}}));
      break;
    case K::RankPairwise:
    case K::RankNdcg:
    case K::RankMap:
      // Only lambdarank_num_pair_per_sample comes from the objective; the other lambdarank members
      // are fixed strings.
      out.set("lambdarank_param",
              block_of({{"lambdarank_bias_norm", "1"},
                        {"lambdarank_normalization", "1"},
                        {"lambdarank_num_pair_per_sample", std::to_string(p.lambdarank_num_pair_per_sample)},
                        {"lambdarank_pair_method", "topk"},
                        {"lambdarank_score_normalization", "1"},
                        {"lambdarank_unbiased", "0"},
                        {"ndcg_exp_gain", "1"}}));
      break;
    case K::SurvivalAft:
      out.set("aft_loss_param",
              block_of({{"aft_loss_distribution", std::string(obj::name(p.aft_loss_distribution))},
                        {"aft_loss_distribution_scale", text::format_f64(p.aft_loss_distribution_scale)}}));
      break;
    // Other kinds write no parameter block.
    default: break;
  }
  return out;
}

const json::Value* objective_param(const json::Value& objective, std::string_view block, std::string_view member) {
  const json::Value* b = objective.find(block);
  if (b == nullptr) return nullptr;
  // A present block that is not an object is an error rather than being treated as absent.
  if (!b->is_object()) {
    throw model_format("objective parameter block `" + std::string(block) +
                       "` is not an object: " + parse::compact(*b));
  }
  return b->find(member);
}

StoredObjectiveParams objective_params_from_json(std::string_view name, const json::Value* objective) {
  // Members absent from the document keep the values of defaults_for(name).
  StoredObjectiveParams p = StoredObjectiveParams::defaults_for(name);
  if (objective == nullptr) return p;
  const json::Value& o = *objective;
  read_f64(o, "reg_loss_param", "scale_pos_weight", p.scale_pos_weight);
  read_f64(o, "poisson_regression_param", "max_delta_step", p.max_delta_step);
  read_f64(o, "tweedie_regression_param", "tweedie_variance_power", p.tweedie_variance_power);
  read_f64(o, "pseudo_huber_param", "huber_slope", p.huber_slope);
  read_f64(o, "aft_loss_param", "aft_loss_distribution_scale", p.aft_loss_distribution_scale);
  // The pair count must be a non-negative integer scalar.
  if (const json::Value* v = objective_param(o, "lambdarank_param", "lambdarank_num_pair_per_sample")) {
    const std::optional<std::uint64_t> n = parse::scalar_count(*v);
    if (!n) throw invalid_member("lambdarank_num_pair_per_sample", *v);
    p.lambdarank_num_pair_per_sample = *n;
  }
  read_alphas(o, "quantile_loss_param", "quantile_alpha", p.quantile_alpha);
  read_alphas(o, "expectile_loss_param", "expectile_alpha", p.expectile_alpha);
  if (const json::Value* v = objective_param(o, "aft_loss_param", "aft_loss_distribution")) {
    bool found = false;
    if (v->is_string()) {
      // The position of the matching name in AFT_DISTRIBUTION_NAMES becomes the enum value; a
      // non-string or unknown name is an error.
      for (std::size_t i = 0; i < obj::AFT_DISTRIBUTION_NAMES.size(); ++i) {
        if (v->as_string() == obj::AFT_DISTRIBUTION_NAMES[i]) {
          p.aft_loss_distribution = static_cast<obj::AftDistribution>(i);
          found = true;
        }
      }
    }
    if (!found) throw invalid_member("aft_loss_distribution", *v);
  }
  return p;
}

std::shared_ptr<const Loss> build_objective(const ModelObjective& objective, std::size_t n_targets,
                                            double max_delta_step) {
  const obj::Objective* o = objective.objective();
  // There is no loss for a missing or custom objective; the importer then takes the output count
  // from num_class or num_target.
  if (o == nullptr || o->is_custom()) return nullptr;
  obj::LossContext context;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step;
  try {
    return obj::build_loss(*o, context);
  } catch (const VelmarindError& e) {
    // Build errors are rewrapped as model-format errors: with several targets they are blamed on
    // num_target, otherwise on the objective.
    if (n_targets > 1) {
      throw model_format("`num_target` " + std::to_string(n_targets) + ": " + inner_text(e));
    }
    throw model_format("objective `" + objective.name() + "`: " + inner_text(e));
  }
}

std::string format_base_score(std::span<const float> base_score, const Loss& loss) {
  // Works on a copy, so the model's margins stay unchanged; softmax base scores are written as
  // stored, and all others after margins_to_probs.
  std::vector<float> values(base_score.begin(), base_score.end());
  const std::string name = loss.name();
  if (name != "multi:softmax" && name != "multi:softprob") loss.margins_to_probs(values);
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += text::format_f32(values[i]);
  }
  out += ']';
  return out;
}

std::vector<float> parse_base_score(std::string_view raw, const Loss* loss, std::size_t n_outputs) {
  const auto invalid = [&] { return model_format("invalid `base_score` `" + std::string(raw) + "`"); };
  const std::string_view trimmed = parse::trim(raw);
  std::vector<float> values;
  // A bracketed list is split at commas, and each piece is trimmed and parsed as f32; any piece
  // that fails raises invalid.
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    std::string_view inside = trimmed.substr(1, trimmed.size() - 2);
    while (true) {
      const std::size_t comma = inside.find(',');
      const std::optional<float> v = parse::text_f32(parse::trim(inside.substr(0, comma)));
      if (!v) throw invalid();
      values.push_back(*v);
      if (comma == std::string_view::npos) break;
      inside.remove_prefix(comma + 1);
    }
  } else {
    // A bare number, as releases before the bracketed form write it.
    const std::optional<float> v = parse::text_f32(trimmed);
    if (!v) throw invalid();
    values.push_back(*v);
  }
  // A single value is broadcast to every output, so "[0.5]" with 3 outputs gives three entries of
  // 0.5; any other count must equal n_outputs.
  if (values.size() == 1) {
    if (n_outputs > MAX_SHARED_BASE_SCORE) {
      throw model_format("`base_score` has one entry for " + std::to_string(n_outputs) + " outputs; above " +
                         std::to_string(MAX_SHARED_BASE_SCORE) + " outputs it must list one entry per output");
    }
    const float shared = values[0];
    values.assign(n_outputs, shared);
  } else if (values.size() != n_outputs) {
    throw model_format("`base_score` has " + std::to_string(values.size()) + " entries for " +
                       std::to_string(n_outputs) + " outputs");
  }
  // With a loss, the values are converted from XGBoost's form back into margins; without one they
  // are kept as read.
  if (loss != nullptr) loss->probs_to_margins(values);
  return values;
}

}  // namespace velmarind::model::xgboost::objective
