// Builder configuration: the settings read from the training parameters,
// interaction constraints (which features may appear below a split), the
// final leaf values, row sums and the features a node may search.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "config/objective.h"
#include "config/params.h"
#include "error/invariant.h"
#include "test_tree_support.h"
#include "tree/builder/hist/permitted_features.h"
#include "tree/builder/shared.h"
#include "tree/sampler.h"

namespace velmarind::tree::builder {
namespace {

using namespace velmarind::tree::testing;
using FeatureIds = std::vector<std::uint32_t>;

// Checks how BuilderConfig is read from TrainingParams, how interaction-constraint state narrows
// as splits go down a path, how finalize_leaf_values turns gradient sums into leaf values, and how
// sum_rows and hist::permitted_features behave. Each test builds params, converts them with
// from_params, and checks the converted fields or the helpers that take the config. Several
// expectations pin float rounding exactly, so lambda, alpha and the step bound are compared as the
// double of their f32 value.
constexpr double INF = std::numeric_limits<double>::infinity();

// Params whose only non-default field is the interaction groups, for tests where nothing else
// matters.
config::TrainingParams params_with(std::vector<std::vector<std::uint32_t>> groups) {
  config::TrainingParams p;
  p.interaction_constraints = std::move(groups);
  return p;
}

TEST(TreeBuilderConfig, SettingsFromParameters) {
  config::TrainingParams p;
  p.lambda = 0.1;
  p.alpha = 0.1;
  p.min_child_weight = 0.3;
  p.monotone_constraints = {config::Monotone::None, config::Monotone::Increasing, config::Monotone::Decreasing};
  p.interaction_constraints = {{2, 0, 2}, {}, {5, 1}};
  const BuilderConfig c = BuilderConfig::from_params(p);
  EXPECT_EQ(c.params, &p);
  EXPECT_EQ(c.lambda, 0.10000000149011612);
  EXPECT_EQ(c.alpha, 0.10000000149011612);
  EXPECT_EQ(c.min_child_weight, static_cast<double>(0.3f));
  EXPECT_EQ(c.monotone, (std::vector<std::int8_t>{0, 1, -1}));
  EXPECT_EQ(c.monotone_of(1), 1);
  EXPECT_EQ(c.monotone_of(3), 0);  // beyond the list: unconstrained
  ASSERT_TRUE(c.interaction);
  EXPECT_EQ(*c.interaction, (std::vector<FeatureIds>{{0, 2}, {}, {1, 5}}));
  // Default params carry no groups, so the config holds no interaction state at all.
  EXPECT_FALSE(BuilderConfig::from_params(config::TrainingParams{}).interaction);

  const auto poisson = objective::Objective::from_parts("count:poisson", objective::ObjectiveParts{});
  ASSERT_TRUE(poisson);
  const struct {
    const char* what;
    objective::Objective objective;
    config::MaxDeltaStep step;
    double expected;
  } steps[] = {
      {"unset, poisson", *poisson, config::MaxDeltaStep::unset(), 0.699999988079071},
      {"unset, squared error", objective::Objective(), config::MaxDeltaStep::unset(), 0.0},
      {"unbounded, poisson", *poisson, config::MaxDeltaStep::unbounded(), 0.0},
      {"a bound", objective::Objective(), config::MaxDeltaStep::bound(0.3), static_cast<double>(0.3f)},
  };
  // With the step unset, poisson gets a bound of 0.7 read as f32 while squared error gets 0;
  // unbounded gives 0 even for poisson.
  for (const auto& s : steps) {
    config::TrainingParams q;
    q.objective = s.objective;
    q.max_delta_step = s.step;
    EXPECT_EQ(BuilderConfig::from_params(q).max_delta_step, s.expected) << s.what;
  }
}

TEST(TreeBuilderConfig, InteractionConstraints) {
  const struct {
    const char* what;
    std::vector<FeatureIds> groups;
    FeatureIds splits;  // features split on from the root down
    FeatureIds path, allowed;
  } cases[] = {
      {"a feature of two groups", {{0, 1}, {1, 2}}, {1}, {1}, {0, 1, 2}},
      {"two features of one group", {{0, 1}, {1, 2}}, {1, 0}, {0, 1}, {0, 1}},
      {"a feature of no group", {{0, 1}, {1, 2}}, {3}, {3}, {3}},
      {"a path across two groups", {{0, 1}, {2, 3}}, {0, 2}, {0, 2}, {0, 2}},
      {"a feature split on again", {{0, 1}, {1, 2}}, {2, 2}, {2}, {1, 2}},
      {"a path inside nested groups", {{0, 1, 2, 3}, {1, 2}, {4}}, {2, 1}, {1, 2}, {0, 1, 2, 3}},
      {"empty groups are skipped", {{}, {4, 0}}, {0}, {0}, {0, 4}},
      {"unsorted groups with duplicates", {{2, 0, 2}}, {2}, {2}, {0, 2}},
  };
  // Folds next_allowed over the splits from the root down, starting from no state. In these cases
  // path is the sorted set of distinct features split on, and allowed is the union of the groups
  // containing the whole path, or just the path when no group does. For example, splits {2, 1}
  // under groups {0,1,2,3}, {1,2} and {4} allow {0,1,2,3}.
  for (const auto& c : cases) {
    const auto p = params_with(c.groups);
    const BuilderConfig cfg = BuilderConfig::from_params(p);
    std::optional<InteractionState> state;
    for (std::uint32_t f : c.splits) state = cfg.next_allowed(state, f);
    ASSERT_TRUE(state) << c.what;
    EXPECT_EQ(state->path, c.path) << c.what;
    EXPECT_EQ(state->allowed, c.allowed) << c.what;
  }
  const config::TrainingParams none;
  // Without constraints the step returns no state, so a node under such a config searches its
  // sampled features unchanged.
  EXPECT_FALSE(BuilderConfig::from_params(none).next_allowed(std::nullopt, 1));
}

TEST(TreeBuilderConfig, FinalLeafValues) {
  config::TrainingParams p;
  p.lambda = 1.0;
  p.min_child_weight = 1.0;
  const BuilderConfig plain = BuilderConfig::from_params(p);
  config::TrainingParams q = p;
  q.alpha = 1.0;
  q.max_delta_step = config::MaxDeltaStep::bound(2.0);
  const BuilderConfig limited = BuilderConfig::from_params(q);
  const auto free = std::pair{-INF, INF};
  const struct {
    const char* what;
    const BuilderConfig& c;
    GradStats stats;
    std::pair<double, double> bounds;
    float expected;
  } cases[] = {
      {"plain", plain, {-3.0, 2.0}, free, 1.0f},
      {"hessian 0", plain, {-3.0, 0.0}, free, 0.0f},
      {"hessian 0, bounded", plain, {-3.0, 0.0}, {0.5, 2.0}, 0.5f},
      {"hessian below min_child_weight", plain, {-3.0, 0.999}, free, 0.0f},
      {"NaN hessian", plain, {-3.0, std::nan("")}, free, 0.0f},
      {"upper bound", plain, {-3.0, 2.0}, {-1.0, 0.25}, 0.25f},
      {"L1", limited, {-2.5, 2.0}, free, 0.5f},
      {"L1 inside the threshold", limited, {0.5, 2.0}, free, 0.0f},
      {"step limit", limited, {-31.0, 2.0}, free, 2.0f},
      {"step limit, negative", limited, {31.0, 2.0}, free, -2.0f},
  };
  // Worked values with lambda 1: G = -3, H = 2 gives 3 / 3 = 1. Alpha 1 soft-thresholds G = -2.5
  // to -1.5, giving 1.5 / 3 = 0.5. G = -31 gives 10, which the step bound clamps to 2. A hessian
  // of 0, below min_child_weight, or NaN gives 0 before the bounds clamp it, so bounds of [0.5, 2]
  // lift it to 0.5.
  std::vector<Node> nodes(1);
  for (const auto& c : cases) {
    // Reset to a sentinel each case so a leaf the call left unwritten would fail the check.
    nodes[0].leaf_value = 99.0f;
    finalize_leaf_values(nodes, std::vector<GradStats>{c.stats}, std::vector{c.bounds}, c.c);
    EXPECT_EQ(nodes[0].leaf_value, c.expected) << c.what;
  }
  // Internal nodes keep their values.
  std::vector<Node> tree(3);
  tree[0].left = 1;
  tree[0].right = 2;
  tree[0].leaf_value = 7.0f;
  // Node 0 has children, so only leaves 1 and 2 get the computed value, and node 0 keeps 7.
  finalize_leaf_values(tree, std::vector<GradStats>(3, GradStats{-3.0, 2.0}), std::vector(3, free), plain);
  EXPECT_EQ(tree[0].leaf_value, 7.0f);
  EXPECT_EQ(tree[2].leaf_value, 1.0f);
  // lambda = alpha = 0.1 are used as their f32 values.
  config::TrainingParams r;
  r.lambda = 0.1;
  r.alpha = 0.1;
  r.min_child_weight = 0.0;
  // G = -1.1 is soft-thresholded by alpha to 1.0 and divided by 3.8 + lambda, about 0.2564. Only
  // the f32 forms of 0.1 give the exact value expected.
  finalize_leaf_values(nodes, std::vector{GradStats{-1.1, 3.8}}, std::vector{free}, BuilderConfig::from_params(r));
  EXPECT_EQ(nodes[0].leaf_value, 0.25641024f);  // 0.25641027 with the decimal constants
}

TEST(TreeBuilderConfig, RowSums) {
  const auto grads = awkward_grads(100, 4);
  // Out of order with row 3 twice: the sum must bit-match adding the rows one by one in this
  // order, the duplicate counted twice.
  const std::vector<std::uint32_t> rows = {99, 3, 42, 3, 0};
  GradStats expected;
  for (std::uint32_t r : rows) expected.add(grads[r]);
  const GradStats got = sum_rows(grads, rows);
  EXPECT_EQ(bits(got.sum_grad), bits(expected.sum_grad));
  EXPECT_EQ(bits(got.sum_hess), bits(expected.sum_hess));
  EXPECT_EQ(sum_rows(grads, {}), (GradStats{0.0, 0.0}));
  // Row 100 is one past the 100 gradients and must raise rather than read out of range.
  EXPECT_THROW(sum_rows(grads, std::vector<std::uint32_t>{100}), InvariantError);
}

TEST(TreeBuilderConfig, PermittedFeatures) {
  const auto sampled = FeatureSet::owned({0, 2, 3, 5, 8});
  const auto shared = FeatureSet::shared(std::make_shared<const FeatureList>(FeatureList{1, 4}));
  // No state: the sampled list itself.
  EXPECT_EQ(hist::permitted_features(sampled, std::nullopt).list(), sampled.list());
  EXPECT_EQ(hist::permitted_features(shared, std::nullopt).list(), shared.list());
  const struct {
    const char* what;
    const FeatureSet& set;
    FeatureIds allowed;
    FeatureIds expected;
  } cases[] = {
      {"several allowed", sampled, {1, 2, 5, 8, 9}, {2, 5, 8}}, {"one allowed", sampled, {3}, {3}},
      {"one allowed, not sampled", sampled, {4}, {}},           {"nothing allowed", sampled, {}, {}},
      {"nothing sampled", FeatureSet::owned({}), {1, 2}, {}},
  };
  for (const auto& c : cases) {
    // Path and allowed are given the same list; the expected results are the sampled features that
    // are also allowed, kept in sampled order, and empty when either side is empty.
    const InteractionState state{c.allowed, c.allowed};
    const FeatureSet got = hist::permitted_features(c.set, state);
    EXPECT_EQ(FeatureIds(got.features().begin(), got.features().end()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velmarind::tree::builder
