// Shared helpers of the objective and numeric-kernel tests.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "data/grad_pair.h"
#include "data/meta.h"
#include "parallel/thread_pool.h"

namespace velmarind::testing {

// The f32 quiet NaN of the objective tests.
inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

using data::GradPair;

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Whether two pair arrays hold the same bits (NaN payloads included).
inline bool same_bits(std::span<const GradPair> a, std::span<const GradPair> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(GradPair)) == 0;
}

inline bool same_bits(const GradPair& a, const GradPair& b) {
  return bits(a.grad) == bits(b.grad) && bits(a.hess) == bits(b.hess);
}

// Units in the last place between two finite floats of the same sign.
inline std::int64_t ulps(float a, float b) {
  auto key = [](float v) {
    const auto i = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(v));
    return i < 0 ? std::int64_t{std::numeric_limits<std::int32_t>::min()} - i : i;
  };
  const std::int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

// A meta view over caller-owned arrays.
inline data::MetaInfo view(const std::vector<float>* labels, const std::vector<float>* weights, std::size_t n_rows,
                           std::size_t n_targets = 1) {
  data::MetaInfo info;
  info.n_rows = n_rows;
  info.n_targets = n_targets;
  if (labels) info.labels = std::span<const float>(*labels);
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

// Uniform floats in [lo, hi) from a fixed seed.
inline std::vector<float> uniform(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Runs `fn` as a job of a fresh pool of `threads` threads.
template <class F>
auto in_pool(std::size_t threads, F&& fn) {
  parallel::ThreadPool pool(threads);
  return pool.install(fn);
}

}  // namespace velmarind::testing
