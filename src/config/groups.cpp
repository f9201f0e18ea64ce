/*
 * Validates each training option group and assembles its struct; each failure throws
 * invalid_parameter under the offending key, and the first failing check wins. Range tests are
 * written negated so NaN fails them.
 */
#include "config/groups.h"

#include <cmath>
#include <string>

#include "config/check.h"
#include "error/error.h"
#include "text/number.h"

namespace velmarind::config {

namespace {
std::string num(double x) { return text::format_f64(x); }
}  // namespace

// Indexes the names table by enum value, so the table must list modes in enum order.
std::string_view name(ModelShrinkMode m) noexcept { return MODEL_SHRINK_MODE_NAMES[static_cast<std::size_t>(m)]; }

DartGroup DartBuilder::build() const {
  check::unit("rate_drop", rate_drop);
  check::unit("skip_drop", skip_drop);
  return DartGroup{rate_drop, skip_drop, one_drop};
}

BoulevardGroup BoulevardBuilder::build() const {
  // Range [0, 1): exactly 1 is refused, and NaN or infinity fails the negated test.
  if (!(std::isfinite(boulevard_dropout) && boulevard_dropout >= 0.0 && boulevard_dropout < 1.0)) {
    throw invalid_parameter("boulevard_dropout", "must be in [0, 1), got " + num(boulevard_dropout));
  }
  // Truncation is optional; only a set value is checked.
  if (boulevard_truncation) {
    const double t = *boulevard_truncation;
    if (!(std::isfinite(t) && t > 0.0)) {
      throw invalid_parameter("boulevard_truncation",
                              "must be finite and > 0 (leave it unset for none), got " + num(t));
    }
  }
  return BoulevardGroup{boulevard_truncation, boulevard_dropout};
}

EbmGroup EbmBuilder::build() const {
  // Both bounds inclusive: 0 and MAX_EBM_OUTER_BAGS + 1 fail.
  if (ebm_outer_bags < 1 || ebm_outer_bags > MAX_EBM_OUTER_BAGS) {
    throw invalid_parameter("ebm_outer_bags", "must be in [1, " + std::to_string(MAX_EBM_OUTER_BAGS) + "], got " +
                                                  std::to_string(ebm_outer_bags));
  }
  // No isfinite needed: NaN fails the comparison and infinity exceeds 1.
  if (!(ebm_bag_fraction > 0.0 && ebm_bag_fraction <= 1.0)) {
    throw invalid_parameter("ebm_bag_fraction", "must be in (0, 1], got " + num(ebm_bag_fraction));
  }
  // Early stopping needs held-out rows per bag, so it rules out Boulevard and a bag fraction of
  // exactly 1; without it, Boulevard needs a single bag of all rows.
  if (ebm_early_stopping) {
    if (ebm_boulevard) {
      throw invalid_parameter("ebm_early_stopping_rounds",
                              "a Boulevard EBM averages every round, so it cannot stop at a best round");
    }
    if (ebm_bag_fraction == 1.0) {
      throw invalid_parameter("ebm_early_stopping_rounds",
                              "each bag stops on the rows it does not train on; set `ebm_bag_fraction < 1`");
    }
  } else if (ebm_boulevard && !(ebm_bag_fraction == 1.0 && ebm_outer_bags == 1)) {
    throw invalid_parameter("ebm_outer_bags",
                            "a bagged Boulevard EBM has no kernel ridge limit its inference "
                            "covers; use one bag of every row");
  }
  return EbmGroup{ebm_interactions, ebm_outer_bags, ebm_bag_fraction, ebm_early_stopping, ebm_boulevard};
}

ModelShrink ModelShrink::make(ModelShrinkMode mode, double rate) {
  if (!(std::isfinite(rate) && rate > 0.0)) {
    throw invalid_parameter("model_shrink_rate",
                            "must be > 0 (leave model shrinkage unset for none), got " + num(rate));
  }
  // Only the decreasing mode narrows the rate to (0, 1); other modes accept any finite positive
  // rate, e.g. 2.5.
  if (mode == ModelShrinkMode::Decreasing && !(rate < 1.0)) {
    throw invalid_parameter("model_shrink_rate", "must be in (0, 1) in the decreasing mode, got " + num(rate));
  }
  return ModelShrink{rate, mode};
}

BalancedBagging BalancedBagging::make(double pos, double neg) {
  if (!(pos > 0.0 && pos <= 1.0)) {
    throw invalid_parameter("pos_bagging_fraction", "must be in (0, 1], got " + num(pos));
  }
  if (!(neg > 0.0 && neg <= 1.0)) {
    throw invalid_parameter("neg_bagging_fraction", "must be in (0, 1], got " + num(neg));
  }
  // Either fraction alone may be 1, e.g. pos 1 with neg 0.3 passes.
  if (pos == 1.0 && neg == 1.0) {
    throw invalid_parameter("pos_bagging_fraction",
                            "with `neg_bagging_fraction` also 1 nothing is bagged; leave balanced "
                            "bagging unset");
  }
  return BalancedBagging{pos, neg};
}

}  // namespace velmarind::config
