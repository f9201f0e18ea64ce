/*
 * Trains a classic EBM over outer bags. Each bag keeps its own row subset, margins, gradient-call
 * count and optional held-out early stop. In every stage round of cycle_bags, each bag grows one
 * eta-scaled tree per term in turn, each fitted to gradients at the bag's current margins. Stored
 * trees are also scaled by 1 / bags, so summing all bags' trees averages them. classic builds the
 * bags and runs the main-term stage; when interactions are set and the hook has not stopped, it
 * rebuilds the evaluation margins from the kept trees, picks pairs from gradients at the
 * bag-averaged margins and runs a second stage over them.
 */
#include "training/ebm/classic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "error/error.h"
#include "error/invariant.h"
#include "parallel/parallel.h"
#include "rng/rng.h"
#include "training/boulevard.h"
#include "training/ebm/fast.h"

namespace velmarind::training::ebm::classic {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// The salts of the bag and round generators.
constexpr std::uint64_t BAG_SALT = 0xEBBA6;
constexpr std::uint64_t ROUND_SALT = 0xEB0C7C;

// One SplitMix64 output for state z.
constexpr std::uint64_t split_mix(std::uint64_t z) noexcept { return rng::mix64(z + rng::GOLDEN); }

// A run without an EBM group reads one default-constructed group, so every setting takes its
// default.
const config::EbmGroup& group_of(const config::TrainingParams& p) {
  static const config::EbmGroup none{};
  const config::EbmGroup* g = p.booster.ebm_group();
  return g ? *g : none;
}

bool is_stopped(const Bag& bag) { return bag.stop && bag.stop->stopped; }

// Keeps each bag row when `keep(row, u)` for one uniform draw per row; one
// bag row drawn uniformly when none was kept.
template <class Keep>
std::vector<std::uint32_t> bernoulli_rows(std::span<const std::uint32_t> rows, rng::Rng& rng, Keep&& keep) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t r : rows) {
    if (keep(r, rng.next_f64())) out.push_back(r);
  }
  // The fallback draw happens only when nothing was kept, so a tree never grows on zero rows. For
  // example, bag rows {4, 9} with fraction 0.5 and draws 0.7, 0.8 keep none, and below(2) then
  // picks one of them.
  if (out.empty() && !rows.empty()) out.push_back(rows[static_cast<std::size_t>(rng.below(rows.size()))]);
  return out;
}

// The bag rows whose query group is drawn, each group kept with
// probability `fraction`; when none is, the group of one drawn bag row.
std::vector<std::uint32_t> query_sample(const Bag& bag, double fraction, rng::Rng& rng) {
  std::vector<bool> marked(bag.n_groups, false);
  // One draw is made per group of the whole data set, including groups with no bag rows, so the
  // number of draws does not depend on the bag.
  for (std::size_t g = 0; g < bag.n_groups; ++g) marked[g] = rng.next_f64() < fraction;
  auto select = [&] {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < bag.rows.size(); ++i) {
      if (marked[bag.row_groups[i]]) out.push_back(bag.rows[i]);
    }
    return out;
  };
  std::vector<std::uint32_t> out = select();
  if (out.empty() && !bag.rows.empty()) {
    // The fallback marks the group of a uniformly drawn bag row, so groups with more bag rows are
    // likelier. Reselecting then takes every bag row of that group.
    marked[bag.row_groups[static_cast<std::size_t>(rng.below(bag.rows.size()))]] = true;
    out = select();
  }
  return out;
}

// The rows of one tree, drawn from the bag's rows.
std::vector<std::uint32_t> tree_rows_of(const Run& run, const Bag& bag, rng::Rng& rng) {
  const config::TrainingParams& p = run.params;
  // Query bagging takes precedence, then balanced bagging, then subsample. A label of exactly 1.0
  // counts as positive, and any other label uses the negative fraction.
  if (p.bagging_by_query && !bag.row_groups.empty()) return query_sample(bag, *p.bagging_by_query, rng);
  if (const auto& b = p.balanced_bagging) {
    VELMARIND_CHECK(run.labels.size() >= run.dtrain.n_rows(), "balanced bagging reads one label per row");
    return bernoulli_rows(bag.rows, rng, [&](std::uint32_t r, double u) {
      return run.labels[r] == 1.0f ? u < b->pos_bagging_fraction : u < b->neg_bagging_fraction;
    });
  }
  // A full subsample returns the bag rows without touching the generator.
  if (p.subsample >= 1.0) return bag.rows;
  const double s = p.subsample;
  return bernoulli_rows(bag.rows, rng, [s](std::uint32_t, double u) { return u < s; });
}

// One bag's work in stage round `u`: a tree per term until the bag stops.
void term_step(const Run& run, const Prepared& prepared, Bag& bag, std::span<const TermRef> terms,
               std::uint64_t stage, std::uint64_t u, std::uint64_t t, std::size_t n_bags,
               const std::optional<StopMetric>& metric) {
  const config::TrainingParams& p = run.params;
  // The generator depends only on the seed, stage, bag and round, so bags give the same trees
  // whether they run in parallel or in order.
  rng::Rng rng(round_seed(p.seed, stage, bag.index, u));
  const auto eta = static_cast<float>(p.eta);
  for (const TermRef& term : terms) {
    if (is_stopped(bag)) return;
    const std::vector<data::GradPair> grad = gradients(run, bag.margins, bag.gradient_calls);
    ++bag.gradient_calls;
    const std::vector<std::uint32_t> rows = tree_rows_of(run, bag, rng);
    const std::uint64_t seed = rng.next_u64();
    prepared.fill_approx_cache(p, run.dtrain, grad);
    tree::RegTree tree = grow(p, run.dtrain, prepared, grad, rows, term.features, seed);
    // The bag's own margins take the full eta step. The 1 / n_bags factor is applied after them,
    // only to the stored tree, so the model averages the bags.
    tree.scale_leaves(eta);
    const std::vector<float> pred = boulevard::tree_rows(tree, run.dtrain);
    for (std::size_t r = 0; r < bag.margins.size(); ++r) bag.margins[r] += pred[r];
    if (n_bags > 1) tree.scale_leaves(1.0f / static_cast<float>(n_bags));
    // t is the hook's round at the start of this stage round, and every tree of that round, in
    // every bag, shares it.
    bag.trees.push_back(GrownTree{std::move(tree), t, term.id});
    if (!metric) continue;
    double s = bag.score(*run.loss, *metric);
    // Lower scores are better, so a NaN score counts as the worst one.
    if (std::isnan(s)) s = INF;
    if (bag.stop) bag.stop->observe(s, bag.margins, bag.trees.size());
  }
}

// Adds the trees of round `t` and later of every bag to the evaluation
// margins, bags in order, each bag's trees in order.
void add_round_to_evals(std::span<const Bag> bags, std::uint64_t t, RoundHook& hook) {
  std::vector<std::vector<float>>& margins = hook.caches->eval_margins;
  // The added trees already carry the 1 / bags factor, so the evaluation margins track the bag
  // average. Sets lacking either a margin vector or a matrix are skipped.
  const std::size_t n_sets = std::min(margins.size(), hook.matrices.size());
  for (const Bag& bag : bags) {
    // The lower_bound relies on each bag's trees being in nondecreasing round order, as term_step
    // appends them.
    auto first = std::lower_bound(bag.trees.begin(), bag.trees.end(), t,
                                  [](const GrownTree& g, std::uint64_t round) { return g.round < round; });
    for (auto it = first; it != bag.trees.end(); ++it) {
      for (std::size_t e = 0; e < n_sets; ++e) {
        add_tree_margins(it->tree, *hook.matrices[e], margins[e], 1, TreeTarget::of_output(0));
      }
    }
  }
}

}  // namespace

std::uint64_t bag_seed(std::uint64_t seed, std::uint64_t bag) noexcept {
  return split_mix((bag * rng::GOLDEN) ^ BAG_SALT ^ seed);
}

std::uint64_t round_seed(std::uint64_t seed, std::uint64_t stage, std::uint64_t bag, std::uint64_t round) noexcept {
  // Bag and round are mixed in an inner SplitMix first, then XORed with stage, seed and salt, and
  // the result passes through a final SplitMix.
  return split_mix((stage * rng::GOLDEN) ^ seed ^ split_mix(bag ^ (round * rng::GOLDEN)) ^ ROUND_SALT);
}

std::vector<std::uint32_t> bag_rows(std::size_t n_rows, double fraction, std::uint64_t seed, std::uint64_t bag) {
  VELMARIND_CHECK(n_rows <= data::MAX_INDEXED_ROWS, "row ids of a bag fit 32 bits");
  std::vector<std::uint32_t> all(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) all[r] = static_cast<std::uint32_t>(r);
  // Written as a negation so that a NaN fraction also keeps every row. Bernoulli draws keep the
  // rows in ascending order, which make_bag's merge walk needs.
  if (!(fraction < 1.0)) return all;
  rng::Rng rng(bag_seed(seed, bag));
  return bernoulli_rows(all, rng, [fraction](std::uint32_t, double u) { return u < fraction; });
}

BagEarlyStop::BagEarlyStop(std::vector<float> margins, std::uint64_t patience, double tolerance, double score,
                           std::size_t trees)
    : best_margins(std::move(margins)),
      patience(patience),
      tolerance(tolerance),
      running_min(INF),
      dropped_min(INF),
      best(score),
      best_trees(trees) {}

void BagEarlyStop::observe(double s, std::span<const float> margins, std::size_t trees) {
  if (std::isnan(s)) s = INF;
  if (s < best) {
    best = s;
    best_trees = trees;
    best_margins.assign(margins.begin(), margins.end());
  }
  // The threshold is built from the minima before this score is folded in. While either minimum is
  // still INF the product is not finite, and the threshold becomes 0.
  double threshold = tolerance * std::fmin(std::fabs(running_min), std::fabs(dropped_min));
  if (!std::isfinite(threshold)) threshold = 0.0;
  running_min = std::fmin(running_min, s);
  // The window keeps the last patience scores, and the minimum of every score pushed out of it
  // goes into dropped_min. With patience 0 the window never pops and never matches, so the bag
  // never stops.
  if (patience > 0 && window.size() == patience) {
    dropped_min = std::fmin(dropped_min, window.front());
    window.pop_front();
  }
  window.push_back(s);
  if (window.size() == patience) {
    double least = INF;
    for (double v : window) least = std::fmin(least, v);
    // For example, patience 2, tolerance 0 and scores 5, 4, 4.5, 4.6: the fourth score pushes out
    // 4, and 4 <= min(4.5, 4.6), so the bag stops.
    if (dropped_min - threshold <= least) stopped = true;
  }
}

double Bag::score(const objective::Loss& loss, const StopMetric& metric) const {
  if (!held_out) return 0.0;
  std::vector<float> preds(held_out->rows.size());
  // Margins are read at the held-out rows and passed through the loss's evaluation transform.
  // Multiplying by the metric sign makes a lower score better for observe.
  for (std::size_t i = 0; i < preds.size(); ++i) preds[i] = margins[held_out->rows[i]];
  loss.eval_transform(preds);
  return metric.metric->eval_info(preds, held_out->meta.info()) * metric.sign;
}

Bag make_bag(const Run& run, std::uint64_t b, double base) {
  const config::TrainingParams& p = run.params;
  const config::EbmGroup& group = group_of(p);
  const std::size_t n_rows = run.dtrain.n_rows();
  Bag bag;
  bag.index = b;
  bag.rows = bag_rows(n_rows, group.ebm_bag_fraction, p.seed, b);
  if (group.ebm_early_stopping) {
    std::vector<std::uint32_t> held;
    std::vector<std::size_t> select;
    std::size_t next = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      // This walk relies on bag.rows ascending. Every row the bag skips is held out, with its
      // position kept for selecting metadata.
      if (next < bag.rows.size() && bag.rows[next] == r) {
        ++next;
        continue;
      }
      held.push_back(static_cast<std::uint32_t>(r));
      select.push_back(r);
    }
    if (held.empty()) {
      // This is reached when the bag keeps every row, for example ebm_bag_fraction 1.
      throw invalid_parameter("ebm_early_stopping_rounds", "outer bag " + std::to_string(b) +
                                                               " holds out no rows to stop on; lower "
                                                               "`ebm_bag_fraction`");
    }
    data::MetaRows meta = run.dtrain.select_meta(select);
    bag.held_out = HeldOut{std::move(held), std::move(meta)};
  }
  if (p.bagging_by_query && run.groups) {
    const std::vector<std::size_t>& offsets = run.groups->offsets;
    bag.n_groups = run.groups->n_groups();
    bag.row_groups.reserve(bag.rows.size());
    std::size_t g = 0;
    for (std::uint32_t r : bag.rows) {
      while (g + 1 < bag.n_groups && offsets[g + 1] <= r) ++g;
      bag.row_groups.push_back(static_cast<std::uint32_t>(g));
    }
  }
  // Every bag starts from the base margin on all rows, its own and held-out alike.
  bag.margins.assign(n_rows, static_cast<float>(base));
  return bag;
}

void cycle_bags(const Run& run, const Prepared& prepared, std::span<Bag> bags, std::span<const TermRef> terms,
                std::uint64_t stage, std::size_t rounds, const std::optional<StopMetric>& metric, RoundHook& hook) {
  const config::TrainingParams& p = run.params;
  const config::EbmGroup& group = group_of(p);
  const bool stopping = metric && group.ebm_early_stopping;
  for (Bag& bag : bags) {
    // Each call starts a fresh stop, seeded with the bag's current margins, score and tree count,
    // so the pair stage can stop at its own best.
    bag.stop.reset();
    if (!stopping) continue;
    std::uint64_t patience = 0;
    // Patience counts trees, rounds times terms. It saturates on overflow, and then the bag never
    // stops.
    if (__builtin_mul_overflow(group.ebm_early_stopping->rounds, static_cast<std::uint64_t>(terms.size()),
                               &patience)) {
      patience = std::numeric_limits<std::uint64_t>::max();
    }
    bag.stop.emplace(bag.margins, patience, group.ebm_early_stopping->tolerance, bag.score(*run.loss, *metric),
                     bag.trees.size());
  }
  const bool in_parallel =
      p.device.kind == config::Device::Kind::Cpu && bags.size() >= 2 && parallel::num_threads() >= 2;
  for (std::size_t u = 0; u < rounds; ++u) {
    const std::uint64_t t = hook.round;
    auto step = [&](std::size_t b) { term_step(run, prepared, bags[b], terms, stage, u, t, bags.size(), metric); };
    if (in_parallel) {
      parallel::for_each_index(bags.size(), step);
    } else {
      for (std::size_t b = 0; b < bags.size(); ++b) step(b);
    }
    add_round_to_evals(bags, t, hook);
    if (hook.finish(t)) break;
    // Cycling ends early once the hook finishes or every bag has stopped.
    if (std::all_of(bags.begin(), bags.end(), [](const Bag& bag) { return is_stopped(bag); })) break;
  }
  for (Bag& bag : bags) {
    if (!bag.stop) continue;
    // Each bag rolls back to its best tree count and margins. best_trees counts all of the bag's
    // trees, earlier-stage ones included.
    bag.trees.resize(std::min(bag.trees.size(), bag.stop->best_trees));
    bag.margins = std::move(bag.stop->best_margins);
    bag.stop.reset();
  }
}

std::vector<GrownTree> model_order(std::vector<Bag>& bags) {
  std::vector<GrownTree> out;
  for (Bag& bag : bags) {
    for (GrownTree& g : bag.trees) out.push_back(std::move(g));
    bag.trees.clear();
  }
  // The stable sort keeps, within a round, bags in order and each bag's term order.
  std::stable_sort(out.begin(), out.end(),
                   [](const GrownTree& a, const GrownTree& b) { return a.round < b.round; });
  return out;
}

Boosted classic(const Run& run, const Prepared& prepared, std::span<const TermRef> main_terms, double base,
                const std::optional<StopMetric>& metric, RoundHook& hook) {
  const config::TrainingParams& p = run.params;
  const config::EbmGroup* group = p.booster.ebm_group();
  // Without an EBM group, a single bag is used.
  const std::uint64_t n_bags = group ? group->ebm_outer_bags : 1;
  std::vector<Bag> bags;
  bags.reserve(n_bags);
  for (std::uint64_t b = 0; b < n_bags; ++b) bags.push_back(make_bag(run, b, base));
  const std::optional<StopMetric> stop_metric = group && group->ebm_early_stopping ? metric : std::nullopt;
  const bool pairs = group && group->ebm_interactions > 0;
  std::vector<std::vector<float>> initial_evals;
  // A snapshot is needed because add_round_to_evals added trees that the rollback may have cut.
  if (pairs) initial_evals = hook.caches->eval_margins;

  Boosted out;
  for (const TermRef& t : main_terms) out.main_terms.push_back(t.features);
  cycle_bags(run, prepared, bags, main_terms, 0, run.num_boost_round, stop_metric, hook);
  out.pair_start = hook.round;
  if (pairs && !hook.stopped) {
    hook.caches->eval_margins = std::move(initial_evals);
    std::vector<const GrownTree*> kept;
    for (const Bag& bag : bags) {
      for (const GrownTree& g : bag.trees) kept.push_back(&g);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const GrownTree* a, const GrownTree* b) { return a->round < b->round; });
    std::vector<std::vector<float>>& margins = hook.caches->eval_margins;
    // The rebuilt evaluation margins replay only the kept trees, in round order.
    for (const GrownTree* g : kept) {
      for (std::size_t e = 0; e < margins.size() && e < hook.matrices.size(); ++e) {
        add_tree_margins(g->tree, *hook.matrices[e], margins[e], 1, TreeTarget::of_output(0));
      }
    }
    const std::size_t n_rows = run.dtrain.n_rows();
    const double inv = 1.0 / static_cast<double>(bags.size());
    std::vector<float> averaged(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      double sum = -0.0;
      for (const Bag& bag : bags) sum += static_cast<double>(bag.margins[r]) - base;
      // The average is taken over deviations from base. For example, base 0.5 with bag margins 0.9
      // and 0.7 gives 0.5 + 0.5 * 0.6 = 0.8.
      averaged[r] = static_cast<float>(base + inv * sum);
    }
    // The call index num_boost_round follows the main stage's round indices.
    const std::vector<data::GradPair> g = gradients(run, averaged, run.num_boost_round);
    out.pair_terms = fast::fast_pairs(p, run.dtrain, prepared, g, group->ebm_interactions);
    std::vector<TermRef> pair_refs;
    for (std::size_t k = 0; k < out.pair_terms.size(); ++k) {
      // Pair term ids continue after the main term ids.
      pair_refs.push_back(TermRef{static_cast<std::uint32_t>(main_terms.size() + k), out.pair_terms[k]});
    }
    cycle_bags(run, prepared, bags, pair_refs, 1, run.num_boost_round, stop_metric, hook);
  }
  out.trees = model_order(bags);
  return out;
}

}  // namespace velmarind::training::ebm::classic
