// Quantised gradients: the packed words and units, stochastic rounding
// from the row streams, width classes and narrow blocks, every histogram
// route against a plain integer sum on every pool size, and trees grown
// from quantised gradients against plain trees of the rounded pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "test_tree_grow_support.h"
#include "tree/hist/quantized.h"

namespace velmarind::tree::hist::quantized {
namespace {

using namespace velmarind::tree::testing;
using data::GradPair;

// Checks quantised gradients. Each row's gradient and hessian are divided by a per-array unit,
// rounded to integer levels within bounds set by the bin count, and packed into one signed word:
// the high half holds the gradient level and the low half the hessian level. Helpers unpack those
// words, recompute the expected stochastic draws from the seed, and sum levels per bin as plain
// integers, so every histogram route, pool size and cell width is compared against one reference.
// The last test grows trees from quantised gradients and matches them against trees grown from the
// already rounded pairs, with and without leaf renewal.
constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

// Unpacks the stored words in row order, so index i of the result holds row i's level pair.
std::vector<Levels> levels_of(const QuantizedGradients& q) {
  std::vector<Levels> out;
  for (std::int32_t w : q.packed()) out.push_back(unpack(w));
  return out;
}

TEST(Quantized, PacksWordsAsWrappingSums) {
  const std::vector<GradPair> grads{{0.5f, 1.0f}, {-1.0f, 1.0f}, {0.25f, 1.0f}};
  // With 4 bins the gradient bound is 2, so the unit is the largest |grad| 1.0 divided by 2, which
  // is 0.5. The levels become 1, -2 and 1, since 0.25 / 0.5 = 0.5 rounds away from zero, and every
  // hessian level is 1. A word is grad·65536 + hess: 65537, then -131072 + 1 = -131071, then
  // 65537.
  const auto q = QuantizedGradients::quantize(grads, 4, false, 99);
  EXPECT_EQ(std::vector<std::int32_t>(q->packed().begin(), q->packed().end()),
            (std::vector<std::int32_t>{65537, -131071, 65537}));
  EXPECT_EQ(q->grad_unit(), 0.5);
  EXPECT_EQ(q->hess_unit(), 1.0);
  // 2 is the larger of the gradient bound 2 and the hessian level 1.
  EXPECT_EQ(q->max_level(), 2u);
  // Totals are level sums times units: (1 − 2 + 1)·0.5 = 0 and 3·1 = 3.
  EXPECT_EQ(q->totals(all_rows(3)), (GradStats{0.0, 3.0}));
  // A negative hessian level borrows from the gradient half.
  EXPECT_EQ(pack<std::int32_t>(Levels{1, -1}), 65535);
  // Packing {1, -1} gives 65536 − 1 = 65535, so unpacking has to read the low half 0xFFFF as -1
  // before it recovers the gradient level 1.
  EXPECT_EQ(unpack(65535), (Levels{1, -1}));
}

// The draws of the two row streams, written out from their definition.
std::uint64_t splitmix_out(std::uint64_t z) {
  // The three xor-shift-multiply rounds are applied to the value as given, with no state
  // increment, so each caller passes its own stream position.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

TEST(Quantized, StochasticRoundingFollowsTheRowStreams) {
  const std::uint64_t seed = 0x1234abcd;
  std::vector<GradPair> grads;
  rng::Rng r(5);
  for (int i = 0; i < 20000; ++i) {
    grads.push_back({static_cast<float>(r.next_f64() * 4 - 2), static_cast<float>(0.1 + r.next_f64())});
  }
  // With 6 bins gradient levels are bounded by 3 and hessian levels by 6; the third argument true
  // selects the stochastic rounding traced below.
  const auto q = QuantizedGradients::quantize(grads, 6, true, seed);
  // Each stream starts from the seed xored with its own fixed constant and then mixed, so gradient
  // and hessian draws come from separate streams.
  const std::uint64_t gs = splitmix_out(seed ^ 0x677261645f716e74ULL);
  const std::uint64_t hs = splitmix_out(seed ^ 0x686573735f716e74ULL);
  float mg = 0;
  float mh = 0;
  for (const GradPair& p : grads) {
    mg = std::max(mg, std::fabs(p.grad));
    mh = std::max(mh, std::fabs(p.hess));
  }
  // ASSERT_EQ demands exact equality, so the units are divided in float, as the maxima are, and
  // only then widened to double.
  const double gu = static_cast<double>(mg / 3.0f);
  const double hu = static_cast<double>(mh / 6.0f);
  ASSERT_EQ(q->grad_unit(), gu);
  ASSERT_EQ(q->hess_unit(), hu);
  const std::vector<Levels> got = levels_of(*q);
  for (std::size_t i = 0; i < grads.size(); ++i) {
    // Row i's draw mixes stream + (i + 1)·step and scales its top 53 bits into [0, 1). Adding the
    // draw before truncating toward zero rounds up with probability equal to the fractional part.
    // For example, x = 1.3 becomes 2 when u ≥ 0.7 and 1 otherwise; negative x mirrors this.
    auto level = [&](std::uint64_t stream, double x, std::int64_t bound) {
      const double u =
          static_cast<double>(splitmix_out(stream + (i + 1) * 0x9e3779b97f4a7c15ULL) >> 11) * std::ldexp(1.0, -53);
      const double t = x >= 0 ? std::trunc(x + u) : std::trunc(x - u);
      // Levels past the bound saturate at ±bound.
      return std::clamp(static_cast<std::int64_t>(t), -bound, bound);
    };
    // The scaled value is x times 1/unit, not x/unit. The two can differ in the last bit, which
    // could move a draw across a truncation boundary.
    const Levels want{level(gs, static_cast<double>(grads[i].grad) * (1.0 / gu), 3),
                      level(hs, static_cast<double>(grads[i].hess) * (1.0 / hu), 6)};
    ASSERT_EQ(got[i], want) << "row " << i;
  }
  // A row's draws depend on its id alone: quantising a prefix gives the
  // same words when the maxima are unchanged.
  const std::vector<GradPair> with_max(grads.begin(), grads.begin() + 10000);
  const auto prefix = QuantizedGradients::quantize(with_max, 6, true, seed);
  // A prefix can lose the row holding either maximum, and its units and words then change, so the
  // words are compared only when both units match.
  if (prefix->grad_unit() == gu && prefix->hess_unit() == hu) {
    for (std::size_t i = 0; i < 10000; ++i) ASSERT_EQ(prefix->packed()[i], q->packed()[i]);
  }
}

TEST(Quantized, EdgeCases) {
  // Bin counts: the largest gradient reaches the bound, max_level follows
  // the hessians.
  const struct {
    std::uint32_t bins;
    bool equal_hess;
    std::int64_t grad_bound;
    std::size_t max_level;
  } bounds[] = {{2, false, 1, 2}, {4, false, 2, 4}, {127, false, 63, 127}, {4, true, 2, 2}, {2, true, 1, 1}};
  for (const auto& c : bounds) {
    const std::vector<GradPair> grads{
        {-3.0f, 2.0f}, {1.0f, c.equal_hess ? 2.0f : 0.5f}, {3.0f, 2.0f}, {0.0f, c.equal_hess ? 2.0f : 1.0f}};
    // For 4 bins with unequal hessians, the gradient unit is 3 / 2 = 1.5, giving levels -2, 1, 2
    // and 0. The hessian unit is 2 / 4 = 0.5, so row 0's hessian level is 4.
    const auto q = QuantizedGradients::quantize(grads, c.bins, false, 0);
    const std::vector<Levels> l = levels_of(*q);
    EXPECT_EQ(l[0].grad, -c.grad_bound) << c.bins;
    EXPECT_EQ(l[2].grad, c.grad_bound) << c.bins;
    EXPECT_EQ(q->max_level(), c.max_level) << c.bins;
    if (c.equal_hess) {
      EXPECT_EQ(q->hess_unit(), 2.0);
      for (const Levels& x : l) EXPECT_EQ(x.hess, 1);
    } else {
      EXPECT_EQ(l[0].hess, static_cast<std::int64_t>(c.bins)) << c.bins;
    }
  }
  // Zero and NaN gradients: unit 0, levels 0; a NaN does not set the maximum.
  const auto zero = QuantizedGradients::quantize(std::vector<GradPair>{{0.0f, 1.0f}, {QNAN, 1.0f}}, 4, true, 3);
  EXPECT_EQ(zero->grad_unit(), 0.0);
  for (const Levels& x : levels_of(*zero)) EXPECT_EQ(x.grad, 0);
  // The maximum is 1, so the unit is 1 / 2; the NaN row still gets level 0.
  const auto nan = QuantizedGradients::quantize(std::vector<GradPair>{{1.0f, 1.0f}, {QNAN, 1.0f}}, 4, true, 3);
  EXPECT_EQ(nan->grad_unit(), 0.5);
  EXPECT_EQ(levels_of(*nan)[1].grad, 0);
  // An empty array: units 0.
  const auto empty = QuantizedGradients::quantize({}, 4, true, 3);
  EXPECT_EQ(empty->grad_unit(), 0.0);
  EXPECT_EQ(empty->hess_unit(), 0.0);
  // 2 is the gradient bound of 4 bins, so the hessian side does not raise max_level for an empty
  // array.
  EXPECT_EQ(empty->max_level(), 2u);
  // Nearest rounding: halves away from zero; saturation.
  EXPECT_EQ(level_of(0.5, 0.5, 100), 1);
  EXPECT_EQ(level_of(-0.5, 0.5, 100), -1);
  EXPECT_EQ(level_of(1.49, 0.5, 100), 1);
  EXPECT_EQ(level_of(std::numeric_limits<double>::quiet_NaN(), 0.5, 100), 0);
  // A value far past the range saturates at the bound 100 instead of wrapping.
  EXPECT_EQ(level_of(1e300, 0.5, 100), 100);
  EXPECT_EQ(level_of(-1e300, 0.5, 100), -100);
  // Width classes and narrow blocks.
  EXPECT_EQ(width_class(32767, 1), Width::I32);
  EXPECT_EQ(width_class(32768, 1), Width::I64);
  EXPECT_EQ(width_class((std::size_t{1} << 31) - 1, 1), Width::I64);
  EXPECT_EQ(width_class(std::size_t{1} << 31, 1), Width::I128);
  EXPECT_EQ(width_class(std::numeric_limits<std::size_t>::max(), 127), Width::I128);
  // Both counts equal 32767 / max_level rounded down: 32767 / 4 = 8191.75 gives 8191, and 32767 /
  // 127 = 258.0 gives 258.
  EXPECT_EQ(narrow_block_rows(4), 8191u);
  EXPECT_EQ(narrow_block_rows(127), 258u);
  // Row chunks.
  EXPECT_EQ(chunk_plan(20000, 8).len, 5000u);
  EXPECT_EQ(chunk_plan(20000, 8).count, 4u);
  EXPECT_EQ(chunk_plan(8192, 16).len, 4096u);
  EXPECT_EQ(chunk_plan(8192, 16).count, 2u);
}

// Cells of every width against a pair of plain sums, negative hessian
// levels included.
TEST(Quantized, CellsAddAndUnpackLikePairsOfSums) {
  rng::Rng r(9);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Levels> pairs;
    Levels sum;
    for (int i = 0; i < 50; ++i) {
      // Levels lie in [-127, 127], so the magnitude of 50 of them sums to at most 6350, and
      // hessian levels can be negative.
      const Levels l{static_cast<std::int64_t>(r.below(255)) - 127, static_cast<std::int64_t>(r.below(255)) - 127};
      pairs.push_back(l);
      sum.grad += l.grad;
      sum.hess += l.hess;
    }
    // The same pairs are added as packed words of each width; unpacking each wrapped sum has to
    // give the plain pair of sums.
    std::int32_t c32 = 0;
    std::int64_t c64 = 0;
    i128 c128 = 0;
    for (const Levels& l : pairs) {
      c32 += pack<std::int32_t>(l);
      c64 += pack<std::int64_t>(l);
      c128 += pack<i128>(l);
    }
    ASSERT_EQ(unpack(c32), sum);
    ASSERT_EQ(unpack(c64), sum);
    ASSERT_EQ(unpack(c128), sum);
  }
  // Sums near the limits of the wide widths.
  for (const Levels l : {Levels{(std::int64_t{1} << 62), -(std::int64_t{1} << 62)},
                         Levels{-(std::int64_t{1} << 62), -5}, Levels{-1, (std::int64_t{1} << 62)}}) {
    EXPECT_EQ(unpack(pack<i128>(l)), l);
  }
  EXPECT_EQ(unpack(pack<std::int64_t>(Levels{-(std::int64_t{1} << 30), -(std::int64_t{1} << 30)})),
            (Levels{-(std::int64_t{1} << 30), -(std::int64_t{1} << 30)}));
  // Subtraction across widths.
  QuantHistogram a = QuantHistogram::zeroed(Width::I32, 2);
  std::get<0>(a.cells) = {pack<std::int32_t>(Levels{-7, 3}), pack<std::int32_t>(Levels{2, -2})};
  QuantHistogram b = QuantHistogram::zeroed(Width::I128, 2);
  std::get<2>(b.cells) = {pack<i128>(Levels{-3, 1}), pack<i128>(Levels{5, -1})};
  const QuantHistogram d = subtract(a, b);
  EXPECT_EQ(d.width(), Width::I128);
  EXPECT_EQ(d.at(0), (Levels{-4, 2}));
  EXPECT_EQ(d.at(1), (Levels{-3, -1}));
}

// The plain pair sums of each bin over `rows`.
std::vector<Levels> reference(const data::GHistIndex& ix, const QuantizedGradients& q,
                              const std::vector<std::uint32_t>& rows) {
  std::vector<Levels> out(ix.cuts.total_bins());
  for (std::uint32_t r : rows) {
    const Levels l = unpack(q.packed()[r]);
    // row_ptr[r] to row_ptr[r + 1] spans row r's stored entries; each names one global bin, which
    // receives the row's whole level pair.
    for (std::size_t p = ix.row_ptr[r]; p < ix.row_ptr[r + 1]; ++p) {
      out[ix.bins.at(p)].grad += l.grad;
      out[ix.bins.at(p)].hess += l.hess;
    }
  }
  return out;
}

// Reads the cells of any width as level pairs, so histograms of different widths compare against
// one vector.
std::vector<Levels> cells_of(const QuantHistogram& h) {
  std::vector<Levels> out;
  for (std::size_t i = 0; i < h.size(); ++i) out.push_back(h.at(i));
  return out;
}

TEST(Quantized, EveryRouteAndPoolSizeGivesThePlainIntegerSum) {
  const std::size_t n = 40000;
  std::vector<GradPair> grads(n);
  rng::Rng r(4);
  // Hessians lie in [-0.2, 0.8), so some hessian levels are negative. Because the hessians are
  // unequal, 127 bins set max_level to 127.
  for (GradPair& g : grads) g = {static_cast<float>(r.next_f64() * 2 - 1), static_cast<float>(r.next_f64() - 0.2)};
  const auto q = QuantizedGradients::quantize(grads, 127, true, 8);
  ASSERT_EQ(q->max_level(), 127u);
  const std::vector<std::uint32_t> five = {7, 30, 2, 300, 17};
  // Each case pairs a layout and a row list with the bin count of each feature. The narrow node's
  // 200 rows fit inside one narrow block of 258 rows at max level 127, and the empty case has no
  // rows.
  const struct {
    const char* name;
    Layout layout;
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> bins;  // per feature
  } cases[] = {
      {"dense contiguous", Layout::DenseColumns, all_rows(30000, 5000), five},
      // The feature route sums up to four features per pass: groups of
      // two and of three features after the first four.
      {"dense contiguous, 6 features", Layout::DenseColumns, all_rows(20000, 100), {7, 30, 2, 300, 17, 5}},
      {"dense contiguous, 7 features", Layout::DenseColumns, all_rows(20000), {3, 30, 2, 9, 17, 256, 4}},
      {"dense scattered", Layout::DenseColumns, scattered_rows(n, 0.6, 2), five},
      {"sparse", Layout::SparseColumns, all_rows(n), five},
      {"rows only, small", Layout::DenseRowsOnly, scattered_rows(n, 0.1, 3), five},
      {"narrow node", Layout::DenseColumns, all_rows(200), five},
      {"empty", Layout::DenseColumns, {}, five},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const data::GHistIndex ix = make_index(c.bins, n, c.layout, false, 12);
    const std::vector<Levels> want = reference(ix, *q, c.rows);
    for (Route route : {Route::Serial, Route::Features, Route::RowChunks}) {
      // Serial and RowChunks are forced on every case, but the feature route is tried only where
      // choose_route would pick it with 2 threads.
      if (route == Route::Features && choose_route(ix, c.rows, 2) != Route::Features) continue;
      for (std::size_t threads : {1u, 2u, 16u}) {
        const QuantHistogram h = in_pool(threads, [&] { return q->build_by(route, ix, c.rows, threads); });
        // The width depends only on the row count and max level 127, whichever route or pool built
        // the histogram.
        EXPECT_EQ(h.width(), width_class(c.rows.size(), 127));
        ASSERT_EQ(cells_of(h), want) << static_cast<int>(route) << ", " << threads << " threads";
      }
    }
    for (std::size_t threads : {1u, 2u, 16u}) {
      // build picks its own route, and its cells must still equal the reference.
      const QuantHistogram h = in_pool(threads, [&] { return q->build(ix, c.rows); });
      ASSERT_EQ(cells_of(h), want) << threads << " threads";
    }
    // Dequantised cells: level sums times the units.
    std::vector<GradStats> out(3);
    // out starts with 3 entries, and the size check below shows that dequantize_into resizes it to
    // one entry per bin.
    dequantize_into(q->build(ix, c.rows), out, q->grad_unit(), q->hess_unit());
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Each dequantised cell is a unit times an integer level sum, one multiplication per half,
      // so exact equality holds.
      ASSERT_EQ(out[i], (GradStats{q->grad_unit() * static_cast<double>(want[i].grad),
                                   q->hess_unit() * static_cast<double>(want[i].hess)}));
    }
  }
}

config::TrainingParams quantized_params(bool renew) {
  config::TrainingParams p = grow_params();
  // Four bins and nearest rounding (the false flag); renew sets the flag that later code reaches
  // as quant_train_renew_leaf.
  p.use_quantized_grad = config::QuantizedGradGroup{4, false, renew};
  return p;
}

// With nearest rounding, gradients up to 1 (unit 1/2) and unit hessians
// every sum is exact, so a quantised tree is the plain tree of the
// rounded pairs; with leaf renewal its leaves take exact sums of the
// leaves' own pairs.
TEST(Quantized, TreesEqualPlainTreesOfTheRoundedPairs) {
  for (auto policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    GrowData d = grow_data(30000, 6, 1, 0.1, 41);
    float mg = 0;
    for (const GradPair& g : d.grads) mg = std::max(mg, std::fabs(g.grad));
    std::vector<GradPair> rounded(d.grads.size());
    for (std::size_t i = 0; i < d.grads.size(); ++i) {
      // Dividing by the largest |grad| puts every gradient in [-1, 1], so 4 bins give unit 1/2.
      // The all-1 hessians give hessian unit 1 at level 1.
      d.grads[i] = {d.grads[i].grad / mg, 1.0f};
      // Doubling the gradient, rounding half away from zero and halving reproduces its quantised
      // value: 0.3 gives 0.6 + 0.5 = 1.1, then 1, then 0.5; -0.76 gives 1.52 + 0.5 = 2.02, then 2,
      // then -1.
      rounded[i] = {
          static_cast<float>(std::copysign(std::floor(std::fabs(d.grads[i].grad) * 2 + 0.5), d.grads[i].grad) / 2),
          1.0f};
    }
    const auto rows = scattered_rows(30000, 0.9, 6);
    config::TrainingParams p = quantized_params(false);
    p.grow_policy = policy;
    p.max_leaves = policy == config::GrowPolicy::Lossguide ? 40 : 0;
    config::TrainingParams plain = p;
    plain.use_quantized_grad.reset();
    // The expected tree is grown without quantisation from the rounded pairs over the same rows.
    const builder::GrownTree want = grow(plain, d.index, rounded, rows, true);
    for (std::size_t threads : {1u, 4u}) {
      const builder::GrownTree got = grow(p, d.index, d.grads, rows, true, threads);
      // More than 8 leaves ensures the comparison covers many splits.
      EXPECT_GT(shape(got.tree).leaves, 8u);
      EXPECT_TRUE(same_tree(want.tree, got.tree)) << threads << " threads";
      EXPECT_EQ(want.leaves, got.leaves);
    }
    // Leaf renewal: same structure, leaf values from the exact pairs.
    config::TrainingParams renew = p;
    renew.use_quantized_grad->quant_train_renew_leaf = true;
    const builder::GrownTree renewed = grow(renew, d.index, d.grads, rows, true, 4);
    // With the fifth argument false no leaf row lists are returned, and the tree must not change.
    const builder::GrownTree no_rows = grow(renew, d.index, d.grads, rows, false, 4);
    EXPECT_TRUE(no_rows.leaves.empty());
    EXPECT_TRUE(same_tree(renewed.tree, no_rows.tree));
    // Each leaf's stats are summed from the unrounded gradients of its rows and then finalised
    // with unbounded value ranges; the renewed tree must hold exactly these values.
    std::vector<GradStats> stats(renewed.tree.nodes.size());
    for (const builder::LeafRows& leaf : renewed.leaves)
      stats[leaf.node_id] = builder::sum_rows(d.grads, leaf.rows);
    std::vector<Node> nodes = renewed.tree.nodes;
    const std::vector<std::pair<double, double>> bounds(
        nodes.size(), {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()});
    builder::finalize_leaf_values(nodes, stats, bounds, builder::BuilderConfig::from_params(p));
    std::size_t differ = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i].leaf_value, renewed.tree.nodes[i].leaf_value) << "node " << i;
      // At least one node must differ from the rounded plain tree, which shows that renewal
      // replaced the quantised leaf values.
      differ += nodes[i].leaf_value != want.tree.nodes[i].leaf_value;
    }
    EXPECT_GT(differ, 0u);
  }
}

}  // namespace
}  // namespace velmarind::tree::hist::quantized
