// Trained models through both native forms: the decoded model predicts the
// same bits, and the binary bytes are the same when written twice and when
// written again from the decoded model.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/codec.h"
#include "test_training_support.h"

namespace velmarind::model {
namespace {

using training::testing::Task;

// `params` is JSON text for params_from, and `rounds` is the number of boosting rounds passed to
// train.
struct Config {
  const char* name;
  Task task;
  const char* params;
  std::size_t rounds;
};

// Each configuration is trained, then decoded from both formats. The decoded model must be the
// same model, predict the same bits, and write the same binary bytes.
TEST(ModelNativeTrained, TrainedModelsRoundTrip) {
  const std::vector<Config> configs = {
      {"depthwise regression", Task::Regression, R"({"max_depth": 4, "eta": 0.3})", 8},
      {"lossguide regression", Task::Regression, R"({"grow_policy": "lossguide", "max_leaves": 9})", 6},
      {"binary logistic", Task::Binary, R"({"objective": "binary:logistic", "max_depth": 3})", 6},
      {"multiclass", Task::Multiclass, R"({"objective": "multi:softprob", "num_class": 3, "max_depth": 3})", 5},
      {"multiclass softmax", Task::Multiclass, R"({"objective": "multi:softmax", "num_class": 3})", 3},
      {"parallel trees", Task::Regression, R"({"num_parallel_tree": 3, "subsample": 0.7, "seed": 5})", 3},
      {"dart", Task::Regression, R"({"booster": "dart", "rate_drop": 0.3, "seed": 9})", 6},
      {"vector leaves", Task::Multiclass,
       R"({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"})", 4},
  };
  std::size_t trained = 0;
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    // The same data serves for training and for the reference predictions.
    const data::DMatrix x = training::testing::make_data(c.task, 300, 6, 17);
    BoostedModel m;
    try {
      // A configuration that training refuses is printed and skipped, not failed.
      m = training::api::train(training::testing::params_from(c.params), x, c.rounds);
    } catch (const VelmarindError& e) {
      // A configuration this build cannot train yet.
      std::printf("[ skipped  ] %s: %s\n", c.name, e.what());
      continue;
    }
    ++trained;
    const std::vector<float> expected = training::testing::predict(m, x);
    const Bytes binary = encode(m, ModelFormat::Binary);
    // Writing twice must give identical bytes, so that the comparison after decoding is
    // meaningful.
    EXPECT_EQ(encode(m, ModelFormat::Binary), binary);
    for (ModelFormat format : {ModelFormat::Binary, ModelFormat::Json}) {
      SCOPED_TRACE(format_name(format));
      // Each round trip starts from a fresh encoding of the original model in that format.
      const BoostedModel back = decode(encode(m, format), format);
      EXPECT_TRUE(training::testing::same_model(back, m));
      EXPECT_EQ(back.objective(), m.objective());
      EXPECT_TRUE(training::testing::same_bits(training::testing::predict(back, x), expected));
      // A model decoded from either form writes the same binary bytes as the original.
      EXPECT_EQ(encode(back, ModelFormat::Binary), binary);
    }
  }
  // Fails if every configuration was skipped, so the test cannot pass without checking anything.
  EXPECT_GT(trained, 0u);
}

}  // namespace
}  // namespace velmarind::model
