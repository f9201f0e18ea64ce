/*
 * Reads and writes a boosted model as one JSON object with fixed keys. Writing walks the model
 * directly: `serialize` emits every key in the order of `MODEL_FIELDS`, writing null for each
 * absent optional record. Reading has two stages. `UncheckedBoostedModel::read` and its helper
 * readers drive a `RecordReader` over a field table and check JSON types only. Then `assemble`
 * rebuilds the objective from its name and the completed parameters and converts the trees, and
 * `try_from` adds structural validation. `deserialize` wraps that chain for embedded models and
 * turns a conversion failure into a JSON error at the end of the value; `decode` lets such
 * failures pass unchanged.
 */
#include "model/native_json.h"

#include <array>
#include <string_view>
#include <utility>

#include "config/objective_params.h"
#include "error/error.h"
#include "json/reader.h"
#include "json/record.h"

namespace velmarind::model::native_json {

namespace {

using json::Field;
using json::RecordReader;

// The position of each entry is the `m->index` that `UncheckedBoostedModel::read` switches on, so
// reordering or inserting here means renumbering that switch; "ebm" is last because it is reached
// through `default`. The entries marked `false` are exactly the keys the header says a document
// may omit.
constexpr std::array<Field, 15> MODEL_FIELDS = {{
    {"trees"},
    {"base_score"},
    {"objective"},
    {"objective_params", false},
    {"num_class"},
    {"n_outputs"},
    {"n_targets"},
    {"n_features"},
    {"best_iteration", false},
    {"tree_weights"},
    {"num_parallel_tree"},
    {"linear"},
    {"shrinkage", false},
    {"boulevard", false},
    {"ebm", false},
}};

// Every parameter is marked `false`, so any subset may appear. `read_params` maps indices 0 to 10
// explicitly and sends everything else to "distribution" through `default`, so a new key must go
// before it or get its own case.
constexpr std::array<Field, 12> PARAM_FIELDS = {{
    {"scale_pos_weight", false},
    {"max_delta_step", false},
    {"tweedie_variance_power", false},
    {"huber_slope", false},
    {"lambdarank_num_pair_per_sample", false},
    {"quantile_alpha", false},
    {"expectile_alpha", false},
    {"aft_loss_distribution", false},
    {"aft_loss_distribution_scale", false},
    {"dist_gradient", false},
    {"dist_split_direction", false},
    {"distribution", false},
}};

// `read_linear_model` treats index 0 as weights and any other index as bias, so these two entries
// must keep this order.
constexpr std::array<Field, 2> LINEAR_FIELDS = {{{"weights"}, {"bias"}}};
// As with the linear record, index 0 is the f64 factors and any other index the f32 base score.
constexpr std::array<Field, 2> SHRINKAGE_FIELDS = {{{"factors"}, {"base_score"}}};
// Index 6, "intercept_from_labels", is handled by the `default` branch of `read_boulevard`.
constexpr std::array<Field, 7> BOULEVARD_FIELDS = {{
    {"dropout"},
    {"learning_rate"},
    {"subsample"},
    {"reg_lambda"},
    {"truncation"},
    {"seed"},
    {"intercept_from_labels"},
}};
// Index 3, "boulevard", is the `default` branch of `read_ebm` and may be null.
constexpr std::array<Field, 4> EBM_FIELDS = {{{"terms"}, {"tree_terms"}, {"term_means"}, {"boulevard"}}};
// `read_ebm_boulevard` reads every member as f64 and routes indices 0 and 1 explicitly, with the
// rest going to `reg_lambda`.
constexpr std::array<Field, 3> EBM_BOULEVARD_FIELDS = {{{"learning_rate"}, {"subsample"}, {"reg_lambda"}}};

// The family names of this form (not the objective names).
constexpr std::array<std::string_view, 5> FAMILY_NAMES = {"normal", "log_normal", "gamma", "poisson",
                                                          "negative_binomial"};

// Appends the parts in order into one string; `assemble` uses it to build its error message.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// --- writing -------------------------------------------------------------

void write_u32s(json::Writer& w, std::span<const std::uint32_t> values) {
  w.begin_array();
  for (std::uint32_t v : values) w.value(v);
  w.end_array();
}

// Both helpers write through the writer's bulk array calls, using the span's pointer and length;
// an empty span yields `[]`.
void write_f32s(json::Writer& w, std::span<const float> values) { w.array_f32(values.data(), values.size()); }
void write_f64s(json::Writer& w, std::span<const double> values) { w.array_f64(values.data(), values.size()); }

// Writes all twelve parameter keys in `PARAM_FIELDS` order, with enumerations written as their
// names, so `read_params` can read back everything this writes.
void write_params(json::Writer& w, const StoredObjectiveParams& p) {
  w.begin_object();
  w.key("scale_pos_weight");
  w.value(p.scale_pos_weight);
  w.key("max_delta_step");
  w.value(p.max_delta_step);
  w.key("tweedie_variance_power");
  w.value(p.tweedie_variance_power);
  w.key("huber_slope");
  w.value(p.huber_slope);
  w.key("lambdarank_num_pair_per_sample");
  w.value(p.lambdarank_num_pair_per_sample);
  w.key("quantile_alpha");
  write_f64s(w, p.quantile_alpha);
  w.key("expectile_alpha");
  write_f64s(w, p.expectile_alpha);
  w.key("aft_loss_distribution");
  w.value(objective::name(p.aft_loss_distribution));
  w.key("aft_loss_distribution_scale");
  w.value(p.aft_loss_distribution_scale);
  w.key("dist_gradient");
  w.value(objective::name(p.dist_gradient));
  w.key("dist_split_direction");
  w.value(objective::name(p.dist_split_direction));
  w.key("distribution");
  if (p.distribution) {
    // Indexes `FAMILY_NAMES` by the enumerator's underlying value, so that array must list the
    // `DistFamily` enumerators in declaration order. Null stands for "no family", which
    // `read_params` keeps distinct from an absent key.
    w.value(FAMILY_NAMES[static_cast<std::size_t>(*p.distribution)]);
  } else {
    w.null();
  }
  w.end_object();
}

// A missing truncation is written as null, which `truncation_from_json` reads back as none.
void write_boulevard(json::Writer& w, const BoulevardInfo& b) {
  w.begin_object();
  w.key("dropout");
  w.value(b.dropout);
  w.key("learning_rate");
  w.value(b.learning_rate);
  w.key("subsample");
  w.value(b.subsample);
  w.key("reg_lambda");
  w.value(b.reg_lambda);
  w.key("truncation");
  if (b.truncation) {
    w.value(*b.truncation);
  } else {
    w.null();
  }
  w.key("seed");
  w.value(b.seed);
  w.key("intercept_from_labels");
  w.value(b.intercept_from_labels);
  w.end_object();
}

// `terms` becomes an array of u32 arrays, one per term. The nested Boulevard record carries only
// the three fields `EBM_BOULEVARD_FIELDS` names.
void write_ebm(json::Writer& w, const EbmInfo& e) {
  w.begin_object();
  w.key("terms");
  w.begin_array();
  for (const auto& term : e.terms) write_u32s(w, term);
  w.end_array();
  w.key("tree_terms");
  write_u32s(w, e.tree_terms);
  w.key("term_means");
  write_f64s(w, e.term_means);
  w.key("boulevard");
  if (e.boulevard) {
    w.begin_object();
    w.key("learning_rate");
    w.value(e.boulevard->learning_rate);
    w.key("subsample");
    w.value(e.boulevard->subsample);
    w.key("reg_lambda");
    w.value(e.boulevard->reg_lambda);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// --- reading -------------------------------------------------------------

// An enumeration value: its name as a string, or a map whose one key is the
// name with a null value; anything else is no value of an enumeration.
template <class E, std::size_t N>
E read_enum(const json::Value& v, const std::array<std::string_view, N>& words) {
  // Rejects numbers, booleans, arrays and null before `read_variant` runs, so a wrong JSON type
  // reports "expected value" at the value's own position.
  if (!v.is_string() && !v.is_object()) json::custom("expected value", v.position());
  return static_cast<E>(json::read_variant(v, words));
}

// Each key found overwrites its optional and each key not found stays empty. This lets `complete`
// tell the two apart and fill only the gaps from the objective's defaults.
PartialStoredObjectiveParams read_params(const json::Value& v) {
  PartialStoredObjectiveParams p;
  RecordReader r(v, "PartialStoredObjectiveParams", PARAM_FIELDS);
  while (auto m = r.next()) {
    const json::Value& x = *m->value;
    switch (m->index) {
      case 0: p.scale_pos_weight = json::read_f64(x); break;
      case 1: p.max_delta_step = json::read_f64(x); break;
      case 2: p.tweedie_variance_power = json::read_f64(x); break;
      case 3: p.huber_slope = json::read_f64(x); break;
      case 4: p.lambdarank_num_pair_per_sample = json::read_usize(x); break;
      case 5: p.quantile_alpha = json::read_f64_array(x); break;
      case 6: p.expectile_alpha = json::read_f64_array(x); break;
      case 7:
        p.aft_loss_distribution = read_enum<objective::AftDistribution>(x, objective::AFT_DISTRIBUTION_NAMES);
        break;
      case 8: p.aft_loss_distribution_scale = json::read_f64(x); break;
      case 9: p.dist_gradient = read_enum<objective::DistGradient>(x, objective::DIST_GRADIENT_NAMES); break;
      case 10:
        p.dist_split_direction = read_enum<objective::DistSplitDirection>(x, objective::DIST_SPLIT_DIRECTION_NAMES);
        break;
      default:
        if (x.is_null()) {
          // The nested optional records "present as null". `complete` then copies that null over
          // the family the name would imply, which lets `from_stored` reject a document whose null
          // distribution disagrees with its objective.
          p.distribution.emplace(std::nullopt);
        } else {
          p.distribution.emplace(read_enum<objective::DistFamily>(x, FAMILY_NAMES));
        }
        break;
    }
  }
  r.finish();
  return p;
}

LinearModel read_linear_model(const json::Value& v) {
  LinearModel lm;
  RecordReader r(v, "LinearModel", LINEAR_FIELDS);
  while (auto m = r.next()) {
    if (m->index == 0) {
      lm.weights = json::read_f32_array(*m->value);
    } else {
      lm.bias = json::read_f32_array(*m->value);
    }
  }
  r.finish();
  return lm;
}

Shrinkage read_shrinkage(const json::Value& v) {
  Shrinkage s;
  RecordReader r(v, "Shrinkage", SHRINKAGE_FIELDS);
  while (auto m = r.next()) {
    if (m->index == 0) {
      s.factors = json::read_f64_array(*m->value);
    } else {
      s.base_score = json::read_f32_array(*m->value);
    }
  }
  r.finish();
  return s;
}

BoulevardInfo read_boulevard(const json::Value& v) {
  BoulevardInfo b;
  RecordReader r(v, "BoulevardInfo", BOULEVARD_FIELDS);
  while (auto m = r.next()) {
    const json::Value& x = *m->value;
    switch (m->index) {
      case 0: b.dropout = json::read_f64(x); break;
      case 1: b.learning_rate = json::read_f64(x); break;
      case 2: b.subsample = json::read_f64(x); break;
      case 3: b.reg_lambda = json::read_f64(x); break;
      // Goes through `truncation_from_json`, so a stored 0 reads back as no truncation, the same
      // as null.
      case 4: b.truncation = truncation_from_json(x); break;
      case 5: b.seed = json::read_u64(x); break;
      default: b.intercept_from_labels = json::read_bool(x); break;
    }
  }
  r.finish();
  return b;
}

EbmBoulevard read_ebm_boulevard(const json::Value& v) {
  EbmBoulevard b;
  RecordReader r(v, "EbmBoulevard", EBM_BOULEVARD_FIELDS);
  while (auto m = r.next()) {
    // The value is read as f64 before the switch, so a non-number fails whichever key it belongs
    // to.
    const double x = json::read_f64(*m->value);
    switch (m->index) {
      case 0: b.learning_rate = x; break;
      case 1: b.subsample = x; break;
      default: b.reg_lambda = x; break;
    }
  }
  r.finish();
  return b;
}

EbmInfo read_ebm(const json::Value& v) {
  EbmInfo e;
  RecordReader r(v, "EbmInfo", EBM_FIELDS);
  while (auto m = r.next()) {
    const json::Value& x = *m->value;
    switch (m->index) {
      case 0: {
        const json::Array& terms = json::expect_array(x);
        // Clearing first means a later value replaces the earlier one instead of appending to it.
        e.terms.clear();
        e.terms.reserve(terms.size());
        for (const json::Value& term : terms) e.terms.push_back(json::read_u32_array(term));
        break;
      }
      case 1: e.tree_terms = json::read_u32_array(x); break;
      case 2: e.term_means = json::read_f64_array(x); break;
      default:
        if (x.is_null()) {
          e.boulevard.reset();
        } else {
          e.boulevard = read_ebm_boulevard(x);
        }
        break;
    }
  }
  r.finish();
  return e;
}

}  // namespace

// Starts from the defaults of `name` and overlays each parameter the document held. For example,
// for "count:poisson" with no stored `max_delta_step` the result is 0.7, and a stored 0.2 gives
// 0.2. `distribution` is copied whenever present, including a present null.
StoredObjectiveParams PartialStoredObjectiveParams::complete(std::string_view name) const {
  StoredObjectiveParams p = StoredObjectiveParams::defaults_for(name);
  if (scale_pos_weight) p.scale_pos_weight = *scale_pos_weight;
  if (max_delta_step) p.max_delta_step = *max_delta_step;
  if (tweedie_variance_power) p.tweedie_variance_power = *tweedie_variance_power;
  if (huber_slope) p.huber_slope = *huber_slope;
  if (lambdarank_num_pair_per_sample) p.lambdarank_num_pair_per_sample = *lambdarank_num_pair_per_sample;
  if (quantile_alpha) p.quantile_alpha = *quantile_alpha;
  if (expectile_alpha) p.expectile_alpha = *expectile_alpha;
  if (aft_loss_distribution) p.aft_loss_distribution = *aft_loss_distribution;
  if (aft_loss_distribution_scale) p.aft_loss_distribution_scale = *aft_loss_distribution_scale;
  if (dist_gradient) p.dist_gradient = *dist_gradient;
  if (dist_split_direction) p.dist_split_direction = *dist_split_direction;
  if (distribution) p.distribution = *distribution;
  return p;
}

// Members may come in any order. Optional keys the document lacks keep the struct's defaults:
// empty optionals, and `objective_params` entirely absent, so `complete` fills them later.
UncheckedBoostedModel UncheckedBoostedModel::read(const json::Value& v) {
  UncheckedBoostedModel u;
  RecordReader r(v, "UncheckedBoostedModel", MODEL_FIELDS);
  while (auto m = r.next()) {
    const json::Value& x = *m->value;
    switch (m->index) {
      case 0: {
        const json::Array& trees = json::expect_array(x);
        u.trees.clear();
        u.trees.reserve(trees.size());
        // Each element is read as an unchecked tree; the conversion to a checked tree waits for
        // `assemble`.
        for (const json::Value& t : trees) u.trees.push_back(tree::UncheckedRegTree::read(t));
        break;
      }
      case 1: u.base_score = json::read_f32_array(x); break;
      case 2: u.objective = json::read_string(x); break;
      case 3: u.objective_params = read_params(x); break;
      case 4: u.num_class = json::read_usize(x); break;
      case 5: u.n_outputs = json::read_usize(x); break;
      case 6: u.n_targets = json::read_usize(x); break;
      case 7: u.n_features = json::read_usize(x); break;
      case 8:
        if (x.is_null()) {
          u.best_iteration.reset();
        } else {
          u.best_iteration = json::read_usize(x);
        }
        break;
      case 9: u.tree_weights = json::read_f32_array(x); break;
      case 10: u.num_parallel_tree = json::read_usize(x); break;
      case 11:
        if (x.is_null()) {
          u.linear.reset();
        } else {
          u.linear = read_linear_model(x);
        }
        break;
      case 12:
        if (x.is_null()) {
          u.shrinkage.reset();
        } else {
          u.shrinkage = read_shrinkage(x);
        }
        break;
      case 13:
        if (x.is_null()) {
          u.boulevard.reset();
        } else {
          u.boulevard = read_boulevard(x);
        }
        break;
      default:
        if (x.is_null()) {
          u.ebm.reset();
        } else {
          u.ebm = read_ebm(x);
        }
        break;
    }
  }
  r.finish();
  return u;
}

// Writes every key in `MODEL_FIELDS` order. The parameters come from `StoredObjectiveParams::of`,
// so a custom objective stores defaults plus the model's `max_delta_step` and the family implied
// by its name.
void serialize(const BoostedModel& model, json::Writer& w) {
  w.begin_object();
  w.key("trees");
  w.begin_array();
  for (const tree::RegTree& t : model.trees()) tree::write_json(w, t);
  w.end_array();
  w.key("base_score");
  write_f32s(w, model.base_score);
  w.key("objective");
  w.value(model.objective().name());
  w.key("objective_params");
  write_params(w, StoredObjectiveParams::of(model.objective(), model.max_delta_step()));
  w.key("num_class");
  w.value(model.num_class);
  w.key("n_outputs");
  w.value(model.n_outputs);
  w.key("n_targets");
  w.value(model.n_targets);
  w.key("n_features");
  w.value(model.n_features);
  w.key("best_iteration");
  if (model.best_iteration) {
    w.value(*model.best_iteration);
  } else {
    w.null();
  }
  w.key("tree_weights");
  // Unit weights are written as `[]`, and `assemble` maps an empty array back to
  // `TreeWeights::unit()`. An explicit empty per-tree list would therefore also read back as unit
  // weights.
  if (model.tree_weights.per_tree) {
    write_f32s(w, *model.tree_weights.per_tree);
  } else {
    write_f32s(w, {});
  }
  w.key("num_parallel_tree");
  w.value(model.num_parallel_tree);
  w.key("linear");
  if (model.linear) {
    w.begin_object();
    w.key("weights");
    write_f32s(w, model.linear->weights);
    w.key("bias");
    write_f32s(w, model.linear->bias);
    w.end_object();
  } else {
    w.null();
  }
  w.key("shrinkage");
  if (model.shrinkage) {
    w.begin_object();
    w.key("factors");
    write_f64s(w, model.shrinkage->factors);
    w.key("base_score");
    write_f32s(w, model.shrinkage->base_score);
    w.end_object();
  } else {
    w.null();
  }
  w.key("boulevard");
  if (model.boulevard) {
    write_boulevard(w, *model.boulevard);
  } else {
    w.null();
  }
  w.key("ebm");
  if (model.ebm) {
    write_ebm(w, *model.ebm);
  } else {
    w.null();
  }
  w.end_object();
}

// Emits a key first, so the writer must already be inside an object.
void serialize_models(std::span<const BoostedModel> models, json::Writer& w) {
  w.key("models");
  w.begin_array();
  for (const BoostedModel& m : models) serialize(m, w);
  w.end_array();
}

std::string to_document(const BoostedModel& model) {
  // Pretty-printed with a two-space indent.
  json::Writer w = json::Writer::pretty(2);
  serialize(model, w);
  return w.take();
}

BoostedModel assemble(UncheckedBoostedModel u) {
  // A model with two or more outputs needs every tree to state its leaf-vector size. For example,
  // a 3-output model whose tree 4 lacks it fails with "tree 4 of a 3-output model does not state
  // size_leaf_vector", before the objective is built.
  if (u.n_outputs >= 2) {
    for (std::size_t t = 0; t < u.trees.size(); ++t) {
      if (!u.trees[t].size_leaf_vector) {
        throw model_format(cat({"tree ", std::to_string(t), " of a ", std::to_string(u.n_outputs),
                                "-output model does not state size_leaf_vector"}));
      }
    }
  }
  // Parameters are completed against the stored name before the objective is rebuilt, so absent
  // keys take that objective's defaults rather than the generic ones.
  const StoredObjectiveParams params = u.objective_params.complete(u.objective);
  ModelObjective objective = ModelObjective::from_stored(u.objective, params, u.num_class);

  std::vector<tree::RegTree> trees;
  trees.reserve(u.trees.size());
  // Moves each unchecked tree out of `u`, which is owned by value here.
  for (tree::UncheckedRegTree& t : u.trees) trees.push_back(std::move(t).into_unchecked());

  BoostedModel m;
  m.trees_mut() = std::move(trees);
  // `max_delta_step` goes to the model beside the objective; `from_stored` does not pass it into
  // the objective's parts.
  m.set_objective(std::move(objective), params.max_delta_step);
  m.base_score = std::move(u.base_score);
  m.num_class = u.num_class;
  m.n_outputs = u.n_outputs;
  m.n_targets = u.n_targets;
  m.n_features = u.n_features;
  m.best_iteration = u.best_iteration;
  // An empty weight list means unit weights; see the matching branch in `serialize`.
  m.tree_weights = u.tree_weights.empty() ? TreeWeights::unit() : TreeWeights::of(std::move(u.tree_weights));
  m.num_parallel_tree = u.num_parallel_tree;
  m.linear = std::move(u.linear);
  m.shrinkage = std::move(u.shrinkage);
  m.boulevard = std::move(u.boulevard);
  m.ebm = std::move(u.ebm);
  return m;
}

// Validation runs only after every field is set, since it checks the assembled model as a whole.
BoostedModel try_from(UncheckedBoostedModel record) {
  BoostedModel m = assemble(std::move(record));
  m.validate_structure();
  return m;
}

// Failures while reading the record come from the JSON layer with their own position and pass
// through. Only failures of `try_from` are caught and re-raised at the end of `v`.
BoostedModel deserialize(const json::Value& v) {
  UncheckedBoostedModel record = UncheckedBoostedModel::read(v);
  try {
    return try_from(std::move(record));
  } catch (const VelmarindError& e) {
    throw json::error_at(e.display(), v.end_position());
  }
}

// The elements are converted in order, and the first failing element ends the whole list with its
// error.
std::vector<BoostedModel> deserialize_list(const json::Value& v) {
  const json::Array& items = json::expect_array(v);
  std::vector<BoostedModel> models;
  models.reserve(items.size());
  for (const json::Value& item : items) models.push_back(deserialize(item));
  return models;
}

// Both null and any number comparing equal to zero, including -0.0, mean no truncation. For
// example, 0.5 gives 0.5 and 0 gives none.
std::optional<double> truncation_from_json(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  const double t = json::read_f64(v);
  if (t == 0.0) return std::nullopt;
  return t;
}

BoostedModel decode(ByteView bytes) {
  // The bytes are viewed as characters without a copy; `json::parse` is the step that rejects
  // malformed text.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const json::Value document = json::parse(text);
  // Unlike `deserialize`, conversion failures from `try_from` are not wrapped in a JSON error.
  return try_from(UncheckedBoostedModel::read(document));
}

}  // namespace velmarind::model::native_json
