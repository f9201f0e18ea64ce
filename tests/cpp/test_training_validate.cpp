// The checks of a training request, of a model to continue or refresh, of
// the intercepts and of the trained model: every message, and which rule
// wins when several are broken.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "objective/build.h"
#include "objective/custom.h"
#include "test_training_support.h"
#include "training/continuation.h"
#include "training/validate.h"

namespace velmarind::training::testing {
namespace {

// Named matrices of 40 rows and 4 features.
struct Data {
  // Each matrix gets its own seed, so no two share values. Every matrix has 40 rows, which is
  // where the 40 in the dimension messages below comes from.
  data::DMatrix reg = make_data(Task::Regression, 40, 4, 1);
  data::DMatrix binary = make_data(Task::Binary, 40, 4, 2);
  // 160 ones fill 40 rows of 4 features and no labels are attached, so any rule that needs labels
  // fails on this matrix.
  data::DMatrix unlabeled = data::DMatrix::from_dense_vec(std::vector<float>(160, 1.0f), 40, 4);
  data::DMatrix three_cols = make_data(Task::Regression, 40, 3, 3);
  // 80 labels at width 2 give 40 rows of two targets. Against a one-target training matrix this
  // gives the "expected 40, got 80" label-length message.
  data::DMatrix two_targets = data::DMatrix::from_dense_vec(std::vector<float>(160, 1.0f), 40, 4)
                                  .with_label_matrix(std::vector<float>(80, 1.0f), 2);
  // Every label is 0.5, which is neither 0 nor 1, so the balanced-bagging label rule fails while
  // the label-column rule passes.
  data::DMatrix halves = data::DMatrix::from_dense_vec(std::vector<float>(160, 1.0f), 40, 4)
                             .with_label_matrix(std::vector<float>(40, 0.5f), 1);
  // One margin per row (40), which fits a single-output objective, so only rules that refuse base
  // margins outright fail on it.
  data::DMatrix margins_one = make_data(Task::Regression, 40, 4, 4).with_base_margin(std::vector<float>(40, 0.1f));
  // 80 margins against multi:softprob with num_class 3: the check wants one per row or one per row
  // and class (40 × 3 = 120), so 80 fits neither and the message reads "expected 120, got 80".
  data::DMatrix margins_two = make_data(Task::Multiclass, 40, 4, 5).with_base_margin(std::vector<float>(80, 0.1f));
  // Feature weights on four features, refused by every booster or process type below that samples
  // no columns.
  data::DMatrix featured = make_data(Task::Regression, 40, 4, 6).with_feature_weights(std::vector<float>(4, 1.0f));
  // Every row weight is 2, so the rules that accept only unit weights fail here.
  data::DMatrix weighted = make_data(Task::Regression, 40, 4, 7).with_weights(std::vector<float>(40, 2.0f));
  data::DMatrix multi = make_data(Task::Multiclass, 40, 4, 9);
  // Two query groups of 20 rows cover all 40 rows, which satisfies `bagging_by_query`.
  data::DMatrix grouped = make_data(Task::Regression, 40, 4, 8).with_group_sizes(std::vector<std::size_t>{20, 20});
};

// One training request and the exact message it must raise; an empty `expected` means training
// succeeds.
struct Case {
  const char* name;
  std::string params;
  const data::DMatrix* train;
  // At most two entries, since train_error takes their names from a fixed two-element array.
  std::vector<const data::DMatrix*> evals;  // named "valid" and "test" in order
  // The cases without early stopping pass 0 here and none of them trips the early-stopping rule;
  // only cases with 5 and 3 do.
  std::size_t early_stopping = 0;
  std::string expected;
};

// Builds a trainer on the case's matrix, registers each evaluation set under its name, sets early
// stopping and trains. It returns the VelmarindError text, or "" when training succeeds; any other
// exception escapes and fails the test.
std::string train_error(const Case& c) {
  const config::TrainingParams p = params_from(c.params);
  Trainer t(p, *c.train, 2);
  const char* names[] = {"valid", "test"};
  for (std::size_t i = 0; i < c.evals.size(); ++i) t.eval(*c.evals[i], names[i]);
  t.early_stopping_rounds(c.early_stopping);
  // train() consumes the trainer as an rvalue, so it runs once, inside the lambda, where the
  // thrown error can be captured.
  return error_of([&] { std::move(t).train(); });
}

// Each case breaks a rule, often together with later ones, so the expected message shows which
// check runs first. For example, the early-stopping case uses the unlabeled matrix, so the missing
// evaluation set must be reported before the missing labels. In the width case the first
// evaluation set passes and the second (80 labels) fails. In the interaction case the
// out-of-bounds index 99 in the first group wins over the empty second group.
TEST(TrainingValidate, RequestRulesInOrder) {
  const Data d;
  const std::vector<Case> cases = {
      {"multi-output trees need hist",
       R"j({"multi_strategy": "multi_output_tree", "tree_method": "approx"})j",
       &d.reg,
       {},
       0,
       "invalid parameter `multi_strategy`: `multi_output_tree` requires `tree_method=hist` (or `auto`)"},
      {"early stopping needs a set, before any dataset",
       R"j({})j",
       &d.unlabeled,
       {},
       5,
       "invalid parameter `early_stopping_rounds`: requires at least one evaluation dataset"},
      {"labels on the training matrix",
       R"j({})j",
       &d.unlabeled,
       {},
       0,
       "empty dataset: train: dtrain has no labels"},
      {"balanced bagging: one label column",
       R"j({"objective": "binary:logistic", "pos_bagging_fraction": 0.5})j",
       &d.two_targets,
       {},
       0,
       "invalid labels: balanced bagging requires exactly one label column"},
      {"balanced bagging: binary labels",
       R"j({"objective": "binary:logistic", "neg_bagging_fraction": 0.5})j",
       &d.halves,
       {},
       0,
       "invalid labels: balanced bagging requires labels exactly 0 or 1"},
      {"evaluation labels of another width",
       "{}",
       &d.reg,
       {&d.reg, &d.two_targets},
       0,
       "dimension mismatch: labels length (n_rows * training n_targets) (expected 40, got 80)"},
      {"evaluation labels missing",
       "{}",
       &d.reg,
       {&d.unlabeled},
       0,
       "invalid labels in dataset `valid`: missing; the objective needs labels"},
      {"evaluation feature count, naming no dataset",
       "{}",
       &d.reg,
       {&d.three_cols},
       0,
       "dimension mismatch: dataset feature count (expected 4, got 3)"},
      {"base margins per row or per cell",
       R"j({"objective": "multi:softprob", "num_class": 3})j",
       &d.margins_two,
       {},
       0,
       "dimension mismatch: base_margin length (expected 120, got 80)"},
      {"monotone constraints longer than the features",
       R"j({"monotone_constraints": "(1,0,0,0,1)"})j",
       &d.reg,
       {},
       0,
       "invalid parameter `monotone_constraints`: contains more entries than the training matrix has features"},
      {"interaction index, earlier group first",
       R"j({"interaction_constraints": "[[0, 99], []]"})j",
       &d.reg,
       {},
       0,
       "feature index 99 out of bounds (num_features = 4)"},
      {"gblinear samples no columns",
       R"j({"booster": "gblinear"})j",
       &d.featured,
       {},
       0,
       "invalid feature_weights: gblinear does not sample columns"},
      {"refresh samples no columns",
       R"j({"process_type": "update"})j",
       &d.featured,
       {},
       0,
       "invalid feature_weights: `process_type=update` does not sample columns"},
      {"Boulevard: no early stopping",
       R"j({"booster": "boulevard"})j",
       &d.reg,
       {&d.reg},
       3,
       "invalid parameter `early_stopping_rounds`: `booster = boulevard`: the model averages every round, so it "
       "cannot stop at a best iteration"},
      {"Boulevard: unit weights",
       R"j({"booster": "boulevard"})j",
       &d.weighted,
       {},
       0,
       "invalid weights: `booster = boulevard`: row weights other than 1 are not supported"},
      {"Boulevard: evaluation base margins",
       R"j({"booster": "boulevard"})j",
       &d.reg,
       {&d.reg, &d.margins_one},
       0,
       "invalid base_margin in dataset `test`: `booster = boulevard`: base margins are not supported"},
      {"EBM: one label column",
       R"j({"booster": "ebm"})j",
       &d.two_targets,
       {},
       0,
       "invalid labels: `booster = ebm`: needs one label column, got 2"},
      {"EBM: single output",
       R"j({"booster": "ebm", "objective": "multi:softprob", "num_class": 3})j",
       &d.multi,
       {},
       0,
       "invalid parameter `objective`: `booster = ebm`: needs a single-output objective, got "
       "`multi:softprob`"},
      {"EBM: no base margins",
       R"j({"booster": "ebm"})j",
       &d.margins_one,
       {},
       0,
       "invalid base_margin: `booster = ebm`: base margins are not supported: the terms and their centering assume "
       "the intercept alone"},
      {"EBM: no feature weights, without prefix",
       R"j({"booster": "ebm"})j",
       &d.featured,
       {},
       0,
       "invalid feature_weights: `booster = ebm` does not sample columns"},
      {"EBM Boulevard: its own label",
       R"j({"booster": "ebm", "ebm_boulevard": true})j",
       &d.weighted,
       {},
       0,
       "invalid weights: `ebm_boulevard`: row weights other than 1 are not supported"},
      {"model shrinkage takes no base margins",
       R"j({"model_shrink_rate": 0.1})j",
       &d.reg,
       {&d.margins_one},
       0,
       "invalid base_margin in dataset `valid`: model shrinkage (`model_shrink_rate`) is not supported with a "
       "`base_margin`"},
  };
  // The case name is streamed into the failure output, so a mismatch identifies which rule's
  // message changed.
  for (const Case& c : cases) EXPECT_EQ(train_error(c), c.expected) << c.name;
}

// A rule the loss checks itself names the evaluation set it failed on.
TEST(TrainingValidate, LossDataErrorsNameTheirDataset) {
  // The loss's own check of the regression labels (real values, not 0/1) supplies the reference
  // text, so the test does not hard-code it.
  const Data d;
  const config::TrainingParams p = params_from(R"j({"objective": "binary:logistic"})j");
  const auto loss = objective::training_loss(p, 1);
  const std::string own = error_of([&] { loss->validate_info(d.reg.info()); });
  // rfind at position 0 tests that the text starts with the prefix; the ASSERT stops the test if
  // the loss words its error differently.
  ASSERT_EQ(own.rfind("invalid labels: ", 0), 0u) << own;
  Trainer t(p, d.binary, 2);
  // The binary set "valid" passes and the regression set "test" fails. The expected text keeps the
  // loss's wording after the prefix and only inserts the dataset name.
  t.eval(d.binary, "valid").eval(d.reg, "test");
  EXPECT_EQ(error_of([&] { std::move(t).train(); }),
            "invalid labels in dataset `test`: " + own.substr(std::string("invalid labels: ").size()));
}

// The configuration's own validation runs first; query bagging is checked
// against the training matrix's groups.
TEST(TrainingValidate, ParametersAndQueryGroups) {
  const Data d;
  const auto squared = objective::training_loss(params_from("{}"), 1);
  config::TrainingParams broken = params_from("{}");
  // Setting subsample to 2.0 after parsing gets past the flat-map parse, so only validate() can
  // catch it.
  broken.subsample = 2.0;
  const std::string own = error_of([&] { broken.validate(); });
  ASSERT_FALSE(own.empty());
  // This request also breaks two rules that the first test shows failing on their own: no labels,
  // and early stopping with no evaluation set. Getting validate()'s exact text back proves the
  // parameter check runs before both.
  EXPECT_EQ(error_of([&] { validate::validate_request(RequestView{broken, d.unlabeled, {}, 5}, *squared); }), own);

  const config::TrainingParams query =
      params_from(R"j({"objective": "rank:pairwise", "bagging_by_query": true, "subsample": 0.5})j");
  // The loss handed to validate_request is the squared-error one even though the configuration
  // names rank:pairwise; here only the group rule is under test.
  EXPECT_EQ(error_of([&] {
              validate::validate_request(RequestView{query, d.reg, {}, 0}, *squared);
            }),
            "invalid group_sizes: `bagging_by_query` requires query group sizes on the training dataset");
  // The same request on the grouped matrix raises nothing.
  EXPECT_EQ(error_of([&] { validate::validate_request(RequestView{query, d.grouped, {}, 0}, *squared); }), "");
}

TEST(TrainingValidate, ConstraintRules) {
  config::TrainingParams p = params_from(R"j({"monotone_constraints": "(1,-1)"})j");
  // Two entries for four features are accepted; only more entries than features are refused, as
  // the five-entry case in the first test shows.
  EXPECT_EQ(error_of([&] { validate::validate_constraints(p, 4); }), "");  // fewer entries than features
  // Groups are checked in order: the empty second group is reported before the out-of-bounds index
  // 7 in the third.
  p.interaction_constraints = {{0, 1}, {}, {7}};
  EXPECT_EQ(error_of([&] { validate::validate_constraints(p, 4); }),
            "invalid parameter `interaction_constraints`: constraint groups cannot be empty");
  // With 9 features valid indices are 0 to 8, so index 9 is just out of range.
  p.interaction_constraints = {{0, 9}};
  EXPECT_EQ(error_of([&] { validate::validate_constraints(p, 9); }),
            "feature index 9 out of bounds (num_features = 9)");
}

// A request is refused at once, naming the key, when it turns on a
// training path this build does not offer; the keys are checked in a
// fixed order.
TEST(TrainingValidate, UnavailablePathsNameTheirKey) {
  const Data d;
  struct Refusal {
    std::string params;
    const data::DMatrix* train;
    std::string expected;
  };
  // Each entry pairs a configuration with the message that names its key; api::train refuses these
  // before training.
  const std::vector<Refusal> refusals = {
      {R"j({"process_type": "update"})j", &d.reg,
       "invalid parameter `process_type`: `update` refreshes an existing model; use Trainer::init_model"},
  };
  for (const Refusal& r : refusals) {
    // One round is enough, since the refusal comes before any tree is grown.
    EXPECT_EQ(error_of([&] { api::train(params_from(r.params), *r.train, 1); }), r.expected) << r.params;
  }
  // Settings that turn none of those paths on train as usual.
  for (const char* accepted :
       {R"j({"booster": "dart"})j", R"j({"sampling_method": "gradient_based"})j",
        R"j({"multi_strategy": "multi_output_tree"})j", R"j({"tree_method": "exact"})j",
        R"j({"extra_trees": true, "path_smooth": 1.0})j", R"j({"path_smooth": 1.0})j",
        R"j({"toad_penalty_feature": 0.1, "toad_penalty_threshold": 0.1})j", R"j({"toad_penalty_threshold": 0.1})j",
        R"j({"toad_penalty_feature": 0.1, "tree_method": "exact"})j", R"j({"grow_policy": "symmetric"})j",
        R"j({"use_quantized_grad": true, "path_smooth": 1.0})j", R"j({"booster": "ebm"})j"}) {
    // Each accepted configuration trains two rounds on the regression matrix and must raise
    // nothing. This includes multi_output_tree on a single-target matrix and exact with a toad
    // penalty.
    EXPECT_EQ(error_of([&] { api::train(params_from(accepted), d.reg, 2); }), "") << accepted;
  }
  const char* vector_leaves =
      R"j({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"})j";
  // Vector leaves are also accepted when the objective really has three outputs.
  EXPECT_EQ(error_of([&] { api::train(params_from(vector_leaves), d.multi, 2); }), "");
}

// Symmetric growth refuses categorical features before any tree is grown;
// the exact method refuses the policy itself.
TEST(TrainingValidate, SymmetricGrowthRefusesCategoricalFeatures) {
  std::vector<float> values(3 * 40);
  std::vector<float> labels(40);
  for (std::size_t r = 0; r < 40; ++r) {
    // Column 0 takes the values 0 to 6, column 1 the values 0 to 2 and column 2 is continuous;
    // labels cycle 0, 1, 2.
    values[3 * r] = static_cast<float>(r % 7);
    values[3 * r + 1] = static_cast<float>(r % 3);
    values[3 * r + 2] = static_cast<float>(r) * 0.5f;
    labels[r] = static_cast<float>(r % 3);
  }
  // Type 1 marks column 1 as categorical, the only feature the symmetric policy can object to
  // here.
  const std::vector<std::uint8_t> types{0, 1, 0};
  const data::DMatrix cat = data::DMatrix::from_dense_vec(std::move(values), 40, 3)
                                .with_label_matrix(labels, 1)
                                .with_feature_types(types);
  const char* categorical =
      "invalid parameter `grow_policy`: `symmetric` growth does not support categorical features";
  const struct {
    const char* method;
    const char* expected;
  } cases[] = {
      {"hist", categorical},
      {"auto", categorical},
      {"approx", categorical},
      {"exact", "invalid parameter `grow_policy`: `symmetric` growth requires `tree_method=hist` or `approx`"},
  };
  // hist, auto and approx all reach the categorical check. exact is refused for the method first,
  // so it never gets that far.
  for (const auto& c : cases) {
    // Builds, for example, {"grow_policy": "symmetric", "tree_method": "hist"}.
    const std::string params = std::string(R"({"grow_policy": "symmetric", "tree_method": ")") + c.method + R"("})";
    EXPECT_EQ(error_of([&] { api::train(params_from(params), cat, 1); }), c.expected) << c.method;
  }
}

// Rules of a model to continue, in order.
TEST(TrainingValidate, ContinuationRules) {
  const Data d;
  const data::DMatrix& multi = d.multi;
  const data::DMatrix five_cols = make_data(Task::Regression, 40, 5, 10);
  const model::BoostedModel reg_model = api::train(params_from("{}"), d.reg, 2);
  // Zero rounds gives a model with no trees, which the parallel-trees case below accepts even
  // though the other values differ.
  const model::BoostedModel empty_model = api::train(params_from("{}"), d.reg, 0);
  const model::BoostedModel multi_model =
      api::train(params_from(R"j({"objective": "multi:softprob", "num_class": 3})j"), multi, 1);
  // A caller's single-output loss reads any number of label columns.
  objective::CustomLoss::Parts parts;
  parts.name = "my:loss";
  parts.gradient = [](std::span<const float>, std::span<const float>, objective::Weights,
                      std::span<data::GradPair> out) {
    // Every row gets the same pair, so this loss ignores predictions and labels and works with any
    // label width.
    for (auto& g : out) g = {0.5f, 1.0f};
  };
  config::TrainingParams custom = params_from("{}");
  custom.objective = objective::Objective::custom(std::make_shared<objective::CustomLoss>(std::move(parts)));
  const model::BoostedModel custom_model = api::train(custom, d.reg, 1);
  model::BoostedModel broken = reg_model;
  // An empty base_score breaks the model's structure. It is checked first, so the default
  // configuration with this model reports only the "got []" message.
  broken.base_score.clear();
  struct Case {
    const char* name;
    const model::BoostedModel* model;
    std::string params;
    const data::DMatrix* train;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"structure", &broken, "{}", &d.reg,
       "model format error: invalid init model: base_score must hold one finite value per output (1 outputs, got "
       "[])"},
      {"model shrinkage configured", &reg_model, R"j({"model_shrink_rate": 0.1})j", &d.reg,
       "invalid parameter `model_shrink_rate`: model shrinkage is not supported with continued training"},
      {"Boulevard", &reg_model, R"j({"booster": "boulevard"})j", &d.reg,
       "incompatible model for `init_model`: Boulevard models average every round of one run and cannot be trained "
       "further, and `booster = boulevard` cannot continue another model"},
      {"EBM", &reg_model, R"j({"booster": "ebm"})j", &d.reg,
       "incompatible model for `init_model`: EBMs are boosted term by term in one run and cannot be trained "
       "further, and `booster = ebm` cannot continue another model"},
      {"linear booster", &reg_model, R"j({"booster": "gblinear"})j", &d.reg,
       "incompatible model for `booster`: a tree model cannot be trained further with booster=gblinear"},
      {"objective", &reg_model, R"j({"objective": "binary:logistic"})j", &d.reg,
       "incompatible model for `objective`: `binary:logistic` does not match the model's objective "
       "`reg:squarederror`"},
      {"outputs", &multi_model, R"j({"objective": "multi:softprob", "num_class": 4})j", &multi,
       "incompatible model for `num_class`: the objective's 4 outputs do not match the model's 3 (num_class 3)"},
      {"features", &reg_model, "{}", &five_cols,
       "dimension mismatch: continued-training feature count (expected 4, got 5)"},
      {"targets", &custom_model, "", &d.two_targets,
       "dimension mismatch: continued-training label targets (expected 1, got 2)"},
      {"parallel trees", &reg_model, R"j({"num_parallel_tree": 2})j", &d.reg,
       "incompatible model for `num_parallel_tree`: 2 does not match the model's num_parallel_tree 1"},
      {"parallel trees of a model without trees", &empty_model, R"j({"num_parallel_tree": 2})j", &d.reg, ""},
      {"leaf kind", &multi_model,
       R"j({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"})j", &multi,
       "incompatible model for `multi_strategy`: a one-output-per-tree model cannot be trained further with "
       "`multi_strategy=multi_output_tree`"},
      {"refresh", &reg_model, R"j({"process_type": "update", "booster": "dart"})j", &d.reg,
       "invalid parameter `process_type`: `update` refreshes gbtree models only (booster=gbtree)"},
  };
  for (const Case& c : cases) {
    // An empty params string selects the custom-loss configuration. That loss accepts two label
    // columns, so the check reaches the target count and reports "expected 1, got 2".
    const config::TrainingParams p = c.params.empty() ? custom : params_from(c.params);
    // The loss is built for the training matrix's own target count, as training would build it.
    const auto loss = objective::training_loss(p, c.train->n_targets());
    EXPECT_EQ(error_of([&] { continuation::check_continuation(*c.model, p, *loss, *c.train, 1); }), c.expected)
        << c.name;
  }
}

TEST(TrainingValidate, RefreshRules) {
  const Data d;
  const model::BoostedModel m = api::train(params_from("{}"), d.reg, 3);
  model::BoostedModel dart_weights = m;
  // A weight other than 1 (0.5 on the second tree) is what marks DART weights; the all-ones copy
  // below refreshes without error.
  dart_weights.tree_weights = model::TreeWeights::of({1.0f, 0.5f, 1.0f});
  model::BoostedModel unit_weights = m;
  unit_weights.tree_weights = model::TreeWeights::of({1.0f, 1.0f, 1.0f});
  struct Case {
    const model::BoostedModel* model;
    std::string params;
    std::size_t rounds;
    std::string expected;
  };
  // Spliced into each JSON object below so every case requests a refresh.
  const std::string update = R"("process_type": "update")";
  // Sampling options are refused and listed by key (colsample_bynode, subsample). A grow_policy
  // alone is accepted, as the lossguide case with 3 rounds shows.
  const std::vector<Case> cases = {
      {&dart_weights, "{" + update + "}", 1,
       "incompatible model for `process_type`: `update` cannot refresh a model with DART tree weights"},
      {&unit_weights, "{" + update + "}", 3, ""},
      {&m, "{" + update + R"j(, "monotone_constraints": "(0,1)"})j", 1,
       "invalid parameter `monotone_constraints`: are not supported by the refresh updater "
       "(`process_type=update`)"},
      {&m, "{" + update + R"j(, "subsample": 0.8, "colsample_bynode": 0.5, "grow_policy": "lossguide"})j", 1,
       "invalid parameter `process_type`: `update` keeps the existing splits and refreshes them from every row, so "
       "it applies no sampling, growth, or split-search options; leave `colsample_bynode`, `subsample` at the "
       "default"},
      {&m, "{" + update + R"j(, "grow_policy": "lossguide"})j", 3, ""},
      {&m, "{" + update + "}", 4,
       "incompatible model for `num_boost_round`: 4 exceeds the 3 iterations `process_type=update` can refresh"},
  };
  // The model has 3 trees, so 3 rounds may be refreshed and 4 are refused.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { continuation::check_update(*c.model, params_from(c.params), c.rounds); }), c.expected)
        << c.params;
  }
}

TEST(TrainingValidate, InterceptsAndTrainedModel) {
  const Data d;
  objective::CustomLoss::Parts parts;
  parts.name = "my:unbounded";
  parts.gradient = [](std::span<const float>, std::span<const float>, objective::Weights,
                      std::span<data::GradPair> out) {
    for (auto& g : out) g = {0.0f, 1.0f};
  };
  // An infinite base value makes the estimated intercept infinite, which training refuses with
  // "[inf]" before any tree is grown.
  parts.base_value = std::numeric_limits<float>::infinity();
  config::TrainingParams p = params_from("{}");
  p.objective = objective::Objective::custom(std::make_shared<objective::CustomLoss>(std::move(parts)));
  EXPECT_EQ(error_of([&] { api::train(p, d.reg, 1); }),
            "invalid labels: estimated intercept is not finite ([inf]); check the labels");
  // A configured base score is used as given (converted to a margin).
  const model::BoostedModel m =
      api::train(params_from(R"j({"objective": "binary:logistic", "base_score": 0.5})j"), d.binary, 0);
  EXPECT_EQ(m.base_score, std::vector<float>{0.0f});

  // A matrix without columns trains root-only trees into a model with no
  // features, which the final check refuses.
  const data::DMatrix no_columns =
      data::DMatrix::make(30, 0, data::DenseStorage{std::make_shared<std::vector<float>>()})
          .with_label_matrix(std::vector<float>(30, 2.0f), 1);
  EXPECT_EQ(error_of([&] { api::train(params_from("{}"), no_columns, 1); }),
            "model format error: training produced an invalid model: model has an invalid feature count");
}

TEST(TrainingValidate, DedicatedPoolThatCannotBeBuilt) {
  const Data d;
  config::TrainingParams p = params_from("{}");
  // 2^20 (1,048,576) threads; only the message prefix is compared, because the text after it is
  // not fixed by this test.
  p.nthread = 1u << 20;
  EXPECT_EQ(error_of([&] {
              api::train(p, d.reg, 1);
            }).rfind("invalid parameter `nthread`: cannot build a thread pool", 0),
            0u);
}

}  // namespace
}  // namespace velmarind::training::testing
