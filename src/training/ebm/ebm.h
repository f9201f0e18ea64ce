// Explainable boosting machines (`booster = ebm`): an additive model of
// terms, one per feature (main terms) and optionally one per chosen pair of
// features (pair terms). Terms are boosted cyclically: every round gives
// each term in turn one small tree that splits only on the term's
// features, fitted to the gradients at the current margins. The classic
// stages average several such models fitted on outer bags of the rows,
// each bag stopping early on the rows it holds out; Boulevard stages
// average the rounds of one model instead. Pairs are chosen by FAST
// detection after the main stage.
//
// The result is an ordinary single-output model of scalar-leaf trees with
// the EBM record (terms, the term of every tree, term means, Boulevard
// settings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/grad_pair.h"
#include "model/boosted_model.h"
#include "model/records.h"
#include "training/api.h"
#include "training/eval.h"
#include "training/margins.h"
#include "training/prepare.h"
#include "tree/regtree.h"

namespace velmarind::training::ebm {

// One grown tree of a stage, already scaled, with the global round it was
// grown in and its term.
struct GrownTree {
  tree::RegTree tree;
  std::uint64_t round = 0;
  std::uint32_t term = 0;
};

// A term handed to a stage: its id and its ascending features.
struct TermRef {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> features;
};

// The per-run record every stage receives: the evaluation matrices, the
// run's reporter and margins (whose evaluation margins the stages keep
// current), the next global round and whether the run was asked to stop.
struct RoundHook {
  std::vector<const data::DMatrix*> matrices;
  RoundReporter* reporter = nullptr;
  MarginCaches* caches = nullptr;
  std::uint64_t round = 0;
  bool stopped = false;

  RoundHook(std::span<const EvalSet> evals, RoundReporter& reporter, MarginCaches& caches);

  // Reports round `round` (evaluation, history, callback, early stopping),
  // records a stop and moves on to the next round; returns whether the run
  // must stop.
  bool finish(std::uint64_t round);
};

// What the model assembly takes.
struct Boosted {
  std::optional<model::EbmBoulevard> boulevard;
  // Sorted by round.
  std::vector<GrownTree> trees;
  std::vector<std::vector<std::uint32_t>> pair_terms;
  // The global round at which the pair stage began.
  std::uint64_t pair_start = 0;
  std::vector<std::vector<std::uint32_t>> main_terms;

  // Pushes the trees into `model` with their terms and writes the EBM
  // record. With `best_round` only the trees of rounds up to it are kept,
  // and every pair term goes when it lies before the pair stage.
  void into_model(model::BoostedModel& model, const data::DMatrix& dtrain,
                  std::optional<std::uint64_t> best_round) &&;
};

// The gradients at `margins` (one per training row) for round
// `iteration`.
std::vector<data::GradPair> gradients(const Run& run, std::span<const float> margins, std::size_t iteration);

// One tree grown on `rows` that splits only on `features`, with unscaled
// leaves.
tree::RegTree grow(const config::TrainingParams& params, const data::DMatrix& dtrain, const Prepared& prepared,
                   std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows,
                   std::span<const std::uint32_t> features, std::uint64_t seed);

// The training body of `booster = ebm`, called with the validated run, the
// empty model and the run's reporter.
TrainResult train_ebm(Run run, model::BoostedModel model, RoundReporter reporter);

}  // namespace velmarind::training::ebm
