/*
 * Encodes a BoostedModel as named sections of flat little-endian arrays and decodes it back, for a
 * single native file and for several models packed into another container. Writing goes through
 * `sections`, which first refuses a model whose counts would not fit the u32 fields, then emits
 * the model records, the optional linear, shrinkage, Boulevard and EBM groups, the objective
 * parameters, and the trees column by column. Reading parses the section table against the known
 * names and builds the objective first, from its name, the stored parameters and the class count.
 * It then rebuilds the trees by slicing each column with the per-tree counts, and reads the
 * optional groups last. `read` returns the model unvalidated; `decode` and `read_models` add
 * `validate_structure`.
 */
#include "model/native.h"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "config/objective_params.h"
#include "error/error.h"

namespace velmarind::model {

namespace {

// Every known section, in the order of the format's table: the model
// records, the trees, the Boulevard and EBM groups (whose readers report the
// first present member of a group in this order), then the objective
// parameters.
constexpr std::array<std::string_view, 58> NAMES = {
    "model.objective",
    "model.writer",
    "model.base_score",
    "model.num_class",
    "model.n_outputs",
    "model.n_targets",
    "model.n_features",
    "model.best_iteration",
    "model.tree_weights",
    "model.num_parallel_tree",
    "shrinkage.factors",
    "shrinkage.base_score",
    "gblinear.weights",
    "gblinear.bias",
    "tree.node_count",
    "node.split_feature",
    "node.split_cond",
    "node.left",
    "node.right",
    "node.leaf_value",
    "node.sum_hess",
    "node.split_gain",
    "node.cat_begin",
    "node.cat_end",
    "node.flags",
    "tree.category_count",
    "tree.categories",
    "tree.size_leaf_vector",
    "tree.leaf_vectors",
    "tree.has_linear",
    "leaf_linear.offsets",
    "leaf_linear.intercepts",
    "leaf_linear.features",
    "leaf_linear.coeffs",
    "boulevard.dropout",
    "boulevard.learning_rate",
    "boulevard.subsample",
    "boulevard.reg_lambda",
    "boulevard.truncation",
    "boulevard.seed",
    "boulevard.intercept_from_labels",
    "ebm.term_sizes",
    "ebm.term_features",
    "ebm.tree_terms",
    "ebm.term_means",
    "ebm.boulevard",
    "objective.scale_pos_weight",
    "objective.max_delta_step",
    "objective.tweedie_variance_power",
    "objective.huber_slope",
    "objective.lambdarank_num_pair_per_sample",
    "objective.quantile_alpha",
    "objective.expectile_alpha",
    "objective.aft_loss_distribution",
    "objective.aft_loss_distribution_scale",
    "objective.dist_gradient",
    "objective.dist_split_direction",
    "objective.distribution",
};

// The Boulevard group, its key section first.
constexpr std::array<std::string_view, 7> BOULEVARD = {
    "boulevard.dropout",
    "boulevard.learning_rate",
    "boulevard.subsample",
    "boulevard.reg_lambda",
    "boulevard.truncation",
    "boulevard.seed",
    "boulevard.intercept_from_labels",
};
// The EBM group, its key section first.
constexpr std::array<std::string_view, 5> EBM = {
    "ebm.term_sizes", "ebm.term_features", "ebm.tree_terms", "ebm.term_means", "ebm.boulevard",
};

// Every count stored as u32 (trees, nodes, categories, leaf vector sizes, EBM term sizes) must
// stay below this; `sections` checks against it before any narrowing cast.
constexpr std::uint64_t U32_LIMIT = std::uint64_t{1} << 32;

// Concatenates the pieces in order, to build the messages below without a formatting library.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

VelmarindError wrong_length(std::string_view name) {
  return model_format(cat({"section `", name, "` has the wrong length"}));
}

VelmarindError too_large() { return model_format("model is too large for the native format"); }

// The little-endian bytes of `values`, for the sections that `Writer::array`
// cannot write because they are optional.
template <class T>
Bytes le_bytes(std::span<const T> values) {
  Bytes out;
  // Reserves the exact size, since every value adds `sizeof(T)` bytes.
  out.reserve(values.size() * sizeof(T));
  for (T v : values) le::put<T>(out, v);
  return out;
}

// One node field over the nodes of every tree.
template <class T, class Field>
void node_array(sections::Writer& w, std::string_view name, const std::vector<tree::RegTree>& trees,
                std::size_t n_nodes, Field field) {
  // Walks trees in order and nodes in order within each tree, so the array lines up with
  // `tree.node_count`; `read_trees` splits it back by those counts.
  Bytes data;
  data.reserve(n_nodes * sizeof(T));
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& n : t.nodes) le::put<T>(data, field(n));
  }
  w.entry(name, true, std::move(data));
}

// One value per tree (the caller has checked that every value fits T).
template <class T, class Value>
std::vector<T> per_tree(const std::vector<tree::RegTree>& trees, Value value) {
  // The narrowing `static_cast` relies on `sections` having refused any value of 2^32 or more
  // beforehand.
  std::vector<T> out;
  out.reserve(trees.size());
  for (const tree::RegTree& t : trees) out.push_back(static_cast<T>(value(t)));
  return out;
}

// A stored value when its section is present, else the default.
double f64_or(const Sections& s, std::string_view name, double fallback) {
  // A missing section leaves the caller's default, so a file without a parameter reads as the
  // objective's own default.
  return s.has(name) ? s.f64(name) : fallback;
}
std::uint64_t u64_or(const Sections& s, std::string_view name, std::uint64_t fallback) {
  return s.has(name) ? s.u64(name) : fallback;
}
std::vector<double> f64s_or(const Sections& s, std::string_view name, std::vector<double> fallback) {
  return s.has(name) ? s.array<double>(name) : std::move(fallback);
}

// An enumeration stored as one of its names (`words` in variant order).
template <class E, std::size_t N>
E named_or(const Sections& s, std::string_view name, const std::array<std::string_view, N>& words, E fallback) {
  // The stored text must match one of `words` exactly; its index becomes the enum value, so
  // `words` must list the names in the enum's declaration order.
  if (!s.has(name)) return fallback;
  const std::string_view text = s.str(name);
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  // A present but unrecognised name is refused rather than falling back to the default.
  throw sections::unknown_value(name, text);
}

// Formats one byte as "0x" and two lowercase hex digits, high nibble first; for example 0x0c gives
// "0x0c".
std::string hex_byte(std::uint8_t b) {
  static constexpr char digits[] = "0123456789abcdef";
  return {'0', 'x', digits[b >> 4], digits[b & 15]};
}

}  // namespace

namespace native {

// A view of the whole table, in the order the record readers scan it.
const std::span<const std::string_view> SECTION_NAMES{NAMES};
// The twelve stored objective parameters end the list.
const std::span<const std::string_view> OBJECTIVE_SECTION_NAMES = SECTION_NAMES.last(12);

// A linear scan over the 58 names; `read` passes it to `Sections::parse` to tell known sections
// from unknown ones.
bool is_known_section(std::string_view name) noexcept {
  for (std::string_view known : NAMES) {
    if (known == name) return true;
  }
  return false;
}

template <class T>
std::vector<T> Cursor<T>::take(std::uint64_t n) {
  // Since `pos_` never passes `values_.size()`, the subtraction cannot wrap; checking before
  // slicing means a short section fails with its own name instead of reading past the end.
  if (n > values_.size() - pos_) throw wrong_length(name_);
  const auto from = values_.begin() + static_cast<std::ptrdiff_t>(pos_);
  std::vector<T> out(from, from + static_cast<std::ptrdiff_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

// The template's member is defined in this file, so these instantiations provide the three element
// types `read_trees` uses; any other `T` would fail to link.
template class Cursor<double>;
template class Cursor<float>;
template class Cursor<std::uint32_t>;

// Every parameter except the distribution is written on each call; the second argument is true
// here, as for the sections the format table marks R.
void write_objective_params(sections::Writer& w, const StoredObjectiveParams& p) {
  w.entry_f64("objective.scale_pos_weight", true, p.scale_pos_weight);
  w.entry_f64("objective.max_delta_step", true, p.max_delta_step);
  w.entry_f64("objective.tweedie_variance_power", true, p.tweedie_variance_power);
  w.entry_f64("objective.huber_slope", true, p.huber_slope);
  w.entry_u64("objective.lambdarank_num_pair_per_sample", true, p.lambdarank_num_pair_per_sample);
  w.array("objective.quantile_alpha", p.quantile_alpha);
  w.array("objective.expectile_alpha", p.expectile_alpha);
  w.entry_text("objective.aft_loss_distribution", true, objective::name(p.aft_loss_distribution));
  w.entry_f64("objective.aft_loss_distribution_scale", true, p.aft_loss_distribution_scale);
  w.entry_text("objective.dist_gradient", true, objective::name(p.dist_gradient));
  w.entry_text("objective.dist_split_direction", true, objective::name(p.dist_split_direction));
  // Written only when the parameters name a distribution family; `read_objective_params` keeps the
  // defaults' value when the section is absent.
  if (p.distribution) {
    w.entry_text("objective.distribution", true, objective::objective_name(*p.distribution));
  }
}

// The size checks come first so that every later `static_cast<std::uint32_t>` in `per_tree` and
// the EBM sizes cannot truncate.
sections::Writer sections(const BoostedModel& model) {
  const std::vector<tree::RegTree>& trees = model.trees();
  std::uint64_t n_nodes = 0;
  std::uint64_t n_categories = 0;
  // Starts with the tree count itself, then adds the per-tree leaf vector sizes and EBM term
  // sizes; totals of nodes and categories are summed in u64 and checked after the loop.
  bool too_big = trees.size() >= U32_LIMIT;
  for (const tree::RegTree& t : trees) {
    n_nodes += t.nodes.size();
    n_categories += t.categories.size();
    if (t.size_leaf_vector >= U32_LIMIT) too_big = true;
  }
  if (model.ebm) {
    for (const auto& term : model.ebm->terms) {
      if (term.size() >= U32_LIMIT) too_big = true;
    }
  }
  if (too_big || n_nodes >= U32_LIMIT || n_categories >= U32_LIMIT) throw too_large();
  // This fits in `size_t`, because `n_nodes` is below 2^32 at this point.
  const auto nodes = static_cast<std::size_t>(n_nodes);

  sections::Writer w;
  w.entry_text("model.objective", true, model.objective().name());
  w.entry_text("model.writer", false, "velmarind 0.3.0");
  w.array("model.base_score", model.base_score);
  w.entry_u64("model.num_class", true, model.num_class);
  w.entry_u64("model.n_outputs", true, model.n_outputs);
  w.entry_u64("model.n_targets", true, model.n_targets);
  w.entry_u64("model.n_features", true, model.n_features);
  if (model.best_iteration) w.entry_u64("model.best_iteration", true, *model.best_iteration);
  // Unit weights are stored as an empty array, which `read` turns back into `TreeWeights::unit()`.
  w.array("model.tree_weights", model.tree_weights.per_tree.value_or(std::vector<float>{}));
  w.entry_u64("model.num_parallel_tree", true, model.num_parallel_tree);

  if (model.linear) {
    w.array("gblinear.weights", model.linear->weights);
    w.array("gblinear.bias", model.linear->bias);
  }
  if (model.shrinkage) {
    w.array("shrinkage.factors", model.shrinkage->factors);
    w.array("shrinkage.base_score", model.shrinkage->base_score);
  }

  // The parameters are derived from the objective and its max_delta_step, so what is written
  // matches what `read` passes back to `set_objective`.
  write_objective_params(w, StoredObjectiveParams::of(model.objective(), model.max_delta_step()));

  if (model.boulevard) {
    const BoulevardInfo& b = *model.boulevard;
    w.entry_f64("boulevard.dropout", false, b.dropout);
    w.entry_f64("boulevard.learning_rate", false, b.learning_rate);
    w.entry_f64("boulevard.subsample", false, b.subsample);
    w.entry_f64("boulevard.reg_lambda", false, b.reg_lambda);
    // An unset truncation is written as 0.0, which `read_boulevard` reads back as unset.
    w.entry_f64("boulevard.truncation", false, b.truncation.value_or(0.0));
    w.entry_u64("boulevard.seed", false, b.seed);
    w.entry_u64("boulevard.intercept_from_labels", false, b.intercept_from_labels ? 1 : 0);
  }

  if (model.ebm) {
    const EbmInfo& e = *model.ebm;
    // Flattens the terms into their sizes and the concatenated feature lists; for example terms
    // {2} and {0, 3} give sizes {1, 2} and features {2, 0, 3}, which `read_ebm` splits back apart.
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint32_t> features;
    sizes.reserve(e.terms.size());
    for (const auto& term : e.terms) {
      sizes.push_back(static_cast<std::uint32_t>(term.size()));
      features.insert(features.end(), term.begin(), term.end());
    }
    w.entry("ebm.term_sizes", false, le_bytes<std::uint32_t>(sizes));
    w.entry("ebm.term_features", false, le_bytes<std::uint32_t>(features));
    w.entry("ebm.tree_terms", false, le_bytes<std::uint32_t>(e.tree_terms));
    w.entry("ebm.term_means", false, le_bytes<double>(e.term_means));
    if (e.boulevard) {
      const std::array<double, 3> values = {e.boulevard->learning_rate, e.boulevard->subsample,
                                            e.boulevard->reg_lambda};
      w.entry("ebm.boulevard", false, le_bytes<double>(values));
    }
  }

  // These per-tree node counts are what let the reader cut every `node.*` column back into trees.
  w.array("tree.node_count", per_tree<std::uint32_t>(trees, [](const tree::RegTree& t) { return t.nodes.size(); }));
  node_array<std::uint32_t>(w, "node.split_feature", trees, nodes,
                            [](const tree::Node& n) { return n.split_feature; });
  node_array<float>(w, "node.split_cond", trees, nodes, [](const tree::Node& n) { return n.split_cond; });
  node_array<std::int32_t>(w, "node.left", trees, nodes, [](const tree::Node& n) { return n.left; });
  node_array<std::int32_t>(w, "node.right", trees, nodes, [](const tree::Node& n) { return n.right; });
  node_array<float>(w, "node.leaf_value", trees, nodes, [](const tree::Node& n) { return n.leaf_value; });
  node_array<float>(w, "node.sum_hess", trees, nodes, [](const tree::Node& n) { return n.sum_hess; });
  node_array<float>(w, "node.split_gain", trees, nodes, [](const tree::Node& n) { return n.split_gain; });
  node_array<std::uint32_t>(w, "node.cat_begin", trees, nodes, [](const tree::Node& n) { return n.cat_begin; });
  node_array<std::uint32_t>(w, "node.cat_end", trees, nodes, [](const tree::Node& n) { return n.cat_end; });
  // Bit 0 holds default_left and bit 1 is_categorical, so a categorical node with a left default
  // stores 3; `read_trees` refuses any value above 3.
  node_array<std::uint8_t>(w, "node.flags", trees, nodes, [](const tree::Node& n) {
    return static_cast<std::uint8_t>((n.default_left ? 1 : 0) | (n.is_categorical ? 2 : 0));
  });
  w.array("tree.category_count",
          per_tree<std::uint32_t>(trees, [](const tree::RegTree& t) { return t.categories.size(); }));
  // The per-tree lists are concatenated in tree order; linear leaf data comes only from trees that
  // have it, so its extent is implied by `tree.has_linear`.
  std::vector<std::uint32_t> categories;
  categories.reserve(static_cast<std::size_t>(n_categories));
  std::vector<float> leaf_vectors;
  std::vector<std::uint32_t> offsets;
  std::vector<double> intercepts;
  std::vector<std::uint32_t> lin_features;
  std::vector<double> coeffs;
  for (const tree::RegTree& t : trees) {
    categories.insert(categories.end(), t.categories.begin(), t.categories.end());
    leaf_vectors.insert(leaf_vectors.end(), t.leaf_vectors.begin(), t.leaf_vectors.end());
    if (t.linear) {
      offsets.insert(offsets.end(), t.linear->offsets.begin(), t.linear->offsets.end());
      intercepts.insert(intercepts.end(), t.linear->intercepts.begin(), t.linear->intercepts.end());
      lin_features.insert(lin_features.end(), t.linear->features.begin(), t.linear->features.end());
      coeffs.insert(coeffs.end(), t.linear->coeffs.begin(), t.linear->coeffs.end());
    }
  }
  w.array("tree.categories", categories);
  w.array("tree.size_leaf_vector",
          per_tree<std::uint32_t>(trees, [](const tree::RegTree& t) { return t.size_leaf_vector; }));
  w.array("tree.leaf_vectors", leaf_vectors);
  w.array("tree.has_linear",
          per_tree<std::uint8_t>(trees, [](const tree::RegTree& t) { return t.linear ? 1 : 0; }));
  w.array("leaf_linear.offsets", offsets);
  w.array("leaf_linear.intercepts", intercepts);
  w.array("leaf_linear.features", lin_features);
  w.array("leaf_linear.coeffs", coeffs);
  return w;
}

// Seals the whole section table in the native container; `write_models` uses the unsealed frame
// instead.
Bytes encode(const BoostedModel& model) { return NATIVE_CONTAINER.seal(sections(model)); }

// Each section that is absent keeps the value from `p`, which `read` fills with the defaults for
// the stored objective's name.
StoredObjectiveParams read_objective_params(const Sections& s, StoredObjectiveParams p) {
  p.scale_pos_weight = f64_or(s, "objective.scale_pos_weight", p.scale_pos_weight);
  p.max_delta_step = f64_or(s, "objective.max_delta_step", p.max_delta_step);
  p.tweedie_variance_power = f64_or(s, "objective.tweedie_variance_power", p.tweedie_variance_power);
  p.huber_slope = f64_or(s, "objective.huber_slope", p.huber_slope);
  p.lambdarank_num_pair_per_sample =
      u64_or(s, "objective.lambdarank_num_pair_per_sample", p.lambdarank_num_pair_per_sample);
  p.quantile_alpha = f64s_or(s, "objective.quantile_alpha", std::move(p.quantile_alpha));
  p.expectile_alpha = f64s_or(s, "objective.expectile_alpha", std::move(p.expectile_alpha));
  p.aft_loss_distribution =
      named_or(s, "objective.aft_loss_distribution", objective::AFT_DISTRIBUTION_NAMES, p.aft_loss_distribution);
  p.aft_loss_distribution_scale = f64_or(s, "objective.aft_loss_distribution_scale", p.aft_loss_distribution_scale);
  p.dist_gradient = named_or(s, "objective.dist_gradient", objective::DIST_GRADIENT_NAMES, p.dist_gradient);
  p.dist_split_direction =
      named_or(s, "objective.dist_split_direction", objective::DIST_SPLIT_DIRECTION_NAMES, p.dist_split_direction);
  // The fallback passed here is never returned, since the section's presence is checked first;
  // without the section `p.distribution` stays as given.
  if (s.has("objective.distribution")) {
    p.distribution =
        named_or(s, "objective.distribution", objective::DIST_OBJECTIVE_NAMES, objective::DistFamily{});
  }
  return p;
}

std::vector<tree::RegTree> read_trees(const Sections& s) {
  // The number of entries here sets the number of trees; every other per-tree section must match
  // it exactly.
  const std::vector<std::uint32_t> counts = s.array<std::uint32_t>("tree.node_count");
  const std::size_t n_trees = counts.size();
  std::uint64_t total = 0;
  for (std::uint32_t c : counts) {
    // Sums the counts in u64 with an overflow check, so a corrupt file cannot wrap the total into
    // a small node count.
    if (__builtin_add_overflow(total, std::uint64_t{c}, &total)) throw model_format("section lengths overflow");
  }
  // Matters only where `size_t` is narrower than 64 bits.
  if (total > std::numeric_limits<std::size_t>::max()) throw model_format("section lengths overflow");
  const auto n = static_cast<std::size_t>(total);

  // Every node column must hold exactly one value per node of all trees together; the per-tree
  // columns below must hold one per tree.
  const auto split_feature = s.array_exact<std::uint32_t>("node.split_feature", n);
  const auto split_cond = s.array_exact<float>("node.split_cond", n);
  const auto left = s.array_exact<std::int32_t>("node.left", n);
  const auto right = s.array_exact<std::int32_t>("node.right", n);
  const auto leaf_value = s.array_exact<float>("node.leaf_value", n);
  const auto sum_hess = s.array_exact<float>("node.sum_hess", n);
  const auto split_gain = s.array_exact<float>("node.split_gain", n);
  const auto cat_begin = s.array_exact<std::uint32_t>("node.cat_begin", n);
  const auto cat_end = s.array_exact<std::uint32_t>("node.cat_end", n);
  const ByteView flags = s.bytes_exact("node.flags", n);
  const auto category_count = s.array_exact<std::uint32_t>("tree.category_count", n_trees);
  const auto size_leaf_vector = s.array_exact<std::uint32_t>("tree.size_leaf_vector", n_trees);
  const ByteView has_linear = s.bytes_exact("tree.has_linear", n_trees);

  // Only bits 0 and 1 are defined; the message names the stray bits, so a flag of 0x05 reports
  // 0x04.
  for (std::uint8_t f : flags) {
    if (f > 3) {
      throw model_format(cat({"`node.flags` holds undefined bits ", hex_byte(static_cast<std::uint8_t>(f & ~3u))}));
    }
  }
  // The variable-length data are consumed tree by tree through cursors, so each tree's share is
  // taken in the order the writer appended it.
  Cursor<std::uint32_t> categories("tree.categories", s.array<std::uint32_t>("tree.categories"));
  Cursor<float> leaf_vectors("tree.leaf_vectors", s.array<float>("tree.leaf_vectors"));
  for (std::uint8_t h : has_linear) {
    if (h > 1) throw model_format(cat({"`tree.has_linear` holds ", std::to_string(h), ", not 0 or 1"}));
  }
  Cursor<std::uint32_t> offsets("leaf_linear.offsets", s.array<std::uint32_t>("leaf_linear.offsets"));
  Cursor<double> intercepts("leaf_linear.intercepts", s.array<double>("leaf_linear.intercepts"));
  Cursor<std::uint32_t> features("leaf_linear.features", s.array<std::uint32_t>("leaf_linear.features"));
  Cursor<double> coeffs("leaf_linear.coeffs", s.array<double>("leaf_linear.coeffs"));

  std::vector<tree::RegTree> trees;
  trees.reserve(n_trees);
  std::size_t start = 0;
  // `start` is the index of tree `k`'s first node in the node columns, advanced by its count after
  // each tree.
  for (std::size_t k = 0; k < n_trees; ++k) {
    const std::size_t c = counts[k];
    std::vector<tree::Node> nodes;
    nodes.reserve(c);
    for (std::size_t i = start; i < start + c; ++i) {
      tree::Node node;
      node.split_feature = split_feature[i];
      node.split_cond = split_cond[i];
      node.default_left = (flags[i] & 1) != 0;
      node.left = left[i];
      node.right = right[i];
      node.leaf_value = leaf_value[i];
      node.sum_hess = sum_hess[i];
      node.split_gain = split_gain[i];
      node.is_categorical = (flags[i] & 2) != 0;
      node.cat_begin = cat_begin[i];
      node.cat_end = cat_end[i];
      nodes.push_back(node);
    }
    tree::RegTree t;
    t.nodes = std::move(nodes);
    if (has_linear[k] == 1) {
      tree::LinearLeaves lin;
      // A linear tree stores one offset more than it has nodes, and one intercept per node; its
      // last offset is the tree's total number of terms. For example, 3 nodes with offsets {0, 2,
      // 2, 5} take 3 intercepts and 5 features and coefficients.
      lin.offsets = offsets.take(std::uint64_t{c} + 1);
      lin.intercepts = intercepts.take(c);
      const std::uint64_t terms = lin.offsets.back();
      lin.features = features.take(terms);
      lin.coeffs = coeffs.take(terms);
      t.linear = std::move(lin);
    }
    t.categories = categories.take(category_count[k]);
    // The product is computed in u64: for example a leaf vector size of 3 over 7 nodes takes 21
    // floats.
    t.leaf_vectors = leaf_vectors.take(std::uint64_t{size_leaf_vector[k]} * c);
    t.size_leaf_vector = size_leaf_vector[k];
    trees.push_back(std::move(t));
    start += c;
  }
  // After all trees, leftover values in any variable-length section mean the per-tree counts and
  // the data disagree, and are refused.
  if (!categories.used_up()) throw wrong_length(categories.name());
  if (!leaf_vectors.used_up()) throw wrong_length(leaf_vectors.name());
  if (!offsets.used_up()) throw wrong_length(offsets.name());
  if (!intercepts.used_up()) throw wrong_length(intercepts.name());
  if (!features.used_up()) throw wrong_length(features.name());
  if (!coeffs.used_up()) throw wrong_length(coeffs.name());
  return trees;
}

// Whether the optional group of sections `group` (its key section first) is
// present; a member stored without the key section is refused.
bool group_present(const Sections& s, std::span<const std::string_view> group) {
  if (s.has(group[0])) return true;
  // Checking the remaining members in group order makes the message name the first stray member
  // found.
  for (std::size_t i = 1; i < group.size(); ++i) {
    if (s.has(group[i])) throw model_format(cat({"`", group[i], "` without `", group[0], "`"}));
  }
  return false;
}

std::optional<BoulevardInfo> read_boulevard(const Sections& s) {
  if (!group_present(s, BOULEVARD)) return std::nullopt;
  BoulevardInfo b;
  // The flag is stored as u64 and must be exactly 0 or 1; anything else is refused rather than
  // read as true.
  const std::uint64_t from_labels = s.u64("boulevard.intercept_from_labels");
  if (from_labels > 1) {
    throw model_format(
        cat({"`boulevard.intercept_from_labels` must be 0 or 1, got ", std::to_string(from_labels)}));
  }
  b.intercept_from_labels = from_labels == 1;
  b.dropout = s.f64("boulevard.dropout");
  b.learning_rate = s.f64("boulevard.learning_rate");
  b.subsample = s.f64("boulevard.subsample");
  b.reg_lambda = s.f64("boulevard.reg_lambda");
  const double truncation = s.f64("boulevard.truncation");
  // Zero of either sign stands for "unset"; NaN is a (refused) setting.
  if (truncation != 0.0) b.truncation = truncation;
  b.seed = s.u64("boulevard.seed");
  return b;
}

std::optional<EbmInfo> read_ebm(const Sections& s) {
  if (!group_present(s, EBM)) return std::nullopt;
  EbmInfo e;
  const std::vector<std::uint32_t> sizes = s.array<std::uint32_t>("ebm.term_sizes");
  const std::vector<std::uint32_t> features = s.array<std::uint32_t>("ebm.term_features");
  std::uint64_t total = 0;
  bool overflow = false;
  // Sums the term sizes in u64, noting any overflow, so the comparison below cannot be fooled by a
  // wrapped total.
  for (std::uint32_t size : sizes) overflow |= __builtin_add_overflow(total, std::uint64_t{size}, &total);
  if (overflow || total != features.size()) throw wrong_length("ebm.term_features");
  e.terms.reserve(sizes.size());
  std::size_t at = 0;
  // Slices the flat feature list by the sizes in order; sizes {1, 2} over features {2, 0, 3} give
  // terms {2} and {0, 3}.
  for (std::uint32_t size : sizes) {
    e.terms.emplace_back(features.begin() + static_cast<std::ptrdiff_t>(at),
                         features.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  if (s.has("ebm.boulevard")) {
    // The three values are learning_rate, subsample and reg_lambda, in the order the writer stores
    // them.
    const std::vector<double> v = s.array_exact<double>("ebm.boulevard", 3);
    e.boulevard = EbmBoulevard{v[0], v[1], v[2]};
  }
  e.tree_terms = s.array<std::uint32_t>("ebm.tree_terms");
  e.term_means = s.array<double>("ebm.term_means");
  return e;
}

std::optional<Shrinkage> read_shrinkage(const Sections& s) {
  // Either section alone makes the record present, and then both are read.
  if (!s.has("shrinkage.factors") && !s.has("shrinkage.base_score")) return std::nullopt;
  Shrinkage r;
  r.factors = s.array<double>("shrinkage.factors");
  r.base_score = s.array<float>("shrinkage.base_score");
  return r;
}

BoostedModel read(ByteView bytes) {
  // Accepts both sealed and raw frames; the checks below work on the unpacked bytes.
  const container::Unpacked raw = container::unpack(bytes);
  const ByteView frame = raw.bytes();
  // Files of the older line start with a different magic; they are recognised before the section
  // table is parsed, so they get a specific message instead of a generic format error.
  if (frame.size() >= 4 && le::get<std::uint32_t>(frame.data()) == LEGACY_NATIVE_MAGIC) {
    throw model_format(
        "a native model from velmarind 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
        "`save_xgboost_json` and load that)");
  }
  const ByteView body = container::section_table(frame, NATIVE_CONTAINER);
  const Sections s = Sections::parse(body, is_known_section);
  // Bytes after the last section are refused rather than ignored.
  if (!s.rest().empty()) {
    throw model_format(std::to_string(s.rest().size()) + " unexpected bytes after the last section");
  }

  const std::string_view objective_name = s.str("model.objective");
  // The objective's name picks the defaults that stored parameters override; `from_stored` also
  // needs the class count, so `model.num_class` is read before the other model records.
  const StoredObjectiveParams params =
      read_objective_params(s, StoredObjectiveParams::defaults_for(objective_name));
  const std::size_t num_class = s.usize("model.num_class");
  ModelObjective objective = ModelObjective::from_stored(objective_name, params, num_class);

  std::optional<LinearModel> linear;
  // Either gblinear section alone makes the linear booster present, and then both arrays are read.
  if (s.has("gblinear.weights") || s.has("gblinear.bias")) {
    LinearModel lm;
    lm.weights = s.array<float>("gblinear.weights");
    lm.bias = s.array<float>("gblinear.bias");
    linear = std::move(lm);
  }

  std::vector<tree::RegTree> trees = read_trees(s);

  BoostedModel m;
  m.base_score = s.array<float>("model.base_score");
  m.num_class = num_class;
  m.n_outputs = s.usize("model.n_outputs");
  m.n_targets = s.usize("model.n_targets");
  m.n_features = s.usize("model.n_features");
  if (s.has("model.best_iteration")) m.best_iteration = s.usize("model.best_iteration");
  std::vector<float> weights = s.array<float>("model.tree_weights");
  // An empty array stands for unit weights, as the writer stores them.
  m.tree_weights = weights.empty() ? TreeWeights::unit() : TreeWeights::of(std::move(weights));
  m.num_parallel_tree = s.usize("model.num_parallel_tree");
  m.boulevard = read_boulevard(s);
  m.ebm = read_ebm(s);
  m.shrinkage = read_shrinkage(s);
  m.linear = std::move(linear);
  m.trees_mut() = std::move(trees);
  // The objective is attached last, together with the max_delta_step read from the parameters.
  m.set_objective(std::move(objective), params.max_delta_step);
  return m;
}

// `read` only checks the file's layout; `validate_structure` then checks the rebuilt model itself.
BoostedModel decode(ByteView bytes) {
  BoostedModel m = read(bytes);
  m.validate_structure();
  return m;
}

}  // namespace native

namespace container {

StoredModels write_models(std::span<const BoostedModel> models) {
  StoredModels out;
  out.lengths.reserve(models.size());
  for (const BoostedModel& m : models) {
    const std::size_t before = out.blob.size();
    // Each model is appended as an unsealed frame; the growth of `blob` is that frame's length.
    NATIVE_CONTAINER.frame_into(native::sections(m), out.blob);
    out.lengths.push_back(out.blob.size() - before);
  }
  return out;
}

std::vector<BoostedModel> read_models(std::span<const std::uint64_t> lengths, ByteView blob,
                                      std::string_view lengths_name, std::string_view models_name) {
  std::vector<BoostedModel> models;
  std::size_t at = 0;
  for (std::uint64_t length : lengths) {
    // Comparing against the bytes left, instead of adding `length` to `at`, keeps a huge length
    // from wrapping.
    if (length > blob.size() - at) throw model_format(cat({"section `", lengths_name, "` is out of range"}));
    // Each frame is decoded and structurally validated separately, so one bad model fails the
    // whole read.
    models.push_back(native::decode(blob.subspan(at, static_cast<std::size_t>(length))));
    at += static_cast<std::size_t>(length);
  }
  // Bytes left after the last length are refused rather than ignored.
  if (at != blob.size()) throw model_format(cat({"section `", models_name, "` has bytes past its models"}));
  return models;
}

}  // namespace container
}  // namespace velmarind::model
