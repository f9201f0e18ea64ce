/*
 * Runs one Boulevard stage over a set of terms. Each round, the Recursion calls grow_round with
 * its running offset. grow_round takes gradients at the stage offsets plus that offset, draws a
 * row subset and a seed per term, grows one tree per term (in parallel on a multi-threaded CPU),
 * centres the trees and returns their summed training predictions. The centred trees' sums also
 * accumulate in f64 per training and evaluation row, and after each round the evaluation margins
 * are refreshed so the hook scores the current average. At the end the trees and the margins are
 * scaled by one common factor.
 */
#include "training/ebm/boulevard_stage.h"

#include <algorithm>
#include <optional>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "training/boulevard.h"
#include "training/row_sampling.h"

namespace velmarind::training::boulevard {

namespace {

// Adds `shift` to every leaf of a scalar-leaf tree.
void shift_leaves(tree::RegTree& tree, float shift) {
  for (tree::Node& n : tree.nodes) {
    if (n.is_leaf()) n.leaf_value += shift;
  }
}

// Centres `tree` over the training rows: its mean prediction, summed in
// row order, is subtracted from every leaf. Returns the centred tree's
// predictions on those rows: each row's leaf moved by the same shift.
std::vector<float> centre(tree::RegTree& tree, const data::DMatrix& dtrain) {
  std::vector<float> p = tree_rows(tree, dtrain);
  double sum = -0.0;
  for (float v : p) sum += static_cast<double>(v);
  const double mean = sum / static_cast<double>(p.size());
  // For example, predictions 1, 2, 3 give mean 2 and shift -2, so the centred predictions are -1,
  // 0, 1.
  const auto shift = static_cast<float>(-mean);
  shift_leaves(tree, shift);
  for (float& v : p) v += shift;
  return p;
}

}  // namespace

StageResult boulevard_stage(const Run& run, const Prepared& prepared, std::span<const ebm::TermRef> terms,
                            std::uint64_t stage, std::size_t rounds, StageOffsets offsets, ebm::RoundHook& hook) {
  const config::TrainingParams& p = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::size_t n_rows = dtrain.n_rows();
  VELMARIND_CHECK(offsets.train.size() == n_rows, "a stage starts from one offset per training row");
  // The generator is seeded from p.seed with the stage number XORed into the salt, so the two
  // stages draw different subsets and seeds.
  Recursion recursion(RecursionSettings{std::nullopt, 0.0, p.eta, 1, p.seed, stage ^ EBM_STAGE_SALT}, n_rows);
  std::vector<double> train_sum(n_rows, 0.0);
  std::vector<std::vector<double>> eval_sum;
  for (const std::vector<double>& o : offsets.evals) eval_sum.emplace_back(o.size(), 0.0);
  const LabelsView labels{run.labels, run.n_positive, run.groups};
  StageResult out;
  std::vector<float> mg(n_rows);

  // u lives outside the lambda so that grow_round, called from inside recursion.step, sees the
  // loop's current round. The gradient call index u + rounds * stage gives stage 0 indices
  // 0..rounds-1 and stage 1 the next rounds indices.
  std::size_t u = 0;
  const GrowSlots grow_round = [&](std::span<const std::vector<double>> off, std::size_t, rng::Rng& rng,
                                   std::size_t, std::size_t) {
    for (std::size_t r = 0; r < n_rows; ++r) mg[r] = static_cast<float>(offsets.train[r] + off[0][r]);
    const std::vector<data::GradPair> grads = ebm::gradients(run, mg, u + rounds * stage);
    std::vector<std::vector<std::uint32_t>> subsets;
    // All subsets are drawn, then all seeds, before any tree grows. The generator sequence
    // therefore does not depend on whether the trees grow in parallel or in turn.
    for (std::size_t k = 0; k < terms.size(); ++k) subsets.push_back(sample_rows(n_rows, p, labels, rng));
    std::vector<std::uint64_t> seeds;
    for (std::size_t k = 0; k < terms.size(); ++k) seeds.push_back(rng.next_u64());
    // The approximate-split cache is filled once per round from these gradients, before the
    // growers read it concurrently.
    prepared.fill_approx_cache(p, dtrain, grads);
    std::vector<std::optional<tree::RegTree>> grown(terms.size());
    auto grow_one = [&](std::size_t k) {
      grown[k] = ebm::grow(p, dtrain, prepared, grads, subsets[k], terms[k].features, seeds[k]);
    };
    if (p.device.kind == config::Device::Kind::Cpu && terms.size() >= 2 && parallel::num_threads() >= 2) {
      parallel::for_each_index(terms.size(), grow_one);
    } else {
      for (std::size_t k = 0; k < terms.size(); ++k) grow_one(k);
    }
    std::vector<double> round_sum(n_rows, 0.0);
    for (std::size_t k = 0; k < terms.size(); ++k) {
      VELMARIND_CHECK(grown[k].has_value(), "every term grows its tree");
      tree::RegTree& tree = *grown[k];
      const std::vector<float> pred = centre(tree, dtrain);
      for (std::size_t r = 0; r < n_rows; ++r) round_sum[r] += static_cast<double>(pred[r]);
      // Evaluation predictions come from the centred, still unscaled tree. Only sets that have
      // both a sum and a matrix are covered, clamped to the shorter length.
      for (std::size_t e = 0; e < eval_sum.size() && e < hook.matrices.size(); ++e) {
        const std::vector<float> ep = tree_rows(tree, *hook.matrices[e]);
        const std::size_t n = std::min(ep.size(), eval_sum[e].size());
        for (std::size_t r = 0; r < n; ++r) eval_sum[e][r] += static_cast<double>(ep[r]);
      }
      out.trees.push_back(ebm::GrownTree{std::move(tree), hook.round, terms[k].id});
    }
    // The recursion gets the round total narrowed to f32 in its single output slot, while
    // train_sum keeps the f64 sum for the final margins.
    std::vector<std::vector<float>> total(1, std::vector<float>(n_rows));
    for (std::size_t r = 0; r < n_rows; ++r) {
      train_sum[r] += round_sum[r];
      total[0][r] = static_cast<float>(round_sum[r]);
    }
    return total;
  };

  for (u = 0; u < rounds; ++u) {
    recursion.step(grow_round);
    // For example, eta 0.1 after 4 rounds gives scale 1.1 / 4 = 0.275 on the summed evaluation
    // predictions.
    const double scale = (1.0 + p.eta) / static_cast<double>(recursion.round());
    std::vector<std::vector<float>>& margins = hook.caches->eval_margins;
    for (std::size_t e = 0; e < margins.size() && e < eval_sum.size(); ++e) {
      const std::size_t n = std::min({margins[e].size(), eval_sum[e].size(), offsets.evals[e].size()});
      for (std::size_t r = 0; r < n; ++r) {
        margins[e][r] = static_cast<float>(offsets.evals[e][r] + scale * eval_sum[e][r]);
      }
    }
    // When the hook stops, the trees grown so far stay in the stage result.
    if (hook.finish(hook.round)) break;
  }

  // The max with 1 keeps the divisor non-zero when no round ran.
  const double c = (1.0 + p.eta) / static_cast<double>(std::max<std::size_t>(recursion.round(), 1));
  const auto cf = static_cast<float>(c);
  for (ebm::GrownTree& g : out.trees) g.tree.scale_leaves(cf);
  // The offsets are moved into the result and increased in place by c times the f64 sums.
  out.margins = std::move(offsets);
  for (std::size_t r = 0; r < n_rows; ++r) out.margins.train[r] += c * train_sum[r];
  for (std::size_t e = 0; e < eval_sum.size(); ++e) {
    for (std::size_t r = 0; r < eval_sum[e].size(); ++r) out.margins.evals[e][r] += c * eval_sum[e][r];
  }
  return out;
}

}  // namespace velmarind::training::boulevard
