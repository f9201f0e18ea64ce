// The mathematical functions against 50-digit references (reference/math_functions.inc,
// made by reference/make_tables.py), the coefficient rows of Temme's
// expansion against their exact derivation (reference/temme_rows.py), and
// the edge cases the distributions rely on.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "objective/math_functions.h"
#include "test_objective_reference.h"

namespace velmarind::objective::mathfn {
namespace {

constexpr std::string_view REFERENCE_TABLE =
#include "reference/math_functions.inc"
    ;
constexpr std::string_view TEMME_TABLE =
#include "reference/temme_rows.inc"
    ;

using testing::number;
using testing::reference_rows;
using testing::ulps_between;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double EPS = std::numeric_limits<double>::epsilon();

double call(const std::string& name, const std::vector<double>& a) {
  static const std::map<std::string, std::function<double(const std::vector<double>&)>> FUNCTIONS = {
      {"erfc", [](const auto& v) { return erfc(v[0]); }},
      {"gamma_p", [](const auto& v) { return gamma_p(v[0], v[1]); }},
      {"gamma_q", [](const auto& v) { return gamma_q(v[0], v[1]); }},
      {"ln_gamma", [](const auto& v) { return ln_gamma(v[0]); }},
      {"ln_gamma_ratio", [](const auto& v) { return ln_gamma_ratio(v[0], v[1]); }},
      {"ln_norm_cdf", [](const auto& v) { return ln_norm_cdf(v[0]); }},
      {"norm_ppf", [](const auto& v) { return norm_ppf(v[0]); }},
      {"digamma_minus_log", [](const auto& v) { return digamma_minus_log(v[0]); }},
      {"trigamma_minus_recip", [](const auto& v) { return trigamma_minus_recip(v[0]); }},
      {"nb_size_score", [](const auto& v) { return nb_size_score(v[0], v[1], v[2]); }},
  };
  return FUNCTIONS.at(name)(a);
}

// The stated bounds: 64 ulp or 4e-15 absolute where |reference| >= 1e-3,
// else 4096 ulp; ln Gamma near 1 and 2 to 4e-15 and Phi^-1 near 1/2 to
// 2e-16 absolute; the functions that subtract large terms to
// 64 eps (1 + the magnitudes subtracted). A reference that underflows
// (below the smallest normal double) is met by any value as small.
bool within(const std::string& name, const std::vector<double>& args, double got, double ref, double magnitude) {
  if (name == "ln_gamma_ratio" || name == "nb_size_score") {
    return std::fabs(got - ref) <= 64 * EPS * (1 + magnitude);
  }
  if (std::fabs(ref) < std::numeric_limits<double>::min()) {
    return std::fabs(got) < std::numeric_limits<double>::min();
  }
  const double diff = std::fabs(got - ref);
  if (name == "ln_gamma" && (std::fabs(args[0] - 1) < 0.5 || std::fabs(args[0] - 2) < 0.5) && diff <= 4e-15) {
    return true;
  }
  if (name == "norm_ppf" && std::fabs(args[0] - 0.5) < 0.1 && diff <= 2e-16) return true;
  if (!std::isfinite(got)) return false;
  if (std::fabs(ref) >= 1e-3) return ulps_between(got, ref) <= 64 || diff <= 4e-15;
  return ulps_between(got, ref) <= 4096;
}

TEST(ObjectiveMathFunctions, MatchTheReferenceTable) {
  const auto rows = reference_rows(REFERENCE_TABLE);
  ASSERT_GT(rows.size(), 300u);
  std::map<std::string, int> counted;
  for (const auto& row : rows) {
    const std::string& name = row[0];
    std::vector<double> args;
    for (std::size_t i = 1; i + 2 < row.size(); ++i) args.push_back(number(row[i]));
    const double ref = number(row[row.size() - 2]);
    const double magnitude = number(row.back());
    const double got = call(name, args);
    ++counted[name];
    EXPECT_TRUE(within(name, args, got, ref, magnitude))
        << name << "(" << row[1] << (args.size() > 1 ? ", " + row[2] : "") << (args.size() > 2 ? ", " + row[3] : "")
        << ") = " << got << ", reference " << ref << " (" << ulps_between(got, ref) << " ulp)";
  }
  EXPECT_EQ(counted.size(), 10u);
}

// Every coefficient of Temme's expansion is the nearest double of its
// exact rational.
TEST(ObjectiveMathFunctions, TemmeRowsAreTheirRationalsNearestDoubles) {
  const auto rows = reference_rows(TEMME_TABLE);
  const std::span<const double> table[] = {TEMME_C0, TEMME_C1, TEMME_C2};
  std::size_t lengths[3] = {0, 0, 0};
  for (const auto& row : rows) {
    const auto r = std::stoul(row[0]);
    const auto i = std::stoul(row[1]);
    ASSERT_LT(r, 3u);
    ASSERT_LT(i, table[r].size());
    const double expected = std::strtod(row[2].c_str(), nullptr);  // hex form, exact
    EXPECT_EQ(std::bit_cast<std::uint64_t>(table[r][i]), std::bit_cast<std::uint64_t>(expected))
        << "row " << r << " coefficient " << i;
    lengths[r] = std::max<std::size_t>(lengths[r], i + 1);
  }
  EXPECT_EQ(lengths[0], 27u);
  EXPECT_EQ(lengths[1], 23u);
  EXPECT_EQ(lengths[2], 19u);
  // The entries quoted for each row: its leading terms and its highest.
  EXPECT_EQ(TEMME_C0[0], -1.0 / 3);
  EXPECT_EQ(TEMME_C0[1], 1.0 / 12);
  EXPECT_EQ(TEMME_C0[2], -2.0 / 135);
  EXPECT_EQ(TEMME_C0[3], 1.0 / 864);
  EXPECT_EQ(TEMME_C0[26], -1.6522531216398162e-16);
  EXPECT_EQ(TEMME_C1[0], -0.001851851851851852);
  EXPECT_EQ(TEMME_C1[1], -0.003472222222222222);
  EXPECT_EQ(TEMME_C1[2], 0.0026455026455026454);
  EXPECT_EQ(TEMME_C1[22], -4.978339972369262e-14);
  EXPECT_EQ(TEMME_C2[0], 0.004133597883597883);
  EXPECT_EQ(TEMME_C2[1], -0.0026813271604938273);
  EXPECT_EQ(TEMME_C2[2], 0.0007716049382716049);
  EXPECT_EQ(TEMME_C2[18], 1.197593554636698e-11);
}

// Acklam's start alone keeps its published relative error on a dense grid
// through both tails and the centre.
TEST(ObjectiveMathFunctions, AcklamStartKeepsItsPublishedError) {
  double worst = 0;
  const auto check = [&](double p) {
    const double exact = norm_ppf(p);
    const double start = norm_ppf_start(p);
    const double rel = std::fabs(start - exact) / std::fabs(exact);
    worst = std::max(worst, rel);
    EXPECT_LE(rel, 1.15e-9) << "p = " << p;
  };
  for (int e = -3000; e < -4; ++e) check(std::pow(10.0, e / 10.0));  // lower tail from 1e-300
  for (int i = 1; i < 20000; ++i) {
    const double p = i / 20000.0;
    if (std::fabs(p - 0.5) > 1e-9) check(p);
  }
  for (int e = -160; e < -4; ++e) check(1 - std::pow(10.0, e / 10.0));  // upper tail
  EXPECT_GT(worst, 1e-10);  // the grid reaches the approximation's error
}

TEST(ObjectiveMathFunctions, EdgeCases) {
  EXPECT_EQ(erfc(0.0), 1.0);
  EXPECT_EQ(erfc(INF), 0.0);
  EXPECT_EQ(erfc(-INF), 2.0);
  EXPECT_TRUE(std::isnan(erfc(std::nan(""))));
  for (double x : {0.0, 0.3, 1.0, 2.5, 7.0}) {
    EXPECT_NEAR(gamma_p(1.0, x), -std::expm1(-x), 4e-16) << x;
    EXPECT_NEAR(gamma_q(0.5, x * x), erfc(x), 4e-16 * std::max(1.0, erfc(x))) << x;
  }
  EXPECT_EQ(gamma_p(3.0, 0.0), 0.0);
  EXPECT_EQ(gamma_q(3.0, INF), 0.0);
  EXPECT_TRUE(std::isnan(gamma_p(0.0, 1.0)));
  EXPECT_TRUE(std::isnan(gamma_p(-1.0, 1.0)));
  EXPECT_TRUE(std::isnan(gamma_q(2.0, std::nan(""))));
  // Temme's range: the correction term inside |eta| < 1, the erfc term alone outside.
  const auto near = gamma_temme(20000, 30000);
  EXPECT_EQ(gamma_p(20000, 30000), near.first);
  EXPECT_EQ(gamma_q(20000, 30000), near.second);
  const ShapeGap gap = shape_gap(20000, 30000);
  EXPECT_NEAR(std::sqrt(2 * gap.g), 0.43, 0.01);
  EXPECT_GE(std::sqrt(2 * shape_gap(20000, 50000).g), 1.0);
  EXPECT_EQ(gamma_q(20000, 50000), 0.5 * erfc(std::sqrt(20000 / 2.0) * std::sqrt(2 * shape_gap(20000, 50000).g)));

  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-14);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-14);
  EXPECT_NEAR(ln_gamma(0.25), 1.2880225246980774, 4e-15);  // reflection
  EXPECT_EQ(ln_gamma(0.0), INF);
  EXPECT_EQ(ln_gamma(INF), INF);
  EXPECT_TRUE(std::isnan(ln_gamma(-1.0)));

  EXPECT_EQ(norm_ppf(0.5), 0.0);
  EXPECT_EQ(norm_ppf(0.0), -INF);
  EXPECT_EQ(norm_ppf(1.0), INF);
  EXPECT_TRUE(std::isnan(norm_ppf(1.5)));
  EXPECT_TRUE(std::isnan(norm_ppf(-0.1)));
  EXPECT_NEAR(norm_ppf(0.975), 1.95996398454, 1e-11);

  EXPECT_EQ(ln_norm_cdf(-40.0), -804.6084420137538);
  EXPECT_EQ(std::log(0.5 * erfc(40.0 * FRAC_1_SQRT_2)), -INF);  // what the far tail avoids
  EXPECT_EQ(ln_norm_cdf(-INF), -INF);

  const ShapeGap same = shape_gap(3.5, 3.5);
  EXPECT_EQ(same.t, 0.0);
  EXPECT_EQ(same.g, 0.0);
  const ShapeGap direct = shape_gap(10, 100);  // lambda = 10
  EXPECT_EQ(direct.t, 9.0);
  EXPECT_EQ(direct.g, 9.0 - std::log(10.0));

  EXPECT_TRUE(std::isnan(digamma_minus_log(0.0)));
  EXPECT_TRUE(std::isnan(trigamma_minus_recip(-1.0)));
}

}  // namespace
}  // namespace velmarind::objective::mathfn
