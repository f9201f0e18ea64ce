// Growing the trees of one round: one slot per output and parallel-tree
// index, each with its rows, gradient column, column sampler and seed. The
// trees are grown in parallel where that cannot change them, otherwise one
// after another; all random draws are made on the loop's thread in slot
// order, so the trees never depend on the pool size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "data/grad_pair.h"
#include "rng/rng.h"
#include "training/prepare.h"
#include "training/row_sampling.h"
#include "tree/builder/hist_builder.h"

namespace velmarind::training {

struct Run;

// One tree of a round. Slot k belongs to output k / num_parallel_tree and
// parallel index k mod num_parallel_tree, which is also the order the trees
// enter the model in.
struct TreeSlot {
  std::span<const std::uint32_t> rows;
  std::size_t output = 0;
  std::size_t parallel = 0;
  // Ask the builder for the tree's leaf rows.
  bool keep_rows = false;
  // The training margins may come from the leaf rows.
  bool margins_from_rows = false;
};

// What the slots of a round share.
struct RoundContext {
  const Run& run;
  const Prepared& prepared;
  // The gradients splits are chosen from (rows x outputs, row-major).
  std::span<const data::GradPair> structure;
  std::size_t n_outputs = 1;
  // The training matrix's feature weights, or null.
  std::shared_ptr<const std::vector<float>> feature_weights;
  // A column of n_rows pairs reused by serial growth.
  std::vector<data::GradPair>* scratch = nullptr;
  // The absolute round: round 0 of a run's numbering grows constant leaves
  // even with `linear_tree`.
  std::size_t round = 0;
  // The run's reuse penalties, or null; with them the trees are grown one
  // after another, each recorded before the next.
  tree::ReuseSet* reuse = nullptr;
  // The round's noise-free gradients (the SGLB leaves are renewed from
  // them; otherwise the same as `structure`).
  std::span<const data::GradPair> gradients;
};

// The slots of a round over `subsets`, with their flags; after DART drops
// (`dropped`) no tree's margins come from its leaf rows.
std::vector<TreeSlot> round_slots(const Run& run, const Prepared& prepared, const RowSubsets& subsets,
                                  std::span<const std::uint32_t> all_rows, std::size_t n_outputs, bool dropped);

// Grows every slot's tree, fits its linear leaves (with `linear_tree`,
// from round 1 on) and scales its leaves by the learning rate over
// `num_parallel_tree`; the trees are returned in slot order.
std::vector<tree::builder::GrownTree> grow_round(const RoundContext& ctx, const std::vector<TreeSlot>& slots,
                                                 rng::Rng& rng);

// Column `output` of row-major pairs: the pairs themselves with one
// output, else a copy in `scratch`.
std::span<const data::GradPair> gather_output(std::span<const data::GradPair> pairs, std::size_t n_outputs,
                                              std::size_t output, std::vector<data::GradPair>& scratch);

// The pairs laid out output-major (all rows of output 0, then output 1,
// ...); with one output a plain copy.
std::vector<data::GradPair> gather_outputs(std::span<const data::GradPair> pairs, std::size_t n_outputs);

}  // namespace velmarind::training
