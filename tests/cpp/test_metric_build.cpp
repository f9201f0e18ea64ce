// Building metrics from the configured choices, the interface defaults
// every metric inherits, and the custom metric.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/metric_names.h"
#include "config/objective_params.h"
#include "metric/distributional.h"
#include "metric/elementwise.h"
#include "metric/metric.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using testing::error_text;
using testing::info_of;
using testing::NaN;

struct BuiltCase {
  EvalMetric choice;
  std::size_t n_outputs;
  std::string name;
  bool maximize;
  bool label_matrix;
  // Multiclass rows expect their class count (2 or 5) and the two-level quantile row expects 6, so
  // this is not simply the label column count.
  std::optional<std::size_t> width;  // for three label columns
};

// Every case is built with its own output count and must report the listed name, direction,
// label-matrix support and width. Only the ranking and multiclass rows expect no label-matrix
// support. A ranking cutoff of 0 gives the bare name ("ndcg"), while 5 gives "ndcg@5".
TEST(MetricBuild, BuildsEveryOfferedChoiceWithItsTraits) {
  const std::vector<BuiltCase> cases = {
      {EvalMetric::plain(MetricKind::Rmse), 1, "rmse", false, true, 3},
      {EvalMetric::plain(MetricKind::Rmsle), 1, "rmsle", false, true, 3},
      {EvalMetric::plain(MetricKind::Mae), 1, "mae", false, true, 3},
      {EvalMetric::plain(MetricKind::Mape), 1, "mape", false, true, 3},
      {EvalMetric::mphe(objective::PseudoHuber{2.5}), 1, "mphe", false, true, 3},
      {EvalMetric::plain(MetricKind::Logloss), 1, "logloss", false, true, 3},
      {EvalMetric::plain(MetricKind::Error), 1, "error", false, true, 3},
      {EvalMetric::plain(MetricKind::Auc), 1, "auc", true, true, 3},
      {EvalMetric::plain(MetricKind::Aucpr), 1, "aucpr", true, true, 3},
      {EvalMetric::plain(MetricKind::Mlogloss), 2, "mlogloss", false, false, 2},
      {EvalMetric::plain(MetricKind::Merror), 5, "merror", false, false, 5},
      {EvalMetric::plain(MetricKind::PoissonNloglik), 1, "poisson-nloglik", false, true, 3},
      {EvalMetric::plain(MetricKind::GammaNloglik), 1, "gamma-nloglik", false, true, 3},
      {EvalMetric::tweedie(1.2), 1, "tweedie-nloglik@1.2", false, true, 3},
      {EvalMetric::ranking(MetricKind::Ndcg, 0), 1, "ndcg", true, false, 3},
      {EvalMetric::ranking(MetricKind::Ndcg, 5), 1, "ndcg@5", true, false, 3},
      {EvalMetric::ranking(MetricKind::Map, 3), 1, "map@3", true, false, 3},
      {EvalMetric::ranking(MetricKind::Pre, 0), 1, "pre", true, false, 3},
      {EvalMetric::quantile(objective::Quantiles{{0.1, 0.9}}), 2, "quantile", false, true, 6},
      {EvalMetric::expectile(objective::Expectiles{{0.5}}), 1, "expectile", false, true, 3},
  };
  // Six labels read as three columns, which makes two rows; the same info serves every case.
  const std::vector<float> labels(6, 0.0f);
  const data::MetaInfo three_columns = info_of(labels, 3);
  for (const BuiltCase& c : cases) {
    // The second argument is the model's output count, which the multiclass metrics check against
    // (see MulticlassMetricsNeedTwoOutputs).
    const auto m = build(c.choice, c.n_outputs);
    EXPECT_EQ(m->name(), c.name);
    EXPECT_EQ(m->maximize(), c.maximize) << c.name;
    EXPECT_EQ(m->supports_label_matrix(), c.label_matrix) << c.name;
    // prediction_width returns an optional, so this compares presence as well as value.
    EXPECT_EQ(m->prediction_width(three_columns), c.width) << c.name;
  }
}

// Every metric name the configuration accepts builds its metric.
TEST(MetricBuild, EveryAcceptedNameBuilds) {
  // The context supplies one quantile level, one expectile level and a family for the names whose
  // metric takes them.
  ParseContext context;
  context.quantile_alpha = {0.5};
  context.expectile_alpha = {0.5};
  context.family = objective::DistFamily::Normal;
  for (std::string_view name : METRIC_NAMES) {
    SCOPED_TRACE(name);
    const EvalMetric choice = parse(name, context);
    // Mlogloss and Merror get 3 outputs because build rejects fewer than two for them; every other
    // name gets 1.
    const bool per_class = choice.kind() == MetricKind::Mlogloss || choice.kind() == MetricKind::Merror;
    const auto m = build(choice, per_class ? 3 : 1);
    ASSERT_NE(m, nullptr);
    // The built metric's name must match the name the parsed choice reports, including any suffix
    // the name carries.
    EXPECT_EQ(m->name(), choice.name());
  }
}

// The pseudo-Huber slope is narrowed to float, so 0.1 is compared with 0.1f. The Tweedie power
// keeps every double digit, while its name is printed to six significant digits: 1.2345678 becomes
// "1.23457".
TEST(MetricBuild, HoldsTheSlopeRoundedToF32AndThePowerInF64) {
  const auto mphe = build(EvalMetric::mphe(objective::PseudoHuber{0.1}), 1);
  EXPECT_EQ(dynamic_cast<const PseudoHuberError&>(*mphe).slope(), 0.1f);
  const auto tweedie = build(EvalMetric::tweedie(1.2345678), 1);
  EXPECT_EQ(dynamic_cast<const TweedieNLogLik&>(*tweedie).rho(), 1.2345678);
  EXPECT_EQ(tweedie->name(), "tweedie-nloglik@1.23457");
}

// Both 0 and 1 outputs are rejected, and the message quotes the count it was given.
TEST(MetricBuild, MulticlassMetricsNeedTwoOutputs) {
  for (std::size_t outputs : {0u, 1u}) {
    EXPECT_EQ(error_text([&] { build(EvalMetric::plain(MetricKind::Mlogloss), outputs); }),
              "invalid parameter `eval_metric`: `mlogloss` scores one probability per class and "
              "needs a multiclass model, got " +
                  std::to_string(outputs) + " output(s)");
  }
  // Merror is rejected with the same wording as mlogloss, with only the metric name changed.
  EXPECT_EQ(error_text([] { build(EvalMetric::plain(MetricKind::Merror), 1); }),
            "invalid parameter `eval_metric`: `merror` scores one probability per class and "
            "needs a multiclass model, got 1 output(s)");
}

// The family given to build must survive into the built metric. Here nll is built with 2 outputs
// and crps with 1.
TEST(MetricBuild, DistributionalMetricsCarryTheirFamily) {
  const auto nll = build(EvalMetric::distributional(MetricKind::Nll, objective::DistFamily::Normal), 2);
  const auto* n = dynamic_cast<const DistNll*>(nll.get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->name(), "nll");
  EXPECT_EQ(n->family(), objective::DistFamily::Normal);
  const auto crps = build(EvalMetric::distributional(MetricKind::Crps, objective::DistFamily::Poisson), 1);
  const auto* c = dynamic_cast<const DistCrps*>(crps.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name(), "crps");
  EXPECT_EQ(c->family(), objective::DistFamily::Poisson);
}

// With zero rows, missing labels pass validation. With two rows, an empty label vector and an
// unset label field both fail with the same message, while two labels pass.
TEST(MetricBuild, DefaultLabelCheck) {
  const auto m = testing::plain(MetricKind::Rmse);
  data::MetaInfo no_rows;
  EXPECT_NO_THROW(m->validate_info(no_rows));

  const std::vector<float> none;
  data::MetaInfo empty_labels = info_of(none);
  empty_labels.n_rows = 2;
  data::MetaInfo absent_labels;
  absent_labels.n_rows = 2;
  for (const data::MetaInfo& info : {empty_labels, absent_labels}) {
    EXPECT_EQ(error_text([&] { m->validate_info(info); }), "invalid labels: missing; metric `rmse` needs labels");
  }
  const std::vector<float> labels = {1.0f, 2.0f};
  EXPECT_NO_THROW(m->validate_info(info_of(labels)));
}

// Records what the default `eval_info` hands to `eval_grouped`.
class Probe final : public Metric {
 public:
  // Holds one call to eval_grouped: the prediction count, the labels copied out, the weights
  // copied only when given, and the group pointer.
  struct Call {
    std::size_t preds;
    std::vector<float> labels;
    std::optional<std::vector<float>> weights;
    const data::GroupInfo* groups;
  };
  // Mutable because eval_grouped is const yet must record each call.
  mutable std::vector<Call> calls;

  std::string_view name() const noexcept override { return "probe"; }
  bool maximize() const noexcept override { return false; }
  double eval(std::span<const float>, std::span<const float>, Weights) const override { return 0.0; }
  double eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const override {
    Call call{preds.size(), {labels.begin(), labels.end()}, std::nullopt, groups};
    // The weights stay nullopt for an unweighted call, so the assertions can tell "no weights"
    // apart from "empty weights".
    if (weights) call.weights.emplace(weights->begin(), weights->end());
    calls.push_back(std::move(call));
    // This distinctive return value shows that eval_info hands back eval_grouped's result
    // unchanged.
    return 7.0;
  }
};

// With one label column, labels, row weights and groups pass through as given. With two columns,
// each row weight is repeated for every cell of its row and the groups are dropped. With no
// labels, eval_grouped is still called.
TEST(MetricBuild, DefaultEvalInfoPassesRowOrCellWeights) {
  const std::vector<float> preds(4, 0.0f);
  // Groups are compared by address, so the same object must come back.
  const data::GroupInfo groups{{0, 1, 2}};

  const std::vector<float> one_column = {1.0f, 2.0f};
  const std::vector<float> row_weights = {1.0f, 3.0f};
  data::MetaInfo single = info_of(one_column, 1, &row_weights);
  single.groups = &groups;
  Probe probe;
  EXPECT_EQ(probe.eval_info(preds, single), 7.0);
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].labels, one_column);
  EXPECT_EQ(probe.calls[0].weights, row_weights);
  EXPECT_EQ(probe.calls[0].groups, &groups);

  const std::vector<float> two_columns = {1.0f, 2.0f, 3.0f, 4.0f};
  data::MetaInfo matrix = info_of(two_columns, 2, &row_weights);
  matrix.groups = &groups;
  EXPECT_EQ(probe.eval_info(preds, matrix), 7.0);
  ASSERT_EQ(probe.calls.size(), 2u);
  // The row weights {1, 3} over two columns become the cell weights {1, 1, 3, 3}, taken row by
  // row.
  EXPECT_EQ(probe.calls[1].weights, (std::vector<float>{1.0f, 1.0f, 3.0f, 3.0f}));
  // For a label matrix the group pointer arrives as null even though the info carries groups.
  EXPECT_EQ(probe.calls[1].groups, nullptr);

  data::MetaInfo no_labels;
  // With no rows at all, the default still calls eval_grouped, and that call sees empty labels.
  EXPECT_EQ(probe.eval_info({}, no_labels), 7.0);
  ASSERT_EQ(probe.calls.size(), 3u);
  EXPECT_TRUE(probe.calls[2].labels.empty());
}

// A weight count that disagrees with the rows, or n_rows larger than the label count, makes
// eval_info return NaN before eval_grouped runs.
TEST(MetricBuild, DefaultEvalInfoScoresNanOnAFailingLayout) {
  const std::vector<float> labels = {1.0f, 2.0f};
  const std::vector<float> short_weights = {1.0f};
  data::MetaInfo bad_labels = info_of(labels);
  bad_labels.n_rows = 3;
  Probe probe;
  // The labels double as predictions here only to give a matching length; the single weight for
  // two rows is what fails.
  EXPECT_TRUE(std::isnan(probe.eval_info(labels, info_of(labels, 1, &short_weights))));
  EXPECT_TRUE(std::isnan(probe.eval_info(labels, bad_labels)));
  EXPECT_TRUE(probe.calls.empty());
}

// The function encodes the spans it received as preds*100 + labels*10 + weights, so each score
// shows exactly which inputs reached it. It is called when the predictions equal the labels or are
// a whole multiple of them, and when any weights match the label count. Otherwise the score is
// NaN.
TEST(MetricBuild, CustomMetricCallsItsFunctionOnReadableLayoutsOnly) {
  struct Case {
    std::size_t preds;
    std::size_t labels;
    std::optional<std::size_t> weights;
    bool called;
  };
  // For example, {6, 3, 3} is called and scores 633, while {6, 3, 6} is refused: the weights
  // follow the label rows, not the prediction count.
  const std::vector<Case> cases = {
      {3, 3, std::nullopt, true},
      {6, 3, std::nullopt, true},
      {6, 3, 3, true},
      {5, 3, std::nullopt, false},
      {2, 3, std::nullopt, false},
      {0, 0, std::nullopt, false},
      {3, 0, std::nullopt, false},
      {6, 3, 6, false},
      {3, 3, 2, false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    CustomMetric m(
        "mine",
        [&](std::span<const float> p, std::span<const float> l, Weights w) {
          ++calls;
          return static_cast<double>(p.size() * 100 + l.size() * 10 + (w ? w->size() : 0));
        },
        true);
    // Without weights the weight vector is empty and unused.
    const std::vector<float> preds(c.preds, 0.5f), labels(c.labels, 1.0f), weights(c.weights.value_or(0), 1.0f);
    // An empty Weights means unweighted, so the function then sees no weights and adds 0.
    const Weights w = c.weights ? testing::weights_of(weights) : Weights{};
    const double score = m.eval(preds, labels, w);
    EXPECT_EQ(calls, c.called ? 1 : 0) << c.preds << " " << c.labels;
    if (c.called) {
      EXPECT_EQ(score, static_cast<double>(c.preds * 100 + c.labels * 10 + c.weights.value_or(0)));
    } else {
      EXPECT_TRUE(std::isnan(score));
    }
  }
}

// The name and direction given at construction are kept, and a custom metric demands no fixed
// prediction width.
TEST(MetricBuild, CustomMetricKeepsItsTraitsAndAcceptsAnyWidth) {
  const CustomMetric m(
      "my-score", [](auto, auto, auto) { return 1.0; }, true);
  EXPECT_EQ(m.name(), "my-score");
  EXPECT_TRUE(m.maximize());
  EXPECT_TRUE(m.supports_label_matrix());
  const std::vector<float> labels = {1.0f, 2.0f};
  EXPECT_EQ(m.prediction_width(info_of(labels)), std::nullopt);
  // Through the default `eval_info`: two label columns, row weights repeated.
  const std::vector<float> weights = {2.0f};
  // Four predictions over two label columns make two cells per row; a result of 1.0 rather than
  // NaN shows the function was reached.
  EXPECT_EQ(m.eval_info(std::vector<float>(4, 0.0f), info_of(labels, 2, &weights)), 1.0);
}

}  // namespace
}  // namespace velmarind::metric
