/*
 * Implements minimal-variance sampling. A row's score is the root of its squared gradients plus a
 * tenth of its squared Hessians. A threshold t is chosen so the probabilities score / t, capped at
 * 1, sum to the kept count, and each chunk then draws with its own generator. Overflowing
 * statistics are retried once at a power-of-two scale, and non-finite input or results raise an
 * error.
 */
#include "training/sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "error/error.h"
#include "error/invariant.h"
#include "data/saturate.h"
#include "parallel/parallel.h"

namespace velmarind::training {

namespace {

using data::GradPair;

constexpr float HESS_SHARE = 0.1f;
constexpr float LEAST_THRESHOLD = 1e-6f;

[[noreturn]] void non_finite() {
  throw invalid_parameter(
      "sampling_method",
      "`gradient_based` sampling needs finite gradients and Hessians whose rescaled values stay "
      "finite in f32; the objective produced values that do not");
}

bool all_finite(std::span<const GradPair> pairs) {
  return std::all_of(pairs.begin(), pairs.end(),
                     [](const GradPair& p) { return std::isfinite(p.grad) && std::isfinite(p.hess); });
}

// The power of two that brings the largest magnitude of `pairs` into
// (0.5, 1], or 1 when it is at most 1.
float power_of_two_scale(std::span<const GradPair> pairs) {
  float m = 0.0f;
  for (const GradPair& p : pairs) m = std::max({m, std::fabs(p.grad), std::fabs(p.hess)});
  if (m <= 1.0f) return 1.0f;
  // Example: a largest magnitude of 5 gives ceil(log2 5) = 3 and scale 1/8, bringing 5 to 0.625.
  return std::ldexp(1.0f, -static_cast<int>(std::ceil(std::log2(static_cast<double>(m)))));
}

struct Chunk {
  std::vector<std::uint32_t> rows;
  std::vector<float> probs;
};

// The scores ascending. Scores are square roots of sums of squares: +0 or
// positive and finite, so their bit patterns order like their values and a
// radix sort over them gives the sorted values.
std::vector<float> sorted_scores(std::span<const float> scores) {
  std::vector<std::uint32_t> keys(scores.size()), spare(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    VELMARIND_CHECK(!std::signbit(scores[i]), "a sampling score is not negative");
    keys[i] = std::bit_cast<std::uint32_t>(scores[i]);
  }
  // Least-significant-byte radix sort in four stable passes. The counts are offset by one, so the
  // prefix sum leaves each bucket's start in counts[b].
  for (int shift = 0; shift < 32; shift += 8) {
    std::size_t counts[257] = {};
    for (std::uint32_t k : keys) ++counts[((k >> shift) & 0xFF) + 1];
    for (std::size_t b = 1; b < 257; ++b) counts[b] += counts[b - 1];
    for (std::uint32_t k : keys) spare[counts[(k >> shift) & 0xFF]++] = k;
    keys.swap(spare);
  }
  std::vector<float> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = std::bit_cast<float>(keys[i]);
  return out;
}

}  // namespace

std::optional<SamplingStatistics> sampling_statistics(std::span<const GradPair> pairs, std::size_t width,
                                                      float count, float scale) {
  VELMARIND_CHECK(width > 0 && pairs.size() % width == 0, "gradient pairs hold whole rows");
  const std::size_t n = pairs.size() / width;
  SamplingStatistics out;
  out.scores.resize(n);
  parallel::for_chunks(n, SAMPLE_CHUNK_ROWS, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < width; ++k) {
        const GradPair& p = pairs[r * width + k];
        const float g = scale * p.grad;
        const float h = scale * p.hess;
        const float gg = g * g;
        const float hh = h * h;
        const float term = gg + hh * HESS_SHARE;
        sum = sum + term;
      }
      out.scores[r] = std::sqrt(sum);
    }
  });
  // An overflowing score yields nothing, so the caller can retry at a smaller scale.
  if (!std::all_of(out.scores.begin(), out.scores.end(), [](float s) { return std::isfinite(s); })) {
    return std::nullopt;
  }
  std::vector<float> sorted = sorted_scores(out.scores);
  // The sentinel makes sorted[m + 1] readable at the last index.
  sorted.push_back(std::numeric_limits<float>::max());
  std::vector<float> prefix(n);
  float acc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    acc = acc + sorted[i];
    prefix[i] = acc;
  }
  // Binary search for the split m where the n - 1 - m rows above m get probability 1 and the
  // remaining count a is spread over the rest: t = prefix[m] / a must fall in (sorted[m], sorted[m
  // + 1]]. Example: scores 1, 2, 7 and count 2: m = 1 gives a = 1 and t = 3, so probabilities 1/3,
  // 2/3 and 1 sum to 2.
  std::ptrdiff_t lo = 0;
  std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(n) - 1;
  std::optional<float> found;
  while (lo <= hi) {
    const std::ptrdiff_t mid = lo + (hi - lo) / 2;
    const auto m = static_cast<std::size_t>(mid);
    const float a = count - static_cast<float>(n - 1 - m);
    if (a <= 0.0f) {
      lo = mid + 1;
      continue;
    }
    const float t = prefix[m] / a;
    if (sorted[m] < t && t <= sorted[m + 1]) {
      found = t;
      break;
    }
    if (t > sorted[m]) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  // Without a split, the total score over count is used, as when every row's probability stays
  // below 1.
  const float t = found ? *found : (n > 0 ? prefix[n - 1] : 0.0f) / count;
  if (!std::isfinite(t)) return std::nullopt;
  out.threshold = t;
  return out;
}

std::optional<GradientSample> gradient_based_sample(std::span<const GradPair> pairs, std::size_t width,
                                                    rng::Rng& rng, double subsample) {
  VELMARIND_CHECK(width > 0 && pairs.size() % width == 0, "gradient pairs hold whole rows");
  const std::size_t n = pairs.size() / width;
  // Example: subsample 0.5 over 1000 rows gives k = 500. When k ≥ n, nothing is returned and the
  // generator is left untouched.
  const float expected = static_cast<float>(subsample) * static_cast<float>(n);
  const std::size_t k = static_cast<std::size_t>(data::saturating_u64(expected));
  if (k >= n) return std::nullopt;
  // One output of the caller's generator seeds every chunk, even when k is 0.
  const std::uint64_t base = rng.next_u64();
  GradientSample sample;
  sample.grads.assign(pairs.size(), GradPair{});
  if (k == 0) return sample;
  float scale = 1.0f;
  std::optional<SamplingStatistics> stats = sampling_statistics(pairs, width, static_cast<float>(k), scale);
  // A failure at scale 1 is retried once after rescaling, and only for finite input.
  if (!stats) {
    if (!all_finite(pairs)) non_finite();
    scale = power_of_two_scale(pairs);
    stats = sampling_statistics(pairs, width, static_cast<float>(k), scale);
    if (!stats) non_finite();
  }
  const float t = stats->threshold;
  // When |t| falls below LEAST_THRESHOLD in unscaled units, scores are divided by that floor,
  // carrying t's sign, instead of by t.
  const bool tiny =
      static_cast<double>(scale) * static_cast<double>(LEAST_THRESHOLD) > std::fabs(static_cast<double>(t));
  const std::size_t chunks = n / SAMPLE_CHUNK_ROWS + (n % SAMPLE_CHUNK_ROWS != 0);
  std::vector<Chunk> kept(chunks);
  parallel::for_chunks(n, SAMPLE_CHUNK_ROWS, [&](std::size_t j, std::size_t begin, std::size_t end) {
    // Chunk j's generator depends only on the base draw and j, so the same rows are kept whichever
    // thread runs it.
    rng::Rng g(base ^ ((static_cast<std::uint64_t>(j) + 1) * rng::GOLDEN));
    Chunk& c = kept[j];
    for (std::size_t r = begin; r < end; ++r) {
      const float s = stats->scores[r];
      const float p = tiny ? std::copysign((s / scale) / LEAST_THRESHOLD, t) : s / t;
      const float u = rng::unit_f32(g.next_u64());
      // A row is kept outright at p ≥ 1 and otherwise with chance p; p ≤ 0 or NaN drops it.
      if (!(p >= 1.0f || (p > 0.0f && u <= p))) continue;
      c.rows.push_back(static_cast<std::uint32_t>(r));
      c.probs.push_back(p);
      // Kept rows below probability 1 are scaled by 1 / p, so p 0.25 multiplies gradient and
      // Hessian by 4 and the sums stay unbiased.
      const float inv = p < 1.0f ? 1.0f / p : 1.0f;
      for (std::size_t w = r * width; w < (r + 1) * width; ++w) {
        sample.grads[w] = p < 1.0f ? GradPair{pairs[w].grad * inv, pairs[w].hess * inv} : pairs[w];
      }
    }
  });
  for (Chunk& c : kept) {
    sample.rows.insert(sample.rows.end(), c.rows.begin(), c.rows.end());
    sample.probs.insert(sample.probs.end(), c.probs.begin(), c.probs.end());
  }
  if (!all_finite(sample.grads)) non_finite();
  return sample;
}

}  // namespace velmarind::training
