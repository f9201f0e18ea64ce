/*
 * Re-estimates every leaf of a Boulevard model or Boulevard EBM on new labelled rows while keeping
 * each tree's structure. honest_refit checks the rows, sets the intercept and computes each row's
 * leaf in every tree once, then refits a copy: plain Boulevard models through refit_boulevard (a
 * single-slot recursion or parallel slots), EBMs through refit_ebm_stage stage by stage, with a
 * base that each stage extends. Each tree refit draws a row sample, takes regularised leaf means
 * of label minus base minus offset, and writes them into the tree. Node covers are then recounted
 * from the leaf matrix and non-finite leaves refused.
 */
#include "inference/refit.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "error/error.h"
#include "error/invariant.h"
#include "inference/noise.h"
#include "parallel/parallel.h"
#include "training/boulevard.h"

namespace velmarind::inference::refit {

namespace {

// Rows of one task of the parallel-slot offsets.
constexpr std::size_t OFFSET_CHUNK_ROWS = 4096;

// What every tree's refit reads: the labels and the leaf matrix of the
// input model (its structures never change, so it holds throughout).
struct RefitRows {
  std::span<const float> labels;
  // Row-major indexing: with 3 trees, row 2's leaf in tree 1 sits at 2 * 3 + 1 = 7.
  std::span<const std::uint32_t> leaves;  // rows x trees, row-major
  std::size_t n_trees = 0;

  std::size_t n_rows() const noexcept { return labels.size(); }
  std::size_t leaf(std::size_t row, std::size_t tree) const noexcept { return leaves[row * n_trees + tree]; }
};

// The regularised mean of label - base - offset over the sampled rows of
// each leaf of tree `t`, indexed by node id (0 for internal nodes and for
// leaves whose denominator is not positive).
std::vector<double> leaf_means(const tree::RegTree& tree, std::size_t t, const RefitRows& rows,
                               std::span<const std::uint8_t> mask, std::span<const double> base,
                               std::span<const double> offsets, double reg_lambda) {
  const std::size_t n_nodes = tree.nodes.size();
  std::vector<double> sum(n_nodes, 0.0);
  std::vector<double> count(n_nodes, 0.0);
  for (std::size_t i = 0; i < rows.n_rows(); ++i) {
    // Rows left out of this tree's sample add nothing to any leaf.
    if (!mask[i]) continue;
    const std::size_t node = rows.leaf(i, t);
    VELMARIND_CHECK(node < n_nodes, "a leaf index lies outside its tree");
    sum[node] += static_cast<double>(rows.labels[i]) - base[i] - offsets[i];
    count[node] += 1.0;
  }
  std::vector<double> means(n_nodes, 0.0);
  for (std::size_t node = 0; node < n_nodes; ++node) {
    // reg_lambda shrinks small leaves towards 0: with lambda 1, three rows whose residuals sum to
    // 6 give 6 / 4 = 1.5. A leaf no sampled row reaches gets 0 / lambda = 0, and with lambda 0 its
    // zero denominator leaves it at 0.
    const double denominator = reg_lambda + count[node];
    if (tree.nodes[node].is_leaf() && denominator > 0.0) means[node] = sum[node] / denominator;
  }
  return means;
}

// Stores raw - shift as every leaf's f32 value and returns each row's new
// leaf value, read through the leaf matrix.
std::vector<float> set_leaves(tree::RegTree& tree, std::size_t t, const RefitRows& rows,
                              std::span<const double> raw, double shift) {
  for (std::size_t node = 0; node < tree.nodes.size(); ++node) {
    // The EBM path passes its centre as `shift`; the plain Boulevard path passes 0.
    if (tree.nodes[node].is_leaf()) tree.nodes[node].leaf_value = static_cast<float>(raw[node] - shift);
  }
  std::vector<float> out(rows.n_rows());
  // Reading back through the tree returns the f32-rounded stored values, so callers accumulate
  // exactly what the tree now predicts.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = tree.nodes[rows.leaf(i, t)].leaf_value;
  return out;
}

void add_to(std::vector<double>& acc, std::span<const float> p) {
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += static_cast<double>(p[i]);
}

double clamped(double v, const std::optional<double>& truncation) {
  // A symmetric bound: with truncation 2, -3 becomes -2; without one the value passes through.
  return truncation ? std::clamp(v, -*truncation, *truncation) : v;
}

// The refit of tree `t` of a Boulevard model against `offsets`.
struct BoulevardTreeRefit {
  std::vector<tree::RegTree>& trees;
  const RefitRows& rows;
  const model::BoulevardInfo& settings;
  std::span<const double> base;

  std::vector<float> operator()(std::size_t t, std::span<const double> offsets, rng::Rng& rng) const {
    VELMARIND_CHECK(t < trees.size(), "a Boulevard round lies beyond the trees");
    // The mask is drawn from the round's generator, so draws follow the order in which trees are
    // refitted within the round.
    const std::vector<std::uint8_t> mask = row_sample(rows.n_rows(), rng, settings.subsample);
    const std::vector<double> raw = leaf_means(trees[t], t, rows, mask, base, offsets, settings.reg_lambda);
    return set_leaves(trees[t], t, rows, raw, 0.0);
  }
};

// Rounds of P >= 2 parallel slots. In round 0 the slots are refitted one
// after another, each against the running sum of the slots before it;
// later, slot k is refitted against (1 / r) x the sum of the accumulators
// of the slots before it, so slot 0's offsets are always 0.
void refit_parallel_slots(const BoulevardTreeRefit& refit_tree, std::size_t slots, std::size_t rounds,
                          std::size_t n_rows) {
  const model::BoulevardInfo& b = refit_tree.settings;
  // acc[k] sums slot k's per-row predictions over all rounds so far; offsets[k] is what slot k is
  // refitted against in the current round.
  std::vector<std::vector<double>> acc(slots, std::vector<double>(n_rows, 0.0));
  std::vector<std::vector<double>> offsets(slots, std::vector<double>(n_rows, 0.0));
  for (std::size_t r = 0; r < rounds; ++r) {
    // Each round gets its own generator derived from the model seed and the round number, so a
    // refit with the same model and rows repeats its samples.
    rng::Rng rng(rng::indexed_seed(b.seed, REFIT_SALT, static_cast<std::uint64_t>(r)));
    if (r == 0) {
      std::vector<double> running(n_rows, 0.0);
      for (std::size_t k = 0; k < slots; ++k) {
        // offsets[0] serves as scratch here: before slot k it holds the clamped sum of slots
        // 0..k-1 from this round.
        for (std::size_t i = 0; i < n_rows; ++i) offsets[0][i] = clamped(running[i], b.truncation);
        const std::vector<float> p = refit_tree(k, offsets[0], rng);
        add_to(running, p);
        add_to(acc[k], p);
      }
      continue;
    }
    const double inv = 1.0 / static_cast<double>(r);
    // All offsets of the round are computed from the accumulators as they stood after the previous
    // round, before any slot of this round is refitted. Example: r = 2 and three slots give slot 2
    // the offset (acc[0] + acc[1]) / 2.
    parallel::for_chunks(n_rows, OFFSET_CHUNK_ROWS, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t k = 0; k < slots; ++k) {
        for (std::size_t i = begin; i < end; ++i) {
          double s = 0.0;
          for (std::size_t j = 0; j < k; ++j) s += acc[j][i];
          offsets[k][i] = clamped(inv * s, b.truncation);
        }
      }
    });
    // Tree r * slots + k is slot k's tree in round r, so the trees of one round are stored next to
    // each other.
    for (std::size_t k = 0; k < slots; ++k) add_to(acc[k], refit_tree(r * slots + k, offsets[k], rng));
  }
}

void refit_boulevard(model::BoostedModel& out, const model::BoulevardInfo& b, const RefitRows& rows,
                     double intercept) {
  std::vector<tree::RegTree>& trees = out.trees_mut();
  // A num_parallel_tree of 0 is treated as one slot.
  const std::size_t slots = std::max<std::size_t>(out.num_parallel_tree, 1);
  const std::size_t rounds = trees.size() / slots;
  // Every row starts from the same intercept; the trees fit the residual around it.
  const std::vector<double> base(rows.n_rows(), intercept);
  const BoulevardTreeRefit refit_tree{trees, rows, b, base};
  if (slots == 1) {
    // One slot, the model's truncation, dropout, learning rate and seed, salted with REFIT_SALT;
    // each step hands the refit the current offsets, a generator and the round index.
    training::Recursion recursion(
        training::RecursionSettings{b.truncation, b.dropout, b.learning_rate, 1, b.seed, REFIT_SALT},
        rows.n_rows());
    for (std::size_t r = 0; r < rounds; ++r) {
      recursion.step(
          [&](std::span<const std::vector<double>> offsets, std::size_t, rng::Rng& rng, std::size_t round,
              std::size_t) { return std::vector<std::vector<float>>{refit_tree(round, offsets[0], rng)}; });
    }
  } else {
    refit_parallel_slots(refit_tree, slots, rounds, rows.n_rows());
  }
  // The single-slot averaging weight is learning_rate * (1 - dropout) + 1, spread over the rounds:
  // learning rate 0.8, no dropout and 10 rounds give 1.8 / 10 = 0.18 per tree. Parallel slots use
  // 1 / rounds.
  const double w = slots == 1 ? b.learning_rate * (1.0 - b.dropout) + 1.0 : 1.0;
  const auto factor = static_cast<float>(w / static_cast<double>(std::max<std::size_t>(rounds, 1)));
  for (tree::RegTree& t : trees) t.scale_leaves(factor);
}

// One Boulevard stage of an EBM. Each round refits one tree per term
// against the same base and offset, centres it over the rows, and adds the
// round's prediction to the averaging; after the rounds the stage's scaled
// sum joins the base of the next stage.
void refit_ebm_stage(std::vector<tree::RegTree>& trees, const ebm::Stage& stage, const model::EbmBoulevard& eb,
                     const RefitRows& rows, std::vector<double>& base) {
  const std::size_t n = rows.n_rows();
  const std::size_t n_terms = stage.terms_end - stage.terms_begin;
  training::Recursion recursion(
      training::RecursionSettings{std::nullopt, 0.0, eb.learning_rate, 1, 0, stage.index ^ REFIT_SALT}, n);
  std::vector<double> stage_sum(n, 0.0);
  for (std::size_t r = 0; r < stage.rounds; ++r) {
    recursion.step([&](std::span<const std::vector<double>> offsets, std::size_t, rng::Rng& rng, std::size_t round,
                       std::size_t) {
      std::vector<double> p(n, 0.0);
      for (std::size_t term = 0; term < n_terms; ++term) {
        // Trees of a stage are laid out round by round, each round holding one tree per term in
        // term order.
        const std::size_t t = stage.trees_begin + round * n_terms + term;
        VELMARIND_CHECK(t < stage.trees_end && t < trees.size(), "an EBM stage round lies beyond its trees");
        // Each term draws its own sample from the round's generator, in term order.
        const std::vector<std::uint8_t> mask = row_sample(n, rng, eb.subsample);
        const std::vector<double> raw = leaf_means(trees[t], t, rows, mask, base, offsets[0], eb.reg_lambda);
        // The centre is the mean over all rows, sampled or not, of each row's raw leaf value:
        // leaves 1 and 3 reached by 3 and 1 rows give (3 + 3) / 4 = 1.5. Subtracting it gives the
        // term a zero mean over the rows before f32 rounding.
        double centre = 0.0;
        for (std::size_t i = 0; i < n; ++i) centre += raw[rows.leaf(i, t)];
        centre /= static_cast<double>(n);
        const std::vector<float> values = set_leaves(trees[t], t, rows, raw, centre);
        add_to(p, values);
      }
      std::vector<float> rounded(n);
      for (std::size_t i = 0; i < n; ++i) {
        // stage_sum keeps the f64 sum for the next stage's base, while the recursion receives the
        // f32-rounded round prediction.
        stage_sum[i] += p[i];
        rounded[i] = static_cast<float>(p[i]);
      }
      return std::vector<std::vector<float>>{std::move(rounded)};
    });
  }
  const double w = eb.learning_rate + 1.0;
  // (learning_rate + 1) / rounds, the same factor applied to this stage's leaves and to its summed
  // predictions below.
  const double factor = w / static_cast<double>(std::max<std::size_t>(stage.rounds, 1));
  for (std::size_t t = stage.trees_begin; t < stage.trees_end && t < trees.size(); ++t) {
    trees[t].scale_leaves(static_cast<float>(factor));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double scaled = factor * stage_sum[i];
    // The next stage fits the residual left after this stage's scaled contribution.
    base[i] = base[i] + scaled;
  }
}

}  // namespace

std::vector<std::uint8_t> row_sample(std::size_t n, rng::Rng& rng, double subsample) {
  // The fallback draw below picks from n rows, so n must be at least 1.
  VELMARIND_CHECK(n > 0, "a refit samples from at least one row");
  // Nothing is drawn at full sampling, so the generator's stream is left untouched for the next
  // tree.
  if (subsample >= 1.0) return std::vector<std::uint8_t>(n, 1);
  std::vector<std::uint8_t> mask(n, 0);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (rng.next_f64() < subsample) {
      mask[i] = 1;
      any = true;
    }
  }
  // Guarantees at least one sampled row, drawn uniformly, so every tree sees data.
  if (!any) mask[rng.below(n)] = 1;
  return mask;
}

void update_covers(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaves) {
  const std::size_t n_trees = trees.size();
  if (n_trees == 0) return;
  // The leaf matrix must hold whole rows of one node id per tree.
  VELMARIND_CHECK(leaves.size() % n_trees == 0, "the leaf matrix has one column per tree");
  const std::size_t n_rows = leaves.size() / n_trees;
  // Trees are counted in parallel; each task writes only its own tree and its own count vector.
  parallel::for_each_index(n_trees, [&](std::size_t t) {
    tree::RegTree& tree = trees[t];
    std::vector<std::uint64_t> count(tree.nodes.size(), 0);
    for (std::size_t i = 0; i < n_rows; ++i) {
      const std::uint32_t node = leaves[i * n_trees + t];
      VELMARIND_CHECK(node < count.size(), "a leaf index lies outside its tree");
      // Only leaves receive counts here; internal nodes are filled from their children below.
      ++count[node];
    }
    // Pre-order from the root, then children before parents by walking it
    // backwards.
    std::vector<std::size_t> order;
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
      const std::size_t node = stack.back();
      stack.pop_back();
      order.push_back(node);
      const tree::Node& n = tree.nodes[node];
      if (n.is_leaf()) continue;
      // Bounding the visit count by the node count stops a node reachable twice from growing the
      // stack without end.
      VELMARIND_CHECK(static_cast<std::size_t>(n.left) < count.size() &&
                          static_cast<std::size_t>(n.right) < count.size() && order.size() <= count.size(),
                      "a tree's children lie outside it");
      // Right is pushed before left so left is popped first, giving pre-order.
      stack.push_back(static_cast<std::size_t>(n.right));
      stack.push_back(static_cast<std::size_t>(n.left));
    }
    // Walking pre-order backwards visits each child before its parent, so both child counts are
    // final when the parent is summed.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const tree::Node& n = tree.nodes[*it];
      if (!n.is_leaf()) {
        count[*it] = count[static_cast<std::size_t>(n.left)] + count[static_cast<std::size_t>(n.right)];
      }
    }
    for (std::size_t node = 0; node < count.size(); ++node) {
      // The cover is stored as a row count in sum_hess, converted to float.
      tree.nodes[node].sum_hess = static_cast<float>(count[node]);
    }
  });
}

model::BoostedModel honest_refit(const model::BoostedModel& model, const data::DMatrix& values) {
  // EBM mode requires the EBM to carry Boulevard settings; otherwise the model itself must be a
  // Boulevard fit.
  const bool ebm = model.ebm && model.ebm->boulevard;
  if (!ebm && !model.boulevard) {
    throw VelmarindError::incompatible_model(
        "model",
        "not a Boulevard fit: train it with `booster = boulevard` (or `booster = ebm` with `ebm_boulevard`)");
  }
  check_data(model, values, "values", true);
  const std::span<const float> labels = *values.labels();
  // Non-finite labels would spread into every leaf mean they reach.
  if (!std::all_of(labels.begin(), labels.end(), [](float y) { return std::isfinite(y); })) {
    throw invalid_data("values", "labels must be finite");
  }
  const std::size_t n = labels.size();
  double mean = 0.0;
  for (float y : labels) mean += static_cast<double>(y);
  mean /= static_cast<double>(n);
  double intercept = mean;
  if (!ebm) {
    VELMARIND_CHECK(!model.base_score.empty(), "a Boulevard model has a base score");
    // A label-derived intercept is rounded through f32 so it equals the base score stored below;
    // otherwise the model's own base score is kept.
    intercept = model.boulevard->intercept_from_labels ? static_cast<double>(static_cast<float>(mean))
                                                       : static_cast<double>(model.base_score[0]);
  }
  // The leaf matrix comes from the input model; the refit keeps every structure, so it stays valid
  // for the copy and for the covers.
  const model::LeafIndices leaves = model.predict_leaf(values);
  const RefitRows rows{labels, leaves.values, model.trees().size()};
  VELMARIND_CHECK(leaves.values.size() == n * rows.n_trees, "the leaf matrix has one value per row and tree");

  model::BoostedModel out = model;
  if (ebm) {
    // The EBM base starts at the unrounded label mean and grows stage by stage.
    std::vector<double> base(n, mean);
    for (const ebm::Stage& stage : model.ebm->stages()) {
      refit_ebm_stage(out.trees_mut(), stage, *model.ebm->boulevard, rows, base);
    }
  } else {
    refit_boulevard(out, *model.boulevard, rows, intercept);
  }

  update_covers(out.trees_mut(), leaves.values);
  out.base_score = {static_cast<float>(intercept)};
  // Checked after the averaging factors were applied, on the values the copy will actually predict
  // with.
  for (const tree::RegTree& t : out.trees()) {
    for (const tree::Node& node : t.nodes) {
      if (!std::isfinite(node.leaf_value)) throw invalid_data("values", "the refitted leaves overflow f32");
    }
  }
  // Term means are recomputed from the refitted trees on the new rows.
  if (ebm) out.ebm->term_means = out.ebm->term_means_on(out.trees(), values);
  return out;
}

}  // namespace velmarind::inference::refit
