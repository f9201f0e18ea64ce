/*
 * Checks that a model, its parameters and its data allow in-place updates, and applies updates
 * that add and delete rows. from_model validates the parameters, data and model, refuses
 * early-stopped models, and in the approximate mode builds the statistics cache under a byte
 * limit. An update checks the deletions and additions and composes the new training matrix from
 * kept and added rows. The exact mode then retrains every round, while the approximate mode runs
 * the incremental updater on a clone of the cache. Model, data and cache are replaced only after
 * the round and commit callbacks allow it.
 */
#include "training/online/online.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <unistd.h>

#include "error/invariant.h"
#include "model/objective.h"
#include "objective/build.h"
#include "text/number.h"
#include "training/api.h"
#include "training/validate.h"

namespace velmarind::training::online {

namespace {

using config::TrainingParams;
using objective::ObjectiveKind;

// Each refusal names the parameter key and what in-place updates need.
[[noreturn]] void need(std::string_view key, std::string_view requirement) {
  throw invalid_parameter(key, "in-place updates need " + std::string(requirement));
}

// Only these objectives pass, and every other kind falls to the default refusal.
bool admitted_objective(ObjectiveKind kind) {
  switch (kind) {
    case ObjectiveKind::SquaredError:
    case ObjectiveKind::SquaredLogError:
    case ObjectiveKind::PseudoHuberError:
    case ObjectiveKind::ExpectileError:
    case ObjectiveKind::RegLogistic:
    case ObjectiveKind::BinaryLogistic:
    case ObjectiveKind::BinaryLogitraw:
    case ObjectiveKind::BinaryHinge:
    case ObjectiveKind::MultiSoftmax:
    case ObjectiveKind::MultiSoftprob:
    case ObjectiveKind::CountPoisson:
    case ObjectiveKind::RegGamma:
    case ObjectiveKind::RegTweedie:
    case ObjectiveKind::SurvivalAft:
    case ObjectiveKind::Dist: return true;
    default: return false;
  }
}

// The defaults, with the settings in-place updates are proven sound for
// copied from `p`.
TrainingParams baseline(const TrainingParams& p) {
  // Starting from defaults means any setting not copied here must equal its default in p for
  // refuse_changes_from to pass.
  TrainingParams b;
  b.nthread = p.nthread;
  b.seed = p.seed;
  b.device = p.device;
  b.objective = p.objective;
  b.base_score = p.base_score;
  b.eval_metric = p.eval_metric;
  b.eta = p.eta;
  b.gamma = p.gamma;
  b.max_depth = p.max_depth;
  b.min_child_weight = p.min_child_weight;
  b.max_delta_step = p.max_delta_step;
  b.lambda = p.lambda;
  b.alpha = p.alpha;
  b.max_bin = p.max_bin;
  b.tree_method = p.tree_method;
  b.multi_strategy = p.multi_strategy;
  b.booster = p.booster;
  return b;
}

[[noreturn]] void incompatible() {
  throw VelmarindError::incompatible_model(
      "model",
      "not a single-output, unweighted, unshrunk, numeric gbtree model (not Boulevard or EBM) with constant leaves "
      "of these parameters and data");
}

// Whether some split of `tree` lies at depth `max_depth` or deeper.
bool splits_too_deep(const tree::RegTree& tree, std::uint64_t max_depth) {
  // An iterative depth-first walk from the root at depth 0. A child index past the node array also
  // counts as too deep, so a malformed tree is refused.
  std::vector<std::pair<std::size_t, std::uint64_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (node >= tree.nodes.size()) return true;
    const tree::Node& n = tree.nodes[node];
    if (n.is_leaf()) continue;
    // With max_depth 3, splits at depths 0 to 2 pass and a split at depth 3 refuses.
    if (depth >= max_depth) return true;
    stack.emplace_back(static_cast<std::size_t>(n.right), depth + 1);
    stack.emplace_back(static_cast<std::size_t>(n.left), depth + 1);
  }
  return false;
}

void check_model(const model::BoostedModel& m, const TrainingParams& params, const data::DMatrix& data,
                 bool approximate) {
  // Every check here throws the same generic refusal, so the message does not say which one
  // failed.
  if (!(m.objective() == model::ModelObjective::trained_with(params.objective))) incompatible();
  if (m.n_outputs != 1 || m.num_parallel_tree != 1) incompatible();
  if (m.n_features != data.n_cols()) incompatible();
  // The model's value must equal the effective max_delta_step exactly.
  if (m.max_delta_step() != effective_max_delta_step(params)) incompatible();
  if (m.linear || m.boulevard || m.ebm || m.shrinkage) incompatible();
  if (m.base_score.empty()) incompatible();
  for (const tree::RegTree& t : m.trees()) {
    if (t.linear || t.size_leaf_vector > 1) incompatible();
    // Categorical splits are refused only in the approximate mode.
    if (approximate) {
      for (const tree::Node& n : t.nodes) {
        if (!n.is_leaf() && n.is_categorical) incompatible();
      }
    }
    if (splits_too_deep(t, params.max_depth)) incompatible();
  }
  // Tree weights pass when absent or when every weight is exactly 1.
  if (m.tree_weights.per_tree) {
    for (float w : *m.tree_weights.per_tree) {
      if (w != 1.0f) incompatible();
    }
  }
}

// Labels with one target and no other meta array, naming `what`.
void check_meta(const data::DMatrix& data, std::string_view what) {
  // A label array must exist with one target and exactly one label per row.
  if (!data.labels() || data.n_targets() != 1 || data.labels()->size() != data.n_rows()) {
    throw invalid_data(what, "in-place updates need one label per row");
  }
  if (data.weights() || data.base_margin() || data.groups() || data.label_lower_bound() ||
      data.label_upper_bound() || data.feature_weights()) {
    throw invalid_data(what,
                       "in-place updates do not support weights, base margins, groups, label bounds, or feature "
                       "weights");
  }
}

// Calls `visit(column, value)` for the present values of row `r` in
// storage order.
template <class Visit>
void for_present(const data::DMatrix& m, std::size_t r, Visit&& visit) {
  // Dense rows skip missing cells. CSR rows skip stored entries that read as missing, and columns
  // come in stored order.
  if (m.is_dense()) {
    const auto row = m.dense_values().subspan(r * m.n_cols(), m.n_cols());
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (!m.is_missing(row[c])) visit(c, row[c]);
    }
    return;
  }
  const auto indptr = m.csr_indptr();
  const auto indices = m.csr_indices();
  const auto values = m.csr_values();
  for (std::size_t k = indptr[r]; k < indptr[r + 1]; ++k) {
    if (!m.is_missing(values[k])) visit(static_cast<std::size_t>(indices[k]), values[k]);
  }
}

// Returns half the physical memory. When sysconf reports no usable size, the result is the maximum
// value, which no cache exceeds.
std::uint64_t physical_memory_half() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes / 2;
}

}  // namespace

OnlineParams OnlineParams::approximate(double tolerance) {
  // The negated test also refuses NaN, since every comparison with NaN is false.
  if (!(tolerance > 0.0 && tolerance <= 1.0)) {
    throw invalid_parameter("tolerance", "must be in (0, 1], got " + text::format_f64(tolerance));
  }
  return OnlineParams{Mode::Approximate, tolerance};
}

std::uint64_t default_cache_limit() {
  // The environment variable, when set, replaces the physical-memory default.
  const char* text = std::getenv("VELMARIND_ONLINE_CACHE_BYTES");
  if (!text) return physical_memory_half();
  const std::string_view s(text);
  std::uint64_t value = 0;
  // An empty value is refused. Each character must be a digit, and value * 10 + digit must stay
  // within 64 bits, so 18446744073709551616 fails.
  bool ok = !s.empty();
  for (char ch : s) {
    if (ch < '0' || ch > '9' || __builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(ch - '0'), &value)) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    throw invalid_parameter("VELMARIND_ONLINE_CACHE_BYTES",
                            "must be a byte count (decimal digits within 64 bits), got " + text::quoted(s));
  }
  return value;
}

void check_data(const data::DMatrix& data, std::string_view what) { check_meta(data, what); }

void check_supported(const TrainingParams& p, const data::DMatrix& data, bool approximate) {
  // General validation runs first, then each update-specific rule in turn; the first failing rule
  // decides the message.
  p.validate();
  if (p.booster.type() != config::BoosterType::Gbtree) need("booster", "booster = gbtree");
  if (p.tree_method == config::TreeMethod::Exact || p.tree_method == config::TreeMethod::Approx) {
    need("tree_method", "tree_method = hist");
  }
  // max_depth 0 is refused along with leaf-wise growth and any max_leaves.
  if (p.grow_policy != config::GrowPolicy::Depthwise || p.max_leaves != 0 || p.max_depth == 0) {
    need("grow_policy",
         "depth-wise growth with a max_depth and no max_leaves (a node's subtree must depend on its rows only)");
  }
  if (p.subsample != 1.0 || p.sampling_method == config::SamplingMethod::GradientBased ||
      p.colsample_bytree != 1.0 || p.colsample_bylevel != 1.0 || p.colsample_bynode != 1.0) {
    need("subsample", "no row or column sampling (a retrain would draw different samples)");
  }
  if (p.num_parallel_tree != 1) need("num_parallel_tree", "num_parallel_tree = 1");
  if (p.process_type) need("process_type", "process_type = default");
  if (!p.monotone_constraints.empty() || !p.interaction_constraints.empty()) {
    need("monotone_constraints", "no monotone or interaction constraints");
  }
  if (p.extra_trees || p.path_smooth != 0.0 || p.linear_tree || p.use_quantized_grad ||
      p.toad_penalty_feature != 0.0 || p.toad_penalty_threshold != 0.0) {
    need("extra_trees", "no extra_trees, path_smooth, linear_tree, quantized gradients, or reuse penalties");
  }
  if (p.device.kind != config::Device::Kind::Cpu) need("device", "device = cpu");
  // After the explicit checks, any other setting that differs from its default is refused.
  p.refuse_changes_from(baseline(p), "params",
                        "in-place updates support only the settings they are proven sound for");
  if (!admitted_objective(p.objective.kind())) {
    need("objective",
         "a built-in objective with per-row gradients and Newton-step leaves (not ranking, survival:cox, "
         "reg:absoluteerror, reg:quantileerror, or a custom loss)");
  }
  // Even an admitted objective is refused when its loss has more than one output.
  const std::shared_ptr<const objective::Loss> loss = objective::training_loss(p, 1);
  if (loss->n_outputs() != 1) need("objective", "a single-output objective");
  check_data(data, "data");
  if (approximate) {
    // Feature type 0 is numerical here, and any other type refuses the approximate mode.
    for (std::uint8_t type : data.feature_types()) {
      if (type != 0)
        need("data", "numerical features in the approximate mode (the exact mode accepts categorical ones)");
    }
  }
  // Data validation against the parameters comes last, after every update-specific rule.
  validate::validate_training_data(p, data);
}

void check_within_cuts(const data::HistCuts& cuts, const data::DMatrix& additions) {
  for (std::size_t r = 0; r < additions.n_rows(); ++r) {
    // Holds the first feature of this row found outside the bins; later values in the row are
    // skipped.
    std::optional<std::pair<std::size_t, float>> beyond;
    for_present(additions, r, [&](std::size_t f, float v) {
      if (beyond) return;
      VELMARIND_CHECK(f < cuts.n_features, "an added column lies within the cuts");
      const std::uint32_t b0 = cuts.cut_ptrs[f];
      const std::uint32_t b1 = cuts.cut_ptrs[f + 1];
      // A feature with no cuts, or a value at or above its last cut value, falls outside the fixed
      // bins. With a last cut of 5.0, the value 5.0 is refused.
      if (b0 == b1 || v >= cuts.cut_values[b1 - 1]) beyond.emplace(f, v);
    });
    if (beyond) {
      throw invalid_data("additions", "added row " + std::to_string(r) + " has feature " +
                                          std::to_string(beyond->first) + " = " + text::format_f32(beyond->second) +
                                          ", beyond the training data's bins, which the approximate mode keeps "
                                          "fixed; use the exact mode (`OnlineParams::exact`, Python "
                                          "`mode=Exact()`), or rebuild the state on data covering it with "
                                          "`OnlineModel::from_model`");
    }
  }
}

data::DMatrix compose(const data::DMatrix& stored, const std::vector<bool>& deleted,
                      const data::DMatrix* additions) {
  // Kept stored rows come first in their original order, then every added row. Deleting row 1 of 4
  // therefore moves rows 2 and 3 to positions 1 and 2.
  VELMARIND_CHECK(deleted.size() == stored.n_rows(), "one deleted flag per stored row");
  const std::size_t n_cols = stored.n_cols();
  std::vector<std::pair<const data::DMatrix*, std::size_t>> sources;
  for (std::size_t r = 0; r < stored.n_rows(); ++r) {
    if (!deleted[r]) sources.emplace_back(&stored, r);
  }
  if (additions) {
    for (std::size_t r = 0; r < additions->n_rows(); ++r) sources.emplace_back(additions, r);
  }
  const std::size_t n_rows = sources.size();
  std::vector<float> labels(n_rows, 0.0f);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const auto& l = sources[i].first->labels();
    // A source without labels, or with fewer labels than rows, gives the row label 0.
    if (l && sources[i].second < l->size()) labels[i] = (*l)[sources[i].second];
  }
  // The result keeps the stored matrix's layout, dense or CSR, whatever layout the additions use.
  data::DMatrix out = [&] {
    if (stored.is_dense()) {
      std::size_t cells = 0;
      // An overflowing cell count throws before allocation. Cells a row does not set stay NaN.
      if (__builtin_mul_overflow(n_rows, n_cols, &cells)) throw std::bad_array_new_length();
      std::vector<float> values(cells, std::numeric_limits<float>::quiet_NaN());
      for (std::size_t i = 0; i < n_rows; ++i) {
        for_present(*sources[i].first, sources[i].second, [&](std::size_t c, float v) {
          VELMARIND_CHECK(c < n_cols, "a source row has the stored columns");
          values[i * n_cols + c] = v;
        });
      }
      return data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols);
    }
    std::vector<std::size_t> indptr{0};
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::size_t i = 0; i < n_rows; ++i) {
      for_present(*sources[i].first, sources[i].second, [&](std::size_t c, float v) {
        indices.push_back(static_cast<std::uint32_t>(c));
        values.push_back(v);
      });
      indptr.push_back(values.size());
    }
    return data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols);
  }();
  // Feature types are attached only when at least one is not 0.
  for (std::uint8_t type : stored.feature_types()) {
    if (type != 0) {
      out = std::move(out).with_feature_types(stored.feature_types());
      break;
    }
  }
  // The composed labels are attached as a single target, and any other meta array of the sources
  // is left behind.
  return std::move(out).with_label_matrix(labels, 1);
}

// Counts nodes at the same index of the same tree whose split feature, threshold, left child and
// default direction all match. Leaf values are not compared, and nodes past the shorter tree or
// past the shorter model are ignored.
std::uint64_t kept_nodes(const model::BoostedModel& old_model, const model::BoostedModel& new_model) {
  const auto& a = old_model.trees();
  const auto& b = new_model.trees();
  std::uint64_t kept = 0;
  for (std::size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
    const std::size_t n = std::min(a[t].nodes.size(), b[t].nodes.size());
    for (std::size_t i = 0; i < n; ++i) {
      const tree::Node& x = a[t].nodes[i];
      const tree::Node& y = b[t].nodes[i];
      if (x.split_feature == y.split_feature && x.split_cond == y.split_cond && x.left == y.left &&
          x.default_left == y.default_left) {
        ++kept;
      }
    }
  }
  return kept;
}

// Returned rather than thrown, so each caller throws it where an update stops.
VelmarindError interrupted() {
  return invalid_parameter("on_round", "the update was interrupted; nothing changed");
}

OnlineModel::OnlineModel(TrainingParams params, OnlineParams mode, model::BoostedModel model, data::DMatrix data,
                         std::optional<Cache> cache, std::uint64_t cache_limit)
    : params_(std::move(params)),
      mode_(mode),
      model_(std::move(model)),
      data_(std::move(data)),
      cache_(std::move(cache)),
      cache_limit_(cache_limit) {}

OnlineModel OnlineModel::from_model(model::BoostedModel model, const TrainingParams& params,
                                    const data::DMatrix& data, OnlineParams mode,
                                    std::optional<std::uint64_t> cache_limit) {
  const bool approximate = mode.is_approximate();
  check_supported(params, data, approximate);
  {
    // The loss and configured metrics are built only so an unusable objective or metric throws
    // here; both results are discarded.
    const std::shared_ptr<const objective::Loss> loss = objective::training_loss(params, 1);
    (void)eval::configured_metrics(params.eval_metric, *loss);
  }
  check_model(model, params, data, approximate);
  // The refusal suggests the slice that makes the model updatable: for best_iteration 9 it
  // suggests slice(..10, 1).
  if (model.best_iteration) {
    const std::size_t best = *model.best_iteration;
    throw VelmarindError::incompatible_model(
        "model", "an early-stopped model (best_iteration " + std::to_string(best) + " of " +
                     std::to_string(model.num_boost_rounds()) +
                     " iterations) is not updatable: slice it to its best iterations first (`slice(.." +
                     std::to_string(best + 1) + ", 1)`)");
  }
  // An explicit limit replaces the environment or physical-memory default.
  const std::uint64_t limit = cache_limit ? *cache_limit : default_cache_limit();
  std::optional<Cache> cache;
  if (approximate) {
    // The cache is built on a pool of nthread threads.
    cache =
        with_thread_pool(params.nthread, [&] { return build_cache(model, params, data, mode.tolerance, limit); });
  }
  return OnlineModel(params, mode, std::move(model), data, std::move(cache), limit);
}

std::vector<bool> OnlineModel::check_change(const data::DMatrix* additions,
                                            std::span<const std::uint64_t> deletions) const {
  const std::size_t n = data_.n_rows();
  std::vector<bool> deleted(n, false);
  for (std::uint64_t d : deletions) {
    if (d >= n) {
      throw invalid_parameter("deletions",
                              "row " + std::to_string(d) + " is out of range for " + std::to_string(n) + " rows");
    }
    // Duplicates are refused, so every deletion counted is a distinct row in range.
    if (deleted[d]) throw invalid_parameter("deletions", "row " + std::to_string(d) + " is deleted twice");
    deleted[d] = true;
  }
  // Distinct in-range deletions numbering n mean every stored row is deleted.
  const bool all_deleted = deletions.size() == n;
  if (additions) {
    if (all_deleted && additions->n_rows() == 0) {
      throw invalid_parameter("deletions", "an update must leave at least one row");
    }
    check_meta(*additions, "additions");
    if (additions->n_cols() != data_.n_cols() || additions->feature_types() != data_.feature_types()) {
      throw invalid_data("additions", "added rows need the training data's columns and feature types");
    }
    // Only the approximate mode has a cache, so only it limits added values to the training bins.
    if (cache_) check_within_cuts(cache_->cuts, *additions);
  } else if (all_deleted) {
    throw invalid_parameter("deletions", "an update must leave at least one row");
  }
  return deleted;
}

UpdateReport OnlineModel::update_with_commit(const data::DMatrix* additions,
                                             std::span<const std::uint64_t> deletions,
                                             const RoundCallback& on_round, const CommitCallback& commit) {
  // The change checks, the composed matrix and its validation all come before any member is
  // touched.
  const std::vector<bool> deleted = check_change(additions, deletions);
  data::DMatrix updated = compose(data_, deleted, additions);
  validate::validate_training_data(params_, updated);
  {
    // The initial intercepts are computed on the new data only so data they cannot use throws now;
    // the result is discarded.
    const std::shared_ptr<const objective::Loss> loss = objective::training_loss(params_, 1);
    (void)initial_intercepts(params_, *loss, updated.info(), 1);
  }
  const std::size_t n_rounds = model_.num_boost_rounds();
  bool stopped = false;
  // wrapped records a Stop answer from the caller's callback, and without a callback every round
  // continues.
  const RoundCallback wrapped = [&stopped, &on_round](const RoundEval& eval) {
    const RoundControl answer = on_round ? on_round(eval) : RoundControl::Continue;
    if (answer == RoundControl::Stop) stopped = true;
    return answer;
  };
  // A commit callback that returns true aborts the update; without one, nothing aborts.
  auto abort = [&] { return commit && commit(); };
  if (!cache_) {
    // Exact mode retrains the full number of rounds on the updated data. A stop, or fewer rounds
    // than before, throws with the state unchanged.
    TrainResult result = Trainer(params_, updated, n_rounds).on_round(wrapped).train();
    if (stopped || result.model.num_boost_rounds() != n_rounds) throw interrupted();
    if (abort()) throw interrupted();
    // The report is built before model_ is replaced, since kept_nodes compares the old trees with
    // the new ones.
    const UpdateReport report{kept_nodes(model_, result.model), n_rounds, updated.n_rows()};
    model_ = std::move(result.model);
    data_ = std::move(updated);
    return report;
  }
  // The clone shares buffers with the committed cache. The budget starts at the current byte
  // count, so only new buffers draw on what remains of the limit.
  Cache copy = cache_->clone();
  CacheBudget budget(cache_limit_, cache_->bytes());
  // The context carries both the stored data and the updated matrix, with the deletion flags
  // indexed by stored row.
  const UpdateContext context{params_, data_, updated, deleted, model_, cache_->tolerance};
  auto [trees, report] =
      with_thread_pool(params_.nthread, [&] { return Incremental::run(context, copy, budget, wrapped); });
  if (stopped) throw interrupted();
  if (abort()) throw interrupted();
  model::BoostedModel next = model_.with_trees(std::move(trees));
  // The old model's tree weights are carried over to the new trees.
  next.tree_weights = model_.tree_weights;
  // The new model is validated before any member is replaced.
  validate::validate_trained_model(next);
  model_ = std::move(next);
  data_ = std::move(updated);
  // The cache is replaced last, after the model and data, so every throw above leaves the
  // committed cache as it was.
  cache_ = std::move(copy);
  return report;
}

}  // namespace velmarind::training::online
