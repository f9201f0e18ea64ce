// Fixtures of the training tests: small matrices with a learnable signal
// for regression, binary and multiclass labels, configurations from flat
// JSON, runs inside pools of a chosen size, and bit comparisons of models.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/xgboost/parse.h"
#include "data/dmatrix.h"
#include "error/allocation.h"
#include "error/error.h"
#include "json/reader.h"
#include "metric/metric.h"
#include "model/boosted_model.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "test_parallel_support.h"
#include "training/api.h"

namespace velmarind::testing {}

namespace velmarind::training::testing {

// This namespace hides velmarind::testing from code in velmarind::training
// once both are declared (as in a unity batch of test files): names written
// there as testing::... (the allocation watch's, say) are found through it.
using namespace ::velmarind::testing;

constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

enum class Task { Regression, Binary, Multiclass };

// A standard normal draw (Box-Muller, cosine branch only).
inline double gauss(rng::Rng& r) {
  const double u1 = r.next_f64();
  const double u2 = r.next_f64();
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(rng::TWO_PI * u2);
}

// `n_rows` rows of `n_cols` features (about 5% missing) whose labels follow
// a function of the first features: a noisy real value, a 0/1 label drawn
// from its logistic, or one of three classes by its range.
inline data::DMatrix make_data(Task task, std::size_t n_rows, std::size_t n_cols, std::uint64_t seed) {
  rng::Rng r(seed);
  std::vector<float> values(n_rows * n_cols);
  std::vector<float> labels(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    double f = 0.0;
    for (std::size_t c = 0; c < n_cols; ++c) {
      const double x = gauss(r);
      values[i * n_cols + c] = r.next_f64() < 0.05 ? QNAN : static_cast<float>(x);
      if (c < 4) f += std::sin(x * static_cast<double>(c + 1)) + 0.5 * x / static_cast<double>(c + 1);
    }
    const double noise = 0.3 * gauss(r);
    switch (task) {
      case Task::Regression: labels[i] = static_cast<float>(2.0 * f + noise); break;
      case Task::Binary: labels[i] = r.next_f64() < 1.0 / (1.0 + std::exp(-2.0 * f)) ? 1.0f : 0.0f; break;
      case Task::Multiclass: labels[i] = f + noise < -0.6 ? 0.0f : (f + noise < 0.6 ? 1.0f : 2.0f); break;
    }
  }
  return data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols).with_label_matrix(labels, 1);
}

// A validated configuration from a flat mapping written as JSON text.
inline config::TrainingParams params_from(const std::string& json_text) {
  return config::xgboost::params_from_flat_map(json::parse(json_text));
}

// The what() of the exception of type E that `fn` throws ("" when none;
// any other exception is not caught and fails the test).
template <class E, class F>
std::string what_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// The display text of the VelmarindError `fn` throws ("" when none).
template <class F>
std::string error_of(F&& fn) {
  return what_of<VelmarindError>(fn);
}

// The text of the AllocationFailure `fn` throws ("" when none; a bare
// std::bad_alloc fails the test).
template <class F>
std::string allocation_failure_of(F&& fn) {
  return what_of<AllocationFailure>(fn);
}

template <class F>
auto in_pool(std::size_t threads, F&& fn) {
  parallel::ThreadPool pool(threads);
  return parallel::testing::within_deadline([&] { return pool.install(fn); });
}

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Whether two float arrays hold the same bits.
inline ::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bits(a[i]) != bits(b[i])) {
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether two models hold the same trees, weights and intercepts, bit for
// bit (RegTree equality compares floats exactly; NaN never appears).
inline ::testing::AssertionResult same_model(const model::BoostedModel& a, const model::BoostedModel& b) {
  if (a.trees().size() != b.trees().size()) {
    return ::testing::AssertionFailure() << a.trees().size() << " vs " << b.trees().size() << " trees";
  }
  for (std::size_t t = 0; t < a.trees().size(); ++t) {
    if (!(a.trees()[t] == b.trees()[t])) return ::testing::AssertionFailure() << "tree " << t << " differs";
  }
  if (!same_bits(a.base_score, b.base_score)) return ::testing::AssertionFailure() << "base scores differ";
  if (!(a.tree_weights == b.tree_weights)) return ::testing::AssertionFailure() << "tree weights differ";
  if (a.best_iteration != b.best_iteration) return ::testing::AssertionFailure() << "best iterations differ";
  return ::testing::AssertionSuccess();
}

// A metric that returns the scripted scores in call order (repeating the
// last one), whatever the predictions.
inline std::unique_ptr<metric::Metric> scripted(std::vector<double> scores, bool maximize = false) {
  auto calls = std::make_shared<std::size_t>(0);
  return std::make_unique<metric::CustomMetric>(
      "scripted",
      [scores = std::move(scores), calls](std::span<const float>, std::span<const float>, metric::Weights) {
        const std::size_t i = std::min((*calls)++, scores.size() - 1);
        return scores[i];
      },
      maximize);
}

// The training matrix's predictions of `model` (all iterations).
inline std::vector<float> predict(const model::BoostedModel& model, const data::DMatrix& m) {
  return model.predict(m, model::Iterations{}).values;
}

}  // namespace velmarind::training::testing
