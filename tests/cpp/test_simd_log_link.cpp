// The Poisson, gamma and Tweedie gradients: the scalar kernels' formulas,
// which rows the block rule sends to the lane formula and which to the
// scalar kernel (with each loss's own range test), hardware paths equal to
// the lane formula bit for bit, and lanes within a few ulp of the scalar
// kernels.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simd/log_link.h"
#include "simd/log_link_lanes.h"
#include "test_objective_support.h"

namespace velmarind::simd {
namespace {

using velmarind::testing::same_bits;
using velmarind::testing::ulps;
using velmarind::testing::uniform;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
using OptWeights = std::optional<std::span<const float>>;
using Fn = void (*)(std::span<const float>, std::span<const float>, OptWeights, std::span<GradPair>, std::size_t,
                    std::size_t, float);

// Keeps each instruction set, Portable first and then X86Fma, that isa_available accepts on this
// machine. The path tests loop over this list, so every path they run is checked against the same
// expected bits.
std::vector<Isa> available_isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::Portable, Isa::X86Fma}) {
    if (isa_available(isa)) out.push_back(isa);
  }
  return out;
}

// One kernel under test: its scalar kernel on one row, its lane formula
// (after its range test) on one row, and its slice form.
struct Kernel {
  std::string name;
  // The loss parameter of the kernel: delta for Poisson, spw for gamma and rho for Tweedie.
  float param;
  std::function<GradPair(float, float, float)> scalar_row;
  std::function<GradPair(float, float, float)> lane_row;
  std::function<void(Isa, std::span<const float>, std::span<const float>, OptWeights, std::span<GradPair>)> slice;
};

// Runs a slice-form scalar kernel on the one-row range [0, 1), with weights always present. A
// single row's scalar result can then be compared bit for bit with one lane or with one slot of a
// slice.
template <class ScalarFn>
GradPair one_scalar_row(ScalarFn fn, float m, float y, float w, float param) {
  const std::vector<float> mv = {m}, yv = {y}, wv = {w};
  std::vector<GradPair> out(1);
  fn(mv, yv, OptWeights(wv), out, 0, 1, param);
  return out[0];
}

std::vector<Kernel> kernels() {
  const float delta = 0.7f, spw = 2.5f, rho = 1.3f;
  // The Tweedie lane formula takes the two exponents precomputed (here u = -0.3 and v = 0.7),
  // while the scalar kernel and the slice take rho itself. Both forms must be built from the same
  // rho.
  const float u = 1.0f - rho, v = 2.0f - rho;
  return {
      {"poisson", delta,
       [=](float m, float y, float w) {
         // The cast fixes the exact signature Fn, so the template receives a plain function
         // pointer.
         return one_scalar_row(static_cast<Fn>(scalar::poisson_gradient), m, y, w, delta);
       },
       [=](float m, float y, float w) {
         const auto r = lanes::poisson_lane(m, y, w, delta);
         return GradPair{r.grad, r.hess};
       },
       [=](Isa isa, auto m, auto y, auto w, auto o) { poisson_gradient(isa, m, y, w, o, delta); }},
      {"gamma", spw,
       [=](float m, float y, float w) {
         return one_scalar_row(static_cast<Fn>(scalar::gamma_gradient), m, y, w, spw);
       },
       [=](float m, float y, float w) {
         const auto r = lanes::gamma_lane(m, y, w, spw);
         return GradPair{r.grad, r.hess};
       },
       [=](Isa isa, auto m, auto y, auto w, auto o) { gamma_gradient(isa, m, y, w, o, spw); }},
      {"tweedie", rho,
       [=](float m, float y, float w) {
         return one_scalar_row(static_cast<Fn>(scalar::tweedie_gradient), m, y, w, rho);
       },
       [=](float m, float y, float w) {
         const auto r = lanes::tweedie_lane(m, y, w, u, v);
         return GradPair{r.grad, r.hess};
       },
       [=](Isa isa, auto m, auto y, auto w, auto o) { tweedie_gradient(isa, m, y, w, o, rho); }},
  };
}

TEST(SimdLogLink, ScalarKernelsFollowTheirFormulas) {
  struct Case {
    const char* what;
    std::size_t kernel;  // 0 poisson (delta 0.7), 1 gamma (spw 2.5), 2 tweedie (rho 1.3)
    float m, y, w;
    float grad, hess;
  };
  const float e07 = std::exp(0.7f);
  // Worked numbers at m 0, where every exponential of m is 1. Poisson: grad 1 - 2 = -1, hess
  // e^0.7, both scaled by the weight. Gamma: a label of exactly 1 gets hess spw = 2.5, while 1.5
  // gets hess 1.5. Tweedie: hess 0.7 - 2 * (-0.3) = 1.3.
  const Case cases[] = {
      {"poisson m 0 y 2", 0, 0.0f, 2.0f, 1.0f, -1.0f, e07},
      {"poisson weight 3", 0, 0.0f, 2.0f, 3.0f, -3.0f, 3.0f * e07},
      {"poisson m 1 y 0", 0, 1.0f, 0.0f, 1.0f, std::exp(1.0f), std::exp(1.0f + 0.7f)},
      {"gamma m 0 y 2", 1, 0.0f, 2.0f, 1.0f, -1.0f, 2.0f},
      {"gamma y exactly 1 is weighted", 1, 0.0f, 1.0f, 1.0f, 0.0f, 2.5f},
      {"gamma y 1.5 is not", 1, 0.0f, 1.5f, 1.0f, -0.5f, 1.5f},
      {"tweedie m 0 y 2", 2, 0.0f, 2.0f, 1.0f, -1.0f, (2.0f - 1.3f) - 2.0f * (1.0f - 1.3f)},
  };
  const auto ks = kernels();
  for (const Case& c : cases) {
    const GradPair p = ks[c.kernel].scalar_row(c.m, c.y, c.w);
    EXPECT_FLOAT_EQ(p.grad, c.grad) << c.what;
    EXPECT_FLOAT_EQ(p.hess, c.hess) << c.what;
  }
  // The Poisson hessian with delta 0 is the plain e^m.
  const GradPair p = one_scalar_row(static_cast<Fn>(scalar::poisson_gradient), 0.5f, 1.0f, 1.0f, 0.0f);
  EXPECT_EQ(p.hess, std::exp(0.5f));
  // Tweedie at rho 1.5, m 0, y 2: grad -1, hess 1.5.
  const GradPair t = one_scalar_row(static_cast<Fn>(scalar::tweedie_gradient), 0.0f, 2.0f, 1.0f, 1.5f);
  // At rho 1.5 and m 0: grad -2 + 1 = -1 and hess -2 * (-0.5) + 0.5 = 1.5. Both are exact, so
  // EXPECT_EQ is used rather than a float tolerance.
  EXPECT_EQ(t.grad, -1.0f);
  EXPECT_EQ(t.hess, 1.5f);
}

// Rows in (-3, 3) with labels in [0, 4) where the lane formula and the
// scalar kernel differ, so the path each row took shows in its bits.
struct Rows {
  // The three vectors are aligned by row index.
  std::vector<float> m, y, w;
};

// Draws 64n candidate rows from three separately seeded streams and keeps only those whose lane
// and scalar results differ in some bit. Rows that match could not show which path a slice took.
Rows distinguishing_rows(const Kernel& k, std::size_t n, std::uint32_t seed) {
  const auto ms = uniform(64 * n, -3.0f, 3.0f, seed);
  const auto ys = uniform(64 * n, 0.0f, 4.0f, seed + 1);
  const auto ws = uniform(64 * n, 0.5f, 2.0f, seed + 2);
  Rows r;
  for (std::size_t c = 0; r.m.size() < n && c < ms.size(); ++c) {
    // Every seventh candidate gets label exactly 1, so gamma's special handling of label 1 shows
    // up among the kept rows.
    const float y = c % 7 == 0 ? 1.0f : ys[c];
    if (same_bits(k.lane_row(ms[c], y, ws[c]), k.scalar_row(ms[c], y, ws[c]))) continue;
    r.m.push_back(ms[c]);
    r.y.push_back(y);
    r.w.push_back(ws[c]);
  }
  EXPECT_EQ(r.m.size(), n) << k.name << ": too few rows where the paths differ";
  return r;
}

// The block rule, as these cases pin it down: a slice under 16 rows is all scalar. Otherwise, each
// full block of four rows goes through the lane formula only if all four margins pass the range
// test; else all four go to the scalar kernel. Rows after the last full block are scalar.
TEST(SimdLogLink, BlockRuleRoutesRowsByBlockAndRangeTest) {
  struct Case {
    const char* what;
    std::size_t kernel;  // as above; 3 means every kernel
    std::size_t n;
    std::vector<std::pair<std::size_t, float>> set;
    std::vector<std::size_t> scalar_rows;
  };
  const std::vector<std::size_t> all15 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // Poisson tests m + delta, so 79.5 gives 80.2, which is outside, and -80 gives -79.3, which is
  // inside. Gamma tests m itself. In the 32-row case, the NaN in row 21 sends only block 20..23 to
  // the scalar kernel.
  const Case cases[] = {
      {"15 rows: all scalar", 3, 15, {}, all15},
      {"16 rows: four blocks", 3, 16, {}, {}},
      {"18 rows: four blocks and two scalar rows", 3, 18, {}, {16, 17}},
      {"NaN in row 5 sends rows 4 to 7", 3, 18, {{5, NaN}}, {4, 5, 6, 7, 16, 17}},
      {"infinity in the last block", 3, 16, {{15, -INF}}, {12, 13, 14, 15}},
      {"poisson: m 100", 0, 16, {{2, 100.0f}}, {0, 1, 2, 3}},
      {"poisson: m 79.5 with delta 0.7 leaves the range", 0, 16, {{9, 79.5f}}, {8, 9, 10, 11}},
      {"poisson: m -80 and m + delta inside", 0, 16, {{9, -80.0f}}, {}},
      {"gamma: -80 inside, 80.00001 outside", 1, 16, {{0, -80.0f}, {13, 80.00001f}}, {12, 13, 14, 15}},
      // rho 1.3: v = 0.7, u = -0.3; |0.7 m| <= 80 up to m = 114.28.
      {"tweedie: m 110 passes through the products", 2, 16, {{4, 110.0f}}, {}},
      {"tweedie: m 115 leaves the range", 2, 16, {{4, 115.0f}}, {4, 5, 6, 7}},
      {"eight rows with one failing half", 3, 32, {{21, NaN}}, {20, 21, 22, 23}},
  };
  const auto ks = kernels();
  for (Isa isa : available_isas()) {
    for (std::size_t ki = 0; ki < ks.size(); ++ki) {
      const Kernel& k = ks[ki];
      for (const Case& c : cases) {
        if (c.kernel != 3 && c.kernel != ki) continue;
        // The seed depends only on the kernel, so each kernel sees the same rows for every case
        // and every instruction set.
        Rows r = distinguishing_rows(k, c.n, 11 + static_cast<std::uint32_t>(ki));
        // Overwritten rows may no longer differ between paths; the expected values are still
        // computed from the values actually passed.
        for (auto [i, v] : c.set) r.m[i] = v;
        for (bool weighted : {false, true}) {
          std::vector<GradPair> out(c.n);
          // The unweighted call passes nullopt and is expected to match weight 1.
          k.slice(isa, r.m, r.y, weighted ? OptWeights(r.w) : std::nullopt, out);
          for (std::size_t i = 0; i < c.n; ++i) {
            const bool scalar_row = std::find(c.scalar_rows.begin(), c.scalar_rows.end(), i) != c.scalar_rows.end();
            const float w = weighted ? r.w[i] : 1.0f;
            const GradPair expected = scalar_row ? k.scalar_row(r.m[i], r.y[i], w) : k.lane_row(r.m[i], r.y[i], w);
            EXPECT_TRUE(same_bits(out[i], expected))
                << k.name << ", " << c.what << ", row " << i << (weighted ? " weighted" : "");
          }
        }
      }
    }
  }
}

TEST(SimdLogLink, VectorPathsEqualTheLaneEmulationOnRandomInputs) {
  // Every path against a plain emulation of the block rule built from the
  // one-row lane and scalar forms, on inputs with NaN, the +-80 edges and
  // slices of 15, 16 and 18 rows among others.
  const auto ks = kernels();
  std::mt19937 gen(5);
  for (std::size_t ki = 0; ki < ks.size(); ++ki) {
    const Kernel& k = ks[ki];
    // These constants must stay equal to those in kernels(), or the range test and the formulas
    // would disagree.
    const float delta = 0.7f, u = 1.0f - 1.3f, v = 2.0f - 1.3f;
    // Chooses the range test by kernel index, following the order of kernels().
    auto in_range = [&](float m) {
      if (ki == 0) return lanes::poisson_in_range(m, delta);
      if (ki == 1) return lanes::gamma_in_range(m);
      return lanes::tweedie_in_range(m, u, v);
    };
    for (std::size_t n : {15u, 16u, 18u, 31u, 64u, 1001u, 4099u}) {
      // Margins reach ±95, so many rows fail the range test. Weights in [-1, 3] include negative
      // and zero values.
      auto m = uniform(n, -95.0f, 95.0f, static_cast<std::uint32_t>(n));
      auto y = uniform(n, 0.0f, 5.0f, static_cast<std::uint32_t>(n + 1));
      auto w = uniform(n, -1.0f, 3.0f, static_cast<std::uint32_t>(n + 2));
      for (std::size_t i = 0; i < n; ++i) {
        // Cases 0 to 6 each take one draw in twelve and plant NaN, exact labels, NaN weights, or
        // margins at and just past ±80. The other five twelfths shrink the margin into about
        // ±4.75.
        switch (gen() % 12) {
          case 0: m[i] = NaN; break;
          case 1: y[i] = 1.0f; break;
          case 2: y[i] = 0.0f; break;
          case 3: w[i] = NaN; break;
          case 4: m[i] = gen() % 2 ? 80.0f : -80.0f; break;
          case 5: m[i] = gen() % 2 ? 80.00001f : -80.00001f; break;
          case 6: m[i] = gen() % 2 ? 79.5f : -0.0f; break;
          default: m[i] *= 0.05f; break;  // mostly blocks in range
        }
      }
      for (bool weighted : {false, true}) {
        std::vector<GradPair> expected(n);
        // The number of rows covered by blocks: 0 under 16 rows, otherwise n rounded down to a
        // multiple of 4. For example, 18 gives 16, 31 gives 28 and 4099 gives 4096.
        const std::size_t full = n >= 16 ? n - n % 4 : 0;
        for (std::size_t b = 0; b < full; b += 4) {
          bool pass = true;
          for (std::size_t l = 0; l < 4; ++l) pass = pass && in_range(m[b + l]);
          for (std::size_t l = 0; l < 4; ++l) {
            const std::size_t i = b + l;
            const float wi = weighted ? w[i] : 1.0f;
            expected[i] = pass ? k.lane_row(m[i], y[i], wi) : k.scalar_row(m[i], y[i], wi);
          }
        }
        // The tail after the last full block always uses the scalar kernel.
        for (std::size_t i = full; i < n; ++i) {
          expected[i] = k.scalar_row(m[i], y[i], weighted ? w[i] : 1.0f);
        }
        for (Isa isa : available_isas()) {
          std::vector<GradPair> out(n);
          k.slice(isa, m, y, weighted ? OptWeights(w) : std::nullopt, out);
          EXPECT_TRUE(same_bits(out, expected))
              << k.name << " n " << n << (weighted ? " weighted" : "") << " isa " << static_cast<int>(isa);
        }
      }
    }
  }
}

TEST(SimdLogLink, LanesStayWithinAFewUlpOfTheScalarKernels) {
  // Labels 0 avoid cancellation in the gradients; margins within the
  // range where every exponential is normal.
  const std::size_t n = 4096;
  // Margins stay within ±50, and labels are all 0.
  const auto m = uniform(n, -50.0f, 50.0f, 21);
  const std::vector<float> y(n, 0.0f);
  for (const Kernel& k : kernels()) {
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const GradPair a = k.lane_row(m[i], y[i], 1.0f);
      const GradPair b = k.scalar_row(m[i], y[i], 1.0f);
      // Exact zeros in the scalar result are left out of the ulp distance.
      if (b.grad != 0.0f) worst = std::max(worst, ulps(a.grad, b.grad));
      if (b.hess != 0.0f) worst = std::max(worst, ulps(a.hess, b.hess));
    }
    EXPECT_LE(worst, 6) << k.name;
  }
}

}  // namespace
}  // namespace velmarind::simd
