// Stochastic gradient Langevin boosting and model shrinkage during
// training: the noisy gradients trees are split on, the re-estimated
// noisy leaves, the schedule of the coefficient that multiplies everything
// built so far at the start of each boosting iteration, and the record,
// weights and intercepts a finished run stores.
//
// The noise comes from SplitMix64 streams keyed by the seed, a salt, the
// absolute iteration and the element's index (a gradient pair, or a node
// of a tree at its position in the round), so no result depends on the
// number of threads or on how the work is split.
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
#include "tree/builder/leaf_rows.h"
#include "tree/regtree.h"

namespace velmarind::training {

// The per-run Langevin settings.
struct Langevin {
  double lambda = 0.0;  // the penalties and min_child_weight, at f32 precision
  double alpha = 0.0;
  double max_delta_step = 0.0;  // 0: no clamp
  double min_child_weight = 0.0;
  double noise_scale = 0.0;  // sqrt(2 / (temperature x eta))
  std::uint64_t seed = 0;

  // The noisy copy of `pairs` for absolute iteration `t`, in `out`:
  // grad_i + noise_scale x normal_i; hessians unchanged.
  void structure_gradients(std::span<const data::GradPair> pairs, std::size_t t,
                           std::vector<data::GradPair>& out) const;

  // The rows and gradients a tree's leaves are re-estimated from.
  struct TreeData {
    const data::DMatrix& matrix;
    std::span<const data::GradPair> gradients;  // noise-free, rows x n_outputs
    std::span<const std::uint32_t> rows;
    const std::vector<tree::builder::LeafRows>* leaves;  // may be null or empty
    std::size_t n_outputs = 1;
  };
  // Re-estimates every leaf of `tree` from the noise-free gradient sums
  // plus fresh noise; `output` is a scalar tree's output, `position` the
  // tree's index in its round.
  void renew_leaves(tree::RegTree& tree, bool vector_leaves, std::size_t output, const TreeData& data,
                    std::size_t t, std::size_t position) const;
};

struct ShrinkSchedule {
  double rate = 0.0;
  double eta = 0.0;
  config::ModelShrinkMode mode = config::ModelShrinkMode::Constant;

  // The configured model shrinkage, if any.
  static std::optional<ShrinkSchedule> from_params(const config::TrainingParams& params);
  // The coefficient of absolute iteration `t`: 1 for t = 0, else
  // 1 - rate x eta (constant) or 1 - rate / t (decreasing).
  double coefficient(std::size_t t) const noexcept;
};

// The SGLB and shrinkage settings of a run over `n_rows` training rows;
// `posterior_sampling` derives both from the row count.
void sglb_settings(const config::TrainingParams& params, std::size_t n_rows, std::optional<Langevin>& langevin,
                   std::optional<ShrinkSchedule>& shrink);

// Stores the shrinkage record {factors, base scores before the loop} in a
// trained model and replaces its tree weights and intercepts by those the
// record derives. The trees per iteration come from the finished model's
// own layout, never from a count fixed before the first round.
void finish_shrinkage(model::BoostedModel& model, std::vector<double> factors, std::vector<float> base_scores);

}  // namespace velmarind::training
