/*
 * Computes per-row gradient and hessian pairs for the accelerated failure time survival loss,
 * whose labels are a lower and an upper time bound and whose margins are log times. An
 * fdlibm-style `erf` supports the normal distribution. The normal, logistic and extreme
 * distributions each give a density, a CDF and the density's first two derivatives.
 * `bound_gradient` sorts a row's bounds into a censoring type, forms the log-likelihood quotients,
 * falls back to per-distribution limits where they fail, clamps, then scales by the row weight.
 * `AftLoss::dispatch` checks span sizes, picks the distribution and runs rows serially or in
 * parallel pieces.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "error/invariant.h"
#include "objective/driver.h"
#include "objective/survival.h"
#include "parallel/parallel.h"

namespace velmarind::objective {

namespace {

// Compared against the results of `std::exp` to catch overflow before a quotient turns into
// inf/inf.
constexpr double INF = std::numeric_limits<double>::infinity();

}  // namespace

namespace aft {

namespace {

// Used only by the normal density and CDF below.
constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double SQRT_2 = 1.4142135623730951;

// Coefficients of the classic fdlibm erf.
constexpr double ERX = 8.45062911510467529297e-01;
constexpr double EFX = 1.28379167095512586316e-01;
constexpr double EFX8 = 1.02703333676410069053e+00;
constexpr double PP0 = 1.28379167095512558561e-01;
constexpr double PP1 = -3.25042107247001499370e-01;
constexpr double PP2 = -2.84817495755985104766e-02;
constexpr double PP3 = -5.77027029648944159157e-03;
constexpr double PP4 = -2.37630166566501626084e-05;
constexpr double QQ1 = 3.97917223959155352819e-01;
constexpr double QQ2 = 6.50222499887672944485e-02;
constexpr double QQ3 = 5.08130628187576562776e-03;
constexpr double QQ4 = 1.32494738004321644526e-04;
constexpr double QQ5 = -3.96022827877536812320e-06;
constexpr double PA0 = -2.36211856075265944077e-03;
constexpr double PA1 = 4.14856118683748331666e-01;
constexpr double PA2 = -3.72207876035701323847e-01;
constexpr double PA3 = 3.18346619901161753674e-01;
constexpr double PA4 = -1.10894694282396677476e-01;
constexpr double PA5 = 3.54783043256182359371e-02;
constexpr double PA6 = -2.16637559486879084300e-03;
constexpr double QA1 = 1.06420880400844228286e-01;
constexpr double QA2 = 5.40397917702171048937e-01;
constexpr double QA3 = 7.18286544141962662868e-02;
constexpr double QA4 = 1.26171219808761642112e-01;
constexpr double QA5 = 1.36370839120290507362e-02;
constexpr double QA6 = 1.19844998467991074170e-02;
constexpr double RA0 = -9.86494403484714822705e-03;
constexpr double RA1 = -6.93858572707181764372e-01;
constexpr double RA2 = -1.05586262253232909814e+01;
constexpr double RA3 = -6.23753324503260060396e+01;
constexpr double RA4 = -1.62396669462573470355e+02;
constexpr double RA5 = -1.84605092906711035994e+02;
constexpr double RA6 = -8.12874355063065934246e+01;
constexpr double RA7 = -9.81432934416914548592e+00;
constexpr double SA1 = 1.96512716674392571292e+01;
constexpr double SA2 = 1.37657754143519042600e+02;
constexpr double SA3 = 4.34565877475229228821e+02;
constexpr double SA4 = 6.45387271733267880336e+02;
constexpr double SA5 = 4.29008140027567833386e+02;
constexpr double SA6 = 1.08635005541779435134e+02;
constexpr double SA7 = 6.57024977031928170135e+00;
constexpr double SA8 = -6.04244152148580987438e-02;
constexpr double RB0 = -9.86494292470009928597e-03;
constexpr double RB1 = -7.99283237680523006574e-01;
constexpr double RB2 = -1.77579549177547519889e+01;
constexpr double RB3 = -1.60636384855821916062e+02;
constexpr double RB4 = -6.37566443368389627722e+02;
constexpr double RB5 = -1.02509513161107724954e+03;
constexpr double RB6 = -4.83519191608651397019e+02;
constexpr double SB1 = 3.03380607434824582924e+01;
constexpr double SB2 = 3.25792512996573918826e+02;
constexpr double SB3 = 1.53672958608443695994e+03;
constexpr double SB4 = 3.19985821950859553908e+03;
constexpr double SB5 = 2.55305040643316442583e+03;
constexpr double SB6 = 4.74528541206955367215e+02;
constexpr double SB7 = -2.24409524465858183362e+01;

// The sign, exponent and top mantissa bits of `x`; the branch thresholds in `erf` are compared
// against this word.
std::uint32_t high_word(double x) noexcept {
  return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x) >> 32);
}

}  // namespace

// Rational approximations over magnitude ranges of `x`; the sign is applied at the end of each
// branch, since erf is odd.
double erf(double x) noexcept {
  const std::uint32_t hx = high_word(x);
  // The sign bit is cleared, so every later threshold test is on |x|.
  const std::uint32_t ix = hx & 0x7FFF'FFFFu;
  const bool negative = (hx >> 31) != 0;
  if (ix >= 0x7FF0'0000u) {  // NaN, +-inf
    if (std::isnan(x)) return x;
    return negative ? -1.0 : 1.0;
  }
  if (ix < 0x3FEB'0000u) {                                         // |x| < 0.84375
    if (ix < 0x3E30'0000u) {                                       // |x| < 2^-28
      if (ix < 0x0080'0000u) return 0.125 * (8.0 * x + EFX8 * x);  // keeps a subnormal exact
      // At this magnitude the terms above the linear one are below rounding.
      return x + EFX * x;
    }
    // Both polynomials are in x², so r/s is even and `x + x * y` keeps the result odd.
    const double z = x * x;
    const double r = PP0 + z * (PP1 + z * (PP2 + z * (PP3 + z * PP4)));
    const double s = 1.0 + z * (QQ1 + z * (QQ2 + z * (QQ3 + z * (QQ4 + z * QQ5))));
    const double y = r / s;
    return x + x * y;
  }
  if (ix < 0x3FF4'0000u) {  // 0.84375 <= |x| < 1.25
    // Near 1 the approximation is a correction to the constant ERX, taken in the offset |x| - 1.
    const double s = std::fabs(x) - 1.0;
    const double p = PA0 + s * (PA1 + s * (PA2 + s * (PA3 + s * (PA4 + s * (PA5 + s * PA6)))));
    const double q = 1.0 + s * (QA1 + s * (QA2 + s * (QA3 + s * (QA4 + s * (QA5 + s * QA6)))));
    return negative ? -ERX - p / q : ERX + p / q;
  }
  // The result here is simply ±1.
  if (ix >= 0x4018'0000u) return negative ? -1.0 : 1.0;  // |x| >= 6
  const double ax = std::fabs(x);
  // The tail polynomials are in 1/x².
  const double s = 1.0 / (ax * ax);
  double r = 0.0;
  double big_s = 0.0;
  // The two tail ranges use different coefficient sets but the same exponential form below.
  if (ix < 0x4006'DB6Eu) {  // |x| < 1/0.35
    r = RA0 + s * (RA1 + s * (RA2 + s * (RA3 + s * (RA4 + s * (RA5 + s * (RA6 + s * RA7))))));
    big_s = 1.0 + s * (SA1 + s * (SA2 + s * (SA3 + s * (SA4 + s * (SA5 + s * (SA6 + s * (SA7 + s * SA8)))))));
  } else {
    r = RB0 + s * (RB1 + s * (RB2 + s * (RB3 + s * (RB4 + s * (RB5 + s * RB6)))));
    big_s = 1.0 + s * (SB1 + s * (SB2 + s * (SB3 + s * (SB4 + s * (SB5 + s * (SB6 + s * SB7))))));
  }
  // ax with its low 32 bits cleared, so that z * z is exact.
  const double z = std::bit_cast<double>(std::bit_cast<std::uint64_t>(ax) & 0xFFFF'FFFF'0000'0000u);
  // Since (z - ax)(z + ax) = z² - ax², the product is exp(-ax² - 0.5625 + r/S). The large exact
  // part is split from the small correction to limit rounding.
  const double e = std::exp(-z * z - 0.5625) * std::exp((z - ax) * (z + ax) + r / big_s);
  // `e / ax` approximates erfc(|x|), and erf is 1 minus it, negated for a negative `x`.
  return negative ? e / ax - 1.0 : 1.0 - e / ax;
}

double Normal::pdf(double z) noexcept { return std::exp((z * z) * -0.5) / SQRT_2PI; }

// Standard normal CDF through erf(z/√2); saturates to 0 or 1 where erf returns ±1.
double Normal::cdf(double z) noexcept { return (1.0 + erf(z / SQRT_2)) / 2.0; }

// First derivative of the normal density: -z·φ(z).
double Normal::grad_pdf(double z) noexcept { return -z * pdf(z); }

// Second derivative of the normal density: (z² - 1)·φ(z).
double Normal::hess_pdf(double z) noexcept { return (z * z - 1.0) * pdf(z); }

// With w = e^z the density is w/(1+w)². When w or w² overflows, the quotient would be inf/inf
// (NaN), so the limit 0 is returned instead.
double Logistic::pdf(double z) noexcept {
  const double w = std::exp(z);
  if (w == INF || w * w == INF) return 0.0;
  return w / ((1.0 + w) * (1.0 + w));
}

// w/(1+w); an overflowed w gives its limit 1 rather than NaN.
double Logistic::cdf(double z) noexcept {
  const double w = std::exp(z);
  if (w == INF) return 1.0;
  return w / (1.0 + w);
}

// pdf·(1 - w)/(1 + w). If w is infinite, pdf is already 0 and the factor would be NaN.
double Logistic::grad_pdf(double z) noexcept {
  const double w = std::exp(z);
  if (w == INF) return 0.0;
  return pdf(z) * (1.0 - w) / (1.0 + w);
}

// Same overflow guard as `pdf`, because the factor holds w².
double Logistic::hess_pdf(double z) noexcept {
  const double w = std::exp(z);
  if (w == INF || w * w == INF) return 0.0;
  return pdf(z) * (w * w - 4.0 * w + 1.0) / ((1.0 + w) * (1.0 + w));
}

// w·e^(-w) with w = e^z. An infinite w would give inf·0, so 0 is returned.
double Extreme::pdf(double z) noexcept {
  const double w = std::exp(z);
  if (w == INF) return 0.0;
  return w * std::exp(-w);
}

// Needs no guard: an infinite e^z makes exp(-inf) = 0 and the CDF 1.
double Extreme::cdf(double z) noexcept { return 1.0 - std::exp(-std::exp(z)); }

double Extreme::grad_pdf(double z) noexcept {
  const double w = std::exp(z);
  if (w == INF) return 0.0;
  return (1.0 - w) * pdf(z);
}

// The factor w² overflows before w does, so both are checked.
double Extreme::hess_pdf(double z) noexcept {
  const double w = std::exp(z);
  if (w == INF || w * w == INF) return 0.0;
  return pdf(z) * (w * w - 3.0 * w + 1.0);
}

}  // namespace aft

namespace {

// A denominator (`d` or `h`) below this with a non-finite quotient takes the censoring limit.
constexpr double EPS = 1e-12;
// Symmetric bound on the gradient, and the fallback magnitude in several gradient limits.
constexpr double GRAD_MAX = 15.0;
// Floor and ceiling of the hessian, so it stays positive and bounded.
constexpr double HESS_MIN = 1e-16;
constexpr double HESS_MAX = 15.0;
// -ln 2 as f32 (bits 0xbf317218).
constexpr float AFT_BASE_MARGIN = -0.693147182f;

enum class Censoring : std::uint8_t { Uncensored, Right, Left, Interval };

// Examples: (3, 3) is uncensored; (0, 5) and (0, inf) are left-censored; (2, inf) is
// right-censored; (2, 5) is interval. A NaN lower bound is also taken as left-censored.
Censoring censoring(float lower, float upper) noexcept {
  if (lower == upper) return Censoring::Uncensored;
  if (!(lower > 0.0f)) return Censoring::Left;  // wins over right-censored
  if (std::isinf(upper)) return Censoring::Right;
  return Censoring::Interval;
}

// The limits of a gradient or hessian the quotients cannot give, by
// distribution, `sign` (a standard score above 0) and censoring.
double grad_limit(aft::Normal, bool sign, Censoring c, double) noexcept {
  // The normal limit is ±GRAD_MAX, or 0 on the side where the censoring leaves the likelihood
  // flat.
  if (sign) return c == Censoring::Left ? 0.0 : -GRAD_MAX;
  return c == Censoring::Right ? 0.0 : GRAD_MAX;
}

// The logistic gradient limit is ±1/σ instead of ±GRAD_MAX.
double grad_limit(aft::Logistic, bool sign, Censoring c, double sigma) noexcept {
  if (sign) return c == Censoring::Left ? 0.0 : -1.0 / sigma;
  return c == Censoring::Right ? 0.0 : 1.0 / sigma;
}

// Asymmetric: the extreme distribution's positive-z limit is -GRAD_MAX, its negative-z limit 1/σ.
double grad_limit(aft::Extreme, bool sign, Censoring c, double sigma) noexcept {
  if (sign) return c == Censoring::Left ? 0.0 : -GRAD_MAX;
  return c == Censoring::Right ? 0.0 : 1.0 / sigma;
}

// 1/σ² for uncensored and interval rows. For one-sided censoring the limit is HESS_MIN on the flat
// side.
double hess_limit(aft::Normal, bool sign, Censoring c, double sigma) noexcept {
  const double full = 1.0 / (sigma * sigma);
  switch (c) {
    case Censoring::Uncensored:
    case Censoring::Interval: return full;
    case Censoring::Right: return sign ? full : HESS_MIN;
    case Censoring::Left: break;
  }
  return sign ? HESS_MIN : full;
}

double hess_limit(aft::Logistic, bool, Censoring, double) noexcept { return HESS_MIN; }

// HESS_MAX only for a positive score that is not left-censored; otherwise HESS_MIN.
double hess_limit(aft::Extreme, bool sign, Censoring c, double) noexcept {
  return sign && c != Censoring::Left ? HESS_MAX : HESS_MIN;
}

// The functions of one distribution at one standard score, sharing their
// exponentials; each value has the bits of the public function of its
// name.
struct Side {
  double pdf;
  double cdf;
  double grad_pdf;
};

// Values at one point with the second derivative, for uncensored rows. Censored rows use `Side`,
// which has the CDF instead.
struct Point {
  double pdf;
  double grad_pdf;
  double hess_pdf;
};

// The density is computed once and reused for its derivative, which matches `grad_pdf` bit for
// bit.
Side side(aft::Normal, double z) noexcept {
  const double f = aft::Normal::pdf(z);
  return {f, aft::Normal::cdf(z), -z * f};
}

Point point(aft::Normal, double z) noexcept {
  const double f = aft::Normal::pdf(z);
  return {f, -z * f, (z * z - 1.0) * f};
}

// An overflowed w gives the limits (0, 1, 0). When only w² overflows, the density is 0 but the CDF
// keeps w/(1+w).
Side side(aft::Logistic, double z) noexcept {
  const double w = std::exp(z);
  if (w == INF) return {0.0, 1.0, 0.0};
  const double f = w * w == INF ? 0.0 : w / ((1.0 + w) * (1.0 + w));
  return {f, w / (1.0 + w), f * (1.0 - w) / (1.0 + w)};
}

Point point(aft::Logistic, double z) noexcept {
  const double w = std::exp(z);
  if (w == INF) return {0.0, 0.0, 0.0};
  if (w * w == INF) return {0.0, 0.0 * (1.0 - w) / (1.0 + w), 0.0};  // -0, as grad_pdf gives
  const double f = w / ((1.0 + w) * (1.0 + w));
  return {f, f * (1.0 - w) / (1.0 + w), f * (w * w - 4.0 * w + 1.0) / ((1.0 + w) * (1.0 + w))};
}

// When w is infinite, e is 0, so the CDF is 1 and the density and derivative are set to 0.
Side side(aft::Extreme, double z) noexcept {
  const double w = std::exp(z);
  const double e = std::exp(-w);
  const double f = w == INF ? 0.0 : w * e;
  return {f, 1.0 - e, w == INF ? 0.0 : (1.0 - w) * f};
}

// The hessian term has its own w² check, since w itself can be finite while w² overflows.
Point point(aft::Extreme, double z) noexcept {
  const double w = std::exp(z);
  if (w == INF) return {0.0, 0.0, 0.0};
  const double f = w * std::exp(-w);
  return {f, (1.0 - w) * f, w * w == INF ? 0.0 : f * (w * w - 3.0 * w + 1.0)};
}

// One row's pair. Each side of an interval is judged by its own bound: an
// infinite upper bound contributes (pdf, cdf, grad_pdf, z) = (0, 1, 0, 0)
// and a lower bound <= 0 (or NaN) contributes zeros, whatever the
// censoring type, which only picks the limits.
template <class D>
GradPair bound_gradient(float margin, float lower, float upper, float weight, double sigma) noexcept {
  const double m = static_cast<double>(margin);
  const Censoring c = censoring(lower, upper);
  double grad = 0.0;
  double hess = 0.0;
  double d = 0.0;
  double h = 0.0;
  bool sign = false;
  // Uncensored: grad = f'/(σf), hess = -(f·f'' - f'²)/(σ²f²). Example with the normal and margin =
  // log(lower): z = 0, f' = 0, f'' = -f, so grad = 0 and hess = 1/σ².
  if (c == Censoring::Uncensored) {
    const double z = (std::log(static_cast<double>(lower)) - m) / sigma;
    const Point at = point(D{}, z);
    const double f = at.pdf;
    const double g = at.grad_pdf;
    d = sigma * f;
    grad = g / d;
    h = ((sigma * sigma) * f) * f;
    hess = -(f * at.hess_pdf - g * g) / h;
    // `sign` records the side of the score that the limits depend on.
    sign = z > 0.0;
  } else {
    // These defaults are what an infinite upper bound contributes: density 0, CDF 1.
    double f_u = 0.0, cdf_u = 1.0, g_u = 0.0, z_u = 0.0;
    if (!std::isinf(upper)) {
      z_u = (std::log(static_cast<double>(upper)) - m) / sigma;
      const Side at = side(D{}, z_u);
      f_u = at.pdf;
      cdf_u = at.cdf;
      g_u = at.grad_pdf;
    }
    double f_l = 0.0, cdf_l = 0.0, g_l = 0.0, z_l = 0.0;
    // Written so that a NaN lower bound also fails and contributes zeros.
    if (lower > 0.0f) {
      z_l = (std::log(static_cast<double>(lower)) - m) / sigma;
      const Side at = side(D{}, z_l);
      f_l = at.pdf;
      cdf_l = at.cdf;
      g_l = at.grad_pdf;
    }
    // grad = Δf/(σΔF), hess = -(ΔF·Δf' - Δf²)/(σΔF)². Example: normal, right-censored, z_l = 0: ΔF
    // = 0.5 and Δf ≈ -0.3989, so grad ≈ -0.798/σ.
    const double delta_cdf = cdf_u - cdf_l;
    const double delta_f = f_u - f_l;
    const double delta_g = g_u - g_l;
    d = sigma * delta_cdf;
    grad = delta_f / d;
    h = d * d;
    hess = -(delta_cdf * delta_g - delta_f * delta_f) / h;
    // Positive if either finite bound's score is above 0; an absent bound's score stays 0.
    sign = z_u > 0.0 || z_l > 0.0;
  }
  // Where the quotients fail, the limits; an infinity times a zero inside
  // the functions (an inverted interval) can leave a NaN with a large D or
  // H, which takes the limit too.
  if ((d < EPS && !std::isfinite(grad)) || std::isnan(grad)) grad = grad_limit(D{}, sign, c, sigma);
  // The hessian takes its limit under the same rule as the gradient, with `h` as the denominator.
  if ((h < EPS && !std::isfinite(hess)) || std::isnan(hess)) hess = hess_limit(D{}, sign, c, sigma);
  // Clamping happens in double before narrowing to f32. The weight multiplies afterwards, so a
  // weighted pair can lie outside these bounds.
  if (grad < -GRAD_MAX) grad = -GRAD_MAX;
  if (grad > GRAD_MAX) grad = GRAD_MAX;
  if (hess < HESS_MIN) hess = HESS_MIN;
  if (hess > HESS_MAX) hess = HESS_MAX;
  return GradPair{static_cast<float>(grad) * weight, static_cast<float>(hess) * weight};
}

// Fills `out[first, end)`. The unweighted case passes a weight of 1 without testing `weights` per
// row.
template <class D>
void rows(std::size_t first, std::size_t end, std::span<const float> margins, std::span<const float> lower,
          std::span<const float> upper, Weights weights, double sigma, std::span<GradPair> out) noexcept {
  if (weights) {
    const float* w = weights->data();
    for (std::size_t i = first; i < end; ++i) {
      out[i] = bound_gradient<D>(margins[i], lower[i], upper[i], w[i], sigma);
    }
  } else {
    for (std::size_t i = first; i < end; ++i) {
      out[i] = bound_gradient<D>(margins[i], lower[i], upper[i], 1.0f, sigma);
    }
  }
}

template <class D>
void dispatch_rows(std::span<const float> margins, std::span<const float> lower, std::span<const float> upper,
                   Weights weights, double sigma, std::span<GradPair> out) {
  const std::size_t n = out.size();
  // Inputs below AFT_PARALLEL_MIN rows run on the calling thread.
  if (n < AFT_PARALLEL_MIN) {
    rows<D>(0, n, margins, lower, upper, weights, sigma, out);
    return;
  }
  // Pieces of AFT_PIECE_ROWS rows, the last one taking the remainder.
  const std::size_t pieces = n / AFT_PIECE_ROWS;
  // Example with P = AFT_PIECE_ROWS and n = 2P + r: pieces = 2, piece 0 covers [0, P) and piece 1
  // covers [P, 2P + r). Pieces write disjoint ranges of `out`.
  parallel::for_each_index(pieces, [&](std::size_t c) {
    const std::size_t first = c * AFT_PIECE_ROWS;
    rows<D>(first, c + 1 == pieces ? n : first + AFT_PIECE_ROWS, margins, lower, upper, weights, sigma, out);
  });
}

// The inverse of `probs_to_margins`; shared by the prediction and margin-to-probability
// transforms.
void exp_in_place(std::span<float> values) noexcept {
  for (float& x : values) x = std::exp(x);
}

}  // namespace

std::string AftLoss::name() const { return "survival:aft"; }

// False because the bounds can come from the label bound fields of the meta info instead.
bool AftLoss::requires_labels() const { return false; }

// Only the first `out.size()` entries of each input are read; longer inputs are allowed. Extreme
// is handled after the switch, so every path makes one call.
void AftLoss::dispatch(AftDistribution distribution, std::span<const float> margins, std::span<const float> lower,
                       std::span<const float> upper, Weights weights, float scale, std::span<GradPair> out) {
  const std::size_t n = out.size();
  VELMARIND_CHECK(margins.size() >= n, "fewer margins than output pairs");
  VELMARIND_CHECK(lower.size() >= n && upper.size() >= n, "fewer label bounds than output pairs");
  VELMARIND_CHECK(!weights || weights->size() >= n, "fewer weights than output pairs");
  const double sigma = static_cast<double>(scale);
  switch (distribution) {
    case AftDistribution::Normal: dispatch_rows<aft::Normal>(margins, lower, upper, weights, sigma, out); return;
    case AftDistribution::Logistic:
      dispatch_rows<aft::Logistic>(margins, lower, upper, weights, sigma, out);
      return;
    case AftDistribution::Extreme: break;
  }
  dispatch_rows<aft::Extreme>(margins, lower, upper, weights, sigma, out);
}

void AftLoss::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  // The labels serve as both bounds, so every row with equal bounds is uncensored.
  dispatch(distribution_, predictions, labels, labels, weights, scale_, out);
}

void AftLoss::gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                            std::span<GradPair> out) const {
  // Bounds are used only when both are present; otherwise the plain labels are used.
  if (info.label_lower_bound && info.label_upper_bound) {
    dispatch(distribution_, predictions, *info.label_lower_bound, *info.label_upper_bound, info.weights, scale_,
             out);
    return;
  }
  gradient(predictions, labels_or_empty(info), info.weights, out);
}

// Margins are log times, so predictions are their exponentials.
void AftLoss::pred_transform(std::span<float> values) const { exp_in_place(values); }

// Leaves values unchanged.
void AftLoss::eval_transform(std::span<float>) const {}

void AftLoss::probs_to_margins(std::span<float> values) const {
  for (float& x : values) x = std::log(x);
}

void AftLoss::margins_to_probs(std::span<float> values) const { exp_in_place(values); }

// The base score is a time and goes through a log, so it must be positive; a NaN also fails this
// test.
void AftLoss::validate_base_score(double base_score) const {
  if (!(base_score > 0.0)) throw base_score_domain_error();
}

// The same single base margin whatever the meta info holds.
std::vector<float> AftLoss::base_margins_info(const data::MetaInfo&) const { return {AFT_BASE_MARGIN}; }

// Needs both bounds and no negative upper bound; a NaN upper bound passes the `u < 0` test. The
// lower/upper order is checked last.
void AftLoss::validate_info(const data::MetaInfo& info) const {
  if (!info.label_lower_bound || !info.label_upper_bound) {
    throw invalid_data("label_bounds",
                       "missing; survival:aft needs `label_lower_bound` and `label_upper_bound` "
                       "(DMatrix::with_label_bounds)");
  }
  for (float u : *info.label_upper_bound) {
    if (u < 0.0f) throw invalid_data("label_bounds", "outside the objective's valid domain");
  }
  check_bound_order(info);
}

// Does nothing unless both bounds are present. It compares only up to the shorter span, and NaN
// pairs pass. The first inverted row throws, e.g. "a lower bound above its upper bound at row 4".
void check_bound_order(const data::MetaInfo& info) {
  if (!info.label_lower_bound || !info.label_upper_bound) return;
  const std::span<const float> lower = *info.label_lower_bound;
  const std::span<const float> upper = *info.label_upper_bound;
  const std::size_t n = std::min(lower.size(), upper.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (lower[i] > upper[i]) {
      throw invalid_data("label_bounds", "a lower bound above its upper bound at row " + std::to_string(i));
    }
  }
}

// The metric uses this loss's distribution with a scale of 1.0, not `scale_`.
metric::EvalMetric AftLoss::default_metric() const {
  return metric::EvalMetric::aft_nloglik(Aft::make(distribution_, 1.0));
}

}  // namespace velmarind::objective
