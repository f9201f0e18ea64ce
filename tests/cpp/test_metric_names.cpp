/*
 * Checks how eval_metric text is parsed into EvalMetric values under a ParseContext. A name may
 * carry an `@` suffix: a positive integer cutoff for the ranking metrics, or a variance power for
 * tweedie-nloglik. The display name is rebuilt from the parsed value, not copied from the text.
 * Some metrics take their parameters from the context, which holds objective settings such as the
 * Huber slope, expectile levels, the AFT distribution and the distribution family. Refused texts
 * are compared with their exact error text, and equality of two parsed metrics compares kind and
 * parameters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/metric_names.h"
#include "test_config_support.h"

namespace velmarind::metric {
namespace {

using velmarind::testing::error_text;

// One accepted text with the kind and display name it must parse to.
struct NameCase {
  const char* text;
  MetricKind kind;
  std::string display;
};

TEST(MetricNames, ParsesNamesAndSuffixes) {
  ParseContext context;
  context.family = objective::DistFamily::Gamma;
  const std::vector<NameCase> cases = {
      {"rmse", MetricKind::Rmse, "rmse"},
      {"interval-regression-accuracy", MetricKind::IntervalRegressionAccuracy, "interval-regression-accuracy"},
      {"ndcg", MetricKind::Ndcg, "ndcg"},
      {"ndcg@10", MetricKind::Ndcg, "ndcg@10"},
      {"ndcg@007", MetricKind::Ndcg, "ndcg@7"},
      {"pre@18446744073709551615", MetricKind::Pre, "pre@18446744073709551615"},
      {"map@3", MetricKind::Map, "map@3"},
      {"tweedie-nloglik", MetricKind::TweedieNloglik, "tweedie-nloglik@1.5"},
      {"tweedie-nloglik@1.2", MetricKind::TweedieNloglik, "tweedie-nloglik@1.2"},
      {"tweedie-nloglik@0.99999998", MetricKind::TweedieNloglik, "tweedie-nloglik@1"},
      {"tweedie-nloglik@1.2345678", MetricKind::TweedieNloglik, "tweedie-nloglik@1.23457"},
      {"tweedie-nloglik@+15e-1", MetricKind::TweedieNloglik, "tweedie-nloglik@1.5"},
      {"mphe", MetricKind::Mphe, "mphe"},
      {"aft-nloglik", MetricKind::AftNloglik, "aft-nloglik"},
      {"nll", MetricKind::Nll, "nll"},
      {"crps", MetricKind::Crps, "crps"},
  };
  for (const NameCase& c : cases) {
    const EvalMetric m = parse(c.text, context);
    EXPECT_EQ(m.kind(), c.kind) << c.text;
    EXPECT_EQ(m.name(), c.display) << c.text;
  }
  EXPECT_EQ(parse("ndcg@007", context).cutoff(), 7u);
  // rho() keeps the full parsed value, even though the name shows only six digits.
  EXPECT_EQ(parse("tweedie-nloglik@1.2345678", context).rho(), 1.2345678);
  EXPECT_EQ(parse("nll", context).family(), objective::DistFamily::Gamma);
  // A default context gives mphe a Huber slope of 1.
  EXPECT_EQ(parse("mphe", context).huber().huber_slope, 1.0);
}

// One refused text with the exact display text of its error.
struct RefusedCase {
  const char* text;
  std::string message;
};

// A cutoff must be plain digits above 0 that fit in 64 bits, so a sign, a stray character or 2^64
// is refused. A `-` after `@` gets its own message, but `ndcg-` with no `@` is simply unknown.
// Names are case sensitive and are not split on commas. rho must lie in [1, 2), so 2, text, NaN
// and a leading space all fail.
TEST(MetricNames, RefusesBadTextsWithTheirMessages) {
  const std::string cutoff = ": the `@k` cutoff must be a positive integer";
  const std::string minus = ": the `-` variants of the ranking metrics are not implemented";
  const std::string rho = ": the variance power `@rho` must be in [1, 2)";
  const std::vector<RefusedCase> cases = {
      {"ndcg@0", "invalid parameter `eval_metric`: `ndcg@0`" + cutoff},
      {"ndcg@", "invalid parameter `eval_metric`: `ndcg@`" + cutoff},
      {"ndcg@+5", "invalid parameter `eval_metric`: `ndcg@+5`" + cutoff},
      {"ndcg@5x", "invalid parameter `eval_metric`: `ndcg@5x`" + cutoff},
      {"map@18446744073709551616", "invalid parameter `eval_metric`: `map@18446744073709551616`" + cutoff},
      {"ndcg@5-", "invalid parameter `eval_metric`: `ndcg@5-`" + minus},
      {"map@-", "invalid parameter `eval_metric`: `map@-`" + minus},
      {"ndcg-", "unknown metric `ndcg-`"},
      {"RMSE", "unknown metric `RMSE`"},
      {"auc,rmse", "unknown metric `auc,rmse`"},
      {"", "unknown metric ``"},
      {"rmse@3", "invalid parameter `eval_metric`: `rmse@3`: `rmse` takes no `@` suffix"},
      {"foo@1", "invalid parameter `eval_metric`: `foo@1`: `foo` takes no `@` suffix"},
      {"nll@2", "invalid parameter `eval_metric`: `nll@2`: `nll` takes no `@` suffix"},
      {"tweedie-nloglik@2", "invalid parameter `eval_metric`: `tweedie-nloglik@2`" + rho},
      {"tweedie-nloglik@abc", "invalid parameter `eval_metric`: `tweedie-nloglik@abc`" + rho},
      {"tweedie-nloglik@nan", "invalid parameter `eval_metric`: `tweedie-nloglik@nan`" + rho},
      {"tweedie-nloglik@ 1.5", "invalid parameter `eval_metric`: `tweedie-nloglik@ 1.5`" + rho},
      {"tweedie-nloglik@", "invalid parameter `eval_metric`: `tweedie-nloglik@`" + rho},
      {"nll",
       "invalid parameter `eval_metric`: `nll` scores predicted distributions and needs a "
       "`dist:*` objective"},
      {"quantile",
       "invalid parameter `quantile_alpha`: is required and must list at least one "
       "value"},
  };
  // A default context has no distribution family and no quantile levels, which is why `nll` and
  // `quantile` are refused here.
  const ParseContext context;
  for (const RefusedCase& c : cases) {
    EXPECT_EQ(error_text([&] { parse(c.text, context); }), c.message) << c.text;
  }
}

// Borrowed parameters are checked at parse time: a slope of -1 fails under the parameter's own
// name, huber_slope, rather than under eval_metric.
TEST(MetricNames, BorrowsObjectiveParametersFromTheContext) {
  ParseContext context;
  context.huber_slope = -1.0;
  context.expectile_alpha = {0.2, 0.8};
  context.aft_loss_distribution_scale = 2.0;
  context.aft_loss_distribution = objective::AftDistribution::Extreme;
  EXPECT_EQ(error_text([&] { parse("mphe", context); }), "invalid parameter `huber_slope`: must be > 0, got -1");
  EXPECT_EQ(parse("expectile", context).expectiles().expectile_alpha, (std::vector<double>{0.2, 0.8}));
  const EvalMetric aft = parse("aft-nloglik", context);
  EXPECT_EQ(aft.aft().aft_loss_distribution_scale, 2.0);
  EXPECT_EQ(aft.aft().aft_loss_distribution, objective::AftDistribution::Extreme);
}

TEST(MetricNames, TweedieNameRoundsToSixDigits) {
  EXPECT_EQ(tweedie_name(1.5), "tweedie-nloglik@1.5");
  EXPECT_EQ(tweedie_name(1.23456789), "tweedie-nloglik@1.23457");
  EXPECT_EQ(tweedie_name(1.0000049), "tweedie-nloglik@1");
}

// Equality follows the parsed values, so ndcg@3 equals ndcg@003. A missing cutoff, or another kind
// with the same cutoff, is not equal.
TEST(MetricNames, EqualityComparesParameters) {
  const ParseContext context;
  EXPECT_EQ(parse("ndcg@3", context), parse("ndcg@003", context));
  EXPECT_FALSE(parse("ndcg@3", context) == parse("ndcg", context));
  EXPECT_FALSE(parse("map@3", context) == parse("ndcg@3", context));
}

}  // namespace
}  // namespace velmarind::metric
