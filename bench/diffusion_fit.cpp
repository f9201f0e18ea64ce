// Diffusion models with the "default" preset. Not a test; prints the fit
// time with the round early stopping kept, and the time to draw 100
// samples for each of 1,000 rows.
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench diffusion_fit
//   build/bench/diffusion_fit [row scale]
//
// Data: 10,000 x 8 (times the row scale, at least 1,000 rows), one output
// y = sum_c sin((c + 1) x_c) / (c + 1) + 0.3 noise with standard normal x.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "diffusion/model.h"
#include "diffusion/sample.h"
#include "rng/rng.h"

using namespace velmarind;

namespace {

data::DMatrix make(std::size_t rows, std::size_t cols, std::uint64_t seed, bool labels) {
  std::vector<float> values(rows * cols);
  std::vector<float> y(rows);
  rng::Rng r(seed);
  rng::NormalSpare spare;
  for (std::size_t i = 0; i < rows; ++i) {
    double s = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      const double z = r.normal(spare);
      values[i * cols + c] = static_cast<float>(z);
      s += std::sin(z * static_cast<double>(c + 1)) / static_cast<double>(c + 1);
    }
    y[i] = static_cast<float>(s + 0.3 * r.normal(spare));
  }
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  return labels ? std::move(m).with_label_matrix(y, 1) : m;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto rows = static_cast<std::size_t>(std::max(1000.0, 10000.0 * scale));
  const data::DMatrix train = make(rows, 8, 1, true);
  const data::DMatrix test = make(1000, 8, 2, false);
  const diffusion::DiffusionParams params = diffusion::DiffusionParams::preset_default();

  auto start = std::chrono::steady_clock::now();
  const diffusion::DiffusionModel model = diffusion::DiffusionModel::fit(params, train);
  const double fit_s = seconds_since(start);
  const std::size_t best = model.regressor.best_iteration.value_or(model.regressor.num_boost_rounds());
  std::printf("fit    %zu x 8, preset \"default\": %.2f s, best iteration %zu of %zu rounds trained\n", rows, fit_s,
              best, model.regressor.num_boost_rounds());

  start = std::chrono::steady_clock::now();
  const diffusion::Samples draws = model.sample(test, 100, {0, std::nullopt});
  const double sample_s = seconds_since(start);
  std::printf("sample 1000 rows x 100 draws, %zu steps: %.2f s (%.1f us per draw)\n", model.n_steps, sample_s,
              sample_s / static_cast<double>(draws.values.size()) * 1e6);
  return 0;
}
