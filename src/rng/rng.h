// The library's seeded random generator: xoshiro256++ seeded through
// SplitMix64, plus the SplitMix64 finaliser `mix64` for counter-based draws
// and stream seeds. The arithmetic is fixed exactly: stored models, folds
// and samples are reproduced from seeds on every platform and with any
// number of threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace velmarind::rng {

// The 64-bit golden-ratio increment of SplitMix64.
inline constexpr std::uint64_t GOLDEN = 0x9e3779b97f4a7c15ULL;
// The 32-bit golden-ratio constant of indexed stream seeds.
inline constexpr std::uint64_t GOLDEN32 = 0x9e3779b9ULL;

constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// Uniform conversions of a 64-bit output.
constexpr double unit_f64(std::uint64_t v) noexcept {  // [0, 1)
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}
constexpr double unit_f64_open_low(std::uint64_t v) noexcept {  // (0, 1]
  return static_cast<double>((v >> 11) + 1) * 0x1.0p-53;
}
constexpr float unit_f32(std::uint64_t v) noexcept {  // [0, 1)
  return static_cast<float>(v >> 40) * 0x1.0p-24f;
}

inline constexpr double TWO_PI = 6.283185307179586;

// Box-Muller keeps its second value here, alongside the generator.
using NormalSpare = std::optional<double>;

class Rng {
 public:
  // s_i = mix64(seed + (i + 1) * G): the first four SplitMix64 outputs.
  explicit constexpr Rng(std::uint64_t seed) noexcept
      : s_{mix64(seed + GOLDEN), mix64(seed + 2 * GOLDEN), mix64(seed + 3 * GOLDEN), mix64(seed + 4 * GOLDEN)} {}

  // The raw state, s0 to s3.
  constexpr const std::uint64_t (&state() const noexcept)[4] { return s_; }

  constexpr std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // 53 random bits in [0, 1).
  constexpr double next_f64() noexcept { return unit_f64(next_u64()); }
  // 24 random bits in [0, 1).
  constexpr float next_f32() noexcept { return unit_f32(next_u64()); }

  // Uniform in [0, n) by Lemire's multiply-and-reject; n must be at least 1.
  constexpr std::uint64_t below(std::uint64_t n) noexcept {
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    auto lo = static_cast<std::uint64_t>(m);
    if (lo < n) {
      const std::uint64_t t = (0 - n) % n;
      while (lo < t) {
        m = static_cast<unsigned __int128>(next_u64()) * n;
        lo = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

  // A standard normal by Box-Muller; the sine partner waits in `spare`.
  double normal(NormalSpare& spare) noexcept {
    if (spare) {
      const double v = *spare;
      spare.reset();
      return v;
    }
    const double u1 = next_f64();
    const double u2 = next_f64();
    const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
    const double theta = TWO_PI * u2;
    spare = r * std::sin(theta);
    return r * std::cos(theta);
  }

  // Fisher-Yates from the end: len - 1 bounded draws for len >= 2.
  template <class T>
  void shuffle(std::span<T> items) noexcept {
    for (std::size_t i = items.size(); i >= 2; --i) {
      const auto j = static_cast<std::size_t>(below(i));
      std::swap(items[i - 1], items[j]);
    }
  }

 private:
  std::uint64_t s_[4];
};

// Seeds of derived streams.
// An indexed stream (per round, per fold, ...): seed ^ salt ^ (index * 0x9e3779b9).
constexpr std::uint64_t indexed_seed(std::uint64_t seed, std::uint64_t salt, std::uint64_t index) noexcept {
  return seed ^ salt ^ (index * GOLDEN32);
}
// The stream of fixed row chunk `chunk` in a parallel loop.
constexpr std::uint64_t chunk_seed(std::uint64_t seed, std::uint64_t chunk) noexcept {
  return seed ^ ((chunk + 1) * GOLDEN);
}

// Counter-based draws: SplitMix64 started at `start`, with no generator
// object shared between draws. draw(k) is the k-th value, k = 1, 2, ...
class Counter {
 public:
  explicit constexpr Counter(std::uint64_t start) noexcept : x_(start) {}
  constexpr std::uint64_t draw(std::uint64_t k) const noexcept { return mix64(x_ + k * GOLDEN); }
  constexpr std::uint64_t start() const noexcept { return x_; }

 private:
  std::uint64_t x_;
};

}  // namespace velmarind::rng
