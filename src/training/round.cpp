/*
 * Grows the trees of one boosting round. round_slots lays out one slot per output and parallel
 * tree, output-major, with the slot's rows and whether its leaf rows are kept and feed margins.
 * grow_round then grows the slots in parallel when no reuse set, no gradient-based sampling and a
 * multi-threaded CPU allow it, and serially otherwise. Both paths draw per-slot seeds from the
 * round generator and take each output's column out of the interleaved pairs. Both end in
 * grow_sampled_tree, which builds through Prepared, adjusts the leaves and scales them.
 */
#include "training/round.h"

#include <new>
#include <optional>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "training/api.h"
#include "training/sampling.h"
#include "tree/linear_fit.h"

namespace velmarind::training {

namespace {

using data::GradPair;

// At subsample 1.0 no sample is drawn even under gradient_based.
bool gradient_based_sampling(const config::TrainingParams& p) {
  return p.sampling_method == config::SamplingMethod::GradientBased && p.subsample < 1.0;
}

// The column sampler and tree seed of one slot: the next draws of the
// round generator.
struct SlotDraws {
  std::uint64_t sampler_seed = 0;
  std::uint64_t tree_seed = 0;
};

SlotDraws draw_slot(const config::TrainingParams& p, rng::Rng& rng) {
  SlotDraws d;
  d.sampler_seed = rng.next_u64();
  // Each slot takes one or two values from the generator depending on quantized gradients, which
  // shifts every later draw.
  d.tree_seed = p.use_quantized_grad ? rng.next_u64() : 0;
  return d;
}

tree::ColumnSampler make_sampler(const RoundContext& ctx, std::uint64_t seed) {
  const config::TrainingParams& p = ctx.run.params;
  return tree::ColumnSampler(ctx.run.dtrain.n_cols(), ctx.feature_weights, seed, p.colsample_bytree,
                             p.colsample_bylevel, p.colsample_bynode);
}

// Builds the tree, fits its linear leaves when configured, then applies
// the learning rate over the parallel trees. The fit works on the unscaled
// Newton values.
tree::builder::GrownTree grow_sampled_tree(const RoundContext& ctx, const TreeSlot& slot, const TreeInput& input,
                                           tree::ColumnSampler& sampler, tree::ReuseSet* reuse,
                                           std::uint64_t seed) {
  const config::TrainingParams& p = ctx.run.params;
  tree::builder::GrownTree grown =
      ctx.prepared.build_tree(p, ctx.run.dtrain, input, sampler, reuse, seed, slot.keep_rows);
  if (ctx.run.langevin) {
    const Langevin::TreeData data{ctx.run.dtrain, ctx.gradients, input.rows,
                                  slot.keep_rows ? &grown.leaves : nullptr, ctx.n_outputs};
    // The Langevin tree index counts parallel trees within outputs: output 1, parallel 2 with 3
    // parallel trees gives 5.
    ctx.run.langevin->renew_leaves(grown.tree, false, slot.output, data, ctx.round,
                                   slot.parallel + static_cast<std::size_t>(p.num_parallel_tree) * slot.output);
  }
  // No linear fit in round 0; later rounds pass the leaf rows only when they were kept.
  if (p.linear_tree && ctx.round != 0) {
    tree::linear_fit::fit_linear_leaves(grown.tree, slot.keep_rows ? &grown.leaves : nullptr, input.rows,
                                        ctx.run.dtrain, input.grads, *p.linear_tree);
  }
  // Example: eta 0.3 over 3 parallel trees scales every leaf by 0.1.
  const float rate = static_cast<float>(p.eta) / static_cast<float>(p.num_parallel_tree);
  grown.tree.scale_leaves(rate);
  return grown;
}

// One once-only binned matrix per output, for `approx` runs whose hessian
// varies and which grow several trees per output.
std::vector<IndexSlot> output_index_slots(const RoundContext& ctx) {
  const Prepared::Approx* a = ctx.prepared.approx();
  // Constant-hessian approx has the run-wide matrix and a single tree per output shares nothing,
  // so neither gets slots.
  if (!a || a->const_hess || ctx.run.params.num_parallel_tree < 2) return {};
  return std::vector<IndexSlot>(ctx.n_outputs);
}

std::vector<tree::builder::GrownTree> grow_parallel(const RoundContext& ctx, const std::vector<TreeSlot>& slots,
                                                    rng::Rng& rng) {
  const config::TrainingParams& p = ctx.run.params;
  const std::size_t n_rows = ctx.run.dtrain.n_rows();
  // Builds the constant-hessian approx matrix from output 0 before any task runs, so concurrent
  // build_tree calls find it ready; other runs are unaffected.
  ctx.prepared.fill_approx_cache(p, ctx.run.dtrain, gather_output(ctx.structure, ctx.n_outputs, 0, *ctx.scratch));
  std::vector<tree::ColumnSampler> samplers;
  std::vector<std::uint64_t> seeds;
  samplers.reserve(slots.size());
  seeds.reserve(slots.size());
  // All seeds are drawn here in slot order before tasks start, so no slot's seeds depend on
  // scheduling.
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const SlotDraws d = draw_slot(p, rng);
    samplers.push_back(make_sampler(ctx, d.sampler_seed));
    seeds.push_back(d.tree_seed);
  }
  std::vector<GradPair> gathered;
  std::span<const GradPair> columns = ctx.structure;
  // Several outputs are transposed once, so each output's column is one contiguous span.
  if (ctx.n_outputs > 1) {
    gathered = gather_outputs(ctx.structure, ctx.n_outputs);
    columns = gathered;
  }
  auto column = [&](std::size_t output) { return columns.subspan(output * n_rows, n_rows); };
  std::vector<IndexSlot> index_slots = output_index_slots(ctx);
  // The shared per-output matrices are built serially, so tasks only read them.
  for (std::size_t k = 0; k < index_slots.size(); ++k) {
    index_slots[k].get_or_init(
        [&] { return approx_index(static_cast<std::size_t>(p.max_bin), ctx.run.dtrain, column(k), false); });
  }
  std::vector<std::optional<tree::builder::GrownTree>> grown(slots.size());
  parallel::for_each_index(slots.size(), [&](std::size_t k) {
    const TreeSlot& slot = slots[k];
    const TreeInput input{column(slot.output), slot.rows,
                          index_slots.empty() ? nullptr : &index_slots[slot.output]};
    // No reuse set, since grow_round takes this path only without one.
    grown[k] = grow_sampled_tree(ctx, slot, input, samplers[k], nullptr, seeds[k]);
  });
  std::vector<tree::builder::GrownTree> out;
  out.reserve(slots.size());
  for (auto& g : grown) {
    VELMARIND_CHECK(g.has_value(), "every slot of a round grows its tree");
    out.push_back(std::move(*g));
  }
  return out;
}

std::vector<tree::builder::GrownTree> grow_serial(const RoundContext& ctx, const std::vector<TreeSlot>& slots,
                                                  rng::Rng& rng) {
  const config::TrainingParams& p = ctx.run.params;
  const bool sampling = gradient_based_sampling(p);
  // Under approx the sample of an output is drawn by its first slot and
  // reused by the others.
  const bool share_sample = ctx.prepared.approx() != nullptr;
  std::optional<GradientSample> sample;
  std::vector<IndexSlot> index_slots = output_index_slots(ctx);
  std::vector<tree::builder::GrownTree> out;
  out.reserve(slots.size());
  for (const TreeSlot& slot : slots) {
    VELMARIND_CHECK(slot.output < ctx.n_outputs, "a slot's output lies inside the gradients");
    // With several outputs the column lives in the shared scratch and is overwritten by the next
    // slot's gather.
    std::span<const GradPair> column = gather_output(ctx.structure, ctx.n_outputs, slot.output, *ctx.scratch);
    std::span<const std::uint32_t> rows = slot.rows;
    if (sampling) {
      // Under approx, only an output's first slot draws, and the output-major order lets its later
      // slots reuse that sample. The sample's rows replace the slot's subset rows.
      if (!share_sample || slot.parallel == 0) sample = gradient_based_sample(column, 1, rng, p.subsample);
      // Without a held sample the full column and the slot's rows are used.
      if (sample) {
        column = sample->grads;
        rows = sample->rows;
      }
    }
    // Slot seeds follow the sample, so sampling and slot draws interleave on one generator.
    const SlotDraws d = draw_slot(p, rng);
    tree::ColumnSampler sampler = make_sampler(ctx, d.sampler_seed);
    const TreeInput input{column, rows, index_slots.empty() ? nullptr : &index_slots[slot.output]};
    out.push_back(grow_sampled_tree(ctx, slot, input, sampler, ctx.reuse, d.tree_seed));
  }
  return out;
}

}  // namespace

std::vector<TreeSlot> round_slots(const Run& run, const Prepared& prepared, const RowSubsets& subsets,
                                  std::span<const std::uint32_t> all_rows, std::size_t n_outputs, bool dropped) {
  const config::TrainingParams& p = run.params;
  const std::size_t per_output = static_cast<std::size_t>(p.num_parallel_tree);
  std::size_t count = 0;
  // Overflow of outputs times parallel trees throws before anything is allocated.
  if (__builtin_mul_overflow(n_outputs, per_output, &count)) throw std::bad_array_new_length();
  const std::size_t n_rows = run.dtrain.n_rows();
  const bool approx = prepared.approx() != nullptr;
  const bool linear_from_rows = prepared.hist() && p.linear_tree && prepared.hist()->no_zero_weights;
  std::vector<TreeSlot> slots(count);
  for (std::size_t k = 0; k < count; ++k) {
    TreeSlot& s = slots[k];
    // Output-major: with 3 parallel trees, k = 4 is output 1, parallel 1.
    s.output = k / per_output;
    s.parallel = k % per_output;
    // The subset depends only on the parallel index, so that parallel tree gets the same rows in
    // every output.
    s.rows = subsets.rows_for(s.parallel, all_rows);
    // Approx slots keep the default flags.
    if (approx) continue;
    // Margins may come from leaf rows only when the slot covers every row, the round is not
    // dropped, no gradient sample replaces the rows, and any linear tree is fitted from rows.
    const bool from_rows =
        !dropped && s.rows.size() == n_rows && !gradient_based_sampling(p) && (!p.linear_tree || linear_from_rows);
    s.margins_from_rows = from_rows;
    // Rows are kept whenever margins, linear leaves or Langevin use them.
    s.keep_rows = linear_from_rows || from_rows || run.langevin.has_value();
  }
  return slots;
}

std::vector<tree::builder::GrownTree> grow_round(const RoundContext& ctx, const std::vector<TreeSlot>& slots,
                                                 rng::Rng& rng) {
  VELMARIND_CHECK(ctx.scratch != nullptr, "a round has a scratch column");
  VELMARIND_CHECK(ctx.structure.size() == ctx.run.dtrain.n_rows() * ctx.n_outputs,
                  "the round's gradients hold one row of outputs per training row");
  const config::TrainingParams& p = ctx.run.params;
  // Needs two or more slots and threads, a CPU device, no reuse set (recorded trees are grown one
  // at a time) and no gradient-based sampling, which grow_parallel never draws.
  const bool parallel_growth = slots.size() >= 2 && ctx.reuse == nullptr && !gradient_based_sampling(p) &&
                               p.device.kind == config::Device::Kind::Cpu && parallel::num_threads() >= 2;
  return parallel_growth ? grow_parallel(ctx, slots, rng) : grow_serial(ctx, slots, rng);
}

std::span<const GradPair> gather_output(std::span<const GradPair> pairs, std::size_t n_outputs, std::size_t output,
                                        std::vector<GradPair>& scratch) {
  // One output needs no copy: the pairs already are its column, and scratch stays untouched.
  if (n_outputs == 1) return pairs;
  VELMARIND_CHECK(n_outputs > 0 && output < n_outputs, "the gathered output lies inside the gradients");
  const std::size_t n_rows = pairs.size() / n_outputs;
  scratch.resize(n_rows);
  // Pairs hold each row's outputs together, so output 1 of 3 reads elements 1, 4, 7, and so on;
  // the result aliases scratch.
  for (std::size_t r = 0; r < n_rows; ++r) scratch[r] = pairs[r * n_outputs + output];
  return scratch;
}

std::vector<GradPair> gather_outputs(std::span<const GradPair> pairs, std::size_t n_outputs) {
  VELMARIND_CHECK(n_outputs > 0, "gradients hold at least one output per row");
  const std::size_t n_rows = pairs.size() / n_outputs;
  // Output k's column starts at k times the row count, and each task writes one column.
  std::vector<GradPair> out(pairs.size());
  parallel::for_each_index(n_outputs, [&](std::size_t k) {
    GradPair* column = out.data() + k * n_rows;
    for (std::size_t r = 0; r < n_rows; ++r) column[r] = pairs[r * n_outputs + k];
  });
  return out;
}

}  // namespace velmarind::training
