// Gradient-based (minimal-variance) row sampling: each row is kept with a
// probability that grows with the size of its gradient and Hessian, so
// that `subsample` x rows are expected to stay, and a kept row's pairs are
// divided by its probability so that sums over the kept rows estimate sums
// over all rows. The draw reseeds per 4096-row chunk from one output of the
// caller's generator, so it does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/grad_pair.h"
#include "rng/rng.h"

namespace velmarind::training {

// Rows of one draw.
inline constexpr std::size_t SAMPLE_CHUNK_ROWS = 4096;

// One draw: the kept rows (ascending), the input's pairs with dropped rows
// zero and kept rows divided by their probability when it is below 1, and
// the probability of each kept row (may exceed 1).
struct GradientSample {
  std::vector<std::uint32_t> rows;
  std::vector<data::GradPair> grads;
  std::vector<float> probs;
};

// Per-row scores and the threshold that turns a score s into the
// probability s / t.
struct SamplingStatistics {
  std::vector<float> scores;
  float threshold = 0.0f;
};

// The scores of the rows of `pairs` (`width` pairs a row) at scale `scale`
// and the threshold for an expected `count` kept rows; nothing when a score
// or the threshold is not finite.
std::optional<SamplingStatistics> sampling_statistics(std::span<const data::GradPair> pairs, std::size_t width,
                                                      float count, float scale);

// Draws a sample of the rows of `pairs` (`width` pairs a row); nothing when
// `subsample` keeps every row (the generator is then not touched; otherwise
// it advances by one output). Non-finite gradients, or rescaled ones that
// leave the f32 range, are an invalid-parameter error for
// `sampling_method`.
std::optional<GradientSample> gradient_based_sample(std::span<const data::GradPair> pairs, std::size_t width,
                                                    rng::Rng& rng, double subsample);

}  // namespace velmarind::training
