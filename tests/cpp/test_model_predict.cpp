// Batch, single-row and leaf-index prediction against the naive per-row
// tree walk, bit for bit: every storage form, row counts around the direct
// path and block boundaries, every pool size, and the model kinds whose
// trees take different walks (categorical with sets as bitsets and as
// lists, categories kept beside the keys, deeper than 16, symmetric, vector
// leaves, several outputs and parallel trees, rows wider than the
// single-row key table).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "error/invariant.h"
#include "model/boosted_model.h"
#include "model/row_block.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

using namespace testing;

// One model kind under test: the name labels failures, shape is handed to random_model, symmetric
// switches build() to symmetric trees, and category_values decides whether row cells are rewritten
// into category-like values before prediction.
struct Case {
  const char* name;
  ModelShape shape;
  bool symmetric = false;
  std::uint32_t category_values = 0;  // > 0: a quarter of the cells are categories up to twice this
};

// Each case changes only the fields it needs from a default ModelShape. Cases that keep the
// default six features are reused by the widened-forest test below; wide-rows, with 150 features,
// is not.
std::vector<Case> model_cases() {
  std::vector<Case> cases;
  Case plain{"numeric", {}};
  plain.shape.rounds = 40;  // batches of 16 trees and a remainder
  cases.push_back(plain);
  Case cat{"categorical", {}};
  cat.shape.tree.categorical = 0.4;
  cat.shape.rounds = 20;
  cases.push_back(cat);
  Case deep{"deep", {}};
  // A depth limit of 19 makes the main test's demand for at least one tree deeper than 16 bind for
  // this case.
  deep.shape.tree.max_depth = 19;
  deep.shape.tree.stop = 0.45;
  deep.shape.rounds = 18;
  cases.push_back(deep);
  Case multi{"multi-output", {}};
  // Three outputs with two parallel trees each, plus some categorical splits, so the trees of one
  // iteration feed different outputs.
  multi.shape.n_outputs = 3;
  multi.shape.num_parallel_tree = 2;
  multi.shape.rounds = 3;
  multi.shape.tree.categorical = 0.2;
  cases.push_back(multi);
  Case vec{"vector-leaves", {}};
  vec.shape.n_outputs = 3;
  // Leaves carry three values, one per output, so a single tree adds to every output at once.
  vec.shape.tree.leaf_vector = 3;
  vec.shape.rounds = 17;
  cases.push_back(vec);
  // Only the name, the rounds and the default feature count matter here, since build() ignores the
  // rest of the shape for symmetric cases.
  Case sym{"symmetric", {}, true};
  sym.shape.rounds = 20;
  cases.push_back(sym);
  // Sets over thousands of categories: bitsets and, for sets of a few large
  // categories, list searches side by side; rows reach those categories,
  // out-of-range ones, fractions, negatives and saturating values.
  Case wide_sets{"wide-category-sets", {}};
  // max_category 3000 is the value at which the main test demands both search lists and bitsets.
  // category_values 3000 draws row categories from 0 to 5999, so half of them lie above
  // max_category.
  wide_sets.shape.tree.categorical = 0.5;
  wide_sets.shape.tree.max_category = 3000;
  wide_sets.shape.rounds = 20;
  wide_sets.category_values = 3000;
  cases.push_back(wide_sets);
  Case deep_cat{"deep-categorical", {}};
  // Depth beyond 16 together with categorical splits, so the deep walk also meets category sets;
  // rows draw categories up to 599 against max_category 300.
  deep_cat.shape.tree.max_depth = 22;
  deep_cat.shape.tree.stop = 0.4;
  deep_cat.shape.tree.categorical = 0.3;
  deep_cat.shape.tree.max_category = 300;
  deep_cat.shape.rounds = 19;
  deep_cat.category_values = 300;
  cases.push_back(deep_cat);
  // Columns split by categories only, as trained models have them: row
  // blocks keep the categories beside the keys.
  Case columns{"categorical-columns", {}};
  // Two categorical columns make the main test expect category_lanes set on the compact forest;
  // every other case expects it cleared.
  columns.shape.tree.categorical_columns = 2;
  columns.shape.tree.max_category = 300;
  columns.shape.tree.max_depth = 8;
  columns.shape.rounds = 20;
  columns.category_values = 300;
  cases.push_back(columns);
  // Rows wider than the single-row key table, and blocks loaded in pieces
  // of fewer than 256 rows.
  Case wide_rows{"wide-rows", {}};
  // 150 features exceed 128, so a dense RowBlock loads 208 rows at a time instead of BLOCK_ROWS,
  // as the main test checks.
  wide_rows.shape.tree.n_features = 150;
  wide_rows.shape.tree.categorical = 0.3;
  wide_rows.shape.tree.max_depth = 7;
  wide_rows.shape.rounds = 17;
  cases.push_back(wide_rows);
  return cases;
}

// Non-symmetric cases come straight from random_model with the given seed and shape. Symmetric
// ones are assembled tree by tree from one Rng, each with unit weight.
BoostedModel build(const Case& c, std::uint64_t seed) {
  if (!c.symmetric) return random_model(seed, c.shape);
  rng::Rng r(seed);
  BoostedModel m;
  // Set first because each symmetric_tree call receives it as the feature count to draw from.
  m.n_features = c.shape.tree.n_features;
  for (std::size_t i = 0; i < c.shape.rounds; ++i) {
    // The third argument cycles through 2 to 6 with the round index (round 7 gives 4). Every third
    // round (0, 3, 6, ...) passes 0.3 as the last argument and the others pass 0.0.
    m.push_tree_weighted(
        symmetric_tree(r, m.n_features, 2 + static_cast<std::uint32_t>(i % 5), i % 3 == 0 ? 0.3 : 0.0), 1.0f);
  }
  return m;
}

// Each case's model is built once and checked to reach the tree shapes it was made for. It is then
// predicted under every storage, row count and pool size. Batch margins, leaf indices and dense
// single rows are all held to the naive reference with exact bit equality, not a tolerance.
TEST(ModelPredict, EveryPathMatchesTheNaiveWalk) {
  // Counts sit on both sides of 16 and of 256; 530 is two blocks of 256 and a remainder of 18.
  const std::size_t row_counts[] = {1, 15, 16, 17, 255, 256, 257, 530};
  const Storage storages[] = {Storage::Dense, Storage::DenseSentinel, Storage::Csr, Storage::CsrWide};
  // Incremented on every model build and every random draw, so no two draws in this test share a
  // seed.
  std::uint64_t seed = 1;
  for (const Case& c : model_cases()) {
    BoostedModel model = build(c, seed++);
    ASSERT_NO_THROW(model.validate_structure()) << c.name;
    // The fixture reaches the walk it is meant for.
    const tree::CompactForest& f = model.compact_forest();
    // Counted over the compact forest, not the source trees. Tables are trees that got a symmetric
    // lookup table, deep trees exceed depth 16, and categorical trees have at least one category
    // split.
    std::size_t tables = 0, deep = 0, categorical = 0, searches = 0, bitsets = 0;
    for (std::size_t t = 0; t < f.trees.size(); ++t) {
      tables += f.symmetric[t].has_value();
      deep += f.trees[t].depth > 16;
      categorical += f.trees[t].has_categorical;
    }
    // category_bits is indexed alongside nodes by the same position. Non-categorical nodes and
    // nodes whose left link points back to themselves are skipped; the rest are counted by whether
    // their set became a search list or a bitset.
    for (std::size_t p = 0; p < f.category_bits.size(); ++p) {
      const tree::CNode& n = f.nodes[p];
      if ((n.aux & tree::compact::AUX_CATEGORICAL) == 0 || n.left == p) continue;
      (f.category_bits[p].bits == tree::CategoryBits::SEARCH ? searches : bitsets) += 1;
    }
    // Only the wide-sets case reaches max_category 3000, and it must produce both forms; the other
    // cases may produce either.
    EXPECT_TRUE(c.shape.tree.max_category < 3000 || (searches > 0 && bitsets > 0)) << c.name;
    EXPECT_EQ(f.category_lanes, c.shape.tree.categorical_columns > 0) << c.name;
    // The expected load size follows the model width alone, so this one-row dense block stands for
    // any block of this model.
    EXPECT_EQ(RowBlock(Rows::dense(std::vector<float>(model.n_features), model.n_features)).rows_per_load(),
              model.n_features > 128 ? 208u : BLOCK_ROWS)
        << c.name;
    // Of 20 symmetric trees, more than five must actually receive tables, so the table walk is
    // exercised and not only the general one.
    EXPECT_TRUE(!c.symmetric || tables > 5) << c.name;
    EXPECT_TRUE(c.shape.tree.max_depth <= 16 || deep > 0) << c.name;
    EXPECT_TRUE(c.shape.tree.categorical == 0 || categorical > 0) << c.name;
    for (Storage s : storages) {
      // One copy per storage, because CsrWide widens n_features; the original model keeps the true
      // column count used to draw values.
      BoostedModel m = model;
      // CsrWide presents the same cells in a matrix declaring 4097 columns. The copy is given that
      // width so that the feature-count check, which rejects a mismatch, passes; the extra columns
      // hold no entries.
      const std::size_t cols = s == Storage::CsrWide ? 4097 : m.n_features;
      m.n_features = cols;
      for (std::size_t rows : row_counts) {
        // Values always have the original width, whatever width the matrix declares.
        auto values = random_values(seed++, rows, model.n_features);
        // Three cells in four are left alone. Of the rewritten ones, one in eight takes an extreme
        // value and the rest take a whole category below 2 * category_values, plus 0.5 half the
        // time. With category_values 300 that is 0 to 599, or 0.5 to 599.5.
        if (c.category_values > 0) {
          rng::Rng r(seed++);
          for (float& v : values) {
            if (r.below(4) != 0) continue;
            // A negative value, a fraction below one, a value past 2^32, the largest float below
            // 2^32, and 2^31.
            const float extremes[] = {-1.5f, 0.25f, 5e9f, 4294967040.0f, 2147483648.0f};
            const float category = static_cast<float>(r.below(2 * c.category_values));
            v = r.below(8) == 0 ? extremes[r.below(5)] : category + 0.5f * static_cast<float>(r.below(2));
          }
        }
        const data::DMatrix x = make_matrix(values, rows, model.n_features, s);
        // Computed once per matrix on the widened copy over every tree, then reused for each pool
        // size below.
        const std::vector<float> expected = naive_margins(m, x, 0, m.trees().size());
        for (std::size_t threads : POOL_SIZES) {
          // in_pool runs the call in a pool of the given size, so matching one expected vector
          // shows the margins do not depend on the thread count.
          const auto got = in_pool(threads, [&] { return m.margins_of(Rows::of(x), Iterations::all()); });
          EXPECT_TRUE(same_bits(got.values, expected))
              << c.name << " " << storage_name(s) << " rows " << rows << " threads " << threads;
          EXPECT_EQ(got.rows, rows);
          EXPECT_EQ(got.width, m.n_outputs);
        }
        // Leaf indices: tree-local ids, whatever the pool size.
        const auto leaves = in_pool(3, [&] { return m.predict_leaf(x); });
        // One column per tree, row-major, so entry (r, t) sits at r * width + t.
        ASSERT_EQ(leaves.width, m.trees().size());
        bool leaves_ok = true;
        // The loop stops at the first mismatching row, so a failure is reported once.
        for (std::size_t r = 0; r < rows && leaves_ok; ++r) {
          for (std::size_t t = 0; t < m.trees().size(); ++t) {
            if (leaves.values[r * leaves.width + t] != naive_leaf(m.trees()[t], x, r)) leaves_ok = false;
          }
        }
        EXPECT_TRUE(leaves_ok) << c.name << " " << storage_name(s) << " rows " << rows;
        // Single-row prediction on the dense rows.
        if (s == Storage::Dense && rows <= 17) {
          for (std::size_t r = 0; r < rows; ++r) {
            std::vector<float> out(m.n_outputs);
            const std::span<const float> row(values.data() + r * m.n_features, m.n_features);
            // row_request checks the row and resolves Iterations::all() to concrete start and end
            // iterations for margin_row.
            const IterationRange range = m.row_request(row, Iterations::all());
            m.margin_row(row, range.start, range.end, 0, m.n_outputs, out);
            // Row r of the batch result covers entries r * n_outputs up to (r + 1) * n_outputs;
            // with 3 outputs, row 2 is entries 6, 7 and 8.
            const std::vector<float> want(expected.begin() + static_cast<std::ptrdiff_t>(r * m.n_outputs),
                                          expected.begin() + static_cast<std::ptrdiff_t>((r + 1) * m.n_outputs));
            EXPECT_TRUE(same_bits(out, want)) << c.name << " row " << r;
            // Each one-output window gives the entry of the full window.
            for (std::size_t lo = 0; lo < m.n_outputs; ++lo) {
              std::vector<float> one(1);
              // Outputs [lo, lo + 1) go into a one-slot buffer, so the window is written from
              // position 0 of the buffer, not at lo.
              m.margin_row(row, range.start, range.end, lo, lo + 1, one);
              EXPECT_TRUE(same_bits(one, {want[lo]})) << c.name << " row " << r << " output " << lo;
            }
          }
        }
      }
    }
  }
}

// A forest that splits on columns beyond the compact encoding is predicted
// by walking its trees: the same margins, leaves and single rows as the
// same forest on narrow columns through the compact forest.
TEST(ModelPredict, ForestBeyondTheCompactEncodingWalksItsTrees) {
  // Pairs each model with its case name for failure messages. Only six-feature, non-symmetric
  // cases qualify, since the wide row below places exactly six columns at WIDE_SHIFT.
  std::vector<std::pair<const char*, BoostedModel>> models;
  std::uint64_t seed = 40;
  for (const Case& c : model_cases()) {
    if (c.shape.tree.n_features == 6 && !c.symmetric) models.emplace_back(c.name, build(c, seed++));
  }
  // With model shrinkage: the factors replayed before each iteration.
  ModelShape shape;
  // Four rounds with two outputs and some categorical splits, so the four shrinkage factors below
  // give one factor per round.
  shape.rounds = 4;
  shape.n_outputs = 2;
  shape.tree.categorical = 0.3;
  BoostedModel shrunk = random_model(seed++, shape);
  // scaling turns the per-round factors and the base score into per-tree weights and intercepts.
  // These replace the model's own before the record itself is stored on the model.
  Shrinkage record{{1.0, 0.5, 0.75, 0.25}, shrunk.base_score};
  ShrinkScaling scaling = record.scaling(shrunk.num_boost_rounds(), shrunk.trees_per_iteration());
  shrunk.tree_weights = TreeWeights::of(std::move(scaling.weights));
  shrunk.base_score = std::move(scaling.intercepts);
  shrunk.shrinkage = std::move(record);
  models.emplace_back("shrinkage", std::move(shrunk));

  // One dense row as wide as the model, reused: NaN but in the moved columns.
  std::vector<float> wide_row(6 + WIDE_SHIFT, QNAN);
  for (const auto& [name, narrow] : models) {
    // The wide copy must still be structurally valid but must no longer fit the compact encoding:
    // compact_forest_if_fits gives null and compact_forest throws, so its predictions can only
    // come from walking the trees.
    const BoostedModel wide = widened(narrow);
    ASSERT_NO_THROW(wide.validate_structure()) << name;
    EXPECT_EQ(wide.compact_forest_if_fits(), nullptr) << name;
    EXPECT_THROW((void)wide.compact_forest(), InvariantError) << name;
    for (std::size_t rows : {3u, 20u}) {
      const std::vector<float> values = random_values(seed++, rows, 6);
      const data::DMatrix x = make_matrix(values, rows, 6, Storage::Dense);
      const data::DMatrix wide_x = widened_matrix(values, rows, 6);
      // The narrow model's batch results are the reference for both pool sizes.
      const auto want = narrow.predict(x, Iterations::all());
      const auto want_leaves = narrow.predict_leaf(x);
      for (std::size_t threads : {1u, 3u}) {
        const auto got = in_pool(threads, [&] { return wide.predict(wide_x, Iterations::all()); });
        EXPECT_TRUE(same_bits(got.values, want.values)) << name << " rows " << rows << " threads " << threads;
        const auto leaves = in_pool(threads, [&] { return wide.predict_leaf(wide_x); });
        EXPECT_EQ(leaves.values, want_leaves.values) << name << " rows " << rows << " threads " << threads;
      }
      // Single rows are checked only for the three-row matrices; the 20-row matrices stop after
      // the batch checks.
      if (rows > 3) continue;
      for (std::size_t r = 0; r < rows; ++r) {
        // Only the moved columns are rewritten; the rest keep the NaN they were built with.
        for (std::size_t c = 0; c < 6; ++c) wide_row[c + WIDE_SHIFT] = values[r * 6 + c];
        // The range is resolved once on the wide model and used for both models, which have the
        // same iterations.
        const IterationRange range = wide.row_request(wide_row, Iterations::all());
        std::vector<float> out(wide.n_outputs);
        wide.margin_row(wide_row, range.start, range.end, 0, wide.n_outputs, out);
        std::vector<float> expected(wide.n_outputs);
        narrow.margin_row(std::span<const float>(values).subspan(r * 6, 6), range.start, range.end, 0,
                          narrow.n_outputs, expected);
        EXPECT_TRUE(same_bits(out, expected)) << name << " row " << r;
      }
    }
  }
}

// Two outputs with two parallel trees make four trees per iteration, so iterations 1 and 2 are
// trees 4 to 11, the naive range 4..12.
TEST(ModelPredict, IterationRangesSelectWholeIterations) {
  ModelShape shape;
  shape.n_outputs = 2;
  shape.num_parallel_tree = 2;
  shape.rounds = 5;
  const BoostedModel m = random_model(7, shape);
  const auto values = random_values(8, 40, m.n_features);
  const data::DMatrix x = make_matrix(values, 40, m.n_features, Storage::Dense);
  const auto got = m.margins_of(Rows::of(x), Iterations::between(1, 3));
  EXPECT_TRUE(same_bits(got.values, naive_margins(m, x, 4, 12)));
  // An empty range gives exactly the initial margins.
  const auto empty = m.margins_of(Rows::of(x), Iterations::between(2, 2));
  EXPECT_TRUE(same_bits(empty.values, initial_margins(m.base_score, Rows::of(x))));
  // Single rows over the same range, whole and per output.
  for (std::size_t r = 0; r < 3; ++r) {
    const std::span<const float> row(values.data() + r * m.n_features, m.n_features);
    std::vector<float> out(2);
    m.margin_row(row, 1, 3, 0, 2, out);
    EXPECT_TRUE(same_bits(out, {got.values[r * 2], got.values[r * 2 + 1]}));
    std::vector<float> second(1);
    m.margin_row(row, 1, 3, 1, 2, second);
    EXPECT_TRUE(same_bits(second, {got.values[r * 2 + 1]}));
  }
}

TEST(ModelPredict, RoutingEdgeCases) {
  // One stump on feature 0 at 1.0 (missing right), one categorical stump on
  // feature 1 with left set {2, 0} (missing left).
  BoostedModel m;
  m.n_features = 2;
  tree::RegTree a = tree::RegTree::with_root(0.0f, 2.0f);
  a.expand(0, tree::NodeSplit{0, false, tree::SplitRule{tree::SplitRule::Threshold{1.0f}}}, 1.0f, 1.0f, 2.0f, 1.0f);
  tree::RegTree b = tree::RegTree::with_root(0.0f, 2.0f);
  b.expand(0, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Categories{{2, 0}}}}, 10.0f, 1.0f, 20.0f,
           1.0f);
  m.push_tree_weighted(a, 1.0f);
  m.push_tree_weighted(b, 1.0f);
  // With a zero base score the margin is the plain sum of two leaves: the tens show tree b's side
  // and the units tree a's, so 21 means a went left and b went right.
  m.base_score = {0.0f};
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float f0, f1, want;
  } cases[] = {
      {1.0f, 2.9f, 12.0f},    // equal to the threshold goes right; 2.9 is category 2
      {-0.0f, -3.0f, 11.0f},  // -0.0 below 1; -3 is category 0
      {0.0f, 3.0f, 21.0f},    // category 3 is not in the set
      {QNAN, QNAN, 12.0f},    // missing: right at the numeric split, left at the categorical one
      {inf, 1.0f, 22.0f},     // +inf right of every finite threshold
      {-inf, 5e9f, 21.0f},    // huge categories saturate, not in the set
  };
  // Each row is repeated 20 times, and both the first row alone and all 20 are predicted, so the
  // one-row and multi-row calls must route identically.
  for (const auto& c : cases) {
    const std::vector<float> row{c.f0, c.f1};
    std::vector<float> rows;
    for (int i = 0; i < 20; ++i) rows.insert(rows.end(), row.begin(), row.end());
    for (std::size_t n : {1, 20}) {
      const auto got = m.margins_of(Rows::dense(std::span<const float>(rows).first(n * 2), 2), Iterations::all());
      for (std::size_t r = 0; r < n; ++r) EXPECT_EQ(got.values[r], c.want) << c.f0 << " " << c.f1 << " n " << n;
    }
  }
}

// One stump on feature 1 at 0 is repeated 17 times, and each CSR row lists column 1 twice, first
// as -5 and then as 5. Taking the first entry sends every tree left, to -1, for a margin of -17
// and leaf id 1; taking the second would give +17.
TEST(ModelPredict, CsrRowListingAColumnTwiceUsesItsFirstEntry) {
  BoostedModel m;
  m.n_features = 2;
  tree::RegTree a = tree::RegTree::with_root(0.0f, 2.0f);
  a.expand(0, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Threshold{0.0f}}}, -1.0f, 1.0f, 1.0f, 1.0f);
  for (int i = 0; i < 17; ++i) m.push_tree_weighted(a, 1.0f);
  // Both a narrow matrix and one 5000 columns wide are used, with the model's declared width
  // matched each time.
  for (std::size_t cols : {2u, 5000u}) {
    m.n_features = cols;
    for (std::size_t rows : {3u, 20u}) {
      // indptr starts at 0 and gains one running count per row, so row r owns positions indptr[r]
      // to indptr[r + 1], two per row.
      auto indptr = std::make_shared<std::vector<std::size_t>>();
      auto indices = std::make_shared<std::vector<std::uint32_t>>();
      auto cells = std::make_shared<std::vector<float>>();
      indptr->push_back(0);
      for (std::size_t r = 0; r < rows; ++r) {
        indices->insert(indices->end(), {1, 1});
        cells->insert(cells->end(), {-5.0f, 5.0f});
        indptr->push_back(indices->size());
      }
      const data::DMatrix x = data::DMatrix::make(rows, cols, data::CsrStorage{indptr, indices, cells});
      const auto got = m.margins_of(Rows::of(x), Iterations::all());
      for (float v : got.values) EXPECT_EQ(v, -17.0f) << cols << " " << rows;
      const auto leaves = m.predict_leaf(x);
      for (std::uint32_t id : leaves.values) EXPECT_EQ(id, 1u);
    }
  }
}

// Zero rows still give the model's output width and, for leaves, one column per tree. A model with
// no trees gives the base score for every row and leaf results of width zero.
TEST(ModelPredict, ZeroRowsAndZeroTrees) {
  ModelShape shape;
  shape.n_outputs = 3;
  const BoostedModel m = random_model(3, shape);
  const data::DMatrix empty =
      data::DMatrix::make(0, m.n_features, data::DenseStorage{std::make_shared<std::vector<float>>()});
  const auto p = m.predict(empty, Iterations::all());
  EXPECT_EQ(p.rows, 0u);
  EXPECT_EQ(p.width, 3u);
  EXPECT_TRUE(p.values.empty());
  const auto leaves = m.predict_leaf(empty);
  EXPECT_EQ(leaves.rows, 0u);
  EXPECT_EQ(leaves.width, m.trees().size());

  BoostedModel none;
  none.n_features = 2;
  none.base_score = {0.5f};
  const data::DMatrix x = make_matrix(random_values(2, 30, 2), 30, 2, Storage::Dense);
  // model_default on a tree-less model must resolve without error and leave only the base score.
  const auto margins = none.predict(x, Iterations::model_default());
  EXPECT_EQ(margins.values, std::vector<float>(30, 0.5f));
  const auto no_leaves = none.predict_leaf(x);
  EXPECT_EQ(no_leaves.rows, 30u);
  EXPECT_EQ(no_leaves.width, 0u);
}

// Six features, two outputs and three rounds fix every number in the messages: 4 rows times 2
// outputs is 8 base-margin entries, and an end of 4 lies past the 3 iterations available.
TEST(ModelPredict, RequestChecksAndMessages) {
  ModelShape shape;
  shape.n_outputs = 2;
  shape.rounds = 3;
  const BoostedModel m = random_model(4, shape);
  const data::DMatrix narrow = make_matrix(random_values(1, 4, 5), 4, 5, Storage::Dense);
  EXPECT_EQ(error_of([&] { m.predict(narrow, Iterations::all()); }),
            "dimension mismatch: prediction feature count (expected 6, got 5)");
  EXPECT_EQ(error_of([&] { m.predict_leaf(narrow); }),
            "dimension mismatch: prediction feature count (expected 6, got 5)");
  const data::DMatrix x = make_matrix(random_values(1, 4, 6), 4, 6, Storage::Dense);
  // Twelve entries fit neither one per row (4) nor one per row and output (8).
  const data::DMatrix bad_margin = data::DMatrix(x).with_base_margin(std::vector<float>(12, 0.0f));
  EXPECT_EQ(error_of([&] { m.predict(bad_margin, Iterations::all()); }),
            "dimension mismatch: prediction base_margin length (expected 8, got 12)");
  EXPECT_EQ(error_of([&] { m.predict_leaf(bad_margin); }),
            "dimension mismatch: prediction base_margin length (expected 8, got 12)");
  EXPECT_EQ(error_of([&] { m.predict(x, Iterations::between(0, 4)); }),
            "incompatible model for `iterations`: 0..4 is out of range for a model with 3 iterations");
  EXPECT_EQ(
      error_of([&] { m.predict_leaf(x, Iterations::between(1, 2)); }),
      "invalid parameter `iterations`: leaf prediction supports only ranges starting at iteration 0; slice the "
      "model instead");
  // One base margin per row is repeated for every output, and leaf indices
  // accept it although they do not use it.
  const data::DMatrix per_row = data::DMatrix(x).with_base_margin(std::vector<float>{1, 2, 3, 4});
  // With no iterations selected, the margins are the base margins alone: each of the four per-row
  // values appears twice, once per output.
  const auto got = m.margins_of(Rows::of(per_row), Iterations::between(0, 0));
  EXPECT_EQ(got.values, (std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}));
  // Iterations 0 and 1, with two trees each, give four leaf columns.
  EXPECT_EQ(m.predict_leaf(per_row, Iterations::between(0, 2)).width, 4u);

  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> row(6, 0.0f);
  row[3] = -inf;
  // Five values that include +inf must report the width and not the infinity, so the width check
  // is expected first.
  EXPECT_EQ(error_of([&] {
              m.row_request(std::vector<float>{inf, 0, 0, 0, 0}, Iterations::all());
            }),
            "dimension mismatch: prediction feature count (expected 6, got 5)");
  EXPECT_EQ(error_of([&] { m.row_request(row, Iterations::all()); }),
            "invalid row: non-missing feature values must be finite");
  // NaN counts as missing and is accepted; the range resolves to all three iterations.
  row[3] = QNAN;
  EXPECT_EQ(m.row_request(row, Iterations::all()), (IterationRange{0, 3}));
}

TEST(ModelPredict, RowClassAndTransforms) {
  // 70 classes: argmax across windows of 64 outputs.
  ModelShape shape;
  shape.n_outputs = 70;
  shape.rounds = 2;
  shape.tree.max_depth = 2;
  BoostedModel m = random_model(11, shape);
  objective::ObjectiveParts parts;
  parts.num_class = 70;
  // multi:softmax makes predict return one class index per row, so its width drops from 70 to 1.
  m.set_objective(ModelObjective::built_in(*objective::Objective::from_parts("multi:softmax", parts)), 0.0);
  ASSERT_NO_THROW(m.validate_structure());
  const auto values = random_values(12, 20, m.n_features);
  const data::DMatrix x = make_matrix(values, 20, m.n_features, Storage::Dense);
  const auto margins = m.margins_of(Rows::of(x), Iterations::all());
  const auto classes = m.predict(x, Iterations::all());
  ASSERT_EQ(classes.width, 1u);
  for (std::size_t r = 0; r < 20; ++r) {
    // The reference class is argmax_class over the row's 70 margins; row_class over iterations 0
    // to 2 and the batch transform must both agree with it.
    const std::size_t want = argmax_class(margins.row(r));
    EXPECT_EQ(classes.values[r], static_cast<float>(want));
    // Six is the default feature count of random_model, which matches m.n_features here.
    EXPECT_EQ(m.row_class(std::span<const float>(values).subspan(r * 6, 6), 0, 2), want);
  }
  // After the argmax transform there is one output slot per row.
  std::vector<float> out(20);
  m.transform_margins_into(margins.values, out);
  EXPECT_EQ(out, classes.values);
}

// Each tree's single leaf is scaled by its weight: 0.5 * 3.0 + 3.0 * 0.1 on a zero base. The
// expression keeps that order so the float sum matches bit for bit.
TEST(ModelPredict, TreeWeightsScaleContributions) {
  BoostedModel m;
  m.n_features = 1;
  m.base_score = {0.0f};
  m.push_tree_weighted(tree::RegTree::with_root(3.0f, 1.0f), 0.5f);
  m.push_tree_weighted(tree::RegTree::with_root(0.1f, 1.0f), 3.0f);
  const data::DMatrix x = make_matrix({1.0f}, 1, 1, Storage::Dense);
  const float want = (0.0f + 0.5f * 3.0f) + 3.0f * 0.1f;
  EXPECT_EQ(m.predict(x, Iterations::all()).values, std::vector<float>{want});
}

// Two outputs over three features. Weights are stored feature-major, so feature j's weight for
// output c sits at j * 2 + c, and there is one bias per output.
TEST(ModelPredict, LinearBoosterMargins) {
  BoostedModel m;
  m.n_features = 3;
  m.n_outputs = 2;
  m.base_score = {0.5f, -0.5f};
  m.linear = LinearModel{{1.0f, 2.0f, 0.1f, 0.2f, -1.0f, 3.0f}, {10.0f, 20.0f}};
  std::vector<float> values = random_values(21, 300, 3, 0.3);
  for (float& v : values) {
    if (v == 0.0f) v = 0.7f;  // keep every present value stored in CSR form
  }
  // The reference adds the bias to the base score first, then each present feature in column
  // order, skipping NaN; the float result depends on this order.
  auto want = [&](std::size_t r) {
    std::vector<float> out{m.base_score[0], m.base_score[1]};
    for (std::size_t c = 0; c < 2; ++c) out[c] = m.linear->bias[c] + out[c];
    for (std::size_t j = 0; j < 3; ++j) {
      const float x = values[r * 3 + j];
      if (std::isnan(x)) continue;
      for (std::size_t c = 0; c < 2; ++c) out[c] = out[c] + m.linear->weights[j * 2 + c] * x;
    }
    return out;
  };
  for (Storage s : {Storage::Dense, Storage::Csr}) {
    // Row counts on both sides of 256, each run under one and four threads.
    for (std::size_t rows : {255u, 256u, 300u}) {
      const data::DMatrix x =
          make_matrix(std::vector<float>(values.begin(), values.begin() + rows * 3), rows, 3, s);
      for (std::size_t threads : {1u, 4u}) {
        const auto got = in_pool(threads, [&] { return m.margins_of(Rows::of(x), Iterations::all()); });
        for (std::size_t r = 0; r < rows; ++r) {
          ASSERT_TRUE(same_bits({got.values[r * 2], got.values[r * 2 + 1]}, want(r)))
              << storage_name(s) << " " << r;
        }
      }
    }
  }
  // Iterations 0..0 still include the linear part, so the first row matches the reference.
  std::vector<float> out(2);
  m.margin_row(std::span<const float>(values).first(3), 0, 0, 0, 2, out);
  EXPECT_TRUE(same_bits(out, want(0)));
}

// The second tree of a default random model gets linear leaves. Every node gets one offset; leaves
// get an intercept of 0.25 plus -1.5 times feature 2, and inner nodes get an intercept of 0 and no
// terms. offsets[i] to offsets[i + 1] bound node i's terms, so a leaf after three earlier leaves
// spans 3 to 4.
TEST(ModelPredict, LinearLeafTreesMatchTheirSingleRows) {
  BoostedModel m = random_model(31, {});
  tree::RegTree& t = m.trees_mut()[1];
  tree::LinearLeaves lin;
  lin.offsets.push_back(0);
  for (const tree::Node& n : t.nodes) {
    lin.intercepts.push_back(n.left == -1 ? 0.25 : 0.0);
    if (n.left == -1) {
      lin.features.push_back(2);
      lin.coeffs.push_back(-1.5);
    }
    lin.offsets.push_back(static_cast<std::uint32_t>(lin.features.size()));
  }
  t.linear = lin;
  // 1100 rows span several blocks of 256. Serial and 8-thread results must be identical, and every
  // 97th row (0, 97, ..., 1067) is also checked alone.
  const std::size_t rows = 1100;
  const auto values = random_values(32, rows, m.n_features);
  const data::DMatrix x = make_matrix(values, rows, m.n_features, Storage::Dense);
  const auto serial = in_pool(1, [&] { return m.margins_of(Rows::of(x), Iterations::all()); });
  const auto parallel = in_pool(8, [&] { return m.margins_of(Rows::of(x), Iterations::all()); });
  EXPECT_TRUE(same_bits(serial.values, parallel.values));
  for (std::size_t r = 0; r < rows; r += 97) {
    std::vector<float> out(1);
    m.margin_row(std::span<const float>(values).subspan(r * m.n_features, m.n_features), 0, m.num_boost_rounds(), 0,
                 1, out);
    EXPECT_TRUE(same_bits(out, {serial.values[r]})) << r;
  }
}

TEST(ModelPredict, LeafIdsAreTreeLocal) {
  // Node ids out of breadth-first order: the root's right child is node 1,
  // its left child node 2, which splits into nodes 3 and 4.
  tree::RegTree t;
  t.nodes.resize(5);
  t.nodes[0].left = 2;
  t.nodes[0].right = 1;
  t.nodes[0].split_cond = 0.0f;
  t.nodes[0].default_left = false;
  t.nodes[2].left = 3;
  t.nodes[2].right = 4;
  t.nodes[2].split_feature = 1;
  t.nodes[2].split_cond = 0.0f;
  BoostedModel m;
  m.n_features = 2;
  m.push_tree_weighted(t, 1.0f);
  m.push_tree_weighted(tree::RegTree::with_root(1.0f, 1.0f), 1.0f);
  ASSERT_NO_THROW(m.validate_structure());
  // Four rows of two values. (1, 0) goes right at the root to node 1. (-1, -1) goes left to node 2
  // and then left to 3. (-1, 1) reaches node 2 and goes right to 4. (NaN, NaN) is missing at the
  // root, which sends it right to node 1. The second tree's root is leaf 0 in every row.
  const data::DMatrix x = make_matrix({1, 0, -1, -1, -1, 1, QNAN, QNAN}, 4, 2, Storage::Dense);
  const auto leaves = m.predict_leaf(x);
  EXPECT_EQ(std::vector<std::uint32_t>(leaves.values.begin(), leaves.values.end()),
            (std::vector<std::uint32_t>{1, 0, 3, 0, 4, 0, 1, 0}));
}

}  // namespace
}  // namespace velmarind::model
