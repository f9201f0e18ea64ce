// The four-lane logistic and softmax gradients: which rows take the lane
// formula and which the scalar kernel, hardware paths equal to the lane
// formula bit for bit, and lane results within a few ulp of the scalar
// kernels.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "error/invariant.h"
#include "simd/gradient.h"
#include "simd/lanes.h"
#include "simd/scalar.h"
#include "test_objective_support.h"

namespace velmarind::simd {
namespace {

using velmarind::testing::same_bits;
using velmarind::testing::ulps;
using velmarind::testing::uniform;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Instruction sets to test on this machine; each is offered to isa_available, and only those it
// reports run, so without FMA hardware only the portable path is checked.
std::vector<Isa> available_isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::Portable, Isa::X86Fma}) {
    if (isa_available(isa)) out.push_back(isa);
  }
  return out;
}

// ---- logistic

GradPair logistic_lane(float m, float y, float w, float spw) {
  // One row by the lane formula, repacked into the GradPair the kernels write so that same_bits
  // can compare it.
  const lanes::LogisticLane r = lanes::logistic_lane(m, y, w, spw);
  return GradPair{r.grad, r.hess};
}

// One row through the scalar kernel, as single-element arrays over the range 0 to 1, with the
// weight passed as a span.
GradPair logistic_scalar(float m, float y, float w, float spw) {
  const std::vector<float> mv = {m}, yv = {y}, wv = {w};
  std::vector<GradPair> out(1);
  scalar::logistic_gradient(mv, yv, std::span<const float>(wv), out, 0, 1, spw);
  return out[0];
}

// Rows of margins in (-3, 3) with labels 0 or 1 where the lane formula and
// the scalar kernel differ in every row, so the path of each row shows.
struct LogisticRows {
  std::vector<float> m, y, w;
};

// Draws 64 times as many candidates as rows needed and keeps only those whose lane and scalar
// results differ in their bits, with weights between 0.5 and 2. If too few candidates differ, the
// returned rows are short and the EXPECT reports it.
LogisticRows logistic_rows(std::size_t n, std::uint32_t seed) {
  const auto candidates = uniform(64 * n, -3.0f, 3.0f, seed);
  const auto weights = uniform(64 * n, 0.5f, 2.0f, seed + 1);
  LogisticRows r;
  for (std::size_t c = 0; r.m.size() < n && c < candidates.size(); ++c) {
    // The label follows the count of rows kept, not c, so the returned rows alternate labels 0 and
    // 1.
    const float y = static_cast<float>(r.m.size() % 2);
    if (same_bits(logistic_lane(candidates[c], y, weights[c], 2.5f),
                  logistic_scalar(candidates[c], y, weights[c], 2.5f))) {
      continue;
    }
    r.m.push_back(candidates[c]);
    r.y.push_back(y);
    r.w.push_back(weights[c]);
  }
  EXPECT_EQ(r.m.size(), n) << "too few rows where the paths differ";
  return r;
}

// The routing the cases encode: rows go to the lanes in blocks of four. The tail of fewer than
// four, and any block holding a NaN, an infinity or a margin beyond ±80, take the scalar kernel.
// Fewer than 16 rows go entirely scalar.
TEST(SimdLogistic, BlockRuleRoutesRowsByBlock) {
  struct Case {
    const char* what;
    std::size_t n;
    std::vector<std::pair<std::size_t, float>> set;  // margins overwritten
    std::vector<std::size_t> scalar_rows;
  };
  const Case cases[] = {
      {"15 rows: all scalar", 15, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"16 rows: four blocks", 16, {}, {}},
      {"18 rows: four blocks and two scalar rows", 18, {}, {16, 17}},
      {"NaN in row 5 sends rows 4 to 7", 18, {{5, NaN}}, {4, 5, 6, 7, 16, 17}},
      {"80 is inside, 80.00001 outside", 16, {{0, 80.0f}, {9, -80.00001f}}, {8, 9, 10, 11}},
      {"infinity in the last block", 16, {{15, -INF}}, {12, 13, 14, 15}},
  };
  for (Isa isa : available_isas()) {
    for (const Case& c : cases) {
      // Each case gets fresh rows from seed 11, so margins overwritten in one case do not carry
      // into the next. Because lane and scalar results differ in every row, matching the wrong
      // path fails.
      LogisticRows r = logistic_rows(c.n, 11);
      for (auto [i, v] : c.set) r.m[i] = v;
      std::vector<GradPair> out(c.n);
      logistic_gradient(isa, r.m, r.y, std::span<const float>(r.w), out, 2.5f);
      for (std::size_t i = 0; i < c.n; ++i) {
        // Rows not listed must equal the lane formula bit for bit, which is stricter than agreeing
        // within a tolerance.
        const bool scalar_row = std::find(c.scalar_rows.begin(), c.scalar_rows.end(), i) != c.scalar_rows.end();
        const GradPair lane = logistic_lane(r.m[i], r.y[i], r.w[i], 2.5f);
        const GradPair ref = logistic_scalar(r.m[i], r.y[i], r.w[i], 2.5f);
        EXPECT_TRUE(same_bits(out[i], scalar_row ? ref : lane)) << c.what << ", row " << i;
      }
    }
  }
}

TEST(SimdLogistic, ShortArraysTakeTheScalarKernel) {
  // Labels shorter than the margins: no vector path, and the scalar
  // kernel refuses the call as a broken invariant.
  const LogisticRows r = logistic_rows(20, 3);
  // 19 labels for 20 margins; no weights are passed, so the only mismatch is between margins and
  // labels.
  const std::vector<float> labels(r.y.begin(), r.y.begin() + 19);
  std::vector<GradPair> out(20);
  EXPECT_THROW(logistic_gradient(r.m, labels, std::nullopt, out, 1.0f), InvariantError);
}

// The sizes include some that are not multiples of four, so both full blocks and tails run. About
// half of the rows keep plain draws; the rest get one of eight edge values. These are NaN margins
// and weights, labels of exactly 0 or 1, negative zero, a tiny margin, and margins on each side of
// the 80 boundary.
TEST(SimdLogistic, HardwarePathsEqualThePortableLanesBitForBit) {
  if (!isa_available(Isa::X86Fma)) GTEST_SKIP() << "no FMA hardware path on this CPU";
  std::mt19937 gen(5);
  for (std::size_t n : {16u, 17u, 31u, 64u, 1001u, 4099u}) {
    auto m = uniform(n, -95.0f, 95.0f, static_cast<std::uint32_t>(n));
    auto y = uniform(n, 0.0f, 1.0f, static_cast<std::uint32_t>(n + 1));
    // Weights from -1 include negative ones, which both paths must treat identically.
    auto w = uniform(n, -1.0f, 3.0f, static_cast<std::uint32_t>(n + 2));
    for (std::size_t i = 0; i < n; ++i) {
      switch (gen() % 16) {
        case 0: m[i] = NaN; break;
        case 1: y[i] = 1.0f; break;
        case 2: y[i] = 0.0f; break;
        case 3: w[i] = NaN; break;
        case 4: m[i] = -0.0f; break;
        case 5: m[i] = 1e-30f; break;
        case 6: m[i] = gen() % 2 ? 80.0f : -80.0f; break;
        case 7: m[i] = gen() % 2 ? 80.00001f : -80.00001f; break;
        default: break;
      }
    }
    // Runs both without and with weights, since the weight span is optional and may take a
    // separate code path.
    for (bool weighted : {false, true}) {
      const std::optional<std::span<const float>> wv =
          weighted ? std::optional<std::span<const float>>(w) : std::nullopt;
      std::vector<GradPair> portable(n), hardware(n);
      logistic_gradient(Isa::Portable, m, y, wv, portable, 2.5f);
      logistic_gradient(Isa::X86Fma, m, y, wv, hardware, 2.5f);
      EXPECT_TRUE(same_bits(portable, hardware)) << n << (weighted ? " weighted" : "");
    }
  }
}

TEST(SimdLogistic, LanesStayWithinAFewUlpOfTheScalarKernel) {
  const std::size_t n = 4096;
  // Margins over (-80, 80) cover the range the lanes accept, and 4 ulp is the allowed gap.
  const auto m = uniform(n, -80.0f, 80.0f, 21);
  const std::vector<float> y(n, 0.0f);  // grad = p: no cancellation
  std::vector<GradPair> lanes_out(n), scalar_out(n);
  logistic_gradient(m, y, std::nullopt, lanes_out, 1.0f);
  scalar::logistic_gradient(m, y, std::nullopt, scalar_out, 0, n, 1.0f);
  std::int64_t worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    worst = std::max(worst, ulps(lanes_out[i].grad, scalar_out[i].grad));
    // Only hessians above 1e-16 are compared; smaller ones sit at the floor the scalar kernel
    // applies and are skipped.
    if (scalar_out[i].hess > 1e-16f) {
      worst = std::max(worst, ulps(lanes_out[i].hess, scalar_out[i].hess));
    }
  }
  EXPECT_LE(worst, 4);
}

// ---- softmax

// The lane formula of one row shifted by s: e_j by the polynomial
// exponential, S summed in class order, p_j = e_j * (1 / S).
std::vector<GradPair> softmax_lane_row(const float* m, std::size_t k, float label, float w) {
  // The shift starts at 2^-126, the smallest normal float, so a row whose margins are all negative
  // shifts by 2^-126 rather than by its maximum. fmax also passes over NaN margins, returning the
  // other operand.
  float s = 0x1p-126f;
  for (std::size_t j = 0; j < k; ++j) s = std::fmax(s, m[j]);
  std::vector<float> e(k);
  float sum = 0.0f;
  for (std::size_t j = 0; j < k; ++j) {
    e[j] = lanes::exp_lane(m[j] - s);
    sum += e[j];
  }
  const float inv = 1.0f / sum;
  std::vector<GradPair> out(k);
  for (std::size_t j = 0; j < k; ++j) {
    // label_class turns the float label into a class index; only the cell of that class gets the
    // true-class gradient.
    lanes::softmax_cell(e[j], inv, w, j == label_class(label), out[j].grad, out[j].hess);
  }
  return out;
}

// The wide form: four classes per lane, lanes added (l0 + l1) + (l2 + l3),
// then the last k mod 4 classes by the platform exp.
std::vector<GradPair> softmax_wide_row(const float* m, std::size_t k, float label, float w) {
  float s = 0x1p-126f;
  for (std::size_t j = 0; j < k; ++j) s = std::fmax(s, m[j]);
  // k rounded down to a multiple of four. For k = 9, classes 0 to 7 fall into four lane sums of
  // two each, and class 8 is added afterwards with std::exp.
  const std::size_t grouped = k / 4 * 4;
  std::vector<float> e(k);
  float lane[4] = {0, 0, 0, 0};
  for (std::size_t j = 0; j < grouped; ++j) lane[j % 4] += (e[j] = lanes::exp_lane(m[j] - s));
  // The lane sums are added pairwise in this fixed order; a different grouping could change the
  // float sum and with it the bits.
  float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (std::size_t j = grouped; j < k; ++j) sum += (e[j] = std::exp(m[j] - s));
  const float inv = 1.0f / sum;
  std::vector<GradPair> out(k);
  for (std::size_t j = 0; j < k; ++j) {
    lanes::softmax_cell(e[j], inv, w, j == label_class(label), out[j].grad, out[j].hess);
  }
  return out;
}

// One row of k margins through the scalar softmax kernel, with its label and weight as
// single-element arrays.
std::vector<GradPair> softmax_scalar_row(const float* m, std::size_t k, float label, float w) {
  const std::vector<float> mv(m, m + k), yv = {label}, wv = {w};
  std::vector<GradPair> out(k);
  softmax_gradient_rows_scalar(mv, yv, std::span<const float>(wv), out, 0, 1, k);
  return out;
}

struct SoftmaxRows {
  std::size_t k;
  std::vector<float> m, y, w;
};

// n by k margins in row-major order within (-4, 4); labels cycle 0 to k - 1 so that every class is
// hit, and weights lie between 0.5 and 2.
SoftmaxRows softmax_rows(std::size_t n, std::size_t k, std::uint32_t seed) {
  SoftmaxRows r{k, uniform(n * k, -4.0f, 4.0f, seed), std::vector<float>(n), uniform(n, 0.5f, 2.0f, seed + 1)};
  for (std::size_t i = 0; i < n; ++i) r.y[i] = static_cast<float>(i % k);
  return r;
}

// The rules the cases encode, for k up to 4: rows form blocks of four and fewer than 16 cells go
// all scalar. A block with a NaN or a row whose margin spread exceeds 80 goes scalar; for k = 3
// with 6 rows, rows 0 to 3 take the lanes and rows 4 and 5 the scalar kernel. k = 6 is scalar
// throughout. The k = 8 and k = 9 cases take the wide form row by row, and a bad value sends only
// its own row to the scalar kernel.
TEST(SimdSoftmax, RowsTakeTheirPathByClassCountAndSpread) {
  enum class Path { Lane, Wide, Scalar };
  struct Case {
    const char* what;
    std::size_t n, k;
    std::vector<std::pair<std::size_t, float>> set;  // margin cells overwritten
    std::vector<std::size_t> scalar_rows;
    Path vector_path;
  };
  const Case cases[] = {
      {"k=3, 5 rows: 15 cells, all scalar", 5, 3, {}, {0, 1, 2, 3, 4}, Path::Lane},
      {"k=3, 6 rows: one block and two scalar rows", 6, 3, {}, {4, 5}, Path::Lane},
      {"k=2: spread 90 in row 2 sends its block", 9, 2, {{4, -10.0f}, {5, -100.0f}}, {0, 1, 2, 3, 8}, Path::Lane},
      {"k=4: spread exactly 80 stays in lanes",
       8,
       4,
       {{0, 80.0f}, {1, 0.0f}, {2, 0.0f}, {3, 0.0f}},
       {},
       Path::Lane},
      {"k=4: NaN in row 6", 8, 4, {{25, NaN}}, {4, 5, 6, 7}, Path::Lane},
      {"k=6: always scalar", 4, 6, {}, {0, 1, 2, 3}, Path::Lane},
      {"k=9: row by row, infinity and spread go careful", 4, 9, {{10, INF}, {27, -90.0f}}, {1, 3}, Path::Wide},
      {"k=8: NaN row", 3, 8, {{8, NaN}}, {1}, Path::Wide},
  };
  for (Isa isa : available_isas()) {
    for (const Case& c : cases) {
      SoftmaxRows r = softmax_rows(c.n, c.k, 31);
      for (auto [i, v] : c.set) r.m[i] = v;
      std::vector<GradPair> out(c.n * c.k);
      softmax_gradient_rows(isa, r.m, r.y, std::span<const float>(r.w), out, c.k);
      std::size_t differing = 0;
      for (std::size_t i = 0; i < c.n; ++i) {
        const float* m = r.m.data() + i * c.k;
        const bool scalar_row =
            c.k == 6 || std::find(c.scalar_rows.begin(), c.scalar_rows.end(), i) != c.scalar_rows.end();
        const auto ref = softmax_scalar_row(m, c.k, r.y[i], r.w[i]);
        const auto vec = c.vector_path == Path::Wide ? softmax_wide_row(m, c.k, r.y[i], r.w[i])
                                                     : softmax_lane_row(m, c.k, r.y[i], r.w[i]);
        const auto& want = scalar_row ? ref : vec;
        for (std::size_t j = 0; j < c.k; ++j) {
          EXPECT_TRUE(same_bits(out[i * c.k + j], want[j])) << c.what << ", row " << i << " class " << j;
          // Counts cells where the vector formula and the scalar reference differ, to show that a
          // wrong route would be caught.
          differing += !scalar_row && !same_bits(ref[j], vec[j]);
        }
      }
      // Skipped for k = 6 and for fewer than 16 cells, where every row is scalar and no difference
      // can arise.
      if (c.k != 6 && c.n * c.k >= 16) {
        EXPECT_GT(differing, 0u) << c.what << ": the data do not tell the paths apart";
      }
    }
  }
}

TEST(SimdSoftmax, HardwarePathsEqualThePortableLanesBitForBit) {
  if (!isa_available(Isa::X86Fma)) GTEST_SKIP() << "no FMA hardware path on this CPU";
  std::mt19937 gen(9);
  // Class counts below, at and above four, with row counts that leave partial blocks.
  for (std::size_t k : {2u, 3u, 4u, 5u, 8u, 9u, 12u, 15u}) {
    for (std::size_t n : {6u, 17u, 203u}) {
      auto m = uniform(n * k, -60.0f, 60.0f, static_cast<std::uint32_t>(n * k));
      std::vector<float> y(n);
      auto w = uniform(n, -1.0f, 3.0f, static_cast<std::uint32_t>(n + k));
      // Classes up to k + 1 (none past k - 1), some halved off a whole number.
      for (std::size_t i = 0; i < n; ++i) {
        y[i] = static_cast<float>(gen() % (k + 2)) - 0.5f * static_cast<float>(gen() % 2);
      }
      for (float& x : m) {
        switch (gen() % 40) {
          case 0: x = NaN; break;
          case 1: x = INF; break;
          case 2: x = -INF; break;
          case 3: x = -200.0f; break;
          default: break;
        }
      }
      // Row 0 always gets a NaN weight, which matters only in the weighted run.
      w[0] = NaN;
      for (bool weighted : {false, true}) {
        const std::optional<std::span<const float>> wv =
            weighted ? std::optional<std::span<const float>>(w) : std::nullopt;
        std::vector<GradPair> portable(n * k), hardware(n * k);
        softmax_gradient_rows(Isa::Portable, m, y, wv, portable, k);
        softmax_gradient_rows(Isa::X86Fma, m, y, wv, hardware, k);
        EXPECT_TRUE(same_bits(portable, hardware)) << "k=" << k << " n=" << n;
      }
    }
  }
}

TEST(SimdSoftmax, LanesStayWithinAFewUlpOfTheScalarKernel) {
  // k = 11 leaves three classes past the last group of four, while k = 3 stays below one group.
  for (std::size_t k : {3u, 11u}) {
    const std::size_t n = 512;
    const auto m = uniform(n * k, -30.0f, 30.0f, static_cast<std::uint32_t>(k));
    std::vector<float> y(n, static_cast<float>(k));  // no class: grad = p
    std::vector<GradPair> lanes_out(n * k), scalar_out(n * k);
    softmax_gradient_rows(m, y, std::nullopt, lanes_out, k);
    softmax_gradient_rows_scalar(m, y, std::nullopt, scalar_out, 0, n, k);
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < n * k; ++i) {
      // Probabilities at or below 1e-30 are skipped.
      if (scalar_out[i].grad > 1e-30f) {
        worst = std::max(worst, ulps(lanes_out[i].grad, scalar_out[i].grad));
      }
    }
    EXPECT_LE(worst, 4) << "k=" << k;
  }
}

}  // namespace
}  // namespace velmarind::simd
