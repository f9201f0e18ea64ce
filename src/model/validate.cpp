// Structural validation: every model is checked in full before anyone may
// use it (after each load and after training). The walks rely on what it
// establishes: whole iterations of trees, one leaf kind, finite values,
// child indices inside their tree with every node reached exactly once from
// the root, split features inside the model, category ranges inside their
// tree and leaf vectors of the model's width.
#include <cmath>
#include <string>

#include "error/error.h"
#include "model/boosted_model.h"
#include "text/number.h"

namespace velmarind::model {

namespace {

// Written with plain comparisons, so NaN fails both checks.
bool unit_interval_open_closed(double x) noexcept { return x > 0.0 && x <= 1.0; }
bool finite_non_negative(double x) noexcept { return std::isfinite(x) && x >= 0.0; }

// Only the SquaredError objective with scale_pos_weight exactly 1 counts as plain.
bool is_plain_squared_error(const BoostedModel& m) {
  const objective::Objective* o = m.objective().objective();
  return o && o->kind() == objective::ObjectiveKind::SquaredError && o->reg_loss().scale_pos_weight == 1.0;
}

bool any_linear_leaves(const BoostedModel& m) {
  for (const tree::RegTree& t : m.trees()) {
    if (t.linear) return true;
  }
  return false;
}

// Trees per iteration are n_outputs × num_parallel_tree for scalar leaves, or num_parallel_tree
// alone for vector leaves, and the tree count must be a multiple of it. Example: 3 outputs, 2
// parallel trees, scalar leaves give 6, so 12 trees pass and 13 fail. An overflowing product is
// invalid.
bool layout_is_valid(const BoostedModel& m) {
  if (m.n_outputs == 0 || m.num_parallel_tree == 0 || m.n_targets == 0) return false;
  // A num_class of 0 or 1 places no constraint on n_outputs.
  if (m.num_class >= 2 && m.num_class != m.n_outputs) return false;
  const auto& trees = m.trees();
  const bool vector_leaves = m.has_vector_leaves();
  std::size_t per = m.num_parallel_tree;
  if (!vector_leaves && __builtin_mul_overflow(m.n_outputs, m.num_parallel_tree, &per)) return false;
  if (trees.size() % per != 0) return false;
  for (const tree::RegTree& t : trees) {
    if (vector_leaves) {
      // With vector leaves every tree must carry exactly n_outputs values, at least 2; otherwise
      // no tree may carry more than one.
      if (t.size_leaf_vector < 2 || t.size_leaf_vector != m.n_outputs) return false;
    } else if (t.size_leaf_vector > 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

VelmarindError invalid_ebm_record(const std::string& message) {
  return model_format("invalid EBM record: " + message);
}

// Checks, in order: the model is a scalar ensemble, the counts of tree terms and term means match,
// and each term names one or two strictly ascending features below n_features. Each tree then
// splits only on its term's features, and each term feature is split only one way across all
// trees. For a Boulevard EBM, the parameter ranges and the objective are checked last.
void EbmInfo::validate(const BoostedModel& model) const {
  const auto& trees = model.trees();
  // Only the first tree's leaf width is examined; validate_structure has already run
  // layout_is_valid, which makes all trees agree.
  bool scalar_ensemble = model.n_outputs == 1 && (trees.empty() || trees[0].size_leaf_vector <= 1) &&
                         model.num_parallel_tree == 1 && !any_linear_leaves(model);
  if (scalar_ensemble && model.tree_weights.per_tree) {
    const auto& w = *model.tree_weights.per_tree;
    for (std::size_t t = 0; t < trees.size() && t < w.size(); ++t) {
      // Written as a negation so a NaN weight also disqualifies the model.
      if (!(w[t] == 1.0f)) scalar_ensemble = false;
    }
  }
  if (!scalar_ensemble) throw invalid_ebm_record("only single-output scalar tree ensembles are EBMs");
  if (tree_terms.size() != trees.size()) {
    throw invalid_ebm_record(std::to_string(tree_terms.size()) + " tree terms for " + std::to_string(trees.size()) +
                             " trees");
  }
  if (term_means.size() != terms.size()) {
    throw invalid_ebm_record(std::to_string(term_means.size()) + " term means for " + std::to_string(terms.size()) +
                             " terms");
  }
  for (double v : term_means) {
    if (!std::isfinite(v)) throw invalid_ebm_record("term means must be finite");
  }
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const auto& term = terms[k];
    bool ok = (term.size() == 1 || term.size() == 2);
    for (std::size_t i = 0; ok && i < term.size(); ++i) {
      if (term[i] >= model.n_features) ok = false;
      // A non-strict pair such as {3, 3} or {5, 2} is rejected.
      if (i > 0 && !(term[i - 1] < term[i])) ok = false;
    }
    if (!ok) {
      throw invalid_ebm_record("term " + std::to_string(k) + " must name one or two ascending features below " +
                               std::to_string(model.n_features));
    }
  }
  // The categorical flag of each (term, feature position), fixed by the
  // first split seen: 0 unseen, 1 numeric, 2 categorical.
  std::vector<std::uint8_t> kind(terms.size() * 2, 0);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const std::uint32_t k = tree_terms[t];
    if (k >= terms.size()) {
      throw invalid_ebm_record("tree " + std::to_string(t) + " names term " + std::to_string(k) + " of " +
                               std::to_string(terms.size()));
    }
    const auto& term = terms[k];
    for (const tree::Node& n : trees[t].nodes) {
      // A left child of −1 marks a leaf, which has no split to check.
      if (n.left == -1) continue;
      std::size_t position = term.size();
      for (std::size_t i = 0; i < term.size(); ++i) {
        if (term[i] == n.split_feature) position = i;
      }
      if (position == term.size()) {
        throw invalid_ebm_record("tree " + std::to_string(t) + " splits outside its term's features");
      }
      // Each term has two slots, one per feature position, indexed as term × 2 + position.
      std::uint8_t& seen = kind[k * 2 + position];
      const std::uint8_t now = n.is_categorical ? 2 : 1;
      if (seen == 0) {
        seen = now;
      } else if (seen != now) {
        throw invalid_ebm_record("term " + std::to_string(k) + " splits feature " +
                                 std::to_string(n.split_feature) + " both numerically and categorically");
      }
    }
  }
  if (boulevard) {
    if (!unit_interval_open_closed(boulevard->learning_rate)) {
      throw invalid_ebm_record("learning_rate must be in (0, 1]");
    }
    if (!unit_interval_open_closed(boulevard->subsample)) throw invalid_ebm_record("subsample must be in (0, 1]");
    if (!finite_non_negative(boulevard->reg_lambda)) {
      throw invalid_ebm_record("reg_lambda must be finite and >= 0");
    }
    if (!is_plain_squared_error(model)) throw invalid_ebm_record("a Boulevard EBM is a reg:squarederror model");
    stages();
  }
}

// Ranges: dropout in [0, 1), learning_rate and subsample in (0, 1], reg_lambda finite and ≥ 0, and
// any truncation finite and > 0; NaN fails each test. Parallel trees additionally need dropout 0
// and learning_rate 1. The model must then be single-output plain squared error with scalar
// leaves, unit tree weights and no linear leaves.
void BoulevardInfo::validate(const BoostedModel& model) const {
  auto fail = [](const char* message) { return model_format(std::string("invalid Boulevard record: ") + message); };
  if (!(std::isfinite(dropout) && dropout >= 0.0 && dropout < 1.0)) throw fail("dropout must be in [0, 1)");
  if (!unit_interval_open_closed(learning_rate)) throw fail("learning_rate must be in (0, 1]");
  if (!unit_interval_open_closed(subsample)) throw fail("subsample must be in (0, 1]");
  if (!finite_non_negative(reg_lambda)) throw fail("reg_lambda must be finite and >= 0");
  if (truncation && !(std::isfinite(*truncation) && *truncation > 0.0)) {
    throw fail("truncation must be finite and > 0");
  }
  if (model.num_parallel_tree > 1 && !(dropout == 0.0 && learning_rate == 1.0)) {
    throw fail("BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1");
  }
  const auto& trees = model.trees();
  const bool ok = is_plain_squared_error(model) && model.n_outputs == 1 &&
                  (trees.empty() || trees[0].size_leaf_vector < 2) && !model.has_non_unit_tree_weights() &&
                  !any_linear_leaves(model);
  if (!ok) throw fail("only single-output reg:squarederror tree ensembles are Boulevard fits");
}

// The layout is established before the Boulevard and EBM records are checked, because those
// inspect only the first tree's leaf width. Shrinkage is validated last, after every other
// structural check.
void BoostedModel::validate_structure() const {
  if (n_features == 0) throw model_format("model has an invalid feature count");
  if (!layout_is_valid(*this)) {
    throw model_format("invalid output layout: " + std::to_string(n_outputs) + " outputs, num_class " +
                       std::to_string(num_class) + ", num_parallel_tree " + std::to_string(num_parallel_tree) +
                       ", " + std::to_string(trees_.size()) + " trees");
  }
  if (!(std::isfinite(max_delta_step_) && max_delta_step_ >= 0.0)) {
    throw model_format("invalid objective parameters: max_delta_step " + text::format_f64(max_delta_step_) +
                       " is not finite and >= 0");
  }
  check_objective_width(objective_, num_class, n_targets, n_outputs, max_delta_step_);
  if (best_iteration) {
    if (linear) {
      throw model_format("gblinear models have no boosting iterations, but best_iteration is " +
                         std::to_string(*best_iteration));
    }
    const std::size_t rounds = num_boost_rounds();
    // best_iteration is zero-based, so 10 rounds allow 0 through 9.
    if (*best_iteration >= rounds) {
      throw model_format("best_iteration " + std::to_string(*best_iteration) + " is out of range for " +
                         std::to_string(rounds) + " iterations");
    }
  }
  // base_score holds one finite value per output; a wrong length and a non-finite entry give the
  // same error.
  bool intercepts_ok = base_score.size() == n_outputs;
  for (float v : base_score) {
    if (!std::isfinite(v)) intercepts_ok = false;
  }
  if (!intercepts_ok) {
    throw model_format("base_score must hold one finite value per output (" + std::to_string(n_outputs) +
                       " outputs, got " + debug_list(base_score) + ")");
  }
  if (tree_weights.per_tree) {
    const auto& w = *tree_weights.per_tree;
    if (w.size() != trees_.size()) throw model_format("tree_weights length does not match trees");
    for (float v : w) {
      if (!std::isfinite(v)) throw model_format("tree weights must be finite");
    }
  }
  for (std::size_t t = 0; t < trees_.size(); ++t) {
    if (!trees_[t].is_valid_for_features(n_features)) {
      throw model_format("tree " + std::to_string(t) + " contains invalid nodes");
    }
  }
  if (linear) {
    std::size_t cells = 0;
    // Weights must be n_features × n_outputs and bias n_outputs long; an overflowing product
    // counts as invalid dimensions.
    if (linear->bias.size() != n_outputs || __builtin_mul_overflow(n_features, n_outputs, &cells) ||
        linear->weights.size() != cells) {
      throw model_format("linear model dimensions are invalid");
    }
    for (float v : linear->weights) {
      if (!std::isfinite(v)) throw model_format("linear model parameters must be finite");
    }
    for (float v : linear->bias) {
      if (!std::isfinite(v)) throw model_format("linear model parameters must be finite");
    }
  }
  if (boulevard) boulevard->validate(*this);
  if (ebm) ebm->validate(*this);
  validate_shrinkage();
}

}  // namespace velmarind::model
