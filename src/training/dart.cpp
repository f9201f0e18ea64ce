#include "training/dart.h"

namespace velmarind::training::dart {

bool active(const config::TrainingParams& params) noexcept {
  const config::DartGroup* g = params.booster.dart_group();
  return g != nullptr && (g->rate_drop != 0.0 || g->skip_drop != 0.0 || g->one_drop);
}

}  // namespace velmarind::training::dart
