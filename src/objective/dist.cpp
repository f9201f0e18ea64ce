/*
 * Implements five distribution families, each with log density, cdf, quantile, CRPS and Fisher
 * information on the margin scale: Normal and LogNormal (location p1, scale p2), Gamma (mean p1,
 * shape p2), Poisson (mean p1) and NegativeBinomial (mean p1, size p2). dist_from_margins turns
 * margins into parameters, exponentiating the positive ones. The count families share CountBlocks,
 * a walk over blocks of consecutive counts starting about 12 standard deviations below the mean.
 * Block masses follow from the ratio of successive probabilities, and count_crps and
 * nb_size_information sum over such a walk and close the rest geometrically.
 */
#include "objective/dist.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/invariant.h"
#include "objective/math_functions.h"

namespace velmarind::objective {

namespace {

using namespace mathfn;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();
// 1 / sqrt(pi), the constant of the normal CRPS.
constexpr double FRAC_1_SQRT_PI = 0.5641895835477563;
// ln Gamma(1/2) as the gamma CRPS uses it.
constexpr double GAMMA_CRPS_LN_SQRT_PI = 0.5723649429247001;
// Above this, (a + b) / 2 could overflow; halves are taken separately.
constexpr double HALF_MAX = 8.988465674311579e307;
// The tail of a count walk is small enough below this share of the mass.
constexpr double TAIL_SHARE = 1e-12;
constexpr int HALLEY_STEPS = 100;
constexpr int BISECTION_STEPS = 200;

// Φ(z) as erfc(-z/√2)/2, which keeps relative precision far into the lower tail.
double phi_cdf(double z) noexcept { return 0.5 * erfc(z * -FRAC_1_SQRT_2); }

double phi_pdf(double z) noexcept { return std::exp(-LN_SQRT_2PI - z * z / 2.0); }

double midpoint(double a, double b) noexcept {
  if (std::fabs(a) > HALF_MAX || std::fabs(b) > HALF_MAX) return a / 2.0 + b / 2.0;
  return (a + b) / 2.0;
}

bool is_count(DistFamily family) noexcept {
  return family == DistFamily::Poisson || family == DistFamily::NegativeBinomial;
}

// The log density of the standard gamma of shape k at x (x > 0), through
// the shape gap for large shapes.
double gamma_log_kernel(double k, double x) noexcept {
  // The small-shape branch is k ln x - x - ln Γ(k), the log of x times the density; callers divide
  // by x or subtract ln x to get the density.
  if (k >= 10.0) return 0.5 * std::log(k) - k * shape_gap(k, x).g - LN_SQRT_2PI - stirling(k);
  return k * std::log(x) - x - ln_gamma(k);
}

double nb_cdf(double mu, double r, double x) noexcept {
  const double a = r;
  const double b = std::floor(x) + 1.0;
  const double p = r / (mu + r);
  const double q = mu / (mu + r);
  if (!(b > 0.0 && r > 0.0)) return QNAN;
  if (std::isnan(p) || std::isnan(q)) return QNAN;
  // p ≤ 0 comes from an infinite mean, so no count is reached; q ≤ 0 comes from a zero mean, with
  // all mass at 0.
  if (p <= 0.0) return 0.0;
  if (q <= 0.0) return 1.0;
  // Each log takes the complement through log1p when that is the smaller quantity, keeping
  // precision for p or q near 1.
  const double ln_p = p > 0.5 ? std::log1p(-q) : std::log(p);
  const double ln_q = q > 0.5 ? std::log1p(-p) : std::log(q);
  const double lo = std::min(a, b);
  const double hi = std::max(a, b);
  const double front = std::exp(b * ln_q + (a * ln_p + (ln_gamma_ratio(hi, lo) - ln_gamma(lo))));
  // The cdf is the regularized incomplete beta I_p(r, floor(x) + 1). Its continued fraction is
  // used directly below the switch point (a + 1)/(a + b + 2), and through 1 - I_q(b, a) above it.
  const bool lower = p < (a + 1.0) / (a + b + 2.0);
  // Far into the upper tail the prefactor underflows to 0 while the
  // fraction's products overflow; the term vanishes whatever they give.
  if (front == 0.0) return lower ? 0.0 : 1.0;
  if (lower) return front * beta_fraction(a, b, p) / a;
  return 1.0 - front * beta_fraction(b, a, q) / b;
}

// ln Gamma(x + 1) / x by Stirling's series (x >= 10), finite where
// ln Gamma(x + 1) itself overflows.
double ln_gamma_per_count(double x) noexcept {
  return (1.0 + 0.5 / x) * std::log1p(x) - (1.0 + 1.0 / x) + (LN_SQRT_2PI + stirling(x + 1.0)) / x;
}

double count_mean(const Dist& d) noexcept { return d.p1; }

double count_sd(const Dist& d) noexcept {
  if (d.family == DistFamily::Poisson) return std::sqrt(d.p1);
  return std::sqrt(d.p1 + d.p1 * d.p1 / d.p2);
}

// The smallest count k >= 0 with cdf(k) >= p, for p in [0, 1).
double count_quantile(const Dist& d, double p) noexcept {
  // A normal approximation gives the start; e.g. Poisson mean 9 at p = 0.5 gives k0 = 9. The
  // search then keeps cdf(lo) < p ≤ cdf(hi), with lo = -1 standing below every count.
  double k0 = std::round(count_mean(d) + count_sd(d) * norm_ppf(p));
  if (std::isnan(k0)) k0 = 0.0;
  k0 = std::max(k0, 0.0);
  double lo = 0.0;
  double hi = 0.0;
  if (d.cdf(k0) >= p) {
    if (k0 - 1.0 < 0.0 || d.cdf(k0 - 1.0) < p) {
      lo = k0 - 1.0;
      hi = k0;
    } else {
      double good = k0 - 1.0;
      // Gallops downward with doubling steps until the cdf drops below p or the count passes below
      // 0.
      for (double step = 2.0;; step *= 2.0) {
        const double cand = std::max(good - step, -1.0);
        // A start beyond every finite count leaves nothing to gallop over:
        // the whole range below it is the bracket.
        if (!std::isfinite(cand) || cand < 0.0 || d.cdf(cand) < p) {
          lo = std::isfinite(cand) ? cand : -1.0;
          hi = good;
          break;
        }
        good = cand;
      }
    }
  } else {
    if (d.cdf(k0 + 1.0) >= p) return k0 + 1.0;
    double bad = k0 + 1.0;
    for (double step = 2.0;; step *= 2.0) {
      const double cand = bad + step;
      // An upward gallop past 1e300 gives up and reports an infinite quantile.
      if (!std::isfinite(cand) || cand > 1e300) return INF;
      if (d.cdf(cand) >= p) {
        lo = bad;
        hi = cand;
        break;
      }
      bad = cand;
    }
  }
  while (hi - lo > 1.0) {
    const double mid = std::floor(midpoint(lo, hi));
    // At huge counts floor can fail to land strictly between the bounds; the loop then stops with
    // hi as it stands.
    if (!(mid > lo && mid < hi)) break;
    if (d.cdf(mid) < p) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

// The standard gamma's quantile error at x: positive when x is too large.
double gamma_quantile_error(double k, double x, double p) noexcept {
  // The lower regularized gamma is used below p = 0.5 and the upper one above, so the error is
  // taken on the smaller tail.
  return p < 0.5 ? gamma_p(k, x) - p : (1.0 - p) - gamma_q(k, x);
}

double gamma_start(double k, double p) noexcept {
  if (k <= 1.0) {
    // For k ≤ 1 the guess inverts a power law below the split t and an exponential tail above it.
    const double t = 1.0 - k * (0.253 + 0.12 * k);
    if (p < t) return std::pow(p / t, 1.0 / k);
    return 1.0 - std::log(1.0 - (p - t) / (1.0 - t));
  }
  const double pp = p < 0.5 ? p : 1.0 - p;
  const double s = std::sqrt(-2.0 * std::log(pp));
  // z is a rational approximation of the normal quantile, and k v³ is the cube-root normal
  // approximation. That guess is floored at 0.001 and, in the lower tail, raised to at least the
  // small-x estimate (p Γ(k + 1))^(1/k).
  const double z = (2.30753 + 0.27061 * s) / (1.0 + s * (0.99229 + 0.04481 * s)) - s;
  const double v = p >= 0.5 ? 1.0 - 1.0 / (9.0 * k) - z / (3.0 * std::sqrt(k))
                            : 1.0 - 1.0 / (9.0 * k) + z / (3.0 * std::sqrt(k));
  const double wh = k * (v * v * v);
  if (p >= 0.5) return std::max(wh, 0.001);
  const double a = std::exp((std::log(p) + ln_gamma(k + 1.0)) / k);
  return wh <= 0.001 ? a : std::max(wh, a);
}

// Bracketing in log space when Halley's steps fail.
double gamma_fallback(double k, double x, double p) noexcept {
  // Halves lo and doubles hi until they bracket the root, then bisects on the geometric mean, as
  // gamma quantiles can span many orders of magnitude. A bracket that collapses gives 0 or inf.
  double lo = std::fmax(x, std::numeric_limits<double>::min());
  double hi = lo;
  const auto too_high = [&](double v) { return p < 0.5 ? gamma_p(k, v) > p : gamma_q(k, v) < 1.0 - p; };
  const auto too_low = [&](double v) { return p < 0.5 ? gamma_p(k, v) < p : gamma_q(k, v) > 1.0 - p; };
  while (too_high(lo)) {
    lo = lo / 2.0;
    if (lo == 0.0) return 0.0;
  }
  while (too_low(hi)) {
    hi = hi * 2.0;
    if (hi == INF) return INF;
  }
  for (int i = 0; i < BISECTION_STEPS; ++i) {
    const double mid = std::exp((std::log(lo) + std::log(hi)) / 2.0);
    if (!(mid > lo && mid < hi)) break;
    if (gamma_quantile_error(k, mid, p) < 0.0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

// The quantile of the standard gamma of shape k, for p in (0, 1).
double standard_gamma_quantile(double k, double p) noexcept {
  double x = gamma_start(k, p);
  for (int i = 0; i < HALLEY_STEPS; ++i) {
    if (x <= 0.0) return 0.0;
    // t is the density at x, u is the Newton step and c is Halley's correction. The curvature term
    // (k - 1)/x - 1 is capped so the denominator stays at least 0.5.
    const double t = std::exp(gamma_log_kernel(k, x)) / x;
    // A zero, infinite or NaN density hands over to bracketing.
    if (!(t > 0.0) || t == INF) return gamma_fallback(k, x, p);
    const double u = gamma_quantile_error(k, x, p) / t;
    const double c = u / (1.0 - 0.5 * std::min(u * ((k - 1.0) / x - 1.0), 1.0));
    x = x - c;
    // A step past zero is replaced by half the previous x.
    if (x <= 0.0) x = (x + c) / 2.0;
    if (std::fabs(c) < x * 1e-15) return x;
  }
  return gamma_fallback(k, x, p);
}

double count_crps(const Dist& d, double y) {
  CountBlocks walk(d);
  const CountBlocks initial = walk;
  // The first pass walks until it is past the mean and the geometric tail estimate falls below
  // 1e-12 of the mass so far, giving the normalizer total. The second pass replays the same n
  // blocks from the saved state.
  const double first_start = walk.next_start();
  double total = 0.0;
  double tail = INF;
  std::size_t n = 0;
  while (n < COUNT_WALK_BLOCKS) {
    const CountBlock b = walk.step();
    ++n;
    const double rho = (b.next_width / b.width) * std::exp(b.log_step);
    tail = rho < 1.0 ? b.mass * rho / (1.0 - rho) : INF;
    total = total + b.mass;
    if (b.start + b.width > d.p1 && tail < total * TAIL_SHARE) break;
  }
  const double rest = std::isfinite(tail) ? tail : 0.0;
  total = total + rest;

  // Below the first block F is 0, so each unit between y and the first start adds 1.
  double acc = std::max(first_start - y, 0.0);
  walk = initial;
  double cum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const CountBlock b = walk.step();
    const double s = b.start;
    const double h = b.width;
    const double fa = cum / total;
    cum = cum + b.mass;
    const double fb = std::min(cum / total, 1.0);
    // Within a block F is taken to rise by o per count from fa. v is the block's sum of (F - 1{y ≤
    // count})², split by where y falls.
    const double o = (fb - fa) / h;
    const double r = 1.0 - fa;
    const double u = h * (h + 1.0) * (2.0 * h + 1.0) / 6.0 * (o * o);
    double v = 0.0;
    if (y <= s) {
      if (h > 0.0) v = h * (r * r) - h * (h + 1.0) * r * o + u;
    } else if (y >= s + h) {
      if (h > 0.0) v = h * (fa * fa) + h * (h + 1.0) * fa * o + u;
    } else {
      // When y lies inside the block, w whole counts lie below it, and frac splits the unit
      // containing y between both sides.
      const double w = std::floor(y - s);
      const double a = w + 1.0;
      const double frac = (y - s) - w;
      const double bb = fa + a * o;
      const double c = a + 1.0;
      double below = 0.0;
      if (w > 0.0) below = w * (fa * fa) + w * a * fa * o + (o * o) * w * a * (2.0 * w + 1.0) / 6.0;
      double above = 0.0;
      if (h > a) {
        above = (r * r) * (h - c + 1.0) - r * o * (h + c) * (h - c + 1.0) +
                (o * o) * (h * (h + 1.0) * (2.0 * h + 1.0) - c * (c - 1.0) * (2.0 * c - 1.0)) / 6.0;
      }
      v = (1.0 - frac) * ((1.0 - bb) * (1.0 - bb)) + frac * (bb * bb) + below + above;
    }
    acc = acc + v;
  }

  // Beyond the walked window the mass is taken to fall geometrically.
  const double end = walk.next_start();
  // Past the window 1 - F is taken as e b^j, with e the share of mass beyond the walk and b the
  // probability ratio at the end. A ratio of 1 or more sets b to 0, dropping those terms.
  const double e = std::clamp(rest / total, 0.0, 1.0);
  const double rho_end = count_ratio(d, end);
  const double b = rho_end < 1.0 ? rho_end : 0.0;
  const double x = y - end;
  const double b2 = b * b;
  if (x <= 0.0) return acc + e * e * b2 / (1.0 - b2);
  const double q = std::floor(x);
  const double frac = x - q;
  const double bq1 = std::pow(b, q + 1.0);
  const double inside = q - 2.0 * e * b * (1.0 - std::pow(b, q)) / (1.0 - b) +
                        e * e * b2 * (1.0 - std::pow(b, 2.0 * q)) / (1.0 - b2) +
                        frac * ((1.0 - e * bq1) * (1.0 - e * bq1)) + (1.0 - frac) * ((e * bq1) * (e * bq1));
  return acc + inside + e * e * std::pow(b, 2.0 * (q + 2.0)) / (1.0 - b2);
}

// The size information J of the negative binomial (mean mu, size r).
double nb_size_information(double mu, double r) {
  const Dist d{DistFamily::NegativeBinomial, mu, r};
  CountBlocks walk(d);
  // Wide blocks place each block's mass at its centre c, adding the in-block spread (h² - 1)/12
  // and the distance from mu through a second-order term.
  if (walk.max_width() > 1.0) {
    double mass = 0.0;
    double acc = 0.0;
    for (std::size_t n = 0; n < COUNT_WALK_BLOCKS; ++n) {
      const CountBlock b = walk.step();
      const double h = b.width;
      const double c = b.start + (h - 1.0) / 2.0;
      const double dev = c - mu;
      acc = acc + b.mass * (((h * h - 1.0) / 12.0 + dev * dev) / ((mu + r) * (mu + r) * (r + c)) +
                            trigamma_minus_recip(r + c));
      mass = mass + b.mass;
      const double rho = (b.next_width / b.width) * std::exp(b.log_step);
      const double tail = rho < 1.0 ? b.mass * rho / (1.0 - rho) : INF;
      if (b.start + b.width > mu && tail < mass * TAIL_SHARE) break;
    }
    return trigamma_minus_recip(r) - acc / mass;
  }
  const double first = walk.next_start();
  const auto trigamma = [](double x) { return trigamma_minus_recip(x) + 1.0 / x; };
  // With unit blocks J is Σ P(Y > j)/(r + j)². The counts below the first block, where that
  // probability is taken as 1, sum to ψ'(r) - ψ'(r + first).
  double sum = first > 0.0 ? trigamma(r) - trigamma(r + first) : 0.0;
  double cdf = 0.0;
  for (std::size_t n = 0;; ++n) {
    const CountBlock b = walk.step();
    const double j = b.start;
    cdf = std::min(cdf + b.mass, 1.0);
    sum = sum + std::max(1.0 - cdf, 0.0) / ((r + j) * (r + j));
    if (j >= mu && 1.0 - cdf < TAIL_SHARE) break;
    if (n + 1 == COUNT_WALK_BLOCKS) {
      const double rho = count_ratio(d, walk.next_start());
      // When the walk runs out of blocks, the rest is closed as a geometric series with the ratio
      // at the next count.
      if (rho < 1.0) sum = sum + (1.0 - cdf) * rho / (1.0 - rho) / ((r + j) * (r + j));
      break;
    }
  }
  return sum - mu / (r * (mu + r));
}

}  // namespace

double exp_margin(double margin) noexcept {
  // NaN passes through; other margins are clamped into ±MARGIN_LIMIT before the exponential.
  if (std::isnan(margin)) return margin;
  return std::exp(std::clamp(margin, -MARGIN_LIMIT, MARGIN_LIMIT));
}

std::size_t family_width(DistFamily family) noexcept { return family == DistFamily::Poisson ? 1 : 2; }

std::vector<double> Dist::params() const {
  if (family == DistFamily::Poisson) return {p1};
  return {p1, p2};
}

double Dist::log_prob(double x) const noexcept {
  // No family has mass at either infinity; the formulas would meet
  // inf - inf there.
  if (std::isinf(x)) return -INF;
  switch (family) {
    case DistFamily::Normal: {
      const double z = (x - p1) / p2;
      return -LN_SQRT_2PI - std::log(p2) - z * z / 2.0;
    }
    case DistFamily::LogNormal: {
      if (x <= 0.0) return -INF;
      const double v = std::log(x);
      const double z = (v - p1) / p2;
      return -v - std::log(p2) - LN_SQRT_2PI - z * z / 2.0;
    }
    case DistFamily::Gamma: {
      if (x <= 0.0) return -INF;
      double b = x * p2 / p1;
      // x * k can overflow where the rate point itself is finite; past the
      // f64 range the density underflows.
      if (b == INF) b = x * (p2 / p1);
      if (b == INF) return -INF;
      return gamma_log_kernel(p2, b) - std::log(x);
    }
    case DistFamily::Poisson: {
      if (x < 0.0) return -INF;
      // x = 0 skips the product, so a zero mean gives log probability 0 at 0 rather than 0 · -inf
      // = NaN.
      const double t = x == 0.0 ? 0.0 : x * std::log(p1);
      const double lg = ln_gamma(x + 1.0);
      // Near the top of the f64 range both terms overflow; their
      // difference is taken per count instead.
      if (t == INF || lg == INF) return x * (std::log(p1) - ln_gamma_per_count(x)) - p1;
      return t - p1 - lg;
    }
    case DistFamily::NegativeBinomial: {
      if (x < 0.0) return -INF;
      const double t = x == 0.0 ? 0.0 : x * (std::log(p1) - std::log(p1 + p2));
      double gammas = ln_gamma_ratio(p2, x);
      const double lg = ln_gamma(x + 1.0);
      // Near the top of the f64 range both ln Gamma terms overflow, while
      // ln Gamma(x + r) - ln Gamma(x + 1) stays finite.
      if (gammas == INF || lg == INF) {
        gammas = ln_gamma_ratio(x + 1.0, p2 - 1.0) - ln_gamma(p2);
      } else {
        gammas = gammas - lg;
      }
      // -r log1p(mu/r) is r ln(r/(mu + r)), the ln p^r term.
      return gammas - p2 * std::log1p(p1 / p2) + t;
    }
  }
  return QNAN;
}

double Dist::cdf(double x) const noexcept {
  if (x == INF) return 1.0;
  if (x == -INF) return 0.0;
  switch (family) {
    case DistFamily::Normal: return phi_cdf((x - p1) / p2);
    case DistFamily::LogNormal:
      if (x <= 0.0) return 0.0;
      return phi_cdf((std::log(x) - p1) / p2);
    case DistFamily::Gamma:
      if (x <= 0.0) return 0.0;
      return gamma_p(p2, x * p2 / p1);
    case DistFamily::Poisson:
      if (x < 0.0) return 0.0;
      // P(N ≤ k) for a Poisson equals the upper regularized gamma Q(k + 1, mu); e.g. x = 0 gives
      // e^-mu.
      return gamma_q(std::floor(x) + 1.0, p1);
    case DistFamily::NegativeBinomial:
      if (x < 0.0) return 0.0;
      return nb_cdf(p1, p2, x);
  }
  return QNAN;
}

double Dist::quantile(double p) const noexcept {
  if (!(p >= 0.0 && p <= 1.0)) return QNAN;
  switch (family) {
    case DistFamily::Normal: return p1 + p2 * norm_ppf(p);
    case DistFamily::LogNormal: return std::exp(p1 + p2 * norm_ppf(p));
    case DistFamily::Gamma:
      if (p <= 0.0) return 0.0;
      if (p >= 1.0) return INF;
      // The standard gamma quantile scaled by mean/shape, the scale of this gamma.
      return standard_gamma_quantile(p2, p) * p1 / p2;
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial:
      if (p >= 1.0) return INF;
      return count_quantile(*this, p);
  }
  return QNAN;
}

double Dist::crps(double y) const {
  // An infinite observation lies infinitely far from every distribution.
  if (std::isinf(y)) return INF;
  switch (family) {
    case DistFamily::Normal: {
      const double z = (y - p1) / p2;
      return p2 * (z * (2.0 * phi_cdf(z) - 1.0) + 2.0 * phi_pdf(z) - FRAC_1_SQRT_PI);
    }
    case DistFamily::LogNormal: {
      const double c = p1 + p2 * p2 / 2.0;
      const double f = std::exp(ln_norm_cdf(p2 * -FRAC_1_SQRT_2) + c);
      // The score is at least 2f - 3y, so an f past the f64 range makes it
      // infinite; the formula would cancel it as inf - inf.
      if (f == INF) return INF;
      if (y <= 0.0) return 2.0 * f - y;
      const double z = (std::log(y) - p1) / p2;
      return y * (2.0 * phi_cdf(z) - 1.0) + 2.0 * (f - std::exp(c + ln_norm_cdf(z - p2)));
    }
    case DistFamily::Gamma: {
      const double m = p1;
      const double k = p2;
      const double e = std::exp(ln_gamma_ratio(k, 0.5) - GAMMA_CRPS_LN_SQRT_PI) / (k / m);
      // e is the y-independent half of the score. For y ≤ 0 every draw exceeds y, so E|X - y| is m
      // - y.
      if (y <= 0.0) return (m - y) - e;
      const double v = y * k / m;
      return y * (2.0 * gamma_p(k, v) - 1.0) - m * (2.0 * gamma_p(k + 1.0, v) - 1.0) - e;
    }
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial: return count_crps(*this, y);
  }
  return QNAN;
}

Dist dist_from_margins(DistFamily family, std::span<const double> theta) noexcept {
  // A short margin vector reads NaN for missing entries instead of reading out of range.
  const auto at = [&](std::size_t i) { return i < theta.size() ? theta[i] : QNAN; };
  switch (family) {
    case DistFamily::Normal:
    // Location margins stay raw; scale, mean, shape and size margins are exponentiated. Poisson's
    // unused second parameter is 0.
    case DistFamily::LogNormal: return {family, at(0), exp_margin(at(1))};
    case DistFamily::Poisson: return {family, exp_margin(at(0)), 0.0};
    case DistFamily::Gamma:
    case DistFamily::NegativeBinomial: return {family, exp_margin(at(0)), exp_margin(at(1))};
  }
  return {family, QNAN, QNAN};
}

std::pair<double, double> information(const Dist& d) {
  switch (d.family) {
    case DistFamily::Normal:
    // Information per margin: for Normal and LogNormal, 1/σ² on the location and 2 on log σ. For
    // Gamma, k on log mean and k²(ψ'(k) - 1/k) on log shape.
    case DistFamily::LogNormal: return {1.0 / (d.p2 * d.p2), 2.0};
    case DistFamily::Gamma: return {d.p2, d.p2 * d.p2 * trigamma_minus_recip(d.p2)};
    case DistFamily::Poisson: return {d.p1, 0.0};
    case DistFamily::NegativeBinomial: {
      const double mu = d.p1;
      const double r = d.p2;
      // Negative binomial: mu r/(mu + r) on log mean and r² J on log size.
      return {mu * r / (mu + r), r * r * nb_size_information(mu, r)};
    }
  }
  return {QNAN, QNAN};
}

std::pair<double, double> fisher(DistFamily family, std::span<const double> theta) {
  return information(dist_from_margins(family, theta));
}

double count_ratio(const Dist& dist, double k) {
  VELMARIND_CHECK(is_count(dist.family), "count_ratio on a continuous family");
  // P(k + 1)/P(k): mu/(k + 1) for Poisson; e.g. mean 3 at k = 0 gives 3.
  if (dist.family == DistFamily::Poisson) return dist.p1 / (k + 1.0);
  return dist.p1 * ((k + dist.p2) / (k + 1.0)) / (dist.p1 + dist.p2);
}

namespace {

// The mean and standard deviation the walk is laid out from.
std::pair<double, double> walk_moments(const Dist& d) noexcept {
  switch (d.family) {
    case DistFamily::Normal: return {d.p1, std::fabs(d.p2)};
    case DistFamily::LogNormal: {
      const double s2 = d.p2 * d.p2;
      return {std::exp(d.p1 + s2 / 2.0), std::sqrt(std::expm1(s2) * std::exp(2.0 * d.p1 + s2))};
    }
    case DistFamily::Gamma: return {d.p1, std::sqrt(d.p1 * d.p1 / d.p2)};
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial: return {count_mean(d), count_sd(d)};
  }
  return {QNAN, QNAN};
}

// Block width after `end`: a thousandth of the count, within [1, W].
double width_after(double end, double max_width) noexcept {
  // E.g. end 4999 gives a width of 5 before the clamp.
  return std::clamp(std::floor((end + 1.0) * 0.001), 1.0, max_width);
}

}  // namespace

CountBlocks::CountBlocks(const Dist& dist) noexcept : dist_(dist) {
  const auto [mean, sd] = walk_moments(dist);
  // W keeps 24 sd within about 50000 blocks. E.g. Poisson mean 1e8 has sd 1e4, so W = ceil(4.8) =
  // 5, and the walk starts at 99880000, 12 sd below the mean but never below 0.
  const double w = std::ceil(sd * 24.0 / 50000.0);
  max_width_ = std::isnan(w) ? 1.0 : std::max(w, 1.0);
  const double s = std::floor(mean - 12.0 * sd);
  start_ = std::isnan(s) ? 0.0 : std::max(s, 0.0);
  width_ = width_after(start_, max_width_);
  log_mass_ = dist.log_prob(start_ + (width_ - 1.0) / 2.0);
}

CountBlock CountBlocks::step() {
  const double next = width_after(start_ + width_, max_width_);
  const double d = midpoint(width_, next);
  // The next centre lies d = (width + next)/2 further on. The log probability moves by d times the
  // log ratio at kappa, near the middle between the centres, so log_prob is not called again.
  const double kappa = start_ + (width_ - 1.0) / 2.0 + (d - 1.0) / 2.0;
  const double log_step = d * std::log(count_ratio(dist_, kappa));
  // A block's mass is its width times the probability at its centre.
  const CountBlock block{start_, width_, width_ * std::exp(log_mass_), next, log_step};
  log_mass_ = log_mass_ + log_step;
  start_ = start_ + width_;
  width_ = next;
  return block;
}

}  // namespace velmarind::objective
