/*
 * Tests in-place updating of trained boosted-tree models in two modes: the exact mode, whose
 * result must equal a fresh training run on the changed rows, and the approximate mode, which
 * keeps a cache of per-node histograms and sums. Each test wraps a trained model with
 * `OnlineModel::from_model`, applies deletions and added rows through `update_with_commit`, then
 * inspects `model()`, `data()`, `cache()` and the returned report. `Snapshot` flattens a cache for
 * bitwise comparison, and `rebuilt` sums a cache from scratch from the cache's own gradients, so
 * an incrementally maintained cache can be checked against one built over the final rows. Other
 * tests cover admission: refused settings, data, models, change requests and tolerances, with
 * error text matched exactly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/ghist.h"
#include "test_training_support.h"
#include "training/online/online.h"

namespace velmarind::training::online {
namespace {

using testing::error_of;
using testing::params_from;
using testing::QNAN;
using testing::same_model;
using testing::Task;

// All bits set, the largest `uint64_t`, used as a byte limit that no cache size reaches.
constexpr std::uint64_t NO_LIMIT = ~std::uint64_t{0};

// The base settings, each replaced when `extra` names it.
config::TrainingParams params_with(const std::string& extra = "") {
  // Base settings are appended after `extra`, so the text always starts with the caller's
  // settings. For example, `"max_depth": 5` gives `"max_depth": 5, "tree_method": "hist", "eta":
  // 0.3, "seed": 7`, and an empty `extra` gets no leading comma.
  std::string text = extra;
  for (const char* setting : {R"("tree_method": "hist")", R"("max_depth": 3)", R"("eta": 0.3)", R"("seed": 7)"}) {
    // The key keeps its quotes, for example `"eta"`. A longer key such as `"beta"` does not
    // contain it, so only an exact key in `extra` suppresses a base setting.
    const std::string key = std::string(setting).substr(0, std::string(setting).find(':'));
    if (extra.find(key) == std::string::npos) text += (text.empty() ? "" : ", ") + std::string(setting);
  }
  return params_from("{" + text + "}");
}

OnlineModel make_online(const config::TrainingParams& p, const data::DMatrix& d, std::size_t rounds,
                        OnlineParams mode, std::uint64_t limit = NO_LIMIT) {
  // Trains `rounds` trees with the same parameters and data that the online state is then built
  // from, so the admission checks that compare the model against these parameters and data pass.
  return OnlineModel::from_model(api::train(p, d, rounds), p, d, mode, limit);
}

// Dense rows with no missing values and real labels.
data::DMatrix complete_data(std::size_t n_rows, std::size_t n_cols, std::uint64_t seed) {
  data::DMatrix d = testing::make_data(Task::Regression, n_rows, n_cols, seed);
  // The NaN cells are replaced with 0.25 so that no cell is missing. The approximate-mode cache
  // then starts with its `complete` flag set, as the missing-value test asserts.
  std::vector<float> values(d.dense_values().begin(), d.dense_values().end());
  for (float& v : values) v = std::isnan(v) ? 0.25f : v;
  return data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols).with_label_matrix(*d.labels(), 1);
}

// Every histogram, sum and gradient of a cache, copied.
struct Snapshot {
  // One flat vector per tree: for each node its gradient and hessian sums, its histogram length
  // (or -1), the histogram bins, and then the tree's gradient pairs.
  std::vector<std::vector<double>> values;
  bool complete = true;

  static Snapshot of(const Cache& c) {
    Snapshot s;
    s.complete = c.complete;
    for (const TreeCache& t : c.trees) {
      std::vector<double> v;
      for (const NodeCache& n : t.nodes) {
        v.push_back(n.sum_grad);
        v.push_back(n.sum_hess);
        // -1 tells a node without a histogram apart from one whose histogram is empty. Otherwise
        // both would add nothing here and could compare equal.
        v.push_back(n.hist ? static_cast<double>(n.hist->size()) : -1.0);
        if (n.hist) {
          for (const tree::GradStats& g : *n.hist) {
            v.push_back(g.sum_grad);
            v.push_back(g.sum_hess);
          }
        }
      }
      for (const data::GradPair& g : *t.grads) {
        v.push_back(g.grad);
        v.push_back(g.hess);
      }
      s.values.push_back(std::move(v));
    }
    return s;
  }

  // Equal only if the flags, the tree counts and every double match bit for bit. This is why the
  // cache tests choose hinge gradients, whose sums are exact in any order.
  friend bool operator==(const Snapshot& a, const Snapshot& b) {
    if (a.complete != b.complete || a.values.size() != b.values.size()) return false;
    for (std::size_t t = 0; t < a.values.size(); ++t) {
      const auto& x = a.values[t];
      const auto& y = b.values[t];
      // memcmp compares bits, not values: 0.0 and -0.0 differ, and a NaN equals itself when its
      // bits match. Sizes are checked first so memcmp never reads past the shorter vector.
      if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) != 0) return false;
    }
    return true;
  }
};

// The cache of `trees` over `data` summed from scratch with the cache's
// own gradient arrays.
Snapshot rebuilt(const Cache& cache, const std::vector<tree::RegTree>& trees, const data::DMatrix& data) {
  // The rebuilt cache takes the original's cuts and completeness flag, so only the summed
  // statistics can differ between the two snapshots.
  Cache fresh;
  fresh.cuts = cache.cuts;
  fresh.complete = cache.complete;
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, cache.cuts);
  // Every row of `data` is fed from the root, node 0, with an unlimited budget. `trees` must have
  // no more entries than `cache.trees`, since each tree takes that tree's gradient array.
  std::vector<std::uint32_t> rows(data.n_rows());
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<std::uint32_t>(r);
  CacheBudget budget(NO_LIMIT, 0);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    TreeCache tc;
    tc.nodes.resize(trees[t].nodes.size());
    // The cache's own gradient arrays are reused, so a mismatch points at the histogram and sum
    // bookkeeping rather than at gradient recomputation.
    tc.grads = cache.trees[t].grads;
    accumulate_rows(trees[t], 0, data, index, *tc.grads, rows, tc.nodes, budget);
    fresh.trees.push_back(std::move(tc));
  }
  return Snapshot::of(fresh);
}

// ---------------------------------------------------------------------------
// Admission

TEST(OnlineAdmission, RefusesUnsupportedSettingsInOrder) {
  const data::DMatrix d = testing::make_data(Task::Regression, 64, 4, 1);
  struct Case {
    std::string extra;
    std::string message;
  };
  // Each case adds one setting to the supported base. Several settings share a message: exact and
  // approx report `tree_method`; lossguide and max_leaves report `grow_policy`; all the sampling
  // settings report `subsample`; path_smooth reports `extra_trees`.
  const std::vector<Case> cases = {
      {R"("booster": "gblinear")", "invalid parameter `booster`: in-place updates need booster = gbtree"},
      {R"("tree_method": "exact")", "invalid parameter `tree_method`: in-place updates need tree_method = hist"},
      {R"("tree_method": "approx")", "invalid parameter `tree_method`: in-place updates need tree_method = hist"},
      {R"("grow_policy": "lossguide")",
       "invalid parameter `grow_policy`: in-place updates need depth-wise growth with a max_depth and no "
       "max_leaves (a node's subtree must depend on its rows only)"},
      {R"("max_depth": 0, "grow_policy": "lossguide", "max_leaves": 8)",
       "invalid parameter `grow_policy`: in-place updates need depth-wise growth with a max_depth and no "
       "max_leaves (a node's subtree must depend on its rows only)"},
      {R"("subsample": 0.5)",
       "invalid parameter `subsample`: in-place updates need no row or column sampling (a retrain would draw "
       "different samples)"},
      {R"("colsample_bynode": 0.5)",
       "invalid parameter `subsample`: in-place updates need no row or column sampling (a retrain would draw "
       "different samples)"},
      {R"("max_leaves": 4)",
       "invalid parameter `grow_policy`: in-place updates need depth-wise growth with a max_depth and no "
       "max_leaves (a node's subtree must depend on its rows only)"},
      {R"("sampling_method": "gradient_based")",
       "invalid parameter `subsample`: in-place updates need no row or column sampling (a retrain would draw "
       "different samples)"},
      {R"("process_type": "update")",
       "invalid parameter `process_type`: in-place updates need process_type = default"},
      {R"("extra_trees": true)",
       "invalid parameter `extra_trees`: in-place updates need no extra_trees, path_smooth, linear_tree, quantized "
       "gradients, or reuse penalties"},
      {R"("num_parallel_tree": 2)",
       "invalid parameter `num_parallel_tree`: in-place updates need num_parallel_tree = 1"},
      {R"("monotone_constraints": [1, 0, 0, 0])",
       "invalid parameter `monotone_constraints`: in-place updates need no monotone or interaction constraints"},
      {R"("path_smooth": 0.5)",
       "invalid parameter `extra_trees`: in-place updates need no extra_trees, path_smooth, linear_tree, quantized "
       "gradients, or reuse penalties"},
      {R"("objective": "binary:logistic", "pos_bagging_fraction": 0.5)",
       "invalid parameter `params`: in-place updates support only the settings they are proven sound for; leave "
       "`pos_bagging_fraction` at the default"},
      {R"("objective": "reg:absoluteerror")",
       "invalid parameter `objective`: in-place updates need a built-in objective with per-row gradients and "
       "Newton-step leaves (not ranking, survival:cox, reg:absoluteerror, reg:quantileerror, or a custom loss)"},
      {R"("objective": "multi:softmax", "num_class": 3)",
       "invalid parameter `objective`: in-place updates need a single-output objective"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const config::TrainingParams p = params_with(c.extra);
    // The third argument true selects the checks of the approximate mode, as the categorical test
    // below shows.
    EXPECT_EQ(error_of([&] { check_supported(p, d, true); }), c.message);
  }
  // `auto` is accepted even without the other base settings.
  EXPECT_EQ(error_of([&] { check_supported(params_from(R"({"tree_method": "auto"})"), d, true); }), "");
  config::TrainingParams metal = params_with();
  metal.device = config::Device{config::Device::Kind::Metal, 0};
  EXPECT_EQ(error_of([&] { check_supported(metal, d, true); }),
            "invalid parameter `device`: in-place updates need device = cpu");
  // The configuration's own validation comes first, unchanged.
  config::TrainingParams bad = params_with(R"("booster": "gblinear")");
  bad.eta = -1.0;
  const std::string own = error_of([&] { bad.validate(); });
  ASSERT_NE(own, "");
  EXPECT_EQ(error_of([&] { check_supported(bad, d, true); }), own);
}

TEST(OnlineAdmission, RefusesMetaArraysAndCategoricalColumnsInTheApproximateMode) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 32, 3, 2);
  const std::vector<float> w(32, 1.0f);
  // Weights are refused even with `false`, so meta arrays are refused in both modes.
  EXPECT_EQ(error_of([&] { check_supported(p, data::DMatrix(d).with_weights(w), false); }),
            "invalid data: in-place updates do not support weights, base margins, groups, label bounds, or "
            "feature weights");
  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec(std::vector<float>(6, 1.0f), 2, 3);
  EXPECT_EQ(error_of([&] { check_supported(p, unlabelled, false); }),
            "invalid data: in-place updates need one label per row");
  // Column 1 is marked with type 1, which the checks treat as categorical. Only the approximate
  // mode (true) refuses it.
  const std::vector<std::uint8_t> types{0, 1, 0};
  const data::DMatrix categorical = data::DMatrix::from_dense_vec({0.5f, 1.0f, 2.0f, 1.5f, 0.0f, 3.0f}, 2, 3)
                                        .with_label_matrix(std::vector<float>{1.0f, 2.0f}, 1)
                                        .with_feature_types(types);
  EXPECT_EQ(error_of([&] { check_supported(p, categorical, true); }),
            "invalid parameter `data`: in-place updates need numerical features in the approximate mode (the exact "
            "mode accepts categorical ones)");
  EXPECT_EQ(error_of([&] { check_supported(p, categorical, false); }), "");
}

TEST(OnlineAdmission, RefusesEarlyStoppedAndMismatchedModels) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 64, 4, 3);
  model::BoostedModel m = api::train(p, d, 20);
  m.best_iteration = 7;
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(m, p, d, OnlineParams::exact(), NO_LIMIT); }),
            "incompatible model for `model`: an early-stopped model (best_iteration 7 of 20 iterations) is not "
            "updatable: slice it to its best iterations first (`slice(..8, 1)`)");
  const std::string incompatible =
      "incompatible model for `model`: not a single-output, unweighted, unshrunk, numeric gbtree model (not "
      "Boulevard or EBM) with constant leaves of these parameters and data";
  // Trained deeper than the configuration allows.
  const model::BoostedModel deep = api::train(params_with(R"("max_depth": 5)"), d, 2);
  // The deep model has depth-5 trees against the configured `max_depth` 3, and is refused with the
  // same generic message as the model with another objective.
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(deep, p, d, OnlineParams::exact(), NO_LIMIT); }), incompatible);
  // Trained with another objective.
  const model::BoostedModel other = api::train(params_with(R"("objective": "reg:pseudohubererror")"), d, 2);
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(other, p, d, OnlineParams::exact(), NO_LIMIT); }), incompatible);
  // A model with no trees is accepted.
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(api::train(p, d, 0), p, d, OnlineParams::approximate(0.5)); }),
            "");
}

TEST(OnlineAdmission, ChecksTheFirstTreesLeavesWithinATolerance) {
  // One leaf over labels averaging 0.5004: eta 1, lambda 0 and intercept 0
  // make the expected leaf the label mean.
  const config::TrainingParams p =
      params_with(R"("eta": 1.0, "lambda": 0.0, "min_child_weight": 0.0, "base_score": 0.0)");
  const std::vector<float> labels{0.5004f, 0.5004f, 0.5004f, 0.5004f};
  const data::DMatrix d =
      data::DMatrix::from_dense_vec({1.0f, 2.0f, 3.0f, 4.0f}, 4, 1).with_label_matrix(labels, 1);
  const model::BoostedModel empty = api::train(p, d, 0);
  // A one-leaf tree with value `v` and hessian 4.0, one unit per row under the squared-error
  // default.
  auto with_leaf = [&](float v) { return empty.with_trees({tree::RegTree::with_root(v, 4.0f)}); };
  // 0.5 is 0.0004 from the expected 0.5004 and is accepted. 0.4984 is 0.002 away and refused, so
  // the tolerance lies between these two distances.
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(with_leaf(0.5f), p, d, OnlineParams::approximate(1.0)); }), "");
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(with_leaf(0.4984f), p, d, OnlineParams::approximate(1.0)); }),
            "incompatible model for `model`: leaf 0 of the first tree holds 0.4984, but these parameters give "
            "0.5004 on this data: the approximate mode updates only models trained with these parameters on this "
            "data (not, for example, an imported LightGBM model, whose first tree carries the label average)");
  // The exact mode keeps no statistics and checks no leaf.
  EXPECT_EQ(error_of([&] { OnlineModel::from_model(with_leaf(0.4984f), p, d, OnlineParams::exact()); }), "");
}

TEST(OnlineAdmission, RefusesBadDeletionsAndAdditionsBeforeAnyWork) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 5, 2, 4);
  // Five rows, so valid deletion indices are 0 to 4.
  const OnlineModel om = make_online(p, d, 2, OnlineParams::approximate(0.5));
  struct Case {
    std::vector<std::uint64_t> deletions;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{3, 3}, "invalid parameter `deletions`: row 3 is deleted twice"},
      {{9, 3, 3}, "invalid parameter `deletions`: row 9 is out of range for 5 rows"},
      {{0, 1, 2, 3, 4}, "invalid parameter `deletions`: an update must leave at least one row"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { om.check_change(nullptr, c.deletions); }), c.message);
  const std::vector<std::uint64_t> all{0, 1, 2, 3, 4};
  const data::DMatrix one =
      data::DMatrix::from_dense_vec({0.1f, 0.2f}, 1, 2).with_label_matrix(std::vector<float>{1.0f}, 1);
  // Deleting all five rows is allowed once a row is added. The result flags each original row as
  // deleted.
  EXPECT_EQ(om.check_change(&one, all), std::vector<bool>(5, true));
  const data::DMatrix wide =
      data::DMatrix::from_dense_vec({0.1f, 0.2f, 0.3f}, 1, 3).with_label_matrix(std::vector<float>{1.0f}, 1);
  // Three columns against the training data's two are refused.
  EXPECT_EQ(error_of([&] { om.check_change(&wide, {}); }),
            "invalid additions: added rows need the training data's columns and feature types");
  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec({0.1f, 0.2f}, 1, 2);
  EXPECT_EQ(error_of([&] { om.check_change(&unlabelled, {}); }),
            "invalid additions: in-place updates need one label per row");
}

TEST(OnlineAdmission, KeepsAddedValuesWithinTheBins) {
  data::HistCuts cuts;
  cuts.n_features = 3;
  // Each feature's cuts lie at `cut_ptrs[f]` to `cut_ptrs[f + 1]`: feature 0 has 1 and 2, feature
  // 1 none, feature 2 has 10 and 20.
  cuts.cut_ptrs = {0, 2, 2, 4};  // feature 1 has no cuts
  cuts.cut_values = {1.0f, 2.0f, 10.0f, 20.0f};
  cuts.feature_types = {0, 0, 0};
  auto rows = [](std::vector<float> v, float missing) {
    return data::DMatrix::from_dense_with_missing(v, v.size() / 3, 3, missing);
  };
  // -5 below the lowest cut and 19 below the highest are accepted. The missing cell of feature 1
  // is not checked.
  EXPECT_EQ(error_of([&] { check_within_cuts(cuts, rows({-5.0f, QNAN, 19.0f}, QNAN)); }), "");
  EXPECT_EQ(
      error_of([&] {
        // Row 0 fits. In row 1, feature 2 equals the last cut, 20, and is refused, so a value at
        // the highest cut already counts as beyond the bins.
        check_within_cuts(cuts, rows({0.0f, QNAN, 5.0f, 1.0f, QNAN, 20.0f}, QNAN));
      }),
      "invalid additions: added row 1 has feature 2 = 20, beyond the training data's bins, which the approximate "
      "mode keeps fixed; use the exact mode (`OnlineParams::exact`, Python `mode=Exact()`), or rebuild the "
      "state on data covering it with `OnlineModel::from_model`");
  EXPECT_NE(error_of([&] {
              // Feature 1 has no cuts, so any present value there, here 0.5, is refused.
              check_within_cuts(cuts, rows({0.0f, 0.5f, 5.0f}, QNAN));
            }).find("feature 1 = 0.5"),
            std::string::npos);
  // Another sentinel marks its own value missing.
  EXPECT_EQ(error_of([&] { check_within_cuts(cuts, rows({-1.0f, 30.0f, 30.0f}, 30.0f)); }), "");
}

// ---------------------------------------------------------------------------
// Composition and kept nodes

TEST(OnlineCompose, KeepsTheStoredLayoutAndOrder) {
  const data::DMatrix dense = data::DMatrix::from_dense_vec({0, 1, 10, 11, 20, 21, 30, 31}, 4, 2)
                                  .with_label_matrix(std::vector<float>{0, 1, 2, 3}, 1);
  // Three CSR rows: row 0 holds column 1 = 41, row 1 holds 50 and 51, and row 2 is empty.
  const data::DMatrix csr_add = data::DMatrix::from_csr({0, 1, 3, 3}, {1, 0, 1}, {41, 50, 51}, 2)
                                    .with_label_matrix(std::vector<float>{4, 5, 6}, 1);
  const std::vector<bool> deleted{true, false, true, false};
  // Rows 0 and 2 of the dense base are dropped, the kept rows stay in order, and the additions
  // follow. The output stays dense because the base is dense.
  const data::DMatrix out = compose(dense, deleted, &csr_add);
  ASSERT_TRUE(out.is_dense());
  ASSERT_EQ(out.n_rows(), 5u);
  const std::vector<float> values(out.dense_values().begin(), out.dense_values().end());
  // Cells absent from the CSR additions become NaN: the row `{1: 41}` gives `[NaN, 41]`, and the
  // empty row gives two NaNs.
  const std::vector<float> want{10, 11, 30, 31, QNAN, 41, 50, 51, QNAN, QNAN};
  ASSERT_EQ(values.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Compared as bits because NaN never equals NaN under `==`. This also checks that the same NaN
    // pattern as `QNAN` is written.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(values[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
  }
  // The kept labels 1 and 3 are followed by the added labels 4, 5 and 6.
  EXPECT_EQ(*out.labels(), (std::vector<float>{1, 3, 4, 5, 6}));

  const data::DMatrix dense_add =
      data::DMatrix::from_dense_vec({QNAN, 7, 8, QNAN}, 2, 2).with_label_matrix(std::vector<float>{7, 8}, 1);
  // Now the base is CSR, so the result is CSR. Base row 1 is dropped and the NaN cells of the
  // dense additions are left out.
  const data::DMatrix back = compose(csr_add, {false, true, false}, &dense_add);
  ASSERT_FALSE(back.is_dense());
  EXPECT_EQ(std::vector<std::size_t>(back.csr_indptr().begin(), back.csr_indptr().end()),
            (std::vector<std::size_t>{0, 1, 1, 2, 3}));
  EXPECT_EQ(std::vector<std::uint32_t>(back.csr_indices().begin(), back.csr_indices().end()),
            (std::vector<std::uint32_t>{1, 1, 0}));
  EXPECT_EQ(std::vector<float>(back.csr_values().begin(), back.csr_values().end()), (std::vector<float>{41, 7, 8}));
  EXPECT_EQ(*back.labels(), (std::vector<float>{4, 6, 7, 8}));
}

TEST(OnlineCompose, CountsNodePositionsWithTheSameSplit) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 200, 4, 5);
  const model::BoostedModel a = api::train(p, d, 3);
  std::uint64_t all = 0;
  // Total node count over all trees, the value a model compared with itself must give.
  for (const auto& t : a.trees()) all += t.nodes.size();
  EXPECT_EQ(kept_nodes(a, a), all);
  model::BoostedModel b = a;
  // Only the root's threshold in tree 0 changes. The count drops by exactly one, so nodes are
  // compared position by position and the children of the changed root still count.
  b.trees_mut()[0].nodes[0].split_cond += 1.0f;
  EXPECT_EQ(kept_nodes(a, b), all - 1);
  // Against a model with no trees, no position matches.
  EXPECT_EQ(kept_nodes(a, a.with_trees({})), 0u);
}

// ---------------------------------------------------------------------------
// Exact mode

TEST(OnlineExact, RetrainsOnTheComposedRows) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 300, 5, 6);
  const data::DMatrix add = testing::make_data(Task::Regression, 40, 5, 7);
  OnlineModel om = make_online(p, d, 6, OnlineParams::exact());
  // The indices are deliberately unsorted, and include the last row, 299.
  const std::vector<std::uint64_t> del{0, 17, 299, 5};
  std::vector<bool> flags(300, false);
  for (auto r : del) flags[r] = true;
  const data::DMatrix composed = compose(d, flags, &add);
  std::size_t rounds = 0;
  // `update_with_commit` takes the additions, the deletions, a per-round callback, and a second
  // callback that interrupts the update when it returns true.
  const UpdateReport report = om.update_with_commit(
      &add, del,
      [&](const RoundEval& e) {
        // Rounds must be reported in order from 0, once each, for all six trees.
        EXPECT_EQ(e.iteration, rounds++);
        return RoundControl::Continue;
      },
      [] { return false; });
  EXPECT_EQ(rounds, 6u);
  const model::BoostedModel fresh = api::train(p, composed, 6);
  // The exact mode must give the same model as training from scratch on the composed rows.
  EXPECT_TRUE(same_model(om.model(), fresh));
  EXPECT_EQ(report.regrown, 6u);
  // 300 rows minus 4 deleted plus 40 added gives 336.
  EXPECT_EQ(report.rederived_rows, 336u);
  // A fresh wrapper of the original model gives the pre-update trees, so kept nodes count the
  // positions whose split survived the retrain.
  EXPECT_EQ(report.kept_nodes, kept_nodes(make_online(p, d, 6, OnlineParams::exact()).model(), fresh));
  EXPECT_EQ(om.data().n_rows(), 336u);
}

// ---------------------------------------------------------------------------
// Approximate mode

TEST(OnlineApproximate, NoOpUpdateKeepsEveryNode) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 300, 5, 8);
  OnlineModel om = make_online(p, d, 5, OnlineParams::approximate(0.3));
  const model::BoostedModel before = om.model();
  std::uint64_t nodes = 0;
  for (const auto& t : before.trees()) nodes += t.nodes.size();
  // No additions, no deletions and empty callbacks.
  const UpdateReport report = om.update_with_commit(nullptr, {}, {}, {});
  // The report must hold the total node count and two zeros: every node kept, nothing else
  // counted.
  EXPECT_EQ(report, (UpdateReport{nodes, 0, 0}));
  EXPECT_TRUE(same_model(om.model(), before));
  for (std::size_t t = 0; t < before.trees().size(); ++t) {
    for (std::size_t i = 0; i < before.trees()[t].nodes.size(); ++i) {
      const auto& a = before.trees()[t].nodes[i];
      const auto& b = om.model().trees()[t].nodes[i];
      // Every field of every node is compared. Only the first differing node is reported, and the
      // test then stops so the output stays short.
      if (!(a == b)) {
        ADD_FAILURE() << t << " " << i << " left " << a.left << "/" << b.left << " hess " << a.sum_hess << "/"
                      << b.sum_hess << " gain " << a.split_gain << "/" << b.split_gain << " leaf " << a.leaf_value
                      << "/" << b.leaf_value;
        return;
      }
    }
  }
}

TEST(OnlineApproximate, CacheMatchesOneRebuiltFromScratchAfterUpdates) {
  // Hinge gradients of margins within (-1, 1) are +-1 with hessian 1, so
  // every f64 sum is exact whatever its order.
  const config::TrainingParams p = params_with(
      R"("objective": "binary:hinge", "base_score": 0.5, "eta": 0.04, "max_depth": 4, "min_child_weight": 2)");
  const data::DMatrix d = testing::make_data(Task::Binary, 400, 5, 9);
  OnlineModel om = make_online(p, d, 8, OnlineParams::approximate(0.2));
  // Seeded so the deletions are the same on every run. Each step deletes about 5% of the current
  // rows.
  rng::Rng r(11);
  std::uint64_t regrown = 0;
  for (int step = 0; step < 4; ++step) {
    const std::size_t n = om.data().n_rows();
    std::vector<std::uint64_t> del;
    for (std::size_t i = 0; i < n; ++i) {
      if (r.next_f64() < 0.05) del.push_back(i);
    }
    data::DMatrix add = testing::make_data(Task::Binary, 25, 5, 100 + static_cast<std::uint64_t>(step));
    // Keep added values inside the training data's bins.
    std::vector<float> values(add.dense_values().begin(), add.dense_values().end());
    for (float& v : values) v = std::isnan(v) ? v : std::clamp(v, -1.0f, 1.0f);
    add = data::DMatrix::from_dense_vec(std::move(values), 25, 5).with_label_matrix(*add.labels(), 1);
    const UpdateReport report = om.update_with_commit(&add, del, {}, {});
    regrown += report.regrown;
    const Cache& cache = *om.cache();
    for (const TreeCache& t : cache.trees) {
      for (const data::GradPair& g : *t.grads) {
        // These checks confirm the premise of the exactness comment: if any gradient left ±1 with
        // hessian 1, the bitwise comparison below could fail through rounding alone.
        ASSERT_TRUE((g.grad == 1.0f || g.grad == -1.0f) && g.hess == 1.0f) << g.grad << " " << g.hess;
      }
    }
    // After each step, the incrementally updated cache must equal, bit for bit, a cache summed
    // afresh over the current rows and trees.
    EXPECT_TRUE(Snapshot::of(cache) == rebuilt(cache, om.model().trees(), om.data())) << "step " << step;
    EXPECT_NO_THROW(om.model().validate_structure());
  }
  // At least one regrown tree across the steps confirms that the regrowth path was exercised, not
  // only keeping.
  EXPECT_GT(regrown, 0u);
}

TEST(OnlineApproximate, AMissingAddedValueClearsCompletenessBeforeTheFirstTree) {
  const config::TrainingParams p = params_with(R"("max_depth": 3)");
  const data::DMatrix d = complete_data(400, 3, 19);
  OnlineModel om = make_online(p, d, 3, OnlineParams::approximate(0.5));
  ASSERT_TRUE(om.cache()->complete);
  const data::DMatrix full = complete_data(5, 3, 20);
  om.update_with_commit(&full, {}, {}, {});
  // Complete added rows leave the flag set.
  EXPECT_TRUE(om.cache()->complete);
  const data::DMatrix gap =
      data::DMatrix::from_dense_vec({0.1f, QNAN, 0.2f}, 1, 3).with_label_matrix(std::vector<float>{1.0f}, 1);
  // One NaN cell in an added row clears the flag, while row 7 is deleted in the same update.
  const UpdateReport report = om.update_with_commit(&gap, std::vector<std::uint64_t>{7}, {}, {});
  EXPECT_FALSE(om.cache()->complete);
  EXPECT_GE(report.rederived_rows, 1u);
  // After the flag changes, the cache must still match one rebuilt with the new flag.
  EXPECT_TRUE(Snapshot::of(*om.cache()) == rebuilt(*om.cache(), om.model().trees(), om.data()));
}

TEST(OnlineApproximate, AnUpdateSharesTheHistogramsItDoesNotWrite) {
  const config::TrainingParams p = params_with(R"("max_depth": 4)");
  const data::DMatrix d = testing::make_data(Task::Regression, 500, 4, 21);
  OnlineModel om = make_online(p, d, 3, OnlineParams::approximate(1.0));
  // The clone is expected to keep the same histogram handles, so pointer equality below shows
  // which buffers the update reused.
  const Cache before = om.cache()->clone();
  const Snapshot deep = Snapshot::of(before);
  om.update_with_commit(nullptr, std::vector<std::uint64_t>{10}, {}, {});
  // The deep snapshot was taken before the update. An unchanged clone shows the update wrote new
  // buffers instead of changing shared ones.
  EXPECT_TRUE(Snapshot::of(before) == deep);  // the old buffers were not written
  std::size_t shared = 0, total = 0;
  for (std::size_t t = 0; t < before.trees.size(); ++t) {
    for (const NodeCache& old_node : before.trees[t].nodes) {
      if (!old_node.hist) continue;
      ++total;
      // Counts new nodes of the same tree that hold the very same histogram buffer as an old node.
      for (const NodeCache& n : om.cache()->trees[t].nodes) shared += n.hist == old_node.hist ? 1 : 0;
    }
  }
  // Some buffers must be shared and not all: deleting one row changes the histograms along its
  // paths but not those of the other nodes.
  EXPECT_GT(shared, 0u);
  EXPECT_LT(shared, total);
}

// The rows of a dense matrix stored as CSR, missing cells left out.
data::DMatrix as_csr(const data::DMatrix& d) {
  std::vector<std::size_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < d.n_rows(); ++r) {
    for (std::size_t c = 0; c < d.n_cols(); ++c) {
      // Reads `dense_values`, so `d` must be stored dense.
      const float v = d.dense_values()[r * d.n_cols() + c];
      if (std::isnan(v)) continue;
      indices.push_back(static_cast<std::uint32_t>(c));
      values.push_back(v);
    }
    // Each row end is the count of values pushed so far. For example, a row with two present cells
    // after an empty first row gives `{0, 0, 2}`.
    indptr.push_back(values.size());
  }
  return data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), d.n_cols())
      .with_label_matrix(*d.labels(), 1);
}

TEST(OnlineApproximate, SparseRowsWithMissingValuesKeepTheCacheExact) {
  // As above, hinge gradients within (-1, 1) keep every sum exact; missing
  // cells make the scans consider missing-left candidates.
  const config::TrainingParams p =
      params_with(R"("objective": "binary:hinge", "base_score": 0.5, "eta": 0.04, "max_depth": 4)");
  const data::DMatrix d = as_csr(testing::make_data(Task::Binary, 400, 5, 22));
  OnlineModel om = make_online(p, d, 6, OnlineParams::approximate(0.05));
  // The CSR form leaves missing cells out, so the cache starts incomplete.
  ASSERT_FALSE(om.cache()->complete);
  std::uint64_t regrown = 0;
  for (std::uint64_t step = 0; step < 3; ++step) {
    data::DMatrix add = testing::make_data(Task::Binary, 20, 5, 200 + step);
    std::vector<float> values(add.dense_values().begin(), add.dense_values().end());
    for (float& v : values) v = std::isnan(v) ? v : std::clamp(v, -1.0f, 1.0f);
    add = data::DMatrix::from_dense_vec(std::move(values), 20, 5).with_label_matrix(*add.labels(), 1);
    std::vector<std::uint64_t> del;
    // Deletes every fourth row, starting at a different offset on each step.
    for (std::uint64_t r = step; r < om.data().n_rows(); r += 4) del.push_back(r);
    regrown += om.update_with_commit(&add, del, {}, {}).regrown;
    // The composed data keeps the CSR layout of the base.
    ASSERT_FALSE(om.data().is_dense());
    EXPECT_TRUE(Snapshot::of(*om.cache()) == rebuilt(*om.cache(), om.model().trees(), om.data())) << step;
  }
  EXPECT_GT(regrown, 0u);
}

TEST(OnlineApproximate, KeepRuleCountsStrictlyBetterCandidates) {
  update::Candidates c;
  c.found = true;
  c.old_gain = 5.0f;
  c.gains = {1, 2, 3, 4, 5, 5, 1, 2, 3, 6};  // 10 candidates, one better
  // Ten candidates at tolerance 0.25 allow floor(2.5) = 2. Only the gain of 6 is strictly above
  // the old gain of 5, and the two gains of 5 are not counted.
  EXPECT_TRUE(update::keeps_split(c, 0.0, 0.25));
  c.gains[0] = 7.0f;  // two better: floor(2.5) = 2 is not above 2
  EXPECT_FALSE(update::keeps_split(c, 0.0, 0.25));
  // Tolerance 1.0 allows floor(10) = 10, well above the two better candidates.
  EXPECT_TRUE(update::keeps_split(c, 0.0, 1.0));
  EXPECT_FALSE(update::keeps_split(c, 6.0, 1.0));  // below gamma
  c.gains = {5, 5, 5};                             // ties keep it at the tiniest tolerance
  EXPECT_TRUE(update::keeps_split(c, 0.0, 1e-9));
  // Without a found candidate the split is never kept, even at full tolerance.
  c.found = false;
  EXPECT_FALSE(update::keeps_split(c, 0.0, 1.0));
}

TEST(OnlineApproximate, RegrowsASplitWhoseOwnCandidateBecameInvalid) {
  // One split at x < 5 over ten rows; deleting every row left of it leaves
  // its left child no hessian at all.
  const config::TrainingParams p = params_with(R"("max_depth": 1, "min_child_weight": 1, "eta": 1.0)");
  std::vector<float> x, y;
  for (int i = 0; i < 10; ++i) {
    x.push_back(static_cast<float>(i));
    y.push_back(i < 5 ? -3.0f : 3.0f);
  }
  // Labels -3 for x below 5 and 3 above, so the single split separates the two groups.
  const data::DMatrix d = data::DMatrix::from_dense_vec(x, 10, 1).with_label_matrix(y, 1);
  OnlineModel om = make_online(p, d, 1, OnlineParams::approximate(1.0));
  ASSERT_FALSE(om.model().trees()[0].nodes[0].is_leaf());
  const UpdateReport report = om.update_with_commit(nullptr, std::vector<std::uint64_t>{0, 1, 2, 3, 4}, {}, {});
  // The tree counts as regrown with none of its nodes kept. The five rows that remain are the ones
  // counted in the report's rows.
  EXPECT_EQ(report.regrown, 1u);
  EXPECT_EQ(report.kept_nodes, 0u);
  EXPECT_EQ(report.rederived_rows, 5u);
  EXPECT_TRUE(Snapshot::of(*om.cache()) == rebuilt(*om.cache(), om.model().trees(), om.data()));
}

TEST(OnlineApproximate, GraftsInPreOrder) {
  // A root with hessian 8 that becomes the grafted subtree's root.
  tree::RegTree sub = tree::RegTree::with_root(0.0f, 8.0f);
  auto numeric = [](std::uint32_t f, float v) {
    return tree::NodeSplit{f, true, tree::SplitRule{tree::SplitRule::Threshold{v}}};
  };
  // Judging by the leaf checks below, the first and third numbers are the left and right leaf
  // values: here 1.0 and 2.0, and 3.0 and 4.0 for the children of `l`.
  const auto [l, r] = sub.expand(0, numeric(0, 1.0f), 1.0f, 4.0f, 2.0f, 4.0f);
  sub.expand(l, numeric(1, 2.0f), 3.0f, 2.0f, 4.0f, 2.0f);
  sub.nodes[r].leaf_value = 2.0f;
  tree::RegTree target = tree::RegTree::with_root(0.0f, 0.0f);
  const auto [tl, tr] = target.expand(0, numeric(2, 0.0f), 9.0f, 1.0f, 0.0f, 1.0f);
  (void)tl;
  // Grafts `sub` from its root into the target's right child, node 2, scaling leaves by 0.5.
  update::graft(target, tr, sub, 0, 0.5f);
  // Three target nodes plus the four non-root nodes of `sub`. The subtree root reuses node 2.
  ASSERT_EQ(target.nodes.size(), 7u);
  EXPECT_EQ(target.nodes[2].left, 3);
  EXPECT_EQ(target.nodes[2].right, 4);
  EXPECT_EQ(target.nodes[3].left, 5);
  EXPECT_EQ(target.nodes[3].right, 6);
  // The right leaf 2.0 is halved to 1.0. The leaves 3.0 and 4.0 under `l` become 1.5 and 2.0.
  EXPECT_EQ(target.nodes[4].leaf_value, 1.0f);
  EXPECT_EQ(target.nodes[5].leaf_value, 1.5f);
  EXPECT_EQ(target.nodes[6].leaf_value, 2.0f);
  // The grafted node takes the subtree root's hessian, not the value it had in the target.
  EXPECT_EQ(target.nodes[2].sum_hess, 8.0f);
}

TEST(OnlineApproximate, LimitRefusesCreationAndUpdateLeavingTheStateAlone) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 200, 4, 12);
  const model::BoostedModel m = api::train(p, d, 4);
  const std::string message =
      error_of([&] { OnlineModel::from_model(m, p, d, OnlineParams::approximate(0.5), 1000); });
  EXPECT_EQ(message.rfind("incompatible model for `model`: the approximate mode's statistics cache would take ", 0),
            0u)
      << message;
  EXPECT_NE(message.find(" bytes, above the limit of 1000 bytes; use the exact mode (`OnlineParams.exact()`), "
                         "fewer or shallower trees, or a smaller max_bin"),
            std::string::npos);
  // Enough for the cache itself but not for an update's new buffers.
  const Cache probe = *OnlineModel::from_model(m, p, d, OnlineParams::approximate(0.5), NO_LIMIT).cache();
  // The estimate for the model, its bin count and its 200 rows. Used as the limit, it admits the
  // cache but leaves no room for an update's new buffers.
  const std::uint64_t need = estimated_bytes(m, probe.cuts.total_bins(), d.n_rows());
  OnlineModel om = OnlineModel::from_model(m, p, d, OnlineParams::approximate(0.5), need);
  const Snapshot before = Snapshot::of(*om.cache());
  const model::BoostedModel model_before = om.model();
  const std::vector<std::uint64_t> del{1, 2, 3};
  const std::string update_error = error_of([&] { om.update_with_commit(nullptr, del, {}, {}); });
  EXPECT_NE(update_error.find("statistics cache would take"), std::string::npos) << update_error;
  // The failed update leaves the cache, the model and the row count as they were.
  EXPECT_TRUE(Snapshot::of(*om.cache()) == before);
  EXPECT_TRUE(same_model(om.model(), model_before));
  EXPECT_EQ(om.data().n_rows(), 200u);
}

TEST(OnlineApproximate, InterruptionsChangeNothing) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 300, 4, 13);
  const data::DMatrix add = complete_data(10, 4, 14);
  for (const OnlineParams mode : {OnlineParams::exact(), OnlineParams::approximate(0.5)}) {
    OnlineModel om = make_online(p, d, 4, mode);
    const model::BoostedModel before = om.model();
    // The exact mode keeps no cache, so it is compared as an empty Snapshot.
    const auto snapshot = [&] { return om.cache() ? Snapshot::of(*om.cache()) : Snapshot{}; };
    const Snapshot cache_before = snapshot();
    const std::vector<std::uint64_t> del{4, 8, 15};
    auto unchanged = [&] {
      EXPECT_TRUE(same_model(om.model(), before));
      EXPECT_EQ(om.data().n_rows(), 300u);
      EXPECT_TRUE(snapshot() == cache_before);
    };
    auto stop_at_last = [](const RoundEval& e) {
      // Stops at the fourth and last round, after all earlier rounds have run, and still nothing
      // may change.
      return e.iteration == 3 ? RoundControl::Stop : RoundControl::Continue;
    };
    EXPECT_EQ(error_of([&] { om.update_with_commit(&add, del, stop_at_last, [] { return false; }); }),
              "invalid parameter `on_round`: the update was interrupted; nothing changed");
    unchanged();
    // Here the second callback reports an interruption instead.
    EXPECT_EQ(error_of([&] { om.update_with_commit(&add, del, {}, [] { return true; }); }),
              "invalid parameter `on_round`: the update was interrupted; nothing changed");
    unchanged();
    auto throws = [](const RoundEval&) -> RoundControl { throw std::runtime_error("callback failed"); };
    // An exception from the round callback propagates unchanged, and the state is left as it was.
    EXPECT_THROW(om.update_with_commit(&add, del, throws, {}), std::runtime_error);
    unchanged();
    // A following update starts from the unchanged state.
    EXPECT_NO_THROW(om.update_with_commit(&add, del, {}, {}));
    // 300 rows minus 3 deleted plus 10 added gives 307.
    EXPECT_EQ(om.data().n_rows(), 307u);
  }
}

TEST(OnlineApproximate, ModelDoesNotDependOnThePoolSize) {
  const config::TrainingParams p = params_with(R"("max_depth": 4)");
  const data::DMatrix d = testing::make_data(Task::Regression, 6000, 6, 15);
  const data::DMatrix add = complete_data(300, 6, 16);
  std::vector<std::uint64_t> del;
  // Deletes rows 0, 37, …, 5994: 163 rows.
  for (std::uint64_t i = 0; i < 6000; i += 37) del.push_back(i);
  auto run = [&] {
    OnlineModel om = make_online(p, d, 5, OnlineParams::approximate(0.1));
    const UpdateReport report = om.update_with_commit(&add, del, {}, {});
    return std::make_pair(om.model(), report);
  };
  // The same update under one and four worker threads must give the same model and the same
  // report.
  const auto one = testing::in_pool(1, run);
  const auto four = testing::in_pool(4, run);
  EXPECT_TRUE(same_model(one.first, four.first));
  EXPECT_EQ(one.second, four.second);
}

TEST(OnlineApproximate, ModelWithoutTreesOnlyChangesItsRows) {
  const config::TrainingParams p = params_with();
  const data::DMatrix d = testing::make_data(Task::Regression, 50, 3, 17);
  OnlineModel om = make_online(p, d, 0, OnlineParams::approximate(1.0));
  const data::DMatrix add = complete_data(4, 3, 18);
  // Without trees there is nothing to keep or regrow. The last count is 4, the number of added
  // rows.
  EXPECT_EQ(om.update_with_commit(&add, std::vector<std::uint64_t>{0}, {}, {}), (UpdateReport{0, 0, 4}));
  // 50 rows minus 1 plus 4.
  EXPECT_EQ(om.data().n_rows(), 53u);
}

TEST(OnlineParamsTest, RefusesTolerancesOutsideTheUnitInterval) {
  // 1.0 is the top of the interval and is accepted. 0 and NaN are refused, and NaN is printed as
  // `NaN`.
  EXPECT_EQ(error_of([] { OnlineParams::approximate(1.0); }), "");
  EXPECT_EQ(error_of([] { OnlineParams::approximate(0.0); }),
            "invalid parameter `tolerance`: must be in (0, 1], got 0");
  EXPECT_EQ(error_of([] { OnlineParams::approximate(std::nan("")); }),
            "invalid parameter `tolerance`: must be in (0, 1], got NaN");
}

}  // namespace
}  // namespace velmarind::training::online
