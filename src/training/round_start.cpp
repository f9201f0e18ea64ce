#include "training/round_start.h"

#include "error/invariant.h"
#include "training/api.h"
#include "training/dart.h"

namespace velmarind::training {

std::uint64_t round_seed(const config::TrainingParams& params, std::size_t round) noexcept {
  return rng::indexed_seed(params.seed, dart::active(params) ? dart::DART_SALT : 0,
                           static_cast<std::uint64_t>(round));
}

rng::Rng round_gradients(const Run& run, std::size_t round, std::span<const float> margins,
                         std::span<data::GradPair> gradients) {
  rng::Rng rng(round_seed(run.params, round));
  VELMARIND_CHECK(!dart::active(run.params), "tree drops are refused before training starts");
  run.loss->gradient_info_at(margins, run.info, gradients, round);
  return rng;
}

}  // namespace velmarind::training
