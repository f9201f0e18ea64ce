// Model shrinkage: the weights and intercepts a record derives, the
// record's rules, prefixes, weight selection, and the margins that replay
// the record iteration by iteration on every prediction path.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "model/boosted_model.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

using namespace testing;

// Compares by bit pattern rather than by ==, so +0.0 and -0.0 count as different and a NaN matches
// a NaN with the same payload.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

::testing::AssertionResult same_bits(std::span<const float> a, std::span<const float> b) {
  // Lengths are checked first; a failure names the first element whose bits differ and prints both
  // values.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bits(a[i]) != bits(b[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
  }
  return ::testing::AssertionSuccess();
}

// Only the counts are set; the tree shape keeps the TreeShape defaults and `weighted` stays true,
// so random_model draws weights other than 1 unless they are replaced.
ModelShape shape_of(std::size_t rounds, std::size_t n_outputs = 1, std::size_t num_parallel_tree = 1) {
  ModelShape shape;
  shape.rounds = rounds;
  shape.n_outputs = n_outputs;
  shape.num_parallel_tree = num_parallel_tree;
  return shape;
}

// A model of `shape` whose weights and intercepts are those the record of
// `factors` (and intercepts drawn by `random_model`) derives.
BoostedModel shrunk_model(std::uint64_t seed, const ModelShape& shape, std::vector<double> factors) {
  // The random weights drawn here are discarded below; only the trees and the random intercepts go
  // on into the record.
  BoostedModel m = random_model(seed, shape);
  // The record keeps the undivided intercepts as its own base_score, while the model's base_score
  // is overwritten with the shrunk ones derived from them.
  Shrinkage record{std::move(factors), m.base_score};
  // One weight per tree and one intercept per output come back; for factors {1, 0.5, 0.5} and one
  // tree per iteration they are 0.25, 0.5, 1 and base × 0.25.
  ShrinkScaling s = record.scaling(m.num_boost_rounds(), m.trees_per_iteration());
  m.tree_weights = TreeWeights::of(std::move(s.weights));
  m.base_score = std::move(s.intercepts);
  m.shrinkage = std::move(record);
  // Throws unless the derived weights and intercepts match the record exactly, so a broken scaling
  // fails here rather than in a later comparison.
  m.validate_structure();
  return m;
}

// The margins the record defines, one row at a time: rescale, then add
// each tree's value in tree order.
std::vector<float> naive(const BoostedModel& m, const data::DMatrix& x, std::size_t end) {
  // Unlike the fast paths, this replay ignores the model's tree weights and base_score and uses
  // only the record and the raw trees.
  const Shrinkage& s = *m.shrinkage;
  const std::size_t k = m.n_outputs;
  const std::size_t per = m.trees_per_iteration();
  std::vector<float> out(x.n_rows() * k);
  for (std::size_t r = 0; r < x.n_rows(); ++r) {
    float* row = out.data() + r * k;
    // Rows start at the record's undivided intercepts, before any factor is applied.
    for (std::size_t c = 0; c < k; ++c) row[c] = s.base_score[c];
    for (std::size_t i = 0; i < end; ++i) {
      // The rescale is done in double and rounded to float once per iteration, before that
      // iteration's trees are added; this order fixes the bits the fast paths must reproduce.
      for (std::size_t c = 0; c < k; ++c) row[c] = static_cast<float>(static_cast<double>(row[c]) * s.factors[i]);
      // Iteration i owns the consecutive trees i·per to (i+1)·per − 1, each routed to its output
      // by output_of_tree.
      for (std::size_t t = i * per; t < (i + 1) * per; ++t) {
        const std::size_t c = m.output_of_tree(t);
        row[c] = row[c] + m.trees()[t].predict_row(x, r);
      }
    }
  }
  // Row-major, n_outputs values per row.
  return out;
}

TEST(ShrinkageScaling, WeightsAccumulateFromTheLastIteration) {
  struct Case {
    std::vector<double> factors;
    std::size_t per;
    std::vector<float> base;
    std::vector<float> weights;
    std::vector<float> intercepts;
  };
  // Each weight is the product, in double, of the factors after its iteration: for {1, 0.5, 0.5}
  // the last tree gets 1, the middle 0.5, the first 0.5 × 0.5 = 0.25, and the intercept is 2 × 1 ×
  // 0.5 × 0.5 = 0.5. Trees of one iteration share a weight; an empty record leaves the intercepts
  // as given.
  const Case cases[] = {
      {{1, 0.5, 0.5}, 1, {2.0f}, {0.25f, 0.5f, 1.0f}, {0.5f}},
      {{1, 0.9}, 2, {1.0f}, {0.9f, 0.9f, 1.0f, 1.0f}, {0.9f}},
      {{}, 3, {1.5f, -2.0f}, {}, {1.5f, -2.0f}},
      // 0.9 x 0.9 in f64, then rounded: not the product of rounded factors.
      {{1, 0.9, 0.9},
       1,
       {3.0f},
       {static_cast<float>(0.9 * 0.9), 0.9f, 1.0f},
       {static_cast<float>(3.0 * (0.9 * 0.9))}},
  };
  for (const Case& c : cases) {
    // The iteration count passed is the number of factors, so each case is a complete record.
    const ShrinkScaling s = Shrinkage{c.factors, c.base}.scaling(c.factors.size(), c.per);
    EXPECT_TRUE(same_bits(s.weights, c.weights));
    EXPECT_TRUE(same_bits(s.intercepts, c.intercepts));
  }
}

TEST(ShrinkageRecord, RulesInOrder) {
  struct Case {
    std::vector<double> factors;
    std::vector<float> base;
    std::size_t iterations;
    const char* error;
  };
  const double nan = std::nan("");
  // The count check comes before the range and intercept checks: {1, 2} with an infinite intercept
  // for 3 iterations reports only the count. A first coefficient other than 1, a zero, a value
  // above 1 and NaN all get the range message; an empty record for zero iterations passes.
  const Case cases[] = {
      {{1, 0.5}, {0.0f}, 2, ""},
      {{}, {0.0f}, 0, ""},
      {{1, 1}, {0.0f}, 3, "model format error: the shrinkage record holds 2 coefficients for 3 iterations"},
      {{1, 1.5}, {0.0f}, 2, "model format error: shrinkage coefficients must be in (0, 1], the first one 1"},
      {{0.5, 1}, {0.0f}, 2, "model format error: shrinkage coefficients must be in (0, 1], the first one 1"},
      {{1, 0}, {0.0f}, 2, "model format error: shrinkage coefficients must be in (0, 1], the first one 1"},
      {{1, nan}, {0.0f}, 2, "model format error: shrinkage coefficients must be in (0, 1], the first one 1"},
      {{1, 2}, {INFINITY}, 3, "model format error: the shrinkage record holds 2 coefficients for 3 iterations"},
      {{1},
       {1.0f, INFINITY},
       1,
       "model format error: the shrinkage record must hold one finite intercept per output (1 outputs, got [1.0, "
       "inf])"},
  };
  for (const Case& c : cases) {
    // error_of gives "" when validate does not throw, so the valid cases compare against an empty
    // message.
    EXPECT_EQ(error_of([&] { Shrinkage{c.factors, c.base}.validate(c.iterations, 1); }), c.error);
  }
}

TEST(ShrinkageRecord, ModelRules) {
  const ModelShape shape = shape_of(3);
  // Three rounds with factors {1, 0.5, 0.5}: weights 0.25, 0.5, 1 and an intercept scaled by 0.25,
  // consistent by construction.
  const BoostedModel good = shrunk_model(1, shape, {1, 0.5, 0.5});
  EXPECT_EQ(error_of([&] { good.validate_structure(); }), "");
  {
    BoostedModel m = good;
    // Moving the intercept by a single ulp toward 10 is already a mismatch: the comparison with
    // the record is exact, with no tolerance.
    m.base_score[0] = std::nextafter(m.base_score[0], 10.0f);
    EXPECT_EQ(error_of([&] { m.validate_structure(); }),
              "model format error: the tree weights and intercepts do not match the shrinkage record");
  }
  {
    BoostedModel m = good;
    (*m.tree_weights.per_tree)[0] = 0.5f;
    EXPECT_EQ(error_of([&] { m.validate_structure(); }),
              "model format error: the tree weights and intercepts do not match the shrinkage record");
    // matches gives the same verdict as validate_structure without throwing, and is true for the
    // untouched model.
    EXPECT_FALSE(m.shrinkage->matches(1, m.tree_weights, m.base_score));
    EXPECT_TRUE(good.shrinkage->matches(1, good.tree_weights, good.base_score));
  }
  {
    BoostedModel m = good;
    // With three rounds the last iteration is 2, so 1 is refused and 2 accepted.
    m.best_iteration = 1;
    EXPECT_EQ(error_of([&] { m.validate_structure(); }),
              "model format error: a shrunk model's best_iteration must be its last iteration");
    m.best_iteration = 2;
    EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
  }
  {
    // Unit weights match only coefficients that all derive weight 1.
    BoostedModel m = good.with_trees(good.trees());
    // With all factors 1 every derived weight is 1 and the intercept is unchanged, which is what
    // the unit weights and the copied intercept already hold.
    m.shrinkage = Shrinkage{{1, 1, 1}, {m.base_score[0]}};
    EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
    // A last factor of 0.5 would derive weight 0.5 for the first two trees and halve the
    // intercept, so unit weights no longer match.
    m.shrinkage->factors[2] = 0.5;
    EXPECT_EQ(error_of([&] { m.validate_structure(); }),
              "model format error: the tree weights and intercepts do not match the shrinkage record");
  }
  {
    BoostedModel m;
    // A linear booster is refused a record even when the record holds no coefficients.
    m.linear = LinearModel{{0.0f}, {0.0f}};
    m.shrinkage = Shrinkage{{}, {0.0f}};
    EXPECT_EQ(error_of([&] { m.validate_structure(); }),
              "model format error: gblinear models cannot carry a shrinkage record");
  }
}

TEST(ShrinkagePrefix, HasItsOwnWeightsAndIntercepts) {
  const BoostedModel m = shrunk_model(2, shape_of(3), {1, 0.5, 0.5});
  const float b = m.shrinkage->base_score[0];
  // The prefix's record is cut to {1, 0.5} and its weights derived afresh: 0.5 for tree 0 and 1
  // for tree 1, not the 0.25 and 0.5 of the full model.
  const BoostedModel two = m.shrunk_prefix(*m.shrinkage, 2);
  EXPECT_EQ(two.trees().size(), 2u);
  EXPECT_TRUE(same_bits(*two.tree_weights.per_tree, std::vector<float>{0.5f, 1.0f}));
  // The intercept is rederived from the record's base as b × 0.5 in double, rounded once.
  EXPECT_TRUE(same_bits(two.base_score, std::vector<float>{static_cast<float>(static_cast<double>(b) * 0.5)}));
  EXPECT_EQ(two.shrinkage->factors, (std::vector<double>{1, 0.5}));
  // The prefix ends at its own last iteration, so no best_iteration is carried over.
  EXPECT_FALSE(two.best_iteration.has_value());
  EXPECT_EQ(error_of([&] { two.validate_structure(); }), "");
  // With zero iterations nothing is scaled: no trees, unit weights and the record's undivided
  // intercept.
  const BoostedModel none = m.shrunk_prefix(*m.shrinkage, 0);
  EXPECT_TRUE(none.trees().empty());
  EXPECT_TRUE(none.tree_weights.is_unit());
  EXPECT_TRUE(same_bits(none.base_score, std::vector<float>{b}));
  EXPECT_TRUE(none.shrinkage->factors.empty());
  // The prefix predicts what the full model predicts over iterations 0..2.
  const std::vector<float> values = random_values(3, 40, 6);
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, 40, 6);
  // The prefix over all its iterations must give, bit for bit, the full model's margins limited to
  // iterations [0, 2).
  EXPECT_TRUE(same_bits(two.margins_of(Rows::of(x), Iterations{}).values,
                        m.margins_of(Rows::of(x), Iterations::between(0, 2)).values));
}

TEST(TreeWeightsSelect, KeepsTheTreesOfTheKeptIterations) {
  const TreeWeights w = TreeWeights::of({1, 2, 3, 4, 5, 6});
  // Kept weights come in whole pairs: 1, 2 and 5, 6 from the first call, 3, 4 from the second;
  // selecting nothing yields unit weights, and unit weights stay unit whatever is selected.
  EXPECT_EQ(w.select(0, 2, 2, 2), TreeWeights::of({1, 2, 5, 6}));
  EXPECT_EQ(w.select(1, 1, 1, 2), TreeWeights::of({3, 4}));
  EXPECT_EQ(w.select(0, 0, 1, 2), TreeWeights::unit());
  EXPECT_EQ(TreeWeights::unit().select(0, 2, 2, 2), TreeWeights::unit());
}

TEST(ShrinkAndAdd, EveryPathReplaysTheRecord) {
  struct Case {
    const char* name;
    ModelShape shape;
  };
  const Case cases[] = {
      {"scalar", shape_of(5)},
      {"outputs 3, parallel 2", shape_of(4, 3, 2)},
  };
  // Factors of 1 appear first and in the middle, so skipped and applied rescales both occur in one
  // record.
  const std::vector<double> factors{1, 0.9, 0.75, 1, 0.5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scalar case uses all five factors and the multi-output case the first four; with 3
    // outputs and 2 parallel trees each iteration there holds 6 trees.
    const BoostedModel m =
        shrunk_model(4, c.shape, std::vector<double>(factors.begin(), factors.begin() + c.shape.rounds));
    const std::size_t rows = 300;
    const std::vector<float> values = random_values(5, rows, 6);
    // The same rows stored dense, as CSR and as CSR padded to 4097 columns must all give the
    // replay's bits.
    for (Storage s : {Storage::Dense, Storage::Csr, Storage::CsrWide}) {
      SCOPED_TRACE(storage_name(s));
      const data::DMatrix x = make_matrix(values, rows, 6, s);
      const std::vector<float> expected = naive(m, x, c.shape.rounds);
      for (std::size_t threads : {1, 8}) {
        // Each thread count must match the replay bit for bit, so dividing rows among threads must
        // leave each row's order of operations unchanged.
        const auto got = in_pool(threads, [&] { return m.margins_of(Rows::of(x), Iterations{}).values; });
        EXPECT_TRUE(same_bits(got, expected));
      }
      // [0, 2) then [2, end) on the same buffer.
      std::vector<float> split = initial_margins(m.shrinkage->base_score, Rows::of(x));
      // The buffer starts at the record's undivided intercepts; each call applies its iterations'
      // factors and trees, so two calls over [0, 2) and [2, end) must equal one pass.
      m.shrink_and_add(m.shrinkage->factors, Rows::of(x), split, 0, 2);
      m.shrink_and_add(m.shrinkage->factors, Rows::of(x), split, 2, c.shape.rounds);
      EXPECT_TRUE(same_bits(split, expected));
    }
    // A row alone, in a call under 16 rows and by single-row prediction.
    const std::size_t k = m.n_outputs;
    // The first 7 rows, 42 values, go through the dense path as one batch.
    const std::vector<float> few(values.begin(), values.begin() + 7 * 6);
    const auto direct = m.margins_of(Rows::dense(few, 6), Iterations{}).values;
    const data::DMatrix x = data::DMatrix::from_dense_vec(values, rows, 6);
    const std::vector<float> expected = naive(m, x, c.shape.rounds);
    // Only the first 7 × k margins of the full replay are compared.
    EXPECT_TRUE(same_bits(direct, std::span<const float>(expected).first(7 * k)));
    for (std::size_t r = 0; r < 7; ++r) {
      const std::span<const float> row(values.data() + r * 6, 6);
      std::vector<float> out(k);
      // The single-row path over all iterations, writing the row's k outputs into `out`.
      m.margin_row(row, 0, c.shape.rounds, 0, k, out);
      EXPECT_TRUE(same_bits(out, std::span<const float>(expected).subspan(r * k, k)));
      // A one-row call through margins_of must agree with margin_row as well.
      EXPECT_TRUE(same_bits(m.margins_of(Rows::dense(row, 6), Iterations{}).values, out));
    }
  }
}

TEST(ShrinkAndAdd, VectorLeavesDirectAndBlockPathsAgree) {
  ModelShape shape = shape_of(4, 3);
  // With 3 outputs and vector leaves of length 3, each iteration holds one tree whose leaf
  // supplies all three outputs.
  shape.tree.leaf_vector = 3;
  const BoostedModel m = shrunk_model(6, shape, {1, 0.5, 0.8, 0.3});
  const std::vector<float> values = random_values(7, 100, 6);
  const auto block = m.margins_of(Rows::dense(values, 6), Iterations{}).values;
  // Every ninth row, alone, against its three margins from the block call.
  for (std::size_t r = 0; r < 100; r += 9) {
    const std::span<const float> row(values.data() + r * 6, 6);
    EXPECT_TRUE(same_bits(m.margins_of(Rows::dense(row, 6), Iterations{}).values,
                          std::span<const float>(block).subspan(r * 3, 3)));
  }
}

TEST(ShrinkAndAdd, RescalesInDoublePrecisionAndSkipsFactorOne) {
  BoostedModel m;
  m.n_features = 1;
  // Both trees are single leaves of value 0, so the margin is the intercept alone; weight 0.9 is
  // what the record {1, 0.9} derives for the first tree.
  m.push_tree_weighted(tree::RegTree::with_root(0.0f, 1.0f), 0.9f);
  m.push_tree_weighted(tree::RegTree::with_root(0.0f, 1.0f), 1.0f);
  m.shrinkage = Shrinkage{{1, 0.9}, {3.0f}};
  // The intercept the record derives: 3 × 0.9 in double is 2.7, then rounded to float.
  m.base_score = {static_cast<float>(3.0 * 0.9)};
  m.validate_structure();
  const std::vector<float> row{0.0f};
  const auto got = m.margins_of(Rows::dense(row, 1), Iterations{}).values;
  // The margin is exactly that rounded value widened back to double, as the double-precision
  // rescale gives it.
  EXPECT_EQ(static_cast<double>(got[0]), 2.700000047683716);
  std::vector<float> buffer{3.0f};
  // Factors of 1 leave 3.0 untouched and the zero leaves add nothing, over both iterations.
  m.shrink_and_add(std::vector<double>{1, 1}, Rows::dense(row, 1), buffer, 0, 2);
  EXPECT_EQ(buffer[0], 3.0f);
  // An empty range [1, 1) changes nothing either.
  m.shrink_and_add(std::vector<double>{1, 1}, Rows::dense(row, 1), buffer, 1, 1);
  EXPECT_EQ(buffer[0], 3.0f);
}

TEST(ShrinkAndAdd, BaseMarginsAreAddedOnceUnscaled) {
  const BoostedModel m = shrunk_model(8, shape_of(3), {1, 0.5, 0.5});
  const std::vector<float> values = random_values(9, 20, 6);
  std::vector<float> base(20);
  // Row r gets base margin r / 8, each exactly representable.
  for (std::size_t r = 0; r < 20; ++r) base[r] = 0.125f * static_cast<float>(r);
  const data::DMatrix plain = data::DMatrix::from_dense_vec(values, 20, 6);
  const data::DMatrix with = data::DMatrix::from_dense_vec(values, 20, 6).with_base_margin(base);
  // Zero intercepts: the trees alone.
  BoostedModel zero = m;
  // Both the record's base and the derived intercept are zeroed so the record still matches: 0
  // scaled by any factor stays 0.
  zero.shrinkage->base_score = {0.0f};
  zero.base_score = {0.0f};
  const auto trees = zero.margins_of(Rows::of(plain), Iterations{}).values;
  const auto got = m.margins_of(Rows::of(with), Iterations{}).values;
  // With a base margin the model's intercept takes no part: the margin is the unscaled base margin
  // plus the trees' shrunk sum, bit for bit.
  for (std::size_t r = 0; r < 20; ++r) EXPECT_EQ(bits(got[r]), bits(trees[r] + base[r]));
}

// A stump on feature 0 at 0 whose left leaf is linear in feature 0.
tree::RegTree linear_stump(double a, double c) {
  // The root starts as a leaf and is then split on feature 0 at threshold 0, with the linear-leaf
  // data attached afterwards.
  tree::RegTree t = tree::RegTree::with_root(0.0f, 2.0f);
  t.expand(0, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{0.0f}}}, 100.0f, 1.0f, 200.0f,
           1.0f);
  t.linear = tree::LinearLeaves{{0, 0, 1, 1}, {0.0, a, 0.5}, {0}, {c}};
  return t;
}

TEST(ShrinkAndAdd, LinearLeavesSendTheRangeThroughTheTreeWalk) {
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {1.0f};
  rng::Rng r(11);
  TreeShape two_features;
  two_features.n_features = 2;
  for (int t = 0; t < 4; ++t) {
    // Only tree 2 has linear leaves; the others are random trees over two features.
    tree::RegTree tree = t == 2 ? linear_stump(0.25, -1.0 / 7.0) : random_tree(r, two_features);
    // The unit weights pushed here are replaced by the record's below.
    m.push_tree_weighted(std::move(tree), 1.0f);
  }
  const Shrinkage record{{1, 0.5, 0.9, 0.7}, {1.0f}};
  // From {1, 0.5, 0.9, 0.7} the weights, from the last tree back, are 1, 0.7, 0.9 × 0.7 = 0.63 and
  // 0.5 × 0.63 = 0.315, each product in double then rounded; the intercept is 1 × 0.315.
  ShrinkScaling s = record.scaling(4, 1);
  m.tree_weights = TreeWeights::of(std::move(s.weights));
  m.base_score = s.intercepts;
  m.shrinkage = record;
  m.validate_structure();
  const std::size_t rows = 2000;
  const std::vector<float> values = random_values(12, rows, 2);
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, rows, 2);
  // 2000 rows; both thread counts and the single-row path must match this replay bitwise.
  const std::vector<float> expected = naive(m, x, 4);
  for (std::size_t threads : {1, 8}) {
    EXPECT_TRUE(
        same_bits(in_pool(threads, [&] { return m.margins_of(Rows::of(x), Iterations{}).values; }), expected));
  }
  for (std::size_t i = 0; i < 5; ++i) {
    std::vector<float> out(1);
    // Row i starts at value 2i, since each row has two features.
    m.margin_row(std::span<const float>(values.data() + 2 * i, 2), 0, 4, 0, 1, out);
    EXPECT_EQ(bits(out[0]), bits(expected[i]));
  }
}

TEST(PrefixMargins, EachBufferIsTheMarginsOfItsIterations) {
  const std::size_t rows = 60;
  const std::vector<float> values = random_values(13, rows, 6);
  std::vector<float> base(rows);
  // Base margins cycle through -0.5, -0.25, 0, 0.25 and 0.5.
  for (std::size_t r = 0; r < rows; ++r) base[r] = 0.25f * static_cast<float>(r % 5) - 0.5f;
  // An unshrunk model and a shrunk one go through the same checks.
  const BoostedModel plain = random_model(14, shape_of(4, 3, 2));
  const BoostedModel shrunk = shrunk_model(15, shape_of(4, 2), {1, 0.5, 0.9, 0.25});
  // End 0 yields the initial margins alone, and the repeated 3 yields two identical buffers.
  const std::vector<std::size_t> ends{0, 1, 3, 3, 4};
  for (const BoostedModel* m : {&plain, &shrunk}) {
    for (bool with_base : {false, true}) {
      SCOPED_TRACE(std::string(m->shrinkage ? "shrunk" : "plain") + (with_base ? ", base margins" : ""));
      data::DMatrix x = data::DMatrix::from_dense_vec(values, rows, 6);
      if (with_base) x = std::move(x).with_base_margin(base);
      for (std::size_t threads : {1, 8}) {
        const std::vector<float> got = in_pool(threads, [&] { return m->prefix_margins(x, ends); });
        const std::size_t cells = rows * m->n_outputs;
        // One buffer of rows × outputs per end, in the order of `ends`.
        ASSERT_EQ(got.size(), ends.size() * cells);
        for (std::size_t i = 0; i < ends.size(); ++i) {
          // Each buffer must equal the margins over iterations [0, end) computed on their own.
          const auto expected = m->margins_of(Rows::of(x), Iterations::between(0, ends[i])).values;
          EXPECT_TRUE(same_bits(std::span<const float>(got).subspan(i * cells, cells), expected)) << ends[i];
        }
      }
    }
  }
}

TEST(DropoutMargins, DroppedTreesWeighZero) {
  // Three rounds of two outputs: six trees.
  const BoostedModel m = random_model(16, shape_of(3, 2));
  const std::size_t rows = 50;
  const data::DMatrix x = data::DMatrix::from_dense_vec(random_values(17, rows, 6), rows, 6);
  const std::vector<float> all = m.margin_from_trees(Rows::of(x), 0, m.trees().size());
  // An empty mask and a mask of six zeros both keep every tree.
  EXPECT_TRUE(same_bits(m.predict_margin_dropout(x, {}), all));
  EXPECT_TRUE(same_bits(m.predict_margin_dropout(x, std::vector<std::uint8_t>(6, 0)), all));
  // Bit 0 alone decides; trees beyond the mask are kept.
  const std::vector<std::uint8_t> mask{0, 3, 2};
  std::vector<float> expected = initial_margins(m.base_score, Rows::of(x));
  // The reference gives tree 1 weight 0 and every other tree its own weight.
  m.accumulate_forest(Rows::of(x), expected, 0, m.trees().size(),
                      [&](std::size_t t) { return t == 1 ? 0.0f : m.tree_weight(t); });
  EXPECT_TRUE(same_bits(m.predict_margin_dropout(x, mask), expected));
  // A mask of all ones drops every tree, leaving only the initial margins.
  const std::vector<float> none = m.predict_margin_dropout(x, std::vector<std::uint8_t>(6, 1));
  const std::vector<float> initial = initial_margins(m.base_score, Rows::of(x));
  for (std::size_t i = 0; i < none.size(); ++i) EXPECT_EQ(none[i], initial[i]);
}

}  // namespace
}  // namespace velmarind::model
