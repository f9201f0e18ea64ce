/*
 * Implements the header's special functions with classic methods. Each half of the incomplete
 * gamma function pairs a prefactor x^a e^-x / Gamma(a) with either a power series (x < a + 1) or a
 * modified-Lentz continued fraction, and Temme's uniform expansion replaces both for shapes of
 * 10000 and above. erfc is Q(1/2, x^2), and ln_norm_cdf reuses the same fraction in log space for
 * its far lower tail. ln Gamma switches from a Lanczos sum to Stirling's series at 10, norm_ppf
 * refines Acklam's start with one Halley step, and digamma and trigamma shift x up to 10 by
 * recurrence before their asymptotic series.
 */
#include "objective/math_functions.h"

#include <cmath>
#include <limits>

namespace velmarind::objective::mathfn {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();

// Floor of the modified Lentz method and its reciprocal, and the relative
// tolerance of the series and fractions.
constexpr double FPMIN = 1e-300;
constexpr double FPMIN_RECIP = 1.0 / 1e-300;
constexpr double EPS = 1e-15;
// Iteration caps: when one is reached, the partial sum or fraction is returned as it stands.
constexpr int SERIES_TERMS = 1000000;
constexpr int FRACTION_STEPS = 999999;

// Above this shape Temme's expansion replaces the series and the fraction.
constexpr double TEMME_SHAPE = 10000.0;
// Below this argument ln Gamma takes Lanczos, above it Stirling.
constexpr double STIRLING_FROM = 10.0;

// Acklam's published coefficients.
constexpr double ACKLAM_A[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double ACKLAM_B[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
constexpr double ACKLAM_C[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double ACKLAM_D[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
constexpr double ACKLAM_LOW = 0.02425;
constexpr double ACKLAM_HIGH = 0.97575;

// The series of P(a, x) without its prefactor.
double gamma_series(double a, double x) noexcept {
  double ap = a;
  // First term 1/a; each later term is multiplied by x/(a+n), so the sum is x^n / (a (a+1) ...
  // (a+n)) summed over n. It converges fastest for x < a + 1, which is where its callers use it.
  double term = 1.0 / a;
  double sum = term;
  for (int n = 0; n < SERIES_TERMS; ++n) {
    ap = ap + 1.0;
    term = term * (x / ap);
    sum = sum + term;
    // Stops once a term no longer moves the sum at relative 1e-15.
    if (std::fabs(term) < std::fabs(sum) * EPS) break;
  }
  return sum;
}

// The continued fraction of Q(a, x) without its prefactor (modified Lentz).
double gamma_fraction(double a, double x) noexcept {
  // b starts at x + 1 - a and grows by 2 each step, while a_n = -n (n - a). The FPMIN floors below
  // replace a vanishing denominator so the recurrence never divides by zero.
  double b = x + 1.0 - a;
  double c = FPMIN_RECIP;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= FRACTION_STEPS; ++i) {
    const double an = -i * (i - a);
    b = b + 2.0;
    const double dd = an * d + b;
    d = std::fabs(dd) < FPMIN ? FPMIN_RECIP : 1.0 / dd;
    c = b + an / c;
    if (std::fabs(c) < FPMIN) c = FPMIN;
    const double delta = d * c;
    h = h * delta;
    if (std::fabs(delta - 1.0) < EPS) break;
  }
  return h;
}

// x^a e^-x / Gamma(a), through the gap of shape_gap for large shapes.
double gamma_prefactor(double a, double x) noexcept {
  if (a < STIRLING_FROM) return std::exp(a * std::log(x) - x - ln_gamma(a));
  const double g = shape_gap(a, x).g;
  // With lambda = x/a, a ln x - x = a ln a - a - a g, and Stirling's ln Gamma(a) cancels the large
  // a ln a terms analytically, leaving 0.5 ln a - a g - ln sqrt(2 pi) - stirling(a) without
  // subtracting large nearly equal numbers.
  return std::exp(0.5 * std::log(a) - a * g - LN_SQRT_2PI - stirling(a));
}

// 2 z^2 / (1 - z) - 2 z (z^2/3 + z^4/5 + ...): lambda - 1 - ln lambda for
// z = (lambda - 1) / (lambda + 1).
double gap_series(double z) noexcept {
  // ln lambda = 2 atanh z = 2(z + z^3/3 + ...) and lambda - 1 = 2z/(1 - z), which gives the closed
  // part plus the odd series summed here.
  const double z2 = z * z;
  double sum = 0.0;
  double term = 1.0;
  // shape_gap passes |z| <= 1/3, so z^2 <= 1/9 and 20 terms reach the 1e-15 stop well before the
  // cap.
  for (int l = 1; l <= 20; ++l) {
    term = term * z2;
    sum = sum + term / (2 * l + 1);
    if (term <= z2 * EPS) break;
  }
  return 2.0 * z2 / (1.0 - z) - 2.0 * z * sum;
}

template <std::size_t N>
double horner(const std::array<double, N>& c, double x) noexcept {
  double acc = c[N - 1];
  // Walks i from N-2 down to 0; the i-- > 0 test lets the unsigned index end at 0 without
  // wrapping.
  for (std::size_t i = N - 1; i-- > 0;) acc = acc * x + c[i];
  return acc;
}

// The asymptotic series of psi(x) - ln x for x >= 10.
double digamma_series(double x) noexcept {
  // t = 1/x^2; the nested constants 1/12, 1/120, 1/252, ... are the Bernoulli terms of psi(x) ~ ln
  // x - 1/(2x) - 1/(12x^2) + 1/(120x^4) - ...
  const double t = 1.0 / (x * x);
  return -1.0 / (2.0 * x) -
         t * (1.0 / 12 -
              t * (1.0 / 120 - t * (1.0 / 252 - t * (1.0 / 240 - t * (1.0 / 132 - t * (691.0 / 32760))))));
}

// The asymptotic series of psi'(x) - 1/x for x >= 10.
double trigamma_series(double x) noexcept {
  // Expands psi'(x) ~ 1/x + 1/(2x^2) + 1/(6x^3) - 1/(30x^5) + ..., with the 1/x term removed.
  const double t = 1.0 / (x * x);
  return t *
         (0.5 + (1.0 / x) *
                    (1.0 / 6 -
                     t * (1.0 / 30 -
                          t * (1.0 / 42 - t * (1.0 / 30 - t * (5.0 / 66 - t * (691.0 / 2730 - t * (7.0 / 6))))))));
}

// q = sqrt(-2 ln p); a degree-5 over degree-4 rational with constant 1 in the denominator.
// norm_ppf_start negates it for the upper tail by symmetry.
double acklam_lower_tail(double q) noexcept {
  const auto& c = ACKLAM_C;
  const auto& d = ACKLAM_D;
  return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

}  // namespace

const std::array<double, 27> TEMME_C0 = {
    -0.3333333333333333,     0.08333333333333333,    -0.014814814814814815,   0.0011574074074074073,
    0.0003527336860670194,   -0.0001787551440329218, 3.919263178522438e-05,   -2.185448510679992e-06,
    -1.85406221071516e-06,   8.296711340953087e-07,  -1.7665952736826078e-07, 6.707853543401498e-09,
    1.0261809784240309e-08,  -4.382036018453353e-09, 9.14769958223679e-10,    -2.5514193994946248e-11,
    -5.830772132550426e-11,  2.4361948020667415e-11, -5.0276692801141755e-12, 1.1004392031956135e-13,
    3.371763262400985e-13,   -1.392388722418162e-13, 2.8534893807047445e-14,  -5.139111834242572e-16,
    -1.9752288294349442e-15, 8.099521156704561e-16,  -1.6522531216398162e-16};
const std::array<double, 23> TEMME_C1 = {
    -0.001851851851851852,   -0.003472222222222222,   0.0026455026455026454,   -0.0009902263374485596,
    0.00020576131687242798,  -4.018775720164609e-07,  -1.8098550334489977e-05, 7.64916091608111e-06,
    -1.6120900894563446e-06, 4.647127802807434e-09,   1.378633446915721e-07,   -5.752545603517705e-08,
    1.1951628599778148e-08,  -1.7543241719747647e-11, -1.0091543710600413e-09, 4.162792991842583e-10,
    -8.56390702649298e-11,   6.067215101604758e-14,   7.1624989648114856e-12,  -2.933186643771437e-12,
    5.996696365683689e-13,   -2.1671786527323313e-16, -4.978339972369262e-14};
const std::array<double, 19> TEMME_C2 = {
    0.004133597883597883,   -0.0026813271604938273,  0.0007716049382716049,   2.0093878600823047e-06,
    -0.0001073665322636516, 5.2923448829120125e-05,  -1.2760635188618728e-05, 3.423578734096138e-08,
    1.3721957309062934e-06, -6.298992138380055e-07,  1.4280614206064242e-07,  -2.0477098421990866e-10,
    -1.409252991086752e-08, 6.228974084922022e-09,   -1.3670488396617114e-09, 9.428356159014678e-13,
    1.2872252400089318e-10, -5.5645956134363323e-11, 1.197593554636698e-11};

// Odd series 1/(12x) - 1/(360x^3) + 1/(1260x^5) - ... nested in t = 1/x^2; its callers use it only
// at arguments of 10 or more.
double stirling(double x) noexcept {
  const double t = 1.0 / (x * x);
  return (1.0 / x) *
         (0.08333333333333333 -
          t * (0.002777777777777778 -
               t * (0.0007936507936507937 -
                    t * (0.0005952380952380953 - t * (0.0008417508417508417 - t * 0.0019175269175269176)))));
}

double erfc(double x) noexcept {
  const double c = x * x;
  if (std::isnan(x)) return QNAN;
  // c is zero only for x = 0 or when x^2 underflows, and erfc is then 1.
  if (c <= 0.0) return 1.0;
  if (c == INF) return x >= 0.0 ? 0.0 : 2.0;
  // The prefactor of P and Q at a = 1/2: sqrt(c) e^-c / sqrt(pi).
  const double prefactor = std::exp(0.5 * std::log(c) - c - LN_SQRT_PI);
  // For x = -1, c = 1 takes the series: p = P(1/2, 1) ≈ 0.8427, and the result is 1 + p ≈ 1.8427.
  if (c < 1.5) {
    const double p = prefactor * gamma_series(0.5, c);
    return x >= 0.0 ? 1.0 - p : 1.0 + p;
  }
  const double q = prefactor * gamma_fraction(0.5, c);
  // For negative x this is 2 - Q, grouped as 1 + (1 - q).
  return x >= 0.0 ? q : 1.0 + (1.0 - q);
}

double gamma_p(double a, double x) noexcept {
  // !(a > 0) also catches a NaN shape.
  if (!(a > 0.0) || std::isnan(x)) return QNAN;
  if (x <= 0.0) return 0.0;
  if (x == INF) return 1.0;
  if (a >= TEMME_SHAPE) return gamma_temme(a, x).first;
  // Each half is computed directly only in the branch where its method converges well; the other
  // half is taken as its complement from 1.
  if (x < a + 1.0) return gamma_prefactor(a, x) * gamma_series(a, x);
  return 1.0 - gamma_prefactor(a, x) * gamma_fraction(a, x);
}

double gamma_q(double a, double x) noexcept {
  if (!(a > 0.0) || std::isnan(x)) return QNAN;
  if (x <= 0.0) return 1.0;
  if (x == INF) return 0.0;
  if (a >= TEMME_SHAPE) return gamma_temme(a, x).second;
  if (x < a + 1.0) return 1.0 - gamma_prefactor(a, x) * gamma_series(a, x);
  return gamma_prefactor(a, x) * gamma_fraction(a, x);
}

std::pair<double, double> gamma_temme(double a, double x) noexcept {
  const ShapeGap gap = shape_gap(a, x);
  // eta = sign(t) sqrt(2g), the signed distance of lambda from 1 that the expansion is written in.
  const double eta = gap.t < 0.0 ? -std::sqrt(2.0 * gap.g) : std::sqrt(2.0 * gap.g);
  double r = 0.0;
  // The correction r combines the rows as c0 + c1/a + c2/a^2, scaled by e^(-a g) / sqrt(2 pi a);
  // for |eta| >= 1 it stays 0 and only the erfc terms remain.
  if (!(std::fabs(eta) >= 1.0)) {
    const double c0 = horner(TEMME_C0, eta);
    const double c1 = horner(TEMME_C1, eta);
    const double c2 = horner(TEMME_C2, eta);
    r = std::exp(-a * gap.g) / std::sqrt(6.283185307179586 * a) * (((c2 / a + c1) / a) + c0);
  }
  const double s = std::sqrt(a / 2.0);
  // std::clamp would turn a NaN into a bound.
  const auto unit = [](double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); };
  // With s = sqrt(a/2): P = erfc(-s eta)/2 - r and Q = erfc(s eta)/2 + r, each kept in [0, 1].
  return {unit(0.5 * erfc(-s * eta) - r), unit(0.5 * erfc(s * eta) + r)};
}

ShapeGap shape_gap(double a, double x) noexcept {
  const double t = (x - a) / a;
  // For a = 10000 and x = 10100, t = 0.01 and z = 0.01/2.01 ≈ 0.004975, so g ≈ t^2/2 ≈ 5e-5. The
  // direct form 1.01 - 1 - ln 1.01 would lose most of those digits to cancellation.
  if (t >= -0.5 && t <= 1.0) return {t, gap_series(t / (t + 2.0))};
  const double lambda = x / a;
  if (lambda >= 0.5 && lambda <= 2.0) return {t, gap_series((lambda - 1.0) / (lambda + 1.0))};
  // Far from lambda = 1 the direct formula has no cancellation to lose digits to.
  return {t, (lambda - 1.0) - std::log(lambda)};
}

double ln_gamma(double x) noexcept {
  // True for negative and NaN x alike.
  if (!(x >= 0.0)) return QNAN;
  // Stirling's form would give inf - inf at +inf.
  if (x == 0.0 || x == INF) return INF;
  // Reflection for 0 < x < 0.5; 1 - x lies in (0.5, 1), so the recursion ends after one call.
  if (x < 0.5) return std::log(PI / std::sin(PI * x)) - ln_gamma(1.0 - x);
  if (x < STIRLING_FROM) {
    const double z = x - 1.0;
    const double a = 0.9999999999998099 + 676.5203681218851 / (z + 1.0) - 1259.1392167224028 / (z + 2.0) +
                     771.3234287776531 / (z + 3.0) - 176.6150291621406 / (z + 4.0) +
                     12.507343278686905 / (z + 5.0) - 0.13857109526572012 / (z + 6.0) +
                     9.984369578019572e-6 / (z + 7.0) + 1.5056327351493116e-7 / (z + 8.0);
    const double t = z + 7.5;
    // Lanczos with g = 7: ln Gamma(z + 1) = (z + 1/2) ln t - t + ln sqrt(2 pi) + ln A, with t = z
    // + g + 1/2.
    return ((z + 0.5) * std::log(t) + LN_SQRT_2PI - t) + std::log(a);
  }
  return (x - 0.5) * std::log(x) - x + LN_SQRT_2PI + stirling(x);
}

double ln_gamma_ratio(double a, double b) noexcept {
  if (a < STIRLING_FROM) return ln_gamma(a + b) - ln_gamma(a);
  // Both ln Gamma values are expanded by Stirling, and their large terms cancel analytically to (a
  // - 1/2) ln(1 + b/a) + b ln(a + b) - b plus the difference of the corrections.
  return (a - 0.5) * std::log1p(b / a) + b * std::log(a + b) - b + stirling(a + b) - stirling(a);
}

double beta_fraction(double a, double b, double x) noexcept {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  const auto recip = [](double v) { return std::fabs(v) < FPMIN ? FPMIN_RECIP : 1.0 / v; };
  const auto floored = [](double v) { return std::fabs(v) < FPMIN ? FPMIN : v; };
  double c = 1.0;
  // Lentz start: c = 1 and d = 1/(1 - (a+b)x/(a+1)). The recip and floored helpers keep d and c
  // away from zero.
  double d = recip(1.0 - qab * x / qap);
  double h = d;
  for (int m = 1; m <= FRACTION_STEPS; ++m) {
    const double m2 = 2.0 * m;
    // Even step: m(b - m)x / ((a + 2m - 1)(a + 2m)).
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = recip(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    h = h * d * c;
    // Odd step: -(a + m)(a + b + m)x / ((a + 2m)(a + 2m + 1)). Convergence is tested only after
    // this half.
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = recip(1.0 + aa * d);
    c = floored(1.0 + aa / c);
    const double delta = d * c;
    h = h * delta;
    if (std::fabs(delta - 1.0) < EPS) break;
  }
  return h;
}

double ln_norm_cdf(double x) noexcept {
  // Phi(x) = erfc(u)/2 with u = -x/sqrt 2.
  const double u = x * -FRAC_1_SQRT_2;
  const double c = u * u;
  // For x below about -1.73, the result is built in log space from the Q fraction. At x = -40, c =
  // 800 and Phi ≈ e^-800 underflows a double, but ln Phi stays near -800.
  if (u > 0.0 && c >= 1.5) {
    if (c == INF) return -INF;
    return 0.5 * std::log(c) - c - LN_SQRT_PI + std::log(gamma_fraction(0.5, c)) - LN_2;
  }
  // For x > 0, log1p keeps the digits of ln Phi when Phi is close to 1.
  if (x > 0.0) return std::log1p(-0.5 * erfc(x * FRAC_1_SQRT_2));
  return std::log(0.5 * erfc(u));
}

double norm_ppf_start(double p) noexcept {
  // The tails below 0.02425 and above 0.97575 use q = sqrt(-2 ln p), or ln(1 - p) for the upper
  // tail. The centre uses a rational in r = (p - 0.5)^2 times q.
  if (p < ACKLAM_LOW) return acklam_lower_tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= ACKLAM_HIGH) {
    const auto& a = ACKLAM_A;
    const auto& b = ACKLAM_B;
    const double q = p - 0.5;
    const double r = q * q;
    return q * (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  return -acklam_lower_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

double norm_ppf(double p) noexcept {
  if (!(p >= 0.0 && p <= 1.0)) return QNAN;
  if (p == 0.0) return -INF;
  if (p == 1.0) return INF;
  const double x = norm_ppf_start(p);
  // e = Phi(x) - p; above 0.5 it is formed from the upper-tail complements, so no digits are lost
  // near p = 1.
  const double e = p > 0.5 ? (1.0 - p) - 0.5 * erfc(x * FRAC_1_SQRT_2) : 0.5 * erfc(-x * FRAC_1_SQRT_2) - p;
  // Dividing by the normal density gives the Newton step u.
  const double u = e / std::exp(-LN_SQRT_2PI - x * x / 2.0);
  // Halley's correction of the Newton step.
  return x - u / (1.0 + x * u / 2.0);
}

double digamma_minus_log(double x) noexcept {
  if (!(x > 0.0)) return QNAN;
  if (x >= 10.0) return digamma_series(x);
  // Uses psi(x) = psi(x + 1) - 1/x. For x = 2.5 it subtracts 1/2.5 through 1/9.5 (eight terms),
  // ending at y = 10.5 for the series.
  double acc = 0.0;
  double y = x;
  while (y < 10.0) {
    acc = acc - 1.0 / y;
    y = y + 1.0;
  }
  const double psi = acc + std::log(y) + digamma_series(y);
  return psi - std::log(x);
}

double trigamma_minus_recip(double x) noexcept {
  if (!(x > 0.0)) return QNAN;
  if (x >= 10.0) return trigamma_series(x);
  // Uses psi'(x) = psi'(x + 1) + 1/x^2, shifting until y >= 10.
  double sum = 0.0;
  double y = x;
  while (y < 10.0) {
    sum = sum + 1.0 / (y * y);
    y = y + 1.0;
  }
  const double psi1 = sum + 1.0 / y + trigamma_series(y);
  return psi1 - 1.0 / x;
}

double nb_size_score(double mu, double r, double y) noexcept {
  // The score is psi(r+y) - psi(r) + ln(r/(mu+r)) + (mu-y)/(mu+r), regrouped so that ln(1 + e)
  // pairs with -e and each digamma is taken less its own log. Here 1 + e = (r + y)/(mu + r).
  const double e = (y - mu) / (mu + r);
  // log1p keeps digits while 1 + e is near 1; from e < -0.5 on, the ratio's log is taken directly.
  const double f = e < -0.5 ? std::log((r + y) / (mu + r)) : std::log1p(e);
  return (f - e) + (digamma_minus_log(r + y) - digamma_minus_log(r));
}

}  // namespace velmarind::objective::mathfn
