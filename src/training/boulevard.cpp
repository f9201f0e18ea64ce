/*
 * Implements the Boulevard averaging recursion and the training loop that drives it. Recursion
 * keeps a running double sum of every tree's training-row predictions for each slot. Each step
 * derives the offsets new trees are fitted against from those sums, then adds the new predictions
 * back. train_boulevard supplies the grow callback: it turns offsets plus the base score into
 * gradients, samples rows and columns, grows one tree per slot, and accumulates the trees'
 * unscaled evaluation predictions. After each step the evaluation margins are rebuilt as w / R
 * times those sums plus the base; the stored trees' leaves are scaled by the same factor only
 * after the loop.
 */
#include "training/boulevard.h"

#include <algorithm>
#include <new>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "training/finite.h"
#include "training/margins.h"
#include "training/prepare.h"
#include "training/row_sampling.h"
#include "tree/sampler.h"
#include "tree/reuse.h"

namespace velmarind::training {

namespace {

// Rows of one task of the offset computations.
constexpr std::size_t OFFSET_CHUNK_ROWS = 4096;
// Least rows of one task of a tree's predictions.
constexpr std::size_t TREE_ROWS_TASK = 1024;

// Adds only the common prefix: entries of p beyond acc, or of acc beyond p, are left alone.
void add_predictions(std::vector<double>& acc, std::span<const float> p) {
  const std::size_t n = std::min(acc.size(), p.size());
  for (std::size_t i = 0; i < n; ++i) acc[i] += static_cast<double>(p[i]);
}

}  // namespace

Recursion::Recursion(RecursionSettings settings, std::size_t n_rows)
    : settings_(std::move(settings)),
      accumulators_(settings_.n_trees, std::vector<double>(n_rows, 0.0)),
      n_rows_(n_rows) {
  VELMARIND_CHECK(settings_.n_trees > 0, "a Boulevard round grows at least one tree");
}

double Recursion::clamp(double v) const {
  if (!settings_.truncation) return v;
  const double t = *settings_.truncation;
  // The bound is checked on each call, not at construction, so a negative bound fails only once
  // truncation is used.
  VELMARIND_CHECK(t >= 0.0, "a Boulevard truncation is not negative");
  return std::clamp(v, -t, t);
}

std::vector<double> Recursion::dropout_offset(rng::Rng& rng) const {
  std::vector<double> out(n_rows_, 0.0);
  if (round_ == 0) return out;
  const double scale = settings_.learning_rate / static_cast<double>(round_);
  // Only slot 0's sum is read, since this offset serves single-slot rounds.
  const std::vector<double>& acc = accumulators_[0];
  if (settings_.dropout == 0.0) {
    parallel::for_chunks(n_rows_, OFFSET_CHUNK_ROWS, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) out[i] = clamp(scale * acc[i]);
    });
    return out;
  }
  std::vector<std::size_t> kept, dropped;
  // Uniforms are drawn on this thread in round order, before the parallel part, so a seed gives
  // the same kept set whatever the thread count. A round is kept when its draw is at least
  // dropout.
  for (std::size_t r = 0; r < round_; ++r) (rng.next_f64() >= settings_.dropout ? kept : dropped).push_back(r);
  // rounds_ grows only in single-slot steps with dropout above 0, by one entry per step, and this
  // offset relies on that.
  VELMARIND_CHECK(rounds_.size() == round_, "a dropout run keeps every round's predictions");
  // The shorter list is summed. With kept {0, 2} and dropped {1, 3}, the kept rounds are added
  // directly. With kept {0, 1, 2} and dropped {3}, round 3 is summed and subtracted from the full
  // accumulator.
  const bool sum_kept = dropped.size() >= kept.size();
  parallel::for_chunks(n_rows_, OFFSET_CHUNK_ROWS, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double s = 0.0;
      for (std::size_t r : sum_kept ? kept : dropped) s += static_cast<double>(rounds_[r][i]);
      out[i] = clamp(scale * (sum_kept ? s : acc[i] - s));
    }
  });
  return out;
}

void Recursion::step(const GrowSlots& grow) {
  // Each round's generator depends only on seed, salt and round index, so a round's draws do not
  // depend on how many draws earlier rounds used.
  rng::Rng rng(rng::indexed_seed(settings_.seed, settings_.salt, static_cast<std::uint64_t>(round_)));
  const std::size_t slots = settings_.n_trees;
  if (slots == 1) {
    const std::vector<double> offsets[1] = {dropout_offset(rng)};
    std::vector<std::vector<float>> p = grow(offsets, 1, rng, round_, 0);
    VELMARIND_CHECK(p.size() == 1, "a grow call returns one prediction per slot");
    add_predictions(accumulators_[0], p[0]);
    if (settings_.dropout > 0.0) {
      // Padded to n_rows so that dropout_offset can index every row of every stored round.
      p[0].resize(n_rows_, 0.0f);
      rounds_.push_back(std::move(p[0]));
    }
  } else if (round_ > 0) {
    std::vector<std::vector<double>> offsets(slots, std::vector<double>(n_rows_));
    // Parallel slots use a plain 1 / R average, without learning rate or dropout.
    const double inv = 1.0 / static_cast<double>(round_);
    parallel::for_chunks(n_rows_, OFFSET_CHUNK_ROWS, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t k = 0; k < slots; ++k) {
        for (std::size_t i = b; i < e; ++i) {
          double s = 0.0;
          for (std::size_t j = 0; j < slots; ++j) {
            // Each slot sees the other slots' sums, never its own. With 3 slots at round 2 and row
            // sums 4, 6 and 2, slot 0 gets (6 + 2) / 2 = 4.
            if (j != k) s += accumulators_[j][i];
          }
          offsets[k][i] = clamp(inv * s);
        }
      }
    });
    const std::vector<std::vector<float>> p = grow(offsets, slots, rng, round_, 0);
    VELMARIND_CHECK(p.size() == slots, "a grow call returns one prediction per slot");
    for (std::size_t k = 0; k < slots; ++k) add_predictions(accumulators_[k], p[k]);
  } else {
    std::vector<double> running(n_rows_, 0.0);
    // Round 0 has no sums yet, so slots are grown one at a time, each against the clamped total of
    // the slots grown before it in this round: slot 0 gets 0, slot 1 gets p0, slot 2 gets p0 + p1.
    for (std::size_t k = 0; k < slots; ++k) {
      std::vector<double> offsets[1] = {std::vector<double>(n_rows_)};
      for (std::size_t i = 0; i < n_rows_; ++i) offsets[0][i] = clamp(running[i]);
      const std::vector<std::vector<float>> p = grow(offsets, 1, rng, round_, k);
      VELMARIND_CHECK(p.size() == 1, "a grow call returns one prediction per slot");
      add_predictions(running, p[0]);
      add_predictions(accumulators_[k], p[0]);
    }
  }
  ++round_;
}

namespace boulevard {

std::vector<float> tree_rows(const tree::RegTree& tree, const data::DMatrix& matrix) {
  std::vector<float> out(matrix.n_rows());
  parallel::for_chunks(out.size(), TREE_ROWS_TASK, [&](std::size_t, std::size_t begin, std::size_t end) {
    tree.predict_rows(matrix, begin, std::span<float>(out).subspan(begin, end - begin));
  });
  return out;
}

}  // namespace boulevard

TrainResult train_boulevard(Run run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& p = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::size_t n_rows = dtrain.n_rows();
  data::check_indexable_rows(n_rows);
  VELMARIND_CHECK(!model.base_score.empty(), "a Boulevard model has a base score");
  // Only the first intercept is used; this one base is added to every row's margin.
  const double base = model.base_score[0];
  const Prepared prepared = prepare(run);
  std::optional<tree::ReuseSet> reuse =
      tree::ReuseSet::from_params(dtrain.n_cols(), model.trees(), p.toad_penalty_feature, p.toad_penalty_threshold);
  MarginCaches caches = MarginCaches::make(model, dtrain, run.evals);
  EvalPlan plan = eval::eval_plan(run);
  reporter.watch(std::move(plan), run.early_stopping_rounds, 0);
  const config::BoulevardGroup* group = p.booster.boulevard_group();
  VELMARIND_CHECK(group != nullptr, "a Boulevard run has Boulevard settings");
  const std::size_t slots = static_cast<std::size_t>(p.num_parallel_tree);
  Recursion recursion(RecursionSettings{group->boulevard_truncation, group->boulevard_dropout, p.eta, slots, p.seed,
                                        BOULEVARD_SALT},
                      n_rows);
  std::vector<std::vector<double>> eval_acc;
  // These are unscaled sums of tree predictions, one per evaluation set, sized like the cached
  // margins they rebuild.
  for (const std::vector<float>& m : caches.eval_margins) eval_acc.emplace_back(m.size(), 0.0);
  std::shared_ptr<const std::vector<float>> feature_weights;
  // The weights are copied once into shared ownership so that every column sampler can hold them.
  if (const auto& fw = dtrain.feature_weights()) feature_weights = std::make_shared<const std::vector<float>>(*fw);
  const LabelsView labels{run.labels, run.n_positive, run.groups};

  const GrowSlots boost = [&](std::span<const std::vector<double>> offsets, std::size_t n_slots, rng::Rng& rng,
                              std::size_t, std::size_t) {
    std::vector<std::vector<data::GradPair>> grads(n_slots, std::vector<data::GradPair>(n_rows));
    std::vector<float> margins(n_rows);
    for (std::size_t k = 0; k < n_slots; ++k) {
      // One margins buffer is reused across slots; each slot's gradients are taken at its own
      // offset plus the base.
      for (std::size_t i = 0; i < n_rows; ++i) margins[i] = static_cast<float>(offsets[k][i] + base);
      run.loss->gradient_info(margins, run.info, grads[k]);
    }
    std::vector<std::vector<std::uint32_t>> rows;
    // The order of draws from the round generator is fixed: row samples for every slot, then one
    // sampler seed per slot. Reordering them changes the trees a seed yields.
    for (std::size_t k = 0; k < n_slots; ++k) rows.push_back(sample_rows(n_rows, p, labels, rng));
    std::vector<tree::ColumnSampler> samplers;
    for (std::size_t k = 0; k < n_slots; ++k) {
      samplers.emplace_back(dtrain.n_cols(), feature_weights, rng.next_u64(), p.colsample_bytree,
                            p.colsample_bylevel, p.colsample_bynode);
    }
    // The approximate cache is filled from slot 0's gradients only.
    prepared.fill_approx_cache(p, dtrain, grads[0]);
    std::vector<std::optional<tree::builder::GrownTree>> grown(n_slots);
    auto grow_one = [&](std::size_t k, tree::ReuseSet* penalties) {
      grown[k] =
          prepared.build_tree(p, dtrain, TreeInput{grads[k], rows[k], nullptr}, samplers[k], penalties, 0, false);
    };
    // Slots grow in parallel only with two or more slots, no reuse set, a CPU device and at least
    // two threads. The reuse set is passed to every slot as one mutable pointer, so when it exists
    // the slots grow in order.
    if (n_slots >= 2 && !reuse && p.device.kind == config::Device::Kind::Cpu && parallel::num_threads() >= 2) {
      parallel::for_each_index(n_slots, [&](std::size_t k) { grow_one(k, nullptr); });
    } else {
      for (std::size_t k = 0; k < n_slots; ++k) grow_one(k, reuse ? &*reuse : nullptr);
    }
    std::vector<std::vector<float>> out;
    for (std::size_t k = 0; k < n_slots; ++k) {
      VELMARIND_CHECK(grown[k].has_value(), "every slot grows its tree");
      tree::RegTree& t = grown[k]->tree;
      // Predictions, both training and evaluation, come from the unscaled tree; the tree enters
      // the model with weight 1, and the w / R scaling happens once after the loop.
      out.push_back(boulevard::tree_rows(t, dtrain));
      for (std::size_t e = 0; e < eval_acc.size() && e < run.evals.size(); ++e) {
        add_predictions(eval_acc[e], boulevard::tree_rows(t, *run.evals[e].matrix));
      }
      check_finite_tree(t, model.trees().size());
      model.push_tree_weighted(std::move(t), 1.0f);
    }
    return out;
  };

  // With eta 0.3 and dropout 0.2, a single-slot run gets w = 0.3 x 0.8 + 1 = 1.24; parallel slots
  // use 1.
  const double w = slots > 1 ? 1.0 : p.eta * (1.0 - group->boulevard_dropout) + 1.0;
  for (std::size_t r = 0; r < run.num_boost_round; ++r) {
    recursion.step(boost);
    const double factor = w / static_cast<double>(std::max<std::size_t>(recursion.round(), 1));
    for (std::size_t e = 0; e < eval_acc.size(); ++e) {
      std::vector<float>& m = caches.eval_margins[e];
      for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(factor * eval_acc[e][i] + base);
    }
    // Evaluation margins are refreshed before the reporter sees them. When it asks to stop, the
    // rounds completed so far become R below.
    if (reporter.finish_round(r, caches.eval_margins)) break;
  }
  const float scale = static_cast<float>(w / static_cast<double>(std::max<std::size_t>(recursion.round(), 1)));
  std::vector<tree::RegTree>& trees = model.trees_mut();
  for (std::size_t t = 0; t < trees.size(); ++t) {
    // Every tree the model holds is scaled; for example, w = 1.24 after 10 rounds gives 0.124.
    // Each tree is checked again after scaling.
    trees[t].scale_leaves(scale);
    check_finite_tree(trees[t], t);
  }
  model::BoulevardInfo info;
  info.truncation = group->boulevard_truncation;
  info.dropout = group->boulevard_dropout;
  info.learning_rate = p.eta;
  info.subsample = p.subsample;
  info.reg_lambda = p.lambda;
  info.seed = p.seed;
  // Records whether the intercept was estimated from the labels instead of being configured.
  info.intercept_from_labels = !p.base_score.has_value();
  model.boulevard = info;
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace velmarind::training
