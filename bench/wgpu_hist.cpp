// WebGPU histogram builds (on lavapipe, Mesa's CPU Vulkan device, where no
// GPU is present) against the CPU backend: node histograms of 8,192 to
// 1,000,000 rows over 28 features of 256 bins, and the share of histograms
// the device built while training 100 rounds (the rest fell back to the CPU:
// small nodes, or gradients the exactness gate refuses). Not a test and no
// target: lavapipe is itself a CPU, so only the share and the overhead per
// call say something about the code.
//
// Usage: wgpu_hist [rounds] [train_rows]   (defaults: 100, 200,000)
//
// Recorded on an 8-CPU Xeon VM shared with other builds (Release, g++ 12,
// lavapipe of Mesa 22.3.6), `wgpu_hist 20 50000`, best of three:
//   node rows   cpu ms   wgpu ms
//        8192     0.09      19.9
//       65536     1.08      44.4
//      262144     4.39     311.5
//     1000000    10.40     829.9    (all four built on the device)
//   20 rounds on 50,000 rows: 74 of 640 histograms on the device (11.6%),
//   566 nodes under 8192 rows on the CPU, none refused by the gate.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "backend/wgpu/context.h"
#include "backend/wgpu/hist.h"
#include "config/xgboost/parse.h"
#include "data/ghist.h"
#include "json/reader.h"
#include "rng/rng.h"
#include "training/api.h"
#include "tree/hist/backend.h"

using namespace velmarind;
using Clock = std::chrono::steady_clock;

namespace {

data::DMatrix make_data(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  rng::Rng r(seed);
  rng::NormalSpare spare;
  std::vector<float> values(rows * cols);
  std::vector<float> labels(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    double f = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      const double z = r.normal(spare);
      values[i * cols + c] = static_cast<float>(z);
      if (c < 4) f += std::sin(z * static_cast<double>(c + 1));
    }
    labels[i] = static_cast<float>(f + 0.3 * r.normal(spare));
  }
  return data::DMatrix::from_dense_vec(std::move(values), rows, cols).with_label_matrix(labels, 1);
}

double best_ms(int runs, auto&& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::size_t train_rows = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200000;
  const backend::wgpu::ContextState& ctx = backend::wgpu::force_context();
  if (!ctx.context) {
    std::printf("no WebGPU device: %s\n", ctx.failure.c_str());
    return 0;
  }
  std::printf("adapter: %s\n", ctx.context->adapter_name().c_str());

  const std::size_t rows = 1000000, cols = 28;
  const data::DMatrix d = make_data(rows, cols, 7);
  const data::GHistIndex ix = data::GHistIndex::from_dmatrix(d, data::HistCuts::from_dmatrix(d, 256));
  // Squared-error gradients of a first round: margin 0.5 against the labels,
  // rounded as the loss rounds them; hessians 1.
  std::vector<data::GradPair> grads(rows);
  const auto& labels = *d.labels();
  for (std::size_t i = 0; i < rows; ++i) grads[i] = data::GradPair{0.5f - labels[i], 1.0f};
  auto device = backend::wgpu::new_hist_backend(ix);
  device->prepare(ix, grads);
  tree::hist::CpuBackend cpu;
  std::vector<tree::GradStats> h(ix.cuts.total_bins());
  std::printf("%10s %12s %12s %8s\n", "node rows", "cpu ms", "wgpu ms", "device");
  for (std::size_t n : {std::size_t{8192}, std::size_t{65536}, std::size_t{262144}, rows}) {
    std::vector<std::uint32_t> node(n);
    std::iota(node.begin(), node.end(), 0u);
    const double c = best_ms(3, [&] { cpu.build(ix, node, grads, h); });
    const auto before = backend::wgpu::histogram_counts().device;
    const double g = best_ms(3, [&] { device->build(ix, node, grads, h); });
    const bool on_device = backend::wgpu::histogram_counts().device > before;
    std::printf("%10zu %12.2f %12.2f %8s\n", n, c, g, on_device ? "yes" : "no (gate)");
  }

  const data::DMatrix t = make_data(train_rows, cols, 11);
  const config::TrainingParams p = config::xgboost::params_from_flat_map(
      json::parse(R"({"device": "wgpu", "max_depth": 6, "eta": 0.1, "max_bin": 256})"));
  const backend::wgpu::HistogramCounts b = backend::wgpu::histogram_counts();
  const auto t0 = Clock::now();
  (void)training::api::train(p, t, rounds);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const backend::wgpu::HistogramCounts a = backend::wgpu::histogram_counts();
  const double dev = static_cast<double>(a.device - b.device);
  const double all = dev + static_cast<double>((a.small - b.small) + (a.gate - b.gate) + (a.failure - b.failure) +
                                               (a.mismatch - b.mismatch) + (a.unstaged - b.unstaged));
  std::printf(
      "training %zu rounds on %zu rows: %.1f s; histograms on the device %.0f of %.0f (%.1f%%), "
      "CPU: %llu small nodes, %llu refused by the gate, %llu failures\n",
      rounds, train_rows, secs, dev, all, all > 0 ? 100.0 * dev / all : 0.0,
      static_cast<unsigned long long>(a.small - b.small), static_cast<unsigned long long>(a.gate - b.gate),
      static_cast<unsigned long long>(a.failure - b.failure));
  return 0;
}
