// Sampling: every (row, sample) pair is a particle moved from noise at t = 1
// to the data end in `n_steps` steps, the regressor asked at every step;
// then mapped back to the target scale. Each particle draws its normals
// from a counter-based stream keyed by (seed, row, sample), so the draws do
// not depend on the chunking, the pool size, n_samples or later rows.
//
// Also the sample statistics: CRPS, mean and quantiles of any
// rows x samples x outputs array of draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "diffusion/model.h"

namespace velmarind::diffusion {

struct SampleOptions {
  std::uint64_t seed = 0;
  // Absent or 0: the model's `n_steps`.
  std::optional<std::uint64_t> n_steps;
};

// Draw s of row r for output o at (r samples + s) outputs + o; all finite.
struct Samples {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t samples = 0;
  std::size_t outputs = 0;
};

namespace sample {

inline constexpr std::size_t PARTICLES_PER_CHUNK = 16384;

// `DiffusionModel::sample` with `chunk` particles per batch; any chunk
// length gives the same draws.
Samples run(const DiffusionModel& model, const data::DMatrix& data, std::size_t n_samples,
            const SampleOptions& options, std::size_t chunk);

// The seed of particle (row, sample) under the call's base seed.
std::uint64_t particle_seed(std::uint64_t base, std::uint64_t row, std::uint64_t sample) noexcept;
// The base seed of a call with `seed`.
std::uint64_t sampling_base(std::uint64_t seed) noexcept;
// The m-th standard normal of a particle, m = 0, 1, 2, ...
double particle_normal(std::uint64_t particle_seed, std::uint64_t m) noexcept;

// --- Statistics -------------------------------------------------------------

// A checked, read-only view of draws, rows x samples x outputs.
struct SamplesView {
  std::span<const float> values;
  std::size_t rows = 0;
  std::size_t samples = 0;
  std::size_t outputs = 0;

  // Ensemble CRPS of row-major rows x outputs labels: rows x outputs.
  std::vector<double> crps(std::span<const float> labels) const;
  // Monte Carlo mean: rows x outputs.
  std::vector<double> mean() const;
  // Interpolated order statistics: rows x levels x outputs.
  std::vector<double> quantiles(std::span<const double> levels) const;
};

// Checks the layout and finiteness of `values`; invalid-data errors of
// kind "samples".
SamplesView check_layout(std::span<const float> values, std::size_t samples, std::size_t outputs);

}  // namespace sample

}  // namespace velmarind::diffusion
