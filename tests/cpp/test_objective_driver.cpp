// The gradient driver: how rows are cut into parallel blocks, results
// independent of the pool size, the one-step Newton intercept and the
// default intercept estimate.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "objective/classification.h"
#include "objective/driver.h"
#include "objective/multiclass.h"
#include "objective/regression.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::in_pool;
using velmarind::testing::same_bits;
using velmarind::testing::uniform;
using velmarind::testing::view;

using Calls = std::vector<std::pair<std::size_t, std::size_t>>;

// The (first row, rows) of every chunk call, in row order.
Calls chunk_calls(std::size_t threads, std::size_t n, std::size_t k, std::size_t weights) {
  // The arrays are zero-filled, because only their lengths matter here.
  const std::vector<float> p(n * k), y(n), w(weights);
  std::vector<GradPair> out(n * k);
  // Chunks may run on several pool threads at once, so the record is locked. Sorting afterwards
  // removes the arrival order.
  std::mutex mu;
  Calls calls;
  in_pool(threads, [&] {
    rowwise_cells(k, 1, n, p, y, weights ? Weights(w) : std::nullopt, out,
                  [&](std::size_t first, std::span<const float> bp, std::span<const float> by, Weights bw,
                      std::span<GradPair> bo) {
                    const std::size_t rows = bo.size() / k;
                    EXPECT_EQ(bp.size(), rows * k);
                    EXPECT_EQ(by.size(), rows);
                    // The weight block length is checked only when the weights cover every row.
                    if (bw && weights == n) {
                      EXPECT_EQ(bw->size(), rows);
                    }
                    std::lock_guard<std::mutex> lock(mu);
                    calls.emplace_back(first, rows);
                  });
  });
  std::sort(calls.begin(), calls.end());
  return calls;
}

TEST(ObjectiveDriver, RowwiseCellsCutsBlocksFromTheRowCountOnly) {
  const struct {
    std::size_t threads, n, k, weights;
    Calls calls;
  } cases[] = {
      {4, 16383, 1, 0, {{0, 16383}}},
      {4, 16384, 1, 0, {{0, 8192}, {8192, 8192}}},
      {4, 20000, 1, 0, {{0, 8192}, {8192, 11808}}},
      {4, 24576, 3, 24576, {{0, 8192}, {8192, 8192}, {16384, 8192}}},
      {4, 32769, 2, 0, {{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 8193}}},
      {1, 20000, 1, 0, {{0, 20000}}},
      {4, 20000, 1, 19999, {{0, 20000}}},  // weights of the wrong length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_calls(c.threads, c.n, c.k, c.weights), c.calls)
        << c.n << " rows on " << c.threads << " threads";
  }
}

TEST(ObjectiveDriver, GradientsDoNotDependOnThePoolSize) {
  const std::vector<std::shared_ptr<const Loss>> losses = {
      std::make_shared<SquaredError>(2.0f),
      std::make_shared<PseudoHuberLoss>(1.5),
      std::make_shared<LogisticLoss>(1.5f, LogisticKind::BinaryLogistic),
      std::make_shared<Hinge>(),
      std::make_shared<Softmax>(3, false),
      std::make_shared<Softmax>(10, true),
  };
  for (std::size_t n : {16383u, 16384u, 20000u, 24579u}) {
    const std::vector<float> w = uniform(n, 0.0f, 2.0f, 2);
    for (const auto& loss : losses) {
      const std::size_t k = loss->n_outputs();
      std::vector<float> p = uniform(n * k, -90.0f, 90.0f, 1);
      // Row 8191 is the last row of the first 8192-row block, so a NaN margin sits right at the
      // boundary in both runs.
      p[8191 * k] = std::numeric_limits<float>::quiet_NaN();  // a routed block across the seam
      std::vector<float> y(n);
      // Labels alternate 0 and 1 for single-output losses, and cycle through the class indices
      // otherwise.
      for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(i % (k == 1 ? 2 : k));
      auto run = [&](std::size_t threads) {
        std::vector<GradPair> out(n * k);
        in_pool(threads, [&] { loss->gradient(p, y, Weights(w), out); });
        return out;
      };
      EXPECT_TRUE(same_bits(run(1), run(4))) << loss->name() << " on " << n << " rows";
    }
  }
}

TEST(ObjectiveDriver, FitStumpTakesOneNewtonStepPerOutput) {
  const std::vector<GradPair> pairs = {{1, 0}, {2, 1}, {3, 0}, {4, 1}, {5, 0}, {6, 1}, {100, 100}};
  // k = 2 uses the first three rows: G = (9, 12), H = (0, 3).
  EXPECT_EQ(fit_stump(pairs, 2), (std::vector<float>{static_cast<float>(-9.0 / 1e-6), -4.0f}));
  const std::vector<GradPair> nan_hess = {{2, std::numeric_limits<float>::quiet_NaN()}};
  // A NaN hessian is also replaced by 1e-6.
  EXPECT_EQ(fit_stump(nan_hess, 1), (std::vector<float>{static_cast<float>(-2.0 / 1e-6)}));
  const std::vector<float> none = fit_stump({}, 3);
  ASSERT_EQ(none.size(), 3u);
  // With no pairs, G and H are both 0, and each output is negative zero.
  for (float v : none) EXPECT_TRUE(v == 0.0f && std::signbit(v));
  EXPECT_THROW(fit_stump(pairs, 0), InvariantError);
}

TEST(ObjectiveDriver, DefaultInterceptIsNaNWhenTheLayoutFails) {
  const std::vector<float> labels = {1.0f, 2.0f, 3.0f};
  const std::vector<float> short_weights = {1.0f, 1.0f};
  const SquaredLogError loss;
  // Two weights for three labels is an unusable layout, so the single intercept is NaN.
  const std::vector<float> v = loss.base_margins_info(view(&labels, &short_weights, 3));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(std::isnan(v[0]));
  // With a sound layout: -G / H of the gradients at margin 0.
  const std::vector<float> fine = loss.base_margins_info(view(&labels, nullptr, 3));
  std::vector<GradPair> pairs(3);
  loss.gradient(std::vector<float>(3, 0.0f), labels, std::nullopt, pairs);
  // The default intercept is one Newton step from margin 0, identical to fit_stump on the
  // gradients taken there.
  EXPECT_EQ(fine, fit_stump(pairs, 1));
}

}  // namespace
}  // namespace velmarind::objective
