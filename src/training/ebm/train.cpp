/*
 * Drives `booster = ebm` training: train_ebm validates the rows, prepares the training data, sets
 * up margin caches, the evaluation plan and the reporter, checks the pair count, builds one main
 * term per feature and runs either the Boulevard path or the classic path from the model's first
 * base score. Both paths report each round through one RoundHook, which records the next global
 * round and a sticky stop. The result's trees are then pushed into the model through
 * Boosted::into_model, cut to the reporter's best round, and the reporter turns the model into the
 * TrainResult.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "error/error.h"
#include "error/invariant.h"
#include "training/ebm/boulevard_stage.h"
#include "training/ebm/classic.h"
#include "training/ebm/ebm.h"
#include "training/ebm/fast.h"
#include "training/finite.h"
#include "training/margins.h"
#include "tree/sampler.h"

namespace velmarind::training::ebm {

namespace {

std::vector<TermRef> main_terms_of(std::size_t n_features) {
  std::vector<TermRef> terms;
  terms.reserve(n_features);
  for (std::size_t f = 0; f < n_features; ++f) {
    terms.push_back(TermRef{static_cast<std::uint32_t>(f), {static_cast<std::uint32_t>(f)}});
  }
  return terms;
}

// Refuses more pairs than the features have.
void check_interactions(const config::EbmGroup* group, std::size_t n_features) {
  if (!group) return;
  const std::uint64_t f = n_features;
  // The pair count f(f-1)/2 is computed by halving the even factor first, so the product fits
  // longer: f = 5 gives 5 x 2 = 10, f = 4 gives 2 x 3 = 6; an overflowing product saturates to the
  // maximum, which no request exceeds.
  const std::uint64_t a = f % 2 == 0 ? f / 2 : f;
  const std::uint64_t b = f == 0 ? 0 : (f % 2 == 0 ? f - 1 : (f - 1) / 2);
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(a, b, &pairs)) pairs = std::numeric_limits<std::uint64_t>::max();
  if (group->ebm_interactions > pairs) {
    throw invalid_parameter("ebm_interactions", std::to_string(f) + " features have " + std::to_string(pairs) +
                                                    " pairs, got " + std::to_string(group->ebm_interactions));
  }
}

// The Boulevard path: a main stage from the base score, then pairs found at
// its final margins and a pair stage from them.
Boosted boulevard_path(const Run& run, const Prepared& prepared, std::span<const TermRef> main_terms, double base,
                       RoundHook& hook) {
  const config::TrainingParams& p = run.params;
  const config::EbmGroup& group = *p.booster.ebm_group();
  // The main stage starts every training and evaluation row at the base score.
  boulevard::StageOffsets offsets{std::vector<double>(run.dtrain.n_rows(), base), {}};
  for (const data::DMatrix* m : hook.matrices) offsets.evals.emplace_back(m->n_rows(), base);
  boulevard::StageResult main =
      boulevard::boulevard_stage(run, prepared, main_terms, 0, run.num_boost_round, std::move(offsets), hook);
  Boosted out;
  for (const TermRef& t : main_terms) out.main_terms.push_back(t.features);
  // pair_start is the global round the pair stage will begin at, so into_model can drop the pair
  // terms when the best round falls before it.
  out.pair_start = hook.round;
  out.trees = std::move(main.trees);
  if (group.ebm_interactions > 0 && !hook.stopped) {
    std::vector<float> m32(main.margins.train.size());
    // FAST detection reads gradients from float margins, so the stage's final training margins are
    // narrowed before the gradient call.
    for (std::size_t r = 0; r < m32.size(); ++r) m32[r] = static_cast<float>(main.margins.train[r]);
    const std::vector<data::GradPair> g = gradients(run, m32, run.num_boost_round);
    out.pair_terms = fast::fast_pairs(p, run.dtrain, prepared, g, group.ebm_interactions);
    std::vector<TermRef> pair_refs;
    for (std::size_t k = 0; k < out.pair_terms.size(); ++k) {
      // Pair term ids follow the main term ids, matching the order into_model writes the terms in:
      // main terms first, then pairs.
      pair_refs.push_back(TermRef{static_cast<std::uint32_t>(main_terms.size() + k), out.pair_terms[k]});
    }
    boulevard::StageResult pair =
        boulevard::boulevard_stage(run, prepared, pair_refs, 1, run.num_boost_round, std::move(main.margins), hook);
    for (GrownTree& t : pair.trees) out.trees.push_back(std::move(t));
  }
  out.boulevard = model::EbmBoulevard{p.eta, p.subsample, p.lambda};
  return out;
}

}  // namespace

RoundHook::RoundHook(std::span<const EvalSet> evals, RoundReporter& reporter, MarginCaches& caches)
    : reporter(&reporter), caches(&caches) {
  for (const EvalSet& e : evals) matrices.push_back(e.matrix);
}

bool RoundHook::finish(std::uint64_t t) {
  const bool stop = reporter->finish_round(static_cast<std::size_t>(t), caches->eval_margins);
  // Once any round asks to stop, stopped stays set for the rest of the run.
  stopped = stopped || stop;
  round = t + 1;
  return stopped;
}

std::vector<data::GradPair> gradients(const Run& run, std::span<const float> margins, std::size_t iteration) {
  std::vector<data::GradPair> out(margins.size());
  // One gradient pair is written per margin, so `margins` must hold exactly one value per training
  // row.
  run.loss->gradient_info_at(margins, run.info, out, iteration);
  return out;
}

tree::RegTree grow(const config::TrainingParams& params, const data::DMatrix& dtrain, const Prepared& prepared,
                   std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows,
                   std::span<const std::uint32_t> features, std::uint64_t seed) {
  // The column sampler is given only the term's features, which limits every split of the tree to
  // them.
  tree::ColumnSampler sampler(tree::FeatureList(features.begin(), features.end()), seed);
  return prepared.build_tree(params, dtrain, TreeInput{grads, rows, nullptr}, sampler, nullptr, seed, false).tree;
}

void Boosted::into_model(model::BoostedModel& model, const data::DMatrix& dtrain,
                         std::optional<std::uint64_t> best_round) && {
  if (best_round) {
    // trees are sorted by round, so the first tree past the best round marks where the kept prefix
    // ends.
    auto cut = std::find_if(trees.begin(), trees.end(), [&](const GrownTree& g) { return g.round > *best_round; });
    trees.erase(cut, trees.end());
    if (*best_round < pair_start) pair_terms.clear();
  }
  model::EbmInfo info;
  info.terms = std::move(main_terms);
  for (std::vector<std::uint32_t>& t : pair_terms) info.terms.push_back(std::move(t));
  info.tree_terms.reserve(trees.size());
  for (GrownTree& g : trees) {
    info.tree_terms.push_back(g.term);
    // The tree is checked with the index it is about to take in the model.
    check_finite_tree(g.tree, model.trees().size());
    // Weight 1 because the stages already scaled the trees.
    model.push_tree_weighted(std::move(g.tree), 1.0f);
  }
  // Term means are computed over the trees just pushed, so they reflect the cut model.
  info.term_means = info.term_means_on(model.trees(), dtrain);
  info.boulevard = boulevard;
  model.ebm = std::move(info);
}

TrainResult train_ebm(Run run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& p = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  data::check_indexable_rows(dtrain.n_rows());
  const Prepared prepared = prepare(run);
  MarginCaches caches = MarginCaches::make(model, dtrain, run.evals);
  EvalPlan plan = eval::eval_plan(run);
  std::optional<classic::StopMetric> metric;
  if (!plan.metrics.empty()) {
    // The stopping metric is the plan's last metric; a maximized metric gets sign -1 so that lower
    // is always better inside the bags.
    const metric::MetricHandle& last = plan.metrics.back();
    metric = classic::StopMetric{last, last->maximize() ? -1.0 : 1.0};
  }
  // The reporter is armed before any stage runs, counting rounds from 0.
  reporter.watch(std::move(plan), run.early_stopping_rounds, 0);
  RoundHook hook(run.evals, reporter, caches);
  const config::EbmGroup* group = p.booster.ebm_group();
  check_interactions(group, dtrain.n_cols());
  const std::vector<TermRef> main_terms = main_terms_of(dtrain.n_cols());
  VELMARIND_CHECK(!model.base_score.empty(), "an EBM has a base score");
  const double base = model.base_score[0];
  Boosted boosted = group && group->ebm_boulevard ? boulevard_path(run, prepared, main_terms, base, hook)
                                                  : classic::classic(run, prepared, main_terms, base, metric, hook);
  const std::optional<std::size_t> best = reporter.best_round();
  std::move(boosted).into_model(model, dtrain, best);
  TrainResult result = std::move(reporter).into_result(std::move(model));
  if (best) {
    const std::size_t n_trees = result.model.trees().size();
    // into_result set best_iteration to a round; an EBM grows many trees per round and the model
    // was already cut to the best round, so it is replaced by the index of the last kept tree.
    result.model.best_iteration = n_trees > 0 ? std::optional<std::size_t>(n_trees - 1) : std::nullopt;
  }
  return result;
}

}  // namespace velmarind::training::ebm
