// The WebGPU histogram backend: node histograms summed on the device as
// exact integer grain sums, equal bit for bit to the CPU backend's. A
// histogram the device cannot build, or may not build exactly, is built by
// the CPU backend instead, silently.
#pragma once

#include <memory>

#include "data/ghist.h"
#include "tree/hist/backend.h"

namespace velmarind::backend::wgpu {

// The backend for one binned training matrix; throws GpuBackend when the
// context failed and InvalidData for data beyond the backend's limits.
std::unique_ptr<tree::hist::HistogramBackend> new_hist_backend(const data::GHistIndex& index);

// Partial histograms per call for an index of `total_bins` bins:
// min(64, 67108864 / (total_bins x 16)), at least 1.
std::size_t slice_count(std::size_t total_bins) noexcept;

}  // namespace velmarind::backend::wgpu
