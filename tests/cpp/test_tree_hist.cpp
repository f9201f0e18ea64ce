// Gradient histograms: every walk and strategy against the plain row-order
// sum (or, for row chunks, the chunk-order sum), bit for bit and for every
// pool size, builds for a list of features, and the rules that pick a
// strategy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/invariant.h"
#include "parallel/thread_pool.h"
#include "test_tree_support.h"
#include "tree/hist/backend.h"
#include "tree/hist/walk.h"

namespace velmarind::tree::hist {
namespace {

using namespace velmarind::tree::testing;
using data::GradPair;

// The chunk-order sum that row chunking must give: each chunk summed from
// zero in row order, the chunk sums added in chunk order.
std::vector<GradStats> chunked_reference(const data::GHistIndex& ix, std::span<const std::uint32_t> rows,
                                         std::span<const GradPair> grads) {
  // The length comes from the row count alone, so the chunks, and the order the sum follows, are
  // the same for every pool size. For example, 12287 rows give a length of 6144, so the chunks are
  // rows 0 to 6143 and 6144 to 12286.
  const std::size_t len = chunk_rows(rows.size());
  std::vector<GradStats> out(ix.cuts.total_bins());
  for (std::size_t b = 0; b < rows.size(); b += len) {
    // The last chunk takes whatever rows remain and may be shorter than len.
    const auto part = reference_histogram(ix, rows.subspan(b, std::min(len, rows.size() - b)), grads);
    // The first chunk is copied rather than added to zero cells, so the result is part0 + part1 +
    // ... in chunk order. Adding it to +0.0 would turn a -0.0 cell into +0.0 and break the bit
    // comparison.
    if (b == 0) {
      out = part;
    } else {
      // With no rows the loop never runs and every cell stays zero.
      for (std::size_t c = 0; c < out.size(); ++c) out[c] += part[c];
    }
  }
  return out;
}

std::vector<GradStats> build(const data::GHistIndex& ix, std::span<const std::uint32_t> rows,
                             std::span<const GradPair> grads) {
  // The 7.0 fill makes any cell that the build adds to, instead of overwriting, show up as a
  // mismatch.
  std::vector<GradStats> h(ix.cuts.total_bins(), GradStats{7.0, 7.0});  // overwritten
  CpuBackend().build(ix, rows, grads, h);
  return h;
}

TEST(TreeHist, SmallHandComputedHistogram) {
  // 3 rows, features of 2 and 3 bins; row 1 misses feature 0, row 2 misses
  // feature 1.
  data::GHistIndex ix = make_index({2, 3}, 0, Layout::SparseRows, false, 1);
  // Row 0 holds bins 1 and 4 (feature 0's second bin and feature 1's third). Row 1 holds only bin
  // 2 and row 2 only bin 0. row_ptr gives each row's slice of the ids.
  ix.n_rows = 3;
  ix.bins.ids = std::vector<std::uint16_t>{1, 4, 2, 0};
  ix.row_ptr = {0, 2, 3, 4};
  const std::vector<GradPair> g = {{1.0f, 0.5f}, {2.0f, 0.25f}, {4.0f, 1.0f}};
  // Bin 0 gets row 2's {4, 1}, bins 1 and 4 get row 0's {1, 0.5}, bin 2 gets row 1's {2, 0.25},
  // and bin 3 gets no row.
  const std::vector<GradStats> expected = {{4.0, 1.0}, {1.0, 0.5}, {2.0, 0.25}, {0.0, 0.0}, {1.0, 0.5}};
  const auto rows = all_rows(3);
  EXPECT_TRUE(same_bits(reference_histogram(ix, rows, g), expected));
  EXPECT_TRUE(same_bits(build(ix, rows, g), expected));
  // Rows missing a feature: the node total less the feature's cells.
  const auto h = build(ix, rows, g);
  // The gradients total 1 + 2 + 4 = 7, and feature 0's cells hold 4 + 1 = 5, leaving row 1's 2.
  EXPECT_EQ(7.0 - (h[0].sum_grad + h[1].sum_grad), 2.0);
  // Feature 1's cells hold 2 + 0 + 1 = 3, leaving row 2's 4.
  EXPECT_EQ(7.0 - (h[2].sum_grad + h[3].sum_grad + h[4].sum_grad), 4.0);
}

TEST(TreeHist, FeatureBlocks) {
  // Each expected block is a half-open run of features, begin to end, whose bins are packed
  // together up to the budget.
  const struct {
    std::vector<std::uint32_t> cut_ptrs;
    std::size_t budget;
    std::vector<FeatureBlock> expected;
  } cases[] = {
      {{0}, 4096, {{0, 0}}},
      {{0, 10, 20, 30}, 4096, {{0, 3}}},
      {{0, 4096}, 4096, {{0, 1}}},
      {{0, 4000, 4097}, 4096, {{0, 1}, {1, 2}}},
      // A feature of more bins than the budget is a block by itself, and
      // the features around it start other blocks.
      {{0, 100, 5000, 5100, 5200}, 4096, {{0, 1}, {1, 2}, {2, 4}}},
      {{0, 5000, 5100}, 4096, {{0, 1}, {1, 2}}},
      {{0, 5000, 10000, 15000}, 4096, {{0, 1}, {1, 2}, {2, 3}}},
      {{0, 8000, 16000, 24000}, 16384, {{0, 2}, {2, 3}}},
  };
  // No features still give one empty block, and 4096 bins exactly fill a block. At 4000 + 97 =
  // 4097 the second feature starts a new block. Under a 16384 budget two features of 8000 bins fit
  // together but the third does not.
  for (const auto& c : cases) {
    // The feature count passed is one less than the number of cut pointers.
    EXPECT_EQ(walk::feature_blocks(c.cut_ptrs, c.cut_ptrs.size() - 1, c.budget), c.expected)
        << "cut_ptrs of " << c.cut_ptrs.size() - 1 << " features, budget " << c.budget;
  }
}

TEST(TreeHist, ChunkLengthDependsOnRowCountOnly) {
  // In each case the length equals n divided by floor(n / 4096), rounded up. For example, 12287
  // has floor 2 and gives 6144, 16383 has floor 3 and gives 5461, and 100000 has floor 24 and
  // gives 4167.
  const struct {
    std::size_t n, len, chunks;
  } cases[] = {{8192, 4096, 2}, {12287, 6144, 2}, {12288, 4096, 3}, {16383, 5461, 3}, {100000, 4167, 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_rows(c.n), c.len) << c.n;
    // The chunk count is n over the length, rounded up. So 100000 rows make 24 chunks, the last
    // one 100000 - 23 * 4167 = 4159 rows long.
    EXPECT_EQ((c.n + c.len - 1) / c.len, c.chunks) << c.n;
  }
}

TEST(TreeHist, StrategyChoice) {
  // Only the column kind and the index's row count are set, since the choice is made from these,
  // the node's rows and the thread count.
  auto index = [](data::ColumnKind kind, std::size_t n_rows) {
    data::GHistIndex ix;
    ix.columns.kind = kind;
    ix.n_rows = n_rows;
    return ix;
  };
  // These are 8192 consecutive row ids starting at 5.
  const auto contiguous = all_rows(8192, 5);
  auto scattered = all_rows(8192);
  // Swapping the first two ids breaks the ascending run while keeping 8192 rows.
  std::swap(scattered[0], scattered[1]);
  // This is one row short of 8192, and under that count every case below chooses Serial.
  const auto few = all_rows(8191);
  using data::ColumnKind;
  // Dense columns go by features when more than one thread is given, and stay Serial on one
  // thread. The exception is scattered rows over an index of more than 262144 rows, which go by
  // Blocks even on one thread. Sparse or absent columns go by Blocks even on one thread.
  const struct {
    const char* what;
    ColumnKind kind;
    std::size_t index_rows;
    const std::vector<std::uint32_t>& rows;
    std::size_t threads;
    Strategy expected;
  } cases[] = {
      {"8191 rows", ColumnKind::Dense, 10000, few, 8, Strategy::Serial},
      {"dense contiguous, 2 threads", ColumnKind::Dense, 10000, contiguous, 2, Strategy::ByFeatures},
      {"dense contiguous, 1 thread", ColumnKind::Dense, 10000, contiguous, 1, Strategy::Serial},
      {"dense contiguous, huge index", ColumnKind::Dense, 262145, contiguous, 2, Strategy::ByFeatures},
      {"dense scattered, 262144 index rows", ColumnKind::Dense, 262144, scattered, 2, Strategy::ByFeatures},
      {"dense scattered, 262144 index rows, 1 thread", ColumnKind::Dense, 262144, scattered, 1, Strategy::Serial},
      {"dense scattered, 262145 index rows", ColumnKind::Dense, 262145, scattered, 2, Strategy::Blocks},
      {"dense scattered, 262145 index rows, 1 thread", ColumnKind::Dense, 262145, scattered, 1, Strategy::Blocks},
      {"sparse columns, 1 thread", ColumnKind::Sparse, 10000, contiguous, 1, Strategy::Blocks},
      {"no columns, 8 threads", ColumnKind::None, 10000, contiguous, 8, Strategy::Blocks},
      {"no columns, 8191 rows", ColumnKind::None, 10000, few, 8, Strategy::Serial},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_strategy(index(c.kind, c.index_rows), c.rows, c.threads), c.expected) << c.what;
  }
}

// Every walk agrees bit for bit with the row-order reference sum.
TEST(TreeHist, WalksEqualTheReferenceSum) {
  struct Shape {
    const char* what;
    std::vector<std::uint32_t> bins;
    Layout layout;
    bool wide;
  };
  // 6000 bins in all: the strided walk cuts the features into three blocks
  // of STATS_BLOCK_BINS (2048), the middle one of two features.
  const std::vector<std::uint32_t> wide_features = {3000, 17, 1500, 1483};
  // Feature 0 (3000 bins) exceeds 2048 by itself. Features 1 and 2 take 1517 bins, and adding
  // feature 3 would make 3000, so feature 3 starts the third block. The assertion guards that the
  // fixture really spans several blocks.
  ASSERT_EQ(walk::feature_blocks(std::vector<std::uint32_t>{0, 3000, 3017, 4517, 6000}, 4, walk::STATS_BLOCK_BINS),
            (std::vector<FeatureBlock>{{0, 1}, {1, 3}, {3, 4}}));
  const Shape shapes[] = {
      {"dense columns, 16-bit", {5, 1, 40, 7, 256, 3, 9}, Layout::DenseColumns, false},
      {"dense columns, 32-bit", {5, 1, 40, 7, 256, 3}, Layout::DenseColumns, true},
      {"dense rows, one block", {5, 1, 40, 7, 256}, Layout::DenseRowsOnly, false},
      {"dense rows, three blocks", wide_features, Layout::DenseRowsOnly, false},
      {"dense rows, three blocks, 32-bit", wide_features, Layout::DenseRowsOnly, true},
      {"sparse columns", {5, 1, 40, 7, 256}, Layout::SparseColumns, false},
      {"sparse rows, 32-bit", {5, 1, 40, 7, 256}, Layout::SparseRows, true},
  };
  const std::size_t n_rows = 2600;  // more than two batches of 1024 rows
  const auto grads = awkward_grads(n_rows, 11);
  for (const auto& s : shapes) {
    const auto ix = make_index(s.bins, n_rows, s.layout, s.wide, 3);
    const std::vector<std::vector<std::uint32_t>> row_sets = {
        {}, all_rows(n_rows), all_rows(700, 1234), scattered_rows(n_rows, 0.6, 5), {17}};
    for (const auto& rows : row_sets) {
      const auto expected = reference_histogram(ix, rows, grads);
      // The cells start at zero because accumulate adds onto what the cells already hold, as
      // AccumulationContinuesFromTheCells shows.
      std::vector<GradStats> got(ix.cuts.total_bins());
      walk::accumulate(ix, rows, grads, got);
      EXPECT_TRUE(same_bits(got, expected)) << s.what << ", " << rows.size() << " rows";
      {
        // Any split of the features into runs gives the same cells.
        const std::size_t nf = ix.n_features;
        // Cuts at 1, nf / 2 and nf - 1 keep both runs non-empty, since every shape has at least
        // four features. The upper run is filled first to show that run order does not matter.
        for (std::size_t cut : {std::size_t{1}, nf / 2, nf - 1}) {
          // The 5.0 fill shows that fill_features overwrites its features' cells rather than
          // adding to them.
          std::vector<GradStats> h(ix.cuts.total_bins(), GradStats{5.0, 5.0});  // overwritten
          walk::fill_features(ix, rows, grads, h, cut, nf);
          walk::fill_features(ix, rows, grads, h, 0, cut);
          EXPECT_TRUE(same_bits(h, expected)) << s.what << ", feature runs cut at " << cut;
        }
      }
      // Only dense feature columns are walked by features, matching the strategy rules.
      if (s.layout == Layout::DenseColumns) {
        for (std::size_t threads : POOL_SIZES) {
          const auto by_features = in_pool(threads, [&] {
            // The 3.0 fill again checks that the cells are overwritten, for every pool size.
            std::vector<GradStats> h(ix.cuts.total_bins(), GradStats{3.0, 3.0});
            walk::by_features(ix, std::span<const std::uint32_t>(rows), grads, h);
            return h;
          });
          EXPECT_TRUE(same_bits(by_features, expected)) << s.what << ", by features, " << threads << " threads";
        }
      }
    }
  }
}

TEST(TreeHist, AccumulationContinuesFromTheCells) {
  const auto ix = make_index({4, 6}, 50, Layout::SparseRows, false, 9);
  const auto grads = awkward_grads(50, 2);
  // The first call covers rows 0 to 19, and the second covers the 30 rows 20 to 49.
  const auto first = all_rows(20);
  const auto second = all_rows(30, 20);
  std::vector<GradStats> h(ix.cuts.total_bins());
  walk::accumulate(ix, first, grads, h);
  // The second call adds onto the first call's cells, so the two calls together must equal one
  // row-order sum over all 50 rows, bit for bit.
  walk::accumulate(ix, second, grads, h);
  EXPECT_TRUE(same_bits(h, reference_histogram(ix, all_rows(50), grads)));
}

// The backend's histograms for nodes of every size and layout, in pools of
// every size: the row-order sum where the strategy keeps row order, the
// chunk-order sum where it cuts the rows into chunks.
TEST(TreeHist, BackendIsIndependentOfThePoolSize) {
  struct Case {
    const char* what;
    Layout layout;
    std::vector<std::uint32_t> rows;
    // This flag says whether the strategy for the case cuts the rows into chunks, which picks the
    // reference.
    bool chunked;
  };
  const std::size_t n_rows = 20000;
  const std::vector<std::uint32_t> bins = {6, 33, 2, 250, 9};
  const auto grads = awkward_grads(n_rows, 21);
  // The flags follow the strategy rules. Under 8192 rows (8191, about 1500, about 3000) the build
  // is serial, and dense columns go by features; both keep row order. Sparse or row-only layouts
  // with 8192 rows or more are chunked; for example, the 0.62 share gives 12287 rows.
  const Case cases[] = {
      {"dense columns, 8191 contiguous rows", Layout::DenseColumns, all_rows(8191, 3), false},
      {"dense columns, 8192 contiguous rows", Layout::DenseColumns, all_rows(8192, 3), false},
      {"dense columns, scattered rows", Layout::DenseColumns, scattered_rows(n_rows, 0.7, 4), false},
      {"dense rows only, all rows", Layout::DenseRowsOnly, all_rows(n_rows), true},
      {"sparse columns, 8192 rows", Layout::SparseColumns, all_rows(8192, 100), true},
      {"sparse columns, about 1500 scattered rows", Layout::SparseColumns, scattered_rows(n_rows, 0.075, 9), false},
      {"sparse columns, 62 % of the rows scattered", Layout::SparseColumns, scattered_rows(n_rows, 0.62, 8), true},
      {"dense columns, about 3000 scattered rows", Layout::DenseColumns, scattered_rows(n_rows, 0.15, 10), false},
      {"sparse rows, 12287 scattered rows", Layout::SparseRows, scattered_rows(n_rows, 0.62, 8), true},
      {"sparse rows, 8191 rows", Layout::SparseRows, all_rows(8191), false},
  };
  for (const auto& c : cases) {
    const auto ix = make_index(bins, n_rows, c.layout, false, 6);
    const auto expected = c.chunked ? chunked_reference(ix, c.rows, grads) : reference_histogram(ix, c.rows, grads);
    for (std::size_t threads : POOL_SIZES) {
      // One expected result for every pool size means the order of additions must not depend on
      // the thread count.
      const auto got = in_pool(threads, [&] { return build(ix, c.rows, grads); });
      EXPECT_TRUE(same_bits(got, expected)) << c.what << ", " << threads << " threads";
    }
  }
}

// Scattered rows over an index of more than 262144 rows are summed by row
// chunks even when the index has dense feature columns.
TEST(TreeHist, ScatteredRowsOfAHugeIndexAreChunked) {
  // These two sizes sit on either side of SCATTERED_MAX_INDEX_ROWS.
  for (const std::size_t n_rows : {std::size_t{262144}, std::size_t{262145}}) {
    const auto ix = make_index({3, 5}, n_rows, Layout::DenseColumns, false, 12);
    const auto grads = awkward_grads(n_rows, 13);
    // A 0.05 share of about 262144 rows is roughly 13100 rows, past the 8192-row serial limit that
    // the next assertion guards.
    const auto rows = scattered_rows(n_rows, 0.05, 14);
    ASSERT_GE(rows.size(), 8192u);
    const auto row_order = reference_histogram(ix, rows, grads);
    const auto chunk_order = chunked_reference(ix, rows, grads);
    // If the two orders happened to agree in every bit, the test could not tell which strategy
    // ran.
    ASSERT_FALSE(same_bits(row_order, chunk_order)) << "the fixture cannot tell the strategies apart";
    const auto& expected = n_rows > SCATTERED_MAX_INDEX_ROWS ? chunk_order : row_order;
    // With more than one thread, dense columns at the lower size go by features in row order,
    // while at the upper size the rows are chunked.
    for (std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
      const auto got = in_pool(threads, [&] { return build(ix, rows, grads); });
      EXPECT_TRUE(same_bits(got, expected)) << n_rows << " index rows, " << threads << " threads";
    }
  }
}

// Indexes binned from real matrices (dense; with missing cells) take the
// layouts of the binned index as built.
TEST(TreeHist, IndexesBinnedFromMatrices) {
  const std::size_t n_rows = 9000;
  const std::size_t n_cols = 5;
  rng::Rng r(99);
  std::vector<float> dense(n_rows * n_cols);
  // Values are multiples of 0.25 from 0 to 249.75, so many rows share a value.
  for (auto& v : dense) v = static_cast<float>(r.below(1000)) * 0.25f;
  std::vector<float> holes = dense;
  // Every third entry of the flat row-major array becomes NaN. With 5 columns the stride of 3
  // cycles through every column.
  for (std::size_t i = 0; i < holes.size(); i += 3) holes[i] = std::numeric_limits<float>::quiet_NaN();
  const auto grads = awkward_grads(n_rows, 5);
  for (const auto& values : {dense, holes}) {
    const auto m = data::DMatrix::from_dense_vec(values, n_rows, n_cols);
    const auto ix = data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, 64));
    const auto rows = all_rows(n_rows);
    // The reference follows the column kind the built index actually has. With all 9000 rows
    // given, non-dense columns mean chunks.
    const bool chunked = ix.columns.kind != data::ColumnKind::Dense;
    const auto expected = chunked ? chunked_reference(ix, rows, grads) : reference_histogram(ix, rows, grads);
    // With 1 thread the dense index is summed serially, and with 3 it goes by features; both keep
    // row order.
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      EXPECT_TRUE(same_bits(in_pool(threads, [&] { return build(ix, rows, grads); }), expected))
          << (chunked ? "with missing cells" : "dense") << ", " << threads << " threads";
    }
  }
}

TEST(TreeHist, HistFeaturesBinRanges) {
  // Features of 2, 3, 1 and 4 bins: bins 0-1, 2-4, 5, 6-9.
  data::HistCuts cuts;
  // Feature i spans bins cut_ptrs[i] up to, but not including, cut_ptrs[i + 1].
  cuts.cut_ptrs = {0, 2, 5, 6, 10};
  cuts.cut_values.assign(10, 0.0f);
  cuts.n_features = 4;
  using List = std::vector<std::uint32_t>;
  // A list naming every feature counts as all, like no list. Listed neighbours merge into one
  // range and a gap splits them. An empty list gives no ranges and is not all.
  const struct {
    const char* what;
    std::optional<List> list;
    bool all;
    std::vector<BinRange> ranges;
  } cases[] = {
      {"no list", std::nullopt, true, {{0, 10}}},         {"every feature", List{0, 1, 2, 3}, true, {{0, 10}}},
      {"one feature", List{1}, false, {{2, 5}}},          {"the last feature", List{3}, false, {{6, 10}}},
      {"neighbours merge", List{0, 1}, false, {{0, 5}}},  {"a gap", List{0, 2}, false, {{0, 2}, {5, 6}}},
      {"three of four", List{1, 2, 3}, false, {{2, 10}}}, {"none", List{}, false, {}},
  };
  for (const auto& c : cases) {
    const HistFeatures f =
        HistFeatures::of(c.list ? std::make_shared<const List>(*c.list) : nullptr, cuts.n_features);
    EXPECT_EQ(f.all(), c.all) << c.what;
    EXPECT_EQ(f.bin_ranges(cuts), c.ranges) << c.what;
  }
  // Lists out of order, lists with a repeat, and lists naming feature 4 of four features are all
  // refused.
  for (const List& bad : {List{2, 1}, List{1, 1}, List{4}}) {
    EXPECT_THROW(HistFeatures::of(std::make_shared<const List>(bad), cuts.n_features), InvariantError);
  }
}

// A build for a feature list gives the listed features' cells the bits of
// a build of every feature, and leaves every other cell as it was: in each
// layout, for contiguous, scattered and chunked rows, in pools of every
// size.
TEST(TreeHist, ListedFeaturesKeepTheirBits) {
  const std::vector<std::uint32_t> bins = {6, 33, 2, 250, 9, 4, 17};
  using List = std::vector<std::uint32_t>;
  // No list names all seven features, which the assertion below checks, and the last list is
  // empty.
  const List lists[] = {{3}, {0, 6}, {1, 2}, {0, 1, 2, 4, 5, 6}, {}};
  // The sentinel's bits must survive in every unlisted cell.
  const GradStats SENTINEL{-3.5, 1e300};
  struct Case {
    const char* what;
    Layout layout;
    bool wide;
    std::vector<std::uint32_t> rows;
    bool chunked;
  };
  const std::size_t n_rows = 20000;
  const auto grads = awkward_grads(n_rows, 23);
  const Case cases[] = {
      {"dense columns, few rows", Layout::DenseColumns, false, scattered_rows(3000, 0.5, 1), false},
      {"dense columns, contiguous rows", Layout::DenseColumns, true, all_rows(9000, 7), false},
      {"dense columns, scattered rows", Layout::DenseColumns, false, scattered_rows(n_rows, 0.7, 4), false},
      {"dense rows only, scattered rows", Layout::DenseRowsOnly, false, scattered_rows(n_rows, 0.6, 2), true},
      {"dense rows only, few rows", Layout::DenseRowsOnly, true, all_rows(5000, 11), false},
      {"sparse columns, 8192 rows", Layout::SparseColumns, false, all_rows(8192, 100), true},
      {"sparse rows, scattered rows", Layout::SparseRows, true, scattered_rows(n_rows, 0.62, 8), true},
      {"sparse rows, few rows", Layout::SparseRows, false, scattered_rows(6000, 0.9, 3), false},
      {"one row", Layout::DenseColumns, false, {17}, false},
      {"no rows", Layout::SparseRows, false, {}, false},
  };
  for (const auto& c : cases) {
    const auto ix = make_index(bins, n_rows, c.layout, c.wide, 6);
    const auto row_order = reference_histogram(ix, c.rows, grads);
    // The walk keeps row order, while the backend build follows the chunk order wherever the
    // strategy chunks.
    const auto expected = c.chunked ? chunked_reference(ix, c.rows, grads) : row_order;
    for (const List& list : lists) {
      const HistFeatures features = HistFeatures::of(std::make_shared<const List>(list), ix.n_features);
      ASSERT_FALSE(features.all());
      // This marks the cells of the listed features, taken from their merged bin ranges.
      std::vector<bool> listed(ix.cuts.total_bins(), false);
      for (const BinRange& b : features.bin_ranges(ix.cuts)) {
        for (std::size_t i = b.begin; i < b.end; ++i) listed[i] = true;
      }
      auto check = [&](const std::vector<GradStats>& got, const std::vector<GradStats>& want,
                       const std::string& how) {
        for (std::size_t i = 0; i < got.size(); ++i) {
          const GradStats& w = listed[i] ? want[i] : SENTINEL;
          // An ASSERT inside the lambda returns only from the lambda, so it stops this build's
          // cell loop at the first mismatch.
          ASSERT_TRUE(same_bits({got[i]}, {w})) << c.what << ", " << how << ", " << list.size()
                                                << " features, cell " << i << (listed[i] ? " (listed)" : "");
        }
      };
      std::vector<GradStats> walked(ix.cuts.total_bins(), SENTINEL);
      // The walk adds onto the cells, so the listed ranges are zeroed first. The check then
      // requires every unlisted cell to keep the sentinel.
      walk::zero_ranges(walked, features.bin_ranges(ix.cuts));
      walk::accumulate(ix, c.rows, grads, walked, features);
      check(walked, row_order, "walk");
      for (std::size_t threads : POOL_SIZES) {
        const auto built = in_pool(threads, [&] {
          std::vector<GradStats> h(ix.cuts.total_bins(), SENTINEL);
          // Unlike the walk, build_features gets no zeroing beforehand, so it must overwrite the
          // listed cells itself.
          CpuBackend().build_features(ix, c.rows, grads, h, features);
          return h;
        });
        check(built, expected, std::to_string(threads) + " threads");
      }
    }
  }
}

TEST(TreeHist, WordCellsWrap) {
  const struct {
    const char* what;
    std::vector<std::uint32_t> bins;
    Layout layout;
  } shapes[] = {
      {"dense columns", {4, 9, 2}, Layout::DenseColumns},
      {"dense rows, two blocks", {9000, 9000, 100}, Layout::DenseRowsOnly},
      {"sparse rows", {4, 9, 2}, Layout::SparseRows},
  };
  const std::size_t n_rows = 1500;
  rng::Rng r(77);
  std::vector<std::int32_t> words(n_rows);
  // The random words cover the full 32-bit range, so sums over 1500 rows overflow 32 bits.
  for (auto& w : words) w = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.next_u64()));
  for (const auto& s : shapes) {
    const auto ix = make_index(s.bins, n_rows, s.layout, false, 4);
    for (const auto& rows : {all_rows(n_rows), scattered_rows(n_rows, 0.5, 1)}) {
      // Both sides start at 5, so the walk must add to the existing cells.
      std::vector<std::uint32_t> expected(ix.cuts.total_bins(), 5);
      for (std::uint32_t row : rows) {
        for (std::size_t p = ix.row_ptr[row]; p < ix.row_ptr[row + 1]; ++p) {
          // The reference sums in uint32, where overflow wraps modulo 2^32.
          expected[ix.bins.at(p)] += static_cast<std::uint32_t>(words[row]);
        }
      }
      std::vector<std::int32_t> got(ix.cuts.total_bins(), 5);
      walk::accumulate(ix, rows, words, got);
      for (std::size_t c = 0; c < got.size(); ++c) {
        // Comparing as uint32 checks that the int32 cells hold the same wrapped sums.
        ASSERT_EQ(static_cast<std::uint32_t>(got[c]), expected[c]) << s.what << ", cell " << c;
      }
    }
  }
}

TEST(TreeHist, FeatureSlices) {
  auto ix = make_index({2, 3, 1}, 0, Layout::SparseRows, false, 1);
  // There are six bins in all, with two cells per bin.
  std::vector<GradStats> flat(12);
  // With two cells per bin, feature 1 (bins 2 to 4) starts at cell 2 * 2 = 4 and spans 3 * 2 = 6
  // cells. Feature 2's single bin takes 2 cells.
  const auto slices = feature_slices(ix, std::span<GradStats>(flat), 2);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[1].first_bin, 2u);
  EXPECT_EQ(slices[1].cells.data(), flat.data() + 4);
  EXPECT_EQ(slices[1].cells.size(), 6u);
  EXPECT_EQ(slices[2].cells.size(), 2u);
}

TEST(TreeHist, BrokenInputsAreInvariantFailures) {
  // This succeeds only when an InvariantError is thrown and its message contains text. Any other
  // exception type propagates out of the lambda.
  auto contains = [](const std::function<void()>& f, const std::string& text) -> ::testing::AssertionResult {
    try {
      f();
    } catch (const InvariantError& e) {
      if (std::string(e.what()).find(text) != std::string::npos) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "message: " << e.what();
    }
    return ::testing::AssertionFailure() << "no failure";
  };
  // The index has four rows and bins 0 to 1 and 2 to 4, so five cells at one cell per bin.
  const auto ix = make_index({2, 3}, 4, Layout::DenseColumns, false, 1);
  const auto grads = awkward_grads(4, 1);
  // Four cells against five bins.
  std::vector<GradStats> short_hist(4);
  std::vector<GradStats> hist(5);
  // Row id 4 is past the last of the four rows.
  const std::vector<std::uint32_t> out_of_range = {0, 4};
  const std::vector<std::uint32_t> rows = {0, 1};
  auto gapped = ix;
  gapped.cuts.cut_ptrs = {1, 3, 6};  // the first feature does not start at bin 0
  // Six cells against five bins leaves a cell that no feature covers.
  std::vector<GradStats> longer(6);
  EXPECT_TRUE(contains([&] { walk::accumulate(ix, rows, grads, short_hist); },
                       "histogram length must equal the binned index's bin count"));
  EXPECT_TRUE(contains([&] { CpuBackend().build(ix, rows, grads, short_hist); },
                       "histogram length must equal the binned index's bin count"));
  EXPECT_TRUE(contains([&] { walk::accumulate(ix, out_of_range, grads, hist); }, "row id"));
  // Keeping only the first gradient leaves row 1 without one, which is reported as the same row id
  // failure.
  EXPECT_TRUE(contains([&] { walk::accumulate(ix, rows, std::span(grads).first(1), hist); }, "row id"));
  EXPECT_TRUE(contains([&] { feature_slices(gapped, std::span<GradStats>(hist), 1); },
                       "feature bin ranges must be contiguous and ordered"));
  EXPECT_TRUE(contains([&] { feature_slices(ix, std::span<GradStats>(longer), 1); },
                       "feature bin ranges must cover the histogram"));
}

}  // namespace
}  // namespace velmarind::tree::hist
