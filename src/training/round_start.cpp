/*
 * Derives each round's generator from the seed, the DART setting and the absolute round number
 * alone, then fills the round's gradients from the loss at either the cached margins or the
 * margins without the dropped trees.
 */
#include "training/round_start.h"

#include "training/api.h"
#include "training/dart.h"

namespace velmarind::training {

std::uint64_t round_seed(const config::TrainingParams& params, std::size_t round) noexcept {
  return rng::indexed_seed(params.seed, dart::active(params) ? dart::DART_SALT : 0,
                           static_cast<std::uint64_t>(round));
}

RoundStart round_gradients(const Run& run, const model::BoostedModel& model, std::size_t round,
                           std::span<const float> margins, std::span<data::GradPair> gradients) {
  RoundStart start{rng::Rng(round_seed(run.params, round)), std::nullopt};
  // Drops are drawn first, so every later draw of the round starts from the generator already
  // advanced past them.
  start.drops = dart::draw_drops(run.params, model.trees().size(), start.rng);
  if (start.drops) {
    const std::vector<float> dropout = model.predict_margin_dropout(run.dtrain, start.drops->mask);
    run.loss->gradient_info_at(dropout, run.info, gradients, round);
  } else {
    run.loss->gradient_info_at(margins, run.info, gradients, round);
  }
  return start;
}

}  // namespace velmarind::training
