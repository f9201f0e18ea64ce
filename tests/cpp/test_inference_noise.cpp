// The matrix checks shared by the inference objects and honest refit, and
// the three sources of the label noise variance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/noise.h"
#include "test_training_support.h"

namespace velmarind::inference {
namespace {

using training::testing::error_of;
using training::testing::make_data;
using training::testing::params_from;
using training::testing::Task;

// A function-local static, so the model is trained once on first use and then shared by both
// tests; the matrices they pass must therefore have its 4 feature columns.
const model::BoostedModel& boulevard_model() {
  static const model::BoostedModel m =
      training::api::train(params_from(R"({"booster": "boulevard", "eta": 0.5, "max_depth": 3})"),
                           make_data(Task::Regression, 200, 4, 1), 5);
  return m;
}

// Builds rows × cols dense values cycling through 0, 0.25, …, 1.5 (i % 7 × 0.25), with no labels,
// weights or base margins attached.
data::DMatrix unlabelled(std::size_t rows, std::size_t cols) {
  std::vector<float> v(rows * cols);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) * 0.25f;
  return data::DMatrix::from_dense_vec(std::move(v), rows, cols);
}

// Each case breaks more than one rule, so the reported message shows which check runs first.
// "features" has three columns and a weight of 2 but reports only the dimension. "no labels before
// weights" reports the missing labels, not the weight.
TEST(InferenceNoise, MatrixChecksInOrder) {
  const model::BoostedModel& m = boulevard_model();
  const std::vector<float> ones(5, 1.0f);
  const std::vector<float> y2(10, 0.0f);
  std::vector<float> one_two = ones;
  one_two[3] = 2.0f;
  // An empty error means check_data must return without throwing. `labels` says whether the caller
  // requires labels.
  struct Case {
    const char* what;
    data::DMatrix matrix;
    bool labels;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no rows", data::DMatrix::make(0, 4, data::DenseStorage{std::make_shared<data::DenseValues>()}), true,
       "empty dataset: train"},
      {"features", unlabelled(5, 3).with_weights(one_two), true, "dimension mismatch: train (expected 4, got 3)"},
      {"no labels before weights", unlabelled(5, 4).with_weights(one_two), true, "invalid train: needs labels"},
      {"no labels needed", unlabelled(5, 4), false, ""},
      {"two label columns", unlabelled(5, 4).with_label_matrix(y2, 2), true,
       "invalid train: needs one label column"},
      {"weights of 1", unlabelled(5, 4).with_weights(ones), false, ""},
      {"a weight of 2", unlabelled(5, 4).with_weights(one_two), false,
       "invalid train: row weights other than 1 are not supported: Boulevard inference assumes equal noise per "
       "row"},
      {"zero base margins", unlabelled(5, 4).with_base_margin(std::vector<float>(5, 0.0f)), false,
       "invalid train: base margins are not supported by Boulevard inference"},
  };
  // error_of yields the thrown message, or an empty string when nothing is thrown. Streaming
  // c.what names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { check_data(m, c.matrix, "train", c.labels); }), c.error) << c.what;
  }
}

// fit_noise is compared by exact equality, so its mean squared residual must match the manual one
// bit for bit.
TEST(InferenceNoise, SourcesOfTheVariance) {
  const model::BoostedModel& m = boulevard_model();
  const data::DMatrix train = make_data(Task::Regression, 200, 4, 1);
  const data::DMatrix holdout = make_data(Task::Regression, 50, 4, 2);
  // Computes the mean of the squared residuals (label − prediction) in double, over every row of
  // d.
  auto manual = [&](const data::DMatrix& d) {
    const std::vector<float> p = m.predict(d, model::Iterations{}).values;
    double s = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double e = static_cast<double>((*d.labels())[i]) - static_cast<double>(p[i]);
      s += e * e;
    }
    return s / static_cast<double>(p.size());
  };
  // Training-row residuals and holdout residuals give different variances from the same model.
  EXPECT_EQ(fit_noise(m, train, NoiseVariance::train()), manual(train));
  EXPECT_EQ(fit_noise(m, train, NoiseVariance::holdout(holdout)), manual(holdout));
  // A known value needs no labels on the training rows.
  EXPECT_EQ(fit_noise(m, unlabelled(3, 4), NoiseVariance::known(2.5)), 2.5);
  struct Case {
    double value;
    const char* shown;
  };
  // Zero, negative, NaN and infinite values are each refused with one message. `shown` is how the
  // value prints in it.
  for (const Case& c : std::vector<Case>{
           {0.0, "0"}, {-1.5, "-1.5"}, {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"}}) {
    EXPECT_EQ(error_of([&] { fit_noise(m, train, NoiseVariance::known(c.value)); }),
              std::string("invalid parameter `noise`: the noise variance must be finite and > 0, got ") + c.shown);
  }
  // The holdout is checked after the training rows, and needs labels.
  EXPECT_EQ(error_of([&] { fit_noise(m, unlabelled(3, 3), NoiseVariance::holdout(unlabelled(3, 3))); }),
            "dimension mismatch: train (expected 4, got 3)");
  // With matching feature counts, the unlabelled holdout is refused by name, not the unlabelled
  // training rows.
  EXPECT_EQ(error_of([&] { fit_noise(m, unlabelled(3, 4), NoiseVariance::holdout(unlabelled(3, 4))); }),
            "invalid holdout: needs labels");
  EXPECT_EQ(error_of([&] { fit_noise(m, unlabelled(3, 4), NoiseVariance::train()); }),
            "invalid train: needs labels");
  // A model that fits its labels exactly leaves no residual.
  const data::DMatrix flat = unlabelled(40, 4).with_label_matrix(std::vector<float>(40, 3.0f), 1);
  // Constant labels of 3 let the Boulevard fit predict them exactly, so the residual variance is
  // 0.
  const model::BoostedModel exact =
      training::api::train(params_from(R"({"booster": "boulevard", "eta": 0.5})"), flat, 3);
  // That zero variance is refused by the same finite-and-positive check as a known value of 0.
  EXPECT_EQ(error_of([&] { fit_noise(exact, flat, NoiseVariance::train()); }),
            "invalid parameter `noise`: the noise variance must be finite and > 0, got 0");
}

}  // namespace
}  // namespace velmarind::inference
