/*
 * Checks how Objective::from_parts validates an objective name plus an ObjectiveParts bundle. It
 * covers range checks made after rounding to f32, parameters ignored when they belong to other
 * objective kinds, alias names, and recognition of built-in names. It also covers equality of
 * configured objectives and of custom loss handles, and rows of the OBJECTIVE_PARAMS table. Each
 * table-driven case starts from default-constructed parts and lets a lambda set the fields under
 * test before building the objective.
 */
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/objective.h"
#include "objective/loss.h"
#include "test_config_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::error_text;

// A custom loss whose name is chosen by the test. Two instances with the same name let the
// equality test tell handle identity apart from equal names.
class NamedLoss : public Loss {
 public:
  explicit NamedLoss(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

// An objective name, a mutation of the default parts, and the exact error text expected from
// from_parts.
struct RefusedCase {
  const char* objective;
  std::function<void(ObjectiveParts&)> set;
  std::string message;
};

TEST(ConfigObjective, RefusesParametersOfTheNamedKind) {
  // The messages print numbers in full decimal, with no exponent: 1e-300 prints as 0. followed by
  // 299 zeros and a 1, and 1e39 prints as 1 followed by 39 zeros. -0.0 prints as -0, and NaN and
  // -inf print as NaN and -inf. Several values pass in double but fail after rounding to f32.
  // 1e-300 and 7.006492321624085e-46 round to zero, and 1e39 overflows. A huber_slope of 1e-23
  // squares to 1e-46, and 1e20 squares to 1e40. 1.99999997 rounds to 2.0, which is outside [1, 2).
  const std::vector<RefusedCase> cases = {
      {"reg:squarederror", [](ObjectiveParts& p) { p.scale_pos_weight = 0.0; },
       "invalid parameter `scale_pos_weight`: must be > 0, got 0"},
      {"reg:gamma", [](ObjectiveParts& p) { p.scale_pos_weight = -0.0; },
       "invalid parameter `scale_pos_weight`: must be > 0, got -0"},
      {"binary:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 1e-300; },
       "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got 0." +
           std::string(299, '0') + "1"},
      {"binary:logitraw", [](ObjectiveParts& p) { p.scale_pos_weight = 7.006492321624085e-46; },
       "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got "
       "0.0000000000000000000000000000000000000000000007006492321624085"},
      {"reg:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 1e39; },
       "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got 1" + std::string(39, '0')},
      {"reg:squarederror", [](ObjectiveParts& p) { p.scale_pos_weight = NAN; },
       "invalid parameter `scale_pos_weight`: must be > 0, got NaN"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = -INFINITY; },
       "invalid parameter `huber_slope`: must be > 0, got -inf"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 1e-23; },
       "invalid parameter `huber_slope`: squared slope must stay positive and finite in f32, got "
       "0.00000000000000000000001"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 1e20; },
       "invalid parameter `huber_slope`: squared slope must stay positive and finite in f32, got "
       "100000000000000000000"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 1.99999997; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got 1.99999997"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = INFINITY; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got inf"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 1e300; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got 1" + std::string(300, '0')},
      {"multi:softmax", [](ObjectiveParts&) {},
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {"multi:softprob", [](ObjectiveParts& p) { p.num_class = 1; },
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {"rank:map", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 0; },
       "invalid parameter `lambdarank_num_pair_per_sample`: must be >= 1"},
      {"reg:quantileerror", [](ObjectiveParts&) {},
       "invalid parameter `quantile_alpha`: is required and must list at least one value"},
      {"reg:quantileerror",
       [](ObjectiveParts& p) {
         // Both values are in range but descend, which triggers the ordering error.
         p.quantile_alpha = {0.9, 0.1};
       },
       "invalid parameter `quantile_alpha`: values must be sorted in ascending order"},
      {"reg:quantileerror",
       [](ObjectiveParts& p) {
         // The list is both unsorted and out of range, and the expected message is the range one.
         // The range check therefore runs before the order check.
         p.quantile_alpha = {0.9, 1.5, 0.1};
       },
       "invalid parameter `quantile_alpha`: every value must be in the range [0, 1]"},
      {"reg:expectileerror", [](ObjectiveParts& p) { p.expectile_alpha = {NAN}; },
       "invalid parameter `expectile_alpha`: every value must be in the range [0, 1]"},
      {"survival:aft", [](ObjectiveParts& p) { p.aft_loss_distribution_scale = 0.0; },
       "invalid parameter `aft_loss_distribution_scale`: must be > 0, got 0"},
  };
  for (const RefusedCase& c : cases) {
    ObjectiveParts parts;
    c.set(parts);
    EXPECT_EQ(error_text([&] { Objective::from_parts(c.objective, parts); }), c.message) << c.objective;
  }
}

struct AcceptedCase {
  const char* objective;
  std::function<void(ObjectiveParts&)> set;
};

TEST(ConfigObjective, AcceptsBoundaryValuesAndIgnoresOtherKindsParameters) {
  const std::vector<AcceptedCase> cases = {
      {"reg:squarederror", [](ObjectiveParts& p) { p.huber_slope = -1.0; }},
      {"reg:squarederror", [](ObjectiveParts& p) { p.scale_pos_weight = 2e-45; }},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 0.99999998; }},
      {"reg:quantileerror",
       [](ObjectiveParts& p) {
         p.quantile_alpha = {0.5, 0.5};
       }},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {1.00000001}; }},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {-0.0}; }},
      {"rank:xendcg", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 0; }},
      {"dist:gamma", [](ObjectiveParts& p) { p.scale_pos_weight = NAN; }},
      {"multi:softmax", [](ObjectiveParts& p) { p.num_class = 2; }},
  };
  for (const AcceptedCase& c : cases) {
    ObjectiveParts parts;
    c.set(parts);
    EXPECT_NO_THROW(Objective::from_parts(c.objective, parts)) << c.objective;
    // from_parts returns an optional-like value. The case must both avoid throwing and yield a
    // value, because unknown names give an empty result instead of an error.
    EXPECT_TRUE(Objective::from_parts(c.objective, parts).has_value()) << c.objective;
  }
}

TEST(ConfigObjective, NamesKindsAndRecognisesBuiltInNames) {
  ObjectiveParts parts;
  parts.scale_pos_weight = 2.0;
  // An alias is resolved to its canonical kind and name, and the supplied parameters are kept.
  const Objective linear = *Objective::from_parts("reg:linear", parts);
  EXPECT_EQ(linear.kind(), ObjectiveKind::SquaredError);
  EXPECT_EQ(linear.name(), "reg:squarederror");
  EXPECT_EQ(linear.parts().scale_pos_weight, 2.0);

  EXPECT_EQ(Objective::from_parts("dist:negbinomial", {})->name(), "dist:negbinomial");
  EXPECT_EQ(Objective::from_parts("rank:ndcg", {})->kind(), ObjectiveKind::RankNdcg);

  for (const char* name : {"multi:softmax", "reg:linear", "dist:poisson", "reg:quantileerror"}) {
    EXPECT_TRUE(Objective::is_built_in_name(name)) << name;
  }
  // Matching is exact: there is no case folding and no trimming of whitespace. A name that is not
  // built in gives an empty result rather than throwing.
  for (const char* name : {"", "custom", "dist:beta", "Reg:squarederror", " reg:gamma"}) {
    EXPECT_FALSE(Objective::is_built_in_name(name)) << name;
    EXPECT_FALSE(Objective::from_parts(name, {}).has_value()) << name;
  }
}

// The parts stored on a built objective keep only the parameters its kind uses. Row 10 of
// OBJECTIVE_PARAMS reads dist_split_direction (see the last test), so for dist:gamma it also reads
// nothing.
TEST(ConfigObjective, PartsCarryOnlyTheKindsParameters) {
  const ObjectiveParts dist = Objective::from_parts("dist:gamma", {})->parts();
  EXPECT_FALSE(dist.dist_split_direction.has_value());
  EXPECT_FALSE(OBJECTIVE_PARAMS[10].get(dist).has_value());

  ObjectiveParts parts;
  parts.tweedie_variance_power = 1.2;
  parts.scale_pos_weight = 3.0;
  const ObjectiveParts tweedie = Objective::from_parts("reg:tweedie", parts)->parts();
  EXPECT_EQ(tweedie.tweedie_variance_power, 1.2);
  // The 3.0 supplied for scale_pos_weight is dropped for reg:tweedie, and the field reads its
  // default of 1.0.
  EXPECT_EQ(tweedie.scale_pos_weight, 1.0);
}

TEST(ConfigObjective, EqualityComparesParametersAndCustomHandles) {
  ObjectiveParts a;
  a.quantile_alpha = {0.1};
  ObjectiveParts b;
  b.quantile_alpha = {0.1, 0.1};
  // Quantile lists are compared including their length, so {0.1} and {0.1, 0.1} differ.
  EXPECT_FALSE(*Objective::from_parts("reg:quantileerror", a) == *Objective::from_parts("reg:quantileerror", b));
  EXPECT_TRUE(*Objective::from_parts("reg:quantileerror", a) == *Objective::from_parts("reg:quantileerror", a));

  auto loss = std::make_shared<NamedLoss>("mine");
  const Objective one = Objective::custom(loss);
  // A copy shares the same loss handle. A separate loss with the same name is a different handle,
  // and custom objectives compare unequal when their handles differ.
  const Objective copy = one;
  const Objective other = Objective::custom(std::make_shared<NamedLoss>("mine"));
  EXPECT_TRUE(one == copy);
  EXPECT_FALSE(one == other);
  EXPECT_EQ(copy.custom_loss().get(), loss.get());
  EXPECT_EQ(one.name(), "mine");
}

TEST(ConfigObjective, ParameterTableAppliesToItsObjectives) {
  // Sets num_class and both alpha lists so that multiclass, quantile and expectile names pass
  // validation and build. The row numbers are positions in OBJECTIVE_PARAMS, so reordering that
  // table breaks these checks.
  auto applies = [](std::size_t row, const char* name) {
    ObjectiveParts parts;
    parts.num_class = 3;
    parts.quantile_alpha = {0.5};
    parts.expectile_alpha = {0.5};
    return OBJECTIVE_PARAMS[row].applies(*Objective::from_parts(name, parts));
  };
  EXPECT_TRUE(applies(0, "multi:softprob"));
  EXPECT_TRUE(applies(1, "reg:gamma"));
  EXPECT_FALSE(applies(1, "reg:tweedie"));
  EXPECT_TRUE(applies(4, "rank:map"));
  EXPECT_FALSE(applies(4, "rank:xendcg"));
  EXPECT_TRUE(applies(9, "dist:normal"));
  EXPECT_EQ(OBJECTIVE_PARAMS[5].key, "quantile_alpha");

  ObjectiveParts parts;
  parts.quantile_alpha = {0.5, NAN};
  parts.dist_split_direction = DistSplitDirection::Cyclic;
  // get reads the raw parts without checking the objective. A NaN in the alpha list is written as
  // a default json::Value, which is JSON null.
  EXPECT_EQ(*OBJECTIVE_PARAMS[5].get(parts), json::Value::from_array({json::Value::from_f64(0.5), json::Value()}));
  EXPECT_EQ(*OBJECTIVE_PARAMS[10].get(parts), json::Value::from_string("cyclic"));
}

}  // namespace
}  // namespace velmarind::objective
