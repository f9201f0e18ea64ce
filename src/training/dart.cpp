#include "training/dart.h"

#include "error/invariant.h"
#include "training/api.h"

namespace velmarind::training::dart {

bool active(const config::TrainingParams& params) noexcept {
  const config::DartGroup* g = params.booster.dart_group();
  return g != nullptr && (g->rate_drop != 0.0 || g->skip_drop != 0.0 || g->one_drop);
}

std::uint64_t round_seed(const config::TrainingParams& params, std::size_t round) noexcept {
  return rng::indexed_seed(params.seed, active(params) ? DART_SALT : 0, static_cast<std::uint64_t>(round));
}

rng::Rng round_gradients(const Run& run, std::size_t round, std::span<const float> margins,
                         std::span<data::GradPair> gradients) {
  rng::Rng rng(round_seed(run.params, round));
  VELMARIND_CHECK(!active(run.params), "tree drops are refused before training starts");
  run.loss->gradient_info_at(margins, run.info, gradients, round);
  return rng;
}

}  // namespace velmarind::training::dart
