/*
 * Evaluates the forward process of each SDE and flow path at a time t, and builds the shared
 * 1024-knot time grid and a log-noise table over it. sde_at and path_at dispatch on the variant
 * with a visitor that carries t. noise_scale picks whichever of the two the method uses and
 * returns its s coefficient. log_noise_table takes the logarithm of s at every knot, and
 * interpolate reads values between knots. try_filled_as turns a failed allocation into an
 * invalid-parameter error.
 */
#include "diffusion/process.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "error/error.h"

namespace velmarind::diffusion::process {

namespace {

// T(t) = beta_min t + 1/2 (beta_max - beta_min) t^2 and beta(t).
double integrated_beta(double beta_min, double beta_max, double t) noexcept {
  // For example, beta_min 0.1, beta_max 20 and t = 1 give 0.1 + 9.95 = 10.05.
  return beta_min * t + t * (t * ((beta_max - beta_min) * 0.5));
}
double beta_at(double beta_min, double beta_max, double t) noexcept { return beta_min + (beta_max - beta_min) * t; }

struct SdeVisitor {
  double t;
  SdeCoefficients operator()(const VarianceExploding& ve) const noexcept {
    // sigma(t) = sigma_min (sigma_max / sigma_min)^t, so sigma(0) = sigma_min and sigma(1) =
    // sigma_max. As a result s below is 0 at t = 0.
    const double sigma = ve.sigma_min * std::pow(ve.sigma_max / ve.sigma_min, t);
    SdeCoefficients c;
    c.a = 1.0;
    c.s = std::sqrt(sigma * sigma - ve.sigma_min * ve.sigma_min);
    c.f = 0.0;
    // g2 is the time derivative of sigma^2, which is 2 ln(sigma_max / sigma_min) sigma^2. Here 2
    // sigma^2 is formed as sigma (sigma + sigma).
    c.g2 = std::log(ve.sigma_max / ve.sigma_min) * (sigma * (sigma + sigma));
    return c;
  }
  SdeCoefficients operator()(const VariancePreserving& vp) const noexcept {
    const double big_t = integrated_beta(vp.beta_min, vp.beta_max, t);
    const double beta = beta_at(vp.beta_min, vp.beta_max, t);
    // The fields are {a, s, f, g2}, with a = exp(-T/2) and s = sqrt(1 - exp(-T)). expm1 keeps s
    // accurate when T is tiny, as near t = 1e-5.
    return SdeCoefficients{std::exp(-0.5 * big_t), std::sqrt(-std::expm1(-big_t)), -0.5 * beta, beta};
  }
  SdeCoefficients operator()(const SubVariancePreserving& sub) const noexcept {
    const double big_t = integrated_beta(sub.beta_min, sub.beta_max, t);
    const double beta = beta_at(sub.beta_min, sub.beta_max, t);
    // This keeps the VP mean coefficient, but s is 1 - exp(-T) without a square root, and g2 is
    // beta (1 - exp(-2T)).
    return SdeCoefficients{std::exp(-0.5 * big_t), -std::expm1(-big_t), -0.5 * beta,
                           -(std::expm1(-2.0 * big_t) * beta)};
  }
};

struct PathVisitor {
  double t;
  // x_t = t eps + (1 - t) y, so the velocity is eps - y. At t = 1 the state is pure noise, and at
  // t = 0 it is the target.
  PathCoefficients operator()(const LinearPath&) const noexcept { return {t, 1.0 - t, 1.0, -1.0}; }
  PathCoefficients operator()(const TrigonometricPath&) const noexcept {
    // s = sin(pi t / 2) and a = cos(pi t / 2). ds and da are their derivatives in t.
    const double angle = t * HALF_PI;
    return {std::sin(angle), std::cos(angle), std::cos(angle) * HALF_PI, std::sin(angle) * (-HALF_PI)};
  }
  PathCoefficients operator()(const VariancePreservingPath& vp) const noexcept {
    const double span = vp.beta_max - vp.beta_min;
    // h is half the integrated schedule. From it, a = exp(-h/2) and s = sqrt(1 - exp(-h)), so a^2
    // + s^2 = 1.
    const double h = (vp.beta_min * 0.5) * t + t * (t * (span * 0.25));
    // b(t) = beta(t) / 2, halved term by term where the sum could overflow.
    const double b = (std::fabs(t * span) <= HALF_MAX_F64 && std::fabs(vp.beta_min) <= HALF_MAX_F64)
                         ? (vp.beta_min + t * span) * 0.5
                         : vp.beta_min * 0.5 + (t * span) * 0.5;
    const double e = std::expm1(-h);
    // A positive e (that is, h < 0) gives s = 0 instead of the root of a negative number. min(1,
    // -e) caps the argument of the root at 1.
    const double s = e > -0.0 ? 0.0 : std::sqrt(std::min(1.0, -e));
    const double a = std::sqrt(std::exp(-h));
    // ds = b exp(-h) / (2 s), with s floored at 1e-12 so that t near 0 does not divide by zero. da
    // = -b a / 2.
    return {s, a, b * std::exp(-h) / (2.0 * std::max(s, 1e-12)), (b * (-0.5)) * a};
  }
};

Table make_time_grid() noexcept {
  Table grid{};
  // Knot 1, for example, is about 9.875e-4. The last knot is set to exactly 1 so that rounding in
  // the step cannot leave it short of 1.
  for (std::size_t k = 0; k + 1 < N_KNOTS; ++k) grid[k] = T_MIN + static_cast<double>(k) * (T_SPAN / 1023.0);
  grid[N_KNOTS - 1] = 1.0;
  return grid;
}

}  // namespace

SdeCoefficients sde_at(const Sde& sde, double t) noexcept { return std::visit(SdeVisitor{t}, sde); }

double prior_scale(const Sde& sde) noexcept {
  // Only the variance-exploding SDE starts from sigma_max. The VP and sub-VP priors have unit
  // scale.
  if (const auto* ve = std::get_if<VarianceExploding>(&sde)) return ve->sigma_max;
  return 1.0;
}

PathCoefficients path_at(const FlowPath& path, double t) noexcept { return std::visit(PathVisitor{t}, path); }

double noise_scale(const Method& method, double t) noexcept {
  if (const ScoreConfig* score = method.score()) return sde_at(score->sde, t).s;
  return path_at(method.flow()->path, t).s;
}

const Table& time_grid() noexcept {
  // A function-local static, so the grid is built once on first use, and C++ makes that
  // initialization thread-safe.
  static const Table grid = make_time_grid();
  return grid;
}

Table log_noise_table(const Method& method) noexcept {
  const Table& grid = time_grid();
  Table table{};
  // Knot 0 lies at 1e-5, not at 0, where several paths have s = 0.
  for (std::size_t k = 0; k < N_KNOTS; ++k) table[k] = std::log(noise_scale(method, grid[k]));
  return table;
}

double interpolate(const Table& knots, const Table& values, double x) noexcept {
  // A lower bound counts the knots below x; NaN compares below none.
  const auto below = static_cast<std::size_t>(std::lower_bound(knots.begin(), knots.end(), x) - knots.begin());
  // For example, an x equal to knot 5 has five knots below it. That gives j = 5, so x lands at the
  // upper end of segment 4 to 5. An x below knot 0 uses segment 0 to 1, and an x above the last
  // knot uses segment 1022 to 1023.
  const std::size_t j = std::clamp<std::size_t>(below, 1, N_KNOTS - 1);
  const double lo = knots[j - 1];
  const double hi = knots[j];
  // Equal knots would make the slope divide by zero, so in that case the upper value is returned.
  if (hi > lo) return values[j - 1] + ((x - lo) / (hi - lo)) * (values[j] - values[j - 1]);
  return values[j];
}

template <class T>
std::vector<T> try_filled_as(std::size_t n, std::string_view key) {
  try {
    // Both ways that constructing the vector can fail (out of memory, or n above max_size) become
    // the same error naming key.
    return std::vector<T>(n, T{});
  } catch (const std::bad_alloc&) {
    throw invalid_parameter(key, std::to_string(n) + " values do not fit in memory");
  } catch (const std::length_error&) {
    throw invalid_parameter(key, std::to_string(n) + " values do not fit in memory");
  }
}

// These explicit instantiations let other files link against try_filled_as for these three element
// types only.
template std::vector<float> try_filled_as<float>(std::size_t, std::string_view);
template std::vector<double> try_filled_as<double>(std::size_t, std::string_view);
template std::vector<std::size_t> try_filled_as<std::size_t>(std::size_t, std::string_view);

std::vector<float> try_filled(std::size_t n) { return try_filled_as<float>(n, "n_imputations"); }

}  // namespace velmarind::diffusion::process
