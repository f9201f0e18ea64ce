/*
 * Implements DART's per-round drop logic. active gates every other step, draw_drops takes the
 * round generator before the round's trees grow, new_tree_weight sets the weight of each tree that
 * round adds, and finish_dart runs after the round's last tree. finish_dart rescales the dropped
 * trees and then rebuilds the margin caches from the whole model.
 */
#include "training/dart.h"

#include "error/invariant.h"
#include "training/margins.h"

namespace velmarind::training::dart {

bool active(const config::TrainingParams& params) noexcept {
  const config::DartGroup* g = params.booster.dart_group();
  return g != nullptr && (g->rate_drop != 0.0 || g->skip_drop != 0.0 || g->one_drop);
}

std::optional<DartDrops> draw_drops(const config::TrainingParams& params, std::size_t n_trees, rng::Rng& rng) {
  if (!active(params) || n_trees == 0) return std::nullopt;
  const config::DartGroup& g = *params.booster.dart_group();
  // A skip ends the round with no drops before any per-tree draw, so a skipped round uses exactly
  // one uniform.
  if (g.skip_drop > 0.0 && rng.next_f64() < g.skip_drop) return std::nullopt;
  DartDrops drops;
  drops.mask.assign(n_trees, 0);
  for (std::size_t t = 0; t < n_trees; ++t) {
    if (rng.next_f64() < g.rate_drop) {
      drops.mask[t] = 1;
      ++drops.dropped;
    }
  }
  if (drops.dropped == 0) {
    if (!g.one_drop) return std::nullopt;
    // For example, with 5 trees and no tree passing rate_drop, below(5) picks one index. This
    // keeps dropped at least 1 whenever drops are returned.
    drops.mask[rng.below(n_trees)] = 1;
    drops.dropped = 1;
  }
  return drops;
}

float new_tree_weight(double eta, std::size_t dropped) noexcept {
  return 1.0f / (static_cast<float>(eta) + static_cast<float>(dropped));
}

void finish_dart(model::BoostedModel& model, const DartDrops& drops, MarginCaches& caches, double eta) {
  const float k = static_cast<float>(drops.dropped);
  // For example, eta 0.3 and k 2 give factor 2 / 2.3 ≈ 0.87, while each new tree has weight 1 /
  // 2.3 ≈ 0.43.
  const float factor = k / (static_cast<float>(eta) + k);
  VELMARIND_CHECK(model.tree_weights.per_tree && model.tree_weights.per_tree->size() >= drops.mask.size(),
                  "a DART model holds a weight per tree");
  std::vector<float>& weights = *model.tree_weights.per_tree;
  for (std::size_t t = 0; t < drops.mask.size(); ++t) {
    if (drops.mask[t] != 0) weights[t] = weights[t] * factor;
  }
  // The caches are rebuilt from scratch because the dropped trees' contributions changed in place
  // and cannot be patched incrementally.
  caches.recompute(model);
}

}  // namespace velmarind::training::dart
