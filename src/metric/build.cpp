/*
 * Turns a parsed eval_metric choice into the metric object that scores it, given the model's
 * output count. Parameters held as double, such as the Huber slope, the AFT scale and the quantile
 * and expectile levels, are narrowed to f32 before construction. The ranking metrics take the
 * choice's cutoff, and the distributional ones take its family.
 */
#include <memory>
#include <string>
#include <vector>

#include "config/objective_params.h"
#include "error/error.h"
#include "error/invariant.h"
#include "metric/curve.h"
#include "metric/distributional.h"
#include "metric/elementwise.h"
#include "metric/level.h"
#include "metric/metric.h"
#include "metric/multiclass.h"
#include "metric/ranking.h"
#include "metric/survival.h"

namespace velmarind::metric {

namespace {

// Narrows each level in order and keeps the count, so the quantile and expectile metrics see the
// same level list in f32.
std::vector<float> narrowed_levels(const std::vector<double>& levels) {
  std::vector<float> out;
  out.reserve(levels.size());
  for (double a : levels) out.push_back(objective::narrow_f32(a));
  return out;
}

}  // namespace

std::unique_ptr<Metric> build(const EvalMetric& choice, std::size_t n_outputs) {
  switch (choice.kind()) {
    case MetricKind::Rmse: return std::make_unique<Rmse>();
    case MetricKind::Rmsle: return std::make_unique<Rmsle>();
    case MetricKind::Mae: return std::make_unique<Mae>();
    case MetricKind::Mape: return std::make_unique<Mape>();
    case MetricKind::Mphe:
      return std::make_unique<PseudoHuberError>(objective::narrow_f32(choice.huber().huber_slope));
    case MetricKind::Logloss: return std::make_unique<LogLoss>();
    case MetricKind::Error: return std::make_unique<ErrorRate>();
    case MetricKind::Auc: return std::make_unique<Auc>();
    case MetricKind::Aucpr: return std::make_unique<AucPr>();
    case MetricKind::Mlogloss:
    case MetricKind::Merror:
      // Both multiclass metrics read n_outputs values per row. A model with zero or one output is
      // therefore rejected with the count in the message; for example, 1 output throws instead of
      // building a metric.
      if (n_outputs <= 1) {
        throw invalid_parameter("eval_metric", "`" + choice.name() +
                                                   "` scores one probability per class and needs a multiclass "
                                                   "model, got " +
                                                   std::to_string(n_outputs) + " output(s)");
      }
      // The two multiclass cases share the check above and split here on the kind.
      if (choice.kind() == MetricKind::Mlogloss) return std::make_unique<MLogLoss>(n_outputs);
      return std::make_unique<MError>(n_outputs);
    case MetricKind::PoissonNloglik: return std::make_unique<PoissonNLogLik>();
    case MetricKind::GammaNloglik: return std::make_unique<GammaNLogLik>();
    // Tweedie gets the choice's name as well as rho.
    case MetricKind::TweedieNloglik: return std::make_unique<TweedieNLogLik>(choice.name(), choice.rho());
    case MetricKind::Ndcg: return std::make_unique<Ndcg>(choice.cutoff());
    case MetricKind::Map: return std::make_unique<MeanAveragePrecision>(choice.cutoff());
    case MetricKind::Pre: return std::make_unique<Precision>(choice.cutoff());
    case MetricKind::CoxNloglik: return std::make_unique<CoxNLogLik>();
    case MetricKind::AftNloglik:
      return std::make_unique<AftNLogLik>(objective::narrow_f32(choice.aft().aft_loss_distribution_scale),
                                          choice.aft().aft_loss_distribution);
    case MetricKind::IntervalRegressionAccuracy: return std::make_unique<IntervalRegressionAccuracy>();
    case MetricKind::Quantile:
      return std::make_unique<QuantileError>(narrowed_levels(choice.quantiles().quantile_alpha));
    case MetricKind::Expectile:
      return std::make_unique<ExpectileError>(narrowed_levels(choice.expectiles().expectile_alpha));
    case MetricKind::Nll: return std::make_unique<DistNll>(choice.family());
    case MetricKind::Crps: return std::make_unique<DistCrps>(choice.family());
  }
  // Every case above returns or throws, so this line is reached only for a kind that matches none
  // of them.
  invariant_failed(__FILE__, __LINE__, "no metric for `" + choice.name() + "`");
}

}  // namespace velmarind::metric
