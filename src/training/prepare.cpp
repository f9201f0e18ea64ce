/*
 * Turns a run's settings into the structure its trees grow from, then grows each tree through it.
 * prepare checks the refusals and picks one variant: sorted columns for exact, an empty once-only
 * slot plus the constant-hessian flag for approx, or else the binned matrix, a device backend and
 * the zero-weight flag. build_tree dispatches on that variant and sends hist and approx through
 * grow_hist. It records the finished tree in the reuse set once, whichever builder ran. Approx
 * matrices are weighted by hessians, so they are built only inside build_tree or
 * fill_approx_cache.
 */
#include "training/prepare.h"

#include <optional>

#include "backend/metal/hist.h"
#include "backend/wgpu/hist.h"
#include "config/check.h"
#include "data/quantile.h"
#include "error/error.h"
#include "error/invariant.h"
#include "training/api.h"
#include "tree/builder/exact/builder.h"

namespace velmarind::training {

namespace {

// True only when weights exist and one is exactly 0.0f; a matrix without weights counts as having
// none at zero.
bool any_zero_weight(const data::DMatrix& dtrain) {
  const auto& w = dtrain.weights();
  if (!w) return false;
  for (float v : *w) {
    if (v == 0.0f) return true;
  }
  return false;
}

// Cpu gets a fresh CPU backend, Metal and Wgpu get one built over the index, and Cuda throws; any
// other kind reaches the invariant check below.
std::unique_ptr<tree::hist::HistogramBackend> backend_for(const config::Device& device,
                                                          const data::GHistIndex& index) {
  switch (device.kind) {
    case config::Device::Kind::Cpu: return std::make_unique<tree::hist::CpuBackend>();
    case config::Device::Kind::Metal: return backend::metal::new_hist_backend(index);
    case config::Device::Kind::Wgpu: return backend::wgpu::new_hist_backend(index);
    case config::Device::Kind::Cuda: throw config::check::cuda_unavailable(device);
    default: break;
  }
  VELMARIND_CHECK(false, "GPU histogram backends are refused before training starts");
  return nullptr;
}

// Grows one tree with the histogram builder over `index`, with the tree's
// view of the reuse penalties when `reuse` is given.
tree::builder::GrownTree grow_hist(const config::TrainingParams& params, tree::hist::HistogramBackend& backend,
                                   const data::GHistIndex& index, const TreeInput& input,
                                   tree::ColumnSampler& sampler, const tree::ReuseSet* reuse, std::uint64_t seed,
                                   bool keep_rows) {
  // Each tree's view comes from the cuts of the index it grows on.
  const std::unique_ptr<tree::HistReuse> view = reuse ? tree::HistReuse::for_tree(*reuse, index.cuts) : nullptr;
  // The builder gets only the view's raw pointer, so the view owned above must outlive
  // build_inner.
  const tree::builder::HistTreeBuilder builder(tree::builder::BuilderConfig::from_params(params),
                                               tree::builder::SplitMode::from_params(params), backend, seed,
                                               view.get());
  return builder.build_inner(index, input.grads, input.rows, sampler, keep_rows);
}

// The exact method's refusals, in this order, then the sorted columns.
Prepared prepare_exact(const config::TrainingParams& p, const data::DMatrix& dtrain) {
  // Gradient-based sampling is refused only when it would sample, i.e. with subsample below 1.
  if (p.sampling_method == config::SamplingMethod::GradientBased && p.subsample < 1.0) {
    throw invalid_parameter("sampling_method",
                            "`gradient_based` sampling requires `tree_method=hist` or `approx`; `exact` supports "
                            "only `uniform`");
  }
  if (p.grow_policy == config::GrowPolicy::Lossguide) {
    throw invalid_parameter("grow_policy", "`lossguide` growth requires `tree_method=hist`");
  }
  if (p.grow_policy == config::GrowPolicy::Symmetric) {
    throw invalid_parameter("grow_policy", "`symmetric` growth requires `tree_method=hist` or `approx`");
  }
  return Prepared(Prepared::Exact{tree::builder::exact::SortedColumns::from_dmatrix(dtrain)});
}

}  // namespace

data::GHistIndex approx_index(std::size_t max_bin, const data::DMatrix& dtrain,
                              std::span<const data::GradPair> grads, bool streaming) {
  return data::GHistIndex::from_dmatrix(dtrain,
                                        data::HistCuts::from_dmatrix_hessians(dtrain, max_bin, grads, streaming));
}

Prepared prepare(const Run& run) {
  const config::TrainingParams& p = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const bool const_hess = run.loss->const_hess();
  // Exact returns before the categorical check, and its own refusal of symmetric growth applies
  // instead.
  if (p.tree_method == config::TreeMethod::Exact) return prepare_exact(p, dtrain);
  if (p.grow_policy == config::GrowPolicy::Symmetric) {
    for (std::uint8_t type : dtrain.feature_types()) {
      // A feature type with bit 0 set is refused as categorical.
      if ((type & 1) != 0)
        throw invalid_parameter("grow_policy", "`symmetric` growth does not support categorical features");
    }
  }
  if (p.tree_method == config::TreeMethod::Approx) {
    // No matrix yet, because approx cuts need the gradients of the trees.
    Prepared::Approx approx;
    approx.const_hess = const_hess;
    return Prepared(std::move(approx));
  }
  data::HistCuts cuts = data::HistCuts::from_dmatrix(dtrain, static_cast<std::size_t>(p.max_bin));
  Prepared::Hist hist;
  hist.index = data::GHistIndex::from_dmatrix(dtrain, std::move(cuts));
  hist.backend = backend_for(p.device, hist.index);
  // Read by round_slots when deciding whether linear leaves can be fitted from kept rows.
  hist.no_zero_weights = !any_zero_weight(dtrain);
  return Prepared(std::move(hist));
}

tree::builder::GrownTree Prepared::build_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                              const TreeInput& input, tree::ColumnSampler& sampler,
                                              tree::ReuseSet* reuse, std::uint64_t seed, bool keep_rows) const {
  tree::builder::GrownTree grown;
  if (const Exact* e = exact()) {
    // The builder records the tree's own splits in a private copy.
    std::optional<tree::ReuseSet> copy;
    if (reuse) copy = *reuse;
    const tree::builder::exact::ExactTreeBuilder builder(tree::builder::BuilderConfig::from_params(params),
                                                         copy ? &*copy : nullptr);
    grown = builder.build_inner(e->columns, dtrain, input.grads, input.rows, sampler, keep_rows);
  } else if (const Hist* h = hist()) {
    grown = grow_hist(params, *h->backend, h->index, input, sampler, reuse, seed, keep_rows);
  } else {
    // Neither exact nor hist means approx; a fresh CPU backend serves every approx tree.
    const Approx& a = std::get<Approx>(variant_);
    const std::size_t max_bin = static_cast<std::size_t>(params.max_bin);
    tree::hist::CpuBackend cpu;
    // With a constant hessian the sketch weights do not change between trees, so one run-wide
    // matrix from the first gradients to arrive serves all of them.
    if (a.const_hess) {
      const data::GHistIndex& index =
          a.cache.get_or_init([&] { return approx_index(max_bin, dtrain, input.grads, true); });
      grown = grow_hist(params, cpu, index, input, sampler, reuse, seed, keep_rows);
    } else if (input.approx_cache) {
      const data::GHistIndex& index =
          input.approx_cache->get_or_init([&] { return approx_index(max_bin, dtrain, input.grads, false); });
      grown = grow_hist(params, cpu, index, input, sampler, reuse, seed, keep_rows);
    } else {
      const data::GHistIndex index = approx_index(max_bin, dtrain, input.grads, false);
      grown = grow_hist(params, cpu, index, input, sampler, reuse, seed, keep_rows);
    }
  }
  // Recording after every builder keeps later trees' reuse penalties in step with this one.
  if (reuse) reuse->record_tree(grown.tree);
  if (!keep_rows) grown.leaves.clear();
  return grown;
}

void Prepared::fill_approx_cache(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                 std::span<const data::GradPair> grads) const {
  const Approx* a = approx();
  // Only constant-hessian approx has a run-wide slot, and get_or_init leaves an existing matrix
  // untouched.
  if (!a || !a->const_hess) return;
  a->cache.get_or_init([&] { return approx_index(static_cast<std::size_t>(params.max_bin), dtrain, grads, true); });
}

}  // namespace velmarind::training
