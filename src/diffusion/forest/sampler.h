// One sampling run of a forest model: rows batched by class, moved from
// Gaussian noise to data by the reverse diffusion (optionally with RePaint
// resampling and known cells) or by Euler steps of the flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "diffusion/forest/forest.h"

namespace velmarind::diffusion::forest {

class Sampler {
 public:
  Sampler(const ForestModel& model, std::span<const std::size_t> class_indices, std::uint64_t seed);

  void set_seed(std::uint64_t seed) noexcept { seed_ = seed; }
  // Called with the step index I before every reverse step (a test seam).
  void on_step(std::function<void(std::size_t)> observer) { on_step_ = std::move(observer); }

  std::vector<double> prior() const;
  // The model outputs at level `level`, n_rows x W.
  std::vector<double> predict(std::span<const double> x, std::size_t level);
  // The diffusion score at `level`, after re-noising the known cells of x.
  std::vector<double> score(const DiffusionMethod& method, std::vector<double>& x, const std::vector<double>* known,
                            std::size_t level, std::uint64_t counter);
  // Resample R >= 1 times every block of J >= 1 steps.
  std::vector<double> reverse_sde(const DiffusionMethod& method, const std::vector<double>* known,
                                  std::size_t resample, std::size_t jump);
  std::vector<double> flow();

 private:
  struct Batch {
    std::vector<std::size_t> rows;
    std::vector<float> values;  // rows x W, rewritten before every prediction
    std::size_t cls;
  };
  const ForestModel& model_;
  std::vector<Batch> batches_;
  std::uint64_t seed_;
  std::size_t n_rows_;
  std::function<void(std::size_t)> on_step_;
};

}  // namespace velmarind::diffusion::forest
