// Predictive distributions, virtual ensembles and uncertainty on
// hand-built models whose member margins are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "config/objective.h"
#include "model/boosted_model.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

using namespace testing;

// A model of single-leaf trees with the given leaf values, one per
// iteration of `n_outputs` trees (values listed tree by tree).
BoostedModel leaves(const char* objective, std::size_t n_outputs, const std::vector<float>& values) {
  // The base score is zero, so a row's margin is just the sum of the leaf values in the iterations
  // used.
  BoostedModel m;
  m.n_outputs = n_outputs;
  m.base_score.assign(n_outputs, 0.0f);
  objective::ObjectiveParts parts;
  // `multi:` objectives need `num_class` set on both the objective parts and the model.
  if (std::string(objective).starts_with("multi:")) {
    parts.num_class = n_outputs;
    m.num_class = n_outputs;
  }
  m.set_objective(ModelObjective::built_in(*objective::Objective::from_parts(objective, parts)), 0.0);
  // Each value becomes a one-leaf tree of weight 1. With `n_outputs` k, each run of k consecutive
  // values forms one iteration.
  for (float v : values) m.push_tree_weighted(tree::RegTree::with_root(v, 1.0f), 1.0f);
  m.validate_structure();
  return m;
}

// A single row with one feature, built once. It matches the one-feature models, which the
// feature-count error below relies on.
const data::DMatrix& one_row() {
  static const data::DMatrix m = data::DMatrix::from_dense_vec({0.0f}, 1, 1);
  return m;
}

// Binary entropy in nats, taking 0·log 0 as 0 at q = 0 or 1.
double entropy(double q) { return (q > 0 ? -q * std::log(q) : 0.0) + (q < 1 ? -(1 - q) * std::log(1 - q) : 0.0); }

TEST(VirtualEnsembles, MembersLieInTheLastHalf) {
  struct Case {
    std::size_t iterations;
    std::size_t count;
    std::vector<std::size_t> members;
  };
  // Each case gives the iteration count, the number of members and the expected member prefixes.
  // For example, 60 iterations with 3 members gives 40, 50, 60, all in the last half and ending at
  // the full model.
  const Case cases[] = {{10, 3, {8, 9, 10}}, {60, 3, {40, 50, 60}}, {2, 1, {2}}, {7, 2, {6, 7}}};
  for (const Case& c : cases) {
    const BoostedModel m = leaves("reg:squarederror", 1, std::vector<float>(c.iterations, 0.5f));
    EXPECT_EQ(m.virtual_ensemble_iterations(c.count), c.members) << c.iterations << " " << c.count;
  }
  BoostedModel capped = leaves("reg:squarederror", 1, std::vector<float>(10, 0.5f));
  // With best_iteration 5 the members are 5 and 6, the same as for an untruncated six-iteration
  // model.
  capped.best_iteration = 5;
  EXPECT_EQ(capped.virtual_ensemble_iterations(2), (std::vector<std::size_t>{5, 6}));
}

TEST(VirtualEnsembles, RefusalsInOrder) {
  const BoostedModel five = leaves("reg:squarederror", 1, std::vector<float>(5, 0.5f));
  BoostedModel linear;
  linear.linear = LinearModel{{0.0f}, {0.0f}};
  BoostedModel boulevard = five;
  boulevard.boulevard = BoulevardInfo{};
  BoostedModel both = boulevard;
  both.ebm = EbmInfo{};
  struct Case {
    const BoostedModel* model;
    std::size_t count;
    const char* error;
  };
  // The order shows the checks: gblinear comes first, an EBM is reported before Boulevard when
  // both are set, the count of 0 is checked after the model kind, and 3 members need 6 = 2·3
  // iterations.
  const Case cases[] = {
      {&linear, 0,
       "incompatible model for `model`: gblinear models have no boosting iterations to form virtual "
       "ensembles from"},
      {&both, 0,
       "incompatible model for `model`: an EBM's trees are ordered by bag, stage, and term, so its "
       "iteration prefixes are not the models of fewer rounds"},
      {&boulevard, 0,
       "incompatible model for `model`: a Boulevard model's leaves carry its average over every round, "
       "so its iteration prefixes are not the models of fewer rounds; its variance comes from "
       "`inference::BoulevardInference`"},
      {&five, 0, "invalid parameter `virtual_ensembles_count`: must be at least 1"},
      {&five, 3,
       "incompatible model for `virtual_ensembles_count`: 3 virtual ensembles need a model of at least 6 "
       "iterations, this one has 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { (void)c.model->predict_virtual_ensembles(one_row(), c.count); }), c.error);
  }
  // A two-feature row against the one-feature model fails on the feature count.
  const data::DMatrix wide = data::DMatrix::from_dense_vec({0.0f, 1.0f}, 1, 2);
  EXPECT_EQ(error_of([&] { (void)five.predict_virtual_ensembles(wide, 1); }),
            "dimension mismatch: prediction feature count (expected 1, got 2)");
}

TEST(Uncertainty, BinaryMembersFromSingleLeafTrees) {
  // Members use 3 and 4 iterations, with margins 0 and log 3. That gives p1 = 0.5 and p2 = 0.75,
  // so the mean is 0.625.
  const BoostedModel m = leaves("binary:logistic", 1, {0.0f, 0.0f, 0.0f, static_cast<float>(std::log(3.0))});
  const Uncertainty u = m.predict_uncertainty(one_row(), 2);
  const double p1 = 0.5;
  // log 3 goes through float, as it does in the stored leaf, so p2 matches the model exactly.
  const double p2 = 1.0 / (1.0 + std::exp(-static_cast<double>(static_cast<float>(std::log(3.0)))));
  EXPECT_NEAR(u.mean.values[0], 0.625, 1e-7);
  // Data uncertainty is the mean member entropy and total is the entropy of the mean. Knowledge is
  // their difference, positive because the two members differ.
  EXPECT_DOUBLE_EQ(u.data->values[0], (entropy(p1) + entropy(p2)) / 2);
  EXPECT_DOUBLE_EQ(u.total->values[0], entropy((p1 + p2) / 2));
  EXPECT_GT(u.knowledge.values[0], 0.0);
  EXPECT_DOUBLE_EQ(u.knowledge.values[0], u.total->values[0] - u.data->values[0]);
  // One member: no knowledge uncertainty.
  EXPECT_EQ(m.predict_uncertainty(one_row(), 1).knowledge.values[0], 0.0);
}

TEST(Uncertainty, MulticlassWorksOnTheSoftmaxOfTheMargins) {
  // Iterations of three trees; members use 3 and 4 iterations.
  std::vector<float> values;
  // Per iteration the class leaves are 0.5·i, 0 and -0.25. Members of 3 and 4 iterations have
  // margins (1.5, 0, -0.75) and (3, 0, -1).
  for (int i = 0; i < 4; ++i) values.insert(values.end(), {0.5f * static_cast<float>(i), 0.0f, -0.25f});
  for (const char* objective : {"multi:softmax", "multi:softprob"}) {
    SCOPED_TRACE(objective);
    const BoostedModel m = leaves(objective, 3, values);
    const VirtualEnsembles v = m.predict_virtual_ensembles(one_row(), 2);
    // softmax reports one class index per member and softprob three probabilities. Margins stay 3
    // per member either way, so 2 members give 6.
    EXPECT_EQ(v.width, std::string(objective) == "multi:softmax" ? 1u : 3u);
    EXPECT_EQ(v.margins.size(), 6u);
    const Uncertainty u = m.predict_uncertainty(one_row(), 2);
    ASSERT_EQ(u.mean.width, 3u);
    double total = 0.0, data = 0.0;
    std::vector<double> mean(3, 0.0);
    for (std::size_t member = 0; member < 2; ++member) {
      const float* x = &v.margins[member * 3];
      // Subtracting the largest margin before exp keeps the softmax from overflowing without
      // changing the probabilities.
      const double top = std::max({x[0], x[1], x[2]});
      const double s = std::exp(x[0] - top) + std::exp(x[1] - top) + std::exp(x[2] - top);
      for (std::size_t j = 0; j < 3; ++j) {
        const double p = std::exp(x[j] - top) / s;
        mean[j] += p / 2;
        data -= p * std::log(p) / 2;
      }
    }
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_DOUBLE_EQ(u.mean.values[j], mean[j]);
      total -= mean[j] * std::log(mean[j]);
    }
    EXPECT_DOUBLE_EQ(u.data->values[0], data);
    EXPECT_DOUBLE_EQ(u.total->values[0], total);
  }
}

TEST(Uncertainty, DistributionMeansAndVariances) {
  {
    // Members of 3 and 4 iterations have log rates 1.25 and 1.5, so the member means are a =
    // e^1.25 and b = e^1.5.
    const BoostedModel m = leaves("dist:poisson", 1, {0.5f, 0.5f, 0.25f, 0.25f});
    const Uncertainty u = m.predict_uncertainty(one_row(), 2);
    const double a = std::exp(static_cast<double>(0.5f + 0.5f + 0.25f));
    const double b = std::exp(static_cast<double>(0.5f + 0.5f + 0.25f + 0.25f));
    EXPECT_DOUBLE_EQ(u.mean.values[0], (a + b) / 2);
    EXPECT_DOUBLE_EQ(u.data->values[0], (a + b) / 2);  // the variance is the rate
    // Knowledge is the variance of the two member means, ((a−b)/2)².
    EXPECT_DOUBLE_EQ(u.knowledge.values[0], ((a - b) / 2) * ((a - b) / 2));
    EXPECT_DOUBLE_EQ(u.total->values[0], u.knowledge.values[0] + u.data->values[0]);
    // The full model uses all four iterations, so its Poisson rate is b.
    const std::vector<objective::Dist> d = m.predict_distribution(one_row(), Iterations{});
    EXPECT_DOUBLE_EQ(d[0].p1, b);
  }
  {
    // Normal: outputs (mean, log sd); members of 1 and 2 iterations.
    const BoostedModel m = leaves("dist:normal", 2, {1.0f, 0.0f, 2.0f, std::log(2.0f)});
    // One member uses both iterations: mean 1+2 = 3 and log sd 0+log 2, so sd is 2 and the
    // variance is 4.
    const Uncertainty u = m.predict_uncertainty(one_row(), 1);
    EXPECT_DOUBLE_EQ(u.mean.values[0], 3.0);
    EXPECT_NEAR(u.data->values[0], 4.0, 1e-6);
  }
  {
    // Members of 3 and 4 iterations predict 7 and 15. Their mean is 11 and their variance is
    // ((15−7)/2)² = 16. A plain regression has no data or total term.
    const BoostedModel m = leaves("reg:squarederror", 1, {1.0f, 2.0f, 4.0f, 8.0f});
    const Uncertainty u = m.predict_uncertainty(one_row(), 2);
    EXPECT_DOUBLE_EQ(u.mean.values[0], 11.0);
    EXPECT_DOUBLE_EQ(u.knowledge.values[0], 16.0);
    EXPECT_FALSE(u.data || u.total);
    EXPECT_EQ(error_of([&] { (void)m.predict_distribution(one_row(), Iterations{}); }),
              "incompatible model for `objective`: `reg:squarederror` does not predict distributions; train with a "
              "`dist:*` objective");
  }
  // binary:hinge gives no probability, so uncertainty is refused for it.
  const BoostedModel hinge = leaves("binary:hinge", 1, {1.0f, 2.0f});
  EXPECT_EQ(
      error_of([&] { (void)hinge.predict_uncertainty(one_row(), 1); }),
      "incompatible model for `objective`: uncertainty is defined for regression, `dist:*`, and probabilistic "
      "classification objectives, not `binary:hinge`");
}

TEST(VirtualEnsembles, TheLastMemberIsTheBatchPrediction) {
  ModelShape shape;
  shape.rounds = 6;
  shape.n_outputs = 2;
  // random_model and random_values come from the test support header. Seeds 21 and 22 fix the
  // model and the rows.
  const BoostedModel m = random_model(21, shape);
  const std::size_t rows = 40;
  const data::DMatrix x = data::DMatrix::from_dense_vec(random_values(22, rows, 6), rows, 6);
  const VirtualEnsembles v = m.predict_virtual_ensembles(x, 3);
  EXPECT_EQ(v.iterations, (std::vector<std::size_t>{4, 5, 6}));
  // Predictions are laid out member by member, so the last rows·2 floats belong to the
  // six-iteration member. They must equal batch prediction bit for bit.
  const std::vector<float> last(v.predictions.end() - static_cast<std::ptrdiff_t>(rows * 2), v.predictions.end());
  const std::vector<float> batch = m.predict(x, Iterations{}).values;
  ASSERT_EQ(last.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(last[i], batch[i]);
}

}  // namespace
}  // namespace velmarind::model
