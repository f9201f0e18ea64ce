// Exact fixed-point gradient sums: the domains against exact integer grain
// sums and f64 sums, the exactness gate at its boundaries, the scatter row
// bound, and domains that do not depend on the pool size.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "backend/exact_sum.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "test_parallel_support.h"

namespace velmarind::backend {
namespace {

using data::GradPair;

SumDomain domain_of(std::initializer_list<float> values) {
  SumDomain d;
  for (float v : values) d.add(v);
  return d;
}

TEST(BackendExactSum, LowestBitExponents) {
  const struct {
    float v;
    std::int32_t e;
  } cases[] = {
      {1.0f, 0},
      {3.0f, 0},
      {0.5f, -1},
      {-0.75f, -2},
      {std::numeric_limits<float>::denorm_min(), -149},
      {std::ldexp(1.0f, 127), 127},
      {std::numeric_limits<float>::max(), 104},
      {std::numeric_limits<float>::min(), -126},
  };
  for (const auto& c : cases) EXPECT_EQ(lowest_bit_exponent(std::bit_cast<std::uint32_t>(c.v)), c.e) << c.v;
}

TEST(BackendExactSum, DomainsOfValueSets) {
  EXPECT_EQ(domain_of({}), SumDomain::empty());
  EXPECT_EQ(domain_of({0.0f, -0.0f}), SumDomain::empty());
  EXPECT_EQ(domain_of({1.0f, -3.0f, 0.5f}), (SumDomain{3.0f, -1, true}));
  const SumDomain with_nan = domain_of({1.0f, std::nanf(""), 0.25f});
  EXPECT_EQ(with_nan, (SumDomain{1.0f, -2, false}));
  EXPECT_FALSE(domain_of({std::numeric_limits<float>::infinity()}).finite);
  // combine is the domain of the union.
  EXPECT_EQ(SumDomain::combine(domain_of({2.0f}), domain_of({-0.125f, 0.0f})), domain_of({2.0f, -0.125f}));
}

// Random pairs whose grain sums must equal both the exact integer sum and
// the f64 sum in row order, in every grouping.
TEST(BackendExactSum, GrainSumsEqualIntegerAndF64Sums) {
  rng::Rng r(17);
  std::vector<GradPair> pairs(5000);
  for (auto& p : pairs) {
    p.grad = std::ldexp(static_cast<float>(static_cast<int>(r.below(1 << 22)) - (1 << 21)),
                        static_cast<int>(r.below(12)) - 30);
    p.hess = std::ldexp(static_cast<float>(r.below(1 << 10)), -5);
  }
  const StagedSlice s = StagedSlice::of(pairs);
  ASSERT_TRUE(s.passes_gate(pairs.size()));
  std::int64_t g = 0, h = 0;
  double fg = 0.0, fh = 0.0;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {  // an order of its own
    g += s.grad_domain.grains(it->grad);
    h += s.hess_domain.grains(it->hess);
  }
  for (const GradPair& p : pairs) {
    fg += static_cast<double>(p.grad);
    fh += static_cast<double>(p.hess);
    // Every grain count is exact.
    EXPECT_EQ(static_cast<double>(s.grad_domain.grains(p.grad)) * s.grad_domain.grain(), p.grad);
  }
  const tree::GradStats stats = s.to_stats(g, h);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(stats.sum_grad), std::bit_cast<std::uint64_t>(fg));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(stats.sum_hess), std::bit_cast<std::uint64_t>(fh));
  // All-zero hessians: no grain, sums come back as +0.0 and pass the gate.
  const SumDomain zeros = domain_of({0.0f, -0.0f});
  EXPECT_TRUE(zeros.passes_gate(1u << 30));
  EXPECT_FALSE(std::signbit(s.to_stats(0, 0).sum_hess));
  EXPECT_EQ(zeros.grains(-0.0f), 0);
}

TEST(BackendExactSum, GateBoundaries) {
  // 2^20 and 2^-20: min_exp -20, J = 2^40, 8192 x 2^40 = 2^53 passes.
  const SumDomain wide = domain_of({std::ldexp(1.0f, 20), std::ldexp(1.0f, -20)});
  EXPECT_EQ(wide.min_exp, -20);
  EXPECT_EQ(wide.max_grains(), std::uint64_t{1} << 40);
  EXPECT_TRUE(wide.passes_gate(8192));
  EXPECT_FALSE(wide.passes_gate(8193));
  // 3 x 2^40 on a grain of 1: 2730 rows pass, 2731 do not.
  const SumDomain three = domain_of({3.0f * std::ldexp(1.0f, 40), 1.0f});
  EXPECT_TRUE(three.passes_gate(2730));
  EXPECT_FALSE(three.passes_gate(2731));
  // A single value beyond 2^53 grains never passes; a product that would
  // overflow 64 bits does not wrap into a pass.
  const SumDomain huge = domain_of({std::ldexp(1.0f, 60), std::ldexp(1.0f, -60)});
  EXPECT_FALSE(huge.passes_gate(1));
  const SumDomain big = domain_of({std::ldexp(1.0f, 52), 1.0f});
  EXPECT_TRUE(big.passes_gate(2));
  EXPECT_FALSE(big.passes_gate(std::uint64_t{1} << 63));
  EXPECT_FALSE(domain_of({std::nanf("")}).passes_gate(1));
}

TEST(BackendExactSum, ScatterRowBound) {
  auto slice = [](float gmax, float hmax) {
    StagedSlice s;
    s.grad_domain = domain_of({gmax, 1.0f});
    s.hess_domain = domain_of({hmax, 1.0f});
    return s;
  };
  EXPECT_EQ(scatter_row_bound(slice(65536.0f, 65536.0f)), 65536u);
  EXPECT_EQ(scatter_row_bound(slice(std::ldexp(1.0f, 31), 1.0f)), 65535u);
  StagedSlice zeros;
  EXPECT_EQ(scatter_row_bound(zeros), 4294967295u);
  // The bound keeps the signed sum of hi pieces within 32 bits.
  const std::uint64_t b = scatter_row_bound(slice(std::ldexp(1.0f, 40), 1.0f));
  EXPECT_EQ(b, 2147483647u / 16777216u);
  EXPECT_EQ(split_pieces(-1).hi, -1);
  EXPECT_EQ(split_pieces(-1).lo, 65535u);
  EXPECT_EQ(split_pieces(65536 * 3 + 7).hi, 3);
}

TEST(BackendExactSum, DomainsDoNotDependOnThePoolSize) {
  rng::Rng r(3);
  std::vector<GradPair> pairs(20000);
  for (auto& p : pairs) {
    p.grad = std::ldexp(r.next_f32() - 0.5f, static_cast<int>(r.below(60)) - 30);
    p.hess = r.next_f32();
  }
  pairs[12345].hess = std::numeric_limits<float>::denorm_min();
  std::optional<StagedSlice> first;
  for (std::size_t threads : {1, 3, 8}) {
    parallel::ThreadPool pool(threads);
    const StagedSlice s = pool.install([&] { return StagedSlice::of(pairs); });
    EXPECT_EQ(s.hess_domain.min_exp, -149);
    if (!first) {
      first = s;
    } else {
      EXPECT_EQ(s.grad_domain, first->grad_domain);
      EXPECT_EQ(s.hess_domain, first->hess_domain);
    }
  }
}

}  // namespace
}  // namespace velmarind::backend
