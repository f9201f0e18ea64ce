/*
 * Folds gradient components into SumDomains and reads them back. add folds one value, combine
 * merges chunk results, and of_slice runs both over a span on the worker pool. StagedSlice::of
 * does that once per component, after which passes_gate and scatter_row_bound read only the folded
 * domains.
 */
#include "backend/exact_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "parallel/parallel.h"

namespace velmarind::backend {

namespace {

constexpr std::size_t DOMAIN_CHUNK = 4096;
constexpr std::uint64_t EXACT_LIMIT = std::uint64_t{1} << 53;

// Truncation toward zero with saturation (NaN gives 0).
std::int64_t to_i64(double x) noexcept {
  // x == x fails only for NaN; -2^63 itself reaches the cast.
  if (!(x == x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::uint64_t to_u64(double x) noexcept {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

std::int32_t lowest_bit_exponent(std::uint32_t bits) noexcept {
  const std::uint32_t e = (bits >> 23) & 0xFFu;
  const std::uint32_t m = e == 0 ? (bits & 0x7FFFFFu) : (0x800000u | (bits & 0x7FFFFFu));
  // A normal f32 is m·2^(e-150) with the implicit bit set, a subnormal m·2^-149. For 3.0f: e=128,
  // m=0xC00000, base -22 and 22 trailing zeros give 0; 0.5f gives -1.
  const std::int32_t base = e == 0 ? -149 : static_cast<std::int32_t>(e) - 150;
  return base + std::countr_zero(m);
}

void SumDomain::add(float v) noexcept {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  // Infinity and NaN patterns mark the domain without touching max_abs or min_exp.
  if ((b & 0x7FFFFFFFu) > 0x7F7FFFFFu) {
    finite = false;
    return;
  }
  // Both signed zeros add nothing to a sum and have no set bit.
  if ((b & 0x7FFFFFFFu) == 0) return;
  max_abs = std::max(max_abs, std::fabs(v));
  min_exp = std::min(min_exp, lowest_bit_exponent(b));
}

SumDomain SumDomain::combine(const SumDomain& a, const SumDomain& b) noexcept {
  return SumDomain{std::max(a.max_abs, b.max_abs), std::min(a.min_exp, b.min_exp), a.finite && b.finite};
}

SumDomain SumDomain::of_slice(std::span<const data::GradPair> pairs, Component c) {
  const std::size_t chunks = (pairs.size() + DOMAIN_CHUNK - 1) / DOMAIN_CHUNK;
  std::vector<SumDomain> parts(chunks);
  // Each chunk fills its own slot and the slots are folded in index order, so any worker count
  // gives the same result. An empty span gives the empty domain.
  parallel::for_chunks(pairs.size(), DOMAIN_CHUNK, [&](std::size_t k, std::size_t begin, std::size_t end) {
    SumDomain d;
    for (std::size_t i = begin; i < end; ++i) d.add(c == Component::Grad ? pairs[i].grad : pairs[i].hess);
    parts[k] = d;
  });
  SumDomain out;
  for (const SumDomain& d : parts) out = combine(out, d);
  return out;
}

double SumDomain::scale() const noexcept { return min_exp == NO_VALUES ? 0.0 : std::ldexp(1.0, -min_exp); }

double SumDomain::grain() const noexcept { return min_exp == NO_VALUES ? 0.0 : std::ldexp(1.0, min_exp); }

std::int64_t SumDomain::grains(float v) const noexcept { return to_i64(static_cast<double>(v) * scale()); }

std::uint64_t SumDomain::max_grains() const noexcept {
  if (min_exp == NO_VALUES) return 0;
  return to_u64(static_cast<double>(max_abs) * scale());
}

bool SumDomain::passes_gate(std::uint64_t n) const noexcept {
  if (!finite) return false;
  if (min_exp == NO_VALUES) return true;
  const double j = static_cast<double>(max_abs) * scale();
  // A single value beyond 2^53 grains fails here even when n is 0.
  if (!(j <= static_cast<double>(EXACT_LIMIT))) return false;
  // The 128-bit product of two 64-bit values cannot overflow. Values 0.5 and 3.0 give min_exp -1
  // and max_grains 6, so n = 1000 gives 6000 and passes.
  const unsigned __int128 product = static_cast<unsigned __int128>(n) * max_grains();
  return product <= EXACT_LIMIT;
}

StagedSlice StagedSlice::of(std::span<const data::GradPair> pairs) {
  StagedSlice s;
  s.address = pairs.data();
  s.length = pairs.size();
  s.grad_domain = SumDomain::of_slice(pairs, Component::Grad);
  s.hess_domain = SumDomain::of_slice(pairs, Component::Hess);
  return s;
}

std::uint64_t scatter_row_bound(const StagedSlice& s) noexcept {
  constexpr std::uint64_t UNLIMITED = 4294967295u;
  constexpr std::uint64_t CAP = 65536;
  std::uint64_t bound = UNLIMITED;
  bool any = false;
  for (const SumDomain* d : {&s.grad_domain, &s.hess_domain}) {
    if (d->min_exp == SumDomain::NO_VALUES) continue;
    const std::uint64_t j = d->max_grains();
    if (j == 0) continue;
    // Ceiling of j / 65536. j = 1,000,000 gives 16 pieces and a bound of 134217727, which the cap
    // then lowers to 65536.
    const std::uint64_t pieces = j / 65536 + (j % 65536 != 0);
    bound = std::min(bound, std::uint64_t{2147483647} / pieces);
    any = true;
  }
  // The result stays unlimited, and uncapped, only when neither component has values.
  return any ? std::min(bound, CAP) : UNLIMITED;
}

}  // namespace velmarind::backend
