// Row partitioning of applied splits over every layout of the binned
// index, the categorical left masks, and the children's histograms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_tree_support.h"
#include "tree/builder/partition.h"
#include "tree/builder/row_presence.h"
#include "tree/hist/backend.h"
#include "tree/regtree.h"

namespace velmarind::tree::builder::partition {
namespace {

using namespace velmarind::tree::testing;
using data::GradPair;

using Lists = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

// Features of 5, 3 and 7 bins; feature 2 is categorical with the
// categories below (bins 2 and 3 both carry category 3).
data::GHistIndex index_of(Layout layout, bool wide, std::size_t n_rows) {
  data::GHistIndex ix = make_index({5, 3, 7}, n_rows, layout, wide, 17);
  const float cats[] = {0.0f, 2.0f, 3.0f, 3.7f, 5.0f, 9.0f, 4.0e9f};
  // Feature 2's seven bins start at bin 8 (after the 5 + 3 bins of features 0 and 1), so cut
  // values 8 to 14 carry the category values; 3.0 and 3.7 both map to category 3.
  for (std::size_t b = 0; b < 7; ++b) ix.cuts.cut_values[8 + b] = cats[b];
  // A type of 1 marks the feature as categorical, which makes `reference` and the partitioner read
  // its cut values as categories.
  ix.cuts.feature_types[2] = 1;
  return ix;
}

// The plain definition: each row's id for the feature found among its
// row-major ids; a present row goes left by the split's rule, a missing
// one by the default direction.
Lists reference(const data::GHistIndex& ix, std::span<const std::uint32_t> rows, const AppliedSplit& s) {
  // Global bin ids in [lo, hi) belong to the split feature, so any of the row's ids in that range
  // is its value for the feature; no such id means the value is missing.
  const std::uint32_t lo = ix.cuts.cut_ptrs[s.feature];
  const std::uint32_t hi = ix.cuts.cut_ptrs[s.feature + 1];
  Lists out;
  for (std::uint32_t r : rows) {
    std::optional<std::uint32_t> id;
    for (std::size_t k = ix.row_ptr[r]; k < ix.row_ptr[r + 1]; ++k) {
      if (ix.bins.at(k) >= lo && ix.bins.at(k) < hi) id = ix.bins.at(k);
    }
    // A row with no id for the feature takes the default direction under either kind of condition.
    bool left = s.default_left;
    if (id) {
      if (const auto* bin = std::get_if<std::optional<std::size_t>>(&s.condition)) {
        // The threshold compares global bin ids. An empty threshold is the missing-only split,
        // under which every present row goes right. For example, with split {1, true, 7}, feature
        // 1 covers bins 5 to 7, so every present row goes left.
        left = bin->has_value() && *id <= **bin;
      } else {
        const auto& cats = std::get<std::vector<std::uint32_t>>(s.condition);
        // A present row goes left only when its bin's category is listed. A listed category that
        // no bin carries changes nothing, and an empty list sends every present row right.
        left = std::find(cats.begin(), cats.end(), category_of(ix.cuts.cut_values[*id])) != cats.end();
      }
    }
    (left ? out.first : out.second).push_back(r);
  }
  return out;
}

TEST(TreeGrowPartition, EveryLayoutRoutesAsThePlainRule) {
  const std::vector<AppliedSplit> splits = {
      {0, false, std::optional<std::size_t>(2)},
      {0, true, std::optional<std::size_t>(0)},
      {1, true, std::optional<std::size_t>(7)},  // the feature's last bin
      {1, true, std::optional<std::size_t>()},   // missing-only
      {1, false, std::optional<std::size_t>()},
      {2, true, std::vector<std::uint32_t>{3, 9}},
      {2, false, std::vector<std::uint32_t>{4000000000u, 0, 1}},  // 1 names no bin
      {2, true, std::vector<std::uint32_t>{}},
  };
  // Every layout, narrow and wide ids, and zero rows, a few hundred rows and a large row count are
  // all covered.
  for (Layout layout : {Layout::DenseColumns, Layout::DenseRowsOnly, Layout::SparseColumns, Layout::SparseRows}) {
    for (bool wide : {false, true}) {
      for (std::size_t n : {std::size_t{0}, std::size_t{300}, std::size_t{40000}}) {
        const data::GHistIndex ix = index_of(layout, wide, n);
        const auto rows = scattered_rows(n, n > 1000 ? 0.9 : 1.0, 23);
        for (std::size_t s = 0; s < splits.size(); ++s) {
          SCOPED_TRACE("layout " + std::to_string(static_cast<int>(layout)) + (wide ? " wide" : " narrow") + ", " +
                       std::to_string(n) + " rows, split " + std::to_string(s));
          const Lists expected = reference(ix, rows, splits[s]);
          // Results from one and four threads must equal the reference lists exactly, so each side
          // has to keep the input order of the rows.
          for (std::size_t threads : {1, 4}) {
            EXPECT_EQ(in_pool(threads, [&] { return partition_rows(ix, rows, splits[s]); }), expected);
            // The counting path must agree with the length of the left list.
            EXPECT_EQ(in_pool(threads, [&] { return rows_going_left(ix, rows, splits[s]); }),
                      expected.first.size());
          }
        }
      }
    }
  }
}

TEST(TreeGrowPartition, RowPresenceCountsEveryBinOfEveryLayout) {
  for (Layout layout : {Layout::DenseColumns, Layout::DenseRowsOnly, Layout::SparseColumns, Layout::SparseRows}) {
    for (bool wide : {false, true}) {
      const data::GHistIndex ix = index_of(layout, wide, 500);
      const auto rows = scattered_rows(500, 0.7, 5);
      // The expected count of each global bin over the selected rows only, read from the row-major
      // ids.
      std::vector<std::uint32_t> expected(ix.cuts.total_bins(), 0);
      for (std::uint32_t r : rows) {
        for (std::size_t k = ix.row_ptr[r]; k < ix.row_ptr[r + 1]; ++k) ++expected[ix.bins.at(k)];
      }
      const RowPresence presence = RowPresence::count(ix, rows);
      EXPECT_EQ(presence.node_rows(), rows.size());
      // Asking from bin 0 over `total_bins()` bins spans every feature at once.
      const BinRows all = presence.feature(0, ix.cuts.total_bins());
      EXPECT_EQ(std::vector<std::uint32_t>(all.bins.begin(), all.bins.end()), expected);
      // A feature's rows: its bins' counts, with the node's row count.
      const BinRows second = presence.feature(ix.cuts.cut_ptrs[1], 3);
      EXPECT_EQ(second.bins[0], expected[ix.cuts.cut_ptrs[1]]);
      // A feature view carries the node's row count along with its bin counts.
      EXPECT_EQ(second.node_rows, rows.size());
    }
  }
}

TEST(TreeGrowPartition, CategoryMasks) {
  const data::GHistIndex ix = index_of(Layout::DenseColumns, false, 1);
  const struct {
    std::vector<std::uint32_t> categories;
    std::vector<std::uint8_t> mask;
  } cases[] = {
      {{3}, {0, 0, 1, 1, 0, 0, 0}}, {{9, 0, 9}, {1, 0, 0, 0, 0, 1, 0}},        {{7, 1, 4}, {0, 0, 0, 0, 0, 0, 0}},
      {{}, {0, 0, 0, 0, 0, 0, 0}},  {{4000000000u, 2}, {0, 1, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(category_left(ix.cuts, 2, c.categories), c.mask);
  // A feature without bins.
  data::HistCuts cuts = ix.cuts;
  // With every pointer at 0, each feature has zero bins, so the mask comes back empty.
  cuts.cut_ptrs = {0, 0, 0, 0};
  cuts.cut_values.clear();
  EXPECT_TRUE(category_left(cuts, 1, std::vector<std::uint32_t>{0}).empty());
}

// Counts the rows each build call received.
class CountingBackend final : public hist::HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> grads,
             std::span<GradStats> hist) override {
    // The rows pointer is kept so the test can tell which caller's vector was built, by address
    // rather than by contents.
    built.push_back(rows.data());
    cpu.build(index, rows, grads, hist);
  }
  void prepare(const data::GHistIndex&, std::span<const GradPair>) override {}
  // Only a host build is offered here, with no device row engine.
  hist::DeviceRowEngine* row_engine() override { return nullptr; }
  std::vector<const std::uint32_t*> built;
  hist::CpuBackend cpu;
};

TEST(TreeGrowPartition, ChildHistogramsBuildTheSmallerChild) {
  const data::GHistIndex ix = index_of(Layout::SparseRows, false, 50);
  const auto grads = awkward_grads(50, 3);
  const auto all = all_rows(50);
  const std::vector<std::uint32_t> evens = {0, 2, 4, 6, 8, 10};
  const std::vector<std::uint32_t> odds = {1, 3, 5, 7, 9, 11};
  const std::vector<std::uint32_t> none;
  const struct {
    const char* name;
    const std::vector<std::uint32_t>& left;
    const std::vector<std::uint32_t>& right;
    bool left_built;
  } cases[] = {
      {"smaller left", evens, all, true},
      {"smaller right", all, odds, false},
      {"equal sizes", evens, odds, true},
      {"empty left", none, all, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> parent_rows = c.left;
    parent_rows.insert(parent_rows.end(), c.right.begin(), c.right.end());
    const auto parent = hist::reference_histogram(ix, parent_rows, grads);
    CountingBackend backend;
    const auto [lh, rh] = child_histograms(backend, ix, grads, c.left, c.right, parent);
    ASSERT_EQ(backend.built.size(), 1u);
    // Comparing data pointers checks that the caller's own list was passed through, not a copy of
    // it.
    EXPECT_EQ(backend.built[0], (c.left_built ? c.left : c.right).data());
    const auto& built = c.left_built ? lh : rh;
    const auto& derived = c.left_built ? rh : lh;
    EXPECT_TRUE(same_bits(built, hist::reference_histogram(ix, c.left_built ? c.left : c.right, grads)));
    std::vector<GradStats> expected = parent;
    // The other child is the parent minus the built child, cell by cell, and is checked bit for
    // bit.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] -= built[i];
    EXPECT_TRUE(same_bits(derived, expected));
    if (c.left.empty()) {
      // An empty left child builds an all-zero histogram, so the right child comes out equal to
      // the parent.
      EXPECT_TRUE(same_bits(derived, parent));
    }
  }
}

// For a feature list only the listed features' cells are built and
// subtracted; they equal those of the children of every feature.
TEST(TreeGrowPartition, ChildHistogramsOfListedFeatures) {
  const data::GHistIndex ix = index_of(Layout::SparseRows, false, 50);
  const auto grads = awkward_grads(50, 4);
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  // Rows with r % 3 == 0 go left (17 rows) and the rest go right (33 rows).
  for (std::uint32_t r = 0; r < 50; ++r) (r % 3 == 0 ? left : right).push_back(r);
  std::vector<std::uint32_t> parent_rows = left;
  parent_rows.insert(parent_rows.end(), right.begin(), right.end());
  const auto parent = hist::reference_histogram(ix, parent_rows, grads);
  hist::CpuBackend every;
  // The result built over every feature serves as the expected value for each listed-feature
  // build.
  const auto [want_left, want_right] = child_histograms(every, ix, grads, left, right, parent);
  using List = std::vector<std::uint32_t>;
  for (const List& list : {List{0}, List{1, 2}, List{0, 2}}) {
    const auto features = hist::HistFeatures::of(std::make_shared<const List>(list), ix.n_features);
    hist::CpuBackend backend;
    const auto [lh, rh] = child_histograms(backend, ix, grads, left, right, parent, features);
    // Only cells inside the listed features' bin ranges are compared. Cells outside them are not
    // checked at all.
    for (const hist::BinRange& b : features.bin_ranges(ix.cuts)) {
      for (std::size_t i = b.begin; i < b.end; ++i) {
        EXPECT_TRUE(same_bits({lh[i]}, {want_left[i]})) << list.size() << " features, cell " << i;
        EXPECT_TRUE(same_bits({rh[i]}, {want_right[i]})) << list.size() << " features, cell " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velmarind::tree::builder::partition
