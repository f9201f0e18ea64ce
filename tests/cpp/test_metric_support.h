// Helpers shared by the metric tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/metric_names.h"
#include "data/meta.h"
#include "error/error.h"
#include "metric/metric.h"
#include "parallel/thread_pool.h"

namespace velmarind::metric::testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();

// The metric of a choice without parameters.
inline std::unique_ptr<Metric> plain(MetricKind kind, std::size_t n_outputs = 1) {
  return build(EvalMetric::plain(kind), n_outputs);
}

inline Weights weights_of(const std::vector<float>& w) { return std::span<const float>(w); }

// Meta information over `labels` of `n_targets` columns with optional row
// weights; the vectors must outlive the view.
inline data::MetaInfo info_of(const std::vector<float>& labels, std::size_t n_targets = 1,
                              const std::vector<float>* weights = nullptr) {
  data::MetaInfo info;
  info.n_targets = n_targets;
  info.n_rows = n_targets == 0 ? 0 : labels.size() / n_targets;
  info.labels = std::span<const float>(labels);
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

// The display text of the VelmarindError `body` throws.
inline std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const VelmarindError& e) {
    return e.display();
  }
  ADD_FAILURE() << "no error was thrown";
  return "<no error>";
}

// Equal as doubles, NaN matching NaN.
inline bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// `fn()` run inside a pool of `threads` threads.
template <class F>
auto in_pool(std::size_t threads, F&& fn) {
  parallel::ThreadPool pool(threads);
  return pool.install(fn);
}

}  // namespace velmarind::metric::testing
