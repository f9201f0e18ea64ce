// Feature contributions and interactions: the quadrature rule, exact
// values of a stump, contributions adding up to the margin, interactions
// adding up to the contributions, both against exact Shapley values by
// subset enumeration, the 8-row lane walk against the one-row walk,
// pool-size independence and the refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <numeric>
#include <vector>

#include "model/boosted_model.h"
#include "model/shap.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

using namespace testing;

TEST(ModelShap, QuadratureRule) {
  const shap::QuadratureRule& q = shap::rule();
  const float points[] = {0.000394f, 0.010336f, 0.056280f, 0.166695f, 0.350129f, 0.581812f, 0.807003f, 0.960684f};
  const float weights[] = {0.002010f, 0.022609f, 0.074422f, 0.148078f, 0.214606f, 0.239285f, 0.199772f, 0.099219f};
  float sum = 0.0f;
  for (std::size_t k = 0; k < shap::POINTS; ++k) {
    EXPECT_NEAR(q.points[k], points[k], 1e-6) << k;
    EXPECT_NEAR(q.weights[k], weights[k], 1e-6) << k;
    sum += q.weights[k];
  }
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  // Exact for polynomials of degree 7: the integral of t^7 is 1/8.
  double moment = 0.0;
  for (std::size_t k = 0; k < shap::POINTS; ++k) moment += q.weights[k] * std::pow(double(q.points[k]), 7);
  EXPECT_NEAR(moment, 0.125, 1e-6);
}

TEST(ModelShap, StumpHasExactValues) {
  // Root split on feature 1 at 0: left leaf A = 3 (cover 1), right leaf
  // B = -1 (cover 3). A row going left gets bias 0.25 A + 0.75 B and
  // contribution A - bias.
  tree::RegTree t = tree::RegTree::with_root(0.0f, 4.0f);
  t.expand(0, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Threshold{0.0f}}}, 3.0f, 1.0f, -1.0f, 3.0f);
  BoostedModel m;
  m.n_features = 3;
  m.base_score = {0.5f};
  m.push_tree_weighted(t, 1.0f);
  m.push_tree_weighted(tree::RegTree::with_root(2.0f, 1.0f), 0.5f);  // only the bias moves
  const data::DMatrix x = make_matrix({9, -1, 9, 9, 1, 9, 9, QNAN, 9}, 3, 3, Storage::Dense);
  const Attribution c = m.predict_contribs(x, Iterations::all());
  ASSERT_EQ(c.shape, (std::vector<std::size_t>{3, 4}));
  const float bias = 0.25f * 3.0f + 0.75f * -1.0f;
  const float leaf[] = {3.0f, -1.0f, 3.0f};  // NaN follows default_left
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(c.values[r * 4 + 0], 0.0f);
    EXPECT_NEAR(c.values[r * 4 + 1], leaf[r] - bias, 1e-6) << r;
    EXPECT_EQ(c.values[r * 4 + 2], 0.0f);
    EXPECT_NEAR(c.values[r * 4 + 3], bias + 0.5f * 2.0f + 0.5f, 1e-6) << r;
  }
}

// Contributions of every row and output, against the margins and across
// pool sizes; returns the contributions.
std::vector<float> check_contributions(const BoostedModel& m, const data::DMatrix& x, const char* name) {
  const Attribution c = in_pool(1, [&] { return m.predict_contribs(x, Iterations::all()); });
  for (std::size_t threads : {3, 8}) {
    const Attribution again = in_pool(threads, [&] { return m.predict_contribs(x, Iterations::all()); });
    EXPECT_TRUE(same_bits(again.values, c.values)) << name << " threads " << threads;
  }
  const auto margins = m.margins_of(Rows::of(x), Iterations::all());
  const std::size_t g_count = m.n_outputs;
  const std::size_t width = m.n_features + 1;
  for (std::size_t r = 0; r < x.n_rows(); ++r) {
    for (std::size_t g = 0; g < g_count; ++g) {
      const float* row = c.values.data() + (r * g_count + g) * width;
      double sum = 0.0, scale = 0.0;
      for (std::size_t f = 0; f < width; ++f) {
        sum += row[f];
        scale += std::fabs(row[f]);
      }
      EXPECT_NEAR(sum, margins.values[r * g_count + g], 1e-5 * (1.0 + scale))
          << name << " row " << r << " output " << g;
    }
  }
  return c.values;
}

TEST(ModelShap, ContributionsAddUpToTheMargin) {
  const struct {
    const char* name;
    ModelShape shape;
  } cases[] = {
      {"numeric", {{6, 6, 0.0, 0.2, 0}, 1, 1, 12, true}},
      {"categorical", {{6, 5, 0.4, 0.2, 0}, 1, 1, 12, true}},
      {"multi-output", {{6, 4, 0.2, 0.2, 0}, 3, 2, 3, true}},
      {"vector-leaves", {{6, 4, 0.2, 0.2, 3}, 3, 1, 6, true}},
  };
  std::uint64_t seed = 100;
  for (const auto& c : cases) {
    const BoostedModel m = random_model(seed++, c.shape);
    for (std::size_t rows : {1, 7, 8, 9, 17}) {
      const auto values = random_values(seed++, rows, m.n_features);
      check_contributions(m, make_matrix(values, rows, m.n_features, Storage::Dense), c.name);
      check_contributions(m, make_matrix(values, rows, m.n_features, Storage::Csr), c.name);
    }
  }
}

TEST(ModelShap, LaneWalkEqualsRowWalk) {
  // Rows 8..12 of a 13-row matrix are walked one by one; in a 16-row matrix
  // they are lanes of a full chunk. The values agree bit for bit.
  ModelShape shape{{6, 6, 0.3, 0.2, 0}, 1, 1, 10, true};
  const BoostedModel m = random_model(9, shape);
  const auto values = random_values(10, 16, 6);
  const Attribution full = m.predict_contribs(make_matrix(values, 16, 6, Storage::Dense), Iterations::all());
  const std::vector<float> head(values.begin(), values.begin() + 13 * 6);
  const Attribution part = m.predict_contribs(make_matrix(head, 13, 6, Storage::Dense), Iterations::all());
  EXPECT_TRUE(same_bits(part.values, std::vector<float>(full.values.begin(), full.values.begin() + 13 * 7)));
}

TEST(ModelShap, InteractionsAddUpToTheContributions) {
  const struct {
    const char* name;
    ModelShape shape;
  } cases[] = {
      {"numeric", {{5, 5, 0.0, 0.2, 0}, 1, 1, 6, true}},
      {"categorical", {{5, 5, 0.4, 0.2, 0}, 1, 1, 6, true}},
      {"multi-output", {{5, 4, 0.2, 0.2, 0}, 2, 2, 2, true}},
  };
  std::uint64_t seed = 300;
  for (const auto& c : cases) {
    const BoostedModel m = random_model(seed++, c.shape);
    const std::size_t rows = 11;
    const data::DMatrix x =
        make_matrix(random_values(seed++, rows, m.n_features), rows, m.n_features, Storage::Dense);
    const Attribution contribs = m.predict_contribs(x, Iterations::all());
    const Attribution inter = in_pool(1, [&] { return m.predict_interactions(x, Iterations::all()); });
    const Attribution again = in_pool(8, [&] { return m.predict_interactions(x, Iterations::all()); });
    EXPECT_TRUE(same_bits(again.values, inter.values)) << c.name;
    const std::size_t g_count = m.n_outputs;
    const std::size_t f_count = m.n_features + 1;
    const auto margins = m.margins_of(Rows::of(x), Iterations::all());
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t g = 0; g < g_count; ++g) {
        const float* mat = inter.values.data() + (r * g_count + g) * f_count * f_count;
        const float* con = contribs.values.data() + (r * g_count + g) * f_count;
        for (std::size_t i = 0; i < f_count; ++i) {
          double sum = 0.0, scale = 0.0;
          for (std::size_t j = 0; j < f_count; ++j) {
            EXPECT_EQ(mat[i * f_count + j], mat[j * f_count + i]) << c.name;
            sum += mat[i * f_count + j];
            scale += std::fabs(mat[i * f_count + j]);
          }
          EXPECT_NEAR(sum, con[i], 1e-5 * (1.0 + scale)) << c.name << " row " << r << " feature " << i;
        }
        for (std::size_t j = 0; j + 1 < f_count; ++j) {
          EXPECT_EQ(mat[(f_count - 1) * f_count + j], 0.0f);
        }
        EXPECT_NEAR(mat[f_count * f_count - 1], con[f_count - 1], 1e-6) << c.name;
        (void)margins;
      }
    }
  }
}

// The exact path-dependent Shapley values of small trees, by enumerating
// every feature subset: the value of a subset S is the tree's expected
// output when only the features in S are known, a split on a known feature
// following the row (a missing value its default direction) and any other
// split averaging its children by their covers over the node's own cover
// (half each under a cover of 0). Interactions are the Shapley interaction
// index halved between (i, j) and (j, i), the diagonal making each row add
// up to the contribution; the bias column holds the expectation over no
// feature, in the interaction matrix only at (bias, bias).
struct ExactShap {
  std::vector<double> contribs;      // n_features + 1
  std::vector<double> interactions;  // (n_features + 1)^2
};

double leaf_output(const tree::RegTree& t, std::size_t node, std::size_t k) {
  const std::size_t len = t.size_leaf_vector;
  return len >= 2 ? t.leaf_vectors[node * len + k] : t.nodes[node].leaf_value;
}

double expected_output(const tree::RegTree& t, std::size_t k, std::span<const float> row, unsigned known) {
  double total = 0.0;
  std::vector<std::pair<std::size_t, double>> stack{{0, 1.0}};
  while (!stack.empty()) {
    const auto [id, share] = stack.back();
    stack.pop_back();
    const tree::Node& n = t.nodes[id];
    if (n.left == -1) {
      total += share * leaf_output(t, id, k);
      continue;
    }
    const auto left = static_cast<std::size_t>(n.left);
    const auto right = static_cast<std::size_t>(n.right);
    if (known >> n.split_feature & 1u) {
      const float x = row[n.split_feature];
      const bool go_left =
          tree::RegTree::goes_left(t.categories, n, std::isnan(x) ? std::nullopt : std::optional<float>(x));
      stack.emplace_back(go_left ? left : right, share);
    } else if (n.sum_hess == 0.0f) {
      stack.emplace_back(left, share * 0.5);
      stack.emplace_back(right, share * 0.5);
    } else {
      const double c = n.sum_hess;
      stack.emplace_back(left, share * t.nodes[left].sum_hess / c);
      stack.emplace_back(right, share * t.nodes[right].sum_hess / c);
    }
  }
  return total;
}

ExactShap exact_shap(const tree::RegTree& t, std::size_t k, std::span<const float> row) {
  const std::size_t n = row.size();
  const std::size_t f_count = n + 1;
  std::vector<double> v(std::size_t{1} << n);
  for (unsigned s = 0; s < v.size(); ++s) v[s] = expected_output(t, k, row, s);
  std::vector<double> factorial(n + 1, 1.0);
  for (std::size_t i = 1; i <= n; ++i) factorial[i] = factorial[i - 1] * double(i);
  ExactShap e{std::vector<double>(f_count, 0.0), std::vector<double>(f_count * f_count, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned bi = 1u << i;
    for (unsigned s = 0; s < v.size(); ++s) {
      if (s & bi) continue;
      const std::size_t size = std::popcount(s);
      e.contribs[i] += factorial[size] * factorial[n - size - 1] / factorial[n] * (v[s | bi] - v[s]);
      for (std::size_t j = 0; j < n; ++j) {
        const unsigned bj = 1u << j;
        if (j == i || (s & bj)) continue;
        const double weight = factorial[size] * factorial[n - size - 2] / (2.0 * factorial[n - 1]);
        e.interactions[i * f_count + j] += weight * (v[s | bi | bj] - v[s | bi] - v[s | bj] + v[s]);
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double diagonal = e.contribs[i];
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i) diagonal -= e.interactions[i * f_count + j];
    }
    e.interactions[i * f_count + i] = diagonal;
  }
  e.contribs[n] = v[0];
  e.interactions[f_count * f_count - 1] = v[0];
  return e;
}

// Each tree's subtree below a random node loses its cover; `zero_covers`
// such nodes per tree (cover 0 splits share half and half, a zero child
// beside a covered one gets the smallest fraction).
void drop_covers(BoostedModel& m, std::uint64_t seed, std::size_t zero_covers) {
  rng::Rng r(seed);
  for (tree::RegTree& t : m.trees_mut()) {
    for (std::size_t z = 0; z < zero_covers; ++z) {
      std::vector<std::size_t> stack{r.below(t.nodes.size())};
      while (!stack.empty()) {
        tree::Node& n = t.nodes[stack.back()];
        stack.pop_back();
        n.sum_hess = 0.0f;
        if (n.left != -1) {
          stack.push_back(static_cast<std::size_t>(n.left));
          stack.push_back(static_cast<std::size_t>(n.right));
        }
      }
    }
    for (std::size_t i = t.nodes.size(); i-- > 0;) {
      tree::Node& n = t.nodes[i];
      if (n.left != -1) {
        n.sum_hess = t.nodes[static_cast<std::size_t>(n.left)].sum_hess +
                     t.nodes[static_cast<std::size_t>(n.right)].sum_hess;
      }
    }
  }
}

TEST(ModelShap, MatchesExactShapleyValues) {
  // Paths of at most 6 distinct features, where the quadrature is exact:
  // what remains is f32 rounding, which grows with the ratios of small
  // covers. The tolerance is 1e-6 of the output's scale (1 + the sum of
  // weight x |leaf value| over the output's trees); these cases stay below
  // 3e-8 of it.
  const struct {
    const char* name;
    ModelShape shape;
    std::size_t zero_covers;
  } cases[] = {
      {"numeric", {{4, 4, 0.0, 0.2, 0}, 1, 1, 4, true}, 0},
      {"categorical", {{5, 4, 0.5, 0.2, 0}, 1, 1, 4, true}, 0},
      {"repeated-features", {{2, 4, 0.3, 0.1, 0}, 1, 1, 4, true}, 0},
      {"six-features", {{6, 6, 0.3, 0.2, 0}, 1, 1, 3, true}, 0},
      {"multi-output", {{5, 3, 0.3, 0.2, 0}, 3, 2, 2, true}, 0},
      {"vector-leaves", {{5, 4, 0.3, 0.2, 3}, 3, 1, 3, true}, 0},
      {"zero-covers", {{5, 4, 0.3, 0.1, 0}, 1, 1, 4, true}, 1},
  };
  std::uint64_t seed = 500;
  for (const auto& c : cases) {
    BoostedModel m = random_model(seed++, c.shape);
    drop_covers(m, seed++, c.zero_covers);
    const std::size_t rows = 9;  // a chunk of 8 lanes and a single row
    const std::size_t nf = m.n_features;
    const std::size_t f_count = nf + 1;
    const std::size_t g_count = m.n_outputs;
    const auto values = random_values(seed++, rows, nf, 0.25);
    const data::DMatrix x = make_matrix(values, rows, nf, Storage::Dense);
    const Attribution contribs = m.predict_contribs(x, Iterations::all());
    const Attribution inter = m.predict_interactions(x, Iterations::all());
    const std::vector<float> init = initial_margins(m.base_score, Rows::of(x));
    for (std::size_t r = 0; r < rows; ++r) {
      const std::span<const float> row(values.data() + r * nf, nf);
      for (std::size_t g = 0; g < g_count; ++g) {
        ExactShap want{std::vector<double>(f_count, 0.0), std::vector<double>(f_count * f_count, 0.0)};
        double scale = 1.0;
        for (std::size_t t = 0; t < m.trees().size(); ++t) {
          const tree::RegTree& tr = m.trees()[t];
          if (tr.size_leaf_vector < 2 && m.output_of_tree(t) != g) continue;
          const double w = m.tree_weight(t);
          const ExactShap one = exact_shap(tr, g, row);
          for (std::size_t i = 0; i < f_count; ++i) want.contribs[i] += w * one.contribs[i];
          for (std::size_t i = 0; i < f_count * f_count; ++i) want.interactions[i] += w * one.interactions[i];
          for (std::size_t id = 0; id < tr.nodes.size(); ++id) {
            if (tr.nodes[id].left == -1) scale += w * std::fabs(leaf_output(tr, id, g));
          }
        }
        want.contribs[nf] += init[r * g_count + g];
        want.interactions[f_count * f_count - 1] += init[r * g_count + g];
        const double tolerance = 1e-6 * scale;
        const float* got_c = contribs.values.data() + (r * g_count + g) * f_count;
        const float* got_m = inter.values.data() + (r * g_count + g) * f_count * f_count;
        for (std::size_t i = 0; i < f_count; ++i) {
          EXPECT_NEAR(got_c[i], want.contribs[i], tolerance)
              << c.name << " row " << r << " output " << g << " feature " << i;
          for (std::size_t j = 0; j < f_count; ++j) {
            EXPECT_NEAR(got_m[i * f_count + j], want.interactions[i * f_count + j], tolerance)
                << c.name << " row " << r << " output " << g << " cell " << i << ", " << j;
          }
        }
      }
    }
  }
}

TEST(ModelShap, CoverRulesAndRefusals) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 0.0f);
  t.expand(0, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{0.0f}}}, 2.0f, 0.0f, 4.0f, 0.0f);
  EXPECT_DOUBLE_EQ(shap::root_mean_value(t, 0), 3.0);  // cover 0: the children's mean
  BoostedModel m;
  m.n_features = 1;
  m.push_tree_weighted(t, 1.0f);
  const data::DMatrix x = make_matrix({1.0f}, 1, 1, Storage::Dense);
  const Attribution c = m.predict_contribs(x, Iterations::all());
  EXPECT_NEAR(c.values[0], 1.0f, 1e-6);  // 4 - 3
  EXPECT_NEAR(c.values[1], 3.0f, 1e-6);

  m.trees_mut()[0].nodes[1].sum_hess = -1.0f;
  EXPECT_EQ(error_of([&] { m.predict_contribs(x, Iterations::all()); }),
            "model format error: QuadratureTreeSHAP is undefined for trees with negative node cover");
  m.trees_mut()[0].nodes[1].sum_hess = NAN;
  EXPECT_EQ(error_of([&] { m.predict_interactions(x, Iterations::all()); }),
            "model format error: QuadratureTreeSHAP is undefined for trees with negative node cover");
  m.trees_mut()[0].nodes[1].sum_hess = 1.0f;
  m.push_tree_weighted(t, 1.0f);
  EXPECT_EQ(error_of([&] { m.predict_contribs(x, Iterations::between(1, 2)); }),
            "invalid parameter `iterations`: contribution prediction supports only ranges starting at iteration 0; "
            "slice the model instead");
  EXPECT_EQ(error_of([&] { m.predict_interactions(x, Iterations::between(1, 2)); }),
            "invalid parameter `iterations`: interaction prediction supports only ranges starting at iteration 0; "
            "slice the model instead");
  // A range from 0 uses only its trees.
  const Attribution first = m.predict_contribs(x, Iterations::between(0, 1));
  EXPECT_NEAR(first.values[1], 3.0f, 1e-6);
  tree::LinearLeaves lin;
  lin.offsets = {0, 0, 0, 0};
  lin.intercepts = {0, 0, 0};
  m.trees_mut()[1].linear = lin;
  EXPECT_EQ(error_of([&] { m.predict_contribs(x, Iterations::all()); }),
            "incompatible model for `linear_tree`: SHAP contributions and interactions are not defined for models "
            "with linear leaves");
  EXPECT_EQ(error_of([&] { m.predict_contribs(x, Iterations::between(0, 1)); }), "");
  const data::DMatrix wide = make_matrix({1.0f, 2.0f}, 1, 2, Storage::Dense);
  EXPECT_EQ(error_of([&] { m.predict_contribs(wide, Iterations::all()); }),
            "dimension mismatch: prediction feature count (expected 1, got 2)");
}

TEST(ModelShap, DeepChainIsWalkedWithoutRecursion) {
  // A chain of 20000 splits: depth far beyond any call stack frame budget.
  const Chain chain = chain_tree(20000, 2);
  BoostedModel m;
  m.n_features = 2;
  m.push_tree_weighted(chain.tree, 1.0f);
  ASSERT_NO_THROW(m.validate_structure());
  const data::DMatrix x = make_matrix({-1.0f, -1.0f}, 1, 2, Storage::Dense);
  EXPECT_EQ(m.predict_contribs(x, Iterations::all()).values.size(), 3u);
  EXPECT_EQ(m.predict_interactions(x, Iterations::all()).values.size(), 9u);
  const LeafIndices leaves = m.predict_leaf(x);
  EXPECT_EQ(std::vector<std::uint32_t>(leaves.values.begin(), leaves.values.end()),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(chain.deepest)});
}

}  // namespace
}  // namespace velmarind::model
