// The distribution families against scipy.stats and numerical references
// (reference/families.inc, made by reference/make_tables.py), and the
// edge cases of one predicted distribution.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "error/invariant.h"
#include "objective/dist.h"
#include "objective/math_functions.h"
#include "test_objective_reference.h"

namespace velmarind::objective {
namespace {

constexpr std::string_view FAMILIES_TABLE =
#include "reference/families.inc"
    ;

using testing::number;
using testing::reference_rows;

constexpr double INF = std::numeric_limits<double>::infinity();

DistFamily family_named(const std::string& name) {
  if (name == "normal") return DistFamily::Normal;
  if (name == "log_normal") return DistFamily::LogNormal;
  if (name == "gamma") return DistFamily::Gamma;
  if (name == "poisson") return DistFamily::Poisson;
  return DistFamily::NegativeBinomial;
}

bool close(double got, double ref, double rel, double abs) {
  if (std::isinf(ref)) return got == ref;
  return std::fabs(got - ref) <= std::max(rel * std::fabs(ref), abs);
}

// Relative bound of the count CRPS against the direct sum and of the
// negative-binomial size information against its direct sum, by path.
// Wide blocks take the distribution function as linear inside a block.
constexpr double COUNT_CRPS_REL = 1e-10;
constexpr double SINGLE_COUNT_INFO_REL = 1e-9;
constexpr double WIDE_BLOCK_INFO_REL = 1e-5;

TEST(ObjectiveDist, MatchTheReferenceTable) {
  const auto rows = reference_rows(FAMILIES_TABLE);
  ASSERT_GT(rows.size(), 300u);
  int wide_info = 0;
  for (const auto& row : rows) {
    const std::string& kind = row[0];
    const Dist d{family_named(row[1]), number(row[2]), number(row[3])};
    const double x = number(row[4]);
    const double ref = number(row[5]);
    const bool count = d.family == DistFamily::Poisson || d.family == DistFamily::NegativeBinomial;
    const std::string where = kind + " " + row[1] + "(" + row[2] + ", " + row[3] + ") at " + row[4];
    if (kind == "log_prob") {
      EXPECT_PRED4(close, d.log_prob(x), ref, 2e-12, 1e-13) << where;
    } else if (kind == "cdf") {
      EXPECT_PRED4(close, d.cdf(x), ref, 2e-12, 1e-13) << where;
    } else if (kind == "quantile") {
      if (count) {
        EXPECT_EQ(d.quantile(x), ref) << where;
      } else {
        EXPECT_PRED4(close, d.quantile(x), ref, 2e-12, 1e-13) << where;
      }
    } else if (kind == "crps") {
      EXPECT_PRED4(close, d.crps(x), ref, count ? COUNT_CRPS_REL : 1e-9, 1e-13) << where;
    } else if (kind == "nb_information") {
      const double theta[] = {std::log(d.p1), std::log(d.p2)};
      const auto info = fisher(d.family, theta);
      const bool wide = CountBlocks(Dist{d.family, std::exp(theta[0]), std::exp(theta[1])}).max_width() > 1;
      wide_info += wide;
      EXPECT_PRED4(close, info.second, ref, wide ? WIDE_BLOCK_INFO_REL : SINGLE_COUNT_INFO_REL, 0.0) << where;
    } else {
      ADD_FAILURE() << "unknown kind " << kind;
    }
  }
  EXPECT_GE(wide_info, 1);  // both paths of the size information are checked
}

TEST(ObjectiveDist, ParamsAndSupport) {
  EXPECT_EQ((Dist{DistFamily::Poisson, 2.0, 0.0}.params()), std::vector<double>{2.0});
  EXPECT_EQ((Dist{DistFamily::Gamma, 2.0, 3.0}.params()), (std::vector<double>{2.0, 3.0}));
  const Dist poisson{DistFamily::Poisson, 3.0, 0.0};
  EXPECT_EQ(poisson.cdf(2.7), poisson.cdf(2.0));
  EXPECT_EQ(poisson.cdf(-0.5), 0.0);
  EXPECT_EQ(poisson.cdf(INF), 1.0);
  // A non-integer count goes through ln Gamma(3.5).
  EXPECT_NEAR(poisson.log_prob(2.5), 2.5 * std::log(3.0) - 3.0 - std::lgamma(3.5), 1e-14);
  EXPECT_EQ(poisson.log_prob(-1.0), -INF);
  EXPECT_EQ((Dist{DistFamily::LogNormal, 0.0, 1.0}.log_prob(0.0)), -INF);
  EXPECT_EQ((Dist{DistFamily::Gamma, 1.0, 2.0}.log_prob(0.0)), -INF);
  EXPECT_EQ((Dist{DistFamily::NegativeBinomial, 2.0, 1.0}.log_prob(-2.0)), -INF);
}

TEST(ObjectiveDist, QuantileEnds) {
  const Dist poisson{DistFamily::Poisson, 3.0, 0.0};
  EXPECT_EQ(poisson.quantile(0.0), 0.0);
  EXPECT_EQ(poisson.quantile(1.0), INF);
  EXPECT_TRUE(std::isnan(poisson.quantile(1.5)));
  EXPECT_TRUE(std::isnan(poisson.quantile(std::nan(""))));
  EXPECT_EQ((Dist{DistFamily::Gamma, 2.0, 3.0}.quantile(0.0)), 0.0);
  EXPECT_EQ((Dist{DistFamily::Gamma, 2.0, 3.0}.quantile(1.0)), INF);
  EXPECT_EQ((Dist{DistFamily::Normal, 2.0, 3.0}.quantile(0.0)), -INF);
  EXPECT_EQ((Dist{DistFamily::LogNormal, 2.0, 3.0}.quantile(0.0)), 0.0);
}

// Every count quantile is the smallest count whose cdf reaches p, whether
// the normal start lies above or below it.
TEST(ObjectiveDist, CountQuantilesAreTheSmallestCountsReachingP) {
  const Dist cases[] = {{DistFamily::Poisson, 0.05, 0.0},
                        {DistFamily::Poisson, 7.0, 0.0},
                        {DistFamily::Poisson, 1e6, 0.0},
                        {DistFamily::NegativeBinomial, 4.0, 0.05},
                        {DistFamily::NegativeBinomial, 300.0, 2.0}};
  for (const Dist& d : cases) {
    for (double p : {1e-9, 0.02, 0.25, 0.5, 0.75, 0.98, 1 - 1e-9}) {
      const double k = d.quantile(p);
      ASSERT_TRUE(std::isfinite(k)) << d.p1 << " " << p;
      EXPECT_GE(d.cdf(k), p) << d.p1 << " " << p;
      if (k > 0) {
        EXPECT_LT(d.cdf(k - 1), p) << d.p1 << " " << p;
      }
    }
  }
}

// A normal start beyond every finite count (an infinite standard
// deviation) still ends: the gallop down stops instead of stepping through
// NaN forever.
TEST(ObjectiveDist, CountQuantileWithAnInfiniteStartEnds) {
  const Dist wild{DistFamily::NegativeBinomial, 1e308, 1e-10};
  const double q = wild.quantile(0.5);
  EXPECT_FALSE(std::isnan(q));
  EXPECT_GE(q, 0.0);
}

// Every family at the infinities and near the top of the f64 range, with
// the parameters a model can predict (exponentiated margins within
// [-30, 30], normal and log-normal means anywhere in f32): the infinities
// give their limits, and no point gives NaN.
TEST(ObjectiveDist, HugeAndInfinitePointsGiveLimitsNeverNaN) {
  const double f64_max = std::numeric_limits<double>::max();
  const double f32_max = std::numeric_limits<float>::max();
  const double lo = std::exp(-30.0);
  const double hi = std::exp(30.0);
  const Dist dists[] = {
      {DistFamily::Normal, 0.0, 1.0},
      {DistFamily::Normal, f32_max, lo},
      {DistFamily::Normal, -f32_max, hi},
      {DistFamily::LogNormal, 0.0, 1.0},
      {DistFamily::LogNormal, 30.0, hi},
      {DistFamily::LogNormal, -f32_max, hi},
      {DistFamily::LogNormal, f32_max, lo},
      {DistFamily::Gamma, 1.0, 2.0},
      {DistFamily::Gamma, 1.0, 20.0},
      {DistFamily::Gamma, lo, hi},
      {DistFamily::Gamma, hi, lo},
      {DistFamily::Poisson, 0.5, 0.0},
      {DistFamily::Poisson, lo, 0.0},
      {DistFamily::Poisson, hi, 0.0},
      {DistFamily::NegativeBinomial, 3.0, 2.5},
      {DistFamily::NegativeBinomial, hi, lo},
      {DistFamily::NegativeBinomial, lo, hi},
      {DistFamily::NegativeBinomial, hi, hi},
  };
  const double points[] = {INF,     -INF,     f64_max, -f64_max, 1e308, -1e308, 3e305, 1e300,  1e154,
                           f32_max, -f32_max, 1e15,    2.5,      1.0,   0.0,    -0.0,  5e-324, -1.0};
  for (const Dist& d : dists) {
    for (const double x : points) {
      const std::string where = std::to_string(static_cast<int>(d.family)) + " (" + std::to_string(d.p1) + ", " +
                                std::to_string(d.p2) + ") at " + std::to_string(x);
      const double log_prob = d.log_prob(x);
      const double cdf = d.cdf(x);
      const double crps = d.crps(x);
      EXPECT_FALSE(std::isnan(log_prob)) << "log_prob " << where;
      EXPECT_FALSE(std::isnan(cdf)) << "cdf " << where;
      EXPECT_FALSE(std::isnan(crps)) << "crps " << where;
      if (std::isinf(x)) {
        EXPECT_EQ(log_prob, -INF) << where;
        EXPECT_EQ(cdf, x > 0 ? 1.0 : 0.0) << where;
        EXPECT_EQ(crps, INF) << where;
      }
    }
  }
}

// Where ln Gamma(x + 1) overflows, the count log masses are still their
// finite values, not -inf: the leading terms of Stirling's series.
TEST(ObjectiveDist, CountLogMassBeyondLnGammaOverflow) {
  const double x = 2.6e305;
  ASSERT_EQ(mathfn::ln_gamma(x + 1.0), INF);
  const double rate = std::exp(30.0);
  const double poisson = Dist{DistFamily::Poisson, rate, 0.0}.log_prob(x);
  EXPECT_NEAR(poisson, x * (std::log(rate) - std::log(x) + 1.0) - rate, 1e-14 * std::fabs(poisson));
  EXPECT_TRUE(std::isfinite(poisson));
  // The size's ln Gamma terms leave (r - 1) ln x - ln Gamma(r).
  const double mu = 3.0;
  const double r = 2.5;
  const double nb = Dist{DistFamily::NegativeBinomial, mu, r}.log_prob(1e308);
  const double want =
      (r - 1.0) * std::log(1e308) - std::lgamma(r) + r * std::log(r / (mu + r)) + 1e308 * std::log(mu / (mu + r));
  EXPECT_NEAR(nb, want, 1e-14 * std::fabs(want));
  EXPECT_EQ((Dist{DistFamily::NegativeBinomial, mu, r}.cdf(1e308)), 1.0);
}

TEST(ObjectiveDist, CrpsEdgeCases) {
  const double sigma = 2.5;
  const double at_mean = Dist{DistFamily::Normal, 1.0, sigma}.crps(1.0);
  EXPECT_NEAR(at_mean, 0.2336949 * sigma, 1e-7 * sigma);
  EXPECT_DOUBLE_EQ(at_mean, sigma * (2 * std::exp(-mathfn::LN_SQRT_2PI) - 1 / std::sqrt(mathfn::PI)));

  // lambda = 3: the walk starts at 0 with single counts and matches the
  // exact sum over counts.
  const Dist poisson{DistFamily::Poisson, 3.0, 0.0};
  CountBlocks walk(poisson);
  EXPECT_EQ(walk.next_start(), 0.0);
  EXPECT_EQ(walk.max_width(), 1.0);
  double exact = 0;
  double cdf = 0;
  for (int k = 0; k < 60; ++k) {
    cdf += std::exp(poisson.log_prob(k));
    exact += k >= 2 ? (1 - cdf) * (1 - cdf) : cdf * cdf;
  }
  EXPECT_NEAR(poisson.crps(2.0), exact, 1e-12);
}

TEST(ObjectiveDist, CountWalks) {
  // Single counts up to about 2000, then about a thousandth of the count,
  // never wider than sd * 24 / 50000 rounded up.
  const Dist big{DistFamily::Poisson, 1e10, 0.0};
  CountBlocks walk(big);
  EXPECT_EQ(walk.max_width(), std::ceil(1e5 * 24 / 50000));
  EXPECT_EQ(walk.next_start(), std::floor(1e10 - 12 * 1e5));
  const CountBlock b = walk.step();
  EXPECT_EQ(b.width, 48.0);
  EXPECT_EQ(walk.next_start(), b.start + 48);

  const Dist small{DistFamily::NegativeBinomial, 2.0, 1.0};
  CountBlocks counts(small);
  for (int i = 0; i < 2500; ++i) {
    const CountBlock c = counts.step();
    ASSERT_EQ(c.width, 1.0) << i;
    ASSERT_EQ(c.start, i);
  }
  EXPECT_THROW(CountBlocks(Dist{DistFamily::Gamma, 2.0, 3.0}).step(), InvariantError);
  try {
    count_ratio(Dist{DistFamily::Normal, 0.0, 1.0}, 1.0);
    ADD_FAILURE() << "no invariant failure";
  } catch (const InvariantError& e) {
    EXPECT_NE(std::string(e.what()).find("count_ratio on a continuous family"), std::string::npos) << e.what();
  }
}

TEST(ObjectiveDist, FisherInformation) {
  const double margins[] = {0.3, std::log(2.0)};
  const auto normal = fisher(DistFamily::Normal, margins);
  EXPECT_DOUBLE_EQ(normal.first, 0.25);
  EXPECT_EQ(normal.second, 2.0);
  const auto gamma = fisher(DistFamily::Gamma, margins);
  EXPECT_DOUBLE_EQ(gamma.first, 2.0);
  EXPECT_DOUBLE_EQ(gamma.second, 4.0 * mathfn::trigamma_minus_recip(2.0));
  const double rate[] = {std::log(5.0)};
  EXPECT_DOUBLE_EQ(fisher(DistFamily::Poisson, rate).first, 5.0);
  EXPECT_EQ(fisher(DistFamily::Poisson, rate).second, 0.0);
  // A margin of 40 is read as 30.
  const double wide[] = {40.0};
  const double thirty[] = {30.0};
  EXPECT_EQ(fisher(DistFamily::Poisson, wide), fisher(DistFamily::Poisson, thirty));
  const double nb[] = {40.0, 1.0};
  const double nb30[] = {30.0, 1.0};
  EXPECT_EQ(fisher(DistFamily::NegativeBinomial, nb), fisher(DistFamily::NegativeBinomial, nb30));
}

}  // namespace
}  // namespace velmarind::objective
