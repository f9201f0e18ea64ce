// Exact gradient sums for GPU histograms.
//
// Gradient pairs are staged on a device as integers: per component the
// largest power of two (the grain) that divides every finite non-zero
// value, and each value as a signed 64-bit count of grains. Integer adds are
// exact in any order. Before a node's histogram is built on a device, the
// gate proves that no partial sum of the node can leave the integers that an
// f64 holds exactly; then the CPU's f64 sums of the same values are exact
// too, in any order, and both sides equal the exact sum bit for bit. A node
// that fails the gate is built on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/grad_pair.h"
#include "tree/grad_stats.h"

namespace velmarind::backend {

// Which half of a gradient pair a domain describes.
enum class Component : std::uint8_t { Grad, Hess };

// What one component of a gradient slice allows.
struct SumDomain {
  // min_exp of a component without finite non-zero values.
  static constexpr std::int32_t NO_VALUES = 2147483647;

  float max_abs = 0.0f;              // largest finite non-zero magnitude
  std::int32_t min_exp = NO_VALUES;  // every finite value is a multiple of 2^min_exp
  bool finite = true;                // no infinity or NaN seen

  static constexpr SumDomain empty() noexcept { return SumDomain{}; }
  // Folds one value in.
  void add(float v) noexcept;
  // The domain of the union of two value sets (associative, commutative).
  static SumDomain combine(const SumDomain& a, const SumDomain& b) noexcept;
  // The domain of one component of `pairs`, folded per 4096-pair chunk on
  // the worker pool; the result does not depend on the pool size.
  static SumDomain of_slice(std::span<const data::GradPair> pairs, Component c);

  // 2^-min_exp as an f64, 0 without values: grains per unit.
  double scale() const noexcept;
  // 2^min_exp as an f64, 0 without values: the value of one grain.
  double grain() const noexcept;
  // The grain count of `v` (truncated toward zero, saturating).
  std::int64_t grains(float v) const noexcept;
  // floor(max_abs * 2^-min_exp) saturated to u64; 0 without values.
  std::uint64_t max_grains() const noexcept;
  // Whether sums of up to `n` values of this component stay exact in f64.
  bool passes_gate(std::uint64_t n) const noexcept;

  friend bool operator==(const SumDomain&, const SumDomain&) = default;
};

// The lowest-set-bit exponent of a finite non-zero f32 given by its bits.
std::int32_t lowest_bit_exponent(std::uint32_t bits) noexcept;

// The identity and domains of a staged gradient slice. A slice is recognised
// by address and length only.
struct StagedSlice {
  const data::GradPair* address = nullptr;
  std::size_t length = 0;
  SumDomain grad_domain;
  SumDomain hess_domain;

  static StagedSlice of(std::span<const data::GradPair> pairs);
  bool is(std::span<const data::GradPair> pairs) const noexcept {
    return length != 0 && length == pairs.size() && address == pairs.data();
  }
  // The exactness gate for a node of `n` rows, gradient then hessian.
  bool passes_gate(std::uint64_t n) const noexcept {
    return grad_domain.passes_gate(n) && hess_domain.passes_gate(n);
  }
  // A histogram bin's grain sums as the CPU's statistic.
  tree::GradStats to_stats(std::int64_t grad_grains, std::int64_t hess_grains) const noexcept {
    return tree::GradStats{static_cast<double>(grad_grains) * grad_domain.grain(),
                           static_cast<double>(hess_grains) * hess_domain.grain()};
  }
};

// Rows whose split pieces one set of 32-bit counters may take without
// overflow (4294967295: unlimited).
std::uint64_t scatter_row_bound(const StagedSlice& s) noexcept;

// A grain count written as hi * 65536 + lo with lo in [0, 65535].
struct SplitPieces {
  std::int32_t hi = 0;
  std::uint32_t lo = 0;
};
constexpr SplitPieces split_pieces(std::int64_t g) noexcept {
  return SplitPieces{static_cast<std::int32_t>(g >> 16), static_cast<std::uint32_t>(g & 0xFFFF)};
}

}  // namespace velmarind::backend
