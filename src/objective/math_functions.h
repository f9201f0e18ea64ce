// Double-precision mathematical functions of the distributional objectives and
// their predictive distributions: the complementary error function, the
// regularized incomplete gamma functions (with Temme's uniform expansion
// for very large shapes), ln Gamma and the ratio of two Gamma functions,
// the incomplete beta continued fraction, ln Phi and Phi^-1, and the
// digamma and trigamma functions less their leading terms.
//
// Every function is pure and allocation-free. The evaluation orders are
// part of the results (Horner from the top coefficient, nested Stirling
// series, each incomplete-gamma half computed in its own branch), so they
// must not be rearranged. Out-of-domain arguments give NaN or the limits
// documented here; iteration limits end a non-converging series or fraction
// with its current value.
#pragma once

#include <array>
#include <utility>

namespace velmarind::objective::mathfn {

// ln sqrt(2 pi).
inline constexpr double LN_SQRT_2PI = 0.9189385332046728;
// ln Gamma(1/2) as erfc and ln_norm_cdf use it.
inline constexpr double LN_SQRT_PI = 0.5723649429247004;
inline constexpr double LN_2 = 0.6931471805599453;
inline constexpr double FRAC_1_SQRT_2 = 0.7071067811865476;
inline constexpr double PI = 3.141592653589793;

// The coefficients of Temme's expansion, rows 0, 1 and 2 of the
// DiDonato-Morris table, lowest power first (each the nearest double of
// its exact rational; tests/cpp/reference/temme_rows.py derives them).
extern const std::array<double, 27> TEMME_C0;
extern const std::array<double, 23> TEMME_C1;
extern const std::array<double, 19> TEMME_C2;

// The Stirling correction ln Gamma(x) - ((x - 1/2) ln x - x + ln sqrt(2 pi)).
double stirling(double x) noexcept;

// erfc(x); erfc(+inf) = 0, erfc(-inf) = 2.
double erfc(double x) noexcept;
// P(a, x) and Q(a, x); NaN for a <= 0 or a NaN argument.
double gamma_p(double a, double x) noexcept;
double gamma_q(double a, double x) noexcept;
// (P, Q) by Temme's uniform expansion, for a >= 10000.
std::pair<double, double> gamma_temme(double a, double x) noexcept;

// t = (x - a) / a and g = lambda - 1 - ln lambda with lambda = x / a, the
// latter by a series near lambda = 1 so that it keeps its digits there.
struct ShapeGap {
  double t;
  double g;
};
ShapeGap shape_gap(double a, double x) noexcept;

// ln Gamma(x) for x >= 0 (+inf at 0 and at +inf, NaN below).
double ln_gamma(double x) noexcept;
// ln Gamma(a + b) - ln Gamma(a).
double ln_gamma_ratio(double a, double b) noexcept;
// The continued fraction of the regularized incomplete beta function
// I_x(a, b) (Numerical Recipes' betacf).
double beta_fraction(double a, double b, double x) noexcept;

// ln Phi(x), finite far into the lower tail.
double ln_norm_cdf(double x) noexcept;
// Phi^-1(p): Acklam's start and one Halley step.
double norm_ppf(double p) noexcept;
// Acklam's rational approximation alone (relative error below 1.15e-9),
// for p in (0, 1).
double norm_ppf_start(double p) noexcept;

// psi(x) - ln x and psi'(x) - 1/x for x > 0 (NaN otherwise).
double digamma_minus_log(double x) noexcept;
double trigamma_minus_recip(double x) noexcept;

// d/dr of ln p(y | mu, r) for the negative binomial of mean mu and size r.
double nb_size_score(double mu, double r, double y) noexcept;

}  // namespace velmarind::objective::mathfn
