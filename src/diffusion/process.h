// The numerical core shared by fitting and sampling: the forward process of
// every SDE and flow path, the 1024-knot time grid with its log-noise table,
// the fit's random streams, and a zero-filled buffer with a memory message.
//
// All process arithmetic is f64; the expressions are written in the order
// that fixes their rounding, since stored models and draws are reproduced
// bit for bit from seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "diffusion/method.h"
#include "rng/rng.h"

namespace velmarind::diffusion::process {

inline constexpr double T_MIN = 1e-5;
inline constexpr double T_SPAN = 0.99999;
inline constexpr double HALF_PI = 1.5707963267948966;
// The largest finite f64 halved.
inline constexpr double HALF_MAX_F64 = 8.988465674311579e307;
inline constexpr std::size_t N_KNOTS = 1024;

// Salts of the random streams.
inline constexpr std::uint64_t SALT_EVAL_SPLIT = 0x5eed0001;
inline constexpr std::uint64_t SALT_FOLDS = 0x5eed0002;
inline constexpr std::uint64_t SALT_TRAINING_SET = 0x5eed0003;
inline constexpr std::uint64_t SALT_SAMPLING = 0x5eed0004;

// A fit stream: the generator whose state words are mix(m + kG), k = 1..4,
// with m = mix((seed ^ salt) + G).
inline rng::Rng fit_stream(std::uint64_t seed, std::uint64_t salt) noexcept {
  return rng::Rng(rng::mix64((seed ^ salt) + rng::GOLDEN));
}

// The forward SDE dx = f(t) x dt + g(t) dw at one time: mean coefficient a,
// noise scale s, drift factor f and squared diffusion g2.
struct SdeCoefficients {
  double a = 0.0;
  double s = 0.0;
  double f = 0.0;
  double g2 = 0.0;
};
SdeCoefficients sde_at(const Sde& sde, double t) noexcept;
// The standard deviation of the sampler's initial noise.
double prior_scale(const Sde& sde) noexcept;

// A flow path at one time: x_t = s eps + a y, velocity ds eps + da y.
struct PathCoefficients {
  double s = 0.0;
  double a = 0.0;
  double ds = 0.0;
  double da = 0.0;
};
PathCoefficients path_at(const FlowPath& path, double t) noexcept;

// The marginal noise scale of the method's process at t.
double noise_scale(const Method& method, double t) noexcept;

using Table = std::array<double, N_KNOTS>;
// t_k = 1e-5 + k (0.99999 / 1023), the last knot exactly 1.
const Table& time_grid() noexcept;
// ln s(t_k) at every knot.
Table log_noise_table(const Method& method) noexcept;

// Piecewise-linear lookup over ascending knots: segment j - 1 .. j, where
// j is the number of knots strictly below x (NaN is below none) clamped to
// [1, 1023]; the end segments extend beyond the table.
double interpolate(const Table& knots, const Table& values, double x) noexcept;

// n zeros; an allocation that fails is the invalid-parameter error under
// `key` (static text): "{n} values do not fit in memory".
template <class T>
std::vector<T> try_filled_as(std::size_t n, std::string_view key);
std::vector<float> try_filled(std::size_t n);

}  // namespace velmarind::diffusion::process
