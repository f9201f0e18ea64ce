/*
 * Converts a BoostedModel to and from the value tree of an XGBoost learner document. Export first
 * checks that the model can be expressed: a tree booster, constant leaves, no extension objective,
 * and softmax whenever num_class exceeds 1. It then folds tree weights into leaf values and writes
 * the trees with "tree_info" and "iteration_indptr", plus learner parameters whose base score is
 * converted through the objective's loss. Import walks the learner, gradient booster and
 * parameters, and rebuilds the objective and loss to learn the output count. It reorders the
 * document trees with iteration_tree_order, applies any "weight_drop" weights in that same order,
 * and ends with the model's structural validation.
 */
#include "model/xgboost/document.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "config/objective_params.h"
#include "error/error.h"
#include "model/xgboost/objective.h"
#include "model/xgboost/parse.h"
#include "model/xgboost/tree.h"
#include "objective/build.h"
#include "text/number.h"

namespace velmarind::model::xgboost::document {

namespace obj = ::velmarind::objective;

namespace {

// 2^64 as a double; a parsed count at or above it is clamped to the largest uint64 instead of
// reaching an out-of-range cast.
constexpr double TWO_POW_64 = 18446744073709551616.0;

json::Value text(std::string s) { return json::Value::from_string(std::move(s)); }
json::Value empty_object() { return json::Value::from_object({}); }
json::Value empty_array() { return json::Value::from_array({}); }

// Builds a JSON array of unsigned integers, used for "tree_info", "iteration_indptr" and
// "version".
json::Value integers(const std::vector<std::uint64_t>& values) {
  json::Array a;
  a.reserve(values.size());
  for (std::uint64_t v : values) a.push_back(json::Value::from_u64(v));
  return json::Value::from_array(std::move(a));
}

VelmarindError missing(std::string_view key) { return model_format("missing `" + std::string(key) + "`"); }

// The text of an error embedded in another message: the bare message of a
// model-format error, the display text of any other.
std::string inner_text(const VelmarindError& e) {
  return e.kind() == ErrorKind::ModelFormat ? e.message() : e.display();
}

// These two names mark objectives whose outputs are classes of one target; they decide the
// num_class check on export, the num_target written, and the one-target rule on import.
bool is_softmax(std::string_view name) { return name == "multi:softmax" || name == "multi:softprob"; }

// The loss XGBoost's base score is converted with; refuses objectives that
// have no XGBoost form.
std::shared_ptr<const obj::Loss> export_loss(const BoostedModel& model, const std::string& name) {
  const auto no_equivalent = [&] {
    return model_format("objective `" + name + "` has no XGBoost equivalent; cannot export");
  };
  const obj::Objective* o = model.objective().objective();
  // A missing objective or a custom one cannot be rebuilt by name, so both are refused before any
  // loss is built.
  if (o == nullptr || o->is_custom()) throw no_equivalent();
  obj::LossContext context;
  context.n_targets = model.n_targets;
  context.max_delta_step = model.max_delta_step();
  std::shared_ptr<const obj::Loss> loss;
  try {
    loss = obj::build_loss(*o, context);
  } catch (const VelmarindError&) {
    throw no_equivalent();
  }
  // A builder that returns no loss is refused too, because format_base_score needs one to convert
  // the base scores.
  if (!loss) throw no_equivalent();
  return loss;
}

// A "weight_drop" entry: true/false, a number or a numeric string.
std::optional<float> weight_entry(const json::Value& v) noexcept {
  switch (v.kind()) {
    // true reads as weight 1 and false as 0; JSON numbers are narrowed to f32.
    case json::Kind::Bool: return v.as_bool() ? 1.0f : 0.0f;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: return v.number_as_f32();
    // Strings are parsed as f32 text; any other kind, such as null or an object, yields none and
    // the caller rejects the entry.
    case json::Kind::String: return parse::text_f32(v.as_string());
    default: return std::nullopt;
  }
}

// `num_parallel_tree` of the gradient booster's "gbtree_model_param": 1
// when absent.
std::uint64_t parallel_trees(const json::Value& model) {
  const json::Value* param = model.find("gbtree_model_param");
  if (param == nullptr || !param->is_object()) return 1;
  const json::Value* v = param->find("num_parallel_tree");
  if (v == nullptr) return 1;
  const std::optional<double> d = parse::scalar_f64(*v);
  // The count must be a finite whole number of at least 1: "4" or 4.0 give 4, while 0, 2.5 or a
  // non-numeric value raise an error.
  if (!d || !std::isfinite(*d) || !(*d >= 1.0) || std::trunc(*d) != *d) {
    throw model_format("invalid `num_parallel_tree`");
  }
  return *d >= TWO_POW_64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*d);
}

}  // namespace

// Called on both export and import, so a model with one of these objectives is refused in either
// direction.
void reject_extension_objective(std::string_view name) {
  if (obj::dist_family_from_objective(name) || name == "rank:xendcg") {
    throw model_format("objective `" + std::string(name) +
                       "` is a velmarind extension that XGBoost models cannot carry; save the model in the "
                       "native binary or JSON format");
  }
}

// ---------------------------------------------------------------------------
// Export

json::Value model_to_value(const BoostedModel& model) {
  // Only tree boosters with constant leaves are written; both checks run before any output is
  // built.
  if (model.linear) throw model_format("XGBoost model export does not support gblinear models");
  for (const tree::RegTree& t : model.trees()) {
    if (t.linear) {
      throw model_format(
          "XGBoost model export cannot represent linear-leaf trees (`linear_tree`); save the model in the native "
          "binary or JSON format");
    }
  }
  const std::string name = model.objective().name();
  reject_extension_objective(name);
  const std::shared_ptr<const obj::Loss> loss = export_loss(model, name);
  // Only the softmax objectives carry several classes in an XGBoost document; any other objective
  // with num_class above 1 is refused.
  if (model.num_class > 1 && !is_softmax(name)) {
    throw model_format("`num_class` " + std::to_string(model.num_class) + " with objective `" + name +
                       "` has no XGBoost equivalent; cannot export");
  }

  // n can be smaller than trees().size(); every count and array written below uses n, so later
  // trees are left out.
  const std::size_t n = model.effective_num_trees();
  const std::size_t per_iteration = model.trees_per_iteration();
  const bool vector_leaves = model.has_vector_leaves();
  json::Array trees;
  trees.reserve(n);
  std::vector<std::uint64_t> tree_info;
  tree_info.reserve(n);
  // XGBoost reads tree weights only for its "dart" booster, so weights other
  // than 1 are folded into the leaves (the f32 products) instead.
  const bool fold_weights = model.shrinkage || model.has_non_unit_tree_weights();
  for (std::size_t t = 0; t < n; ++t) {
    const tree::RegTree& source = model.trees()[t];
    // A copy is scaled so the model itself stays unchanged; when fold_weights is false each tree
    // goes out as stored.
    if (fold_weights) {
      tree::RegTree scaled = source;
      scaled.scale_leaves(model.tree_weight(t));
      trees.push_back(tree::tree_to_json(t, scaled, model.n_features));
    } else {
      trees.push_back(tree::tree_to_json(t, source, model.n_features));
    }
    // With vector leaves one tree serves every output, so each entry is group 0; otherwise the
    // entry names the output the tree feeds.
    tree_info.push_back(vector_leaves ? 0 : model.output_of_tree(t));
  }
  std::vector<std::uint64_t> indptr;
  // Iteration boundaries every per_iteration trees: n = 6 and per_iteration = 3 give [0, 3, 6]. A
  // per_iteration of 0 leaves the list empty.
  if (per_iteration > 0) {
    for (std::size_t i = 0; i <= n / per_iteration; ++i) indptr.push_back(i * per_iteration);
  }

  json::Value gbtree_param = empty_object();
  // Parameter values go out as decimal strings rather than JSON numbers.
  gbtree_param.set("num_parallel_tree", text(std::to_string(model.num_parallel_tree)));
  gbtree_param.set("num_trees", text(std::to_string(n)));
  json::Value gb_model = empty_object();
  gb_model.set("gbtree_model_param", std::move(gbtree_param));
  gb_model.set("iteration_indptr", integers(indptr));
  gb_model.set("tree_info", integers(tree_info));
  gb_model.set("trees", json::Value::from_array(std::move(trees)));
  json::Value booster = empty_object();
  booster.set("model", std::move(gb_model));
  booster.set("name", text("gbtree"));

  json::Value learner_param = empty_object();
  // The stored margins are turned into the document's base-score form through the loss; see
  // format_base_score.
  learner_param.set("base_score", text(objective::format_base_score(model.base_score, *loss)));
  learner_param.set("boost_from_average", text("0"));
  learner_param.set("num_class", text(std::to_string(model.num_class)));
  learner_param.set("num_feature", text(std::to_string(model.n_features)));
  // Softmax documents count targets (each holding a set of classes); every other objective counts
  // outputs.
  learner_param.set("num_target", text(std::to_string(is_softmax(name) ? model.n_targets : model.n_outputs)));

  json::Value learner = empty_object();
  learner.set("attributes", empty_object());
  learner.set("feature_names", empty_array());
  learner.set("feature_types", empty_array());
  learner.set("gradient_booster", std::move(booster));
  learner.set("learner_model_param", std::move(learner_param));
  learner.set("objective", objective::objective_to_json(model.objective(), model.max_delta_step()));

  json::Value document = empty_object();
  document.set("learner", std::move(learner));
  document.set("version", integers({3, 4, 2}));
  return document;
}

// ---------------------------------------------------------------------------
// Import

TreeOrder iteration_tree_order(const json::Value& model, std::size_t n, std::size_t g) {
  // "tree_info" is required and must hold, for each of the n trees, a group below g; it alone
  // decides which output a tree feeds.
  if (model.find("tree_info") == nullptr) throw missing("tree_info");
  const std::vector<std::uint64_t> groups = parse::strict_nonnegative_integer_array(model, "tree_info");
  if (groups.size() != n) {
    throw model_format("`tree_info` has " + std::to_string(groups.size()) + " entries for " + std::to_string(n) +
                       " trees");
  }
  for (std::uint64_t group : groups) {
    if (group >= g) {
      throw model_format("`tree_info` group " + std::to_string(group) + " out of range for " + std::to_string(g) +
                         " outputs");
    }
  }
  // num_parallel_tree is used only when "iteration_indptr" is absent and for the empty-model
  // result; a present indptr decides the layout otherwise.
  const std::uint64_t p = parallel_trees(model);

  std::vector<std::uint64_t> pointers;
  if (model.find("iteration_indptr") != nullptr) {
    pointers = parse::strict_nonnegative_integer_array(model, "iteration_indptr");
    // A given indptr must start at 0, end at n and never decrease; equal neighbours describe empty
    // iterations, which are refused below.
    bool monotonic = !pointers.empty() && pointers.front() == 0 && pointers.back() == n;
    for (std::size_t i = 1; monotonic && i < pointers.size(); ++i) monotonic = pointers[i - 1] <= pointers[i];
    if (!monotonic) {
      throw model_format("`iteration_indptr` must run monotonically from 0 to the number of trees");
    }
  } else {
    // Without indptr, each iteration is assumed to hold num_parallel_tree × g trees: p = 2, g = 3
    // and n = 12 give pointers [0, 6, 12].
    std::uint64_t k = 0;
    if (__builtin_mul_overflow(p, static_cast<std::uint64_t>(g), &k)) {
      throw model_format("trees per iteration overflow");
    }
    if (n % k != 0) {
      throw model_format(std::to_string(n) + " trees do not form whole iterations of " + std::to_string(k) +
                         " (num_parallel_tree × outputs)");
    }
    pointers.reserve(n / k + 1);
    for (std::uint64_t at = 0; at <= n; at += k) pointers.push_back(at);
  }

  // With no trees, only a pointer list of at most one entry is accepted, and the parsed parallel
  // count is returned.
  if (n == 0) {
    if (pointers.size() <= 1) return TreeOrder{{}, static_cast<std::size_t>(p)};
    throw model_format("`iteration_indptr` contains an empty iteration");
  }
  // Every output needs at least one tree per iteration, so fewer trees than groups cannot form
  // even one iteration.
  if (g > n) {
    throw model_format(std::to_string(n) + " trees cannot hold one iteration of " + std::to_string(g) + " outputs");
  }

  TreeOrder out;
  out.order.reserve(n);
  // Each iteration's trees are sorted into one bucket per group, keeping document order inside a
  // bucket, and then appended group by group.
  std::vector<std::vector<std::size_t>> buckets(g);
  std::optional<std::size_t> common;
  for (std::size_t i = 0; i + 1 < pointers.size(); ++i) {
    for (auto& b : buckets) b.clear();
    for (std::uint64_t t = pointers[i]; t < pointers[i + 1]; ++t) {
      buckets[static_cast<std::size_t>(groups[t])].push_back(static_cast<std::size_t>(t));
    }
    // The first iteration's group-0 count becomes the required count for every bucket of every
    // iteration. Example: groups [1, 0, 0, 1] in one iteration give buckets {1, 2} and {0, 3},
    // order [1, 2, 0, 3] and trees_per_group 2.
    const std::size_t count = common.value_or(buckets[0].size());
    for (const auto& b : buckets) {
      if (b.size() != count) {
        throw model_format("iteration " + std::to_string(i) +
                           ": outputs have unequal or varying tree counts; layout is not representable");
      }
    }
    common = count;
    for (const auto& b : buckets) out.order.insert(out.order.end(), b.begin(), b.end());
  }
  // A common count of zero means the iterations held no trees, which is refused.
  if (common.value_or(0) == 0) throw model_format("`iteration_indptr` contains an empty iteration");
  out.trees_per_group = *common;
  return out;
}

// Reads the document in numbered steps; any missing block or ill-typed member raises a
// model-format error before the model is assembled.
BoostedModel model_from_value(const json::Value& document) {
  // 1-3: the learner, its gradient booster and the model parameters.
  const json::Value* learner = document.find("learner");
  if (learner == nullptr) throw missing("learner");
  const json::Value* booster = learner->find("gradient_booster");
  if (booster == nullptr) throw missing("gradient_booster");
  // A missing booster name is accepted; a present one must be the string "gbtree".
  if (const json::Value* booster_name = booster->find("name")) {
    if (!booster_name->is_string()) throw model_format("invalid `name` " + parse::compact(*booster_name));
    if (booster_name->as_string() != "gbtree") {
      throw model_format("unsupported gradient_booster `" + booster_name->as_string() +
                         "`: only `gbtree` is supported");
    }
  }
  const json::Value* gb_model = booster->find("model");
  if (gb_model == nullptr) throw missing("model");
  const json::Value* learner_param = learner->find("learner_model_param");
  if (learner_param == nullptr) throw missing("learner_model_param");

  // 4: sizes.
  const json::Value* num_feature_value = learner_param->find("num_feature");
  const std::optional<std::uint64_t> num_feature =
      num_feature_value == nullptr ? std::nullopt : parse::scalar_count(*num_feature_value);
  // num_feature is required, while num_class defaults to 0 and num_target to 1 when absent.
  if (!num_feature) throw model_format("missing/invalid `num_feature`");
  const std::uint64_t num_class = parse::count_param(*learner_param, "num_class", 0);
  const std::uint64_t num_target = parse::count_param(*learner_param, "num_target", 1);

  // 5-8: the objective and its loss.
  const json::Value* objective_value = learner->find("objective");
  if (objective_value != nullptr && !objective_value->is_object()) {
    throw model_format("`objective` is not an object: " + parse::compact(*objective_value));
  }
  // Without an objective block, or without a name in it, the objective defaults to
  // reg:squarederror.
  std::string name = "reg:squarederror";
  if (objective_value != nullptr) {
    if (const json::Value* v = objective_value->find("name")) {
      if (!v->is_string()) throw model_format("invalid `name` " + parse::compact(*v));
      name = v->as_string();
    }
  }
  reject_extension_objective(name);
  const StoredObjectiveParams params = objective::objective_params_from_json(name, objective_value);
  ModelObjective model_objective = ModelObjective::from_stored(name, params, static_cast<std::size_t>(num_class));
  // "num_target" counts targets, except where the outputs are classes or
  // levels of one target.
  const bool one_target = is_softmax(name) || name == "reg:quantileerror" || name == "reg:expectileerror";
  // A num_target of 0 is read as one target.
  const std::size_t n_targets = one_target ? 1 : static_cast<std::size_t>(std::max<std::uint64_t>(num_target, 1));
  const std::shared_ptr<const objective::Loss> loss =
      objective::build_objective(model_objective, n_targets, params.max_delta_step);

  // 9: outputs.
  const std::uint64_t target_outputs = std::max<std::uint64_t>(num_target, 1);
  std::size_t n_outputs = 0;
  // When a loss exists, it fixes the output count, and outside multi-class num_target must agree
  // with it: num_target 3 against a one-output loss is refused. Without a loss, num_class above 1
  // gives the count, and num_target gives it otherwise.
  if (loss) {
    n_outputs = loss->n_outputs();
    if (num_class <= 1 && target_outputs != n_outputs) {
      throw model_format("`num_target` " + std::to_string(num_target) + " does not match the " +
                         std::to_string(n_outputs) + " outputs of objective `" + name + "`");
    }
  } else {
    n_outputs = static_cast<std::size_t>(num_class > 1 ? num_class : target_outputs);
  }

  // 10-12: the trees in model order.
  const json::Value* trees_value = gb_model->find("trees");
  if (trees_value == nullptr || !trees_value->is_array()) throw model_format("missing `model.trees` array");
  const json::Array& doc_trees = trees_value->as_array();
  bool vector_leaves = false;
  // Only the first tree's size_leaf_vector is inspected; a width above 1 marks vector leaves, and
  // all trees are then ordered as a single group.
  if (!doc_trees.empty()) {
    const json::Value* param = doc_trees[0].find("tree_param");
    const json::Value* size = param == nullptr ? nullptr : param->find("size_leaf_vector");
    const std::optional<double> width = size == nullptr ? std::nullopt : parse::scalar_f64(*size);
    vector_leaves = width && *width > 1.0;
  }
  const TreeOrder order = iteration_tree_order(*gb_model, doc_trees.size(), vector_leaves ? 1 : n_outputs);
  std::vector<tree::RegTree> trees;
  trees.reserve(order.order.size());
  for (std::size_t index : order.order) {
    try {
      // Trees are read in model order; an error names the tree by its document index.
      trees.push_back(tree::tree_from_json(doc_trees[index], n_outputs));
    } catch (const VelmarindError& e) {
      throw model_format("tree " + std::to_string(index) + ": " + inner_text(e));
    }
  }

  // 13: tree weights.
  TreeWeights weights = TreeWeights::unit();
  if (const json::Value* drop = gb_model->find("weight_drop")) {
    if (!drop->is_array()) throw model_format("`weight_drop` is not an array");
    const json::Array& entries = drop->as_array();
    if (!entries.empty()) {
      // An empty "weight_drop" means unit weights. A non-empty one needs one entry per document
      // tree and is reordered like the trees, so each weight stays with its tree.
      if (entries.size() != doc_trees.size()) {
        throw model_format("`weight_drop` has " + std::to_string(entries.size()) + " entries for " +
                           std::to_string(doc_trees.size()) + " trees");
      }
      std::vector<float> per_tree;
      per_tree.reserve(order.order.size());
      for (std::size_t index : order.order) {
        const std::optional<float> w = weight_entry(entries[index]);
        if (!w) throw model_format("`weight_drop` contains a non-numeric entry");
        per_tree.push_back(*w);
      }
      weights = TreeWeights::of(std::move(per_tree));
    }
  }

  // 14: intercepts.
  const json::Value* base_score = learner_param->find("base_score");
  if (base_score == nullptr || !base_score->is_string()) throw model_format("missing/invalid `base_score`");
  // A string is required; parse_base_score expands it to n_outputs values and converts them to
  // margins.
  std::vector<float> base_scores = objective::parse_base_score(base_score->as_string(), loss.get(), n_outputs);

  // 15: the model.
  BoostedModel model;
  model.trees_mut() = std::move(trees);
  model.base_score = std::move(base_scores);
  model.tree_weights = std::move(weights);
  model.set_objective(std::move(model_objective), params.max_delta_step);
  model.num_class = static_cast<std::size_t>(num_class);
  model.n_outputs = n_outputs;
  model.n_targets = n_targets;
  model.n_features = static_cast<std::size_t>(*num_feature);
  // The per-group tree count found by iteration_tree_order becomes num_parallel_tree.
  model.num_parallel_tree = order.trees_per_group;
  // Structural validation runs last, and its errors pass through unchanged.
  model.validate_structure();
  return model;
}

// ---------------------------------------------------------------------------
// Typed arrays

std::optional<ubjson::ElementType> xgboost_typed_array(std::string_view key, const json::Value& object) {
  using T = ubjson::ElementType;
  // Per-node float arrays are typed f32.
  if (key == "split_conditions" || key == "base_weights" || key == "loss_changes" || key == "leaf_weights" ||
      key == "sum_hessian" || key == "weights") {
    return T::F32;
  }
  // Node links, offsets and category arrays are typed i32.
  if (key == "left_children" || key == "right_children" || key == "parents" || key == "categories" ||
      key == "categories_nodes" || key == "sorted_idx" || key == "offsets" || key == "feature_segments") {
    return T::I32;
  }
  if (key == "split_indices") {
    const json::Value* param = object.find("tree_param");
    const json::Value* features = param == nullptr ? nullptr : param->find("num_feature");
    const std::optional<double> n = features == nullptr ? std::nullopt : parse::scalar_f64(*features);
    // Split feature indices are i32 unless tree_param's num_feature exceeds 2147483647, the i32
    // maximum.
    return n && *n > 2147483647.0 ? T::I64 : T::I32;
  }
  if (key == "categories_segments" || key == "categories_sizes") return T::I64;
  if (key == "default_left" || key == "split_type") return T::U8;
  if (key == "values") {
    // A "values" array next to "offsets" is typed i8.
    if (object.find("offsets") != nullptr) return T::I8;
    const json::Value* type = object.find("type");
    // Otherwise, an unsigned "type" from 7 to 16 picks the element type from BY_TYPE at index type
    // − 7; any other type leaves "values" untyped.
    if (type != nullptr && type->kind() == json::Kind::U64 && type->as_u64() >= 7 && type->as_u64() <= 16) {
      static constexpr T BY_TYPE[] = {T::F32, T::F64, T::I8, T::U8, T::I16, T::I16, T::I32, T::I32, T::I64, T::I64};
      return BY_TYPE[type->as_u64() - 7];
    }
  }
  // Every other key stays a plain array.
  return std::nullopt;
}

}  // namespace velmarind::model::xgboost::document
