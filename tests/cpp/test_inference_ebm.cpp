// EBM inference: hand-computed leaf weights, the term kernel and the
// prediction and term weight vectors against a brute-force computation from
// the definitions (dense kernels, explicit solves, the pair stage carried
// through the main stage), the refusals in their order (a record without
// terms, both solver limits before any term pass), intervals and bands,
// query blocks, the Nyström draw of every stage, and independence from the
// pool.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "inference/ebm.h"
#include "inference/kernel.h"
#include "objective/math_functions.h"
#include "test_training_support.h"

namespace velmarind::inference {
namespace {

using training::testing::error_of;
using training::testing::in_pool;
using training::testing::make_data;
using training::testing::params_from;
using training::testing::Task;
using Model = std::shared_ptr<const model::BoostedModel>;

// Trains a model from the JSON parameters for the given number of rounds and wraps it as an
// immutable shared model, the form EbmInference::fit and Brute take, so one training can serve
// several fits.
Model trained(const char* params, const data::DMatrix& train, std::size_t rounds) {
  return std::make_shared<const model::BoostedModel>(training::api::train(params_from(params), train, rounds));
}

// A Boulevard EBM with main terms and one pair: two stages.
constexpr const char* TWO_STAGES =
    R"({"booster": "ebm", "ebm_boulevard": true, "ebm_interactions": 1, "eta": 0.5, "subsample": 0.5,
        "lambda": 1, "max_depth": 2})";
// Without `ebm_interactions` there is no pair term, so the model has one stage of main terms only;
// eta 1 gives ridge 1 / 1 = 1 and scale (1 + 1) / 1 = 2 by the formulas in Brute.
constexpr const char* ONE_STAGE =
    R"({"booster": "ebm", "ebm_boulevard": true, "eta": 1, "subsample": 0.8, "lambda": 2, "max_depth": 2})";

// A function-local static, so every test fits on the same 60 rows of 3 features (seed 21).
// Inference must be fitted on the rows the model was trained on, or fit refuses, as RefusalsOfFit
// shows.
const data::DMatrix& small_train() {
  static const data::DMatrix d = make_data(Task::Regression, 60, 3, 21);
  return d;
}

// Compares bit patterns rather than values, so 0.0 and -0.0 differ and identical NaNs match; this
// is stricter than ==, as the pool-size and seed checks require.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// Flattens intervals into lower, upper pairs so that same_bits can compare them with the other
// result vectors.
std::vector<double> bounds_of(const std::vector<conformal::Interval<double>>& v) {
  std::vector<double> out;
  for (const auto& iv : v) {
    out.push_back(iv.lower);
    out.push_back(iv.upper);
  }
  return out;
}

// --- brute force from the definitions --------------------------------------

using Matrix = std::vector<std::vector<double>>;

// The uncentred kernel part of one term between the rows of `a` and the
// training rows: for every tree of the term, the weight of the leaf row i
// reaches when training row m reaches it too.
Matrix brute_part(const model::BoostedModel& m, std::size_t term, const data::DMatrix& a,
                  const data::DMatrix& train) {
  // The prior that every leaf weight adds to its count, reg_lambda / subsample; for example 1 /
  // 0.5 = 2 in LeafWeightsAndConstants.
  const model::EbmInfo& e = *m.ebm;
  const std::vector<const tree::RegTree*> trees = e.term_trees(m.trees(), term);
  const double prior = e.boulevard->reg_lambda / e.boulevard->subsample;
  const std::size_t n = train.n_rows();
  Matrix k(a.n_rows(), std::vector<double>(n, 0.0));
  for (const tree::RegTree* t : trees) {
    std::vector<std::size_t> leaf(n);
    std::vector<double> count(t->nodes.size(), 0.0);
    // Counts the training rows per leaf and remembers each row's leaf; count is indexed by node
    // id, so it spans every node, not only the leaves.
    for (std::size_t r = 0; r < n; ++r) count[leaf[r] = t->leaf_of_row(train, r)] += 1.0;
    for (std::size_t i = 0; i < a.n_rows(); ++i) {
      const std::size_t l = t->leaf_of_row(a, i);
      // The weight divides by the number of trees of the term, so the part averages over them:
      // prior 2, a leaf of 3 rows and 2 trees give 1 / ((2 + 3) x 2) = 0.1. A leaf no training row
      // reaches gets 0, which also avoids dividing by zero when the prior is 0.
      const double w = count[l] > 0 ? 1.0 / ((prior + count[l]) * static_cast<double>(trees.size())) : 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        // Adds the weight to every training row sharing the leaf, so over all trees k[i][r] sums
        // the weights of the leaves that i and r have in common; with a = train this makes the
        // part symmetric.
        if (leaf[r] == l) k[i][r] += w;
      }
    }
  }
  return k;
}

// The row means of a part over the training rows.
std::vector<double> means_of(const Matrix& k) {
  // Each mean divides by the row's own length, which is the number of training rows for every
  // matrix built here.
  std::vector<double> out;
  for (const auto& row : k) {
    double s = 0.0;
    for (double v : row) s += v;
    out.push_back(s / static_cast<double>(row.size()));
  }
  return out;
}

// Subtracts the mean of v from every entry; the sum s is fixed before the second loop, so each
// entry loses the same amount.
void centre_vec(std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  for (double& x : v) x -= s / static_cast<double>(v.size());
}

// (K + ridge I)^-1 v by Gaussian elimination.
std::vector<double> solve(Matrix k, double ridge, std::vector<double> v) {
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) k[i][i] += ridge;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = k[r][c] / k[c][c];
      for (std::size_t j = c; j < n; ++j) k[r][j] -= f * k[c][j];
      v[r] -= f * v[c];
    }
  }
  // Back substitution from the last row up; `c-- > 0` visits n - 1 down to 0 without wrapping the
  // unsigned counter.
  for (std::size_t c = n; c-- > 0;) {
    for (std::size_t j = c + 1; j < n; ++j) v[c] -= k[c][j] * v[j];
    v[c] /= k[c][c];
  }
  return v;
}

// Dense matrix-vector product; the length of v sets the column count.
std::vector<double> times(const Matrix& k, const std::vector<double>& v) {
  std::vector<double> out(k.size(), 0.0);
  for (std::size_t i = 0; i < k.size(); ++i) {
    for (std::size_t j = 0; j < v.size(); ++j) out[i] += k[i][j] * v[j];
  }
  return out;
}

// Squared Euclidean norm, as used for the prediction norms and standard errors.
double length2(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return s;
}

// Everything of one model and training set: per stage the doubly centred
// training kernel, per term the centred query rows.
struct Brute {
  // References the model and the training rows, so a Brute must not outlive either.
  const model::BoostedModel& m;
  const data::DMatrix& train;
  // ridge = 1 / eta and scale = (eta + 1) / eta, set in the constructor; eta 0.5 gives ridge 2 and
  // scale 3.
  double ridge, scale;
  std::vector<ebm::Stage> stages;
  // One n x n doubly centred training kernel per stage, in stage order.
  std::vector<Matrix> stage_kernels;
  // Indexed by the global term number, filled while the stage kernels are summed, and reused by
  // centred_rows to centre query rows the same way.
  std::vector<std::vector<double>> part_means;  // per term

  Brute(const model::BoostedModel& model, const data::DMatrix& t) : m(model), train(t) {
    const double eta = m.ebm->boulevard->learning_rate;
    ridge = 1.0 / eta;
    scale = (eta + 1.0) / eta;
    stages = m.ebm->stages();
    const std::size_t n = train.n_rows();
    part_means.resize(m.ebm->terms.size());
    for (const ebm::Stage& s : stages) {
      Matrix k(n, std::vector<double>(n, 0.0));
      // The stage kernel is the sum of the uncentred parts of the terms in [terms_begin,
      // terms_end).
      for (std::size_t term = s.terms_begin; term < s.terms_end; ++term) {
        const Matrix p = brute_part(m, term, train, train);
        part_means[term] = means_of(p);
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < n; ++j) k[i][j] += p[i][j];
        }
      }
      const std::vector<double> r = means_of(k);
      double g = 0.0;
      for (double v : r) g += v / static_cast<double>(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Double centring: k_ij - r_i - r_j + g with row means r and grand mean g. The summed
        // kernel is symmetric, so row means equal column means and every row of the result sums to
        // zero, which the kernel test checks.
        for (std::size_t j = 0; j < n; ++j) k[i][j] = k[i][j] - r[i] - r[j] + g;
      }
      stage_kernels.push_back(std::move(k));
    }
  }

  // Finds the stage whose term range holds term; a term in no range falls back to stage 0.
  std::size_t stage_of(std::size_t term) const {
    for (std::size_t g = 0; g < stages.size(); ++g) {
      if (term >= stages[g].terms_begin && term < stages[g].terms_end) return g;
    }
    return 0;
  }

  // k~_p of every query row.
  Matrix centred_rows(std::size_t term, const data::DMatrix& q) const {
    Matrix k = brute_part(m, term, q, train);
    for (auto& row : k) {
      for (std::size_t j = 0; j < row.size(); ++j) row[j] -= part_means[term][j];
      centre_vec(row);
    }
    return k;
  }

  // Returns v - scale (K0 + ridge I)^-1 K0 v, with K0 the first stage's kernel: a later stage's
  // weight vector carried through the main stage.
  std::vector<double> through_first(std::vector<double> v) const {
    std::vector<double> c = v;
    const std::vector<double> kv = times(stage_kernels[0], c);
    const std::vector<double> s = solve(stage_kernels[0], ridge, kv);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] -= scale * s[i];
    return v;
  }

  // The weight vector of the stage-g sum of `terms`' rows at query row i.
  std::vector<double> weights(std::size_t g, const std::vector<Matrix>& rows, std::size_t i) const {
    // Sums the rows of every given term at query row i before the solve, so the result is the
    // weight vector of the terms' combined row.
    std::vector<double> v(train.n_rows(), 0.0);
    for (const Matrix& r : rows) {
      for (std::size_t j = 0; j < v.size(); ++j) v[j] += r[i][j];
    }
    std::vector<double> u = solve(stage_kernels[g], ridge, v);
    // Only stage 0 is used as is; every other stage is carried through the first.
    return g == 0 ? u : through_first(u);
  }

  std::vector<double> prediction_norms(const data::DMatrix& q) const {
    std::vector<std::vector<Matrix>> rows(stages.size());
    for (std::size_t g = 0; g < stages.size(); ++g) {
      for (std::size_t term = stages[g].terms_begin; term < stages[g].terms_end; ++term) {
        // Computes each term's centred query rows once, before the per-row loop.
        rows[g].push_back(centred_rows(term, q));
      }
    }
    std::vector<double> out;
    for (std::size_t i = 0; i < q.n_rows(); ++i) {
      std::vector<double> u(train.n_rows(), 0.0);
      for (std::size_t g = 0; g < stages.size(); ++g) {
        const std::vector<double> w = weights(g, rows[g], i);
        for (std::size_t j = 0; j < u.size(); ++j) u[j] += w[j];
      }
      // The norm adds 1 / n to scale^2 times the squared length of the weight vector summed over
      // stages.
      out.push_back(1.0 / static_cast<double>(train.n_rows()) + length2(u) * scale * scale);
    }
    return out;
  }

  std::vector<double> term_standard_errors(std::size_t term, const data::DMatrix& q, double sigma2) const {
    const std::vector<Matrix> rows = {centred_rows(term, q)};
    std::vector<double> out;
    for (std::size_t i = 0; i < q.n_rows(); ++i) {
      // Standard error = scale x sqrt(sigma2) x |w|, with w the term's own weight vector in its
      // stage.
      out.push_back(scale * std::sqrt(sigma2) * std::sqrt(length2(weights(stage_of(term), rows, i))));
    }
    return out;
  }
};

// Sizes must match before any element is compared; the tolerance 1e-9 x max(1, |want|) is absolute
// for small values and relative for large ones.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::abs(want[i]))) << what << " at " << i;
  }
}

// --- hand-built models ------------------------------------------------------

// A stump on `feature` at 0.5 whose leaves were grown on `left` and
// `right` rows.
tree::RegTree stump(std::uint32_t feature, float left, float right) {
  // The root holds value 0 and cover left + right; node 0 splits on `feature` at 0.5 into a leaf
  // of value 0.25 and cover left and one of value -0.25 and cover right.
  tree::RegTree t = tree::RegTree::with_root(0.0f, left + right);
  t.expand(0, tree::NodeSplit{feature, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, 0.25f, left,
           -0.25f, right);
  return t;
}

// Builds a two-feature model by hand: tree_terms gives the term of each tree in tree order, term
// means are all 0 and the base score is 0, so only the Boulevard parameters and the trees shape
// the inference.
Model ebm_model(std::vector<std::vector<std::uint32_t>> terms, std::vector<std::uint32_t> tree_terms,
                std::vector<tree::RegTree> trees, double eta, double subsample, double reg_lambda) {
  model::BoostedModel m;
  m.n_features = 2;
  m.base_score = {0.0f};
  model::EbmInfo e;
  e.terms = std::move(terms);
  e.tree_terms = std::move(tree_terms);
  e.term_means.assign(e.terms.size(), 0.0);
  e.boulevard = model::EbmBoulevard{eta, subsample, reg_lambda};
  m.ebm = std::move(e);
  m.trees_mut() = std::move(trees);
  return std::make_shared<const model::BoostedModel>(std::move(m));
}

// Five rows: x0 = 0, 0, 0, 1, 1 and x1 = 0, 1, 0, 1, 0.
const data::DMatrix& five_rows() {
  // The values are row-major, so each consecutive pair is (x0, x1) of one row; the labels are 1 to
  // 5.
  static const data::DMatrix d =
      data::DMatrix::from_dense_vec(std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 1, 0}, 5, 2)
          .with_label_matrix(std::vector<float>{1, 2, 3, 4, 5}, 1);
  return d;
}

// Checks leaf weights, ridge and scale on a hand-built model with two stumps per main term.
TEST(InferenceEbm, LeafWeightsAndConstants) {
  // reg_lambda 1 and subsample 0.5 give the prior 2; a leaf of 3 rows in a
  // term of 2 trees weighs 1 / ((2 + 3) x 2) = 0.1, one of 2 rows 0.125.
  struct Case {
    double eta;
    double ridge, scale;
  };
  // eta 0.5 gives ridge 1 / 0.5 = 2 and scale 1.5 / 0.5 = 3; eta 1 gives 1 and 2.
  for (const Case& c : std::vector<Case>{{0.5, 2.0, 3.0}, {1.0, 1.0, 2.0}}) {
    // Trees alternate between terms 0 and 1, so each term has two trees; each stump's covers (3
    // left, 2 right) match the rows of five_rows that reach them.
    const Model m = ebm_model({{0}, {1}}, {0, 1, 0, 1},
                              {stump(0, 3, 2), stump(1, 3, 2), stump(0, 3, 2), stump(1, 3, 2)}, c.eta, 0.5, 1.0);
    const EbmInference inf = EbmInference::fit(m, five_rows(), NoiseVariance::known(1.0), KernelSolver::exact());
    EXPECT_EQ(inf.ridge(), c.ridge);
    EXPECT_EQ(inf.scale(), c.scale);
    ASSERT_EQ(inf.stages().size(), 1u);
    const TermPart& p0 = inf.stages()[0].kernel.parts()[0];
    // One weight per leaf and tree: left leaves of cover 3 weigh 0.1, right leaves of cover 2
    // weigh 1 / ((2 + 2) x 2) = 0.125.
    EXPECT_EQ(std::vector<double>(p0.leaf_weights().begin(), p0.leaf_weights().end()),
              (std::vector<double>{0.1, 0.125, 0.1, 0.125}));
    // x1 = 0, 1, 0, 1, 0: three rows left.
    const TermPart& p1 = inf.stages()[0].kernel.parts()[1];
    EXPECT_EQ(std::vector<double>(p1.leaf_weights().begin(), p1.leaf_weights().end()),
              (std::vector<double>{0.1, 0.125, 0.1, 0.125}));
    // K_0(0, 1) = 2 x 0.1; row means of the part: (3 x 0.2) / 5 on the left.
    EXPECT_DOUBLE_EQ(p0.row_means()[0], 0.12);
    // Row 3 sits on the right: (2 trees x 2 rows x 0.125) / 5 = 0.1.
    EXPECT_DOUBLE_EQ(p0.row_means()[3], 0.1);
  }
  // A leaf no training row reaches (cover 0) weighs 0.
  const Model empty_leaf = ebm_model({{0}}, {0}, {stump(0, 5, 0)}, 1.0, 1.0, 0.0);
  // Every row is 0, so all 5 rows take the left leaf, which matches its cover 5, and none reach
  // the right leaf.
  const data::DMatrix zeros = data::DMatrix::from_dense_vec(std::vector<float>(10, 0.0f), 5, 2);
  const EbmInference inf = EbmInference::fit(empty_leaf, zeros, NoiseVariance::known(1.0), KernelSolver::exact());
  const TermPart& p = inf.stages()[0].kernel.parts()[0];
  EXPECT_EQ(std::vector<double>(p.leaf_weights().begin(), p.leaf_weights().end()), (std::vector<double>{0.2, 0.0}));
}

// Compares the fitted stage kernels with the brute-force doubly centred sums and each part's
// product with a vector.
TEST(InferenceEbm, TermKernelIsTheDoublyCentredSumOfItsParts) {
  const Model m = trained(TWO_STAGES, small_train(), 3);
  const EbmInference inf = EbmInference::fit(m, small_train(), NoiseVariance::train(), KernelSolver::exact());
  const Brute brute(*m, small_train());
  ASSERT_EQ(inf.stages().size(), 2u);
  const std::size_t n = small_train().n_rows();
  for (std::size_t g = 0; g < 2; ++g) {
    // The dense kernel is row-major n x n.
    const std::vector<double> k = dense(inf.stages()[g].kernel);
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(k[i * n + j], brute.stage_kernels[g][i][j], 1e-12) << g << " " << i << " " << j;
        sum += k[i * n + j];
      }
      EXPECT_NEAR(sum, 0.0, 1e-12) << "row " << i << " of stage " << g;
    }
  }
  // A part's kernel-vector product from per-cell sums equals K_p v.
  for (std::size_t term = 0; term < m->ebm->terms.size(); ++term) {
    const std::size_t g = brute.stage_of(term);
    // Parts are stored per stage, so the index within the stage is term - terms_begin.
    const TermPart& part = inf.stages()[g].kernel.parts()[term - brute.stages[g].terms_begin];
    std::vector<double> v(n);
    // sin gives an uneven vector, so a product wrong in any entry would show.
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i));
    std::vector<double> cell_sums(part.grid().cell_count(), 0.0);
    // cells()[i] is the grid cell of training row i; summing v per cell is all
    // add_cell_sums_product needs to give the product K_p v checked below.
    for (std::size_t i = 0; i < n; ++i) cell_sums[part.cells()[i]] += v[i];
    std::vector<double> got(n, 0.0);
    part.add_cell_sums_product(cell_sums, got);
    expect_close(got, times(brute_part(*m, term, small_train(), small_train()), v), "K_p v");
  }
}

TEST(InferenceEbm, WeightVectorsOfOneAndTwoStages) {
  const data::DMatrix query = make_data(Task::Regression, 40, 3, 22);
  // Each parameter set comes with its expected stage count: two with the pair term, one without.
  for (const auto& [params, stages] : {std::pair{TWO_STAGES, 2u}, std::pair{ONE_STAGE, 1u}}) {
    const Model m = trained(params, small_train(), 3);
    const EbmInference inf = EbmInference::fit(m, small_train(), NoiseVariance::train(), KernelSolver::exact());
    ASSERT_EQ(inf.stages().size(), stages);
    const Brute brute(*m, small_train());
    // Both results must match the brute force within expect_close's tolerance, for the prediction
    // norms and for every term's standard errors at 40 new query rows.
    expect_close(inf.prediction_norms(query), brute.prediction_norms(query), "prediction norms");
    for (std::size_t term = 0; term < m->ebm->terms.size(); ++term) {
      expect_close(inf.term_standard_errors(term, query).values,
                   brute.term_standard_errors(term, query, inf.noise_variance()), "term standard errors");
    }
    // The Nyström solver with every row a candidate and the exact one agree
    // to rounding.
    const EbmInference ny =
        EbmInference::fit(m, small_train(), NoiseVariance::train(), KernelSolver::nystrom(1000, 5));
    expect_close(ny.prediction_norms(query), inf.prediction_norms(query), "Nyström prediction norms");
  }
}

// A pair term without any tree must change neither the prediction norms nor the other terms'
// errors.
TEST(InferenceEbm, APairStageWithoutTreesAddsNothing) {
  // tree_terms [0, 1]: the main stage has one round, the pair stage none.
  const std::vector<tree::RegTree> trees = {stump(0, 3, 2), stump(1, 3, 2)};
  // Three terms, but tree_terms names only terms 0 and 1, so term 2 (the pair) has no tree; the
  // two models share their trees.
  const Model with_pair = ebm_model({{0}, {1}, {0, 1}}, {0, 1}, trees, 0.5, 1.0, 1.0);
  const Model mains = ebm_model({{0}, {1}}, {0, 1}, trees, 0.5, 1.0, 1.0);
  const EbmInference a =
      EbmInference::fit(with_pair, five_rows(), NoiseVariance::known(2.0), KernelSolver::exact());
  const EbmInference b = EbmInference::fit(mains, five_rows(), NoiseVariance::known(2.0), KernelSolver::exact());
  ASSERT_EQ(a.stages().size(), 2u);
  // Exact equality, not a tolerance: the empty pair stage must add nothing at all.
  EXPECT_EQ(a.prediction_norms(five_rows()), b.prediction_norms(five_rows()));
  // With no trees the term's part is zero, so its weight vectors and standard errors are 0.
  EXPECT_EQ(a.term_standard_errors(2, five_rows()).values, std::vector<double>(5, 0.0));
  EXPECT_EQ(a.term_standard_errors(1, five_rows()).values, b.term_standard_errors(1, five_rows()).values);
}

TEST(InferenceEbm, RefusalsOfFit) {
  const data::DMatrix train = make_data(Task::Regression, 300, 3, 23);
  // The default booster and an EBM without `ebm_boulevard` are both refused with the same message.
  const Model gbtree = trained(R"({"max_depth": 2})", train, 2);
  const Model classic = trained(R"({"booster": "ebm"})", train, 2);
  const Model ebm = trained(R"({"booster": "ebm", "ebm_boulevard": true, "max_depth": 2})", train, 3);
  // No terms, no tree_terms and no trees.
  const Model no_terms = ebm_model({}, {}, {}, 0.5, 1.0, 1.0);
  std::vector<std::size_t> first(150);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = i;
  // The first 150 of 300 training rows: leaves were grown on more rows than these reach.
  const data::DMatrix fewer = train.select_rows(first);
  struct Case {
    const char* what;
    Model model;
    const data::DMatrix* rows;
    NoiseVariance noise;
    std::string error;  // a prefix
  };
  const std::string not_boulevard =
      "incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`";
  // The order of the cases is the order of the checks: the model first, then the noise, then the
  // rows. A case whose inputs are bad in several ways shows the earlier check winning.
  const std::vector<Case> cases = {
      {"gbtree", gbtree, &train, NoiseVariance::known(0.0), not_boulevard},
      {"classic", classic, &train, NoiseVariance::known(0.0), not_boulevard},
      // Before the noise and the matrix are looked at.
      {"no terms", no_terms, &fewer, NoiseVariance::known(0.0),
       "incompatible model for `model`: has no terms, so its term kernel has no rows"},
      {"noise", ebm, &fewer, NoiseVariance::known(-1.0),
       "invalid parameter `noise`: the noise variance must be finite and > 0, got -1"},
      {"fewer rows", ebm, &fewer, NoiseVariance::train(), "invalid train: a leaf of term ["},
  };
  for (const Case& c : cases) {
    const std::string e = error_of([&] { EbmInference::fit(c.model, *c.rows, c.noise, KernelSolver::exact()); });
    // Only a prefix is compared, since the rest of the message carries counts that depend on the
    // trained trees.
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << c.what << ": " << e;
  }
  const std::string e =
      error_of([&] { EbmInference::fit(ebm, fewer, NoiseVariance::train(), KernelSolver::exact()); });
  // The leaf's cover and reaching count vary with training, so the message is checked by its fixed
  // pieces.
  EXPECT_NE(e.find("] was grown on "), std::string::npos) << e;
  EXPECT_NE(e.find(" of these rows reach it: pass the rows the model was trained on"), std::string::npos) << e;
  // The message of a hand-built pair term: its features, cover and count.
  const Model pair = ebm_model({{0, 1}}, {0}, {stump(1, 4, 2)}, 1.0, 1.0, 0.0);
  EXPECT_EQ(
      error_of([&] { EbmInference::fit(pair, five_rows(), NoiseVariance::known(1.0), KernelSolver::exact()); }),
      "invalid train: a leaf of term [0, 1] was grown on 4 rows but only 3 of these rows reach it: pass the "
      "rows the model was trained on");
  // Extra rows are accepted.
  std::vector<std::size_t> twice(600);
  // Each training row twice: leaves are reached by more rows than they were grown on, and fit
  // accepts it with no error.
  for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = i % 300;
  EXPECT_EQ(error_of([&] {
              EbmInference::fit(ebm, train.select_rows(twice), NoiseVariance::train(), KernelSolver::exact());
            }),
            "");
}

TEST(InferenceEbm, SolverLimitsComeBeforeAnyTermPass) {
  // 8193 identical rows reach one cell per term, which the term pass would
  // refuse; the limit of each solver is reported instead, after the noise.
  const data::DMatrix train = make_data(Task::Regression, 9000, 2, 24);
  const Model m = trained(R"({"booster": "ebm", "ebm_boulevard": true, "max_depth": 2})", train, 1);
  // 8193 rows, one more than either solver's limit of 8192; with all features 0 they all fall in
  // one cell per term.
  const data::DMatrix rows = data::DMatrix::from_dense_vec(std::vector<float>(8193 * 2, 0.0f), 8193, 2);
  EXPECT_EQ(error_of([&] { EbmInference::fit(m, rows, NoiseVariance::known(1.0), KernelSolver::exact()); }),
            "invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8193; use "
            "`KernelSolver::Nystrom`");
  // With 10000 landmarks and 8193 rows the message counts 8193 candidates, not 10000.
  EXPECT_EQ(
      error_of([&] { EbmInference::fit(m, rows, NoiseVariance::known(1.0), KernelSolver::nystrom(10000, 1)); }),
      "invalid parameter `solver`: the Nyström solver takes at most 8192 landmark candidates, got 8193");
  // Noise variance 0 is reported in place of the solver limit, so the noise is checked first.
  EXPECT_EQ(error_of([&] { EbmInference::fit(m, rows, NoiseVariance::known(0.0), KernelSolver::exact()); }),
            "invalid parameter `noise`: the noise variance must be finite and > 0, got 0");
  // Within the limits the term pass runs and refuses these rows.
  const std::string e =
      error_of([&] { EbmInference::fit(m, rows, NoiseVariance::known(1.0), KernelSolver::nystrom(100, 1)); });
  EXPECT_EQ(e.substr(0, 28), "invalid train: a leaf of ter") << e;
}

TEST(InferenceEbm, EveryStageDrawsItsCandidatesFromTheSameSeed) {
  const Model m = trained(TWO_STAGES, small_train(), 3);
  const EbmInference inf =
      EbmInference::fit(m, small_train(), NoiseVariance::known(1.0), KernelSolver::nystrom(20, 77));
  // Each stage's Nyström state must equal that of a solver built alone on the stage kernel with
  // the same 20 landmarks and seed 77, so no stage shifts the seed.
  for (const EbmInference::Stage& s : inf.stages()) {
    const RidgeSolver alone = RidgeSolver::nystrom(s.kernel, inf.ridge(), 20, 77);
    ASSERT_NE(alone.nystrom_state(), nullptr);
    EXPECT_EQ(alone.nystrom_state()->landmarks, s.solver.nystrom_state()->landmarks);
    // The landmarks must be equal and phi must agree to the bit.
    EXPECT_TRUE(same_bits(alone.nystrom_state()->phi, s.solver.nystrom_state()->phi));
  }
}

TEST(InferenceEbm, IntervalsAndBands) {
  const Model m = trained(TWO_STAGES, small_train(), 3);
  const EbmInference inf = EbmInference::fit(m, small_train(), NoiseVariance::known(0.5), KernelSolver::exact());
  const data::DMatrix query = make_data(Task::Regression, 7, 3, 25);
  const std::vector<double> q = inf.prediction_norms(query);
  const std::vector<float> yhat = m->predict(query, model::Iterations{}).values;
  // For alpha 0.1 the two-sided quantile is norm_ppf(1 - 0.1 / 2).
  const double z = objective::mathfn::norm_ppf(0.95);
  const auto c = inf.confidence_intervals(query, 0.1);
  const auto p = inf.prediction_intervals(query, 0.1);
  for (std::size_t i = 0; i < 7; ++i) {
    const double y = yhat[i];
    // Exact equality, so these expressions follow the implementation's order of operations; the
    // confidence half-width is z sqrt(sigma2 q) with sigma2 = 0.5.
    EXPECT_EQ(c[i].lower, y - z * std::sqrt(0.5 * q[i]));
    EXPECT_EQ(c[i].upper, z * std::sqrt(0.5 * q[i]) + y);
    // The prediction interval adds 1 to the norm for the noise of a new observation: z sqrt((q +
    // 1) sigma2).
    EXPECT_EQ(p[i].lower, y - z * std::sqrt((q[i] + 1.0) * 0.5));
    EXPECT_EQ(p[i].upper, z * std::sqrt((q[i] + 1.0) * 0.5) + y);
  }
  // Every grid cell of a term gets a band; rows share their cell's error.
  for (std::size_t term = 0; term < m->ebm->terms.size(); ++term) {
    const TermBands b = inf.term_bands(term, 0.1);
    // The bands' shape is the model's own term shape.
    EXPECT_EQ(b.shape, ebm::term_shape(*m, term));
    ASSERT_EQ(b.standard_errors.size(), b.shape.values.size());
    for (std::size_t i = 0; i < b.shape.values.size(); ++i) {
      EXPECT_EQ(b.lower[i], b.shape.values[i] - z * b.standard_errors[i]);
      EXPECT_EQ(b.upper[i], b.shape.values[i] + z * b.standard_errors[i]);
      EXPECT_LE(b.lower[i], b.upper[i]);
    }
    // With 3 features, terms 0 to 2 are the main terms of stage 0 and term 3 is the pair term, the
    // first of stage 1.
    const TermPart& part = inf.stages()[term < 3 ? 0 : 1].kernel.parts()[term < 3 ? term : term - 3];
    const std::vector<std::uint32_t> cells = part.cells_of(query);
    const std::vector<double> se = inf.term_standard_errors(term, query).values;
    // A query row's standard error equals the band error of the cell it falls in.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(se[i], b.standard_errors[cells[i]]) << term << " " << i;
  }
}

TEST(InferenceEbm, RefusalsOfQueries) {
  const Model m = trained(TWO_STAGES, small_train(), 2);
  const EbmInference inf = EbmInference::fit(m, small_train(), NoiseVariance::known(1.0), KernelSolver::exact());
  const std::size_t terms = m->ebm->terms.size();
  // A term equal to the term count is one past the last valid index.
  const std::string bad_term = "incompatible model for `term`: the model has " + std::to_string(terms) +
                               " terms, got " + std::to_string(terms);
  // Zero rows of 3 columns.
  const data::DMatrix none = data::DMatrix::make(0, 3, data::DenseStorage{std::make_shared<data::DenseValues>()});
  const data::DMatrix narrow = make_data(Task::Regression, 3, 2, 26);
  const data::DMatrix weighted = make_data(Task::Regression, 3, 3, 26).with_weights(std::vector<float>{1, 2, 1});
  // Even base margins of 0 are refused.
  const data::DMatrix margins = make_data(Task::Regression, 3, 3, 26).with_base_margin(std::vector<float>(3, 0.0f));
  const std::string weights_msg =
      "invalid data: row weights other than 1 are not supported: Boulevard inference assumes equal noise per row";
  const std::string margins_msg = "invalid data: base margins are not supported by Boulevard inference";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  };
  // Each call fails at its first failing check, so these messages fix the order: alpha first, then
  // the data, then the term.
  const std::vector<Case> cases = {
      // alpha first, before the data and the term.
      {"interval alpha 0", [&] { inf.confidence_intervals(none, 0.0); },
       "invalid parameter `alpha`: must be in (0, 1), got 0"},
      {"interval alpha 1", [&] { inf.prediction_intervals(none, 1.0); },
       "invalid parameter `alpha`: must be in (0, 1), got 1"},
      {"interval alpha NaN", [&] { inf.prediction_intervals(none, std::nan("")); },
       "invalid parameter `alpha`: must be in (0, 1), got NaN"},
      {"band alpha", [&] { inf.term_bands(terms, 1.0); }, "invalid parameter `alpha`: must be in (0, 1), got 1"},
      {"band term", [&] { inf.term_bands(terms, 0.1); }, bad_term},
      {"cells term", [&] { inf.cell_standard_errors(terms, std::vector<std::size_t>{0}); }, bad_term},
      // The data before the term.
      {"no rows", [&] { inf.term_standard_errors(terms, none); }, "empty dataset: data"},
      {"features", [&] { inf.term_standard_errors(terms, narrow); },
       "dimension mismatch: data (expected 3, got 2)"},
      {"weights", [&] { inf.term_standard_errors(terms, weighted); }, weights_msg},
      {"margins", [&] { inf.term_standard_errors(terms, margins); }, margins_msg},
      {"term", [&] { inf.term_standard_errors(terms, small_train()); }, bad_term},
      {"norms no rows", [&] { inf.prediction_norms(none); }, "empty dataset: data"},
      {"norms weights", [&] { inf.prediction_norms(weighted); }, weights_msg},
      {"norms margins", [&] { inf.prediction_norms(margins); }, margins_msg},
  };
  // Whole messages are compared, not prefixes.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.error) << c.what;
}

TEST(InferenceEbm, QueryBlocksAndPoolSizes) {
  const Model m = trained(TWO_STAGES, small_train(), 3);
  const data::DMatrix query = make_data(Task::Regression, 33, 3, 27);
  // Collects the prediction norms, interval bounds, one term's errors and every term's upper
  // bands, so one pass covers each query path.
  const auto run = [&](const KernelSolver& solver) {
    const EbmInference inf = EbmInference::fit(m, small_train(), NoiseVariance::train(), solver);
    std::vector<std::vector<double>> out = {inf.prediction_norms(query),
                                            bounds_of(inf.prediction_intervals(query, 0.2)),
                                            inf.term_standard_errors(3, query).values};
    for (std::size_t term = 0; term < 4; ++term) out.push_back(inf.term_bands(term, 0.3).upper);
    return out;
  };
  for (const KernelSolver& solver : {KernelSolver::exact(), KernelSolver::nystrom(25, 3)}) {
    // One worker and four must give the same bits for both solvers.
    const auto one = in_pool(1, [&] { return run(solver); });
    const auto four = in_pool(4, [&] { return run(solver); });
    ASSERT_EQ(one.size(), four.size());
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(same_bits(one[i], four[i])) << i;
  }
  // 33 rows as blocks of 32 and 1 give what the rows give one by one.
  const EbmInference inf = EbmInference::fit(m, small_train(), NoiseVariance::train(), KernelSolver::exact());
  const std::vector<double> all = inf.prediction_norms(query);
  const std::vector<double> term = inf.term_standard_errors(3, query).values;
  // Checks rows 0, 8, 16, 24 and 32, so the lone row of the second block is included; equality is
  // exact.
  for (std::size_t i = 0; i < 33; i += 8) {
    const data::DMatrix one = query.select_rows(std::vector<std::size_t>{i});
    EXPECT_EQ(inf.prediction_norms(one)[0], all[i]) << i;
    EXPECT_EQ(inf.term_standard_errors(3, one).values[0], term[i]) << i;
  }
}

}  // namespace
}  // namespace velmarind::inference
