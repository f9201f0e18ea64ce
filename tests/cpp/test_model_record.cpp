// The model record: output layout, tree weights, the once-only caches,
// iteration ranges, initial margins, output transforms and feature
// importance.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "model/boosted_model.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

using namespace testing;

// Trees are pushed through trees_mut, not push_tree_weighted, so tree_weights keeps its default.
// Every tree is a single root leaf, and the base score has one zero per output.
BoostedModel with_scalar_trees(std::size_t trees, std::size_t outputs, std::size_t parallel) {
  BoostedModel m;
  m.n_outputs = outputs;
  m.num_parallel_tree = parallel;
  m.base_score.assign(outputs, 0.0f);
  for (std::size_t t = 0; t < trees; ++t) m.trees_mut().push_back(tree::RegTree::with_root(0.0f, 1.0f));
  return m;
}

// Rounds are trees divided by outputs times parallel trees: 6 / 3 = 2 and 12 / (3 * 2) = 2. Tree 4
// of a is output 4 mod 3 = 1. Tree 7 of b is position 1 in its round of six, and with two adjacent
// parallel trees per output that is output 0.
TEST(ModelRecord, OutputLayout) {
  BoostedModel a = with_scalar_trees(6, 3, 1);
  EXPECT_EQ(a.num_boost_rounds(), 2u);
  EXPECT_EQ(a.output_of_tree(4), 1u);
  BoostedModel b = with_scalar_trees(12, 3, 2);
  EXPECT_EQ(b.num_boost_rounds(), 2u);
  EXPECT_EQ(b.output_of_tree(7), 0u);
  BoostedModel v;
  v.n_outputs = 3;
  // Trees with three-value leaves each fill a whole round, so four of them make four rounds.
  for (int i = 0; i < 4; ++i) v.trees_mut().push_back(tree::RegTree::with_root(0.0f, 1.0f, 3));
  EXPECT_EQ(v.num_boost_rounds(), 4u);
  BoostedModel empty;
  EXPECT_EQ(empty.num_boost_rounds(), 0u);
  EXPECT_EQ(empty.effective_num_trees(), 0u);
  // Ten trees over two outputs are five rounds. best_iteration 1 keeps rounds 0 and 1, which is
  // four trees; a best_iteration past the end keeps all ten.
  BoostedModel five = with_scalar_trees(10, 2, 1);
  five.best_iteration = 1;
  EXPECT_EQ(five.effective_num_trees(), 4u);
  five.best_iteration = 9;
  EXPECT_EQ(five.effective_num_trees(), 10u);
}

TEST(ModelRecord, TreeWeights) {
  // A weighted push onto trees added without weights fills unit weights for the earlier three
  // before appending its own.
  BoostedModel m = with_scalar_trees(3, 1, 1);
  m.push_tree_weighted(tree::RegTree::with_root(0.0f, 1.0f), 1.0f);
  EXPECT_EQ(m.tree_weights.per_tree, (std::vector<float>{1, 1, 1, 1}));
  EXPECT_FALSE(m.has_non_unit_tree_weights());
  BoostedModel e;
  e.push_tree_weighted(tree::RegTree::with_root(0.0f, 1.0f), 0.5f);
  EXPECT_EQ(e.tree_weights.per_tree, std::vector<float>{0.5f});
  // materialize sizes the list to the tree count: it drops extra weights and pads missing ones
  // with 1.
  TreeWeights w = TreeWeights::of({0.5f, 0.25f, 0.125f});
  w.materialize(2);
  EXPECT_EQ(w.per_tree, (std::vector<float>{0.5f, 0.25f}));
  w.materialize(4);
  EXPECT_EQ(w.per_tree, (std::vector<float>{0.5f, 0.25f, 1.0f, 1.0f}));
  TreeWeights u;
  u.materialize(0);
  EXPECT_TRUE(u.is_unit());
  BoostedModel two = with_scalar_trees(2, 1, 1);
  // Anything not exactly 1, including 0.999 and NaN, counts as non-unit.
  two.tree_weights = TreeWeights::of({1.0f, 0.999f});
  EXPECT_TRUE(two.has_non_unit_tree_weights());
  two.tree_weights = TreeWeights::of({1.0f, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_TRUE(two.has_non_unit_tree_weights());
}

TEST(ModelRecord, IterationSizeOverflow) {
  // 2^33 outputs times 2^31 parallel trees is 2^64, which does not fit a 64-bit size. 3 times 4
  // passes, and error_of then returns an empty string.
  EXPECT_EQ(error_of([] { BoostedModel::check_iteration_size(std::size_t{1} << 33, std::size_t{1} << 31); }),
            "invalid parameter `num_parallel_tree`: 2147483648 parallel trees for 8589934592 outputs overflow the "
            "trees per iteration");
  EXPECT_EQ(error_of([] { BoostedModel::check_iteration_size(3, 4); }), "");
}

TEST(ModelRecord, CachesAreBuiltOnceAndEmptiedByMutation) {
  BoostedModel m = with_scalar_trees(1, 1, 1);
  // The second call returns the same object. Pushing a tree, or editing through trees_mut, must
  // make the next call rebuild with the new count.
  const tree::CompactForest* first = &m.compact_forest();
  EXPECT_EQ(&m.compact_forest(), first);
  EXPECT_EQ(first->trees.size(), 1u);
  m.push_tree_weighted(tree::RegTree::with_root(2.0f, 1.0f), 1.0f);
  EXPECT_EQ(m.compact_forest().trees.size(), 2u);
  m.trees_mut().pop_back();
  EXPECT_EQ(m.compact_forest().trees.size(), 1u);

  // Concurrent first callers share one forest.
  BoostedModel shared = random_model(5, {});
  // Eight threads race on the first call and all must see one address, so the forest is built
  // once.
  std::vector<const tree::CompactForest*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &shared.compact_forest(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);

  // The transform: built once, kept by with_trees, dropped by
  // set_objective; a clone copies what is built.
  m.set_objective(ModelObjective::built_in(*objective::Objective::from_parts("binary:logistic", {})), 0.0);
  const Transform& t = m.transform();
  ASSERT_EQ(t.kind(), Transform::Kind::ByLoss);
  const objective::Loss* loss = t.loss().get();
  EXPECT_EQ(m.with_trees({}).transform().loss().get(), loss);
  EXPECT_EQ(BoostedModel(m).transform().loss().get(), loss);
  EXPECT_NE(BoostedModel(m).compact_forest().nodes.data(), m.compact_forest().nodes.data());
  m.set_objective(ModelObjective::custom("my_loss"), 0.0);
  EXPECT_EQ(m.transform().kind(), Transform::Kind::Identity);
}

TEST(ModelRecord, ResolveIterations) {
  const BoostedModel ten = with_scalar_trees(10, 1, 1);
  BoostedModel best = ten;
  best.best_iteration = 3;
  // Both bound cases would need max + 1: excluding max as a start, or including it as an end.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  using B = Bound;
  const struct {
    const BoostedModel* model;
    Iterations it;
    IterationRange want;
    const char* error;
  } cases[] = {
      {&ten, Iterations::model_default(), {0, 10}, ""},
      {&best, Iterations::model_default(), {0, 4}, ""},
      {&best, Iterations::all(), {0, 10}, ""},
      {&ten, Iterations::range(B::included(0), B::included(9)), {0, 10}, ""},
      {&ten, Iterations::range(B::excluded(0), B::unbounded()), {1, 10}, ""},
      {&ten, Iterations::range(B::included(10), B::unbounded()), {10, 10}, ""},
      {&ten,
       Iterations::range(B::included(0), B::included(10)),
       {},
       "incompatible model for `iterations`: 0..11 is out of range for a model with 10 iterations"},
      {&ten,
       Iterations::range(B::included(7), B::excluded(5)),
       {},
       "invalid parameter `iterations`: 7..5 is an inverted range"},
      {&ten,
       Iterations::range(B::excluded(max), B::unbounded()),
       {},
       "invalid parameter `iterations`: range bound overflows"},
      {&ten,
       Iterations::range(B::included(0), B::included(max)),
       {},
       "invalid parameter `iterations`: range bound overflows"},
  };
  // Each case checks the error text and, only when there is none, the resolved range.
  // best_iteration 3 limits only model_default, giving 0..4. Inclusive bounds become half-open, so
  // included(9) ends at 10 and included(10) reports 0..11.
  for (const auto& c : cases) {
    IterationRange got;
    const std::string error = error_of([&] { got = c.model->resolve_iterations(c.it, "iterations"); });
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
  // A linear model has no iterations: all and an open 0.. both resolve to 0..0, but a bounded end
  // is rejected.
  BoostedModel lin = with_scalar_trees(0, 1, 1);
  lin.linear = LinearModel{{0.0f}, {0.0f}};
  EXPECT_EQ(lin.resolve_iterations(Iterations::all(), "slice"), (IterationRange{0, 0}));
  EXPECT_EQ(lin.resolve_iterations(Iterations::range(B::included(0), B::unbounded()), "slice"),
            (IterationRange{0, 0}));
  EXPECT_EQ(error_of([&] { lin.resolve_iterations(Iterations::range(B::unbounded(), B::excluded(1)), "slice"); }),
            "incompatible model for `slice`: gblinear models have no boosting iterations to select; pass `..`");
}

TEST(ModelRecord, InitialMargins) {
  // The base score repeats per row. A base margin of one value per row repeats per output, and one
  // of rows times outputs (3 * 2 = 6) is used as given.
  const std::vector<float> base{0.1f, 0.2f};
  const data::DMatrix x = make_matrix(std::vector<float>(3, 1.0f), 3, 1, Storage::Dense);
  EXPECT_EQ(initial_margins(base, Rows::of(x)), (std::vector<float>{0.1f, 0.2f, 0.1f, 0.2f, 0.1f, 0.2f}));
  const data::DMatrix per_row = data::DMatrix(x).with_base_margin(std::vector<float>{1, 2, 3});
  EXPECT_EQ(initial_margins(base, Rows::of(per_row)), (std::vector<float>{1, 1, 2, 2, 3, 3}));
  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  const data::DMatrix per_cell = data::DMatrix(x).with_base_margin(six);
  EXPECT_EQ(initial_margins(base, Rows::of(per_cell)), six);
}

TEST(ModelRecord, ArgmaxAndTransformMarginsInto) {
  // argmax writes each row's class to the front of the vector, row after row, with ties and NaN
  // handled as a strict greater-than scan would handle them. In {1, 3, 3} the first 3 wins, class
  // 1, and {0, 2, 5} gives 2. A leading NaN is never beaten, so {NaN, 5, 1} gives 0; a later NaN
  // is skipped, so {0, NaN, 1} gives 2.
  const Transform argmax = Transform::argmax();
  std::vector<float> a{1, 3, 3, 0, 2, 5};
  EXPECT_EQ(argmax.apply(a, 3), 1u);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(a[1], 2.0f);
  std::vector<float> b{QNAN, 5, 1};
  argmax.apply(b, 3);
  EXPECT_EQ(b[0], 0.0f);
  std::vector<float> c{0, QNAN, 1};
  argmax.apply(c, 3);
  EXPECT_EQ(c[0], 2.0f);

  BoostedModel three;
  three.n_outputs = 3;
  three.num_class = 3;
  three.base_score.assign(3, 0.0f);
  objective::ObjectiveParts parts;
  parts.num_class = 3;
  three.set_objective(ModelObjective::built_in(*objective::Objective::from_parts("multi:softprob", parts)), 0.0);
  // softprob keeps three values per row, so 9 output slots expect 9 margins; 7 is not a whole
  // number of rows of 3.
  std::vector<float> out(9);
  EXPECT_EQ(error_of([&] { three.transform_margins_into(std::vector<float>(7), out); }),
            "dimension mismatch: margins (whole rows of the model's outputs) (expected 9, got 7)");
  // softmax gives one value per row, so six margins (two rows) need two slots: {0, 1, 0} picks 1
  // and {4, 2, 3} picks 0.
  three.set_objective(ModelObjective::built_in(*objective::Objective::from_parts("multi:softmax", parts)), 0.0);
  std::vector<float> six(6);
  EXPECT_EQ(error_of([&] {
              three.transform_margins_into(std::vector<float>{0, 1, 0, 4, 2, 3}, six);
            }),
            "dimension mismatch: transformed predictions (expected 2, got 6)");
  std::vector<float> two(2);
  three.transform_margins_into(std::vector<float>{0, 1, 0, 4, 2, 3}, two);
  EXPECT_EQ(two, (std::vector<float>{1, 0}));
}

// Counts its prediction-transform calls.
class CountingLoss : public objective::Loss {
 public:
  std::string name() const override { return "counting"; }
  // Calls are counted atomically because chunks may run on pool threads at the same time. Adding 1
  // lets the test see that every value was transformed exactly once.
  void pred_transform(std::span<float> values) const override {
    calls.fetch_add(1);
    for (float& v : values) v = v + 1.0f;
  }
  // Mutable so that the const pred_transform can count.
  mutable std::atomic<int> calls{0};
};

// For 40000 values, one thread transforms them in a single call and eight threads in ten calls.
// Either way every value must end at 2, so no chunk overlaps another or is missed.
TEST(ModelRecord, LossTransformChunksOnlyWithSeveralThreads) {
  auto loss = std::make_shared<CountingLoss>();
  const Transform t = Transform::by_loss(loss);
  for (const auto& [threads, calls] : {std::pair<std::size_t, int>{1, 1}, {8, 10}}) {
    loss->calls = 0;
    std::vector<float> v(40000, 1.0f);
    in_pool(threads, [&] { return t.apply(v, 1); });
    EXPECT_EQ(loss->calls.load(), calls) << threads;
    EXPECT_EQ(v, std::vector<float>(40000, 2.0f));
  }
}

TEST(ModelRecord, FeatureImportance) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 10.0f);
  t.expand(0, tree::NodeSplit{3, true, tree::SplitRule{tree::SplitRule::Threshold{0.0f}}}, 0, 4, 0, 6);
  t.expand(1, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Categories{{1}}}}, 0, 2, 0, 2);
  t.nodes[0].split_gain = 2.0f;
  t.nodes[1].split_gain = 1.0f;
  tree::RegTree u = tree::RegTree::with_root(0.0f, 3.0f);
  u.expand(0, tree::NodeSplit{3, true, tree::SplitRule{tree::SplitRule::Threshold{1.0f}}}, 0, 1, 0, 2);
  u.nodes[0].split_gain = 4.0f;
  BoostedModel m;
  m.n_features = 5;
  // Tree t has weight 0.5, yet the expected numbers ignore it. Feature 3 splits twice (gains 2 and
  // 4, covers 10 and 3) and feature 1 once (gain 1, cover 4), so the totals are 6 and 13 and the
  // averages 3 and 6.5. The leaf-only third tree and unused features add no entries.
  m.push_tree_weighted(t, 0.5f);
  m.push_tree_weighted(u, 1.0f);
  m.push_tree_weighted(tree::RegTree::with_root(1.0f, 1.0f), 1.0f);
  using M = std::map<std::size_t, double>;
  EXPECT_EQ(m.feature_importance(ImportanceType::Weight), (M{{1, 1.0}, {3, 2.0}}));
  EXPECT_EQ(m.feature_importance(ImportanceType::TotalGain), (M{{1, 1.0}, {3, 6.0}}));
  EXPECT_EQ(m.feature_importance(ImportanceType::Gain), (M{{1, 1.0}, {3, 3.0}}));
  EXPECT_EQ(m.feature_importance(ImportanceType::TotalCover), (M{{1, 4.0}, {3, 13.0}}));
  EXPECT_EQ(m.feature_importance(ImportanceType::Cover), (M{{1, 4.0}, {3, 6.5}}));
  // An empty model gives an empty map.
  EXPECT_TRUE(BoostedModel().feature_importance(ImportanceType::Gain).empty());
}

}  // namespace
}  // namespace velmarind::model
