// The model objective records and the structural validation of models,
// with hand-broken models for every rule and the EBM and Boulevard records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "model/boosted_model.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

using namespace testing;

objective::Objective built(std::string_view name, objective::ObjectiveParts parts = {}) {
  return *objective::Objective::from_parts(name, parts);
}

// Stored parameters must agree with the objective name on the distribution family. A `dist:` name
// needs a family and any other name must have none, and the message prints the stored family as
// None or Some(...).
TEST(ModelObjective, FromStored) {
  // Starts from squared-error defaults and adds a Gamma family, so the name and the family
  // disagree.
  StoredObjectiveParams gamma = StoredObjectiveParams::defaults_for("reg:squarederror");
  gamma.distribution = objective::DistFamily::Gamma;
  // The defaults for the name "x" carry no family, which is why the `dist:gamma` message reports
  // None.
  EXPECT_EQ(
      error_of([] { ModelObjective::from_stored("dist:gamma", StoredObjectiveParams::defaults_for("x"), 0); }),
      "model format error: objective parameters name distribution None for objective `dist:gamma`");
  EXPECT_EQ(
      error_of([&] { ModelObjective::from_stored("reg:squarederror", gamma, 0); }),
      "model format error: objective parameters name distribution Some(Gamma) for objective `reg:squarederror`");
  // A name that no built-in objective claims is kept as a custom objective, and writing its
  // parameters back yields the defaults for that name again.
  const ModelObjective custom =
      ModelObjective::from_stored("my_loss", StoredObjectiveParams::defaults_for("my_loss"), 0);
  EXPECT_TRUE(custom.is_custom());
  EXPECT_EQ(custom.name(), "my_loss");
  EXPECT_EQ(StoredObjectiveParams::of(custom, 0.0), StoredObjectiveParams::defaults_for("my_loss"));
  // Even an empty parameter record is accepted for this name, and the objective comes back named
  // `reg:squarederror`.
  EXPECT_EQ(ModelObjective::from_stored("reg:linear", StoredObjectiveParams{}, 0).name(), "reg:squarederror");
  StoredObjectiveParams bad_power = StoredObjectiveParams::defaults_for("reg:tweedie");
  bad_power.tweedie_variance_power = 3.0;
  // rfind at position 0 only tests that the message begins with this prefix, so the text after the
  // parameter name is not pinned.
  EXPECT_NE(
      error_of([&] {
        ModelObjective::from_stored("reg:tweedie", bad_power, 0);
      }).rfind("model format error: invalid objective parameters: invalid parameter `tweedie_variance_power`", 0),
      std::string::npos);

  // Defaults depend on the name: max_delta_step is 0.7 for count:poisson and 0 for squared error,
  // and a `dist:` name brings its own family.
  EXPECT_EQ(StoredObjectiveParams::defaults_for("count:poisson").max_delta_step, 0.7);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("reg:squarederror").max_delta_step, 0.0);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("dist:poisson").distribution, objective::DistFamily::Poisson);
  objective::ObjectiveParts tweedie;
  tweedie.tweedie_variance_power = 1.2;
  // `of` takes the tweedie power from the built objective, leaves scale_pos_weight at 1 and stores
  // its second argument, 0.3, as max_delta_step.
  const StoredObjectiveParams stored =
      StoredObjectiveParams::of(ModelObjective::built_in(built("reg:tweedie", tweedie)), 0.3);
  EXPECT_EQ(stored.tweedie_variance_power, 1.2);
  EXPECT_EQ(stored.scale_pos_weight, 1.0);
  EXPECT_EQ(stored.max_delta_step, 0.3);
  // Round trip of a parametrised objective.
  objective::ObjectiveParts softmax;
  softmax.num_class = 4;
  const ModelObjective m = ModelObjective::built_in(built("multi:softprob", softmax));
  // The class count 4 is passed again as from_stored's third argument, so the rebuilt softprob
  // objective compares equal to the original.
  EXPECT_EQ(ModelObjective::from_stored(m.name(), StoredObjectiveParams::of(m, 0.0), 4), m);
}

// A caller's loss under its own name.
class NamedLoss : public objective::Loss {
 public:
  // Only the name is overridden, and trained_with carries it as the custom objective's name.
  std::string name() const override { return "my_obj"; }
};

// The messages show check_objective_width reading its second argument as num_class and its fourth
// as the model's stored output count.
TEST(ModelObjective, TrainedWithAndWidth) {
  const ModelObjective c =
      ModelObjective::trained_with(objective::Objective::custom(std::make_shared<NamedLoss>()));
  EXPECT_TRUE(c.is_custom());
  EXPECT_EQ(c.name(), "my_obj");
  objective::ObjectiveParts three;
  three.num_class = 3;
  const ModelObjective softprob = ModelObjective::built_in(built("multi:softprob", three));
  // Three classes and three stored outputs agree, so the check raises nothing.
  EXPECT_EQ(error_of([&] { check_objective_width(softprob, 3, 1, 3, 0.0); }), "");
  EXPECT_EQ(
      error_of([&] { check_objective_width(ModelObjective::built_in(built("binary:logistic")), 3, 1, 3, 0.0); }),
      "model format error: objective `binary:logistic` has 1 outputs but the model stores 3");
  EXPECT_EQ(
      error_of([&] { check_objective_width(ModelObjective::built_in(built("reg:squarederror")), 2, 1, 1, 0.0); }),
      "model format error: num_class 2 applies only to multiclass objectives, not `reg:squarederror`");
  // Only the prefix is compared, via an rfind position of 0, because the reason that follows is
  // not pinned.
  EXPECT_EQ(
      error_of([&] {
        check_objective_width(ModelObjective::built_in(built("binary:hinge")), 0, 2, 2, 0.0);
      }).rfind("model format error: objective `binary:hinge` cannot be rebuilt from the stored configuration: ", 0),
      0u);
  // A custom objective passes whatever counts it is given.
  EXPECT_EQ(error_of([&] { check_objective_width(c, 5, 1, 7, 0.0); }), "");
}

// A valid model of two features: two iterations of one stump each.
BoostedModel valid() {
  // Two iterations of one stump, with base score 0.5 and unit tree weights. Every hand-broken case
  // starts from this model and breaks one rule.
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {0.5f};
  for (int i = 0; i < 2; ++i) {
    tree::RegTree t = tree::RegTree::with_root(0.0f, 2.0f);
    // Expands node 0 into a threshold split on feature 1 at 0.5, so each tree holds nodes 0, 1 and
    // 2, and the later cases index nodes up to 2.
    t.expand(0, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, -1.0f, 1.0f, 1.0f,
             1.0f);
    m.push_tree_weighted(t, 1.0f);
  }
  return m;
}

// Each case copies valid(), applies its harm and compares validate_structure's error with the
// expected text prefixed by "model format error: ". An empty text means no error is allowed, and a
// null text only demands that some error occurs.
TEST(ModelValidate, HandBrokenModels) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::function<void(BoostedModel&)> harm;
    const char* error;
  } cases[] = {
      {"valid", [](BoostedModel&) {}, ""},
      {"no features",
       [](BoostedModel& m) {
         // Zero features is refused on its own, before any layout rule.
         m.n_features = 0;
         m.n_outputs = 0;
       },
       "model has an invalid feature count"},
      {"partial iteration",
       [](BoostedModel& m) {
         // Two outputs with three trees (the two stumps plus a copy) leave a partial iteration,
         // because 3 is not a multiple of 2.
         m.n_outputs = 2;
         m.base_score = {0, 0};
         m.trees_mut().push_back(m.trees()[0]);
       },
       "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 1, 3 trees"},
      {"num_class", [](BoostedModel& m) { m.num_class = 3; },
       "invalid output layout: 1 outputs, num_class 3, num_parallel_tree 1, 2 trees"},
      {"no parallel trees", [](BoostedModel& m) { m.num_parallel_tree = 0; },
       "invalid output layout: 1 outputs, num_class 0, num_parallel_tree 0, 2 trees"},
      {"mixed leaves",
       [](BoostedModel& m) {
         m.n_outputs = 2;
         m.base_score = {0, 0};
         // The first tree is rebuilt with the three-argument with_root while the second stays a
         // scalar stump, and the layout check rejects the pair.
         m.trees_mut()[0] = tree::RegTree::with_root(0, 1, 2);
       },
       "invalid output layout: 2 outputs, num_class 0, num_parallel_tree 1, 2 trees"},
      {"negative max_delta_step", [](BoostedModel& m) { m.set_objective(m.objective(), -1.5); },
       "invalid objective parameters: max_delta_step -1.5 is not finite and >= 0"},
      {"tiny negative max_delta_step", [](BoostedModel& m) { m.set_objective(m.objective(), -1e-300); }, nullptr},
      {"nan max_delta_step", [&](BoostedModel& m) { m.set_objective(m.objective(), nan); },
       "invalid objective parameters: max_delta_step NaN is not finite and >= 0"},
      {"objective width",
       [](BoostedModel& m) {
         // Clearing the trees lets the layout check pass with zero trees, so the failure comes
         // from the objective's single output against two stored outputs.
         m.set_objective(ModelObjective::built_in(built("reg:squarederror")), 0);
         m.n_outputs = 2;
         m.base_score = {0, 0};
         m.trees_mut().clear();
         m.tree_weights = {};
       },
       "objective `reg:squarederror` has 1 outputs but the model stores 2"},
      {"best iteration", [](BoostedModel& m) { m.best_iteration = 2; },
       "best_iteration 2 is out of range for 2 iterations"},
      {"base score",
       [&](BoostedModel& m) {
         // Three values for one output, one of them NaN; the message lists every stored value.
         m.base_score = {0.5f, 1.0f, nan};
       },
       "base_score must hold one finite value per output (1 outputs, got [0.5, 1.0, NaN])"},
      {"infinite base score", [&](BoostedModel& m) { m.base_score = {-inf}; },
       "base_score must hold one finite value per output (1 outputs, got [-inf])"},
      {"weights length", [](BoostedModel& m) { m.tree_weights = TreeWeights::of({1.0f}); },
       "tree_weights length does not match trees"},
      {"weights finite",
       [&](BoostedModel& m) {
         // Infinity fails even though the count of weights matches the two trees.
         m.tree_weights = TreeWeights::of({1.0f, inf});
       },
       "tree weights must be finite"},
      {"cycle", [](BoostedModel& m) { m.trees_mut()[1].nodes[1] = m.trees()[1].nodes[0]; },
       "tree 1 contains invalid nodes"},
      {"child out of range", [](BoostedModel& m) { m.trees_mut()[0].nodes[0].right = 3; },
       "tree 0 contains invalid nodes"},
      {"negative child", [](BoostedModel& m) { m.trees_mut()[0].nodes[0].right = -2; },
       "tree 0 contains invalid nodes"},
      {"shared child", [](BoostedModel& m) { m.trees_mut()[0].nodes[0].right = 1; },
       "tree 0 contains invalid nodes"},
      {"feature out of range", [](BoostedModel& m) { m.trees_mut()[1].nodes[0].split_feature = 2; },
       "tree 1 contains invalid nodes"},
      {"non-finite leaf", [&](BoostedModel& m) { m.trees_mut()[0].nodes[2].leaf_value = nan; },
       "tree 0 contains invalid nodes"},
      {"category range",
       [](BoostedModel& m) {
         // valid() builds threshold splits only, so marking the root categorical with span [0, 1)
         // names a category entry that the stump does not hold.
         auto& n = m.trees_mut()[0].nodes[0];
         n.is_categorical = true;
         n.cat_begin = 0;
         n.cat_end = 1;
       },
       "tree 0 contains invalid nodes"},
      {"leaf vector width", [](BoostedModel& m) { m.trees_mut()[0].leaf_vectors = {1.0f}; },
       "tree 0 contains invalid nodes"},
      {"linear dimensions",
       [](BoostedModel& m) {
         // One weight and one bias do not match n_features 2.
         m.trees_mut().clear();
         m.tree_weights = {};
         m.linear = LinearModel{{1.0f}, {0.0f}};
       },
       "linear model dimensions are invalid"},
      {"linear finite",
       [&](BoostedModel& m) {
         // The dimensions agree here (two weights, one bias), so only the NaN weight fails.
         m.trees_mut().clear();
         m.tree_weights = {};
         m.linear = LinearModel{{1.0f, nan}, {0.0f}};
       },
       "linear model parameters must be finite"},
      {"linear best iteration",
       [](BoostedModel& m) {
         // A linear booster has no boosting iterations, so any best_iteration, even 0, is refused.
         m.trees_mut().clear();
         m.tree_weights = {};
         m.linear = LinearModel{{1.0f, 1.0f}, {0.0f}};
         m.best_iteration = 0;
       },
       "gblinear models have no boosting iterations, but best_iteration is 0"},
  };
  // For the one-line node cases: copying the root into node 1 of tree 1 gives node 1 the children
  // 1 and 2, a loop back to itself. right = 3 points past the three nodes, and right = 1 makes
  // node 1 a child twice. Feature 2 is not below n_features 2.
  for (const auto& c : cases) {
    BoostedModel m = valid();
    c.harm(m);
    if (!c.error) {
      EXPECT_NE(error_of([&] { m.validate_structure(); }), "") << c.name;
      continue;
    }
    const std::string want = *c.error ? std::string("model format error: ") + c.error : "";
    EXPECT_EQ(error_of([&] { m.validate_structure(); }), want) << c.name;
  }
  // These are the boundary values that stay valid: best_iteration 1 is the last of two iterations,
  // and a max_delta_step of -0.0 compares equal to 0 and so meets ">= 0".
  BoostedModel ok = valid();
  ok.best_iteration = 1;
  ok.set_objective(ok.objective(), -0.0);
  EXPECT_NO_THROW(ok.validate_structure());
}

// Each EBM tree names a term of one or two ascending features. In the base model both trees name
// term 0, the main term {1}, which matches the stumps' split feature.
TEST(ModelValidate, EbmAndBoulevardRecords) {
  // Trees 0 and 1 split feature 1; the model has three features.
  auto ebm_model = [] {
    BoostedModel m = valid();
    m.n_features = 3;
    EbmInfo e;
    // Term 0 is {1} and term 1 is the pair {0, 2}. Feature 2 exists only because n_features was
    // raised to 3.
    e.terms = {{1}, {0, 2}};
    e.tree_terms = {0, 0};
    // There is one mean per term, so this count must follow terms, not trees.
    e.term_means = {0.0, 1.0};
    m.ebm = e;
    return m;
  };
  const struct {
    const char* name;
    std::function<void(BoostedModel&)> harm;
    const char* error;
  } ebm_cases[] = {
      {"valid", [](BoostedModel&) {}, ""},
      {"valid boulevard",
       [](BoostedModel& m) {
         // The messages below show the first EbmBoulevard value read as learning_rate and the
         // third as reg_lambda; 0.5 and 0.0 lie in their ranges.
         m.ebm->boulevard = EbmBoulevard{0.5, 1.0, 0.0};
       },
       ""},
      {"weights",
       [](BoostedModel& m) {
         // Non-unit tree weights make the model something other than the plain scalar ensemble
         // that an EBM record requires.
         m.tree_weights = TreeWeights::of({1.0f, 0.5f});
       },
       "only single-output scalar tree ensembles are EBMs"},
      {"tree terms", [](BoostedModel& m) { m.ebm->tree_terms = {0}; }, "1 tree terms for 2 trees"},
      {"term means", [](BoostedModel& m) { m.ebm->term_means = {0.0}; }, "1 term means for 2 terms"},
      {"finite means", [](BoostedModel& m) { m.ebm->term_means[1] = INFINITY; }, "term means must be finite"},
      {"descending",
       [](BoostedModel& m) {
         // {2, 0} names valid features but in descending order.
         m.ebm->terms[1] = {2, 0};
       },
       "term 1 must name one or two ascending features below 3"},
      {"empty term", [](BoostedModel& m) { m.ebm->terms[0] = {}; },
       "term 0 must name one or two ascending features below 3"},
      {"three features",
       [](BoostedModel& m) {
         // Three features exceed the one-or-two limit even though each is below 3.
         m.ebm->terms[1] = {0, 1, 2};
       },
       "term 1 must name one or two ascending features below 3"},
      {"feature range",
       [](BoostedModel& m) {
         // Feature 3 equals the feature count and so is out of range.
         m.ebm->terms[1] = {0, 3};
       },
       "term 1 must name one or two ascending features below 3"},
      {"term index",
       [](BoostedModel& m) {
         // Term indices run 0 and 1, so 2 is one past the end.
         m.ebm->tree_terms = {0, 2};
       },
       "tree 1 names term 2 of 2"},
      {"outside",
       [](BoostedModel& m) {
         // Tree 0 now belongs to the pair {0, 2}, but it splits feature 1.
         m.ebm->tree_terms = {1, 0};
       },
       "tree 0 splits outside its term's features"},
      {"mixed kinds",
       [](BoostedModel& m) {
         // Tree 1's root becomes categorical on feature 1 over the one-entry category list, while
         // tree 0 still splits feature 1 by threshold, and both trees belong to term 0.
         auto& n = m.trees_mut()[1].nodes[0];
         m.trees_mut()[1].categories = {1};
         n.is_categorical = true;
         n.cat_begin = 0;
         n.cat_end = 1;
       },
       "term 0 splits feature 1 both numerically and categorically"},
      {"boulevard rate",
       [](BoostedModel& m) {
         // A rate of exactly 0 lies outside the half-open range (0, 1].
         m.ebm->boulevard = EbmBoulevard{0.0, 1.0, 0.0};
       },
       "learning_rate must be in (0, 1]"},
      {"boulevard lambda",
       [](BoostedModel& m) {
         m.ebm->boulevard = EbmBoulevard{1.0, 1.0, -1.0};
       },
       "reg_lambda must be finite and >= 0"},
      {"boulevard objective",
       [](BoostedModel& m) {
         // The name is still reg:squarederror, but a scale_pos_weight of 2 makes the objective
         // differ from the plain one that a Boulevard EBM needs.
         objective::ObjectiveParts p;
         p.scale_pos_weight = 2.0;
         m.set_objective(ModelObjective::built_in(built("reg:squarederror", p)), 0.0);
         m.ebm->boulevard = EbmBoulevard{1.0, 1.0, 0.0};
       },
       "a Boulevard EBM is a reg:squarederror model"},
      {"boulevard stage order",
       [](BoostedModel& m) {
         // The pair is listed first. Both trees move to term 1, the main term {1}, so only the
         // stage order is wrong.
         m.ebm->terms = {{0, 2}, {1}};
         m.ebm->tree_terms = {1, 1};
         m.ebm->boulevard = EbmBoulevard{1.0, 1.0, 0.0};
       },
       "a Boulevard EBM lists its main terms before its pairs"},
      {"boulevard rounds",
       [](BoostedModel& m) {
         // With two main terms, {1} and {2}, a main-stage round is a tree for term 0 followed by
         // one for term 1. Both trees name term 0, so the stage does not hold whole rounds in term
         // order.
         m.ebm->terms = {{1}, {2}, {0, 2}};
         m.ebm->term_means = {0.0, 0.0, 0.0};
         m.ebm->boulevard = EbmBoulevard{1.0, 1.0, 0.0};
       },
       "a Boulevard EBM stage must hold whole rounds of its 2 terms in term order"},
      {"classic rounds need no stages",
       [](BoostedModel& m) {
         // The same term list passes without a Boulevard record, because the round rule applies
         // only to Boulevard stages.
         m.ebm->terms = {{1}, {2}, {0, 2}};
         m.ebm->term_means = {0.0, 0.0, 0.0};
       },
       ""},
  };
  for (const auto& c : ebm_cases) {
    BoostedModel m = ebm_model();
    c.harm(m);
    // Every error pointer in this table is non-null, and an empty text means the case must pass.
    std::string want = c.error;
    if (!want.empty()) want = "model format error: invalid EBM record: " + want;
    EXPECT_EQ(error_of([&] { m.validate_structure(); }), want) << c.name;
  }

  const struct {
    const char* name;
    std::function<void(BoostedModel&)> harm;
    const char* error;
  } boulevard_cases[] = {
      {"valid", [](BoostedModel&) {}, ""},
      {"dropout", [](BoostedModel& m) { m.boulevard->dropout = 1.0; }, "dropout must be in [0, 1)"},
      {"rate", [](BoostedModel& m) { m.boulevard->learning_rate = NAN; }, "learning_rate must be in (0, 1]"},
      {"subsample", [](BoostedModel& m) { m.boulevard->subsample = 1.5; }, "subsample must be in (0, 1]"},
      {"lambda", [](BoostedModel& m) { m.boulevard->reg_lambda = INFINITY; }, "reg_lambda must be finite and >= 0"},
      {"truncation", [](BoostedModel& m) { m.boulevard->truncation = 0.0; }, "truncation must be finite and > 0"},
      {"brat-p",
       [](BoostedModel& m) {
         // With two parallel trees the two stumps form one iteration, and the nonzero dropout
         // breaks the BRAT-P rule.
         m.num_parallel_tree = 2;
         m.boulevard->dropout = 0.1;
       },
       "BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1"},
      {"weights",
       [](BoostedModel& m) {
         m.tree_weights = TreeWeights::of({1.0f, 0.5f});
       },
       "only single-output reg:squarederror tree ensembles are Boulevard fits"},
  };
  // Each case gives the valid model a default Boulevard record with learning_rate 0.5 before
  // breaking one field. The one-line cases push each field just outside its range, for example NaN
  // for the rate and exactly 0 for truncation.
  for (const auto& c : boulevard_cases) {
    BoostedModel m = valid();
    m.boulevard = BoulevardInfo{};
    m.boulevard->learning_rate = 0.5;
    c.harm(m);
    std::string want = *c.error ? std::string("model format error: invalid Boulevard record: ") + c.error : "";
    EXPECT_EQ(error_of([&] { m.validate_structure(); }), want) << c.name;
  }
  // The default BoulevardInfo passes with two parallel trees, so its defaults meet the BRAT-P rule
  // of dropout 0 and learning_rate 1.
  BoostedModel brat = valid();
  brat.num_parallel_tree = 2;
  brat.boulevard = BoulevardInfo{};
  EXPECT_EQ(error_of([&] { brat.validate_structure(); }), "");
}

TEST(ModelValidate, LinearLeavesAndLinearBoostersAreAccepted) {
  BoostedModel leaves = valid();
  tree::LinearLeaves lin;
  // offsets holds one more entry than the three nodes. Read as spans, only node 1's span [0, 1)
  // covers the single entry, feature 0 with coefficient 2.
  lin.offsets = {0, 0, 1, 1};
  lin.intercepts = {0, 0.5, 1};
  lin.features = {0};
  lin.coeffs = {2.0};
  leaves.trees_mut()[0].linear = lin;
  EXPECT_NO_THROW(leaves.validate_structure());
  BoostedModel booster = valid();
  booster.trees_mut().clear();
  booster.tree_weights = {};
  // Two weights for the two features and one bias is the shape the dimension check accepts, with
  // the trees cleared as for any gblinear model.
  booster.linear = LinearModel{{1, 1}, {0}};
  EXPECT_NO_THROW(booster.validate_structure());
}

TEST(ModelValidate, TheShrinkageRecordIsCheckedLast) {
  BoostedModel m = valid();
  // Three coefficients for a model of two iterations; the message takes its iteration count from
  // num_boost_rounds.
  m.shrinkage = Shrinkage{{1.0, 1.0, 1.0}, {0.5f}};
  EXPECT_EQ(error_of([&] { m.validate_structure(); }),
            "model format error: the shrinkage record holds 3 coefficients for " +
                std::to_string(m.num_boost_rounds()) + " iterations");
  // The structural rules come first.
  BoostedModel broken = valid();
  // An empty shrinkage record together with an out-of-range left child: the node error is
  // reported, so tree checks run before the shrinkage check.
  broken.shrinkage = Shrinkage{};
  broken.trees_mut()[0].nodes[0].left = 7;
  EXPECT_EQ(error_of([&] { broken.validate_structure(); }), "model format error: tree 0 contains invalid nodes");
}

}  // namespace
}  // namespace velmarind::model
