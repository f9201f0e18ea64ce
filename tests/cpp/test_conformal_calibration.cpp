// Split-conformal and conformalized-quantile calibration on hand-built
// models whose predictions are the matrices' base margins, so every score
// is known exactly: the rank rule, scores rounded up, bounds narrowed
// outward, the checks in their order, and results that do not depend on
// the pool size.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "config/objective.h"
#include "conformal/conformalized_quantile.h"
#include "conformal/split.h"
#include "rng/rng.h"
#include "test_model_support.h"

namespace velmarind::conformal {
namespace {

using model::BoostedModel;
using model::testing::error_of;
using model::testing::in_pool;

constexpr float F_INF = std::numeric_limits<float>::infinity();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr float F_MAX = std::numeric_limits<float>::max();


// A model without trees (or with one single-leaf tree of `leaf` per
// output): its margins are the matrix's base margins.
SharedModel margins_model(const char* objective, std::size_t n_outputs, std::optional<float> leaf = std::nullopt) {
  BoostedModel m;
  m.n_outputs = n_outputs;
  m.base_score.assign(n_outputs, 0.0f);
  objective::ObjectiveParts parts;
  if (std::string(objective).starts_with("multi:")) {
    parts.num_class = n_outputs;
    m.num_class = n_outputs;
  } else if (std::string(objective) == "reg:squarederror") {
    m.n_targets = n_outputs;
  }
  m.set_objective(model::ModelObjective::built_in(*objective::Objective::from_parts(objective, parts)), 0.0);
  if (leaf) {
    for (std::size_t k = 0; k < n_outputs; ++k) m.push_tree_weighted(tree::RegTree::with_root(*leaf, 1.0f), 1.0f);
  }
  return std::make_shared<const BoostedModel>(std::move(m));
}

SharedModel regression() { return margins_model("reg:squarederror", 1); }

// One zero feature per row, the given base margins (rows x outputs) and,
// when given, one label per row.
data::DMatrix rows_of(const std::vector<float>& margins, std::size_t n_outputs = 1,
                      const std::vector<float>& labels = {}) {
  const std::size_t n = margins.size() / n_outputs;
  data::DMatrix m = data::DMatrix::from_dense_vec(std::vector<float>(n, 0.0f), n, 1).with_base_margin(margins);
  if (!labels.empty()) m = std::move(m).with_label_matrix(labels, 1);
  return m;
}

data::DMatrix no_rows_matrix() {
  return data::DMatrix::make(0, 1, data::DenseStorage(std::make_shared<data::DenseValues>()));
}

data::DMatrix calibration(const std::vector<float>& predictions, const std::vector<float>& labels) {
  return rows_of(predictions, 1, labels);
}

// Predictions 0 and labels 1..n in a scrambled order: the scores are 1..n.
data::DMatrix residuals_one_to(std::size_t n) {
  std::vector<float> labels;
  for (std::size_t i = 0; i < n; ++i) labels.push_back(static_cast<float>((i * 7 + 3) % n + 1));
  return calibration(std::vector<float>(n, 0.0f), labels);
}

TEST(SplitConformal, HalfWidthIsTheRankedResidual) {
  struct Case {
    std::size_t n;
    double alpha;
    double half_width;
  };
  const Case cases[] = {{9, 0.1, 9.0}, {19, 0.1, 18.0}, {8, 0.1, INF}, {1, 0.4, INF}, {19, 0.05, 19.0}};
  for (const Case& c : cases) {
    const SplitConformal s = SplitConformal::calibrate(regression(), residuals_one_to(c.n), c.alpha);
    EXPECT_EQ(s.half_width(), c.half_width) << c.n;
    EXPECT_EQ(s.n_calibration(), c.n);
    EXPECT_EQ(s.alpha(), c.alpha);
  }
}

TEST(SplitConformal, IntervalsAroundThePredictions) {
  const SplitConformal s = SplitConformal::calibrate(regression(), residuals_one_to(9), 0.1);
  const std::vector<Interval<float>> got = s.predict_interval(rows_of({0.0f, 2.5f, -1.0f}));
  const std::vector<Interval<float>> expected = {{-9.0f, 9.0f}, {-6.5f, 11.5f}, {-10.0f, 8.0f}};
  EXPECT_EQ(got, expected);

  const SplitConformal wide = SplitConformal::calibrate(regression(), residuals_one_to(8), 0.1);
  for (const Interval<float>& i : wide.predict_interval(rows_of({0.0f, 1e30f}))) {
    EXPECT_EQ(i.lower, -F_INF);
    EXPECT_EQ(i.upper, F_INF);
  }
}

TEST(SplitConformal, PerfectModelGivesPointIntervals) {
  const std::vector<float> y = {0.0f, 1.0f / 3.0f, -2.75f, 1e-40f, 3e38f, -7.0f, 0.1f, 5.0f, -0.0f};
  const SplitConformal s = SplitConformal::calibrate(regression(), calibration(y, y), 0.1);
  EXPECT_EQ(s.half_width(), 0.0);
  const std::vector<Interval<float>> got = s.predict_interval(rows_of(y));
  ASSERT_EQ(got.size(), y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    // The narrowing of an exact value does not step: no subnormal around 0.
    EXPECT_EQ(got[i].lower, y[i]) << i;
    EXPECT_EQ(got[i].upper, y[i]) << i;
  }
}

TEST(SplitConformal, ScoresRoundUpAndBoundsRoundOutward) {
  // The largest score decides (n = 9): 1e30 against -1 rounds the f64
  // difference down, so the score is the next f64 above 1e30; against +1
  // it rounds up and is kept.
  std::vector<float> y(9, 0.0f);
  std::vector<float> f(9, 0.0f);
  y[4] = 1e30f;
  f[4] = -1.0f;
  EXPECT_EQ(SplitConformal::calibrate(regression(), calibration(f, y), 0.1).half_width(),
            std::nextafter(static_cast<double>(1e30f), INF));
  f[4] = 1.0f;
  EXPECT_EQ(SplitConformal::calibrate(regression(), calibration(f, y), 0.1).half_width(),
            static_cast<double>(1e30f));

  // A half-width of about 0.1 around 1000, where it falls between f32
  // values: both bounds are the nearest f32 on the outer side.
  std::vector<float> labels(9, 1.0f);
  labels[0] = 1.1f;
  const SplitConformal s =
      SplitConformal::calibrate(regression(), calibration(std::vector<float>(9, 1.0f), labels), 0.1);
  const double q = s.half_width();
  EXPECT_EQ(q, static_cast<double>(1.1f) - 1.0);
  const Interval<float> i = s.predict_interval(rows_of({1000.0f}))[0];
  EXPECT_LT(static_cast<double>(i.lower), 1000.0 - q);
  EXPECT_GT(static_cast<double>(std::nextafter(i.lower, F_INF)), 1000.0 - q);
  EXPECT_GT(static_cast<double>(i.upper), q + 1000.0);
  EXPECT_LT(static_cast<double>(std::nextafter(i.upper, -F_INF)), q + 1000.0);

  // A finite f64 bound beyond the f32 range becomes the infinity on its
  // side.
  std::vector<float> far(9, 0.0f);
  far[0] = F_MAX;
  const SplitConformal big =
      SplitConformal::calibrate(regression(), calibration(std::vector<float>(9, 0.0f), far), 0.1);
  const Interval<float> edge = big.predict_interval(rows_of({F_MAX}))[0];
  EXPECT_EQ(edge.lower, 0.0f);
  EXPECT_EQ(edge.upper, F_INF);
}

TEST(SplitConformal, UniformWeightsOfAnyValueAreIgnored) {
  const data::DMatrix base = residuals_one_to(9);
  for (const float w : {2.0f, 2.5f}) {
    const data::DMatrix weighted = data::DMatrix(base).with_weights(std::vector<float>(9, w));
    EXPECT_EQ(SplitConformal::calibrate(regression(), weighted, 0.1).half_width(), 9.0) << w;
  }
}

TEST(SplitConformal, RefusalsInOrder) {
  const data::DMatrix good = residuals_one_to(9);
  const data::DMatrix no_rows = no_rows_matrix();
  const data::DMatrix no_labels = rows_of(std::vector<float>(9, 0.0f));
  const data::DMatrix two_columns =
      rows_of(std::vector<float>(3, 0.0f)).with_label_matrix(std::vector<float>(6, 1.0f), 2);
  const data::DMatrix mixed_weights =
      calibration({0.0f, 0.0f}, {1.0f, 2.0f}).with_weights(std::vector<float>{1.0f, 2.0f});
  // Row 2's margin adds to the leaf and overflows.
  const data::DMatrix overflowing = calibration({0.0f, 0.0f, F_MAX, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f});
  const SharedModel two_outputs = margins_model("reg:squarederror", 2);
  const SharedModel big_leaf = margins_model("reg:squarederror", 1, F_MAX);
  struct Case {
    SharedModel model;
    const data::DMatrix* data;
    double alpha;
    const char* error;
  };
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      // alpha comes first, before the matrix is looked at.
      {regression(), &no_rows, 0.0, "invalid parameter `alpha`: miscoverage level must be in (0, 1), got 0"},
      {regression(), &no_rows, 1.0, "invalid parameter `alpha`: miscoverage level must be in (0, 1), got 1"},
      {regression(), &no_rows, qnan, "invalid parameter `alpha`: miscoverage level must be in (0, 1), got NaN"},
      {two_outputs, &no_rows, 0.1, "empty dataset: conformal calibration set has no rows"},
      {two_outputs, &no_labels, 0.1, "empty dataset: conformal calibration set has no labels"},
      {two_outputs, &two_columns, 0.1,
       "invalid labels: conformal calibration needs one label per row, got a 2-column label matrix"},
      {two_outputs, &mixed_weights, 0.1,
       "invalid weights: conformal calibration does not support non-uniform instance weights"},
      {two_outputs, &good, 0.1, "incompatible model for `model`: expected a single-output model, got 2 outputs"},
      // Predictions are made even when the half-width will be +inf.
      {big_leaf, &overflowing, 0.1, "incompatible model for `model`: prediction 2 is not finite (inf)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { (void)SplitConformal::calibrate(c.model, *c.data, c.alpha); }), c.error);
  }
  const SplitConformal s = SplitConformal::calibrate(big_leaf, calibration({0.0f}, {1.0f}), 0.1);
  EXPECT_EQ(s.half_width(), INF);
  EXPECT_EQ(error_of([&] { (void)s.predict_interval(overflowing); }),
            "incompatible model for `model`: prediction 2 is not finite (inf)");
  EXPECT_EQ(error_of([&] {
              (void)s.predict_interval(data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2));
            }),
            "dimension mismatch: prediction feature count (expected 1, got 2)");
}

TEST(SplitConformal, KeepsItsModelAlive) {
  SharedModel m = margins_model("reg:squarederror", 1, 0.5f);
  const std::weak_ptr<const BoostedModel> watch = m;
  const SplitConformal s = SplitConformal::calibrate(std::move(m), residuals_one_to(9), 0.1);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(s.predict_interval(rows_of({1.0f}))[0], (Interval<float>{-7.0f, 10.0f}));
}

QuantileBand pair(SharedModel lower, SharedModel upper) {
  return QuantileBand(QuantileBand::Pair{std::move(lower), std::move(upper)});
}

// A band of two single-output models: lower = margin + 0, upper = margin +
// `width`.
QuantileBand pair_band(float width) {
  return pair(margins_model("reg:squarederror", 1, 0.0f), margins_model("reg:squarederror", 1, width));
}

TEST(ConformalizedQuantile, CorrectionIsTheRankedExcess) {
  // Bands [0, 2] around labels 1 (inside, excess -1) and one label at 5
  // (excess 3): n = 9 at 0.1 takes the largest, n = 19 the second largest.
  std::vector<float> labels(19, 1.0f);
  labels[3] = 5.0f;
  labels[11] = 1.5f;  // excess -0.5
  const data::DMatrix d19 = calibration(std::vector<float>(19, 0.0f), labels);
  EXPECT_EQ(ConformalizedQuantile::calibrate_band(pair_band(2.0f), d19, 0.1).correction(), -0.5);
  labels.resize(9);
  const data::DMatrix d9 = calibration(std::vector<float>(9, 0.0f), labels);
  const ConformalizedQuantile q = ConformalizedQuantile::calibrate_band(pair_band(2.0f), d9, 0.1);
  EXPECT_EQ(q.correction(), 3.0);
  EXPECT_EQ(q.n_calibration(), 9u);
  EXPECT_EQ(q.predict_interval(rows_of({0.0f, 10.0f})),
            (std::vector<Interval<float>>{{-3.0f, 5.0f}, {7.0f, 15.0f}}));
}

TEST(ConformalizedQuantile, BandsAreNeverReordered) {
  // A lower model that predicts above the upper one: the band is used as
  // written, excess max(1 - 0.5, 0.5 - 0) = 0.5.
  const QuantileBand swapped =
      pair(margins_model("reg:squarederror", 1, 1.0f), margins_model("reg:squarederror", 1, 0.0f));
  EXPECT_EQ(swapped.predict(rows_of({0.0f}))[0], (Interval<float>{1.0f, 0.0f}));
  const data::DMatrix halves = calibration(std::vector<float>(9, 0.0f), std::vector<float>(9, 0.5f));
  const ConformalizedQuantile inverted = ConformalizedQuantile::calibrate_band(swapped, halves, 0.1);
  EXPECT_EQ(inverted.correction(), 0.5);
  EXPECT_EQ(inverted.predict_interval(rows_of({0.0f}))[0], (Interval<float>{0.5f, 0.5f}));

  // Calibration bands [0, 4] around labels 2 give the correction -2; a
  // narrower band [0, 1] then comes out with lower above upper.
  const SharedModel two = margins_model("reg:squarederror", 2);
  std::vector<float> wide;
  for (int i = 0; i < 9; ++i) wide.insert(wide.end(), {0.0f, 4.0f});
  const ConformalizedQuantile q =
      ConformalizedQuantile::calibrate_outputs(two, 0, 1, rows_of(wide, 2, std::vector<float>(9, 2.0f)), 0.1);
  EXPECT_EQ(q.correction(), -2.0);
  EXPECT_EQ(q.predict_interval(rows_of({0.0f, 1.0f}, 2))[0], (Interval<float>{2.0f, -1.0f}));
}

TEST(ConformalizedQuantile, OutputIndicesAreCheckedInOrderBeforeAlpha) {
  const SharedModel two = margins_model("reg:squarederror", 2);
  const data::DMatrix no_rows = no_rows_matrix();
  struct Case {
    std::size_t lower, upper;
    double alpha;
    const char* error;
  };
  const Case cases[] = {
      {2, 2, 0.0,
       "incompatible model for `lower_output`: output index 2 is out of range for a model with 2 outputs"},
      {0, 5, 0.0,
       "incompatible model for `upper_output`: output index 5 is out of range for a model with 2 outputs"},
      {0, 2, 0.0,
       "incompatible model for `upper_output`: output index 2 is out of range for a model with 2 outputs"},
      {1, 1, 0.0, "invalid parameter `upper_output`: must differ from lower_output"},
      {1, 0, 0.0, "invalid parameter `alpha`: miscoverage level must be in (0, 1), got 0"},
      {1, 0, 0.5, "empty dataset: conformal calibration set has no rows"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        error_of([&] { (void)ConformalizedQuantile::calibrate_outputs(two, c.lower, c.upper, no_rows, c.alpha); }),
        c.error)
        << c.lower << " " << c.upper;
  }
  // Outputs 1 and 0 as the band, in that order.
  const data::DMatrix d = rows_of(std::vector<float>{3.0f, -1.0f, 4.0f, 0.0f}, 2, {});
  const data::DMatrix cal = rows_of(std::vector<float>(18, 0.0f), 2, std::vector<float>(9, 0.0f));
  const ConformalizedQuantile q = ConformalizedQuantile::calibrate_outputs(two, 1, 0, cal, 0.1);
  EXPECT_EQ(q.correction(), 0.0);
  EXPECT_EQ(q.predict_interval(d), (std::vector<Interval<float>>{{-1.0f, 3.0f}, {0.0f, 4.0f}}));
  // A transform that changes the width (softmax classes) is refused.
  const SharedModel classes = margins_model("multi:softmax", 3);
  EXPECT_EQ(error_of([&] {
              (void)ConformalizedQuantile::calibrate_outputs(
                  classes, 0, 1, rows_of(std::vector<float>(27, 0.0f), 3, std::vector<float>(9, 0.0f)), 0.1);
            }),
            "incompatible model for `model`: predictions must have one value per output (3), got 1 per row");
}

TEST(ConformalizedQuantile, PairChecksLowerBeforeUpper) {
  const SharedModel one = margins_model("reg:squarederror", 1);
  const SharedModel two = margins_model("reg:squarederror", 2);
  const SharedModel big = margins_model("reg:squarederror", 1, F_MAX);
  const data::DMatrix d = calibration(std::vector<float>(9, 0.0f), std::vector<float>(9, 0.0f));
  const data::DMatrix overflow = calibration({0.0f, F_MAX}, {0.0f, 0.0f});
  const char* const multi = "incompatible model for `model`: expected a single-output model, got 2 outputs";
  EXPECT_EQ(error_of([&] { (void)ConformalizedQuantile::calibrate_band(pair(two, one), d, 0.1); }), multi);
  EXPECT_EQ(error_of([&] { (void)ConformalizedQuantile::calibrate_band(pair(one, two), d, 0.1); }), multi);
  // The lower model is predicted (and fails) before the upper one is
  // looked at.
  EXPECT_EQ(error_of([&] { (void)ConformalizedQuantile::calibrate_band(pair(big, two), overflow, 0.4); }),
            "incompatible model for `model`: prediction 1 is not finite (inf)");
}

TEST(ConformalizedQuantile, TooFewRowsOnlyChecksTheBand) {
  // Eight rows at 0.1: no scores, the correction is +inf, but the band's
  // models still predict the calibration set.
  const data::DMatrix d8 = calibration(std::vector<float>(8, 0.0f), std::vector<float>(8, 0.0f));
  const ConformalizedQuantile q = ConformalizedQuantile::calibrate_band(pair_band(1.0f), d8, 0.1);
  EXPECT_EQ(q.correction(), INF);
  EXPECT_EQ(q.predict_interval(rows_of({0.0f, 3.0f})),
            (std::vector<Interval<float>>{{-F_INF, F_INF}, {-F_INF, F_INF}}));
  EXPECT_EQ(error_of([&] {
              (void)q.predict_interval(data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2));
            }),
            "dimension mismatch: prediction feature count (expected 1, got 2)");
  const SharedModel two = margins_model("reg:squarederror", 2);
  EXPECT_EQ(error_of([&] { (void)ConformalizedQuantile::calibrate_band(pair(two, two), d8, 0.1); }),
            "incompatible model for `model`: expected a single-output model, got 2 outputs");
}

TEST(ConformalizedQuantile, DistributionBoundsAreRoundedOutwardAndChecked) {
  // Normal distributions (mean = margin 0, sd = e^margin 1).
  const SharedModel normal = margins_model("dist:normal", 2);
  const auto band = [&](double lo, double hi, SharedModel m) {
    return QuantileBand(QuantileBand::Distribution{lo, hi, std::move(m)});
  };
  const data::DMatrix two_rows = rows_of({0.0f, 0.0f, 1.0f, 0.0f}, 2);
  const std::vector<Interval<float>> b = band(0.05, 0.95, normal).predict(two_rows);
  ASSERT_EQ(b.size(), 2u);
  const double z = 1.6448536269514722;  // the standard normal quantile at 0.95
  for (std::size_t i = 0; i < 2; ++i) {
    const double mean = static_cast<double>(i);
    EXPECT_NEAR(b[i].lower, mean - z, 1e-6);
    EXPECT_NEAR(b[i].upper, mean + z, 1e-6);
  }
  // Row 0 is symmetric about 0 and its quantiles lie between f32 values:
  // each bound is rounded away from the other.
  EXPECT_EQ(b[0].lower, -b[0].upper);
  EXPECT_GT(static_cast<double>(b[0].upper), z - 1e-15);
  EXPECT_LT(static_cast<double>(std::nextafter(b[0].upper, -F_INF)), z - 1e-15);

  // Level 0 gives -inf at every row: the first flat index is 0. A
  // log-normal row of log-mean 100 exceeds the f32 range only above.
  EXPECT_EQ(error_of([&] { (void)band(0.0, 0.95, normal).predict(two_rows); }),
            "incompatible model for `model`: prediction 0 is not finite (-inf)");
  const SharedModel lognormal = margins_model("dist:lognormal", 2);
  const data::DMatrix far_row = rows_of({0.0f, 0.0f, 100.0f, 0.0f}, 2);
  EXPECT_EQ(error_of([&] { (void)band(0.05, 0.95, lognormal).predict(far_row); }),
            "incompatible model for `model`: prediction 3 is not finite (inf)");

  // With too few rows no quantile is computed, so such a band calibrates.
  const data::DMatrix cal8 = rows_of(std::vector<float>(16, 0.0f), 2, std::vector<float>(8, 0.0f));
  EXPECT_EQ(ConformalizedQuantile::calibrate_band(band(0.0, 1.0, normal), cal8, 0.1).correction(), INF);
  const data::DMatrix cal9 = rows_of(std::vector<float>(18, 0.0f), 2, std::vector<float>(9, 0.0f));
  EXPECT_EQ(error_of([&] { (void)ConformalizedQuantile::calibrate_band(band(0.0, 1.0, normal), cal9, 0.1); }),
            "incompatible model for `model`: prediction 0 is not finite (-inf)");
  EXPECT_EQ(
      error_of([&] { (void)ConformalizedQuantile::calibrate_band(band(0.05, 0.95, regression()), cal8, 0.1); }),
      "incompatible model for `objective`: `reg:squarederror` does not predict distributions; train with a "
      "`dist:*` objective");
}

TEST(Conformal, ResultsDoNotDependOnThePoolSize) {
  // Random forests over random rows: enough rows for the parallel
  // prediction paths.
  rng::Rng r(5);
  model::testing::TreeShape shape;
  shape.n_features = 4;
  BoostedModel m;
  m.n_features = 4;
  for (int t = 0; t < 20; ++t) m.push_tree_weighted(model::testing::random_tree(r, shape), 1.0f);
  BoostedModel m2 = m;
  m2.push_tree_weighted(tree::RegTree::with_root(0.75f, 1.0f), 1.0f);
  const SharedModel lo = std::make_shared<const BoostedModel>(std::move(m));
  const SharedModel hi = std::make_shared<const BoostedModel>(std::move(m2));
  const std::size_t n = 3000;
  std::vector<float> x(n * 4), y(n);
  for (float& v : x) v = static_cast<float>(r.below(16)) / 4.0f;
  for (float& v : y) v = static_cast<float>(r.next_f64() * 4.0 - 2.0);
  const data::DMatrix d = data::DMatrix::from_dense_vec(x, n, 4).with_label_matrix(y, 1);
  const auto run = [&] {
    const SplitConformal s = SplitConformal::calibrate(lo, d, 0.1);
    const ConformalizedQuantile q = ConformalizedQuantile::calibrate_band(pair(lo, hi), d, 0.2);
    return std::make_tuple(s.half_width(), s.predict_interval(d), q.correction(), q.predict_interval(d));
  };
  const auto one = in_pool(1, run);
  const auto four = in_pool(4, run);
  EXPECT_EQ(std::get<0>(one), std::get<0>(four));
  EXPECT_EQ(std::get<1>(one), std::get<1>(four));
  EXPECT_EQ(std::get<2>(one), std::get<2>(four));
  EXPECT_EQ(std::get<3>(one), std::get<3>(four));
  EXPECT_TRUE(std::isfinite(std::get<0>(one)));
}

}  // namespace
}  // namespace velmarind::conformal
