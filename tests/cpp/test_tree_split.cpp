// Split scoring and the numeric split search: hand-computed gains and
// weights, the comparison rule of best splits, the candidate order and
// ties, the fast scans against the plain definition on many random
// histograms, and the per-thread scratch under nested parallel work.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "parallel/parallel.h"
#include "rng/rng.h"
#include "test_tree_support.h"
#include "tree/builder/best_split.h"
#include "tree/builder/split.h"

namespace velmarind::tree::builder {
namespace {

using namespace velmarind::tree::testing;

// Infinite bounds leave a weight unclamped, and INF in both gradient and hessian gives -INF/INF, a
// NaN weight.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();
// max_delta_step 0.7 as the configuration holds it (rounded to f32).
constexpr double STEP07 = 0.699999988079071;

// Only these four fields are set; the rest keep BuilderConfig's defaults. alpha, max_delta_step
// and min_child_weight default to 0 here, which the cases treat as switched off.
BuilderConfig config(double lambda, double alpha = 0.0, double mds = 0.0, double mcw = 0.0) {
  BuilderConfig c;
  c.lambda = lambda;
  c.alpha = alpha;
  c.max_delta_step = mds;
  c.min_child_weight = mcw;
  return c;
}

// The scorer stores a pointer to the config, so every config passed in must outlive the scorer.
// The defaults give an unbounded weight range, no monotone constraint (0) and a parent gain of 0.
SplitScorer scorer_of(const BuilderConfig& c, float parent_gain = 0.0f, std::int8_t monotone = 0,
                      double lower = -INF, double upper = INF) {
  return SplitScorer{&c, lower, upper, parent_gain, monotone};
}

::testing::AssertionResult same_scan(const NumericScan& a, const NumericScan& b) {
  auto fail = [] { return ::testing::AssertionFailure(); };
  // Kinds are compared first. For any kind but Best only the kind is compared, since the other
  // fields carry no result.
  if (a.kind != b.kind) return fail() << "kinds " << int(a.kind) << " and " << int(b.kind);
  if (a.kind != NumericScan::Kind::Best) return ::testing::AssertionSuccess();
  // The loss changes are compared by bits, so a sign of zero or a NaN payload that differs counts
  // as a mismatch.
  if (bits(a.loss_chg) != bits(b.loss_chg)) return fail() << "loss changes " << a.loss_chg << " and " << b.loss_chg;
  if (a.threshold != b.threshold) {
    return fail() << "thresholds " << int(a.threshold.kind) << ":" << a.threshold.bin << " and "
                  << int(b.threshold.kind) << ":" << b.threshold.bin;
  }
  if (a.default_left != b.default_left) return fail() << "default directions differ";
  if (!same_bits({a.left, a.right}, {b.left, b.right})) return fail() << "sums differ";
  return ::testing::AssertionSuccess();
}

// The scan by the plain definition, by the general path and by the entry
// that picks the filtered path where it applies, which must all agree.
::testing::AssertionResult scans_agree(const std::vector<GradStats>& hist, std::size_t offset, bool no_missing,
                                       const SplitScorer& s, const GradStats& node, NumericScan* out = nullptr) {
  // The reference result is the one copied to `out`, so callers check kinds and thresholds against
  // the plain definition.
  const NumericScan reference = scan_reference(hist, offset, no_missing, s, node);
  const NumericScan batched = scan_batched(hist, offset, no_missing, s, node);
  ScanScratch scratch;
  // Each call gets a fresh scratch, so leftovers from another scan cannot mask a disagreement.
  const NumericScan fast = NumericInput{hist, s, offset, node, no_missing}.scan(scratch);
  if (out) *out = reference;
  // The general path is checked before the filtered one. The suffix names the path that disagreed.
  if (auto r = same_scan(batched, reference); !r) return r << " (general scan)";
  if (auto r = same_scan(fast, reference); !r) return r << " (filtered scan)";
  return ::testing::AssertionSuccess();
}

TEST(TreeSplit, LeafWeights) {
  const BuilderConfig plain = config(1.0);
  const BuilderConfig l1 = config(1.0, 0.5);
  const BuilderConfig step = config(1.0, 0.0, STEP07);
  const struct {
    const char* what;
    const BuilderConfig& c;
    double g, h, lower, upper;
    float expected;
  } cases[] = {
      {"plain", plain, -3.0, 1.0, -INF, INF, 1.5f},
      {"L1 inside the threshold", l1, 0.4, 1.0, -INF, INF, -0.0f},
      {"L1 inside the threshold, negative", l1, -0.4, 1.0, -INF, INF, -0.0f},
      {"NaN gradient: no L1 step", plain, QNAN, 1.0, -INF, INF, -0.0f},
      {"f32 rounding", plain, -1.0, 2.0, -INF, INF, 0.333333343f},
      {"L1 shrinks", l1, 2.0, 1.0, -INF, INF, -0.75f},
      {"step limit", step, 3.0, 0.0, -INF, INF, static_cast<float>(-STEP07)},
      {"step limit 0 never limits", plain, -1000.0, 0.0, -INF, INF, 1000.0f},
      {"upper bound", plain, -0.6, 1.0, 0.0, 0.25, 0.25f},
      {"lower bound", plain, 2.0, 1.0, 0.0, 0.25, 0.0f},
      {"bounds rounded to f32", plain, -0.1, 1.0, 0.1, 1.0, 0.1f},
  };
  for (const auto& c : cases) {
    // Comparing bits rather than values is what tells -0.0f apart from 0.0f in the L1 and NaN
    // cases.
    EXPECT_EQ(bits(leaf_weight(c.c, c.g, c.h, c.lower, c.upper)), bits(c.expected)) << c.what;
  }
  // INF/INF gives a NaN weight, and the bounds [0, 1] do not clamp it into range.
  EXPECT_TRUE(std::isnan(leaf_weight(plain, INF, INF, 0.0, 1.0)));  // a NaN weight stays NaN
  // The node gain: weight 0.5 (or 0.25 bounded), G = -3, H = 5, lambda 1.
  EXPECT_EQ(node_gain(plain, {-3.0, 5.0}, -INF, INF), 1.5f);
  // Gain is -(2*G*w + (H+lambda)*w^2). The weight 3/6 = 0.5 is clamped to 0.25, so the gain is
  // -(-1.5 + 6*0.0625) = 1.125.
  EXPECT_EQ(node_gain(plain, {-3.0, 5.0}, 0.0, 0.25), 1.125f);
  // With a hessian sum of 0 the formula would give w = 3 and gain 9. The expected 0 shows that
  // such a node scores no gain.
  EXPECT_EQ(node_gain(plain, {-3.0, 0.0}, -INF, INF), 0.0f);
}

TEST(TreeSplit, LossChange) {
  const BuilderConfig plain = config(1.0);
  const BuilderConfig l1 = config(1.0, 0.5);
  // min_child_weight 1: a child hessian of exactly 1 is admissible, while 0.999 is not.
  const BuilderConfig weighted = config(1.0, 0.0, 0.0, 1.0);
  const struct {
    const char* what;
    SplitScorer s;
    double gl, hl, gr, hr;
    std::optional<ScoredSplit> expected;
  } cases[] = {
      // termL = -6 * 1.5 + 2 * 2.25 = -4.5, termR = -0.5: 4.5 + 0.5 - 1.5.
      {"plain", scorer_of(plain, 1.5f), -3.0, 1.0, 1.0, 1.0, ScoredSplit{3.5f, 1.5f, -0.5f}},
      // Left weight 0 and term 0; right weight -0.75 and term
      // 0.75 + (4 * -0.75 + 2 * 0.5625) = -1.125.
      {"L1", scorer_of(l1), 0.4, 1.0, 2.0, 1.0, ScoredSplit{1.125f, 0.0f, -0.75f}},
      {"a negative loss change is returned", scorer_of(plain, 10.0f), -3.0, 1.0, 1.0, 1.0,
       ScoredSplit{-5.0f, 1.5f, -0.5f}},
      {"left hessian 0", scorer_of(plain), -3.0, 0.0, 1.0, 1.0, std::nullopt},
      {"right hessian 0", scorer_of(plain), -3.0, 1.0, 1.0, 0.0, std::nullopt},
      {"left hessian at min_child_weight", scorer_of(weighted, 1.5f), -3.0, 1.0, 1.0, 1.0,
       ScoredSplit{3.5f, 1.5f, -0.5f}},
      {"right hessian below min_child_weight", scorer_of(weighted), -3.0, 1.0, 1.0, 0.999, std::nullopt},
      {"NaN hessian", scorer_of(plain), -3.0, QNAN, 1.0, 1.0, std::nullopt},
      {"increasing, equal weights", scorer_of(plain, 0.0f, 1), -1.0, 1.0, -1.0, 1.0, ScoredSplit{1.0f, 0.5f, 0.5f}},
      {"increasing, left above right", scorer_of(plain, 1.5f, 1), -3.0, 1.0, 1.0, 1.0, std::nullopt},
      {"decreasing, left above right", scorer_of(plain, 1.5f, -1), -3.0, 1.0, 1.0, 1.0,
       ScoredSplit{3.5f, 1.5f, -0.5f}},
      {"decreasing, left below right", scorer_of(plain, 1.5f, -1), 1.0, 1.0, -3.0, 1.0, std::nullopt},
      {"increasing, NaN weight", scorer_of(plain, 0.0f, 1), INF, INF, -1.0, 1.0, std::nullopt},
      {"decreasing, NaN weight", scorer_of(plain, 0.0f, -1), -1.0, 1.0, INF, INF, std::nullopt},
      // Bounds [0, 0.25]: weights 0.25 and 0; termL = -6 * 0.25 + 2 * 0.0625.
      {"bounded", scorer_of(plain, 0.0f, 0, 0.0, 0.25), -3.0, 1.0, 1.0, 1.0, ScoredSplit{1.375f, 0.25f, 0.0f}},
  };
  for (const auto& c : cases) {
    // An empty optional means the candidate is inadmissible: a child hessian that is zero, NaN or
    // below min_child_weight, or child weights that break the monotone direction.
    const auto got = c.s.loss_chg(c.gl, c.hl, c.gr, c.hr);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    // The loss change is checked by bits. Each weight is checked by value against its f32
    // expectation.
    EXPECT_EQ(bits(got->loss_chg), bits(c.expected->loss_chg)) << c.what << ": " << got->loss_chg;
    EXPECT_EQ(got->left_weight, c.expected->left_weight) << c.what;
    EXPECT_EQ(got->right_weight, c.expected->right_weight) << c.what;
  }
}

// The side terms take the weights rounded to f32 (1/3 and -2/5 here), in
// every scan path.
TEST(TreeSplit, SideTermsUseF32Weights) {
  const BuilderConfig c = config(1.0);
  // volatile forces each value to be stored as a float, so the expectation is built from
  // f32-rounded weights and terms rather than wider intermediates.
  volatile float wl = static_cast<float>(1.0 / 3.0);
  volatile float wr = static_cast<float>(-2.0 / 5.0);
  const double l = wl;
  const double r = wr;
  // The left term is 2*G*w + (H+lambda)*w^2 with G = -1 and H + lambda = 3; the right term uses G
  // = 2 and H + lambda = 5.
  volatile float tl = static_cast<float>(-2.0 * l + 3.0 * static_cast<double>(wl * wl));
  volatile float tr = static_cast<float>(4.0 * r + 5.0 * static_cast<double>(wr * wr));
  // With parent gain 0, the loss change is minus the sum of the two side terms.
  const float expected = -tr - tl;
  const auto got = scorer_of(c).loss_chg(-1.0, 2.0, 2.0, 4.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(bits(got->loss_chg), bits(expected));
  EXPECT_EQ(got->left_weight, wl);
  EXPECT_EQ(got->right_weight, wr);
  // The rounded result must differ from the exact-weight value 1/3 + 4/5, otherwise the test could
  // not tell the two computations apart.
  EXPECT_NE(bits(expected), bits(static_cast<float>(1.0 / 3.0 + 4.0 / 5.0)));
  NumericScan scan;
  // The node (1, 6) equals the histogram total, so no rows are missing. The only admissible
  // forward candidate, after bin 0, has exactly these sums.
  EXPECT_TRUE(scans_agree({{-1.0, 2.0}, {2.0, 4.0}}, 0, false, scorer_of(c), {1.0, 6.0}, &scan));
  EXPECT_EQ(bits(scan.loss_chg), bits(expected));
}

TEST(TreeSplit, BestSplitComparisonRule) {
  BestSplit best;
  // Only the f32 value of the stored loss change takes part in the comparison, so this counts as
  // 1.0.
  best.loss_chg = 1.0000000001;  // compared as 1.0f
  best.feature = 3;
  const struct {
    float loss;
    std::uint32_t feature;
    bool accepted;
  } cases[] = {
      {1.0f, 2, true},                     // a lower feature wins a tie
      {0.5f, 2, false}, {1.0f, 3, false},  // the same or a higher feature must be strictly better
      {1.0f, 4, false}, {1.5f, 4, true},  {std::nanf(""), 2, true}, {std::nanf(""), 3, false},
  };
  // Rule shown by the cases: a lower feature wins ties, while the same or a higher feature needs a
  // strictly larger loss. A NaN loss is accepted only from a lower feature.
  for (const auto& c : cases) {
    EXPECT_EQ(best.accepts(c.loss, c.feature), c.accepted) << c.loss << " on feature " << c.feature;
  }
  // No-split value, and the numeric offer taking the whole candidate.
  BestSplit b;
  // These fields are set so the test can check that a numeric offer overwrites them.
  b.rule = std::vector<std::uint32_t>{1, 2};
  b.right_first = true;
  b.feature = 5;
  // Infinite loss changes of either sign are refused, and the fields stay untouched.
  EXPECT_FALSE(
      b.offer_numeric(SplitThreshold::of_bin(4), std::numeric_limits<float>::infinity(), 0, 0, {}, {}, 1, false));
  EXPECT_FALSE(
      b.offer_numeric(SplitThreshold::of_bin(4), -std::numeric_limits<float>::infinity(), 0, 0, {}, {}, 1, false));
  // Loss 0 ties the default loss change of 0, and feature 1 is below 5, so the offer wins. The
  // arguments are threshold, loss, both weights, both child sums, feature and default direction.
  ASSERT_TRUE(b.offer_numeric(SplitThreshold::of_bin(4), 0.0f, 0.5f, -0.25f, {1, 2}, {3, 4}, 1, false));
  EXPECT_EQ(*b.threshold(), SplitThreshold::of_bin(4));
  // A numeric offer clears the category rule and resets right_first.
  EXPECT_EQ(b.categories(), nullptr);
  EXPECT_FALSE(b.right_first);
  EXPECT_EQ(b.feature, 1u);
  EXPECT_EQ(b.left_weight, 0.5);
  EXPECT_EQ(b.right, (GradStats{3, 4}));
  // A default BestSplit means no split: a missing-only threshold, default left and loss change 0.
  const BestSplit none;
  EXPECT_EQ(*none.threshold(), SplitThreshold::missing_only());
  EXPECT_TRUE(none.default_left);
  EXPECT_EQ(none.loss_chg, 0.0);
}

// The candidate order, ties and the backward sweep, for every scan path.
TEST(TreeSplit, CandidatesAndTies) {
  const BuilderConfig c = config(1.0);
  const SplitScorer s = scorer_of(c);
  using K = NumericScan::Kind;
  // Each of the two bins holds (-1, 1). With node (0, 4) the missing rows are (2, 2).
  const std::vector<GradStats> two = {{-1.0, 1.0}, {-1.0, 1.0}};
  // Bins 4..7 empty: the best candidates 3 to 7 score the same.
  const std::vector<GradStats> flat = {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}, {0, 0}, {0, 0},
                                       {0, 0},  {0, 0},  {1, 1},  {1, 1},  {1, 1}, {1, 1}};
  // flat_total equals the node, so the flat case has no missing rows.
  GradStats flat_total;
  for (const auto& b : flat) flat_total += b;
  const struct {
    const char* what;
    std::vector<GradStats> hist;
    bool no_missing;
    SplitScorer s;
    GradStats node;
    K kind;
    // Result bins are global: the scans use offset 10, so local bin 3 is reported as 13.
    std::size_t bin;  // global bin of the result, or 99 for missing-only
    bool default_left;
  } cases[] = {
      {"no rows missing: the last forward candidate is rejected", two, false, s, {-2.0, 2.0}, K::Best, 10, false},
      // Missing rows (+2, 2) alone on either side score the same: the
      // forward candidate wins the tie.
      {"missing rows alone, tie", two, false, s, {0.0, 4.0}, K::Best, 11, false},
      // Increasing: only the mirrored candidate keeps left <= right.
      {"missing rows alone, increasing", two, false, scorer_of(c, 0.0f, 1), {0.0, 4.0}, K::Best, 99, true},
      {"no_missing suppresses the backward sweep",
       two,
       true,
       scorer_of(c, 0.0f, 1),
       {0.0, 4.0},
       K::NoSplit,
       0,
       false},
      {"equal candidates: the first", flat, false, s, flat_total, K::Best, 13, false},
      {"no bins", {}, false, s, {1.0, 1.0}, K::NoSplit, 0, false},
      {"one bin holding every row", {{1.0, 2.0}}, false, s, {1.0, 2.0}, K::NoSplit, 0, false},
      {"one bin, missing rows", {{1.0, 2.0}}, false, s, {-1.0, 3.0}, K::Best, 10, false},
      // The only admissible candidate's loss change is +inf.
      {"infinite loss change", {{-4e19, 3.0}, {0.0, 1.0}}, false, s, {-4e19, 4.0}, K::NoSplit, 0, false},
      {"NaN gradient", {{1.0, 1.0}, {QNAN, 1.0}, {1.0, 1.0}}, false, s, {QNAN, 3.0}, K::Unordered, 0, false},
  };
  // Every case runs through all three paths at offset 10. The kind and threshold are then checked
  // against the reference result.
  for (const auto& cs : cases) {
    NumericScan r;
    EXPECT_TRUE(scans_agree(cs.hist, 10, cs.no_missing, cs.s, cs.node, &r)) << cs.what;
    EXPECT_EQ(r.kind, cs.kind) << cs.what;
    // Thresholds and default directions exist only for a Best result.
    if (r.kind != K::Best) continue;
    const SplitThreshold t = cs.bin == 99 ? SplitThreshold::missing_only() : SplitThreshold::of_bin(cs.bin);
    EXPECT_EQ(r.threshold, t) << cs.what << ": bin " << r.threshold.bin;
    EXPECT_EQ(r.default_left, cs.default_left) << cs.what;
  }
  // The sums of a backward candidate: missing rows left.
  NumericScan r;
  // With the increasing constraint only the backward candidate is admissible. It puts the missing
  // rows (2, 2) on the left, whose weight -2/3 stays below the right weight 2/3.
  ASSERT_TRUE(scans_agree(two, 0, false, scorer_of(c, 0.0f, 1), {0.0, 4.0}, &r));
  EXPECT_EQ(r.left, (GradStats{2.0, 2.0}));
  EXPECT_EQ(r.right, (GradStats{-2.0, 2.0}));
}

// The fast path needs at most 256 bins, no alpha, no max_delta_step, no monotone constraint and
// infinite bounds. It also needs lambda + min_child_weight of at least 0.001 and a finite parent
// gain.
TEST(TreeSplit, FastScanConditions) {
  const BuilderConfig plain = config(1.0);
  const BuilderConfig l1 = config(1.0, 0.1);
  const BuilderConfig step = config(1.0, 0.0, STEP07);
  const BuilderConfig tiny = config(0.0005, 0.0, 0.0, 0.0004);
  const BuilderConfig enough = config(0.0005, 0.0, 0.0, 0.0005);
  const struct {
    const char* what;
    SplitScorer s;
    std::size_t bins;
    bool fast;
  } cases[] = {
      {"256 bins", scorer_of(plain), 256, true},
      {"257 bins", scorer_of(plain), 257, false},
      {"alpha", scorer_of(l1), 8, false},
      {"max_delta_step", scorer_of(step), 8, false},
      {"monotone", scorer_of(plain, 0.0f, -1), 8, false},
      {"a finite lower bound", scorer_of(plain, 0.0f, 0, -5.0, INF), 8, false},
      {"a finite upper bound", scorer_of(plain, 0.0f, 0, -INF, 1e300), 8, false},
      {"lambda + min_child_weight below 0.001", scorer_of(tiny), 8, false},
      {"lambda + min_child_weight at 0.001", scorer_of(enough), 8, true},
      {"infinite node gain", scorer_of(plain, std::numeric_limits<float>::infinity()), 8, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qualifies_for_fast_scan(c.s, c.bins), c.fast) << c.what;
}

TEST(TreeSplit, PrefixSumsAndHessianRange) {
  rng::Rng r(3);
  std::vector<GradStats> a(37);
  std::vector<GradStats> b(100);
  // Hessians are drawn from [-0.2, 2.8), so some are negative and the hess_nonnegative flag is
  // exercised.
  for (auto* h : {&a, &b}) {
    for (auto& s : *h) s = {r.next_f64() - 0.5, r.next_f64() * 3.0 - 0.2};
  }
  ScanScratch sa;
  ScanScratch sb;
  ScanScratch one;
  // Both size orders (37 with 100, and 100 with 37) are tried, so the paired pass is checked
  // whichever input is longer.
  for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // The paired pass must give bit-identical sums and flags to two separate prefix_sums calls.
    const auto [pa, pb] = prefix_sums_pair(*x, sa, *y, sb);
    const auto alone = prefix_sums(*x, one);
    EXPECT_EQ(bits(pa.total.sum_grad), bits(alone.total.sum_grad));
    EXPECT_EQ(pa.hess_nonnegative, alone.hess_nonnegative);
    for (std::size_t i = 0; i < x->size(); ++i)
      ASSERT_EQ(bits(sa.sums[i].sum_hess), bits(one.sums[i].sum_hess)) << i;
    // This overwrites `one`, which is why the first histogram's sums were compared before this
    // call.
    const auto other = prefix_sums(*y, one);
    EXPECT_EQ(bits(pb.total.sum_hess), bits(other.total.sum_hess));
    for (std::size_t i = 0; i < y->size(); ++i)
      ASSERT_EQ(bits(sb.sums[i].sum_grad), bits(one.sums[i].sum_grad)) << i;
  }
  a[5].sum_hess = -0.125;
  EXPECT_FALSE(prefix_sums(a, one).hess_nonnegative);
  // A zero hessian still counts as nonnegative.
  EXPECT_TRUE(prefix_sums(std::vector<GradStats>{{1, 0.0}, {-1, 2.0}}, one).hess_nonnegative);
  const std::vector<GradStats> mixed = {{0, QNAN}, {0, 2.0}, {0, -1.0}, {0, QNAN}};
  // NaN hessians are skipped, so only -1 and 2 form the range.
  EXPECT_EQ(min_max_hess(mixed), (std::pair{-1.0, 2.0}));
  // An empty histogram returns the identities of min and max.
  EXPECT_EQ(min_max_hess({}), (std::pair{INF, -INF}));
}

// A random histogram of `n` bins whose sums often tie or nearly tie.
struct RandomCase {
  std::vector<GradStats> hist;
  GradStats node;
  bool no_missing = false;
};

// A random histogram, built for the scans to disagree on if any of them mishandles ties, rounding,
// extreme scales, NaN or negative hessians.
RandomCase random_case(rng::Rng& r, std::size_t n) {
  RandomCase c;
  c.hist.resize(n);
  // The scale is 2^(20k - 90) for k from 0 to 10, spanning 2^-90 to 2^110.
  const double scale = std::ldexp(1.0, static_cast<int>(r.below(11)) * 20 - 90);
  // Small integer multiples of one scale add exactly, so candidates tie exactly instead of only
  // nearly.
  const bool integral = r.below(2) == 0;
  for (auto& b : c.hist) {
    // About one bin in six stays at zero, leaving runs of equal candidates.
    if (r.below(6) == 0) continue;  // an empty bin
    if (integral) {
      // Gradients come from {-3..3} times the scale, and hessians from {0..3} times the scale.
      b = {(static_cast<double>(r.below(7)) - 3.0) * scale, static_cast<double>(r.below(4)) * scale};
    } else {
      b = {(r.next_f64() - 0.5) * scale, r.next_f64() * scale};
    }
  }
  switch (r.below(4)) {
    case 0:  // a palindrome: mirrored candidates tie exactly
      // The first half is copied mirrored onto the second, so forward and backward candidates tie.
      for (std::size_t i = 0; i < n / 2; ++i) c.hist[n - 1 - i] = c.hist[i];
      break;
    case 1:  // a palindrome off by one unit in the last place
      for (std::size_t i = 0; i < n / 2; ++i) c.hist[n - 1 - i] = c.hist[i];
      // Bin 0's gradient is moved up by one ulp, so the mirrored tie becomes a near-tie.
      if (n > 0) c.hist[0].sum_grad = std::nextafter(c.hist[0].sum_grad, INF);
      break;
    default: break;
  }
  // About one case in 50 gets a negative hessian, and about one in 80 a NaN gradient.
  if (r.below(50) == 0 && n > 0) c.hist[r.below(n)].sum_hess = -scale;  // a negative hessian
  if (r.below(80) == 0 && n > 0) c.hist[r.below(n)].sum_grad = QNAN;
  for (const auto& b : c.hist) c.node += b;
  // Half the time the node also holds extra mass beyond the bins, which stands for missing rows.
  if (r.below(2) == 0) c.node += GradStats{(r.next_f64() - 0.5) * scale, r.next_f64() * scale};
  c.no_missing = r.below(5) == 0;
  return c;
}

// The three scan paths agree on many random histograms under many
// configurations, near-ties included; the filtered path decides most of the
// cases it is offered.
TEST(TreeSplit, ScansAgreeOnRandomHistograms) {
  // The sizes straddle powers of two and the 256-bin limit of the fast path.
  const std::size_t sizes[] = {0, 1, 2, 3, 5, 15, 16, 17, 33, 63, 64, 65, 100, 128, 200, 255, 256, 257, 300};
  // The configs cover plain, min_child_weight, tiny and zero lambda, L1 (including an alpha of
  // -0.0) and max_delta_step.
  const BuilderConfig configs[] = {config(1.0),
                                   config(1.0, 0.0, 0.0, 1.0),
                                   config(0.0005, 0.0, 0.0, 0.0),
                                   config(10.0, 0.0, 0.0, 0.5),
                                   config(0.0, 0.0, 0.0, 0.001),
                                   config(1.0, 0.5),
                                   config(1.0, 0.0, STEP07),
                                   config(0.0, 0.0, 0.0, 0.0),
                                   config(1.0, -0.0, 0.0, 1.0)};
  rng::Rng r(2024);
  std::size_t offered = 0;
  std::size_t decided = 0;
  std::size_t best = 0;
  // The run covers 150 rounds × 19 sizes × 9 configs × 3 variants, all drawn from one seeded
  // stream, so failures reproduce.
  for (int round = 0; round < 150; ++round) {
    for (std::size_t n : sizes) {
      const RandomCase rc = random_case(r, n);
      for (const BuilderConfig& c : configs) {
        for (int variant = 0; variant < 3; ++variant) {
          SplitScorer s = scorer_of(c);
          s.parent_gain = node_gain(c, rc.node, -INF, INF);
          // Variant 1 adds a random monotone direction. Variant 2 adds symmetric bounds of ±0.5,
          // ±1 or ±2.
          if (variant == 1) s.monotone = static_cast<std::int8_t>(r.below(2) == 0 ? 1 : -1);
          if (variant == 2) {
            s.lower = -0.5 * std::ldexp(1.0, static_cast<int>(r.below(3)));
            s.upper = -s.lower;
          }
          NumericScan result;
          ASSERT_TRUE(scans_agree(rc.hist, 7, rc.no_missing, s, rc.node, &result))
              << "round " << round << ", " << n << " bins, lambda " << c.lambda << ", variant " << variant;
          best += result.kind == NumericScan::Kind::Best;
          // Only scorers that qualify count toward the filtered path's decision rate; per
          // FastScanConditions, the monotone and bounded variants never qualify.
          if (qualifies_for_fast_scan(s, n)) {
            ++offered;
            ScanScratch scratch;
            const auto forward = prefix_sums(rc.hist, scratch);
            // A returned value counts as a case the filtered pass decided by itself.
            decided += scan_filtered_rest(rc.hist, 7, rc.no_missing, s, scratch, forward, rc.node).has_value();
          }
        }
      }
    }
  }
  EXPECT_GT(best, 10000u);
  EXPECT_GT(offered, 5000u);
  // The thresholds guard against the test passing trivially with few splits or few filtered
  // decisions.
  EXPECT_GT(decided, offered * 9 / 10) << "the filtered scan rarely decides";
}

// The filter keeps a candidate whose approximate gain falls just short of
// the largest one when its exact loss change is the best.
TEST(TreeSplit, FilterKeepsExactWinnerBehindApproximateLeader) {
  const BuilderConfig c = config(1.0);
  rng::Rng r(55);
  std::size_t close_calls = 0;
  for (int round = 0; round < 4000; ++round) {
    // Two candidates whose gains differ in the last bits only.
    const double g = std::ldexp(1.0 + r.next_f64(), static_cast<int>(r.below(20)) - 10);
    const double h = 1.0 + r.next_f64();
    const double eps = std::ldexp(g, -20 - static_cast<int>(r.below(10)));
    // No rows are missing (no_missing is true). The empty bin adds a candidate that ties its
    // neighbour.
    const std::vector<GradStats> hist = {{-g, h}, {0.0, 0.0}, {g + eps, h}, {-(g + 2.0 * eps), h}};
    GradStats node;
    for (const auto& b : hist) node += b;
    const SplitScorer s = scorer_of(c, node_gain(c, node, -INF, INF));
    NumericScan res;
    ASSERT_TRUE(scans_agree(hist, 0, true, s, node, &res)) << "round " << round;
    close_calls += res.kind == NumericScan::Kind::Best;
  }
  // Most rounds must end in a split, so the near-tie comparison is really exercised.
  EXPECT_GT(close_calls, 3000u);
}

// The first lease on a thread holds that thread's pair. A lease nested inside it gets fresh,
// distinct buffers. Once the outer lease ends, the next lease receives the same pair again.
TEST(TreeSplit, ScratchLeaseNestsOnOneThread) {
  ScanScratch* held = nullptr;
  {
    ScratchLease outer;
    EXPECT_TRUE(outer.holds_thread_pair());
    held = &outer.first();
    EXPECT_NE(&outer.first(), &outer.second());
    ScratchLease inner;
    EXPECT_FALSE(inner.holds_thread_pair());
    EXPECT_NE(&inner.first(), held);
    EXPECT_NE(&inner.second(), &outer.second());
  }
  ScratchLease again;
  EXPECT_TRUE(again.holds_thread_pair());
  EXPECT_EQ(&again.first(), held);
}

// Node evaluations nested in each other's parallel work, on small pools:
// a thread that holds its scratch and runs another evaluation's task (its
// own piece, or a stolen one while it waits) must not share the buffers.
TEST(TreeSplit, ScratchUnderNestedParallelWork) {
  const BuilderConfig c = config(1.0);
  rng::Rng r(8);
  std::vector<RandomCase> features;
  std::vector<NumericScan> expected;
  // Only histograms that qualify for the fast path are kept, so the filtered path is the one
  // exercised. Their expected results come from the reference scan outside any pool.
  while (features.size() < 64) {
    RandomCase rc = random_case(r, 2 + r.below(200));
    const SplitScorer s = scorer_of(c, node_gain(c, rc.node, -INF, INF));
    if (!qualifies_for_fast_scan(s, rc.hist.size())) continue;
    expected.push_back(scan_reference(rc.hist, 0, rc.no_missing, s, rc.node));
    features.push_back(std::move(rc));
  }
  auto scan_one = [&](std::size_t f, ScanScratch& scratch) {
    const RandomCase& rc = features[f];
    const SplitScorer s = scorer_of(c, node_gain(c, rc.node, -INF, INF));
    return NumericInput{rc.hist, s, 0, rc.node, rc.no_missing}.scan(scratch);
  };
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    std::atomic<std::size_t> mismatches{0};
    std::atomic<std::size_t> nested_fresh{0};
    // in_pool runs the body under a deadline, so a deadlock in nested work fails the test instead
    // of hanging it.
    in_pool(threads, [&] {
      parallel::for_each_index(8, [&](std::size_t outer) {
        ScratchLease lease;
        // Long-lived contents of this evaluation's scratch, checked after
        // the nested work.
        const float mark = static_cast<float>(outer) + 0.5f;
        // Each outer task marks its pair with distinct values. If a nested task on the same thread
        // reused these buffers, the marks would be overwritten.
        lease.first().gains.fill(mark);
        lease.second().gains.fill(-mark);
        parallel::for_each_index(features.size(), [&](std::size_t f) {
          ScratchLease inner;
          if (!inner.holds_thread_pair()) nested_fresh.fetch_add(1);
          // Alternating between first and second exercises both buffers of the nested lease.
          const NumericScan got = scan_one(f, f % 2 == 0 ? inner.first() : inner.second());
          if (!same_scan(got, expected[f])) mismatches.fetch_add(1);
        });
        // Every mark must survive the nested work.
        for (std::size_t i = 0; i < SCAN_SCRATCH_LEN; ++i) {
          if (lease.first().gains[i] != mark || lease.second().gains[i] != -mark) {
            mismatches.fetch_add(1);
            break;
          }
        }
        // The evaluation's own scans still work on its scratch.
        for (std::size_t f = 0; f < 4; ++f) {
          if (!same_scan(scan_one(f, lease.first()), expected[f])) mismatches.fetch_add(1);
        }
      });
      return 0;
    });
    EXPECT_EQ(mismatches.load(), 0u) << threads << " threads";
    // The holder thread runs nested tasks itself: each gets a fresh pair.
    EXPECT_GT(nested_fresh.load(), 0u) << threads << " threads";
  }
}

}  // namespace
}  // namespace velmarind::tree::builder
